// Unit tests of the pieces the end-to-end boot cannot pin down: timer texts, copy progress and
// link handling, archive safety, directory choices, the index fallback's command lines and
// environment, and the wheel mark comparison.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "boot_timer_internal.h"
#include "layout_internal.h"
#include "log_internal.h"
#include "process_internal.h"
#include "python_bootstrap_internal.h"
#include "python_runtime_internal.h"
#include "runtime/python_runtime.h"

namespace veltrane::runtime {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rt-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class FakeApp : public AppHandle {
 public:
  explicit FakeApp(fs::path root) : root_(std::move(root)) {}
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
  std::expected<fs::path, std::string> resource_dir() const override { return root_ / "res"; }
  std::expected<fs::path, std::string> app_data_dir() const override { return root_ / "data"; }
  std::expected<fs::path, std::string> app_cache_dir() const override { return root_ / "cache"; }
  std::expected<fs::path, std::string> app_log_dir() const override { return root_ / "logs"; }
  void spawn(std::function<void()> task) override { task(); }
  void exit(int) override {}
  [[noreturn]] void restart() override { std::abort(); }

 private:
  fs::path root_;
};

struct LogCapture {
  LogCapture() {
    runtime_log.set_observer([this](const quennet::ObservedRecord& r) {
      std::lock_guard lock(mutex);
      nlohmann::json extra = nlohmann::json::object();
      for (const auto& [key, value] : r.extra) extra[key] = value;
      records.push_back({static_cast<int>(r.level), std::string(r.message), extra.dump()});
    });
  }
  ~LogCapture() { runtime_log.set_observer(nullptr); }
  std::vector<std::string> messages(int level = -1) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (level < 0 || r.level == level) out.push_back(r.message);
    }
    return out;
  }
  std::mutex mutex;
  struct Record {
    int level;
    std::string message;
    std::string extra_json;  // the extras as a JSON object text
  };
  std::vector<Record> records;
};

// A set-up command during the boot's run waits for that run and answers with its outcome; a
// command after a run has ended runs its own, whatever the ended run's outcome was.
TEST(SetupRuns, ACommandJoinsTheRunUnderWayAndNeverHearsAnEndedRunsOutcome) {
  SetupRuns runs;
  EXPECT_FALSE(runs.state().active || runs.state().last);
  runs.begin();  // the boot's run
  EXPECT_TRUE(runs.state().active);
  std::optional<Status> joined;
  std::atomic<bool> waiting{false};
  std::thread command([&] {
    waiting = true;
    joined = runs.begin_or_join();
  });
  while (!waiting) std::this_thread::yield();
  runs.end(std::unexpected(std::string("Failed to download: 503")));
  command.join();
  // Whether the command came before the end (it waited) or after it (it claimed a run of its
  // own), it did not answer with anything but the boot's outcome or a claim.
  if (joined) {
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error(), "Failed to download: 503");
  } else {
    runs.end({});
  }
  for (Status ended : {Status(std::unexpected(std::string("No wheel file found"))), Status()}) {
    runs.begin();
    runs.end(ended);
    EXPECT_FALSE(runs.state().active);
    EXPECT_EQ(runs.state().last, std::optional<Status>(ended));
    // The next command claims a run of its own.
    EXPECT_FALSE(runs.begin_or_join().has_value());
    EXPECT_TRUE(runs.state().active);
    runs.end({});
  }
}

TEST(BootTimer, FormatsMillisecondsWithThreeDecimals) {
  EXPECT_EQ(BootTimer::format_millis(1234567), "1234.567");
  EXPECT_EQ(BootTimer::format_millis(999900), "999.900");
  EXPECT_EQ(BootTimer::format_millis(0), "0.000");
}

TEST(BootTimer, StoresTheNameAsGivenAndLogsItLowerCased) {
  LogCapture logs;
  BootTimer timer;
  timer.record_stage("Copy_Python");
  timer.record_stage("Copy_Python");
  ASSERT_EQ(timer.stages().size(), 1u);
  EXPECT_TRUE(timer.stages().contains("Copy_Python"));
  auto debug = logs.messages(3);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_TRUE(debug[0].starts_with("[cbp] copy_python + ")) << debug[0];
  EXPECT_TRUE(debug[0].ends_with(") ms"));
  EXPECT_NE(logs.records[0].extra_json.find("\"_fmt\":\"timing\""), std::string::npos);
  EXPECT_NE(logs.records[0].extra_json.find("\"milestone\":\"copy_python\""), std::string::npos);
}

