#include "http/http.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "base/ascii.h"
#include "base/no_destructor.h"
#include "base/try.h"
#include "codec/hex.h"
#include "settings/settings.h"
#include "tasks/fibers.h"
#include "tasks/fork.h"
#include "url/url.h"
#include "utf8/controls.h"

namespace veltrane::http {
namespace {

constexpr std::size_t MAX_IDLE_HANDLES = 64;
// Multi handles kept between batches with their connection caches, and the connections each
// keeps once its transfers are done.
constexpr std::size_t MAX_IDLE_MULTIS = 4;
constexpr long MULTI_MAX_CONNECTS = 16;
// A fiber's transfer: body bytes held for the fiber before libcurl is told to pause the
// transfer (back-pressure towards the server), and how often the fiber looks at its cancel
// check and stall limit while it waits.
constexpr std::size_t INBOX_CAP = 256 * 1024;
constexpr auto FIBER_POLL = std::chrono::milliseconds(200);
// With no wake-up channel (its socket pair could not be made) the reactor polls this often.
constexpr int POLL_WITHOUT_WAKEUP_MS = 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using base::ascii_iequals;

// Everything a running transfer needs from its callbacks.
struct Transfer {
  const Request* request = nullptr;
  const StreamHandler* handler = nullptr;
  CURL* curl = nullptr;
  std::vector<Header> headers;
  bool head_delivered = false;
  bool stopped_by_handler = false;
  bool too_large = false;
  bool stalled = false;
  bool cancelled = false;
  bool resend_refused = false;
  int sends = 0;
  // The server's end of the connection, as libcurl hands it over before the first send (no
  // allocation inside its callback).
  char peer_address[64] = {};
  int peer_port = 0;
  std::size_t received = 0;
  std::uint16_t status = 0;
  curl_off_t last_dl = -1, last_ul = -1;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  int socket_errno = 0;  // why libcurl could not open a socket, if it could not
  // A callback could not get memory (or the handler could not, while it read a piece): this
  // transfer fails alone. What else the handler threw in a callback is carried past libcurl.
  bool out_of_memory = false;
  std::exception_ptr handler_failure;
  // The handler is at work on a piece: the stall clock does not count that time, since the
  // provider is not the one keeping the bytes back.
  bool in_handler = false;

  // Run by a fiber: libcurl's callbacks run on the scheduler, outside the fiber, so they only
  // queue what arrived and wake the fiber, which hands it to the handler on its own stack.
  veltrane::tasks::Scheduler* scheduler = nullptr;
  veltrane::tasks::Scheduler::Handle fiber = nullptr;
  std::string inbox;
  bool head_ready = false;
  bool paused = false;
  bool done = false;
  CURLcode done_rc = CURLE_OK;

  void wake_fiber() {
    if (scheduler) scheduler->wake(fiber);
  }

  // Notes the transfer's byte counts, as libcurl reports them right after it read the socket;
  // true when nothing moved for the stall limit. While the handler works or the transfer is
  // paused for it, the clock stands.
  bool stalled_now(curl_off_t dl, curl_off_t ul) {
    auto now = std::chrono::steady_clock::now();
    if (dl != last_dl || ul != last_ul || in_handler || paused) {
      last_dl = dl;
      last_ul = ul;
      last_progress = now;
      return false;
    }
    return request->stall_timeout.count() > 0 && now - last_progress >= request->stall_timeout;
  }

  bool cancel_asked() {
    if (!cancelled && request->cancelled && request->cancelled()) cancelled = true;
    return cancelled;
  }

  // Runs one handler call. A handler that runs out of memory fails this transfer; the stall
  // clock starts again once it returns.
  template <class Call>
  bool in_handler_call(Call&& call) {
    in_handler = true;
    struct Restart {
      Transfer& t;
      ~Restart() {
        t.in_handler = false;
        t.last_progress = std::chrono::steady_clock::now();
      }
    } restart{*this};
    try {
      if (call()) return true;
      stopped_by_handler = true;
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    return false;
  }

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<std::uint16_t>(code);
    if (!handler->on_head) return true;
    return in_handler_call([&] { return handler->on_head(status, headers); });
  }

