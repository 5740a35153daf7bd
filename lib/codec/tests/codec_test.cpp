#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "codec/base64.h"
#include "codec/hex.h"
#include "codec/json_string.h"
#include "codec/random.h"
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

TEST(Base64, AppendsInPlaceAcrossTheEncodersBlocks) {
  std::string out = "x:";
  append_base64(out, "foobar");
  EXPECT_EQ(out, "x:Zm9vYmFy");
  // Past the three-byte groups handed to OpenSSL at once, with a tail that needs padding.
  std::string big((std::size_t{3} << 20) + 4, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  const std::string coded = base64_encode(big);
  EXPECT_EQ(coded.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(coded.substr(coded.size() - 2), "==");
  EXPECT_EQ(base64_decode(coded), big);
}

// What nlohmann-json's writer makes of a text, with ill-formed UTF-8 replaced: the form every
// caller of append_json_string kept before it was shared.
std::string library_form(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(JsonString, EscapesAndReplacesAsTheJsonLibraryWrites) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // A lone continuation byte, a truncated sequence before a valid byte and at the end, an
      // overlong form and a surrogate: one replacement per maximal ill-formed subpart.
      {std::string("a\x80") + "b", std::string("\"a\xef\xbf\xbd") + "b\""},
      {"\xe2\x82x", "\"\xef\xbf\xbdx\""},
      {"x\xe2\x82", "\"x\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [text, json] : cases) {
    EXPECT_EQ(json_string(text), json) << hex(text);
    EXPECT_EQ(library_form(text), json) << hex(text);
  }
  std::string out = "[";
  append_json_string(out, "\n");
  EXPECT_EQ(out, R"(["\n")");
}

TEST(JsonString, AgreesWithTheJsonLibraryOnEveryShortByteString) {
  // Every text of one and two bytes, and random ones of up to eight bytes drawn mostly from the
  // bytes that start, continue or break UTF-8 sequences.
  std::string text;
  for (int a = 0; a < 256; ++a) {
    text.assign(1, static_cast<char>(a));
    ASSERT_EQ(json_string(text), library_form(text)) << hex(text);
    for (int b = 0; b < 256; ++b) {
      text.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(json_string(text), library_form(text)) << hex(text);
    }
  }
  const std::array<unsigned char, 16> interesting = {
      0x00, 0x1f, '"', '\\', 'a', 0x7f, 0x80, 0xbf, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xff};
  std::mt19937 gen(7);
  for (int round = 0; round < 200000; ++round) {
    text.resize(3 + gen() % 6);
    for (char& c : text)
      c = static_cast<char>(gen() % 4 == 0 ? gen() % 256 : interesting[gen() % interesting.size()]);
    ASSERT_EQ(json_string(text), library_form(text)) << hex(text);
  }
}

TEST(Random, FillsFromTheKernel) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  // 2^-512 of a false failure each.
  EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
  EXPECT_NE(a, b);
  EXPECT_TRUE(fill_random(std::span<std::uint8_t>()));
}
