/*
 * Decodes an Arrow IPC stream into a schema and record batches. Cursor cuts the bytes into
 * messages and verifies each one's flatbuffer metadata; the first message must decode to a schema,
 * and each later record batch goes through a BatchLoader that follows that schema. Column buffers
 * are views into the stream and not copies, so each holds a shared owner of the bytes. Such views
 * need 8-byte alignment, which is why the entry points copy input that may lack it. All failures
 * come back as error results, and no partial contents are returned.
 */
#include <cstring>
#include <limits>
#include <string>

#include "arrow/ipc.h"
#include "base/try.h"
#include "ipc_format_internal.h"

namespace veltrane::arrow::ipc {

namespace {

using flatbuffers::String;
using flatbuffers::Table;
using flatbuffers::Vector;
using flatbuffers::Verifier;
// The elements are relative offsets; Get(i) resolves one to a table, which must then verify itself
// before its fields are read.
template <typename T>
using Offsets = Vector<flatbuffers::Offset<T>>;

// Limits both schema decoding and array loading, and feeds the verifier's own depth limit in
// Cursor.
constexpr int MAX_FIELD_DEPTH = 64;

// Read-side views of the metadata tables. Each Verify() checks its table before any accessor
// may touch it, as flatc-generated code would.
struct KeyValueT : private Table {
  // The view structs have no data members: a pointer to one is a pointer into the message bytes. A
  // field that is not stored comes back as null.
  const String* key() const { return GetPointer<const String*>(fb::key_value::KEY); }
  const String* value() const { return GetPointer<const String*>(fb::key_value::VALUE); }
  // Order matters in every Verify(): a field's offset is checked before the accessor follows it,
  // and && stops at the first failure. EndTable closes the nesting level that VerifyTableStart
  // opened.
  bool Verify(Verifier& v) const {
    return VerifyTableStart(v) && VerifyOffset(v, fb::key_value::KEY) && v.VerifyString(key()) &&
           VerifyOffset(v, fb::key_value::VALUE) && v.VerifyString(value()) && v.EndTable();
  }
};

bool verify_metadata(Verifier& v, const Offsets<KeyValueT>* md) {
  // An absent vector passes this check, so the null test below is still needed.
  if (!v.VerifyVector(md)) return false;
  if (md) {
    for (flatbuffers::uoffset_t i = 0; i < md->size(); ++i) {
      if (!md->Get(i)->Verify(v)) return false;
    }
  }
  return true;
}

// Any table of the Type union: only its scalar and string fields are read.
struct TypeT : private Table {
  // Fields that were not stored yield dflt. An integer type without a bit width therefore reads as
  // 0, which decode_type rejects.
  template <typename T>
  T get(flatbuffers::voffset_t slot, T dflt) const {
    return GetField<T>(slot, dflt);
  }
  const String* timezone() const { return GetPointer<const String*>(fb::timestamp::TIMEZONE); }
  // The table does not say which type it is, so the tag comes from the parent field and selects
  // the slots to check. A tag not listed passes with only its table start checked; decode_type
  // reads no slot for those and refuses tags it does not know.
  bool Verify(Verifier& v, std::uint8_t tag) const {
    if (!VerifyTableStart(v)) return false;
    switch (tag) {
      case fb::T_INT:
        if (!VerifyField<std::int32_t>(v, fb::int_type::BIT_WIDTH, 4) ||
            !VerifyField<std::uint8_t>(v, fb::int_type::IS_SIGNED, 1)) {
          return false;
        }
        break;
      case fb::T_FLOATING_POINT:
        if (!VerifyField<std::int16_t>(v, fb::floating_point::PRECISION, 2)) return false;
        break;
      case fb::T_TIMESTAMP:
        if (!VerifyField<std::int16_t>(v, fb::timestamp::UNIT, 2) ||
            !VerifyOffset(v, fb::timestamp::TIMEZONE) || !v.VerifyString(timezone())) {
          return false;
        }
        break;
      case fb::T_FIXED_SIZE_LIST:
        if (!VerifyField<std::int32_t>(v, fb::fixed_size_list::LIST_SIZE, 4)) return false;
        break;
      case fb::T_MAP:
        if (!VerifyField<std::uint8_t>(v, fb::map_type::KEYS_SORTED, 1)) return false;
        break;
      default:
        break;
    }
    return v.EndTable();
  }
};

struct FieldT : private Table {
  const String* name() const { return GetPointer<const String*>(fb::field::NAME); }
  bool nullable() const { return GetField<std::uint8_t>(fb::field::NULLABLE, 0) != 0; }
  std::uint8_t type_type() const { return GetField<std::uint8_t>(fb::field::TYPE_TYPE, 0); }
  const TypeT* type() const { return GetPointer<const TypeT*>(fb::field::TYPE); }
  // Only the presence of the slot is tested and its table is never followed, so Verify() has no
  // check for it.
  bool has_dictionary() const { return CheckField(fb::field::DICTIONARY); }
  const Offsets<FieldT>* children() const {
    return GetPointer<const Offsets<FieldT>*>(fb::field::CHILDREN);
  }
  const Offsets<KeyValueT>* metadata() const {
    return GetPointer<const Offsets<KeyValueT>*>(fb::field::CUSTOM_METADATA);
  }
  bool Verify(Verifier& v) const {
    if (!VerifyTableStart(v) || !VerifyOffset(v, fb::field::NAME) || !v.VerifyString(name()) ||
        !VerifyField<std::uint8_t>(v, fb::field::NULLABLE, 1) ||
        !VerifyField<std::uint8_t>(v, fb::field::TYPE_TYPE, 1) ||
        !VerifyOffset(v, fb::field::TYPE) || !VerifyOffset(v, fb::field::CHILDREN) ||
        !VerifyOffset(v, fb::field::CUSTOM_METADATA)) {
      return false;
    }
    // The tag was checked above and has to be, since it decides how the type table is verified.
    if (type() && !type()->Verify(v, type_type())) return false;
    if (!v.VerifyVector(children())) return false;
    if (children()) {
      // Recurses through nested fields. The verifier's max_depth ends this on very deep input.
      for (flatbuffers::uoffset_t i = 0; i < children()->size(); ++i) {
        if (!children()->Get(i)->Verify(v)) return false;
      }
    }
    return verify_metadata(v, metadata()) && v.EndTable();
  }
};

struct SchemaT : private Table {
  std::int16_t endianness() const { return GetField<std::int16_t>(fb::schema::ENDIANNESS, 0); }
  const Offsets<FieldT>* fields() const {
    return GetPointer<const Offsets<FieldT>*>(fb::schema::FIELDS);
  }
  const Offsets<KeyValueT>* metadata() const {
    return GetPointer<const Offsets<KeyValueT>*>(fb::schema::CUSTOM_METADATA);
  }
  const Vector<std::int64_t>* features() const {
    return GetPointer<const Vector<std::int64_t>*>(fb::schema::FEATURES);
  }
  bool Verify(Verifier& v) const {
    if (!VerifyTableStart(v) || !VerifyField<std::int16_t>(v, fb::schema::ENDIANNESS, 2) ||
        !VerifyOffset(v, fb::schema::FIELDS) || !VerifyOffset(v, fb::schema::CUSTOM_METADATA) ||
        !VerifyOffset(v, fb::schema::FEATURES) || !v.VerifyVector(features()) ||
        !v.VerifyVector(fields())) {
      return false;
    }
    if (fields()) {
      for (flatbuffers::uoffset_t i = 0; i < fields()->size(); ++i) {
        if (!fields()->Get(i)->Verify(v)) return false;
      }
    }
    return verify_metadata(v, metadata()) && v.EndTable();
  }
};

struct RecordBatchT : private Table {
  std::int64_t length() const { return GetField<std::int64_t>(fb::record_batch::LENGTH, 0); }
  const Vector<const fb::FieldNode*>* nodes() const {
    return GetPointer<const Vector<const fb::FieldNode*>*>(fb::record_batch::NODES);
  }
  const Vector<const fb::BufferSpan*>* buffers() const {
    return GetPointer<const Vector<const fb::BufferSpan*>*>(fb::record_batch::BUFFERS);
  }
  // Presence alone decides; the compression table is not read.
  bool compressed() const { return CheckField(fb::record_batch::COMPRESSION); }
  // Covers only the metadata layout. Whether the spans lie inside the body, and whether the counts
  // fit the schema, is left to BatchLoader.
  bool Verify(Verifier& v) const {
    return VerifyTableStart(v) && VerifyField<std::int64_t>(v, fb::record_batch::LENGTH, 8) &&
           VerifyOffset(v, fb::record_batch::NODES) && v.VerifyVector(nodes()) &&
           VerifyOffset(v, fb::record_batch::BUFFERS) && v.VerifyVector(buffers()) && v.EndTable();
  }
};

struct MessageT : private Table {
  std::int16_t version() const { return GetField<std::int16_t>(fb::message::VERSION, 0); }
  std::uint8_t header_type() const { return GetField<std::uint8_t>(fb::message::HEADER_TYPE, 0); }
  const Table* header() const { return GetPointer<const Table*>(fb::message::HEADER); }
  std::int64_t body_length() const { return GetField<std::int64_t>(fb::message::BODY_LENGTH, 0); }
  const Offsets<KeyValueT>* metadata() const {
    return GetPointer<const Offsets<KeyValueT>*>(fb::message::CUSTOM_METADATA);
  }
  bool Verify(Verifier& v) const {
    if (!VerifyTableStart(v) || !VerifyField<std::int16_t>(v, fb::message::VERSION, 2) ||
        !VerifyField<std::uint8_t>(v, fb::message::HEADER_TYPE, 1) ||
        !VerifyOffset(v, fb::message::HEADER) ||
        !VerifyField<std::int64_t>(v, fb::message::BODY_LENGTH, 8) ||
        !VerifyOffset(v, fb::message::CUSTOM_METADATA)) {
      return false;
    }
    // The header is a union, so header_type picks the view to verify. Headers of other kinds stay
    // unverified, and callers must reject them by type before reading any field.
    if (const Table* h = header()) {
      if (header_type() == fb::HEADER_SCHEMA && !reinterpret_cast<const SchemaT*>(h)->Verify(v))
        return false;
      if (header_type() == fb::HEADER_RECORD_BATCH &&
          !reinterpret_cast<const RecordBatchT*>(h)->Verify(v)) {
        return false;
      }
    }
    return verify_metadata(v, metadata()) && v.EndTable();
  }
};

// Uses the stored size, so text with embedded zero bytes is kept whole. A null string gives an
// empty one.
std::string str(const String* s) { return s ? std::string(s->c_str(), s->size()) : std::string(); }

// Names, metadata and time zones are text: they must be UTF-8.
Result<std::string> text(const String* s) {
  std::string out = str(s);
  if (!is_valid_utf8({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()})) {
    return fail("invalid UTF-8 in schema text");
  }
  return out;
}

Result<Metadata> decode_metadata(const Offsets<KeyValueT>* md) {
  Metadata out;
  if (!md) return out;
  for (flatbuffers::uoffset_t i = 0; i < md->size(); ++i) {
    const KeyValueT* kv = md->Get(i);
    ASSIGN_OR_RETURN(auto key, text(kv->key()));
    ASSIGN_OR_RETURN(auto value, text(kv->value()));
    // emplace does not replace an existing key, so a repeat is reported and not silently dropped.
    // The key is passed as a copy because the error text needs it.
    if (!out.emplace(key, std::move(value)).second) return fail("duplicate metadata key " + key);
  }
  return out;
}

// Declared ahead because decode_fields and decode_field call each other.
Result<FieldPtr> decode_field(const FieldT* f, int depth);

Result<FieldVector> decode_fields(const Offsets<FieldT>* fields, int depth) {
  FieldVector out;
  if (!fields) return out;
  out.reserve(fields->size());
  for (flatbuffers::uoffset_t i = 0; i < fields->size(); ++i) {
    // Each level adds one to the depth. Schema fields start from 0 and so decode at depth 1, their
    // children at depth 2, and decode_field refuses anything past 64.
    ASSIGN_OR_RETURN(auto f, decode_field(fields->Get(i), depth + 1));
    out.push_back(std::move(f));
  }
  return out;
}

// Receives the children already decoded and checks that their number suits the type: none for leaf
// types, exactly one for lists and maps, any number for structs.
Result<DataTypePtr> decode_type(const FieldT* f, FieldVector children) {
  const TypeT* t = f->type();
  const std::uint8_t tag = f->type_type();
  if (!t) return fail("field " + str(f->name()) + " has no type");
  auto leaf = [&](DataTypePtr type) -> Result<DataTypePtr> {
    if (!children.empty())
      return fail("field " + str(f->name()) + " of type " + type->to_string() + " has children");
    return type;
  };
  // The count is checked before make runs, so children[0] exists when it is moved out.
  auto one_child = [&](auto make) -> Result<DataTypePtr> {
    if (children.size() != 1)
      return fail("list field " + str(f->name()) + " needs exactly one child");
    return make(std::move(children[0]));
  };
  switch (tag) {
    case fb::T_INT: {
      const auto bits = t->get<std::int32_t>(fb::int_type::BIT_WIDTH, 0);
      const bool is_signed = t->get<std::uint8_t>(fb::int_type::IS_SIGNED, 0) != 0;
      switch (bits) {
        case 8:
          return leaf(is_signed ? int8() : uint8());
        case 16:
          return leaf(is_signed ? int16() : uint16());
        case 32:
          return leaf(is_signed ? int32() : uint32());
        case 64:
          return leaf(is_signed ? int64() : uint64());
        default:
          return fail("unsupported integer bit width " + std::to_string(bits));
      }
    }
    case fb::T_FLOATING_POINT:
      switch (t->get<std::int16_t>(fb::floating_point::PRECISION, 0)) {
        case fb::PRECISION_SINGLE:
          return leaf(float32());
        case fb::PRECISION_DOUBLE:
          return leaf(float64());
        default:
          return fail("unsupported floating-point precision");
      }
    case fb::T_UTF8:
      return leaf(utf8());
    case fb::T_BINARY:
      return leaf(binary());
    case fb::T_BOOL:
      return leaf(boolean());
    case fb::T_TIMESTAMP: {
      const auto unit = t->get<std::int16_t>(fb::timestamp::UNIT, 0);
      // The range has to be checked before the cast, since the number comes straight from the
      // stream.
      if (unit < 0 || unit > 3) return fail("unknown timestamp unit " + std::to_string(unit));
      std::optional<std::string> tz;
      // Stays unset when the stream stores no time zone, so that case remains distinct from a
      // stored one.
      if (t->timezone()) {
        ASSIGN_OR_RETURN(tz, text(t->timezone()));
      }
      return leaf(timestamp(static_cast<TimeUnit>(unit), std::move(tz)));
    }
    case fb::T_LIST:
      return one_child([](FieldPtr c) { return list(std::move(c)); });
    case fb::T_LARGE_LIST:
      return one_child([](FieldPtr c) { return large_list(std::move(c)); });
    case fb::T_FIXED_SIZE_LIST: {
      const auto size = t->get<std::int32_t>(fb::fixed_size_list::LIST_SIZE, 0);
      if (size < 0) return fail("negative fixed list size");
      return one_child([size](FieldPtr c) { return fixed_size_list(std::move(c), size); });
    }
    case fb::T_STRUCT:
      return struct_(std::move(children));
    case fb::T_MAP: {
      // The tests run left to right: the child must exist before its type is read, and be a struct
      // before its fields are counted. Later code relies on this shape, taking field 0 as the keys
      // and field 1 as the items.
      if (children.size() != 1 || children[0]->type()->id() != TypeId::Struct ||
          children[0]->type()->num_fields() != 2 || children[0]->nullable()) {
        return fail("map field " + str(f->name()) +
                    " needs one non-nullable struct child of two fields");
      }
      return map(std::move(children[0]), t->get<std::uint8_t>(fb::map_type::KEYS_SORTED, 0) != 0);
    }
    default:
      return fail("unsupported Arrow type (union tag " + std::to_string(tag) + ")");
  }
}

Result<FieldPtr> decode_field(const FieldT* f, int depth) {
  if (depth > MAX_FIELD_DEPTH) return fail("schema nesting too deep");
  // Batches of such a field hold indices and not the values its type describes, so decoding it as
  // a plain field would misread them.
  if (f->has_dictionary())
    return fail("dictionary-encoded field " + str(f->name()) + " is not supported");
  // Children come first because the nested type is built out of them.
  ASSIGN_OR_RETURN(auto children, decode_fields(f->children(), depth));
  ASSIGN_OR_RETURN(auto type, decode_type(f, std::move(children)));
  ASSIGN_OR_RETURN(auto md, decode_metadata(f->metadata()));
  ASSIGN_OR_RETURN(auto name, text(f->name()));
  return field(std::move(name), std::move(type), f->nullable(), std::move(md));
}

Result<SchemaPtr> decode_schema(const SchemaT* s) {
  // Column buffers are used in place without byte swapping, so only little-endian data can be
  // accepted.
  if (s->endianness() != 0) return fail("big-endian streams are not supported");
  ASSIGN_OR_RETURN(auto fields, decode_fields(s->fields(), 0));
  ASSIGN_OR_RETURN(auto md, decode_metadata(s->metadata()));
  return schema(std::move(fields), std::move(md));
}

// --- messages -------------------------------------------------------------------------------

struct Message {
  // Both pointers lead into the stream bytes, so a Message must not outlive them. A null meta
  // stands for the end of the stream.
  const MessageT* meta;
  const std::uint8_t* body;
  std::int64_t body_length;
};

// Steps through the stream one message at a time: a 4-byte marker, a 4-byte metadata length, the
// metadata, then the body. The data must start 8-byte aligned; since both lengths must be
// multiples of 8, every later message and body then starts aligned too.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::int64_t size) : data_(data), size_(size) {}

