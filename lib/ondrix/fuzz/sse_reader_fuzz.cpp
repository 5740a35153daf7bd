// libFuzzer target for the server-sent-events reader. The first bytes choose where the body is
// cut into pieces; whatever the cuts, the reader must yield exactly what a plain reading of the
// whole body line by line yields, and every payload must be valid UTF-8 without a line feed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/sse_internal.h"
#include "utf8/utf8.h"

using ondrix::drivers::types::SseLineReader;

namespace {

// The reference: split the whole body at LF, drop one CR, keep "data: " lines up to "[DONE]".
std::vector<std::string> reference(std::string_view body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < body.size()) {
    auto nl = body.find('\n', start);
    std::string_view line =
        body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? body.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data: ")) continue;
    std::string payload = veltrane::utf8::to_lossy(line.substr(6));
    if (payload == "[DONE]") break;
    out.push_back(std::move(payload));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cut_count = data[0] % 16;
  const std::uint8_t* cuts = data + 1;
  std::size_t header = 1 + std::min<std::size_t>(cut_count, size - 1);
  std::string_view body(reinterpret_cast<const char*>(data + header), size - header);

  SseLineReader reader;
  std::vector<std::string> got;
  auto take = [&](std::string_view p) { got.emplace_back(p); };
  std::size_t pos = 0;
  for (std::size_t i = 0; i + 1 < header && pos < body.size(); ++i) {
    std::size_t n = std::min<std::size_t>(cuts[i], body.size() - pos);
    reader.feed(body.substr(pos, n), take);
    pos += n;
  }
  reader.feed(body.substr(pos), take);
  reader.finish(take);

  if (got != reference(body)) std::abort();
  for (const auto& p : got)
    if (p.find('\n') != std::string::npos || !veltrane::utf8::is_valid(p)) std::abort();
  return 0;
}
