#include "activity/service.h"

#include <cmath>

#include "activity/sink.h"

namespace ondrix::activity {
namespace {

// The record's flags from the top level of its metadata, however that is held.
void take_flags(AgentActivity& a, const MetadataSource& metadata) {
  const MetadataSource::Node root = metadata.root();
  if (metadata.kind(root) != MetadataSource::Kind::Object) return;
  if (auto n = metadata.member(root, "is_error")) {
    if (Json v = metadata.to_json(n); v.is_boolean()) a.data.is_error = v.get<bool>();
  }
  if (auto n = metadata.member(root, "error_type")) {
    if (Json v = metadata.to_json(n); v.is_string()) a.data.error_type = v.get<std::string>();
  }
  if (auto n = metadata.member(root, "artifacts")) a.artifacts = metadata.to_json(n);
}

}  // namespace

std::expected<AgentActivity, Refusal> service_record(ServiceReport report) {
  // The sink, and its worker on the task runtime, exist from the first report on, whatever
  // thread makes it and whether or not the report is taken.
  upload_sink();
  // Every time is taken: the row converts it with saturation (NaN to 0), and the duration comes
  // from the same rounding. The row's credits column cannot be empty: such a row would take its
  // whole batch down.
  if (!std::isfinite(report.credits))
    return std::unexpected(Refusal{"credits", "must be a finite number"});
  AgentActivity a = std::move(report.record);
  ActivityData& d = a.data;
  d.started_at = report.started_at;
  d.completed_at = report.completed_at;
  d.credits = report.credits;
  const std::int64_t ns = report.duration_ns
                              ? *report.duration_ns
                              : saturating_round((report.completed_at - report.started_at) * 1e9);
  d.duration_ns = ns > 0 ? ns : 0;
  d.agent_driver = d.activity_type;
  return a;
}

void submit_service_activity(AgentActivity record, MetadataText& text,
                             const MetadataSource& source) {
  take_flags(record, source);
  upload_sink().submit_written(std::move(record), &text, &source);
}

void submit_service_activity(AgentActivity record, Json metadata) {
  take_flags(record, JsonSource(metadata));
  record.data.metadata = std::move(metadata);
  upload_sink().submit(std::move(record));
}

}  // namespace ondrix::activity
