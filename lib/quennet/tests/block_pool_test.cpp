#include "quennet/block_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quennet/ingest.h"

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

// A share keeps the text's block after the text itself is gone, on whatever thread the last one
// goes; a text given a new value while shared takes a block of its own and leaves the shared
// one as it was.
TEST(SharedText, OutlivesItsTextAndIsNeverWrittenOver) {
  const std::string long_text(3000, 'a');
  quennet::ingest::SharedText share;
  {
    PooledText text(long_text);
    share = text.share();
    EXPECT_TRUE(text.shared_by(share));
    text.assign(std::string(100, 'b'));  // would fit the shared block
    EXPECT_FALSE(text.shared_by(share));
    EXPECT_EQ(text.view(), std::string(100, 'b'));
    EXPECT_EQ(share.view(), long_text);
  }
  quennet::ingest::SharedText copy = share;
  std::thread([s = std::move(share)]() mutable { s = {}; }).join();
  EXPECT_EQ(copy.view(), long_text);
  EXPECT_FALSE(PooledText("short").share());  // a short text has no block to share
}

// A row's parts of a shared text read back as the texts they are, in the row's copies too and
// after the text they were cut from is gone.
TEST(SharedText, RowPartsReadBackAsTexts) {
  using quennet::ingest::FlatRow;
  const std::string text = std::string(200, 'x') + R"({"k":[1,2]})";
  FlatRow parts;
  {
    PooledText pooled(text);
    parts.share(pooled.share());
    parts.add_text_part("t", 0, 200);
    parts.add_json_text_part("j", 200, 11);
    parts.add_int("n", 3);
  }
  FlatRow copies;
  copies.add_text("t", std::string(200, 'x'));
  copies.add_json_text("j", R"({"k":[1,2]})");
  copies.add_int("n", 3);
  const FlatRow copy = parts;
  EXPECT_EQ(parts.columns_json(), copies.columns_json());
  EXPECT_EQ(copy.columns_json(), copies.columns_json());
  const auto j = copy.find("j");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->type, FlatRow::Type::JsonText);
  EXPECT_EQ(j->text, R"({"k":[1,2]})");
  EXPECT_EQ(parts.find("t")->type, FlatRow::Type::Text);
}
