/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for text already in memory or
 * streamed through a hasher that is ready for a new message after each finish.
 */
#include "codec/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "codec/hex.h"

namespace veltrane::codec {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  Context() : md(EVP_MD_CTX_new()) {
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
      // The destructor does not run when the constructor throws, so the context is released here;
      // EVP_MD_CTX_free accepts null.
      EVP_MD_CTX_free(md);
      throw std::bad_alloc();  // OpenSSL fails here only when it cannot allocate
    }
  }
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
// A moved-from hasher has a null ctx_, so assign to it before calling update or finish again.
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, d.data(), &len);
  // Finalizing closes the context to further updates until it is initialized again.
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
  return d;
}

std::string Sha256::finish_hex() { return hex(finish()); }

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

}  // namespace veltrane::codec
