// UMAP: an HNSW neighbour graph over the training rows, fuzzy membership weights per point, and
// stochastic gradient steps that place one low-dimensional point per training point.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gandrel/error.h"
#include "gandrel/matrix.h"

namespace veltrane::gandrel {

class NeighbourIndex;
struct UMAPState;

// A neighbour slot that no query filled.
inline constexpr uint64_t EMPTY_POINT = std::numeric_limits<uint64_t>::max();

struct Neighbours {
  std::vector<uint64_t> points;   // k point numbers, nearest first
  std::vector<double> distances;  // k Euclidean distances; an empty slot holds an all-ones NaN
};

enum class GradientKind { Attractive, Repulsive };

// diff = a - b, d2 = |diff|^2; attractive: -diff / (min_dist * d2 + 1), repulsive:
// diff / (d2 + 1), without clipping. b must be at least as long as a (the module always passes
// two vectors of n_components entries); the result has a's length.
std::vector<double> compute_gradient(std::span<const double> a, std::span<const double> b,
                                     GradientKind kind, double min_dist);

// The fuzzy-set bandwidth of one point: bisection towards log2(k) over all k distances.
double find_sigma(std::span<const double> distances, double rho);

// Failures are Result errors; only a failed allocation (std::bad_alloc) is thrown.
class UMAP {
 public:
  static constexpr uint64_t DEFAULT_N_NEIGHBORS = 15;
  static constexpr uint64_t DEFAULT_N_COMPONENTS = 2;
  static constexpr double DEFAULT_MIN_DIST = 0.1;
  static constexpr uint64_t DEFAULT_N_EPOCHS = 200;

  // No value is validated: zero, negative or NaN parameters are used as given.
  explicit UMAP(uint64_t n_neighbors = DEFAULT_N_NEIGHBORS,
                uint64_t n_components = DEFAULT_N_COMPONENTS, double min_dist = DEFAULT_MIN_DIST,
                uint64_t n_epochs = DEFAULT_N_EPOCHS);
  ~UMAP();
  UMAP(UMAP&&) noexcept;
  UMAP& operator=(UMAP&&) noexcept;

  uint64_t n_neighbors;
  uint64_t n_components;
  double min_dist;
  uint64_t n_epochs;

  const std::optional<Matrix>& training_data() const { return training_data_; }
  const std::optional<Matrix>& embedding() const { return embedding_; }
  bool has_index() const { return index_ != nullptr; }

  // Drops any index and creates an empty one for rows of `width` values (at most `capacity`
  // rows); its level generator starts afresh from the fixed seed.
  void initialize_index(size_t width, size_t capacity);

  // The k nearest training points of `point`. Without an index (or with an empty one) all k
  // slots stay empty; an index that cannot supply k points is an internal error.
  Result<Neighbours> approximate_nearest_neighbors(std::span<const double> point, uint64_t k) const;

  // Asked between epochs (and now and then while the graph is built) whether the fit goes on;
  // false ends it with an Interrupted error, keeping what the fit had changed.
  using KeepGoing = std::function<bool()>;

  // Fits the model to `data` (at least one row) and returns a copy of the new embedding.
  Result<Matrix> fit_transform(const Matrix& data, const KeepGoing& keep_going = {});

  // Places new points into the fitted layout; only the index's search scratch changes.
  Result<Matrix> transform(const Matrix& points) const;

  UMAPState to_state() const;
  // Rebuilds a model (and its index) from a decoded model file; see broadcast_matrix for
  // `expand_limit_bytes`.
  static Result<UMAP> from_state(const UMAPState& state, size_t expand_limit_bytes);

 private:
  std::optional<Matrix> training_data_;
  std::unique_ptr<NeighbourIndex> index_;  // owns its search scratch, so both come and go together
  std::optional<Matrix> embedding_;
};

}  // namespace veltrane::gandrel
