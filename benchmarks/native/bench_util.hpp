#pragma once
// Timing helpers shared by the native benchmarks.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

// CPU time of this thread: on a busy machine it moves less than wall time.
inline double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "refused: %s\n", what);
    std::exit(1);
  }
}

}  // namespace bench
