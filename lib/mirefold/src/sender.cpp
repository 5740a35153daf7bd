#include "mirefold/sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/try.h"
#include "codec/base64.h"
#include "mirefold/auth_token.h"
#include "utf8/utf8.h"

namespace veltrane::mirefold {

namespace {

constexpr std::string_view OPEN_SUFFIX = ".arrow.open";
constexpr std::string_view FINISHED_SUFFIX = ".arrow";
constexpr std::size_t SPOOL_BUFFER = 8192;
constexpr char KEY_SEPARATOR = '\x1f';
constexpr std::size_t MAX_STRANDED = 64;
constexpr std::array<std::uint8_t, 8> END_OF_STREAM = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};

std::unexpected<MirefoldIssue> spool_issue(std::string text) {
  return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::Spool, std::move(text)));
}
std::unexpected<MirefoldIssue> io_issue(const std::error_code& ec) {
  return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::Io, ec.message()));
}
std::unexpected<MirefoldIssue> arrow_issue(const arrow::Error& e) {
  return std::unexpected(MirefoldIssue::arrow(e.message));
}

}  // namespace

std::uint64_t time::now_ms() { return detail::wall_clock_ms(); }

namespace spool {

std::string base64url(std::string_view bytes) { return codec::base64url_encode(bytes); }

std::optional<SpoolName> parse_spool_name(std::string_view name) {
  if (name.size() < 6 || !name.starts_with("spool.") || !name.ends_with(FINISHED_SUFFIX) ||
      name.ends_with(OPEN_SUFFIX)) {
    return std::nullopt;
  }
  name.remove_suffix(FINISHED_SUFFIX.size());
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 5 || parts[0] != "spool") return std::nullopt;
  auto table = codec::base64url_decode(parts[1]);
  auto trace = codec::base64url_decode(parts[2]);
  if (!table || !trace || !utf8::is_valid(*table) || !utf8::is_valid(*trace)) return std::nullopt;
  return SpoolName{std::move(*table), std::move(*trace)};
}

std::expected<SpoolOpen, MirefoldIssue> SpoolOpen::create(const std::filesystem::path& path,
                                                          const SchemaInfo& info,
                                                          std::uint64_t created_ms) {
  SpoolOpen open;
  open.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (open.fd_ < 0) return io_issue(std::error_code(errno, std::system_category()));
  open.path = path;
  open.staging_ = std::make_unique<arrow::ipc::BufferOutput>();
  open.staging_->reserve(SPOOL_BUFFER);
  auto writer = arrow::ipc::StreamWriter::open(*open.staging_, info.schema);
  if (!writer) return arrow_issue(writer.error());
  open.writer_ = std::move(*writer);
  TRY(open.write_staged());
  open.hash = info.hash;
  open.created_ms = created_ms;
  return open;
}

SpoolOpen::SpoolOpen(SpoolOpen&& other) noexcept { *this = std::move(other); }

SpoolOpen& SpoolOpen::operator=(SpoolOpen&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  hash = std::move(other.hash);
  path = std::move(other.path);
  size = other.size;
  created_ms = other.created_ms;
  fd_ = std::exchange(other.fd_, -1);
  spent_ = other.spent_;
  staging_ = std::move(other.staging_);
  writer_ = std::move(other.writer_);
  return *this;
}

SpoolOpen::~SpoolOpen() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, MirefoldIssue> SpoolOpen::write_staged() {
  std::vector<std::uint8_t> bytes = staging_->take();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : ENOSPC;
    // Whatever part of the message reached the file goes again, so a reader (and every later
    // write) finds the file ending on a whole message. The end offset is the file's length.
    spent_ = true;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      // The torn bytes stay: this file must never be finished or sent.
      ::close(std::exchange(fd_, -1));
    }
    return std::unexpected(MirefoldIssue::arrow(
        "spool write failed: " + std::error_code(error, std::system_category()).message()));
  }
  size += bytes.size();
  bytes.clear();
  staging_->reserve(bytes.capacity());
  return {};
}

