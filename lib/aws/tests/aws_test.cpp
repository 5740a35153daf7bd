/*
 * Tests request signing and the Bedrock client on two levels. `aws::sign` is first held against
 * fixed strings, then against Authorization values that a Python script computes with botocore for
 * the same requests. The client tests talk over loopback HTTP to `FakeBedrock`, whose reply fields
 * a test sets before a call and whose `last` request it reads afterwards. Signing times are passed
 * in or fixed wherever a signature or date is compared, so the expected values hold on every run.
 */
#include "aws/aws.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

using namespace veltrane;
using namespace std::chrono_literals;

namespace {

const aws::Credentials EXAMPLE{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", {}};

// Turns Unix seconds into the clock type that `sign` and the client's `now` use, so a test chooses
// the signing time itself.
std::chrono::system_clock::time_point at(std::int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}
// 2025-01-02 03:04:05 UTC, which appears as 20250102T030405Z in x-amz-date and as 20250102 in the
// credential scope.
constexpr std::int64_t T_2025_01_02_030405 = 1735787045;

// The comparison is case-sensitive and the first match wins, so a lookup also pins the spelling
// under which `sign` added the header. A missing header gives nullopt, which compares unequal to
// an expected string.
std::optional<std::string> header(const http::Request& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

// Signs each case with botocore's SigV4Auth (an independent implementation) and returns the
// Authorization values it computed.
std::vector<std::string> botocore_sign(const nlohmann::json& cases) {
  // The cases travel through a file and the results come back on stdout as one JSON array in the
  // same order, so callers can match them by index.
  const std::string dir = testing::TempDir();
  const std::string in = dir + "/sigv4_cases.json", script = dir + "/sigv4_sign.py";
  // Both streams are temporaries, closed and flushed at the end of their statements, so the files
  // are complete before the script starts.
  std::ofstream(in) << cases.dump();
  // The script replaces the datetime module seen by botocore.auth, so botocore signs for the
  // case's `time` and not the current one. `c.get("token")` yields None for a case without that
  // key, which means no session token.
  std::ofstream(script) << R"PY(
import datetime, json, sys
from unittest import mock
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
out = []
for c in json.load(open(sys.argv[1])):
    req = AWSRequest(method=c["method"], url=c["url"], data=c["body"].encode(), headers=c["headers"])
    creds = Credentials(c["key"], c["secret"], c.get("token"))
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = datetime.datetime.utcfromtimestamp(c["time"])
        SigV4Auth(creds, c["service"], c["region"]).add_auth(req)
    out.append(req.headers["Authorization"])
print(json.dumps(out))
)PY";
  std::string cmd = std::string(VELTRANE_TEST_PYTHON) + " " + script + " " + in;
  // Only stdout is captured; a Python traceback goes to the test's own stderr.
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  // A line longer than 4095 characters arrives in several pieces, which the loop joins again.
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) text += buf;
  int rc = p ? pclose(p) : -1;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // returns a vector. On failure the result is empty, and the caller's size check then stops the
  // test.
  EXPECT_EQ(rc, 0) << "botocore signer failed: " << text;
  return rc == 0 ? nlohmann::json::parse(text).get<std::vector<std::string>>()
                 : std::vector<std::string>();
}

}  // namespace