  // The next message, or nullptr meta at the end-of-stream marker (or at the end of the bytes
  // when the marker is not required).
  Result<Message> next(bool require_end_marker) {
    // The pos_ > 0 test keeps an empty input from passing as a finished stream; it falls through
    // to the truncation error instead.
    if (pos_ == size_ && !require_end_marker && pos_ > 0) return Message{nullptr, nullptr, 0};
    if (size_ - pos_ < 8)
      return fail("truncated stream: " + std::to_string(size_ - pos_) +
                  " bytes where a message should start");
    std::uint32_t marker;
    std::int32_t len;
    std::memcpy(&marker, data_ + pos_, 4);
    std::memcpy(&len, data_ + pos_ + 4, 4);
    if (marker != 0xFFFFFFFFu) return fail("not an Arrow IPC stream: missing continuation marker");
    // Zero length is the end-of-stream marker. It is accepted whether or not it was required, but
    // nothing may follow it.
    if (len == 0) {
      pos_ += 8;
      if (pos_ != size_) return fail("bytes after the end-of-stream marker");
      return Message{nullptr, nullptr, 0};
    }
    if (len < 0 || len % 8 != 0) return fail("bad message metadata length " + std::to_string(len));
    // The remaining size is at least 8 here, so the subtraction cannot go negative, and no sum of
    // untrusted lengths is formed.
    if (len > size_ - pos_ - 8) return fail("truncated stream: message metadata runs past the end");
    const std::uint8_t* meta = data_ + pos_ + 8;
    Verifier::Options vo;
    // Comes to 144, more than 64 nested fields use up. A schema slightly too deep thus reaches
    // decode_field and its specific error, while recursion inside Verify() stays bounded.
    vo.max_depth = 2 * MAX_FIELD_DEPTH + 16;
    Verifier v(meta, static_cast<std::size_t>(len), vo);
    // Must succeed before GetRoot, whose accessors follow offsets without checking them.
    if (!v.VerifyBuffer<MessageT>(nullptr)) return fail("malformed message metadata");
    const auto* m = flatbuffers::GetRoot<MessageT>(meta);
    if (m->version() != fb::V5 && m->version() != fb::V4) {
      return fail("unsupported metadata version " + std::to_string(m->version()));
    }
    const std::int64_t body_len = m->body_length();
    // With pos_ = 0, 200 bytes of metadata and a 64-byte body, the body starts at 208 and the next
    // message at 272.
    const std::int64_t body_at = pos_ + 8 + len;
    if (body_len < 0 || body_len % 8 != 0) return fail("bad message body length");
    if (body_len > size_ - body_at) return fail("truncated stream: message body runs past the end");
    if (!m->header()) return fail("message without header");
    // Moves on only after every check has passed.
    pos_ = body_at + body_len;
    return Message{m, data_ + body_at, body_len};
  }

