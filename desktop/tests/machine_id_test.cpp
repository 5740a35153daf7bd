#include "desktop/machine_id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <optional>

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

TEST_F(MachineIdTest, StoredFileServesOnlyWithoutSourcesAndWhenUsable) {
  fs::path data = root_ / "data";
  fs::create_directories(data);
  struct Case {
    std::string stored;
    std::optional<std::string> used;
  } cases[] = {
      {R"({"machine_id":"0123456789","machine_id_readable":"x","extra":1})", "0123456789"},
      {R"(["abcdefgh","readable"])", "abcdefgh"},
      {R"({"machine_id":"0123456","machine_id_readable":"x"})", std::nullopt},  // 7 bytes
      {R"({"machine_id":"0123456789"})", std::nullopt},
      {R"({"machine_id":"0123456789","machine_id_readable":5})", std::nullopt},
      {R"({"machine_id":"0123456789","machine_id":"9876543210","machine_id_readable":"x"})",
       std::nullopt},
      {R"({"machine_id":"0123456789","machine_id_readable":"x"} x)", std::nullopt},
      {R"(["abcdefgh","readable","more"])", std::nullopt},
      {"{\"machine_id\":\"0123456789\",\"machine_id_readable\":\"\xFF\"}", std::nullopt},
  };
  EnvVar user("USER", "");
  for (const auto& c : cases) {
    std::ofstream(data / MACHINE_ID_FILE, std::ios::binary | std::ios::trunc) << c.stored;
    EXPECT_EQ(stored_machine_id(c.stored), c.used) << c.stored;
    MachineIdRecord r = derive_machine_id(root_, data);
    if (c.used) {
      EXPECT_EQ(r.machine_id, *c.used);
      EXPECT_EQ(r.machine_id_readable, "@" + host_name_value() + "::" + c.used->substr(0, 8));
    } else {
      EXPECT_EQ(r.machine_id.size(), 64u) << c.stored;  // a fresh random identifier
      EXPECT_NE(r.machine_id, derive_machine_id(root_, data).machine_id);
    }
  }
  // With a source present the stored file is never consulted.
  put("/etc/machine-id", "abc");
  std::ofstream(data / MACHINE_ID_FILE, std::ios::trunc) << R"(["abcdefgh","r"])";
  EXPECT_EQ(derive_machine_id(root_, data).machine_id, sha256_hex("hw:abc|hwserial:|mb:"));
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
  EXPECT_EQ(debug_path("/a/b c"), "\"/a/b c\"");
  EXPECT_EQ(debug_path("/a\"b\\c\n"), "\"/a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace veltrane::desktop
