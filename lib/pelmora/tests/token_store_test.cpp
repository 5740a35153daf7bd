// The token store over a real directory: what each operation reads and keeps, file modes,
// failed saves, bad files, several stores and processes on one file, writers killed mid-save,
// the directory rule and the process-wide store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "jwt_for_tests.h"
#include "pelmora/pelmora.h"
#include "tasks/process_io.h"

namespace pm = veltrane::pelmora;
namespace fs = std::filesystem;
using pelmora_test::token;
using pelmora_test::token_expiring;

namespace {

using veltrane::tasks::testing::bytes_read_by_this_process;

constexpr int64_t T0 = 1893456000;  // 2030-01-01T00:00:00Z, the fixtures' "now"

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelmora-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    root_ = pattern;
    dir_ = root_ / "data";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A store on the fixture's directory whose clock reads `now_`.
  std::unique_ptr<pm::TokenStore> store(const fs::path& dir) {
    return std::make_unique<pm::TokenStore>(dir.string(), [this] { return now_; });
  }
  std::unique_ptr<pm::TokenStore> store() { return store(dir_); }
  fs::path file() const { return dir_ / "auth_tokens.json"; }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A save under a file-size limit of 16 bytes: its write fails part-way, after the temporary
  // file exists.
  static std::expected<void, std::string> save_with_small_file_limit(pm::TokenStore& s,
                                                                     std::string_view access,
                                                                     std::string_view refresh) {
    rlimit old{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 16;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = s.save(access, refresh, std::nullopt);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    return saved;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path root_, dir_;
  pm::Instant now_{T0, 250'000'000};
};

TEST_F(TokenStoreTest, SavedRecordWithoutExpiryIsHeldButNeverCurrent) {
  auto s = store();
  ASSERT_TRUE(s->save("not-a-jwt", "refresh-1", std::nullopt));
  EXPECT_EQ(read(file()),
            "{\n  \"access_token\": \"not-a-jwt\",\n  \"refresh_token\": \"refresh-1\",\n  "
            "\"expires_at\": null,\n"
            "  \"saved_at\": \"2030-01-01T00:00:00.250+00:00\"\n}");
  const auto held = s->load();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (pm::TokenData{"not-a-jwt", "refresh-1", std::nullopt,
                                  "2030-01-01T00:00:00.250+00:00"}));
  EXPECT_EQ(s->get_access_token(), std::nullopt);
  EXPECT_TRUE(s->is_token_expired());
  EXPECT_FALSE(s->is_authenticated());
  EXPECT_TRUE(s->load());  // the failed reload of get_access_token re-read the same record

  // An expiry the caller gives is stored unchanged, even one that does not parse.
  ASSERT_TRUE(s->save(token_expiring(T0 + 60), "r", "next tuesday"));
  EXPECT_EQ(s->load()->expires_at, "next tuesday");
  EXPECT_EQ(s->get_access_token(), std::nullopt);
}

TEST_F(TokenStoreTest, ExpiryComesFromTheTokenAndEndsAtItsExactInstant) {
  const std::string access = token_expiring(T0 + 60);
  ASSERT_TRUE(store()->save(access, "r", std::nullopt));
  EXPECT_EQ(pm::parse_token_file(read(file()))->expires_at, "2030-01-01T00:01:00+00:00");

  // A new store has read nothing yet: memory-only expiry says expired until something loads.
  auto fresh = store();
  EXPECT_TRUE(fresh->is_token_expired());
  EXPECT_TRUE(fresh->is_authenticated());
  EXPECT_FALSE(fresh->is_token_expired());
  EXPECT_EQ(fresh->get_access_token(), access);

  now_ = {T0 + 59, 999'999'999};
  EXPECT_TRUE(fresh->is_authenticated());
  now_ = {T0 + 60, 0};
  EXPECT_EQ(fresh->get_access_token(), std::nullopt);
  EXPECT_TRUE(fresh->is_token_expired());
  EXPECT_FALSE(fresh->is_authenticated());
  EXPECT_EQ(fresh->load()->access_token, access);  // still stored, only no longer current
}

TEST_F(TokenStoreTest, FileIsOwnerOnlyWhateverTheUmaskAndNeverWrittenThroughALink) {
  const fs::path elsewhere = root_ / "elsewhere.json";
  write(elsewhere, "keep");
  write(file(), "{}");
  ::chmod(file().c_str(), 0644);
  for (mode_t mask : {0000, 0022, 0777}) {
    const mode_t old = ::umask(mask);
    const auto saved = store()->save("a", "r", std::nullopt);
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(mode_of(file()), 0600u) << mask;
  }
  fs::remove(file());
  fs::create_symlink(elsewhere, file());
  ASSERT_TRUE(store()->save("a", "r", std::nullopt));
  EXPECT_EQ(mode_of(file()), 0600u);  // a regular file replaced the link
  EXPECT_EQ(read(elsewhere), "keep");
  EXPECT_EQ(entries(), std::vector<std::string>{"auth_tokens.json"});  // no temporary left
}

TEST_F(TokenStoreTest, CreatesMissingParentsAndReportsOsErrors) {
  const fs::path deep = root_ / "a" / "b" / "c";
  ASSERT_TRUE(store(deep)->save("a", "r", std::nullopt));
  EXPECT_TRUE(fs::is_regular_file(deep / "auth_tokens.json"));

  write(root_ / "plain-file", "x");
  const auto below_file =
      store(root_ / "plain-file" / "sub")->save("secret-a", "secret-r", std::nullopt);
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error(), "Not a directory (os error 20)");

