// Store and forward: producers append record batches to spool files on disk without waiting for
// the network; one dispatch task uploads finished files after a quiet interval, deletes each
// once its upload succeeded and keeps failed ones for later passes.
//
// Spool file names: "spool.<table>.<trace>.<created ms>.<seq>.arrow.open" while open, ".arrow"
// once finished, table and trace in URL-safe base64 without padding. Contents: an Arrow IPC
// stream (schema message, batch messages, end-of-stream marker once finished). Every append is
// written to the file at once, so an open file always reads up to its last whole batch. An
// append the disk cannot take (no space, file-size limit) fails; its file is cut back to the last
// whole batch and finished (by a later expiry pass when not even the end marker fits), and the
// next append starts a new file.
//
// The dispatch queue holds DISPATCH_QUEUE_CAPACITY paths; a full queue refuses the path with
// "dispatch queue full" and keeps up to REFUSED_CAPACITY such files for the next pass (any more
// stay on disk unsent).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arrow/ipc.h"
#include "mirefold/ingest.h"
#include "mirefold/runtime.h"
#include "mirefold/schema_lookup.h"

namespace veltrane::mirefold {

namespace time {
std::uint64_t now_ms();
}

namespace spool {

struct SpoolName {
  std::string table;
  std::string trace;
};
// The table and trace of a finished spool file's name, or nothing.
std::optional<SpoolName> parse_spool_name(std::string_view file_name);
std::string base64url(std::string_view bytes);

class SpoolOpen {
 public:
  static std::expected<SpoolOpen, MirefoldIssue> create(const std::filesystem::path& path,
                                                        const SchemaInfo& info,
                                                        std::uint64_t created_ms);
  SpoolOpen() = default;
  SpoolOpen(SpoolOpen&& other) noexcept;
  SpoolOpen& operator=(SpoolOpen&& other) noexcept;
  ~SpoolOpen();

  // Appends batches and writes them to the file; `size` grows by the bytes written. When the
  // file cannot take them all (no space, file-size limit), it is cut back to its last whole
  // message and the spool is spent: the caller finishes it and starts a new one.
  std::expected<void, MirefoldIssue> append(std::span<const arrow::RecordBatchPtr> batches);
  // Writes the end-of-stream marker and renames the file to its finished name. When the marker
  // cannot be written the file is cut back again and the spool is given back for a later try.
  std::expected<std::filesystem::path, MirefoldIssue> finish() &&;
  // True once an append failed: no further append may follow the cut.
  bool spent() const { return spent_; }
  // False once the file is closed (finished, or damaged beyond a cut).
  bool is_open() const { return fd_ >= 0; }

  std::string hash;
  std::filesystem::path path;
  std::uint64_t size = 0;  // bytes of whole messages in the file
  std::uint64_t created_ms = 0;

 private:
  // Messages are encoded into memory and reach the file in one write per append; a write that
  // stops part-way is cut back to `size`, so the file never holds a torn message.
  std::expected<void, MirefoldIssue> write_staged();
  int fd_ = -1;
  bool spent_ = false;
  std::unique_ptr<arrow::ipc::BufferOutput> staging_;
  std::unique_ptr<arrow::ipc::StreamWriter> writer_;
};

}  // namespace spool

struct SenderSettings {
  std::string base_url;
  std::filesystem::path spool_dir;
  std::uint64_t max_size = 8 << 20;  // bytes written to one spool file
  std::uint64_t max_age_ms = 60000;
  std::uint64_t dispatch_interval_ms = 5000;
  std::uint64_t retry_delay_ms = 5000;
  std::uint64_t timeout_ms = 30000;
  std::int32_t zstd_level = 3;
};

inline constexpr std::size_t DISPATCH_QUEUE_CAPACITY = 1024;
// Finished files a full queue refused, kept for the next pass; beyond this many a refused file
// stays in the spool folder unsent.
inline constexpr std::size_t REFUSED_CAPACITY = 1024;

struct SenderStats {
  std::uint64_t open_spools = 0;
  std::uint64_t queued = 0;
};

namespace detail {
struct SenderState;
}

class MirefoldSender {
 public:
  // Builds the sender and starts its dispatch task on the runtime (the runtime's pool keeps
  // running it; the sender's handles keep an owned runtime alive). Needs the ingestion token.
  static std::expected<MirefoldSender, MirefoldIssue> create(SenderSettings settings,
                                                             MirefoldRuntime runtime);

  SenderStats stats() const;
  const std::shared_ptr<detail::SenderState>& state() const { return state_; }

 private:
  MirefoldSender(std::shared_ptr<tasks::Runtime> runtime, std::shared_ptr<detail::SenderState> s,
                 std::shared_ptr<void> closer)
      : runtime_(std::move(runtime)), state_(std::move(s)), closer_(std::move(closer)) {}
  // Released last: the runtime's end waits for the task, which ends once the closer has run.
  std::shared_ptr<tasks::Runtime> runtime_;
  std::shared_ptr<detail::SenderState> state_;
  std::shared_ptr<void> closer_;  // closes the queue when the last handle goes
};

namespace sender {

// Appends the batches of one table and trace to its open spool (opening or rolling one as
// needed); finished files go to the dispatch queue.
std::expected<void, MirefoldIssue> write_to_spool(const MirefoldSender& sender,
                                                  std::string_view table_key,
                                                  std::string_view trace, const SchemaInfo& info,
                                                  std::span<const arrow::RecordBatchPtr> batches);
std::expected<void, MirefoldIssue> queue_spool(const MirefoldSender& sender,
                                               std::filesystem::path path);
// Finishes the open spools at least max_age_ms old; a finishing failure keeps the files already
// finished in the pass in the result, so none of them is lost.
std::expected<std::vector<std::filesystem::path>, MirefoldIssue> finish_expired_spools(
    const MirefoldSender& sender);
// The batches on the target schema (unchanged when already on it).
std::expected<std::vector<arrow::RecordBatchPtr>, MirefoldIssue> align_batches(
    const SchemaInfo& target, const arrow::SchemaPtr& schema,
    std::vector<arrow::RecordBatchPtr> batches);

}  // namespace sender

namespace detail {

struct SenderState {
  SenderSettings settings;
  std::shared_ptr<SchemaCache> schema_cache;
  std::shared_ptr<http::Client> client;
  mutable std::mutex spools_mutex;
  std::map<std::string, spool::SpoolOpen> open_spools;
  // Spools whose last append failed and whose end marker could not be written either (the disk
  // is full): already cut back to whole messages, finished by a later expiry pass.
  std::vector<spool::SpoolOpen> stranded;
  std::atomic<std::uint64_t> next_seq{0};
  std::atomic<std::uint64_t> queued{0};

  // The dispatch queue and the task's wake-up.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::filesystem::path> queue;
  // Finished files the full queue refused; the next pass takes them.
  std::vector<std::filesystem::path> refused;
  bool closed = false;
  // Set by the task after each sending pass, for tests that wait on passes.
  std::atomic<std::uint64_t> passes{0};
};

}  // namespace detail

}  // namespace veltrane::mirefold
