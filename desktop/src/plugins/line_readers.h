// The page's open line readers (the file-system plug-in's read_text_file_lines): each reads from
// the descriptor that was checked when it was opened, never from the name again. A page cannot
// make the program hold more than `max_open` files open this way, readers left unread for
// `idle` are closed, and a line longer than `max_line` is refused without being held.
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

namespace veltrane::desktop {

class LineReaders {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    std::size_t max_open = 64;
    std::chrono::seconds idle{120};
    std::size_t max_line = 16u << 20;
  };

  explicit LineReaders(Limits limits, Clock clock = std::chrono::steady_clock::now);

  // A new reader's id, or the refusal when `max_open` readers are open and none is idle.
  std::expected<std::uint64_t, std::string> open(fsutil::UniqueFd fd, std::filesystem::path path);
  // The next line; nothing at the end. At the end, and after a refused line or a failed read,
  // the reader is closed and its id no longer valid.
  std::expected<std::optional<std::string>, std::string> next(std::uint64_t id);
  std::size_t open_count() const;

 private:
  struct Reader {
    Reader(fsutil::UniqueFd fd, std::filesystem::path p, std::size_t max_line)
        : lines(std::move(fd), max_line), path(std::move(p)) {}
    std::mutex mu;  // one read at a time per reader
    fsutil::LineReader lines;
    std::filesystem::path path;
    std::chrono::steady_clock::time_point last_used;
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
