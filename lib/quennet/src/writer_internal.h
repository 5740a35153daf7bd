// The writer's parts, reachable by tests with their own clock, console, directory and rotation
// size; the process-wide writer is the one built with the real ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quennet/writer.h"

namespace quennet::writer {

inline constexpr std::string_view LOG_FILE_NAME = "veltrane.jsonl";
inline constexpr std::uint64_t ROTATION_SIZE_BYTES = 52'428'800;
inline constexpr std::size_t MAX_ROTATIONS = 3;
inline constexpr std::chrono::seconds FILE_REOPEN_INTERVAL_SECS{60};
inline constexpr std::chrono::milliseconds CONSOLE_FLUSH_INTERVAL{25};
inline constexpr std::chrono::milliseconds FILE_FLUSH_INTERVAL{500};
inline constexpr std::uint64_t FILE_FLUSH_LINES = 200;
inline constexpr std::size_t FILE_BUFFER_SIZE = 8192;

struct LogEntry {
  std::optional<std::string> console;  // ends in a newline
  std::optional<std::string> json;     // ends in a newline
  bool is_error = false;               // console line to standard error
  bool flush = false;                  // flush console and file right after this entry
};

// Name tests shared by the rotation's clean-up, the listing and the clearing.
bool is_archive_name(std::string_view name) noexcept;       // veltrane.<stamp>.jsonl.gz
bool is_rotated_name(std::string_view name) noexcept;       // veltrane.<stamp>.jsonl
bool is_rotation_leftover(std::string_view name) noexcept;  // either of the two

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};
std::shared_ptr<Clock> system_clock();

class ConsoleStreams {
 public:
  virtual ~ConsoleStreams() = default;
  virtual void write(bool to_stderr, std::string_view text) = 0;
  virtual void flush() = 0;  // standard output, then standard error
};
std::shared_ptr<ConsoleStreams> standard_streams();

struct WriterOptions {
  std::function<std::optional<std::filesystem::path>()> log_dir = get_log_dir;
  std::uint64_t rotation_size = ROTATION_SIZE_BYTES;
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<ConsoleStreams> console = standard_streams();
};

// Archive stamp "%Y-%m-%d_%H-%M-%S_%6f" in local time.
std::string archive_stamp(std::chrono::system_clock::time_point when);
// One gzip member at level 6, no name, mtime 0, OS byte 255; the source is deleted on success.
bool compress_file(const std::filesystem::path& source, const std::filesystem::path& archive);
void cleanup_old_archives(const std::filesystem::path& dir);
// The regular files (links followed) of the directory whose UTF-8 names pass the test, in listing
// order; a directory that cannot be listed gives none.
std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& dir,
                                                  bool (*keep)(std::string_view) noexcept);

// The open log file, owned by the writer thread.
class LogFile {
 public:
  explicit LogFile(const WriterOptions& options) : options_(options) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  bool needs_reopen(std::chrono::steady_clock::time_point now) const;
  void reopen(std::chrono::steady_clock::time_point now);
  bool needs_rotation() const { return current_size_ >= options_.rotation_size; }
  void rotate(std::chrono::steady_clock::time_point now);
  void write(std::string_view line);
  void flush();
  void close();

  bool is_open() const { return fd_ >= 0; }
  std::uint64_t current_size() const { return current_size_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  bool write_all(std::string_view bytes);

  const WriterOptions& options_;
  int fd_ = -1;
  std::string buffer_;
  std::optional<std::filesystem::path> path_;
  std::optional<std::chrono::steady_clock::time_point> last_opened_;
  std::uint64_t current_size_ = 0;
};

// An entry as the writer thread reads it: views into the queue's bytes (or into a LogEntry).
struct EntryView {
  EntryView(std::optional<std::string_view> console_line, std::optional<std::string_view> json_line,
            bool error, bool flush_now)
      : console(console_line), json(json_line), is_error(error), flush(flush_now) {}
  EntryView(const LogEntry& e)  // NOLINT: a queued entry reads as its view
      : console(e.console), json(e.json), is_error(e.is_error), flush(e.flush) {}
  std::optional<std::string_view> console;
  std::optional<std::string_view> json;
  bool is_error;
  bool flush;
};

// The writer thread's loop body, driven one entry or one idle wake-up at a time.
class WriterLoop {
 public:
  explicit WriterLoop(WriterOptions options);
  void handle(const EntryView& entry);
  void idle();    // the queue wait timed out
  void finish();  // every sender is gone
  LogFile& file() { return file_; }
  std::uint64_t pending_file_lines() const { return pending_lines_; }