 private:
  const std::uint8_t* data_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
};

// Rebuilds the columns of one record batch. The format lists field nodes and buffers flat, parent
// before children, so node_ and buffer_ advance together with a depth-first walk of the schema. A
// list of int32 takes two nodes and four buffers: list validity, list offsets, child validity,
// child values. The counters are not reset, so each batch needs its own loader.
class BatchLoader {
 public:
  BatchLoader(const RecordBatchT* rb, const Message& msg, std::shared_ptr<const void> owner)
      : rb_(rb), msg_(msg), owner_(std::move(owner)) {}

  Result<RecordBatchPtr> load(const SchemaPtr& schema) {
    if (rb_->compressed()) return fail("compressed record batch bodies are not supported");
    const std::int64_t rows = rb_->length();
    if (rows < 0) return fail("negative record batch length");
    std::vector<ArrayDataPtr> columns;
    columns.reserve(schema->num_fields());
    for (const auto& f : schema->fields()) {
      ASSIGN_OR_RETURN(auto column, load_array(f->type(), 0));
      if (column->length != rows)
        return fail("column " + f->name() + " length differs from the batch length");
      // load_array has checked counts and positions only. Offsets, bitmaps, buffer sizes and text
      // are checked here, before the column is handed out.
      TRY(validate_full(*column));
      columns.push_back(std::move(column));
    }
    // Every node and buffer must have been used. For a single int32 column that means one node and
    // two buffers; leftovers show that batch and schema disagree.
    if (node_ != count(rb_->nodes()) || buffer_ != count(rb_->buffers())) {
      return fail("record batch has more field nodes or buffers than its schema needs");
    }
    return RecordBatch::make(schema, rows, std::move(columns));
  }

