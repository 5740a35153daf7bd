/*
 * Learns a layout in which neighbouring rows attract each other and random ones repel, then places
 * new points in it. fit_transform indexes the rows, turns each row's neighbours into weighted
 * edges, and moves a random layout along those edges. transform needs the embedding that a fit or
 * from_state leaves behind; it starts each new point at the weighted mean of its neighbours and
 * moves that point alone. Both share the neighbour search, find_sigma and the calling thread's
 * generator, so layouts differ between runs even though the index is built repeatably.
 */
#include "gandrel/umap.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/try.h"
#include "gandrel/model_file.h"
#include "neighbour_index.h"
#include "random.h"

namespace veltrane::gandrel {
namespace {

constexpr double SIGMA_TOLERANCE = 1e-5;
constexpr int SIGMA_EVALUATIONS = 64;
constexpr double LAYOUT_LOW = -10.0;
constexpr double LAYOUT_SPAN = 20.0;  // initial coordinates are uniform in [-10, 10)
// Drawn per point and epoch, whether or not a neighbour was sampled; the fit instead draws one
// vertex per sampled edge.
constexpr int TRANSFORM_NEGATIVE_SAMPLES = 5;

// All bits set is a NaN, so the distance of an unfilled slot compares false with everything. It is
// copied in bytewise to get exactly this pattern.
double empty_distance() {
  constexpr uint64_t all_ones = ~uint64_t{0};
  double d;
  std::memcpy(&d, &all_ones, sizeof d);
  return d;
}

// exp(-x) for the sigma search and the weights. For |x| below 2^-60 exp rounds to exactly 1.0;
// with the bandwidths this search ends at for ordinary data that is nearly every term, and
// skipping the call keeps the 64 evaluations per point cheap.
inline double exp_neg(double x) { return std::fabs(x) < 0x1.0p-60 ? 1.0 : std::exp(-x); }

struct PairHash {
  // The two halves are treated differently, so that (i, j) and (j, i) normally hash apart. The
  // hash also shapes the map's iteration order, and with it the order in which the layout visits
  // its edges.
  size_t operator()(const std::pair<uint64_t, uint64_t>& k) const noexcept {
    uint64_t z = k.first * 0x9E3779B97F4A7C15ULL ^ (k.second + 0x632BE59BD9B4E019ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<size_t>(z ^ (z >> 31));
  }
};

// Directed edges (i, j) -> w_ij; (i, j) and (j, i) are separate entries.
using EdgeMap = std::unordered_map<std::pair<uint64_t, uint64_t>, double, PairHash>;
using FuzzySet = EdgeMap;

// Weights the edges from point i to its neighbours. rho is the nearest distance, so the nearest
// slot gets weight 1 and the others fall off with their distance beyond it.
Result<FuzzySet> fuzzy_set(uint64_t i, const Neighbours& nb) {
  if (nb.distances.empty())
    return internal_error("point " + std::to_string(i) + " has no neighbours (n_neighbors is 0)");
  const double rho = nb.distances[0];
  const double sigma = find_sigma(nb.distances, rho);
  FuzzySet set;
  set.reserve(nb.points.size());
  for (size_t m = 0; m < nb.points.size(); ++m) {
    const uint64_t j = nb.points[m];
    // In a fit the point is itself in the index and is usually its own nearest neighbour; an edge
    // to itself would pull nothing.
    if (j == i) continue;
    set.insert_or_assign({i, j}, exp_neg(std::fmax(nb.distances[m] - rho, 0.0) / sigma));
  }
  return set;
}

struct Edge {
  uint64_t i, j;
  double w;
};

// Rows of the graph built between two questions to the caller's check.
constexpr size_t ROWS_PER_CHECK = 256;

// An empty callback never asks to stop.
bool stop_asked(const UMAP::KeepGoing& keep_going) { return keep_going && !keep_going(); }

// False when the caller's check asked to stop between two epochs.
bool optimize_layout(Matrix& layout, const std::vector<Edge>& edges, uint64_t n_epochs,
                     double min_dist, ThreadRng& rng, const UMAP::KeepGoing& keep_going) {
  const size_t dim = layout.cols;
  const uint64_t n_vertices = layout.rows;
  double* y = layout.values.data();
  double alpha = 1.0;
  for (uint64_t e = 0; e < n_epochs; ++e) {
    if (stop_asked(keep_going)) return false;
    for (const Edge& edge : edges) {
      const double u = rng.uniform();
      // u lies in [0, 1), so an edge of weight 1 is used in every epoch and one of weight 0.25 in
      // about a quarter of them.
      if (!(edge.w >= u)) continue;  // a NaN weight is never sampled
      double* yi = y + edge.i * dim;
      const double* yj = y + edge.j * dim;
      double d2 = 0.0;
      for (size_t t = 0; t < dim; ++t) d2 += (yi[t] - yj[t]) * (yi[t] - yj[t]);
      double denom = min_dist * d2 + 1.0;
      // Only point i moves; j moves when an edge starting at j is sampled. denom was fixed before
      // the loop, so updating the coordinates in place does not affect the later ones.
      for (size_t t = 0; t < dim; ++t) yi[t] += alpha * (-(yi[t] - yj[t]) / denom);

      // The push starts from the position the pull has just produced. If the draw hits i itself,
      // the difference is zero and nothing moves.
      const double* yr = y + rng.below(n_vertices) * dim;
      d2 = 0.0;
      for (size_t t = 0; t < dim; ++t) d2 += (yi[t] - yr[t]) * (yi[t] - yr[t]);
      denom = d2 + 1.0;
      for (size_t t = 0; t < dim; ++t) yi[t] += alpha * ((yi[t] - yr[t]) / denom);
    }
    // Set from the epoch just finished, so the first two run at full rate: four epochs use 1, 1,
    // 0.75 and 0.5.
    alpha = 1.0 - static_cast<double>(e) / static_cast<double>(n_epochs);
  }
  return true;
}

}  // namespace

// Returns the step for a, before any learning rate, by the formulas the layout loops apply inline;
// b needs at least as many values as a. For a = 2, b = 0 and min_dist 0.5 the attractive step is
// -2/3 and the repulsive one 2/5.
std::vector<double> compute_gradient(std::span<const double> a, std::span<const double> b,
                                     GradientKind kind, double min_dist) {
  std::vector<double> diff(a.size());
  double d2 = 0.0;
  for (size_t t = 0; t < a.size(); ++t) {
    diff[t] = a[t] - b[t];
    d2 += diff[t] * diff[t];
  }
  if (kind == GradientKind::Attractive) {
    const double denom = min_dist * d2 + 1.0;
    for (double& v : diff) v = -v / denom;
  } else {
    const double denom = d2 + 1.0;
    for (double& v : diff) v = v / denom;
  }
  return diff;
}

// Bisects on the sum of exp(-(d - rho) / mid), which grows with mid when no distance is below rho:
// a sum above the target lowers hi, any other raises lo. The target for 8 distances is log2(8) =
// 3. If no sum comes within the tolerance, the midpoint of the last interval is returned.
double find_sigma(std::span<const double> distances, double rho) {
  const double target = std::log2(static_cast<double>(distances.size()));
  double lo = 0.0, hi = DBL_MAX;
  for (int it = 0; it < SIGMA_EVALUATIONS; ++it) {
    const double mid = (lo + hi) * 0.5;
    double s = 0.0;
    for (double d : distances) s += exp_neg((d - rho) / mid);
    if (std::fabs(s - target) < SIGMA_TOLERANCE) return mid;
    if (s > target)
      hi = mid;
    else
      lo = mid;
  }
  return (lo + hi) * 0.5;
}

UMAP::UMAP(uint64_t n_neighbors, uint64_t n_components, double min_dist, uint64_t n_epochs)
    : n_neighbors(n_neighbors),
      n_components(n_components),
      min_dist(min_dist),
      n_epochs(n_epochs) {}
UMAP::~UMAP() = default;
UMAP::UMAP(UMAP&&) noexcept = default;
UMAP& UMAP::operator=(UMAP&&) noexcept = default;

void UMAP::initialize_index(size_t width, size_t capacity) {
  // The old index is freed first, so the two never occupy memory together.
  index_.reset();
  index_ = std::make_unique<NeighbourIndex>(width, capacity);
}

// On success the result has exactly k slots, nearest first. Without a filled index they all hold
// EMPTY_POINT and a NaN distance.
Result<Neighbours> UMAP::approximate_nearest_neighbors(std::span<const double> point,
                                                       uint64_t k) const {
  const bool searchable = index_ && index_->size() > 0;
  // Checked before the slots are made, so a huge k from a model file cannot allocate.
  if (searchable && k > index_->size())
    return internal_error("the index holds " + std::to_string(index_->size()) +
                          " points, fewer than the " + std::to_string(k) + " neighbours asked for");
  Neighbours nb;
  nb.points.assign(k, EMPTY_POINT);
  nb.distances.assign(k, empty_distance());
  if (!searchable) return nb;
  std::vector<std::pair<double, uint64_t>> found;
  index_->search(point, k, found);
  // The graph search is approximate and can return fewer points than asked for even when the index
  // holds enough.
  if (found.size() < k)
    return internal_error("the neighbour search found " + std::to_string(found.size()) +
                          " points, fewer than the " + std::to_string(k) + " asked for");
  for (size_t m = 0; m < k; ++m) {
    nb.distances[m] = found[m].first;
    nb.points[m] = found[m].second;
  }
  return nb;
}

Result<Matrix> UMAP::fit_transform(const Matrix& data, const KeepGoing& keep_going) {
  if (data.rows == 0) return internal_error("cannot fit an empty matrix");
  training_data_ = data;
  initialize_index(data.cols, data.rows);
  // Inserting in row order makes point numbers equal row numbers, which the self test in fuzzy_set
  // and the row lookups in transform rely on.
  for (size_t r = 0; r < data.rows; ++r) index_->insert(data.row(r));

  EdgeMap graph;
  for (size_t i = 0; i < data.rows; ++i) {
    if (i % ROWS_PER_CHECK == 0 && stop_asked(keep_going)) return interrupted();
    ASSIGN_OR_RETURN(auto nb, approximate_nearest_neighbors(data.row(i), n_neighbors));
    ASSIGN_OR_RETURN(auto set, fuzzy_set(i, nb));
    // Sized from the first set to avoid rehashing: 1000 rows with 14 edges each reserve 14,000
    // entries.
    if (graph.empty()) graph.reserve(data.rows * set.size());
    for (const auto& [key, w] : set) graph.insert_or_assign(key, w);
  }

  // One past the highest point number in an edge: 0 -> 2 and 1 -> 0 give 3. It stays 1 when there
  // are no edges.
  uint64_t n_vertices = 1;
  std::vector<Edge> edges;  // the graph's entries in its own iteration order
  edges.reserve(graph.size());
  for (const auto& [key, w] : graph) {
    n_vertices = std::max<uint64_t>({n_vertices, key.first + 1, key.second + 1});
    edges.push_back({key.first, key.second, w});
  }
  graph = {};

  ASSIGN_OR_RETURN(auto layout, Matrix::zeros(n_vertices, n_components));
  // rng may refer to this object, so it has to live as long as rng is used.
  std::optional<ThreadRng> own_rng;
  ThreadRng& rng = thread_rng(own_rng);
  for (double& v : layout.values) v = LAYOUT_LOW + LAYOUT_SPAN * rng.uniform();
  if (n_epochs > 0 && !edges.empty() &&
      !optimize_layout(layout, edges, n_epochs, min_dist, rng, keep_going))
    return interrupted();
  // Stored only after the last epoch, so a stopped fit leaves embedding_ as it was, while
  // training_data_ and the index are already the new ones.
  embedding_ = std::move(layout);
  return *embedding_;
}

Result<Matrix> UMAP::transform(const Matrix& points) const {
  if (!embedding_) return internal_error("UMAP must be fitted before transform can be called");
  const Matrix& embedding = *embedding_;  // never written here
  const uint64_t rows = embedding.rows;
  const size_t dim = n_components;
  // A model file may pair any embedding with any n_components. Checked before the output is
  // made, so its size stays bounded by what the file really holds.
  if (embedding.cols != dim)
    return internal_error("the embedding has " + std::to_string(embedding.cols) +
                          " columns but n_components is " + std::to_string(dim));
  ASSIGN_OR_RETURN(auto out, Matrix::zeros(points.rows, dim));
  // Guards the read of distances[0] below.
  if (n_neighbors == 0) return internal_error("n_neighbors is 0: a point has no neighbours");
  std::optional<ThreadRng> own_rng;
  ThreadRng& rng = thread_rng(own_rng);
  // A third of the fit's epochs: 200 gives 66. The divisor keeps the fraction, 66.67, so the rate
  // stays above zero and the last epoch runs at 0.04.
  const uint64_t epochs = n_epochs >= 3 ? n_epochs / 3 : 0;
  const double epoch_divisor = static_cast<double>(n_epochs) / 3.0;
  const bool searchable = index_ && index_->size() > 0;
  std::vector<double> w;
  std::vector<double> y(dim);

  for (size_t p = 0; p < points.rows; ++p) {
    Neighbours nb;
    if (searchable) {
      ASSIGN_OR_RETURN(nb, approximate_nearest_neighbors(points.row(p), n_neighbors));
      const double rho = nb.distances[0];
      const double sigma = find_sigma(nb.distances, rho);
      w.resize(nb.points.size());
      double total = 0.0;
      for (size_t m = 0; m < w.size(); ++m) {
        w[m] = exp_neg(std::fmax(nb.distances[m] - rho, 0.0) / sigma);
        total += w[m];
      }
      // The start is the mean of the neighbours' rows, each weighted by its share: weights 1, 0.5
      // and 0.5 count as 0.5, 0.25 and 0.25. The nearest has weight 1, so total is never zero.
      std::fill(y.begin(), y.end(), 0.0);
      for (size_t m = 0; m < w.size(); ++m) {
        const uint64_t q = nb.points[m];
        // A model file may hold fewer embedding rows than training rows. Every slot passes this
        // check, so the epoch loop can use the point numbers unchecked.
        if (q >= rows)
          return internal_error("neighbour " + std::to_string(q) + " has no row in the " +
                                std::to_string(rows) + "-row embedding");
        const auto row = embedding.row(q);
        for (size_t t = 0; t < dim; ++t) y[t] += (w[m] / total) * row[t];
      }
    } else {
      // Without an index every slot stays empty: the point starts at the origin and only the
      // negative samples move it (none of them can equal an empty slot). Handled without
      // materialising the k slots, since k may come from a model file.
      std::fill(y.begin(), y.end(), 0.0);
    }

    double alpha = 1.0;
    for (uint64_t e = 0; e < epochs; ++e) {
      for (size_t m = 0; m < nb.points.size(); ++m) {
        const double u = rng.uniform();
        if (!(w[m] >= u)) continue;
        const auto row = embedding.row(nb.points[m]);
        double d2 = 0.0;
        for (size_t t = 0; t < dim; ++t) d2 += (y[t] - row[t]) * (y[t] - row[t]);
        const double denom = min_dist * d2 + 1.0;
        for (size_t t = 0; t < dim; ++t) y[t] += alpha * (-(y[t] - row[t]) / denom);
      }
      for (int s = 0; s < TRANSFORM_NEGATIVE_SAMPLES; ++s) {
        // below() needs a bound above zero: a fit makes at least one row, and from_state skips an
        // empty embedding.
        const uint64_t r = rng.below(rows);
        // A neighbour is skipped without a new draw, so a point may get fewer than five pushes.
        if (std::find(nb.points.begin(), nb.points.end(), r) != nb.points.end()) continue;
        const auto row = embedding.row(r);
        double d2 = 0.0;
        for (size_t t = 0; t < dim; ++t) d2 += (y[t] - row[t]) * (y[t] - row[t]);
        const double denom = d2 + 1.0;
        for (size_t t = 0; t < dim; ++t) y[t] += alpha * ((y[t] - row[t]) / denom);
      }
      alpha = 1.0 - static_cast<double>(e) / epoch_divisor;
    }
    std::ranges::copy(y, out.row(p).begin());
  }
  return out;
}

// The index is not part of the state; from_state builds it again from the training rows.
UMAPState UMAP::to_state() const {
  UMAPState s{n_neighbors, n_components, min_dist, n_epochs, std::nullopt, std::nullopt};
  if (embedding_) s.embedding = RowList::of(*embedding_);
  if (training_data_) s.training_data = RowList::of(*training_data_);
  return s;
}

// Empty lists count as absent, so a state without embedding rows loads but cannot transform. The
// limit applies to each matrix separately.
Result<UMAP> UMAP::from_state(const UMAPState& state, size_t expand_limit_bytes) {
  UMAP model(state.n_neighbors, state.n_components, state.min_dist, state.n_epochs);
  if (state.training_data && state.training_data->size() > 0) {
    ASSIGN_OR_RETURN(model.training_data_,
                     broadcast_matrix(*state.training_data, expand_limit_bytes));
    const Matrix& rows = *model.training_data_;
    model.initialize_index(rows.cols, rows.rows);
    // The same order as in the fit, so point numbers again match the rows of the embedding.
    for (size_t r = 0; r < rows.rows; ++r) model.index_->insert(rows.row(r));
  }
  if (state.embedding && state.embedding->size() > 0) {
    ASSIGN_OR_RETURN(model.embedding_, broadcast_matrix(*state.embedding, expand_limit_bytes));
  }
  return model;
}

}  // namespace veltrane::gandrel
