// The page's open line readers (the file-system plug-in's read_text_file_lines): each reads from
// the descriptor that was checked when it was opened, never from the name again. A page cannot
// make the program hold more than `max_open` files open this way, readers left unread for
// `idle` are closed, and a line longer than `max_line` is refused without being held. With a
// budget, a line is read only once the budget has room for it and its answer on the way to the
// page; a line it has no room for stays unread, and the next call tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fsutil/nolinks.h"
#include "page_bytes.h"

namespace veltrane::desktop {

class LineReaders {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    std::size_t max_open = 64;
    std::chrono::seconds idle{120};
    std::size_t max_line = 16u << 20;
    ByteBudget* budget = nullptr;  // none: lines are not counted
  };

  // The members of a line's answer around the line's JSON text: {"done":false,"line":...}.
  static constexpr std::string_view ANSWER_OPENING = R"({"done":false,"line":)";
  // What a line of `length` bytes, `escaped` bytes as JSON text, holds of the budget until its
  // answer has reached the page.
  static std::size_t hold_bytes(std::size_t length, std::size_t escaped);

  explicit LineReaders(Limits limits, Clock clock = std::chrono::steady_clock::now);

  // A new reader's id, or the refusal when `max_open` readers are open and none is idle.
  std::expected<std::uint64_t, std::string> open(fsutil::UniqueFd fd, std::filesystem::path path);
  // The next line; nothing at the end. At the end, and after a line past `max_line` or a failed
  // read, the reader is closed and its id no longer valid; a line the budget has no room for
  // is refused with the budget's text and the reader stays open. `hold` receives what the line
  // holds of the budget.
  std::expected<std::optional<std::string>, std::string> next(std::uint64_t id,
                                                              ByteBudget::Lease* hold = nullptr);
  std::size_t open_count() const;

 private:
  struct Reader {
    Reader(fsutil::UniqueFd fd, std::filesystem::path p, std::size_t max_line)
        : lines(std::move(fd), max_line), path(std::move(p)) {}
    std::mutex mu;  // one read at a time per reader
    fsutil::LineReader lines;
    std::filesystem::path path;
    std::chrono::steady_clock::time_point last_used;
    // A line read whose escapes left no room for its answer: handed out first next time.
    std::optional<std::string> pending;
    ByteBudget::Lease pending_hold;
  };
  void close_idle(std::chrono::steady_clock::time_point now);  // with mu_ held
  void close(std::uint64_t id);

  Limits limits_;
  Clock clock_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Reader>> open_;
};

}  // namespace veltrane::desktop