TEST(RuntimeCopy, ReportsPerFileFollowsLinksAndKeepsModes) {
  TempDir t;
  fs::path src = t.path() / "src";
  write_file(src / "bin" / "python3", "#!/bin/sh\n", fs::perms(0755));
  write_file(src / "lib" / "a" / "b.py", "b");
  write_file(src / "target.txt", "target");
  fs::create_directory_symlink(src / "lib", src / "lib-link");
  fs::create_symlink(src / "target.txt", src / "file-link");

  std::vector<float> seen;
  auto r =
      copy_dir_recursive_with_progress(src, t.path() / "dst", [&](float f) { seen.push_back(f); });
  ASSERT_TRUE(r) << r.error();
  // five files (the linked folder's one counted again), then the final 1
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_FLOAT_EQ(seen[4], 1.0f);
  EXPECT_FLOAT_EQ(seen[5], 1.0f);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  fs::path dst = t.path() / "dst";
  EXPECT_FALSE(fs::is_symlink(dst / "file-link"));
  EXPECT_EQ(read_file(dst / "file-link"), "target");
  EXPECT_TRUE(fs::is_directory(dst / "lib-link") && !fs::is_symlink(dst / "lib-link"));
  EXPECT_EQ(fs::status(dst / "bin" / "python3").permissions() & fs::perms(0777), fs::perms(0755));

  fs::create_symlink(src / "missing", src / "broken");
  auto broken = copy_dir_recursive_with_progress(src, t.path() / "dst2", nullptr);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to copy file \"broken\": ")) << broken.error();
}

TEST(RuntimeCopy, EmptyTreeReportsOnlyTheEndAndHasNoInterpreter) {
  TempDir t;
  fs::create_directories(t.path() / "res" / "build" / "python" / "python" / "lib" / "empty");
  FakeApp app(t.path());
  std::vector<float> seen;
  auto r = copy_python_runtime(app, [&](float f) { seen.push_back(f); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Python binary not found after copying");
  EXPECT_EQ(seen, std::vector<float>{1.0f});
}

// Writes a gzip'd tar whose entries are (path, content, symlink target or empty).
void make_archive(const fs::path& out,
                  const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, out.c_str());
  for (const auto& [name, content, link] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    if (!link.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, link.c_str());
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0755);
      archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    }
    archive_write_header(a, e);
    if (link.empty()) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(Extraction, UnpacksWithModesAndRefusesEscapes) {
  TempDir t;
  fs::path ok = t.path() / "ok.tar.gz";
  make_archive(ok, {{"uv-x86_64-unknown-linux-gnu/uv", "#!/bin/sh\n", ""}});
  ASSERT_TRUE(extract_tar_gz(ok, t.path() / "out"));
  fs::path uv = t.path() / "out" / "uv-x86_64-unknown-linux-gnu" / "uv";
  EXPECT_EQ(fs::status(uv).permissions() & fs::perms(0777), fs::perms(0755));

  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::string>> entries;
    fs::path must_not_exist;
  };
  const Case cases[] = {
      {"dotdot", {{"../escaped.txt", "x", ""}}, t.path() / "escaped.txt"},
      {"absolute", {{(t.path() / "abs.txt").string(), "x", ""}}, t.path() / "abs.txt"},
      {"through link",
       {{"link", "", t.path().string()}, {"link/via-link.txt", "x", ""}},
       t.path() / "via-link.txt"},
  };
  for (const auto& c : cases) {
    fs::path archive = t.path() / (std::string(c.name) + ".tar.gz");
    make_archive(archive, c.entries);
    auto r = extract_tar_gz(archive, t.path() / c.name);
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("Failed to extract archive: ")) << r.error();
    }
    EXPECT_FALSE(fs::exists(c.must_not_exist)) << c.name;
  }
  auto missing = extract_tar_gz(t.path() / "none.tar.gz", t.path() / "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open archive: "));
}

TEST(DirectoryScans, WheelAndUvFolderChoices) {
  TempDir t;
  fs::path dist = t.path() / "dist";
  write_file(dist / ".whl", "");
  write_file(dist / "x.WHL", "");
  write_file(dist / "notes.txt", "");
  EXPECT_EQ(first_wheel_in(dist), std::nullopt);
  fs::create_directories(dist / "folder.whl");  // the kind of entry is not examined
  EXPECT_EQ(first_wheel_in(dist), dist / "folder.whl");

  fs::path uv = t.path() / "uv";
  fs::create_directories(uv);
  EXPECT_EQ(uv_program_in(uv), uv / "uv");
  fs::create_directories(uv / "zeta");
  fs::create_directories(uv / "alpha");
  EXPECT_EQ(uv_program_in(uv), uv / "alpha" / "uv");
  fs::create_directories(uv / UV_ARCHIVE_FOLDER);
  EXPECT_EQ(uv_program_in(uv), uv / UV_ARCHIVE_FOLDER / "uv");
}

