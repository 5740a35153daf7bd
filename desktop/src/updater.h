// Self-update: the release check, the streamed download with its progress rule, the signature
// check and the atomic replacement of the installed program, and the two update commands.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "minisign/minisign.h"

namespace veltrane::desktop {

class CommandTable;

struct Release {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the signature file, as the manifest carries it
};

struct UpdaterConfig {
  std::string endpoint;  // with {{target}}, {{arch}} and {{current_version}} still in it
  std::string pubkey;
  std::string current_version;
  std::string install_path;  // the file an update replaces
};

// The process's own: the built-in updater entry, the running version and program file.
UpdaterConfig process_updater_config();

class Updater {
 public:
  // Fails with a text for a configuration that cannot be used (no key, a bad key, no endpoint).
  static std::expected<Updater, std::string> build(UpdaterConfig config);

  // Nothing when the endpoint offers no newer release.
  std::expected<std::optional<Release>, std::string> check() const;

  using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
  // Streams the package into a temporary file beside the installed program, calls `finished`
  // once it is whole, verifies that file against the key and only then renames it into place.
  std::expected<void, std::string> download_and_install(
      const Release& release, const ChunkFn& on_chunk, const std::function<void()>& finished) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, minisign::PublicKey key) : config_(std::move(config)), key_(key) {}
  UpdaterConfig config_;
  minisign::PublicKey key_;
};

// The release manifest: 204 or an empty body means no update (the caller handles the status);
// a JSON object with "version", optional "notes" and "pub_date", and "url" and "signature"
// either at the top or under "platforms" → "linux-x86_64".
std::expected<Release, std::string> parse_manifest(std::string_view body);

// Dotted numeric versions with an optional "-pre" part (a pre-release sorts before its
// release); nothing for a text that is not one.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The progress rule of one download: what to log and what to tell the page per chunk.
class DownloadProgress {
 public:
  struct Step {
    std::optional<std::string> log;  // a trace line
    bool emit = false;
    std::optional<double> progress;  // the event's value; nothing for null
  };
  Step on_chunk(std::size_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t downloaded_ = 0;
  std::uint32_t last_logged_ = 0;
  double last_emitted_ = 0.0;
};

// Removes the temporary package files that installs which died (a crash, a power cut) left
// beside the installed program; run at start and before each install.
void remove_stale_update_files(const UpdaterConfig& config);

void register_update_commands(CommandTable& table);

}  // namespace veltrane::desktop
