// hnswlib's header defines non-inline functions, so it is included in this file only.
#include "neighbour_index.h"

#include <hnswlib/hnswlib.h>

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "chacha8.h"

namespace veltrane::gandrel {
namespace {

// Each new index draws its node levels from ChaCha8 with this seed (the words
// 0x0A3D32587BA18FA4, 0xB8140169CCA1B8EA, 0x54F7B41875C88C2B, 0xF220DFE4A16E448D stored
// little-endian), so the same rows in the same order always give the same graph.
constexpr std::array<uint8_t, 32> LEVEL_SEED = {
    0xa4, 0x8f, 0xa1, 0x7b, 0x58, 0x32, 0x3d, 0x0a, 0xea, 0xb8, 0xa1, 0xcc, 0x69, 0x01, 0x14, 0xb8,
    0x2b, 0x8c, 0xc8, 0x75, 0x18, 0xb4, 0xf7, 0x54, 0x8d, 0x44, 0x6e, 0xa1, 0xe4, 0xdf, 0x20, 0xf2};

// A stored vector is its value count (as 8 raw bytes) followed by the values, so a query of
// another length can be compared over the coordinates both have.
uint64_t stored_length(const void* v) {
  uint64_t n;
  std::memcpy(&n, v, sizeof n);
  return n;
}

// Eight lanes of partial sums, added up in one fixed order at the end. The per-lane arithmetic is
// the same whichever instruction set runs it (no fused multiply-add), so every machine builds the
// same graph from the same rows, and a model loaded elsewhere finds the neighbours it was saved
// with.
using Lanes = double __attribute__((vector_size(32)));

template <int>
inline double squared_distance_body(const double* x, const double* y, uint64_t n) {
  Lanes s0 = {0, 0, 0, 0}, s1 = {0, 0, 0, 0};
  uint64_t t = 0;
  for (; t + 8 <= n; t += 8) {
    Lanes a0, b0, a1, b1;
    std::memcpy(&a0, x + t, sizeof a0);
    std::memcpy(&b0, y + t, sizeof b0);
    std::memcpy(&a1, x + t + 4, sizeof a1);
    std::memcpy(&b1, y + t + 4, sizeof b1);
    const Lanes d0 = a0 - b0, d1 = a1 - b1;
    s0 += d0 * d0;
    s1 += d1 * d1;
  }
  double tail = 0.0;
  for (; t < n; ++t) {
    const double d = x[t] - y[t];
    tail += d * d;
  }
  const Lanes s = s0 + s1;
  return ((s[0] + s[1]) + (s[2] + s[3])) + tail;
}

__attribute__((target("avx2"))) double squared_distance_avx2(const double* x, const double* y,
                                                             uint64_t n) {
  return squared_distance_body<1>(x, y, n);
}
double squared_distance_generic(const double* x, const double* y, uint64_t n) {
  return squared_distance_body<0>(x, y, n);
}

using DistanceKernel = double (*)(const double*, const double*, uint64_t);
const DistanceKernel distance_kernel =
    __builtin_cpu_supports("avx2") ? &squared_distance_avx2 : &squared_distance_generic;

// The index orders by squared distance (the square root is monotone, so neighbours and their
// order are the same); search() hands out the Euclidean distance.
double squared_distance(const void* a, const void* b, const void*) {
  const uint64_t n = std::min(stored_length(a), stored_length(b));
  const auto* x = reinterpret_cast<const double*>(static_cast<const char*>(a) + 8);
  const auto* y = reinterpret_cast<const double*>(static_cast<const char*>(b) + 8);
  return distance_kernel(x, y, n);
}

class EuclideanSpace : public hnswlib::SpaceInterface<double> {
 public:
  explicit EuclideanSpace(size_t width) : data_size_(8 + 8 * width) {}
  size_t get_data_size() override { return data_size_; }
  hnswlib::DISTFUNC<double> get_dist_func() override { return &squared_distance; }
  void* get_dist_func_param() override { return nullptr; }

 private:
  size_t data_size_;
};

}  // namespace

struct NeighbourIndex::Impl {
  Impl(size_t width, size_t capacity)
      : width(width),
        space(width),
        hnsw(&space, capacity, MAX_LINKS, CONSTRUCTION_WIDTH),
        levels(LEVEL_SEED),
        level_factor(1.0 / std::log(static_cast<double>(MAX_LINKS))) {
    // Search width max(ef, k) = k on the bottom layer.
    hnsw.setEf(1);
    // hnswlib's own level draw then always gives 0, and addPoint takes our level instead.
    hnsw.mult_ = 0.0;
  }

  int draw_level() {
    // (0, 1], so the logarithm stays finite.
    const double u = static_cast<double>((levels.next_u64() >> 11) + 1) * 0x1.0p-53;
    return static_cast<int>(-std::log(u) * level_factor);
  }

  size_t width;
  EuclideanSpace space;
  hnswlib::HierarchicalNSW<double> hnsw;
  ChaCha8 levels;
  double level_factor;
  mutable std::vector<double> scratch;  // a vector in the stored form
};

NeighbourIndex::NeighbourIndex(size_t width, size_t capacity) {
  try {
    impl_ = std::make_unique<Impl>(width, capacity);
  } catch (const std::runtime_error&) {
    throw std::bad_alloc();  // hnswlib reports a failed allocation as runtime_error
  }
}

NeighbourIndex::~NeighbourIndex() = default;

size_t NeighbourIndex::size() const { return impl_->hnsw.cur_element_count; }

static void to_stored(std::span<const double> v, size_t width, std::vector<double>& out) {
  out.assign(1 + std::max(width, v.size()), 0.0);
  const uint64_t n = v.size();
  std::memcpy(out.data(), &n, sizeof n);
  std::copy(v.begin(), v.end(), out.begin() + 1);
}

void NeighbourIndex::insert(std::span<const double> row) {
  to_stored(row, impl_->width, impl_->scratch);
  const int level = impl_->draw_level();
  impl_->hnsw.addPoint(impl_->scratch.data(), size(), level);
}

void NeighbourIndex::search(std::span<const double> query, size_t k,
                            std::vector<std::pair<double, uint64_t>>& out) const {
  out.clear();
  if (size() == 0 || k == 0) return;
  to_stored(query, 0, impl_->scratch);
  auto found = impl_->hnsw.searchKnn(impl_->scratch.data(), k);
  out.resize(found.size());
  for (size_t i = found.size(); i-- > 0;) {
    out[i] = {std::sqrt(found.top().first), static_cast<uint64_t>(found.top().second)};
    found.pop();
  }
}

}  // namespace veltrane::gandrel
