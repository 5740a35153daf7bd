// libFuzzer target for the IPC stream reader: any input must give an error or data that passes
// full validation and can be written again.
#include <cstdint>
#include <cstdlib>

#include "arrow/ipc.h"

using namespace veltrane::arrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  for (bool require_end : {true, false}) {
    auto r = ipc::read_stream(bytes, {.require_end_marker = require_end});
    if (!r) continue;
    for (const auto& batch : r->batches) {
      for (const auto& column : batch->columns()) {
        if (!validate_full(*column)) std::abort();
      }
    }
    auto again = ipc::write_stream(r->schema, r->batches);
    if (!again) std::abort();
    auto reread = ipc::read_stream(*again);
    if (!reread || reread->batches.size() != r->batches.size()) std::abort();
  }
  (void)ipc::read_stream_schema(bytes);
  return 0;
}
