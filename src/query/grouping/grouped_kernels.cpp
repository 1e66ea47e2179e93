// Grouped kernels of the reducing operations over a flat layer: one state
// array per operation indexed by group id, fed by the members' columns in
// arrival order (which is each group's lane order) and finished once into one
// element per group. Each answers exactly what the fold over the group's lane
// answers: the first failure in a group's lane order is that group's answer
// (all and any: unless a deciding mask comes first), Int sums wrap, Float sums
// add in lane order. Columns the kernels do not cover (dynamic values, NaN
// extremes) are left to the fold.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "core/hash_table.hpp"

#include "core/loops.hpp"
#include "query/capabilities/scalar_cores.hpp"
#include "query/capabilities/values.hpp"
#include "query/dynamic/lane_keys.hpp"
#include "query/element/fresh_cells.hpp"
#include "query/grouping/key_ranges.hpp"
#include "query/grouping/lifted.hpp"
#include "query/operations/lanes/spread.hpp"
#include "query/operations/lanes/stage.hpp"
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Value folds over this many members (or groups) run on the pool, in pieces
// of about kPiece.
constexpr std::uint32_t kPooledFrom = std::uint32_t{1} << 16;
constexpr std::uint32_t kPiece = std::uint32_t{1} << 14;
// A range of group ids folded by one task holds at least this many.
constexpr std::uint32_t kGroupsARange = std::uint32_t{1} << 12;

// The cell a member hands its fold: none for a count.
struct NoCell {};

// Feeds `step(x, g)` every member's cell x with its group g, each group's
// members in lane order by one task: on the pool by ranges of group ids when
// many members of many groups would scatter their state. The members are dealt
// to their ranges first (cell and id beside each other, pieces of members
// counted and dealt on the pool), so a task reads its own members alone, and
// the state of its range stays in its cache.
template <class C, class Step>
void by_group(const std::uint32_t* of, const C* cells, std::uint32_t n, std::uint32_t groups, Step step) {
  constexpr bool kCells = !std::is_same_v<C, NoCell>;
  auto cell = [&](std::uint32_t i) {
    if constexpr (kCells) return cells[i];
    else return NoCell{};
  };
  const std::uint32_t ranges = key_range_count(groups, kGroupsARange);
  if (n < kPooledFrom || groups < kPooledFrom || ranges < 2) {
    for (std::uint32_t i = 0; i < n; ++i) step(cell(i), of[i]);
    return;
  }
  // Ranges of ids cut by one multiply: monotone in the id, below `ranges`.
  const std::uint64_t scale = (std::uint64_t{ranges} << 32) / groups;
  const std::uint32_t pieces = (n - 1) / kPiece + 1;
  std::vector<std::uint32_t> at(std::size_t{pieces} * ranges, 0);
  // Each piece's bounds and the scale kept in locals, which its writes cannot alias.
  auto each_of_piece = [of, n, scale](std::uint32_t p, auto body) {
    const std::uint32_t stop = std::min(n, (p + 1) * kPiece);
    for (std::uint32_t i = p * kPiece; i < stop; ++i) body(i, static_cast<std::uint32_t>((of[i] * scale) >> 32));
  };
  loops::parallel_pieces(pieces, [&](std::uint32_t p) {
    std::uint32_t* counted = at.data() + std::size_t{p} * ranges;
    each_of_piece(p, [counted](std::uint32_t, std::uint32_t r) { ++counted[r]; });
  });
  // Range by range, piece by piece: each range's members in lane order.
  std::vector<std::uint32_t> starts(ranges + 1, 0);
  std::uint32_t next = 0;
  for (std::uint32_t r = 0; r < ranges; ++r) {
    starts[r] = next;
    for (std::uint32_t p = 0; p < pieces; ++p) next += std::exchange(at[std::size_t{p} * ranges + r], next);
  }
  starts[ranges] = next;
  std::vector<std::uint32_t> dealt_of;
  std::uint32_t* ids = size_fresh(dealt_of, n);
  std::vector<std::conditional_t<kCells, C, std::uint32_t>> dealt_cells;
  C* values = nullptr;
  if constexpr (kCells) values = size_fresh(dealt_cells, n);
  loops::parallel_pieces(pieces, [&](std::uint32_t p) {
    std::uint32_t* cursor = at.data() + std::size_t{p} * ranges;
    each_of_piece(p, [cursor, ids, values, of, cells](std::uint32_t i, std::uint32_t r) {
      const std::uint32_t e = cursor[r]++;
      ids[e] = of[i];
      if constexpr (kCells) values[e] = cells[i];
    });
  });
  loops::parallel_pieces(ranges, [&](std::uint32_t r) {
    const std::uint32_t stop = starts[r + 1];
    for (std::uint32_t e = starts[r]; e < stop; ++e) {
      if constexpr (kCells) step(values[e], ids[e]);
      else step(NoCell{}, ids[e]);
    }
  });
  keep_column(dealt_of);
  if constexpr (kCells) keep_column(dealt_cells);
}

