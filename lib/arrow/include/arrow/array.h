// Array data in the Arrow columnar layout: per type a fixed list of buffers plus child arrays.
//   Boolean, fixed width:  [validity, values]
//   Utf8, Binary:          [validity, int32 offsets (length + 1), data]
//   List, Map:             [validity, int32 offsets (length + 1)], one child (Map: the entries
//   struct) Struct:                [validity], one child per field
// A validity buffer may be absent (nullptr) when the array has no nulls.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "arrow/result.h"
#include "arrow/type.h"

namespace veltrane::arrow {

// An immutable run of bytes that keeps its owner alive (its own vector, or a larger block such
// as a whole IPC message body that several buffers share).
class Buffer {
 public:
  Buffer(const std::uint8_t* data, std::int64_t size, std::shared_ptr<const void> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}
  static std::shared_ptr<const Buffer> from_vector(std::vector<std::uint8_t> bytes);

  const std::uint8_t* data() const { return data_; }
  std::int64_t size() const { return size_; }
  std::span<const std::uint8_t> span() const { return {data_, static_cast<std::size_t>(size_)}; }

 private:
  const std::uint8_t* data_;
  std::int64_t size_;
  std::shared_ptr<const void> owner_;
};
using BufferPtr = std::shared_ptr<const Buffer>;

struct ArrayData;
using ArrayDataPtr = std::shared_ptr<const ArrayData>;

struct ArrayData {
  DataTypePtr type;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<BufferPtr> buffers;
  std::vector<ArrayDataPtr> children;

  bool is_valid(std::int64_t i) const {
    const auto& v = buffers[0];
    return !v || ((v->data()[i >> 3] >> (i & 7)) & 1);
  }
  bool is_null(std::int64_t i) const { return !is_valid(i); }

  // Fixed-width values (Int*, UInt*, Float*, Timestamp as int64).
  template <typename T>
  T value(std::int64_t i) const {
    T out;
    std::memcpy(&out, buffers[1]->data() + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
    return out;
  }
  bool bool_value(std::int64_t i) const { return (buffers[1]->data()[i >> 3] >> (i & 7)) & 1; }
  // Utf8, Binary, List and Map offsets.
  std::int32_t offset(std::int64_t i) const { return value_at<std::int32_t>(1, i); }
  std::string_view string_value(std::int64_t i) const {
    auto begin = offset(i);
    return {reinterpret_cast<const char*>(buffers[2]->data()) + begin,
            static_cast<std::size_t>(offset(i + 1) - begin)};
  }

 private:
  template <typename T>
  T value_at(std::size_t buffer, std::int64_t i) const {
    T out;
    std::memcpy(&out, buffers[buffer]->data() + i * static_cast<std::int64_t>(sizeof(T)),
                sizeof(T));
    return out;
  }
};

// How many buffers an array of this type has, or -1 for a type without arrays.
int buffer_count(const DataType& type);

// An array of `length` entries that are all null, for any type with arrays.
Result<ArrayDataPtr> make_null_array(const DataTypePtr& type, std::int64_t length);
inline Result<ArrayDataPtr> make_empty_array(const DataTypePtr& type) {
  return make_null_array(type, 0);
}

// Full structural check of an array against its type: buffer count and sizes, null counts equal
// to the validity bitmap, offsets that start in range, never decrease and end inside the data
// or child, UTF-8 of Utf8 data, child lengths. Data from outside must pass this before use.
Status validate_full(const ArrayData& array);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace veltrane::arrow
