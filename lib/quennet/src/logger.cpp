/*
 * Turns log calls into console and JSON lines for a writer and into rows for an ingest sink. The
 * free functions and Logger methods that log all end in LogCore::log_at on one process-wide core,
 * which checks the write policy, pushes the row, then lays out the lines and hands them over.
 * Policy and client fields are immutable maps or structs behind shared pointers: setters swap in a
 * new one under a mutex, so a record in progress keeps the snapshot it took. Per-thread caches
 * hold the last policy seen and two line buffers.
 */
#include <mutex>

#include "base/no_destructor.h"
#include "base/thread_slot.h"
#include "layout_internal.h"
#include "logger_internal.h"
#include "quennet/ingest.h"
#include "quennet/writer.h"
#include "writer_internal.h"

namespace quennet {

// Maps an out-of-range number to Info, so a Level cast from a bad integer cannot travel further.
// With LEVEL_TRACE as the upper bound, 255 becomes Info.
Level level_from_u8(std::uint8_t value) noexcept {
  return value <= LEVEL_TRACE ? static_cast<Level>(value) : Level::Info;
}

char level_letter(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return 'E';
    case Level::Warn:
      return 'W';
    case Level::Info:
      return 'I';
    case Level::Debug:
      return 'D';
    case Level::Trace:
      return 'T';
  }
  // Reached only when the value matches no enumerator, which a cast can produce; the fallback
  // letter agrees with the Info fallback of level_from_u8.
  return 'I';
}

namespace detail {
namespace {

constexpr std::string_view FMT_KEY = "_fmt";

class ProcessWriterOutlet final : public EntryOutlet {
 public:
  void write(const std::optional<std::string_view>& console,
             const std::optional<std::string_view>& json, bool is_error,
             bool flush) noexcept override {
    writer::write_lines(console, json, is_error, flush);
  }
};

// Starts at 1 because a fresh PolicyCopy carries core_id 0, so an unfilled copy cannot match a
// real core. Ids are handed out by counting up, so a core built at the address of a destroyed one
// is still told apart.
std::atomic<std::uint64_t> g_next_core_id{1};

// One thread's cached policy, valid only while both the core id and the version match those of the
// core asking. The slot is shared by all cores a thread uses, so alternating between two cores
// refetches each time.
struct PolicyCopy {
  std::uint64_t core_id = 0;
  std::uint64_t version = 0;
  std::shared_ptr<const LogWritePolicy> policy;
};

// Each thread formats its records into the same two buffers, so a record of usual size costs no
// allocation; a record logged while they are in use (from inside a hand-off) gets its own.
struct LineBuffers {
  std::string console, json;
  bool busy = false;
};
// The limit is on capacity, not on text length: one huge record would otherwise pin its memory in
// the thread for as long as the thread lives.
constexpr std::size_t LINE_BUFFER_KEPT = 64 * 1024;

// A thread's copies, deleted when it ends. A thread that has none and cannot make them takes the
// slow paths: its own buffers, a fresh look at the policy.
struct ThreadCaches {
  PolicyCopy policy;
  LineBuffers lines;
};
const veltrane::base::ThreadSlot<ThreadCaches> g_caches;

// Scoped loan of the thread's line buffers. If the slot is unavailable or already lent, kept_
// stays null and the pointers keep their initial targets, the object's own strings. Views into the
// buffers end with this object.
class BorrowedLines {
 public:
  BorrowedLines() {
    if (ThreadCaches* caches = g_caches.get()) {
      LineBuffers& kept = caches->lines;
      if (!kept.busy) {
        kept.busy = true;
        kept_ = &kept;
        console_ = &kept.console;
        json_ = &kept.json;
      }
    }
    // Clearing drops the previous record's text but in practice leaves the capacity, which is what
    // makes reuse cheap.
    console_->clear();
    json_->clear();
  }
  ~BorrowedLines() {
    if (!kept_) return;
    // Swapping with a temporary releases the memory, which clear() would not. A buffer grown to
    // 100 KiB is dropped, one of 64 KiB exactly is kept.
    for (std::string* s : {console_, json_})
      if (s->capacity() > LINE_BUFFER_KEPT) std::string().swap(*s);
    kept_->busy = false;
  }
  // A copy would point into the source's own strings, or clear the busy flag a second time while
  // another record holds the buffers.
  BorrowedLines(const BorrowedLines&) = delete;
  BorrowedLines& operator=(const BorrowedLines&) = delete;
  std::string& console() { return *console_; }
  std::string& json() { return *json_; }

