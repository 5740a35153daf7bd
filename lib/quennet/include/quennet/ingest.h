// The hand-off of log records to the ingestion (Arrow) sink. The ingestion library installs its
// log sink here once it has started; until then enabled() is false and records are not kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quennet/block_pool.h"
#include "quennet/extra_map.h"

namespace quennet::ingest {

// A log row as one buffer of typed fields (key, type, value, one after another), so a record
// costs its caller one allocation and the sink's thread frees one block, not a map of nodes.
// The record's own columns come first, then its extras; as with the JSON form, the first value
// given for a key wins. Arrays and objects, rare in log records, are kept beside the buffer as
// JSON.
// A value may also be given as its compact JSON text (JsonText), which the reader of the row
// parses: a row can then carry a nested value cut from a text already written, without building
// it again as a tree on the thread that makes the row. Such a field is matched by its key only.
class FlatRow {
 public:
  enum class Type : std::uint8_t { Null, Bool, Int, UInt, Float, Text, Json, JsonText };
  // One field as read back; the views and the pointer last as long as the row, unchanged.
  // Small, since the builder keeps one per column for every row: the value sits in the member
  // its type names.
  struct Field {
    std::string_view key;
    Type type = Type::Null;
    union {
      bool boolean;
      std::int64_t int_value;
      std::uint64_t uint_value;
      double float_value = 0;
    };
    union {
      std::string_view text{};
      const nlohmann::json* json;
    };
  };

  bool empty() const noexcept { return bytes_.empty(); }
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
  // The bytes a field of this key and text takes (numbers and flags fit in the text's place).
  static constexpr std::size_t field_size(std::size_t key, std::size_t text) {
    return 2 * sizeof(std::uint32_t) + 1 + key + (text > 8 ? text : 8);
  }

  void add_null(std::string_view key) { put_head(key, static_cast<char>(Type::Null), 0); }
  void add_bool(std::string_view key, bool v) {
    char* p = put_head(key, static_cast<char>(Type::Bool), 1);
    *p = v ? 1 : 0;
  }
  void add_int(std::string_view key, std::int64_t v) { put_number(key, Type::Int, v); }
  void add_uint(std::string_view key, std::uint64_t v) { put_number(key, Type::UInt, v); }
  void add_float(std::string_view key, double v) { put_number(key, Type::Float, v); }
  void add_text(std::string_view key, std::string_view text) {
    put_sized(key, static_cast<char>(Type::Text), text);
  }
  // `json` must be one complete JSON value in compact form, as the JSON library writes it.
  void add_json_text(std::string_view key, std::string_view json) {
    put_sized(key, static_cast<char>(Type::JsonText), json);
  }
  // A text, or a compact JSON text as above, that is the part [offset, offset + size) of the text
  // the row shares (share() first): the row keeps the share instead of a copy, and reads the
  // field back as a Text or JsonText of its own.
  void share(SharedText text) noexcept { shared_ = std::move(text); }
  const SharedText& shared() const noexcept { return shared_; }
  void add_text_part(std::string_view key, std::size_t offset, std::size_t size) {
    put_part(key, TEXT_PART, offset, size);
  }
  void add_json_text_part(std::string_view key, std::size_t offset, std::size_t size) {
    put_part(key, JSON_TEXT_PART, offset, size);
  }
  // Scalars go into the buffer by their JSON type; arrays and objects beside it.
  void add(std::string_view key, const nlohmann::json& value);
  void add(std::string_view key, nlohmann::json&& value);
  // Marks where the record's own columns end and its extras begin.
  void start_extras() noexcept { extras_at_ = bytes_.size(); }

  // Calls f(const Field&) for every field in the order they were added.
  template <typename F>
  void for_each(F&& f) const {
    std::size_t pos = 0;
    Field field;
    while (pos < bytes_.size()) {
      pos = read(pos, field);
      f(field);
    }
  }
  std::optional<Field> find(std::string_view key) const;

  // The JSON forms of the two parts, for tests and diagnostics.
  nlohmann::json::object_t columns_json() const { return part_json(0, extras_at_); }
  nlohmann::json::object_t extras_json() const { return part_json(extras_at_, bytes_.size()); }
  static nlohmann::json to_json(const Field& field);

 private:
  // The field bytes: inline up to INLINE (a typical record with the desktop's client fields
  // fits), so a queued row needs no allocation at all; a longer one takes one block.
  class Bytes {
   public:
    static constexpr std::size_t INLINE = 512;
    Bytes() noexcept = default;
    Bytes(const Bytes& other) { append(other.data_, other.size_); }
    Bytes(Bytes&& other) noexcept { take(other); }
    Bytes& operator=(const Bytes& other) {
      if (this != &other) {
        size_ = 0;
        append(other.data_, other.size_);
      }
      return *this;
    }
    Bytes& operator=(Bytes&& other) noexcept {
      if (this != &other) {
        release();
        take(other);
      }
      return *this;
    }
    ~Bytes() { release(); }

    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void reserve(std::size_t n) {
      if (n <= capacity_) return;
      // A row is made on one thread and freed on another: its block is recycled.
      const block_pool::Block fresh = block_pool::take(n);
      std::memcpy(fresh.data, data_, size_);
      release_heap();
      data_ = fresh.data;
      capacity_ = fresh.capacity;
    }
    void append(const void* bytes, std::size_t n) {
      char* p = extend(n);
      if (n != 0) std::memcpy(p, bytes, n);
    }
    // Room for `n` more bytes, counted as used: the caller fills them.
    char* extend(std::size_t n) {
      if (size_ + n > capacity_) reserve(std::max(size_ + n, capacity_ * 2));
      char* p = data_ + size_;
      size_ += n;
      return p;
    }

