// Update commands over our own update client.
#include "updater.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <span>

#include "app_state.h"
#include "base/try.h"
#include "codec/debug_quote.h"
#include "command_table.h"
#include "desktop/build_stamp.h"
#include "desktop/config.h"
#include "desktop/machine_id.h"
#include "desktop_core/log.h"
#include "fsutil/fsutil.h"
#include "http/http.h"
#include "jsonread/jsonread.h"
#include "settings/settings.h"
#include "url/url.h"

namespace veltrane::desktop {
namespace {

using namespace std::chrono_literals;
using quennet::Level;

// Fill the `{{target}}` and `{{arch}}` placeholders of the endpoint, while PLATFORM_KEY picks the
// entry of the manifest's `platforms` object. All three describe the same build, so a port to
// another platform changes them together.
constexpr std::string_view TARGET = "linux";
constexpr std::string_view ARCH = "x86_64";
constexpr std::string_view PLATFORM_KEY = "linux-x86_64";
// Limits the body of a manifest reply (1 MiB); the package has its own, far larger limit.
constexpr std::size_t MAX_MANIFEST_BYTES = 1024 * 1024;
// Far above any release of the program; a reply claiming more is refused before it is read.
constexpr std::uint64_t MAX_PACKAGE_BYTES = 1ull << 30;
// The new file takes the program's place by rename, so it has to carry the execute bits itself.
constexpr mode_t PROGRAM_MODE = 0755;
// A download writes at least once a minute (its stall limit) and verifying takes seconds, so a
// temporary file untouched for this long belongs to an install that died.
constexpr std::chrono::seconds STALE_DOWNLOAD_AGE = 10min;

// The search resumes behind the inserted text, so a value that itself contains `what` is not
// expanded again and the loop ends. `what` must not be empty: an empty one would match at every
// position.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// Reads a string member of the manifest. A null counts as missing, any other type that is not a
// string is an error even for an optional member, and an empty string passes as it is. The error
// text ends up in the rejection the page receives.
std::expected<std::string, std::string> text_member(const nlohmann::json& j, const char* key,
                                                    bool required) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) return std::unexpected("the release manifest has no `" + std::string(key) + "`");
    return std::string();
  }
  if (!it->is_string())
    return std::unexpected("the release manifest's `" + std::string(key) + "` is not a string");
  return it->get<std::string>();
}

// Unlike text_member, treats a value of the wrong type as absent, so malformed notes or a
// malformed date do not stop an update.
std::optional<std::string> optional_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A version split for comparison: the dotted numbers in order, and the text behind the first `-`,
// empty for a plain release.
struct Version {
  std::vector<std::uint64_t> parts;
  std::string pre;
};

// Splits a version, or gives nothing when a part of it is not a number. "v1.2.3-rc.1+5" loses the
// `v` and the "+5", then becomes parts {1, 2, 3} with pre "rc.1".
std::optional<Version> parse_version(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  Version out;
  // The build suffix goes before the search for `-`, since it may contain one itself: "1.2.0+a-b"
  // is the release 1.2.0, not a pre-release "b".
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(v.substr(dash + 1));
    if (out.pre.empty()) return std::nullopt;
    v = v.substr(0, dash);
  }
  while (true) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Refuses an empty part ("1..2"), trailing characters ("1.2x"), and a number too large for 64
    // bits, which from_chars reports through `ec`.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out.parts.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (out.parts.size() > 4) return std::nullopt;
  return out;
}

