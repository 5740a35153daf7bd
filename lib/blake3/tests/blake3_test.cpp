// Checks our build of the official sources against the b3sum command, the reference tool: sizes
// around the 64-byte block, the 1024-byte chunk and large inputs that take the SIMD paths.
#include "blake3/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Writes the data to a file named after the process id and returns what b3sum prints for it. The
// result is empty when the command cannot be run, so the comparison then fails.
std::string b3sum_of(const std::vector<std::uint8_t>& data) {
  auto path =
      std::filesystem::temp_directory_path() / ("blake3_test_" + std::to_string(::getpid()));
  {
    // The inner scope closes and flushes the stream before b3sum opens the file.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string cmd = "b3sum --no-names '" + path.string() + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // Waits for the command to end, so the file is removed only after it was read.
  if (p) ::pclose(p);
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3, AgreesWithB3sumAcrossSizes) {
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 8192u, 100000u, 1u << 20}) {
    std::vector<std::uint8_t> data(n);
    // The pattern repeats every 251 bytes, which does not line up with blocks or chunks, so
    // neighbouring blocks differ.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
    EXPECT_EQ(veltrane::blake3::hex_digest(data), b3sum_of(data)) << "size " << n;
  }
}

TEST(Blake3, IncrementalEqualsOneShot) {
  std::vector<std::uint8_t> data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  veltrane::blake3::Hasher h;
  std::span<const std::uint8_t> all(data);
  // The cuts fall at 1 and 2001, neither a multiple of 64, so a part-filled block is carried
  // between updates.
  h.update(all.subspan(0, 1));
  h.update(all.subspan(1, 2000));
  h.update(all.subspan(2001));
  EXPECT_EQ(veltrane::blake3::to_hex(h.finalize()), veltrane::blake3::hex_digest(data));
  EXPECT_EQ(veltrane::blake3::hex_digest({}),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
