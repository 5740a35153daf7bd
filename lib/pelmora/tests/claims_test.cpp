// JWT payload reading: strict base64url, strict claim types, expiry text, and the shown forms.
#include "pelmora/claims.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "codec/base64.h"
#include "jwt_for_tests.h"
#include "pelmora/repr.h"

namespace pm = veltrane::pelmora;
using pelmora_test::b64url;
using pelmora_test::token;
using pm::claims::JwtClaims;

namespace {

TEST(Base64Url, AcceptsOnlyTheCanonicalUnpaddedForm) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Two characters carry 12 bits for one byte, so the last 4 must be zero: "QQ" ends in 0000, "QR"
  // in 0001 and is refused. A fifth character, as in "QUJDR", brings only 6 bits, too few for a
  // byte. The bits of "-_8" and "+/8" are the same; only the alphabet differs.
  const Case cases[] = {
      {"", ""},
      {"QQ", "A"},
      {"QUI", "AB"},
      {"QUJD", "ABC"},
      {"-_8", "\xfb\xff"},
      {"QQ==", std::nullopt},  // padding
      {"QUJ=", std::nullopt},
      {"Q", std::nullopt},  // one character over
      {"QUJDR", std::nullopt},
      {"QR", std::nullopt},  // surplus bits set
      {"QUJ", std::nullopt},
      {"QU I", std::nullopt},  // white space
      {"QU\nI", std::nullopt},
      {"+/8", std::nullopt},  // the other alphabet
  };
  for (const auto& c : cases)
    EXPECT_EQ(veltrane::codec::base64url_decode(c.text), c.bytes) << c.text;
}