// Notes and date come from the server. Dumping them as JSON quotes them and escapes line breaks,
// so they stay on one log line, and the `replace` handler swaps bytes that are not UTF-8 for a
// substitute where the default handler would throw.
std::string debug_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(" +
         nlohmann::json(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

// Asks the kernel's link for the executable's path, which does not depend on argv[0] or the
// working directory.
std::expected<std::filesystem::path, std::string> running_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the installed program: " + ec.message());
  return exe;
}

// Sends a progress step to the page, with null where the step holds no finite percentage. Returns
// the error text, empty on success; install_command ignores it, so an event that fails to go out
// does not interrupt the download.
std::string emit_progress(AppHandle& app, const DownloadProgress::Step& step) {
  nlohmann::json payload = {
      {"progress", step.progress ? nlohmann::json(*step.progress) : nlohmann::json(nullptr)}};
  auto sent = app.emit("update-progress", payload.dump());
  return sent ? std::string() : sent.error();
}

// Answers the page with a status object. Every path settles the reply exactly once and returns
// right after a rejection.
void check_command(CommandCall& call) {
  dsk_log(Level::Trace, "[updater] Checking for updates...");
  auto updater = Updater::build(process_updater_config());
  if (!updater) {
    dsk_log(Level::Error, "[updater] Failed to build updater: " + updater.error());
    call.reply->reject("Failed to build updater: " + updater.error());
    return;
  }
  auto found = updater->check();
  if (!found) {
    dsk_log(Level::Error, "[updater] Update check failed: " + found.error());
    call.reply->reject("Update check failed: " + found.error());
    return;
  }
  nlohmann::ordered_json result;
  // Two layers: the outer one held a failure, handled above; the inner one is empty when the
  // endpoint offers nothing newer.
  if (!*found) {
    dsk_log(Level::Trace, "[updater] Already up to date");
    result["status"] = "up_to_date";
  } else {
    dsk_log(Level::Trace, "[updater] Update available: " + (*found)->version);
    result["status"] = "available";
    result["version"] = (*found)->version;
    // Absent notes become an empty string, so an available update has a text in this field.
    result["notes"] = (*found)->notes.value_or("");
  }
  call.reply->resolve_ordered(result);
}

// Checks for a release afresh instead of taking one from the page, so what is installed is what
// the endpoint offers now, not what an earlier check_for_updates reported.
void install_command(CommandCall& call) {
  dsk_log(Level::Trace, "[updater] Starting download and install process");
  auto updater = Updater::build(process_updater_config());
  if (!updater) {
    dsk_log(Level::Error, "[updater] Failed to build updater: " + updater.error());
    call.reply->reject("Failed to build updater: " + updater.error());
    return;
  }
  dsk_log(Level::Trace, "[updater] Checking for available update");
  auto found = updater->check();
  if (!found) {
    dsk_log(Level::Error, "[updater] Failed to check for update: " + found.error());
    call.reply->reject("Failed to check for update: " + found.error());
    return;
  }
  if (!*found) {
    dsk_log(Level::Warn, "[updater] No update available");
    call.reply->reject("No update available");
    return;
  }
  // Refers into `found`, which therefore has to outlive the download below.
  const Release& release = **found;
  dsk_log(Level::Trace, "[updater] Update found: " + release.version + ", starting download");
  dsk_log(Level::Trace, "[updater] Update details: version=" + release.version + ", date=" +
                            debug_text(release.date) + ", body=" + debug_text(release.notes));
  // Lives for this one call, so the percentages and thresholds of an earlier attempt do not carry
  // over.
  DownloadProgress progress;
  AppHandle& app = *call.state.app;
  auto done = updater->download_and_install(
      release,
      [&](std::size_t length, std::optional<std::uint64_t> total) {
        auto step = progress.on_chunk(length, total);
        if (step.log) dsk_log(Level::Trace, *step.log);
        if (step.emit) (void)emit_progress(app, step);
      },
      [&] {
        dsk_log(Level::Trace, "[updater] Download complete, update ready to install");
        (void)app.emit("update-ready", "null");
      });
  if (!done) {
    dsk_log(Level::Error, "[updater] Download/install failed: " + done.error());
    call.reply->reject("Download/install failed: " + done.error());
    return;
  }
  dsk_log(Level::Trace, "[updater] Update downloaded and installed successfully");
  call.reply->resolve(nullptr);
}

}  // namespace

