// The dialog plug-in (message, ask, confirm, open, save) and the opener (open_url, open_path).
// Paths the user picks in an open or save dialog join the page's path scope: picking a file is
// how a person grants the page that file.
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "../app_state.h"
#include "base/no_destructor.h"
#include "base/try.h"
#include "desktop/config.h"
#include "desktop_core/log.h"
#include "plugins.h"
#include "procenv/procenv.h"
#include "settings/settings.h"
#include "tasks/thread_start.h"
#include "url/url.h"

namespace veltrane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = webview::DialogRequest::Kind;

constexpr std::string_view DIALOG_ANSWER_OVERRIDE = "TEST_DIALOG_ANSWER";
// As a scripted answer this text means the dialog was closed without agreeing; other non-empty
// text agrees.
constexpr std::string_view DISMISSED = "cancel";
// Shared by the command's registration and open_followed_link, so that a followed link is checked
// under the same command name as a call from the page.
constexpr std::string_view OPEN_URL = "plugin:opener|open_url";

// Only the message is required. Titles and labels of a wrong type are not refused here;
// optional_text treats them as absent.
std::expected<void, std::string> decode_message(const json& args, std::string_view command) {
  TRY(text_arg(args, command, "message"));
  return {};
}

// request_of reads the name and extensions of each filter directly, so an open or save call with
// filters of another shape has to be refused here. Absent or null filters are fine and mean none.
std::expected<void, std::string> decode_chooser(const json& args, std::string_view command) {
  if (auto f = args.find("filters"); f != args.end() && !f->is_null()) {
    bool ok = f->is_array();
    // Once false, ok stays false. A value that is not a list is replaced by an empty one, so the
    // loop is skipped and the error below is returned.
    for (const auto& filter : ok ? *f : json::array()) {
      // The object test must come first, since value() throws on anything that is not an object.
      ok = ok && filter.is_object() && filter.value("name", json()).is_string() &&
           filter.value("extensions", json()).is_array();
      if (ok)
        for (const auto& e : filter["extensions"]) ok = ok && e.is_string();
    }
    if (!ok)
      return std::unexpected(
          bad_arg(command, "filters", "expected a list of {name, extensions} objects"));
  }
  return {};
}

webview::DialogRequest request_of(const json& a, Kind kind) {
  webview::DialogRequest r;
  r.kind = kind;
  r.title = optional_text(a, "title").value_or("");
  r.message = optional_text(a, "message").value_or("");
  r.level = optional_text(a, "kind").value_or("info");
  // okLabel wins over yesLabel: {"yesLabel": "Keep"} gives "Keep", and with a text okLabel beside
  // it yesLabel is ignored. The cancel label works the same way.
  r.ok_label = optional_text(a, "okLabel")
                   .or_else([&] { return optional_text(a, "yesLabel"); })
                   .value_or("");
  r.cancel_label = optional_text(a, "cancelLabel")
                       .or_else([&] { return optional_text(a, "noLabel"); })
                       .value_or("");
  r.directory = flag(a, "directory");
  r.multiple = flag(a, "multiple");
  r.default_path = optional_text(a, "defaultPath").value_or("");
  if (auto f = a.find("filters"); f != a.end() && f->is_array())
    for (const auto& filter : *f)
      r.filters.emplace_back(filter["name"].get<std::string>(),
                             filter["extensions"].get<std::vector<std::string>>());
  return r;
}

// Test builds can answer every dialog with a given text (no person answers under a virtual
// display); production builds never read it.
std::optional<webview::DialogAnswer> scripted_answer() {
  std::string given = settings::test_override(DIALOG_ANSWER_OVERRIDE);
  if (given.empty()) return std::nullopt;
  webview::DialogAnswer a;
  if (given == DISMISSED) return a;
  // Each non-empty line becomes one picked path, so "/tmp/a\n/tmp/b" picks two. For the message
  // kinds the paths go unused and only the agreement counts.
  a.agreed = true;
  std::istringstream lines(given);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) a.paths.push_back(line);
  return a;
}

// The single end of both scripted and real dialogs. Message kinds resolve to a boolean; choosers
// resolve to a path, a list or null. Dismissing a chooser is a normal result, not a rejection.
void answer_dialog(AppState& state, const webview::ReplyPtr& reply, const webview::DialogRequest& r,
                   const webview::DialogAnswer& a) {
  if (r.kind != Kind::Open && r.kind != Kind::Save) {
    reply->resolve(a.agreed);
    return;
  }
  if (!a.agreed || a.paths.empty()) {
    reply->resolve(nullptr);
    return;
  }
  auto& scope = page_path_scope(state);
  // Granted before the reply goes out, so the page can use a path as soon as it learns of it.
  for (const auto& p : a.paths) scope.grant(p);
  // With multiple set the page gets a list even for one path; otherwise it gets a single text.
  if (r.kind == Kind::Open && r.multiple)
    reply->resolve(a.paths);
  else
    reply->resolve(a.paths.front());
}

