#include "desktop/machine_id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "codec/debug_quote.h"
#include "test_support.h"

namespace veltrane::desktop {
namespace {

namespace fs = std::filesystem;

std::string sha256_hex(const std::string& s) {
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

using testing::EnvVar;

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("machine-id-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const std::string& absolute, const std::string& text) {
    fs::path p = root_ / fs::path(absolute).relative_path();
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(MachineIdTest, FingerprintFromTheFirstAcceptedSourceOfEachKind) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string fingerprint;
  } cases[] = {
      {{{"/etc/machine-id", "abc\n"}}, "hw:abc|hwserial:|mb:"},
      // An empty first source falls through; a later one is not read once one answers.
      {{{"/etc/machine-id", " \t\n"},
        {"/var/lib/dbus/machine-id", "dbus"},
        {"/sys/class/dmi/id/product_uuid", "uuid"}},
       "hw:dbus|hwserial:|mb:"},
      {{{"/sys/class/dmi/id/board_serial", "Not Specified"},
        {"/sys/class/dmi/id/chassis_serial", "not specified"}},
       "hw:|hwserial:not specified|mb:"},
      {{{"/sys/class/dmi/id/board_serial", "Default string"}}, "hw:|hwserial:Default string|mb:"},
      {{{"/sys/class/dmi/id/board_asset_tag", "Default string"},
        {"/sys/class/dmi/id/board_version", "1.0"}},
       "hw:|hwserial:|mb:1.0"},
      // Unicode white space is trimmed; a file that is not UTF-8 counts as empty.
      {{{"/etc/machine-id", "\xE2\x80\x83id\xC2\xA0"},
        {"/sys/class/dmi/id/product_serial", "\xFF\xFE"}},
       "hw:id|hwserial:|mb:"},
      {{{"/etc/machine-id", "M"},
        {"/sys/class/dmi/id/product_serial", "S"},
        {"/sys/class/dmi/id/board_version", "B"}},
       "hw:M|hwserial:S|mb:B"},
  };
  EnvVar user("USER", "ana");
  for (const auto& c : cases) {
    fs::remove_all(root_);
    for (const auto& [path, text] : c.files) put(path, text);
    MachineIdRecord r = derive_machine_id(root_, std::nullopt);
    EXPECT_EQ(r.machine_id, sha256_hex(c.fingerprint)) << c.fingerprint;
    EXPECT_EQ(r.machine_id_readable, "ana@" + host_name_value() + "::" + r.machine_id.substr(0, 8));
  }
  // The documented example value.
  fs::remove_all(root_);
  put("/etc/machine-id", "abc\n");
  EXPECT_EQ(derive_machine_id(root_, std::nullopt).machine_id,
            "b27aaa260364e2e2f901592f997ed4972802f90614f7baf128eacedbd3914014");
}

// An identifier of the form the program makes (64 lower-case hexadecimal digits).
const std::string ID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string stored_record(const std::string& id) {
  return R"({"machine_id":")" + id + R"(","machine_id_readable":"x"})";
}

TEST_F(MachineIdTest, StoredFileServesOnlyWithoutSourcesAndWhenUsable) {
  fs::path data = root_ / "data";
  fs::create_directories(data);
  struct Case {
    std::string stored;
    std::optional<std::string> used;
  } cases[] = {
      {R"({"machine_id":")" + ID + R"(","machine_id_readable":"x","extra":1})", ID},
      {R"([")" + ID + R"(","readable"])", ID},
      {R"({"machine_id":")" + ID + R"("})", std::nullopt},
      {R"({"machine_id":")" + ID + R"(","machine_id_readable":5})", std::nullopt},
      {R"({"machine_id":")" + ID + R"(","machine_id":")" + ID + R"(","machine_id_readable":"x"})",
       std::nullopt},
      {stored_record(ID) + " x", std::nullopt},
      {R"([")" + ID + R"(","readable","more"])", std::nullopt},
      {"{\"machine_id\":\"" + ID + "\",\"machine_id_readable\":\"\xFF\"}", std::nullopt},
      // Not of the form the program makes: counts as absent, and a new one is made.
      {stored_record("0123456"), std::nullopt},
      {stored_record("0123456789"), std::nullopt},
      {R"(["abcdefgh","readable"])", std::nullopt},
      {stored_record(ID.substr(1)), std::nullopt},
      {stored_record(ID + "0"), std::nullopt},
      {stored_record("0123456789ABCDEF" + ID.substr(16)), std::nullopt},
      {stored_record(ID.substr(0, 63) + "g"), std::nullopt},
      {stored_record(ID.substr(0, 32) + "\\n" + ID.substr(34)), std::nullopt},
      {stored_record(std::string(140000, 'a')), std::nullopt},
  };
  EnvVar user("USER", "");
  for (const auto& c : cases) {
    std::ofstream(data / MACHINE_ID_FILE, std::ios::binary | std::ios::trunc) << c.stored;
    EXPECT_EQ(stored_machine_id(c.stored), c.used) << c.stored.substr(0, 200);
    MachineIdRecord r = derive_machine_id(root_, data);
    if (c.used) {
      EXPECT_EQ(r.machine_id, *c.used);
      EXPECT_EQ(r.machine_id_readable, "@" + host_name_value() + "::" + c.used->substr(0, 8));
    } else {
      EXPECT_EQ(r.machine_id.size(), 64u) << c.stored.substr(0, 200);  // a fresh random one
      EXPECT_NE(r.machine_id, derive_machine_id(root_, data).machine_id);
    }
  }
  // With a source present the stored file is never consulted.
  put("/etc/machine-id", "abc");
  std::ofstream(data / MACHINE_ID_FILE, std::ios::trunc) << stored_record(ID);
  EXPECT_EQ(derive_machine_id(root_, data).machine_id, sha256_hex("hw:abc|hwserial:|mb:"));
}

// Whatever lies at the stored file's name, the start reads at most a small regular file: a FIFO
// does not hold it, a link to an endless device does not fill its memory, a link to a good record
// is not followed, and an identifier of another form or of any length is made anew.
TEST_F(MachineIdTest, OnlyASmallRegularStoredFileIsRead) {
  fs::path data = root_ / "data";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool used;
  } cases[] = {
      {"good file", [](const fs::path& f) { std::ofstream(f) << stored_record(ID); }, true},
      {"long id",
       [](const fs::path& f) { std::ofstream(f) << stored_record(std::string(140000, 'a')); },
       false},
      {"wrong form", [](const fs::path& f) { std::ofstream(f) << stored_record("0123456789"); },
       false},
      {"oversized file",
       [](const fs::path& f) {
         std::ofstream(f) << R"({"machine_id":")" + ID + R"(","machine_id_readable":")" +
                                 std::string(100000, 'x') + R"("})";
       },
       false},
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false},
      {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, false},
      {"link to a good record",
       [](const fs::path& f) {
         std::ofstream(f.parent_path() / "elsewhere") << stored_record(ID);
         fs::create_symlink(f.parent_path() / "elsewhere", f);
       },
       false},
      {"folder", [](const fs::path& f) { fs::create_directories(f); }, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(data);
    fs::create_directories(data);
    c.make(data / MACHINE_ID_FILE);
    MachineIdRecord r = derive_machine_id(root_, data);
    if (c.used)
      EXPECT_EQ(r.machine_id, ID) << c.what;
    else
      EXPECT_TRUE(r.machine_id.size() == 64 && r.machine_id != ID) << c.what;
  }
}

