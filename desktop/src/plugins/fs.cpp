// The file-system plug-in's read set: exists, mkdir, read_dir, read_file, read_text_file, the
// line reader and stat. Every path passes the page's path scope first; the resolved path it
// gives back is then opened so that no link anywhere in it is followed (a link swapped into any
// of its folders after the check fails the open), the descriptor's file is compared with the
// denied files (a hard link passes any path check), and the command acts on that descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <variant>

#include "../app_state.h"
#include "base/no_destructor.h"
#include "base/try.h"
#include "codec/base64.h"
#include "codec/json_string.h"
#include "fsutil/nolinks.h"
#include "line_readers.h"
#include "page_bytes.h"
#include "plugins.h"

namespace veltrane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How long a read of a file with several names waits for the walk of the data folder's index
// (the first one after start takes a fraction of a second even at 100,000 files).
constexpr std::chrono::seconds HARD_LINK_CHECK_WAIT{10};

std::expected<void, std::string> decode_path(const json& args, std::string_view command) {
  TRY(text_arg(args, command, "path"));
  return {};
}

const std::string& given_path(const CommandCall& call) {
  return call.args.at("path").get_ref<const std::string&>();
}

std::string forbidden(const CommandCall& call) {
  return "forbidden path: " + webview::quoted_name(given_path(call));
}

std::expected<fs::path, std::string> scoped_path(CommandCall& call) {
  if (!call.grant.global_scope) return std::unexpected(forbidden(call));
  return page_path_scope(call.state).check(given_path(call));
}

std::string os_error(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + webview::quoted_name(path.string()) + ": " + std::strerror(err);
}

// An open that failed: `errno` of the open, or of what the command did next.
struct OpenFailure {
  int err;
};

// The checked path opened with `flags` and its status in `st`, refused as out of scope when a
// link turned up in it after the check or when the opened file is a denied one.
std::expected<fsutil::UniqueFd, std::variant<OpenFailure, std::string>> open_checked(
    CommandCall& call, const fs::path& path, int flags, struct stat& st) {
  auto fd = fsutil::open_no_symlinks(path, flags);
  if (!fd) {
    if (fd.error().value() == ELOOP) return std::unexpected(forbidden(call));
    return std::unexpected(OpenFailure{fd.error().value()});
  }
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(OpenFailure{errno});
  auto settled = page_path_scope(call.state).settle_opened(st, HARD_LINK_CHECK_WAIT);
  if (settled.opened == webview::PathScope::Opened::Denied) return std::unexpected(forbidden(call));
  if (settled.opened == webview::PathScope::Opened::Unsettled)
    return std::unexpected("cannot read " + webview::quoted_name(given_path(call)) +
                           " now: " + settled.reason);
  return std::move(*fd);
}

// The checked path opened for one of the commands, or the page's rejection text.
std::expected<fsutil::UniqueFd, std::string> open_for(CommandCall& call, const fs::path& path,
                                                      int flags, std::string_view what,
                                                      struct stat& st) {
  auto fd = open_checked(call, path, flags, st);
  if (fd) return std::move(*fd);
  if (auto* text = std::get_if<std::string>(&fd.error())) return std::unexpected(*text);
  return std::unexpected(os_error(what, path, std::get<OpenFailure>(fd.error()).err));
}