std::expected<void, MirefoldIssue> SpoolOpen::append(
    std::span<const arrow::RecordBatchPtr> batches) {
  if (spent_) return std::unexpected(MirefoldIssue::arrow("spool write failed before"));
  for (const auto& b : batches) {
    if (auto w = writer_->write(*b); !w) {
      (void)write_staged();  // what was encoded before the failure still reaches the file
      return arrow_issue(w.error());
    }
  }
  // Written at once: a reader (or a crash) finds every appended batch whole in the file.
  return write_staged();
}

std::expected<std::filesystem::path, MirefoldIssue> SpoolOpen::finish() && {
  if (fd_ < 0) return spool_issue("spool file damaged");
  // The end-of-stream marker, written straight after the last whole message; when it does not
  // fit, the file is cut back and the spool stays whole for another try.
  (void)staging_->take();
  if (auto w = staging_->write(END_OF_STREAM); !w) return arrow_issue(w.error());
  TRY(write_staged());
  ::close(std::exchange(fd_, -1));
  const std::string name = path.filename().string();
  if (name.empty() || !utf8::is_valid(name)) return spool_issue("spool name missing");
  if (!name.ends_with(OPEN_SUFFIX)) return spool_issue("spool suffix invalid");
  auto finished = path;
  finished.replace_filename(name.substr(0, name.size() - std::string_view(".open").size()));
  std::error_code ec;
  std::filesystem::rename(path, finished, ec);
  if (ec) return io_issue(ec);
  return finished;
}

}  // namespace spool

namespace {

using detail::SenderState;

// Finishes a spool taken out of the map (the map's mutex held). One whose end marker did not fit
// is kept for the expiry pass to finish, so the whole messages already in it are not lost.
std::expected<std::filesystem::path, MirefoldIssue> finish_or_strand(SenderState& s,
                                                                     spool::SpoolOpen spool) {
  auto finished = std::move(spool).finish();
  if (!finished && spool.is_open()) {
    // Each holds a descriptor: past the bound the oldest is closed as it is, cut back to whole
    // messages (readable, but not sent).
    if (s.stranded.size() >= MAX_STRANDED) s.stranded.erase(s.stranded.begin());
    s.stranded.push_back(std::move(spool));
  }
  return finished;
}

void dispatch_task(const std::shared_ptr<SenderState>& state, const MirefoldSender& sender);

// A sending pass: every pending file in order, one upload at a time; failures are kept.
std::vector<std::filesystem::path> sending_pass(SenderState& s,
                                                std::vector<std::filesystem::path> pending) {
  std::vector<std::filesystem::path> kept;
  for (auto& path : pending) {
    const std::string name = path.filename().string();
    auto parsed = utf8::is_valid(name) ? spool::parse_spool_name(name) : std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!parsed || !in) {
      kept.push_back(std::move(path));
      continue;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) {
      kept.push_back(std::move(path));
      continue;
    }
    const ingest_http::Target target{s.settings.base_url, *s.schema_cache, *s.client,
                                     s.settings.timeout_ms, s.settings.zstd_level};
    if (!ingest_http::send_ipc(target, parsed->table, parsed->trace, bytes)) {
      kept.push_back(std::move(path));
      continue;
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a file that cannot be removed is not tried again
    s.queued.fetch_sub(1);
  }
  return kept;
}

void dispatch_task(const std::shared_ptr<SenderState>& state, const MirefoldSender& sender) {
  SenderState& s = *state;
  std::vector<std::filesystem::path> pending;
  const auto interval = std::chrono::milliseconds(s.settings.dispatch_interval_ms);
  std::unique_lock lock(s.queue_mutex);
  for (;;) {
    const bool arrived =
        s.queue_cv.wait_for(lock, interval, [&] { return !s.queue.empty() || s.closed; });
    if (s.closed) return;
    if (arrived) {
      while (!s.queue.empty()) {
        pending.push_back(std::move(s.queue.front()));
        s.queue.pop_front();
      }
      continue;  // arrivals alone never start an upload
    }
    // Quiet for one interval: expiry pass, the files a full queue refused, then a sending pass.
    auto refused = std::move(s.refused);
    s.refused.clear();
    lock.unlock();
    if (auto expired = sender::finish_expired_spools(sender)) {
      s.queued.fetch_add(expired->size());
      for (auto& p : *expired) pending.push_back(std::move(p));
    }
    for (auto& p : refused) pending.push_back(std::move(p));
    bool keep_waiting = false;
    if (!pending.empty()) {
      pending = sending_pass(s, std::move(pending));
      keep_waiting = !pending.empty();
    }
    s.passes.fetch_add(1);
    lock.lock();
    if (keep_waiting) {
      // The queue is not read during the pause; paths wait in it.
      s.queue_cv.wait_for(lock, std::chrono::milliseconds(s.settings.retry_delay_ms),
                          [&] { return s.closed; });
      if (s.closed) return;
    }
  }
}

}  // namespace