// The identity sources are read the same way: a FIFO or a device in a source's place counts as
// an empty source, and the next one answers.
TEST_F(MachineIdTest, SourcesThatAreNotSmallRegularFilesCountAsEmpty) {
  fs::path etc = root_ / "etc";
  fs::create_directories(etc);
  ASSERT_EQ(::mkfifo((etc / "machine-id").c_str(), 0600), 0);
  fs::create_directories(root_ / "var/lib/dbus");
  fs::create_symlink("/dev/zero", root_ / "var/lib/dbus/machine-id");
  put("/sys/class/dmi/id/product_uuid", std::string(5000, 'u'));  // beyond any identity text
  put("/sys/class/dmi/id/board_version", "B");
  EXPECT_EQ(derive_machine_id(root_, std::nullopt).machine_id, sha256_hex("hw:|hwserial:|mb:B"));
  // A source that is a link to a regular file is followed: /etc/machine-id often is one.
  fs::remove(etc / "machine-id");
  put("/run/machine-id", "linked\n");
  fs::create_symlink(root_ / "run/machine-id", etc / "machine-id");
  EXPECT_EQ(derive_machine_id(root_, std::nullopt).machine_id,
            sha256_hex("hw:linked|hwserial:|mb:B"));
}

TEST_F(MachineIdTest, WritesCompactFileAndReadsItBack) {
  MachineIdRecord r{"ab\"cd", "u@h::ab\"cd"};
  EXPECT_EQ(machine_id_file_text(r),
            R"({"machine_id":"ab\"cd","machine_id_readable":"u@h::ab\"cd"})");
  fs::path data = root_ / "nested" / "data";
  write_machine_id_file_to(r, data);  // creates the missing parents
  std::ifstream in(data / MACHINE_ID_FILE, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, machine_id_file_text(r));
  write_machine_id_file_to(r, std::nullopt);  // logs and returns
  // An existing longer file is cut to the record.
  std::ofstream(data / MACHINE_ID_FILE, std::ios::trunc) << std::string(500, 'z');
  write_machine_id_file_to(r, data);
  std::ifstream again(data / MACHINE_ID_FILE, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), machine_id_file_text(r));
}

