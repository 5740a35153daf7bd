// The access check's entry matching, and the URL and path scope matchers on their edge cases.
#include "webview/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "tasks/thread_start.h"
#include "webview/webview.h"

namespace veltrane::webview {
namespace {

namespace fs = std::filesystem;

AccessTables small_tables() {
  AccessTables t;
  AccessEntry scoped;
  scoped.windows.emplace_back("main");
  scoped.scope_id = 7;
  t.allowed["plugin:http|fetch"].push_back(scoped);
  AccessEntry plain;
  plain.windows.emplace_back("ma?n*");
  t.allowed["plugin:fs|read_file"].push_back(plain);
  t.allowed["plugin:fs|write_file"].push_back(plain);
  t.denied["plugin:fs|write_file"].push_back(plain);
  t.command_scopes[7] = Scope{{nlohmann::json{{"url", "http://localhost:8742/*"}}}, {}};
  t.global_scopes["fs"] = Scope{{nlohmann::json{{"path", "**"}}}, {}};
  return t;
}

TEST(AccessCheck, EntriesApplyByWindowAndContentAndDenyWins) {
  AccessAuthority a(small_tables());
  auto fetch = a.check("plugin:http|fetch", {"main", {}, true, {}});
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->command_scope, &a.tables().command_scopes.at(7));
  // Parsed with the tables, not again for each request.
  ASSERT_TRUE(fetch->command_scope->url_patterns);
  EXPECT_EQ(fetch->command_scope->url_patterns->allow.size(), 1u);
  EXPECT_EQ(fetch->global_scope, nullptr);
  auto read = a.check("plugin:fs|read_file", {"mainly", {}, true, {}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->global_scope, &a.tables().global_scopes.at("fs"));

  struct Refused {
    std::string_view command;
    CallerContext caller;
  };
  for (const auto& r : std::initializer_list<Refused>{
           {"plugin:http|fetch", {"splash", {}, true, {}}},                // other window
           {"plugin:http|fetch", {"main", {}, false, "https://x.test/"}},  // remote content
           {"plugin:HTTP|fetch", {"main", {}, true, {}}},                  // case change
           {"plugin:http|fetch ", {"main", {}, true, {}}},                 // trailing space
           {"plugin:fs|write_file", {"main", {}, true, {}}},               // denied entry
           {"plugin:nope|fetch", {"main", {}, true, {}}},                  // unknown plug-in
       }) {
    auto got = a.check(r.command, r.caller);
    ASSERT_FALSE(got) << r.command;
    EXPECT_EQ(got.error(), "Command " + std::string(r.command) + " not allowed by ACL");
  }
  // The program's own commands are not governed by the list.
  EXPECT_TRUE(a.check("frontend_ready", {"main", {}, true, {}}));
}

TEST(UrlScope, MatchesSchemeHostPortAndPathExactly) {
  Scope s{{nlohmann::json{{"url", "http://localhost:8742/*"}},
           nlohmann::json{{"url", "https://api.example.test/v1/*"}},
           nlohmann::json{{"url", "https://*.accounts.example.test/*"}}},
          {nlohmann::json{{"url", "https://api.example.test/v1/admin/*"}}}};
  // The same scope as an authority holds it, its patterns parsed once; a value that is no URL
  // pattern matches nothing either way.
  Scope parsed = s;
  parsed.allow.push_back(nlohmann::json{{"url", "not a pattern"}});
  parsed.parse_url_patterns();
  ASSERT_TRUE(parsed.url_patterns);
  EXPECT_EQ(parsed.url_patterns->allow.size(), 3u);
  EXPECT_EQ(parsed.url_patterns->deny.size(), 1u);
  struct Case {
    std::string_view url;
    bool admitted;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"http://localhost:8742/health", true},
           {"http://localhost:8742", true},                // no path is "/"
           {"HTTP://LocalHost:8742/x", true},              // scheme and host case
           {"http://localhost:8743/health", false},        // another port
           {"http://localhost/health", false},             // default port is 80
           {"https://localhost:8742/health", false},       // another scheme
           {"http://user:pw@localhost:8742/", false},      // credentials
           {"http://localhost:8742@evil.test/", false},    // credentials naming another host
           {"http://localhost.:8742/", false},             // another name
           {"http://local%68ost:8742/", false},            // escaped host
           {"http://localhost:8742\\@evil.test/", false},  // backslash
           {"http://localhost:87420/", false},             // bad port
           {"https://api.example.test/v1/models", true},
           {"https://api.example.test:443/v1/models", true},  // the default port spelled out
           {"https://api.example.test/v1", false},            // the pattern wants "/v1/..."
           {"https://api.example.test/v2/x", false},
           {"https://api.example.test/v1/../v2/x", false},      // dot segments
           {"https://api.example.test/v1/%2e%2e/v2/x", false},  // escaped dot segments
           {"https://api.example.test/v1/%2E%2e/v1/ok", true},
           {"https://api.example.test/v1/admin/users", false},    // deny wins
           {"https://api.example.test/v1/%61dmin/users", false},  // also when escaped
           {"https://api.example.test/v1/./admin/users", false},
           {"http://api.example.test/v1/models", false},  // plain http
           {"https://a.accounts.example.test/x", true},
           {"https://accounts.example.test/x", false},  // only sub-domains
           {"https://evilaccounts.example.test/x", false},
           {"https://evil.test/a.accounts.example.test/", false},  // host is not path
           {"ftp://localhost:8742/", false},
           {"localhost:8742/", false},
       }) {
    EXPECT_EQ(url_in_scope(s, c.url).has_value(), c.admitted) << c.url;
    EXPECT_EQ(url_in_scope(parsed, c.url).has_value(), c.admitted) << c.url;
  }
}

