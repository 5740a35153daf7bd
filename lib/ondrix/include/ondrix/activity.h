// What the pipeline needs of activity recording: the process-wide sink with its bearer token
// and activity ids. The sink here records nothing yet; the uploader plugs in behind the same
// interface.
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
};

class ActivitySink {
 public:
  virtual ~ActivitySink() = default;
  virtual void update_jwt(std::string token) = 0;
  virtual void submit(AgentActivity activity) = 0;
};

// The process-wide sink (ACTIVITY_SINK), created on first use.
ActivitySink& activity_sink();

// Base58 of a random version-4 UUID.
std::string generate_activity_id();

inline ActivityData to_activity_data(AgentActivity a) { return std::move(a.data); }

}  // namespace ondrix::activity
