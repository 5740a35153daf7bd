// The record pipeline with its collaborators passed in, so tests can watch what a record turns
// into; the process-wide pipeline is the one built with the real writer and ingestion hand-off.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "quennet/logger.h"

namespace quennet::detail {

// Takes a record's finished lines (without their newline); the views last only for the call.
class EntryOutlet {
 public:
  virtual ~EntryOutlet() = default;
  virtual void write(const std::optional<std::string_view>& console,
                     const std::optional<std::string_view>& json, bool is_error,
                     bool flush) noexcept = 0;
};

class IngestOutlet {
 public:
  virtual ~IngestOutlet() = default;
  virtual bool enabled() const noexcept = 0;
  // The record's extras and the process's client fields, unmerged: a client field replaces an
  // extra of the same key.
  virtual void push_log(std::uint8_t level, std::string_view subsystem, std::string_view file,
                        std::uint32_t line, std::string_view message, std::string_view kind,
                        const ExtraMap& extra, const ExtraMap& client) noexcept = 0;
};

class LogCore {
 public:
  LogCore(EntryOutlet& out, IngestOutlet& ingest);

  // The extras are taken by reference and consumed: a record's map is never moved on the way.
  void log_at(std::string_view subsystem, Level level, std::string_view file, std::uint32_t line,
              std::string_view message, ExtraMap&& extra, LogTargets targets) noexcept;

  void set_write_policy(LogWritePolicy policy);
  LogWritePolicy current_write_policy() const;
  void set_client_fields(ExtraMap fields);
  ExtraMap client_fields() const;

 private:
  std::shared_ptr<const LogWritePolicy> policy_snapshot() const;
  // What a record needs of the policy, from a per-thread copy that is fetched again under the
  // lock only after the policy changed: records then share no counter or lock word.
  struct PolicyView {
    bool blocked, console, file;
  };
  PolicyView policy_for(std::string_view subsystem) const;
  std::shared_ptr<const ExtraMap> client_fields_snapshot() const;

  EntryOutlet& out_;
  IngestOutlet& ingest_;
  // Records copy a pointer to the current policy (or field map) under the read lock and hold no
  // lock while formatting; updates replace the whole value under the write lock.
  mutable std::shared_mutex policy_mutex_;
  std::shared_ptr<const LogWritePolicy> policy_;
  std::atomic<std::uint64_t> policy_version_{0};
  const std::uint64_t id_;  // tells this pipeline's per-thread copies from another's
  mutable std::shared_mutex client_mutex_;
  std::shared_ptr<const ExtraMap> client_fields_;
};

LogCore& process_core();

}  // namespace quennet::detail
