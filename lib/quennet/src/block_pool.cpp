/*
 * Keeps freed text blocks in lock-free stacks, one for each size class, so that long texts can
 * reuse memory. PooledText::assign puts a short text inline and a longer one behind a
 * share-counted head in a block from take; SharedText::drop passes the block to give when the last
 * share goes. A block's capacity travels with it, because give picks the stack by that number.
 */
#include "quennet/block_pool.h"

#include <array>
#include <bit>
#include <boost/lockfree/stack.hpp>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/no_destructor.h"

namespace quennet::ingest {
namespace block_pool {
namespace {

constexpr std::size_t MIN_CLASS = MIN_POOLED;
constexpr std::size_t CLASSES = 5;  // 1, 2, 4, 8, 16 KiB
static_assert(MIN_CLASS << (CLASSES - 1) == MAX_POOLED);

using Stack = boost::lockfree::stack<char*, boost::lockfree::capacity<KEPT_PER_CLASS>>;

// Rows may still be freed while the process ends.
std::array<Stack, CLASSES>& stacks() {
  static veltrane::base::NoDestructor<std::array<Stack, CLASSES>> s;
  return *s;
}

std::size_t class_size(std::size_t n) { return std::bit_ceil(n); }

// A 5000-byte request is rounded up to 8192 bytes, and 8192 / 1024 = 8 has three trailing zero
// bits, so it uses stack 3.
std::size_t class_index(std::size_t size) {
  return static_cast<std::size_t>(std::countr_zero(size / MIN_CLASS));
}

}  // namespace

Block take(std::size_t n) {
  // A small block is cheap to free anywhere (it goes to the freeing thread's own cache).
  if (n < MIN_CLASS || n > MAX_POOLED) return {new char[n], n};
  const std::size_t size = class_size(n);
  char* data = nullptr;
  if (stacks()[class_index(size)].pop(data)) return {data, size};
  return {new char[size], size};
}

void give(Block block) noexcept {
  if (!block.data) return;
  const bool pooled_size = block.capacity >= MIN_CLASS && block.capacity <= MAX_POOLED &&
                           std::has_single_bit(block.capacity);
  // A full stack refuses the block, which is then deleted like one of an unpooled size.
  if (pooled_size && stacks()[class_index(block.capacity)].bounded_push(block.data)) return;
  delete[] block.data;
}

}  // namespace block_pool

std::string_view SharedText::view() const noexcept {
  if (!block_) return {};
  return {reinterpret_cast<const char*>(block_) + HEAD, block_->size};
}

void SharedText::drop() noexcept {
  Head* b = std::exchange(block_, nullptr);
  if (!b || b->shares.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Read before the head is destroyed, since the head lies inside the block that give needs the
  // capacity for.
  const std::size_t capacity = b->capacity;
  b->~Head();
  block_pool::give({reinterpret_cast<char*>(b), capacity});
}

void PooledText::assign(std::string_view text) {
  // A block that is shared keeps its text: a new text takes a block of its own.
  const bool own_block = block_ && block_->shares.load(std::memory_order_acquire) == 1;
  // A block held alone is reused even for a text that would fit inline.
  const std::size_t room = own_block ? block_->capacity - SharedText::HEAD : INLINE;
  if (text.size() > room || (block_ && !own_block)) {
    release();
    if (text.size() > INLINE) {
      if (text.size() > UINT32_MAX) throw std::length_error("text too long to pool");
      const block_pool::Block b = block_pool::take(SharedText::HEAD + text.size());
      block_ = new (b.data) SharedText::Head{{1}, 0, b.capacity};
    }
  }
  char* to = block_ ? reinterpret_cast<char*>(block_) + SharedText::HEAD : inline_;
  if (!text.empty()) std::memmove(to, text.data(), text.size());
  size_ = text.size();
  if (block_) block_->size = static_cast<std::uint32_t>(text.size());
}

}  // namespace quennet::ingest
