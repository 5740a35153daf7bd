// The set-up sequence and the two repairs of a complete but outdated environment.
#include "base/try.h"
#include "bootstrap_internal.h"
#include "codec/debug_quote.h"
#include "layout_internal.h"
#include "log_internal.h"
#include "python_bootstrap_internal.h"

namespace veltrane::runtime {
namespace {

// Builds the Python environment in dependency order: runtime, uv, virtual environment, then the
// service package. The set-up reads the status once, does only the steps it shows as missing, and
// starts over from the runtime when the interpreter's version does not match or cannot be read.
// The two repairs instead delete first and rebuild unconditionally, using the uv already present.
// All three hold the same mutex for their whole run, because they delete and write the same
// folders.
const char* flag(bool b) { return b ? "true" : "false"; }

std::string debug_option(const std::optional<fs::path>& p) {
  return p ? "Some(" + codec::debug_path(*p) + ")" : "None";
}

// The folder a runtime copy made: runtime/python, above the interpreter's bin/python3.
fs::path python_piece(const fs::path& interpreter) {
  // Three steps up: from the program to bin, to the Python home, to the folder that holds it.
  return interpreter.parent_path().parent_path().parent_path();
}

}  // namespace

Status setup_python_and_start(AppHandle& app, const fs::path& wheel, BootProgressTracker* tracker,
                              BootTimer& timer, std::string* failed_step) {
  std::lock_guard lock(setup_mutex());
  const char* step = STEP_CHECK;
  // Holds step by reference, so its destructor names whichever step was current at any early
  // return, including those inside the macros. Each successful return must therefore clear failed
  // first, and step must be set before the work it names.
  struct NameFailedStep {
    std::string* out;
    const char*& step;
    bool failed = true;
    ~NameFailedStep() {
      if (out && failed) *out = step;
    }
  } name_failed{failed_step, step};
  auto report = [&](float p) {
    if (tracker) tracker->set_progress(app, p);
  };
  // The pieces this run made. A failed step has taken back its own; when the disk is full, what
  // the run's earlier steps made goes too, so a set-up that cannot finish does not keep the
  // user's disk full. Any other failure keeps them for the next run.
  std::vector<fs::path> made;
  auto failed = [&](std::string text) -> Status {
    if (says_disk_full(text) && !made.empty()) {
      std::error_code ignored;
      // Newest first, so the venv goes before the runtime it was made from. Removal errors are
      // ignored so that the caller still gets the text of the original failure.
      for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove_all(*it, ignored);
      runtime_log.warn("The disk is full: removed what this set-up had made");
    }
    return std::unexpected(std::move(text));
  };

  runtime_log.trace("Checking setup status...");
  ASSIGN_OR_RETURN(auto status, check_setup_status(app));
  // This snapshot is not refreshed: after a removal it still says that Python, the venv and the
  // wheel are there. That is why the later conditions on them also test recreate.
  const SetupStatus& s = status;
  runtime_log.trace(std::string("Status - Python: ") + flag(s.python_installed) +
                    ", UV: " + flag(s.uv_installed) + ", venv: " + flag(s.venv_created) +
                    ", wheel: " + flag(s.wheel_installed));

  bool recreate = false;
  // The version probe needs the venv's interpreter, so it is skipped when either piece is missing.
  // A probe that fails to run leads to a rebuild rather than ending the set-up.
  if (s.python_installed && s.venv_created) {
    auto matches = check_python_runtime_version(app);
    if (!matches) {
      runtime_log.warn("Failed to check Python runtime version: " + matches.error() +
                       ", will recreate");
      recreate = true;
    } else if (*matches) {
      runtime_log.trace("Python runtime version matches");
    } else {
      runtime_log.warn("Python runtime version mismatch detected, will recreate environment");
      recreate = true;
    }
  }
  if (recreate) {
    step = STEP_RECREATE;
    runtime_log.info("Removing old Python runtime and venv due to version mismatch...");
    TRY(remove_runtime_and_venv(app));
  }

  fs::path python;
  if (!s.python_installed || recreate) {
    step = STEP_COPY;
    runtime_log.trace("Copying bundled Python...");
    report(0.0f);
    // The copy fills the first 5 percent: a fraction of 0.5 reports 0.025. The cap matters because
    // files are counted before they are copied, and ones added in between would push the fraction
    // above 1.
    auto copied = copy_python_runtime(app, [&](float r) { report((r < 1.0f ? r : 1.0f) * 0.05f); });
    if (!copied) return failed(copied.error());
    python = *copied;
    made.push_back(python_piece(*copied));
    runtime_log.trace("Python copied successfully to: " + codec::debug_path(python));
    report(0.05f);
    timer.record_stage("copy_python");
  } else {
    report(0.05f);
    // Relies on the status giving a path whenever it says Python is installed; the same holds for
    // uv below.
    python = *s.python_path;
  }

  fs::path uv;
  if (s.uv_installed) {
    runtime_log.trace("UV already installed at: " + debug_option(s.uv_path));
    report(0.15f);
    uv = *s.uv_path;
  } else {
    step = STEP_DOWNLOAD_UV;
    runtime_log.trace("Downloading and extracting UV...");
    report(0.05f);
    // The download spans 0.05 to 0.15, so a fraction of 0.5 reports 0.10.
    auto got =
        download_and_extract_uv_with_progress(app, [&](float f) { report(0.05f + 0.1f * f); });
    if (!got) return failed(got.error());
    uv = *got;
    // Records the whole uv folder rather than just the program, so that a full disk gets back
    // everything unpacked there.
    if (auto root = get_app_data_dir(app)) made.push_back(DataLayout{*root}.uv_dir());
    runtime_log.trace("UV extracted successfully to: " + codec::debug_path(uv));
    report(0.15f);
    timer.record_stage("download_uv");
  }

  // After a rebuild the old venv has been deleted, whatever the status says, so it must be created
  // again.
  if (s.venv_created && !recreate) {
    report(0.2f);
  } else {
    step = STEP_CREATE_VENV;
    runtime_log.trace("Creating virtual environment...");
    report(0.15f);
    auto venv_made = create_venv(app, python, uv);
    if (!venv_made) return failed(venv_made.error());
    made.push_back(*venv_made);
    runtime_log.trace("Virtual environment created at: " + codec::debug_path(*venv_made));
    report(0.2f);
    timer.record_stage("create_venv");
  }

  fs::path venv;
  // After a rebuild this path dates from before the removal, so it relies on create_venv using the
  // same place again.
  if (s.venv_path) {
    venv = *s.venv_path;
  } else {
    ASSIGN_OR_RETURN(auto root, get_app_data_dir(app));
    venv = DataLayout{root}.venv();
  }

  // A recreated venv starts without the service package, so the earlier wheel flag counts only
  // when nothing was rebuilt.
  if (s.wheel_installed && !recreate) {
    report(0.9f);
    name_failed.failed = false;
    return {};
  }
  step = STEP_INSTALL;
  runtime_log.trace("Installing wheel from: " + codec::debug_path(wheel));
  report(0.2f);
  // The fraction is ignored: each callback reports 0.9, so the bar jumps there from 0.2. The rest
  // up to 1 is left to the caller.
  auto installed = install_wheel(app, uv, venv, wheel, [&](float) { report(0.9f); });
  if (!installed) return failed(installed.error());
  runtime_log.trace("Wheel installed successfully");
  report(0.9f);
  timer.record_stage("install_wheel");
  name_failed.failed = false;
  return {};
}

// Replaces the runtime and everything built on it. Nothing is rolled back across steps, so a
// failure after the removal leaves only the pieces finished so far, which a later set-up can
// complete.
Status recreate_python_environment(AppHandle& app, const fs::path& wheel) {
  std::lock_guard lock(setup_mutex());
  ASSIGN_OR_RETURN(auto root, get_app_data_dir(app));
  DataLayout d{root};
  runtime_log.trace("Removing existing Python runtime and venv...");
  TRY(remove_runtime_and_venv(app));
  runtime_log.trace("Copying new bundled Python runtime...");
  ASSIGN_OR_RETURN(auto python, copy_python_runtime(app, nullptr));
  // Read after the copy, and only for the uv path. uv is not downloaded here, so without it the
  // repair stops with a new runtime but no venv.
  ASSIGN_OR_RETURN(auto status, check_setup_status(app));
  if (!status.uv_path) return std::unexpected(std::string("UV not installed"));
  runtime_log.trace("Creating new venv with new Python version...");
  TRY(create_venv(app, python, *status.uv_path));
  runtime_log.trace("Installing wheel...");
  TRY(install_wheel(app, *status.uv_path, d.venv(), wheel, nullptr));
  runtime_log.trace("Environment recreated successfully with new Python version");
  return {};
}

// Deletes the whole venv, and the old package with it, instead of upgrading in place; the Python
// runtime and uv are reused.
Status reinstall_wheel_only(AppHandle& app, const fs::path& wheel) {
  std::lock_guard lock(setup_mutex());
  ASSIGN_OR_RETURN(auto root, get_app_data_dir(app));
  DataLayout d{root};
  runtime_log.trace("Removing existing venv...");
  std::error_code ec;
  if (fs::exists(d.venv(), ec)) {
    fs::remove_all(d.venv(), ec);
    if (ec) return std::unexpected("Failed to remove venv: " + fs_error_text(ec));
  }
  ASSIGN_OR_RETURN(auto status, check_setup_status(app));
  // Both paths are checked before they are dereferenced below. The venv is already gone by now, so
  // an error here leaves none.
  if (!status.python_path) return std::unexpected(std::string("Python not installed"));
  if (!status.uv_path) return std::unexpected(std::string("UV not installed"));
  runtime_log.trace("Creating new venv...");
  TRY(create_venv(app, *status.python_path, *status.uv_path));
  runtime_log.trace("Installing wheel...");
  TRY(install_wheel(app, *status.uv_path, d.venv(), wheel, nullptr));
  runtime_log.trace("Wheel reinstalled successfully");
  return {};
}

}  // namespace veltrane::runtime