 private:
  template <typename V>
  static std::size_t count(const V* v) {
    return v ? v->size() : 0;
  }

  // The verifier checks a struct vector's length field, not that its 8-byte structs are 8-byte
  // aligned, so a crafted message can place them anywhere: copy the struct out, never read
  // through a pointer to it.
  template <typename T>
  static T struct_at(const Vector<const T*>* v, std::size_t i) {
    // There is no bounds check here; callers compare their counter with count() first.
    T out;
    std::memcpy(&out, v->Data() + i * sizeof(T), sizeof(T));
    return out;
  }

  Result<BufferPtr> next_buffer() {
    const auto* bufs = rb_->buffers();
    if (buffer_ >= count(bufs)) return fail("record batch has too few buffers");
    const fb::BufferSpan b = struct_at(bufs, buffer_++);
    // Offset is tested against the body length first, so the subtraction cannot go negative and
    // offset + length is never computed. In a 64-byte body, offset 56 with length 16 fails because
    // only 8 bytes remain.
    if (b.offset < 0 || b.length < 0 || b.offset > msg_.body_length ||
        b.length > msg_.body_length - b.offset) {
      return fail("buffer outside the message body");
    }
    // The body itself starts 8-byte aligned, so an aligned offset within it gives an aligned
    // address.
    if (b.offset % 8 != 0) return fail("buffer not 8-byte aligned in the message body");
    // A view without a copy; owner_ keeps the stream bytes alive for as long as the buffer exists.
    return std::make_shared<const Buffer>(msg_.body + b.offset, b.length, owner_);
  }

