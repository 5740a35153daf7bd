// Spool files and the dispatcher, against the fake ingestion endpoint.
#include "mirefold/sender.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "arrow/builder.h"
#include "arrow/ipc.h"
#include "codec/base64.h"
#include "fake_endpoint.h"
#include "mirefold/auth_token.h"
#include "sink_test_support.h"

using namespace veltrane;
namespace fs = std::filesystem;
using sink_test::eventually;
using sink_test::unzstd;

namespace {

class TokenEnvironment : public ::testing::Environment {
  void SetUp() override { (void)mirefold::auth_token::set_auth_token_inner("test-token"); }
};
const auto* const g_token_env = ::testing::AddGlobalTestEnvironment(new TokenEnvironment);

arrow::SchemaPtr schema_of(bool with_b = true) {
  arrow::FieldVector f = {arrow::field("a", arrow::int64())};
  if (with_b) f.push_back(arrow::field("b", arrow::utf8()));
  return arrow::schema(f);
}

mirefold::SchemaInfo info_of(const arrow::SchemaPtr& s) {
  return {s, mirefold::schema_hash(*s).value(), 0};
}

arrow::RecordBatchPtr batch_of(const arrow::SchemaPtr& s, std::int64_t v) {
  std::vector<arrow::ArrayDataPtr> cols;
  arrow::Int64Builder a(arrow::int64());
  a.append(v);
  cols.push_back(a.finish().value());
  if (s->num_fields() > 1) {
    arrow::StringBuilder b;
    b.append("x");
    cols.push_back(b.finish().value());
  }
  return arrow::RecordBatch::make(s, cols).value();
}

std::string base64(std::span<const std::uint8_t> bytes) {
  return codec::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct SpoolFixture : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("mirefold-spool-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    endpoint.set_table(200, R"({"arrow_schema_ipc_b64":")" +
                                base64(arrow::ipc::schema_stream(*schema_of())) + R"("})");
  }
  void TearDown() override { fs::remove_all(dir); }

  mirefold::MirefoldSender sender(std::uint64_t max_age_ms = 600000,
                                  std::uint64_t max_size = 1 << 20) {
    mirefold::SenderSettings s;
    s.base_url = endpoint.url();
    s.spool_dir = dir / "spool";
    s.max_size = max_size;
    s.max_age_ms = max_age_ms;
    s.dispatch_interval_ms = 30;
    s.retry_delay_ms = 30;
    return mirefold::MirefoldSender::create(s, mirefold::MirefoldRuntime::create().value()).value();
  }
  std::size_t ingests() const {
    std::size_t n = 0;
    for (const auto& r : endpoint.received()) n += r.path == "/ingest";
    return n;
  }

  fs::path dir;
  fake::Endpoint endpoint;
};

TEST(SpoolName, ParsesFinishedNamesOnly) {
  const std::string table = mirefold::spool::base64url("logs.clients");
  auto ok = mirefold::spool::parse_spool_name("spool." + table + "..17.0.arrow");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->table, "logs.clients");
  EXPECT_EQ(ok->trace, "");
  EXPECT_EQ(mirefold::spool::parse_spool_name("spool." + table + ".dA.1.2.arrow")->trace, "t");
  for (const std::string& bad : std::vector<std::string>{
           "spool." + table + ".17.0.arrow", "spool." + table + "...17.0.arrow",
           "spool.bG9ncw==..1.2.arrow", "spool." + table + "..17.0.arrow.open",
           "other." + table + "..17.0.arrow", "spool.+/..1.2.arrow"}) {
    EXPECT_FALSE(mirefold::spool::parse_spool_name(bad)) << bad;
  }
}

TEST_F(SpoolFixture, AppendsRollsOnANewSchemaAndReadsAfterEveryAppend) {
  auto s = sender();
  auto schema = schema_of();
  auto b1 = batch_of(schema, 1);
  ASSERT_TRUE(
      mirefold::sender::write_to_spool(s, "logs.clients", "", info_of(schema), std::span(&b1, 1)));
  auto files = files_in(dir / "spool");
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("spool." + mirefold::spool::base64url("logs.clients") + ".."));
  EXPECT_TRUE(name.ends_with(".0.arrow.open"));
  auto read_open = [&] {
    std::ifstream in(files[0], std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    return arrow::ipc::read_stream(bytes, {.require_end_marker = false});
  };
  EXPECT_EQ(read_open().value().batches.size(), 1u);  // flushed: readable while open
  auto b2 = batch_of(schema, 2);
  ASSERT_TRUE(
      mirefold::sender::write_to_spool(s, "logs.clients", "", info_of(schema), std::span(&b2, 1)));
  EXPECT_EQ(files_in(dir / "spool").size(), 1u);
  EXPECT_EQ(read_open().value().batches.size(), 2u);
  EXPECT_EQ(s.stats().open_spools, 1u);

  // Another schema hash: the old file is finished (and queued) and a new one started.
  auto other = schema_of(false);
  auto b3 = batch_of(other, 3);
  ASSERT_TRUE(
      mirefold::sender::write_to_spool(s, "logs.clients", "", info_of(other), std::span(&b3, 1)));
  files = files_in(dir / "spool");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].string().ends_with(".0.arrow"));
  EXPECT_TRUE(files[1].string().ends_with(".1.arrow.open"));
  EXPECT_EQ(s.stats().queued, 1u);
}

