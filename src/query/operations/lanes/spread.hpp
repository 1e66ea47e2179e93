#pragma once
// The state of a variance: one pass over the values in lane order, a running
// mean and the sum of squared deviations from it (Welford's), the latter
// updated with a fused multiply-add. Every path (one pass, a lane in morsels, a
// grouped kernel) steps this state value by value in lane order: a state is
// never merged with another, since a merge rounds differently.
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace rozodudo::query {

struct SpreadState {
  std::uint64_t n = 0;
  double mean = 0.0;
  double m2 = 0.0;

  // One step: the second factor of the fused multiply-add uses the updated mean.
  void step(double x) {
    ++n;
    const double d = x - mean;
    mean += d / static_cast<double>(n);
    m2 = std::fma(d, x - mean, m2);
  }

  // The sample variance (Bessel's correction); the caller answers none below 2 values.
  double variance() const { return m2 / static_cast<double>(n - 1); }
};

// The steps over `count` values in order, with the processor's fused
// multiply-add instruction where it has one (the same rounding as std::fma).
void spread_steps(const double* xs, std::size_t count, SpreadState& state);

}  // namespace rozodudo::query