// Gathers the settings without failing: whatever cannot be determined stays empty, and
// Updater::build turns the empty field into an error with its own message.
UpdaterConfig process_updater_config() {
  UpdaterConfig c;
  std::string api = settings::value(settings::Setting::PRODUCT_API_BASE);
  while (api.ends_with('/')) api.pop_back();
  // An empty base, or one made only of slashes, leaves the endpoint empty; joining anyway would
  // produce a bare path that build no longer recognises as unconfigured.
  if (!api.empty()) c.endpoint = api + std::string(UPDATER_ENDPOINT_PATH);
  c.pubkey = settings::value(settings::Setting::UPDATER_PUBKEY);
  c.current_version = std::string(BUILD_STAMP().app_version);
  // Test builds replace a file of their own instead of the program under test.
  if (auto path = settings::test_override("UPDATE_INSTALL_PATH"); !path.empty())
    c.install_path = path;
  else if (auto exe = running_program())
    c.install_path = exe->string();
  return c;
}

// The way this code obtains an Updater: key, endpoint and install path are all checked before one
// exists, so check and download_and_install use them without testing again. The key is parsed here
// once and kept beside the configuration.
std::expected<Updater, std::string> Updater::build(UpdaterConfig config) {
  if (config.pubkey.empty())
    return std::unexpected(std::string("no update-signing public key is configured"));
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return std::unexpected("invalid update-signing public key: " + key.error());
  if (config.endpoint.empty())
    return std::unexpected(std::string("no release endpoint is configured"));
  if (!settings::url_allowed(config.endpoint))
    return std::unexpected("release endpoint not allowed: " +
                           veltrane::url::loggable(config.endpoint));
  if (config.install_path.empty())
    return std::unexpected(std::string("cannot find the installed program"));
  return Updater(std::move(config), *key);
}

