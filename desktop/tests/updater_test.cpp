/*
 * Checks the updater's logic that needs no server: progress reporting, manifest parsing, version
 * order and the check of the signing key. The progress tests go through one helper, which feeds a
 * fresh progress object a simulated download chunk by chunk and collects the events and log lines
 * it asks for. The other tests call the parsing, comparison and build functions directly and look
 * at the value or the error they return.
 */
#include "updater.h"

#include <gtest/gtest.h>

#include <cmath>

namespace veltrane::desktop {
namespace {

struct Seen {
  std::vector<double> events;
  std::vector<std::string> logs;
};

// The last chunk is cut to what remains, so the sizes add up to exactly `size`; `chunk` must be
// above zero or the loop never advances.
Seen run(std::size_t size, std::size_t chunk, std::optional<std::uint64_t> total) {
  DownloadProgress p;
  Seen seen;
  for (std::size_t done = 0; done < size; done += chunk) {
    auto step = p.on_chunk(std::min(chunk, size - done), total);
    // NAN equals nothing, so an event that came without a progress value fails an equality check
    // instead of passing as a number.
    if (step.emit) seen.events.push_back(step.progress.value_or(NAN));
    if (step.log) seen.logs.push_back(*step.log);
  }
  return seen;
}

TEST(UpdateProgress, OneByteChunksEmitEveryHalfPercentAndLogEveryTen) {
  Seen seen = run(1000, 1, 1000);
  // Half a percent of 1000 bytes is 5 bytes, hence 200 events; a tenth is 100 bytes, hence 10 log
  // lines.
  ASSERT_EQ(seen.events.size(), 200u);
  for (std::size_t i = 0; i < seen.events.size(); ++i)
    EXPECT_DOUBLE_EQ(seen.events[i], 0.5 * static_cast<double>(i + 1)) << i;
  ASSERT_EQ(seen.logs.size(), 10u);
  EXPECT_EQ(seen.logs[0], "[updater] Download progress: 10.0% (100 / 1000 bytes)");
  EXPECT_EQ(seen.logs[9], "[updater] Download progress: 100.0% (1000 / 1000 bytes)");
}

TEST(UpdateProgress, OneChunkAndUnknownTotals) {
  // A chunk that crosses every threshold at once still gives one event and one log line.
  Seen whole = run(1000, 1000, 1000);
  EXPECT_EQ(whole.events, std::vector<double>{100.0});
  EXPECT_EQ(whole.logs.size(), 1u);
  Seen unknown = run(30, 10, std::nullopt);
  EXPECT_TRUE(unknown.events.empty());
  EXPECT_EQ(unknown.logs,
            (std::vector<std::string>{"[updater] Downloaded 10 bytes (total unknown)",
                                      "[updater] Downloaded 20 bytes (total unknown)",
                                      "[updater] Downloaded 30 bytes (total unknown)"}));
  // More bytes than declared go past 100 and keep emitting; a zero total is no number.
  Seen over = run(20, 10, 10);
  EXPECT_EQ(over.events, (std::vector<double>{100.0, 200.0}));
  Seen zero = run(1, 1, 0);
  ASSERT_EQ(zero.events.size(), 1u);  // +inf counts as "at least 100"
}

TEST(UpdateManifest, ReadsBothFormsAndRefusesGarbage) {
  auto flat = parse_manifest(R"({"version":"0.2.0","url":"https://x/p","signature":"s"})");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->notes, std::nullopt);
  auto nested = parse_manifest(
      R"({"version":"0.2.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
          "platforms":{"linux-x86_64":{"url":"https://x/p","signature":"s"}}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->notes, "n");
  EXPECT_EQ(nested->url, "https://x/p");
  // Among these are a numeric version, a missing signature, a manifest for another platform only,
  // and bytes that are not UTF-8.
  for (std::string bad : std::vector<std::string>{
           "", "garbage", "[]", "{}", R"({"version":1,"url":"u","signature":"s"})",
           R"({"version":"1","url":"u"})",
           R"({"version":"1","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
           std::string("\xff\xfe{", 3)})
    EXPECT_FALSE(parse_manifest(bad)) << bad;
}

TEST(UpdateManifest, VersionOrder) {
  // The second component decides here, so 624 in the third does not matter.
  EXPECT_EQ(compare_versions("0.2.0", "0.1.624"), 1);
  EXPECT_EQ(compare_versions("0.1.624", "0.1.624"), 0);
  EXPECT_EQ(compare_versions("v0.1.623", "0.1.624"), -1);
  EXPECT_EQ(compare_versions("1.0.0-beta", "1.0.0"), -1);
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), 0);
  EXPECT_EQ(compare_versions("one", "1.0.0"), std::nullopt);
  EXPECT_EQ(compare_versions("1..0", "1.0.0"), std::nullopt);
}

TEST(UpdateClient, RefusesConfigurationsItCannotUse) {
  UpdaterConfig c{"https://api.test/releases/check/{{target}}/{{current_version}}", "", "0.1.0",
                  "/tmp/x"};
  EXPECT_EQ(Updater::build(c).error(), "no update-signing public key is configured");
  c.pubkey = "not a key";
  EXPECT_TRUE(Updater::build(c).error().starts_with("invalid update-signing public key"));
}

}  // namespace
}  // namespace veltrane::desktop
