/*
 * Checks what the program hands its page and window at start: the security policy, the
 * configuration script, the datasets marker, the packed files, the application record and the
 * build stamp. Expected values are mostly literals, so a new program version has to be entered in
 * several tests. The script hashes are instead computed anew from the page in the source tree,
 * which ties the policy to that file. The marker test alone writes to disk, in a temporary folder
 * of its own.
 */
#include "desktop/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "desktop/build_stamp.h"

#ifndef VELTRANE_UI_DIR
#error "the build passes the UI folder"
#endif

namespace veltrane::desktop {
namespace {

namespace fs = std::filesystem;

// Builds a policy source from the SHA-256 of the exact bytes between the script tags, white space
// included. The 32-byte digest gives 44 base64 characters and a closing zero, which fit the
// 64-byte buffer; the returned length leaves the zero out.
std::string hash_source(const std::string& text) {
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Drops one space after each semicolon and skips empty parts, so "a b; c;" gives "a b" and "c" and
// the closing semicolon adds no directive.
std::vector<std::string> split_directives(const std::string& policy) {
  std::vector<std::string> out;
  std::stringstream s(policy);
  std::string part;
  while (std::getline(s, part, ';')) {
    if (part.starts_with(' ')) part.erase(0, 1);
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

TEST(ContentSecurityPolicy, TwelveDirectivesInOrderWithTheStartPageHashes) {
  // The API address goes in with a trailing slash and is expected without one in connect-src
  // below.
  std::string policy =
      content_security_policy({"https://api.example.test/", 8742, index_inline_script_hashes()});
  ASSERT_TRUE(policy.ends_with(";"));
  auto directives = split_directives(policy);
  const char* names[] = {"default-src", "base-uri",   "object-src", "frame-src",
                         "form-action", "script-src", "style-src",  "img-src",
                         "font-src",    "media-src",  "worker-src", "connect-src"};
  // Stops here on a wrong count, because the loop and the fixed indexes 5 and 11 below rely on
  // twelve entries.
  ASSERT_EQ(directives.size(), 12u) << policy;
  for (size_t i = 0; i < 12; ++i) EXPECT_TRUE(directives[i].starts_with(names[i])) << directives[i];
  EXPECT_EQ(directives[0], "default-src 'self' veltrane-app://localhost");

  // The hashes are those of the two inline scripts of the page as it is in the source tree.
  std::ifstream in(fs::path(VELTRANE_UI_DIR) / "index.html", std::ios::binary);
  std::string html((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> inline_scripts;
  // Finds only tags without attributes, so a script loaded through src is not counted. The 8 is
  // the length of the opening tag: in "<script>a()</script>" the end is at 11, and 11 - 0 - 8
  // leaves the 3 characters of the body.
  for (size_t at = 0; (at = html.find("<script>", at)) != std::string::npos;) {
    size_t end = html.find("</script>", at);
    inline_scripts.push_back(html.substr(at + 8, end - at - 8));
    at = end;
  }
  ASSERT_EQ(inline_scripts.size(), 2u);
  EXPECT_EQ(directives[5], "script-src 'self' 'wasm-unsafe-eval' " +
                               hash_source(inline_scripts[0]) + " " +
                               hash_source(inline_scripts[1]) +
                               " https://us-assets.i.posthog.com https://js.stripe.com");
  const std::string& connect = directives[11];
  // The surrounding spaces make a source match as a whole word and not as the start of a longer
  // one.
  for (const char* source :
       {" http://127.0.0.1:8742 ", " http://localhost:8742 ", " ws://127.0.0.1:8742 ",
        " ws://localhost:8742 ", " https://api.example.test ", " ipc: ", " veltrane-app:"})
    EXPECT_NE(connect.find(source), std::string::npos) << source;
  // The policy was built for port 8742, so the port of the other build types must not be reachable
  // from the page.
  EXPECT_EQ(connect.find("8743"), std::string::npos);
}

TEST(PageConfig, ExactLineWithJsonEscapedTexts) {
  // Quotes and a backslash are put in on purpose: pk_"x has to leave as pk_\"x, and the backslash
  // before n has to be doubled. The os and arch of the expected line are not among these ten
  // values.
  PageConfig c{
      8743,      false,     "https://api", "pk_\"x", "phc", "id", "ana \"q\"@h\\n::12345678",
      "0.1.624", "4d31093", true};
  EXPECT_EQ(
      page_config_script(c),
      "window.__VELTRANE_CONFIG__ = { apiPort: 8743, isProduction: false, cloudBaseUrl: "
      "\"https://api\", stripePublishableKey: \"pk_\\\"x\", posthogProjectKey: \"phc\", "
      "machineId: \"id\", machineIdReadable: \"ana \\\"q\\\"@h\\\\n::12345678\", appVersion: "
      "\"0.1.624\", gitSha: \"4d31093\", os: \"linux\", arch: \"x86_64\", hasDatasets: true };");
  // A raw line break would end the JavaScript string literal early and break the whole script, so
  // control characters must be escaped too.
  c.machine_id = "tab\tline\n";
  EXPECT_NE(page_config_script(c).find("machineId: \"tab\\tline\\n\""), std::string::npos);
}

TEST(HasDatasets, MarkerLookupOrder) {
  fs::path root = fs::temp_directory_path() / ("datasets-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path data = root / "data", cache = root / "cache", base = root / "base";
  for (const auto& d : {data, cache, base / "veltrane"}) fs::create_directories(d);
  auto mark = [](const fs::path& dir) { std::ofstream(dir / ".has-datasets") << ""; };
  EXPECT_FALSE(has_datasets(data, cache, base));
  mark(cache);
  EXPECT_TRUE(has_datasets(data, cache, base));
  // The marker still lies in the cache folder here, yet a missing data folder ends the search with
  // no.
  EXPECT_FALSE(has_datasets(std::nullopt, cache, base));  // no data dir settles it
  fs::remove(cache / ".has-datasets");
  // With the cache marker gone, the veltrane folder under the base is the only place left to
  // answer yes. The last check repeats it without a cache folder and gets no, so both folders must
  // be known before the base counts.
  mark(base / "veltrane");
  EXPECT_TRUE(has_datasets(data, cache, base));
  EXPECT_FALSE(has_datasets(data, std::nullopt, base));
  fs::remove_all(root);
}

TEST(BuiltInAssets, ExactPathLookupOfTheListedTable) {
  auto paths = asset_paths();
  EXPECT_EQ(paths.size(), 33u);
  // The service wheel is packed in every build, as the zip archive the service is built into.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/veltrane-0.1.624-py3-none-any.whl"), 1);
  auto wheel = get_asset("/veltrane-0.1.624-py3-none-any.whl");
  ASSERT_TRUE(wheel);
  EXPECT_EQ(wheel->body.substr(0, 4), std::string("PK\x03\x04", 4));
  auto favicon = get_asset("/favicon.svg");
  auto ring = get_asset("/icons/logos/logo-outer-only-22.svg");
  ASSERT_TRUE(favicon && ring);
  // Two paths may carry the same bytes; the favicon has to stay equal to this logo.
  EXPECT_EQ(favicon->body, ring->body);
  EXPECT_EQ(favicon->mime_type, "image/svg+xml");
  EXPECT_EQ(get_asset("/.gitignore")->body, "*");
  auto index = get_asset("/index.html");
  ASSERT_TRUE(index);
  // The bundle's name is part of the expectation, so a UI build that renames the bundle needs a
  // change here.
  EXPECT_NE(index->body.find("/assets/index-C9EWZeSE.js"), std::string::npos);
  EXPECT_EQ(index->mime_type, "text/html");
  // The lookup neither folds case nor adds a missing leading slash.
  EXPECT_FALSE(get_asset("/Index.html"));
  EXPECT_FALSE(get_asset("index.html"));
  EXPECT_FALSE(get_asset("/missing"));
  auto woff2 = get_asset("/fonts/stratford.woff2");
  ASSERT_TRUE(woff2);
  // The signature that opens a WOFF2 font, a sign that binary files are packed as bytes and not
  // altered as text.
  EXPECT_EQ(woff2->body.substr(0, 4), "wOF2");
}

TEST(AppContext, RecordIconScriptsAndPlugins) {
  AppContext c = run_inner();
  EXPECT_EQ(c.product_name, "Veltrane");
  // Only the shape is pinned: 16 characters with two dots, which com.veltrane.app would fit as 3 +
  // 1 + 8 + 1 + 3.
  EXPECT_EQ(c.identifier.size(), 16u);
  EXPECT_EQ(std::count(c.identifier.begin(), c.identifier.end(), '.'), 2);
  // 4096 bytes at four per RGBA pixel are 1024 pixels, as in a 32 by 32 icon.
  EXPECT_EQ(c.default_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.plugin_scripts.size(), 9u);
  // The origins a navigation of a frame may go to are the policy's frame sources but 'self'.
  std::string frames;
  for (const auto& o : c.frame_origins) frames += " " + o;
  // Index 3 is frame-src in the order checked above. The texts must be equal, so the origins have
  // to come in the same order in both places.
  EXPECT_EQ(split_directives(c.content_security_policy)[3], "frame-src 'self'" + frames);
  EXPECT_EQ(c.frame_origins.size(), 2u);
  EXPECT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"veltrane"}));
  std::string endpoint = c.plugins["updater"]["endpoints"][0];
  // The placeholders must still be unfilled in this record; the host before them is not checked.
  EXPECT_TRUE(endpoint.ends_with("/releases/check/{{target}}/{{current_version}}"));
  // The program's version travels in the package information and in the build stamp alike.
  EXPECT_EQ(c.package.version, "0.1.624");
  EXPECT_EQ(BUILD_STAMP().app_version, "0.1.624");
}

TEST(BuildStamp, PortAndProductionFollowTheWholeBuildType) {
  // The type is compared whole and by case: prod-releaseX and Prod-release both fall to 8743, as
  // does an empty type.
  struct Case {
    std::string_view type;
    std::uint16_t port;
  } cases[] = {{"prod-release", 8742},  {"prod-debug", 8742}, {"prod-local", 8742},
               {"prod-releaseX", 8743}, {"dev", 8743},        {"", 8743},
               {"Prod-release", 8743}};
  for (const auto& c : cases) {
    BuildStamp stamp{c.type, "0.1.624", "4d31093", "1"};
    EXPECT_EQ(stamp.server_port(), c.port) << c.type;
    EXPECT_EQ(stamp.is_production(), c.port == 8742) << c.type;
  }
  // Only the length of the short commit hash is fixed, as its text differs from commit to commit.
  EXPECT_EQ(BUILD_STAMP().git_sha.size(), 7u);
}

}  // namespace
}  // namespace veltrane::desktop
