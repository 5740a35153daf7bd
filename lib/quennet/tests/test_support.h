// Fakes shared by the writer tests: a clock the test moves, a console that records, and a
// private temporary log directory.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "writer_internal.h"

namespace quennet::testing {

// Time moves only through advance(). The counts are atomic, so a writer thread may read them while
// the test moves them.
class FakeClock : public writer::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(steady_us.load()));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(wall_us.load()));
  }
  // Moves both clocks by the same amount, but in two steps: another thread can read between them.
  void advance(std::chrono::microseconds d) {
    steady_us += d.count();
    wall_us += d.count();
  }
  std::atomic<std::int64_t> steady_us{1'000'000'000};
  std::atomic<std::int64_t> wall_us{1'772'370'187'123'456};  // 2026-03-01 in UTC
};

// Text reaches out and err only through flush(), so a test can tell written from flushed. Tests
// read these strings without the lock, hence only once no writer is using the console.
class RecordingConsole : public writer::ConsoleStreams {
 public:
  void write(bool to_stderr, std::string_view text) override {
    std::lock_guard lock(mu);
    (to_stderr ? err_pending : out_pending).append(text);
  }
  void flush() override {
    std::lock_guard lock(mu);
    out += out_pending;
    err += err_pending;
    out_pending.clear();
    err_pending.clear();
    ++flushes;
  }
  std::mutex mu;
  std::string out, err, out_pending, err_pending;
  int flushes = 0;
};

class TempDir {
 public:
  // The process id and a counter keep paths apart across processes and within one. The directory
  // is not created, so tests can check that the writer does it.
  TempDir() {
    static std::atomic<int> counter{0};
    path = std::filesystem::temp_directory_path() /
           ("quennet-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// A missing file gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Both the end of data and a read error stop the loop, so a damaged archive shows up as shorter
// text. zlib passes input that is not gzip through unchanged.
inline std::string gunzip(const std::filesystem::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (f == nullptr) return {};
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// A final newline adds no empty element: "a\nb\n" gives a and b. A last piece without a newline is
// kept, so a torn line stays visible.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace quennet::testing
