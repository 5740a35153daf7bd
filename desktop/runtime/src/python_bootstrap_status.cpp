// Set-up status, directory scans and the shared helpers of the bootstrap.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/no_destructor.h"
#include "base/try.h"
#include "bootstrap_internal.h"
#include "codec/debug_quote.h"
#include "layout_internal.h"
#include "process_internal.h"
#include "python_bootstrap_internal.h"
#include "settings/settings.h"

namespace veltrane::runtime {

std::string in_folder(const fs::path& dir) { return ", in folder " + codec::debug_path(dir); }

// The system error is recognised by the "(os error N)" part of a message, as failures travel here
// as plain text. The closing parenthesis belongs to the match: without it, code 28 would also be
// found in "(os error 281)".
bool says_disk_full(std::string_view text) {
  for (int err : {ENOSPC, EDQUOT})
    if (text.find("(os error " + std::to_string(err) + ")") != std::string_view::npos) return true;
  return false;
}

std::string fs_error_text(const std::error_code& ec) {
  // Values of these two categories are errno numbers on Linux, so they can go through the errno
  // text helper. Another category numbers its errors its own way, and only its own message fits
  // them.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}

// Unlike begin_or_join, this waits for a running set-up and then claims a run of its own. Each
// claim needs a matching end(), or later callers block for good.
void SetupRuns::begin() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return !active_; });
  active_ = true;
}

std::optional<Status> SetupRuns::begin_or_join() {
  std::unique_lock lock(mu_);
  if (active_) {
    // Waiting on the count rather than on active_ keeps a joiner from missing the end: with
    // finished_ at 3 it waits for 4, and still returns if another run has set active_ again before
    // it wakes.
    std::uint64_t awaited = finished_ + 1;
    ended_.wait(lock, [&] { return finished_ >= awaited; });
    return last_.value_or(std::unexpected(std::string("The set-up ended without an outcome")));
  }
  active_ = true;
  return std::nullopt;
}

void SetupRuns::end(const Status& outcome) {
  {
    std::lock_guard lock(mu_);
    active_ = false;
    ++finished_;
    last_ = outcome;
  }
  // Joiners and callers of begin() wait on the same condition variable, so all are woken and each
  // tests its own condition.
  ended_.notify_all();
}

SetupRuns::State SetupRuns::state() {
  std::lock_guard lock(mu_);
  return {active_, last_};
}

SetupRuns& setup_runs() {
  // A command may still wait on it when the program exits.
  static base::NoDestructor<SetupRuns> runs;
  return *runs;
}

nlohmann::ordered_json SetupStatus::to_json() const {
  // An absent path is written as null, so the key is present in either case.
  auto opt = [](const std::optional<fs::path>& p) {
    return p ? nlohmann::ordered_json(p->string()) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["python_installed"] = python_installed;
  j["uv_installed"] = uv_installed;
  j["venv_created"] = venv_created;
  j["wheel_installed"] = wheel_installed;
  j["python_path"] = opt(python_path);
  j["uv_path"] = opt(uv_path);
  j["venv_path"] = opt(venv_path);
  return j;
}

// A folder that cannot be opened gives an empty list, and an error midway ends the scan with what
// was found so far. Links to directories count as directories.
std::vector<fs::path> subdirectories(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (fs::is_directory(it->path(), kind_ec)) out.push_back(it->path());
  }
  return out;
}

fs::path uv_program_in(const fs::path& uv_dir) {
  std::error_code ec;
  // Listing order is arbitrary; a leftover second folder must not change which uv runs.
  if (fs::is_directory(uv_dir / UV_ARCHIVE_FOLDER, ec)) return uv_dir / UV_ARCHIVE_FOLDER / "uv";
  auto dirs = subdirectories(uv_dir);
  // The returned path may not exist; callers test it themselves.
  if (dirs.empty()) return uv_dir / "uv";
  std::sort(dirs.begin(), dirs.end());
  return dirs.front() / "uv";
}

std::optional<fs::path> first_wheel_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    auto dot = name.rfind('.');
    // For "service-1.0.whl" the last dot is at 11 and the rest is "whl". A name whose only dot
    // comes first, such as ".whl", has no extension and is skipped.
    if (name == ".." || dot == std::string::npos || dot == 0) continue;
    if (name.substr(dot + 1) == "whl") return p;
  }
  return std::nullopt;
}

std::chrono::milliseconds import_probe_limit() {
  return settings::test_override_ms("IMPORT_PROBE_LIMIT_MS").value_or(IMPORT_PROBE_LIMIT);
}

Result<SetupStatus> check_setup_status(AppHandle& app) {
  ASSIGN_OR_RETURN(auto root, get_app_data_dir(app));
  DataLayout d{root};
  SetupStatus s;
  std::error_code ec;
  if (fs::exists(d.python_bin(), ec)) {
    s.python_installed = true;
    s.python_path = d.python_bin();
  }
  fs::path uv = uv_program_in(d.uv_dir());
  if (fs::exists(uv, ec)) {
    s.uv_installed = true;
    s.uv_path = uv;
  }
  if (fs::exists(d.venv_python(), ec)) {
    s.venv_created = true;
    s.venv_path = d.venv();
    // A probe that hangs (a broken interpreter, a package that waits at import) is ended at its
    // limit and counts as failed: the page's command and the boot never wait on it for good.
    ProcessOptions limited;
    limited.time_limit = import_probe_limit();
    auto probe = run_process(d.venv_python(), {"-c", "import veltrane"}, limited);
    // A probe that could not be run and one that exited with an error both read as not installed;
    // neither fails the status check.
    s.wheel_installed = probe && probe->success();
  }
  return s;
}

}  // namespace veltrane::runtime