TEST(Install, FirstIndexWithLimitsThenFallbackWithout) {
  TempDir t;
  FakeApp app(t.path());
  fs::path calls = t.path() / "calls.txt";
  // A uv stand-in: records its arguments and UV_ variables; fails for the first index.
  fs::path uv = t.path() / "uv";
  write_file(uv,
             "#!/bin/sh\n"
             "echo \"$* | T=${UV_HTTP_TIMEOUT-unset} R=${UV_HTTP_RETRIES-unset}\" >> " +
                 calls.string() +
                 "\n"
                 "case \"$*\" in *primary*) echo '  index down  ' >&2; exit 2;; esac\n"
                 "exit 0\n",
             fs::perms(0755));
  fs::path wheel = t.path() / "veltrane-1-py3-none-any.whl";
  write_file(wheel, "wheel bytes");
  setenv("VELTRANE_OVERRIDE_INDEX_PRIMARY_URL", "http://127.0.0.1:1/primary/simple/pypi", 1);
  setenv("VELTRANE_OVERRIDE_INDEX_FALLBACK_URL", "http://127.0.0.1:1/fallback/simple/", 1);
  LogCapture logs;
  int progress_calls = 0;
  auto r = install_wheel(app, uv, t.path() / "venv", wheel, [&](float) { ++progress_calls; });
  unsetenv("VELTRANE_OVERRIDE_INDEX_PRIMARY_URL");
  unsetenv("VELTRANE_OVERRIDE_INDEX_FALLBACK_URL");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(progress_calls, 1);

  std::string venv_py = (t.path() / "venv" / "bin" / "python").string();
  std::string common = " --python " + venv_py + " " + wheel.string();
  EXPECT_EQ(read_file(calls),
            "pip install --reinstall --index http://127.0.0.1:1/primary/simple/pypi" + common +
                " | T=10 R=0\n"
                "pip install --reinstall --index http://127.0.0.1:1/fallback/simple/" +
                common + " | T=unset R=unset\n");
  auto warns = logs.messages(1);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0],
            "Pyx index failed: UV pip install failed with index "
            "http://127.0.0.1:1/primary/simple/pypi: index down. Falling back to PyPI: "
            "http://127.0.0.1:1/fallback/simple/");

  // The mark: 64 lower-case hex digits, no line break.
  std::string mark = read_file(t.path() / "data" / "runtime" / "venv" / ".wheel-mark");
  EXPECT_EQ(mark.size(), 64u);
  EXPECT_EQ(mark, *wheel_hash(wheel));

  auto missing = install_wheel(app, uv, t.path() / "venv", t.path() / "nope.whl", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Wheel file not found: \"" + (t.path() / "nope.whl").string() + "\"");
}

// uv's standard error reaches the page and the analytics only as UTF-8 text: invalid bytes
// become U+FFFD; `uv venv`'s text keeps its line breaks, `uv pip install`'s is trimmed.
TEST(UvErrors, StandardErrorIsDecodedLossily) {
  TempDir t;
  FakeApp app(t.path());
  fs::path uv = t.path() / "uv";
  write_file(uv, "#!/bin/sh\nprintf \"$FAKE_UV_STDERR\" >&2\nexit 2\n", fs::perms(0755));
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<const char*, std::string> cases[] = {
      {"line 1\\nline 2\\n", "line 1\nline 2\n"},
      {"a\\377b", "a" + R + "b"},
      {"caf\\303\\251 \\342\\202x", "caf\xC3\xA9 " + R + "x"},  // valid é, cut-off €
      {"\\355\\240\\200", R + R + R},                           // a surrogate is no character
      {"\\300\\257", R + R},                                    // an overlong '/'
  };
  for (const auto& [printf_text, text] : cases) {
    setenv("FAKE_UV_STDERR", printf_text, 1);
    auto venv = create_venv(app, "/usr/bin/python3.11", uv);
    auto install = run_uv_install(uv, "python", "w.whl", "http://127.0.0.1:1/simple/", 10, 0);
    ASSERT_FALSE(venv);
    ASSERT_FALSE(install);
    EXPECT_EQ(venv.error(), "UV venv creation failed: " + text) << printf_text;
    std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    EXPECT_EQ(install.error(),
              "UV pip install failed with index http://127.0.0.1:1/simple/: " + trimmed)
        << printf_text;
  }
  unsetenv("FAKE_UV_STDERR");
}

TEST(WheelMark, FreshnessComparesTheTrimmedDigestExactly) {
  TempDir t;
  FakeApp app(t.path());
  fs::path wheel = t.path() / "res" / "dist" / "veltrane-1-py3-none-any.whl";
  write_file(wheel, "wheel bytes");
  fs::path venv = t.path() / "data" / "runtime" / "venv";
  EXPECT_EQ(check_wheel_freshness(app), false);  // no environment: false, no warning
  write_file(venv / "bin" / "python", "");
  LogCapture logs;
  EXPECT_EQ(check_wheel_freshness(app), false);
  ASSERT_EQ(logs.messages(1).size(), 1u);
  EXPECT_TRUE(logs.messages(1)[0].starts_with("Wheel mark not found at "));

  std::string digest = *wheel_hash(wheel);
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::pair<std::string, bool> cases[] = {
      {digest, true}, {digest + "\n", true}, {upper, false}, {digest.substr(1), false}};
  for (const auto& [text, fresh] : cases) {
    write_file(venv / ".wheel-mark", text);
    EXPECT_EQ(check_wheel_freshness(app), fresh) << text;
  }
}

