// Activity records: ids, builders, the upload forms and request with its retries in virtual time,
// the upload worker's batching, and the row form of agent.activities.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "activity/compact_json.h"
#include "activity/service.h"
#include "activity/sink.h"
#include "activity/stream.h"
#include "activity/upload.h"
#include "activity/written.h"
#include "activity_internal.h"
#include "activity_rows.h"
#include "corvith/registry.h"
#include "log_internal.h"
#include "mirefold/entry_batch.h"
#include "tasks/stepped_clock.h"

namespace ondrix::activity {
namespace {

using testing::arrow_bytes;

using namespace std::chrono_literals;

constexpr std::string_view B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Rebuilds the number digit by digit: the bytes so far are multiplied by 58 and the new digit is
// added. "zz" first gives {57}, then 57 * 58 + 57 = 3363, which is {13, 35}. Every character must
// be in B58, since `find` has no digit for any other; the caller asserts this first.
std::vector<unsigned char> base58_decode(const std::string& s) {
  std::vector<unsigned char> out;  // big-endian
  for (char ch : s) {
    unsigned carry = static_cast<unsigned>(B58.find(ch));
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      carry += 58u * *it;
      *it = static_cast<unsigned char>(carry & 0xff);
      carry >>= 8;
    }
    // What is left of the carry becomes new bytes in front. A zero carry adds none, so leading '1'
    // digits leave `out` empty here and have to be counted separately below.
    while (carry) {
      out.insert(out.begin(), static_cast<unsigned char>(carry & 0xff));
      carry >>= 8;
    }
  }
  // By the Base58 convention each leading '1' stands for one leading zero byte, which the
  // arithmetic alone would lose. "112" decodes to {0, 0, 1}, and an id whose first byte is zero
  // still comes back as 16 bytes.
  std::size_t ones = 0;
  while (ones < s.size() && s[ones] == '1') ++ones;
  out.insert(out.begin(), ones, 0);
  return out;
}

TEST(ActivityId, Base58OfVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = generate_activity_id();
    // 16 bytes need at most 22 Base58 digits, because 58^22 is above 2^128 while 58^21 is below
    // it. Small values give shorter ids, so this is an upper bound and not a fixed length.
    ASSERT_LE(id.size(), 22u);
    ASSERT_EQ(id.find_first_not_of(B58), std::string::npos) << id;
    auto bytes = base58_decode(id);
    ASSERT_EQ(bytes.size(), 16u) << id;
    // In a random UUID the high half of byte 6 holds the version, 4, and the top two bits of byte
    // 8 hold the variant, binary 10. The size assertion above must come first, or these reads
    // could run past the end.
    EXPECT_EQ(bytes[6] >> 4, 4);
    EXPECT_EQ(bytes[8] >> 6, 2);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// ---- builders ------------------------------------------------------------------------------

LlmArgs args_with(Json metadata, std::string driver = "orchestrator") {
  LlmArgs a;
  a.agent_driver = std::move(driver);
  a.metadata = std::move(metadata);
  a.dataset_id = "d1";
  a.chat_id = "c1";
  return a;
}

// The cache counts are left unset on purpose of the callers' checks: the builder test expects them
// to appear in the metadata as 0, not to be missing.
Completion completion(std::string output) {
  Completion c;
  c.output = std::move(output);
  c.inference_id = "inf1";
  c.duration_ns = 42;
  c.timestamp = 12.5;
  c.usage.in_tokens = 10;
  c.usage.out_tokens = 5;
  return c;
}

TEST(ActivityBuilders, CompletionRecordAndMetadata) {
  std::string out;
  for (int i = 0; i < 250; ++i) out += "é";  // two bytes, one scalar value
  // The agent's own metadata claims an error here. The builder has to overwrite that key with its
  // own value and still carry over the unrelated key "keep".
  auto args = args_with(Json{{"is_error", true}, {"keep", 1}});
  auto a = build_llm_activity(completion(out), PromptKey::message, Json{{"p", 1}}, args, 2, 1.5,
                              "gemini-x", "c1", "m1");
  EXPECT_EQ(a.data.activity_id, "inf1");
  // The driver name "orchestrator" is mapped to another word for the activity type, while
  // `agent_driver` keeps the name as given. The second half of the test shows that only the exact
  // spelling is mapped.
  EXPECT_EQ(a.data.activity_type, "orchestration");
  EXPECT_EQ(a.data.agent_driver, "orchestrator");
  EXPECT_EQ(a.data.provider, "google");
  // A completion carries a single timestamp, and the record uses it for both ends; the length of
  // the call is in the duration.
  EXPECT_EQ(a.data.started_at, a.data.completed_at);
  EXPECT_EQ(a.message_id, "m1");
  const Json& m = *a.data.metadata;
  EXPECT_EQ(m["is_error"], false);
  EXPECT_EQ(m["keep"], 1);
  // The output has 250 characters in 500 bytes. A preview of 400 bytes is 200 whole characters, so
  // the cut counts scalar values. A cut at 200 bytes would give 200 here, and no cut would give
  // 500.
  EXPECT_EQ(m["completion_preview"].get<std::string>().size(), 400u);
  EXPECT_EQ(m["cache_read_tokens"], 0);
  EXPECT_EQ(m["cache_write_1h"], 0);
  EXPECT_EQ(m["prompt_params"], (Json{{"p", 1}}));
  EXPECT_FALSE(m.contains("system_prompt_params"));

  // Metadata that is not an object has no members to merge, so an array or a text must add nothing
  // to the built keys and must not make the builder fail.
  for (Json meta : {Json::array({1}), Json("text")}) {
    auto c = completion("x");
    // JSON has no infinity, so a timestamp that is not finite has to come out as null under its
    // key instead of dropping the key.
    c.timestamp = std::numeric_limits<double>::infinity();
    auto b = build_llm_activity(c, PromptKey::message, Json(), args_with(meta, "Orchestrator "), 1,
                                0.0, "m", std::nullopt, std::nullopt);
    // The capital letter and the trailing space keep this name from matching, so it passes through
    // unchanged as the activity type.
    EXPECT_EQ(b.data.activity_type, "Orchestrator ");
    EXPECT_TRUE(b.data.metadata->at("completion_timestamp").is_null());
    EXPECT_EQ(b.data.metadata->size(), 18u);  // the built keys only
  }
}

TEST(ActivityBuilders, ErrorRecord) {
  // With no errors there is nothing to report, so the builder returns no record at all; callers
  // have to test the result before using it.
  EXPECT_FALSE(build_llm_error_activity({}, PromptKey::message, Json(), args_with(Json()), "x"));
  // The fields are, in order, provider, model, error type, message, user message, status code and
  // attempts. This error has no message, so the test can see what stands in for one.
  LlmError first{PROVIDER_NOT_REACHED,
                 std::nullopt,
                 "billing_insufficient_credits",
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 3};
  LlmError second{1, "gpt", "rate_limit_429", "slow down", std::nullopt, 429, 2};
  auto a = build_llm_error_activity({first, second}, PromptKey::message, Json(),
                                    args_with(Json::object()), std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data.provider, "Not Reached");
  EXPECT_EQ(a->data.error_type, "validation_error");
  EXPECT_EQ(a->data.is_error, true);
  // No completion exists to lend its inference id, so the builder has to make an id of its own.
  EXPECT_EQ(a->data.activity_id.size() > 0, true);
  const Json& m = *a->data.metadata;
  // Without a message the top-level text falls back to the error type. The details further down
  // keep the null, so a reader can still tell that no message was given.
  EXPECT_EQ(m["error_message"], "billing_insufficient_credits");
  EXPECT_EQ(m["provider"], "Not Reached");
  const Json& det = m["error_details"];
  // The attempts of all errors are added up, 3 + 2 = 5, while the first error alone decides the
  // record's type, provider and message.
  EXPECT_EQ(det["total_attempts"], 5);
  EXPECT_EQ(det["primary_error"], det["all_errors"][0]);
  EXPECT_TRUE(det["primary_error"]["error_message"].is_null());
  EXPECT_EQ(det["primary_error"]["provider"], "Not Reached");
  EXPECT_EQ(det["all_errors"][1]["status_code"], 429);
}

// ---- upload forms --------------------------------------------------------------------------

AgentActivity record(std::string id) {
  AgentActivity a;
  a.data.activity_id = std::move(id);
  a.data.activity_type = "tool_call";
  a.data.started_at = 100.0;
  a.data.completed_at = 100.5;
  // Agrees with the two times above: 0.5 s is 500,000,000 ns. The expected texts in the upload
  // tests spell these numbers out, so a change here must be made there too.
  a.data.duration_ns = 500000000;
  // The keys are given as z, a, but the JSON object keeps them sorted, which is why the expected
  // texts have "a" first.
  a.data.metadata = Json{{"z", 1}, {"a", "é"}};
  return a;
}

std::string gunzip(const std::string& gz) {
  z_stream zs{};
  // 31 is the largest window, 15, plus 16, which tells zlib to accept only the gzip format, with
  // its header and its checksum at the end.
  inflateInit2(&zs, 31);
  // The whole text must fit into this 1 MiB, because inflate is called only once with Z_FINISH.
  // Anything longer would not reach Z_STREAM_END and would fail the check below.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(ActivityUploadForms, SummaryAndFullRecord) {
  AgentActivity a = record("a1");
  a.data.dataset_id = "d";
  // NaN has no JSON form. The summary must write it as null and not leave text behind that the
  // receiver cannot parse.
  a.data.credits = std::numeric_limits<double>::quiet_NaN();
  a.artifacts =
      Json::array({Json{{"id", 1}, {"type", "chart"}, {"title", "t"}, {"description", "x"}}, 3});
  // The summary leaves out fields that are unset, as well as the metadata. An artifact object is
  // cut down to its description, id and type, so the title is gone, while the 3, which is no
  // object, stays as it is.
  EXPECT_EQ(summary_json(a),
            R"({"activity_id":"a1","started_at":100.0,"activity_type":"tool_call","credits":null,)"
            R"("dataset_id":"d","completed_at":100.5,"duration_ns":500000000,)"
            R"("artifacts":[{"description":"x","id":1,"type":"chart"},3]})");
  AgentActivity b = record("b\"2");
  b.data.is_error = false;
  b.artifacts = Json(nullptr);
  // The full record differs from the summary: an unset dataset id is written as null, the metadata
  // is included, and artifacts that hold a JSON null are written as null instead of being left
  // out.
  EXPECT_EQ(record_json(b),
            R"({"activity_id":"b\"2","started_at":100.0,"activity_type":"tool_call","credits":0.0,)"
            R"("dataset_id":null,"completed_at":100.5,"duration_ns":500000000,"is_error":false,)"
            R"("artifacts":null,"metadata":{"a":"é","z":1}})");
  // Only the elements of an array are cut down. Artifacts of any other kind, even an object, go
  // into the summary whole.
  for (Json v : {Json{{"k", 1}}, Json("text"), Json(nullptr)}) {
    b.artifacts = v;
    EXPECT_NE(summary_json(b).find("\"artifacts\":" + v.dump()), std::string::npos);
    EXPECT_EQ(summary_json(b).find("metadata"), std::string::npos);
  }

  auto gz = compress_activity(a);
  ASSERT_TRUE(gz);
  // A gzip header takes ten bytes. The reads of byte 3 and of bytes 4 to 7 below rely on this
  // check.
  ASSERT_GE(gz->size(), 10u);
  EXPECT_EQ((*gz)[3], 0);                             // no name, comment or extra field
  EXPECT_EQ(gz->substr(4, 4), std::string(4, '\0'));  // mtime 0
  // What is compressed is the full record, not the summary, so the title that the summary drops is
  // still found here.
  EXPECT_EQ(gunzip(*gz), record_json(a));
  EXPECT_EQ(Json::parse(gunzip(*gz))["artifacts"][0]["title"], "t");

  // Text that is not UTF-8 is written with replacement characters instead of failing the batch.
  AgentActivity bad = record("c");
  bad.data.query = std::string("q\xff");
  EXPECT_NE(record_json(bad).find("\"query\":\"q\xef\xbf\xbd\""), std::string::npos);
}

TEST(ActivityUploadForms, MultipartNames) {
  std::vector<FormPart> parts = {{"activities", "application/json", "[]"},
                                 {"activity_a\"b\\c", "application/gzip", "xyz"}};
  auto f = build_form(parts);
  ASSERT_TRUE(f);
  // Inside the quoted name a quote gets a backslash in front and a backslash is doubled.
  // Unescaped, the quote would end the name early.
  EXPECT_NE(f->body.find(R"(name="activity_a\"b\\c")"), std::string::npos);
  EXPECT_EQ(f->content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  // A line break would end the part's header line in the middle of the name. The whole form is
  // refused, so one such name costs every part in it.
  parts[1].name = "activity_x\r\nEvil: 1";
  EXPECT_FALSE(build_form(parts));
}

// The metadata text written at submit time must be the very bytes the JSON library writes.
TEST(ActivityUploadForms, CompactTextIsTheLibrarysOwn) {
  const std::string long_plain(300, 'x');
  // The strings of 7, 8 and 300 bytes, some with a quote or a bad byte at the very end, make the
  // writer look at every byte up to the last one. The numbers include both ends of the integer
  // range and values that JSON cannot hold.
  const Json values[] = {
      Json::object(),
      Json::array(),
      Json{{"a", 1}, {"b", Json::array({1, -2, 3.5, true, false, nullptr})}},
      Json{{"\"quoted\" key", "back\\slash"}, {"tab", "a\tb\nc\r\x01\x1f\x7f"}},
      Json{{"utf8", "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"}, {"bad", "q\xff\xc3"}},
      Json::array({long_plain, long_plain + "\"", std::string("abcdefg\x80"), "", "1234567"}),
      Json::array({0.1, 100.0, -0.0, 1e300, 5e-324, 1765871234.125, 1.0 / 3.0,
                   std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}),
      Json::array(
          {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0}),
      Json{{"nested", {{"deeper", {{"deepest", Json::array({Json::object(), "é"})}}}}}},
      Json("top-level text"),
      Json(nullptr),
  };
  for (const auto& v : values) {
    std::string mine;
    append_compact_json(mine, v);
    // The arguments ask for no indentation, for non-ASCII text as it is, and for replacement
    // characters in place of bad UTF-8. With the library's default handler the cases with bad
    // bytes would throw.
    EXPECT_EQ(mine, v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// Doubles are written with the standard library's shortest digits in the layout the JSON
// library's dump gives them, which is what the activity texts carried before: the same bytes.
TEST(ActivityUploadForms, DoublesAreWrittenAsTheJsonLibraryDumpsThem) {
  using limits = std::numeric_limits<double>;
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100.0"},
      {1e21, "1e+21"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {limits::max(), "1.7976931348623157e+308"},
      {limits::lowest(), "-1.7976931348623157e+308"},
      {limits::min(), "2.2250738585072014e-308"},
      // where the layout changes: 15 digits before the point, 4 places after it
      {1e15 - 1, "999999999999999.0"},
      {1e15, "1e+15"},
      {123456789012345.6, "123456789012345.6"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {-2.5e100, "-2.5e+100"},
      {1765871234.125, "1765871234.125"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string mine;
    append_json_number(mine, c.value);
    EXPECT_EQ(mine, c.text);
    // The fixed text above pins the digits, and this line pins the agreement with the library. If
    // a library update changed its layout, this check would fail while the one above still passed.
    EXPECT_EQ(mine, Json(c.value).dump());
  }
  // Over many bit patterns: every finite value reads back as itself, in the library's layout and
  // with its digits, but for the few values where the library's digit generator (Grisu2) does not
  // find the shortest digits nearest the value: there those are written, never more digits.
  std::mt19937_64 bits(20261217);
  // The generator is seeded with a constant and its sequence is fixed by the C++ standard, so this
  // count is the same on every run and the limit at the end cannot fail by chance.
  int not_nearest_in_the_library = 0;
  for (int i = 0; i < 200000; ++i) {
    // Random bits taken as a double reach all exponents and signs, including subnormal values,
    // which evenly drawn numbers would hardly ever hit. About one pattern in 2,048 is infinite or
    // NaN and is skipped, since it has no digits.
    const double v = std::bit_cast<double>(bits());
    if (!std::isfinite(v)) continue;
    std::string mine;
    append_json_number(mine, v);
    // Reading back to the same double is the real requirement and is checked for every value,
    // before the texts are compared at all.
    ASSERT_EQ(std::strtod(mine.c_str(), nullptr), v) << mine;
    const std::string theirs = Json(v).dump();
    if (mine == theirs) continue;
    ++not_nearest_in_the_library;
    // Where the two texts differ, ours may not be longer, and the library's must read back to the
    // same value too. So a difference can only be in the choice of digits, never in the number
    // itself.
    ASSERT_LE(mine.size(), theirs.size()) << mine << " " << theirs;
    ASSERT_EQ(std::strtod(theirs.c_str(), nullptr), v);
  }
  // 400 of 200,000 is 0.2 percent. A change that altered the layout for a whole range of values
  // would go far beyond that.
  EXPECT_LT(not_nearest_in_the_library, 400) << not_nearest_in_the_library;
}

// ---- upload request ------------------------------------------------------------------------

struct Logged {
  // Guards `lines`, and is held both where the observer appends and where `starting` reads.
  std::mutex mu;
  std::vector<std::pair<log::Level, std::string>> lines;
  Logged() {
    // The observer keeps a pointer to this object, so the object must stay where it is until the
    // destructor takes the observer out again. The mutex member already prevents copies and moves.
    log::odx.set_observer([this](const quennet::ObservedRecord& r) {
      const log::Level l = r.level;
      const std::string_view m = r.message;
      std::lock_guard lock(mu);
      lines.emplace_back(l, std::string(m));
    });
  }
  // Without this the log would go on calling into a dead object. Tests with a sink declare their
  // Logged first, so the sink is closed, with its last log lines, before the observer goes.
  ~Logged() { log::odx.set_observer(nullptr); }
  std::vector<std::string> starting(std::string_view prefix) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [l, m] : lines)
      if (m.starts_with(prefix)) out.push_back(m);
    return out;
  }
};

// The product API's upload endpoint: replies from a script (the last entry repeats); 0 means
// "hang until released" (the client's time-out ends the attempt).
struct FakeUploads {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards what the server's threads share with the test. Tests set `script` before the first
  // request is sent, so they do so without the lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> script{200};
  std::vector<httplib::Request> received;
  bool released = false;

  FakeUploads() {
    server.Post("/activities/ingest/v2",
                [this](const httplib::Request& req, httplib::Response& res) {
                  int status;
                  {
                    std::unique_lock lock(mu);
                    // The index is taken before the request is stored, so the first request gets
                    // entry 0. With {0, 200} the first one hangs and all later ones get 200. The
                    // script must hold at least one entry, or `size() - 1` wraps around.
                    status = script[std::min(received.size(), script.size() - 1)];
                    received.push_back(req);
                    // Waiters are told before the handler hangs, so `wait_count` can report a
                    // request whose reply is still being held back.
                    cv.notify_all();
                    // Waiting gives up the lock, so other requests are served meanwhile. After 30
                    // s the handler goes on even if nobody releases it, which bounds how long a
                    // failed test can hang.
                    if (status == 0) cv.wait_for(lock, 30s, [&] { return released; });
                  }
                  // A held request is answered with 200 once it is released, so a client that is
                  // still waiting sees a success.
                  res.status = status == 0 ? 200 : status;
                });
    port = server.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so `base` is right as soon as the constructor
    // returns. The loop after this line then waits until the server is running, so that the first
    // request finds it.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The order matters: a handler that still hangs is released first, or closing would have to wait
  // for it. The thread is joined last, because destroying a joinable std::thread ends the program.
  ~FakeUploads() {
    release();
    server.stop();
    thread.join();
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::size_t count() {
    std::lock_guard lock(mu);
    return received.size();
  }
  // Waits for at least n requests and gives false after 60 s, so callers must assert the result.
  // It counts requests that have arrived, not replies that the client has seen.
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return received.size() >= n; });
  }
  // Records per request, read from the "activities" part.
  std::vector<std::size_t> batch_sizes() {
    std::lock_guard lock(mu);
    std::vector<std::size_t> out;
    for (auto& r : received)
      out.push_back(Json::parse(r.get_file_value("activities").content).size());
    return out;
  }
};

// The clock is held by pointer and has to outlive the config. The retry policy keeps its defaults,
// which the retry test below shows to be 20 attempts with waits that start at 500 ms and double.
UploadConfig config_for(const FakeUploads& fake, veltrane::tasks::Clock& clock) {
  UploadConfig c;
  c.api_base = fake.base();
  c.client = veltrane::http::make_client();
  c.clock = &clock;
  c.request_timeout = 2000ms;
  return c;
}

TEST(ActivityUpload, PartsInOrderWithBearerToken) {
  FakeUploads fake;
  veltrane::tasks::ManualClock clock;
  Logged logged;
  TokenCell jwt;
  std::vector<AgentActivity> batch;
  batch.push_back(record("a"));
  batch.push_back(record("b"));
  // Only the first record gets a dataset id, so the checks below can compare a set and an unset
  // field in the same request.
  batch[0].data.dataset_id = "d";
  send_batch(batch, config_for(fake, clock), jwt);
  ASSERT_EQ(fake.count(), 1u);
  // Read without the lock: send_batch has returned, so no request is under way any more.
  const auto& req = fake.received[0];
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer");  // the reader trims the space
  Json summaries = Json::parse(req.get_file_value("activities").content);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0]["dataset_id"], "d");
  EXPECT_FALSE(summaries[1].contains("dataset_id"));
  // The name of a record's part is "activity_" followed by its id, which ties the compressed
  // record to its line in the summaries.
  auto part_b = req.get_file_value("activity_b");
  EXPECT_EQ(part_b.content_type, "application/gzip");
  // The unset dataset id is missing from the summary but null in the full record.
  EXPECT_TRUE(Json::parse(gunzip(part_b.content))["dataset_id"].is_null());
  EXPECT_EQ(logged.starting("activities_streamed_v2"),
            std::vector<std::string>{
                R"(activities_streamed_v2 activity_count=2 activity_ids=["a", "b"])"});

  // The token is read when a batch is sent, so a token set after the first upload is used by the
  // next one without a new config.
  jwt.set("tok");
  send_batch(std::vector<AgentActivity>{}, config_for(fake, clock), jwt);  // nothing sent
  send_batch(std::span(batch).first(1), config_for(fake, clock), jwt);
  // Two calls were made since the first check, but the count went up by one only: the empty batch
  // made no request.
  ASSERT_EQ(fake.count(), 2u);
  EXPECT_EQ(fake.received[1].get_header_value("Authorization"), "Bearer tok");
}

TEST(ActivityUpload, RetriesByStatusInVirtualTime) {
  struct Case {
    std::vector<int> script;
    std::size_t attempts;
    std::string outcome;
  };
  // 401 and 504 end the upload after one attempt, while 503, 429, 529, 408 and a time-out are
  // tried again. 504 is easy to get wrong here, since its neighbour 503 is retried.
  const Case cases[] = {
      {{401}, 1, "activities_stream_failed activity_count=1 error=HTTP 401 status_code=Some(401)"},
      {{504}, 1, "activities_stream_failed activity_count=1 error=HTTP 504 status_code=Some(504)"},
      {{503}, 20, "activities_stream_failed activity_count=1 error=HTTP 503 status_code=Some(503)"},
      {{429, 529, 408, 204}, 4, "activities_streamed_v2 activity_count=1 activity_ids=[\"a\"]"},
      // A server that never answers: the request time-out ends the attempt, which is retried.
      {{0, 200}, 2, "activities_streamed_v2 activity_count=1 activity_ids=[\"a\"]"},
  };
  for (const auto& c : cases) {
    FakeUploads fake;
    fake.script = c.script;
    veltrane::tasks::ManualClock clock;
    Logged logged;
    TokenCell jwt;
    std::vector<AgentActivity> batch;
    batch.push_back(record("a"));
    auto cfg = config_for(fake, clock);
    // The held request has to run into its time-out before it is retried. 300 ms instead of the 2
    // s from config_for keeps the case short.
    if (c.script[0] == 0) cfg.request_timeout = 300ms;
    send_batch(batch, cfg, jwt);
    fake.release();
    EXPECT_EQ(fake.count(), c.attempts) << c.outcome;
    auto retries = logged.starting("retrying operation");
    // Each retry is logged before its wait, and no wait follows the last attempt, so there is one
    // line fewer than there are attempts.
    ASSERT_EQ(retries.size(), c.attempts - 1);
    std::vector<veltrane::tasks::Millis> expected;
    // The wait doubles each time, with no upper limit in these 20 attempts: four attempts wait
    // 500, 1000 and 2000 ms.
    for (std::size_t n = 0; n + 1 < c.attempts; ++n) expected.push_back(500ms * (1LL << n));
    EXPECT_EQ(clock.sleeps(), expected);
    if (c.attempts == 20) {
      EXPECT_EQ(retries[0], "retrying operation attempt=1 max=20 delay_ms=500 error=HTTP 503");
      // The 19th wait is 500 * 2^18 = 131,072,000 ms, over 36 hours. All waits together come to
      // about three days, which is why this test needs a clock that only records its sleeps.
      EXPECT_EQ(retries[18],
                "retrying operation attempt=19 max=20 delay_ms=131072000 error=HTTP 503");
    }
    // This prefix fits both the success line and the failure line, so a size of 1 shows that a
    // batch ends with exactly one of them.
    auto done = logged.starting("activities_st");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], c.outcome);
  }
}

TEST(ActivityUpload, ConnectionFailureIsRetried) {
  veltrane::tasks::ManualClock clock;
  Logged logged;
  TokenCell jwt;
  UploadConfig cfg;
  cfg.api_base = "http://127.0.0.1:1";  // nothing listens there: connection refused
  cfg.client = veltrane::http::make_client();
  cfg.clock = &clock;
  // Two attempts are enough to see one retry and then the final failure.
  cfg.retry.max_attempts = 2;
  std::vector<AgentActivity> batch;
  batch.push_back(record("a"));
  send_batch(batch, cfg, jwt);
  auto retries = logged.starting("retrying operation attempt=1 max=2 delay_ms=500 error=");
  EXPECT_EQ(retries.size(), 1u);
  auto done = logged.starting("activities_stream_failed activity_count=1 error=");
  ASSERT_EQ(done.size(), 1u);
  // No reply came, so there is no status to report: None stands where a refused upload has, for
  // example, Some(401). The text of the error itself is not compared.
  EXPECT_TRUE(done[0].ends_with(" status_code=None")) << done[0];
}

// A request that cannot be built (a token no header can carry, a base URL that is not allowed)
// fails the same way on every attempt: it is given up at once, not retried for hours.
TEST(ActivityUpload, RequestThatCannotBeBuiltIsNotRetried) {
  FakeUploads fake;
  struct Case {
    std::string token;
    std::string base;
    std::string error;
  };
  // One case fails on the header and the other on the URL. The first uses the running server's
  // address, so only the token can be what stops it.
  const Case cases[] = {
      {"tok\r\nX-Evil: 1", fake.base(), "invalid value for header Authorization"},
      {"tok", "ftp://127.0.0.1:1", "URL not allowed"},
  };
  for (const auto& c : cases) {
    veltrane::tasks::ManualClock clock;
    Logged logged;
    TokenCell jwt;
    jwt.set(c.token);
    auto cfg = config_for(fake, clock);
    cfg.api_base = c.base;
    std::vector<AgentActivity> batch;
    batch.push_back(record("a"));
    send_batch(batch, cfg, jwt);
    // No sleep and no retry line together show that the upload was given up on its first attempt.
    EXPECT_TRUE(clock.sleeps().empty()) << c.error;
    EXPECT_TRUE(logged.starting("retrying operation").empty()) << c.error;
    auto done = logged.starting("activities_stream_failed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].starts_with("activities_stream_failed activity_count=1 error=" + c.error))
        << done[0];
    EXPECT_TRUE(done[0].ends_with(" status_code=None")) << done[0];
  }
  // Checked after both cases: neither of them got as far as sending a request.
  EXPECT_EQ(fake.count(), 0u);
}

// ---- the upload worker ---------------------------------------------------------------------

// The flush timer runs on `timer` (the real clock for the sinks whose hour never passes).
SinkConfig sink_config(const FakeUploads& fake, std::chrono::milliseconds interval,
                       veltrane::tasks::Clock& timer = veltrane::tasks::real_clock()) {
  SinkConfig c;
  // Retries in the sink tests wait on the real clock. Only the flush timer can be replaced by a
  // clock that the test moves.
  c.upload = config_for(fake, veltrane::tasks::real_clock());
  // Longer than the 30 s for which the fake server holds a request at most. A held upload so ends
  // with its reply and is not cut off and sent a second time.
  c.upload.request_timeout = 60s;
  c.flush_interval = interval;
  c.timer_clock = &timer;
  c.stream_rows = false;
  return c;
}

TEST(ActivitySink, HundredRecordsGoAtOnceATrickleByTimer) {
  FakeUploads fake;
  {
    // Declared before the sink, so it is still there when the sink closes and its worker leaves
    // the timer.
    veltrane::testing::SteppedClock timer;
    UploadSink sink(sink_config(fake, 1h, timer));
    // 250 records make two full batches of 100, which go out at once. The other 50 can only be
    // sent by the timer, whose hour never passes, or by closing the sink.
    for (int i = 0; i < 250; ++i) sink.submit(record("r" + std::to_string(i)));
    ASSERT_TRUE(fake.wait_count(2));
    // The worker, seen uploading, waits on its timer again: it holds the rest and sends nothing
    // before the timer.
    ASSERT_TRUE(timer.wait_asleep());
    EXPECT_EQ(fake.batch_sizes(), (std::vector<std::size_t>{100, 100}));
  }  // closing sends the 50 left over
  // No wait is needed: the sink's destructor returns only after the remaining records have been
  // sent.
  EXPECT_EQ(fake.batch_sizes(), (std::vector<std::size_t>{100, 100, 50}));

  FakeUploads trickle;
  veltrane::testing::SteppedClock timer;
  UploadSink sink(sink_config(trickle, 300ms, timer));
  sink.submit(record("t1"));
  sink.submit(record("t2"));
  ASSERT_TRUE(timer.wait_asleep());
  EXPECT_EQ(trickle.count(), 0u);  // only the timer sends a batch that is not full
  // The number of sleeps is noted before the clock moves and is handed to the next `wait_asleep`,
  // to tell the worker's new sleep from the one that is just ending.
  std::size_t sleep = timer.sleeps();
  timer.advance(300ms);
  ASSERT_TRUE(trickle.wait_count(1));
  // Submitted only after the first upload has arrived, so it must fall into the second batch. That
  // gives the sizes 2 and 1.
  sink.submit(record("t3"));
  ASSERT_TRUE(timer.wait_asleep(sleep));
  sleep = timer.sleeps();
  timer.advance(300ms);
  ASSERT_TRUE(trickle.wait_count(2));
  EXPECT_EQ(trickle.batch_sizes(), (std::vector<std::size_t>{2, 1}));
  for (int period = 0; period < 2; ++period) {  // empty periods send nothing
    ASSERT_TRUE(timer.wait_asleep(sleep));
    sleep = timer.sleeps();
    timer.advance(300ms);
  }
  // Without this wait the count below could be read before the worker had dealt with the second
  // empty period, and the test would prove nothing about it.
  ASSERT_TRUE(timer.wait_asleep(sleep));  // the second empty period has passed
  EXPECT_EQ(trickle.count(), 2u);
}

TEST(ActivitySink, FullQueueDropsWithWarningAndNeverBlocks) {
  FakeUploads fake;
  fake.script = {0, 200};  // the first upload hangs until released
  Logged logged;
  UploadSink sink(sink_config(fake, 1h));
  for (int i = 0; i < 100; ++i) sink.submit(record("h" + std::to_string(i)));
  // The worker must be stuck in its first upload before the queue is filled. If it could still
  // take records out, the number dropped would not be exactly 5.
  ASSERT_TRUE(fake.wait_count(1));
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < UploadSink::CAPACITY + 5; ++i) sink.submit(record("q"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // a hang would show up here
  EXPECT_EQ(sink.dropped(), 5u);
  // Every dropped record gets a warning of its own; they are not gathered into one line.
  EXPECT_EQ(logged.starting("trace_channel_full").size(), 5u);
  fake.release();
  // The held batch is one request, so a hundred more have to follow. At 100 records each they
  // carry 10,000 records: what was queued goes out once the worker is free again.
  ASSERT_TRUE(fake.wait_count(101));
}

// The worker's emptied record objects are filled again by later submits: nothing of a record
// may reach the upload of the one after it.
TEST(ActivitySink, LaterRecordsCarryNothingOfEarlierOnes) {
  FakeUploads fake;
  UploadSink sink(sink_config(fake, 1h));
  for (int i = 0; i < 100; ++i) {
    AgentActivity a = record("full" + std::to_string(i));
    a.chat_id = "chat";
    a.tool_name = "run_sql";
    a.artifacts = Json::array({{{"id", "x"}, {"type", "chart"}}});
    MetadataText text = write_metadata(*a.data.metadata);
    // With the tree gone, the metadata in the upload can only come from the written text.
    a.data.metadata.reset();
    sink.submit_written(std::move(a), &text, nullptr);  // its text goes on with the record
  }
  ASSERT_TRUE(fake.wait_count(1));
  // A hundred records fill a batch, so each loop makes one request of its own: the first holds
  // only "full" records and the second only "bare" ones.
  for (int i = 0; i < 100; ++i) {
    AgentActivity a = record("bare" + std::to_string(i));
    a.data.metadata.reset();
    sink.submit(std::move(a));
  }
  ASSERT_TRUE(fake.wait_count(2));
  // Held to the end, because the references below point into `received`. The helpers of `fake`
  // that take the same mutex must not be called from here on.
  std::lock_guard lock(fake.mu);
  const httplib::Request& full = fake.received[0];
  Json first = Json::parse(gunzip(full.get_file_value("activity_full7").content));
  EXPECT_EQ(first["metadata"], (Json{{"a", "é"}, {"z", 1}}));
  EXPECT_EQ(first["chat_id"], "chat");
  const httplib::Request& bare = fake.received[1];
  for (const Json& summary : Json::parse(bare.get_file_value("activities").content)) {
    const std::string id = summary["activity_id"];
    ASSERT_TRUE(id.starts_with("bare")) << id;
    Json whole = Json::parse(gunzip(bare.get_file_value("activity_" + id).content));
    // Indexing a JSON object that is not const adds a null for a missing key, so this accepts both
    // a null and an absent field. Only a value left over from an earlier record fails.
    for (const char* key : {"chat_id", "tool_name"}) EXPECT_TRUE(whole[key].is_null()) << key;
    EXPECT_FALSE(whole.contains("artifacts"));
    EXPECT_TRUE(!whole.contains("metadata") || whole["metadata"].is_null()) << whole.dump();
  }
}

// A record whose metadata was written where it was made goes up with that text; a sink that
// takes no written metadata gets the same metadata as the record's tree.
TEST(ActivitySink, WrittenMetadataGoesUpAsWritten) {
  const Json base{{"z", 1}, {"prompt_params", {{"query", "q"}}}};
  MetadataBuilder b;
  b.merge(base);
  b.set_text("completion_output", "answer \"quoted\"");
  // Taken from the same builder as the written text, so both sinks below are held to one and the
  // same tree.
  const Json expected = b.to_json();

  FakeUploads fake;
  {
    UploadSink sink(sink_config(fake, 1h));
    AgentActivity a = record("written");
    // The record's own metadata is removed, so what arrives can only be the written metadata
    // passed beside it.
    a.data.metadata.reset();
    static_cast<ActivitySink&>(sink).submit(std::move(a), b.write());
  }
  ASSERT_EQ(fake.count(), 1u);
  std::lock_guard lock(fake.mu);
  Json whole = Json::parse(gunzip(fake.received[0].get_file_value("activity_written").content));
  EXPECT_EQ(whole["metadata"], expected);

  // Overrides only the plain submit. The written metadata has to reach it by way of the base
  // class, which puts it into the record as a tree.
  struct TreeSink final : ActivitySink {
    std::vector<AgentActivity> got;
    void update_jwt(std::string) override {}
    void submit(AgentActivity a) override { got.push_back(std::move(a)); }
  } trees;
  AgentActivity a = record("tree");
  a.data.metadata.reset();
  // The cast is needed: the submit declared in TreeSink hides the base class's overloads,
  // including the one that takes written metadata.
  static_cast<ActivitySink&>(trees).submit(std::move(a), b.write());
  ASSERT_EQ(trees.got.size(), 1u);
  EXPECT_EQ(trees.got[0].data.metadata, expected);
}

TEST(ActivitySink, IdWithControlCharacterIsNotUploaded) {
  FakeUploads fake;
  Logged logged;
  {
    UploadSink sink(sink_config(fake, 1h));
    // The id becomes part of a form part's name, where a line break makes the whole form fail. The
    // sink therefore has to leave out this one record, so that the good one still goes up.
    sink.submit(record("bad\nid"));
    sink.submit(record("good"));
  }
  ASSERT_EQ(fake.count(), 1u);
  EXPECT_EQ(fake.batch_sizes(), std::vector<std::size_t>{1});
  EXPECT_EQ(logged.starting("trace_activity_id_refused").size(), 1u);
}

// ---- row form ------------------------------------------------------------------------------

TEST(ActivityRow, TimesRoundHalvesAwayFromZeroAndSaturate) {
  // Seconds go in and microseconds are expected. 0.0000025 s is 2.5 and becomes 3, and -0.0000005
  // s is -0.5 and becomes -1. 1e300 fits no 64-bit integer, so it has to stop at the limit,
  // because a plain cast would be undefined.
  struct C {
    double s;
    std::int64_t us;
  };
  for (auto c : {C{1.5, 1500000}, C{0.0000025, 3}, C{-0.0000005, -1},
                 C{std::numeric_limits<double>::quiet_NaN(), 0},
                 C{1e300, std::numeric_limits<std::int64_t>::max()},
                 C{-1e300, std::numeric_limits<std::int64_t>::min()}})
    EXPECT_EQ(micros(c.s), c.us) << c.s;
}

// The service's own reports take times of any size: the row holds them as microseconds (halves
// away from zero, saturating, NaN 0), the duration comes from their difference (or is the one
// given), and a duration of 0 or less is 0. Credits that no row can hold are still refused.
TEST(ServiceRecord, AnyTimeIsTakenAndConvertedAsTheRowSays) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct C {
    double started, completed;
    std::optional<std::int64_t> given;
    std::int64_t started_us, completed_us, duration_ns;
  };
  // In the third case the start rounds to -1 microsecond, yet the duration is 500 ns and not 1000:
  // it is computed from the seconds, not from the rounded times. A given duration wins over the
  // difference, as the 7 shows, but a negative one still becomes 0.
  const C cases[] = {
      {1.5, 2.0, {}, 1500000, 2000000, 500000000},
      {0.0000025, 0.0000025, {}, 3, 3, 0},
      {-0.0000005, 0.0, {}, -1, 0, 500},
      {nan, 1.0, {}, 0, 1000000, 0},
      {1.0, nan, {}, 1000000, 0, 0},
      {1e300, 1e300, {}, MAX, MAX, 0},
      {0.0, 1e300, {}, 0, MAX, MAX},
      {-1e300, 0.0, {}, MIN, 0, MAX},
      {100.0, 99.0, {}, 100000000, 99000000, 0},
      {100.0, 100.5, -5, 100000000, 100500000, 0},
      {100.0, 100.5, 7, 100000000, 100500000, 7},
      {-5.0, -4.5, {}, -5000000, -4500000, 500000000},
  };
  for (const C& c : cases) {
    activity::ServiceReport r;
    r.record.data.activity_id = "s";
    r.record.data.activity_type = "tool_call";
    r.started_at = c.started;
    r.completed_at = c.completed;
    r.duration_ns = c.given;
    auto a = activity::service_record(std::move(r));
    ASSERT_TRUE(a) << c.started << " " << c.completed;
    EXPECT_EQ(a->data.duration_ns, c.duration_ns) << c.started << " " << c.completed;
    // The report sets no driver, so the activity type is used in its place.
    EXPECT_EQ(a->data.agent_driver, "tool_call");
    // The same three values are checked again in the row, so a conversion that happened twice or
    // not at all on the way there would show up.
    auto row = activity_row(*a).flat.columns_json();
    EXPECT_EQ(row["started_at"], c.started_us) << c.started;
    EXPECT_EQ(row["completed_at"], c.completed_us) << c.completed;
    EXPECT_EQ(row["duration_ns"], c.duration_ns) << c.started << " " << c.completed;
  }
  for (double credits :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), nan}) {
    activity::ServiceReport r;
    r.credits = credits;
    auto a = activity::service_record(std::move(r));
    ASSERT_FALSE(a) << credits;
    // The refusal names the argument at fault, so the caller can say which value was wrong.
    EXPECT_EQ(a.error().argument, "credits");
  }
}

