/*
 * Checks the numerical side of the model: gradients, bandwidth search, neighbour index, fitting
 * and transforming new points. Data comes from fixed seeds, so a failure repeats on the next run.
 * Small cases are compared with values worked out by hand, while the index and the clusters are
 * judged by a share of correct neighbours. The transform tests mostly skip fitting and build a
 * model from a chosen state, so the expected positions follow from a known embedding.
 */
#include "gandrel/umap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <set>

#include "gandrel/model_file.h"

namespace veltrane::gandrel {
namespace {

// Points scattered by a fixed generator, so every run sees the same data set.
Matrix random_points(size_t rows, size_t cols, unsigned seed, double spread = 1.0) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, spread);
  // The result is dereferenced unchecked, so the shape must be one that Matrix::zeros accepts.
  Matrix m = *Matrix::zeros(rows, cols);
  for (double& v : m.values) v = normal(gen);
  return m;
}

// `clusters` Gaussian blobs whose centres are far apart compared with their spread.
Matrix blobs(size_t clusters, size_t per_cluster, size_t cols, std::vector<int>& labels) {
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  Matrix m = *Matrix::zeros(clusters * per_cluster, cols);
  labels.clear();
  for (size_t c = 0; c < clusters; ++c) {
    std::vector<double> centre(cols);
    // Centre coordinates spread 20 times as wide as the points around them. In 10 dimensions two
    // centres are typically about 90 apart, two points of one blob about 4.5.
    for (double& v : centre) v = 20.0 * normal(gen);
    for (size_t p = 0; p < per_cluster; ++p) {
      // The row is a view into m, so the writes below fill the matrix. With 40 points per cluster,
      // point 3 of cluster 2 is row 83, and labels grows in that same order.
      auto row = m.row(c * per_cluster + p);
      for (size_t t = 0; t < cols; ++t) row[t] = centre[t] + normal(gen);
      labels.push_back(static_cast<int>(c));
    }
  }
  return m;
}

// Euclidean distance over the length of a, so b must be at least as long.
double distance(std::span<const double> a, std::span<const double> b) {
  double s = 0;
  for (size_t t = 0; t < a.size(); ++t) s += (a[t] - b[t]) * (a[t] - b[t]);
  return std::sqrt(s);
}

// Share of each point's `k` nearest embedded points that carry its own label.
double neighbour_label_score(const Matrix& embedding, const std::vector<int>& labels, size_t k) {
  size_t same = 0;
  for (size_t i = 0; i < embedding.rows; ++i) {
    std::vector<std::pair<double, size_t>> by_distance;
    for (size_t j = 0; j < embedding.rows; ++j)
      if (j != i) by_distance.push_back({distance(embedding.row(i), embedding.row(j)), j});
    // Needs k to be at most rows - 1, since the point itself was left out. Pairs order by distance
    // first and then by row number, which settles ties the same way on every run.
    std::partial_sort(by_distance.begin(), by_distance.begin() + k, by_distance.end());
    for (size_t m = 0; m < k; ++m) same += labels[by_distance[m].second] == labels[i];
  }
  // With 160 rows and k = 5 there are 800 pairs, so a score above 0.95 needs more than 760 of them
  // to share a label.
  return static_cast<double>(same) / static_cast<double>(embedding.rows * k);
}

