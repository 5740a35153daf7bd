/*
 * Writes and reads the JSON text of the token file and decides whether a record is still current.
 * The writer refuses what the reader could not take back, and the reader gives nothing for a
 * malformed file.
 */
#include <array>
#include <nlohmann/json.hpp>

#include "codec/json_string.h"
#include "json_object_internal.h"
#include "pelmora/tokens.h"
#include "utf8/utf8.h"

namespace veltrane::pelmora {

namespace {

using detail::FieldKind;
using detail::FieldValue;

// parse_token_file picks the values by these positions, so the order must change in both places
// together.
constexpr std::array<detail::FieldSpec, 4> FILE_FIELDS{{
    {"access_token", FieldKind::String},
    {"refresh_token", FieldKind::String},
    {"expires_at", FieldKind::String},
    {"saved_at", FieldKind::String},
}};

// The file keeps the minimal escapes; its texts are checked to be UTF-8 before they are written.
using codec::append_json_string;

}  // namespace

std::expected<std::string, std::string> token_file_text(const StoredTokens& t) {
  // A file with invalid UTF-8 could never be read back; refuse it rather than write it.
  const std::pair<const char*, const std::string*> texts[] = {
      {"access_token", &t.access_token},
      {"refresh_token", &t.refresh_token},
      {"saved_at", &t.saved_at},
  };
  for (const auto& [name, value] : texts) {
    // The message names the field but leaves out its value, which may be a token.
    if (!veltrane::utf8::is_valid(*value))
      return std::unexpected(std::string(name) + " is not valid UTF-8");
  }
  if (t.expires_at && !veltrane::utf8::is_valid(*t.expires_at))
    return std::unexpected("expires_at is not valid UTF-8");

  std::string out = "{\n  \"access_token\": ";
  append_json_string(out, t.access_token);
  out += ",\n  \"refresh_token\": ";
  append_json_string(out, t.refresh_token);
  out += ",\n  \"expires_at\": ";
  if (t.expires_at) {
    append_json_string(out, *t.expires_at);
  } else {
    // The key is written even without an expiry; the reader takes null as absent.
    out += "null";
  }
  out += ",\n  \"saved_at\": ";
  append_json_string(out, t.saved_at);
  out += "\n}";
  return out;
}

std::optional<StoredTokens> parse_token_file(std::string_view text) {
  auto values = detail::read_object_fields(text, FILE_FIELDS, detail::DuplicateRule::AnyKey);
  if (!values) return std::nullopt;
  auto& v = *values;
  auto* access = std::get_if<std::string>(&v[0]);
  auto* refresh = std::get_if<std::string>(&v[1]);
  auto* saved = std::get_if<std::string>(&v[3]);
  // These three must be present and not null, though they may be empty; only expires_at is
  // optional.
  if (!access || !refresh || !saved) return std::nullopt;
  std::optional<std::string> expires;
  if (auto* e = std::get_if<std::string>(&v[2])) expires = std::move(*e);
  return StoredTokens{std::move(*access), std::move(*refresh), std::move(expires),
                      std::move(*saved)};
}

bool is_current(const StoredTokens& t, Instant now) {
  // An unknown expiry counts as not current, and so does one that cannot be parsed.
  if (!t.expires_at) return false;
  const auto expiry = parse_time_text(*t.expires_at);
  // Strictly before: at the very instant of expiry the token is no longer current.
  return expiry && now < *expiry;
}

}  // namespace veltrane::pelmora
