#include <cstdlib>

#include "ondrix/driver.h"
#include "settings/settings.h"
#include "utf8/utf8.h"

namespace ondrix {

SamplingParams driver_policy::SamplingPlan::params() const {
  SamplingParams p;
  p.top_p = top_p;
  if (!stop.empty()) p.stop = std::vector<std::string>(stop.begin(), stop.end());
  p.temperature = temperature;
  p.max_tokens = max_tokens;
  p.prompt_cache = prompt_cache;
  return p;
}

namespace drivers::types {

SystemBlock SystemBlock::make(std::string text, bool cache, std::optional<std::string> ttl) {
  SystemBlock b;
  b.text = std::move(text);
  if (cache) b.cache_control = CacheControl{"ephemeral", std::move(ttl)};
  return b;
}

nlohmann::ordered_json SystemBlock::to_json() const {
  nlohmann::ordered_json j;
  j["type"] = type;
  j["text"] = text;
  if (cache_control) {
    nlohmann::ordered_json c;
    c["type"] = cache_control->type;
    if (cache_control->ttl) c["ttl"] = *cache_control->ttl;
    j["cache_control"] = std::move(c);
  }
  return j;
}

std::vector<ProviderMessage> build_conversation(const LlmArgs& args, std::string prompt) {
  std::vector<ProviderMessage> out;
  if (args.compiled_history) {
    for (const auto& m : *args.compiled_history) {
      std::string role(role_name(m.role));
      for (auto& ch : role) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const std::string* text = m.content_text();
      out.push_back({std::move(role), text ? *text : std::string()});
    }
  }
  out.push_back({"user", std::move(prompt)});
  return out;
}

nlohmann::ordered_json messages_json(const std::vector<ProviderMessage>& messages) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& m : messages) {
    nlohmann::ordered_json o;
    o["role"] = m.role;
    o["content"] = m.content;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::vector<std::string> SseLineReader::feed(std::string_view piece) {
  std::vector<std::string> out;
  buffer_.append(piece);
  std::size_t start = 0;
  for (auto nl = buffer_.find('\n', start); nl != std::string::npos;
       nl = buffer_.find('\n', start)) {
    std::string_view line(buffer_.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    take_line(line, out);
    start = nl + 1;
  }
  buffer_.erase(0, start);
  return out;
}

std::vector<std::string> SseLineReader::finish() {
  std::vector<std::string> out;
  if (!buffer_.empty()) {
    std::string rest = std::move(buffer_);
    buffer_.clear();
    take_line(rest, out);
  }
  return out;
}

void SseLineReader::take_line(std::string_view line, std::vector<std::string>& out) {
  if (done_ || !line.starts_with("data: ")) return;
  std::string payload = veltrane::utf8::to_lossy(line.substr(6));
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  out.push_back(std::move(payload));
}

TransferLimits provider_limits() {
  TransferLimits l;
  // Tests shorten the stall limit to see a silent provider fail in reasonable time.
  std::string v = veltrane::settings::test_override("ONDRIX_STALL_TIMEOUT_MS");
  if (!v.empty()) {
    char* end = nullptr;
    long long ms = std::strtoll(v.c_str(), &end, 10);
    if (end && *end == 0 && ms > 0) l.stall_timeout = std::chrono::milliseconds(ms);
  }
  return l;
}

std::pair<std::uint64_t, std::uint32_t> split_duration(std::chrono::steady_clock::time_point start,
                                                       std::chrono::steady_clock::time_point end) {
  if (end < start) return {0, 0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return {static_cast<std::uint64_t>(ns / 1'000'000'000),
          static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

}  // namespace drivers::types
}  // namespace ondrix