// Known vectors (from botocore) for the two operations: each intermediate step is pinned, so a
// mismatch shows where the canonical form goes wrong, including the double-encoded ':' of the
// model id in the runtime path.
TEST(SigV4, MatchesKnownVectorsForBothOperations) {
  http::Request list;
  list.method = "GET";
  list.url = "https://bedrock.us-east-1.amazonaws.com/foundation-models";
  // `sign` changes the request it is given, adding the date and Authorization headers that are
  // looked up below, and also returns the intermediate strings.
  auto s = aws::sign(list, EXAMPLE, "us-east-1", "bedrock", at(T_2025_01_02_030405));
  ASSERT_TRUE(s) << s.error();
  // The empty line after the path is the empty query string, and the last line is the SHA-256 of
  // an empty body.
  EXPECT_EQ(s->canonical_request,
            "GET\n/foundation-models\n\nhost:bedrock.us-east-1.amazonaws.com\nx-amz-date:"
            "20250102T030405Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s->signature, "b743a1426f237e3d8feb7962864bfe542a968a9d679fad9b8cb0f879987ac114");
  EXPECT_EQ(header(list, "x-amz-date"), "20250102T030405Z");
  EXPECT_EQ(header(list, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20250102/us-east-1/bedrock/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=b743a1426f237e3d8feb7962864bfe542a968a9d679fad9b8cb0f879987ac114");

  http::Request conv;
  conv.method = "POST";
  conv.url =
      "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
      "global.anthropic.claude-haiku-4-5-20251001-v1%3A0/converse";
  conv.headers = {{"Content-Type", "application/json"}};
  conv.body =
      R"({"messages":[{"role":"user","content":[{"text":"test"}]}],"inferenceConfig":{"maxTokens":1,"temperature":1.0}})";
  s = aws::sign(conv, EXAMPLE, "us-east-1", "bedrock", at(T_2025_01_02_030405));
  ASSERT_TRUE(s) << s.error();
  // The URL already carries ':' as %3A. Encoding the path once more turns that '%' into %25, hence
  // %253A in the canonical request.
  EXPECT_NE(s->canonical_request.find(
                "\n/model/global.anthropic.claude-haiku-4-5-20251001-v1%253A0/converse\n"),
            std::string::npos);
  // Header names are lower-cased and sorted, so the caller's Content-Type comes before host.
  EXPECT_EQ(s->signed_headers, "content-type;host;x-amz-date");
  // The canonical request ends with the hash of the body, so this pins the exact body bytes.
  EXPECT_TRUE(s->canonical_request.ends_with(
      "98eadf5bf79bfe25f1d7175cf6c1959745537bdf84aba82ff897994365fa3917"));
  EXPECT_EQ(s->signature, "180cfaf1cf0f214e40766ae13a4da36fc755bdfe582c6926451362f3a0233270");
}

// Shapes the known vectors do not reach: queries out of order, a session token, a port, white
// space inside header values, UTF-8 and reserved characters in the path, other regions.
TEST(SigV4, AgreesWithBotocoreOnVariedRequests) {
  struct Case {
    std::string method, url, body;
    std::vector<http::Header> headers;
    std::optional<std::string> token;
    std::string region = "us-east-1";
  };
  // In the first query byProvider stands before byOutputModality although 'O' sorts before 'P', so
  // agreement needs the parameters reordered.
  const std::vector<Case> cases = {
      {"GET",
       "https://bedrock.eu-west-3.amazonaws.com/foundation-models?byProvider=anthropic&"
       "byOutputModality=TEXT",
       "",
       {},
       {},
       "eu-west-3"},
      {"POST",
       "http://127.0.0.1:8123/model/a%3Ab%2Fc%20d/converse",
       R"({"x":1})",
       {{"content-type", "application/json"}, {"X-Custom", "  two   spaces  "}},
       "session/TOKEN=="},
      {"POST",
       "https://bedrock-runtime.us-east-1.amazonaws.com/model/%C3%A9t%C3%A9/converse",
       "\xc3\xa9",
       {{"Content-Type", "application/json"}},
       {}},
      {"GET", "https://bedrock.us-east-1.amazonaws.com:443/", "", {}, {}},
      // paths as AWS normalises them: empty segments, "." and ".." removed (an endpoint setting
      // with a trailing slash gives "//"), a trailing slash kept
      {"POST",
       "https://bedrock-runtime.us-east-1.amazonaws.com//model/m%3A0/converse",
       "{}",
       {{"content-type", "application/json"}},
       {}},
      {"GET", "https://bedrock.us-east-1.amazonaws.com/a/./b/../foundation-models/", "", {}, {}},
      {"GET", "https://bedrock.us-east-1.amazonaws.com/../..//x//.", "", {}, {}},
      {"GET", "https://bedrock.us-east-1.amazonaws.com//", "", {}, {}},
      {"GET", "https://bedrock.us-east-1.amazonaws.com/a/%2E%2E/b", "", {}, {}},
  };
  nlohmann::json in = nlohmann::json::array();
  // `ours`, `in` and `cases` grow or run in step: index i means the same request in each.
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.url = c.url;
    r.headers = c.headers;
    if (!c.body.empty()) r.body = c.body;
    aws::Credentials creds = EXAMPLE;
    creds.session_token = c.token;
    // One hour later than the known vectors, 04:04:05 on the same day; the script gets the same
    // number in `time`.
    auto s = aws::sign(r, creds, c.region, "bedrock", at(T_2025_01_02_030405 + 3600));
    ASSERT_TRUE(s) << s.error();
    ours.push_back(s->authorization);
    nlohmann::json headers = nlohmann::json::object();
    // Taken from the case and not from `r`, which by now also holds the headers that `sign` added.
    // A JSON object keeps one value per name, so a case cannot repeat a header name.
    for (const auto& h : c.headers) headers[h.name] = h.value;
    nlohmann::json j = {{"method", c.method},
                        {"url", c.url},
                        {"body", c.body},
                        {"headers", headers},
                        {"key", EXAMPLE.access_key_id},
                        {"secret", EXAMPLE.secret_access_key},
                        {"service", "bedrock"},
                        {"region", c.region},
                        {"time", T_2025_01_02_030405 + 3600}};
    if (c.token) j["token"] = *c.token;
    in.push_back(j);
  }
  auto theirs = botocore_sign(in);
  // Must stop the test on a mismatch: the loop below indexes `theirs` by the size of `ours`, and
  // `theirs` is empty when the script failed.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << cases[i].url;
}

TEST(SigV4, RefusesCredentialsThatWouldBreakTheHeader) {
  http::Request r;
  r.url = "https://bedrock.us-east-1.amazonaws.com/foundation-models";
  // The access key id is written into the Authorization value, where a CR LF would end the header
  // line and start another. The next check does the same for the session token.
  EXPECT_FALSE(aws::sign(r, {"AKID\r\nX-Evil: 1", "s", {}}, "us-east-1", "bedrock", at(0)));
  EXPECT_FALSE(aws::sign(r, {"AKID", "s", "tok\n"}, "us-east-1", "bedrock", at(0)));
  // The credentials are valid here, so the URL alone causes the refusal.
  r.url = "not a url";
  EXPECT_FALSE(aws::sign(r, EXAMPLE, "us-east-1", "bedrock", at(0)));
}

namespace {

// An HTTP server on a loopback port that gives the same configurable reply on both routes. Its
// handler and thread hold `this`, so the object must stay in place while the server runs.
struct FakeBedrock {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // This status and the two fields after it describe the next reply. They keep their values
  // between calls, so a test sets what it needs before each one.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> reply_headers;
  std::string body;
  // Overwritten by each request that reaches a route, so it must be read before the next call.
  httplib::Request last;
  FakeBedrock() {
    auto handle = [this](const httplib::Request& r, httplib::Response& res) {
      last = r;
      res.status = status;
      for (const auto& [k, v] : reply_headers) res.set_header(k, v);
      res.set_content(body, "application/json");
    };
    server.Get("/foundation-models", handle);
    // Accepts any model id; the exact encoding is checked through `last.target` instead.
    server.Post(R"(/model/.*/converse)", handle);
    // Binding comes before the thread starts, so `port` is known when the constructor returns and
    // `client()` can build its address.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~FakeBedrock() {
    // `stop` must come first: the thread sits in `listen_after_bind` until then, and `join` would
    // wait forever.
    server.stop();
    thread.join();
  }
  // Each call builds a new client, with both endpoints on the fake server and the clock fixed. No
  // region is set; the credential scope checked below shows that us-east-1 is the default.
  aws::BedrockClient client() const {
    aws::ClientConfig c;
    c.credentials = EXAMPLE;
    c.control_endpoint = c.runtime_endpoint = "http://127.0.0.1:" + std::to_string(port);
    c.now = [] { return at(T_2025_01_02_030405); };
    return aws::BedrockClient(c, http::make_client());
  }
};

}  // namespace

TEST(BedrockClient, ListsModelsWithASignedRequest) {
  FakeBedrock fake;
  // The second entry has no modelArn and still counts as a model.
  fake.body = R"({"modelSummaries":[{"modelArn":"arn:x","modelId":"anthropic.claude-a"},
                 {"modelId":"meta.llama"}]})";
  auto models = fake.client().list_foundation_models();
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].model_id, "anthropic.claude-a");
  EXPECT_EQ((*models)[0].model_arn, "arn:x");
  EXPECT_EQ(fake.last.get_header_value("X-Amz-Date"), "20250102T030405Z");
  // The comparison stops at "Signature=" because the signed host includes the port, which differs
  // from run to run, and the signature with it.
  EXPECT_TRUE(fake.last.get_header_value("Authorization")
                  .starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20250102/us-east-1/"
                               "bedrock/aws4_request, SignedHeaders=host;x-amz-date, Signature="));
  EXPECT_EQ(fake.last.get_header_value("Host"), "127.0.0.1:" + std::to_string(fake.port));

  // A reply without modelSummaries is an empty list, not an error; one where it has the wrong type
  // is an error, as the next test shows.
  fake.body = "{}";
  models = fake.client().list_foundation_models();
  ASSERT_TRUE(models);
  EXPECT_TRUE(models->empty());
}

