#include <gtest/gtest.h>

#include <string>

#include "codec/hex.h"
#include "codec/sha256.h"

using namespace veltrane::codec;

TEST(Hex, EncodesEveryByteValueInEitherCase) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string lower = hex(all);
  ASSERT_EQ(lower.size(), 512u);
  EXPECT_EQ(lower.substr(0, 8), "00010203");
  EXPECT_EQ(lower.substr(2 * 0x7f, 6), "7f8081");
  EXPECT_EQ(lower.substr(508), "feff");
  EXPECT_EQ(hex(std::string_view("\x0a\xbc", 2), HexCase::Upper), "0ABC");
  EXPECT_EQ(hex(std::string_view()), "");
  std::string out = "%";
  append_hex(out, 0xe2, HexCase::Upper);
  EXPECT_EQ(out, "%E2");
}

TEST(Sha256, KnownDigestsInOneCallAndStreamed) {
  // The published test vectors of FIPS 180-2.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  for (char c : std::string("abc")) h.update(std::string_view(&c, 1));
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  // After finishing, the hasher starts afresh.
  h.update(std::string_view("abc"));
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}
