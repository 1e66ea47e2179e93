// The overview of a record with Int, Float, text and DateTime attributes on
// its nodes and edges (those of the Python workload): wall time of
// `build_overview` (it runs on the pool), median of `runs` runs, and the time
// of each summary of the ungrouped part alone, on this thread, each with a plan
// of its own (so that it expands its members itself, as a lone query does).
//
//   overview_bench [nodes] [edges] [groups] [runs] [attribute]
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
using bench::Figure;
using bench::measure;

struct Random {
  std::uint64_t seed;
  std::uint64_t next() {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  }
};

// The record of the Python workload: nodes {age Int, score Float, name
// (a text of its own per node), born DateTime}; edges {kind Int, weight
// Float, label (one of five texts), at DateTime}.
Quorvel record_of(std::uint64_t nodes, std::uint64_t edges, std::uint64_t groups) {
  GraphState state = empty_state();
  Random random{7};
  static const char* labels[] = {"near", "far", "up", "down", "same"};
  auto moment = [&] {
    return DateTime{static_cast<std::int32_t>(18262 + random.next() % 11000), static_cast<std::uint32_t>(random.next() % 86400),
                    static_cast<std::uint32_t>(random.next() % 1000000) * 1000};
  };
  std::vector<NodeEntry> node_entries(nodes);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    NodeEntry& e = node_entries[i];
    e.index = NodeIndex(static_cast<std::int64_t>(i));
    e.attributes.emplace(AttributeName("age"), Value(static_cast<std::int64_t>(random.next() % 100)));
    e.attributes.emplace(AttributeName("score"), Value(static_cast<double>(random.next() % 1000000) / 1e6));
    e.attributes.emplace(AttributeName("name"), Value("node-" + std::to_string(i)));
    e.attributes.emplace(AttributeName("born"), Value(moment()));
  }
  check(apply_change(change::AddNodes{make_node_batch(std::move(node_entries))}, state).ok(), "nodes");
  std::vector<EdgeEntry> edge_entries(edges);
  for (std::uint64_t i = 0; i < edges; ++i) {
    EdgeEntry& e = edge_entries[i];
    e.source = NodeIndex(static_cast<std::int64_t>(random.next() % nodes));
    e.target = NodeIndex(static_cast<std::int64_t>(random.next() % nodes));
    e.attributes.emplace(AttributeName("kind"), Value(static_cast<std::int64_t>(random.next() % 8)));
    e.attributes.emplace(AttributeName("weight"), Value(static_cast<double>(random.next() % 1000000) / 1e6));
    e.attributes.emplace(AttributeName("label"), Value(labels[random.next() % 5]));
    e.attributes.emplace(AttributeName("at"), Value(moment()));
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

}  // namespace

int main(int argc, char** argv) {
  using overview::Side;
  const std::uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench::sized(1'000'000, 10'000);
  const std::uint64_t edges = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : bench::sized(5'000'000, 50'000);
  // The small run has groups, so that it goes through their summaries too.
  const std::uint64_t groups = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : bench::sized(0, 10);
  const int runs = argc > 4 ? std::atoi(argv[4]) : bench::sized(5, 1);
  const std::string only = argc > 5 ? argv[5] : "";  // one attribute's summary alone
  const auto made = std::chrono::steady_clock::now();
  const Quorvel record = record_of(nodes, edges, groups);
  std::printf("record of %llu nodes, %llu edges, %llu groups made in %.1f s\n",
              static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(edges),
              static_cast<unsigned long long>(groups),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());

  if (!only.empty()) {
    for (Side side : {Side::Nodes, Side::Edges})
      for (const auto& [name, type] : side == Side::Nodes ? record.state->schema->ungrouped.nodes
                                                          : record.state->schema->ungrouped.edges)
        if (std::get<std::string>(name) == only) {
          const auto members = overview::ungrouped_members(*record.state, side);
          const Figure t = measure(runs, [&] {
            check(overview::summarise_attribute(overview::Plan(record), members, name, type).ok(), "summary");
          });
          std::printf("%s: %.1f ms (cpu %.1f ms)\n", only.c_str(), t.wall * 1e3, t.cpu * 1e3);
        }
    return 0;
  }
  const Figure whole = measure(runs, [&] { check(overview::build_overview(record, std::nullopt).ok(), "overview"); });
  std::printf("build_overview: %.1f ms\n", whole.wall * 1e3);
  const Figure ungrouped =
      measure(runs, [&] { check(overview::summarise_group(record, std::nullopt, std::nullopt).ok(), "ungrouped"); });
  std::printf("  ungrouped part: %.1f ms\n", ungrouped.wall * 1e3);

  // Each piece of the ungrouped part alone, on this thread.
  for (Side side : {Side::Nodes, Side::Edges}) {
    const auto members = overview::ungrouped_members(*record.state, side);
    const Figure counted =
        measure(runs, [&] { check(overview::Plan(record).evaluate(overview::op(members, "count")).ok(), "count"); });
    std::printf("  %s count: %.1f ms (cpu %.1f ms)\n", side == Side::Nodes ? "node" : "edge", counted.wall * 1e3,
                counted.cpu * 1e3);
    const Schema& schema = *record.state->schema;
    for (const auto& [name, type] : side == Side::Nodes ? schema.ungrouped.nodes : schema.ungrouped.edges) {
      const Figure t = measure(runs, [&] {
        check(overview::summarise_attribute(overview::Plan(record), members, name, type).ok(), "summary");
      });
      std::printf("  %s %-8s: %.1f ms (cpu %.1f ms)\n", side == Side::Nodes ? "node" : "edge",
                  std::get<std::string>(name).c_str(), t.wall * 1e3, t.cpu * 1e3);
    }
  }
  return 0;
}
