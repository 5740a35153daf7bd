/*
 * Serializes record batches in the Arrow IPC stream format and hands the bytes to an output sink,
 * one of which is a buffered file. Opening a stream writer emits the schema message; each batch is
 * then planned in full, its metadata is framed and emitted, and its buffers follow as the message
 * body; finishing emits the end marker and flushes. The plan holds raw pointers into the batch's
 * buffers rather than copies, so the batch has to stay alive and unchanged during the write. After
 * finishing, the writer refuses further batches.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arrow/ipc.h"
#include "base/try.h"
#include "ipc_format_internal.h"

namespace veltrane::arrow::ipc {

namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

constexpr std::uint8_t CONTINUATION[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::uint8_t ZEROS[ALIGNMENT] = {};

// Rounds n up to a multiple of a, for n of zero or more: pad_to(13, 8) is 20 / 8 * 8 = 16, while
// pad_to(16, 8) stays 16.
std::int64_t pad_to(std::int64_t n, std::int64_t a) { return (n + a - 1) / a * a; }

// FlatBuffers can't build a string inside an open table, so both strings are created before
// StartTable. The same rule orders the steps in every encoder below: nested parts first, then the
// table that points to them.
Offset<flatbuffers::Vector<Offset<void>>> encode_metadata(FlatBufferBuilder& b,
                                                          const Metadata& md) {
  std::vector<Offset<void>> entries;
  entries.reserve(md.size());
  for (const auto& [k, v] : md) {  // std::map: ascending byte order of the keys
    auto key = b.CreateString(k);
    auto value = b.CreateString(v);
    auto start = b.StartTable();
    b.AddOffset(fb::key_value::KEY, key);
    b.AddOffset(fb::key_value::VALUE, value);
    entries.push_back(Offset<void>(b.EndTable(start)));
  }
  return b.CreateVector(entries);
}

Offset<void> encode_field(FlatBufferBuilder& b, const Field& f);

// The Type union member for `t`; sets its tag.
Offset<void> encode_type(FlatBufferBuilder& b, const DataType& t, std::uint8_t& tag) {
  // Types without parameters still need a table, because the union stores an offset to one; the
  // tag alone tells them apart.
  auto empty_table = [&](std::uint8_t which) {
    tag = which;
    return Offset<void>(b.EndTable(b.StartTable()));
  };
  auto int_table = [&](std::int32_t bits, bool is_signed) {
    tag = fb::T_INT;
    auto start = b.StartTable();
    b.AddElement<std::int32_t>(fb::int_type::BIT_WIDTH, bits, 0);
    // The builder leaves out a value equal to the given default, so an unsigned type stores no
    // sign entry and readers see 0.
    b.AddElement<std::uint8_t>(fb::int_type::IS_SIGNED, is_signed, 0);
    return Offset<void>(b.EndTable(start));
  };
  auto float_table = [&](std::int16_t precision) {
    tag = fb::T_FLOATING_POINT;
    auto start = b.StartTable();
    b.AddElement<std::int16_t>(fb::floating_point::PRECISION, precision, 0);
    return Offset<void>(b.EndTable(start));
  };
  switch (t.id()) {
    case TypeId::Boolean:
      return empty_table(fb::T_BOOL);
    case TypeId::Int8:
      return int_table(8, true);
    case TypeId::Int16:
      return int_table(16, true);
    case TypeId::Int32:
      return int_table(32, true);
    case TypeId::Int64:
      return int_table(64, true);
    case TypeId::UInt8:
      return int_table(8, false);
    case TypeId::UInt16:
      return int_table(16, false);
    case TypeId::UInt32:
      return int_table(32, false);
    case TypeId::UInt64:
      return int_table(64, false);
    case TypeId::Float32:
      return float_table(fb::PRECISION_SINGLE);
    case TypeId::Float64:
      return float_table(fb::PRECISION_DOUBLE);
    case TypeId::Utf8:
      return empty_table(fb::T_UTF8);
    case TypeId::Binary:
      return empty_table(fb::T_BINARY);
    case TypeId::List:
      return empty_table(fb::T_LIST);
    case TypeId::LargeList:
      return empty_table(fb::T_LARGE_LIST);
    case TypeId::Struct:
      return empty_table(fb::T_STRUCT);
    case TypeId::Timestamp: {
      tag = fb::T_TIMESTAMP;
      Offset<flatbuffers::String> tz;
      // The string is built ahead of the table. Without a timezone the entry is left out
      // altogether, which keeps "no timezone" distinct from an empty name.
      if (t.timezone()) tz = b.CreateString(*t.timezone());
      auto start = b.StartTable();
      // The enumerator's numeric value goes straight onto the wire, so renumbering TimeUnit would
      // change the output.
      b.AddElement<std::int16_t>(fb::timestamp::UNIT, static_cast<std::int16_t>(t.unit()), 0);
      if (t.timezone()) b.AddOffset(fb::timestamp::TIMEZONE, tz);
      return Offset<void>(b.EndTable(start));
    }
    case TypeId::FixedSizeList: {
      tag = fb::T_FIXED_SIZE_LIST;
      auto start = b.StartTable();
      b.AddElement<std::int32_t>(fb::fixed_size_list::LIST_SIZE, t.list_size(), 0);
      return Offset<void>(b.EndTable(start));
    }
    case TypeId::Map: {
      tag = fb::T_MAP;
      auto start = b.StartTable();
      b.AddElement<std::uint8_t>(fb::map_type::KEYS_SORTED, t.keys_sorted(), 0);
      return Offset<void>(b.EndTable(start));
    }
  }
  return empty_table(fb::T_NONE);
}

// Recurses depth first, so the tables of all descendants are complete before this field's own
// table is opened. A struct of two fields therefore writes both child tables, then its own.
Offset<void> encode_field(FlatBufferBuilder& b, const Field& f) {
  std::vector<Offset<void>> children;
  for (const auto& c : f.type()->fields()) children.push_back(encode_field(b, *c));
  auto name = b.CreateString(f.name());
  std::uint8_t tag = 0;
  // This fills in the tag as well as returning the offset; both must be stored, since a reader
  // picks the table layout by the tag.
  auto type = encode_type(b, *f.type(), tag);
  auto children_vec = b.CreateVector(children);
  Offset<flatbuffers::Vector<Offset<void>>> md;
  // Tested again when the table is filled: empty metadata is omitted, and an offset that was never
  // set must not be added.
  if (!f.metadata().empty()) md = encode_metadata(b, f.metadata());
  auto start = b.StartTable();
  b.AddOffset(fb::field::NAME, name);
  b.AddElement<std::uint8_t>(fb::field::NULLABLE, f.nullable(), 0);
  b.AddElement<std::uint8_t>(fb::field::TYPE_TYPE, tag, 0);
  b.AddOffset(fb::field::TYPE, type);
  b.AddOffset(fb::field::CHILDREN, children_vec);
  if (!f.metadata().empty()) b.AddOffset(fb::field::CUSTOM_METADATA, md);
  return Offset<void>(b.EndTable(start));
}

Offset<void> encode_schema(FlatBufferBuilder& b, const Schema& s) {
  std::vector<Offset<void>> fields;
  for (const auto& f : s.fields()) fields.push_back(encode_field(b, *f));
  auto fields_vec = b.CreateVector(fields);
  Offset<flatbuffers::Vector<Offset<void>>> md;
  if (!s.metadata().empty()) md = encode_metadata(b, s.metadata());
  auto start = b.StartTable();
  // Equal to the default, so nothing is stored and readers fall back to 0.
  b.AddElement<std::int16_t>(fb::schema::ENDIANNESS, 0, 0);  // little-endian
  b.AddOffset(fb::schema::FIELDS, fields_vec);
  if (!s.metadata().empty()) b.AddOffset(fb::schema::CUSTOM_METADATA, md);
  return Offset<void>(b.EndTable(start));
}

// Wraps a schema or record batch table in the outer message and closes the builder, after which
// nothing can be added to it. body_length must equal the padded bytes that follow the frame,
// because a reader uses it to find the next message; a schema has no body and passes 0.
void finish_message(FlatBufferBuilder& b, std::uint8_t header_type, Offset<void> header,
                    std::int64_t body_length) {
  auto start = b.StartTable();
  b.AddElement<std::int16_t>(fb::message::VERSION, fb::V5, 0);
  b.AddElement<std::uint8_t>(fb::message::HEADER_TYPE, header_type, 0);
  b.AddOffset(fb::message::HEADER, header);
  b.AddElement<std::int64_t>(fb::message::BODY_LENGTH, body_length, 0);
  b.Finish(flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start)));
}

// Continuation marker, metadata length, flatbuffer and padding to the alignment.
std::vector<std::uint8_t> frame(const FlatBufferBuilder& b) {
  const auto f = static_cast<std::int64_t>(b.GetSize());
  // The 8-byte prefix counts towards the alignment, so the body after the frame starts aligned.
  // With an alignment of 8 and a flatbuffer of 100 bytes, a is pad_to(108, 8) = 112.
  const std::int64_t a = pad_to(f + 8, ALIGNMENT);
  // Zero-filled up front, so the padding after the flatbuffer needs no write of its own.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(a), 0);
  std::memcpy(out.data(), CONTINUATION, 4);
  // The stored length leaves out the prefix but includes the padding: 112 - 8 = 104 in the example
  // above.
  const auto m = static_cast<std::int32_t>(a - 8);
  std::memcpy(out.data() + 4, &m, 4);
  std::memcpy(out.data() + 8, b.GetBufferPointer(), static_cast<std::size_t>(f));
  return out;
}

// A view that owns nothing; the array's buffer must outlive it.
struct BodyPiece {
  const std::uint8_t* data;
  std::int64_t length;
};

// Layout of one message body, gathered before any byte is emitted. spans and pieces grow in step,
// entry for entry: a span is what the metadata declares, the piece is where its bytes come from.
// length is the padded total so far and thus also the offset of the next buffer.
struct BodyPlan {
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::BufferSpan> spans;
  std::vector<BodyPiece> pieces;
  std::int64_t length = 0;

  // Records the first n bytes of b; a larger buffer is fine, and b may be null when n is 0. An
  // empty buffer still gets a span, because readers match buffers by position. Spans carry the
  // unpadded length while offsets advance by the padded one: with an alignment of 8, adding 5 and
  // then 12 bytes gives spans {0, 5} and {8, 12} and a length of 24.
  Status add(const BufferPtr& b, std::int64_t n) {
    if (n > 0 && (!b || b->size() < n)) return fail("array buffer smaller than its length needs");
    spans.push_back({length, n});
    pieces.push_back({n ? b->data() : nullptr, n});
    length += pad_to(n, ALIGNMENT);
    return {};
  }
};

// Walks an array in pre-order: its node, its own buffers, then its children. The metadata holds
// flat lists without names, so a reader pairs nodes and buffers with the schema by this order
// alone.
Status plan_array(BodyPlan& plan, const ArrayData& a) {
  const int nbuf = buffer_count(*a.type);
  if (nbuf < 0) return fail("no arrays of type " + a.type->to_string());
  // A map has a single child, the struct array of its entries.
  std::size_t nchild = a.type->id() == TypeId::Struct ? a.type->num_fields()
                       : (a.type->id() == TypeId::List || a.type->id() == TypeId::Map) ? 1
                                                                                       : 0;
  // Has to come before the indexing below, which relies on these counts.
  if (static_cast<int>(a.buffers.size()) != nbuf || a.children.size() != nchild) {
    return fail("array layout does not match its type " + a.type->to_string());
  }
  plan.nodes.push_back({a.length, a.null_count});
  // One bit per value, rounded up to whole bytes: 10 values take 17 / 8 = 2 bytes.
  const std::int64_t bitmap = (a.length + 7) / 8;
  // Without nulls the validity buffer is declared empty, even if the array carries a bitmap.
  TRY(plan.add(a.null_count ? a.buffers[0] : nullptr, a.null_count ? bitmap : 0));
  // n values need n + 1 offsets of 4 bytes, so 3 values take 16 bytes. An empty array may come
  // without an offsets buffer and then writes none; if it has one, its single offset is written.
  auto offsets_bytes = [&] {
    const auto& ob = a.buffers[1];
    return a.length == 0 && (!ob || ob->size() == 0) ? 0 : (a.length + 1) * 4;
  };
  switch (a.type->id()) {
    case TypeId::Boolean:
      return plan.add(a.buffers[1], bitmap);
    case TypeId::Utf8:
    case TypeId::Binary: {
      auto n = offsets_bytes();
      TRY(plan.add(a.buffers[1], n));
      // The last offset marks the end of the used bytes. With no offsets buffer there is nothing
      // to read it from, so the data is empty too.
      return plan.add(a.buffers[2], n ? a.offset(a.length) : 0);
    }
    case TypeId::List:
    case TypeId::Map:
      TRY(plan.add(a.buffers[1], offsets_bytes()));
      return plan_array(plan, *a.children[0]);
    case TypeId::Struct:
      // A struct has no buffer besides validity; its values all sit in the children.
      for (const auto& c : a.children) TRY(plan_array(plan, *c));
      return {};
    default:
      // Fixed-width values: 10 of type int32 take 40 bytes. Booleans are handled above because
      // they are packed as bits.
      return plan.add(a.buffers[1], a.length * a.type->byte_width());
  }
}

}  // namespace

// Gives a stream with no batches: the schema message followed directly by the end marker. The
// schema is copied because the writer holds it through a shared pointer.
std::vector<std::uint8_t> schema_stream(const Schema& schema) {
  BufferOutput out;
  auto writer = StreamWriter::open(out, std::make_shared<const Schema>(schema));
  if (writer) (void)(*writer)->finish();
  return out.take();
}

// The schema message goes out before the caller gets the writer, so it precedes every batch. The
// writer goes on using the sink passed in, which has to outlive it.
Result<std::unique_ptr<StreamWriter>> StreamWriter::open(OutputSink& sink, SchemaPtr schema) {
  if (!schema) return fail("stream writer without schema");
  std::unique_ptr<StreamWriter> w(new StreamWriter(sink, std::move(schema)));
  FlatBufferBuilder b(1024);
  auto header = encode_schema(b, *w->schema_);
  finish_message(b, fb::HEADER_SCHEMA, header, 0);
  TRY(w->emit(frame(b)));
  return w;
}

// Schema, batches and end marker all pass through here, which keeps bytes_written_ in step with
// the stream; it grows only once the sink has accepted the bytes.
Status StreamWriter::emit(std::span<const std::uint8_t> bytes) {
  TRY(sink_.write(bytes));
  bytes_written_ += static_cast<std::int64_t>(bytes.size());
  return {};
}

Status StreamWriter::write(const RecordBatch& batch) {
  if (finished_) return fail("stream already finished");
  // Names, nullability and metadata count as well as types, since the batch message repeats none
  // of them.
  if (!batch.schema()->equals(*schema_))
    return fail("record batch schema differs from the stream schema");
  BodyPlan plan;
  // Planning every column first means a bad layout is reported before anything of this batch
  // reaches the sink.
  for (const auto& c : batch.columns()) TRY(plan_array(plan, *c));

  // Only a starting size, as the builder grows when needed: 3 nodes and 7 spans give 256 + 32 * 10
  // = 576 bytes.
  FlatBufferBuilder b(256 + 32 * (plan.nodes.size() + plan.spans.size()));
  // An empty vector's data() may be null, so a batch without columns passes the address of a dummy
  // with a count of 0.
  static const fb::FieldNode no_node{};
  static const fb::BufferSpan no_span{};
  auto nodes =
      b.CreateVectorOfStructs(plan.nodes.empty() ? &no_node : plan.nodes.data(), plan.nodes.size());
  auto spans =
      b.CreateVectorOfStructs(plan.spans.empty() ? &no_span : plan.spans.data(), plan.spans.size());
  auto start = b.StartTable();
  b.AddElement<std::int64_t>(fb::record_batch::LENGTH, batch.num_rows(), 0);
  b.AddOffset(fb::record_batch::NODES, nodes);
  b.AddOffset(fb::record_batch::BUFFERS, spans);
  auto header = Offset<void>(b.EndTable(start));
  finish_message(b, fb::HEADER_RECORD_BATCH, header, plan.length);
  TRY(emit(frame(b)));
  // Must follow the order in which the spans were planned, padding included, or the declared
  // offsets would point at the wrong bytes.
  for (const auto& p : plan.pieces) {
    if (p.length) TRY(emit({p.data, static_cast<std::size_t>(p.length)}));
    auto pad = pad_to(p.length, ALIGNMENT) - p.length;
    // The padding is always shorter than ALIGNMENT, so ZEROS is long enough.
    if (pad) TRY(emit({ZEROS, static_cast<std::size_t>(pad)}));
  }
  return {};
}

Status StreamWriter::finish() {
  if (finished_) return fail("stream already finished");
  // A continuation marker with a metadata length of zero ends the stream.
  static constexpr std::uint8_t END[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  TRY(emit(END));
  // Set before the flush, so a failed flush still leaves the stream closed to further writes. The
  // sink itself isn't closed here.
  finished_ = true;
  return sink_.flush();
}

// Builds the whole stream in memory. The first failure ends it and the caller gets the error, not
// the partial bytes.
Result<std::vector<std::uint8_t>> write_stream(const SchemaPtr& schema,
                                               std::span<const RecordBatchPtr> batches) {
  BufferOutput out;
  ASSIGN_OR_RETURN(auto writer, StreamWriter::open(out, schema));
  for (const auto& b : batches) {
    if (!b) return fail("null record batch");
    TRY(writer->write(*b));
  }
  TRY(writer->finish());
  return out.take();
}

// --- files ---------------------------------------------------------------------------------

Result<std::unique_ptr<FileOutput>> FileOutput::create(const std::string& path,
                                                       std::size_t buffer_size) {
  // Existing content is discarded at once. A new file is readable and writable by its owner alone,
  // and the descriptor isn't inherited across exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  return std::unique_ptr<FileOutput>(new FileOutput(fd, path, buffer_size));
}

// Takes ownership of fd, which close() or the destructor releases.
FileOutput::FileOutput(int fd, std::string path, std::size_t buffer_size)
    : fd_(fd), path_(std::move(path)), capacity_(buffer_size) {
  buffer_.reserve(capacity_);
}

// Errors from this last flush are lost; call close() first to learn of them.
FileOutput::~FileOutput() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
}

// write() may accept fewer bytes than asked, so this loops over the rest, and a call interrupted
// by a signal is repeated.
Status FileOutput::write_all(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd_, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(path_ + ": " + std::strerror(errno));
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return {};
}

// Keeps the buffer within capacity_. With a capacity of 100 and 80 bytes held, 30 more cause a
// flush and are then buffered; 150 more cause a flush and go straight to the file. Flushing first
// preserves the byte order.
Status FileOutput::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail(path_ + ": file is closed");
  if (buffer_.size() + bytes.size() > capacity_) {
    TRY(flush());
    if (bytes.size() >= capacity_) return write_all(bytes.data(), bytes.size());
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

// Passes the bytes to the kernel without forcing them to disk. The buffer is emptied even on
// failure, so a later flush, such as the one in close(), doesn't send the same bytes again.
Status FileOutput::flush() {
  if (fd_ < 0) return fail(path_ + ": file is closed");
  auto st = write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
  return st;
}

Status FileOutput::close() {
  if (fd_ < 0) return fail(path_ + ": file is closed");
  auto st = flush();
  // An earlier flush error is kept in preference to one from closing.
  if (::close(fd_) != 0 && st) st = fail(path_ + ": " + std::strerror(errno));
  // Cleared even if closing failed, so that the destructor doesn't close the same number again.
  fd_ = -1;
  return st;
}

}  // namespace veltrane::arrow::ipc