  Result<ArrayDataPtr> load_array(const DataTypePtr& type, int depth) {
    if (depth > MAX_FIELD_DEPTH) return fail("array nesting too deep");
    const int nbuf = buffer_count(*type);
    if (nbuf < 0) return fail("no arrays of type " + type->to_string());
    const auto* nodes = rb_->nodes();
    if (node_ >= count(nodes)) return fail("record batch has too few field nodes");
    // Takes this array's node before any child takes one, which matches the order of the stream.
    const fb::FieldNode n = struct_at(nodes, node_++);
    // Lengths are held to the 32-bit range, so size arithmetic on them later, such as rounding up
    // to bitmap bytes, cannot overflow 64 bits.
    if (n.length < 0 || n.null_count < 0 || n.null_count > n.length ||
        n.length > std::numeric_limits<std::int32_t>::max()) {
      return fail("bad field node length or null count");
    }
    auto data = std::make_shared<ArrayData>();
    data->type = type;
    data->length = n.length;
    data->null_count = n.null_count;
    // All buffers are read, including a validity buffer that is dropped below, because each one
    // listed must advance buffer_.
    for (int i = 0; i < nbuf; ++i) {
      ASSIGN_OR_RETURN(auto b, next_buffer());
      data->buffers.push_back(std::move(b));
    }
    // Without nulls the validity bitmap may be absent or empty; it is not needed.
    if (data->null_count == 0) data->buffers[0] = nullptr;
    // Children follow in field order, each taking its nodes and buffers from where the previous
    // one stopped.
    for (const auto& f : type->fields()) {
      ASSIGN_OR_RETURN(auto child, load_array(f->type(), depth + 1));
      data->children.push_back(std::move(child));
    }
    return data;
  }

