#include <mutex>

#include "logger_internal.h"
#include "quennet/ingest.h"
#include "quennet/layout.h"
#include "quennet/writer.h"

namespace quennet {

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
  return 'I';
}

namespace detail {
namespace {

constexpr std::string_view FMT_KEY = "_fmt";

class ProcessWriterOutlet final : public EntryOutlet {
 public:
  void write(std::optional<std::string> console, std::optional<std::string> json, bool is_error,
             bool flush) noexcept override {
    writer::write(std::move(console), std::move(json), is_error, flush);
  }
};

class ProcessIngestOutlet final : public IngestOutlet {
 public:
  bool enabled() const noexcept override { return ingest::enabled(); }
  void push_log(std::uint8_t level, std::string_view subsystem, std::string_view file,
                std::uint32_t line, std::string_view message, std::string_view kind,
                ExtraMap extra) noexcept override {
    ingest::push_log(level, subsystem, file, line, message, kind, std::move(extra));
  }
};

}  // namespace

LogCore::LogCore(EntryOutlet& out, IngestOutlet& ingest)
    : out_(out),
      ingest_(ingest),
      policy_(std::make_shared<const LogWritePolicy>()),
      client_fields_(std::make_shared<const ExtraMap>()) {}

std::shared_ptr<const LogWritePolicy> LogCore::policy_snapshot() const {
  std::shared_lock lock(policy_mutex_);
  return policy_;
}

void LogCore::set_write_policy(LogWritePolicy policy) {
  auto next = std::make_shared<const LogWritePolicy>(std::move(policy));
  std::unique_lock lock(policy_mutex_);
  policy_ = std::move(next);
}

LogWritePolicy LogCore::current_write_policy() const { return *policy_snapshot(); }

void LogCore::set_client_fields(ExtraMap fields) {
  if (fields.empty()) return;
  std::unique_lock lock(client_mutex_);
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

void LogCore::merge_client_fields(ExtraMap& into) const {
  std::shared_ptr<const ExtraMap> fields;
  {
    std::shared_lock lock(client_mutex_);
    fields = client_fields_;
  }
  for (const auto& [key, value] : *fields) into[key] = value;
}

void LogCore::log_at(std::string_view subsystem, Level level, std::string_view file,
                     std::uint32_t line, std::string_view message, ExtraMap extra,
                     LogTargets targets) noexcept {
  try {
    level = level_from_u8(static_cast<std::uint8_t>(level));
    const std::shared_ptr<const LogWritePolicy> policy = policy_snapshot();
    for (const auto& blocked : policy->blocked_subsystems)
      if (blocked == subsystem) return;

    std::string kind = "default";
    if (auto it = extra.find(FMT_KEY); it != extra.end()) {
      if (it->second.is_string()) kind = it->second.get<std::string>();
      extra.erase(it);
    }

    if (targets.mirefold && ingest_.enabled()) {
      ExtraMap row_extra = extra;
      merge_client_fields(row_extra);
      std::string row_message = layout::format_plain_message(message, row_extra).text;
      ingest_.push_log(static_cast<std::uint8_t>(level), subsystem, file, line, row_message, kind,
                       std::move(row_extra));
    }

    const bool want_console = targets.console && policy->console;
    const bool want_file = targets.file && policy->file;
    if (!want_console && !want_file) return;

    const layout::Record rec{subsystem, level, file, line, message};
    std::optional<std::string> console_line;
    std::optional<std::string> json_line;
    bool is_error = level == Level::Error;
    const bool flush = level == Level::Error;
    if (kind == "http") {
      const layout::HttpFields http = layout::http_fields(extra);
      if (want_console)
        console_line = layout::format_console_http(rec, http, layout::time_text_now());
      if (want_file) json_line = layout::format_json_http(rec, http, layout::time_text_now());
      is_error = false;
    } else if (kind == "timing") {
      const layout::TimingFields timing = layout::take_timing_fields(extra);
      if (want_console)
        console_line = layout::format_console_timing(rec, timing, extra, layout::time_text_now());
      if (want_file)
        json_line = layout::format_json_timing(rec, timing, extra, layout::time_text_now());
      is_error = false;
    } else {
      if (want_console) console_line = layout::format_console(rec, extra, layout::time_text_now());
      if (want_file) json_line = layout::format_json(rec, extra, layout::time_text_now());
    }
    out_.write(std::move(console_line), std::move(json_line), is_error, flush);
  } catch (...) {
    // Logging never fails its caller; a record that cannot be built (memory) is dropped.
  }
}

LogCore& process_core() {
  // Created on first use and never torn down, so records logged during exit still work.
  static ProcessWriterOutlet* out = new ProcessWriterOutlet();
  static ProcessIngestOutlet* ingest = new ProcessIngestOutlet();
  static LogCore* core = new LogCore(*out, *ingest);
  return *core;
}

}  // namespace detail

void Logger::log_at(Level level, std::string_view file, std::uint32_t line,
                    std::string_view message, ExtraMap extra, LogTargets targets) const noexcept {
  detail::process_core().log_at(subsystem_, level, file, line, message, std::move(extra), targets);
}

void Logger::log(Level level, std::string_view message, ExtraMap extra) const noexcept {
  log_at(level, LOGGER_DEFAULT_FILE, LOGGER_DEFAULT_LINE, message, std::move(extra), ALL);
}
void Logger::error(std::string_view message) const noexcept { log(Level::Error, message, {}); }
void Logger::warn(std::string_view message) const noexcept { log(Level::Warn, message, {}); }
void Logger::info(std::string_view message) const noexcept { log(Level::Info, message, {}); }
void Logger::debug(std::string_view message) const noexcept { log(Level::Debug, message, {}); }
void Logger::trace(std::string_view message) const noexcept { log(Level::Trace, message, {}); }

Logger register_logger(std::string_view subsystem) { return Logger(std::string(subsystem)); }

void write_log(std::string_view subsystem, Level level, std::string_view file, std::uint32_t line,
               std::string_view message, ExtraMap extra, LogTargets targets) noexcept {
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
void log_here(std::string_view subsystem, Level level, std::string_view message, ExtraMap extra,
              const std::source_location& where, LogTargets targets) noexcept {
  write_log(subsystem, level, where.file_name(), static_cast<std::uint32_t>(where.line()), message,
            std::move(extra), targets);
}
}  // namespace

void log_error(std::string_view s, std::string_view m, ExtraMap e,
               std::source_location w) noexcept {
  log_here(s, Level::Error, m, std::move(e), w, ALL);
}
void log_warn(std::string_view s, std::string_view m, ExtraMap e, std::source_location w) noexcept {
  log_here(s, Level::Warn, m, std::move(e), w, ALL);
}
void log_info(std::string_view s, std::string_view m, ExtraMap e, std::source_location w) noexcept {
  log_here(s, Level::Info, m, std::move(e), w, ALL);
}
void log_debug(std::string_view s, std::string_view m, ExtraMap e,
               std::source_location w) noexcept {
  log_here(s, Level::Debug, m, std::move(e), w, ALL);
}
void log_trace(std::string_view s, std::string_view m, ExtraMap e,
               std::source_location w) noexcept {
  log_here(s, Level::Trace, m, std::move(e), w, ALL);
}
void log_local(std::string_view s, Level l, std::string_view m, ExtraMap e,
               std::source_location w) noexcept {
  log_here(s, l, m, std::move(e), w, LOCAL);
}

}  // namespace quennet