// Builds the handler for one kind, so the five dialog commands share this body.
CommandBody dialog(Kind kind) {
  return [kind](CommandCall& call) {
    auto request = request_of(call.args, kind);
    if (auto scripted = scripted_answer()) {
      answer_dialog(call.state, call.reply, request, *scripted);
      return;
    }
    webview::Application* web = call.state.app->web();
    if (!web) {
      call.reply->reject(std::string("no window to show a dialog over"));
      return;
    }
    // The callback holds copies of the reply and request and nothing that refers to `call`, so it
    // may run after this handler has returned. The state is held by pointer and must outlive the
    // dialog.
    AppState* state = &call.state;
    web->show_dialog("main", request,
                     [state, reply = call.reply, request](webview::DialogAnswer a) {
                       answer_dialog(*state, reply, request, a);
                     });
  };
}

// The programs the opener runs at once; opens past that wait in a short queue, and past that are
// refused. A page that opened 2,000 addresses at once had 2,000 programs started, each with a
// thread of the program waiting for it.
constexpr std::size_t MAX_RUNNING_OPENS = 8;
// With 8 running and 64 waiting, the next open is refused.
constexpr std::size_t MAX_WAITING_OPENS = 64;

using OpenDone = std::function<void(std::expected<void, std::string>)>;

// Starts the programs that open an address or folder, a bounded number at a time, and reaps them
// on one thread of its own, which starts the waiting ones as running ones end.
class Opener {
 public:
  static Opener& get() {
    // Its thread runs until the process ends.
    static base::NoDestructor<Opener> opener;
    return *opener;
  }

  // `done` learns whether the program started: at once, or once an earlier one has ended.
  void open(std::string program, std::string target, OpenDone done) {
    // Every path that calls `done` here releases mu_ first, so a callback may call open again
    // without deadlock. A queued request returns without an answer; reap gives it later.
    std::unique_lock lock(mu_);
    // Comes before any start, so that no child is left without a thread to collect it.
    if (auto ready = start_reaper(); !ready) {
      lock.unlock();
      return done(std::unexpected("failed to run " + program + ": " + ready.error()));
    }
    // A free slot means nobody is waiting: reap removes ended programs and refills from the queue
    // under one hold of mu_. So a new request does not overtake queued ones.
    if (running_.size() < MAX_RUNNING_OPENS) {
      auto started = start(program, target);
      lock.unlock();
      return done(std::move(started));
    }
    if (waiting_.size() < MAX_WAITING_OPENS) {
      waiting_.push_back({std::move(program), std::move(target), std::move(done)});
      return;
    }
    lock.unlock();
    done(std::unexpected("too many programs are being opened at once (" +
                         std::to_string(MAX_RUNNING_OPENS) + " running, " +
                         std::to_string(MAX_WAITING_OPENS) +
                         " waiting); try again once earlier ones have ended"));
  }

 private:
  // One started child. The entry owns the pidfd, which reap closes when it drops the entry.
  struct Running {
    pid_t pid;
    int pidfd;  // -1 where the system gives none: then the child is looked at now and then
  };
  struct Waiting {
    std::string program, target;
    OpenDone done;
  };

  // With mu_ held.
  std::expected<void, std::string> start_reaper() {
    // Set only after the thread has started, so a failed attempt is tried again at the next open,
    // reusing the eventfd if that was already made.
    if (reaping_) return {};
    // Must exist before the thread, which polls it without holding mu_; it does not change after
    // that. It is non-blocking because reap reads it every round, signalled or not.
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return std::unexpected(std::string(std::strerror(errno)));
    try {
      tasks::start_thread("opener-reaper", [this] { reap(); });
    } catch (const std::exception& e) {
      return std::unexpected(std::string("no thread can be started to wait for it (") + e.what() +
                             ")");
    }
    reaping_ = true;
    return {};
  }

