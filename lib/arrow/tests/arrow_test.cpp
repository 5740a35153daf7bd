// Types, builders, record batches and the IPC stream writer and reader on well-formed data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "arrow/builder.h"
#include "arrow/ipc.h"
#include "sample_batches.h"

namespace arrow = veltrane::arrow;
using namespace veltrane::arrow;

namespace {

template <typename T>
T must(Result<T> r) {
  // ASSERT macros work only in functions that return void, so this one uses EXPECT. The error is
  // evaluated only when the check fails.
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return std::move(*r);
}

// Copying with memcpy allows any position, aligned or not. The bytes are taken in host order, so
// the result is the little-endian value on a little-endian machine.
std::int32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(Ipc, EverySampleRoundTripsAndReencodesToTheSameBytes) {
  for (const auto& s : samples::sample_streams()) {
    SCOPED_TRACE(s.name);
    auto bytes = must(ipc::write_stream(s.schema, s.batches));
    auto back = must(ipc::read_stream(bytes));
    ASSERT_TRUE(back.schema->equals(*s.schema));
    // This has to stop the test on a mismatch, since the loop below indexes both vectors with the
    // same i.
    ASSERT_EQ(back.batches.size(), s.batches.size());
    for (std::size_t i = 0; i < s.batches.size(); ++i)
      EXPECT_TRUE(batches_equal(*back.batches[i], *s.batches[i]));
    // Byte equality is stricter than equal values: it also fixes padding, buffer order and
    // metadata layout.
    EXPECT_EQ(must(ipc::write_stream(back.schema, back.batches)), bytes);
    // The JSON dump walks the values by its own code, so it can show a difference that
    // batches_equal misses.
    EXPECT_EQ(samples::dump_json(*back.schema, back.batches),
              samples::dump_json(*s.schema, s.batches));
  }
}

TEST(Ipc, SchemaStreamFramingIsFixedAndDeterministic) {
  // Index 2 is the "nested" sample, so the order of sample_streams() matters to this test.
  auto nested = samples::sample_streams()[2].schema;
  auto bytes = ipc::schema_stream(*nested);
  // Guards the iterator arithmetic below, which takes 4 bytes from the front and 8 from the back.
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            std::vector<std::uint8_t>(4, 0xFF));
  // The end marker is a continuation marker followed by a metadata length of zero.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 8, bytes.end()),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ((bytes.size() - 8) % 64, 0u);
  // The length leaves out the message's own 8-byte prefix and the 8-byte end marker. A stream of
  // 520 bytes would hold a 512-byte message and state 504, which is 520 - 16.
  EXPECT_EQ(le32(bytes, 4), static_cast<std::int32_t>(bytes.size() - 16));
  // A schema built anew, with its metadata inserted in another order, gives the same bytes.
  FieldVector fields = nested->fields();
  // The last field of the nested schema is flags8; replacing it with an equal field built here
  // must not alter the encoding.
  fields.back() =
      field("flags8", int8(), true,
            Metadata{{"ARROW:extension:name", "arrow.bool8"}, {"ARROW:extension:metadata", ""}});
  EXPECT_EQ(ipc::schema_stream(Schema(fields, nested->metadata())), bytes);
  // Record-batch messages are padded to 64 bytes as well: metadata and every body buffer.
  const auto all = samples::sample_streams();
  // Index 5 is "multi_batch", with batches of 1, 51 and 101 rows.
  const auto& multi = all[5];
  auto stream = must(ipc::write_stream(multi.schema, multi.batches));
  EXPECT_EQ((stream.size() - 8) % 64, 0u);
  // Writing the same data twice gives the same bytes, so nothing in the output depends on time or
  // on memory addresses.
  EXPECT_EQ(ipc::write_stream(multi.schema, multi.batches).value(), stream);
}

TEST(RecordBatch, MakeChecksTypesLengthsAndNonNullableColumns) {
  auto s = schema({field("a", int64(), false), field("b", utf8())});
  Int64Builder a(int64());
  a.append(1);
  a.append(2);
  // finish() empties the builder, so `a` and `b` are used again for the later columns.
  auto a2 = must(a.finish());
  StringBuilder b;
  b.append("x");
  b.append_null();
  auto b2 = must(b.finish());
  b.append("only one");
  auto b1 = must(b.finish());
  a.append(1);
  a.append_null();
  auto a_null = must(a.finish());

  // Apart from the first, each case breaks one rule, and the fragment expected in the message
  // names the column or the count at fault.
  struct Case {
    const char* what;
    std::vector<ArrayDataPtr> columns;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"valid", {a2, b2}, nullptr},
      {"wrong type", {b2, b2}, "column a has type string"},
      {"short column", {a2, b1}, "column b has 1 rows"},
      {"null in non-nullable", {a_null, b2}, "non-nullable column a"},
      {"too few columns", {a2}, "1 columns"},
  };
  for (const auto& c : cases) {
    auto r = RecordBatch::make(s, c.columns);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.what << ": " << r.error().message;
    }
  }
}

