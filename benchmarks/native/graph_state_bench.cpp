// Builds a graph state batch by batch the way the record applies changes: copy
// the published state, apply the change to the copy, stamp it and publish it.
// Nodes (three attributes each) come as AddNodes changes. Edges come twice:
// first with resolved addresses straight into insert_edge, then as many again
// as AddEdges changes with user keys, so that endpoint resolution is measured.
// Reports time and resident memory per node and per edge, the cost per edge
// when every edge comes as its own batch, and the cost of one epoch append
// along a long lineage of copies. Each timed workload runs `runs` times on a fresh record (median).
//
//   graph_state_bench [nodes] [edges] [node_batch] [edge_batch] [single_edge_batches]
//                     [epoch_appends] [runs]
#include <malloc.h>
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
#include "core/quorvel/state/entity_mutations.hpp"
#include "core/quorvel/state/graph_state.hpp"

using namespace rozodudo;

namespace {

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096.0;
}

double heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using bench::check;
using bench::median;
using bench::thread_seconds;

// One change application: the published state stays untouched until the copy is done.
template <class Write>
void apply_batch(SharedState& published, Write&& write) {
  GraphState copy = *published;
  write(copy);
  copy.version = take_version_stamp();
  published = SharedState::make(std::move(copy));
}

void apply(SharedState& published, const Change& change, const char* what) {
  apply_batch(published, [&](GraphState& s) { check(apply_change(change, s).ok(), what); });
}

struct Sizes {
  std::uint64_t nodes, edges, node_batch, edge_batch;
};

// Batches are built with the clock stopped, one at a time, as an import hands
// them in; only the change application is timed.
NodeBatch node_batch(const Sizes& z, std::uint64_t done, std::uint64_t& seed) {
  static const AttributeName age("age"), score("score"), name("name");
  std::vector<NodeEntry> entries(std::min(z.node_batch, z.nodes - done));
  for (std::uint64_t i = 0; i < entries.size(); ++i) {
    NodeEntry& e = entries[i];
    e.index = NodeIndex(static_cast<std::int64_t>(done + i));
    e.attributes.emplace(age, Value(static_cast<std::int64_t>(splitmix(seed) % 100)));
    e.attributes.emplace(score, Value(static_cast<double>(splitmix(seed) % 1000) / 10.0));
    e.attributes.emplace(name, Value("node-" + std::to_string(done + i)));
  }
  return make_node_batch(std::move(entries));
}

EdgeBatch edge_batch(const Sizes& z, std::uint64_t done, std::uint64_t& seed) {
  std::vector<EdgeEntry> entries(std::min(z.edge_batch, z.edges - done));
  for (EdgeEntry& e : entries) {
    e.source = NodeIndex(static_cast<std::int64_t>(splitmix(seed) % z.nodes));
    e.target = NodeIndex(static_cast<std::int64_t>(splitmix(seed) % z.nodes));
  }
  return make_edge_batch(std::move(entries));
}

using Clock = std::chrono::steady_clock;

struct BuildFigures {
  double node_seconds, edge_seconds, address_edge_seconds;
  double node_cpu, edge_cpu, address_edge_cpu;
  double rss_per_node, heap_per_node, rss_per_edge, heap_per_edge;
};

