// Heap blocks that one thread fills and another frees (a queued row, a record's text), kept for
// reuse instead of going back to the heap. glibc's allocator returns a block freed on another
// thread through the arena it came from, under that arena's lock, and its larger blocks through
// the heap's shared lists, which the filling thread then has to clean up; a recycled block costs
// neither thread a call into the heap.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace quennet::ingest {

namespace block_pool {
// Blocks from 1 KiB up to this size are recycled; others come from and go back to the heap.
inline constexpr std::size_t MIN_POOLED = 1024;
inline constexpr std::size_t MAX_POOLED = 16384;
// Blocks kept per size class (1, 2, 4, 8 and 16 KiB): at most 2 MiB in all.
inline constexpr std::size_t KEPT_PER_CLASS = 64;

struct Block {
  char* data = nullptr;
  std::size_t capacity = 0;
};
// A block of at least `n` bytes (n > 0); throws std::bad_alloc as new does.
Block take(std::size_t n);
// Gives a block back for reuse, or to the heap when its class is full. Any thread.
void give(Block block) noexcept;
}  // namespace block_pool

// A text in one pooled block, or in the object itself when short: filled where it is made, read
// and freed wherever it goes.
class PooledText {
 public:
  static constexpr std::size_t INLINE = 96;

  PooledText() noexcept = default;
  explicit PooledText(std::string_view text) { assign(text); }
  PooledText(const PooledText& other) : PooledText(other.view()) {}
  PooledText(PooledText&& other) noexcept { take(other); }
  PooledText& operator=(const PooledText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  PooledText& operator=(PooledText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~PooledText() { release(); }

  void assign(std::string_view text);
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  bool empty() const noexcept { return size_ == 0; }

 private:
  const char* data() const noexcept { return block_.data ? block_.data : inline_; }
  void release() noexcept {
    if (block_.data) block_pool::give(block_);
    block_ = {};
    size_ = 0;
  }
  void take(PooledText& other) noexcept {
    block_ = std::exchange(other.block_, {});
    size_ = std::exchange(other.size_, 0);
    if (!block_.data) std::memcpy(inline_, other.inline_, size_);
  }
  block_pool::Block block_;  // none while the text is inline
  std::size_t size_ = 0;
  char inline_[INLINE];
};

}  // namespace quennet::ingest