  fs::create_directories(dir_ / "auth_tokens.json" / "occupied");
  const auto onto_dir = store()->save("secret-a", "secret-r", std::nullopt);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error(), "Is a directory (os error 21)");
  EXPECT_EQ(entries(), std::vector<std::string>{"auth_tokens.json"});

  if (::geteuid() != 0) {  // root writes anywhere
    fs::path locked = root_ / "locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    const auto denied = store(locked)->save("a", "r", std::nullopt);
    ::chmod(locked.c_str(), 0700);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
  }
}

TEST_F(TokenStoreTest, FailedWriteKeepsTheOldFileAndTheHeldRecord) {
  auto s = store();
  const std::string first = token_expiring(T0 + 60);
  ASSERT_TRUE(s->save(first, "r1", std::nullopt));
  const std::string before = read(file());

  // A file-size limit makes the write fail part-way, after the temporary file exists.
  const auto failed = save_with_small_file_limit(*s, token_expiring(T0 + 120), "r2");

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File too large (os error 27)");
  EXPECT_EQ(read(file()), before);
  EXPECT_EQ(s->load()->refresh_token, "r1");
  EXPECT_EQ(s->get_access_token(), first);
  EXPECT_EQ(entries(), std::vector<std::string>{"auth_tokens.json"});
}

TEST_F(TokenStoreTest, UnreadableFilesMeanNoTokensAndEmptyTheHeldCopy) {
  const std::string valid =
      pm::token_file_text({token_expiring(T0 + 60), "r", std::nullopt, "s"}).value();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"empty", [](const fs::path& p) { write(p, ""); }},
      {"truncated", [&](const fs::path& p) { write(p, valid.substr(0, valid.size() / 2)); }},
      {"not json", [](const fs::path& p) { write(p, "access_token=a"); }},
      {"duplicate key",
       [](const fs::path& p) {
         write(p, R"({"access_token":"a","access_token":"b","refresh_token":"r","saved_at":"s"})");
       }},
      {"wrong type",
       [](const fs::path& p) {
         write(p, R"({"access_token":"a","refresh_token":7,"saved_at":"s"})");
       }},
      {"invalid utf-8",
       [](const fs::path& p) {
         write(p, "{\"access_token\":\"\xff\",\"refresh_token\":\"r\",\"saved_at\":\"s\"}");
       }},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"fifo",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},  // must not block
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/auth", p); }},
      {"a valid record spaced out past the largest file a save writes",
       [&](const fs::path& p) {
         write(p, valid + std::string(pm::MAX_TOKEN_FILE_BYTES + 1 - valid.size(), ' '));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    auto s = store();
    ASSERT_TRUE(s->save(token_expiring(T0 + 60), "held", std::nullopt));
    fs::remove(file());
    c.make(file());
    EXPECT_EQ(s->reload_from_disk(), std::nullopt);
    EXPECT_EQ(s->load(), std::nullopt);
    EXPECT_TRUE(s->is_token_expired());
    auto fresh = store();
    EXPECT_EQ(fresh->load(), std::nullopt);
    EXPECT_EQ(fresh->get_access_token(), std::nullopt);
    EXPECT_FALSE(fresh->is_authenticated());
  }
}