  // With mu_ held: the program started with the given argument, not waited for.
  std::expected<void, std::string> start(const std::string& program, const std::string& target) {
    std::vector<std::string> env = procenv::snapshot();
    std::vector<char*> envp;
    // These pointers lead into the strings of env, which must stay unchanged until the spawn has
    // returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program, arg = target;
    // The target is passed as one argument with no shell between, so spaces and special characters
    // in it are not interpreted.
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // Searches PATH for the program. The error comes back as the return value and not in errno.
    int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, envp.data());
    if (rc != 0) return std::unexpected("failed to run " + program + ": " + std::strerror(rc));
    // The child cannot be collected between these two calls, since reap needs mu_ to wait for it;
    // the pid therefore still means this child.
    running_.push_back({pid, ::pidfd_open(pid, 0)});
    // Wakes reap, which may be asleep on a list of descriptors made before this child existed. An
    // eventfd takes exactly eight bytes. When reap itself calls start, the write only makes its
    // next poll return at once.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return {};
  }

  // Each round sleeps until a child ends or a new one is started, collects the ended ones, fills
  // the free slots from the queue and then gives the answers.
  void reap() {
    for (;;) {
      // Rebuilt each round from running_ under the lock, then polled without it, so that open is
      // not held up while this thread sleeps.
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      bool unwatched = false;
      {
        std::lock_guard lock(mu_);
        for (const auto& r : running_) {
          if (r.pidfd >= 0) fds.push_back({r.pidfd, POLLIN, 0});
          unwatched = unwatched || r.pidfd < 0;
        }
      }
      // A pidfd becomes readable when its process ends, so the wait can be endless. If one child
      // has no pidfd, the poll gives up after 100 ms and the pass below looks at all of them. An
      // interrupted poll just makes an extra pass.
      if (::poll(fds.data(), fds.size(), unwatched ? 100 : -1) < 0 && errno != EINTR)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // short of memory: later
      // Reading resets the counter; left set, it would make every later poll return at once. A
      // start after this read sets it again, so no wake-up is lost.
      std::uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
      std::vector<std::pair<OpenDone, std::expected<void, std::string>>> answers;
      {
        std::lock_guard lock(mu_);
        std::erase_if(running_, [](const Running& r) {
          int status = 0;
          // Zero means still running. A collected child and an error both drop the entry, as there
          // is nothing left to wait for. The exit status is not passed on: `done` is told only
          // about the start.
          if (::waitpid(r.pid, &status, WNOHANG) == 0) return false;
          if (r.pidfd >= 0) ::close(r.pidfd);
          return true;
        });
        // Oldest first. A start that fails adds nothing to running_, so the loop goes on to the
        // next request and the slot is not wasted.
        while (running_.size() < MAX_RUNNING_OPENS && !waiting_.empty()) {
          Waiting next = std::move(waiting_.front());
          waiting_.pop_front();
          answers.emplace_back(std::move(next.done), start(next.program, next.target));
        }
      }
      // Called only after mu_ is released, for the same reason as in open.
      for (auto& [done, started] : answers) done(std::move(started));
    }
  }

  // Guards running_, waiting_ and reaping_.
  std::mutex mu_;
  std::vector<Running> running_;
  std::deque<Waiting> waiting_;
  int wake_ = -1;
  bool reaping_ = false;
};

// Checks the type only; open_with_allowed judges the name. Null counts as absent, which leads to
// xdg-open.
std::expected<void, std::string> decode_with(const json& args, std::string_view command) {
  if (auto w = args.find("with"); w != args.end() && !w->is_null() && !w->is_string())
    return std::unexpected(bad_arg(command, "with", "expected a string"));
  return {};
}

// The programs the page may name to open a URL or folder with: browsers and file managers. Any
// other name would let the page run an installed program of its choice on a download.
constexpr std::array<std::string_view, 14> OPEN_WITH = {"xdg-open",
                                                        "firefox",
                                                        "firefox-esr",
                                                        "chromium",
                                                        "chromium-browser",
                                                        "google-chrome",
                                                        "google-chrome-stable",
                                                        "brave-browser",
                                                        "microsoft-edge",
                                                        "epiphany",
                                                        "nautilus",
                                                        "dolphin",
                                                        "thunar",
                                                        "nemo"};

// The whole name must match, so "firefox" passes while "/usr/bin/firefox" and an empty text do
// not.
bool open_with_allowed(const json& args) {
  auto w = optional_text(args, "with");
  return !w || std::find(OPEN_WITH.begin(), OPEN_WITH.end(), *w) != OPEN_WITH.end();
}

// The handlers read this key as text with no check of their own, so the type has to be settled
// here.
std::expected<void, std::string> decode_open(const json& args, std::string_view command,
                                             std::string_view key) {
  TRY(text_arg(args, command, key));
  return decode_with(args, command);
}

std::string with_suffix(const json& args) {
  auto w = optional_text(args, "with");
  return w ? " with " + webview::quoted_name(*w) : "";
}

// The reply is resolved once the program has started, not when it ends. It is copied into the
// callback, which for a queued request runs later on the reaper's thread.
void open_with_system(CommandCall& call, const std::string& target) {
  Opener::get().open(optional_text(call.args, "with").value_or("xdg-open"), target,
                     [reply = call.reply](std::expected<void, std::string> started) {
                       if (started)
                         reply->resolve(nullptr);
                       else
                         reply->reject(started.error());
                     });
}