TEST(UrlScope, SendsTheNormalisedUrl) {
  auto n = normalise_url("HTTP://LOCALHOST:80/a/./b/../%7euser/%2f?q=%41 b#frag");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text(), "http://localhost/a/~user/%2F?q=A%20b");
  EXPECT_FALSE(normalise_url("http://localhost/%zz"));
  EXPECT_FALSE(normalise_url("http://localhost/%4"));
}

class PathScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("path-scope-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (auto d : {"Downloads/sub", "data/app", "home/picked-dir", "elsewhere"})
      fs::create_directories(root / d);
    for (auto f : {"Downloads/a.txt", "Downloads/sub/b.txt", "data/app/auth_tokens.json",
                   "home/picked.txt", "home/other.txt", "elsewhere/secret"})
      std::ofstream(root / f) << "x";
    fs::create_symlink(root / "elsewhere", root / "Downloads/link-out");
    fs::create_symlink(root / "data/app", root / "Downloads/link-to-data");
    fs::create_directories(root / "Downloads/.hidden");
    scope.allow_tree(root / "Downloads");
    scope.deny_tree(root / "data/app");
    scope.grant(root / "home/picked.txt");
    scope.grant(root / "home/picked-dir");
  }
  void TearDown() override { fs::remove_all(root); }
  // The answer once the denied trees' index is settled: a check that finds it being walked is
  // refused at once, so the test waits for the walk and asks again.
  bool denies(const struct stat& st) {
    for (int i = 0; i < 100; ++i) {
      auto r = scope.check_opened(st);
      if (r != PathScope::Opened::Unsettled) return r == PathScope::Opened::Denied;
      scope.wait_index(std::chrono::seconds(120));
    }
    ADD_FAILURE() << "the index never settled";
    return true;
  }
  fs::path root;
  PathScope scope;
};

TEST_F(PathScopeTest, AdmitsGrantedTreesAndPicksAndNothingElse) {
  struct Case {
    std::string rel;
    bool admitted;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"Downloads", true},
           {"Downloads/", true},  // trailing slash
           {"Downloads/a.txt", true},
           {"Downloads/sub/b.txt", true},
           {"Downloads/new-dir/x", true},  // not there yet (mkdir)
           {"Downloads/sub/../a.txt", true},
           {"Downloads/../home/other.txt", false},           // `..` out of the tree
           {"Downloads/link-out/secret", false},             // a link out of the tree
           {"Downloads/missing/../link-out/secret", false},  // a link behind a missing part
           {"Downloads/link-to-data/auth_tokens.json", false},
           {"Downloads/.hidden", false},  // dot names below a tree
           {"downloads/a.txt", false},    // case
           {"home/picked.txt", true},
           {"home/other.txt", false},
           {"home/picked-dir", true},
           {"home/picked-dir/../other.txt", false},
           {"data/app/auth_tokens.json", false},
           {"elsewhere/secret", false},
       }) {
    std::string given = (root / c.rel).string();
    if (c.rel.ends_with('/')) given += "/";
    auto got = scope.check(given);
    EXPECT_EQ(got.has_value(), c.admitted) << c.rel;
    if (!got) {
      EXPECT_EQ(got.error(), "forbidden path: " + given);
    }
  }
  EXPECT_EQ(scope.check("Downloads/a.txt").error(), "forbidden path: Downloads/a.txt");
  EXPECT_FALSE(scope.check(""));
}

