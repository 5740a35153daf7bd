// Heap blocks that one thread fills and another frees (a queued row, a record's text), kept for
// reuse instead of going back to the heap. glibc's allocator returns a block freed on another
// thread through the arena it came from, under that arena's lock, and its larger blocks through
// the heap's shared lists, which the filling thread then has to clean up; a recycled block costs
// neither thread a call into the heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// A share of the block of a PooledText, which keeps the block and its text as long as any share
// lives: a row holds one to carry parts of a record's text without copying them. The text is
// never changed while shared.
class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(const SharedText& other) noexcept : block_(other.block_) { hold(); }
  SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedText& operator=(const SharedText& other) noexcept {
    if (this != &other) {
      drop();
      block_ = other.block_;
      hold();
    }
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      drop();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~SharedText() { drop(); }

  explicit operator bool() const noexcept { return block_ != nullptr; }
  std::string_view view() const noexcept;
  bool same_block(const SharedText& other) const noexcept { return block_ == other.block_; }

 private:
  friend class PooledText;
  // The head of a shared block; the text follows it.
  struct Head {
    std::atomic<std::uint32_t> shares;
    std::uint32_t size;
    std::size_t capacity;  // the whole block's
  };
  static constexpr std::size_t HEAD = sizeof(Head);
  explicit SharedText(Head* block) noexcept : block_(block) {}
  void hold() noexcept {
    if (block_) block_->shares.fetch_add(1, std::memory_order_relaxed);
  }
  void drop() noexcept;
  Head* block_ = nullptr;
};

// A text in one pooled block, or in the object itself when short: filled where it is made, read
// and freed wherever it goes. A copy copies the text; share() hands out the block itself.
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
  // A share of the text's block; none for a short text, which has no block.
  SharedText share() const noexcept {
    SharedText s(block_);
    s.hold();
    return s;
  }
  // Whether `s` is a share of this text's block.
  bool shared_by(const SharedText& s) const noexcept { return block_ && s.block_ == block_; }

 private:
  const char* data() const noexcept {
    return block_ ? reinterpret_cast<const char*>(block_) + SharedText::HEAD : inline_;
  }
  void release() noexcept {
    SharedText(block_).drop();
    block_ = nullptr;
    size_ = 0;
  }
  void take(PooledText& other) noexcept {
    block_ = std::exchange(other.block_, nullptr);
    size_ = std::exchange(other.size_, 0);
    if (!block_) std::memcpy(inline_, other.inline_, size_);
  }
  SharedText::Head* block_ = nullptr;  // none while the text is inline; this object holds a share
  std::size_t size_ = 0;
  char inline_[INLINE];
};

}  // namespace quennet::ingest