// The address open_url admits under a grant, normalised as it is sent; nothing when it does not.
std::optional<webview::NormalUrl> opener_admits(const webview::AccessGrant& grant,
                                                const std::string& url) {
  // A grant without a command scope admits no address.
  return grant.command_scope ? webview::url_in_scope(*grant.command_scope, url) : std::nullopt;
}

void open_url(CommandCall& call) {
  const std::string& given = call.args.at("url").get_ref<const std::string&>();
  auto url = opener_admits(call.grant, given);
  if (!url || !open_with_allowed(call.args)) {
    call.reply->reject("Not allowed to open url " + webview::quoted_name(given) +
                       with_suffix(call.args));
    return;
  }
  // Passes on the normalised form that was matched against the scope, not the text the page gave,
  // so the address checked is the address opened.
  open_with_system(call, url->text());
}

// The scope's paths with their variable replaced; a path is admitted when it is one of them.
bool path_admitted(const webview::Scope& scope, const fs::path& resolved) {
  auto matches = [&](const json& entry) {
    auto p = entry.find("path");
    if (p == entry.end() || !p->is_string()) return false;
    std::string text = p->get<std::string>();
    if (text.starts_with("$DOWNLOAD")) {
      auto dir = webview::user_download_dir();
      if (!dir) return false;
      // The variable is 9 characters long: with /home/u/Downloads, "$DOWNLOAD/x" becomes
      // "/home/u/Downloads/x".
      text = dir->string() + text.substr(9);
    }
    auto want = webview::resolve_path(text);
    // Both sides are resolved before they are compared, and they must be equal: an entry for a
    // folder does not admit what lies inside it.
    return want && *want == resolved;
  };
  // Denied entries are looked at first, so they win over allowed ones. A path that matches neither
  // is refused.
  for (const auto& d : scope.deny)
    if (matches(d)) return false;
  for (const auto& a : scope.allow)
    if (matches(a)) return true;
  return false;
}

void open_path(CommandCall& call) {
  const std::string& given = call.args.at("path").get_ref<const std::string&>();
  auto resolved = webview::resolve_path(given);
  // The order matters: the scope and the resolved path are dereferenced only after both are known
  // to be present.
  if (!call.grant.command_scope || !resolved || !open_with_allowed(call.args) ||
      !path_admitted(*call.grant.command_scope, *resolved)) {
    call.reply->reject("Not allowed to open path " + webview::quoted_name(given) +
                       with_suffix(call.args));
    return;
  }
  open_with_system(call, resolved->string());
}

}  // namespace

// Opens a link under the same grant check as the page's own open_url. True means the link was
// admitted and handed to the opener, not that a browser started: a failed start is only logged, in
// the form loggable() gives.
bool open_followed_link(const webview::AccessAuthority& access, std::string_view window,
                        const std::string& url) {
  auto grant = access.check(OPEN_URL, {window, {}, true, {}});
  auto admitted = grant ? opener_admits(*grant, url) : std::nullopt;
  if (!admitted) return false;
  Opener::get().open(
      "xdg-open", admitted->text(),
      [shown = veltrane::url::loggable(url)](std::expected<void, std::string> opened) {
        if (!opened)
          dsk_log(quennet::Level::Error,
                  "Failed to open " + shown + " in the browser: " + opened.error());
      });
  return true;
}

// The message kinds go with the decoder that requires a message, the choosers with the one that
// checks filters.
void register_dialog_commands(CommandTable& table) {
  using enum CommandMode;
  table.add({"plugin:dialog|message", Sync, decode_message, dialog(Kind::Message)});
  table.add({"plugin:dialog|ask", Sync, decode_message, dialog(Kind::Ask)});
  table.add({"plugin:dialog|confirm", Sync, decode_message, dialog(Kind::Confirm)});
  table.add({"plugin:dialog|open", Sync, decode_chooser, dialog(Kind::Open)});
  table.add({"plugin:dialog|save", Sync, decode_chooser, dialog(Kind::Save)});
}

// Each body must be registered with the decoder for the key it reads, "url" or "path".
void register_opener_commands(CommandTable& table) {
  using enum CommandMode;
  table.add({std::string(OPEN_URL), Async,
             [](const json& a, std::string_view c) { return decode_open(a, c, "url"); }, open_url});
  table.add({"plugin:opener|open_path", Async,
             [](const json& a, std::string_view c) { return decode_open(a, c, "path"); },
             open_path});
}

}  // namespace veltrane::desktop
