// The table the build's asset packer writes (sorted by path; brotli-compressed contents).
#pragma once

#include <cstddef>
#include <string_view>

namespace veltrane::desktop::assets_generated {

struct Entry {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};
extern const Entry ENTRIES[];
extern const std::size_t ENTRY_COUNT;
// The two hash sources of the start page's inline scripts, in document order.
extern const char* const INDEX_SCRIPT_HASHES[2];

}  // namespace veltrane::desktop::assets_generated