TEST(ActivityRow, ColumnsFromFieldsMetadataAndParameters) {
  AgentActivity a = record("a");
  // A value that is not finite leaves the credits column out of the row, while the 0.0 set further
  // down is an ordinary value and stays.
  a.data.credits = std::numeric_limits<double>::infinity();
  a.data.metadata =
      Json{{"tool_call", nullptr},
           {"completion_timestamp", " 12.25 "},
           {"guidance", "g"},
           {"prompt_params", {{"query", "q"}, {"is_error", false}}},
           {"system_prompt_params",
            {{"table_metadata",
              {{"t1", {{"source_config", "cfg"}, {"rows", 3}}}, {"t2", "not an object"}}}}}};
  a.artifacts = Json::array({Json{{"type", "chart"}, {"definition", {{"k", 1}}}, {"data", "x"}},
                             Json{{"id", 2}}, 5, Json{{"type", "t"}, {"definition", "text"}}});
  auto c = activity_row(a).flat.columns_json();
  EXPECT_EQ(c["started_at"], 100000000);
  EXPECT_EQ(c["completed_at"], 100500000);
  EXPECT_FALSE(c.contains("credits"));
  EXPECT_FALSE(c.contains("tool_call"));
  // A timestamp may come as text with spaces around it: " 12.25 " is trimmed, read as 12.25 s and
  // stored as 12,250,000 microseconds.
  EXPECT_EQ(c["completion_timestamp"], 12250000);
  EXPECT_EQ(c["tool_guidance"], "g");
  EXPECT_EQ(c["prompt_query"], "q");
  EXPECT_EQ(c["prompt_is_error"], false);
  // "t2" is dropped because its value is not an object. In "t1" the source config is a text, so it
  // moves to the column name for text; the other keys stay as they are.
  EXPECT_EQ(c["system_table_info"], (Json{{"t1", {{"rows", 3}, {"source_spec_text", "cfg"}}}}));
  // The second and third artifacts leave nothing behind: one has no field that the row knows, and
  // the other is a number. A definition that is an object keeps its name, while a text goes under
  // "definition_text".
  EXPECT_EQ(c["artifacts"],
            (Json::array(
                {Json{{"artifact_type", "chart"}, {"definition", {{"k", 1}}}, {"data_text", "x"}},
                 Json{{"artifact_type", "t"}, {"definition_text", "text"}}})));

  // None of these is a time. `true` must not be taken for the number 1, and the empty text must
  // not be taken for 0.
  for (Json ts : {Json("twelve"), Json(""), Json(true)}) {
    a.data.metadata = Json{{"completion_timestamp", ts}};
    EXPECT_FALSE(activity_row(a).flat.columns_json().contains("completion_timestamp")) << ts;
  }
  a.data.credits = 0.0;
  // The tokens sit inside an array here, so they must not be found: only the members of a metadata
  // object become columns.
  a.data.metadata = Json::array({Json{{"input_tokens", 1}}});
  auto plain = activity_row(a).flat.columns_json();
  EXPECT_EQ(plain["credits"], 0.0);
  EXPECT_EQ(plain.size(), 7u);  // id, type, two times, duration, credits, artifacts
}

