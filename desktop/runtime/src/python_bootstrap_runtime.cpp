// Copy of the bundled runtime, its removal, and the two version probes of the environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/try.h"
#include "bootstrap_internal.h"
#include "codec/debug_quote.h"
#include "layout_internal.h"
#include "log_internal.h"
#include "process_internal.h"
#include "python_bootstrap_internal.h"
#include "veltrane/settings_generated.h"

namespace veltrane::runtime {
namespace {

// Brings the bundled Python into the application's data folder, removes it again, and asks the
// virtual environment's interpreter for its versions. A copy runs from copy_python_runtime through
// a file count and the recursive copy_level down to copy_one_file, with one counter shared by all
// levels for the progress. The first error stops the copy and travels up as text, and
// copy_python_runtime then deletes the partial result. Both version checks go through probe, which
// treats a missing or failing interpreter as a mismatch and reports an error only when the process
// cannot be run.
constexpr const char* RUNTIME_VERSION_SCRIPT =
    "import sys; print(f'{sys.version_info.major}.{sys.version_info.minor}')";
// Reads the installed package's metadata without importing the package itself. When the package is
// absent, Python raises an exception and exits non-zero, which probe turns into false.
constexpr const char* PACKAGE_VERSION_SCRIPT =
    "import importlib.metadata; print(importlib.metadata.version('veltrane'))";

// Closes a descriptor when the copy of one file ends, on every path.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// One file, its content and permission bits, like std::filesystem::copy_file, but with both
// descriptors close-on-exec: the web engine and the other threads start processes while the copy
// runs, and one that inherited the open copy of the interpreter would keep it "busy" for its whole
// life, so that nothing could run the copied interpreter ("Text file busy").
std::error_code copy_one_file(const fs::path& from, const fs::path& to) {
  auto last_error = [] { return std::error_code(errno, std::system_category()); };
  FdCloser in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  // The error code is built before the closers run, so their close calls cannot overwrite the
  // errno being reported.
  if (in.fd < 0) return last_error();
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return last_error();
  // open and fstat follow symbolic links, so a link to a regular file is copied as a file with the
  // target's content.
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::not_supported);
  FdCloser out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) return last_error();
  static constexpr std::size_t BUFFER_SIZE = 256 * 1024;
  std::vector<char> buffer(BUFFER_SIZE);
  for (;;) {
    ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that takes nothing counts as an I/O error; otherwise done would not advance and
      // the loop could spin forever.
      if (w <= 0) return w < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      done += w;
    }
  }
  // The mask drops the file type and keeps the permission bits, so an interpreter with mode 0755
  // stays executable. Unlike the mode given to open, fchmod is not reduced by the umask, and it
  // also applies when the target already existed.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return last_error();
  int fd = out.fd;
  // The descriptor is taken from the closer first, so it is closed once: a second close could hit
  // a number another thread has just been given. Closing by hand also lets a write error that
  // shows only at close fail the copy.
  out.fd = -1;
  if (::close(fd) != 0) return last_error();
  return {};
}

Status copy_level(const fs::path& src, const fs::path& dst, std::size_t total, std::size_t& copied,
                  const ProgressFn& progress) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec)
    return std::unexpected("Failed to create destination directory: " + fs_error_text(ec) +
                           in_folder(dst.parent_path()));
  fs::directory_iterator it(src, ec), end;
  if (ec) return std::unexpected("Failed to read source directory: " + fs_error_text(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("Failed to read directory entry: " + fs_error_text(ec));
    fs::path from = it->path();
    fs::path to = dst / from.filename();
    std::error_code kind_ec;
    // Links are followed here too, so a link to a folder becomes a real folder in the copy. If the
    // kind cannot be read, the entry is handled as a file and copy_one_file reports the error.
    if (fs::is_directory(from, kind_ec)) {
      TRY(copy_level(from, to, total, copied, progress));
      continue;
    }
    std::error_code copy_ec = copy_one_file(from, to);
    if (copy_ec) {
      return std::unexpected("Failed to copy file " + codec::debug_path(from.filename()) + ": " +
                             fs_error_text(copy_ec) + in_folder(dst));
    }
    ++copied;
    // total covers the whole tree, so the fraction rises across folders: 50 of 200 files gives
    // 0.25. A zero total is skipped to avoid the division.
    if (total > 0 && progress) {
      progress(static_cast<float>(copied) / static_cast<float>(total));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops; without
  // this check a half-read folder would pass as fully copied.
  if (ec) return std::unexpected("Failed to read directory entry: " + fs_error_text(ec));
  return {};
}

// Runs script in the virtual environment's interpreter and compares its trimmed output with
// expected as exact text. mismatch_warning must hold two "{}" places, the first for the found text
// and the second for the expected one, or replace throws. No time limit is set, so the call lasts
// as long as the interpreter does.
Result<bool> probe(AppHandle& app, const char* script, const std::string& expected,
                   const char* start_error, const char* mismatch_warning) {
  ASSIGN_OR_RETURN(auto root, get_app_data_dir(app));
  fs::path python = DataLayout{root}.venv_python();
  std::error_code ec;
  if (!fs::exists(python, ec)) return false;
  auto out = run_process(python, {"-c", script});
  if (!out) return std::unexpected(std::string(start_error) + out.error());
  if (!out->success()) return false;
  std::string text(veltrane::utf8::trim_white_space(veltrane::utf8::to_lossy(out->out)));
  if (text == expected) return true;
  std::string warning = mismatch_warning;
  std::size_t first = warning.find("{}");
  warning.replace(first, 2, text);
  // The search resumes behind the inserted text, so a "{}" in the interpreter's output is not
  // taken for the second place. With "3.11" inserted at position 34, it starts at 38.
  warning.replace(warning.find("{}", first + text.size()), 2, expected);
  runtime_log.warn(warning);
  return false;
}

}  // namespace

const char* expected_app_version() { return VELTRANE_APP_VERSION; }

// Counts every entry that is not a folder. A folder that cannot be read adds only what was seen
// before the error, which is acceptable because the number serves only as the progress total.
std::size_t count_files_recursive(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (fs::is_directory(it->path(), kind_ec)) {
      n += count_files_recursive(it->path());
    } else {
      ++n;
    }
  }
  return n;
}

