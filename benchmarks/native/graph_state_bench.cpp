// Builds a graph state through the mutation operations, batch by batch, the way
// the record applies changes: copy the published state, write the batch into
// the copy, stamp it and publish it. Reports time and resident memory per node
// and per edge, the cost per edge when every edge comes as its own batch, and
// the cost of one epoch append along a long lineage of copies.
//
//   graph_state_bench [nodes] [edges] [node_batch] [edge_batch] [single_edge_batches]
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// One change application: the published state stays untouched until the copy is done.
template <class Write>
void apply_batch(SharedState& published, Write&& write) {
  GraphState copy = *published;
  write(copy);
  copy.version = take_version_stamp();
  published = SharedState::make(std::move(copy));
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "refused: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, std::uint64_t fallback) { return argc > i ? std::stoull(argv[i]) : fallback; };
  const std::uint64_t nodes = arg(1, 1'000'000);
  const std::uint64_t edges = arg(2, 5'000'000);
  const std::uint64_t node_batch = arg(3, 10'000);
  const std::uint64_t edge_batch = arg(4, 100'000);
  const std::uint64_t single_batches = arg(5, 100'000);

  const AttributeName age("age"), score("score"), name("name");
  std::uint64_t seed = 42;
  const double rss_start = resident_bytes();
  const double heap_start = heap_bytes();
  SharedState published = SharedState::make(empty_state());

  auto t = std::chrono::steady_clock::now();
  std::vector<AttributeMap> attributes(node_batch);
  for (std::uint64_t done = 0; done < nodes; done += node_batch) {
    const std::uint64_t n = std::min(node_batch, nodes - done);
    for (std::uint64_t i = 0; i < n; ++i) {
      AttributeMap& a = attributes[i];
      a.clear();
      a.emplace(age, Value(static_cast<std::int64_t>(splitmix(seed) % 100)));
      a.emplace(score, Value(static_cast<double>(splitmix(seed) % 1000) / 10.0));
      a.emplace(name, Value("node-" + std::to_string(done + i)));
    }
    apply_batch(published, [&](GraphState& s) {
      for (std::uint64_t i = 0; i < n; ++i)
        check(insert_node(s, NodeIndex(static_cast<std::int64_t>(done + i)), attributes[i], {}).ok(), "node");
    });
  }
  const double node_seconds = seconds_since(t);
  const double rss_nodes = resident_bytes();
  const double heap_nodes = heap_bytes();

  const AttributeMap no_attributes;
  std::vector<EdgeInsert> batch;
  t = std::chrono::steady_clock::now();
  for (std::uint64_t done = 0; done < edges; done += edge_batch) {
    const std::uint64_t n = std::min(edge_batch, edges - done);
    batch.clear();
    for (std::uint64_t i = 0; i < n; ++i)
      batch.push_back(EdgeInsert{NodeAddress{static_cast<std::uint32_t>(splitmix(seed) % nodes)},
                                 NodeAddress{static_cast<std::uint32_t>(splitmix(seed) % nodes)}, &no_attributes});
    apply_batch(published, [&](GraphState& s) { check(insert_edge(s, batch, {}).ok(), "edge batch"); });
  }
  const double edge_seconds = seconds_since(t);
  const double rss_edges = resident_bytes();
  const double heap_edges = heap_bytes();

  // Every edge its own batch and epoch: the cost per edge must not grow with
  // the number of batches before it.
  std::vector<double> per_edge;
  for (std::uint64_t round = 0; round < 2; ++round) {
    t = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < single_batches; ++i) {
      const EdgeInsert one{NodeAddress{static_cast<std::uint32_t>(splitmix(seed) % nodes)},
                           NodeAddress{static_cast<std::uint32_t>(splitmix(seed) % nodes)}, &no_attributes};
      apply_batch(published, [&](GraphState& s) { check(insert_edge(s, {&one, 1}, {}).ok(), "single edge"); });
    }
    per_edge.push_back(seconds_since(t) / static_cast<double>(single_batches) * 1e6);
  }

  // The epoch list alone along a lineage of copies: each append must stay
  // constant time however long the list already is.
  std::vector<double> per_epoch;
  {
    Shared<EdgeEpochs> lineage = Shared<EdgeEpochs>::make();
    for (std::uint64_t round = 0; round < 2; ++round) {
      t = std::chrono::steady_clock::now();
      for (std::uint64_t i = 0; i < 1'000'000; ++i) {
        EdgeEpochs copy = *lineage;
        copy.push_back(new_epoch(copy, EdgeAddress{static_cast<std::uint32_t>(copy.size())}, 1));
        lineage = Shared<EdgeEpochs>::make(std::move(copy));
      }
      per_epoch.push_back(seconds_since(t) / 1e6 * 1e6);
    }
  }

  const GraphState& s = *published;
  std::printf("%-44s %14s\n", "workload", "result");
  std::printf("%-44s %14llu\n", "nodes (3 attributes each)", static_cast<unsigned long long>(s.node_count));
  std::printf("%-44s %14llu\n", "edges in batches", static_cast<unsigned long long>(edges));
  std::printf("%-44s %14llu\n", "edges, single-edge batches included", static_cast<unsigned long long>(s.edge_count));
  std::printf("%-44s %14llu\n", "edge epochs", static_cast<unsigned long long>(s.edge_epochs.size()));
  std::printf("%-44s %11.2f s\n", "node batches, total", node_seconds);
  std::printf("%-44s %11.3f us\n", "  per node", node_seconds / static_cast<double>(nodes) * 1e6);
  std::printf("%-44s %11.1f B\n", "  resident per node", (rss_nodes - rss_start) / static_cast<double>(nodes));
  std::printf("%-44s %11.1f B\n", "  heap in use per node", (heap_nodes - heap_start) / static_cast<double>(nodes));
  std::printf("%-44s %11.2f s\n", "edge batches, total", edge_seconds);
  std::printf("%-44s %11.3f us\n", "  per edge", edge_seconds / static_cast<double>(edges) * 1e6);
  std::printf("%-44s %11.1f B\n", "  resident per edge", (rss_edges - rss_nodes) / static_cast<double>(edges));
  std::printf("%-44s %11.1f B\n", "  heap in use per edge", (heap_edges - heap_nodes) / static_cast<double>(edges));
  std::printf("%-44s %11.3f us\n", "single-edge batches, first round, per edge", per_edge[0]);
  std::printf("%-44s %11.3f us\n", "single-edge batches, second round, per edge", per_edge[1]);
  std::printf("%-44s %11.3f us\n", "epoch appends on copies, first 1M, each", per_epoch[0]);
  std::printf("%-44s %11.3f us\n", "epoch appends on copies, second 1M, each", per_epoch[1]);
  return 0;
}
