// The writer thread: console lines, the JSON-lines file and its flush rules.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/no_destructor.h"
#include "procenv/procenv.h"
#include "tasks/fork.h"
#include "tasks/thread_start.h"
#include "utf8/utf8.h"
#include "writer_internal.h"

namespace quennet::writer {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
};

// Console lines are buffered here and written with whole lines per system call, so output of
// other code on the same terminal never lands inside one of them.
class StandardStreams final : public ConsoleStreams {
 public:
  void write(bool to_stderr, std::string_view text) override {
    std::string& buffer = to_stderr ? err_ : out_;
    if (buffer.size() + text.size() > CONSOLE_BUFFER_LIMIT)
      drain(to_stderr ? STDERR_FILENO : STDOUT_FILENO, buffer);
    buffer.append(text);
  }
  void flush() override {
    drain(STDOUT_FILENO, out_);
    drain(STDERR_FILENO, err_);
  }

 private:
  static constexpr std::size_t CONSOLE_BUFFER_LIMIT = 64 * 1024;

  static void drain(int fd, std::string& buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a closed or broken console loses these lines only
      done += static_cast<std::size_t>(n);
    }
    buffer.clear();
  }

  std::string out_, err_;
};

constexpr std::size_t WAKE_BACKLOG = 512;
// A usual entry's cache lines (a JSON line of about 200 bytes and its header).
constexpr std::size_t PREFETCH_LINES = 4;

// Queue memory: lines are copied into chunks of this size (a longer line gets one of its own);
// up to POOLED_CHUNKS written chunks are kept for reuse, the rest of a burst is given back.
constexpr std::size_t CHUNK_SIZE = 64 * 1024;
constexpr std::size_t POOLED_CHUNKS = 64;

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static veltrane::base::NoDestructor<std::shared_ptr<Clock>> clock(std::make_shared<RealClock>());
  return *clock;
}

std::shared_ptr<ConsoleStreams> standard_streams() {
  static veltrane::base::NoDestructor<std::shared_ptr<ConsoleStreams>> streams(
      std::make_shared<StandardStreams>());
  return *streams;
}

// ---- the loop ----------------------------------------------------------------------------

WriterLoop::WriterLoop(WriterOptions options) : options_(std::move(options)), file_(options_) {
  last_console_flush_ = last_file_flush_ = options_.clock->steady_now();
}

void WriterLoop::handle(const EntryView& entry) {
  if (entry.console) {
    options_.console->write(entry.is_error, *entry.console);
    console_mark_ = true;
  }
  if (entry.json) {
    const auto now = options_.clock->steady_now();
    if (file_.needs_reopen(now)) file_.reopen(now);
    if (file_.needs_rotation()) file_.rotate(now);
    file_.write(*entry.json);  // dropped when no file is open
    ++pending_lines_;
  }
  if (entry.flush) {
    file_.flush();
    options_.console->flush();
    console_mark_ = false;
    last_console_flush_ = last_file_flush_ = options_.clock->steady_now();
    pending_lines_ = 0;
    return;
  }
  periodic_flushes();
}

void WriterLoop::idle() { periodic_flushes(); }

void WriterLoop::finish() {
  file_.flush();
  options_.console->flush();
  file_.close();
}

void WriterLoop::periodic_flushes() {
  const auto now = options_.clock->steady_now();
  if (console_mark_ && now - last_console_flush_ >= CONSOLE_FLUSH_INTERVAL) {
    options_.console->flush();
    console_mark_ = false;
    last_console_flush_ = now;
  }
  if (pending_lines_ > 0 &&
      (pending_lines_ > FILE_FLUSH_LINES - 1 || now - last_file_flush_ >= FILE_FLUSH_INTERVAL)) {
    file_.flush();
    last_file_flush_ = now;
    pending_lines_ = 0;
  }
}

// ---- the queue and its thread --------------------------------------------------------------

LogWriter::LogWriter(WriterOptions options) : options_(std::move(options)) {
  // The writer thread returns written chunks to the pool without room to fail.
  pool_.reserve(POOLED_CHUNKS);
  // Callers hold the queue lock for a copy of one line: a contended caller spins that long
  // instead of sleeping in the kernel (glibc's adaptive mutex, under the standard wrapper).
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) == 0) {
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0)
      pthread_mutex_init(hot_.mu.native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
  }
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(hot_.mu);
    hot_.closed = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LogWriter::started() const {
  std::lock_guard lock(hot_.mu);
  return hot_.running;
}

void LogWriter::write(LogEntry entry) noexcept {
  const auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  write_lines(view(entry.console), view(entry.json), entry.is_error, entry.flush);
}

