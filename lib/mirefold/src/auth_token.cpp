/*
 * Holds one process-wide token that is set once and then read without a lock. Both setters share
 * one path: trim the text, refuse an empty result, then publish it under a mutex. Setting the same
 * trimmed token again succeeds, while a different one is refused, so the first token stands until
 * the process ends.
 */
#include "mirefold/auth_token.h"

#include <unicode/uchar.h>

#include <atomic>
#include <mutex>

#include "base/no_destructor.h"
#include "utf8/utf8.h"

namespace veltrane::mirefold::auth_token {
namespace {

// Unicode White_Space at both ends, as the token arrives from an HTTP reply body.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    const bool space = d.valid && u_isUWhiteSpace(static_cast<UChar32>(d.code_point));
    pos += d.length;
    if (!space) {
      // pos has already moved past this character, hence the subtraction. For two spaces and then
      // "ab", begin becomes 2 and end finishes at 4.
      if (end == 0) begin = pos - d.length;
      end = pos;
    }
  }
  return text.substr(begin, end - begin);
}

// Published once, so readers need no lock.
std::atomic<const std::string*> g_token{nullptr};

}  // namespace

std::expected<void, MirefoldIssue> set_auth_token_inner(std::string token) {
  std::string trimmed(trim_unicode_space(token));
  if (trimmed.empty()) return std::unexpected(MirefoldIssue::token_missing());
  static std::mutex set_mutex;
  std::lock_guard lock(set_mutex);
  if (const std::string* current = g_token.load(std::memory_order_acquire)) {
    if (*current == trimmed) return {};
    return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::TokenConflict,
                                                    std::string(TOKEN_ALREADY_SET)));
  }
  // Sending threads may still read it while the process exits.
  static base::NoDestructor<std::string> held(std::move(trimmed));
  // Pairs with the acquire load in token_value: a reader that sees the pointer also sees the
  // finished string.
  g_token.store(held.get(), std::memory_order_release);
  return {};
}

std::expected<void, MirefoldIssue> set_auth_token(std::string token) {
  return set_auth_token_inner(std::move(token));
}

std::expected<void, MirefoldIssue> set_auth_token_keep_env(std::string token) {
  return set_auth_token_inner(std::move(token));
}

std::expected<std::string_view, MirefoldIssue> token_value() {
  const std::string* current = g_token.load(std::memory_order_acquire);
  if (current == nullptr) return std::unexpected(MirefoldIssue::token_missing());
  // The published string is never replaced or destroyed, so the view stays valid.
  return std::string_view(*current);
}

}  // namespace veltrane::mirefold::auth_token
