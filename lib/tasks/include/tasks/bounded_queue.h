// The lock-free queue the sinks hand their records to their workers by.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

namespace veltrane::tasks {

// A bounded multi-producer queue without locks (Vyukov's ring of sequenced cells). Holds exactly
// `capacity` items; a push onto a full queue fails at once.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity), cells_(capacity) {
    for (std::size_t i = 0; i < capacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  std::size_t capacity() const { return capacity_; }

  bool try_push(T& item) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = std::move(item);
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Items in the queue, as seen at some moment of the call.
  std::size_t size_approx() const {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_relaxed);
    return tail > head ? tail - head : 0;
  }

  // Single consumer, like try_pop.
  bool has_item() const {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    return cells_[head % capacity_].seq.load(std::memory_order_acquire) == head + 1;
  }

  // Single consumer.
  std::optional<T> try_pop() {
    const std::size_t pos = head_.load(std::memory_order_relaxed);
    Cell& cell = cells_[pos % capacity_];
    const std::size_t seq = cell.seq.load(std::memory_order_acquire);
    if (static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1) < 0) {
      return std::nullopt;
    }
    std::optional<T> out(std::move(cell.value));
    cell.value = T{};
    cell.seq.store(pos + capacity_, std::memory_order_release);
    head_.store(pos + 1, std::memory_order_relaxed);
    return out;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq;
    T value;
  };
  const std::size_t capacity_;
  std::vector<Cell> cells_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace veltrane::tasks