  bool deliver(std::string_view piece) {
    if (!handler->on_data) return true;
    return in_handler_call([&] { return handler->on_data(piece); });
  }
};

// libcurl's callbacks are C: nothing may be thrown through them. What a callback throws fails
// its transfer alone; the callback returns the value that makes libcurl end that transfer.
template <class Body, class Result>
Result at_callback_edge(Transfer* t, Result abort, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
  } catch (...) {
    t->handler_failure = std::current_exception();
  }
  return abort;
}

size_t header_line(Transfer* t, char* data, size_t size, size_t n) {
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a 1xx head or a proxy's head came before the final one
    return size * n;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return size * n;
    if (t->scheduler) {
      t->head_ready = true;
      t->wake_fiber();
    } else if (!t->deliver_head()) {
      return 0;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return at_callback_edge(t, size_t{0}, [&] { return header_line(t, data, size, n); });
}

size_t body_bytes(Transfer* t, char* data, size_t len) {
  if (t->scheduler) {
    if (t->stopped_by_handler || t->cancel_asked())
      return 0;  // after a cancel nothing more is read
    if (t->inbox.size() >= INBOX_CAP) {
      t->paused = true;  // libcurl keeps these bytes and offers them again on unpause
      return CURL_WRITEFUNC_PAUSE;
    }
    t->received += len;
    if (t->request->max_body_bytes != 0 && t->received > t->request->max_body_bytes) {
      t->too_large = true;
      return 0;
    }
    t->head_ready = true;
    t->inbox.append(data, len);
    t->wake_fiber();
    return len;
  }
  // On a plain thread the handler runs right here; after a cancel it gets nothing more.
  if (t->cancel_asked() || !t->deliver_head()) return 0;
  t->received += len;
  if (t->request->max_body_bytes != 0 && t->received > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  return t->deliver(std::string_view(data, len)) ? len : 0;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return at_callback_edge(t, size_t{0}, [&] { return body_bytes(t, data, size * n); });
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  return at_callback_edge(t, 1, [&] {
    if (t->cancel_asked()) return 1;
    if (t->stalled_now(dlnow, ulnow)) {
      t->stalled = true;
      return 1;
    }
    return 0;
  });
}

// Opens libcurl's sockets, so that a failure keeps its cause (libcurl only says it could not
// connect, which hides a process out of descriptors), and so that they do not leak into
// child processes.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) {
    t->socket_errno = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Runs before each time libcurl sends the request. libcurl sends it again on its own when a
// reused connection closes without a byte of reply; the server may have acted on the first copy
// (a deduction charged twice), so the second send is refused: the caller sees a connection
// failure and its retry policy decides, counts and logs the next attempt.
int on_prerequest(void* user, char* primary_ip, char*, int primary_port, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->sends == 1) {
    if (primary_ip) std::snprintf(t->peer_address, sizeof t->peer_address, "%s", primary_ip);
    t->peer_port = primary_port;
    return CURL_PREREQFUNC_OK;
  }
  t->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// Removes the URL's query from a libcurl text, in case some message quotes the URL.
std::string scrub(std::string text, std::string_view url) {
  auto q = url.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = url.substr(q);
    for (auto pos = text.find(query); pos != std::string::npos; pos = text.find(query, pos)) {
      text.replace(pos, query.size(), "?...");
      pos += 4;
    }
  }
  return text;
}

std::optional<Peer> peer_of(const Transfer& t) {
  if (t.sends == 0 || !t.peer_address[0]) return std::nullopt;
  return Peer{t.peer_address, static_cast<std::uint16_t>(t.peer_port)};
}

Error make_error(ErrorKind kind, std::string message, const Transfer* t = nullptr) {
  Error e{kind, std::move(message), std::nullopt};
  if (t && t->head_delivered) e.status = t->status;
  // libcurl runs the pre-request hook once the connection is there, just before it sends.
  if (t) e.request_sent = t->sends > 0;
  if (t) e.peer = peer_of(*t);
  return e;
}

// libcurl handles kept between uses with the connections in their caches, at most `cap` of
// them; a handle is only ever used by whoever took it. Worker threads may still give handles back
// while the process exits.
//
// The handles are the process's that made them: their connections' sockets are shared with a
// forked child, and a child that sent on one would read its parent's answers and the parent the
// child's. A child forgets the handles it inherited, without cleaning them up (a cleanup writes
// to the connection, a TLS one its closing alert), and a handle taken in another process never
// comes back to a pool: it is leaked the same way.
class IdleHandles {
 public:
  IdleHandles(std::size_t cap, void (*cleanup)(void*)) : cap_(cap), cleanup_(cleanup) {}

  // An idle handle, or null when there is none.
  void* take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    void* h = idle_.back();
    idle_.pop_back();
    return h;
  }

  // `taken_in`: the process that took or made the handle.
  void give_back(void* h, pid_t taken_in) {
    if (taken_in != ::getpid()) return;
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < cap_) {
        idle_.push_back(h);
        return;
      }
    }
    cleanup_(h);
  }

  // Around a fork: no other thread holds the lock while the process is copied, so the child
  // finds it free; the child drops its copy of the list.
  void before_fork() { mu_.lock(); }
  void after_fork_in_parent() { mu_.unlock(); }
  void after_fork_in_child() {
    new (&idle_) std::vector<void*>();  // the inherited list and its handles are leaked
    mu_.unlock();
  }

 private:
  const std::size_t cap_;
  void (*const cleanup_)(void*);
  std::mutex mu_;
  std::vector<void*> idle_;
};

