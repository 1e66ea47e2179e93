// The overview of a record with Int, Float, text and DateTime attributes on
// its nodes and edges: wall time of `build_overview` (it runs on the pool),
// median of `runs` runs, and the time of each of its queries alone.
//
//   overview_bench [nodes] [edges] [groups] [runs]
//
// With groups, node i is a member of group i mod groups.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/quorvel/changes/change.hpp"
#include "core/quorvel/record.hpp"
#include "core/quorvel/schema/schema_inference.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "overview/attribute.hpp"
#include "overview/build.hpp"
#include "overview/queries.hpp"

using namespace rozodudo;

namespace {

using bench::check;
using bench::median;

struct Random {
  std::uint64_t seed;
  std::uint64_t next() {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  }
};

Quorvel record_of(std::uint64_t nodes, std::uint64_t edges, std::uint64_t groups) {
  GraphState state = empty_state();
  Random random{7};
  static const char* cities[] = {"north", "south", "east", "west"};
  static const char* kinds[] = {"road", "rail", "air"};
  std::vector<NodeEntry> node_entries(nodes);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    NodeEntry& e = node_entries[i];
    e.index = NodeIndex(static_cast<std::int64_t>(i));
    e.attributes.emplace(AttributeName("age"), Value(static_cast<std::int64_t>(random.next() % 90)));
    e.attributes.emplace(AttributeName("score"), Value(static_cast<double>(random.next() % 1000000) / 1e6));
    e.attributes.emplace(AttributeName("city"), Value(cities[i % 4]));
    e.attributes.emplace(AttributeName("born"),
                         Value(DateTime{static_cast<std::int32_t>(random.next() % 20000),
                                        static_cast<std::uint32_t>(random.next() % 86400), 0}));
  }
  check(apply_change(change::AddNodes{make_node_batch(std::move(node_entries))}, state).ok(), "nodes");
  std::vector<EdgeEntry> edge_entries(edges);
  for (std::uint64_t i = 0; i < edges; ++i) {
    EdgeEntry& e = edge_entries[i];
    e.source = NodeIndex(static_cast<std::int64_t>(random.next() % nodes));
    e.target = NodeIndex(static_cast<std::int64_t>(random.next() % nodes));
    e.attributes.emplace(AttributeName("weight"), Value(static_cast<double>(random.next() % 1000) / 10.0));
    e.attributes.emplace(AttributeName("hops"), Value(static_cast<std::int64_t>(random.next() % 7)));
    e.attributes.emplace(AttributeName("kind"), Value(kinds[i % 3]));
    e.attributes.emplace(AttributeName("at"), Value(DateTime{static_cast<std::int32_t>(random.next() % 20000), 0, 0}));
  }
  check(apply_change(change::AddEdges{make_edge_batch(std::move(edge_entries))}, state).ok(), "edges");
  for (std::uint64_t g = 0; g < groups; ++g) {
    std::vector<NodeIndex> members;
    for (std::uint64_t i = g; i < nodes; i += groups) members.emplace_back(static_cast<std::int64_t>(i));
    const GroupIndex group(static_cast<std::int64_t>(g));
    check(apply_change(change::AddGroup{group}, state).ok(), "group");
    check(apply_change(change::AddNodesToGroup{group, std::move(members)}, state).ok(), "members");
  }
  state.schema.make_mut() = infer(state);
  state.version = take_version_stamp();
  return Quorvel{SharedState::make(std::move(state)), std::make_shared<const std::vector<PluginEntry>>()};
}

template <class Run>
double wall_median(int runs, Run&& run) {
  run();
  std::vector<double> wall;
  for (int i = 0; i < runs; ++i) {
    const auto t = std::chrono::steady_clock::now();
    run();
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  return median(wall);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::uint64_t edges = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5'000'000;
  const std::uint64_t groups = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  const auto made = std::chrono::steady_clock::now();
  const Quorvel record = record_of(nodes, edges, groups);
  std::printf("record of %llu nodes, %llu edges, %llu groups made in %.1f s\n",
              static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(edges),
              static_cast<unsigned long long>(groups),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());

  const double whole = wall_median(runs, [&] { check(overview::build_overview(record, std::nullopt).ok(), "overview"); });
  std::printf("build_overview: %.1f ms\n", whole * 1e3);
  const double ungrouped =
      wall_median(runs, [&] { check(overview::summarise_group(record, std::nullopt, std::nullopt).ok(), "ungrouped"); });
  std::printf("  ungrouped part: %.1f ms\n", ungrouped * 1e3);

  // Each piece of the ungrouped part alone, on this thread.
  using overview::Side;
  for (Side side : {Side::Nodes, Side::Edges}) {
    const auto members = overview::ungrouped_members(*record.state, side);
    const double counted =
        wall_median(runs, [&] { check(overview::evaluate(record, overview::op(members, "count")).ok(), "count"); });
    std::printf("  %s count: %.1f ms\n", side == Side::Nodes ? "node" : "edge", counted * 1e3);
    const Schema& schema = *record.state->schema;
    for (const auto& [name, type] : side == Side::Nodes ? schema.ungrouped.nodes : schema.ungrouped.edges) {
      const double t = wall_median(runs, [&] {
        check(overview::summarise_attribute(record, members, name, type).ok(), "summary");
      });
      std::printf("  %s %-8s: %.1f ms\n", side == Side::Nodes ? "node" : "edge", std::get<std::string>(name).c_str(),
                  t * 1e3);
    }
  }
  return 0;
}