TEST(DecodeJwtPayload, TakesWellTypedClaimsOnly) {
  // The fields are positional: sub, email, org_id, permission_role, exp, iat. The two times differ
  // so that a swap of them would show.
  const JwtClaims all{"u1", "a@b.c", "org", "admin", 1700000000, 1600000000};
  const JwtClaims none{};
  struct Case {
    const char* payload;
    std::optional<JwtClaims> claims;
  };
  // A null claim counts as absent, names are case-sensitive, and only keys of the outermost object
  // count as claims. Times must be written as integers that fit int64: both limits pass and one
  // step beyond either fails, as do 1700000000.0 and 17e8, although their values are whole. A
  // known key may not appear twice, even with equal values. An escaped surrogate pair joins into
  // one four-byte character, while a lone half is refused.
  const Case cases[] = {
      {R"({"sub":"u1","email":"a@b.c","org_id":"org","permission_role":"admin","exp":1700000000,"iat":1600000000})",
       all},
      {R"( {"sub":null,"email":"e","exp":null} )", JwtClaims{{}, "e", {}, {}, {}, {}}},
      {R"({"Sub":"x","other":[1,{"sub":2}],"other":3})", none},  // unknown keys, even repeated
      {R"({"nested":{"sub":1,"exp":"x"},"sub":"a"})", JwtClaims{"a", {}, {}, {}, {}, {}}},
      {R"({"exp":-9223372036854775808,"iat":9223372036854775807})",
       JwtClaims{{}, {}, {}, {}, INT64_MIN, INT64_MAX}},
      {R"({"exp":-0})", JwtClaims{{}, {}, {}, {}, 0, {}}},
      {R"({"sub":"\u00e9\ud83d\ude00"})",
       JwtClaims{"\xc3\xa9\xf0\x9f\x98\x80", {}, {}, {}, {}, {}}},
      {"{}", none},
      // skipped keys are skipped whatever they hold, numbers beyond a double included
      {R"({"exp":0,"y":1.5e400})", JwtClaims{{}, {}, {}, {}, 0, {}}},
      {R"({"y":[-1e999,{"z":1e400}],"sub":"a"})", JwtClaims{"a", {}, {}, {}, {}, {}}},
      // One bad claim spoils them all.
      {R"({"sub":"a","exp":1e400})", std::nullopt},
      {R"({"sub":"a","exp":1700000000.0})", std::nullopt},
      {R"({"sub":"a","exp":17e8})", std::nullopt},
      {R"({"exp":9223372036854775808})", std::nullopt},
      {R"({"exp":-9223372036854775809})", std::nullopt},
      {R"({"exp":"1700000000"})", std::nullopt},
      {R"({"sub":1})", std::nullopt},
      {R"({"sub":true})", std::nullopt},
      {R"({"sub":["a"]})", std::nullopt},
      {R"({"exp":{"a":1}})", std::nullopt},
      {R"({"sub":"a","sub":"a"})", std::nullopt},
      {R"({"sub":"\ud800"})", std::nullopt},
      {"{\"sub\":\"\xff\"}", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {R"({"sub":"a"} x)", std::nullopt},
      {R"({"sub":"a"}{})", std::nullopt},
      {R"({"sub":"a",})", std::nullopt},
      {R"(/*c*/{"sub":"a"})", std::nullopt},
      {R"([{"sub":"a"}])", std::nullopt},
      {R"("sub")", std::nullopt},
      {"", std::nullopt},
  };
  // A refusal is an empty optional, which is not the same as `none`: that is a successful read
  // that found no known claim.
  for (const auto& c : cases)
    EXPECT_EQ(pm::claims::decode_jwt_payload(token(c.payload)), c.claims) << c.payload;
}

TEST(DecodeJwtPayload, NeedsExactlyThreePiecesAndAnUnpaddedPayload) {
  const std::string payload = b64url(R"({"sub":"u"})");
  // Shows that the payload itself reads well, so the refusals in the loop below come from the
  // number of pieces or from the payload's encoding.
  ASSERT_TRUE(pm::claims::decode_jwt_payload("a." + payload + ".b"));
  EXPECT_TRUE(pm::claims::decode_jwt_payload("." + payload + "."));  // outer pieces unread
  // "a..b" does have three pieces, but its middle one decodes to no bytes, and empty text is not a
  // JSON object.
  for (const std::string& t :
       {"a." + payload, "a." + payload + ".b.c", std::string("a..b"), std::string("nodots"),
        "a." + payload + "==.b", std::string("a.eyJzdWIiOiJ1In0=.b")}) {
    EXPECT_FALSE(pm::claims::decode_jwt_payload(t)) << t;
  }
}

TEST(ExtractTokenExpiry, WholeSecondsInUtcWithSignedWideYears) {
  struct Case {
    const char* payload;
    std::optional<std::string> expiry;
  };
  // Seconds before 1970 count back into the previous day, so -1 is 23:59:59 on 31 December 1969.
  // Years outside 0000 to 9999 take a sign: 253402300799 is the last second without one, and the
  // next second starts year +10000. The int64 limits are valid claims, as the payload test shows,
  // yet give no text here. 1.0 fails earlier, as a badly typed claim.
  const Case cases[] = {
      {R"({"exp":0})", "1970-01-01T00:00:00+00:00"},
      {R"({"exp":-1})", "1969-12-31T23:59:59+00:00"},
      {R"({"exp":1700000000})", "2023-11-14T22:13:20+00:00"},
      {R"({"exp":951782400})", "2000-02-29T00:00:00+00:00"},
      {R"({"exp":253402300799})", "9999-12-31T23:59:59+00:00"},
      {R"({"exp":253402300800})", "+10000-01-01T00:00:00+00:00"},
      {R"({"exp":-62167219200})", "0000-01-01T00:00:00+00:00"},
      {R"({"exp":-62167219201})", "-0001-12-31T23:59:59+00:00"},
      {R"({"exp":9223372036854775807})", std::nullopt},  // beyond the calendar
      {R"({"exp":-9223372036854775808})", std::nullopt},
      {R"({"org_id":"o"})", std::nullopt},
      {R"({"exp":1.0})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pm::claims::extract_token_expiry(token(c.payload)), c.expiry) << c.payload;
  EXPECT_EQ(pm::claims::extract_token_expiry("not a jwt"), std::nullopt);
}

TEST(ValidateTokenClaims, NeedsSubOrEmailAndNothingElse) {
  EXPECT_FALSE(pm::claims::validate_token_claims(token(R"({"org_id":"o","exp":5})")));
  // The same token yields an expiry, so it decodes well, and the refusal just above is due to the
  // missing sub and email alone.
  EXPECT_TRUE(pm::claims::extract_token_expiry(token(R"({"org_id":"o","exp":5})")));
  // Keys that are present but null do not identify a user.
  EXPECT_FALSE(pm::claims::validate_token_claims(token(R"({"sub":null,"email":null})")));
  const auto sub =
      pm::claims::validate_token_claims(token(R"({"sub":"u","exp":1,"permission_role":"x"})"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, (JwtClaims{"u", {}, {}, "x", 1, {}}));  // an expired token still names its user
  EXPECT_TRUE(pm::claims::validate_token_claims(token(R"({"email":"e"})")));
}

TEST(Shown, EscapesLikeADebugStringAndHidesNothingElse) {
  struct Case {
    std::optional<std::string> value;
    const char* shown;
  };
  const Case cases[] = {
      {std::nullopt, "None"},
      {"", R"(Some(""))"},
      {"a\"b\\c'd", R"(Some("a\"b\\c'd"))"},
      {std::string("\t\r\n\0", 4), R"(Some("\t\r\n\0"))"},
      {"\x01\x1b\x7f", R"(Some("\u{1}\u{1b}\u{7f}"))"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "Some(\"caf\xc3\xa9 \xf0\x9f\x98\x80\")"},
      {"e\xcc\x81", R"(Some("e\u{301}"))"},  // combining acute: extends a grapheme
      {"\xc2\xa0|\xe2\x80\x8b|\xe2\x80\xa8",
       R"(Some("\u{a0}|\u{200b}|\u{2028}"))"},                 // separators, format
      {"\xee\x80\x80\xcd\xb8", R"(Some("\u{e000}\u{378}"))"},  // private use, unassigned
  };
  for (const auto& c : cases) EXPECT_EQ(pm::shown(c.value), c.shown) << c.shown;
}

TEST(Repr, ClaimsShowFourFieldsAndTokenDataNoTokens) {
  // The times 5 and 6 are set so that their absence from the expected text proves they are left
  // out, not merely empty.
  pm::claims::UserClaims c{{"say \"hi\"", {}, {}, {}, 5, 6}};
  EXPECT_EQ(pm::user_claims_repr(c),
            R"(UserClaims(sub=Some("say \"hi\""), email=None, org_id=None, permission_role=None))");
  // Both tokens have recognisable values, so a leak into the text would break the comparison.
  // `saved_at` is printed bare, while the optional expiry is wrapped as None or Some with quotes.
  const pm::TokenData t{"secret-access", "secret-refresh", std::nullopt,
                        "2026-01-02T03:04:05.5+00:00"};
  EXPECT_EQ(pm::token_data_repr(t),
            "TokenData(access_token=..., refresh_token=..., expires_at=None, "
            "saved_at=2026-01-02T03:04:05.5+00:00)");
  const pm::TokenData e{"a", "r", "2030-01-01T00:00:00+00:00", "s"};
  EXPECT_EQ(
      pm::token_data_repr(e),
      R"(TokenData(access_token=..., refresh_token=..., expires_at=Some("2030-01-01T00:00:00+00:00"), saved_at=s))");
}

}  // namespace