struct IdlePools {
  // Multi handles between batches. A batch's scheduler takes one (with the connections its last
  // batch left in its cache) and gives it back when it ends, so a run of calls reuses
  // connections without sharing a connection cache between threads at once, which libcurl does
  // not support.
  IdleHandles multis{MAX_IDLE_MULTIS, [](void* m) { curl_multi_cleanup(static_cast<CURLM*>(m)); }};
  // Easy handles between sends on plain threads, each with the connections it keeps. They are
  // the process's, not one Client's: the pipeline makes a Client per call, and a run of calls
  // should not set up a connection (TCP, TLS) per call.
  IdleHandles easies{MAX_IDLE_HANDLES, [](void* c) { curl_easy_cleanup(c); }};
};

IdlePools& idle_pools() {
  static IdlePools* pools = [] {
    static base::NoDestructor<IdlePools> held;
    auto* p = held.get();
    tasks::fork::join(tasks::fork::ForkOrder::HttpHandles,
                      {[] {
                         idle_pools().multis.before_fork();
                         idle_pools().easies.before_fork();
                       },
                       [] {
                         idle_pools().easies.after_fork_in_parent();
                         idle_pools().multis.after_fork_in_parent();
                       },
                       [] {
                         idle_pools().easies.after_fork_in_child();
                         idle_pools().multis.after_fork_in_child();
                       }});
    return p;
  }();
  return *pools;
}

IdleHandles& idle_multis() { return idle_pools().multis; }

CURLM* take_multi() {
  if (void* m = idle_multis().take()) return static_cast<CURLM*>(m);
  CURLM* m = curl_multi_init();
  if (m) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, MULTI_MAX_CONNECTS);
  return m;
}

// The I/O of one scheduler's fibers: one libcurl multi handle that every fiber's transfer joins,
// waited on when no fiber can run.
class MultiReactor final : public veltrane::tasks::Reactor {
 public:
  static std::unique_ptr<MultiReactor> create() {
    CURLM* m = take_multi();
    if (!m) return nullptr;
    return std::unique_ptr<MultiReactor>(new MultiReactor(m));
  }
  ~MultiReactor() override {
    // Every transfer left on its fiber's way out; a multi with one still in it is not reused.
    // One made before a fork is the parent's, whatever happens to it here.
    if (joined_ == 0)
      idle_multis().give_back(multi_, made_in_);
    else if (made_in_ == ::getpid())
      curl_multi_cleanup(multi_);
  }

  CURLM* multi() const { return multi_; }

  CURLMcode join(CURL* c) {
    CURLMcode rc = curl_multi_add_handle(multi_, c);
    if (rc == CURLM_OK) ++joined_;
    return rc;
  }
  void leave(CURL* c) {
    curl_multi_remove_handle(multi_, c);
    --joined_;
  }

  void wait(veltrane::tasks::SteadyTime deadline) override {
    int running = 0;
    curl_multi_perform(multi_, &running);  // starts transfers added since the last round
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    int timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    if (!can_wake_) timeout = std::min(timeout, POLL_WITHOUT_WAKEUP_MS);
    if (timeout > 0) {
      curl_multi_poll(multi_, nullptr, 0, timeout, nullptr);
      curl_multi_perform(multi_, &running);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (!t) continue;
      t->done = true;
      t->done_rc = msg->data.result;
      t->wake_fiber();
    }
  }

  void wake() override { curl_multi_wakeup(multi_); }

