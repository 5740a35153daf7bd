/*
 * Collects values one at a time and turns them into ArrayData. Every builder keeps its own values
 * or offsets and leaves the length, null count and validity bitmap to ArrayBuilder, whose
 * append_validity must run once per entry. finish() hands the collected buffers over and resets
 * the builder for reuse, on failure as well as success. Nested builders own their child builders:
 * the caller opens an entry on the parent and then appends that entry's values to the children.
 * make_builder creates the whole tree from a type.
 */
#include "arrow/builder.h"

#include <limits>
#include <string>

#include "base/try.h"

namespace veltrane::arrow {

namespace {

constexpr std::int64_t MAX_OFFSET = std::numeric_limits<std::int32_t>::max();

// Copies the values into bytes in the machine's own byte order and empties the vector. The memcpy
// is skipped for an empty vector, whose data() may be null.
template <typename T>
BufferPtr to_buffer(std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  values.clear();
  return Buffer::from_vector(std::move(bytes));
}

// Byte vectors pick this overload over the template, so they are moved and not copied. The
// assignment afterwards gives the moved-from vector a definite empty state for the next round.
BufferPtr to_buffer(std::vector<std::uint8_t>& bytes) {
  auto b = Buffer::from_vector(std::move(bytes));
  bytes = {};
  return b;
}

// Grows by one byte at most, so bits must be written in order. For i = 8 with one byte present, a
// zero byte is added and its bit 0 is used. A false value only makes room, since new bytes start
// as zero.
void set_bit(std::vector<std::uint8_t>& bits, std::int64_t i, bool v) {
  if (static_cast<std::size_t>(i >> 3) >= bits.size()) bits.push_back(0);
  if (v) bits[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
}

}  // namespace

// Length and null count are read first because take_validity resets both. Nested builders attach
// the children to the result themselves.
std::shared_ptr<ArrayData> ArrayBuilder::take_data(std::vector<BufferPtr> rest) {
  auto data = std::make_shared<ArrayData>();
  data->type = type_;
  data->length = length_;
  data->null_count = null_count_;
  data->buffers.reserve(rest.size() + 1);
  data->buffers.push_back(take_validity());
  for (auto& b : rest) data->buffers.push_back(std::move(b));
  return data;
}

// Records where the entry starts in the child, so it must run before the entry's values are
// appended. The end is the next entry's start, or the offset finish() adds. For [a, b], null, [c]
// the starts are 0, 2, 2 and finish() adds 3.
void ArrayBuilder::open_entry(std::vector<std::int32_t>& offsets, std::int64_t child_length,
                              bool valid) {
  // An overflowing start is caught when the builder finishes.
  offsets.push_back(static_cast<std::int32_t>(std::min(child_length, MAX_OFFSET + 1)));
  append_validity(valid);
}

// No bitmap exists until the first null arrives, so a column without nulls never allocates one.
void ArrayBuilder::append_validity(bool valid) {
  // Sizes the bitmap for the entries so far plus this one: with length_ = 8 it takes (8 + 8) / 8 =
  // 2 bytes. Bits 0 to 7 are then set, and the new bit stays clear.
  if (!valid && validity_.empty()) {
    // First null: everything before it was valid.
    validity_.assign(static_cast<std::size_t>((length_ + 8) / 8), 0);
    for (std::int64_t i = 0; i < length_; ++i)
      validity_[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
  }
  if (!validity_.empty()) set_bit(validity_, length_, valid);
  if (!valid) ++null_count_;
  ++length_;
}

// Returns null when there were no nulls, which readers take as all valid. This is also where the
// shared counters go back to zero, so anything that needs length_ must read it earlier.
BufferPtr ArrayBuilder::take_validity() {
  BufferPtr out = null_count_ ? to_buffer(validity_) : nullptr;
  validity_.clear();
  length_ = 0;
  null_count_ = 0;
  return out;
}

template <typename T>
Result<ArrayDataPtr> FixedWidthBuilder<T>::finish() {
  auto data = take_data({to_buffer(values_)});
  return data;
}

// finish() is defined in this source file, so each element type needs an explicit instantiation
// here for other source files to link against it.
template class FixedWidthBuilder<std::int8_t>;
template class FixedWidthBuilder<std::int16_t>;
template class FixedWidthBuilder<std::int32_t>;
template class FixedWidthBuilder<std::int64_t>;
template class FixedWidthBuilder<std::uint8_t>;
template class FixedWidthBuilder<std::uint16_t>;
template class FixedWidthBuilder<std::uint32_t>;
template class FixedWidthBuilder<std::uint64_t>;
template class FixedWidthBuilder<float>;
template class FixedWidthBuilder<double>;

// The value bit goes in first, because append_validity advances length_, which is the index both
// bitmaps use.
void BooleanBuilder::append(bool v) {
  set_bit(bits_, length_, v);
  append_validity(true);
}

void BooleanBuilder::append_null() {
  // A null still takes a value bit, which keeps later values in step with the validity bitmap.
  set_bit(bits_, length_, false);
  append_validity(false);
}

Result<ArrayDataPtr> BooleanBuilder::finish() { return take_data({to_buffer(bits_)}); }

void StringBuilder::append(std::string_view v) {
  data_.insert(data_.end(), v.begin(), v.end());
  // Strings record the end of each value, after a leading 0 that must already be there: "ab",
  // null, "c" gives 0, 2, 2, 3. A size beyond the 32-bit range is capped before narrowing, and
  // finish() then rejects the array.
  offsets_.push_back(
      static_cast<std::int32_t>(std::min<std::size_t>(data_.size(), MAX_OFFSET + 1)));
  append_validity(true);
}

void StringBuilder::append_null() {
  // Repeats the last end, so the null has zero length. back() relies on offsets_ never being
  // empty.
  offsets_.push_back(offsets_.back());
  append_validity(false);
}

Result<ArrayDataPtr> StringBuilder::finish() {
  // Both checks must look at data_ before to_buffer empties it.
  bool too_big = static_cast<std::int64_t>(data_.size()) > MAX_OFFSET;
  bool bad_text = !too_big && type_->id() == TypeId::Utf8 && !is_valid_utf8(data_);
  auto data = take_data({to_buffer(offsets_), to_buffer(data_)});
  // Puts back the leading 0 that append and append_null build on. It comes before the error
  // returns, so a failed finish also leaves a usable builder.
  offsets_.push_back(0);
  if (too_big) return fail("string array data exceeds 2 GiB");
  if (bad_text) return fail("invalid UTF-8 in string array");
  return data;
}

ListBuilder::ListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> child)
    : ArrayBuilder(std::move(type)), child_(std::move(child)) {}

void ListBuilder::append() { open_entry(offsets_, child_->length(), true); }

void ListBuilder::append_null() { open_entry(offsets_, child_->length(), false); }

Result<ArrayDataPtr> ListBuilder::finish() {
  // Taken before the child finishes, which sets its length back to zero.
  bool too_big = child_->length() > MAX_OFFSET;
  // The closing offset, which ends the last entry; with no entries it is the single offset 0.
  offsets_.push_back(static_cast<std::int32_t>(std::min(child_->length(), MAX_OFFSET)));
  auto child = child_->finish();
  auto data = take_data({to_buffer(offsets_)});
  // The child error is returned only now, after take_data has reset this builder as well.
  if (!child) return std::unexpected(child.error());
  if (too_big) return fail("list child exceeds 2^31 values");
  data->children = {std::move(*child)};
  return data;
}

StructBuilder::StructBuilder(DataTypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> children)
    : ArrayBuilder(std::move(type)), children_(std::move(children)) {}

void StructBuilder::append() { append_validity(true); }

void StructBuilder::append_null() {
  // Each child gets a placeholder, since finish() requires every child to be as long as the
  // struct.
  for (auto& c : children_) c->append_null();
  append_validity(false);
}

Result<ArrayDataPtr> StructBuilder::finish() {
  const std::int64_t length = length_;
  std::optional<Error> error;
  std::vector<ArrayDataPtr> children;
  // Goes on after an error so that every child is reset. Only the first error is kept and
  // reported.
  for (auto& c : children_) {
    if (c->length() != length && !error) {
      error = Error{"struct child has " + std::to_string(c->length()) + " values for " +
                    std::to_string(length) + " entries"};
    }
    auto child = c->finish();
    if (!child) {
      if (!error) error = child.error();
      continue;
    }
    children.push_back(std::move(*child));
  }
  auto data = take_data({});
  data->children = std::move(children);
  if (error) return std::unexpected(*error);
  return data;
}

MapBuilder::MapBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> keys,
                       std::unique_ptr<ArrayBuilder> items)
    : ArrayBuilder(std::move(type)), keys_(std::move(keys)), items_(std::move(items)) {}

void MapBuilder::append() { open_entry(offsets_, keys_->length(), true); }

void MapBuilder::append_null() { open_entry(offsets_, keys_->length(), false); }

Result<ArrayDataPtr> MapBuilder::finish() {
  // The pair count and key nulls must be read before the child builders finish and clear them.
  std::int64_t pairs = keys_->length();
  std::optional<Error> error;
  if (items_->length() != pairs) error = Error{"map has different numbers of keys and items"};
  if (keys_->null_count() != 0 && !error) error = Error{"map key is null"};
  if (pairs > MAX_OFFSET && !error) error = Error{"map exceeds 2^31 entries"};
  offsets_.push_back(static_cast<std::int32_t>(std::min(pairs, MAX_OFFSET)));
  auto keys = keys_->finish();
  auto items = items_->finish();
  auto data = take_data({to_buffer(offsets_)});
  if (!keys && !error) error = keys.error();
  if (!items && !error) error = items.error();
  if (error) return std::unexpected(*error);
  // The entries struct has no builder of its own. It is put together here from the key and item
  // arrays, with a null validity slot to satisfy the one buffer a struct must have.
  auto entries = std::make_shared<ArrayData>();
  entries->type = type_->field(0)->type();
  entries->length = pairs;
  entries->buffers = {nullptr};
  entries->children = {std::move(*keys), std::move(*items)};
  data->children = {std::move(entries)};
  return data;
}

// Recurses into child types and stops at the first one that has no builder, returning its error.
Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataTypePtr& type) {
  switch (type->id()) {
    case TypeId::Boolean:
      return std::make_unique<BooleanBuilder>();
    case TypeId::Int8:
      return std::make_unique<Int8Builder>(type);
    case TypeId::Int16:
      return std::make_unique<Int16Builder>(type);
    case TypeId::Int32:
      return std::make_unique<Int32Builder>(type);
    case TypeId::Int64:
      return std::make_unique<Int64Builder>(type);
    case TypeId::UInt8:
      return std::make_unique<UInt8Builder>(type);
    case TypeId::UInt16:
      return std::make_unique<UInt16Builder>(type);
    case TypeId::UInt32:
      return std::make_unique<UInt32Builder>(type);
    case TypeId::UInt64:
      return std::make_unique<UInt64Builder>(type);
    case TypeId::Float32:
      return std::make_unique<Float32Builder>(type);
    case TypeId::Float64:
      return std::make_unique<Float64Builder>(type);
    case TypeId::Timestamp:
      return std::make_unique<TimestampBuilder>(type);
    case TypeId::Utf8:
    case TypeId::Binary:
      return std::make_unique<StringBuilder>(type);
    case TypeId::List: {
      ASSIGN_OR_RETURN(auto child, make_builder(type->field(0)->type()));
      return std::make_unique<ListBuilder>(type, std::move(child));
    }
    case TypeId::Struct: {
      std::vector<std::unique_ptr<ArrayBuilder>> children;
      for (const auto& f : type->fields()) {
        ASSIGN_OR_RETURN(auto child, make_builder(f->type()));
        children.push_back(std::move(child));
      }
      return std::make_unique<StructBuilder>(type, std::move(children));
    }
    case TypeId::Map: {
      // Keys and items get separate builders directly, skipping the struct between them, because
      // MapBuilder::finish makes that layer.
      const auto& entries = type->field(0)->type();
      ASSIGN_OR_RETURN(auto keys, make_builder(entries->field(0)->type()));
      ASSIGN_OR_RETURN(auto items, make_builder(entries->field(1)->type()));
      return std::make_unique<MapBuilder>(type, std::move(keys), std::move(items));
    }
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
      break;
  }
  return fail("no builder for type " + type->to_string());
}

}  // namespace veltrane::arrow
