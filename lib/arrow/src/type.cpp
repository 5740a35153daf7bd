/*
 * Describes column types, named fields and schemas, with their equality, printed form and factory
 * functions. Types and fields refer to each other through shared pointers to const objects, so a
 * nested type is a tree whose parts can be shared between schemas. Comparing and printing both
 * alternate between the two: a type visits its child fields, and each field visits its own type.
 */
#include "arrow/type.h"

#include <stdexcept>

#include "base/no_destructor.h"

namespace veltrane::arrow {

namespace {

DataTypePtr singleton(TypeId id) { return std::make_shared<const DataType>(id); }

const char* unit_name(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return "s";
    case TimeUnit::Milli:
      return "ms";
    case TimeUnit::Micro:
      return "us";
    case TimeUnit::Nano:
      return "ns";
  }
  return "?";
}

}  // namespace

// Compares all parameters without regard to which ones the id uses. Child fields count in full, so
// two lists of int32 differ if their item fields have different names or nullability.
bool DataType::equals(const DataType& o) const {
  if (this == &o) return true;
  if (id_ != o.id_ || unit_ != o.unit_ || timezone_ != o.timezone_ || list_size_ != o.list_size_ ||
      keys_sorted_ != o.keys_sorted_ || fields_.size() != o.fields_.size()) {
    return false;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i]->equals(*o.fields_[i])) return false;
  }
  return true;
}

bool operator==(const DataType& a, const DataType& b) { return a.equals(b); }

// Bytes per value for fixed-width types. Zero stands for the rest, including booleans, which are
// stored as bits; the IPC writer and the array comparison multiply by this width and handle those
// types separately.
int DataType::byte_width() const {
  switch (id_) {
    case TypeId::Int8:
    case TypeId::UInt8:
      return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
      return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
      return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Timestamp:
      return 8;
    default:
      return 0;
  }
}

// Children print as whole fields, so a list of int32 reads "list<item: int32>" when its field is
// named item.
std::string DataType::to_string() const {
  auto children = [this] {
    std::string s;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i) s += ", ";
      s += fields_[i]->to_string();
    }
    return s;
  };
  switch (id_) {
    case TypeId::Boolean:
      return "bool";
    case TypeId::Int8:
      return "int8";
    case TypeId::Int16:
      return "int16";
    case TypeId::Int32:
      return "int32";
    case TypeId::Int64:
      return "int64";
    case TypeId::UInt8:
      return "uint8";
    case TypeId::UInt16:
      return "uint16";
    case TypeId::UInt32:
      return "uint32";
    case TypeId::UInt64:
      return "uint64";
    case TypeId::Float32:
      return "float";
    case TypeId::Float64:
      return "double";
    case TypeId::Utf8:
      return "string";
    case TypeId::Binary:
      return "binary";
    case TypeId::Timestamp:
      // Milliseconds with the timezone UTC give "timestamp[ms, tz=UTC]"; without a timezone the
      // result is "timestamp[ms]".
      return std::string("timestamp[") + unit_name(unit_) +
             (timezone_ ? ", tz=" + *timezone_ : std::string()) + "]";
    case TypeId::List:
      return "list<" + children() + ">";
    case TypeId::LargeList:
      return "large_list<" + children() + ">";
    case TypeId::FixedSizeList:
      return "fixed_size_list<" + children() + ">[" + std::to_string(list_size_) + "]";
    case TypeId::Struct:
      return "struct<" + children() + ">";
    case TypeId::Map:
      return std::string("map<") + children() + (keys_sorted_ ? ", keys_sorted" : "") + ">";
  }
  return "?";
}

// The shared types: sink threads may still build batches of them while the process exits.
DataTypePtr boolean() {
  // Initialized once, on the first call, even if several threads race for it. Each call returns
  // another reference to the same object, so comparing two such types ends at the pointer check in
  // equals. The other parameterless types below work the same way.
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::Boolean));
  return *t;
}
DataTypePtr int8() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::Int8));
  return *t;
}
DataTypePtr int16() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::Int16));
  return *t;
}
DataTypePtr int32() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::Int32));
  return *t;
}
DataTypePtr int64() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::Int64));
  return *t;
}
DataTypePtr uint8() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::UInt8));
  return *t;
}
DataTypePtr uint16() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::UInt16));
  return *t;
}
DataTypePtr uint32() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::UInt32));
  return *t;
}
DataTypePtr uint64() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::UInt64));
  return *t;
}
DataTypePtr float32() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::Float32));
  return *t;
}
DataTypePtr float64() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::Float64));
  return *t;
}
DataTypePtr utf8() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::Utf8));
  return *t;
}
DataTypePtr binary() {
  static const base::NoDestructor<DataTypePtr> t(singleton(TypeId::Binary));
  return *t;
}

