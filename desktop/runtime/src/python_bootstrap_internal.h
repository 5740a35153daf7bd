// The private Python environment: set-up status, runtime copy and version probes, the uv
// download and unpacking, the virtual environment and the service package with its wheel mark,
// the set-up sequence, and the two repairs (remake, reinstall). Errors are display texts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "boot_timer_internal.h"
#include "runtime/host.h"

namespace veltrane::runtime {

namespace fs = std::filesystem;

using Status = std::expected<void, std::string>;
template <class T>
using Result = std::expected<T, std::string>;
using ProgressFn = std::function<void(float)>;

struct SetupStatus {
  bool python_installed = false;
  bool uv_installed = false;
  bool venv_created = false;
  bool wheel_installed = false;
  std::optional<fs::path> python_path;
  std::optional<fs::path> uv_path;
  std::optional<fs::path> venv_path;

  // The seven keys in order, booleans and texts or null, as the page receives it.
  nlohmann::ordered_json to_json() const;
};

// --- runs of the set-up -----------------------------------------------------------------
// The preparation of the environment that is under way: the boot's (from its start until its
// service thread was started or it failed) or a set-up command's. A command that comes while a
// run is under way waits for that run and answers with its outcome instead of repeating it; a
// command that comes while none is under way runs a set-up of its own. No outcome is kept for a
// later command: the page learns how the boot went from its events and the status commands.
class SetupRuns {
 public:
  // Claims the run, waiting for one that is under way to end first.
  void begin();
  // The outcome of the run under way once it has ended, or nothing after claiming the run.
  std::optional<Status> begin_or_join();
  // Ends the claimed run.
  void end(const Status& outcome);

  struct State {
    bool active = false;         // a run is under way
    std::optional<Status> last;  // the outcome of the latest run that ended
  };
  State state();

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  bool active_ = false;
  std::uint64_t finished_ = 0;
  std::optional<Status> last_;
};

SetupRuns& setup_runs();

// Ends the claimed run on every path out of its owner; a path that sets no outcome is a failure.
class SetupRunClaim {
 public:
  explicit SetupRunClaim(SetupRuns& runs) : runs_(runs) {}
  SetupRunClaim(const SetupRunClaim&) = delete;
  SetupRunClaim& operator=(const SetupRunClaim&) = delete;
  ~SetupRunClaim() {
    if (!ended_) runs_.end(outcome_);
  }
  // Records the outcome and passes it on; the run ends when the claim goes.
  const Status& finish(Status outcome) { return outcome_ = std::move(outcome); }
  // Ends the run now with `outcome`, for an owner that goes on with work that is not the run's.
  void end_now(Status outcome) {
    outcome_ = std::move(outcome);
    if (!ended_) runs_.end(outcome_);
    ended_ = true;
  }