TEST_F(SpoolFixture, DispatcherUploadsAfterAQuietIntervalAndDeletes) {
  auto s = sender(/*max_age_ms=*/0);
  auto schema = schema_of();
  for (int i = 0; i < 3; ++i) {
    auto b = batch_of(schema, i);
    ASSERT_TRUE(mirefold::sender::write_to_spool(s, "logs.clients", "tr", info_of(schema),
                                                 std::span(&b, 1)));
  }
  // The expiry pass finishes the open spool (max age 0); the sending pass uploads and deletes it.
  // An expiry pass may fall between the writes, so the rows may travel in more than one file.
  // The dispatcher counts a file out just after it deleted it: the wait ends at the count.
  ASSERT_TRUE(eventually(
      [&] { return ingests() >= 1 && files_in(dir / "spool").empty() && s.stats().queued == 0; }));
  EXPECT_EQ(s.stats().queued, 0u);
  EXPECT_EQ(s.stats().open_spools, 0u);
  auto req = endpoint.received().back();
  EXPECT_EQ(req.headers.find("X-Mirefold-Table")->second, "logs.clients");
  EXPECT_EQ(req.headers.find("X-Mirefold-Trace")->second, "tr");
}

TEST_F(SpoolFixture, FailedUploadsAndBadNamesStayForLaterPasses) {
  endpoint.ingest_status = 503;
  auto s = sender(0);
  auto schema = schema_of();
  auto b = batch_of(schema, 1);
  ASSERT_TRUE(
      mirefold::sender::write_to_spool(s, "logs.clients", "", info_of(schema), std::span(&b, 1)));
  fs::create_directories(dir / "spool");
  const fs::path foreign = dir / "spool" / "spool.x.arrow";  // two parts: never parses
  std::ofstream(foreign) << "not a stream";
  ASSERT_TRUE(mirefold::sender::queue_spool(s, foreign));
  ASSERT_TRUE(eventually([&] { return ingests() >= 2; }));  // the 503 file is tried again
  EXPECT_EQ(files_in(dir / "spool").size(), 2u);
  EXPECT_EQ(s.stats().queued, 2u);
  endpoint.ingest_status = 204;
  // As above, the count follows the deletion.
  ASSERT_TRUE(
      eventually([&] { return files_in(dir / "spool").size() == 1 && s.stats().queued <= 1; }));
  EXPECT_TRUE(fs::exists(foreign));  // kept, and tried at every pass
  EXPECT_EQ(s.stats().queued, 1u);
}

// A batch of one row whose text makes it a few KiB, so a limit just past the file's end tears
// its message part-way.
arrow::RecordBatchPtr big_batch_of(const arrow::SchemaPtr& s, std::int64_t v) {
  arrow::Int64Builder a(arrow::int64());
  a.append(v);
  arrow::StringBuilder b;
  b.append(std::string(4096, 'x'));
  return arrow::RecordBatch::make(s, {a.finish().value(), b.finish().value()}).value();
}

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The values of column a, batch by batch, of a whole stream (end marker included).
std::vector<std::int64_t> values_of(std::span<const std::uint8_t> stream) {
  std::vector<std::int64_t> out;
  auto read = arrow::ipc::read_stream(stream);
  EXPECT_TRUE(read) << read.error().message;
  if (read)
    for (const auto& b : read->batches)
      for (std::int64_t i = 0; i < b->num_rows(); ++i)
        out.push_back(b->column(0)->value<std::int64_t>(i));
  return out;
}

// Runs one write with the process's file-size limit set to `limit` bytes: a full disk, as the
// write sees it (short write, then EFBIG; SIGXFSZ ignored so the process lives).
std::expected<void, mirefold::MirefoldIssue> write_with_size_limit(
    const mirefold::MirefoldSender& s, const arrow::RecordBatchPtr& b, std::uint64_t limit) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit lowered = old;
  lowered.rlim_cur = limit;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  auto info = info_of(b->schema());
  auto written = mirefold::sender::write_to_spool(s, "logs.clients", "", info, std::span(&b, 1));
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  return written;
}

