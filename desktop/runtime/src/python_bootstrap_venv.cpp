// The virtual environment, the service package installation with its index fallback, and the
// wheel mark that tells a changed package file at the next start.
#include <fstream>
#include <sstream>

#include "base/try.h"
#include "bootstrap_internal.h"
#include "codec/debug_quote.h"
#include "layout_internal.h"
#include "log_internal.h"
#include "process_internal.h"
#include "python_bootstrap_internal.h"
#include "settings/settings.h"

namespace veltrane::runtime {

namespace {

// The primary index gets one short attempt, so an unreachable one delays the fallback only
// briefly.
constexpr unsigned PRIMARY_TIMEOUT_SECS = 10;
constexpr unsigned PRIMARY_RETRIES = 0;

}  // namespace

std::string primary_index_url() { return settings::value(settings::Setting::INDEX_PRIMARY_URL); }
std::string fallback_index_url() { return settings::value(settings::Setting::INDEX_FALLBACK_URL); }

// An existing environment is deleted first, together with the packages installed in it, so the
// wheel has to be installed again afterwards.
Result<fs::path> create_venv(AppHandle& app, const fs::path& python, const fs::path& uv) {
  ASSIGN_OR_RETURN(auto root, get_app_data_dir(app));
  DataLayout d{root};
  std::error_code ec;
  if (fs::exists(d.venv(), ec)) {
    fs::remove_all(d.venv(), ec);
    if (ec) return std::unexpected("Failed to remove existing venv: " + fs_error_text(ec));
  }
  // A failed creation leaves no half-made environment behind.
  auto failed = [&](std::string text) -> Result<fs::path> {
    std::error_code ignored;
    fs::remove_all(d.venv(), ignored);
    return std::unexpected(std::move(text));
  };
  auto out = run_process(uv, {"venv", d.venv().string(), "--python", python.string()});
  if (!out) return failed("Failed to execute uv venv: " + out.error());
  if (!out->success())
    return failed("UV venv creation failed: " + veltrane::utf8::to_lossy(out->err));
  // A successful exit is not taken as proof: later steps run this interpreter, so it must be on
  // disk.
  if (!fs::exists(d.venv_python(), ec))
    return failed("Venv Python binary not found after creation");
  return d.venv();
}

// A limit passed as nullopt adds no variable to the environment overlay, which leaves uv to its
// usual timeout or retry count for that call.
Status run_uv_install(const fs::path& uv, const fs::path& venv_python, const fs::path& wheel,
                      const std::string& index_url, std::optional<unsigned> timeout_secs,
                      std::optional<unsigned> retries) {
  ProcessOptions opts;
  if (timeout_secs) opts.env_overlay.emplace_back("UV_HTTP_TIMEOUT", std::to_string(*timeout_secs));
  if (retries) opts.env_overlay.emplace_back("UV_HTTP_RETRIES", std::to_string(*retries));
  // With --reinstall, uv replaces a package even when the same version is already present, so a
  // rebuilt wheel with an unchanged version number still takes effect.
  auto out = run_process(uv,
                         {"pip", "install", "--reinstall", "--index", index_url, "--python",
                          venv_python.string(), wheel.string()},
                         opts);
  if (!out) return std::unexpected("Failed to execute uv pip install: " + out.error());
  if (!out->success()) {
    return std::unexpected(
        "UV pip install failed with index " + index_url + ": " +
        std::string(veltrane::utf8::trim_white_space(veltrane::utf8::to_lossy(out->err))));
  }
  return {};
}

Status install_wheel(AppHandle& app, const fs::path& uv, const fs::path& venv,
                     const fs::path& wheel, const ProgressFn& progress) {
  std::error_code ec;
  if (!fs::exists(wheel, ec))
    return std::unexpected("Wheel file not found: " + codec::debug_path(wheel));
  runtime_log.trace("Installing wheel from: " + codec::debug_path(wheel));
  fs::path python = venv / "bin" / "python";
  const std::string primary = primary_index_url();
  const std::string fallback = fallback_index_url();
  // Starting out as failed sends an empty primary setting straight to the fallback. This text is
  // never returned, since the fallback's own error replaces it.
  Status first = std::unexpected(std::string("no primary index"));
  if (!primary.empty()) {
    runtime_log.trace("Attempting install with Pyx index (" + std::to_string(PRIMARY_TIMEOUT_SECS) +
                      "s timeout, " + std::to_string(PRIMARY_RETRIES) + " retries): " + primary);
    first = run_uv_install(uv, python, wheel, primary, PRIMARY_TIMEOUT_SECS, PRIMARY_RETRIES);
    if (!first)
      runtime_log.warn("Pyx index failed: " + first.error() +
                       ". Falling back to PyPI: " + fallback);
  }
  if (!first) {
    TRY(run_uv_install(uv, python, wheel, fallback, std::nullopt, std::nullopt));
  }
  // The mark stands for an installed wheel, so it is written only once one of the installs has
  // succeeded. If it cannot be written, the whole step fails although the package is in place.
  TRY(write_wheel_mark(app, wheel));
  if (progress) progress(1.0f);
  return {};
}

Result<std::string> wheel_hash(const fs::path& file) {
  return file_sha256(file, "Failed to read wheel: ");
}

Result<fs::path> wheel_mark_path(AppHandle& app) {
  ASSIGN_OR_RETURN(auto root, get_app_data_dir(app));
  return DataLayout{root}.wheel_mark();
}

Status write_wheel_mark(AppHandle& app, const fs::path& wheel) {
  // Hashing comes before the mark is opened for truncation, so an unreadable wheel leaves the
  // earlier mark as it was.
  ASSIGN_OR_RETURN(auto digest, wheel_hash(wheel));
  ASSIGN_OR_RETURN(auto mark, wheel_mark_path(app));
  std::error_code ec;
  fs::create_directories(mark.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create wheel mark dir: " + fs_error_text(ec));
  std::ofstream f(mark, std::ios::binary | std::ios::trunc);
  if (f) f << digest;
  // Output is buffered, so a full disk may show only when close flushes it; the stream is
  // therefore tested after closing.
  f.close();
  if (!f) {
    int err = errno ? errno : EIO;
    // A partly written mark is removed, and the next check then finds none and asks for a
    // reinstall.
    fs::remove(mark, ec);
    return std::unexpected("Failed to write wheel mark: " + os_error_text(err) +
                           in_folder(mark.parent_path()));
  }
  return {};
}

// False means that the wheel should be installed again, while an error means that the question
// could not be answered. A missing environment or mark gives false; a missing or unreadable
// bundled wheel gives an error, even when no environment exists yet.
Result<bool> check_wheel_freshness(AppHandle& app) {
  auto res = app.resource_dir();
  if (!res) return std::unexpected("Failed to get resource directory: " + res.error());
  fs::path dist = *res / RESOURCE_DIST_DIR;
  std::error_code ec;
  // Opened only for its error: first_wheel_in returns nothing both for an unreadable folder and
  // for one without a wheel, and the two get different messages here.
  fs::directory_iterator probe(dist, ec);
  if (ec) return std::unexpected("Failed to read wheel directory: " + fs_error_text(ec));
  auto wheel = first_wheel_in(dist);
  if (!wheel) return std::unexpected(std::string("No wheel file found in resources"));
  ASSIGN_OR_RETURN(auto digest, wheel_hash(*wheel));
  ASSIGN_OR_RETURN(auto root, get_app_data_dir(app));
  if (!fs::exists(DataLayout{root}.venv_python(), ec)) return false;
  ASSIGN_OR_RETURN(auto mark, wheel_mark_path(app));
  if (!fs::exists(mark, ec)) {
    runtime_log.warn("Wheel mark not found at " + codec::debug_path(mark) + " - will reinstall");
    return false;
  }
  std::ifstream f(mark, std::ios::binary);
  std::stringstream text;
  // An empty mark sets the failure state on text, not on f, so it passes the test below and ends
  // as a mismatch.
  text << f.rdbuf();
  if (!f)
    return std::unexpected("Failed to read wheel mark: " + os_error_text(errno ? errno : EIO));
  // Trimming lets a mark that ends in a newline still match the bare digest.
  if (veltrane::utf8::trim_white_space(text.str()) == digest) return true;
  runtime_log.warn("Bundled wheel hash mismatch - will reinstall");
  return false;
}

}  // namespace veltrane::runtime
