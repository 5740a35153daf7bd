#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "codec/base64.h"
#include "codec/debug_quote.h"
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

// The lenient decoder takes what the page's scripts send as a request body: padding optional,
// nothing read after the first '=', surplus bits dropped; other strangers are still refused.
TEST(Base64, TheLenientDecoderTakesLooseFormsByName) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zg==", "f"},
      {"Zg", "f"},        // unpadded
      {"Zg=", "f"},       // short padding
      {"Zh==", "f"},      // surplus bits set
      {"Z", ""},          // a lone character carries no whole byte
      {"Zg==Zm9v", "f"},  // the text ends at its first '='
      {"=Zm9v", ""},
      {"Zm9v!", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"-_8", std::nullopt},  // the URL-safe alphabet is another one
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(base64_decode_lenient(text), decoded) << text;
  // Every strict form reads the same leniently.
  for (int n = 0; n < 64; ++n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + n));
    EXPECT_EQ(base64_decode_lenient(base64_encode(bytes)), bytes);
  }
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

// The bytes that start, continue or break UTF-8 sequences, or need an escape, and two plain ones.
constexpr std::array<unsigned char, 16> INTERESTING = {
    0x00, 0x1f, '"', '\\', 'a', 0x7f, 0x80, 0xbf, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xff};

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
  std::mt19937 gen(7);
  for (int round = 0; round < 200000; ++round) {
    text.resize(3 + gen() % 6);
    for (char& c : text)
      c = static_cast<char>(gen() % 4 == 0 ? gen() % 256 : INTERESTING[gen() % INTERESTING.size()]);
    ASSERT_EQ(json_string(text), library_form(text)) << hex(text);
  }
}

TEST(JsonString, LongerTextsMeasuredTestedAndWrittenInTheirExactRoom) {
  // Past sixteen bytes the writer takes plain stretches a block at a time: random texts of up to
  // 48 bytes, a character that needs care anywhere in them.
  std::mt19937 gen(11);
  std::string text;
  for (int round = 0; round < 100000; ++round) {
    text.assign(gen() % 49, 'p');
    for (int k = gen() % 4; k > 0 && !text.empty(); --k)
      text[gen() % text.size()] = static_cast<char>(INTERESTING[gen() % INTERESTING.size()]);
    const std::string expected = library_form(text);
    // Reserved exactly, the writer neither reallocates nor leaves room unused.
    std::string out;
    out.reserve(json_escaped_size(text) + 2);
    const std::size_t capacity = out.capacity();
    append_json_string(out, text);
    ASSERT_EQ(out, expected) << hex(text);
    ASSERT_EQ(out.capacity(), capacity) << hex(text);
    ASSERT_EQ(json_escaped_size(text) + 2, expected.size()) << hex(text);
    ASSERT_EQ(json_string_is_verbatim(text), expected == "\"" + text + "\"") << hex(text);
    ASSERT_LE(expected.size(), json_string_bound(text));
  }
}

TEST(JsonString, TheWordTestAgreesWithTheByteTestAtEveryPlace) {
  for (int b = 0; b < 256; ++b)
    for (int at = 0; at < 8; ++at) {
      std::uint64_t word = 0x6161616161616161ULL;  // "aaaaaaaa"
      word = (word & ~(std::uint64_t{0xff} << (8 * at))) | (std::uint64_t(b) << (8 * at));
      ASSERT_EQ(json_word_needs_care(word), json_byte_needs_care(static_cast<unsigned char>(b)))
          << b << " at " << at;
    }
}

// The debug quote of log texts, reprs and prompt lists: one form for all of them.
TEST(DebugQuote, EscapesWhatAReaderCannotSeeAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a\"b\\c'd /x", R"("a\"b\\c'd /x")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},  // a C1 control
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"e\xcc\x81", R"("e\u{301}")"},  // combining acute: extends a grapheme
      {"\xc2\xa0|\xe2\x80\x8b|\xe2\x80\xa8", R"("\u{a0}|\u{200b}|\u{2028}")"},
      {"\xee\x80\x80\xcd\xb8", R"("\u{e000}\u{378}")"},  // private use, unassigned
      // Each ill-formed subpart as one replacement character, shown as itself (as a real one is).
      {"a\xff"
       "b\xe2\x82",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << hex(text);
  std::string out = "Some(";
  append_debug_quoted(out, "x");
  EXPECT_EQ(out, R"(Some("x")");
  EXPECT_EQ(debug_path("/tmp/a b/\"c\""), R"("/tmp/a b/\"c\"")");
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
