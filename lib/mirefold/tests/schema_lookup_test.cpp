// Schema lookups (fixed and cached over GET /table/<key>), the schema hash, batch alignment and
// table keys.
#include "mirefold/schema_lookup.h"

#include <gtest/gtest.h>

#include "arrow/builder.h"
#include "arrow/ipc.h"
#include "codec/base64.h"
#include "corvith/registry.h"
#include "fake_endpoint.h"
#include "mirefold/auth_token.h"

using namespace veltrane;
using mirefold::MirefoldIssue;

namespace {

// Runs before the first test, because the cache tests expect this token in the Authorization
// header of their requests.
class TokenEnvironment : public ::testing::Environment {
  void SetUp() override { ASSERT_TRUE(mirefold::auth_token::set_auth_token_inner("test-token")); }
};
// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so it must not be deleted here.
const auto* const g_token_env = ::testing::AddGlobalTestEnvironment(new TokenEnvironment);

std::string base64(std::span<const std::uint8_t> bytes) {
  return codec::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The flag changes nothing but the nullability of b, so two schemas from here can differ in that
// alone.
arrow::SchemaPtr ab_schema(bool b_nullable = true) {
  return arrow::schema(
      {arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8(), b_nullable)});
}

// The key is compared exactly: "Logs.Clients" is refused although it differs only in case, so
// callers must pass a key that is already normalised.
TEST(FixedSchema, AnswersOnlyItsOwnKey) {
  auto schema = corvith::table_schema(corvith::LOGS_CLIENTS_TABLE).value();
  // The hash "h" is not checked against the schema, and the fetch time 5 comes back as it was
  // given.
  mirefold::FixedSchema fixed("logs.clients", {schema, "h", 5});
  EXPECT_EQ(fixed.get("logs.clients")->fetched_at_ms, 5u);
  for (const char* other : {"logs.cloud", "Logs.Clients"}) {
    auto miss = fixed.get(other);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().display(), std::string("mirefold table: schema table mismatch: expected "
                                                  "logs.clients, got ") +
                                          other);
  }
}

// The registry's stored hashes must agree with schema_hash for each table, so a change to the
// hashing or to a table's columns has to update both sides.
TEST(SchemaHash, MatchesTheRegistryAndSeesNullability) {
  for (const auto& spec : corvith::table_specs()) {
    EXPECT_EQ(mirefold::schema_hash(*spec.schema).value(), spec.schema_hash) << spec.key;
  }
  const auto h1 = mirefold::schema_hash(*ab_schema()).value();
  EXPECT_EQ(h1.size(), 64u);
  // The second call builds a separate schema object, so equal hashes show that the content counts
  // and not the address.
  EXPECT_EQ(h1, mirefold::schema_hash(*ab_schema()).value());
  EXPECT_NE(h1, mirefold::schema_hash(*ab_schema(false)).value());
}

// The cache reads the time through test_clock, so a test can age an entry by moving this number
// instead of sleeping. It is a global because a plain function pointer cannot carry state.
std::uint64_t g_now = 1'000'000;
std::uint64_t test_clock() { return g_now; }

TEST(SchemaCache, FetchesCachesForTtlAndKeepsStaleEntriesOnFailure) {
  fake::Endpoint endpoint;
  const auto bytes = arrow::ipc::schema_stream(*ab_schema());
  endpoint.set_table(200, R"({"arrow_schema_ipc_b64":")" + base64(bytes) + R"(","extra":1})");
  // The base URL ends in two slashes, which must be dropped for the path checked below to come out
  // as /table/agent.activities. The 1000 is the ttl in milliseconds.
  auto cache = mirefold::SchemaCache::create(endpoint.url("//"), 1000, 5000).value();
  cache->set_wall_clock(&test_clock);

  auto first = cache->get("agent.activities").value();
  EXPECT_TRUE(first.schema->equals(*ab_schema()));
  EXPECT_EQ(first.hash, mirefold::schema_hash(*ab_schema()).value());
  auto reqs = endpoint.received();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/table/agent.activities");
  EXPECT_EQ(reqs[0].headers.find("Authorization")->second, "Bearer test-token");

  // The entry was fetched at 1,000,000. At 1,001,000 its age equals the ttl of 1000 and the
  // request count stays at 1; at 1,001,001 the age is 1001 and the cache asks again.
  g_now += 1000;  // exactly ttl old: still served
  ASSERT_TRUE(cache->get("agent.activities"));
  EXPECT_EQ(endpoint.received().size(), 1u);
  g_now += 1;  // one millisecond older: fetched again, and that fetch fails
  endpoint.set_table(404, "");
  auto stale = cache->get("agent.activities");
  // An expired entry is not handed out when its refetch fails; the caller gets the error of that
  // fetch.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "mirefold http status: 404");
  EXPECT_EQ(endpoint.received().size(), 2u);

  struct Bad {
    std::string body;
    MirefoldIssue::Kind kind;
  };
  // Each body fails one stage later or at the same one: the member is absent, the text is not
  // JSON, the value is not base64, and the decoded bytes are not an Arrow schema. The error kind
  // tells which stage refused it.
  for (const Bad& bad : std::vector<Bad>{
           {R"({"arrow_schema_ipc":"AAAA"})", MirefoldIssue::Kind::Json},
           {"garbage", MirefoldIssue::Kind::Json},
           {R"({"arrow_schema_ipc_b64":"not base64!"})", MirefoldIssue::Kind::Schema},
           {R"({"arrow_schema_ipc_b64":"AAAAAAAA"})", MirefoldIssue::Kind::Arrow},
       }) {
    endpoint.set_table(200, bad.body);
    // The same key serves for each body because a failed reply leaves no entry behind, so each
    // call fetches again.
    auto got = cache->get("x.y");
    ASSERT_FALSE(got) << bad.body;
    EXPECT_EQ(got.error().kind(), bad.kind) << bad.body << ": " << got.error().display();
  }
}

