/*
 * Tests the log writer at two levels. The WriterLoopTest cases call the loop directly on the test
 * thread with a fake clock, so a timed flush happens only after the test advances the clock and
 * calls the loop again. The LogWriter cases use the real background thread, some with eight
 * threads writing at once, and wait with drain() or destroy the writer before they read the
 * output. In both, file contents are read back from disk, so text still held in the writer's
 * buffer does not count.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "layout_internal.h"
#include "tasks/thread_start.h"
#include "test_support.h"
#include "writer_internal.h"

namespace quennet::writer {
namespace {

using namespace std::chrono_literals;
using quennet::testing::FakeClock;
using quennet::testing::read_file;
using quennet::testing::RecordingConsole;
using quennet::testing::TempDir;
namespace fs = std::filesystem;

class WriterLoopTest : public ::testing::Test {
 protected:
  WriterOptions options() {
    WriterOptions o;
    o.clock = clock;
    o.console = console;
    // Looks at dir_set on every call, so a test can make the directory known after the loop was
    // built.
    o.log_dir = [this]() -> std::optional<fs::path> {
      return dir_set ? std::optional(tmp.path) : std::nullopt;
    };
    return o;
  }
  // Flushing is off by default here, unlike in the rotation tests, so that buffering can be
  // observed.
  LogEntry line(std::string json, bool flush = false) {
    return LogEntry{std::nullopt, std::move(json) + "\n", false, flush};
  }
  std::string on_disk() { return read_file(tmp.path / "veltrane.jsonl"); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingConsole> console = std::make_shared<RecordingConsole>();
  TempDir tmp;
  bool dir_set = true;
};

TEST_F(WriterLoopTest, ConsoleLinesGoToTheirStreamAndFlushAfter25ms) {
  WriterLoop loop(options());
  loop.handle({"out line\n", std::nullopt, false, false});
  loop.handle({"err line\n", std::nullopt, true, false});
  EXPECT_EQ(console->out, "");
  // Both lines were handled at the same clock reading, so 24 ms is one short of the flush time and
  // the next step reaches it exactly. Advancing the clock flushes nothing by itself; idle() does.
  clock->advance(24ms);
  loop.idle();
  EXPECT_EQ(console->out, "");
  clock->advance(1ms);
  loop.idle();
  EXPECT_EQ(console->out, "out line\n");
  EXPECT_EQ(console->err, "err line\n");
  EXPECT_FALSE(fs::exists(tmp.path));  // console lines never open the file
}

TEST_F(WriterLoopTest, FileFlushesAfter500msOr200LinesOrAtOnceForFlushEntries) {
  WriterLoop loop(options());
  loop.handle(line("{\"a\":1}"));
  EXPECT_EQ(on_disk(), "");  // buffered
  clock->advance(499ms);
  loop.idle();
  EXPECT_EQ(on_disk(), "");
  clock->advance(1ms);
  loop.idle();
  EXPECT_EQ(on_disk(), "{\"a\":1}\n");

  // The clock stands still from here, so only the line count can trigger the flush. The 199 lines
  // leave the file at its 8 bytes; one more brings it to 8 + 200 * 3 = 608.
  for (int i = 0; i < 199; ++i) loop.handle(line("{}"));
  EXPECT_EQ(on_disk().size(), 8u);
  loop.handle(line("{}"));  // the 200th pending line
  EXPECT_EQ(on_disk().size(), 8u + 200 * 3);

  // An error record is on disk and on the terminal as soon as it is handled.
  loop.handle({"E line\n", "{\"lvl\":\"E\"}\n", true, true});
  EXPECT_NE(on_disk().find("{\"lvl\":\"E\"}\n"), std::string::npos);
  EXPECT_EQ(console->err, "E line\n");
  EXPECT_EQ(loop.pending_file_lines(), 0u);
}

TEST_F(WriterLoopTest, NoLogDirectoryDropsFileLinesUntilOneIsSet) {
  dir_set = false;
  WriterLoop loop(options());
  loop.handle({"console\n", "{\"n\":1}\n", false, true});
  EXPECT_EQ(console->out, "console\n");
  EXPECT_FALSE(fs::exists(tmp.path));
  dir_set = true;  // the first line after the directory is known opens the file
  loop.handle(line("{\"n\":2}", true));
  // The line handled while no directory was known is gone, not held back for later.
  EXPECT_EQ(on_disk(), "{\"n\":2}\n");
  struct stat st{};
  ASSERT_EQ(::stat(tmp.path.c_str(), &st), 0);
  // The path did not exist before, so these permission bits are the ones the writer chose.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path / "veltrane.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WriterLoopTest, DeletedFileIsRecreatedAtTheNextReopenAfter60s) {
  WriterLoop loop(options());
  loop.handle(line("{\"n\":1}", true));
  fs::remove(tmp.path / "veltrane.jsonl");
  clock->advance(60s);  // exactly 60 s is not more than the interval
  // On POSIX a removed file stays writable through its open descriptor, so this line goes to a
  // file without a name and is lost with it.
  loop.handle(line("{\"n\":2}", true));
  EXPECT_FALSE(fs::exists(tmp.path / "veltrane.jsonl"));
  clock->advance(1ms);
  // The re-open has to come before the write, otherwise this line would follow the previous one
  // into the removed file.
  loop.handle(line("{\"n\":3}", true));
  EXPECT_EQ(on_disk(), "{\"n\":3}\n");
}

TEST_F(WriterLoopTest, UncreatableDirectoryLeavesFileLoggingOff) {
  // A regular file stands where a parent directory is needed, so creating "logs" below it must
  // fail. It lies beside tmp.path, not inside, so TempDir does not remove it and the test does so
  // at the end.
  std::ofstream(tmp.path.string() + "-file") << "x";
  WriterOptions o = options();
  const fs::path blocked = tmp.path.string() + "-file";
  o.log_dir = [blocked] { return std::optional(blocked / "logs"); };
  WriterLoop loop(o);
  loop.handle({"still here\n", "{}\n", false, true});
  EXPECT_EQ(console->out, "still here\n");
  EXPECT_FALSE(loop.file().is_open());
  fs::remove(blocked);
}

TEST_F(WriterLoopTest, LongLinesBypassTheBufferWhole) {
  WriterLoop loop(options());
  const std::string big(3 * FILE_BUFFER_SIZE, 'x');
  // Still in the buffer when the long line arrives. It has to be written out first, or the long
  // line would overtake it.
  loop.handle(line("{\"a\":1}"));
  loop.handle(LogEntry{std::nullopt, big + "\n", false, false});
  EXPECT_EQ(on_disk(), "{\"a\":1}\n" + big + "\n");  // order kept
  EXPECT_EQ(loop.file().current_size(), 8u + big.size() + 1);
}

// ---- the threaded writer ----------------------------------------------------------------------

constexpr int THREADS = 8;

// Runs write(t, i) for i = 0.. per_thread - 1 on each of THREADS threads, then joins them.
void from_threads(int per_thread, const std::function<void(int, int)>& write) {
  // The callback is shared by reference, which holds because all threads are joined before this
  // returns. It runs on several threads at once and must allow that. The thread number is copied,
  // since the loop variable keeps changing.
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&write, t, per_thread] {
      for (int i = 0; i < per_thread; ++i) write(t, i);
    });
  for (auto& th : threads) th.join();
}

TEST(LogWriter, ManyThreadsEveryRecordWholeAcrossRotations) {
  TempDir tmp;
  WriterOptions o;
  o.log_dir = [&] { return std::optional(tmp.path); };
  // Lines are 83 to 86 bytes, so 20,000 of them fill three files of 512,000 bytes and part of a
  // fourth. Cleanup keeps three old archives besides a new one, so none is deleted and every
  // record can be counted.
  o.rotation_size = 500 * 1024;  // three rotations for the ~1.8 MB written below
  o.console = std::make_shared<RecordingConsole>();
  constexpr int PER_THREAD = 2500;
  {
    LogWriter writer(o);
    from_threads(PER_THREAD, [&writer](int t, int i) {
      std::string json = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                         ",\"pad\":\"" + std::string(60, 'p') + "\"}\n";
      writer.write(LogEntry{std::nullopt, std::move(json), false, false});
    });
    ASSERT_TRUE(writer.drain(10s));
  }
  std::string all;
  int archives = 0;
  auto files = list_log_files(tmp.path, is_rotation_leftover);
  // Name order is rotation order, and the live file is appended last, so the joined text is in the
  // order of writing. The per-thread check below depends on it.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    ASSERT_TRUE(f.filename().string().ends_with(".jsonl.gz")) << f;
    all += quennet::testing::gunzip(f);
    ++archives;
  }
  all += read_file(tmp.path / "veltrane.jsonl");
  EXPECT_EQ(archives, 3);
  // A set counts distinct records, so a duplicate cannot make up for a lost one.
  std::set<std::pair<int, int>> seen;
  std::vector<int> next(THREADS, 0);
  for (const std::string& l : quennet::testing::split_lines(all)) {
    const auto j = nlohmann::json::parse(l);  // throws on a torn line
    const int t = j["t"], i = j["i"];
    EXPECT_EQ(i, next[t]++);  // each thread's records stay in order
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

// Callers copy their lines into the queue after reserving room for them: lines longer than the
// queue's blocks, lines without their newline and console lines beside file lines all arrive whole
// and in each thread's order.
TEST(LogWriter, LinesOfEverySizeFromManyThreadsArriveWholeAndInOrder) {
  TempDir tmp;
  WriterOptions o;
  o.log_dir = [&] { return std::optional(tmp.path); };
  auto console = std::make_shared<RecordingConsole>();
  o.console = console;
  constexpr int PER_THREAD = 3000;
  {
    LogWriter writer(o);
    from_threads(PER_THREAD, [&writer](int t, int i) {
      // Records 0, 700, 1400, 2100 and 2800 of each thread carry 100,000 bytes; the others carry 0
      // to 49.
      const std::size_t pad = i % 700 == 0 ? 100'000 : static_cast<std::size_t>(i % 50);
      const std::string json = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                               ",\"pad\":\"" + std::string(pad, 'p') + "\"}";
      const std::string line = i % 2 ? json : json + "\n";  // the writer adds a missing one
      // Every third record also sends a console line such as "c3:6", without a newline, so the
      // writer has to end it.
      if (i % 3 == 0)
        writer.write_lines("c" + std::to_string(t) + ":" + std::to_string(i), line, false, false);
      else
        writer.write_lines(std::nullopt, line, false, false);
    });
    ASSERT_TRUE(writer.drain(30s));
  }
  std::vector<int> next(THREADS, 0);
  // Only the live file is read, so the whole output must fit in it without a rotation.
  for (const std::string& l :
       quennet::testing::split_lines(read_file(tmp.path / "veltrane.jsonl"))) {
    const auto j = nlohmann::json::parse(l);  // throws on a torn line
    const int t = j["t"], i = j["i"];
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(j["pad"].get<std::string>().size(), i % 700 == 0 ? 100'000u : i % 50u);
  }
  // The loop above compares only lines that arrived; this catches records missing from the end.
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], PER_THREAD);
  std::vector<int> next_console(THREADS, 0);
  for (const std::string& l : quennet::testing::split_lines(console->out)) {
    // For "c3:6" the first stoi stops at the colon and gives 3; the second gives 6.
    const int t = std::stoi(l.substr(1)), i = std::stoi(l.substr(l.find(':') + 1));
    EXPECT_EQ(i, next_console[t]);
    next_console[t] += 3;
  }
  // The last record on the console is 2997, so the expected next one is 3000, equal to PER_THREAD
  // because that divides by 3.
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next_console[t], PER_THREAD);
}

TEST(LogWriter, DrainWaitsForQueuedLinesAndClosingWritesTheRest) {
  TempDir tmp;
  WriterOptions o;
  o.log_dir = [&] { return std::optional(tmp.path); };
  o.console = std::make_shared<RecordingConsole>();
  {
    LogWriter writer(o);
    EXPECT_TRUE(writer.drain(1s));  // nothing queued: nothing to wait for
    // Neither the constructor nor an empty drain() starts the thread.
    EXPECT_FALSE(writer.started());
    for (int i = 0; i < 1000; ++i) writer.write(LogEntry{std::nullopt, "{}\n", false, false});
    EXPECT_TRUE(writer.drain(5s));
    EXPECT_EQ(read_file(tmp.path / "veltrane.jsonl").size(), 3000u);
    // Not drained on purpose: the destructor has to write these 10 lines, 30 bytes more.
    for (int i = 0; i < 10; ++i) writer.write(LogEntry{std::nullopt, "{}\n", false, false});
  }
  EXPECT_EQ(read_file(tmp.path / "veltrane.jsonl").size(), 3030u);
}

// A console whose first write finds no memory for its buffer.
class ConsoleOutOfMemoryOnce : public RecordingConsole {
 public:
  void write(bool to_stderr, std::string_view text) override {
    // exchange() returns the old value, so only the first call throws, whichever thread makes it.
    if (!failed.exchange(true)) throw std::bad_alloc();
    RecordingConsole::write(to_stderr, text);
  }
  std::atomic<bool> failed{false};
};

TEST(LogWriter, AnEntryThatRunsOutOfMemoryIsLostAloneAndTheWriterLivesOn) {
  TempDir tmp;
  WriterOptions o;
  auto console = std::make_shared<ConsoleOutOfMemoryOnce>();
  o.console = console;
  o.log_dir = [&] { return std::optional(tmp.path); };
  {
    LogWriter writer(o);
    // The console write throws, and the file line of the same entry is lost with it: the file
    // below holds only the second entry.
    writer.write(LogEntry{"lost\n", "{\"n\":1}\n", false, false});
    writer.write(LogEntry{"kept\n", "{\"n\":2}\n", false, true});
    ASSERT_TRUE(writer.drain(30s));
  }
  EXPECT_EQ(console->out, "kept\n");
  EXPECT_EQ(read_file(tmp.path / "veltrane.jsonl"), "{\"n\":2}\n");
}

// Each thread has its own copy, so seeing true inside log_dir proves that the step ran on the
// calling thread.
thread_local bool t_prepared_here = false;

TEST(LogWriter, ItsThreadRunsThePrepareStepsBeforeItsBody) {
  // Must be registered before the first write, which starts the writer thread.
  veltrane::tasks::add_thread_prepare([] { t_prepared_here = true; });
  TempDir tmp;
  WriterOptions o;
  o.console = std::make_shared<RecordingConsole>();
  // -1 means that log_dir was never asked, as distinct from 0, asked on a thread without the step.
  std::atomic<int> asked_prepared{-1};  // on the writer thread, as it opens the file
  o.log_dir = [&] {
    asked_prepared.store(t_prepared_here ? 1 : 0);
    return std::optional(tmp.path);
  };
  // Declared after everything the lambda refers to, so it is destroyed first.
  LogWriter writer(o);
  writer.write(LogEntry{std::nullopt, "{}\n", false, true});
  ASSERT_TRUE(writer.drain(30s));
  EXPECT_EQ(asked_prepared.load(), 1);
}

}  // namespace
}  // namespace quennet::writer