TEST(Builders, FinishEmptiesTheBuilderAndNestedNullsKeepChildrenAligned) {
  auto type = struct_({field("n", int64()), field("tags", list(field("l", utf8())))});
  auto builder = must(make_builder(type));
  auto& st = builder->as<StructBuilder>();
  // append() opens a struct row, after which every child needs exactly one entry of its own to
  // stay level with the parent.
  st.append();
  st.child(0).as<Int64Builder>().append(7);
  st.child(1).as<ListBuilder>().append();
  st.child(1).as<ListBuilder>().child().as<StringBuilder>().append("t");
  st.append_null();  // also a null in every child
  auto first = must(st.finish());
  EXPECT_EQ(first->length, 2);
  EXPECT_EQ(first->null_count, 1);
  // The null row took a slot in the children too, so their length matches the parent's.
  EXPECT_EQ(first->children[0]->length, 2);
  EXPECT_TRUE(first->children[1]->is_null(1));
  EXPECT_TRUE(validate_full(*first).has_value());
  EXPECT_EQ(st.length(), 0);
  st.append_null();
  auto second = must(st.finish());
  EXPECT_EQ(second->length, 1);
  // A null list still has offsets, here an empty range at 0. Had the builder kept its old state,
  // the range would start at 1, after the "t" of the first array.
  EXPECT_EQ(second->children[1]->offset(1), 0);  // the list child starts afresh

  StringBuilder text;
  // append() accepts any bytes; the UTF-8 check comes in finish(). A binary builder holding the
  // same byte passes.
  text.append("\xff");
  EXPECT_FALSE(text.finish().has_value());
  StringBuilder binary_text(binary());
  binary_text.append("\xff");
  EXPECT_TRUE(binary_text.finish().has_value());

  auto m = must(make_builder(map(
      field("entries", struct_({field("key", utf8(), false), field("value", int64())}), false))));
  auto& mb = m->as<MapBuilder>();
  mb.append();
  // The key field is declared non-nullable, so the null key makes finish() fail. The null item
  // alone would be allowed.
  mb.key_builder().append_null();
  mb.item_builder().append_null();
  EXPECT_FALSE(mb.finish().has_value());
}

TEST(Arrays, NullArraysOfEveryTypeAreValidAndAllNull) {
  const auto all = samples::sample_streams();
  // Index 3 is "all_null", whose schema joins the primitive, nested, text and binary fields and so
  // covers the types in one loop.
  for (const auto& f : all[3].schema->fields()) {
    auto a = must(make_null_array(f->type(), 5));
    EXPECT_TRUE(validate_full(*a).has_value()) << f->name();
    EXPECT_EQ(a->null_count, 5) << f->name();
    auto e = must(make_empty_array(f->type()));
    EXPECT_EQ(e->length, 0);
    EXPECT_TRUE(validate_full(*e).has_value()) << f->name();
  }
  // A large list is refused with an error, not given an array of the wrong layout.
  EXPECT_FALSE(make_null_array(large_list(field("l", int64())), 1).has_value());
}

TEST(Ipc, IncrementalFileStreamIsReadableOnceFinished) {
  // The process id in the name keeps test processes that run at the same time off each other's
  // file.
  auto path = std::filesystem::temp_directory_path() /
              ("arrow_test_" + std::to_string(::getpid()) + ".arrow");
  const auto all = samples::sample_streams();
  const auto& multi = all[5];
  auto out = must(ipc::FileOutput::create(path.string(), 8192));
  auto writer = must(ipc::StreamWriter::open(*out, multi.schema));
  ASSERT_TRUE(writer->write(*multi.batches[0]).has_value());
  // Without the flush, the batch could still sit in the output's buffer and be absent from the
  // file read next.
  ASSERT_TRUE(out->flush().has_value());
  // Opens the file anew on each call, so it sees what has reached the file by then.
  auto read_file = [&] {
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
  };
  auto partial = read_file();
  EXPECT_FALSE(ipc::read_stream(partial).has_value());  // no end-of-stream marker yet
  auto so_far = must(ipc::read_stream(partial, {.require_end_marker = false}));
  EXPECT_EQ(so_far.batches.size(), 1u);
  ASSERT_TRUE(writer->write(*multi.batches[1]).has_value());
  ASSERT_TRUE(writer->finish().has_value());
  // Once finish() has written the end marker, a further batch is refused. The comparison with a
  // two-batch stream below shows that it left no bytes behind.
  EXPECT_FALSE(writer->write(*multi.batches[2]).has_value());
  ASSERT_TRUE(out->close().has_value());
  auto whole = read_file();
  // bytes_written() counts the end marker as well, or it would fall short of the file size.
  EXPECT_EQ(static_cast<std::int64_t>(whole.size()), writer->bytes_written());
  EXPECT_EQ(whole, must(ipc::write_stream(multi.schema, std::vector(multi.batches.begin(),
                                                                    multi.batches.begin() + 2))));
  // The file must be readable and writable by its owner and by nobody else, mode 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove(path);
}

TEST(Ipc, WriterRefusesABatchOfAnotherSchema) {
  const auto all = samples::sample_streams();
  const auto& multi = all[5];
  ipc::BufferOutput out;
  // The writer is opened with the "strings" schema, while the batch comes from "multi_batch" with
  // its columns n and s.
  auto writer = must(ipc::StreamWriter::open(out, samples::sample_streams()[1].schema));
  auto st = writer->write(*multi.batches[0]);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("schema differs"), std::string::npos);
}

}  // namespace
