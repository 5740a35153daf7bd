// The C interface: thin wrappers that replace bad input with fixed texts. Every function is
// noexcept, so an internal failure that would unwind ends the process instead of the caller.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_limits_internal.h"
#include "quennet/logger.h"
#include "quennet/quennet.h"
#include "quennet/writer.h"
#include "utf8/utf8.h"

// What a C caller holds as an opaque pointer: made by quennet_register, owned by the caller and
// ended by quennet_free.
struct LoggerHandle {
  quennet::Logger inner;
};

namespace {

using quennet::ExtraMap;
using quennet::Level;

constexpr std::string_view INVALID_TAG = "???";
constexpr std::string_view UNKNOWN_FILE = "<unknown>";
constexpr std::string_view INVALID_JSON_TEXT = "{}";
constexpr std::string_view EMPTY_LIST = "[]";

// The message must not be null; log_level and quennet_log_with_extra test that first. Invalid
// UTF-8 gives an empty message, so the line is still logged with its level and position.
std::string_view message_text(const char* message) {
  std::string_view text(message);
  return veltrane::utf8::is_valid(text) ? text : std::string_view();
}

std::string_view file_text(const char* file) {
  if (file == nullptr) return UNKNOWN_FILE;
  std::string_view text(file);
  return veltrane::utf8::is_valid(text) ? text : UNKNOWN_FILE;
}

// The JSON object named by the text, or nothing for null, unparsable or non-object text.
std::optional<ExtraMap> json_object(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  // Invalid UTF-8 counts as an empty object, not as nothing: quennet_set_client_fields then passes
  // on an empty map, while null or unparsable text makes it do nothing.
  if (!veltrane::utf8::is_valid(view)) view = INVALID_JSON_TEXT;
  if (!quennet::detail::within_nesting_limit(view)) return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value, which the object test below turns
  // into nothing.
  nlohmann::json parsed = nlohmann::json::parse(view, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return ExtraMap(std::move(parsed.get_ref<nlohmann::json::object_t&>()));
}

// The shared body of the five functions with a fixed level. A null handle or message drops the
// line; a null file only changes the file text.
void log_level(const LoggerHandle* handle, Level level, const char* file, uint32_t line,
               const char* message) noexcept {
  if (handle == nullptr || message == nullptr) return;
  handle->inner.log_at(level, file_text(file), line, message_text(message), {}, quennet::ALL);
}

// Copies the text into malloc memory that the caller must hand to quennet_free_string. A text with
// a NUL inside gives null, because a C string would end early there; running out of memory ends
// the process.
char* c_string(std::string_view text) noexcept {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

char* path_list(const std::vector<std::filesystem::path>& paths) noexcept {
  nlohmann::json list = nlohmann::json::array();
  // JSON strings must be UTF-8 and a native path need not be, so it is converted first; dump would
  // throw on invalid bytes. NULs are escaped by dump, so c_string does not return null for a list.
  for (const auto& p : paths) list.push_back(veltrane::utf8::to_lossy(p.native()));
  std::string text;
  try {
    text = list.dump();
  } catch (...) {
    text = EMPTY_LIST;
  }
  return c_string(text);
}

}  // namespace

extern "C" {

// Returns null only for a null tag; an invalid one still gets a working logger, under the fixed
// tag.
LoggerHandle* quennet_register(const char* subsystem) noexcept {
  if (subsystem == nullptr) return nullptr;
  std::string_view tag(subsystem);
  if (!veltrane::utf8::is_valid(tag)) tag = INVALID_TAG;
  return new LoggerHandle{quennet::register_logger(tag)};
}

void quennet_free(LoggerHandle* handle) noexcept { delete handle; }

void quennet_error(const LoggerHandle* h, const char* file, uint32_t line,
                   const char* message) noexcept {
  log_level(h, Level::Error, file, line, message);
}
void quennet_warn(const LoggerHandle* h, const char* file, uint32_t line,
                  const char* message) noexcept {
  log_level(h, Level::Warn, file, line, message);
}
void quennet_info(const LoggerHandle* h, const char* file, uint32_t line,
                  const char* message) noexcept {
  log_level(h, Level::Info, file, line, message);
}
void quennet_debug(const LoggerHandle* h, const char* file, uint32_t line,
                   const char* message) noexcept {
  log_level(h, Level::Debug, file, line, message);
}
void quennet_trace(const LoggerHandle* h, const char* file, uint32_t line,
                   const char* message) noexcept {
  log_level(h, Level::Trace, file, line, message);
}

void quennet_log_with_extra(const LoggerHandle* handle, uint8_t level, const char* file,
                            uint32_t line, const char* message, const char* extra_json) noexcept {
  if (handle == nullptr || message == nullptr) return;
  // Extras that are null, unparsable or not an object are left out, and the message is logged
  // without them.
  ExtraMap extra = json_object(extra_json).value_or(ExtraMap{});
  handle->inner.log_at(quennet::level_from_u8(level), file_text(file), line, message_text(message),
                       std::move(extra), quennet::ALL);
}

void quennet_set_client_fields(const char* json) noexcept {
  if (auto fields = json_object(json)) quennet::set_client_fields(std::move(*fields));
}

// Null means that there is no log file path or that the path contains a NUL.
char* quennet_get_log_file_path(void) noexcept {
  const auto path = quennet::writer::get_log_file_path();
  if (!path) return nullptr;
  return c_string(veltrane::utf8::to_lossy(path->native()));
}

char* quennet_get_archived_log_files(void) noexcept {
  return path_list(quennet::writer::get_archived_log_files());
}

// The returned JSON array names the files that were deleted; the caller frees it like the other
// strings.
char* quennet_clear_all_logs(void) noexcept { return path_list(quennet::writer::clear_all_logs()); }

// Must match the malloc in c_string, so the caller's own free or delete is no substitute. Null is
// allowed.
void quennet_free_string(char* text) noexcept { std::free(text); }

}  // extern "C"
