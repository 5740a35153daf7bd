// The command access check and the URL and path scope matchers.
#include "webview/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/ascii.h"
#include "base/try.h"
#include "tasks/thread_start.h"
#include "tree_index.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace veltrane::webview {

namespace fs = std::filesystem;

bool wildcard_match(std::string_view p, std::string_view t) {
  // Iterative matching with one back-track point: linear in practice, never exponential.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

LabelPattern::LabelPattern(std::string pattern) : pattern_(std::move(pattern)) {
  literal_ = pattern_.find_first_of("*?") == std::string::npos;
}

bool LabelPattern::matches(std::string_view text) const {
  return literal_ ? text == pattern_ : wildcard_match(pattern_, text);
}

std::string_view plugin_of(std::string_view command) {
  if (!command.starts_with(PLUGIN_PREFIX)) return {};
  command.remove_prefix(PLUGIN_PREFIX.size());
  auto bar = command.find('|');
  return bar == std::string_view::npos ? std::string_view{} : command.substr(0, bar);
}

AccessAuthority::AccessAuthority(AccessTables tables) : tables_(std::move(tables)) {
  for (auto& [id, scope] : tables_.command_scopes) scope.parse_url_patterns();
  for (auto& [key, scope] : tables_.global_scopes) scope.parse_url_patterns();
  for (const auto& [name, entries] : tables_.allowed) allowed_.emplace(name, &entries);
  for (const auto& [name, entries] : tables_.denied) denied_.emplace(name, &entries);
  for (const auto& [key, scope] : tables_.global_scopes) globals_.emplace(key, &scope);
}

namespace {

bool applies(const AccessEntry& e, const CallerContext& c) {
  if (e.remote_url.empty() ? !c.local : (c.local || !wildcard_match(e.remote_url, c.remote_url)))
    return false;
  for (const auto& w : e.webviews)
    if (w.matches(c.webview)) return true;
  for (const auto& w : e.windows)
    if (w.matches(c.window)) return true;
  return false;
}

}  // namespace

std::expected<AccessGrant, std::string> AccessAuthority::check(std::string_view command,
                                                               const CallerContext& c) const {
  if (!command.starts_with(PLUGIN_PREFIX)) return AccessGrant{};
  auto refuse = [&] {
    return std::unexpected("Command " + utf8::excerpt(command, utf8::QUOTED_CHARACTERS) +
                           " not allowed by ACL");
  };
  if (!denied_.empty())
    if (auto d = denied_.find(command); d != denied_.end())
      for (const auto& e : *d->second)
        if (applies(e, c)) return refuse();
  auto a = allowed_.find(command);
  if (a == allowed_.end()) return refuse();
  for (const auto& e : *a->second) {
    if (!applies(e, c)) continue;
    AccessGrant grant;
    if (e.scope_id)
      if (auto s = tables_.command_scopes.find(*e.scope_id); s != tables_.command_scopes.end())
        grant.command_scope = &s->second;
    if (auto g = globals_.find(plugin_of(command)); g != globals_.end())
      grant.global_scope = g->second;
    return grant;
  }
  return refuse();
}

// ---- URLs ----

std::string NormalUrl::text() const {
  std::string out = scheme + "://" + host;
  if (port != url::default_port(scheme)) out += ":" + std::to_string(port);
  out += path;
  if (!query.empty()) out += "?" + query;
  return out;
}

namespace {

// A URL the scopes can judge: an http(s) address or pattern without credentials.
std::expected<url::Url, std::string> scope_url(std::string_view text, bool pattern) {
  ASSIGN_OR_RETURN(auto u, pattern ? url::Url::parse_pattern(text) : url::Url::parse(text));
  if (!u.is_web()) return std::unexpected("unsupported scheme " + u.scheme());
  if (u.has_credentials())
    return std::unexpected(std::string("credentials in a URL are not allowed"));
  return u;
}

}  // namespace

std::expected<NormalUrl, std::string> normalise_url(std::string_view text) {
  ASSIGN_OR_RETURN(auto u, scope_url(text, false));
  ASSIGN_OR_RETURN(auto c, u.canonical());
  return NormalUrl{c.scheme(), c.host(), c.port(), c.path(), c.query().value_or("")};
}

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
  ASSIGN_OR_RETURN(auto u, scope_url(pattern, true));
  UrlPattern p;
  p.scheme_ = u.scheme();
  p.port_ = u.port();
  p.host_ = u.host();
  if (p.host_.starts_with("*.")) {
    p.any_subdomain_ = true;
    p.host_ = p.host_.substr(1);  // ".domain"
  }
  p.path_ = u.path();
  return p;
}