TEST_F(PathScopeTest, ADeniedTreeStaysDeniedWhenGrantedOrReachedThroughALink) {
  scope.grant(root / "data");  // the user picked the folder around the program's data
  EXPECT_TRUE(scope.check((root / "data").string()));
  EXPECT_FALSE(scope.check((root / "data/app/auth_tokens.json").string()));
  EXPECT_FALSE(scope.check((root / "data/./app/auth_tokens.json").string()));
  fs::create_symlink(root / "data", root / "home/picked-dir/data-link");
  EXPECT_FALSE(scope.check((root / "home/picked-dir/data-link/app/auth_tokens.json").string()));
}

TEST_F(PathScopeTest, AHardLinkToADeniedFileIsKnownByWhatWasOpened) {
  const fs::path token = root / "data/app/auth_tokens.json";
  scope.deny_file(token);
  fs::create_hard_link(token, root / "Downloads/hard.json");
  auto status = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  };
  // The name passes the path check; the file behind it does not.
  EXPECT_TRUE(scope.check((root / "Downloads/hard.json").string()));
  EXPECT_TRUE(denies(status(root / "Downloads/hard.json")));
  EXPECT_FALSE(denies(status(root / "Downloads/a.txt")));
  // The token store replaces the file (a new inode): the new one is denied.
  fs::remove(token);
  std::ofstream(token) << "new";
  EXPECT_TRUE(denies(status(token)));
}

// Every file of a denied tree, not only the named ones: the log, its archives, a spool file deep
// in the tree. A file of the user's own with several links stays readable, and the walk follows
// no link out of the denied tree.
TEST_F(PathScopeTest, AHardLinkToAnyFileOfADeniedTreeIsRefused) {
  fs::create_directories(root / "data/app/logs");
  fs::create_directories(root / "data/app/spool/deep/er");
  for (auto f : {"logs/veltrane.jsonl", "logs/veltrane.1.jsonl.gz", "spool/deep/er/x.spool"}) {
    std::ofstream(root / "data/app" / f) << "kept by the program";
    const fs::path link = root / "Downloads" / fs::path(f).filename();
    fs::create_hard_link(root / "data/app" / f, link);
    struct stat st{};
    ASSERT_EQ(::stat(link.c_str(), &st), 0);
    EXPECT_TRUE(scope.check(link.string())) << f;
    EXPECT_TRUE(denies(st)) << f;
  }
  fs::create_hard_link(root / "elsewhere/secret", root / "Downloads/mine.txt");
  fs::create_symlink(root / "elsewhere", root / "data/app/link-out");
  struct stat mine{};
  ASSERT_EQ(::stat((root / "Downloads/mine.txt").c_str(), &mine), 0);
  EXPECT_EQ(mine.st_nlink, 2u);
  EXPECT_FALSE(denies(mine));
}

// A data-folder file renamed back and forth in its folder (as the log rotation and the spool do)
// while the page reads a hard link to it: no check may take it for a file of the page's own,
// however the renames fall between the check's reads of the folder.
TEST_F(PathScopeTest, AFileRenamedInADeniedTreeIsRefusedWhateverTheTiming) {
  const fs::path dir = root / "data/app/spool";
  fs::create_directories(dir);
  for (int i = 0; i < 200; ++i) std::ofstream(dir / ("other." + std::to_string(i))) << "o";
  std::ofstream(dir / "a.spool") << "kept by the program";
  fs::create_hard_link(dir / "a.spool", root / "Downloads/linked.spool");
  struct stat linked{};
  ASSERT_EQ(::stat((root / "Downloads/linked.spool").c_str(), &linked), 0);
  ASSERT_TRUE(denies(linked));
  std::atomic<bool> stop{false};
  std::atomic<long> renames{0};
  std::thread renamer([&] {
    const std::string a = dir / "a.spool", b = dir / "b.spool";
    while (!stop) {
      bool at_a = renames % 2 == 0;
      if (std::rename(at_a ? a.c_str() : b.c_str(), at_a ? b.c_str() : a.c_str()) == 0) ++renames;
    }
  });
  int leaks = 0, checks = 0;
  // At least 3000 checks, and on until as many renames fell among them.
  for (; (checks < 3000 || renames < 3000) && checks < 10'000'000; ++checks)
    if (!scope.denies_opened(linked)) ++leaks;
  stop = true;
  renamer.join();
  EXPECT_GT(renames.load(), 0);
  EXPECT_EQ(leaks, 0) << "of " << checks << " checks, with " << renames << " renames";
  // Once the renames stop the file is still known, and a file of the page's own is not.
  EXPECT_TRUE(denies(linked));
  fs::create_hard_link(root / "elsewhere/secret", root / "Downloads/mine.txt");
  struct stat mine{};
  ASSERT_EQ(::stat((root / "Downloads/mine.txt").c_str(), &mine), 0);
  EXPECT_FALSE(denies(mine));
}