// Appends one element per group to a new layer sharing the input's keys.
template <LaneKind Out>
class GroupOutput {
 public:
  GroupOutput(const GroupingLayer& from, Arity arity)
      : layer_{Out, arity, from.keys, HeldLane(lane_parts_of<Out>())} {
    layer_.key_failures = from.key_failures;
    layer_.group_failures = from.group_failures;
  }

  void push(ElementOf<Out> element, std::uint32_t g) {
    if (batch_.size == kBatch) flush();
    batch_.push(std::move(element));
    layer_.group_of.push_back(g);
  }
  // One typed cell for group g (a failed group's cell is never read): the
  // column stays typed, with no lane value made per group.
  template <ColumnType T>
  void push_cell(CellOf<T> cell, std::uint32_t g) {
    if (batch_.size == kBatch) flush();
    if (batch_.size == 0) {
      batch_.values.start_typed<T>(kBatch);
      typed_ = true;
    }
    batch_.values.cells<T>()[batch_.size++] = cell;
    layer_.group_of.push_back(g);
  }
  template <ColumnType T>
  void push_failed_cell(FailureRef failure, std::uint32_t g) {
    if (batch_.size == kBatch) flush();
    batch_.failures.push_back({batch_.size, std::move(failure)});
    push_cell<T>(CellOf<T>{}, g);
  }
  HeldLane& members() { return layer_.members; }
  std::vector<std::uint32_t>& group_of() { return layer_.group_of.edit(); }
  std::vector<GroupFailure>& group_failures() { return layer_.group_failures; }

  LayerRef finish() {
    flush();
    return std::make_shared<const GroupingLayer>(std::move(layer_));
  }

 private:
  void flush() {
    if (typed_) batch_.values.truncate(batch_.size);
    if (batch_.size) layer_.members.append_visible(batch_);
    batch_.clear();
    typed_ = false;
  }

  GroupingLayer layer_;
  LaneBatch batch_;
  bool typed_ = false;  // the batch's cells are written in place
};

// The smallest failed member of each group, kNone where none failed.
std::vector<std::uint32_t> first_failures(const GroupingLayer& layer) {
  std::vector<std::uint32_t> first(layer.group_count(), kNone);
  for (const auto& [member, failure] : layer.members.failures()) {
    std::uint32_t& at = first[layer.group_of[member]];
    at = std::min(at, member);
  }
  return first;
}

// Whether a group lost its lane before the operation (its failure is kept).
std::vector<std::uint8_t> failed_groups(const GroupingLayer& layer) {
  std::vector<std::uint8_t> out(layer.group_count(), 0);
  for (const GroupFailure& f : layer.group_failures) out[f.group] = 1;
  return out;
}

FailureRef failure_of(const GroupingLayer& layer, std::uint32_t member) {
  return layer.members.failures().at(member);
}