  const RecordBatchT* rb_;
  Message msg_;
  std::shared_ptr<const void> owner_;
  std::size_t node_ = 0;
  std::size_t buffer_ = 0;
};

// Reads the first message and requires it to be a schema. A null meta here means the stream opened
// with an end marker.
Result<SchemaPtr> expect_schema(Cursor& cursor, bool require_end_marker) {
  ASSIGN_OR_RETURN(auto msg, cursor.next(require_end_marker));
  if (!msg.meta) return fail("stream has no schema message");
  // The type must be known before the cast below, because only a header verified as a schema may
  // be read as one.
  if (msg.meta->header_type() != fb::HEADER_SCHEMA)
    return fail("stream does not start with a schema message");
  return decode_schema(reinterpret_cast<const SchemaT*>(msg.meta->header()));
}

// Needs data to be 8-byte aligned and owner to keep it alive, since the batches returned point
// into it.
Result<StreamContents> read_aligned(const std::uint8_t* data, std::int64_t size,
                                    std::shared_ptr<const void> owner, ReadOptions options) {
  Cursor cursor(data, size);
  StreamContents out;
  ASSIGN_OR_RETURN(out.schema, expect_schema(cursor, options.require_end_marker));
  for (;;) {
    ASSIGN_OR_RETURN(auto msg, cursor.next(options.require_end_marker));
    if (!msg.meta) break;
    switch (msg.meta->header_type()) {
      case fb::HEADER_RECORD_BATCH: {
        // Each loader gets a copy of owner, so every batch keeps the bytes alive by itself, even
        // after the other batches are gone.
        BatchLoader loader(reinterpret_cast<const RecordBatchT*>(msg.meta->header()), msg, owner);
        ASSIGN_OR_RETURN(auto batch, loader.load(out.schema));
        out.batches.push_back(std::move(batch));
        break;
      }
      case fb::HEADER_DICTIONARY_BATCH:
        return fail("dictionary batches are not supported");
      case fb::HEADER_SCHEMA:
        return fail("unexpected second schema message");
      default:
        return fail("unexpected message type " + std::to_string(msg.meta->header_type()));
    }
  }
  return out;
}

// An 8-byte aligned private copy, so every buffer view is aligned for its element type.
// Left uninitialised before the copy: zero-filling would cost a second pass over large streams.
std::shared_ptr<const std::uint64_t[]> aligned_copy(std::span<const std::uint8_t> bytes) {
  // Rounds up to whole words and adds one: 13 bytes take 2 + 1 = 3 words, and empty input still
  // gets a real allocation.
  std::shared_ptr<std::uint64_t[]> words(new std::uint64_t[(bytes.size() + 7) / 8 + 1]);
  if (!bytes.empty()) std::memcpy(words.get(), bytes.data(), bytes.size());
  return words;
}

}  // namespace