// One record built from nothing; memory is read while no batch is alive.
BuildFigures build_once(const Sizes& z, SharedState& published) {
  BuildFigures f{};
  std::uint64_t seed = 42;
  const double rss_start = resident_bytes();
  const double heap_start = heap_bytes();
  for (std::uint64_t done = 0; done < z.nodes; done += z.node_batch) {
    const NodeBatch batch = node_batch(z, done, seed);
    const auto t = Clock::now();
    const double c = thread_seconds();
    apply(published, change::AddNodes{batch}, "nodes");
    f.node_seconds += seconds_since(t);
    f.node_cpu += thread_seconds() - c;
  }
  const double rss_nodes = resident_bytes();
  const double heap_nodes = heap_bytes();

  // Endpoints already resolved, straight into insert_edge, as earlier figures of this benchmark were taken.
  const AttributeMap no_attributes;
  std::vector<EdgeInsert> batch;
  for (std::uint64_t done = 0; done < z.edges; done += z.edge_batch) {
    const std::uint64_t n = std::min(z.edge_batch, z.edges - done);
    batch.clear();
    for (std::uint64_t i = 0; i < n; ++i)
      batch.push_back(EdgeInsert{NodeAddress{static_cast<std::uint32_t>(splitmix(seed) % z.nodes)},
                                 NodeAddress{static_cast<std::uint32_t>(splitmix(seed) % z.nodes)}, &no_attributes});
    const auto t = Clock::now();
    const double c = thread_seconds();
    apply_batch(published, [&](GraphState& s) { check(insert_edge(s, batch, {}).ok(), "edge batch"); });
    f.address_edge_seconds += seconds_since(t);
    f.address_edge_cpu += thread_seconds() - c;
  }
  batch = {};
  f.rss_per_node = (rss_nodes - rss_start) / static_cast<double>(std::max<std::uint64_t>(z.nodes, 1));
  f.heap_per_node = (heap_nodes - heap_start) / static_cast<double>(std::max<std::uint64_t>(z.nodes, 1));
  const double edge_count = static_cast<double>(std::max<std::uint64_t>(z.edges, 1));
  f.rss_per_edge = (resident_bytes() - rss_nodes) / edge_count;
  f.heap_per_edge = (heap_bytes() - heap_nodes) / edge_count;

  // The same number of edges again as AddEdges changes: their keys are resolved first.
  for (std::uint64_t done = 0; done < z.edges; done += z.edge_batch) {
    const EdgeBatch keyed = edge_batch(z, done, seed);
    const auto t = Clock::now();
    const double c = thread_seconds();
    apply(published, change::AddEdges{keyed}, "edges");
    f.edge_seconds += seconds_since(t);
    f.edge_cpu += thread_seconds() - c;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, std::uint64_t fallback) { return argc > i ? std::stoull(argv[i]) : fallback; };
  using bench::sized;
  const Sizes z{arg(1, sized(1'000'000, 10'000)), arg(2, sized(5'000'000, 50'000)), arg(3, sized(10'000, 1'000)),
                arg(4, sized(100'000, 10'000))};
  const std::uint64_t single_batches = arg(5, sized(100'000, 1'000));
  const std::uint64_t epoch_appends = arg(6, sized(1'000'000, 10'000));
  const int runs = static_cast<int>(std::max<std::uint64_t>(arg(7, sized(3, 1)), 1));

  std::vector<double> node_us, edge_us, address_edge_us, node_cpu_us, edge_cpu_us, address_edge_cpu_us;
  BuildFigures first{};
  SharedState published;
  for (int run = 0; run < runs; ++run) {
    published = SharedState::make(empty_state());
    malloc_trim(0);
    const BuildFigures f = build_once(z, published);
    if (run == 0) first = f;
    node_us.push_back(f.node_seconds / static_cast<double>(std::max<std::uint64_t>(z.nodes, 1)) * 1e6);
    edge_us.push_back(f.edge_seconds / static_cast<double>(std::max<std::uint64_t>(z.edges, 1)) * 1e6);
    address_edge_us.push_back(f.address_edge_seconds / static_cast<double>(std::max<std::uint64_t>(z.edges, 1)) * 1e6);
    node_cpu_us.push_back(f.node_cpu / static_cast<double>(std::max<std::uint64_t>(z.nodes, 1)) * 1e6);
    edge_cpu_us.push_back(f.edge_cpu / static_cast<double>(std::max<std::uint64_t>(z.edges, 1)) * 1e6);
    address_edge_cpu_us.push_back(f.address_edge_cpu / static_cast<double>(std::max<std::uint64_t>(z.edges, 1)) * 1e6);
  }

  // Every edge its own batch and epoch: the cost per edge must not grow with
  // the number of batches before it.
  const AttributeMap no_attributes;
  std::uint64_t seed = 5;
  std::vector<double> per_edge;
  for (std::uint64_t round = 0; round < 2 && single_batches > 0 && z.nodes > 0; ++round) {
    const auto t = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < single_batches; ++i) {
      const EdgeInsert one{NodeAddress{static_cast<std::uint32_t>(splitmix(seed) % z.nodes)},
                           NodeAddress{static_cast<std::uint32_t>(splitmix(seed) % z.nodes)}, &no_attributes};
      apply_batch(published, [&](GraphState& s) { check(insert_edge(s, {&one, 1}, {}).ok(), "single edge"); });
    }
    per_edge.push_back(seconds_since(t) / static_cast<double>(single_batches) * 1e6);
  }

  // The epoch list alone along a lineage of copies: each append must stay
  // constant time however long the list already is.
  std::vector<double> per_epoch;
  {
    Shared<EdgeEpochs> lineage = Shared<EdgeEpochs>::make();
    for (std::uint64_t round = 0; round < 2 && epoch_appends > 0; ++round) {
      const auto t = std::chrono::steady_clock::now();
      for (std::uint64_t i = 0; i < epoch_appends; ++i) {
        EdgeEpochs copy = *lineage;
        copy.push_back(new_epoch(copy, EdgeAddress{static_cast<std::uint32_t>(copy.size())}, 1));
        lineage = Shared<EdgeEpochs>::make(std::move(copy));
      }
      per_epoch.push_back(seconds_since(t) / static_cast<double>(epoch_appends) * 1e6);
    }
  }

  const GraphState& s = *published;
  std::printf("%-46s %14s\n", "workload", "result");
  std::printf("%-46s %14llu\n", "nodes (3 attributes each)", static_cast<unsigned long long>(s.node_count));
  std::printf("%-46s %14llu\n", "edges by address, then by key", static_cast<unsigned long long>(2 * z.edges));
  std::printf("%-46s %14llu\n", "edges, single-edge batches included", static_cast<unsigned long long>(s.edge_count));
  std::printf("%-46s %14d\n", "runs (median)", runs);
  std::printf("%-46s %11.3f us  (cpu %.3f us)\n", "per node (AddNodes)", median(node_us), median(node_cpu_us));
  std::printf("%-46s %11.1f B\n", "  resident per node", first.rss_per_node);
  std::printf("%-46s %11.1f B\n", "  heap in use per node", first.heap_per_node);
  std::printf("%-46s %11.3f us  (cpu %.3f us)\n", "per edge by address (insert_edge)", median(address_edge_us),
              median(address_edge_cpu_us));
  std::printf("%-46s %11.1f B\n", "  resident per edge", first.rss_per_edge);
  std::printf("%-46s %11.1f B\n", "  heap in use per edge", first.heap_per_edge);
  std::printf("%-46s %11.3f us  (cpu %.3f us)\n", "per edge by key, on top (AddEdges)", median(edge_us),
              median(edge_cpu_us));
  if (per_edge.size() == 2) {
    std::printf("%-46s %11.3f us\n", "single-edge batches, first round, per edge", per_edge[0]);
    std::printf("%-46s %11.3f us\n", "single-edge batches, second round, per edge", per_edge[1]);
  }
  if (per_epoch.size() == 2) {
    std::printf("%-46s %11.3f us\n", "epoch appends on copies, first round, each", per_epoch[0]);
    std::printf("%-46s %11.3f us\n", "epoch appends on copies, second round, each", per_epoch[1]);
  }
  return 0;
}