// The row takes the parameter objects' whole values as their text; the batch builder must make
// the same Arrow stream of it as of the objects themselves.
TEST(ActivityRow, ParameterTextsEncodeAsTheObjectsWould) {
  AgentActivity a = record("a");
  a.data.metadata =
      Json{{"completion_output", "out \"put\"\n"},
           {"prompt_params",
            {{"query", "q\xff"},
             {"guidance", Json::array({Json{{"guidance_id", "g"}}})},
             {"behaviors", {{"allow_sql", true}}},
             {"ratio", 0.1}}},
           {"system_prompt_params",
            {{"allowed_tools", Json::array({"run_sql", "é"})},
             {"joins", Json::array({Json{{"key_a", "v1"}, {"table_a", "t"}}})},
             {"table_metadata",
              {{"t1", {{"source_config", {{"kind", "parquet"}}}, {"total_rows", 3}}}}}}}};
  RowEntry row = activity_row(a);
  RowEntry as_objects;
  // Copied out as a tree before the row is moved into arrow_bytes below, since nothing can be read
  // from the row after that.
  as_objects.columns = row.flat.columns_json();
  ASSERT_TRUE(as_objects.columns["prompt_params_text"].is_string());
  // Puts the objects in place of their texts. All other columns stay equal, so a difference in the
  // bytes can only come from these two.
  as_objects.columns["prompt_params_text"] = (*a.data.metadata)["prompt_params"];
  as_objects.columns["system_prompt_params_text"] = (*a.data.metadata)["system_prompt_params"];
  // The sink sees the record's own values, also where the row carries them as text.
  EXPECT_EQ(as_objects.columns["completion_output"], "out \"put\"\n");
  EXPECT_EQ(as_objects.columns["system_allowed_tools"], Json::array({"run_sql", "é"}));

  auto taken = arrow_bytes(std::move(row));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken, arrow_bytes(std::move(as_objects)));
}

