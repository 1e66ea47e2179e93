// What a loop's trip from a thread of the user's to a hand costs: a loop of
// two empty indices that the caller hands and waits for, and a loop of four
// empty pieces that a caller alone on the pool takes part in, each called back
// to back (the hand still up from the call before) and a few milliseconds
// apart (the hand asleep). Minimum and median wall time a call, of `runs`.
//
//   pool_trip_bench [runs] [pause_ms]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/loops.hpp"
#include "core/pool.hpp"

using namespace rozodudo;

namespace {

std::atomic<std::size_t> sink{0};

template <class Call>
void row(const char* name, int runs, std::chrono::milliseconds pause, Call call) {
  std::vector<double> wall;
  call();
  for (int i = 0; i < runs; ++i) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    const auto t = std::chrono::steady_clock::now();
    in_pool(call);
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
  }
  const double least = *std::min_element(wall.begin(), wall.end());
  std::printf("%-44s %5lld ms apart   min %7.2f us   median %7.2f us\n", name,
              static_cast<long long>(pause.count()), least, bench::median(wall));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : bench::sized(2000, 20);
  const std::chrono::milliseconds pause(argc > 2 ? std::atoi(argv[2]) : 5);
  hold_pool_closed();
  open_pool(std::size_t{1} << 24);
  if (pool_workers() == 0) {
    std::printf("no worker started (one CPU?): no loop goes to a hand\n");
    return 0;
  }
  std::printf("%d workers\n", pool_workers());
  auto handed = [] { loops::parallel_for(std::size_t{0}, std::size_t{2}, [](std::size_t) { sink.fetch_add(1); }); };
  auto shared = [] { loops::parallel_pieces(4, [](std::size_t) { sink.fetch_add(1); }); };
  // Pieces of about 5 us each: every taker's share of the pieces, and the
  // dealing's own cost at its start and end.
  auto spin = [](std::size_t) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
    while (std::chrono::steady_clock::now() < until) sink.fetch_add(0, std::memory_order_relaxed);
  };
  auto shared3 = [&] { loops::parallel_pieces(3, spin); };
  auto shared12 = [&] { loops::parallel_pieces(12, spin); };
  for (auto apart : {std::chrono::milliseconds(0), pause}) {
    row("handed loop of 2 indices, caller waits", runs / (apart.count() > 0 ? 4 : 1), apart, handed);
    row("shared loop of 4 pieces, caller takes part", runs / (apart.count() > 0 ? 4 : 1), apart, shared);
    row("shared loop of 3 pieces of 5 us", runs / (apart.count() > 0 ? 4 : 1), apart, shared3);
    row("shared loop of 12 pieces of 5 us", runs / (apart.count() > 0 ? 4 : 1), apart, shared12);
  }
  return 0;
}