TEST(BedrockClient, ClassifiesErrorReplies) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    aws::ErrorKind kind;
    std::string code;
    // True in the cases below for the access denied, throttling and validation codes, false for an
    // unfamiliar code or none.
    bool modelled;
    std::optional<std::string> message;
  };
  using K = aws::ErrorKind;
  // The code may come from the x-amzn-ErrorType header, cut at ':', or from the body's `__type`,
  // cut after '#', or from `code`. The text is read from `message` or `Message` and stays empty
  // when both are absent. A 200 whose body cannot be used is a Response error, still with status
  // 200.
  const std::vector<Case> cases = {
      {403,
       {{"x-amzn-ErrorType", "AccessDeniedException:http://internal/"}},
       R"({"message":"no"})",
       K::Service,
       "AccessDeniedException",
       true,
       "no"},
      {429,
       {},
       R"({"__type":"com.amazon.bedrock#ThrottlingException","Message":"slow"})",
       K::Service,
       "ThrottlingException",
       true,
       "slow"},
      {400, {}, R"({"code":"ValidationException"})", K::Service, "ValidationException", true, {}},
      {418,
       {},
       R"({"__type":"TeapotException","message":"tea"})",
       K::Service,
       "TeapotException",
       false,
       "tea"},
      {502, {}, "<html>bad gateway</html>", K::Service, "", false, {}},
      {200, {}, "not json", K::Response, "", false, {}},
      {200, {}, R"({"modelSummaries":{}})", K::Response, "", false, {}},
  };
  FakeBedrock fake;
  for (const auto& c : cases) {
    // All three reply fields are replaced on each pass, so the error header of the first case does
    // not reach the later ones.
    fake.status = c.status;
    fake.reply_headers = c.headers;
    fake.body = c.body;
    auto r = fake.client().list_foundation_models();
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.body;
    EXPECT_EQ(r.error().modelled, c.modelled) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  // The display text is made of kind, code and message; the status 429 does not appear in it.
  const aws::Error throttled{aws::ErrorKind::Service, 429, "ThrottlingException", "slow", "", true};
  EXPECT_EQ(throttled.display(), "service error: ThrottlingException: slow");
}