void LogWriter::write_lines(const std::optional<std::string_view>& console,
                            const std::optional<std::string_view>& json, bool is_error,
                            bool flush) noexcept {
  bool wake = false;
  Header* entry = nullptr;
  char* next = nullptr;
  char* next_end = nullptr;
  const std::size_t need = entry_size(console, json);
  try {
    std::unique_lock lock(hot_.mu);
    for (;;) {
      if (hot_.closed) return;
      if (!hot_.running) {
        // If the system refuses a thread the entry is dropped and the next one tries again.
        thread_ = veltrane::tasks::start_joinable_thread([this] { run(); });
        hot_.running = true;
      }
      const bool room = static_cast<std::size_t>(hot_.open_end - hot_.open_at) >= need;
      if (room || (need <= CHUNK_SIZE && !pool_.empty())) break;
      // A growing backlog needs new memory: it is allocated and its pages touched without the
      // lock, so the other callers never wait for the kernel meanwhile.
      lock.unlock();
      Chunk fresh = new_chunk(need);
      lock.lock();
      if (fresh.capacity == CHUNK_SIZE)
        pool_.push_back(std::move(fresh));
      else
        open_chunk(std::move(fresh));
    }
    entry = reserve_entry(need);
    next = hot_.open_at;
    next_end = hot_.open_end;
    // Waking the writer costs the caller a system call. A sleeping writer is woken at once for
    // entries that must be flushed and for a backlog; the others wait for its next tick, which
    // comes within the console flush interval anyway.
    wake = hot_.consumer_waiting && (flush || hot_.pending >= WAKE_BACKLOG);
    // One wake-up is enough: the callers after this one find the writer already being woken.
    if (wake) hot_.consumer_waiting = false;
  } catch (...) {
    return;
  }
  fill_entry(entry, console, json, is_error, flush);
  // The lines after this entry were last written by the writer thread (zeroed for reuse): asking
  // for them now lets their transfer overlap the formatting of the next record.
  for (std::size_t k = 0; k < PREFETCH_LINES && next + k * QUEUE_ENTRY_ALIGN < next_end; ++k)
    __builtin_prefetch(next + k * QUEUE_ENTRY_ALIGN, 1, 3);
  if (wake) wake_.notify_one();
}

namespace {
std::size_t aligned(std::size_t n) {
  return (n + QUEUE_ENTRY_ALIGN - 1) / QUEUE_ENTRY_ALIGN * QUEUE_ENTRY_ALIGN;
}
std::size_t with_newline(const std::optional<std::string_view>& line) {
  if (!line) return 0;
  return line->size() + (line->empty() || line->back() != '\n' ? 1 : 0);
}
}  // namespace

std::size_t LogWriter::entry_size(const std::optional<std::string_view>& console,
                                  const std::optional<std::string_view>& json) {
  return aligned(sizeof(Header) + with_newline(console) + with_newline(json));
}

LogWriter::Chunk LogWriter::new_chunk(std::size_t need) {
  const std::size_t size = std::max(need, CHUNK_SIZE);
  Chunk chunk{std::unique_ptr<char[], ChunkFree>(
                  static_cast<char*>(::operator new[](size, std::align_val_t{QUEUE_ENTRY_ALIGN}))),
              size, 0};
  std::memset(chunk.data.get(), 0, size);  // its pages, before it is in use
  return chunk;
}

// Called with the lock held: room for the entry, nothing written yet. Queue memory is all zeros
// until written, so the writer finds the entry not ready until fill_entry marks it.
LogWriter::Header* LogWriter::reserve_entry(std::size_t need) {
  if (static_cast<std::size_t>(hot_.open_end - hot_.open_at) < need) start_chunk(need);
  auto* entry = reinterpret_cast<Header*>(hot_.open_at);
  hot_.open_at += need;
  ++hot_.pending;
  return entry;
}

// Without the lock: the header's fields (apart from the mark), the lines, each with a newline if
// it lacks one, then the mark.
void LogWriter::fill_entry(Header* header, const std::optional<std::string_view>& console,
                           const std::optional<std::string_view>& json, bool is_error,
                           bool flush) noexcept {
  header->console_size = with_newline(console);
  header->json_size = with_newline(json);
  header->has_console = console.has_value();
  header->has_json = json.has_value();
  header->is_error = is_error;
  header->flush = flush;
  char* p = reinterpret_cast<char*>(header + 1);
  for (const auto& [line, size] :
       {std::pair(console, header->console_size), std::pair(json, header->json_size)}) {
    if (!line) continue;
    std::memcpy(p, line->data(), line->size());
    if (size > line->size()) p[line->size()] = '\n';
    p += size;
  }
  std::atomic_ref(header->ready).store(1, std::memory_order_release);
}