 private:
  LineBuffers* kept_ = nullptr;
  std::string own_console_, own_json_;
  std::string* console_ = &own_console_;
  std::string* json_ = &own_json_;
};

class ProcessIngestOutlet final : public IngestOutlet {
 public:
  bool enabled() const noexcept override { return ingest::enabled(); }
  void push_log(std::uint8_t level, std::string_view subsystem, std::string_view file,
                std::uint32_t line, std::string_view message, std::string_view kind,
                const ExtraMap& extra, const ExtraMap& client) noexcept override {
    ingest::push_log(level, subsystem, file, line, message, kind, extra, client);
  }
};

}  // namespace

// Both outlets are held by reference and must outlive the core. Policy and client fields start as
// default objects, not null, so snapshots can be dereferenced before any setter has run.
LogCore::LogCore(EntryOutlet& out, IngestOutlet& ingest)
    : out_(out),
      ingest_(ingest),
      policy_(std::make_shared<const LogWritePolicy>()),
      id_(g_next_core_id.fetch_add(1)),
      client_fields_(std::make_shared<const ExtraMap>()) {}

std::shared_ptr<const LogWritePolicy> LogCore::policy_snapshot() const {
  std::shared_lock lock(policy_mutex_);
  return policy_;
}

void LogCore::set_write_policy(LogWritePolicy policy) {
  auto next = std::make_shared<const LogWritePolicy>(std::move(policy));
  std::unique_lock lock(policy_mutex_);
  policy_ = std::move(next);
  // Raised after the pointer is swapped and while the lock is still held. A reader that sees the
  // new number and then takes the lock therefore gets this policy or a later one, never the one
  // before.
  policy_version_.fetch_add(1, std::memory_order_release);
}

// Avoids the mutex on the usual path: one atomic load is compared with the thread's copy, and
// policy_snapshot() runs only on a mismatch.
LogCore::PolicyView LogCore::policy_for(std::string_view subsystem) const {
  const auto view = [subsystem](const LogWritePolicy& policy) {
    bool blocked = false;
    for (const auto& tag : policy.blocked_subsystems)
      if (tag == subsystem) blocked = true;
    return PolicyView{blocked, policy.console, policy.file};
  };
  ThreadCaches* caches = g_caches.get();
  if (!caches) return view(*policy_snapshot());
  PolicyCopy& copy = caches->policy;
  // Must be read before the snapshot. If version 3 is read and a setter then publishes 4, the copy
  // holds policy 4 labelled 3, and the next call merely refetches. Reading it afterwards could
  // label an old policy as new and keep it in use.
  const std::uint64_t version = policy_version_.load(std::memory_order_acquire);
  if (copy.core_id != id_ || copy.version != version || !copy.policy) {
    // The copy taken here is at least as new as `version`; an older one is fetched again.
    copy.policy = policy_snapshot();
    copy.core_id = id_;
    copy.version = version;
  }
  return view(*copy.policy);
}

LogWritePolicy LogCore::current_write_policy() const { return *policy_snapshot(); }

// Merges into the current fields instead of replacing them: a null value removes its key, other
// values overwrite. With {a:1, b:2} held, passing {a:null, c:3} leaves {b:2, c:3}.
void LogCore::set_client_fields(ExtraMap fields) {
  if (fields.empty()) return;
  std::unique_lock lock(client_mutex_);
  // The copy is made under the exclusive lock so that two concurrent merges cannot both start from
  // the same map and lose one update. Holders of the old snapshot are not disturbed.
  auto next = std::make_shared<ExtraMap>(*client_fields_);
  for (auto& [key, value] : fields) {
    if (value.is_null())
      next->erase(key);
    else
      (*next)[key] = std::move(value);
  }
  client_fields_ = std::move(next);
}

ExtraMap LogCore::client_fields() const {
  std::shared_lock lock(client_mutex_);
  return *client_fields_;
}

std::shared_ptr<const ExtraMap> LogCore::client_fields_snapshot() const {
  std::shared_lock lock(client_mutex_);
  return client_fields_;
}

// The extras are edited in place through the rvalue reference, so the caller's map may come back
// without its layout key or timing keys.
void LogCore::log_at(std::string_view subsystem, Level level, std::string_view file,
                     std::uint32_t line, std::string_view message, ExtraMap&& extra,
                     LogTargets targets) noexcept {
  try {
    level = level_from_u8(static_cast<std::uint8_t>(level));
    const PolicyView policy = policy_for(subsystem);
    if (policy.blocked) return;

    std::string given_kind;
    std::string_view kind = "default";
    if (auto it = extra.find(FMT_KEY); it != extra.end()) {
      // The string is moved into given_kind because kind is only a view and the map entry is
      // erased next. A value that is not a string is erased too, and the kind stays "default".
      if (it->second.is_string()) kind = given_kind = std::move(it->second.get_ref<std::string&>());
      extra.erase(it);
    }

    // Comes before the policy's console and file switches, so turning both off still lets rows
    // through; only a blocked subsystem stops them. It must also precede take_timing_fields, which
    // would strip the timing keys from the row.
    if (targets.mirefold && ingest_.enabled()) {
      // The row reads the extras and the client fields where they are: no merged copy.
      const std::shared_ptr<const ExtraMap> client = client_fields_snapshot();
      // The client map is passed first, so on a shared name its value fills the placeholder, not
      // the record's extra.
      std::string row_message = layout::format_plain_message(message, *client, extra).text;
      ingest_.push_log(static_cast<std::uint8_t>(level), subsystem, file, line, row_message, kind,
                       extra, *client);
    }

    const bool want_console = targets.console && policy.console;
    const bool want_file = targets.file && policy.file;
    if (!want_console && !want_file) return;

    const layout::Record rec{subsystem, level, file, line, message};
    BorrowedLines lines;
    std::string& console = lines.console();
    std::string& json = lines.json();
    bool is_error = level == Level::Error;
    // Kept apart from is_error, which the http and timing branches reset: an Error-level http
    // record goes out with is_error false but flush true.
    const bool flush = level == Level::Error;
    if (kind == "http") {
      const layout::HttpFields http = layout::http_fields(extra);
      if (want_console) layout::append_console_http(console, rec, http, layout::TimeText::now());
      if (want_file) layout::append_json_http(json, rec, http, layout::TimeText::now());
      is_error = false;
    } else if (kind == "timing") {
      const layout::TimingFields timing = layout::take_timing_fields(extra);
      if (want_console)
        layout::append_console_timing(console, rec, timing, extra, layout::TimeText::now());
      if (want_file) layout::append_json_timing(json, rec, timing, extra, layout::TimeText::now());
      is_error = false;
    } else {
      if (want_console) layout::append_console(console, rec, extra, layout::TimeText::now());
      if (want_file) layout::append_json_line(json, rec, extra, layout::TimeText::now());
    }
    // Takes the text by reference so the view refers to the borrowed buffer. nullopt marks a
    // target that was not wanted, as distinct from an empty line.
    const auto line_of = [](bool wanted, const std::string& text) {
      return wanted ? std::optional<std::string_view>(text) : std::nullopt;
    };
    out_.write(line_of(want_console, console), line_of(want_file, json), is_error, flush);
  } catch (...) {
    // Logging never fails its caller; a record that cannot be built (memory) is dropped.
  }
}

LogCore& process_core() {
  // Records logged during exit still work.
  static veltrane::base::NoDestructor<ProcessWriterOutlet> out;
  static veltrane::base::NoDestructor<ProcessIngestOutlet> ingest;
  // Declared after the outlets because its constructor binds references to them. Function-local
  // statics are built once, on first use, even when threads race.
  static veltrane::base::NoDestructor<LogCore> core(*out, *ingest);
  return *core;
}

}  // namespace detail