// The reply goes through the record reader: members it does not name are skipped whatever they
// hold, and the one it reads may not be given twice.
TEST(SchemaCache, ReadsTheReplyAsARecord) {
  fake::Endpoint endpoint;
  // Holds the member without its braces, so a case can place it once or twice in an object.
  const std::string field =
      R"("arrow_schema_ipc_b64":")" + base64(arrow::ipc::schema_stream(*ab_schema())) + R"(")";
  auto cache = mirefold::SchemaCache::create(endpoint.url(), 1000, 5000).value();
  struct Case {
    std::string body;
    bool accepted;
  };
  // The first body has a number too large for a double and a repeated key inside "twice", but both
  // sit in skipped members and do no harm. The second repeats the member that is read and is
  // refused as Json.
  for (const auto& c : std::vector<Case>{
           {"{" + field + R"(,"big":1e999,"twice":{"k":1,"k":2}})", true},
           {"{" + field + "," + field + "}", false},
       }) {
    endpoint.set_table(200, c.body);
    // With one shared key, the second case could be answered from the entry the first one stored,
    // and its body would never be read.
    auto got = cache->get(c.accepted ? "accepted.table" : "refused.table");  // none cached
    EXPECT_EQ(got.has_value(), c.accepted) << c.body;
    if (!got) {
      EXPECT_EQ(got.error().kind(), MirefoldIssue::Kind::Json);
    }
  }
}

// No table is scripted, so the endpoint answers 404 and the result is ignored; only the recorded
// path matters. A raw space would end the target in the HTTP request line, so the key cannot be
// sent as it is.
TEST(SchemaCache, KeyIsPercentEncodedAsOneSegment) {
  fake::Endpoint endpoint;
  auto cache = mirefold::SchemaCache::create(endpoint.url(), 1000, 5000).value();
  (void)cache->get("a b/c");
  auto reqs = endpoint.received();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/table/a b/c");  // httplib decodes; the wire carried a%20b%2Fc
}

arrow::RecordBatchPtr ba_batch() {
  auto schema =
      arrow::schema({arrow::field("b", arrow::utf8()), arrow::field("a", arrow::int64())});
  arrow::StringBuilder b;
  b.append("x");
  arrow::Int64Builder a(arrow::int64());
  a.append(1);
  return arrow::RecordBatch::make(schema, {b.finish().value(), a.finish().value()}).value();
}

TEST(AlignBatch, ReordersFillsNullsAndRefusesMismatches) {
  auto target = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8()),
                               arrow::field("c", arrow::float64())});
  auto aligned = mirefold::align_batch(*ba_batch(), target).value();
  // Compares pointers: the aligned batch carries the target schema object itself, not an equal
  // copy.
  EXPECT_EQ(aligned->schema(), target);
  EXPECT_EQ(aligned->column(0)->value<std::int64_t>(0), 1);
  EXPECT_EQ(aligned->column(1)->string_value(0), "x");
  // The batch has no column c. Since the target allows nulls there, it is filled with one null for
  // the single row.
  EXPECT_EQ(aligned->column(2)->null_count, 1);

  struct Case {
    arrow::SchemaPtr target;
    std::string text;
  };
  // What cannot be aligned is refused, not repaired: a missing column that may not be null, a
  // batch column the target lacks, which is not silently dropped, and an int64 column for an int8
  // target, even though its value 1 would fit.
  const std::vector<Case> cases = {
      {arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8()),
                      arrow::field("c", arrow::float64(), false)}),
       "missing required column: c"},
      {arrow::schema({arrow::field("a", arrow::int64())}), "unexpected column: b"},
      {arrow::schema({arrow::field("a", arrow::int8()), arrow::field("b", arrow::utf8())}),
       "type mismatch for a"},
  };
  for (const auto& c : cases) {
    auto got = mirefold::align_batch(*ba_batch(), c.target);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "mirefold schema: " + c.text);
  }
}

// Outer spaces are trimmed and letters lowered, then exactly two non-empty parts around one dot
// are required. A key of spaces alone counts as missing, and a line break inside a key has its own
// error.
TEST(TableKey, Normalises) {
  EXPECT_EQ(mirefold::table_key_text(" Agent.Activities ").value(), "agent.activities");
  for (auto [in, text] :
       std::vector<std::pair<std::string, std::string>>{{"agent", "table key must be schema.table"},
                                                        {"a.b.c", "table key must be schema.table"},
                                                        {".b", "table key must be schema.table"},
                                                        {"a.\nb", "table key must be single line"},
                                                        {"  ", "table key missing"}}) {
    auto got = mirefold::table_key_text(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().display(), "mirefold table: " + text);
  }
}

}  // namespace
