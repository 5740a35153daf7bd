// The service's own activities: what the service reports of a step it ran, checked and made into
// a record, then queued on the process-wide upload sink without waiting. The Python binding only
// reads the arguments; every rule about the record lives here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "activity/stream.h"
#include "ondrix/activity.h"

namespace ondrix::activity {

// What the service reports, as the binding read it: `record` carries the ids and the optional
// texts; its times, duration, credits and agent driver are filled in from the rest.
struct ServiceReport {
  AgentActivity record;
  double started_at = 0.0;
  double completed_at = 0.0;
  double credits = 0.0;
  std::optional<std::int64_t> duration_ns;  // none: taken from the two times
};

// Why a report is refused: the argument at fault and what it must be ("must be ...").
struct Refusal {
  std::string_view argument;
  std::string_view must;
};

// The record of a report: any times (negative, NaN and huge ones are converted where the record
// is written, with saturation; the duration from their difference, 0 at or below 0) and finite
// credits, else the refusal naming the argument at fault.
std::expected<AgentActivity, Refusal> service_record(ServiceReport report);

// Queues the record with its metadata, from which `is_error` (a boolean), `error_type` (a text)
// and `artifacts` (any value) are taken: written by the caller (`text`, read back through
// `source`), or as a tree.
void submit_service_activity(AgentActivity record, MetadataText& text,
                             const MetadataSource& source);
void submit_service_activity(AgentActivity record, Json metadata);

}  // namespace ondrix::activity