// A regular file opened for reading, or the rejection text.
std::expected<fsutil::UniqueFd, std::string> open_regular(CommandCall& call, const fs::path& path,
                                                          struct stat& st) {
  // Non-blocking, so a named pipe does not hold the command until some writer comes; reads of
  // a regular file are not affected by it.
  auto fd = open_for(call, path, O_RDONLY | O_NONBLOCK, "failed to open file at path:", st);
  if (fd && !S_ISREG(st.st_mode))
    return std::unexpected(
        os_error("failed to read file at path:", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return fd;
}

// How a whole file goes back to the page.
enum class Answer { Base64, Text };

// The bytes of the answer's text with a value of `value_bytes` of JSON text.
std::size_t answer_bytes(std::size_t value_bytes) {
  return webview::answer_text_bytes(value_bytes);
}

// What a read of `raw` bytes holds of the page's budget until its answer is delivered: the
// answer on its way, and, for text, the content itself until the answer is made of it (its
// escapes are counted once it is read).
std::size_t read_hold_bytes(std::size_t raw, Answer as) {
  if (as == Answer::Base64) return answer_hold_bytes(answer_bytes(base64_answer_bytes(raw) + 2));
  return raw + answer_hold_bytes(answer_bytes(raw + 2));
}

// Reads what is left of `fd`, handing each piece to `take` (false stops the read, which then
// failed for the reason `take` knows).
template <typename Take>
std::expected<void, std::string> read_pieces(int fd, const fs::path& path, Take&& take) {
  // A multiple of three, so that base64 of each piece runs on where the one before ended.
  static constexpr std::size_t PIECE = 3 * 65536;
  std::string piece(PIECE, '\0');
  for (;;) {
    std::size_t got = 0;
    while (got < PIECE) {
      ssize_t n = ::read(fd, piece.data() + got, PIECE - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error("failed to read file at path:", path, errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) return {};
    TRY(take(std::string_view(piece.data(), got)));
    if (got < PIECE) return {};
  }
}

// The answer to a whole-file read, made as the answer's own text: base64 written straight into
// it as the file is read, text escaped into it once read. The lease holds what the read needs of
// the page's budget, taken before anything is read; the answer's copies stay counted until the
// web view has taken it.
struct WholeAnswer {
  std::string text;
  ByteBudget::Lease lease;
};

std::expected<WholeAnswer, std::string> read_whole(CommandCall& call, const fs::path& path,
                                                   Answer as) {
  struct stat st{};
  ASSIGN_OR_RETURN(auto fd, open_regular(call, path, st));
  auto too_large = [&] {
    return std::unexpected("file too large to read at once: " +
                           webview::quoted_name(path.string()));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_READ_BYTES) return too_large();
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::string what = "read of " + webview::quoted_name(path.string());
  if (as == Answer::Base64) TRY(check_answer_size(base64_answer_bytes(size), what));
  ASSIGN_OR_RETURN(auto lease, page_bytes().take(read_hold_bytes(size, as)));
  WholeAnswer out{{}, std::move(lease)};
  std::size_t read = 0;
  std::string raw;  // text only
  std::string failure;
  // A file that grew while being read needs more room, taken as it comes.
  auto room = [&](std::size_t total) {
    if (total > MAX_READ_BYTES) {
      failure = too_large().error();
      return false;
    }
    if (const std::size_t needed = read_hold_bytes(total, as); needed > out.lease.size())
      if (auto grown = out.lease.resize(needed); !grown) {
        failure = grown.error();
        return false;
      }
    return true;
  };
  if (as == Answer::Base64) {
    out.text = webview::begin_answer_text(base64_answer_bytes(size) + 2);
    out.text.push_back('"');
  } else {
    raw.reserve(size);
  }
  TRY(read_pieces(fd.get(), path, [&](std::string_view piece) {
    read += piece.size();
    if (!room(read)) return std::expected<void, std::string>(std::unexpected(failure));
    if (as == Answer::Base64)
      codec::append_base64(out.text, piece);
    else
      raw.append(piece);
    return std::expected<void, std::string>();
  }));
  if (as == Answer::Base64) {
    out.text.push_back('"');
    webview::end_answer_text(out.text);
    return out;
  }
  // Text: its escapes are known now; the answer is made only when it fits.
  const std::size_t value = text_answer_bytes(raw);
  TRY(check_answer_size(value, what));
  TRY(out.lease.resize(raw.size() + answer_hold_bytes(answer_bytes(value))));
  out.text = webview::begin_answer_text(value);
  codec::append_json_string(out.text, raw);
  std::string().swap(raw);  // its bytes freed here, not at the end of the call
  webview::end_answer_text(out.text);
  // The content is gone; the answer's copies stay counted.
  (void)out.lease.resize(answer_hold_bytes(out.text.size()));
  return out;
}

// Answers a whole-file read: the answer is checked against the bound of what can reach the page
// and held within the budget until the web view has it.
void reply_whole(CommandCall& call, const fs::path& path, Answer as) {
  auto answer = read_whole(call, path, as);
  if (!answer) return call.reply->reject(answer.error());
  hold_until_delivered(*call.reply, std::move(answer->lease));
  call.reply->resolve_answer_text(std::move(answer->text));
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

// One entry of a listing as its JSON text, members in the order the JSON writer gives them.
void append_entry(std::string& out, std::string_view name, const struct stat* st) {
  auto flag = [&](bool on) { out.append(on ? "true" : "false"); };
  out.append(R"({"isDirectory":)");
  flag(st && S_ISDIR(st->st_mode));
  out.append(R"(,"isFile":)");
  flag(st && S_ISREG(st->st_mode));
  out.append(R"(,"isSymlink":)");
  flag(st && S_ISLNK(st->st_mode));
  out.append(R"(,"name":)");
  codec::append_json_string(out, name);
  out.push_back('}');
}

// A listing, made as the answer's own text while the folder is read: a folder of 200,000 entries
// read by 32 calls at once held 4.4 GB as parsed values. What the text and its copies on the way
// to the page take is taken from the page's budget as it grows; a listing without room, or past
// what an answer may take, fails with the reason.
std::expected<WholeAnswer, std::string> list_directory(CommandCall& call, const fs::path& path) {
  constexpr std::string_view WHAT = "failed to read directory at path:";
  struct stat st{};
  ASSIGN_OR_RETURN(auto fd, open_for(call, path, O_RDONLY | O_DIRECTORY, WHAT, st));
  ASSIGN_OR_RETURN(auto lease, page_bytes().take(0));
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return std::unexpected(os_error(WHAT, path, errno));
  fd.release();  // the stream owns it now
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  const std::string what = "listing of " + webview::quoted_name(path.string());
  WholeAnswer out{webview::begin_answer_text(0), std::move(lease)};
  out.text.push_back('[');
  std::size_t encoded = text_answer_bytes(out.text) + 2;  // and the closing `]}`
  std::string entry;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat entry_st{};
    const bool known = ::fstatat(::dirfd(dir), e->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) == 0;
    entry.clear();
    if (out.text.back() != '[') entry.push_back(',');
    append_entry(entry, name, known ? &entry_st : nullptr);
    encoded += text_answer_bytes(entry);
    TRY(check_answer_text_size(encoded, encoded, what));
    // The text's buffer grows by doubling, the old one beside the new while it moves.
    std::size_t capacity = out.text.capacity();
    if (out.text.size() + entry.size() > capacity)
      capacity = std::max(2 * capacity, out.text.size() + entry.size());
    const std::size_t needed = answer_hold_bytes(encoded) + capacity;
    if (needed > out.lease.size())
      if (auto grown = out.lease.resize(std::max(needed, out.lease.size() * 5 / 4)); !grown)
        return std::unexpected("the " + what + " does not fit: " + grown.error());
    if (capacity != out.text.capacity()) out.text.reserve(capacity);
    out.text.append(entry);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(os_error(WHAT, path, errno));
  out.text.push_back(']');
  webview::end_answer_text(out.text);
  out.text.shrink_to_fit();
  (void)out.lease.resize(answer_hold_bytes(std::max(encoded, out.text.size())));
  return out;
}

LineReaders& line_readers() {
  // Page command threads use it while the process exits.
  static base::NoDestructor<LineReaders> readers(LineReaders::Limits{.budget = &page_bytes()});
  return *readers;
}

}  // namespace

void register_fs_commands(CommandTable& table) {
  using enum CommandMode;
  table.add({"plugin:fs|exists", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 struct stat st{};
                 auto fd = open_checked(call, p, O_PATH, st);
                 if (!fd)
                   if (auto* text = std::get_if<std::string>(&fd.error()))
                     return call.reply->reject(*text);
                 call.reply->resolve(fd.has_value());
               });
             }});
  table.add({"plugin:fs|mkdir", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 bool recursive = flag(call.args, "recursive");
                 if (auto o = call.args.find("options"); o != call.args.end() && o->is_object())
                   recursive = recursive || flag(*o, "recursive");
                 auto made = fsutil::make_directory_no_symlinks(p, recursive);
                 if (!made && made.error().value() == ELOOP)
                   return call.reply->reject(forbidden(call));
                 if (!made)
                   return call.reply->reject(
                       "failed to create directory at path: " + webview::quoted_name(p.string()) +
                       ": " + made.error().message());
                 call.reply->resolve(nullptr);
               });
             }});
  table.add({"plugin:fs|read_dir", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 auto listing = list_directory(call, p);
                 if (!listing) return call.reply->reject(listing.error());
                 hold_until_delivered(*call.reply, std::move(listing->lease));
                 call.reply->resolve_answer_text(std::move(listing->text));
               });
             }});
  table.add({"plugin:fs|read_file", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) { reply_whole(call, p, Answer::Base64); });
             }});
  table.add({"plugin:fs|read_text_file", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) { reply_whole(call, p, Answer::Text); });
             }});
  table.add({"plugin:fs|read_text_file_lines", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 struct stat st{};
                 auto fd = open_regular(call, p, st);
                 if (!fd) return call.reply->reject(fd.error());
                 auto id = line_readers().open(std::move(*fd), p);
                 if (!id) return call.reply->reject(id.error());
                 call.reply->resolve(*id);
               });
             }});
  table.add({"plugin:fs|read_text_file_lines_next", Async, decode_rid, [](CommandCall& call) {
               ByteBudget::Lease hold;
               auto line = line_readers().next(call.args.at("rid").get<std::uint64_t>(), &hold);
               if (!line) return call.reply->reject(line.error());
               if (!*line) return call.reply->resolve(json{{"line", nullptr}, {"done", true}});
               // Made as the answer's own text, the line moved into it; held until delivered.
               auto text = webview::begin_answer_text(LineReaders::ANSWER_OPENING.size() +
                                                      text_answer_bytes(**line) + 3);
               text.append(LineReaders::ANSWER_OPENING);
               codec::append_json_string(text, **line);
               std::string().swap(**line);
               text.push_back('}');
               webview::end_answer_text(text);
               hold_until_delivered(*call.reply, std::move(hold));
               call.reply->resolve_answer_text(std::move(text));
             }});
  table.add({"plugin:fs|stat", Async, decode_path, [](CommandCall& call) {
               with_path(call, [&](const fs::path& p) {
                 struct stat st{};
                 auto fd = open_for(call, p, O_PATH, "failed to get stat of path:", st);
                 if (!fd) return call.reply->reject(fd.error());
                 call.reply->resolve(stat_json(st, false));
               });
             }});
}

}  // namespace veltrane::desktop