// Three outcomes: an error, an empty optional when there is nothing to install, or a release
// strictly newer than the running version.
std::expected<std::optional<Release>, std::string> Updater::check() const {
  // A copy, because the placeholders are filled in anew for each check and the configuration keeps
  // its template.
  std::string url = config_.endpoint;
  replace_all(url, "{{target}}", TARGET);
  replace_all(url, "{{arch}}", ARCH);
  replace_all(url, "{{current_version}}", http::percent_encode(config_.current_version));
  http::Request req;
  req.url = url;
  req.headers = {{"accept", "application/json"}};
  req.connect_timeout = 30s;
  req.total_timeout = 60s;
  req.max_body_bytes = MAX_MANIFEST_BYTES;
  auto reply = http::make_client()->send(req);
  if (!reply) return std::unexpected(reply.error().message);
  // The endpoint's way of saying that it has no release for this version; such a reply has no body
  // to parse.
  if (reply->status == 204) return std::nullopt;
  if (reply->status != 200)
    return std::unexpected("release endpoint answered HTTP " + std::to_string(reply->status));
  ASSIGN_OR_RETURN(auto release, parse_manifest(reply->body));
  auto order = compare_versions(release.version, config_.current_version);
  if (!order)
    return std::unexpected("the release manifest's version is not a version: " +
                           nlohmann::json(release.version)
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Equal and older versions both count as up to date, so a manifest offering 1.4.0 to a running
  // 1.4.1 (order -1) does not downgrade it.
  if (*order <= 0) return std::nullopt;
  return std::optional<Release>(std::move(release));
}

// Streams the package into a temporary file, checks its length, verifies its signature and only
// then renames it over the program. Each failure before the commit returns early, leaving the
// installed file as it was.
std::expected<void, std::string> Updater::download_and_install(
    const Release& release, const ChunkFn& on_chunk, const std::function<void()>& finished) const {
  // Parsed first: a manifest whose signature is not even one fails before the download.
  ASSIGN_OR_RETURN(auto signature, minisign::parse_signature(release.signature));
  // The address comes from the manifest, so it is checked like the endpoint was in build. The
  // scheme test is case-sensitive and comes on top of the settings' own rule.
  if (!(release.url.starts_with("https://") || release.url.starts_with("http://")) ||
      !settings::url_allowed(release.url))
    return std::unexpected("package address not allowed: " + veltrane::url::loggable(release.url));

  remove_stale_update_files(config_);
  // Straight to a file beside the program, so memory stays flat whatever the package's size and
  // whether the reply declares it; the rename at the end is on one file system.
  auto package = fsutil::PendingReplace::create(config_.install_path, PROGRAM_MODE);
  if (!package)
    return std::unexpected("cannot write beside " + codec::debug_path(config_.install_path) + ": " +
                           package.error().message());
  // Both are shared with the callbacks below by reference: `total` stays unset unless the reply
  // declares a usable length, and `refused` carries a callback's reason past the HTTP client.
  std::optional<std::uint64_t> total;
  std::string refused;
  http::Request req;
  req.url = release.url;
  req.connect_timeout = 30s;
  req.stall_timeout = 60s;
  // A package of a usual size (about 100 MiB) takes this long below 60 KiB/s; a peer that
  // trickles it fails here as a time-out instead of holding the download for good.
  req.total_timeout = 30min;
  req.max_body_bytes = MAX_PACKAGE_BYTES;
  http::StreamHandler handler;
  handler.on_head = [&](std::uint16_t status, const std::vector<http::Header>& headers) {
    if (status != 200) {
      refused = "package download answered HTTP " + std::to_string(status);
      return false;
    }
    if (auto length = http::find_header(headers, "content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      // Only a value that is a number from end to end counts. Otherwise the length is unknown:
      // progress is then logged without a percentage and the truncation check is skipped.
      if (ec == std::errc() && end == length->data() + length->size()) total = n;
    }
    if (total && *total > MAX_PACKAGE_BYTES) {
      refused = "package larger than " + std::to_string(MAX_PACKAGE_BYTES) + " bytes";
      return false;
    }
    return true;
  };
  handler.on_data = [&](std::string_view piece) {
    // Written before it is reported, so the progress counts only bytes that reached the file.
    if (auto written = package->write(piece); !written) {
      refused = "writing the package failed: " + written.error().message();
      return false;
    }
    on_chunk(piece.size(), total);
    return true;
  };
  auto sent = http::make_client()->send_streamed(req, handler);
  // Comes before the client's own result, because a transfer that a callback stopped has its real
  // reason here.
  if (!refused.empty()) return std::unexpected(refused);
  if (!sent) return std::unexpected(sent.error().message);
  // Catches a transfer that ended early, say 900 of 1000 declared bytes, with a clearer message
  // than the failed signature it would otherwise lead to.
  if (total && package->size() != *total)
    return std::unexpected("package truncated: " + std::to_string(package->size()) + " of " +
                           std::to_string(*total) + " bytes");
  finished();
  // Read back from the very file that is then renamed into place, so the bytes verified are
  // the bytes installed.
  std::uint64_t offset = 0;
  // The verifier pulls the file piece by piece into its own buffer; `offset` lives outside the
  // callback so that each call continues where the last one stopped.
  auto verified = minisign::verify_stream(
      key_, signature, [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        auto n = package->read_at(offset, buffer);
        if (!n) return std::unexpected("reading the package back failed: " + n.error().message());
        offset += *n;
        return *n;
      });
  if (!verified) return std::unexpected("signature verification failed: " + verified.error());
  if (auto ok = package->commit(); !ok)
    return std::unexpected("installing " + codec::debug_path(config_.install_path) +
                           " failed: " + ok.error().message());
  return {};
}

// The guard matters because build, which refuses an empty install path, need not have run on this
// configuration.
void remove_stale_update_files(const UpdaterConfig& config) {
  if (!config.install_path.empty())
    fsutil::remove_stale_temps(config.install_path, STALE_DOWNLOAD_AGE);
}

// Accepts two layouts: `url` and `signature` inside the entry for this platform under `platforms`,
// or directly at the top level. Version, notes and date are read from the top level in both.
std::expected<Release, std::string> parse_manifest(std::string_view body) {
  auto parsed = jsonread::read(body, jsonread::loose_shape());
  if (!parsed || !parsed->is_object())
    return std::unexpected(std::string("the release manifest is not a JSON object"));
  const nlohmann::json& m = *parsed;
  Release r;
  ASSIGN_OR_RETURN(auto version, text_member(m, "version", true));
  r.version = version;
  r.notes = optional_member(m, "notes");
  r.date = optional_member(m, "pub_date");
  const nlohmann::json* source = &m;
  // The mere presence of `platforms` decides the layout. When it lacks this platform, or is not an
  // object, the manifest is refused instead of falling back to a top-level package.
  if (auto p = m.find("platforms"); p != m.end()) {
    if (!p->is_object() || !p->contains(PLATFORM_KEY))
      return std::unexpected("the release manifest has no package for " +
                             std::string(PLATFORM_KEY));
    // The `contains` test above is needed first: on a const JSON object, `[]` with a missing key
    // is undefined behaviour. The pointer stays valid because `parsed` lives to the end of the
    // function.
    source = &(*p)[std::string(PLATFORM_KEY)];
    if (!source->is_object())
      return std::unexpected(std::string("the release manifest's platform entry is not an object"));
  }
  ASSIGN_OR_RETURN(auto url, text_member(*source, "url", true));
  ASSIGN_OR_RETURN(auto sig, text_member(*source, "signature", true));
  r.url = url;
  r.signature = sig;
  return r;
}

// Gives -1, 0 or 1 as `a` is older than, equal to or newer than `b`, and nothing when either
// cannot be parsed. Build suffixes play no part, so 1.4.0+1 equals 1.4.0+2.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  std::size_t n = std::max(x->parts.size(), y->parts.size());
  // Pads the shorter one with zeros, so 1.2 equals 1.2.0. The vectors then compare number by
  // number, which puts 1.10.0 above 1.9.3.
  x->parts.resize(n, 0);
  y->parts.resize(n, 0);
  if (x->parts != y->parts) return x->parts < y->parts ? -1 : 1;
  if (x->pre == y->pre) return 0;
  // With equal numbers, the one without a pre-release text is the newer: 1.3.0 replaces
  // 1.3.0-rc.1.
  if (x->pre.empty()) return 1;
  if (y->pre.empty()) return -1;
  return x->pre < y->pre ? -1 : 1;
}

// Adds a chunk to the running sum and decides, with separate thresholds, whether this step is
// worth a log line and whether it is worth an event to the page.
DownloadProgress::Step DownloadProgress::on_chunk(std::size_t length,
                                                  std::optional<std::uint64_t> total) {
  downloaded_ += length;
  Step step;
  // Without a total there is no percentage, so every chunk is logged and none is sent to the page.
  if (!total) {
    step.log = "[updater] Downloaded " + std::to_string(downloaded_) + " bytes (total unknown)";
    return step;
  }
  double pct = static_cast<double>(downloaded_) / static_cast<double>(*total) * 100.0;
  double shown = std::round(pct * 10.0) / 10.0;
  // Clamped by hand, because converting a double outside the target's range to an integer is
  // undefined behaviour. A declared total of 0 makes `pct` infinite or not a number.
  std::uint32_t whole = 0;
  if (!(pct >= 0.0))
    whole = 0;  // negative or not a number
  else if (pct >= 4294967295.0)
    whole = std::numeric_limits<std::uint32_t>::max();
  else
    whole = static_cast<std::uint32_t>(pct);
  // Logs once the whole percentage has moved ten points since the last line: after one at 12%, the
  // next comes at 22% or later.
  if (static_cast<std::uint32_t>(whole - last_logged_) >= 10) {
    char pct_text[64];
    std::snprintf(pct_text, sizeof pct_text, "%.1f", pct);
    step.log = "[updater] Download progress: " + std::string(pct_text) + "% (" +
               std::to_string(downloaded_) + " / " + std::to_string(*total) + " bytes)";
    last_logged_ = whole;
  }
  // Sends after a move of half a point, and at 100 regardless, so the end is shown even when 99.8
  // was the last value sent. Not-a-number fails both tests and sends nothing.
  if (std::fabs(shown - last_emitted_) >= 0.5 || shown >= 100.0) {
    step.emit = true;
    // An infinite value is still emitted, but without a number, which emit_progress turns into
    // null.
    if (std::isfinite(shown)) step.progress = shown;
    last_emitted_ = shown;
  }
  return step;
}

// The handlers share no state between calls: each one builds its own Updater from the settings as
// they are at that moment.
void register_update_commands(CommandTable& table) {
  table.add({"check_for_updates", CommandMode::Peer, {}, check_command});
  table.add({"download_and_install_update", CommandMode::Peer, {}, install_command});
}

}  // namespace veltrane::desktop
