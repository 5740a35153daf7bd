// What the page's reads may make the program hold: the file contents and reply bodies read for
// the page and the answers made of them have one total bound across all calls (each read alone
// is capped too, but not their number), and an answer has a bound on the size it takes on its
// way to the page, past which the web view cannot hand it over and the page's call would never
// settle.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "webview/webview.h"

namespace veltrane::desktop {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Bytes taken from the budget; given back when the lease goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    // Holds `bytes` in all from now on: always possible when shrinking, refused (the lease as it
    // was) with the budget's text when growing past what is left.
    std::expected<void, std::string> resize(std::size_t bytes);
    std::size_t size() const { return bytes_; }

   private:
    friend class ByteBudget;
    Lease(ByteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    ByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // A lease of `bytes`, or, when the budget has not that much left, the refusal text; nothing
  // waits, so a page that asks for too much at once learns so at once.
  std::expected<Lease, std::string> take(std::size_t bytes);
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  bool add(std::size_t bytes);
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes); }
  std::string refusal() const;

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The budget of the page's file reads and of the answers made for the page (files and reply
// bodies alike): 1 GiB.
ByteBudget& page_bytes();
// The budget of the HTTP reply bodies the page has not read yet: 512 MiB. Apart from the one
// above, so that bodies held unread never leave a read of one of them without room for its
// answer.
ByteBudget& unread_body_bytes();

// A page cannot make the program hold more than this of one file in memory.
inline constexpr std::size_t MAX_READ_BYTES = 256ull << 20;

// The bytes an answer carrying `bytes` as base64 takes on its way to the page (base64 needs no
// escape).
constexpr std::size_t base64_answer_bytes(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// An answer may take at most this many bytes on its way to the page: what a file of the largest
// size a read admits takes as base64, and a little for the answer around it. Answers past about
// 380 MiB were seen to be dropped by the web view, leaving the page's call unsettled.
inline constexpr std::size_t ANSWER_ENVELOPE_BYTES = 64;
inline constexpr std::size_t MAX_ANSWER_BYTES =
    base64_answer_bytes(MAX_READ_BYTES) + ANSWER_ENVELOPE_BYTES;

// The bytes an answer carrying `text` takes on its way to the page: the reply's JSON text
// (control characters escaped, ill-formed UTF-8 replaced), which the bridge carries inside a JSON
// text of its own, so every escape is escaped once more. Exact for well-formed text; an
// ill-formed byte counts as a whole replacement character.
std::size_t text_answer_bytes(std::string_view text);

// The same for any answer value (an upper bound for numbers and ill-formed text).
std::size_t json_answer_bytes(const nlohmann::json& value);

// Nothing when an answer of `bytes` can be handed to the page; otherwise the refusal text,
// naming `what` the answer was for.
std::expected<void, std::string> check_answer_size(std::size_t bytes, std::string_view what);

// The reply a command answers through: an answer too large to reach the page is turned into the
// refusal text, so the page's call fails instead of never settling.
std::shared_ptr<webview::Reply> bounded_reply(std::shared_ptr<webview::Reply> reply,
                                              std::string command);

}  // namespace veltrane::desktop
