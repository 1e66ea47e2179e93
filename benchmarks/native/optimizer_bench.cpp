// The optimizer: time per optimization of the filter query of the Python
// benchmarks and of a 200-node expression, and the filter query evaluated
// through a series optimized by the default optimizer beside one whose
// optimizer has no phases (the tree as built). Medians of `runs` runs, wall
// time and this thread's CPU time.
//
//   optimizer_bench [nodes] [runs]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/quorvel/changes/change.hpp"
#include "core/quorvel/record.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "query/execution.hpp"
#include "query/registry/registry.hpp"

using namespace rozodudo;
using namespace rozodudo::query;

namespace {

using bench::check;
using bench::median;
using bench::Figure;
using bench::measure;
using bench::thread_seconds;

// Ends the process with exit code 1 when the call is refused, so the builders below can nest calls
// without handling errors, and value() is reached only on a good result.
DynExpressionHandle call(const DynExpressionHandle& receiver, std::string_view name, std::vector<CallArgument> args = {}) {
  auto result = invoke_dynamic(receiver, name, args);
  check(result.ok(), "a call no kernel takes");
  return std::move(result).value();
}

// The generator starts from a fixed seed, so the same node count gives the same ages on each run
// and timings stay comparable. The state is filled directly and shared only at the end, since
// nothing else reads it before then.
Quorvel record_of(std::uint64_t nodes) {
  GraphState state = empty_state();
  std::uint64_t seed = 7;
  static const AttributeName age("age");
  std::vector<NodeEntry> entries(nodes);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    // Relies on unsigned wraparound modulo 2^64. The low bits of such a generator repeat after
    // short periods, so the age is taken from the high bits.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    entries[i].index = NodeIndex(static_cast<std::int64_t>(i));
    // The shift leaves 31 bits, so the cast can't turn negative and ages fall in 0 to 99.
    entries[i].attributes.emplace(age, Value(static_cast<std::int64_t>((seed >> 33) % 100)));
  }
  check(apply_change(change::AddNodes{make_node_batch(std::move(entries))}, state).ok(), "nodes");
  // Stamp before the move: afterwards the state belongs to the shared handle.
  state.version = take_version_stamp();
  return Quorvel{SharedState::make(std::move(state)), std::make_shared<const std::vector<PluginEntry>>()};
}

DynExpressionHandle ages() { return call(all_nodes_expression(), "attribute", {AttributeNameArg{AttributeName("age")}}); }

// With ages 0 to 99, the strict comparison keeps 50 of them out of reach at the low end and also
// 50 itself, so 51 to 99 pass, roughly 49% of the nodes.
DynExpressionHandle filter_query() {
  CallArgument fifty = DynArgument::literal_value(DynValueOwned::scalar(Value(std::int64_t{50})));
  return call(all_nodes_expression(), "filter", {DynArgument::from_source(call(ages(), "greater_than", {fifty}))});
}

// About 200 nodes (a shared subtree counted at each use): comparisons joined by and, negated by pairs, a take on top.
DynExpressionHandle tree_of_200() {
  DynExpressionHandle age = call(call(ages(), "on_error_drop"), "sort");
  auto below = [&](std::int64_t n) {
    return call(age, "less_than", {DynArgument::literal_value(DynValueOwned::scalar(Value(n)))});
  };
  // No age reaches 1000, so the starting mask holds for every node.
  DynExpressionHandle mask = below(1000);
  // n runs 4, 12, up to 164, which is 21 rounds. Each adds a comparison, an "and" and two "not"
  // calls on top of the previous mask, so the tree grows deep as well as large. Changing the
  // bounds or step changes the size that the printed label promises.
  for (std::int64_t n = 4; n < 168; n += 8)
    mask = call(call(call(mask, "and", {DynArgument::from_source(below(n))}), "not"), "not");
  return call(call(mask, "not"), "take", {PositionArg{10}});
}

// Keeps no set of visited nodes, so the sorted age column counts again under each comparison that
// uses it.
std::size_t node_count(const ErasedNode& node) {
  std::size_t n = 1;
  for (const ErasedNode* child : node.children()) n += node_count(*child);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench::sized(1'000'000, 10'000);
  const int runs = argc > 2 ? std::atoi(argv[2]) : bench::sized(21, 1);
  const Quorvel record = record_of(nodes);
  const OptimizerRef& optimizer = shared_default_optimizer();
  const OptimizerRef none = std::make_shared<const Optimizer>();

  for (auto [name, handle] : {std::pair{"filter query", filter_query()}, std::pair{"200-node tree", tree_of_200()}}) {
    // One sample covers 1000 optimizations, so that clock overhead hardly weighs; the printout
    // divides it out again.
    const int repeat = 1000;
    Figure f = measure(runs, [&] {
      for (int i = 0; i < repeat; ++i) {
        // A new context each time keeps one pass from reusing what an earlier one left in it;
        // building it is part of the measured time.
        OptimizerContext context(record.state.get());
        OptimizedExpression optimized = optimize_expression(handle, *optimizer, context);
        // Tied to the default optimizer: if it reports another number of outcomes, the benchmark
        // stops here.
        check(optimized.outcomes.size() == 7, "seven outcomes");
      }
    });
    // A sample of 0.02 s, for example, prints as 20 us per run.
    std::printf("optimize %-14s (%3zu nodes): %8.2f us per run (cpu %8.2f us)\n", name, node_count(*handle.root()),
                f.wall / repeat * 1e6, f.cpu / repeat * 1e6);
  }

  const DynExpressionHandle query = filter_query();
  // Both series share the record and the query and differ only in the optimizer; constructing them
  // stays outside the timed section.
  const BoundSeries optimized(record, query, optimizer);
  const BoundSeries as_built(record, query, none);
  // Interleaved, so that a change of load hits both alike.
  std::vector<double> with_wall, with_cpu, without_wall, without_cpu;
  // Makes runs + 1 rounds, the first of which is dropped for both series: 21 runs give 22 rounds
  // and 21 samples each.
  for (int i = 0; i <= runs; ++i) {
    for (const BoundSeries* series : {&optimized, &as_built}) {
      const auto t = std::chrono::steady_clock::now();
      const double c = thread_seconds();
      check(evaluate_series(*series).ok(), "evaluation");
      // CPU time is read first and wall time last, the reverse of the start, so the wall interval
      // encloses the CPU one. Work done on other threads would show only in the wall time.
      const double cpu = thread_seconds() - c;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
      if (i == 0) continue;  // warm-up
      (series == &optimized ? with_wall : without_wall).push_back(wall);
      (series == &optimized ? with_cpu : without_cpu).push_back(cpu);
    }
  }
  const Figure with{median(with_wall), median(with_cpu)};
  const Figure without{median(without_wall), median(without_cpu)};
  // A ratio above 1 means the optimizer pays off: 30 ms without and 20 ms with it print 1.50.
  std::printf("filter query over %llu nodes: with the optimizer %.3f ms (cpu %.3f), without %.3f ms (cpu %.3f), "
              "without/with %.2f\n",
              static_cast<unsigned long long>(nodes), with.wall * 1e3, with.cpu * 1e3, without.wall * 1e3,
              without.cpu * 1e3, without.wall / with.wall);
  return 0;
}