std::expected<MirefoldSender, MirefoldIssue> MirefoldSender::create(SenderSettings settings,
                                                                    MirefoldRuntime runtime) {
  if (!auth_token::token_value()) return std::unexpected(MirefoldIssue::token_missing());
  settings.base_url = detail::strip_trailing_slashes(std::move(settings.base_url));
  ASSIGN_OR_RETURN(auto cache, SchemaCache::create(settings.base_url, 600000, settings.timeout_ms));
  auto state = std::make_shared<SenderState>();
  state->settings = std::move(settings);
  state->schema_cache = std::move(cache);
  try {
    state->client = http::make_client();
  } catch (const std::exception& e) {
    return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::Http, e.what()));
  }
  std::shared_ptr<void> closer(nullptr, [state](void*) {
    {
      std::lock_guard lock(state->queue_mutex);
      state->closed = true;
    }
    state->queue_cv.notify_all();
  });
  MirefoldSender handle(runtime.owned(), state, std::move(closer));
  // The task's own view: the state and no share of the closer or the runtime.
  MirefoldSender task_view(nullptr, state, nullptr);
  runtime.spawn_blocking([state, task_view] { dispatch_task(state, task_view); });
  return handle;
}

SenderStats MirefoldSender::stats() const {
  std::lock_guard lock(state_->spools_mutex);
  return {state_->open_spools.size(), state_->queued.load()};
}

