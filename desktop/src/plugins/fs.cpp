// The file-system plug-in's read set: exists, mkdir, read_dir, read_file, read_text_file, the
// line reader and stat. Every path passes the page's path scope first and the command acts on
// the resolved path it gives back, so a link swapped in later is not followed (O_NOFOLLOW).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "../app_state.h"
#include "plugins.h"

namespace veltrane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A page cannot make the program hold more than this of one file in memory.
constexpr std::uintmax_t MAX_READ_BYTES = 256ull << 20;

std::expected<void, std::string> decode_path(const json& args, std::string_view command) {
  auto path = text_arg(args, command, "path");
  if (!path) return std::unexpected(path.error());
  return {};
}

std::expected<fs::path, std::string> scoped_path(CommandCall& call) {
  if (!call.grant.global_scope)
    return std::unexpected("forbidden path: " + call.args.at("path").get<std::string>());
  return page_path_scope(call.state).check(call.args.at("path").get_ref<const std::string&>());
}

std::string os_error(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(os_error("failed to open file at path:", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno ? errno : EINVAL;
    ::close(fd);
    return std::unexpected(os_error("failed to read file at path:", path, err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error("failed to read file at path:", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > MAX_READ_BYTES) {
      ::close(fd);
      return std::unexpected("file too large to read at once: " + path.string());
    }
  }
  ::close(fd);
  return out;
}

template <typename Fn>
void with_path(CommandCall& call, Fn&& fn) {
  auto path = scoped_path(call);
  if (!path) {
    call.reply->reject(path.error());
    return;
  }
  fn(*path);
}

double millis(const struct timespec& t) { return t.tv_sec * 1000.0 + t.tv_nsec / 1e6; }

json stat_json(const struct stat& st, bool link) {
  return json{{"isFile", S_ISREG(st.st_mode)},
              {"isDirectory", S_ISDIR(st.st_mode)},
              {"isSymlink", link},
              {"size", st.st_size},
              {"mtime", millis(st.st_mtim)},
              {"atime", millis(st.st_atim)},
              {"birthtime", nullptr},
              {"readonly", (st.st_mode & S_IWUSR) == 0},
              {"dev", st.st_dev},
              {"ino", st.st_ino},
              {"mode", st.st_mode},
              {"nlink", st.st_nlink},
              {"uid", st.st_uid},
              {"gid", st.st_gid},
              {"rdev", st.st_rdev},
              {"blksize", st.st_blksize},
              {"blocks", st.st_blocks}};
}

// Open line readers by id; a reader ends (and is dropped) when it reaches the end of its file.
struct LineReaders {
  std::mutex mu;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::shared_ptr<std::ifstream>> open;
};
LineReaders& line_readers() {
  static LineReaders r;
  return r;
}

}  // namespace

void register_fs_commands(CommandTable& table) {
  using enum CommandMode;
  table.add({"plugin:fs|exists", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 std::error_code ec;
                 call.reply->resolve(fs::exists(fs::symlink_status(p, ec)));
               });
             }});
  table.add({"plugin:fs|mkdir", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 bool recursive = flag(call.args, "recursive");
                 if (auto o = call.args.find("options"); o != call.args.end() && o->is_object())
                   recursive = recursive || flag(*o, "recursive");
                 std::error_code ec;
                 if (recursive)
                   fs::create_directories(p, ec);
                 else if (::mkdir(p.c_str(), 0777) != 0)
                   ec = std::error_code(errno, std::generic_category());
                 if (ec)
                   call.reply->reject("failed to create directory at path: " + p.string() + ": " +
                                      ec.message());
                 else
                   call.reply->resolve(nullptr);
               });
             }});
  table.add({"plugin:fs|read_dir", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 std::error_code ec;
                 json entries = json::array();
                 for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
                   std::error_code e2;
                   auto st = it->symlink_status(e2);
                   entries.push_back({{"name", it->path().filename().string()},
                                      {"isDirectory", fs::is_directory(st)},
                                      {"isFile", fs::is_regular_file(st)},
                                      {"isSymlink", fs::is_symlink(st)}});
                 }
                 if (ec)
                   call.reply->reject("failed to read directory at path: " + p.string() + ": " +
                                      ec.message());
                 else
                   call.reply->resolve(std::move(entries));
               });
             }});
  table.add({"plugin:fs|read_file", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 auto bytes = read_whole(p);
                 if (bytes)
                   call.reply->resolve(base64(*bytes));
                 else
                   call.reply->reject(bytes.error());
               });
             }});
  table.add({"plugin:fs|read_text_file", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 auto bytes = read_whole(p);
                 if (bytes)
                   call.reply->resolve(std::move(*bytes));
                 else
                   call.reply->reject(bytes.error());
               });
             }});
  table.add({"plugin:fs|read_text_file_lines", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 // Checked like a whole read (a regular file, no link), then read by lines.
                 int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                 struct stat st{};
                 bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
                 int err = fd < 0 ? errno : EISDIR;
                 if (fd >= 0) ::close(fd);
                 auto in = std::make_shared<std::ifstream>(p, std::ios::binary);
                 if (!regular || !*in) {
                   call.reply->reject(os_error("failed to open file at path:", p, err));
                   return;
                 }
                 auto& r = line_readers();
                 std::lock_guard lock(r.mu);
                 std::uint64_t id = r.next++;
                 r.open.emplace(id, std::move(in));
                 call.reply->resolve(id);
               });
             }});
  table.add({"plugin:fs|read_text_file_lines_next", Async, decode_rid, [](CommandCall& call) {
               auto id = call.args.at("rid").get<std::uint64_t>();
               auto& r = line_readers();
               std::shared_ptr<std::ifstream> in;
               {
                 std::lock_guard lock(r.mu);
                 if (auto it = r.open.find(id); it != r.open.end()) in = it->second;
               }
               if (!in) {
                 call.reply->reject("resource id " + std::to_string(id) + " is invalid");
                 return;
               }
               std::string line;
               if (std::getline(*in, line)) {
                 if (line.ends_with('\r')) line.pop_back();
                 call.reply->resolve(json{{"line", line}, {"done", false}});
                 return;
               }
               std::lock_guard lock(r.mu);
               r.open.erase(id);
               call.reply->resolve(json{{"line", nullptr}, {"done", true}});
             }});
  table.add({"plugin:fs|stat", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 struct stat st{};
                 if (::stat(p.c_str(), &st) != 0) {
                   call.reply->reject(os_error("failed to get stat of path:", p, errno));
                   return;
                 }
                 call.reply->resolve(stat_json(st, false));
               });
             }});
}

}  // namespace veltrane::desktop