 private:
  void periodic_flushes();

  WriterOptions options_;
  LogFile file_;
  std::uint64_t pending_lines_ = 0;
  bool console_mark_ = false;
  std::chrono::steady_clock::time_point last_console_flush_;
  std::chrono::steady_clock::time_point last_file_flush_;
};

// Queued entries start on cache lines of their own, so callers on other cores filling the entries
// next to theirs never pull their lines away while they copy.
inline constexpr std::size_t QUEUE_ENTRY_ALIGN = 64;

// An unbounded queue with one writer thread, started by the first entry.
class LogWriter {
 public:
  explicit LogWriter(WriterOptions options);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  // Closes the queue; the thread writes what is queued, flushes and ends.
  ~LogWriter();

  void write(LogEntry entry) noexcept;
  // Copies the lines into the queue (each ends in a newline there); no allocation once the
  // queue's memory has grown to the usual backlog.
  void write_lines(const std::optional<std::string_view>& console,
                   const std::optional<std::string_view>& json, bool is_error, bool flush) noexcept;
  bool drain(std::chrono::milliseconds timeout) noexcept;
  bool started() const;

  // After fork() only the forking thread exists in the child: start a new writer there.
  void prepare_fork();
  void after_fork(bool in_child);

 private:
  void run();

  WriterOptions options_;
  // What a caller reads and writes under the lock shares the lock's cache line, so a caller that
  // takes the lock after one on another core pulls over one line, not four.
  struct alignas(64) HotState {
    std::mutex mu;
    char* open_at = nullptr;  // the next entry's place in the chunk being filled (chunks_.back())
    char* open_end = nullptr;
    std::uint32_t pending = 0;  // entries queued and not yet taken by the writer
    bool closed = false;
    bool consumer_waiting = false;
    bool running = false;
  };
  mutable HotState hot_;
  std::condition_variable wake_;
  std::condition_variable progress_;
  // Queued entries live in fixed-size chunks that never move, each a header followed by its lines,
  // so a growing backlog costs no copy. A caller only reserves its entry under the lock, copies its
  // lines after releasing it and then marks the entry ready; the writer waits for that mark.
  // Written chunks go back to a small pool.
  struct ChunkFree {
    void operator()(char* p) const noexcept {
      ::operator delete[](p, std::align_val_t{QUEUE_ENTRY_ALIGN});
    }
  };
  struct Chunk {
    std::unique_ptr<char[], ChunkFree> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  struct Header {
    std::uint32_t ready;  // read and written through std::atomic_ref
    bool has_console, has_json, is_error, flush;
    std::size_t console_size, json_size;
  };
  // Reserves room for an entry (lock held); fill_entry writes it after unlocking.
  Header* reserve_entry(std::size_t need);
  static void fill_entry(Header* header, const std::optional<std::string_view>& console,
                         const std::optional<std::string_view>& json, bool is_error,
                         bool flush) noexcept;
  void start_chunk(std::size_t need);
  // Makes `chunk` the one being filled, after the used size of the one before is written back.
  void open_chunk(Chunk chunk);
  void seal_open_chunk();
  static std::size_t entry_size(const std::optional<std::string_view>& console,
                                const std::optional<std::string_view>& json);
  static Chunk new_chunk(std::size_t need);

  std::vector<Chunk> chunks_;  // the last one is being filled; its used size is kept in hot_
  std::vector<Chunk> pool_;
  std::uint64_t taken_ = 0;    // entries the writer has taken; with hot_.pending, all queued
  std::uint64_t handled_ = 0;  // entries written
  std::thread thread_;
};

LogWriter& process_writer();

// Queues a copy of the lines for the process's writer thread (started by the first call), each
// ending in a newline. Never waits.
void write_lines(const std::optional<std::string_view>& console,
                 const std::optional<std::string_view>& json, bool is_error, bool flush) noexcept;

}  // namespace quennet::writer
