#pragma once
// The right operands of the binary kernels. Values (comparisons, arithmetic): a
// literal as a constant vector, or a keyed argument gathered into a column
// aligned with the batch, with its failures and the elements it drops beside
// it. Masks (equality of masks, logic): one kernel over a combining rule.
#include <algorithm>
#include <optional>

#include "query/capabilities/kernels.hpp"
#include "query/element/ordered_cells.hpp"
#include "query/graph/index_keys.hpp"
#include "query/graph/reads.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {

// A literal index of `domain` as the scalar of its key (its text borrowed),
// for the typed kernels over index keys; false for any other literal.
inline bool index_key_literal(const DynValue& literal, IndexDomain domain, DynValue& key) {
  if (literal.role() != ValueRole::Index || literal.as_index().domain != domain) return false;
  const IdentifierRef& id = literal.as_index().identifier();
  key = id.is_int() ? DynValue::scalar_int(id.as_int()) : DynValue::scalar_text(id.text());
  return true;
}

// The failure of an element: at the element on indexed lanes, without on bare ones.
inline FailureRef at_element(FailureRef failure, const DynIndex* index, const GraphState& graph) {
  if (!index) return failure;
  return failure_with_element(failure, resolve_dyn_index_owned(*index, graph));
}

// Writes a value the scalar rule gave at position i of a typed column: in
// place when it has the column's type, else the column turns dynamic.
inline void write_at(ValueColumn& column, std::uint32_t i, DynValue value) {
  const ColumnType type = column.type();
  if (type != ColumnType::Dynamic && value.role() == ValueRole::Scalar) {
    const auto kind = static_cast<ColumnType>(value.scalar_kind());
    if (kind == ColumnType::Null) return column.set_null(i);
    bool written = false;
    if (kind == type)
      with_ordered_column(type, [&]<ColumnType T>() {
        column.cells<T>()[i] = cell_of_scalar<T>(value);
        written = true;
      });
    if (written) return;
  }
  column.make_dynamic();
  column.dynamic()[i] = std::move(value);
}

// Puts the scalar rule's answer for position i: its value into the output
// column (in place when typed, appended when not), or its failure at the
// element. True for a value.
inline bool put_answer(DynValueOrFailure result, const LaneBatch& in, LaneBatch& out, std::uint32_t i, bool typed,
                       const GraphState& graph) {
  if (result.ok()) {
    if (typed) write_at(out.values, i, std::move(result).value());
    else out.values.push(result.value());
    return true;
  }
  const bool indexed = in.index.size() != 0;
  const DynIndex index = indexed ? in.index.get(i) : DynIndex();
  out.failures.push_back({i, at_element(std::move(result).error(), indexed ? &index : nullptr, graph)});
  return false;
}

// A literal argument: one cell standing for the whole batch.
template <class T>
struct ConstantCells {
  T cell;
  const T& operator[](std::uint32_t) const { return cell; }
};

struct RightOperand {
  const DynValue* constant = nullptr;
  const ValueColumn* column = nullptr;
  const std::vector<PositionedFailure>* failures = nullptr;
  const std::vector<std::uint8_t>* dropped = nullptr;

  ColumnType type() const {
    if (column) return column->type();
    if (constant->role() != ValueRole::Scalar) return ColumnType::Dynamic;
    return static_cast<ColumnType>(constant->scalar_kind());
  }
  bool valid(std::uint32_t i) const { return !column || column->valid(i); }
  DynValue get(std::uint32_t i) const { return constant ? *constant : column->get(i); }
};

// The cell of a constant value, when it is a scalar of a typed column type.
template <ColumnType T>
CellOf<T> constant_cell(const DynValue& value) {
  const ValueRef scalar = value.as_scalar();
  if constexpr (T == ColumnType::String) return scalar.text();
  else if constexpr (T == ColumnType::Int) return scalar.as_int();
  else if constexpr (T == ColumnType::Float) return scalar.as_float();
  else if constexpr (T == ColumnType::Bool) return scalar.as_bool();
  else if constexpr (T == ColumnType::DateTime) return scalar.as_datetime();
  else return scalar.as_duration();
}

// Calls `f(left_cells, right_cells)` with the right side as a column or a constant.
template <ColumnType L, ColumnType R, class F>
void with_right_cells(const ValueColumn& left, const RightOperand& right, F&& f) {
  if (right.constant) f(left.cells<L>(), ConstantCells<CellOf<R>>{constant_cell<R>(*right.constant)});
  else f(left.cells<L>(), right.column->cells<R>());
}