namespace sender {

std::expected<void, MirefoldIssue> queue_spool(const MirefoldSender& sender,
                                               std::filesystem::path path) {
  SenderState& s = *sender.state();
  {
    std::lock_guard lock(s.queue_mutex);
    if (s.closed) return spool_issue("dispatch channel closed");
    if (s.queue.size() >= DISPATCH_QUEUE_CAPACITY) {
      // Kept for the next pass, so a burst of finished files is not left behind on disk; past
      // this list's own bound the file simply stays in the spool folder, unsent.
      if (s.refused.size() < REFUSED_CAPACITY) {
        s.refused.push_back(std::move(path));
        s.queued.fetch_add(1);
      }
      return spool_issue("dispatch queue full");
    }
    s.queue.push_back(std::move(path));
  }
  s.queued.fetch_add(1);
  s.queue_cv.notify_all();
  return {};
}

std::expected<void, MirefoldIssue> write_to_spool(const MirefoldSender& sender,
                                                  std::string_view table_key,
                                                  std::string_view trace, const SchemaInfo& info,
                                                  std::span<const arrow::RecordBatchPtr> batches) {
  SenderState& s = *sender.state();
  std::string key = std::string(table_key) + KEY_SEPARATOR + std::string(trace);
  std::unique_lock lock(s.spools_mutex);
  if (auto it = s.open_spools.find(key); it != s.open_spools.end()) {
    if (it->second.hash != info.hash || it->second.size >= s.settings.max_size) {
      spool::SpoolOpen old = std::move(it->second);
      s.open_spools.erase(it);
      auto finished = finish_or_strand(s, std::move(old));
      lock.unlock();
      if (!finished) return std::unexpected(finished.error());
      // A full queue keeps the file for the next pass; the new batches still go to disk.
      if (auto q = queue_spool(sender, std::move(*finished));
          !q && q.error().text() != "dispatch queue full") {
        return q;
      }
      lock.lock();
    }
  }
  auto it = s.open_spools.find(key);
  if (it == s.open_spools.end()) {
    const std::uint64_t created = time::now_ms();
    const std::uint64_t seq = s.next_seq.fetch_add(1);
    std::error_code ec;
    std::filesystem::create_directories(s.settings.spool_dir, ec);
    if (ec) return io_issue(ec);
    const std::string name = "spool." + spool::base64url(table_key) + "." +
                             spool::base64url(trace) + "." + std::to_string(created) + "." +
                             std::to_string(seq) + std::string(OPEN_SUFFIX);
    ASSIGN_OR_RETURN(auto opened,
                     spool::SpoolOpen::create(s.settings.spool_dir / name, info, created));
    it = s.open_spools.emplace(key, std::move(opened)).first;
  }
  if (auto a = it->second.append(batches); !a) {
    if (!it->second.spent()) return a;  // nothing reached the file: it still ends on a message
    // The file could not take the batches (no space, size limit) and was cut back to its last
    // whole message: finish it as it is, so what it held is sent, and let the next write start
    // a new file. The write itself has failed.
    spool::SpoolOpen cut = std::move(it->second);
    s.open_spools.erase(it);
    auto finished =
        cut.is_open()
            ? finish_or_strand(s, std::move(cut))
            : std::expected<std::filesystem::path, MirefoldIssue>(std::unexpected(a.error()));
    lock.unlock();
    if (finished) (void)queue_spool(sender, std::move(*finished));
    return a;
  }
  if (it->second.size < s.settings.max_size) return {};
  spool::SpoolOpen full = std::move(it->second);
  s.open_spools.erase(it);
  auto finished = finish_or_strand(s, std::move(full));
  lock.unlock();
  if (!finished) return std::unexpected(finished.error());
  return queue_spool(sender, std::move(*finished));
}

std::expected<std::vector<std::filesystem::path>, MirefoldIssue> finish_expired_spools(
    const MirefoldSender& sender) {
  SenderState& s = *sender.state();
  const std::uint64_t now = time::now_ms();
  std::vector<std::filesystem::path> finished;
  std::lock_guard lock(s.spools_mutex);
  for (auto it = s.open_spools.begin(); it != s.open_spools.end();) {
    const std::uint64_t age = now > it->second.created_ms ? now - it->second.created_ms : 0;
    if (now == 0 || age < s.settings.max_age_ms) {
      ++it;
      continue;
    }
    spool::SpoolOpen expired = std::move(it->second);
    it = s.open_spools.erase(it);
    // One file that cannot be finished does not cost the others finished in this pass.
    if (auto path = finish_or_strand(s, std::move(expired))) finished.push_back(std::move(*path));
  }
  // Spools cut back after a failed write, whose end marker did not fit then: tried again.
  std::vector<spool::SpoolOpen> stranded = std::move(s.stranded);
  s.stranded.clear();
  for (auto& spool : stranded) {
    if (auto path = finish_or_strand(s, std::move(spool))) finished.push_back(std::move(*path));
  }
  return finished;
}

std::expected<std::vector<arrow::RecordBatchPtr>, MirefoldIssue> align_batches(
    const SchemaInfo& target, const arrow::SchemaPtr& schema,
    std::vector<arrow::RecordBatchPtr> batches) {
  if (schema == target.schema || schema->equals(*target.schema)) return batches;
  std::vector<arrow::RecordBatchPtr> out;
  out.reserve(batches.size());
  for (const auto& b : batches) {
    ASSIGN_OR_RETURN(auto a, align_batch(*b, target.schema));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace sender

}  // namespace veltrane::mirefold