TEST(GandrelGradient, AttractiveAndRepulsiveFormulas) {
  const std::vector<double> a = {1.0, 2.0}, b = {4.0, 6.0};  // diff (-3, -4), d2 25
  struct Case {
    GradientKind kind;
    double min_dist;
    // The attractive step points from a towards b and is divided by 1 + min_dist * d2: 1 + 0.1 *
    // 25 = 3.5, or 1 when min_dist is 0. The repulsive step points away from b and is divided by 1
    // + 25 = 26.
    std::vector<double> expected;
  } cases[] = {
      {GradientKind::Attractive, 0.1, {3.0 / 3.5, 4.0 / 3.5}},
      {GradientKind::Attractive, 0.0, {3.0, 4.0}},
      {GradientKind::Repulsive, 0.1, {-3.0 / 26.0, -4.0 / 26.0}},
  };
  for (const auto& c : cases) {
    auto g = compute_gradient(a, b, c.kind, c.min_dist);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_DOUBLE_EQ(g[0], c.expected[0]);
    EXPECT_DOUBLE_EQ(g[1], c.expected[1]);
  }
  // Coinciding points have no direction between them, so the result must be zeros and not NaN.
  EXPECT_EQ(compute_gradient(a, a, GradientKind::Repulsive, 0.1), (std::vector<double>{0, 0}));
}

TEST(GandrelSigma, OrdinaryDistancesEndAtTheDegenerateBandwidth) {
  const std::vector<double> d = {0.0, 0.5, 1.0, 2.5, 100.0};
  // About 4.9e288, so large that even exp(-100 / sigma) rounds to 1 and all five distances weigh
  // the same. Dividing by a power of two is exact here, which allows the strict comparison.
  EXPECT_EQ(find_sigma(d, 0.0), DBL_MAX / std::ldexp(1.0, 65));
  // NaN sums never meet the tolerance; the bisection still ends with weights of 1.
  const std::vector<double> nan = {std::nan(""), std::nan("")};
  const double sigma = find_sigma(nan, nan[0]);
  // fmax drops the NaN and returns 0, so the weight is exp(-0 / sigma). That is 1 unless sigma
  // itself came back as 0 or NaN.
  EXPECT_EQ(std::exp(-std::fmax(nan[0] - nan[0], 0.0) / sigma), 1.0);
}

TEST(GandrelNeighbours, SameRowsInSameOrderGiveTheSameGraph) {
  const Matrix data = random_points(600, 16, 1);
  // Zero epochs: the fit builds the neighbour graph and runs no optimisation, which is all this
  // test needs.
  UMAP a(10, 2, 0.1, 0), b(10, 2, 0.1, 0);
  ASSERT_TRUE(a.fit_transform(data));
  ASSERT_TRUE(b.fit_transform(data));
  size_t hits = 0;
  for (size_t i = 0; i < data.rows; ++i) {
    auto na = a.approximate_nearest_neighbors(data.row(i), 10);
    auto nb = b.approximate_nearest_neighbors(data.row(i), 10);
    ASSERT_TRUE(na && nb);
    ASSERT_EQ(na->points, nb->points);
    ASSERT_EQ(na->distances, nb->distances);
    EXPECT_TRUE(std::is_sorted(na->distances.begin(), na->distances.end()));
    // recall against exact neighbours
    std::vector<std::pair<double, uint64_t>> exact;
    // Row i is left in the exact list, at distance 0, because the index also returns the queried
    // row itself.
    for (size_t j = 0; j < data.rows; ++j) exact.push_back({distance(data.row(i), data.row(j)), j});
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::set<uint64_t> truth;
    for (int m = 0; m < 10; ++m) truth.insert(exact[m].second);
    for (uint64_t p : na->points) hits += truth.count(p);
  }
  // 600 queries of 10 make 6000 pairs, so more than 5820 must match. The index is approximate,
  // hence a share and not equality.
  EXPECT_GT(static_cast<double>(hits) / (10.0 * data.rows), 0.97);
}