// An append the disk cannot take fails and leaves no torn message: the file is cut back to its
// last whole batch and finished, so the dispatcher sends what it held, and the next append starts
// a new file. With no room even for the end marker, a later expiry pass finishes the file.
TEST_F(SpoolFixture, AppendThatDoesNotFitCutsTheFileBackAndFinishesIt) {
  for (const std::uint64_t slack : {std::uint64_t{100}, std::uint64_t{0}}) {
    SCOPED_TRACE("room after the last whole batch: " + std::to_string(slack));
    fs::remove_all(dir);
    auto s = sender();
    auto schema = schema_of();
    for (std::int64_t v : {1, 2}) {
      auto b = batch_of(schema, v);
      ASSERT_TRUE(mirefold::sender::write_to_spool(s, "logs.clients", "", info_of(schema),
                                                   std::span(&b, 1)));
    }
    const fs::path first = files_in(dir / "spool").at(0);
    const auto whole = fs::file_size(first);
    auto torn = write_with_size_limit(s, big_batch_of(schema, 3), whole + slack);
    ASSERT_FALSE(torn);
    EXPECT_NE(torn.error().display().find("File too large"), std::string::npos)
        << torn.error().display();
    auto b4 = batch_of(schema, 4);
    ASSERT_TRUE(mirefold::sender::write_to_spool(s, "logs.clients", "", info_of(schema),
                                                 std::span(&b4, 1)));
    // The first file went to the endpoint whole: batches 1 and 2, nothing of 3.
    ASSERT_TRUE(eventually([&] { return ingests() >= 1; }));
    auto sent = endpoint.received();
    std::erase_if(sent, [](const fake::Received& r) { return r.path != "/ingest"; });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(values_of(unzstd(sent[0].body)), (std::vector<std::int64_t>{1, 2}));
    // The sent file is deleted once its reply is read, which may come after the endpoint counted
    // it: wait until only batch 4's file is left.
    ASSERT_TRUE(
        eventually([&] { return !fs::exists(first) && files_in(dir / "spool").size() == 1; }));
    // Batch 4 opened a file of its own.
    auto files = files_in(dir / "spool");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].string().ends_with(".1.arrow.open"));
    auto open = arrow::ipc::read_stream(bytes_of(files[0]), {.require_end_marker = false});
    ASSERT_TRUE(open);
    ASSERT_EQ(open->batches.size(), 1u);
    EXPECT_EQ(open->batches[0]->column(0)->value<std::int64_t>(0), 4);
    endpoint.clear();
  }
}

// Files damaged on disk (cut in the middle of a message, one byte flipped in a message's
// framing) are never sent in part and never stop the dispatcher: a good file beside them goes
// out and is deleted, the damaged ones stay.
TEST_F(SpoolFixture, DamagedFilesAreKeptAndNeverSentInPart) {
  endpoint.ingest_status = 503;  // holds the good file on disk while its copies are made
  auto s = sender(/*max_age_ms=*/0);
  auto schema = schema_of();
  auto b = batch_of(schema, 7);
  ASSERT_TRUE(
      mirefold::sender::write_to_spool(s, "logs.clients", "", info_of(schema), std::span(&b, 1)));
  ASSERT_TRUE(eventually([&] {
    auto f = files_in(dir / "spool");
    return f.size() == 1 && f[0].string().ends_with(".arrow");
  }));
  const fs::path good = files_in(dir / "spool").at(0);
  const auto bytes = bytes_of(good);
  const auto schema_message = arrow::ipc::schema_stream(*schema).size() - 8;
  auto damaged = [&](std::string seq, std::vector<std::uint8_t> content) {
    const fs::path p =
        dir / "spool" /
        ("spool." + mirefold::spool::base64url("logs.clients") + "..1." + seq + ".arrow");
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(mirefold::sender::queue_spool(s, p));
    return p;
  };
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + (schema_message + bytes.size()) / 2);
  std::vector<std::uint8_t> flipped = bytes;
  flipped[schema_message] ^= 0x01;  // the batch message's continuation marker
  const fs::path cut_path = damaged("90", cut);
  const fs::path flipped_path = damaged("91", flipped);
  endpoint.ingest_status = 204;
  ASSERT_TRUE(eventually([&] { return !fs::exists(good); }));
  const auto passes = s.state()->passes.load();
  ASSERT_TRUE(eventually([&] { return s.state()->passes.load() >= passes + 2; }));
  EXPECT_TRUE(fs::exists(cut_path));
  EXPECT_TRUE(fs::exists(flipped_path));
  std::vector<std::vector<std::int64_t>> accepted;
  for (const auto& r : endpoint.received())
    if (r.path == "/ingest") accepted.push_back(values_of(unzstd(r.body)));
  for (const auto& v : accepted) EXPECT_EQ(v, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(s.stats().queued, 2u);
}