void Logger::log_at(Level level, std::string_view file, std::uint32_t line,
                    std::string_view message, ExtraMap&& extra, LogTargets targets) const noexcept {
  detail::process_core().log_at(subsystem_, level, file, line, message, std::move(extra), targets);
}

void Logger::log(Level level, std::string_view message, ExtraMap&& extra) const noexcept {
  log_at(level, LOGGER_DEFAULT_FILE, LOGGER_DEFAULT_LINE, message, std::move(extra), ALL);
}
void Logger::error(std::string_view message) const noexcept { log(Level::Error, message, {}); }
void Logger::warn(std::string_view message) const noexcept { log(Level::Warn, message, {}); }
void Logger::info(std::string_view message) const noexcept { log(Level::Info, message, {}); }
void Logger::debug(std::string_view message) const noexcept { log(Level::Debug, message, {}); }
void Logger::trace(std::string_view message) const noexcept { log(Level::Trace, message, {}); }

Logger register_logger(std::string_view subsystem) { return Logger(std::string(subsystem)); }

void write_log(std::string_view subsystem, Level level, std::string_view file, std::uint32_t line,
               std::string_view message, ExtraMap&& extra, LogTargets targets) noexcept {
  detail::process_core().log_at(subsystem, level, file, line, message, std::move(extra), targets);
}

