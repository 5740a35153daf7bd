// What the page's reads may make the program hold: the file contents, the lines and the reply
// bodies read for the page, and every copy of the answers made of them until the web view has
// taken the answer, have one total bound across all calls (each read alone is capped too, but
// not their number), and an answer has a bound on the size it takes on its way to the page, past
// which the web view cannot hand it over and the page's call would never settle.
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
  // A budget of its own, or a part of `whole`: what it holds is held of `whole` too, so it may
  // hold no more than either allows.
  explicit ByteBudget(std::size_t limit, ByteBudget* whole = nullptr)
      : limit_(limit), whole_(whole) {}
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
  // waits, so a page that asks for too much at once learns so at once, and one that asks for
  // more than the whole budget learns that it never fits.
  std::expected<Lease, std::string> take(std::size_t bytes);
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  // Nothing when taken; else the budget (this or the whole) that had no room.
  const ByteBudget* add(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::string refusal(std::size_t asked) const;

  const std::size_t limit_;
  ByteBudget* const whole_;
  std::atomic<std::size_t> held_{0};
};

// The budget of everything the page's reads hold at once: files, lines and reply bodies, read or
// not, and their answers until the web view has them: 1.5 GiB.
ByteBudget& page_bytes();
// The part of it the HTTP reply bodies the page has not read yet may hold: 512 MiB, so that
// bodies held unread never leave the reads, and the read of one of them, without room.
ByteBudget& unread_body_bytes();

// How many times its own size an answer is counted from the moment it is made until the web
// view has taken it: the answer's text, the engine's copy of it and the message to the web
// process made of that, which grows as it is written; they live at once. A 200 MiB read's
// 267 MiB answer raised the program's peak by 800 to 1,066 MiB while it was handed over, and
// nothing stayed after.
inline constexpr std::size_t ANSWER_COPIES = 4;
constexpr std::size_t answer_hold_bytes(std::size_t answer_text_bytes) {
  return ANSWER_COPIES * answer_text_bytes;
}

// The bytes a parsed JSON value holds in memory: its nodes, texts and containers (an estimate of
// the allocator's share that never counts less than the value's own bytes).
std::size_t json_held_bytes(const nlohmann::json& value);

// What a page call's arguments hold, taken from the page's budget for as long as the call has
// them; the refusal names the command and says the call may be made again later.
std::expected<ByteBudget::Lease, std::string> hold_arguments(const nlohmann::json& args,
                                                             std::string_view command);

// The longest command message the web-view layer parses for the page: one message with a file
// of a few MiB as base64 in it fits; anything longer is refused before it is parsed, so that what
// the parse builds, and a refusal that quotes it, stay small.
inline constexpr std::size_t MAX_COMMAND_MESSAGE_BYTES = 32ull << 20;

// Keeps `lease` until the web view has taken the reply's answer.
void hold_until_delivered(webview::Reply& reply, ByteBudget::Lease lease);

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
// The same for a whole answer's text, its envelope included (`with_envelope`), the refusal
// naming `bytes`.
std::expected<void, std::string> check_answer_text_size(std::size_t with_envelope,
                                                        std::size_t bytes, std::string_view what);

// The reply a command answers through: every answer counts against the page's budget until the
// web view has taken it (a command that counted its own answer says so by holding a lease until
// delivery), and an answer too large to reach the page, or without room in the budget, is turned
// into the refusal text, so the page's call fails instead of never settling.
std::shared_ptr<webview::Reply> bounded_reply(std::shared_ptr<webview::Reply> reply,
                                              std::string command);

}  // namespace veltrane::desktop