// One typed cell per group, `cell(g)`, or the group's first failure; a group
// that lost its lane, or is not `present`, has none. Where every group has a
// value, the cells are written at their ids, on the pool when many.
template <ColumnType T, class Present, class Cell>
LayerRef finish_cells(const GroupingLayer& layer, Arity arity, const std::vector<std::uint32_t>& first,
                      const std::vector<std::uint8_t>& skipped, Present present, Cell cell) {
  const std::uint32_t groups = layer.group_count();
  GroupOutput<LaneKind::BareValue> out(layer, arity);
  if constexpr (T == ColumnType::Int || T == ColumnType::Float) {
    bool whole = groups >= kPooledFrom;
    for (std::uint32_t g = 0; whole && g < groups; ++g) whole = !skipped[g] && first[g] == kNone && present(g);
    if (whole) {
      std::uint32_t* ids = size_fresh(out.group_of(), groups);
      CellOf<T>* finished = reinterpret_cast<CellOf<T>*>(out.members().start_cells(T, groups));
      loops::parallel_pieces((groups + kPiece - 1) / kPiece, [&](std::uint32_t p) {
        for (std::uint32_t g = p * kPiece; g < std::min(groups, (p + 1) * kPiece); ++g) {
          ids[g] = g;
          finished[g] = cell(g);
        }
      });
      return out.finish();
    }
  }
  for (std::uint32_t g = 0; g < groups; ++g) {
    if (skipped[g]) continue;
    if (first[g] != kNone) out.template push_failed_cell<T>(failure_of(layer, first[g]), g);
    else if (present(g)) out.template push_cell<T>(cell(g), g);
  }
  return out.finish();
}

LayerRef count_kernel(const GroupingLayer& layer) {
  const std::uint32_t groups = layer.group_count();
  std::vector<std::int64_t> counts(groups, 0);
  by_group(layer.group_of.data(), static_cast<const NoCell*>(nullptr),
           static_cast<std::uint32_t>(layer.group_of.size()), groups, [&](NoCell, std::uint32_t g) { ++counts[g]; });
  return finish_cells<ColumnType::Int>(
      layer, Arity::Definite, first_failures(layer), failed_groups(layer), [](std::uint32_t) { return true; },
      [&](std::uint32_t g) { return counts[g]; });
}

template <bool All>
LayerRef truth_kernel(const GroupingLayer& layer) {
  const std::uint32_t groups = layer.group_count();
  const std::uint8_t deciding = All ? 0 : 1;
  // Per group: kNone undecided, else the member that decides (a failure or the deciding mask).
  std::vector<std::uint32_t> decided(groups, kNone);
  const auto& masks = layer.members.masks();
  const auto& failures = layer.members.failures();
  const bool plain = failures.empty();
  for (std::uint32_t i = 0; i < layer.members.size(); ++i) {
    std::uint32_t& d = decided[layer.group_of[i]];
    if (d != kNone) continue;
    if ((!plain && failures.contains(i)) || masks[i] == deciding) d = i;
  }
  const auto skipped = failed_groups(layer);
  GroupOutput<LaneKind::BareMask> out(layer, Arity::Definite);
  for (std::uint32_t g = 0; g < groups; ++g) {
    if (skipped[g]) continue;
    const std::uint32_t d = decided[g];
    if (d == kNone) out.push(Part<Mask>(All), g);
    else if (!plain && failures.contains(d)) out.push(Part<Mask>::failed_with(failure_of(layer, d)), g);
    else out.push(Part<Mask>(!All), g);
  }
  return out.finish();
}