void LogWriter::start_chunk(std::size_t need) {
  if (need <= CHUNK_SIZE && !pool_.empty()) {
    Chunk pooled = std::move(pool_.back());  // zeroed by the writer before it went back
    pool_.pop_back();
    open_chunk(std::move(pooled));
    return;
  }
  open_chunk(new_chunk(need));
}

void LogWriter::open_chunk(Chunk chunk) {
  seal_open_chunk();
  chunks_.push_back(std::move(chunk));
  Chunk& open = chunks_.back();
  hot_.open_at = open.data.get() + open.used;
  hot_.open_end = open.data.get() + open.capacity;
}

void LogWriter::seal_open_chunk() {
  if (hot_.open_at != nullptr) chunks_.back().used = hot_.open_at - chunks_.back().data.get();
  hot_.open_at = hot_.open_end = nullptr;
}

bool LogWriter::drain(std::chrono::milliseconds timeout) noexcept {
  try {
    std::unique_lock lock(hot_.mu);
    if (!hot_.running || hot_.closed) return hot_.pending == 0;
    fill_entry(reserve_entry(entry_size(std::nullopt, std::nullopt)), std::nullopt, std::nullopt,
               false, true);
    const std::uint64_t target = taken_ + hot_.pending;
    if (hot_.consumer_waiting) wake_.notify_one();
    return progress_.wait_for(lock, timeout, [&] { return handled_ >= target; });
  } catch (...) {
    return false;
  }
}

void LogWriter::run() {
  // Process signals belong to the program's own handlers; a closed console pipe must cost only
  // that console line (EPIPE) and never raise SIGPIPE on this thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  WriterLoop loop(options_);
  std::vector<Chunk> batch_chunks;
  std::unique_lock lock(hot_.mu);
  for (;;) {
    if (hot_.pending == 0 && !hot_.closed) {
      hot_.consumer_waiting = true;
      wake_.wait_for(lock, CONSOLE_FLUSH_INTERVAL, [&] { return hot_.pending > 0 || hot_.closed; });
      hot_.consumer_waiting = false;
    }
    if (hot_.pending == 0) {
      if (hot_.closed) break;
      lock.unlock();
      loop.idle();
      lock.lock();
      continue;
    }
    // The chunks written last round (zeroed again) go back to the pool as this round's are taken.
    for (auto& chunk : batch_chunks)
      if (chunk.capacity == CHUNK_SIZE && chunk.used == 0 && pool_.size() < POOLED_CHUNKS)
        pool_.push_back(std::move(chunk));
    batch_chunks.clear();
    seal_open_chunk();
    batch_chunks.swap(chunks_);
    const std::size_t count = hot_.pending;
    hot_.pending = 0;
    taken_ += count;
    lock.unlock();
    const auto line = [](bool present, const char* at, std::size_t size) {
      return present ? std::optional<std::string_view>(std::string_view(at, size)) : std::nullopt;
    };
    for (const Chunk& chunk : batch_chunks) {
      for (std::size_t at = 0; at < chunk.used;) {
        auto* h = reinterpret_cast<Header*>(chunk.data.get() + at);
        // A caller that reserved this entry may still be copying its lines.
        for (int spins = 0; std::atomic_ref(h->ready).load(std::memory_order_acquire) == 0; ++spins)
          if (spins > 64) std::this_thread::yield();
        const char* console = reinterpret_cast<const char*>(h + 1);
        const char* json = console + h->console_size;
        try {
          loop.handle(EntryView(line(h->has_console, console, h->console_size),
                                line(h->has_json, json, h->json_size), h->is_error, h->flush));
        } catch (...) {
          // Memory ran out while this entry was written (a console buffer had to grow): it is
          // lost alone, and the writer lives on for the next ones.
        }
        at += aligned(sizeof *h + h->console_size + h->json_size);
      }
    }
    for (Chunk& chunk : batch_chunks) {
      if (chunk.capacity != CHUNK_SIZE) continue;
      std::memset(chunk.data.get(), 0, chunk.used);
      chunk.used = 0;
    }
    lock.lock();
    handled_ += count;
    progress_.notify_all();
  }
  lock.unlock();
  loop.finish();
  lock.lock();
  handled_ = taken_ + hot_.pending;
  progress_.notify_all();
}

void LogWriter::prepare_fork() { hot_.mu.lock(); }

