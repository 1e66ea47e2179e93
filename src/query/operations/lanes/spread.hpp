#pragma once
// The state of a variance: Welford's pass over runs of kSpreadBlock values in
// lane order, the runs' states merged left to right. Every path (one pass, a
// lane in morsels, a grouped kernel) cuts the same runs, so the answer does not
// depend on how the lane was split, and the runs of a long lane can be folded
// side by side.
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace rozodudo::query {

inline constexpr std::uint64_t kSpreadBlock = std::uint64_t{1} << 14;

struct SpreadState {
  std::uint64_t n = 0;
  double mean = 0.0;
  double m2 = 0.0;

  // One step of Welford's pass, the deviations summed with a fused multiply-add.
  void step(double x) {
    ++n;
    const double d = x - mean;
    mean += d / static_cast<double>(n);
    m2 = std::fma(d, x - mean, m2);
  }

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

// A lane's spread as values come: the current run and the merge of those before.
struct SpreadAccumulator {
  SpreadState done;
  SpreadState run;

  void add(double x) {
    run.step(x);
    if (run.n == kSpreadBlock) [[unlikely]] {
      done.merge(run);
      run = SpreadState{};
    }
  }
  SpreadState total() const {
    SpreadState out = done;
    out.merge(run);
    return out;
  }
};

// Welford over `count` values into `state`, in order.
void spread_steps(const double* xs, std::size_t count, SpreadState& state);
// The same over four runs of one length at once (four independent chains).
void spread_steps4(const double* const xs[4], std::size_t count, SpreadState* states);

}  // namespace rozodudo::query
