#pragma once
// Timing helpers shared by the native benchmarks.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace bench {

// CPU time of this thread: on a busy machine it moves less than wall time.
inline double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// BENCH_SMOKE=1 (make bench-native-smoke, which CI runs): each benchmark once at a
// small size, so that one that no longer builds or runs fails CI; its figures
// mean nothing. Sizes given as arguments still win.
inline bool smoke() {
  const char* value = std::getenv("BENCH_SMOKE");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

template <class T>
T sized(T full, T small) {
  return smoke() ? small : full;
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

// Median wall and thread CPU time of `runs` runs, after one unmeasured run.
struct Figure {
  double wall, cpu;
};

template <class Run>
Figure measure(int runs, Run&& run) {
  run();
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto t = std::chrono::steady_clock::now();
    const double c = thread_seconds();
    run();
    cpu.push_back(thread_seconds() - c);
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  return {median(wall), median(cpu)};
}

}  // namespace bench
