#include "quennet/block_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace bp = quennet::ingest::block_pool;
using quennet::ingest::PooledText;

// A block given back on one thread is the next one of its size class taken on another, so a
// row made on one thread and freed on another never goes back to the heap; sizes outside the
// classes come from the heap exactly.
TEST(BlockPool, RecyclesWithinASizeClassAcrossThreads) {
  const bp::Block first = bp::take(1500);
  EXPECT_EQ(first.capacity, 2048u);
  std::thread([&] { bp::give(first); }).join();
  const bp::Block again = bp::take(1800);
  EXPECT_EQ(again.data, first.data);
  EXPECT_EQ(again.capacity, 2048u);
  bp::give(again);

  for (std::size_t n :
       {std::size_t{1}, bp::MIN_POOLED - 1, bp::MIN_POOLED, bp::MAX_POOLED, bp::MAX_POOLED + 1}) {
    const bp::Block b = bp::take(n);
    EXPECT_EQ(b.capacity, n) << n;
    bp::give(b);
  }

  // A full class hands further blocks to the heap: giving back more than it keeps is safe.
  std::vector<bp::Block> many;
  for (std::size_t i = 0; i < bp::KEPT_PER_CLASS + 8; ++i) many.push_back(bp::take(4096));
  for (const auto& b : many) bp::give(b);
}

TEST(PooledText, KeepsItsTextThroughCopiesAndMoves) {
  const std::string long_text(5000, 'x');
  PooledText a(long_text);
  PooledText b = a;
  PooledText c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), long_text);
  EXPECT_EQ(c.view(), long_text);
  b.assign("short");  // fits the block it has
  EXPECT_EQ(b.view(), "short");
  c = b;
  EXPECT_EQ(c.view(), "short");
  c = PooledText();
  EXPECT_TRUE(c.empty());
  PooledText empty{std::string_view()};
  EXPECT_EQ(empty.view(), "");
  // A short text lives in the object itself, also after a move.
  PooledText short_text("abc");
  PooledText moved = std::move(short_text);
  EXPECT_EQ(moved.view(), "abc");
  moved = PooledText(long_text);
  EXPECT_EQ(moved.view(), long_text);
}