// A save writes at most MAX_TOKEN_FILE_BYTES; a file up to that size is read, a larger one (here
// a 4 GiB hole after a valid record) is unreadable without a byte of it being read.
TEST_F(TokenStoreTest, FilesBeyondTheLargestSaveAreNotRead) {
  auto s = store();
  const std::string expiring = token_expiring(T0 + 60);
  const std::string valid = pm::token_file_text({expiring, "r", std::nullopt, "s"}).value();
  write(file(), valid + std::string(pm::MAX_TOKEN_FILE_BYTES - valid.size(), '\n'));
  const auto whole = s->reload_from_disk();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->access_token, expiring);

  write(file(), valid);
  ASSERT_EQ(::truncate(file().c_str(), off_t{4} << 30), 0);
  const uint64_t before = bytes_read_by_this_process();
  EXPECT_EQ(s->reload_from_disk(), std::nullopt);
  EXPECT_EQ(store()->load(), std::nullopt);
  EXPECT_LT(bytes_read_by_this_process() - before, uint64_t{1} << 20);

  // The save that would write such a file fails before anything is written.
  const std::string big(pm::MAX_TOKEN_FILE_BYTES, 'a');
  auto refused = s->save(expiring, big, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the token file would hold 10487")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(" bytes, more than the 1048576 a token file may hold"));
  EXPECT_EQ(fs::file_size(file()), uint64_t{4} << 30);
  EXPECT_EQ(s->load(), std::nullopt);
}

TEST_F(TokenStoreTest, ClearForgetsAndRemovesButNeverFails) {
  auto s = store();
  s->clear();  // nothing to remove
  EXPECT_FALSE(fs::exists(dir_));
  ASSERT_TRUE(s->save(token_expiring(T0 + 60), "r", std::nullopt));
  s->clear();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(s->load(), std::nullopt);
  fs::create_directories(file());  // cannot be removed as a file
  s->clear();
  EXPECT_TRUE(fs::is_directory(file()));
}

// A hard link keeps a file alive under another name after a save renames a new file over it or
// clear() removes it: the store empties the file it replaces or removes, so no earlier token
// stays readable anywhere.
TEST_F(TokenStoreTest, NoEarlierTokenSurvivesUnderAnotherName) {
  auto s = store();
  ASSERT_TRUE(s->save("access-1", "refresh-1", std::nullopt));
  fs::create_hard_link(file(), root_ / "kept-before-save.json");
  ASSERT_TRUE(s->save("access-2", "refresh-2", std::nullopt));
  EXPECT_EQ(read(root_ / "kept-before-save.json"), "");
  EXPECT_EQ(store()->load()->refresh_token, "refresh-2");

  fs::create_hard_link(file(), root_ / "kept-before-clear.json");
  s->clear();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(read(root_ / "kept-before-clear.json"), "");

  // A failed save (a file-size limit stops its write) empties nothing: the current file stays
  // whole under every name.
  ASSERT_TRUE(s->save("access-3", "refresh-3", std::nullopt));
  fs::create_hard_link(file(), root_ / "kept-before-failure.json");
  const auto failed = save_with_small_file_limit(*s, "access-4", "refresh-4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(pm::parse_token_file(read(root_ / "kept-before-failure.json"))->refresh_token,
            "refresh-3");
}

