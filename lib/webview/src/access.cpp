// The command access check and the URL and path scope matchers.
#include "webview/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/ascii.h"
#include "tree_index.h"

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
    return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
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

namespace {

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes escapes of unreserved characters, writes the others in upper case and escapes bytes
// that may not stand bare, so that two spellings of one URL compare equal.
std::expected<std::string, std::string> normalise_escapes(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(std::string("malformed percent-encoding"));
      auto byte = static_cast<unsigned char>(hi * 16 + lo);
      if (is_unreserved(byte)) {
        out += static_cast<char>(byte);
      } else {
        out += '%';
        out += HEX[hi];
        out += HEX[lo];
      }
      i += 2;
    } else if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
               c == '}' || c == '|' || c == '^') {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Resolves "." and ".." segments (after escapes are normalised, so "%2e%2e" counts too).
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 1;
  bool trailing = false;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    bool last = end == path.size();
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      trailing = last;
    } else {
      parts.push_back(seg);
      trailing = false;
    }
    start = end + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (trailing || out.empty()) out += '/';
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

struct Authority {
  std::string host;
  std::uint16_t port = 0;
};

std::expected<Authority, std::string> parse_authority(std::string_view a, std::uint16_t dflt,
                                                      bool pattern) {
  if (a.find('@') != std::string_view::npos)
    return std::unexpected(std::string("credentials in a URL are not allowed"));
  Authority out{"", dflt};
  std::string_view host = a, port;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("malformed host"));
    host = a.substr(0, close + 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected(std::string("malformed host"));
      port = rest.substr(1);
    }
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("missing host"));
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    bool ok = std::isalnum(c) || c == '-' || c == '.' || c == '[' || c == ']' || c == ':' ||
              (pattern && c == '*' && i == 0);
    if (!ok) return std::unexpected(std::string("malformed host"));
  }
  out.host = base::ascii_lowered(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535)
      return std::unexpected(std::string("malformed port"));
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

struct Split {
  std::string scheme;
  std::string_view authority, path, query;
  Authority auth;
};

// Scheme, host and port of a URL or a URL pattern; the path and query still as written.
std::expected<Split, std::string> split_url(std::string_view url, bool pattern) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F || c == '\\') return std::unexpected(std::string("malformed URL"));
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(std::string("malformed URL"));
  Split s;
  s.scheme = base::ascii_lowered(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  s.authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  auto q = rest.find('?');
  s.path = rest.substr(0, q);
  if (q != std::string_view::npos) s.query = rest.substr(q + 1);
  auto dflt = default_port(s.scheme);
  if (!dflt) return std::unexpected("unsupported scheme " + s.scheme);
  auto auth = parse_authority(s.authority, *dflt, pattern);
  if (!auth) return std::unexpected(auth.error());
  s.auth = std::move(*auth);
  return s;
}

}  // namespace

std::string NormalUrl::text() const {
  std::string out = scheme + "://" + host;
  if (port != default_port(scheme)) out += ":" + std::to_string(port);
  out += path;
  if (!query.empty()) out += "?" + query;
  return out;
}

std::expected<NormalUrl, std::string> normalise_url(std::string_view url) {
  auto s = split_url(url, false);
  if (!s) return std::unexpected(s.error());
  auto path = normalise_escapes(s->path.empty() ? std::string_view("/") : s->path);
  if (!path) return std::unexpected(path.error());
  auto query = normalise_escapes(s->query);
  if (!query) return std::unexpected(query.error());
  return NormalUrl{s->scheme, s->auth.host, s->auth.port, remove_dot_segments(*path), *query};
}

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
  auto s = split_url(pattern, true);
  if (!s) return std::unexpected(s.error());
  UrlPattern p;
  p.scheme_ = s->scheme;
  p.port_ = s->auth.port;
  p.host_ = s->auth.host;
  if (p.host_.starts_with("*.")) {
    p.any_subdomain_ = true;
    p.host_ = p.host_.substr(1);  // ".domain"
  } else if (p.host_.find('*') != std::string::npos) {
    return std::unexpected(std::string("malformed host pattern"));
  }
  p.path_ = s->path.empty() ? "/" : std::string(s->path);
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
  walker_ = std::thread([this, trees = std::move(trees), generation = generation_] {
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
  auto refuse = [&] { return std::unexpected("forbidden path: " + std::string(given)); };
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