 private:
  explicit MultiReactor(CURLM* m) : multi_(m) {
    // A multi without its wake-up socket pair (no descriptor left) still works, polling.
    can_wake_ = curl_multi_wakeup(multi_) == CURLM_OK;
  }
  CURLM* multi_;
  const pid_t made_in_ = ::getpid();
  bool can_wake_ = true;
  std::size_t joined_ = 0;
};

// The calling fiber's reactor, set up on first use.
std::expected<MultiReactor*, Error> fiber_reactor(veltrane::tasks::Scheduler& scheduler) {
  if (auto* r = dynamic_cast<MultiReactor*>(scheduler.reactor())) return r;
  auto made = MultiReactor::create();
  if (!made)
    return std::unexpected(
        make_error(ErrorKind::Build, "could not set up the transfers (out of memory)"));
  MultiReactor* r = made.get();
  scheduler.install_reactor(std::move(made));
  return r;
}

// Runs the transfer inside the calling fiber: it joins the scheduler's multi handle, and the
// fiber parks until bytes, the end or its poll interval come, so other fibers run meanwhile.
// The handler always runs here, on the fiber's stack, never inside libcurl's callbacks.
std::expected<CURLcode, Error> perform_in_fiber(CURL* c, Transfer& t,
                                                veltrane::tasks::Scheduler& scheduler) {
  auto reactor = fiber_reactor(scheduler);
  if (!reactor) return std::unexpected(std::move(reactor.error()));
  t.scheduler = &scheduler;
  t.fiber = scheduler.self();
  curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
  if (auto rc = (*reactor)->join(c); rc != CURLM_OK) {
    t.scheduler = nullptr;
    return std::unexpected(make_error(
        ErrorKind::Build, std::string("could not start the transfer: ") + curl_multi_strerror(rc)));
  }
  // The transfer leaves the multi handle on every way out of this frame (a handler that throws,
  // a fiber unwound with its scheduler): libcurl must never call back into a gone Transfer.
  struct Joined {
    MultiReactor& reactor;
    CURL* c;
    Transfer& t;
    ~Joined() {
      reactor.leave(c);
      t.scheduler = nullptr;
    }
  } joined{**reactor, c, t};
  std::string piece;
  for (;;) {
    // A cancel is looked at before anything more is handed over: after it, nothing that is
    // still arriving reaches the handler.
    if (t.cancel_asked() || t.out_of_memory || t.handler_failure) break;
    if (t.head_ready && !t.head_delivered && !t.deliver_head()) break;
    if (!t.inbox.empty()) {
      piece.clear();
      piece.swap(t.inbox);
      if (!t.deliver(piece)) break;
      continue;
    }
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(c, CURLPAUSE_CONT);  // may hand over held bytes at once
      continue;
    }
    if (t.done || t.stalled) break;
    // The stall limit is judged in the progress callback, where libcurl has just read the
    // socket: here, after other fibers held the thread, the byte counts may be stale.
    scheduler.park(std::chrono::steady_clock::now() + FIBER_POLL);
  }
  return t.done ? t.done_rc : CURLE_OK;
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Build:
      return "request could not be built";
    case ErrorKind::Connect:
      return "connection failed";
    case ErrorKind::Timeout:
      return "timed out";
    case ErrorKind::Body:
      return "reply body failed";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Other:
      return "transport error";
  }
  return "transport error";
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool header_value_ok(std::string_view value) { return !utf8::has_ascii_control_but_tab(value); }

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      codec::append_hex(out, c, codec::HexCase::Upper);
    }
  }
  return out;
}

std::string time_limit_text(std::chrono::milliseconds limit) {
  return "timed out: the transfer did not end within its time limit of " +
         std::to_string(limit.count()) + " ms";
}

namespace {
IdleHandles& idle_easies() { return idle_pools().easies; }

CURL* take_easy() {
  if (void* c = idle_easies().take()) {
    curl_easy_reset(c);  // keeps the connection cache
    return c;
  }
  return curl_easy_init();
}

struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
}  // namespace

