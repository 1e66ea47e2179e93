// Column storage costs: writing and reading 10M int64 cells of one attribute
// column in ascending and in random address order, a copy-on-write write into a
// shared 1M-cell column, and the heap bytes per cell against a raw int64 vector.
// Median of several runs; the first run of each workload is a warm-up.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "core/quorvel/state/attribute_chunk.hpp"
#include "core/quorvel/state/chunk_tree.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/key_chunk.hpp"

using namespace rozodudo;

namespace {

const std::uint32_t kCells = bench::sized<std::uint32_t>(10'000'000, 100'000);
const std::uint32_t kCowCells = bench::sized<std::uint32_t>(1'000'000, 10'000);
const std::size_t kCowWrites = bench::sized<std::size_t>(100'000, 1'000);
const int kRuns = bench::sized(5, 1);

using Column = ChunkTree<AttributeChunk>;

double median_ns(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Runs `body` kRuns + 1 times (the first is a warm-up); gives the median ns per item.
double time_per_item(std::size_t items, const std::function<void()>& body) {
  std::vector<double> samples;
  for (int run = 0; run <= kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto stop = std::chrono::steady_clock::now();
    if (run > 0) samples.push_back(std::chrono::duration<double, std::nano>(stop - start).count() / items);
  }
  return median_ns(samples);
}

void write_int(Column& column, std::uint32_t address, std::int64_t v) {
  const ValueRef value(std::in_place_type<std::int64_t>, v);
  AttributeChunk& leaf = column.ensure_leaf(chunk_number_of(address), [&] { return new_attribute_chunk(value); });
  attribute_chunk_set(leaf, slot_of(address), value);
}

Column fill(const std::vector<std::uint32_t>& order) {
  Column column;
  for (std::uint32_t a : order) write_int(column, a, a);
  return column;
}

std::int64_t read_all(const Column& column, const std::vector<std::uint32_t>& order) {
  std::int64_t sum = 0;
  for (std::uint32_t a : order) {
    const AttributeChunk* leaf = column.chunk_at(chunk_number_of(a));
    sum += attribute_chunk_value(*leaf, slot_of(a))->as_int();
  }
  return sum;
}

std::int64_t scan_all(const Column& column) {
  std::int64_t sum = 0;
  for (const auto& entry : chunk_tree_leaves(column)) {
    // The typed cells of a leaf are one flat list; a scan reads them in order.
    for (std::int64_t v : std::get<ScalarCells<std::int64_t>>(*entry.leaf).cells) sum += v;
  }
  return sum;
}

// Every cell through the generic column scan, as whole-column consumers read it.
std::int64_t column_scan_all(const Column& column) {
  std::int64_t sum = 0;
  for (const auto& item : column_scan<AttributeChunkCells>(column)) sum += item.cell.value.as_int();
  return sum;
}

// Heap bytes the column asked for: boxes of branches and leaves plus cell lists.
std::size_t column_bytes(const Column& column) {
  std::size_t bytes = 0;
  std::function<void(const ChunkNode<AttributeChunk>&)> visit = [&](const ChunkNode<AttributeChunk>& node) {
    if (node.is_chunk()) {
      bytes += sizeof(Shared<AttributeChunk>::Box);
      bytes += std::get<ScalarCells<std::int64_t>>(node.as_chunk()).cells.capacity() * sizeof(std::int64_t);
    } else if (node.is_branch()) {
      bytes += sizeof(Shared<Branch<AttributeChunk>>::Box);
      for (const auto& child : node.as_branch().children) visit(child);
    }
  };
  visit(column.root);
  return bytes;
}

struct Row {
  const char* workload;
  std::size_t size;
  double ours_ns;
  double raw_ns;
};

void print_row(const Row& r) {
  std::printf("%-34s %10zu %12.2f %12.2f %8.1fx\n", r.workload, r.size, r.ours_ns, r.raw_ns, r.ours_ns / r.raw_ns);
}

}  // namespace

int main() {
  std::vector<std::uint32_t> ascending(kCells);
  std::iota(ascending.begin(), ascending.end(), 0u);
  std::vector<std::uint32_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(42));

  std::int64_t sink = 0;
  std::printf("%-34s %10s %12s %12s %9s\n", "workload", "size", "ns/cell", "raw ns/cell", "ratio");

  // The peer is a plain int64 vector indexed by address.
  auto raw_fill = [&](const std::vector<std::uint32_t>& order) {
    std::vector<std::int64_t> raw(kCells);
    for (std::uint32_t a : order) raw[a] = a;
    sink += raw[kCells / 2];
  };
  std::vector<std::int64_t> raw(kCells);
  std::iota(raw.begin(), raw.end(), 0);
  auto raw_read = [&](const std::vector<std::uint32_t>& order) {
    std::int64_t sum = 0;
    for (std::uint32_t a : order) sum += raw[a];
    sink += sum;
  };

  print_row({"insert int64, ascending", kCells, time_per_item(kCells, [&] { sink += fill(ascending).height; }),
             time_per_item(kCells, [&] { raw_fill(ascending); })});
  print_row({"insert int64, random order", kCells, time_per_item(kCells, [&] { sink += fill(shuffled).height; }),
             time_per_item(kCells, [&] { raw_fill(shuffled); })});

  const Column column = fill(shuffled);
  print_row({"point read, ascending", kCells, time_per_item(kCells, [&] { sink += read_all(column, ascending); }),
             time_per_item(kCells, [&] { raw_read(ascending); })});
  print_row({"point read, random order", kCells, time_per_item(kCells, [&] { sink += read_all(column, shuffled); }),
             time_per_item(kCells, [&] { raw_read(shuffled); })});
  print_row({"typed leaf scan, ascending", kCells, time_per_item(kCells, [&] { sink += scan_all(column); }),
             time_per_item(kCells, [&] { raw_read(ascending); })});
  print_row({"column scan of values, ascending", kCells,
             time_per_item(kCells, [&] { sink += column_scan_all(column); }),
             time_per_item(kCells, [&] { raw_read(ascending); })});

  // Key column: integer node keys written once, in address order.
  print_row({"insert int keys, ascending", kCells,
             time_per_item(kCells,
                           [&] {
                             ChunkTree<KeyChunk> keys;
                             for (std::uint32_t a : ascending)
                               insert_key(keys.ensure_leaf(chunk_number_of(a)), slot_of(a), IdentifierRef(std::int64_t{a}));
                             sink += keys.height;
                           }),
             time_per_item(kCells, [&] { raw_fill(ascending); })});

  // Copy on write: a new snapshot of a column (1M cells) and one write through it.
  std::vector<std::uint32_t> small(kCowCells);
  std::iota(small.begin(), small.end(), 0u);
  const Column base = fill(small);
  std::vector<std::uint32_t> targets(kCowWrites);
  std::mt19937 rng(9);
  for (auto& t : targets) t = rng() % kCowCells;
  const double cow_ns = time_per_item(targets.size(), [&] {
    for (std::uint32_t a : targets) {
      Column snapshot = base;
      write_int(snapshot, a, -1);
      sink += snapshot.height;
    }
  });
  const double cow_owned_ns = time_per_item(targets.size(), [&] {
    Column owned = fill(small);
    for (std::uint32_t a : targets) write_int(owned, a, -1);
    sink += owned.height;
  });
  std::printf("%-34s %10u %12.2f\n", "cow write into a shared column", kCowCells, cow_ns);
  std::printf("%-34s %10u %12.2f  (includes the fill)\n", "write into an unshared column", kCowCells, cow_owned_ns);

  const std::size_t bytes = column_bytes(column);
  std::printf("\nbytes per cell, int64 column of %u cells: %.3f (raw int64: 8.000, ratio %.3fx)\n", kCells,
              static_cast<double>(bytes) / kCells, static_cast<double>(bytes) / kCells / 8.0);
  std::printf("leaf box %zu B, branch box %zu B, height %u\n", sizeof(Shared<AttributeChunk>::Box),
              sizeof(Shared<Branch<AttributeChunk>>::Box), column.height);
  return sink == 42 ? 1 : 0;
}
