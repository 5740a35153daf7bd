/*
 * Turns key and signature texts into fixed-size structs, then checks a message against them. The
 * parsers reduce a file form to its lines, decode the base64 ones and cut the bytes at fixed
 * offsets. verify and verify_stream both begin with check_key and end in check_signatures,
 * differing in how they obtain the bytes that were signed. Failures travel back as error strings,
 * the first one ending the work.
 */
#include "minisign/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/try.h"
#include "codec/base64.h"

namespace veltrane::minisign {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it is the comment exactly as signed.
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Two algorithm letters, the key id, the key: 42 bytes, which base64 writes as exactly 56
// characters without padding, the length parse_public_key looks for.
constexpr std::size_t KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;
// A signature file is four short lines; anything much longer is not one.
constexpr std::size_t MAX_TEXT = 64 * 1024;

// The static runs sodium_init once, even with several threads calling, and remembers a failure.
// sodium_init answers 1 when the library was already started, hence >= 0.
bool init_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::expected<std::string, std::string> from_base64(std::string_view text) {
  auto bytes = veltrane::codec::base64_decode(text);
  if (!bytes) return std::unexpected(std::string("not valid base64"));
  return std::move(*bytes);
}

// The lines are views into text, which must outlive them. A final newline adds no empty line, but
// blank lines inside count: "a\r\nb\n" gives "a" and "b", "a\n\nb" gives three.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A file form as it is, or the text that base64 of it decodes to.
std::expected<std::string, std::string> file_text(std::string_view text) {
  // Checked before decoding, so oversized input costs no work.
  if (text.size() > MAX_TEXT) return std::unexpected(std::string("too long"));
  std::string_view t = trim(text);
  if (t.starts_with(UNTRUSTED_PREFIX)) return std::string(t);
  ASSIGN_OR_RETURN(auto decoded, from_base64(t));
  const std::string& s = decoded;
  if (!trim(s).starts_with(UNTRUSTED_PREFIX))
    return std::unexpected(std::string("not a minisign file"));
  return std::string(trim(s));
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (!init_sodium()) return std::unexpected(std::string("the crypto library did not start"));
  std::string_view t = trim(text);
  // Declared outside the branch because key_line may point into it until it is decoded.
  std::string file;
  std::string_view key_line = t;
  if (t.size() != 56) {
    auto f = file_text(t);
    if (!f) return std::unexpected("public key: " + f.error());
    file = std::move(*f);
    auto ls = lines(file);
    if (ls.size() < 2) return std::unexpected(std::string("public key: no key line"));
    key_line = trim(ls[1]);
  }
  auto raw = from_base64(key_line);
  // The size test comes first: it is what makes reading bytes 0 and 1 valid.
  if (!raw || raw->size() != KEY_BYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("public key: not an Ed25519 minisign key"));
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  if (!init_sodium()) return std::unexpected(std::string("the crypto library did not start"));
  auto f = file_text(text);
  if (!f) return std::unexpected("signature: " + f.error());
  auto ls = lines(*f);
  // Lines by index: 0 untrusted comment, 1 signature, 2 trusted comment, 3 signature over the
  // trusted comment.
  if (ls.size() < 4 || !ls[2].starts_with(TRUSTED_PREFIX))
    return std::unexpected(std::string("signature: not a minisign signature file"));
  auto raw = from_base64(trim(ls[1]));
  if (!raw || raw->size() != SIGNATURE_BYTES || (*raw)[0] != 'E' ||
      ((*raw)[1] != 'D' && (*raw)[1] != 'd'))
    return std::unexpected(std::string("signature: unsupported or damaged signature line"));
  auto global = from_base64(trim(ls[3]));
  if (!global || global->size() != 64)
    return std::unexpected(std::string("signature: damaged trusted comment signature"));
  Signature s;
  s.prehashed = (*raw)[1] == 'D';
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  // Not trimmed, unlike the base64 lines: these bytes are part of what the global signature
  // covers, so losing a trailing space would make check_signatures fail.
  s.trusted_comment = std::string(ls[2].substr(TRUSTED_PREFIX.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

namespace {

constexpr std::size_t HASH_BYTES = crypto_generichash_BYTES_MAX;
constexpr std::size_t STREAM_BUFFER = 1 << 20;

// Starts the library here too, since a caller can fill the structs without parsing. Comparing ids
// only gives a clearer error early; the proof is left to check_signatures.
std::expected<void, std::string> check_key(const PublicKey& key, const Signature& sig) {
  if (!init_sodium()) return std::unexpected(std::string("the crypto library did not start"));
  if (key.key_id != sig.key_id)
    return std::unexpected("signed by another key (" + key_id_text(sig.key_id) + ", expected " +
                           key_id_text(key.key_id) + ")");
  return {};
}

// The signature over the signed bytes (the prehash, or a legacy signature's whole message),
// then the one over the trusted comment.
std::expected<void, std::string> check_signatures(const PublicKey& key, const Signature& sig,
                                                  const unsigned char* signed_bytes,
                                                  std::size_t size) {
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes, size, key.key.data()) != 0)
    return std::unexpected(std::string("signature does not match the file"));
  // The global signature covers the 64 raw signature bytes followed by the comment, so a 20-byte
  // comment gives 84 bytes to check. This ties the comment to this one signature. The explicit
  // length keeps zero bytes inside the signature.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), 64);
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return std::unexpected(std::string("trusted comment signature does not match"));
  return {};
}

}  // namespace

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::string_view message) {
  TRY(check_key(key, sig));
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  if (!sig.prehashed) return check_signatures(key, sig, msg, message.size());
  unsigned char hash[HASH_BYTES];
  crypto_generichash(hash, sizeof hash, msg, message.size(), nullptr, 0);
  return check_signatures(key, sig, hash, sizeof hash);
}

std::expected<void, std::string> verify_stream(const PublicKey& key, const Signature& sig,
                                               const ReadMessage& read) {
  TRY(check_key(key, sig));
  // Refused before the first read, so the caller's source is left untouched.
  if (!sig.prehashed)
    return std::unexpected(
        std::string("a legacy signature signs the whole file at once; a prehashed one is needed"));
  crypto_generichash_state state;
  // The digest length is itself an input to BLAKE2b, so it must equal the one given to final and
  // the one verify uses, or the hashes would differ.
  crypto_generichash_init(&state, nullptr, 0, HASH_BYTES);
  std::vector<char> buffer(STREAM_BUFFER);
  for (;;) {
    // How the reader splits the message does not change the hash. A read error is returned as it
    // is, before any signature check.
    ASSIGN_OR_RETURN(auto n, read(std::span<char>(buffer)));
    if (n == 0) break;
    // The cap keeps a reader that reports more than the buffer holds from causing a read past its
    // end.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              std::min(n, buffer.size()));
  }
  unsigned char hash[HASH_BYTES];
  crypto_generichash_final(&state, hash, sizeof hash);
  return check_signatures(key, sig, hash, sizeof hash);
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // From the last byte down, high half first: bytes D3 99 F3 A7 00 3D 26 70 print as
  // 70263D00A7F399D3.
  for (int i = 7; i >= 0; --i) {
    out += HEX[id[i] >> 4];
    out += HEX[id[i] & 15];
  }
  return out;
}

}  // namespace veltrane::minisign
