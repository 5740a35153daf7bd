// Activity recording as the rest of the library sees it: the record, the process-wide sink that
// uploads each record to the product API and streams it as a row of `agent.activities`, and
// activity ids.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ondrix/types.h"

namespace ondrix::activity {

struct AgentActivity {
  ActivityData data;  // the fields the summary carries
  std::optional<std::string> chat_id;
  std::optional<std::string> message_id;
  std::optional<std::string> tool_name;
  std::optional<Json> artifacts;  // expected to be an array of objects
};

class WrittenMetadata;

// Both calls may come from any thread and return without waiting for the network.
class ActivitySink {
 public:
  virtual ~ActivitySink() = default;
  // Replaces the bearer token of later uploads; an upload under way keeps the token it copied.
  virtual void update_jwt(std::string token) = 0;
  // Queues the record for upload and hands its row to the activity stream; never blocks and
  // reports nothing (a full queue drops the record after a warning).
  virtual void submit(AgentActivity activity) = 0;
  // The same for a record whose metadata was written where it was made (`activity.data.metadata`
  // unset). A sink that takes no written metadata gets it back as the record's tree.
  virtual void submit(AgentActivity activity, WrittenMetadata&& metadata);
};

// The process-wide sink (ACTIVITY_SINK), created on first use from any thread; its upload
// worker runs on the task runtime.
ActivitySink& activity_sink();

// Base58 of a random version-4 UUID.
std::string generate_activity_id();

inline ActivityData to_activity_data(AgentActivity a) { return std::move(a.data); }

}  // namespace ondrix::activity