// Makes a new object on every call, as do the other factories with parameters, so equal types may
// have different addresses; compare with equals and not by pointer.
DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> timezone) {
  return std::make_shared<const DataType>(unit, std::move(timezone));
}
DataTypePtr list(FieldPtr item) {
  return std::make_shared<const DataType>(TypeId::List, FieldVector{std::move(item)});
}
DataTypePtr large_list(FieldPtr item) {
  return std::make_shared<const DataType>(TypeId::LargeList, FieldVector{std::move(item)});
}
DataTypePtr fixed_size_list(FieldPtr item, std::int32_t size) {
  // No type id is passed: the second argument's type, an integer here and a bool for maps, selects
  // the constructor. Keep those argument types exact.
  return std::make_shared<const DataType>(std::move(item), size);
}
DataTypePtr struct_(FieldVector children) {
  return std::make_shared<const DataType>(TypeId::Struct, std::move(children));
}
DataTypePtr map(FieldPtr entries, bool keys_sorted) {
  // Throws instead of returning an error result. The null test has to precede the look at the
  // entries' type; names and nullability of the two fields aren't checked.
  if (!entries || entries->type()->id() != TypeId::Struct || entries->type()->num_fields() != 2) {
    throw std::invalid_argument("map entries must be a struct of two fields");
  }
  return std::make_shared<const DataType>(std::move(entries), keys_sorted);
}
// Keeps the container kind of an existing list while changing its item, for example after the item
// type was converted. A fixed-size list keeps its size; every type other than the two cases below
// yields a plain list.
DataTypePtr list_like(const DataType& like, FieldPtr item) {
  switch (like.id()) {
    case TypeId::LargeList:
      return large_list(std::move(item));
    case TypeId::FixedSizeList:
      return fixed_size_list(std::move(item), like.list_size());
    default:
      return list(std::move(item));
  }
}

// Returns a new field with the same name, nullability and metadata; this one stays as it was, so
// schemas sharing it aren't affected.
FieldPtr Field::with_type(DataTypePtr type) const {
  return std::make_shared<const Field>(name_, std::move(type), nullable_, metadata_);
}

bool Field::equals(const Field& o) const {
  // The type comes last because comparing it may walk a whole nested tree.
  return this == &o || (name_ == o.name_ && nullable_ == o.nullable_ && metadata_ == o.metadata_ &&
                        type_->equals(*o.type_));
}

// Metadata isn't printed, so two fields can look the same here and still be unequal.
std::string Field::to_string() const {
  std::string s = name_ + ": " + type_->to_string();
  if (!nullable_) s += " not null";
  return s;
}

FieldPtr field(std::string name, DataTypePtr type, bool nullable, Metadata metadata) {
  return std::make_shared<const Field>(std::move(name), std::move(type), nullable,
                                       std::move(metadata));
}

// A linear search with an exact, case-sensitive match. Duplicate names give the lowest index, and
// -1 means not found, so test the result before indexing.
int Schema::field_index(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->name() == name) return static_cast<int>(i);
  }
  return -1;
}

// Field order and schema metadata both matter. The stream writer refuses a batch whose schema
// fails this test.
bool Schema::equals(const Schema& o) const {
  if (this == &o) return true;
  if (fields_.size() != o.fields_.size() || metadata_ != o.metadata_) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i]->equals(*o.fields_[i])) return false;
  }
  return true;
}

std::string Schema::to_string() const {
  std::string s;
  // Every field ends in a newline, the last one included; a schema without fields gives an empty
  // string.
  for (const auto& f : fields_) s += f->to_string() + "\n";
  return s;
}

SchemaPtr schema(FieldVector fields, Metadata metadata) {
  return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

}  // namespace veltrane::arrow
