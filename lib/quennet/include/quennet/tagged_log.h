// The one road from a subsystem's code to the logger: its tag, the caller's source position, all
// targets. Each subsystem holds one `TaggedLog` (constant-initialised and trivially destroyed, so
// threads may log through it while the process exits) and writes through it; a test sees every
// record one writes, before the write policy decides where it goes, through its observer.
//
//   inline constinit quennet::TaggedLog dsk_log{"DSK"};
//   dsk_log(quennet::Level::Warn, "Failed to resolve app log dir");
//   dsk_log.trace("Log dir: " + path_text);
#pragma once

#include <atomic>
#include <functional>
#include <source_location>
#include <string_view>

#include "quennet/extra_map.h"
#include "quennet/logger.h"

namespace quennet {

// What an observer is shown of a record; the views last for the call.
struct ObservedRecord {
  Level level;
  std::string_view message;
  const ExtraMap& extra;
};
using RecordObserver = std::function<void(const ObservedRecord&)>;

class TaggedLog {
 public:
  // The file a record names, made from the caller's (a view into it); none: the caller's file.
  using FileName = std::string_view (*)(std::string_view caller_file) noexcept;

  constexpr explicit TaggedLog(std::string_view tag, FileName file_name = nullptr) noexcept
      : tag_(tag), file_name_(file_name) {}
  TaggedLog(const TaggedLog&) = delete;
  TaggedLog& operator=(const TaggedLog&) = delete;

  std::string_view tag() const noexcept { return tag_; }

  // Never fails and never blocks on I/O, as Logger::log_at.
  void operator()(Level level, std::string_view message, ExtraMap&& extra = {},
                  std::source_location where = std::source_location::current()) const noexcept;
  void error(std::string_view message,
             std::source_location where = std::source_location::current()) const noexcept {
    (*this)(Level::Error, message, {}, where);
  }
  void warn(std::string_view message,
            std::source_location where = std::source_location::current()) const noexcept {
    (*this)(Level::Warn, message, {}, where);
  }
  void info(std::string_view message,
            std::source_location where = std::source_location::current()) const noexcept {
    (*this)(Level::Info, message, {}, where);
  }
  void debug(std::string_view message,
             std::source_location where = std::source_location::current()) const noexcept {
    (*this)(Level::Debug, message, {}, where);
  }
  void trace(std::string_view message,
             std::source_location where = std::source_location::current()) const noexcept {
    (*this)(Level::Trace, message, {}, where);
  }

  // Shows every record written through this log to `observer`, one call at a time, on the
  // writing thread; an empty function stops it. For tests and test harnesses: an observer that
  // throws loses that record's view, never the record.
  void set_observer(RecordObserver observer) const;

 private:
  std::string_view tag_;
  FileName file_name_;
  mutable std::atomic<bool> observed_{false};  // whether an observer is set (tagged_log.cpp)
};

}  // namespace quennet