// First or last member of each group, as it is (a failure included).
template <bool First, LaneKind K>
LayerRef position_kernel(const GroupingLayer& layer) {
  const std::uint32_t groups = layer.group_count();
  std::vector<std::uint32_t> chosen(groups, kNone);
  for (std::uint32_t i = 0; i < layer.members.size(); ++i) {
    std::uint32_t& c = chosen[layer.group_of[i]];
    if (!First || c == kNone) c = i;
  }
  GroupOutput<K> out(layer, Arity::Single);
  std::vector<std::uint32_t> order;
  order.reserve(groups);
  for (std::uint32_t g = 0; g < groups; ++g)
    if (chosen[g] != kNone) {
      order.push_back(chosen[g]);
      out.group_of().push_back(g);
    }
  LaneBatch batch;
  for (std::size_t at = 0; at < order.size(); at += kBatch) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBatch, order.size() - at));
    layer.members.gather(batch, order.data() + at, n);
    out.members().append_visible(batch);
  }
  return out.finish();
}

// The value folds over a typed column (Int or Float cells by member; the
// extremes also over date-times and durations).
enum class Fold : std::uint8_t { Sum, Mean, Variance, Deviation, Maximum, Minimum };

// The column a fold's answers fill: a mean of numbers and a fold of Floats
// give Floats, an extreme the cells' own type, any other fold of Ints Ints.
template <Fold F, class C>
constexpr ColumnType answer_column() {
  if constexpr (std::is_same_v<C, DateTime>) return ColumnType::DateTime;
  else if constexpr (std::is_same_v<C, Duration>) return ColumnType::Duration;
  else if constexpr (F == Fold::Mean || std::is_same_v<C, double>) return ColumnType::Float;
  else return ColumnType::Int;
}

template <Fold F, class C>
LayerRef value_kernel(const GroupingLayer& layer, const std::vector<C>& cells) {
  const std::uint32_t groups = layer.group_count();
  const auto first = first_failures(layer);
  const auto skipped = failed_groups(layer);
  const std::uint32_t n = layer.members.size();
  const std::uint32_t* of = layer.group_of.data();
  if constexpr (F == Fold::Variance || F == Fold::Deviation) {
    // Each group's state stepped by its members in lane order (spread.hpp).
    std::vector<SpreadState> states(groups);
    by_group(of, cells.data(), n, groups, [&](C x, std::uint32_t g) { states[g].step(static_cast<double>(x)); });
    return finish_cells<ColumnType::Float>(
        layer, Arity::Single, first, skipped, [&](std::uint32_t g) { return states[g].n >= 2; },
        [&](std::uint32_t g) {
          const double variance = states[g].variance();
          return F == Fold::Deviation ? std::sqrt(variance) : variance;
        });
  } else {
    std::vector<std::uint32_t> counts(groups, 0);
    std::vector<C> acc(groups, C{});
    auto step = [&](C x, std::uint32_t g) {
      if (counts[g]++ == 0) {
        acc[g] = x;
      } else if constexpr (F == Fold::Sum || F == Fold::Mean) {
        if constexpr (std::is_same_v<C, std::int64_t>) acc[g] = int_add(acc[g], x);
        else acc[g] += x;
      } else if constexpr (F == Fold::Maximum) {
        if (x > acc[g]) acc[g] = x;
      } else {
        if (x < acc[g]) acc[g] = x;
      }
    };
    auto fold = [&](std::uint32_t from, std::uint32_t to) {
      for (std::uint32_t i = from; i < to; ++i) step(cells[i], of[i]);
    };
    // Members whose ids ascend (a group's members side by side) are folded in
    // ranges on the pool, cut where a group ends: each group is folded whole,
    // in lane order, by one task.
    if (n >= kPooledFrom && std::is_sorted(of, of + n)) {
      std::vector<std::uint32_t> cuts{0};
      for (std::uint32_t at = kPiece; at < n; at += kPiece) {
        while (at < n && of[at] == of[at - 1]) ++at;
        if (at < n) cuts.push_back(at);
      }
      cuts.push_back(n);
      loops::parallel_pieces(cuts.size() - 1, [&](std::size_t r) { fold(cuts[r], cuts[r + 1]); });
    } else {
      by_group(of, cells.data(), n, groups, step);
    }
    // A mean of numbers is their sum over the count, both as Floats (what the
    // fold's division gives); other folds keep the cells' type.
    constexpr ColumnType T = answer_column<F, C>();
    return finish_cells<T>(
        layer, Arity::Single, first, skipped, [&](std::uint32_t g) { return counts[g] != 0; },
        [&](std::uint32_t g) -> CellOf<T> {
          if constexpr (F == Fold::Mean) return static_cast<double>(acc[g]) / static_cast<double>(counts[g]);
          else return acc[g];
        });
  }
}

