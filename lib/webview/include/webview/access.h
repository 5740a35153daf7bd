// The command access list of the page's plug-in commands and the scopes those commands reach
// with. Built once from constants; looked up for every command, so a check is one hash lookup
// and a few label comparisons.
//
// Names of the form "plugin:<plug-in>|<command>" are plug-in commands and must have an applying
// allowed entry; every other name is one of the program's own commands, which the access list
// does not govern. A command that passes gets the grant: the scope of its entry, if any, and its
// plug-in's global scope, both owned by the authority.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace veltrane::webview {

struct Invocation;

// A wildcard pattern over a label or text: `*` is any run of characters, `?` one character.
class LabelPattern {
 public:
  explicit LabelPattern(std::string pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
  bool literal_ = true;
};
bool wildcard_match(std::string_view pattern, std::string_view text);

// ---- URL scopes ----

// A URL taken apart the way the scopes compare it: lower-case scheme and host, explicit port
// (the scheme's default when none is given), a path with dot segments resolved and
// percent-encoding normalised (unreserved characters decoded, other escapes in upper case).
struct NormalUrl {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path, query;
  std::string text() const;  // the normalised URL, without a fragment: what is sent
};
// Fails for anything the scopes cannot judge safely: credentials, a non-http(s) scheme, a
// percent-encoded or malformed host, a bad port, backslashes or control characters.
std::expected<NormalUrl, std::string> normalise_url(std::string_view url);

// One `url` entry: scheme, host (exact, or "*." and a domain for its sub-domains), port and a
// wildcard path pattern.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> parse(std::string_view pattern);
  bool matches(const NormalUrl& url) const;

 private:
  std::string scheme_, host_;
  bool any_subdomain_ = false;
  std::uint16_t port_ = 0;
  std::string path_;
};

// Lists of allowed and denied scope values ({"url": ...} or {"path": ...}).
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;

  // The `url` entries of both lists as patterns, parsed once with the tables (the authority
  // does it for every scope it holds) rather than again for every request. An entry that does
  // not parse matches nothing.
  struct UrlPatterns {
    std::vector<UrlPattern> allow, deny;
  };
  std::optional<UrlPatterns> url_patterns;
  void parse_url_patterns();
};

struct AccessEntry {
  std::optional<std::uint64_t> scope_id;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  // Empty: the program's own built-in content; otherwise the remote URL pattern it applies to.
  std::string remote_url;
};

struct AccessTables {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by plug-in key ("fs")
};

// What a command that passed the check runs with; pointers into the authority (or null).
struct AccessGrant {
  const Scope* command_scope = nullptr;
  const Scope* global_scope = nullptr;
};

// Where a command comes from: the window and web-view labels and whether its document is the
// built-in content (the sender check lets nothing else through today).
struct CallerContext {
  std::string_view window;
  std::string_view webview;
  bool local = true;
  std::string_view remote_url;
};

inline constexpr std::string_view PLUGIN_PREFIX = "plugin:";
// "fs" of "plugin:fs|read_file"; empty when the name is no plug-in command.
std::string_view plugin_of(std::string_view command);

class AccessAuthority {
 public:
  explicit AccessAuthority(AccessTables tables);

  // The grant of a command, or the page's refusal text "Command <name> not allowed by ACL".
  // Names outside the plug-in namespace pass with an empty grant.
  std::expected<AccessGrant, std::string> check(std::string_view command,
                                                const CallerContext& caller) const;
  const AccessTables& tables() const { return tables_; }

 private:
  AccessTables tables_;
  // Hash lookups of the ordered tables above, which they point into.
  std::unordered_map<std::string_view, const std::vector<AccessEntry>*> allowed_;
  std::unordered_map<std::string_view, const std::vector<AccessEntry>*> denied_;
  std::unordered_map<std::string_view, const Scope*> globals_;
};

