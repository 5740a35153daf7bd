// Builders append values one entry at a time and finish into immutable array data. finish()
// empties the builder, which is then ready for the next array of the same type.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "arrow/array.h"

namespace veltrane::arrow {

class ArrayBuilder {
 public:
  explicit ArrayBuilder(DataTypePtr type) : type_(std::move(type)) {}
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  const DataTypePtr& type() const { return type_; }
  std::int64_t length() const { return length_; }
  std::int64_t null_count() const { return null_count_; }

  // A null entry. Struct builders also append a null to every child, so lengths stay equal.
  virtual void append_null() = 0;
  virtual Result<ArrayDataPtr> finish() = 0;

  template <typename B>
  B& as() {
    return static_cast<B&>(*this);
  }

 protected:
  void append_validity(bool valid);
  // The validity buffer (nullptr when nothing was null); resets length and null count.
  BufferPtr take_validity();
  // Array data of the builder's type, length and nulls over [validity, rest...]; resets them.
  std::shared_ptr<ArrayData> take_data(std::vector<BufferPtr> rest);
  // Starts a list or map entry at `child_length`.
  void open_entry(std::vector<std::int32_t>& offsets, std::int64_t child_length, bool valid);

  DataTypePtr type_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;

 private:
  std::vector<std::uint8_t> validity_;  // materialised at the first null
};

// Int8..Int64, UInt8..UInt64, Float32, Float64 and Timestamp (int64 counts of its unit).
template <typename T>
class FixedWidthBuilder final : public ArrayBuilder {
 public:
  explicit FixedWidthBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}
  void append(T v) {
    values_.push_back(v);
    append_validity(true);
  }
  void append_null() override {
    values_.push_back(T{});
    append_validity(false);
  }
  void reserve(std::int64_t n) { values_.reserve(values_.size() + n); }
  Result<ArrayDataPtr> finish() override;

 private:
  std::vector<T> values_;
};

using Int8Builder = FixedWidthBuilder<std::int8_t>;
using Int16Builder = FixedWidthBuilder<std::int16_t>;
using Int32Builder = FixedWidthBuilder<std::int32_t>;
using Int64Builder = FixedWidthBuilder<std::int64_t>;
using UInt8Builder = FixedWidthBuilder<std::uint8_t>;
using UInt16Builder = FixedWidthBuilder<std::uint16_t>;
using UInt32Builder = FixedWidthBuilder<std::uint32_t>;
using UInt64Builder = FixedWidthBuilder<std::uint64_t>;
using Float32Builder = FixedWidthBuilder<float>;
using Float64Builder = FixedWidthBuilder<double>;
using TimestampBuilder = FixedWidthBuilder<std::int64_t>;

class BooleanBuilder final : public ArrayBuilder {
 public:
  BooleanBuilder() : ArrayBuilder(arrow::boolean()) {}
  void append(bool v);
  void append_null() override;
  Result<ArrayDataPtr> finish() override;

 private:
  std::vector<std::uint8_t> bits_;
};

// Utf8 (finish checks the text is UTF-8) and Binary.
class StringBuilder final : public ArrayBuilder {
 public:
  explicit StringBuilder(DataTypePtr type = arrow::utf8()) : ArrayBuilder(std::move(type)) {
    offsets_.push_back(0);
  }
  void append(std::string_view v);
  void append_null() override;
  void reserve(std::int64_t n, std::int64_t bytes) {
    offsets_.reserve(offsets_.size() + n);
    data_.reserve(data_.size() + bytes);
  }
  Result<ArrayDataPtr> finish() override;

 private:
  std::vector<std::int32_t> offsets_;
  std::vector<std::uint8_t> data_;
};

// append() opens a valid entry; the values appended to child() afterwards belong to it.
class ListBuilder final : public ArrayBuilder {
 public:
  ListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> child);
  void append();
  void append_null() override;
  ArrayBuilder& child() { return *child_; }
  Result<ArrayDataPtr> finish() override;

 private:
  std::vector<std::int32_t> offsets_;
  std::unique_ptr<ArrayBuilder> child_;
};

// append() opens a valid entry; then append one value to every child.
class StructBuilder final : public ArrayBuilder {
 public:
  StructBuilder(DataTypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> children);
  void append();
  void append_null() override;
  std::size_t num_children() const { return children_.size(); }
  ArrayBuilder& child(std::size_t i) { return *children_[i]; }
  Result<ArrayDataPtr> finish() override;

 private:
  std::vector<std::unique_ptr<ArrayBuilder>> children_;
};

// append() opens a valid entry; then append pairs, one key and one item each.
class MapBuilder final : public ArrayBuilder {
 public:
  MapBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> keys,
             std::unique_ptr<ArrayBuilder> items);
  void append();
  void append_null() override;
  ArrayBuilder& key_builder() { return *keys_; }
  ArrayBuilder& item_builder() { return *items_; }
  Result<ArrayDataPtr> finish() override;

 private:
  std::vector<std::int32_t> offsets_;
  std::unique_ptr<ArrayBuilder> keys_;
  std::unique_ptr<ArrayBuilder> items_;
};

// A builder for any type that has arrays (nested types get builders for their children).
Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataTypePtr& type);

}  // namespace veltrane::arrow
