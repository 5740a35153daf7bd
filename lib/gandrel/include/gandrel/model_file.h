// The model file: the four parameters, the embedding and the training rows, little-endian, no
// header. The index is not stored; loading rebuilds it from the training rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gandrel/error.h"
#include "gandrel/matrix.h"
#include "gandrel/umap.h"

namespace veltrane::gandrel {

struct UMAPState {
  uint64_t n_neighbors = 0;
  uint64_t n_components = 0;
  double min_dist = 0.0;
  uint64_t n_epochs = 0;
  std::optional<RowList> embedding;
  std::optional<RowList> training_data;
};

// A matrix expanded from one-value rows may take at most this much, and at most this many times
// the file's size.
inline constexpr size_t MAX_EXPANDED_MATRIX_BYTES = size_t{1} << 30;
inline constexpr size_t MAX_EXPANSION_FACTOR = 64;

size_t encoded_size(const UMAPState& state);
std::vector<uint8_t> encode(const UMAPState& state);
// Bytes after the second matrix are ignored.
Result<UMAPState> decode(std::span<const uint8_t> bytes);

// Errors are I/O errors with the operating system's text, except the internal errors of
// UMAP::from_state for a ragged matrix.
Result<void> save(const UMAP& model, const std::string& path);
Result<UMAP> load(const std::string& path);

}  // namespace veltrane::gandrel
