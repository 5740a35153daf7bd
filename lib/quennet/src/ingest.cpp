/*
 * Packs log calls into flat rows and hands them to the one installed sink. push_log loads the
 * sink, returns early when there is none or it has stopped, and otherwise pushes what make_log_row
 * builds: the fixed fields, then the extras merged with the client fields. FlatRow keeps its
 * fields one after another in a byte string, with arrays and objects beside it in nested_, and
 * read decodes one field at a time. An installed sink is not replaced, so a loaded pointer stays
 * valid.
 */
#include "quennet/ingest.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/log_record.h"
#include "base/no_destructor.h"
#include "layout_internal.h"
#include "quennet/logger.h"

namespace quennet::ingest {
namespace {

// Set once and kept for the life of the process, so readers take no lock.
std::atomic<std::shared_ptr<LogRowSink>*> g_sink{nullptr};
// Set after g_sink, so a thread that sees true here also finds the sink.
std::atomic<bool> g_enabled{false};

}  // namespace

// The first sink wins: a null one, or any after the first, is refused with false. The lock makes
// the test and the store one step, so two callers cannot both succeed.
bool install_log_sink(std::shared_ptr<LogRowSink> sink) noexcept {
  if (!sink) return false;
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (g_sink.load(std::memory_order_acquire) != nullptr) return false;
  // The process keeps its share: logging threads may still push rows while it exits.
  static veltrane::base::NoDestructor<std::shared_ptr<LogRowSink>> held(std::move(sink));
  g_sink.store(held.get(), std::memory_order_release);
  g_enabled.store(true, std::memory_order_release);
  return true;
}

bool enabled() noexcept { return g_enabled.load(std::memory_order_acquire); }

// Picks the typed form for a scalar or a string. An array, object or binary value is copied, and
// the copy goes to the overload below, which keeps it whole.
void FlatRow::add(std::string_view key, const nlohmann::json& value) {
  using V = nlohmann::json::value_t;
  switch (value.type()) {
    case V::null:
      return add_null(key);
    case V::boolean:
      return add_bool(key, value.get<bool>());
    case V::number_integer:
      return add_int(key, value.get<std::int64_t>());
    case V::number_unsigned:
      return add_uint(key, value.get<std::uint64_t>());
    case V::number_float:
      return add_float(key, value.get<double>());
    case V::string:
      return add_text(key, value.get_ref<const std::string&>());
    default:
      add(key, nlohmann::json(value));
  }
}

void FlatRow::add(std::string_view key, nlohmann::json&& value) {
  // The two overloads call each other. Binary values count as primitive in the JSON library but
  // have no case in the switch above, so without the second test they would bounce between the two
  // without end.
  if (value.is_primitive() && !value.is_binary()) return add(key, std::as_const(value));
  // The field holds only an index into nested_. It is taken before the push, when the size is
  // still the position the new value will get.
  put_size_at(put_head(key, static_cast<char>(Type::Json), sizeof(std::uint32_t)), nested_.size());
  nested_.push_back(std::move(value));
}

// Decodes the field that starts at pos and returns where the next one starts. A field is a
// four-byte key size, the key, a tag byte and a payload: an Int under a one-byte key takes 4 + 1 +
// 1 + 8 = 14 bytes, so reading at 0 returns 14. pos must be the start of a field. Only the member
// that belongs to out.type is set, and others may hold values from an earlier read. The key, text
// and json point into the row and last only as long as its storage is unchanged.
std::size_t FlatRow::read(std::size_t pos, Field& out) const {
  const char* p = bytes_.data();
  const auto size_at = [p](std::size_t at) {
    std::uint32_t v;
    // Copied out, because numbers in the packed bytes need not be aligned.
    std::memcpy(&v, p + at, sizeof v);
    return static_cast<std::size_t>(v);
  };
  const std::size_t key_size = size_at(pos);
  pos += sizeof(std::uint32_t);
  out.key = std::string_view(p + pos, key_size);
  pos += key_size;
  const char tag = p[pos++];
  // These two tags mark a text that lies in the shared block: the payload is an offset and a
  // length, eight bytes in all. Readers get the ordinary Text or JsonText type and need not know
  // where the bytes are.
  if (tag == TEXT_PART || tag == JSON_TEXT_PART) {
    out.type = tag == TEXT_PART ? Type::Text : Type::JsonText;
    const std::size_t offset = size_at(pos);
    const std::size_t n = size_at(pos + sizeof(std::uint32_t));
    out.text = shared_.view().substr(offset, n);
    return pos + 2 * sizeof(std::uint32_t);
  }
  out.type = static_cast<Type>(tag);
  switch (out.type) {
    case Type::Null:
      break;
    case Type::Bool:
      out.boolean = p[pos++] != 0;
      break;
    case Type::Int:
      std::memcpy(&out.int_value, p + pos, sizeof out.int_value);
      pos += sizeof out.int_value;
      break;
    case Type::UInt:
      std::memcpy(&out.uint_value, p + pos, sizeof out.uint_value);
      pos += sizeof out.uint_value;
      break;
    case Type::Float:
      std::memcpy(&out.float_value, p + pos, sizeof out.float_value);
      pos += sizeof out.float_value;
      break;
    case Type::Text:
    case Type::JsonText: {
      const std::size_t n = size_at(pos);
      pos += sizeof(std::uint32_t);
      out.text = std::string_view(p + pos, n);
      pos += n;
      break;
    }
    case Type::Json:
      out.json = &nested_[size_at(pos)];
      pos += sizeof(std::uint32_t);
      break;
  }
  return pos;
}

std::optional<FlatRow::Field> FlatRow::find(std::string_view key) const {
  std::optional<Field> found;
  for_each([&](const Field& f) {
    // The first field with the key wins; the visit goes on over the rest without effect.
    if (!found && f.key == key) found = f;
  });
  return found;
}

nlohmann::json FlatRow::to_json(const Field& f) {
  switch (f.type) {
    case Type::Bool:
      return f.boolean;
    case Type::Int:
      return f.int_value;
    case Type::UInt:
      return f.uint_value;
    case Type::Float:
      return f.float_value;
    case Type::Text:
      return std::string(f.text);
    case Type::Json:
      return *f.json;
    case Type::JsonText:
      // With exceptions off, text that does not parse gives a discarded value instead of a throw.
      return nlohmann::json::parse(f.text, nullptr, false);
    case Type::Null:
      break;
  }
  return nullptr;
}

// Collects the fields that start in [from, to). Sizes vary, so field borders are found only by
// walking from the first byte. On a repeated key emplace keeps the earlier value.
nlohmann::json::object_t FlatRow::part_json(std::size_t from, std::size_t to) const {
  nlohmann::json::object_t out;
  std::size_t pos = 0;
  Field field;
  while (pos < bytes_.size()) {
    const std::size_t at = pos;
    pos = read(pos, field);
    if (at >= from && at < to) out.emplace(std::string(field.key), to_json(field));
  }
  return out;
}

namespace {

// Only a string adds its own length to the row's bytes; an array or object leaves just an index
// there, so it counts as 0 like a number.
std::size_t text_size(const nlohmann::json& value) {
  return value.is_string() ? value.get_ref<const std::string&>().size() : 0;
}

// Calls f(key, value) for the extras joined with the client fields, in byte order of the keys;
// on a shared key the client field's value is given and the extra's skipped.
template <typename F>
void merged_extras(const ExtraMap& extra, const ExtraMap& client, F&& f) {
  auto e = extra.begin();
  auto c = client.begin();
  while (e != extra.end() || c != client.end()) {
    if (c == client.end() || (e != extra.end() && e->first < c->first)) {
      f(e->first, e->second);
      ++e;
    } else {
      // Equal keys land here, since the branch above needs a strictly smaller one. Extras a=1, b=2
      // with client fields b=3, c=4 come out as a=1, b=3, c=4. Both maps must iterate in the same
      // key order for this.
      if (e != extra.end() && e->first == c->first) ++e;
      f(c->first, c->second);
      ++c;
    }
  }
}

const ExtraMap& no_client_fields() {
  // The sink thread reads it while the process exits.
  static const veltrane::base::NoDestructor<ExtraMap> none;
  return *none;
}

}  // namespace

RowEntry make_log_row(std::uint8_t level, std::string_view subsystem, std::string_view file,
                      std::uint32_t line, std::string_view message, std::string_view kind,
                      const ExtraMap& extra, const ExtraMap& client) {
  namespace record = veltrane::base::log_record;
  // Read once, so that the time text and the recorded number describe the same instant.
  const auto now = std::chrono::system_clock::now();
  const std::string ts = layout::time_text(now);
  const char lvl = level_letter(level_from_u8(level));
  RowEntry row;
  row.level = level;
  FlatRow& f = row.flat;
  // Sized up front, so a row too long for the inline bytes takes one allocation.
  std::size_t bytes = FlatRow::field_size(record::SOURCE_FILE.size(), file.size()) +
                      FlatRow::field_size(record::KIND.size(), kind.size()) +
                      FlatRow::field_size(record::SOURCE_LINE.size(), 0) +
                      FlatRow::field_size(record::LEVEL.size(), 1) +
                      FlatRow::field_size(record::MESSAGE.size(), message.size()) +
                      FlatRow::field_size(record::RECORDED_AT.size(), 0) +
                      FlatRow::field_size(record::SUBSYSTEM.size(), subsystem.size()) +
                      FlatRow::field_size(record::TIME_OF_DAY.size(), ts.size());
  // A key in both maps is counted twice though it is written once, so the sum can only be too
  // large for it.
  for (const ExtraMap* m : {&extra, &client})
    for (const auto& [key, value] : *m) bytes += FlatRow::field_size(key.size(), text_size(value));
  f.reserve(bytes);
  // In byte order of the keys, like the extras, so the builder matches both in one pass each.
  f.add_text(record::SOURCE_FILE, file);
  f.add_text(record::KIND, kind);
  f.add_uint(record::SOURCE_LINE, line);
  f.add_text(record::LEVEL, std::string_view(&lvl, 1));
  f.add_text(record::MESSAGE, message);
  f.add_int(
      record::RECORDED_AT,
      static_cast<std::int64_t>(
          std::chrono::duration_cast<record::RecordedAtUnit>(now.time_since_epoch()).count()));
  f.add_text(record::SUBSYSTEM, subsystem);
  f.add_text(record::TIME_OF_DAY, ts);
  f.start_extras();
  // Runs after the fixed fields, so in a lookup by key, where the first match wins, a fixed field
  // comes before an extra of the same name.
  merged_extras(extra, client,
                [&f](std::string_view key, const nlohmann::json& value) { f.add(key, value); });
  return row;
}

RowEntry make_log_row(std::uint8_t level, std::string_view subsystem, std::string_view file,
                      std::uint32_t line, std::string_view message, std::string_view kind,
                      const ExtraMap& extra) {
  return make_log_row(level, subsystem, file, line, message, kind, extra, no_client_fields());
}

void push_log(std::uint8_t level, std::string_view subsystem, std::string_view file,
              std::uint32_t line, std::string_view message, std::string_view kind,
              const ExtraMap& extra, const ExtraMap& client) noexcept {
  // Points at the share the process keeps, so logging threads use the sink without touching its
  // reference count.
  const std::shared_ptr<LogRowSink>* owner = g_sink.load(std::memory_order_acquire);
  if (owner == nullptr) return;
  LogRowSink* sink = owner->get();
  // Tested before the row is built, to spare that work. The sink may still stop between here and
  // the push, so push can be called on a stopped sink.
  if (sink->stopped()) return;
  try {
    sink->push(make_log_row(level, subsystem, file, line, message, kind, extra, client));
  } catch (...) {
    // The hand-off reports nothing back; a row that cannot be built is dropped.
  }
}

// For callers without client fields: the shared empty map lets the merge pass the extras through
// alone.
void push_log(std::uint8_t level, std::string_view subsystem, std::string_view file,
              std::uint32_t line, std::string_view message, std::string_view kind,
              const ExtraMap& extra) noexcept {
  push_log(level, subsystem, file, line, message, kind, extra, no_client_fields());
}

}  // namespace quennet::ingest