TEST(BedrockClient, TransportFailuresAreDispatchOrConstruction) {
  aws::ClientConfig c;
  c.credentials = EXAMPLE;
  c.control_endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
  auto r = aws::BedrockClient(c, http::make_client()).list_foundation_models();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, aws::ErrorKind::Dispatch);
  EXPECT_TRUE(r.error().display().starts_with("dispatch failure: "));

  // The endpoint is still the dead one, so getting Construction and not Dispatch shows that the
  // signing failure is reported ahead of any connection failure.
  c.credentials.access_key_id = "bad\nkey";
  r = aws::BedrockClient(c, http::make_client()).list_foundation_models();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, aws::ErrorKind::Construction);
  EXPECT_EQ(r.error().display().find("bad"), std::string::npos);  // the credential stays out
}

TEST(BedrockClient, ConverseSendsTheBodyAndReadsTextBlocks) {
  FakeBedrock fake;
  // The toolUse block between the two text blocks must be skipped without losing the text after
  // it.
  fake.body = R"({"output":{"message":{"role":"assistant","content":[{"text":"Hel"},
      {"toolUse":{"name":"x"}},{"text":"lo"}]}},"stopReason":"end_turn",
      "usage":{"inputTokens":10,"outputTokens":5,"totalTokens":15},"metrics":{"latencyMs":1}})";
  aws::ConverseRequest req;
  req.model_id = "global.anthropic.claude-haiku-4-5-20251001-v1:0";
  req.messages = {{"user", {"hi"}}, {"assistant", {"yo"}}, {"user", {"test"}}};
  // One empty system text is still sent, as `"system":[{"text":""}]`, and not dropped.
  req.system = std::vector<std::string>{""};
  // The values are floats: 0.7f widened to double would print as 0.699999988079071, while the body
  // below must read 0.7.
  req.inference = {1000, 0.7f, 0.9f};
  auto out = fake.client().converse(req);
  ASSERT_TRUE(out) << out.error().display();
  // On the wire ':' is encoded once, as %3A; the second encoding belongs to the canonical request
  // alone.
  EXPECT_EQ(fake.last.target, "/model/global.anthropic.claude-haiku-4-5-20251001-v1%3A0/converse");
  // Compared as text and not as parsed JSON, so the order of the keys and the number format are
  // pinned too.
  EXPECT_EQ(
      fake.last.body,
      R"({"messages":[{"role":"user","content":[{"text":"hi"}]},{"role":"assistant","content":[{"text":"yo"}]},{"role":"user","content":[{"text":"test"}]}],"system":[{"text":""}],"inferenceConfig":{"maxTokens":1000,"temperature":0.7,"topP":0.9}})");
  EXPECT_TRUE(fake.last.get_header_value("Authorization").find("content-type;host;x-amz-date") !=
              std::string::npos);
  EXPECT_TRUE(out->has_output && out->is_message);
  // The text blocks stay separate and in order; they are not joined to "Hello".
  EXPECT_EQ(out->texts, (std::vector<std::string>{"Hel", "lo"}));
  ASSERT_TRUE(out->usage);
  EXPECT_EQ(out->usage->input_tokens, 10u);
  EXPECT_EQ(out->usage->output_tokens, 5u);

  // A reply without `output` still succeeds, and `has_output` tells the caller so.
  fake.body = R"({"usage":{"inputTokens":1,"outputTokens":1}})";
  out = fake.client().converse(req);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_output);
  // Here `output` exists but holds no `message`, so only `is_message` is false; the missing usage
  // leaves the optional empty and not at zero counts.
  fake.body = R"({"output":{"somethingElse":{}}})";
  out = fake.client().converse(req);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->has_output);
  EXPECT_FALSE(out->is_message);
  EXPECT_FALSE(out->usage);
}
