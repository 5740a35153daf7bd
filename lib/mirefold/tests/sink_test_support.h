// Shared pieces of the sink tests: a recording hook, a dispatch that decodes what it is sent,
// and a bounded wait for conditions that other threads make true.
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mirefold/arrow_sink.h"
#include "mirefold/ipc_stream.h"
#include "tasks/eventually.h"

namespace sink_test {

using namespace veltrane;
using mirefold::MirefoldLogSinkEvent;
using mirefold::SinkIssue;

using veltrane::testing::eventually;

// The bytes of one zstd frame with its content size, as the endpoint gets them.
inline std::vector<std::uint8_t> unzstd(const std::string& body) {
  const auto size = ZSTD_getFrameContentSize(body.data(), body.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::vector<std::uint8_t> out(size);
  const auto n = ZSTD_decompress(out.data(), out.size(), body.data(), body.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

struct Events {
  mutable std::mutex mutex;
  std::vector<MirefoldLogSinkEvent> list;

  mirefold::MirefoldLogSinkHook hook() {
    return std::make_shared<const std::function<void(const MirefoldLogSinkEvent&)>>(
        [this](const MirefoldLogSinkEvent& e) {
          std::lock_guard lock(mutex);
          list.push_back(e);
        });
  }
  std::vector<MirefoldLogSinkEvent> of(MirefoldLogSinkEvent::Kind kind) const {
    std::lock_guard lock(mutex);
    std::vector<MirefoldLogSinkEvent> out;
    for (const auto& e : list)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::size_t count(MirefoldLogSinkEvent::Kind kind) const { return of(kind).size(); }
};

// Records every dispatched stream (decoded) and answers from a script, then success.
struct Uploads {
  mutable std::mutex mutex;
  std::vector<mirefold::ipc_stream::StreamBatches> streams;
  std::vector<mirefold::DispatchResult> script;
  std::size_t calls = 0;

  mirefold::ArrowDispatch dispatch() {
    return [this](std::span<const std::uint8_t> bytes) -> mirefold::DispatchResult {
      std::lock_guard lock(mutex);
      auto decoded = mirefold::ipc_stream::read_stream_bytes(bytes);
      if (decoded) streams.push_back(std::move(*decoded));
      const std::size_t n = calls++;
      return n < script.size() ? script[n] : mirefold::DispatchResult{};
    };
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::int64_t> batch_rows() const {
    std::lock_guard lock(mutex);
    std::vector<std::int64_t> out;
    for (const auto& s : streams)
      for (const auto& b : s.batches) out.push_back(b->num_rows());
    return out;
  }
};

}  // namespace sink_test
