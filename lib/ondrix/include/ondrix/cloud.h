// The product API: one JSON request with the caller's credential, the provider-key cache and
// the billing credits checked once per batch and deducted per billed completion.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/http.h"
#include "jsonread/jsonread.h"
#include "ondrix/types.h"
#include "retry/retry.h"
#include "tasks/tasks.h"

namespace ondrix {
// Every product-API request of this library, and the activity upload, retry with these.
inline constexpr veltrane::retry::RetryConfig PRODUCT_API_RETRY{500, 2.0, 20};
}  // namespace ondrix

namespace ondrix::billing {

struct CloudRequestError {
  enum class Kind : std::uint8_t { Network, Http, Deserialization };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;    // Http
  std::string text;            // Network: description; Http: body; Deserialization: description
  bool build_failure = false;  // a request that can never be sent (bad credential, no base URL)
  // Http: what the refusal's body says, read where the reply is decoded.
  enum class Refusal : std::uint8_t { Unspecified, InsufficientCredits };
  Refusal refusal = Refusal::Unspecified;

  std::string display() const;
  bool retryable() const;
};

template <class T>
using CloudResult = std::expected<T, CloudRequestError>;

class CloudApi {
 public:
  CloudApi(std::string base_url, std::shared_ptr<veltrane::http::Client> client,
           veltrane::tasks::Clock& clock, veltrane::retry::RetryConfig config = PRODUCT_API_RETRY);

  // One attempt: the 2xx reply body, or the failure.
  CloudResult<std::string> make_request(std::string_view method, std::string_view path,
                                        std::string_view token,
                                        const std::optional<std::string>& json_body,
                                        const veltrane::tasks::CancelToken& cancel) const;

  // make_request and decoding inside the retry loop with the product-API parameters (defined
  // beside the operations that use it).
  template <class T>
  CloudResult<T> operation(
      std::string_view method, std::string_view path, std::string_view token,
      const std::optional<std::string>& json_body, const veltrane::tasks::CancelToken& cancel,
      const veltrane::jsonread::Shape& reply_shape,
      const std::function<std::expected<T, std::string>(const Json&)>& decode) const;

  veltrane::tasks::Clock& clock() const { return *clock_; }

 private:
  std::string base_url_;
  std::shared_ptr<veltrane::http::Client> client_;
  veltrane::tasks::Clock* clock_;
  veltrane::retry::RetryConfig config_;
};

// The process-wide client (HTTP_CLIENT) with the product API base of the settings.
CloudApi& cloud_api();

// ---- provider keys ------------------------------------------------------------------------

class KeyCache {
 public:
  explicit KeyCache(std::function<const CloudApi&()> api);
  // A copy of the user's keys, fetched once per credential (one fetch at a time per credential).
  CloudResult<KeysResponse> get(const std::string& user_id,
                                const veltrane::tasks::CancelToken& cancel);
  void clear();

  // Around a fork: the locks are free in the child, which forgets the fetches that threads of
  // its parent had under way (their per-credential locks stay held in the child's copy).
  void before_fork();
  void after_fork(bool in_child);

 private:
  std::function<const CloudApi&()> api_;
  std::shared_mutex cache_mu_;
  std::map<std::string, std::shared_ptr<const KeysResponse>> cache_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<veltrane::tasks::FifoMutex>> fetch_locks_;
};

KeyCache& key_cache();  // KEY_CACHE and FETCH_LOCKS of the process

// ---- credits ------------------------------------------------------------------------------

struct CreditCheckResult {
  enum class Kind : std::uint8_t { Answer, RateLimited, Network, Failed };
  Kind kind = Kind::Answer;
  bool has_credits = false;  // Answer
  std::string text;          // Network, Failed
};

// Filled at most once per batch by whichever request first needs it.
class CreditCell {
 public:
  // The stored result, running the check first when the cell is empty; nullopt when cancelled.
  std::optional<CreditCheckResult> get(const CloudApi& api, const std::string& user_id,
                                       const veltrane::tasks::CancelToken& cancel);

 private:
  veltrane::tasks::FifoMutex lock_;
  std::mutex value_mu_;
  std::optional<CreditCheckResult> value_;
};

}  // namespace ondrix::billing
