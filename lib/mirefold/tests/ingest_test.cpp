// The ingestion client: the upload request, zstd bodies, re-encoding and the outcome tables.
#include "mirefold/ingest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include "arrow/builder.h"
#include "arrow/ipc.h"
#include "corvith/registry.h"
#include "fake_endpoint.h"
#include "http/raw_server.h"
#include "mirefold/auth_token.h"
#include "mirefold/ipc_stream.h"
#include "sink_test_support.h"
#include "tasks/unrefusable.h"

using namespace veltrane;
using mirefold::MirefoldIssue;
using mirefold::SinkIssue;
using IssueKind = SinkIssue::Kind;
using sink_test::unzstd;

namespace {

class TokenEnvironment : public ::testing::Environment {
  void SetUp() override { (void)mirefold::auth_token::set_auth_token_inner("test-token"); }
};
const auto* const g_token_env = ::testing::AddGlobalTestEnvironment(new TokenEnvironment);

arrow::SchemaPtr table_schema() {
  return arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});
}

// A stream of one row with the columns in the given order.
std::vector<std::uint8_t> stream(bool reversed) {
  arrow::Int64Builder a(arrow::int64());
  a.append(7);
  arrow::StringBuilder b;
  b.append("x");
  auto fa = arrow::field("a", arrow::int64());
  auto fb = arrow::field("b", arrow::utf8());
  auto schema = reversed ? arrow::schema({fb, fa}) : arrow::schema({fa, fb});
  std::vector<arrow::ArrayDataPtr> cols = {a.finish().value(), b.finish().value()};
  if (reversed) std::swap(cols[0], cols[1]);
  auto batch = arrow::RecordBatch::make(schema, cols).value();
  return mirefold::ipc_stream::write_stream_bytes(schema, std::span(&batch, 1)).value();
}

std::shared_ptr<mirefold::MirefoldIngest> client(const fake::Endpoint& e, std::string suffix = "") {
  return mirefold::MirefoldIngest::new_fixed_schema({e.url(suffix), 5000, 600000, 3}, "t.x",
                                                    table_schema())
      .value();
}

TEST(Upload, SendsTheStreamCompressedWithTheHeaders) {
  fake::Endpoint endpoint;
  auto ingest = client(endpoint, "//");
  EXPECT_EQ(ingest->base_url(), endpoint.url());
  auto dispatch = mirefold::arrow_link::arrow_dispatch(ingest, "t.x");
  const auto bytes = stream(false);
  ASSERT_TRUE(dispatch(bytes));
  auto reqs = endpoint.received();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.path, "/ingest");
  EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer test-token");
  EXPECT_EQ(r.headers.find("Content-Type")->second, "application/vnd.apache.arrow.stream");
  EXPECT_EQ(r.headers.find("Content-Encoding")->second, "zstd");
  EXPECT_EQ(r.headers.find("X-Mirefold-Table")->second, "t.x");
  EXPECT_EQ(r.headers.count("X-Mirefold-Trace"), 0u);
  EXPECT_EQ(unzstd(r.body), bytes);  // same hash: the bytes as given, not re-encoded
}