bool UrlPattern::matches(const NormalUrl& u) const {
  if (u.scheme != scheme_ || u.port != port_) return false;
  if (any_subdomain_ ? !(u.host.size() > host_.size() && u.host.ends_with(host_)) : u.host != host_)
    return false;
  return wildcard_match(path_, u.path);
}

namespace {

void add_patterns(const std::vector<nlohmann::json>& entries, std::vector<UrlPattern>& out) {
  for (const auto& entry : entries) {
    auto it = entry.find("url");
    if (it == entry.end() || !it->is_string()) continue;
    if (auto pattern = UrlPattern::parse(it->get_ref<const std::string&>()))
      out.push_back(*pattern);
  }
}

Scope::UrlPatterns parsed_patterns(const Scope& scope) {
  Scope::UrlPatterns out;
  add_patterns(scope.allow, out.allow);
  add_patterns(scope.deny, out.deny);
  return out;
}

bool any_matches(const std::vector<UrlPattern>& patterns, const NormalUrl& url) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const UrlPattern& p) { return p.matches(url); });
}

}  // namespace

void Scope::parse_url_patterns() { url_patterns = parsed_patterns(*this); }

std::optional<NormalUrl> url_in_scope(const Scope& scope, std::string_view url) {
  auto normal = normalise_url(url);
  if (!normal) return std::nullopt;
  // A scope built by hand, outside an authority, is parsed for this one call.
  std::optional<Scope::UrlPatterns> local;
  const Scope::UrlPatterns& patterns =
      scope.url_patterns ? *scope.url_patterns : local.emplace(parsed_patterns(scope));
  if (any_matches(patterns.deny, *normal) || !any_matches(patterns.allow, *normal))
    return std::nullopt;
  return std::move(*normal);
}

// ---- paths ----

std::optional<fs::path> resolve_path(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  // One pass resolves the links of the part that exists and then drops `..` lexically, which
  // can bring a link back into the existing part ("missing/../link/x"); repeat until no link is
  // left, so the path acted on is the path that was checked.
  fs::path current = path;
  for (int pass = 0; pass < 8; ++pass) {
    std::error_code ec;
    fs::path next = fs::weakly_canonical(current, ec);
    if (ec) return std::nullopt;
    next = next.lexically_normal();
    if (next == current) return next;
    current = std::move(next);
  }
  return std::nullopt;
}

bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin(), r = root.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a root with a trailing slash
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

namespace {

fs::path resolved_or_self(const fs::path& p) { return resolve_path(p).value_or(p); }

// Below a granted tree, names that begin with a dot stay out, as a `**` pattern leaves them.
bool hidden_below(const fs::path& path, const fs::path& root) {
  auto rel = path.lexically_relative(root);
  for (const auto& part : rel)
    if (part.native().starts_with('.') && part != "." && part != "..") return true;
  return false;
}

}  // namespace

void PathScope::allow_tree(const fs::path& root) {
  std::lock_guard lock(mu_);
  trees_.push_back(resolved_or_self(root));
}

PathScope::PathScope() = default;

PathScope::~PathScope() {
  if (walker_.joinable()) walker_.join();
}

void PathScope::deny_tree(const fs::path& root) {
  std::lock_guard lock(mu_);
  {
    std::lock_guard index_lock(index_mu_);
    // Walked again with this tree; a walk under way is of the trees without it.
    if (index_) retired_reads_ += index_->entries_read();
    index_.reset();
    ++generation_;
  }
  denied_.push_back(resolved_or_self(root));
  // Also the name as given: a denied tree that is a link is refused under both names.
  if (denied_.back() != root.lexically_normal()) denied_.push_back(root.lexically_normal());
}

void PathScope::grant(const fs::path& path) {
  auto resolved = resolve_path(path);
  if (!resolved) return;
  std::error_code ec;
  std::lock_guard lock(mu_);
  if (fs::is_directory(*resolved, ec))
    trees_.push_back(*resolved);
  else
    granted_.insert(*resolved);
}

void PathScope::deny_file(const fs::path& path) {
  std::lock_guard lock(mu_);
  denied_files_.push_back(path);
}