// What happens in a denied tree after the first check is known at the next one, and a check of a
// quiet tree reads none of its entries, however many there are.
TEST_F(PathScopeTest, TheCheckFollowsTheTreesChangesAndCostsNothingWhenTheyAreQuiet) {
  auto status = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  };
  auto link_in_downloads = [&](const fs::path& target, const std::string& name) {
    fs::create_hard_link(target, root / "Downloads" / name);
    return status(root / "Downloads" / name);
  };
  const fs::path app = root / "data/app";
  fs::create_directories(app / "venv/lib");
  for (int i = 0; i < 5000; ++i) std::ofstream(app / "venv/lib" / std::to_string(i)) << "m";
  std::ofstream(app / "early") << "e";
  const auto early = link_in_downloads(app / "early", "early");
  EXPECT_TRUE(denies(early));  // the index walked
  const auto built = scope.entries_read();
  EXPECT_GE(built, 5000u);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(scope.denies_opened(early));
  EXPECT_EQ(scope.entries_read(), built);

  // A file written after the index was built, then linked.
  std::ofstream(app / "venv/lib/late") << "l";
  EXPECT_TRUE(denies(link_in_downloads(app / "venv/lib/late", "late")));
  // A folder moved inside the tree, and one moved in from outside with a file in it.
  fs::rename(app / "venv", app / "env");
  EXPECT_TRUE(denies(status(root / "Downloads/late")));
  fs::create_directories(root / "elsewhere/pack");
  std::ofstream(root / "elsewhere/pack/f") << "p";
  const auto packed = link_in_downloads(root / "elsewhere/pack/f", "packed");
  EXPECT_FALSE(denies(packed));
  fs::rename(root / "elsewhere/pack", app / "env/pack");
  EXPECT_TRUE(denies(packed));
  // A file moved out of the tree, or removed from it, is no longer one of its files.
  fs::rename(app / "early", root / "elsewhere/early");
  EXPECT_FALSE(denies(early));
  fs::remove(app / "env/lib/late");
  EXPECT_FALSE(denies(status(root / "Downloads/late")));
  // A file of the user's own linked into the tree becomes one of its files.
  std::ofstream(root / "home/own") << "o";
  const auto own = link_in_downloads(root / "home/own", "own");
  EXPECT_FALSE(denies(own));
  fs::create_hard_link(root / "home/own", app / "env/lib/own");
  EXPECT_TRUE(denies(own));
  // The data folder replaced by a new one: its files are indexed anew.
  fs::rename(app, root / "data/old-app");
  fs::create_directories(app);
  std::ofstream(app / "fresh") << "f";
  EXPECT_FALSE(denies(own));
  EXPECT_TRUE(denies(link_in_downloads(app / "fresh", "fresh")));
}

// A data folder of 2,000 files with one of them hard linked into Downloads, beside a file of the
// user's own linked there too, and walks of the index that wait until the test releases them.
class HeldWalkTest : public PathScopeTest {
 protected:
  void SetUp() override {
    PathScopeTest::SetUp();
    app = root / "data/app";
    fs::create_directories(app / "venv/lib");
    for (int i = 0; i < 2000; ++i) std::ofstream(app / "venv/lib" / std::to_string(i)) << "m";
    fs::create_hard_link(app / "venv/lib/7", root / "Downloads/linked");
    fs::create_hard_link(root / "elsewhere/secret", root / "Downloads/mine");
    ASSERT_EQ(::stat((root / "Downloads/linked").c_str(), &linked), 0);
    ASSERT_EQ(::stat((root / "Downloads/mine").c_str(), &mine), 0);
    scope.on_walk_start([this] {
      std::unique_lock lock(m);
      ++walks;
      cv.notify_all();
      cv.wait(lock, [this] { return !held; });
    });
  }
  void release() {
    std::lock_guard lock(m);
    held = false;
    cv.notify_all();
  }
  bool wait_walks(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(120), [&] { return walks >= n; });
  }
  fs::path app;
  struct stat linked{}, mine{};
  std::mutex m;
  std::condition_variable cv;
  bool held = true;
  int walks = 0;
};