// The URL of a request, normalised, when it matches no deny entry and at least one allow
// entry of the scope; otherwise nothing.
std::optional<NormalUrl> url_in_scope(const Scope& scope, std::string_view url);

// ---- path scopes ----

// The file-system reach of the page: subtrees and single paths the program grants, subtrees it
// never grants. Paths are compared after symbolic links and `..` are resolved, so a link or a
// detour cannot lead out of a granted tree or into a denied one; the caller then opens the
// resolved path without following any link and asks denies_opened() about what it opened, which
// catches a hard link to a denied file (no path check can see one). Safe from any thread; paths
// granted at run time (picked by the user in a dialog) are added with grant().
class TreeIndex;

class PathScope {
 public:
  PathScope();
  ~PathScope();
  void allow_tree(const std::filesystem::path& root);
  void deny_tree(const std::filesystem::path& root);
  void grant(const std::filesystem::path& path);  // a picked file, or a picked folder's tree
  // A file refused under every name, hard links included. It is looked up again at each check,
  // as it may be replaced by a new file (a new inode) while the program runs.
  void deny_file(const std::filesystem::path& path);

  // The resolved path to act on, or the refusal text "forbidden path: <path as given>".
  std::expected<std::filesystem::path, std::string> check(std::string_view path) const;
  // Whether the opened file (its status, from fstat) may be read. Denied when it is one of the
  // denied files, or, when it has more than one link, a file of a denied tree under another name:
  // a hard link passes every path check, so the file's device and inode are looked up in an index
  // of the denied trees' files, which the kernel's change notices keep current (see TreeIndex).
  // No rename in a tree slips past it, and a question costs the changes since the last one, not
  // the trees' size. Unsettled when that cannot be told now: the trees cannot be watched, change
  // too fast to be settled, or their index is being walked (at the first question, unless
  // prepare_index() started it earlier, and whenever the notices could no longer be trusted).
  // No question waits for a walk: the walk runs on a thread of its own.
  enum class Opened { Allowed, Denied, Unsettled };
  Opened check_opened(const struct stat& opened) const;
  // True unless check_opened() allows the file.
  bool denies_opened(const struct stat& opened) const;
  // check_opened() for a read that can wait: a question that only waits on a walk of the index
  // (the first after start, or one after the notices could no longer be trusted) waits for it,
  // at most `walk_bound`, and is then answered as it would be after it. Unsettled comes with the
  // real reason, for the refusal's text.
  struct Settled {
    Opened opened = Opened::Unsettled;
    std::string reason;  // for Unsettled only
  };
  Settled settle_opened(const struct stat& opened, std::chrono::milliseconds walk_bound) const;
  // Starts the walk of the denied trees now, so that the index is there by the first question.
  void prepare_index() const;
  // Waits until no walk is under way (at most `bound`); true when an index is then in place.
  bool wait_index(std::chrono::milliseconds bound) const;
  // Called on the walking thread before each walk: lets a test hold a walk back.
  void on_walk_start(std::function<void()> hook);
  // The folder entries the check has read so far (a quiet tree costs none per check).
  std::uint64_t entries_read() const;

 private:
  void start_walk(std::vector<std::filesystem::path> trees) const;  // index_mu_ held

  mutable std::mutex mu_;
  std::vector<std::filesystem::path> trees_, denied_, denied_files_;
  // Taken after mu_, never before it.
  mutable std::mutex index_mu_;
  mutable std::condition_variable walked_;
  mutable std::unique_ptr<TreeIndex> index_;
  mutable bool walking_ = false;
  mutable std::uint64_t generation_ = 0;     // a denied tree added since a walk began voids it
  mutable std::uint64_t retired_reads_ = 0;  // entries read by indexes since replaced
  mutable std::thread walker_;
  std::function<void()> walk_hook_;
  std::set<std::filesystem::path> granted_;
};

// A path with symbolic links and dot segments resolved; the part that does not exist yet is
// resolved lexically. Relative paths are refused (empty result).
std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& path);
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace veltrane::webview
