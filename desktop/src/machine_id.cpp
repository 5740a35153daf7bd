#include "desktop/machine_id.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/no_destructor.h"
#include "codec/debug_quote.h"
#include "desktop_core/app_handle.h"
#include "desktop_core/log.h"
#include "fsutil/fsutil.h"
#include "fsutil/nolinks.h"
#include "procenv/procenv.h"
#include "settings/settings.h"
#include "utf8/utf8.h"

namespace veltrane::desktop {
namespace {

constexpr std::array<std::string_view, 3> OS_SOURCES = {
    "/etc/machine-id", "/var/lib/dbus/machine-id", "/sys/class/dmi/id/product_uuid"};
constexpr std::array<std::string_view, 3> SERIAL_SOURCES = {"/sys/class/dmi/id/board_serial",
                                                            "/sys/class/dmi/id/chassis_serial",
                                                            "/sys/class/dmi/id/product_serial"};
constexpr std::array<std::string_view, 2> BOARD_SOURCES = {"/sys/class/dmi/id/board_asset_tag",
                                                           "/sys/class/dmi/id/board_version"};
constexpr std::string_view NOT_SPECIFIED = "Not Specified";
constexpr std::string_view DEFAULT_STRING = "Default string";
constexpr std::string_view RANDOM_PREFIX = "random_v4:";
constexpr std::string_view UNKNOWN = "unknown";
constexpr size_t READABLE_ID_PREFIX_BYTES = 8;
// The identifiers this program makes: a SHA-256 digest in lower-case hexadecimal.
constexpr size_t MACHINE_ID_HEX_DIGITS = 64;
// An identity source holds a line of text (machine-id and DMI files are tens of bytes); a larger
// one counts as unreadable.
constexpr size_t SOURCE_LIMIT = 4096;
// The stored file is the program's own compact record: its id, user and host names.
constexpr size_t STORED_FILE_LIMIT = 64 * 1024;

// A source's trimmed text; missing, unreadable, oversized, non-regular (a FIFO, a device) and
// non-UTF-8 files count as empty.
std::string read_source(const std::filesystem::path& root, std::string_view absolute) {
  std::filesystem::path path = root / std::filesystem::path(absolute).relative_path();
  auto text = fsutil::read_small_file(path, SOURCE_LIMIT);
  if (!text || !utf8::is_valid(*text)) return {};
  return std::string(utf8::trim_white_space(*text));
}

// An identifier of the form the program makes. Anything else in the stored file (a text that a
// person or another program put there, of any length) is not taken: it goes into the service's
// environment, the page and every request that names the machine.
bool is_machine_id_form(std::string_view id) {
  return id.size() == MACHINE_ID_HEX_DIGITS && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

template <size_t N>
std::string first_accepted(const std::filesystem::path& root,
                           const std::array<std::string_view, N>& sources,
                           bool refuse_default_string) {
  for (auto source : sources) {
    std::string v = read_source(root, source);
    if (v.empty() || v == NOT_SPECIFIED) continue;
    if (refuse_default_string && v == DEFAULT_STRING) continue;
    return v;
  }
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string random_machine_id() {
  uuid_t uuid;
  uuid_generate_random(uuid);  // RFC 4122 version 4, bytes in RFC order
  std::string input(RANDOM_PREFIX);
  input.append(reinterpret_cast<const char*>(uuid), sizeof uuid);
  return sha256_hex(input);
}

std::optional<std::string> env_utf8(const char* name) {
  auto v = procenv::get(name);
  if (!v || !utf8::is_valid(*v)) return std::nullopt;
  return v;
}

std::string user_name() {
  if (auto u = env_utf8("USER")) return *u;
  if (auto u = env_utf8("USERNAME")) return *u;
  return std::string(UNKNOWN);
}

// The first 8 bytes, shortened to the last whole character when byte 8 falls inside one.
std::string id_prefix(const std::string& id) {
  size_t cut = std::min(id.size(), READABLE_ID_PREFIX_BYTES);
  while (cut > 0 && cut < id.size() && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return id.substr(0, cut);
}

// Checks the top-level object for a member given twice while nlohmann parses the text.
class DuplicateCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  nlohmann::json result;
  bool duplicate = false;

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 1) result = nlohmann::json::object();
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      if (!keys_.insert(k).second) duplicate = true;
      key_ = k;
    }
    return !duplicate;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 1) result = nlohmann::json::array();
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Only scalar members of the top-level value are kept; nested values are ignored (a member
  // whose value is nested stands as null, so it is never taken for a string).
  bool add(nlohmann::json v) {
    if (depth_ == 0)
      result = std::move(v);
    else if (depth_ == 1 && result.is_object())
      result[key_] = std::move(v);
    else if (depth_ == 1 && result.is_array())
      result.push_back(std::move(v));
    return true;
  }
  bool close() {
    if (depth_ == 2) add(nullptr);
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::set<std::string> keys_;
  std::string key_;
};

std::filesystem::path identity_root() {
  std::string root = settings::test_override("MACHINE_ID_ROOT");
  return root.empty() ? std::filesystem::path("/") : std::filesystem::path(root);
}

std::optional<std::filesystem::path> home() {
  auto h = home_dir();
  if (!h) return std::nullopt;
  return *h;
}

}  // namespace

std::optional<std::string> stored_machine_id(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return std::nullopt;
  DuplicateCheck sax;
  if (!nlohmann::json::sax_parse(bytes, &sax) || sax.duplicate) return std::nullopt;
  const nlohmann::json& v = sax.result;
  std::string id;
  if (v.is_object()) {
    auto a = v.find("machine_id"), b = v.find("machine_id_readable");
    if (a == v.end() || b == v.end() || !a->is_string() || !b->is_string()) return std::nullopt;
    id = a->get<std::string>();
  } else if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    id = v[0].get<std::string>();
  } else {
    return std::nullopt;
  }
  if (!is_machine_id_form(id)) return std::nullopt;
  return id;
}

std::string machine_id_file_text(const MachineIdRecord& record) {
  nlohmann::ordered_json j;
  j["machine_id"] = record.machine_id;
  j["machine_id_readable"] = record.machine_id_readable;
  return j.dump();
}

std::string host_name_value() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string(UNKNOWN);
  std::string name(buf);
  if (!utf8::is_valid(name)) return std::string(UNKNOWN);
  return name;
}

