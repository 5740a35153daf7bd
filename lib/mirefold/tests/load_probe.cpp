// Drives the process-wide log sink through the logging library against an ingestion endpoint,
// for the end-to-end tests under tests/ingest. Prints one JSON line of figures, then exits
// normally, so the exit drain sends what is left.
//
//   mirefold_load_probe --url U --token T [--threads N] [--records M] [--pace] [--odd]
//
// --pace waits while the sink's queue is nearly full, so a fast producer cannot outrun the
// upload and every record must arrive; without it producers never wait and the sink drops.
// --odd logs a few records whose extras do not fit the table's columns.
// --exit-now exits right after the figures, leaving what is queued to the exit drain.
// --wait-sent waits until every record has been accepted by the endpoint (or the sink stopped or
// reported a loss), so a slow endpoint is not cut short by the one-second exit bound, then prints
// a second line: the rows the sink counted as sent and its failed dispatches.
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "corvith/registry.h"
#include "mirefold/arrow_sink.h"
#include "mirefold/auth_token.h"
#include "mirefold/ingest.h"
#include "quennet/logger.h"

using namespace veltrane;

namespace {

constexpr quennet::LogTargets TO_SINK{true, false, false};

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string arg(int argc, char** argv, const std::string& name, std::string fallback = "") {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

// What the sink's hook counts. Outside main: the sink thread still reports while the exit drain
// runs, after main's frame is gone.
std::atomic<std::uint64_t> events{0};
std::atomic<std::uint64_t> failed_dispatches{0};
// Set by any event that costs rows for good; a paced run that sees one stops waiting for them.
std::atomic<bool> rows_lost{false};

bool flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == name) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string url = arg(argc, argv, "--url");
  const int threads = std::stoi(arg(argc, argv, "--threads", "8"));
  const long records = std::stol(arg(argc, argv, "--records", "100000"));
  const bool pace = flag(argc, argv, "--pace");
  // The records go to the sink alone; the sink's own lines go to the log file when the test
  // names a log folder (VELTRANE_LOG_DIR), so it can read what the sink reported.
  quennet::set_write_policy({{}, false, true});
  quennet::set_client_fields({{"machine_id", "probe-machine"}, {"version", "0.1.624"}});
  if (!mirefold::auth_token::set_auth_token_inner(arg(argc, argv, "--token"))) return 2;

  auto schema = corvith::table_schema(corvith::LOGS_CLIENTS_TABLE).value();
  auto ingest =
      mirefold::MirefoldIngest::new_fixed_schema({url, 30000, 600000, 3}, "logs.clients", schema);
  if (!ingest) {
    std::cerr << ingest.error().display() << "\n";
    return 2;
  }
  mirefold::ArrowSinkSettings settings;
  settings.name = "log";
  settings.hook =
      std::make_shared<const std::function<void(const mirefold::MirefoldLogSinkEvent&)>>(
          [](const mirefold::MirefoldLogSinkEvent& e) {
            using Kind = mirefold::MirefoldLogSinkEvent::Kind;
            events.fetch_add(1);
            if (e.kind == Kind::DispatchFailed) failed_dispatches.fetch_add(1);
            const bool resent = e.kind == Kind::DispatchFailed && !e.retry &&
                                e.issue.kind == mirefold::SinkIssue::Kind::Other;
            if (e.kind != Kind::QueueDropped && e.kind != Kind::ChannelClosed && !resent) {
              rows_lost.store(true);
            }
          });
  if (!mirefold::start_arrow_sink(mirefold::MirefoldRuntime::create().value(),
                                  mirefold::arrow_link::fixed_schema_source(schema),
                                  mirefold::arrow_link::arrow_dispatch(*ingest, "logs.clients"),
                                  settings)) {
    return 2;
  }
  auto handle = *mirefold::detail::log_sink_handle();

  if (flag(argc, argv, "--odd")) {
    quennet::write_log("PRB", quennet::Level::Warn, "probe.cpp", 1, "odd extras",
                       {{"status", "not a number"},
                        {"latency_ms", {{"nested", true}}},
                        {"line", "ignored: the row's own line wins"},
                        {"error_message", std::string("bad \xff byte")}},
                       TO_SINK);
    quennet::write_log("PRB", quennet::Level::Trace, "probe.cpp", 2, "trace is not shipped", {},
                       TO_SINK);
    quennet::write_log("PRB", quennet::Level::Info, "probe.cpp", 3, "after the odd one",
                       {{"status", 201}}, TO_SINK);
  }

  const long rss_before = rss_kb();
  std::atomic<std::size_t> max_queued{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (long i = 0; i < records; ++i) {
        if (pace) {
          while (handle.queued() + 64 > settings.queue_capacity && handle.active())
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        quennet::write_log("PRB", quennet::Level::Info, "lib/mirefold/tests/load_probe.cpp", 99,
                           "record {i} of thread {thread}",
                           {{"i", i}, {"thread", t}, {"status", 200}, {"path", "/probe"}}, TO_SINK);
        if ((i & 1023) == 0) {
          std::size_t q = handle.queued(), m = max_queued.load();
          while (q > m && !max_queued.compare_exchange_weak(m, q)) {
          }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = rss_kb();
  std::cout << nlohmann::json{{"elapsed_s", elapsed},
                              {"dropped", handle.queue_dropped()},
                              {"events", events.load()},
                              {"active", handle.active()},
                              {"max_queued", max_queued.load()},
                              {"rss_before_kb", rss_before},
                              {"rss_after_kb", rss_after}}
                   .dump()
            << std::endl;
  if (flag(argc, argv, "--exit-now")) return 0;
  if (flag(argc, argv, "--wait-sent")) {
    const auto total = static_cast<std::uint64_t>(threads) * static_cast<std::uint64_t>(records);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(900);
    // Every record is either accepted, refused at the queue, or reported lost through the hook.
    while (handle.active() && !rows_lost.load() &&
           handle.rows_sent() + handle.queue_dropped() < total &&
           std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::cout << nlohmann::json{{"rows_sent", handle.rows_sent()},
                                {"failed_dispatches", failed_dispatches.load()},
                                {"events", events.load()}}
                     .dump()
              << std::endl;
    return 0;
  }
  // Let the task take what is queued; the exit drain sends the last batch.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (handle.active() && handle.queued() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}