// Metadata written where the record is made must give the upload and the row exactly what the
// tree of the same members gives, and read back as that tree.
TEST(ActivityRow, WrittenMetadataIsTheTreesTextAndRow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Json params{
      {"prompt_params",
       {{"query", "q \"x\"\n"},
        {"is_error", false},
        {"behaviors", {{"b", true}}},
        {"guidance", Json::array({Json{{"guidance_id", "g"}, {"text", "é"}}})},
        {"ratio", 0.1},
        {"bad", "q\xff"}}},
      {"system_prompt_params",
       {{"allowed_tools", Json::array({"run_sql", "plot"})},
        {"joins", Json::array()},
        {"filter_op_values", Json::array({"=", "<"})},
        {"hide_variables", nullptr},
        {"dataset_map", {{"t", "d"}}},
        {"table_metadata",
         {{"t1", {{"source_config", "c"}, {"source_spec", {{"k", 1}}}, {"rows", 3}}}, {"t2", "x"}}},
        {"behaviors", {{"nan", nan}}}}},
      {"completion_output", "out"},
      {"completion_timestamp", " 12.25 "},
      {"output_tokens", 7.6},
      {"input_tokens", 5120},
      {"cache_read_tokens", std::numeric_limits<std::uint64_t>::max()},
      {"tool_guidance", Json::array({1, "two"})},
      {"error_details_text", {{"k", Json::array({1, {{"d", nullptr}}})}, {"n", nan}}}};
  // The cases range from an empty object to one with every awkward kind of value. The last gives
  // the parameters as a text and as an array, where the row expects objects.
  const Json cases[] = {
      Json::object(),
      Json{{"tool_call", "run_sql"}, {"input_tokens", 120}, {"is_error", false}},
      // key order by bytes, escapes, control characters and text beyond ASCII
      Json{{"z", 1},
           {"Z", 2},
           {"é", 3},
           {"e", 4},
           {"", 5},
           {"a\x01"
            "b",
            "\x1f\x7f\t\\"}},
      Json{{"n", Json::array({-1, 1e300, -0.0, 100.0})},
           {"e", Json::object()},
           {"none", nullptr},
           {"completion_timestamp", 1765871234.125},
           {"f", nan}},
      params,
      Json{{"prompt_params", "not an object"}, {"system_prompt_params", Json::array({1, 2})}},
  };
  for (const Json& tree : cases) {
    SCOPED_TRACE(tree.dump(-1, ' ', false, Json::error_handler_t::replace));
    MetadataBuilder b;
    b.merge(tree);
    const WrittenMetadata written = b.write();
    const MetadataText tree_text = write_metadata(tree);
    EXPECT_EQ(written.text.json.view(), tree_text.json.view());
    // As text, since a NaN is unequal to itself.
    const auto dump = [](const Json& j) {
      return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    EXPECT_EQ(dump(written.to_json()), dump(tree));

    // Both rows are made from this one record, so any difference between them comes from where the
    // metadata was read.
    const AgentActivity a = record("w");
    const JsonSource tree_source(tree);
    RowEntry direct = activity_row(a, &written, &written.text);
    RowEntry from_tree = activity_row(a, &tree_source, &tree_text);
    // Compared before the bytes, because a mismatch in the columns can be read, while one in the
    // Arrow stream only says that something differs. The rows are moved away right after this.
    EXPECT_EQ(dump(Json(direct.flat.columns_json())), dump(Json(from_tree.flat.columns_json())));
    auto direct_bytes = arrow_bytes(std::move(direct));
    ASSERT_TRUE(direct_bytes);
    EXPECT_EQ(direct_bytes, arrow_bytes(std::move(from_tree)));
  }

  // Later members replace earlier ones of the same key, as assigning into a tree does.
  const Json base{{"model", "base"}, {"from", "agent"}, {"prompt_params", {{"query", "old"}}}};
  MetadataBuilder b;
  b.merge(base);
  const Json query{{"query", "new"}};
  b.set("prompt_params", query);
  b.set("model", Json("chosen"));
  b.set_text("completion_output", "line\none");
  // A member set to null stays in the object as null; it is not the same as a member that was
  // never set.
  b.set("provider", Json(nullptr));
  const Json expected{{"model", "chosen"},
                      {"from", "agent"},
                      {"prompt_params", query},
                      {"completion_output", "line\none"},
                      {"provider", nullptr}};
  EXPECT_EQ(b.to_json(), expected);
  const WrittenMetadata written = b.write();
  // The members were set in no special order, yet the text has to list them sorted, as the dump of
  // a tree does.
  EXPECT_EQ(written.text.json.view(), expected.dump());
  AgentActivity a = record("w");
  a.data.metadata = expected;
  EXPECT_EQ(activity_row(record("w"), &written, &written.text).flat.columns_json(),
            activity_row(a).flat.columns_json());
}

// Every column the row can make is a top-level column of the registered schema, and all 71 are
// reachable.
TEST(ActivityRow, ColumnsMatchTheRegisteredSchema) {
  AgentActivity a = record("a");
  auto& d = a.data;
  // The assignments run from right to left, and every field of the chain ends up as "x". The
  // values do not matter in this test, only that each field makes its column.
  d.parent_activity_id = d.dataset_id = d.model = d.provider = d.agent_driver = d.error_type =
      d.prompt_key = d.query = "x";
  a.chat_id = a.message_id = a.tool_name = "x";
  d.is_error = true;
  a.artifacts = Json::array({Json{{"type", "t"}}});
  Json meta = Json::object();
  for (const char* k : {"tool_call",
                        "tool_result",
                        "tool_result_prompts",
                        "system_prompt_key",
                        "input_tokens",
                        "output_tokens",
                        "cache_read_tokens",
                        "cache_write_5m",
                        "cache_write_1h",
                        "provider_retry_attempts",
                        "has_thinking_trace",
                        "thinking_trace",
                        "has_tool_result",
                        "completion_output",
                        "completion_preview",
                        "inference_id",
                        "error_message",
                        "result_description",
                        "guidance",
                        "completion_timestamp",
                        "error_details"})
    meta[k] = 1;
  Json prompt = Json::object(), system = Json::object();
  for (const char* k :
       {"artifacts", "behaviors", "can_edit_guidance", "description", "error_details",
        "error_message", "generated_columns", "guidance", "inspected_tables", "is_error",
        "prior_thinking_trace", "query", "result", "tool_result_prompts"})
    prompt[k] = 1;
  for (const char* k :
       {"allowed_tools", "behaviors", "can_edit_guidance", "conversation_history", "dataset_map",
        "enable_agent_sql", "filter_op_values", "extreme_op_values", "duckdb_reserved_keywords",
        "guidance", "hide_variables", "indexed_guidance", "joins", "variables"})
    system[k] = 1;
  // Needs a real object for a table, because a table whose value is not an object is dropped and
  // the column would be missing.
  system["table_metadata"] = {{"t", {{"k", 1}}}};
  meta["prompt_params"] = prompt;
  meta["system_prompt_params"] = system;
  d.metadata = meta;
  auto row = activity_row(a);
  EXPECT_EQ(row.level, 2);
  EXPECT_TRUE(row.maps.empty());
  std::set<std::string> made;
  for (auto& [k, v] : row.flat.columns_json()) made.insert(k);
  auto schema = veltrane::corvith::table_schema(veltrane::corvith::AGENT_ACTIVITIES_TABLE);
  ASSERT_TRUE(schema);
  std::set<std::string> declared;
  for (auto& f : (*schema)->fields()) declared.insert(f->name());
  // The comparison below would still hold if the row and the schema lost the same column. The
  // fixed number catches that, and has to be raised when a column is added.
  EXPECT_EQ(declared.size(), 71u);
  // Works in both directions: it fails for a column that the schema does not know and for a schema
  // column that the row never fills.
  EXPECT_EQ(made, declared);
}

TEST(ActivityStream, PendingListAndStartGate) {
  PendingRows pending;
  // One row more than the list keeps. The oldest is dropped to make room, so row 0 is gone and 1
  // to 2048 are left in their order.
  for (int i = 0; i < 2049; ++i) {
    RowEntry r;
    r.columns["n"] = i;
    pending.append(std::move(r));
  }
  auto rows = pending.take();
  ASSERT_EQ(rows.size(), 2048u);
  EXPECT_EQ(rows.front().columns["n"], 1);
  EXPECT_EQ(rows.back().columns["n"], 2048);

  StartGate gate;
  EXPECT_TRUE(gate.try_begin(1000));
  EXPECT_FALSE(gate.try_begin(20000));  // one start at a time
  gate.finish();
  EXPECT_FALSE(gate.try_begin(10999));  // at most one start per 10 s, even after a failure
  // Exactly 10 s after the start at 1000. The time counts from the last start that was admitted:
  // had the refused try at 20000 moved the mark, this one would be refused too.
  EXPECT_TRUE(gate.try_begin(11000));
  gate.finish();

  // Many threads at once: exactly one is admitted.
  StartGate shared;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // All 8,000 tries name the same time and nobody calls finish, so after the first success
      // both rules of the gate refuse the rest.
      for (int j = 0; j < 1000; ++j)
        if (shared.try_begin(50000)) admitted++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

}  // namespace
}  // namespace ondrix::activity