TEST(Upload, ReencodesInTheTablesColumnOrderAndSendsTheTrace) {
  fake::Endpoint endpoint;
  auto ingest = client(endpoint);
  const mirefold::ingest_http::Target target{ingest->base_url(), *ingest->schema_lookup(),
                                             *ingest->client(), 5000, 3};
  ASSERT_TRUE(mirefold::ingest_http::send_ipc(target, "t.x", "trace-1", stream(true)));
  auto r = endpoint.received().at(0);
  EXPECT_EQ(r.headers.find("X-Mirefold-Trace")->second, "trace-1");
  EXPECT_EQ(unzstd(r.body), stream(false));

  // Outside text that would split a header is refused before anything is sent.
  auto bad = mirefold::ingest_http::send_ipc(target, "t.x", "a\r\nX-Evil: 1", stream(false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(endpoint.received().size(), 1u);
}

TEST(Upload, StatusesAndFailuresMapToSinkIssues) {
  fake::Endpoint endpoint;
  auto dispatch = mirefold::arrow_link::arrow_dispatch(client(endpoint), "t.x");
  struct Case {
    int status;
    std::optional<SinkIssue> issue;  // nullopt: success
  };
  for (const Case& c : std::vector<Case>{
           {200, std::nullopt},
           {204, std::nullopt},
           {400, SinkIssue::bad_request(400)},
           {401, SinkIssue::of(IssueKind::TokenInvalid)},
           {403, SinkIssue::of(IssueKind::TokenInvalid)},
           {404, SinkIssue::of(IssueKind::ServiceUnreachable)},
           {413, SinkIssue::of(IssueKind::BodyTooLarge)},
           {415, SinkIssue::bad_request(415)},
           {422, SinkIssue::bad_request(422)},
           {429, SinkIssue::of(IssueKind::ServiceUnreachable)},
           {503, SinkIssue::of(IssueKind::ServiceUnreachable)},
       }) {
    endpoint.ingest_status = c.status;
    auto got = dispatch(stream(false));
    if (!c.issue) {
      EXPECT_TRUE(got) << c.status;
    } else {
      ASSERT_FALSE(got) << c.status;
      EXPECT_EQ(got.error(), *c.issue) << c.status << " gave " << got.error().text();
    }
  }
  // Not an Arrow stream: nothing is sent and the sink resends once (Other).
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  const auto before = endpoint.received().size();
  EXPECT_EQ(dispatch(junk).error(), SinkIssue::of(IssueKind::Other));
  EXPECT_EQ(endpoint.received().size(), before);
  // A stream of another table's shape cannot be aligned: Other, nothing sent.
  auto other = arrow::schema({arrow::field("z", arrow::int64())});
  arrow::Int64Builder z(arrow::int64());
  z.append(1);
  auto z_batch = arrow::RecordBatch::make(other, {z.finish().value()}).value();
  EXPECT_EQ(
      dispatch(mirefold::ipc_stream::write_stream_bytes(other, std::span(&z_batch, 1)).value())
          .error(),
      SinkIssue::of(IssueKind::Other));
  EXPECT_EQ(endpoint.received().size(), before);
  // A 200 whose body is garbage is still a success: the body is never read.
  endpoint.ingest_status = 200;
  endpoint.ingest_body = std::string(100000, '\xff');
  EXPECT_TRUE(dispatch(stream(false)));
}

TEST(Upload, UnreachableEndpointAndWrongTable) {
  std::string dead_url;
  {
    fake::Endpoint gone;
    dead_url = gone.url();
  }
  auto dead =
      mirefold::MirefoldIngest::new_fixed_schema({dead_url, 2000, 600000, 3}, "t.x", table_schema())
          .value();
  auto unreachable = mirefold::arrow_link::arrow_dispatch(dead, "t.x")(stream(false));
  EXPECT_EQ(unreachable.error(), SinkIssue::of(IssueKind::ServiceUnreachable));
  // The client's fixed schema serves another table: a Table issue, which the sink resends once.
  auto other = mirefold::arrow_link::arrow_dispatch(dead, "t.other")(stream(false));
  EXPECT_EQ(other.error(), SinkIssue::of(IssueKind::Other));
  // Each outcome keeps the words behind it: the transport's, the table check's, the health's.
  EXPECT_TRUE(unreachable.error().cause.starts_with("mirefold http: "))
      << unreachable.error().cause;
  EXPECT_TRUE(other.error().cause.starts_with("mirefold table: schema table mismatch"))
      << other.error().cause;
  auto fetched = mirefold::arrow_link::schema_source(
      mirefold::MirefoldIngest::create({dead_url, 2000, 600000, 3}).value(), "t.x")();
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().cause.starts_with("health: ")) << fetched.error().cause;
}

// An endpoint that takes the upload and then trickles its reply head is cut off at the
// client's overall limit (the desktop's 30 s here, shortened by the test setting) with a text
// that says so, not when the endpoint gives up.
TEST(Upload, ATricklingEndpointTimesOutAtTheLimit) {
  using namespace std::chrono_literals;
  http::testing::RawServer endpoint([](http::testing::RawServer& srv, int fd) {
    if (srv.read_request(fd)) srv.trickle(fd, "HTTP/1.1 200 OK\r\nX-Slow: ", 100ms, 8s);
  });
  auto ingest = mirefold::MirefoldIngest::new_fixed_schema({endpoint.base(), 30000, 600000, 3},
                                                           "t.x", table_schema())
                    .value();
  const mirefold::ingest_http::Target target{ingest->base_url(), *ingest->schema_lookup(),
                                             *ingest->client(), ingest->timeout_ms(), 3};
  ASSERT_EQ(::setenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS", "800", 1), 0);
  const auto start = std::chrono::steady_clock::now();
  auto sent = mirefold::ingest_http::send_ipc(target, "t.x", "", stream(false));
  const auto took = std::chrono::steady_clock::now() - start;
  ::unsetenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(),
            "mirefold http: timed out: the transfer did not end within its time limit of 800 ms");
  EXPECT_EQ(mirefold::arrow_link::upload_issue(sent.error()),
            SinkIssue::of(IssueKind::ServiceUnreachable));
  EXPECT_GE(took, 790ms);  // libcurl counts in whole milliseconds
  EXPECT_LT(took, 5s);
}

TEST(SchemaSource, HealthFirstThenTheLookup) {
  fake::Endpoint endpoint;
  auto ingest = mirefold::MirefoldIngest::create({endpoint.url(), 5000, 600000, 3}).value();
  auto source = mirefold::arrow_link::schema_source(ingest, "t.x");

  endpoint.health_status = 500;
  EXPECT_EQ(source().error(), SinkIssue::of(IssueKind::ServiceUnreachable));
  EXPECT_EQ(endpoint.received().size(), 1u);  // the lookup was not asked

  endpoint.health_status = 200;
  endpoint.set_table(404, "");
  EXPECT_EQ(source().error(), SinkIssue::of(IssueKind::NoSchema));
  endpoint.set_table(413, "");
  EXPECT_EQ(source().error(), SinkIssue::of(IssueKind::Other));
  endpoint.set_table(401, "");
  EXPECT_EQ(source().error(), SinkIssue::of(IssueKind::TokenInvalid));

  // Through a cache whose table fetch is answered 404, an upload gives ServiceUnreachable.
  endpoint.set_table(404, "");
  EXPECT_EQ(mirefold::arrow_link::arrow_dispatch(ingest, "t.x")(stream(false)).error(),
            SinkIssue::of(IssueKind::ServiceUnreachable));
}

TEST(Zstd, OneFrameWithContentSizeAndNoChecksum) {
  for (std::size_t n : {0u, 1u, 100000u}) {
    std::vector<std::uint8_t> input(n);
    for (std::size_t i = 0; i < n; ++i) input[i] = static_cast<std::uint8_t>(i * 7 % 251);
    auto out = mirefold::ingest_http::compress_zstd(input, 3).value();
    EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), n);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(out.data(), out.size()), out.size());  // one frame
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, out.data(), out.size()), 0u);
    EXPECT_EQ(header.checksumFlag, 0u);
    EXPECT_EQ(unzstd(std::string(out.begin(), out.end())), input);
  }
}