 private:
  SetupRuns& runs_;
  bool ended_ = false;
  Status outcome_ = std::unexpected(std::string("The set-up ended without an outcome"));
};

// The boot's steps, named as the start page names them to the user.
inline constexpr const char* STEP_CHECK = "Checking the Python environment";
inline constexpr const char* STEP_FIND_WHEEL = "Finding the application service package";
inline constexpr const char* STEP_COPY = "Copying the Python runtime";
inline constexpr const char* STEP_DOWNLOAD_UV = "Downloading the uv package manager";
inline constexpr const char* STEP_CREATE_VENV = "Creating the virtual environment";
inline constexpr const char* STEP_INSTALL = "Installing the application service package";
inline constexpr const char* STEP_RECREATE = "Recreating the Python environment";
inline constexpr const char* STEP_START = "Starting the application service";

// --- status -----------------------------------------------------------------------------
Result<SetupStatus> check_setup_status(AppHandle& app);
// How long the import probe of check_setup_status may run: an interpreter that starts and
// imports the package takes well under a second; a loaded machine gets plenty more.
inline constexpr std::chrono::seconds IMPORT_PROBE_LIMIT{20};
// IMPORT_PROBE_LIMIT, or VELTRANE_OVERRIDE_IMPORT_PROBE_LIMIT_MS in test builds.
std::chrono::milliseconds import_probe_limit();

// --- runtime copy and probes ------------------------------------------------------------
std::size_t count_files_recursive(const fs::path& dir);
Status copy_dir_recursive_with_progress(const fs::path& src, const fs::path& dst,
                                        const ProgressFn& progress);
Result<fs::path> copy_python_runtime(AppHandle& app, const ProgressFn& progress);
// Removes runtime/python and runtime/venv; the uv folder and the downloads stay.
Status remove_runtime_and_venv(AppHandle& app);
Result<bool> check_python_runtime_version(AppHandle& app);
Result<bool> check_app_version(AppHandle& app);
// The version the installed service package must have: the program's own.
const char* expected_app_version();

// --- uv download and archives -----------------------------------------------------------
// The archive URL in force: <UV_DOWNLOAD_BASE>/<version>/<archive name>.
std::string uv_archive_url();
Result<fs::path> download_and_extract_uv_with_progress(AppHandle& app, const ProgressFn& progress);
// The calls the download writes its file with. A test replaces them to fail as a full or
// failing disk does: a short write, a write refused, an error that shows only when the file is
// synced or closed.
struct DownloadFileCalls {
  std::function<long(int fd, const char* data, std::size_t size)> write;
  std::function<int(int fd)> sync;
  std::function<int(int fd)> close;
  static DownloadFileCalls system();
};
// Success only once every byte of the body is on the disk, synced, under `file`.
Status download_file_with_progress(const std::string& url, const fs::path& file,
                                   const ProgressFn& progress,
                                   const DownloadFileCalls& calls = DownloadFileCalls::system());
// Unpacks beneath `dest`; absolute paths, ".." and symbolic-link escapes are refused.
Status extract_tar_gz(const fs::path& archive, const fs::path& dest);
// Entries of `dir` that are directories (links followed), in listing order.
std::vector<fs::path> subdirectories(const fs::path& dir);
// The uv program below `uv_dir`: <known folder>/uv, else <first folder in sorted order>/uv,
// else uv_dir/uv.
fs::path uv_program_in(const fs::path& uv_dir);
// The first entry of `dir` whose name has the extension "whl" (exact, case-sensitive).
std::optional<fs::path> first_wheel_in(const fs::path& dir);

// --- virtual environment and package ----------------------------------------------------
Result<fs::path> create_venv(AppHandle& app, const fs::path& python, const fs::path& uv);
Status install_wheel(AppHandle& app, const fs::path& uv, const fs::path& venv,
                     const fs::path& wheel, const ProgressFn& progress);
Status run_uv_install(const fs::path& uv, const fs::path& venv_python, const fs::path& wheel,
                      const std::string& index_url, std::optional<unsigned> timeout_secs,
                      std::optional<unsigned> retries);
Result<std::string> wheel_hash(const fs::path& file);
Result<fs::path> wheel_mark_path(AppHandle& app);
Status write_wheel_mark(AppHandle& app, const fs::path& wheel);
Result<bool> check_wheel_freshness(AppHandle& app);
// The two indexes in force (primary "/simple/pypi" service, fallback public index).
std::string primary_index_url();
std::string fallback_index_url();

// --- sequences --------------------------------------------------------------------------
// Sets up whatever the status says is missing (does not start the service). Runs hold the
// process-wide set-up lock, so two set-ups never work on the same folders at once. On a
// failure, `failed_step` (when given) gets the name of the step that failed.
Status setup_python_and_start(AppHandle& app, const fs::path& wheel, BootProgressTracker* tracker,
                              BootTimer& timer, std::string* failed_step = nullptr);
Status recreate_python_environment(AppHandle& app, const fs::path& wheel);
Status reinstall_wheel_only(AppHandle& app, const fs::path& wheel);

}  // namespace veltrane::runtime