// Members whose ids run 0, 0, 1, 2, 2, ... (each group's members side by side,
// no group empty) without a failure: each group is folded and finished by the
// task its first member falls to, in one pass with no state per group. None
// where the ids do not run so.
template <Fold F, class C>
std::optional<LayerRef> dense_value_kernel(const GroupingLayer& layer, const C* cells) {
  const std::uint32_t groups = layer.group_count();
  const std::uint32_t n = layer.members.size();
  const std::uint32_t* of = layer.group_of.data();
  if (n < kPooledFrom || groups == 0 || layer.group_of.size() != n || !layer.members.failures().empty() ||
      !layer.group_failures.empty() || of[0] != 0 || of[n - 1] != groups - 1)
    return std::nullopt;
  constexpr ColumnType T = F == Fold::Mean || std::is_same_v<C, double> ? ColumnType::Float : ColumnType::Int;
  GroupOutput<LaneKind::BareValue> out(layer, Arity::Single);
  std::uint32_t* ids = size_fresh(out.group_of(), groups);
  CellOf<T>* finished = reinterpret_cast<CellOf<T>*>(out.members().start_cells(T, groups));
  std::atomic<bool> dense{true};
  loops::parallel_pieces((n - 1) / kPiece + 1, [&](std::uint32_t piece) {
    std::uint32_t i = piece * kPiece;
    const std::uint32_t stop = std::min(n, i + kPiece);
    // A group begun in the piece before is that piece's.
    while (i > 0 && i < stop && of[i] == of[i - 1]) ++i;
    while (i < stop) {
      const std::uint32_t g = of[i];
      C acc = cells[i];
      std::uint32_t count = 1;
      for (++i; i < n && of[i] == g; ++i, ++count) {
        const C x = cells[i];
        if constexpr (F == Fold::Sum || F == Fold::Mean) {
          if constexpr (std::is_same_v<C, std::int64_t>) acc = int_add(acc, x);
          else acc += x;
        } else if constexpr (F == Fold::Maximum) {
          if (x > acc) acc = x;
        } else {
          if (x < acc) acc = x;
        }
      }
      if (i < n && of[i] != g + 1) {
        dense.store(false, std::memory_order_relaxed);
        return;
      }
      ids[g] = g;
      if constexpr (F == Fold::Mean) finished[g] = static_cast<double>(acc) / static_cast<double>(count);
      else finished[g] = acc;
    }
  });
  if (!dense.load()) return std::nullopt;
  return out.finish();
}

template <Fold F>
std::optional<LayerRef> typed_value_kernel(const GroupingLayer& layer) {
  const HeldValues& values = layer.members.values();
  constexpr bool dense = F != Fold::Variance && F != Fold::Deviation;
  if (values.form() == HeldValues::Form::Int) {
    if constexpr (dense)
      if (auto done = dense_value_kernel<F>(layer, values.ints().data())) return done;
    return value_kernel<F>(layer, values.ints());
  }
  // No value held: every group is empty.
  if (values.form() == HeldValues::Form::Empty && layer.members.size() == 0)
    return value_kernel<F>(layer, std::vector<std::int64_t>());
  if constexpr (F == Fold::Maximum || F == Fold::Minimum) {
    if (values.form() == HeldValues::Form::DateTime) return value_kernel<F>(layer, values.datetimes());
    if (values.form() == HeldValues::Form::Duration) return value_kernel<F>(layer, values.durations());
  }
  if (values.form() != HeldValues::Form::Float) return std::nullopt;
  if constexpr (F == Fold::Maximum || F == Fold::Minimum) {
    // NaN has no order against numbers: the fold answers it.
    const auto& failures = layer.members.failures();
    const auto& floats = values.floats();
    for (std::uint32_t i = 0; i < floats.size(); ++i)
      if (std::isnan(floats[i]) && !failures.contains(i)) return std::nullopt;
  }
  if constexpr (dense)
    if (auto done = dense_value_kernel<F>(layer, values.floats().data())) return done;
  return value_kernel<F>(layer, values.floats());
}