TEST(GandrelNeighbours, EmptySlotsWithoutIndexAndShortIndexFails) {
  UMAP model(3);
  const std::vector<double> point = {1.0, 2.0};
  auto empty = model.approximate_nearest_neighbors(point, 3);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->points, (std::vector<uint64_t>(3, EMPTY_POINT)));
  // An unfilled slot's distance has all 64 bits set. That is a NaN, which is unequal even to
  // itself, so the bits are compared.
  for (double d : empty->distances) EXPECT_EQ(std::bit_cast<uint64_t>(d), ~uint64_t{0});

  // An index that exists but holds no rows must answer like no index at all, with empty slots and
  // no error.
  model.initialize_index(2, 4);
  auto still_empty = model.approximate_nearest_neighbors(point, 3);
  ASSERT_TRUE(still_empty);
  EXPECT_EQ(still_empty->points[0], EMPTY_POINT);

  ASSERT_TRUE(model.fit_transform(random_points(4, 2, 3)));
  // Five neighbours are asked of an index with four rows. Unlike an empty index, a partly
  // sufficient one is an error.
  auto too_many = model.approximate_nearest_neighbors(point, 5);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, ErrorKind::Internal);
}

TEST(GandrelFit, EdgeCasesOfTheParameters) {
  const Matrix data = random_points(12, 3, 5);
  struct Case {
    const char* name;
    uint64_t n_neighbors, n_components, n_epochs;
    // The row count is not simply that of the data: with one neighbour, 12 input rows are expected
    // to give an embedding of a single row, although the training data is still kept whole.
    size_t rows, cols;  // of the result
  } cases[] = {
      {"one neighbour is only the point itself", 1, 2, 50, 1, 2},
      {"all rows are neighbours", 12, 2, 20, 12, 2},
      {"no epochs", 5, 3, 0, 12, 3},
      {"no components", 5, 0, 10, 12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UMAP model(c.n_neighbors, c.n_components, 0.1, c.n_epochs);
    auto embedding = model.fit_transform(data);
    ASSERT_TRUE(embedding) << embedding.error().message;
    EXPECT_EQ(embedding->rows, c.rows);
    EXPECT_EQ(embedding->cols, c.cols);
    EXPECT_EQ(*model.embedding(), *embedding);
    EXPECT_EQ(*model.training_data(), data);
    for (double v : embedding->values) EXPECT_TRUE(std::isfinite(v));
    if (c.n_epochs == 0) {
      // Without epochs the result is the starting layout, whose coordinates lie in [-10, 10).
      for (double v : embedding->values) EXPECT_TRUE(v >= -10.0 && v < 10.0);
    }
  }
  // With every row a neighbour, each query returns all rows, itself first.
  UMAP all(12);
  ASSERT_TRUE(all.fit_transform(data));
  for (size_t i = 0; i < data.rows; ++i) {
    auto nb = all.approximate_nearest_neighbors(data.row(i), 12);
    ASSERT_TRUE(nb);
    // The query is a stored row at distance 0 and the random rows differ, so no other row can tie
    // with it for first place.
    EXPECT_EQ(nb->points[0], i);
    // Twelve distinct values mean that no row is returned twice.
    EXPECT_EQ(std::set<uint64_t>(nb->points.begin(), nb->points.end()).size(), 12u);
  }
}

TEST(GandrelFit, FailuresAreInternalErrors) {
  const Matrix data = random_points(5, 2, 9);
  struct Case {
    const char* name;
    uint64_t n_neighbors;
    Matrix input;
  } cases[] = {
      {"no neighbours", 0, data},
      {"fewer rows than neighbours", 6, data},
      {"no rows", 2, Matrix{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UMAP model(c.n_neighbors);
    auto result = model.fit_transform(c.input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Internal);
    // A failed first fit must not leave a partial embedding in the model.
    EXPECT_FALSE(model.embedding());
  }
}

// The caller's check is asked while the graph is built (every 256 rows) and before every epoch;
// a "stop" ends the fit at once with Interrupted and no embedding.
TEST(GandrelFit, TheCallersCheckCanStopAFitBetweenEpochs) {
  const Matrix data = random_points(300, 4, 5);
  struct Case {
    const char* name;
    int stop_at;  // the call that answers "stop"; 0 for never
    // 300 rows are checked at two points while the graph is built, then come 15 epochs, 17 calls
    // in all. Call 5 is thus the check before epoch 3, and call 17 the one before epoch 15.
    int calls;    // the calls made in all
  } cases[] = {
      {"never stopped: 2 graph checks and one per epoch", 0, 2 + 15},
      {"stopped while the graph is built", 2, 2},
      {"stopped before the third epoch", 5, 5},
      {"stopped before the last epoch", 17, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UMAP model(5, 2, 0.1, 15);
    int calls = 0;
    // Calls count from 1, so a stop_at of 0 matches none of them.
    auto result = model.fit_transform(data, [&] { return ++calls != c.stop_at; });
    // After a "stop" the count must stand still, which shows that the check is not asked again.
    EXPECT_EQ(calls, c.calls);
    if (c.stop_at == 0) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->rows, 300u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, ErrorKind::Interrupted);
      EXPECT_FALSE(model.embedding());
    }
  }
}

TEST(GandrelFit, DuplicateRowsStillFit) {
  Matrix data = random_points(20, 4, 11);
  // Row r repeats row r - 10, so row 3 has its twin in row 13.
  for (size_t r = 10; r < 20; ++r) std::ranges::copy(data.row(r - 10), data.row(r).begin());
  UMAP model(4, 2, 0.1, 30);
  auto embedding = model.fit_transform(data);
  ASSERT_TRUE(embedding);
  EXPECT_EQ(embedding->rows, 20u);
  auto nb = model.approximate_nearest_neighbors(data.row(3), 4);
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->distances[0], 0.0);
  EXPECT_EQ(nb->distances[1], 0.0);
  // Both twins lie at distance 0, so they are compared as a set and either may come first.
  EXPECT_EQ(std::set<uint64_t>({nb->points[0], nb->points[1]}), (std::set<uint64_t>{3, 13}));
}

TEST(GandrelFit, KeepsWellSeparatedClustersApart) {
  std::vector<int> labels;
  const Matrix data = blobs(4, 40, 10, labels);
  UMAP model;
  auto embedding = model.fit_transform(data);
  ASSERT_TRUE(embedding);
  EXPECT_GT(neighbour_label_score(*embedding, labels, 5), 0.95);

  // New points drawn near a cluster land among that cluster's points.
  const Matrix near = [&] {
    Matrix m = *Matrix::zeros(4, 10);
    // Takes rows 1, 41, 81 and 121, one from each blob, so the label expected for placed row c is
    // c itself.
    for (size_t c = 0; c < 4; ++c) std::ranges::copy(data.row(c * 40 + 1), m.row(c).begin());
    return m;
  }();
  auto placed = model.transform(near);
  ASSERT_TRUE(placed);
  for (size_t c = 0; c < 4; ++c) {
    size_t best = 0;
    double best_d = INFINITY;
    for (size_t j = 0; j < embedding->rows; ++j) {
      const double d = distance(placed->row(c), embedding->row(j));
      // The comma keeps both updates under the one condition, so best and best_d stay a pair.
      if (d < best_d) best_d = d, best = j;
    }
    EXPECT_EQ(labels[best], static_cast<int>(c));
  }
}

// A model built from a decoded state, so its embedding is known exactly.
UMAP model_from(uint64_t k, uint64_t n_epochs, const Matrix& training, const Matrix& embedding,
                std::optional<uint64_t> n_components = std::nullopt) {
  // n_components normally follows the embedding's width; passing it separately builds a state
  // whose header disagrees with its matrix.
  UMAPState s{k,
              n_components.value_or(embedding.cols),
              0.1,
              n_epochs,
              RowList::of(embedding),
              RowList::of(training)};
  // Turns a matrix without rows into an absent one, which is how a test asks for a model with no
  // training data.
  if (training.rows == 0) s.training_data.reset();
  return std::move(*UMAP::from_state(s, MAX_EXPANDED_MATRIX_BYTES));
}

TEST(GandrelTransform, FewEpochsGiveTheNeighbourMean) {
  const Matrix training = random_points(6, 3, 13);
  const Matrix embedding = random_points(6, 2, 14, 5.0);
  // Six neighbours out of six training rows means that every row is a neighbour, so the expected
  // position is the plain mean of the whole embedding, wherever the new point lies.
  std::vector<double> mean(2, 0.0);
  for (size_t r = 0; r < 6; ++r)
    for (size_t t = 0; t < 2; ++t) mean[t] += embedding.row(r)[t] / 6.0;
  const Matrix points = random_points(3, 3, 15);
  // All three epoch counts must leave the points at their starting mean; the small tolerance only
  // allows for rounding.
  for (uint64_t epochs : {0, 1, 2}) {
    const UMAP model = model_from(6, epochs, training, embedding);
    auto out = model.transform(points);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->rows, 3u);
    for (size_t p = 0; p < 3; ++p)
      for (size_t t = 0; t < 2; ++t) EXPECT_NEAR(out->row(p)[t], mean[t], 1e-12);
  }
  // Points of another length are compared over the shared coordinates.
  const Matrix longer = random_points(2, 7, 16);
  auto out = model_from(6, 0, training, embedding).transform(longer);
  ASSERT_TRUE(out);
  EXPECT_NEAR(out->row(1)[0], mean[0], 1e-12);
}

