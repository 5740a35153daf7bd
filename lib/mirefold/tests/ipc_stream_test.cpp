// Stream bytes of the ingestion library and its error values.
#include "mirefold/ipc_stream.h"

#include <gtest/gtest.h>

#include "arrow/ipc.h"
#include "sample_batches.h"

using namespace veltrane;
using mirefold::MirefoldIssue;

namespace {

// Round trip through write_stream_bytes and read_stream_bytes. The three row counts differ, so
// batches that came back swapped or merged would show.
TEST(IpcStream, WritesAndReadsBatchesInOrder) {
  const auto samples = arrow::samples::sample_streams();
  const auto& multi = samples[5];  // three batches of 1, 51 and 101 rows
  auto bytes = mirefold::ipc_stream::write_stream_bytes(multi.schema, multi.batches).value();
  auto back = mirefold::ipc_stream::read_stream_bytes(bytes).value();
  ASSERT_EQ(back.batches.size(), 3u);
  EXPECT_EQ(back.batches[0]->num_rows(), 1);
  EXPECT_EQ(back.batches[1]->num_rows(), 51);
  EXPECT_EQ(back.batches[2]->num_rows(), 101);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(arrow::batches_equal(*back.batches[i], *multi.batches[i]));

  const auto& nested = samples[2];  // nulls at every level
  auto nb = mirefold::ipc_stream::write_stream_bytes(nested.schema, nested.batches).value();
  // The stream read back is a temporary that lives until the end of the full expression, so the
  // batch taken from it is still valid during the comparison.
  EXPECT_TRUE(arrow::batches_equal(*mirefold::ipc_stream::read_stream_bytes(nb).value().batches[0],
                                   *nested.batches[0]));
}

// Writing no batches is not an error. The bytes must equal what arrow::ipc::schema_stream gives
// for the same schema, and reading them back gives the schema with an empty batch list.
TEST(IpcStream, SchemaOnlyStreamIsTheSchemaMessageAndTheEndMarker) {
  const auto samples = arrow::samples::sample_streams();
  auto bytes = mirefold::ipc_stream::write_stream_bytes(samples[2].schema, {}).value();
  EXPECT_EQ(bytes, arrow::ipc::schema_stream(*samples[2].schema));
  auto back = mirefold::ipc_stream::read_stream_bytes(bytes).value();
  EXPECT_TRUE(back.schema->equals(*samples[2].schema));
  EXPECT_TRUE(back.batches.empty());
}

TEST(IpcStream, FailuresAreArrowIssuesAndNothingIsPartlyReturned) {
  const auto samples = arrow::samples::sample_streams();
  const auto& multi = samples[5];
  auto bytes = mirefold::ipc_stream::write_stream_bytes(multi.schema, multi.batches).value();
  auto damaged = bytes;
  // Arrow's end marker takes 8 bytes, so cutting 20 removes it and also 12 bytes of the last
  // batch. The first two batches are still whole, yet the read below must return an error and not
  // those two.
  damaged.resize(damaged.size() - 20);  // the third batch is cut short
  auto r = mirefold::ipc_stream::read_stream_bytes(damaged);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MirefoldIssue::Kind::Arrow);
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // rest of the message open.
  EXPECT_EQ(r.error().display().rfind("mirefold arrow: ", 0), 0u);
  // The schema is still there.
  EXPECT_TRUE(mirefold::ipc_stream::read_stream_schema(damaged).value()->equals(*multi.schema));

  // Empty input and bytes that are no Arrow message must both give an error from either reader; an
  // empty buffer does not count as an empty stream.
  for (const std::vector<std::uint8_t>& junk :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(100, 'x')}) {
    EXPECT_EQ(mirefold::ipc_stream::read_stream_bytes(junk).error().kind(),
              MirefoldIssue::Kind::Arrow);
    EXPECT_EQ(mirefold::ipc_stream::read_stream_schema(junk).error().kind(),
              MirefoldIssue::Kind::Arrow);
  }
  // A batch that does not belong to the schema.
  auto w = mirefold::ipc_stream::write_stream_bytes(samples[1].schema, multi.batches);
  // The writer checks batches against the schema it is given, so the mismatch shows up when
  // writing and no bytes are returned.
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), MirefoldIssue::Kind::Arrow);
}

// Kinds built with with_text show their prefix followed by the text, as "timed out" becomes
// "mirefold http: timed out". A missing token has a fixed text, and a status error ends in its
// number.
TEST(Issue, DisplayTexts) {
  using K = MirefoldIssue::Kind;
  struct Case {
    MirefoldIssue issue;
    const char* text;
  } cases[] = {
      {MirefoldIssue::token_missing(), "mirefold token missing"},
      {MirefoldIssue::with_text(K::TokenConflict, "mirefold token already set"),
       "mirefold token conflict: mirefold token already set"},
      {MirefoldIssue::with_text(K::Http, "timed out"), "mirefold http: timed out"},
      {MirefoldIssue::http_status(404), "mirefold http status: 404"},
      {MirefoldIssue::with_text(K::Io, "x"), "mirefold io: x"},
      {MirefoldIssue::arrow("x"), "mirefold arrow: x"},
      {MirefoldIssue::with_text(K::Schema, "x"), "mirefold schema: x"},
      {MirefoldIssue::with_text(K::Spool, "x"), "mirefold spool: x"},
      {MirefoldIssue::with_text(K::Table, "x"), "mirefold table: x"},
      {MirefoldIssue::with_text(K::Json, "x"), "mirefold json: x"},
      {MirefoldIssue::with_text(K::Runtime, "x"), "mirefold runtime: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.issue.display(), c.text);
  // Pins the numeric value as well as the texts, so a change to the enum that moves Runtime fails
  // here.
  EXPECT_EQ(static_cast<int>(K::Runtime), 10);
}

}  // namespace
