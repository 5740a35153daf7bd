#include "minisign/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veltrane::minisign {
namespace {

// Made once with the minisign command-line tool: two key pairs (the secret keys were not kept),
// package.bin signed by `key` (prehashed and legacy) and by `other`.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(MINISIGN_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(const std::string& text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

TEST(Minisign, AcceptsTheToolsSignaturesInEveryForm) {
  const std::string pub = fixture("key.pub");
  const std::string message = fixture("package.bin");
  // The key as a file, as its key line, and as base64 of the file (152 characters).
  std::string key_line = pub.substr(pub.find('\n') + 1, 56);
  ASSERT_EQ(base64(pub).size(), 152u);
  for (const std::string& key_text : {pub, key_line, base64(pub)}) {
    auto key = parse_public_key(key_text);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key_id_text(key->key_id), "70263D00A7F399D3");
    for (std::string sig_name : {"package.bin.minisig", "package.bin.legacy.minisig"}) {
      for (const std::string& sig_text : {fixture(sig_name), base64(fixture(sig_name))}) {
        auto sig = parse_signature(sig_text);
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_TRUE(verify(*key, *sig, message)) << sig_name;
      }
    }
  }
}

TEST(Minisign, RefusesWhatWasNotSignedByTheKey) {
  auto key = parse_public_key(fixture("key.pub"));
  ASSERT_TRUE(key);
  const std::string message = fixture("package.bin");
  auto sig = parse_signature(fixture("package.bin.minisig"));
  ASSERT_TRUE(sig);

  EXPECT_EQ(verify(*key, *sig, message + "x").error(), "signature does not match the file");
  EXPECT_EQ(verify(*key, *sig, message.substr(0, 5)).error(), "signature does not match the file");

  auto other = parse_signature(fixture("package.bin.other.minisig"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(verify(*key, *other, message).error().starts_with("signed by another key"));

  // The other key's id pasted in: the id check passes, the signature does not.
  Signature forged = *other;
  forged.key_id = key->key_id;
  EXPECT_EQ(verify(*key, forged, message).error(), "signature does not match the file");

  Signature edited = *sig;
  edited.trusted_comment += " edited";
  EXPECT_EQ(verify(*key, edited, message).error(), "trusted comment signature does not match");
}

// The message in pieces of `step` bytes (however large the reader's buffer), as a file is read.
ReadMessage pieces_of(const std::string& message, std::size_t step) {
  return [&message, step, at = std::size_t{0}](
             std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
    std::size_t n = std::min({step, buffer.size(), message.size() - at});
    std::memcpy(buffer.data(), message.data() + at, n);
    at += n;
    return n;
  };
}

TEST(Minisign, StreamedMessagesVerifyLikeWholeOnes) {
  auto key = parse_public_key(fixture("key.pub"));
  auto sig = parse_signature(fixture("package.bin.minisig"));
  ASSERT_TRUE(key && sig);
  const std::string message = fixture("package.bin");
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, message.size()})
    EXPECT_TRUE(verify_stream(*key, *sig, pieces_of(message, step))) << step;
  const std::string tampered = message + "x";
  EXPECT_EQ(verify_stream(*key, *sig, pieces_of(tampered, 7)).error(),
            "signature does not match the file");
  EXPECT_EQ(verify_stream(*key, *sig,
                          [](std::span<char>) -> std::expected<std::size_t, std::string> {
                            return std::unexpected(std::string("read failed: EIO"));
                          })
                .error(),
            "read failed: EIO");
  // A legacy signature covers the whole message at once, which a stream never holds.
  auto legacy = parse_signature(fixture("package.bin.legacy.minisig"));
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(verify_stream(*key, *legacy, pieces_of(message, 7)).error().starts_with("a legacy"));
}

TEST(Minisign, GarbageIsAnErrorNeverACrash) {
  for (std::string text : {std::string(), std::string("garbage"), std::string(100000, 'A'),
                           std::string("untrusted comment: x\n"),
                           std::string("untrusted comment: x\n!!!!\ntrusted comment: y\nzz\n"),
                           base64("not a minisign file"), std::string("\0\1\2", 3)}) {
    EXPECT_FALSE(parse_signature(text));
    EXPECT_FALSE(parse_public_key(text));
  }
  // A key line that decodes but is not an Ed25519 key.
  EXPECT_FALSE(parse_public_key(base64(std::string(42, 'x')).substr(0, 56)));
}

}  // namespace
}  // namespace veltrane::minisign