namespace {

// A request that cannot be sent as it stands; nothing has been sent.
std::optional<Error> refusal(const Request& req) {
  if (!settings::url_allowed(req.url))
    return make_error(ErrorKind::Build, "URL not allowed: " + veltrane::url::loggable(req.url));
  for (const auto& h : req.headers) {
    if (h.name.empty() || !header_value_ok(h.name) || h.name.find(':') != std::string::npos)
      return make_error(ErrorKind::Build, "invalid header name");
    if (!header_value_ok(h.value))
      return make_error(ErrorKind::Build, "invalid value for header " + h.name);
  }
  return std::nullopt;
}

// What the options of one transfer point to, kept until the transfer has ended.
struct Options {
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListCleanup> headers;
  // The overall limit in force (a test setting may shorten the request's).
  std::chrono::milliseconds overall{0};
};

// Sets the handle up for the request; false when libcurl had no memory for the header list.
bool set_options(CURL* c, const Request& req, Transfer& t, Options& o, bool in_fiber) {
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(o.headers.get(), line.c_str());
    if (!grown) return false;
    (void)o.headers.release();  // the same list, now one longer
    o.headers.reset(grown);
    return true;
  };
  // libcurl drops a header written "name: " with nothing after it; "name;" sends it empty.
  for (const auto& h : req.headers)
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return false;
  bool has_expect = std::any_of(req.headers.begin(), req.headers.end(),
                                [](const Header& h) { return ascii_iequals(h.name, "expect"); });
  if (!has_expect && !add_header("Expect:")) return false;

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, o.errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy from the environment (http_proxy, https_proxy, ALL_PROXY) is for leaving the
  // machine: a loopback peer (the service, a provider of a dev build) is reached directly, never
  // through a proxy that would read its plain-http bearer credentials. An empty proxy turns the
  // environment's off for this transfer alone, so no_proxy keeps its meaning for other hosts.
  if (auto parsed = url::Url::parse(req.url); parsed && url::is_loopback_host(parsed->host()))
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, o.headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prerequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  // Requests to one HTTPS host share a multiplexed connection instead of one each.
  if (in_fiber && req.url.starts_with("https://")) curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  o.overall = settings::transfer_time_limit(req.total_timeout);
  if (o.overall.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.overall.count()));

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    // libcurl reads the body from the request itself while the transfer runs
    static constexpr char EMPTY[] = "";
    const std::size_t size = req.body ? req.body->size() : 0;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body ? req.body->data() : EMPTY);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    }
  }
  return true;
}

// Runs the transfer to its end, in the calling fiber or on this thread, and hands the handler a
// reply that came without body bytes. What the handler threw inside a callback goes on to the
// caller, past libcurl.
std::expected<CURLcode, Error> transfer(CURL* c, Transfer& t,
                                        veltrane::tasks::Scheduler* scheduler) {
  CURLcode rc = CURLE_OK;
  if (scheduler) {
    ASSIGN_OR_RETURN(rc, perform_in_fiber(c, t, *scheduler));
  } else {
    rc = curl_easy_perform(c);
  }
  if (t.handler_failure) std::rethrow_exception(t.handler_failure);
  if (rc == CURLE_OK && !t.head_delivered && !t.stopped_by_handler && !t.cancelled && !t.stalled &&
      !t.out_of_memory)
    t.deliver_head();
  return rc;
}

// libcurl's failure as an error of ours: its class, and a text without the URL's query. A time
// limit that ran out says which one. The cause is said once: libcurl's own account of this
// transfer where it wrote one (it names the host, the address or the limit), else the text of
// its code, which would only say the same in general words before it.
Error transport_error(const Request& req, const Transfer& t, CURLcode rc, const Options& o) {
  std::string text = o.errbuf[0] ? std::string(o.errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  text = scrub(std::move(text), req.url);
  if (rc == CURLE_COULDNT_CONNECT && t.socket_errno != 0)
    text = std::string("could not open a socket: ") + std::strerror(t.socket_errno);
  ErrorKind kind = ErrorKind::Other;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::Timeout;
      // libcurl says the same for the connect limit. Once connected (the request was about to
      // leave) only the overall one is left; while connecting, libcurl holds to the shorter.
      if (o.overall.count() > 0 &&
          (t.sends > 0 || req.connect_timeout.count() == 0 || o.overall <= req.connect_timeout))
        text = time_limit_text(o.overall);
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_GOT_NOTHING:  // the connection closed before a reply head
      kind = ErrorKind::Connect;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = ErrorKind::Build;
      break;
    default:
      kind = t.head_delivered ? ErrorKind::Body : ErrorKind::Other;
      break;
  }
  // Once the request has left, the server may have acted on it, whatever came back (a
  // garbled head reads as an unsupported protocol): a failure of this attempt, never
  // "nothing was sent".
  if (kind == ErrorKind::Build && t.sends > 0)
    kind = t.head_delivered ? ErrorKind::Body : ErrorKind::Other;
  return make_error(kind, std::move(text), &t);
}

