/*
 * Exercises logging from single records up to the process-wide logger. The core tests feed records
 * into a LogCore wired to two capturing outlets, one for console and file text and one for
 * ingestion rows, and then inspect what each received. Other tests cover the ordered field map,
 * the row builder, the installable sink and the tagged logs. Those that go through the real writer
 * set VELTRANE_LOG_DIR, log, drain and only then read the file. The sink and the writer's folder
 * are process-wide, so their tests depend on what ran earlier in the same process.
 */
#include "quennet/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "layout_internal.h"
#include "logger_internal.h"
#include "quennet/ingest.h"
#include "quennet/tagged_log.h"
#include "quennet/writer.h"
#include "tasks/unrefusable.h"

namespace quennet {
namespace {

using nlohmann::json;

// The text has to be a JSON object; malformed text throws and fails the calling test.
ExtraMap extra(const char* text) { return json::parse(text).get<ExtraMap>(); }

// One write call as the outlet saw it. An empty optional means that output was left out of the
// call, which differs from an empty line.
struct Entry {
  std::optional<std::string> console, json;
  bool is_error, flush;
};

class CaptureOutlet : public detail::EntryOutlet {
 public:
  void write(const std::optional<std::string_view>& console,
             const std::optional<std::string_view>& json, bool is_error,
             bool flush) noexcept override {
    // The views do not own their text, so it is copied before the call returns; an absent view
    // stays absent.
    const auto copy = [](std::optional<std::string_view> v) {
      return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    entries.push_back({copy(console), copy(json), is_error, flush});
  }
  std::vector<Entry> entries;
};

struct Row {
  std::uint8_t level;
  std::string subsystem, file, message, kind;
  std::uint32_t line;
  ExtraMap extra;
};

class CaptureIngest : public detail::IngestOutlet {
 public:
  // Stands for whether a sink is ready; tests flip the flag to see that the core hands over no row
  // while it is false.
  bool enabled() const noexcept override { return started; }
  void push_log(std::uint8_t level, std::string_view subsystem, std::string_view file,
                std::uint32_t line, std::string_view message, std::string_view kind,
                const ExtraMap& e, const ExtraMap& client) noexcept override {
    // Client fields are written last and so replace extra fields of the same name. That precedence
    // in the captured map is settled here, whereas the precedence inside the message text comes
    // from the core.
    ExtraMap merged = e;
    for (const auto& [key, value] : client) merged[key] = value;
    rows.push_back({level, std::string(subsystem), std::string(file), std::string(message),
                    std::string(kind), line, std::move(merged)});
  }
  bool started = true;
  std::vector<Row> rows;
};

class LogCoreTest : public ::testing::Test {
 protected:
  // Calls the core directly with a fixed file and line, so nothing here touches the process-wide
  // logger or its writer.
  void log(std::string_view tag, Level level, std::string_view message, ExtraMap e,
           LogTargets targets = ALL) {
    core.log_at(tag, level, "src/x/file.rs", 9, message, std::move(e), targets);
  }
  // Needs at least one captured entry whose file line is present, as both are dereferenced
  // unchecked.
  json last_json() const { return json::parse(*out.entries.back().json); }