// Works on a private copy, so the caller may release its bytes once this returns.
Result<StreamContents> read_stream(std::span<const std::uint8_t> bytes, ReadOptions options) {
  auto copy = aligned_copy(bytes);
  const auto* data = reinterpret_cast<const std::uint8_t*>(copy.get());
  return read_aligned(data, static_cast<std::int64_t>(bytes.size()), copy, options);
}

// Reads aligned input in place, and the batches then share ownership of the caller's buffer.
// Misaligned input goes through the copying overload, after which the batches hold the copy
// instead.
Result<StreamContents> read_stream(BufferPtr bytes, ReadOptions options) {
  if (!bytes) return fail("no stream bytes");
  if (reinterpret_cast<std::uintptr_t>(bytes->data()) % 8 != 0)
    return read_stream(bytes->span(), options);
  // Pointer and size are taken out first, because bytes is moved in the call below and arguments
  // have no fixed evaluation order.
  const auto* data = bytes->data();
  const auto size = bytes->size();
  return read_aligned(data, size, std::move(bytes), options);
}

Result<SchemaPtr> read_stream_schema(std::span<const std::uint8_t> bytes) {
  // Only the schema message is copied and looked at.
  std::size_t want = bytes.size();
  if (bytes.size() >= 8) {
    // Peeks at the metadata length to limit the copy: a length of 200 copies 208 bytes. If the
    // length makes no sense, all bytes are copied and Cursor reports the error.
    std::int32_t len;
    std::memcpy(&len, bytes.data() + 4, 4);
    if (len > 0 && static_cast<std::size_t>(len) <= bytes.size() - 8)
      want = 8 + static_cast<std::size_t>(len);
  }
  auto copy = aligned_copy(bytes.subspan(0, want));
  Cursor cursor(reinterpret_cast<const std::uint8_t*>(copy.get()), static_cast<std::int64_t>(want));
  // The flag makes no difference here, since it only matters once the cursor has passed a message.
  return expect_schema(cursor, false);
}

}  // namespace veltrane::arrow::ipc
