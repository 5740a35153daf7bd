// The one wait of the C++ tests, as the root conftest.py's wait_until is for the Python ones: a
// state is polled until it holds or a generous bound passes (a loaded machine is slow), never a
// fixed time slept.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace veltrane::testing {

inline constexpr std::chrono::seconds WAIT_BOUND{120};

// True when `done` held within `bound`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = WAIT_BOUND) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace veltrane::testing
