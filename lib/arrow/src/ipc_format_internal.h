// The subset of the Arrow IPC flatbuffer metadata we read and write, written by hand over the
// flatbuffers runtime from the published format description. Field slots are the table's
// declaration index (vtable offset 4 + 2 * index); enum values are those of the format.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>

namespace veltrane::arrow::ipc::fb {

using flatbuffers::voffset_t;
constexpr voffset_t slot(int index) { return static_cast<voffset_t>(4 + 2 * index); }

// MetadataVersion
constexpr std::int16_t V4 = 3;
constexpr std::int16_t V5 = 4;
// MessageHeader union
constexpr std::uint8_t HEADER_SCHEMA = 1;
constexpr std::uint8_t HEADER_DICTIONARY_BATCH = 2;
constexpr std::uint8_t HEADER_RECORD_BATCH = 3;
// Type union
enum TypeTag : std::uint8_t {
  T_NONE = 0,
  T_NULL = 1,
  T_INT = 2,
  T_FLOATING_POINT = 3,
  T_BINARY = 4,
  T_UTF8 = 5,
  T_BOOL = 6,
  T_TIMESTAMP = 10,
  T_LIST = 12,
  T_STRUCT = 13,
  T_FIXED_SIZE_LIST = 16,
  T_MAP = 17,
  T_LARGE_LIST = 21,
};
// FloatingPoint.precision
constexpr std::int16_t PRECISION_SINGLE = 1;
constexpr std::int16_t PRECISION_DOUBLE = 2;

namespace message {
constexpr voffset_t VERSION = slot(0), HEADER_TYPE = slot(1), HEADER = slot(2),
                    BODY_LENGTH = slot(3), CUSTOM_METADATA = slot(4);
}
namespace schema {
constexpr voffset_t ENDIANNESS = slot(0), FIELDS = slot(1), CUSTOM_METADATA = slot(2),
                    FEATURES = slot(3);
}
namespace field {
constexpr voffset_t NAME = slot(0), NULLABLE = slot(1), TYPE_TYPE = slot(2), TYPE = slot(3),
                    DICTIONARY = slot(4), CHILDREN = slot(5), CUSTOM_METADATA = slot(6);
}
namespace key_value {
constexpr voffset_t KEY = slot(0), VALUE = slot(1);
}
namespace int_type {
constexpr voffset_t BIT_WIDTH = slot(0), IS_SIGNED = slot(1);
}
namespace floating_point {
constexpr voffset_t PRECISION = slot(0);
}
namespace timestamp {
constexpr voffset_t UNIT = slot(0), TIMEZONE = slot(1);
}
namespace fixed_size_list {
constexpr voffset_t LIST_SIZE = slot(0);
}
namespace map_type {
constexpr voffset_t KEYS_SORTED = slot(0);
}
namespace record_batch {
constexpr voffset_t LENGTH = slot(0), NODES = slot(1), BUFFERS = slot(2), COMPRESSION = slot(3),
                    VARIADIC_BUFFER_COUNTS = slot(4);
}

// Structs of the format, stored inline in vectors (little-endian, 8-byte aligned).
struct FieldNode {
  std::int64_t length;
  std::int64_t null_count;
};
struct BufferSpan {
  std::int64_t offset;
  std::int64_t length;
};
static_assert(sizeof(FieldNode) == 16 && sizeof(BufferSpan) == 16);

}  // namespace veltrane::arrow::ipc::fb