// The argument of a binary value kernel for one batch. A literal (the common
// argument) is read once, at construction; a keyed one is gathered per batch.
// Built by its constructor, never as an aggregate: the compiler (GCC 12)
// destroys an aggregate member built in place twice when a later member of
// the enclosing aggregate throws, as the kernels' scratch columns may.
struct ValueOperand {
  ValueOperand(const GraphState* graph, EvaluatedValueArgument argument)
      : graph(graph), argument(std::move(argument)) {}

  const GraphState* graph;
  EvaluatedValueArgument argument;
  const Part<DynValue>* constant = argument->constant();
  // Asked once the argument answers by index (a lane read alongside has no table).
  std::optional<KeyedArgument<DynValue>::ValueTable> table =
      argument->reads_alongside() ? std::nullopt : argument->value_table();
  ValueColumn gathered;
  std::vector<PositionedFailure> gathered_failures;
  std::vector<std::uint8_t> dropped;

  // A keyed argument of typed values over entities (the common one) is
  // gathered from its address table for the whole batch; false when some
  // element is not covered, for the argument's policy to answer.
  bool by_addresses(const LaneBatch& in) {
    if (!table || in.index.size() == 0 || !in.index.addressed() || in.index.domain() != table->domain) return false;
    const std::uint32_t n = in.size;
    const std::uint32_t* addresses = in.index.addresses();
    const std::uint64_t* cells = table->cells;
    const std::uint8_t* held = table->held;
    const std::size_t size = table->size;
    const std::uint32_t base = table->base;
    auto* out = table->type == ColumnType::Int
                    ? reinterpret_cast<std::uint64_t*>(gathered.start_typed<ColumnType::Int>(n))
                    : reinterpret_cast<std::uint64_t*>(gathered.start_typed<ColumnType::Float>(n));
    std::uint8_t covered = 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t address = addresses[i] - base;
      const bool in_table = address < size;
      const std::uint32_t at = in_table ? address : 0;
      covered &= in_table & held[at];
      out[i] = cells[at];
    }
    gathered_failures.clear();
    return covered != 0;
  }

  // A failed literal: every element takes it, but its own failure comes first.
  bool failed_constant(const LaneBatch& in, LaneBatch& out) const {
    if (!constant || !constant->failed()) return false;
    FailureCursor failed(in.failures);
    for (std::uint32_t i = 0; i < in.size; ++i) {
      const FailureRef* f = failed.at(i);
      out.failures.push_back({i, f ? *f : constant->failure()});
    }
    return true;
  }

  // The right operand for a flattened batch; elements that failed on the left
  // are not asked.
  RightOperand operand(const LaneBatch& in, std::string_view operation) {
    RightOperand right;
    if (constant) {
      right.constant = &constant->value();
      return right;
    }
    if (argument->reads_alongside()) {
      if (const LaneBatch* along = argument->alongside(in)) {
        right.column = &along->values;
        right.failures = &along->failures;
        return right;
      }
      table = argument->value_table();
    }
    right.column = &gathered;
    right.failures = &gathered_failures;
    if (by_addresses(in)) return right;
    const std::uint32_t n = in.size;
    const bool indexed = in.index.size() != 0;
    gathered.clear();
    gathered_failures.clear();
    dropped.assign(n, 0);
    FailureCursor failed(in.failures);
    Part<DynValue> scratch;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (failed.at(i)) {
        gathered.push_placeholder();
        continue;
      }
      const DynIndex index = indexed ? in.index.get(i) : DynIndex();
      const Part<DynValue>* answer = argument->resolve_ref(*graph, indexed ? &index : nullptr, operation, scratch);
      if (!answer) {
        dropped[i] = 1;
        gathered.push_placeholder();
      } else if (answer->failed()) {
        gathered_failures.push_back({i, answer->failure()});
        gathered.push_placeholder();
      } else {
        gathered.push(answer->value());
      }
    }
    if (std::find(dropped.begin(), dropped.end(), 1) != dropped.end()) right.dropped = &dropped;
    return right;
  }
};

// The answer of a mask lane read alongside at position i: its mask or its failure.
inline const Part<Mask>* aligned_mask(const LaneBatch& along, std::uint32_t i, Part<Mask>& scratch) {
  const auto failed = std::lower_bound(along.failures.begin(), along.failures.end(), i,
                                       [](const PositionedFailure& f, std::uint32_t at) { return f.position < at; });
  if (failed != along.failures.end() && failed->position == i) scratch = Part<Mask>::failed_with(failed->failure);
  else scratch = Part<Mask>(along.masks[i] != 0);
  return &scratch;
}

