#include "chacha8.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/hex.h"

namespace veltrane::gandrel {
namespace {

using veltrane::codec::hex;

// The published 8-round keystream for an all-zero key and nonce (blocks 0 and 1).
TEST(GandrelChaCha8, MatchesPublishedKeystream) {
  ChaCha8 rng({});
  EXPECT_EQ(hex(rng.keystream_block(0)),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
  EXPECT_EQ(hex(rng.keystream_block(1)),
            "d2aefa0deaa5c151bf0adb6c01f2a5adc0fd581259f9a2aadcf20f8fd566a26b"
            "5032ec38bbc5da98ee0c6f568b872a65a08abf251deb21bb4b56e5d8821e68aa");
}

TEST(GandrelChaCha8, WordsComeFromTheKeystreamInOrderAcrossBlocks) {
  ChaCha8 rng({});
  const auto b1 = rng.keystream_block(1);
  EXPECT_EQ(rng.next_u64(), 0xd6405f892fef003eULL);  // bytes 3e 00 ef 2f 89 5f 40 d6
  for (int i = 0; i < 7; ++i) rng.next_u64();
  // the ninth 64-bit draw starts the second block
  uint64_t expected = 0;
  for (int b = 7; b >= 0; --b) expected = expected << 8 | b1[b];
  EXPECT_EQ(rng.next_u64(), expected);
}

}  // namespace
}  // namespace veltrane::gandrel
