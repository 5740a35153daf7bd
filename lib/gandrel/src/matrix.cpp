/*
 * Builds dense row-major matrices and converts between them and lists whose rows may differ in
 * length. The three conversions to a matrix take the width from the first row and differ in how
 * they treat a row of another length: padded_matrix accepts a shorter one, exact_matrix refuses
 * it, and broadcast_matrix repeats a single value across the row.
 */
#include "gandrel/matrix.h"

#include <algorithm>
#include <string>

#include "base/try.h"

namespace veltrane::gandrel {

Result<Matrix> Matrix::zeros(size_t rows, size_t cols) {
  size_t count = 0;
  // Both the value count and its size in bytes must fit size_t, so huge dimensions end in an error
  // before anything is allocated.
  if (__builtin_mul_overflow(rows, cols, &count) || count > SIZE_MAX / sizeof(double))
    return internal_error("a matrix of " + std::to_string(rows) + " rows of " +
                          std::to_string(cols) + " values does not fit in memory");
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.values.assign(count, 0.0);
  return m;
}

void RowList::add_row(std::span<const double> row) {
  values.insert(values.end(), row.begin(), row.end());
  end_row();
}

RowList RowList::of(const Matrix& m) {
  RowList out;
  out.values = m.values;
  out.offsets.reserve(m.rows + 1);
  // Row r ends at r * cols: two rows of three values push 3 and 6.
  for (size_t r = 1; r <= m.rows; ++r) out.offsets.push_back(r * m.cols);
  return out;
}

Result<Matrix> padded_matrix(const RowList& rows) {
  if (rows.size() == 0) return internal_error("cannot fit an empty point list");
  const size_t width = rows.length(0);
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows.length(r) > width)
      return internal_error("point " + std::to_string(r) + " has " +
                            std::to_string(rows.length(r)) + " values, more than the " +
                            std::to_string(width) + " of the first point");
  }
  ASSIGN_OR_RETURN(auto m, Matrix::zeros(rows.size(), width));
  // A shorter row leaves the zeros behind it in place: after a first row of three values, {5}
  // becomes 5 0 0.
  for (size_t r = 0; r < rows.size(); ++r) std::ranges::copy(rows.row(r), m.row(r).begin());
  return m;
}

Result<Matrix> exact_matrix(const RowList& rows) {
  if (rows.size() == 0) return invalid_input("Empty input data");
  const size_t width = rows.length(0);
  for (size_t r = 1; r < rows.size(); ++r)
    if (rows.length(r) != width) return invalid_input("Inconsistent input dimensions");
  Matrix m;
  m.rows = rows.size();
  m.cols = width;
  // With equal lengths the list's flat values already have the matrix layout.
  m.values = rows.values;
  return m;
}

Result<Matrix> broadcast_matrix(const RowList& rows, size_t expand_limit_bytes) {
  const size_t width = rows.size() ? rows.length(0) : 0;
  bool repeats = false;
  for (size_t r = 0; r < rows.size(); ++r) {
    const size_t n = rows.length(r);
    if (n == width) continue;
    if (n != 1)
      return internal_error("row " + std::to_string(r) + " of the model file has " +
                            std::to_string(n) + " values, the first row has " +
                            std::to_string(width));
    repeats = true;
  }
  // Only repetition can make the matrix larger than the list. A first row of 1000 values followed
  // by 999,999 single ones would expand to 8 GB.
  if (repeats && width > 1) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(rows.size(), width, &bytes) ||
        __builtin_mul_overflow(bytes, sizeof(double), &bytes) || bytes > expand_limit_bytes)
      return io_error("model file matrix of " + std::to_string(rows.size()) + " rows of " +
                      std::to_string(width) + " values is too large to expand (limit " +
                      std::to_string(expand_limit_bytes) + " bytes)");
  }
  ASSIGN_OR_RETURN(auto m, Matrix::zeros(rows.size(), width));
  for (size_t r = 0; r < rows.size(); ++r) {
    auto src = rows.row(r);
    auto dst = m.row(r);
    if (src.size() == width)
      std::ranges::copy(src, dst.begin());
    else
      std::ranges::fill(dst, src[0]);
  }
  return m;
}

}  // namespace veltrane::gandrel
