#pragma once
// The state of a variance: runs of kSpreadBlock values in lane order, each
// folded in two passes (its mean from the sum of its values in order, then the
// squared deviations from that mean added in order with fused multiply-adds;
// no division a value), the runs' states merged left to right. Every path (one
// pass, a lane in morsels, a grouped kernel) cuts the same runs and adds in the
// same order, so the answer does not depend on how the lane was split, and the
// runs of a long lane can be folded side by side.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rozodudo::query {

inline constexpr std::uint64_t kSpreadBlock = std::uint64_t{1} << 14;

struct SpreadState {
  std::uint64_t n = 0;
  double mean = 0.0;
  double m2 = 0.0;

  // The state of this run followed by `later` (Chan's pairwise merge); a
  // lane of one run is that run's state as it is.
  void merge(const SpreadState& later) {
    if (later.n == 0) return;
    if (n == 0) {
      *this = later;
      return;
    }
    const double a = static_cast<double>(n), b = static_cast<double>(later.n);
    const std::uint64_t total = n + later.n;
    const double t = static_cast<double>(total);
    const double delta = later.mean - mean;
    mean += delta * (b / t);
    m2 += later.m2 + delta * delta * (a * b / t);
    n = total;
  }
};

// The two passes over `count` values in order: their sum added to `sum`, and
// their squared deviations from `mean` added to `m2`.
void spread_sum(const double* xs, std::size_t count, double& sum);
void spread_squares(const double* xs, std::size_t count, double mean, double& m2);
// The same over four runs at once (four independent chains).
void spread_sum4(const double* const xs[4], std::size_t count, double* sums);
void spread_squares4(const double* const xs[4], std::size_t count, const double* means, double* m2s);

// The state of one run of `count` values (at most kSpreadBlock).
inline SpreadState spread_of_run(const double* xs, std::size_t count) {
  if (count == 0) return {};
  double sum = 0.0, m2 = 0.0;
  spread_sum(xs, count, sum);
  const double mean = sum / static_cast<double>(count);
  spread_squares(xs, count, mean, m2);
  return {count, mean, m2};
}

// A lane's spread as values come: the values of the current run and the merge
// of the runs before.
struct SpreadAccumulator {
  SpreadState done;
  std::vector<double> run;

  void add(double x) {
    run.push_back(x);
    if (run.size() == kSpreadBlock) [[unlikely]] {
      done.merge(spread_of_run(run.data(), run.size()));
      run.clear();
    }
  }
  SpreadState total() const {
    SpreadState out = done;
    out.merge(spread_of_run(run.data(), run.size()));
    return out;
  }
};

}  // namespace rozodudo::query