MachineIdRecord derive_machine_id(const std::filesystem::path& root,
                                  const std::optional<std::filesystem::path>& data_dir) {
  // The OS sources take any non-empty text; the placeholders are refused only elsewhere.
  std::string os;
  for (auto source : OS_SOURCES) {
    os = read_source(root, source);
    if (!os.empty()) break;
  }
  std::string serial = first_accepted(root, SERIAL_SOURCES, false);
  std::string board = first_accepted(root, BOARD_SOURCES, true);

  MachineIdRecord record;
  if (!os.empty() || !serial.empty() || !board.empty()) {
    record.machine_id = sha256_hex("hw:" + os + "|hwserial:" + serial + "|mb:" + board);
  } else {
    if (data_dir) {
      // Only the program's own regular file: a link, a FIFO or a device in its place counts as
      // no file.
      auto bytes = fsutil::read_small_file(*data_dir / MACHINE_ID_FILE, STORED_FILE_LIMIT,
                                           fsutil::LastLink::Refuse);
      if (bytes)
        if (auto stored = stored_machine_id(*bytes)) record.machine_id = *stored;
    }
    if (record.machine_id.empty()) record.machine_id = random_machine_id();
  }
  record.machine_id_readable =
      user_name() + "@" + host_name_value() + "::" + id_prefix(record.machine_id);
  return record;
}

const MachineIdRecord& MACHINE_ID_RECORD() {
  static const base::NoDestructor<MachineIdRecord> record(
      derive_machine_id(identity_root(), DATA_DIR()));
  return *record;
}

void write_machine_id_file_to(const MachineIdRecord& record,
                              const std::optional<std::filesystem::path>& data_dir) {
  using quennet::Level;
  if (!data_dir) {
    dsk_log(Level::Warn, "Data dir not available; skipping machine id file write");
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) {
    dsk_log(Level::Warn,
            "Failed to create data dir " + codec::debug_path(*data_dir) + ": " + ec.message());
    return;
  }
  std::string text = machine_id_file_text(record);
  std::filesystem::path file = *data_dir / MACHINE_ID_FILE;
  // Written only into a regular file of that name: a link there is not followed, and a FIFO
  // (which would hold the start until a reader came) or a device is not written to.
  int err = 0;
  fsutil::UniqueFd out(::open(
      file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  struct stat st{};
  if (!out || ::fstat(out.get(), &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
  else if (::ftruncate(out.get(), 0) != 0 || !fsutil::write_all(out.get(), text))
    err = errno;
  if (err != 0) {
    dsk_log(Level::Warn, "Failed to write machine id file " + codec::debug_path(file) + ": " +
                             std::strerror(err));
    return;
  }
  dsk_log(Level::Trace, "Machine id file written: " + codec::debug_path(file));
}

void write_machine_id_file() { write_machine_id_file_to(MACHINE_ID_RECORD(), DATA_DIR()); }

std::optional<std::filesystem::path> data_dir_from_env() {
  if (auto v = env_utf8("VELTRANE_DATA_DIR"); v && !v->empty()) return std::filesystem::path(*v);
  if (auto xdg = procenv::get("XDG_DATA_HOME"); xdg && xdg->starts_with('/'))
    return std::filesystem::path(*xdg) / "veltrane";
  auto h = home();
  if (!h) return std::nullopt;
  return *h / ".local/share" / "veltrane";
}

std::optional<std::filesystem::path> cache_base_dir() {
  if (auto v = env_utf8("XDG_CACHE_HOME")) return std::filesystem::path(*v);
  auto h = home();
  if (!h) return std::nullopt;
  return *h / ".cache";
}

std::optional<std::filesystem::path> cache_dir_from_env() {
  if (auto v = env_utf8("VELTRANE_CACHE_DIR"); v && !v->empty()) return std::filesystem::path(*v);
  auto base = cache_base_dir();
  if (!base) return std::nullopt;
  return *base / "veltrane";
}

const std::optional<std::filesystem::path>& DATA_DIR() {
  static const base::NoDestructor<std::optional<std::filesystem::path>> dir(data_dir_from_env());
  return *dir;
}

const std::optional<std::filesystem::path>& CACHE_DIR() {
  static const base::NoDestructor<std::optional<std::filesystem::path>> dir(cache_dir_from_env());
  return *dir;
}

}  // namespace veltrane::desktop