// n_unique: the distinct keys of each group counted as (group, key) pairs
// enter one table. A group with a failure answers it and its keys are skipped.
template <class Key, class KeyAt>
LayerRef distinct_kernel(const GroupingLayer& layer, KeyAt key_at) {
  const std::uint32_t groups = layer.group_count();
  const auto first = first_failures(layer);
  const auto skipped = failed_groups(layer);
  std::vector<std::int64_t> counts(groups, 0);
  HashSet<std::pair<std::uint32_t, Key>> seen;
  const std::uint32_t n = layer.members.size();
  const std::uint32_t* of = layer.group_of.data();
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t g = of[i];
    if (first[g] != kNone) continue;
    if (seen.emplace(g, key_at(i)).second) ++counts[g];
  }
  GroupOutput<LaneKind::BareValue> out(layer, Arity::Definite);
  for (std::uint32_t g = 0; g < groups; ++g) {
    if (skipped[g]) continue;
    if (first[g] != kNone) out.push(Part<DynValue>::failed_with(failure_of(layer, first[g])), g);
    else out.push(Part<DynValue>(DynValue::scalar_int(counts[g])), g);
  }
  return out.finish();
}

// Keys under value equivalence: a Float holding an integer is that Int, every
// NaN one key, both zeros one key.
struct NumberKey {
  bool integer;
  std::uint64_t word;
  friend bool operator==(const NumberKey&, const NumberKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const NumberKey& k) {
    return H::combine(std::move(h), k.integer, k.word);
  }
};

// Index values of nodes or groups held as addresses count as their keys do:
// the keys read a batch at a time as one column, texts borrowed from the
// state; none where keys of both kinds meet.
std::optional<LayerRef> distinct_index_keys(const GroupingLayer& layer, const HeldValues& values) {
  const std::vector<std::uint32_t>& addresses = values.addresses();
  const auto n = static_cast<std::uint32_t>(addresses.size());
  if (n != layer.members.size() || !values.address_graph()) return std::nullopt;
  std::vector<std::string_view> texts;
  std::vector<std::int64_t> ints;
  ValueColumn keys;
  for (std::uint32_t at = 0; at < n; at += kBatch) {
    const std::uint32_t count = std::min<std::uint32_t>(kBatch, n - at);
    if (!keys_as_cells(values.address_domain(), addresses.data() + at, count, *values.address_graph(), keys))
      return std::nullopt;
    const bool text = keys.type() == ColumnType::String;
    if (at != 0 && text != !texts.empty()) return std::nullopt;
    if (text) texts.insert(texts.end(), keys.cells<ColumnType::String>(), keys.cells<ColumnType::String>() + count);
    else ints.insert(ints.end(), keys.cells<ColumnType::Int>(), keys.cells<ColumnType::Int>() + count);
  }
  if (!texts.empty()) return distinct_kernel<std::string_view>(layer, [&](std::uint32_t i) { return texts[i]; });
  return distinct_kernel<std::int64_t>(layer, [&](std::uint32_t i) { return ints[i]; });
}