PathScope::Opened PathScope::check_opened(const struct stat& opened) const {
  std::vector<fs::path> trees;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : denied_files_) {
      struct stat st{};
      if (::stat(f.c_str(), &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino)
        return Opened::Denied;
    }
    if (opened.st_nlink <= 1) return Opened::Allowed;
    trees = denied_;
  }
  // A folder has several links by its nature (its own entries' ".."), and none of its names but
  // its path can lead the page into a denied tree: a folder cannot be hard linked.
  if (S_ISDIR(opened.st_mode)) return Opened::Allowed;
  std::lock_guard lock(index_mu_);
  if (!index_ || index_->needs_walk()) {
    start_walk(std::move(trees));
    return Opened::Unsettled;
  }
  auto held = index_->holds(opened.st_dev, opened.st_ino);
  if (!held) {
    if (index_->needs_walk()) start_walk(std::move(trees));
    return Opened::Unsettled;
  }
  return *held ? Opened::Denied : Opened::Allowed;
}

bool PathScope::denies_opened(const struct stat& opened) const {
  return check_opened(opened) != Opened::Allowed;
}

namespace {

std::string bound_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

}  // namespace

PathScope::Settled PathScope::settle_opened(const struct stat& opened,
                                            std::chrono::milliseconds walk_bound) const {
  const auto deadline = std::chrono::steady_clock::now() + walk_bound;
  for (;;) {
    const Opened verdict = check_opened(opened);
    if (verdict != Opened::Unsettled) return {verdict, {}};
    std::unique_lock lock(index_mu_);
    // Only a walk under way is worth waiting for: an index in place that cannot tell now (its
    // folders change faster than they settle, or cannot be watched) tells no sooner for a wait.
    if (!walking_)
      return {verdict,
              "it has more than one name, and whether one of them is a file of the program's data "
              "folder cannot be told now (that folder changes too fast or cannot be watched)"};
    if (!walked_.wait_until(lock, deadline, [this] { return !walking_; }))
      return {verdict,
              "it has more than one name, and the check that none of them is a file of the "
              "program's data folder did not finish within " +
                  bound_text(walk_bound) + "; try again"};
  }
}

void PathScope::prepare_index() const {
  std::vector<fs::path> trees;
  {
    std::lock_guard lock(mu_);
    trees = denied_;
  }
  std::lock_guard lock(index_mu_);
  if (!index_ || index_->needs_walk()) start_walk(std::move(trees));
}

void PathScope::start_walk(std::vector<fs::path> trees) const {
  if (walking_) return;
  // A walker that has finished may still be returning; it takes no lock on its way out.
  if (walker_.joinable()) walker_.join();
  walking_ = true;
  // A walker that cannot start (a process or memory limit) leaves no walk pending behind it.
  struct Started {
    bool& walking;
    bool ok = false;
    ~Started() { walking = walking && ok; }
  } started{walking_};
  walker_ = veltrane::tasks::start_joinable_thread(
      [this, trees = std::move(trees), generation = generation_] {
        if (walk_hook_) walk_hook_();
        auto fresh = std::make_unique<TreeIndex>(trees);
        fresh->build();
        std::lock_guard lock(index_mu_);
        if (generation == generation_) {
          if (index_) retired_reads_ += index_->entries_read();
          index_ = std::move(fresh);
        } else {
          retired_reads_ += fresh->entries_read();
        }
        walking_ = false;
        walked_.notify_all();
      });
  started.ok = true;
}

bool PathScope::wait_index(std::chrono::milliseconds bound) const {
  std::unique_lock lock(index_mu_);
  walked_.wait_for(lock, bound, [this] { return !walking_; });
  return !walking_ && index_ && !index_->needs_walk();
}

void PathScope::on_walk_start(std::function<void()> hook) {
  std::lock_guard lock(index_mu_);
  walk_hook_ = std::move(hook);
}

std::uint64_t PathScope::entries_read() const {
  std::lock_guard lock(index_mu_);
  return retired_reads_ + (index_ ? index_->entries_read() : 0);
}

std::expected<fs::path, std::string> PathScope::check(std::string_view given) const {
  auto refuse = [&] {
    return std::unexpected("forbidden path: " + utf8::excerpt(given, utf8::QUOTED_CHARACTERS));
  };
  if (given.empty() || given.find('\0') != std::string_view::npos) return refuse();
  auto resolved = resolve_path(fs::path(given));
  if (!resolved) return refuse();
  std::lock_guard lock(mu_);
  for (const auto& d : denied_)
    if (path_within(*resolved, d)) return refuse();
  if (granted_.contains(*resolved)) return *resolved;
  for (const auto& t : trees_)
    if (path_within(*resolved, t) && !hidden_below(*resolved, t)) return *resolved;
  return refuse();
}

}  // namespace veltrane::webview