// A FIFO at the file's name does not hold the start (no reader ever comes), and a link there is
// not followed: the file it leads to keeps its bytes.
TEST_F(MachineIdTest, WritesOnlyIntoARegularFile) {
  MachineIdRecord r{ID, "u@h::01234567"};
  fs::path data = root_ / "data";
  fs::create_directories(data);
  ASSERT_EQ(::mkfifo((data / MACHINE_ID_FILE).c_str(), 0600), 0);
  write_machine_id_file_to(r, data);
  EXPECT_TRUE(fs::is_fifo(data / MACHINE_ID_FILE));
  fs::remove(data / MACHINE_ID_FILE);
  std::ofstream(root_ / "target") << "kept";
  fs::create_symlink(root_ / "target", data / MACHINE_ID_FILE);
  write_machine_id_file_to(r, data);
  std::ifstream target(root_ / "target");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(target)), {}), "kept");
}

TEST(AppDirectories, DataAndCacheCellRules) {
  struct Case {
    const char *veltrane_data, *xdg_data, *veltrane_cache, *xdg_cache;
    const char *data, *cache;
  } cases[] = {
      {"/v/data", "/x", "/v/cache", "/y", "/v/data", "/v/cache"},
      {"", "/x", nullptr, "/y", "/x/veltrane", "/y/veltrane"},
      {nullptr, "relative", nullptr, nullptr, "/h/.local/share/veltrane", "/h/.cache/veltrane"},
      // An empty XDG_CACHE_HOME is used verbatim: the cache cell becomes relative.
      {nullptr, nullptr, nullptr, "", "/h/.local/share/veltrane", "veltrane"},
  };
  EnvVar home("HOME", "/h");
  for (const auto& c : cases) {
    EnvVar a("VELTRANE_DATA_DIR", c.veltrane_data), b("XDG_DATA_HOME", c.xdg_data),
        d("VELTRANE_CACHE_DIR", c.veltrane_cache), e("XDG_CACHE_HOME", c.xdg_cache);
    EXPECT_EQ(data_dir_from_env(), fs::path(c.data));
    EXPECT_EQ(cache_dir_from_env(), fs::path(c.cache));
  }
}

TEST(DebugPath, QuotesAndEscapes) {
  EXPECT_EQ(codec::debug_path("/a/b c"), "\"/a/b c\"");
  EXPECT_EQ(codec::debug_path("/a\"b\\c\n"), "\"/a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace veltrane::desktop