// A read that can wait (the file-system plug-in's) waits for the walk under way, within its
// bound, and is answered as after it: the user's own multiply-linked file is read, a hard link
// to a data-folder file is refused. A walk held past the bound gives Unsettled with that reason,
// and an index that is in place answers at once, walk or no walk.
TEST_F(HeldWalkTest, AReadThatCanWaitIsAnsweredAsAfterTheWalk) {
  using O = PathScope::Opened;
  constexpr auto LONG = std::chrono::seconds(120);

  scope.prepare_index();
  ASSERT_TRUE(wait_walks(1));
  // Held past a short bound: not answered as forbidden, but with the reason it is not answered.
  auto short_wait = scope.settle_opened(mine, std::chrono::milliseconds(20));
  EXPECT_EQ(short_wait.opened, O::Unsettled);
  EXPECT_NE(short_wait.reason.find("did not finish within 20 ms"), std::string::npos)
      << short_wait.reason;

  std::latch asking(2);
  auto ask = [&](const struct stat& st) {
    asking.count_down();
    return scope.settle_opened(st, LONG);
  };
  auto own = std::async(std::launch::async, ask, std::cref(mine));
  auto data_file = std::async(std::launch::async, ask, std::cref(linked));
  asking.wait();
  release();
  EXPECT_EQ(own.get().opened, O::Allowed);
  EXPECT_EQ(data_file.get().opened, O::Denied);
  EXPECT_EQ(scope.settle_opened(mine, std::chrono::milliseconds(0)).opened, O::Allowed);
  std::lock_guard lock(m);
  EXPECT_EQ(walks, 1);
}

thread_local bool t_prepared_here = false;

// The walker starts like every thread of our libraries: its per-thread data is made first.
TEST_F(PathScopeTest, TheWalkerRunsThePrepareStepsBeforeItWalks) {
  tasks::add_thread_prepare([] { t_prepared_here = true; });
  std::atomic<int> prepared{-1};
  scope.on_walk_start([&] { prepared.store(t_prepared_here ? 1 : 0); });
  scope.prepare_index();
  ASSERT_TRUE(scope.wait_index(std::chrono::seconds(120)));
  EXPECT_EQ(prepared.load(), 1);
}

// The first check after start finds the index still being walked: it is refused at once instead
// of waiting for the walk, which reads the trees on a thread of its own. So is the first check
// after the notices can no longer be trusted (here: the data folder replaced by a new one).
TEST_F(HeldWalkTest, NoCheckWaitsForAWalkOfTheDeniedTrees) {
  using O = PathScope::Opened;

  scope.prepare_index();  // as the program does at start
  ASSERT_TRUE(wait_walks(1));
  EXPECT_EQ(scope.check_opened(linked), O::Unsettled);
  EXPECT_EQ(scope.check_opened(mine), O::Unsettled);
  EXPECT_EQ(scope.entries_read(), 0u);  // no check walked anything
  release();
  ASSERT_TRUE(scope.wait_index(std::chrono::seconds(120)));
  EXPECT_GE(scope.entries_read(), 2000u);
  EXPECT_EQ(scope.check_opened(linked), O::Denied);
  EXPECT_EQ(scope.check_opened(mine), O::Allowed);

  {
    std::lock_guard lock(m);
    held = true;
  }
  fs::rename(app, root / "data/old-app");
  fs::create_directories(app);
  std::ofstream(app / "fresh") << "f";
  fs::create_hard_link(app / "fresh", root / "Downloads/fresh");
  struct stat fresh{};
  ASSERT_EQ(::stat((root / "Downloads/fresh").c_str(), &fresh), 0);
  const auto before = scope.entries_read();
  EXPECT_EQ(scope.check_opened(mine), O::Unsettled);
  ASSERT_TRUE(wait_walks(2));
  EXPECT_EQ(scope.check_opened(fresh), O::Unsettled);
  EXPECT_EQ(scope.entries_read(), before);
  release();
  ASSERT_TRUE(scope.wait_index(std::chrono::seconds(120)));
  EXPECT_EQ(scope.check_opened(mine), O::Allowed);
  EXPECT_EQ(scope.check_opened(fresh), O::Denied);
  std::lock_guard lock(m);
  EXPECT_EQ(walks, 2);
}

}  // namespace
}  // namespace veltrane::webview
