// Dense row-major matrices of doubles, and the ragged row lists that arrive from Python and
// from model files before they are shaped into a matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gandrel/error.h"

namespace veltrane::gandrel {

struct Matrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<double> values;  // rows * cols, row by row

  Matrix() = default;
  // A zero-filled matrix; fails when rows * cols does not fit in memory's address range.
  static Result<Matrix> zeros(size_t rows, size_t cols);

  std::span<double> row(size_t r) { return {values.data() + r * cols, cols}; }
  std::span<const double> row(size_t r) const { return {values.data() + r * cols, cols}; }
  bool operator==(const Matrix&) const = default;
};

// Rows of any lengths, stored back to back.
struct RowList {
  std::vector<double> values;
  std::vector<size_t> offsets{0};  // row r is values[offsets[r], offsets[r + 1])

  size_t size() const { return offsets.size() - 1; }
  size_t length(size_t r) const { return offsets[r + 1] - offsets[r]; }
  std::span<const double> row(size_t r) const { return {values.data() + offsets[r], length(r)}; }
  void add_row(std::span<const double> row);
  // Closes a row whose values were appended to `values` directly.
  void end_row() { offsets.push_back(values.size()); }

  static RowList of(const Matrix& m);
};

// Fitting input: as wide as the first row; shorter rows are padded with 0.0, a longer row or
// an empty list is an internal error.
Result<Matrix> padded_matrix(const RowList& rows);

// Transform input: "Empty input data" and "Inconsistent input dimensions" as invalid input.
Result<Matrix> exact_matrix(const RowList& rows);

// Model-file matrix: as wide as the first row; a row of exactly one value is repeated across
// the row, any other length is an internal error. Repeating rows can make the matrix far larger
// than the file it came from, so when any row is repeated the matrix may need at most
// `expand_limit_bytes`; beyond that it is a load (I/O) error and nothing is allocated.
Result<Matrix> broadcast_matrix(const RowList& rows, size_t expand_limit_bytes);

}  // namespace veltrane::gandrel