// While the dispatcher pauses after a failed pass the queue is not read: it fills, then the files
// it refuses are kept for the next pass up to a bound, and past that bound left on disk.
TEST_F(SpoolFixture, RefusedFilesAreKeptUpToABound) {
  mirefold::SenderSettings settings;
  settings.base_url = endpoint.url();
  settings.spool_dir = dir / "spool";
  settings.dispatch_interval_ms = 30;
  settings.retry_delay_ms = 600000;  // ends when the sender goes, at the test's end
  auto s = mirefold::MirefoldSender::create(settings, mirefold::MirefoldRuntime::create().value())
               .value();
  fs::create_directories(dir / "spool");
  std::ofstream(dir / "spool" / "spool.x.arrow") << "never parses";
  ASSERT_TRUE(mirefold::sender::queue_spool(s, dir / "spool" / "spool.x.arrow"));
  ASSERT_TRUE(eventually([&] { return s.state()->passes.load() >= 1; }));  // now pausing
  const std::size_t offered = mirefold::DISPATCH_QUEUE_CAPACITY + mirefold::REFUSED_CAPACITY + 5;
  std::size_t full = 0;
  for (std::size_t i = 0; i < offered; ++i) {
    auto q = mirefold::sender::queue_spool(s, dir / "spool" / ("gone." + std::to_string(i)));
    if (!q) {
      EXPECT_EQ(q.error().display(), "mirefold spool: dispatch queue full");
      ++full;
    }
  }
  EXPECT_EQ(full, mirefold::REFUSED_CAPACITY + 5);
  {
    std::lock_guard lock(s.state()->queue_mutex);
    EXPECT_EQ(s.state()->refused.size(), mirefold::REFUSED_CAPACITY);
  }
  // The bad-name file and every path kept; the five past the bound are not counted as queued.
  EXPECT_EQ(s.stats().queued, 1 + mirefold::DISPATCH_QUEUE_CAPACITY + mirefold::REFUSED_CAPACITY);
}

TEST_F(SpoolFixture, FinishRefusesAWrongSuffixAndLeavesTheFile) {
  fs::create_directories(dir);
  auto open = mirefold::spool::SpoolOpen::create(dir / "spool.x", info_of(schema_of()), 1).value();
  auto finished = std::move(open).finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().display(), "mirefold spool: spool suffix invalid");
  EXPECT_TRUE(fs::exists(dir / "spool.x"));
}

TEST_F(SpoolFixture, UnwritableFolderIsAnIoIssue) {
  fs::create_directories(dir);
  std::ofstream(dir / "spool") << "a file where the folder should be";
  auto s = sender();
  auto b = batch_of(schema_of(), 1);
  auto r = mirefold::sender::write_to_spool(s, "t.x", "", info_of(schema_of()), std::span(&b, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), mirefold::MirefoldIssue::Kind::Io);
}

TEST(AlignBatches, UnchangedReorderedOrRefused) {
  auto target = mirefold::SchemaInfo{schema_of(), "", 0};
  auto same = batch_of(schema_of(), 1);
  auto kept = mirefold::sender::align_batches(target, schema_of(), {same}).value();
  EXPECT_EQ(kept[0], same);  // the same batch object, not a copy
  auto reversed_schema =
      arrow::schema({arrow::field("b", arrow::utf8()), arrow::field("a", arrow::int64())});
  arrow::StringBuilder b;
  b.append("x");
  arrow::Int64Builder a(arrow::int64());
  a.append(5);
  auto reversed =
      arrow::RecordBatch::make(reversed_schema, {b.finish().value(), a.finish().value()}).value();
  auto aligned = mirefold::sender::align_batches(target, reversed_schema, {reversed}).value();
  EXPECT_EQ(aligned[0]->schema(), target.schema);
  auto extra = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8()),
                              arrow::field("d", arrow::int64())});
  arrow::Int64Builder a2(arrow::int64()), d(arrow::int64());
  a2.append(1);
  d.append(2);
  arrow::StringBuilder b2;
  b2.append("y");
  auto with_d = arrow::RecordBatch::make(
                    extra, {a2.finish().value(), b2.finish().value(), d.finish().value()})
                    .value();
  EXPECT_EQ(mirefold::sender::align_batches(target, extra, {with_d}).error().display(),
            "mirefold schema: unexpected column: d");
}

}  // namespace