TEST_F(TokenStoreTest, StoresOnOneFileSeeEachOthersRecordsOnlyWhenTheirOwnIsNotCurrent) {
  auto a = store(), b = store();
  const std::string one = token_expiring(T0 + 60, "one"), two = token_expiring(T0 + 600, "two");
  ASSERT_TRUE(a->save(one, "r1", std::nullopt));
  EXPECT_EQ(b->get_access_token(), one);  // nothing held: reads the file
  ASSERT_TRUE(a->save(two, "r2", std::nullopt));
  EXPECT_EQ(b->get_access_token(), one);  // its own copy is still current
  EXPECT_EQ(b->load()->refresh_token, "r1");
  now_ = {T0 + 60, 0};
  EXPECT_EQ(b->get_access_token(), two);  // its copy expired: reads the file again
  EXPECT_EQ(b->load()->refresh_token, "r2");
}

// Forks a child that runs `body` and exits with its result (0 for true).
pid_t fork_child(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(TokenStoreTest, ReadersNeverSeeAPartialFileWhileProcessesSaveAtOnce) {
  ASSERT_TRUE(store()->save(token_expiring(T0 + 60, "seed"), "r", std::nullopt));
  const std::string padding(64 * 1024, 'p');  // long records widen any window for a torn read
  std::vector<pid_t> writers;
  for (int w = 0; w < 3; ++w) {
    writers.push_back(fork_child([&, w] {
      pm::TokenStore s(dir_.string());
      for (int i = 0; i < 100; ++i) {
        if (!s.save(token_expiring(T0 + 60, "w" + std::to_string(w)), padding, std::nullopt))
          return false;
      }
      return true;
    }));
  }
  auto reader = store();
  int reads = 0;
  for (bool running = true; running; ++reads) {
    const auto got = reader->reload_from_disk();
    ASSERT_TRUE(got) << "read " << reads;
    ASSERT_TRUE(got->refresh_token == "r" || got->refresh_token == padding);
    running = false;
    for (pid_t pid : writers) running = running || ::waitpid(pid, nullptr, WNOHANG) == 0;
  }
  for (pid_t pid : writers) ::waitpid(pid, nullptr, 0);
  for (const auto& name : entries()) EXPECT_EQ(name, "auth_tokens.json");
}

// Saves of several processes at once take turns at emptying: each empties the file the one
// before it wrote, so no file that was ever current keeps a token under another name.
TEST_F(TokenStoreTest, NoEarlierTokenSurvivesWhileProcessesSaveAtOnce) {
  ASSERT_TRUE(store()->save("seed", "r", std::nullopt));
  std::vector<pid_t> writers;
  for (int w = 0; w < 3; ++w)
    writers.push_back(fork_child([&, w] {
      pm::TokenStore s(dir_.string());
      for (int i = 0; i < 200; ++i)
        if (!s.save("a", "w" + std::to_string(w) + "-" + std::to_string(i), std::nullopt))
          return false;
      return true;
    }));
  fs::create_directories(root_ / "links");
  int made = 0;
  for (bool running = true; running;) {
    // A link to whatever file is current now (it may be replaced before the link is made).
    if (::link(file().c_str(), (root_ / "links" / std::to_string(made)).c_str()) == 0) ++made;
    running = false;
    for (pid_t pid : writers) running = running || ::waitpid(pid, nullptr, WNOHANG) == 0;
  }
  for (pid_t pid : writers) EXPECT_EQ(wait_status(pid), 0);
  const std::string current = read(file());
  ASSERT_GT(made, 0);
  for (int i = 0; i < made; ++i) {
    const std::string kept = read(root_ / "links" / std::to_string(i));
    EXPECT_TRUE(kept.empty() || kept == current) << i << ": " << kept;
  }
}

TEST_F(TokenStoreTest, AWriterKilledMidSaveLeavesAWholeFileAndItsTemporaryIsSweptLater) {
  auto s = store();
  ASSERT_TRUE(s->save(token_expiring(T0 + 60, "seed"), "r", std::nullopt));
  const std::string big(8 * 1024 * 1024, 'x');
  std::mt19937 rng(3);
  for (int round = 0; round < 6; ++round) {
    const pid_t child = fork_child([&] {
      pm::TokenStore w(dir_.string());
      for (;;) (void)w.save("a", big, std::nullopt);
      return true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    ::kill(child, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(wait_status(child)));
    const auto got = s->reload_from_disk();
    ASSERT_TRUE(got) << "round " << round;
    EXPECT_TRUE(got->refresh_token == "r" || got->refresh_token == big);
  }
  // Plant an abandoned temporary (as a writer killed mid-save leaves) and a fresh one: no live
  // save holds the folder's lock, so both belong to dead saves, whatever their age.
  const fs::path old_temp = dir_ / ".auth_tokens.json.999999.0.tmp",
                 new_temp = dir_ / ".auth_tokens.json.999999.1.tmp";
  write(old_temp, "{\"access_token\": \"half");
  write(new_temp, "{\"access_token\": \"half");
  const timespec long_ago[2] = {{1, 0}, {1, 0}};  // 1970: long abandoned
  ASSERT_EQ(::utimensat(AT_FDCWD, old_temp.c_str(), long_ago, 0), 0);
  ASSERT_TRUE(s->save("a", "r", std::nullopt));
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_FALSE(fs::exists(new_temp));
}

// A saver killed at random moments while links to the token file are made all along: no earlier
// token is left under a link, no temporary file is left once the store is read again, and the
// token read then is the one before the killed save or the one it was saving.
TEST_F(TokenStoreTest, ASaverKilledAtAnyMomentLeavesNoEarlierTokenAndNoTemporary) {
  ASSERT_TRUE(store()->save("access-0", "refresh-0", std::nullopt));
  const fs::path links = root_ / "links";
  fs::create_directories(links);
  // The linker is a process of its own, forked before anything else runs beside the test.
  const std::string from = file().string(), to = (links / "l").string();
  const pid_t linker = fork_child([&] {
    char name[4096];
    for (unsigned long i = 0;; ++i) {
      std::snprintf(name, sizeof name, "%s%lu", to.c_str(), i);
      (void)::link(from.c_str(), name);
      ::usleep(100);
    }
    return true;
  });
  std::mt19937 rng(43);
  int leaked = 0, left_temps = 0, lost = 0, kills = 0;
  std::string current = "access-0";
  for (int round = 1; round <= 100; ++round) {
    const pid_t saver = fork_child([&] {
      pm::TokenStore w(dir_.string());
      for (int i = 0;; ++i)
        (void)w.save("access-" + std::to_string(round) + "-" + std::to_string(i), "r",
                     std::nullopt);
      return true;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
    ::kill(saver, SIGKILL);
    kills += WIFSIGNALED(wait_status(saver));
    const auto got = store()->reload_from_disk();
    left_temps += static_cast<int>(
        std::count_if(fs::directory_iterator(dir_), fs::directory_iterator(),
                      [](const auto& e) { return e.path().extension() == ".tmp"; }));
    if (!got || !(got->access_token == current ||
                  got->access_token.starts_with("access-" + std::to_string(round) + "-"))) {
      ++lost;
      continue;
    }
    current = got->access_token;
    // Every link names the current file or an emptied one. Emptied ones are done with; the
    // others must be emptied by a later save.
    bool leaks = false;
    for (const auto& e : fs::directory_iterator(links)) {
      const std::string kept = read(e.path());
      const bool earlier = !kept.empty() && kept.find("\"" + current + "\"") == std::string::npos;
      leaks = leaks || earlier;
      if (kept.empty() || earlier) fs::remove(e.path());
    }
    leaked += leaks;  // kills after which some link kept an earlier token
  }
  ::kill(linker, SIGKILL);
  wait_status(linker);
  EXPECT_EQ(kills, 100);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(left_temps, 0);
}

TEST_F(TokenStoreTest, ThreadsShareOneStore) {
  auto s = store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        switch ((t + i) % 5) {
          case 0:
            EXPECT_TRUE(s->save(token_expiring(T0 + 60 + i), "r", std::nullopt));
            break;
          case 1: {
            auto got = s->load();
            if (got) {
              EXPECT_EQ(got->refresh_token, "r");
            }
            break;
          }
          case 2:
            (void)s->get_access_token();
            break;
          case 3:
            (void)s->is_authenticated();
            break;
          default:
            (void)s->reload_from_disk();
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(s->save(token_expiring(T0 + 60), "r", std::nullopt));
  EXPECT_TRUE(s->is_authenticated());
}

TEST(CacheDir, FirstMatchingSourceWins) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> passwd;
    std::optional<std::string> dir;
    std::string store_text;
  };
  const Case cases[] = {
      {{{"VELTRANE_DATA_DIR", "/d"}, {"VELTRANE_CACHE_DIR", "/c"}, {"XDG_CACHE_HOME", "/x"}},
       "/p",
       "/d",
       "/d"},
      {{{"VELTRANE_DATA_DIR", ""}, {"VELTRANE_CACHE_DIR", "/c"}}, "/p", "/c", "/c"},
      {{{"VELTRANE_DATA_DIR", "/d\xff"}, {"VELTRANE_CACHE_DIR", "rel/c"}}, "/p", "rel/c", "rel/c"},
      {{{"VELTRANE_CACHE_DIR", ""}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}},
       "/p",
       "/x/veltrane",
       "/x/veltrane"},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, "/p", "veltrane", "veltrane"},
      {{{"XDG_CACHE_HOME", "/x\xc3"}, {"HOME", "/h"}},
       "/p",
       "/h/.cache/veltrane",
       "/h/.cache/veltrane"},
      {{{"HOME", ""}}, "/p", "/p/.cache/veltrane", "/p/.cache/veltrane"},
      {{{"HOME", "/h\xff"}}, "/p\xff", "/p\xff/.cache/veltrane", "/p\xef\xbf\xbd/.cache/veltrane"},
      {{}, std::nullopt, std::nullopt, "."},
  };
  for (const auto& c : cases) {
    const pm::DirSources sources{[&](const char* name) -> std::optional<std::string> {
                                   auto it = c.env.find(name);
                                   return it == c.env.end() ? std::nullopt
                                                            : std::optional(it->second);
                                 },
                                 [&] { return c.passwd; }};
    const auto dir = pm::cache_dir(sources);
    EXPECT_EQ(dir ? std::optional(dir->string()) : std::nullopt, c.dir) << c.store_text;
    EXPECT_EQ(pm::store_dir_text(dir), c.store_text);
  }
}

// The process-wide store, as the desktop program's sign-in uses it: created on first use from the
// environment of that moment, then fixed.
TEST(Auth, ProcessWideStoreReadsTheEnvironmentOnce) {
  char pattern[] = "/tmp/pelmora-auth-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const fs::path root = pattern;
  const pid_t child = fork_child([&] {
    ::setenv("VELTRANE_DATA_DIR", (root / "first").c_str(), 1);
    const std::string access = token_expiring(pm::now_utc().seconds + 3600, "desk");
    if (!pm::AUTH->save(access, "r", std::nullopt)) return false;
    ::setenv("VELTRANE_DATA_DIR", (root / "second").c_str(), 1);
    const auto claims = pm::get_user_claims();
    return pm::save_tokens(access, "r2", std::nullopt).has_value() && claims &&
           claims->sub == "desk" && pm::get_refresh_token() == "r2" && pm::get_token_expiry() &&
           pm::AUTH->dir() == (root / "first").string();
  });
  EXPECT_EQ(wait_status(child), 0);
  EXPECT_TRUE(fs::exists(root / "first" / "auth_tokens.json"));
  EXPECT_FALSE(fs::exists(root / "second"));
  fs::remove_all(root);
}

}  // namespace
