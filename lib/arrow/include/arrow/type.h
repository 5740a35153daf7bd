// Arrow data types, fields and schemas: immutable values shared by reference count, compared
// deeply (names, nullability, type parameters, children and metadata).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::arrow {

enum class TypeId : std::uint8_t {
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Utf8,
  Binary,
  Timestamp,
  List,
  Struct,
  Map,
  // Carried in schemas only (field alignment keeps them); they have no arrays or builders.
  LargeList,
  FixedSizeList,
};

enum class TimeUnit : std::uint8_t { Second = 0, Milli = 1, Micro = 2, Nano = 3 };

// Key/value metadata of a field or schema. Sorted by key, which is also the order in which the
// IPC writer emits the entries.
using Metadata = std::map<std::string, std::string>;

class DataType;
class Field;
class Schema;
using DataTypePtr = std::shared_ptr<const DataType>;
using FieldPtr = std::shared_ptr<const Field>;
using SchemaPtr = std::shared_ptr<const Schema>;
using FieldVector = std::vector<FieldPtr>;

class DataType {
 public:
  TypeId id() const { return id_; }
  // Timestamp only.
  TimeUnit unit() const { return unit_; }
  const std::optional<std::string>& timezone() const { return timezone_; }
  // FixedSizeList only.
  std::int32_t list_size() const { return list_size_; }
  // Map only.
  bool keys_sorted() const { return keys_sorted_; }
  // List kinds: one item field; Struct: the children; Map: the one "entries" struct field.
  const FieldVector& fields() const { return fields_; }
  const FieldPtr& field(std::size_t i) const { return fields_[i]; }
  std::size_t num_fields() const { return fields_.size(); }

  bool equals(const DataType& other) const;
  std::string to_string() const;

  // Byte width of one value of a fixed-width type (Boolean and variable-width types give 0).
  int byte_width() const;

  // Used by the factories below; fields are checked there.
  DataType(TypeId id, FieldVector fields = {}) : id_(id), fields_(std::move(fields)) {}
  DataType(TimeUnit unit, std::optional<std::string> tz)
      : id_(TypeId::Timestamp), unit_(unit), timezone_(std::move(tz)) {}
  DataType(FieldPtr item, std::int32_t size)
      : id_(TypeId::FixedSizeList), list_size_(size), fields_{std::move(item)} {}
  DataType(FieldPtr entries, bool keys_sorted)
      : id_(TypeId::Map), keys_sorted_(keys_sorted), fields_{std::move(entries)} {}

 private:
  TypeId id_;
  TimeUnit unit_ = TimeUnit::Second;
  std::optional<std::string> timezone_;
  std::int32_t list_size_ = 0;
  bool keys_sorted_ = false;
  FieldVector fields_;
};

bool operator==(const DataType& a, const DataType& b);

DataTypePtr boolean();
DataTypePtr int8();
DataTypePtr int16();
DataTypePtr int32();
DataTypePtr int64();
DataTypePtr uint8();
DataTypePtr uint16();
DataTypePtr uint32();
DataTypePtr uint64();
DataTypePtr float32();
DataTypePtr float64();
DataTypePtr utf8();
DataTypePtr binary();
DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> timezone = std::nullopt);
DataTypePtr list(FieldPtr item);
DataTypePtr large_list(FieldPtr item);
DataTypePtr fixed_size_list(FieldPtr item, std::int32_t size);
DataTypePtr struct_(FieldVector children);
// `entries` must be a non-nullable Struct field of exactly two children (key, value).
DataTypePtr map(FieldPtr entries, bool keys_sorted = false);
// Same kind as `like` (List, LargeList, FixedSizeList with its size) over another item field.
DataTypePtr list_like(const DataType& like, FieldPtr item);

class Field {
 public:
  Field(std::string name, DataTypePtr type, bool nullable = true, Metadata metadata = {})
      : name_(std::move(name)),
        type_(std::move(type)),
        nullable_(nullable),
        metadata_(std::move(metadata)) {}

  const std::string& name() const { return name_; }
  const DataTypePtr& type() const { return type_; }
  bool nullable() const { return nullable_; }
  const Metadata& metadata() const { return metadata_; }

  FieldPtr with_type(DataTypePtr type) const;
  bool equals(const Field& other) const;
  std::string to_string() const;

 private:
  std::string name_;
  DataTypePtr type_;
  bool nullable_;
  Metadata metadata_;
};

FieldPtr field(std::string name, DataTypePtr type, bool nullable = true, Metadata metadata = {});

class Schema {
 public:
  explicit Schema(FieldVector fields, Metadata metadata = {})
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

  const FieldVector& fields() const { return fields_; }
  const FieldPtr& field(std::size_t i) const { return fields_[i]; }
  std::size_t num_fields() const { return fields_.size(); }
  const Metadata& metadata() const { return metadata_; }
  // The first field with this exact name, or -1.
  int field_index(std::string_view name) const;

  bool equals(const Schema& other) const;
  std::string to_string() const;

 private:
  FieldVector fields_;
  Metadata metadata_;
};

SchemaPtr schema(FieldVector fields, Metadata metadata = {});

}  // namespace veltrane::arrow