void LogWriter::after_fork(bool in_child) {
  if (in_child) {
    // Only the forking thread survives: the parent writes what it had queued, the child starts
    // its own writer with its next entry. The old thread handle names a thread that is not here.
    // Nothing is freed or allocated: this runs in every child, also one about to exec, and
    // another thread may have held the allocator's lock when the process was copied. The
    // parent's chunks are left as the fork copied them.
    new (&thread_) std::thread();
    new (&wake_) std::condition_variable();
    new (&progress_) std::condition_variable();
    new (&chunks_) std::vector<Chunk>();
    hot_.open_at = hot_.open_end = nullptr;
    taken_ += hot_.pending;
    hot_.pending = 0;
    handled_ = taken_;
    hot_.running = false;
    hot_.consumer_waiting = false;
  }
  hot_.mu.unlock();
}

namespace {

LogWriter* g_process_writer = nullptr;

void drain_at_exit() {
  if (g_process_writer) g_process_writer->drain(EXIT_DRAIN_TIMEOUT);
}

}  // namespace

LogWriter& process_writer() {
  static LogWriter* writer = [] {
    // Records logged while the process exits still have somewhere to go.
    static veltrane::base::NoDestructor<LogWriter> made(WriterOptions{});
    auto* w = made.get();
    g_process_writer = w;
    // A program that ends with quick_exit (so that no destructor runs under its threads) still
    // drains the queue.
    std::atexit(drain_at_exit);
    std::at_quick_exit(drain_at_exit);
    namespace fork = veltrane::tasks::fork;
    fork::join(fork::ForkOrder::LogWriter, {[] { g_process_writer->prepare_fork(); },
                                            [] { g_process_writer->after_fork(false); },
                                            [] { g_process_writer->after_fork(true); }});
    return w;
  }();
  return *writer;
}

void write(std::optional<std::string> console, std::optional<std::string> json, bool is_error,
           bool flush) noexcept {
  try {
    process_writer().write(LogEntry{std::move(console), std::move(json), is_error, flush});
  } catch (...) {
  }
}

void write_lines(const std::optional<std::string_view>& console,
                 const std::optional<std::string_view>& json, bool is_error, bool flush) noexcept {
  try {
    process_writer().write_lines(console, json, is_error, flush);
  } catch (...) {
  }
}

void write_to_file(std::string text) noexcept {
  write(std::nullopt, std::move(text), false, false);
}

bool drain(std::chrono::milliseconds timeout) noexcept {
  return g_process_writer ? g_process_writer->drain(timeout) : true;
}

// ---- the log directory and its files -------------------------------------------------------

std::optional<std::filesystem::path> get_log_dir() {
  // Read under the environment lock: the program may still be adding variables on its main
  // thread while this runs for the first records.
  std::optional<std::string> value = veltrane::procenv::get("VELTRANE_LOG_DIR");
  if (!value || value->empty() || !veltrane::utf8::is_valid(*value)) return std::nullopt;
  return std::filesystem::path(*value);
}

namespace {
constexpr std::string_view NAME_PREFIX = "veltrane.";
constexpr std::string_view ROTATED_SUFFIX = ".jsonl";
constexpr std::string_view ARCHIVE_SUFFIX = ".jsonl.gz";

// Prefix and suffix must not overlap, so "veltrane.jsonl" and "veltrane.jsonl.gz" never match.
bool has_stamp_between(std::string_view name, std::string_view suffix) {
  return name.size() > NAME_PREFIX.size() + suffix.size() && name.starts_with(NAME_PREFIX) &&
         name.ends_with(suffix);
}
}  // namespace

bool is_archive_name(std::string_view name) noexcept {
  return has_stamp_between(name, ARCHIVE_SUFFIX);
}
bool is_rotated_name(std::string_view name) noexcept {
  return has_stamp_between(name, ROTATED_SUFFIX);
}
bool is_rotation_leftover(std::string_view name) noexcept {
  return is_archive_name(name) || is_rotated_name(name);
}

std::optional<std::filesystem::path> get_log_file_path() {
  auto dir = get_log_dir();
  if (!dir) return std::nullopt;
  return *dir / LOG_FILE_NAME;
}

std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& dir,
                                                  bool (*keep)(std::string_view) noexcept) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!veltrane::utf8::is_valid(name) || !keep(name)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    out.push_back(dir / name);
  }
  return out;
}

namespace {
bool is_clearable(std::string_view name) noexcept {
  return name == LOG_FILE_NAME || is_rotation_leftover(name);
}
}  // namespace

std::vector<std::filesystem::path> get_archived_log_files() {
  auto dir = get_log_dir();
  if (!dir) return {};
  auto files = list_log_files(*dir, is_rotation_leftover);
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::filesystem::path> clear_all_logs() {
  auto dir = get_log_dir();
  if (!dir) return {};
  std::vector<std::filesystem::path> deleted;
  for (auto& path : list_log_files(*dir, is_clearable)) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec) && !ec) deleted.push_back(std::move(path));
  }
  return deleted;
}

}  // namespace quennet::writer