Status copy_dir_recursive_with_progress(const fs::path& src, const fs::path& dst,
                                        const ProgressFn& progress) {
  std::size_t total = count_files_recursive(src);
  std::size_t copied = 0;
  TRY(copy_level(src, dst, total, copied, progress));
  // An empty source makes no per-file reports, so completion is reported separately.
  if (progress) progress(1.0f);
  return {};
}

Result<fs::path> copy_python_runtime(AppHandle& app, const ProgressFn& progress) {
  auto res = app.resource_dir();
  if (!res) return std::unexpected("Failed to get resource directory: " + res.error());
  fs::path source = *res / RESOURCE_RUNTIME_DIR;
  std::error_code ec;
  if (!fs::exists(source, ec))
    return std::unexpected("Bundled Python not found at: " + codec::debug_path(source));
  ASSIGN_OR_RETURN(auto root, get_app_data_dir(app));
  DataLayout d{root};
  fs::path dest = d.python_home();
  // The old copy goes first, since copying over it would leave files that the new runtime no
  // longer has.
  if (fs::exists(dest, ec)) {
    fs::remove_all(dest, ec);
    if (ec) return std::unexpected("Failed to remove existing Python: " + fs_error_text(ec));
  }
  // A failed copy takes back what it wrote, and the parent folder when it made that too.
  bool made_parent = !fs::exists(d.python_parent(), ec);
  auto failed = [&](std::string text) -> Result<fs::path> {
    std::error_code ignored;
    fs::remove_all(made_parent ? d.python_parent() : dest, ignored);
    return std::unexpected(std::move(text));
  };
  // made_parent has to be read before this call; afterwards the folder exists and the clean-up
  // would leave an empty parent behind.
  fs::create_directories(d.python_parent(), ec);
  if (ec)
    return failed("Failed to create Python parent directory: " + fs_error_text(ec) +
                  in_folder(d.runtime()));
  auto r = copy_dir_recursive_with_progress(source, dest, progress);
  if (!r) return failed(r.error());
  // A bundle without the interpreter copies without any error, so the file that callers will run
  // is checked for itself.
  if (!fs::exists(d.python_bin(), ec)) return failed("Python binary not found after copying");
  return d.python_bin();
}

// Folders that do not exist count as removed, so a repeated call succeeds. The runtime goes first;
// if the venv then cannot be removed, the runtime is already gone.
Status remove_runtime_and_venv(AppHandle& app) {
  ASSIGN_OR_RETURN(auto root, get_app_data_dir(app));
  DataLayout d{root};
  std::error_code ec;
  if (fs::exists(d.python_parent(), ec)) {
    fs::remove_all(d.python_parent(), ec);
    if (ec) return std::unexpected("Failed to remove Python runtime: " + fs_error_text(ec));
  }
  if (fs::exists(d.venv(), ec)) {
    fs::remove_all(d.venv(), ec);
    if (ec) return std::unexpected("Failed to remove venv: " + fs_error_text(ec));
  }
  return {};
}

// Compares major and minor only, so 3.12.1 and 3.12.7 both print "3.12" and match. The answer
// comes from the venv's interpreter, not from the bundled files.
Result<bool> check_python_runtime_version(AppHandle& app) {
  return probe(app, RUNTIME_VERSION_SCRIPT, PYTHON_RUNTIME_VERSION,
               "Failed to check Python runtime version: ",
               "Python runtime mismatch: venv has {}, app expects {}");
}

Result<bool> check_app_version(AppHandle& app) {
  return probe(app, PACKAGE_VERSION_SCRIPT, expected_app_version(),
               "Failed to check installed package version: ",
               "App version mismatch: installed {}, current {}");
}

}  // namespace veltrane::runtime
