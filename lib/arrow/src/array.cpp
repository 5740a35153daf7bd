/*
 * Shared ground for building and checking columnar arrays: how many buffers each type has, an
 * all-null array of a given type, and a full structural check. buffer_count fixes the buffer
 * layout, and both make_null_array and validate_rec follow it, so a change to one layout has to be
 * made in all three. validate_full walks an array tree from the top, checking each level's own
 * buffers and children before it descends.
 */
#include "arrow/array.h"

#include <bit>
#include <string>

#include "base/try.h"
#include "utf8/utf8.h"

namespace veltrane::arrow {

// The vector moves into a shared owner, and the Buffer points into that same vector. Passing the
// owner along keeps the bytes alive as long as the Buffer holds it, with no copy made.
BufferPtr Buffer::from_vector(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return std::make_shared<const Buffer>(owner->data(), static_cast<std::int64_t>(owner->size()),
                                        owner);
}

// Slot 0 is the validity bitmap. Strings add offsets and bytes, lists and maps add offsets, and
// structs keep their values in children alone. A result of -1 means no array of the type can be
// made, so callers test for it before using the count.
int buffer_count(const DataType& type) {
  switch (type.id()) {
    case TypeId::Utf8:
    case TypeId::Binary:
      return 3;
    case TypeId::List:
    case TypeId::Map:
      return 2;
    case TypeId::Struct:
      return 1;
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
      return -1;
    default:
      return 2;  // Boolean and fixed width
  }
}

// Recurses through the type. Struct children get the same length and are all null too, while a
// list or map gets an empty child.
Result<ArrayDataPtr> make_null_array(const DataTypePtr& type, std::int64_t length) {
  if (length < 0) return fail("negative array length");
  int nbuf = buffer_count(*type);
  if (nbuf < 0) return fail("no arrays of type " + type->to_string());
  auto data = std::make_shared<ArrayData>();
  data->type = type;
  data->length = length;
  data->null_count = length;
  // Rounds up to whole bytes: 9 values need (9 + 7) / 8 = 2.
  auto bitmap_bytes = static_cast<std::size_t>((length + 7) / 8);
  data->buffers.push_back(Buffer::from_vector(std::vector<std::uint8_t>(bitmap_bytes, 0)));
  switch (type->id()) {
    case TypeId::Struct:
      for (const auto& f : type->fields()) {
        ASSIGN_OR_RETURN(auto child, make_null_array(f->type(), length));
        data->children.push_back(std::move(child));
      }
      break;
    case TypeId::List:
    case TypeId::Map: {
      // One more offset than there are entries, 4 bytes each. All are zero, so every entry spans 0
      // to 0 and fits the empty child.
      data->buffers.push_back(Buffer::from_vector(std::vector<std::uint8_t>((length + 1) * 4, 0)));
      ASSIGN_OR_RETURN(auto child, make_null_array(type->field(0)->type(), 0));
      data->children.push_back(std::move(child));
      break;
    }
    case TypeId::Utf8:
    case TypeId::Binary:
      data->buffers.push_back(Buffer::from_vector(std::vector<std::uint8_t>((length + 1) * 4, 0)));
      data->buffers.push_back(Buffer::from_vector({}));
      break;
    case TypeId::Boolean:
      data->buffers.push_back(Buffer::from_vector(std::vector<std::uint8_t>(bitmap_bytes, 0)));
      break;
    default:
      data->buffers.push_back(
          Buffer::from_vector(std::vector<std::uint8_t>(length * type->byte_width(), 0)));
      break;
  }
  if (length == 0) data->null_count = 0;
  return data;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return veltrane::utf8::is_valid({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

namespace {

// Counts eight bytes at a time, then the tail bit by bit, lowest bit first. For length 70, one
// word covers bits 0 to 63 and the loop reads 64 to 69 from byte 8. Bits past length are ignored.
std::int64_t count_set_bits(const std::uint8_t* bits, std::int64_t length) {
  std::int64_t count = 0;
  std::int64_t whole_words = length / 64;
  for (std::int64_t w = 0; w < whole_words; ++w) {
    std::uint64_t v;
    std::memcpy(&v, bits + w * 8, 8);
    count += std::popcount(v);
  }
  for (std::int64_t i = whole_words * 64; i < length; ++i) count += (bits[i >> 3] >> (i & 7)) & 1;
  return count;
}

// memcpy lets the offset be read at any alignment.
std::int32_t read_offset(const Buffer& b, std::int64_t i) {
  std::int32_t v;
  std::memcpy(&v, b.data() + i * 4, 4);
  return v;
}

// Offsets of a variable-size layout; gives the end offset that bounds the data or child.
Status check_offsets(const ArrayData& a, const char* what, std::int64_t limit, std::int32_t& first,
                     std::int32_t& last) {
  const auto& ob = a.buffers[1];
  first = last = 0;
  // An empty array may leave out its offsets altogether; otherwise even length 0 needs one offset.
  if (a.length == 0 && (!ob || ob->size() == 0)) return {};
  // Dividing the size avoids overflow in the length. Two entries need three offsets, so 12 bytes.
  if (!ob || ob->size() / 4 < a.length + 1)
    return fail(std::string(what) + " offsets buffer too small");
  std::int32_t prev = read_offset(*ob, 0);
  if (prev < 0) return fail(std::string(what) + " offset out of range");
  first = prev;
  for (std::int64_t i = 1; i <= a.length; ++i) {
    std::int32_t cur = read_offset(*ob, i);
    if (cur < prev) return fail(std::string(what) + " offsets decrease");
    prev = cur;
  }
  // Offsets never decrease, so testing the final one against the limit bounds them all.
  if (prev > limit) return fail(std::string(what) + " offset out of range");
  last = prev;
  return {};
}

Status validate_rec(const ArrayData& a, int depth) {
  // Bounds the recursion, which would otherwise follow the nesting of the input.
  if (depth > 64) return fail("array nesting too deep");
  if (!a.type) return fail("array without type");
  const DataType& t = *a.type;
  int nbuf = buffer_count(t);
  if (nbuf < 0) return fail("no arrays of type " + t.to_string());
  if (static_cast<int>(a.buffers.size()) != nbuf)
    return fail("wrong number of buffers for " + t.to_string());
  if (a.length < 0 || a.null_count < 0 || a.null_count > a.length)
    return fail("bad length or null count");
  const std::int64_t bitmap_bytes = (a.length + 7) / 8;
  if (const auto& v = a.buffers[0]) {
    if (v->size() < bitmap_bytes) return fail("validity buffer too small");
    // A set bit means valid, so the clear bits among the first length must equal null_count.
    if (a.length - count_set_bits(v->data(), a.length) != a.null_count) {
      return fail("null count does not match the validity bitmap");
    }
  } else if (a.null_count != 0) {
    return fail("nulls without a validity buffer");
  }
  std::size_t want_children = 0;
  if (t.id() == TypeId::Struct) want_children = t.num_fields();
  if (t.id() == TypeId::List || t.id() == TypeId::Map) want_children = 1;
  if (a.children.size() != want_children)
    return fail("wrong number of child arrays for " + t.to_string());
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    if (!a.children[i] || !a.children[i]->type ||
        !a.children[i]->type->equals(*t.field(i)->type())) {
      return fail("child array type differs from its field");
    }
  }

  switch (t.id()) {
    case TypeId::Boolean:
      if (!a.buffers[1] || a.buffers[1]->size() < bitmap_bytes)
        return fail("boolean values buffer too small");
      return {};
    case TypeId::Utf8:
    case TypeId::Binary: {
      const auto& data = a.buffers[2];
      std::int64_t data_size = data ? data->size() : 0;
      std::int32_t first, last;
      TRY(check_offsets(a, "string", data_size, first, last));
      // When last > first, check_offsets has shown that data_size is above zero, so data cannot be
      // null here.
      if (t.id() == TypeId::Utf8 && last > first) {
        auto bytes = data->span().subspan(first, last - first);
        if (!is_valid_utf8(bytes)) return fail("invalid UTF-8 in string array");
        // The whole run is valid; each value must also start on a character boundary.
        for (std::int64_t i = 0; i < a.length; ++i) {
          std::int32_t o = read_offset(*a.buffers[1], i);
          // Bytes of the form 10xxxxxx continue a character. With C3 A9 and offsets 0, 1, 2 the
          // run is valid, yet offset 1 lands on A9 and is refused. Trailing empty values have o ==
          // last, which may be the end of the buffer, so they are not read.
          if (o < last && (data->data()[o] & 0xC0) == 0x80)
            return fail("invalid UTF-8 in string array");
        }
      }
      return {};
    }
    case TypeId::List:
    case TypeId::Map: {
      const ArrayData& child = *a.children[0];
      std::int32_t first, last;
      TRY(check_offsets(a, "list", child.length, first, last));
      if (t.id() == TypeId::Map) {
        // The entries child is not validated until the return below, so its shape is checked
        // before its key column is read.
        if (child.type->id() != TypeId::Struct || child.children.size() != 2)
          return fail("bad map entries");
        if (child.null_count != 0 || child.children[0]->null_count != 0)
          return fail("null map entry or key");
      }
      return validate_rec(child, depth + 1);
    }
    case TypeId::Struct:
      for (const auto& c : a.children) {
        // A child may be longer than its struct; the surplus values are simply not addressed.
        if (c->length < a.length) return fail("struct child shorter than the struct");
        TRY(validate_rec(*c, depth + 1));
      }
      return {};
    default: {
      const auto& vb = a.buffers[1];
      int w = t.byte_width();
      // Whole values that fit: 10 bytes of a 4-byte type hold 2, too few for length 3.
      if (!vb || vb->size() / w < a.length) return fail("values buffer too small");
      return {};
    }
  }
}

}  // namespace

Status validate_full(const ArrayData& array) { return validate_rec(array, 0); }

}  // namespace veltrane::arrow
