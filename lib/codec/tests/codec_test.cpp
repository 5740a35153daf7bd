#include <gtest/gtest.h>

#include <string>

#include "codec/base64.h"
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

TEST(Base64, BothAlphabetsRoundTripAndRefuseLooseForms) {
  // RFC 4648 test vectors.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64_encode(plain), coded);
    EXPECT_EQ(base64_decode(coded), plain);
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(base64url_decode("bG9ncy5jbGllbnRz"), "logs.clients");
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh=="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  for (const char* bad : {"Zg==", "Z", "+/", "Zh"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}