// A thread our libraries started compresses its first upload after memory has run out: no
// allocation that the C library cannot refuse may be left for that moment.
TEST(Zstd, AThreadsFirstCompressionLivesThroughMemoryRunningOut) {
  EXPECT_TRUE(tasks::testing::first_use_survives_refusal([] {
    const std::vector<std::uint8_t> input(1000, 7);
    (void)mirefold::ingest_http::compress_zstd(input, 3);
  }));
}

TEST(Issues, DisplayTexts) {
  using K = MirefoldIssue::Kind;
  EXPECT_EQ(MirefoldIssue::token_missing().display(), "mirefold token missing");
  EXPECT_EQ(MirefoldIssue::http_status(404).display(), "mirefold http status: 404");
  EXPECT_EQ(MirefoldIssue::with_text(K::TokenConflict, "mirefold token already set").display(),
            "mirefold token conflict: mirefold token already set");
  const std::vector<std::pair<K, std::string>> prefixed = {
      {K::Http, "mirefold http: "},   {K::Io, "mirefold io: "},
      {K::Arrow, "mirefold arrow: "}, {K::Schema, "mirefold schema: "},
      {K::Spool, "mirefold spool: "}, {K::Table, "mirefold table: "},
      {K::Json, "mirefold json: "},   {K::Runtime, "mirefold runtime: "}};
  for (const auto& [kind, prefix] : prefixed) {
    EXPECT_EQ(MirefoldIssue::with_text(kind, "t").display(), prefix + "t");
  }
  EXPECT_EQ(SinkIssue::bad_request(400).text(), "BadRequest(400)");
  EXPECT_EQ(SinkIssue::of(IssueKind::ServiceUnreachable).text(), "ServiceUnreachable");
}

}  // namespace