// Whether a process of that id still exists (a zombie still counts, until its parent reaps it).
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A child that outlives its limit is ended with what it started (its process group), output
// and all, captured or not; one that ends in time is untouched.
TEST(ChildProcess, ATimeLimitEndsTheChildAndWhatItStarted) {
  TempDir t;
  struct Case {
    const char* name;
    std::string script;
    bool capture;
    bool timed_out;
  };
  const fs::path pid_file = t.path() / "grandchild.pid";
  const std::string hang = "sleep 300 & echo $! > '" + pid_file.string() + "'; echo started; wait";
  const Case cases[] = {
      {"hangs-captured", hang, true, true},
      {"hangs-uncaptured", hang, false, true},
      {"in-time", "echo done", true, false},
  };
  for (const Case& c : cases) {
    fs::remove(pid_file);
    ProcessOptions options;
    options.capture_output = c.capture;
    // Long enough for the shell to have started its child on a loaded machine.
    options.time_limit = std::chrono::milliseconds(c.timed_out ? 3000 : 60000);
    auto r = run_process("/bin/sh", {"-c", c.script}, options);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->timed_out, c.timed_out) << c.name;
    EXPECT_EQ(r->success(), !c.timed_out) << c.name;
    if (!c.timed_out) {
      EXPECT_EQ(r->out, "done\n") << c.name;
      continue;
    }
    EXPECT_EQ(r->term_signal, SIGKILL) << c.name;
    if (c.capture) {
      EXPECT_EQ(r->out, "started\n") << c.name;
    }
    // The grandchild went with it; its new parent reaps it in its own time.
    pid_t grandchild = std::stoi(read_file(pid_file));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (process_exists(grandchild) && std::chrono::steady_clock::now() < until) {
      std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
      if (stat.find(") Z ") != std::string::npos) break;  // killed, not yet reaped
      std::this_thread::yield();
    }
    std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << c.name << ": " << stat;
  }
}

// An interpreter of the virtual environment that hangs at the import probe: the status answers
// as for a failed probe once the probe's limit has passed, and the hanging child is gone.
TEST(SetupStatus, AnImportProbeThatHangsCountsAsFailed) {
  TempDir t;
  const fs::path pid_file = t.path() / "probe.pid";
  // Hangs for long, then would say the package imports.
  write_file(t.path() / "data" / "runtime" / "venv" / "bin" / "python",
             "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nsleep 30\nexit 0\n",
             fs::perms(0755));
  ::setenv("VELTRANE_OVERRIDE_IMPORT_PROBE_LIMIT_MS", "3000", 1);
  FakeApp app(t.path());
  auto status = check_setup_status(app);
  ::unsetenv("VELTRANE_OVERRIDE_IMPORT_PROBE_LIMIT_MS");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->venv_created);
  EXPECT_FALSE(status->wheel_installed);
  EXPECT_EQ(status->venv_path, t.path() / "data" / "runtime" / "venv");
  pid_t probe = std::stoi(read_file(pid_file));
  EXPECT_FALSE(process_exists(probe));  // reaped by the status check itself
  EXPECT_EQ(import_probe_limit(), IMPORT_PROBE_LIMIT);
}

TEST(Shutdown, WithoutInterpreterNothingIsTriggeredOrAwaited) {
  LogCapture logs;
  auto slot = std::make_shared<ServerSlot>();
  shutdown_python(slot, std::chrono::milliseconds(100));
  auto msgs = logs.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "Triggering Python shutdown...");
  EXPECT_FALSE(slot->handle.has_value());
}

TEST(ServiceStart, MissingEnvironmentIsRefusedBeforeAnythingIsSet) {
  TempDir t;
  unsetenv("PYTHONHOME");
  auto app = std::make_shared<FakeApp>(t.path());
  auto r = start_python_server(app);
  ASSERT_FALSE(r);
  fs::path site =
      t.path() / "data" / "runtime" / "venv" / "lib" / PYTHON_LIB_DIR_NAME / "site-packages";
  EXPECT_EQ(r.error(), "Production venv not found at \"" + site.string() + "\"");
  EXPECT_EQ(std::getenv("PYTHONHOME"), nullptr);
}

}  // namespace
}  // namespace veltrane::runtime