// What the ended transfer comes to: the reply status, or why it failed.
std::expected<std::uint16_t, Error> outcome(const Request& req, const Transfer& t, CURLcode rc,
                                            const Options& o) {
  if (t.out_of_memory || rc == CURLE_OUT_OF_MEMORY)
    return std::unexpected(make_error(t.head_delivered ? ErrorKind::Body : ErrorKind::Other,
                                      "out of memory while reading the reply", &t));
  if (t.stopped_by_handler) return t.status;
  if (t.cancelled)
    return std::unexpected(make_error(ErrorKind::Cancelled, "request cancelled", &t));
  if (t.too_large)
    return std::unexpected(
        make_error(ErrorKind::Body,
                   "reply body larger than " + std::to_string(req.max_body_bytes) + " bytes", &t));
  if (t.resend_refused)
    return std::unexpected(
        make_error(ErrorKind::Connect, "connection closed before a reply arrived", &t));
  if (t.stalled)
    return std::unexpected(
        make_error(ErrorKind::Timeout,
                   "no data for " + std::to_string(req.stall_timeout.count()) + " ms", &t));
  if (rc != CURLE_OK) return std::unexpected(transport_error(req, t, rc, o));
  return t.status;
}

}  // namespace

struct Client::Impl {
  std::expected<std::uint16_t, Error> run(const Request& req, const StreamHandler& handler,
                                          std::vector<Header>* headers_out,
                                          std::optional<Peer>* peer_out = nullptr);
};

std::expected<std::uint16_t, Error> Client::Impl::run(const Request& req,
                                                      const StreamHandler& handler,
                                                      std::vector<Header>* headers_out,
                                                      std::optional<Peer>* peer_out) {
  if (auto refused = refusal(req)) return std::unexpected(std::move(*refused));

  // In a fiber the transfer joins its scheduler's multi handle, whose cache keeps the
  // connections; a fresh easy handle leaves the idle ones' connections (which live with each
  // handle) for the threads that reuse them.
  veltrane::tasks::Scheduler* scheduler = veltrane::tasks::Scheduler::current();
  std::unique_ptr<CURL, EasyCleanup> easy(scheduler ? curl_easy_init() : take_easy());
  // Only a pooled handle goes back, so only it needs its process (a system call each time: a
  // batch's requests do without it).
  const pid_t taken_in = scheduler ? 0 : ::getpid();
  if (!easy) return std::unexpected(make_error(ErrorKind::Build, "could not create a transfer"));
  CURL* c = easy.get();

  Transfer t;
  t.request = &req;
  t.handler = &handler;
  t.curl = c;
  Options options;
  if (!set_options(c, req, t, options, scheduler != nullptr))
    return std::unexpected(make_error(ErrorKind::Build, "could not create a transfer"));

  ASSIGN_OR_RETURN(auto rc, transfer(c, t, scheduler));
  auto result = outcome(req, t, rc, options);

  if (headers_out) *headers_out = std::move(t.headers);
  if (peer_out) *peer_out = peer_of(t);
  if (!scheduler) {
    // The error buffer points into this frame; a reused handle must not write to it later.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    // A transfer that broke off took its connection with it (libcurl closes it), so such a
    // handle would keep only descriptors of its own (a run of cancelled or timed-out sends would
    // hold on to one pair each): it is cleaned up instead.
    if (result || result.error().kind == ErrorKind::Build)
      idle_easies().give_back(easy.release(), taken_in);
  }
  return result;
}

Client::Client() : impl_(std::make_unique<Impl>()) { global_init(); }
Client::~Client() = default;

std::expected<Response, Error> Client::send(const Request& request) {
  Response response;
  StreamHandler handler;
  handler.on_data = [&response](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  ASSIGN_OR_RETURN(auto status, impl_->run(request, handler, &response.headers, &response.peer));
  response.status = status;
  return response;
}

std::expected<std::uint16_t, Error> Client::send_streamed(const Request& request,
                                                          const StreamHandler& handler) {
  return impl_->run(request, handler, nullptr);
}

std::shared_ptr<Client> make_client() { return std::make_shared<Client>(); }

}  // namespace veltrane::http
