// The log-sync thread: fetches the ingestion token from the product API, makes it the
// process-wide token and starts the log sink, after which the program's own log records ship
// as rows of logs.clients. It retries with growing waits (500 ms doubling to 30 s) until it
// succeeds, and ends at process exit without delaying it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "mirefold/arrow_sink.h"
#include "quennet/logger.h"
#include "tasks/tasks.h"

namespace veltrane::desktop::log_sync {

inline constexpr std::chrono::milliseconds TOKEN_REQUEST_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds FIRST_RETRY_DELAY{500};
inline constexpr std::chrono::milliseconds LONGEST_RETRY_DELAY{30000};

// The thread body the boot task starts.
void start_mirefold_log_sync(std::string api_base, std::string bearer_key, std::string ingest_url);

// The sink's hook: one MRF line per event, to the console and the file only.
void log_mirefold_event(const mirefold::MirefoldLogSinkEvent& event);

// The log line an event becomes.
struct EventLine {
  quennet::Level level;
  std::string message;
  quennet::ExtraMap extra;
};
EventLine event_line(const mirefold::MirefoldLogSinkEvent& event);

namespace detail {
// The thread body with its clock and cancel signal; true once the sink was started (or one was
// already installed), false when cancelled first.
bool run_log_sync(const std::string& api_base, const std::string& bearer_key,
                  const std::string& ingest_url, tasks::Clock& clock,
                  const tasks::CancelToken& cancel);
// The token of a reply body: a JSON object with exactly one string member "token".
std::optional<std::string> token_from_reply(const std::string& body);
}  // namespace detail

}  // namespace veltrane::desktop::log_sync