  CaptureOutlet out;
  CaptureIngest ingest;
  // Declared after the two outlets it is given, so they are built before it and destroyed after
  // it.
  detail::LogCore core{out, ingest};
};

// A record logged while a thread ends, from the destructor of a thread-local object made before
// the thread's first record, still comes out whole, though the thread's own copies are gone.
struct LogsAtThreadExit {
  explicit LogsAtThreadExit(detail::LogCore* c) : core(c) {}
  detail::LogCore* core;
  ~LogsAtThreadExit() {
    core->log_at("TST", Level::Warn, "f.cpp", 2, "bye {n}", extra(R"({"n":1})"), ALL);
  }
};
thread_local std::optional<LogsAtThreadExit> t_logs_at_exit;

TEST_F(LogCoreTest, RecordsLoggedWhileAThreadEndsComeOutWhole) {
  std::thread([this] {
    // Thread-local objects are destroyed in reverse order of construction. Creating this one
    // before the first record makes its destructor log after the thread's logging state is gone;
    // with the two statements swapped, that case would no longer be reached.
    t_logs_at_exit.emplace(&core);
    log("TST", Level::Info, "hi", {});
  }).join();
  // Stops the test here if the exit record is missing, because entry 1 is indexed next.
  ASSERT_EQ(out.entries.size(), 2u);
  // In the file line a placeholder becomes its field's name, not its value: "bye {n}" with n = 1
  // reads "bye n".
  EXPECT_EQ(json::parse(*out.entries[1].json)["msg"], "bye n");
  EXPECT_NE(out.entries[1].console->find("bye"), std::string::npos);
}

// Memory runs out after a thread our libraries started has begun: its first record (console and
// file line, its kept buffers and its thread's cache of line parts) must not need an allocation
// that the C library cannot refuse.
TEST_F(LogCoreTest, AThreadsFirstRecordLivesThroughMemoryRunningOut) {
  EXPECT_TRUE(veltrane::tasks::testing::first_use_survives_refusal(
      [this] { log("TST", Level::Info, "first {n}", extra(R"({"n":1})")); }));
}

TEST_F(LogCoreTest, BlockedSubsystemsReachNoTargetAndBlockingIsExact) {
  // The policy's parts are, in order, the blocked tags, the console switch and the file switch.
  core.set_write_policy({{"ODX"}, true, true});
  log("ODX", Level::Error, "gone", {});
  EXPECT_TRUE(out.entries.empty());
  EXPECT_TRUE(ingest.rows.empty());
  // A different case, a longer tag and a bare prefix all get through, so matching is neither
  // case-blind nor by prefix.
  for (const char* tag : {"odx", "ODXX", "OD"}) {
    log(tag, Level::Info, "kept", {});
  }
  EXPECT_EQ(out.entries.size(), 3u);
  EXPECT_EQ(ingest.rows.size(), 3u);
}

TEST_F(LogCoreTest, FmtKeySelectsLayoutAndRowKindAndIsNeverWritten) {
  struct Case {
    const char* extra;
    const char* kind;
    bool has_msg;  // default layout
  };
  // A _fmt that is not a string, such as 7, falls back to the default kind. The json kind still
  // writes msg, while timing and http lines leave it out.
  const Case cases[] = {
      {R"({"_fmt":7,"a":1})", "default", true},
      {R"({"_fmt":"json","a":1})", "json", true},
      {R"({"a":1})", "default", true},
      {R"({"_fmt":"timing","a":1})", "timing", false},
      {R"({"_fmt":"http","a":1})", "http", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    log("SRV", Level::Info, "m", extra(c.extra));
    EXPECT_EQ(ingest.rows.back().kind, c.kind);
    // The key steers the layout and is then dropped from the row, but its neighbour a must survive
    // the removal.
    EXPECT_FALSE(ingest.rows.back().extra.contains("_fmt"));
    EXPECT_EQ(ingest.rows.back().extra.count("a"), 1u);
    const json line = last_json();
    EXPECT_EQ(line.contains("msg"), c.has_msg);
    EXPECT_EQ(out.entries.back().json->find("_fmt"), std::string::npos);
    EXPECT_EQ(out.entries.back().console->find("_fmt"), std::string::npos);
  }
}

TEST_F(LogCoreTest, TimingKeysStillReachTheRow) {
  // The timing layout uses these fields for its own line, yet the row must still receive them
  // unchanged, less _fmt.
  log("SRV", Level::Info, "m", extra(R"({"_fmt":"timing","name":"cbp","delta":"1.000"})"));
  EXPECT_EQ(ingest.rows.back().extra, extra(R"({"name":"cbp","delta":"1.000"})"));
  EXPECT_EQ(last_json()["name"], "cbp");
}

TEST_F(LogCoreTest, WithoutStartedSinkNothingIsHandedOffAndOutputIsUnchanged) {
  ingest.started = false;
  log("SRV", Level::Info, "m", extra(R"({"a":1})"));
  EXPECT_TRUE(ingest.rows.empty());
  ASSERT_EQ(out.entries.size(), 1u);
  EXPECT_EQ(last_json()["a"], 1);
  // Local targets never ask the sink.
  ingest.started = true;
  // The sink is ready again, so the missing row can only come from the LOCAL targets.
  log("SRV", Level::Info, "m", {}, LOCAL);
  EXPECT_TRUE(ingest.rows.empty());
}

TEST_F(LogCoreTest, PolicyTurnsOutputsOffButRowsAreStillProduced) {
  // With both outputs off the outlet is not called at all, rather than called with two empty
  // values; the row does not depend on these switches.
  core.set_write_policy({{}, false, false});
  log("DSK", Level::Error, "m", {});
  EXPECT_TRUE(out.entries.empty());
  EXPECT_EQ(ingest.rows.size(), 1u);

  core.set_write_policy({{}, true, false});
  log("DSK", Level::Info, "m", {});
  ASSERT_EQ(out.entries.size(), 1u);
  EXPECT_TRUE(out.entries[0].console);
  EXPECT_FALSE(out.entries[0].json);

  core.set_write_policy({{}, true, true});
  // The targets are, in order, ingestion, console and file. An output needs both the policy and
  // the call to allow it: the policy permits the console here, but the call leaves it out.
  log("DSK", Level::Info, "m", {}, LogTargets{true, false, true});
  EXPECT_FALSE(out.entries.back().console);
  EXPECT_TRUE(out.entries.back().json);
}

TEST_F(LogCoreTest, ClientFieldsReachRowsOnlyAndWinOverExtraFields) {
  core.set_client_fields(extra(R"({"user":"u1","a":"client"})"));
  // One template gives two texts. The row substitutes values with client fields first, giving "hi
  // u1 client"; the file line puts in the field names, giving "hi user a", so the client's value
  // u1 stays out of local output.
  log("SRV", Level::Info, "hi {user} {a}", extra(R"({"a":"extra"})"));
  const Row& row = ingest.rows.back();
  EXPECT_EQ(row.extra, extra(R"({"user":"u1","a":"client"})"));
  EXPECT_EQ(row.message, "hi u1 client");
  EXPECT_EQ(row.file, "src/x/file.rs");  // not shortened for the row
  EXPECT_EQ(last_json()["a"], "extra");
  EXPECT_FALSE(last_json().contains("user"));
  EXPECT_EQ(last_json()["msg"], "hi user a");
  EXPECT_EQ(out.entries.back().console->find("u1"), std::string::npos);
}

TEST_F(LogCoreTest, SetClientFieldsMerges) {
  core.set_client_fields(extra(R"({"a":1,"b":2})"));
  // A null value removes its key, so {a:1, b:2} becomes {b:2}. An empty map changes nothing, and
  // the last call overwrites b and adds c.
  core.set_client_fields(extra(R"({"a":null})"));
  EXPECT_EQ(core.client_fields(), extra(R"({"b":2})"));
  core.set_client_fields({});
  EXPECT_EQ(core.client_fields(), extra(R"({"b":2})"));
  core.set_client_fields(extra(R"({"b":3,"c":4})"));
  EXPECT_EQ(core.client_fields(), extra(R"({"b":3,"c":4})"));
}

TEST_F(LogCoreTest, ErrorRecordsFlushAndDefaultErrorsGoToStandardError) {
  log("SRV", Level::Error, "m", {});
  EXPECT_TRUE(out.entries.back().is_error);
  EXPECT_TRUE(out.entries.back().flush);
  log("SRV", Level::Warn, "m", {});
  EXPECT_FALSE(out.entries.back().is_error);
  EXPECT_FALSE(out.entries.back().flush);
  // Flushing follows the level alone, while the error stream also requires the default layout, so
  // timing and http errors are flushed without being marked as errors.
  for (const char* kind : {R"({"_fmt":"timing"})", R"({"_fmt":"http"})"}) {
    log("SRV", Level::Error, "m", extra(kind));
    EXPECT_FALSE(out.entries.back().is_error) << kind;
    EXPECT_TRUE(out.entries.back().flush) << kind;
  }
}

TEST_F(LogCoreTest, OutOfRangeLevelIsReadAsInfo) {
  EXPECT_EQ(level_from_u8(7), Level::Info);
  EXPECT_EQ(level_from_u8(4), Level::Trace);
  // The cast skips level_from_u8, so the core has to normalise the value itself: 9 is written as
  // "I" and reaches the row as 2, the number for Info.
  log("SRV", static_cast<Level>(9), "m", {});
  EXPECT_EQ(last_json()["lvl"], "I");
  EXPECT_EQ(ingest.rows.back().level, 2);
}

TEST_F(LogCoreTest, PolicyReplacesAsAWhole) {
  const LogWritePolicy p{{"A", "B"}, false, true};
  core.set_write_policy(p);
  EXPECT_EQ(core.current_write_policy(), p);
  // A default policy blocks no tag and leaves both outputs on.
  EXPECT_EQ(LogWritePolicy{}, (LogWritePolicy{{}, true, true}));
}

// ---- the process-wide pieces: the ingestion hand-off and the default source position ----------

class RecordingSink : public ingest::LogRowSink {
 public:
  void push(ingest::RowEntry row) noexcept override { rows.push_back(std::move(row)); }
  // Tests set the flag by hand to imitate a sink that has shut down while still installed.
  bool stopped() const noexcept override { return is_stopped; }
  std::vector<ingest::RowEntry> rows;
  bool is_stopped = false;
};

// The flat extras keep std::map's contract: byte order of keys, the first value for a key wins,
// the same entries after spilling past the inline ones, erasing back, copying and moving.
TEST(ExtraMapTest, KeepsKeyOrderFirstValueAndEntriesAcrossItsStorage) {
  // Four pairs make three entries: the second table is ignored, and the rest sort to b, rows,
  // table.
  ExtraMap e = {{"table", "t"}, {"rows", 3}, {"table", "second"}, {"b", 1.5}};
  const auto keys = [](const ExtraMap& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k + "=" + v.dump() + ";";
    return out;
  };
  EXPECT_EQ(keys(e), R"(b=1.5;rows=3;table="t";)");
  for (const char* k : {"zz", "a", "m", "c"}) e[k] = k;  // seven: past the inline four
  EXPECT_EQ(keys(e), R"(a="a";b=1.5;c="c";m="m";rows=3;table="t";zz="zz";)");
  const ExtraMap copy = e;
  // The source must be empty after the move, a promise of this map that the next check relies on.
  ExtraMap moved = std::move(e);
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(copy, moved);
  EXPECT_EQ(moved.erase("m"), 1u);
  EXPECT_EQ(moved.erase("nope"), 0u);
  // Taking out m, a and zz brings seven entries down to four, the number that fits inline again.
  moved.erase(moved.find("a"));
  moved.erase(moved.find("zz"));
  EXPECT_EQ(keys(moved), R"(b=1.5;c="c";rows=3;table="t";)");  // back inline
  ExtraMap small;
  small = std::move(moved);
  EXPECT_EQ(json(small), json::parse(R"({"b":1.5,"c":"c","rows":3,"table":"t"})"));
  EXPECT_EQ(json(small).get<ExtraMap>(), small);
  EXPECT_EQ(small.at("rows"), 3);
  EXPECT_FALSE(small.contains("a"));
  // Braced lists past the inline entries and past the ones ordered on the stack, with nested
  // values and repeated keys, end the same as entries added one by one.
  const ExtraMap six = {{"f", 6}, {"e", "five"}, {"d", {{"x", 1}}}, {"c", 3},
                        {"b", 2}, {"a", 1},      {"e", "again"}};
  EXPECT_EQ(keys(six), R"(a=1;b=2;c=3;d={"x":1};e="five";f=6;)");
  std::vector<std::string> names;
  ExtraMap one_by_one;
  // 7 and 20 share no factor, so the twenty names are distinct but out of order: k0, k7, k14, k1
  // and so on. The braced list below adds names[0] a 21st time with "late", which must lose.
  for (int i = 0; i < 20; ++i) names.push_back("k" + std::to_string((i * 7) % 20));
  for (const auto& n : names) one_by_one.emplace(n, n);
  const ExtraMap twenty = {{names[0], names[0]},   {names[1], names[1]},   {names[2], names[2]},
                           {names[3], names[3]},   {names[4], names[4]},   {names[5], names[5]},
                           {names[6], names[6]},   {names[7], names[7]},   {names[8], names[8]},
                           {names[9], names[9]},   {names[10], names[10]}, {names[11], names[11]},
                           {names[12], names[12]}, {names[13], names[13]}, {names[14], names[14]},
                           {names[15], names[15]}, {names[16], names[16]}, {names[17], names[17]},
                           {names[18], names[18]}, {names[19], names[19]}, {names[0], "late"}};
  EXPECT_EQ(twenty, one_by_one);
  // The source strings were copied into the map, not moved from.
  EXPECT_EQ(names[0], "k0");
}

// A value whose conversion to JSON fails, to see a failed insert undo its room-making.
struct Unconvertible {};
// Has to live in the same namespace as the type, because the JSON library finds it by
// argument-dependent lookup.
void to_json(json&, const Unconvertible&) { throw std::runtime_error("no JSON form"); }

// Fields added one by one, in any order and from any key and value form, land where a braced
// list puts them; an insert that fails leaves every entry where it was, inline and spilled.
TEST(ExtraMapTest, EmplaceOrdersEveryFormAndAFailedInsertChangesNothing) {
  const std::string owned_key = "m";
  std::string moved_key = "d";
  const char* c_text = "text";
  char buffer[16] = "short";  // an array longer than its text: the text's own length counts
  ExtraMap e;
  EXPECT_TRUE(e.emplace("z", 1).second);
  EXPECT_TRUE(e.emplace(owned_key, c_text).second);
  EXPECT_TRUE(e.emplace(std::move(moved_key), buffer).second);
  // A null pointer is stored as JSON null, so the key is present rather than skipped.
  EXPECT_TRUE(e.emplace(std::string_view("a"), nullptr).second);
  EXPECT_FALSE(e.emplace("m", "second").second);  // the first value given wins
  const ExtraMap braced = {{"a", nullptr}, {"d", "short"}, {"m", "text"}, {"z", 1}};
  EXPECT_EQ(e, braced);
  // A key passed as an lvalue is copied, so the caller's string is intact.
  EXPECT_EQ(owned_key, "m");

  // Compares against a copy taken beforehand, so a gap left open or an entry shifted by the failed
  // insert would show.
  const auto failed_insert_keeps = [](ExtraMap& m, const char* key) {
    const ExtraMap before = m;
    EXPECT_THROW(m.emplace(key, Unconvertible{}), std::runtime_error);
    EXPECT_EQ(m, before) << "after a failed insert of " << key;
  };
  // The map holds a, d, m and z, so these keys aim at the front, two inner gaps and the end.
  for (const char* key : {"0", "b", "y", "zz"}) failed_insert_keeps(e, key);  // front to back
  for (const char* k : {"b", "c", "e", "f"}) e.emplace(k, k);                 // spilled: eight
  // The same check with eight entries: before a, between b and c, and past z.
  for (const char* key : {"0", "bb", "zz"}) failed_insert_keeps(e, key);
  std::string order;
  for (const auto& [k, v] : e) order += k;
  EXPECT_EQ(order, "abcdefmz");
}

TEST(Ingest, RowCarriesTheFixedColumnsAndTheExtraMap) {
  // Taken before the row is built, as a lower bound for recorded_at, which is in microseconds
  // since the epoch.
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const ingest::RowEntry row = ingest::make_log_row(3, "ODX", "a/b/c.rs", 12, "msg", "timing",
                                                    extra(R"({"k":1})").to_object());
  EXPECT_EQ(row.level, 3);
  const json::object_t columns = row.flat.columns_json();
  EXPECT_EQ(columns.at("kind"), "timing");
  EXPECT_GE(columns.at("recorded_at").get<std::int64_t>(), before);
  EXPECT_EQ(columns.at("ts").get<std::string>().size(), 15u);
  EXPECT_EQ(columns.at("lvl"), "D");
  EXPECT_EQ(columns.at("sub"), "ODX");
  EXPECT_EQ(columns.at("file"), "a/b/c.rs");
  EXPECT_EQ(columns.at("line"), 12);
  EXPECT_EQ(columns.at("msg"), "msg");
  // The eight columns are those checked above; the count catches a column added without a matching
  // check. Extra fields are kept apart and must not appear among them.
  EXPECT_EQ(columns.size(), 8u);
  EXPECT_EQ(row.flat.extras_json(), extra(R"({"k":1})").to_object());
  EXPECT_TRUE(row.columns.empty());
  EXPECT_TRUE(row.maps.empty());
}

TEST(Ingest, InstalledSinkReceivesRecordsUntilItStops) {
  // Before a sink is installed, records are not kept for it.
  write_log("SRV", Level::Info, "f", 1, "before", {}, LogTargets{true, false, false});
  // Holds only if no earlier test in this process has installed a sink.
  EXPECT_FALSE(ingest::enabled());

  auto sink = std::make_shared<RecordingSink>();
  EXPECT_TRUE(ingest::install_log_sink(sink));
  // A second install is refused and the first sink stays, as the record below still reaches it.
  EXPECT_FALSE(ingest::install_log_sink(std::make_shared<RecordingSink>()));
  EXPECT_TRUE(ingest::enabled());

  write_log("SRV", Level::Warn, "f", 1, "n={n}", extra(R"({"n":2})"),
            LogTargets{true, false, false});
  ASSERT_EQ(sink->rows.size(), 1u);
  // Here the placeholder takes the value, so "n={n}" with n = 2 becomes "n=2".
  EXPECT_EQ(sink->rows[0].flat.columns_json().at("msg"), "n=2");

  // The sink is asked before each hand-over, so a stopped one gets no further rows.
  sink->is_stopped = true;
  write_log("SRV", Level::Warn, "f", 1, "after", {}, LogTargets{true, false, false});
  EXPECT_EQ(sink->rows.size(), 1u);
  EXPECT_TRUE(ingest::enabled());  // stays true after the sink stopped
}

TEST(ProcessLogger, LevelShorthandsReportTheLibraryPosition) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time apart; clearing the folder first
  // removes what an earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("quennet-logger-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ::setenv("VELTRANE_LOG_DIR", dir.c_str(), 1);
  Logger logger = register_logger("TST");
  logger.info("plain");
  log_warn("TST", "here");
  // Records reach the file through the writer, so the test waits up to five seconds for it to
  // finish before reading.
  ASSERT_TRUE(writer::drain(std::chrono::seconds(5)));
  ::unsetenv("VELTRANE_LOG_DIR");
  std::ifstream in(dir / "veltrane.jsonl");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  const json a = json::parse(first), b = json::parse(second);
  EXPECT_EQ(a["file"], "lib");  // "lib/quennet/src/lib" shortened to its last part
  EXPECT_EQ(a["line"], 124);
  // Unlike logger.info, log_warn records the file it was called from.
  EXPECT_EQ(b["file"], "logger_test.cpp");
  fs::remove_all(dir);
}

// A subsystem's log writes the very line that write_log writes for the caller's position, with
// its tag and extras, and shows its observer (and only its own) every record first.
std::string_view without_extension(std::string_view file) noexcept {
  // Returns a view into the same text. Without a dot, rfind gives npos and the whole name is kept.
  return file.substr(0, file.rfind('.'));
}
// constinit demands constant initialisation, so these logs are usable before dynamic initialisers
// run. The second one passes its file name through the function, hence "logger_test" below.
constinit TaggedLog g_tst{"TST"};
constinit TaggedLog g_other{"OTH", &without_extension};

TEST(TaggedLog, WritesWhatWriteLogWritesAtTheCallersPosition) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quennet-tagged-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ::setenv("VELTRANE_LOG_DIR", dir.c_str(), 1);
  std::vector<std::string> seen;
  // The lambda holds a reference to the local vector while g_tst outlives the test, so the
  // observer must be cleared before the vector goes away.
  g_tst.set_observer([&](const ObservedRecord& r) {
    seen.push_back(std::string(1, level_letter(r.level)) + " " + std::string(r.message) + " " +
                   json(r.extra.to_object()).dump());
  });
  // clang-format off
  const auto here = std::source_location::current(); g_tst(Level::Warn, "tagged n={n}", extra(R"({"n":2,"a":"x"})"));
  // clang-format on
  write_log("TST", Level::Warn, here.file_name(), here.line(), "tagged n={n}",
            extra(R"({"n":2,"a":"x"})"), ALL);
  // clang-format off
  const auto there = std::source_location::current(); g_other.trace("tagged plain");
  // clang-format on
  g_tst.set_observer(nullptr);
  // Still written to the file, but with no observer set it must not show up in seen.
  g_tst.error("tagged unseen");
  ASSERT_TRUE(writer::drain(std::chrono::seconds(5)));
  ::unsetenv("VELTRANE_LOG_DIR");
  // The writer keeps the folder it opened first in the process; CTest runs each test alone.
  if (!fs::exists(dir / "veltrane.jsonl"))
    GTEST_SKIP() << "this process's writer opened another folder first; run the test alone";
  std::ifstream in(dir / "veltrane.jsonl");
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) {
    json record = json::parse(line);
    // Keeps only this test's messages, as other records may share the file.
    if (record["msg"].get<std::string>().starts_with("tagged ")) lines.push_back(record);
  }
  ASSERT_EQ(lines.size(), 4u);
  // The first two records were logged at different moments, so their time is dropped before they
  // are compared whole.
  for (json& line : lines) line.erase("ts");
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[0]["sub"], "TST");
  EXPECT_EQ(lines[0]["line"], here.line());
  EXPECT_EQ(lines[0]["a"], "x");
  EXPECT_EQ(lines[2]["sub"], "OTH");
  EXPECT_EQ(lines[2]["lvl"], "T");
  EXPECT_EQ(lines[2]["line"], there.line());
  EXPECT_EQ(lines[2]["file"], "logger_test");
  EXPECT_EQ(lines[3]["msg"], "tagged unseen");
  // A single entry shows that neither g_other's record nor the direct write_log call reached this
  // observer. It sees the message with its placeholder still unfilled, and the fields in key
  // order.
  EXPECT_EQ(seen, std::vector<std::string>{R"(W tagged n={n} {"a":"x","n":2})"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quennet