void set_write_policy(LogWritePolicy policy) {
  detail::process_core().set_write_policy(std::move(policy));
}
LogWritePolicy current_write_policy() { return detail::process_core().current_write_policy(); }
void set_client_fields(ExtraMap fields) {
  detail::process_core().set_client_fields(std::move(fields));
}
ExtraMap current_client_fields() { return detail::process_core().client_fields(); }

namespace {
// The location is passed down from the public functions; taking the current one here would report
// this helper for every record.
void log_here(std::string_view subsystem, Level level, std::string_view message, ExtraMap&& extra,
              const std::source_location& where, LogTargets targets) noexcept {
  detail::process_core().log_at(subsystem, level, where.file_name(),
                                static_cast<std::uint32_t>(where.line()), message, std::move(extra),
                                targets);
}
}  // namespace

void log_error(std::string_view s, std::string_view m, ExtraMap&& e,
               std::source_location w) noexcept {
  log_here(s, Level::Error, m, std::move(e), w, ALL);
}
void log_warn(std::string_view s, std::string_view m, ExtraMap&& e,
              std::source_location w) noexcept {
  log_here(s, Level::Warn, m, std::move(e), w, ALL);
}
void log_info(std::string_view s, std::string_view m, ExtraMap&& e,
              std::source_location w) noexcept {
  log_here(s, Level::Info, m, std::move(e), w, ALL);
}
void log_debug(std::string_view s, std::string_view m, ExtraMap&& e,
               std::source_location w) noexcept {
  log_here(s, Level::Debug, m, std::move(e), w, ALL);
}
void log_trace(std::string_view s, std::string_view m, ExtraMap&& e,
               std::source_location w) noexcept {
  log_here(s, Level::Trace, m, std::move(e), w, ALL);
}
// Unlike its siblings it takes the level from the caller and passes LOCAL as the targets; a level
// out of range becomes Info in log_at.
void log_local(std::string_view s, Level l, std::string_view m, ExtraMap&& e,
               std::source_location w) noexcept {
  log_here(s, l, m, std::move(e), w, LOCAL);
}

}  // namespace quennet
