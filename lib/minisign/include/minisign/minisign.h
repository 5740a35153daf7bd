// Verification of minisign signatures (Ed25519; "ED" signatures over the BLAKE2b-512 hash of
// the file, legacy "Ed" ones over the file itself), with libsodium. Keys and signatures are read
// in the minisign file forms, or as base64 of those files (how release manifests carry them).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The key line alone (56 base64 characters), a whole public key file, or base64 of that file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// A whole signature file (four lines), or base64 of that file.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks the key id, the signature over the message and the signature over the trusted
// comment. The error says which check failed.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view message);

// Fills the buffer with the next bytes of the message and answers how many it put there: 0 at
// the end, or an error text.
using ReadMessage = std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)>;
// As verify, for a message too large to hold, read piece by piece into a small buffer. Only a
// prehashed signature can be checked so; a legacy one signs the whole message and is refused.
std::expected<void, std::string> verify_stream(const PublicKey& key, const Signature& signature,
                                               const ReadMessage& read);

// The key id as minisign prints it (16 upper-case hexadecimal digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace veltrane::minisign
