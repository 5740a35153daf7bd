/*
 * Hands out a file's lines one call at a time, keyed by id, while charging each line to an
 * optional byte budget. `open` registers a reader and `next` looks it up, reads and measures the
 * line, then passes its lease to the caller. `mu_` guards the map and `last_used`, while each
 * reader's own mutex guards its reading state. `mu_` is released before a reader's mutex is taken,
 * so a slow read holds up only its own reader.
 */
#include "line_readers.h"

#include <cstring>
#include <utility>

#include "webview/webview.h"

namespace veltrane::desktop {

namespace {

std::string size_text(std::size_t bytes) {
  // Only whole multiples are shortened, so a limit is never misquoted: 16777216 gives "16 MiB",
  // 16777217 gives "16777217 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

LineReaders::LineReaders(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

void LineReaders::close_idle(std::chrono::steady_clock::time_point now) {
  std::erase_if(open_,
                [&](const auto& entry) { return now - entry.second->last_used >= limits_.idle; });
}

void LineReaders::close(std::uint64_t id) {
  std::lock_guard lock(mu_);
  open_.erase(id);
}

std::expected<std::uint64_t, std::string> LineReaders::open(fsutil::UniqueFd fd,
                                                            std::filesystem::path path) {
  auto reader = std::make_shared<Reader>(std::move(fd), std::move(path), limits_.max_line);
  std::lock_guard lock(mu_);
  const auto now = clock_();
  // Sweeping before the count lets idle readers make room for this one.
  close_idle(now);
  if (open_.size() >= limits_.max_open)
    return std::unexpected("too many open line readers (" + std::to_string(limits_.max_open) +
                           "); read earlier ones to their end first");
  reader->last_used = now;
  const std::uint64_t id = next_id_++;
  open_.emplace(id, std::move(reader));
  return id;
}

std::size_t LineReaders::hold_bytes(std::size_t length, std::size_t escaped) {
  // The line itself plus every counted copy of its answer; the 1 is the closing brace.
  return length +
         answer_hold_bytes(webview::answer_text_bytes(ANSWER_OPENING.size() + escaped + 1));
}

std::expected<std::optional<std::string>, std::string> LineReaders::next(std::uint64_t id,
                                                                         ByteBudget::Lease* hold) {
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    if (auto it = open_.find(id); it != open_.end()) {
      reader = it->second;
      // Stamped before the sweep, so the reader being asked for survives it even after a long
      // pause.
      reader->last_used = now;
    }
    close_idle(now);
  }
  if (!reader) return std::unexpected("resource id " + std::to_string(id) + " is invalid");
  std::lock_guard read_lock(reader->mu);
  ByteBudget::Lease lease;
  std::string refusal;
  // Room for the line as plain text before it is read; its escapes are counted once it is.
  auto admit = [&](std::size_t length) {
    // The 2 stands for the quotes, not yet escaped.
    auto taken = limits_.budget->take(hold_bytes(length, length + 2));
    if (!taken) refusal = taken.error();
    if (taken) lease = std::move(*taken);
    return taken.has_value();
  };
  std::expected<std::optional<std::string>, fsutil::LineReader::Error> line;
  if (reader->pending) {
    // `exchange` empties `pending`, so the line is not handed out twice.
    line = std::exchange(reader->pending, std::nullopt);
    lease = std::move(reader->pending_hold);
  } else {
    line = limits_.budget ? reader->lines.next(admit) : reader->lines.next();
  }
  if (!line && line.error().kind == fsutil::LineReader::Failure::Refused)
    return std::unexpected(refusal);
  if (line && *line) {
    if (limits_.budget) {
      // For `ab"c` the escaped size is 7 + 4 = 11, against the 6 assumed before reading.
      const std::size_t needed = hold_bytes((*line)->size(), text_answer_bytes(**line) + 4);
      if (needed > lease.size())
        if (auto grown = lease.resize(needed); !grown) {
          // The line has left the file already, so it is kept along with the room it holds.
          reader->pending = std::move(*line);
          reader->pending_hold = std::move(lease);
          return std::unexpected(grown.error());
        }
    }
    if (hold) *hold = std::move(lease);
    return std::move(*line);
  }
  // The local `shared_ptr` keeps `reader->path` usable below.
  close(id);
  if (line) return std::nullopt;
  if (line.error().kind == fsutil::LineReader::Failure::TooLong)
    return std::unexpected("a line of " + webview::quoted_name(reader->path.string()) +
                           " is longer than " + size_text(limits_.max_line));
  return std::unexpected(
      "failed to read file at path: " + webview::quoted_name(reader->path.string()) + ": " +
      line.error().os.message());
}

// Idle readers count until the next `open` or `next` sweeps them.
std::size_t LineReaders::open_count() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

}  // namespace veltrane::desktop
