// The uv download (streamed to disk, digest checked before anything is unpacked) and the
// unpacking of its tar.gz archive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/try.h"
#include "bootstrap_internal.h"
#include "codec/debug_quote.h"
#include "codec/sha256.h"
#include "http_fetch_internal.h"
#include "layout_internal.h"
#include "process_internal.h"
#include "python_bootstrap_internal.h"
#include "settings/settings.h"
#include "url/url.h"

namespace veltrane::runtime {
namespace {

using settings::Setting;

constexpr std::size_t EXTRACT_BLOCK = 32 * 1024;
// What to look at when the download site could not be reached or stopped sending.
constexpr const char* NETWORK_ADVICE =
    "Check that this computer is connected to the network and can reach the download site.";

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Links the whole download, an unnamed file, under `file` (replacing an older one).
Status give_name(int fd, const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("Failed to create file: " + os_error_text(errno));
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected("Failed to create file: " + os_error_text(errno));
  return {};
}

}  // namespace

std::string uv_archive_url() {
  return trim_slashes(settings::value(Setting::UV_DOWNLOAD_BASE)) + "/" + UV_VERSION + "/" +
         UV_ARCHIVE_NAME;
}

DownloadFileCalls DownloadFileCalls::system() {
  return {
      [](int fd, const char* data, std::size_t size) -> long { return ::write(fd, data, size); },
      [](int fd) { return ::fsync(fd); }, [](int fd) { return ::close(fd); }};
}

Status download_file_with_progress(const std::string& url, const fs::path& file,
                                   const ProgressFn& progress, const DownloadFileCalls& calls) {
  if (!settings::url_allowed(url)) {
    return std::unexpected("Failed to download: URL not allowed: " + veltrane::url::loggable(url));
  }
  int fd = -1;
  bool unnamed = false;
  bool named = false;  // the file is under `file`, so a failure removes it
  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  auto write_failed = [&](int err) -> Status {
    return std::unexpected("Failed to write chunk: " + os_error_text(err) +
                           in_folder(file.parent_path()));
  };
  http::StreamHandlers handlers;
  handlers.on_response = [&](long status, std::optional<std::uint64_t> length) -> Status {
    if (status < 200 || status > 299) {
      return std::unexpected("Download failed with status: " + http::status_text(status));
    }
    announced = length;
    // A file without a name until it is whole: a download that ends early in any way (a failure,
    // a quit, a crash) leaves no partial archive behind. Where the file system has no unnamed
    // files, the archive is written under its name, as the next download overwrites it anyway.
    fd = ::open(file.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    unnamed = fd >= 0;
    if (!unnamed) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("Failed to create file: " + os_error_text(errno));
    named = !unnamed;
    return {};
  };
  handlers.on_chunk = [&](const char* data, std::size_t size) -> Status {
    std::size_t done = 0;
    while (done < size) {
      long n = calls.write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return write_failed(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    received += size;
    if (announced && *announced > 0 && progress) {
      float f = static_cast<float>(received) / static_cast<float>(*announced);
      progress(f < 1.0f ? f : 1.0f);
    }
    return {};
  };
  auto r = http::get_stream(url, handlers);
  Status result;
  if (!r) {
    switch (r.error().stage) {
      case http::Stage::Handler:
        result = std::unexpected(r.error().text);
        break;
      // The client's text says what went wrong, not where: the address is added, and what to
      // look at, as nothing came or the transfer broke off on the way.
      case http::Stage::BeforeResponse:
        result = std::unexpected("Failed to download: " + r.error().text + " (" +
                                 veltrane::url::loggable(r.error().url) + "). " + NETWORK_ADVICE);
        break;
      case http::Stage::Body:
        result = std::unexpected("Failed to read chunk: " + r.error().text + " (" +
                                 veltrane::url::loggable(r.error().url) + "). " + NETWORK_ADVICE);
        break;
    }
  } else {
    // Some file systems take a write and report that it could not be stored only later (space
    // given out when the data reaches the disk, a network file system, a failing device): the
    // file is synced before it counts as downloaded, and it must hold every byte received.
    if (calls.sync(fd) != 0) {
      result = write_failed(errno);
    } else if (struct stat st{}; ::fstat(fd, &st) != 0) {
      result = write_failed(errno);
    } else if (static_cast<std::uint64_t>(st.st_size) != received) {
      result = std::unexpected("Failed to write chunk: the file holds " +
                               std::to_string(st.st_size) + " of the " + std::to_string(received) +
                               " bytes received" + in_folder(file.parent_path()));
    } else if (unnamed) {
      result = give_name(fd, file);
      named = result.has_value();
    }
  }
  if (fd >= 0) {
    // The descriptor is gone whatever close says (an interrupted close too, on Linux); an error
    // it reports is one of the writes'.
    if (calls.close(fd) != 0 && errno != EINTR && result) result = write_failed(errno);
  }
  // A named file goes with the failure (an unnamed one went with its descriptor).
  if (!result && named) ::unlink(file.c_str());
  if (result && progress) progress(1.0f);
  return result;
}

Status extract_tar_gz(const fs::path& archive_path, const fs::path& dest) {
  struct archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  if (archive_read_open_filename(in, archive_path.c_str(), EXTRACT_BLOCK) != ARCHIVE_OK) {
    std::string err = archive_error_string(in) ? archive_error_string(in) : "unknown error";
    archive_read_free(in);
    return std::unexpected("Failed to open archive: " + err);
  }
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) {
    archive_read_free(in);
    return std::unexpected("Failed to create destination directory: " + fs_error_text(ec));
  }
  fs::path base = fs::absolute(dest, ec);
  struct archive* out = archive_write_disk_new();
  // Permission bits and times as stored, no owners; nothing may land outside `dest`. Entry
  // paths are rebased onto `dest` below (absolute ones refused first), so libarchive's own
  // absolute-path refusal cannot be used; ".." and writes through links stay refused by it.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(out);
  Status result;
  auto fail = [&](struct archive* a) {
    std::string err = archive_error_string(a) ? archive_error_string(a) : "unknown error";
    // The reader's text may leave out the system's error (a full disk is "Write failed").
    if (int code = archive_errno(a); code > 0 && err.find("(os error") == std::string::npos)
      err += ": " + os_error_text(code);
    result = std::unexpected("Failed to extract archive: " + err);
  };
  struct archive_entry* entry = nullptr;
  while (result) {
    int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      fail(in);
      break;
    }
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    fs::path rel(name);
    if (rel.is_absolute()) {
      result = std::unexpected("Failed to extract archive: absolute path refused: " + name);
      break;
    }
    archive_entry_copy_pathname(entry, (base / rel).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      fs::path target(link);
      if (target.is_absolute()) {
        result = std::unexpected("Failed to extract archive: absolute link refused: " + name);
        break;
      }
      archive_entry_copy_hardlink(entry, (base / target).c_str());
    }
    rc = archive_write_header(out, entry);
    if (rc < ARCHIVE_WARN) {
      fail(out);
      break;
    }
    if (archive_entry_size(entry) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      while ((rc = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) {
          fail(out);
          break;
        }
      }
      if (result && rc < ARCHIVE_WARN) fail(in);
    }
    if (result && archive_write_finish_entry(out) < ARCHIVE_WARN) fail(out);
  }
  archive_write_free(out);
  archive_read_free(in);
  return result;
}

Result<fs::path> download_and_extract_uv_with_progress(AppHandle& app, const ProgressFn& progress) {
  ASSIGN_OR_RETURN(auto root, get_app_data_dir(app));
  DataLayout d{root};
  std::error_code ec;
  // A failure takes back what this step wrote: the archive, a partly unpacked uv folder (the
  // step runs only while no uv is there) and a download folder it made.
  bool made_downloads = !fs::exists(d.downloads(), ec);
  auto failed = [&](std::string text) -> Result<fs::path> {
    std::error_code ignored;
    fs::remove(d.uv_archive(), ignored);
    fs::remove_all(d.uv_dir(), ignored);
    if (made_downloads) fs::remove(d.downloads(), ignored);
    return std::unexpected(std::move(text));
  };
  fs::create_directories(d.downloads(), ec);
  if (ec)
    return failed("Failed to create download directory: " + fs_error_text(ec) +
                  in_folder(d.runtime()));
  auto dl = download_file_with_progress(uv_archive_url(), d.uv_archive(), progress);
  if (!dl) return failed(dl.error());

  std::string expected = settings::value(settings::Setting::UV_SHA256);
  auto digest = file_sha256(d.uv_archive(), "Failed to read UV archive: ");
  if (!digest) return failed(digest.error());
  if (*digest != expected) {
    return failed("UV archive checksum mismatch: expected " +
                  (expected.empty() ? std::string("(none configured)") : expected) + ", got " +
                  *digest);
  }
  auto ex = extract_tar_gz(d.uv_archive(), d.uv_dir());
  if (!ex) return failed(ex.error() + in_folder(d.uv_dir()));
  fs::remove(d.uv_archive(), ec);

  fs::directory_iterator probe(d.uv_dir(), ec);
  if (ec) return failed("Failed to read extracted UV directory: " + fs_error_text(ec));
  fs::path uv = uv_program_in(d.uv_dir());
  if (!fs::exists(uv, ec)) return failed("UV binary not found at " + codec::debug_path(uv));
  return uv;
}

Result<std::string> file_sha256(const fs::path& file, const char* read_error) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_error + os_error_text(errno));
  codec::Sha256 hash;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(read_error + os_error_text(err));
    }
    if (n == 0) break;
    hash.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hash.finish_hex();
}

}  // namespace veltrane::runtime