   private:
    void release_heap() noexcept {
      if (data_ != inline_) block_pool::give({data_, capacity_});
    }
    void release() noexcept {
      release_heap();
      data_ = inline_;
      capacity_ = INLINE;
      size_ = 0;
    }
    // Takes over other's bytes (copying only the ones in use), leaving it empty.
    void take(Bytes& other) noexcept {
      if (other.data_ != other.inline_) {
        data_ = std::exchange(other.data_, other.inline_);
        capacity_ = std::exchange(other.capacity_, INLINE);
      } else {
        std::memcpy(inline_, other.inline_, other.size_);
      }
      size_ = std::exchange(other.size_, 0);
    }

    char* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = INLINE;
    char inline_[INLINE];
  };

  // The tags of parts of the shared text, beside the Type values a field reads back as.
  static constexpr char TEXT_PART = 0x40;
  static constexpr char JSON_TEXT_PART = 0x41;
  void put_part(std::string_view key, char tag, std::size_t offset, std::size_t size) {
    char* p = put_head(key, tag, 2 * sizeof(std::uint32_t));
    put_size_at(p, offset);
    put_size_at(p + sizeof(std::uint32_t), size);
  }
  static void put_size_at(char* p, std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    std::memcpy(p, &v, sizeof v);
  }
  // A field's key and tag, with room for `value` bytes after them, in one step: the place for
  // the value.
  char* put_head(std::string_view key, char tag, std::size_t value) {
    char* p = bytes_.extend(sizeof(std::uint32_t) + key.size() + 1 + value);
    put_size_at(p, key.size());
    p += sizeof(std::uint32_t);
    if (!key.empty()) std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p = tag;
    return p + 1;
  }
  void put_sized(std::string_view key, char tag, std::string_view value) {
    char* p = put_head(key, tag, sizeof(std::uint32_t) + value.size());
    put_size_at(p, value.size());
    if (!value.empty()) std::memcpy(p + sizeof(std::uint32_t), value.data(), value.size());
  }
  template <typename T>
  void put_number(std::string_view key, Type type, T v) {
    std::memcpy(put_head(key, static_cast<char>(type), sizeof v), &v, sizeof v);
  }
  std::size_t read(std::size_t pos, Field& out) const;
  nlohmann::json::object_t part_json(std::size_t from, std::size_t to) const;

  Bytes bytes_;
  SharedText shared_;
  std::vector<nlohmann::json> nested_;
  std::size_t extras_at_ = 0;
};

// One queued row: a log record's flat fields, or the JSON maps of any other row. The builder
// offers `flat` first, then `columns`, then each of `maps` in order.
struct RowEntry {
  FlatRow flat;
  nlohmann::json::object_t columns;
  std::vector<nlohmann::json::object_t> maps;
  std::uint8_t level = 2;
};

// What the ingestion library's log sink offers the logging library. push must never wait: the
// sink drops the row when it is stopped, full or filtered by level.
class LogRowSink {
 public:
  virtual ~LogRowSink() = default;
  virtual void push(RowEntry row) noexcept = 0;
  virtual bool stopped() const noexcept = 0;
};

// Installs the process-wide log sink; only the first call wins (later ones return false and keep
// nothing). The sink lives for the rest of the process.
bool install_log_sink(std::shared_ptr<LogRowSink> sink) noexcept;

// True once a log sink has been installed, also after it has stopped. Takes no lock.
bool enabled() noexcept;

// Builds one row and hands it to the installed sink; without a sink, or with a stopped one,
// nothing is kept. The extras are read, not kept: the row holds its own copy of their values.
// `client`, the process's client fields, joins the extras: a client field replaces an extra of
// the same key.
void push_log(std::uint8_t level, std::string_view subsystem, std::string_view file,
              std::uint32_t line, std::string_view message, std::string_view kind,
              const ExtraMap& extra) noexcept;
void push_log(std::uint8_t level, std::string_view subsystem, std::string_view file,
              std::uint32_t line, std::string_view message, std::string_view kind,
              const ExtraMap& extra, const ExtraMap& client) noexcept;

// The row push_log builds, exposed for the sink's own tests.
RowEntry make_log_row(std::uint8_t level, std::string_view subsystem, std::string_view file,
                      std::uint32_t line, std::string_view message, std::string_view kind,
                      const ExtraMap& extra);
RowEntry make_log_row(std::uint8_t level, std::string_view subsystem, std::string_view file,
                      std::uint32_t line, std::string_view message, std::string_view kind,
                      const ExtraMap& extra, const ExtraMap& client);

}  // namespace quennet::ingest