TEST(GandrelTransform, WithoutTrainingRowsOnlyNegativeSamplesMove) {
  const Matrix embedding = random_points(5, 2, 17, 5.0);
  const Matrix points = random_points(2, 4, 18);
  auto still = model_from(15, 2, Matrix{}, embedding).transform(points);
  ASSERT_TRUE(still);
  // Two points with two components make four values. Without neighbours to average, both points
  // start at the origin, and two epochs do not move them.
  EXPECT_EQ(still->values, std::vector<double>(4, 0.0));
  auto moved = model_from(15, 200, Matrix{}, embedding).transform(points);
  ASSERT_TRUE(moved);
  // One changed coordinate is enough to pass; where the points end up is left open.
  EXPECT_NE(moved->values, std::vector<double>(4, 0.0));
}

TEST(GandrelTransform, Failures) {
  const Matrix point = random_points(1, 2, 19);
  struct Case {
    const char* name;
    UMAP model;
    std::string message;  // empty: any internal error
  };
  // The mismatched models are built without complaint, so transform itself has to refuse them. An
  // embedding of one row cannot serve neighbours numbered up to 3, and 2^40 components would need
  // 8 TiB for a single point.
  Case cases[] = {
      {"unfitted", UMAP(), "UMAP must be fitted before transform can be called"},
      {"no neighbours", model_from(0, 10, random_points(4, 2, 1), random_points(4, 2, 2)), ""},
      {"embedding shorter than the training rows",
       model_from(3, 10, random_points(4, 2, 1), random_points(1, 2, 2)), ""},
      {"fewer training rows than neighbours",
       model_from(5, 10, random_points(4, 2, 1), random_points(4, 2, 2)), ""},
      // a file's n_components far beyond its embedding's width: refused, not allocated
      {"n_components unlike the embedding",
       model_from(3, 10, random_points(4, 2, 1), random_points(4, 2, 2), uint64_t{1} << 40), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.model.transform(point);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::Internal);
    if (!c.message.empty()) {
      EXPECT_EQ(out.error().message, c.message);
    }
  }
}

TEST(GandrelTransform, LeavesTheModelUnchanged) {
  const Matrix data = random_points(40, 5, 21);
  UMAP model(5, 2, 0.1, 20);
  ASSERT_TRUE(model.fit_transform(data));
  // The encoded state covers the parameters and both matrices bit for bit, so even a tiny change
  // to a stored coordinate would show. The index is not part of it.
  const std::vector<uint8_t> before = encode(model.to_state());
  ASSERT_TRUE(model.transform(random_points(7, 5, 22)));
  EXPECT_EQ(encode(model.to_state()), before);
}

}  // namespace
}  // namespace veltrane::gandrel