// A binary mask kernel: `combine` of an element's mask and the argument's mask
// for it. A constant answers for the whole batch, a keyed mask over entities
// (the common argument) from its address table; anything else asks the
// argument per element, which applies its policy. The element's own failure
// comes first, then the argument's; except that a rule with an absorbing mask
// (`Combine::kAbsorbing`: false for and, true for or) asks the argument for
// every element, and that mask on either side is the answer: it replaces the
// element's failure and discards the argument's.
template <class Combine>
struct MaskPairKernel {
  static constexpr bool kAbsorbs = requires { Combine::kAbsorbing; };

  const GraphState* graph;
  EvaluatedMaskArgument argument;
  std::string_view operation;
  Combine combine{};
  const Part<Mask>* constant = argument->constant();
  std::optional<KeyedArgument<Mask>::MaskTable> table =
      argument->reads_alongside() ? std::nullopt : argument->mask_table();

  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    const bool indexed = in.index.size() != 0;
    out.size = n;
    const std::uint8_t* left = in.masks.data();
    std::uint8_t* masks = out.masks.data();
    const LaneBatch* along = nullptr;
    if (argument->reads_alongside() && !(along = argument->alongside(in))) table = argument->mask_table();
    if (constant && !constant->failed()) {
      const std::uint8_t right = constant->value() ? 1 : 0;
      for (std::uint32_t i = 0; i < n; ++i) masks[i] = combine(left[i], right);
      if (!absorbing(right)) out.failures.swap(in.failures);
    } else if (along && along->failures.empty() && in.failures.empty()) {
      const std::uint8_t* right = along->masks.data();
      for (std::uint32_t i = 0; i < n; ++i) masks[i] = combine(left[i], right[i]);
    } else if (along || !by_codes(in, left, masks, n)) {
      FailureCursor failed(in.failures);
      std::uint16_t* selection = out.selection_buffer();
      std::uint32_t kept = 0;
      Part<Mask> scratch;
      for (std::uint32_t i = 0; i < n; ++i) {
        const FailureRef* f = failed.at(i);
        if (f && !kAbsorbs) {
          out.failures.push_back({i, *f});
          selection[kept++] = static_cast<std::uint16_t>(i);
          continue;
        }
        const Part<Mask>* right = along ? aligned_mask(*along, i, scratch) : nullptr;
        if (!along) {
          const DynIndex index = indexed ? in.index.get(i) : DynIndex();
          right = argument->resolve_ref(*graph, indexed ? &index : nullptr, operation, scratch);
        }
        const bool right_absorbs = right && !right->failed() && absorbing(right->value() ? 1 : 0);
        if (f) {
          if (right_absorbs) masks[i] = combine(left[i], right->value() ? 1 : 0);
          else out.failures.push_back({i, *f});
        } else if (!right) {
          continue;  // no answer removes the element, even an absorbing one
        } else if (absorbing(left[i])) {
          masks[i] = left[i];
        } else if (right->failed()) {
          out.failures.push_back({i, right->failure()});
        } else {
          masks[i] = combine(left[i], right->value() ? 1 : 0);
        }
        selection[kept++] = static_cast<std::uint16_t>(i);
      }
      if (kept != n) out.select(kept);
    }
    out.index.swap(in.index);
  }

  static constexpr bool absorbing(std::uint8_t mask) {
    if constexpr (kAbsorbs) return mask == Combine::kAbsorbing;
    else return false;
  }

  // A keyed mask over entities (the common argument) answers from its address
  // table for the whole batch; false when some element needs the argument (an
  // uncovered address, a failed mask).
  bool by_codes(const LaneBatch& in, const std::uint8_t* left, std::uint8_t* masks, std::uint32_t n) const {
    if (!table || !in.failures.empty() || !in.index.addressed() || in.index.domain() != table->domain) return false;
    const std::uint32_t* addresses = in.index.addresses();
    const std::uint8_t* codes = table->codes;
    const std::size_t size = table->size;
    const std::uint32_t base = table->base;
    std::uint8_t other = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t address = addresses[i] - base;
      const std::uint8_t code = address < size ? codes[address] : 0;
      masks[i] = combine(left[i], static_cast<std::uint8_t>((code - 1) & 1));
      other |= static_cast<std::uint8_t>(code - 1) > 1;
    }
    return other == 0;
  }
};

// The apply function of a binary kernel on both roads: the dropping one drops
// where the argument does, the preserving one never meets a dropping argument.
template <class Kernel, LaneKind IndexedIn, LaneKind IndexedOut, LaneKind BareIn, LaneKind BareOut, bool Filtering>
EvalResult bind_binary(DynLane input, Kernel kernel) {
  if (is_indexed(input.kind()))
    return bind_batch_operation<IndexedIn, IndexedOut, Filtering>(std::move(input), std::move(kernel));
  return bind_batch_operation<BareIn, BareOut, Filtering>(std::move(input), std::move(kernel));
}

}  // namespace rozodudo::query
