// The HNSW index over the training rows (hnswlib with a double-precision Euclidean space).
// Point numbers are insertion order. The index owns its search scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace veltrane::gandrel {

class NeighbourIndex {
 public:
  // Links per node: at most 12 on the upper layers and 24 on the bottom one.
  static constexpr size_t MAX_LINKS = 12;
  static constexpr size_t CONSTRUCTION_WIDTH = 400;

  // Rows of `width` values, at most `capacity` of them. Throws std::bad_alloc when hnswlib
  // cannot allocate its tables.
  NeighbourIndex(size_t width, size_t capacity);
  ~NeighbourIndex();
  NeighbourIndex(const NeighbourIndex&) = delete;
  NeighbourIndex& operator=(const NeighbourIndex&) = delete;

  void insert(std::span<const double> row);
  size_t size() const;

  // Up to k nearest points as (Euclidean distance, point number), nearest first. The bottom
  // layer keeps k candidates, the upper layers one.
  void search(std::span<const double> query, size_t k,
              std::vector<std::pair<double, uint64_t>>& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::gandrel