std::optional<LayerRef> unique_count_kernel(const GroupingLayer& layer, bool masks) {
  if (masks) {
    const std::uint8_t* cells = layer.members.masks().data();
    return distinct_kernel<std::uint8_t>(layer, [&](std::uint32_t i) { return cells[i]; });
  }
  const HeldValues& values = layer.members.values();
  switch (values.form()) {
    case HeldValues::Form::Int: {
      const std::int64_t* cells = values.ints().data();
      return distinct_kernel<std::int64_t>(layer, [&](std::uint32_t i) { return cells[i]; });
    }
    case HeldValues::Form::Float: {
      const double* cells = values.floats().data();
      return distinct_kernel<NumberKey>(layer, [&](std::uint32_t i) {
        if (auto w = integer_of_float(cells[i])) return NumberKey{true, static_cast<std::uint64_t>(*w)};
        return NumberKey{false, number_bits(cells[i])};
      });
    }
    case HeldValues::Form::Text: {
      const std::string_view* cells = values.texts().data();
      return distinct_kernel<std::string_view>(layer, [&](std::uint32_t i) { return cells[i]; });
    }
    case HeldValues::Form::Indices:
      return distinct_index_keys(layer, values);
    case HeldValues::Form::Empty:
      if (layer.members.size() == 0) return distinct_kernel<std::int64_t>(layer, [](std::uint32_t) { return 0; });
      break;
    case HeldValues::Form::Dynamic:
    case HeldValues::Form::DateTime:
    case HeldValues::Form::Duration:
      break;
  }
  return std::nullopt;
}

}  // namespace

LayerRef counted_layer(const GroupingLayer& from, const std::int64_t* counts, std::vector<GroupFailure> failures) {
  GroupOutput<LaneKind::BareValue> out(from, Arity::Definite);
  out.group_failures() = std::move(failures);
  auto failed = out.group_failures().begin();
  const auto end = out.group_failures().end();
  for (std::uint32_t g = 0; g < from.group_count(); ++g) {
    if (failed != end && failed->group == g) {
      ++failed;
      continue;
    }
    out.push(Part<DynValue>(DynValue::scalar_int(counts[g])), g);
  }
  return out.finish();
}

std::optional<LayerRef> apply_grouped_kernel(const EvalContext&, const GroupingLayer& layer, OperationId id) {
  if (layer.inner || !is_multiple(layer.arity)) return std::nullopt;
  const bool value_lane = layer.kind == LaneKind::IndexedValue || layer.kind == LaneKind::BareValue;
  const bool mask_lane = layer.kind == LaneKind::IndexedMask || layer.kind == LaneKind::BareMask;
  switch (id) {
    case OperationId::Count:
      return count_kernel(layer);
    case OperationId::All:
      if (mask_lane) return truth_kernel<true>(layer);
      break;
    case OperationId::Any:
      if (mask_lane) return truth_kernel<false>(layer);
      break;
    case OperationId::First:
      return with_lane_kind(layer.kind, [&]<LaneKind K>() { return position_kernel<true, K>(layer); });
    case OperationId::Last:
      return with_lane_kind(layer.kind, [&]<LaneKind K>() { return position_kernel<false, K>(layer); });
    case OperationId::UniqueCount:
      if (value_lane || mask_lane) return unique_count_kernel(layer, mask_lane);
      break;
    case OperationId::Sum:
      if (value_lane) return typed_value_kernel<Fold::Sum>(layer);
      break;
    case OperationId::Mean:
      if (value_lane) return typed_value_kernel<Fold::Mean>(layer);
      break;
    case OperationId::Variance:
      if (value_lane) return typed_value_kernel<Fold::Variance>(layer);
      break;
    case OperationId::StandardDeviation:
      if (value_lane) return typed_value_kernel<Fold::Deviation>(layer);
      break;
    case OperationId::Maximum:
      if (value_lane) return typed_value_kernel<Fold::Maximum>(layer);
      break;
    case OperationId::Minimum:
      if (value_lane) return typed_value_kernel<Fold::Minimum>(layer);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace rozodudo::query
