// The upload of one batch of activity records to the product API: the JSON forms, the gzip parts,
// the multipart request and its retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "ondrix/activity.h"
#include "quennet/block_pool.h"
#include "retry/retry.h"
#include "tasks/tasks.h"

namespace ondrix::activity {

// The sink's bearer token, shared by the sink and its worker. Uploads copy it once per batch.
class TokenCell {
 public:
  std::string get() const {
    std::shared_lock lock(mu_);
    return text_;
  }
  void set(std::string text) {
    std::unique_lock lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::shared_mutex mu_;
  std::string text_;
};

// The failure of one upload attempt; it displays as `message`.
struct ActivityStreamError {
  std::string message;
  std::optional<std::uint16_t> status_code;
  bool network = false;  // sent, but no HTTP reply at all (a request never built is not)
  bool retryable() const;
};

struct UploadConfig {
  std::string api_base;  // no trailing slash
  std::shared_ptr<veltrane::http::Client> client;
  veltrane::tasks::Clock* clock = nullptr;  // the retry waits
  veltrane::retry::RetryConfig retry{500, 2.0, 20};
  // A server that takes the request and never answers would otherwise hold the single upload
  // worker, and every later batch, until the transport gives up.
  std::chrono::milliseconds request_timeout{60000};
};

// A record as the upload worker holds it: its metadata already written as compact JSON text when
// it was submitted, the text the row was cut from. The text is made on the submitting thread and
// freed on the worker's, so it lives in a recycled block.
struct QueuedActivity {
  AgentActivity record;  // its metadata is left out once `metadata_json` is set
  std::optional<quennet::ingest::PooledText> metadata_json;
};

// Writes the record's metadata into `metadata_json` and drops the tree.
QueuedActivity queued(AgentActivity a);

// The upload summary of a record (no metadata, artifacts reduced to id, type and description).
std::string summary_json(const AgentActivity& a);
// The record's full JSON form, the content of its gzip part.
std::string record_json(const AgentActivity& a);
std::string record_json(const QueuedActivity& q);
// One gzip member (deflate level 6, no name, mtime 0) of the record's full JSON form.
std::expected<std::string, std::string> compress_activity(const AgentActivity& a);

// The ids as the success line writes them: ["a", "b"].
std::string id_list(std::span<const AgentActivity> batch);

// A multipart/form-data body. A part name with a control character is refused; quotes and
// backslashes in it are escaped.
struct FormPart {
  std::string name;
  std::string content_type;
  std::string_view content;
};
struct Form {
  std::string content_type;  // multipart/form-data; boundary=...
  std::string body;
};
std::expected<Form, std::string> build_form(std::span<const FormPart> parts);

// Uploads the batch with retries and logs the outcome; never reports a failure to its caller.
void send_batch(std::span<const QueuedActivity> batch, const UploadConfig& config,
                const TokenCell& jwt);
void send_batch(std::span<const AgentActivity> batch, const UploadConfig& config,
                const TokenCell& jwt);

}  // namespace ondrix::activity
