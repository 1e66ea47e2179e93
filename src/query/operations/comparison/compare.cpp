// The comparisons: the four orderings and the two equalities. Each compares an
// element's value with the argument's value for that element and yields a mask;
// an incomparable pair becomes an IncomparableValues failure at the element.
#include <cstring>
#include "core/fault.hpp"
#include "query/capabilities/compare.hpp"
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

bool greater(PartialOrder o) { return o == PartialOrder::Greater; }
bool greater_or_equal(PartialOrder o) { return o == PartialOrder::Greater || o == PartialOrder::Equal; }
bool less(PartialOrder o) { return o == PartialOrder::Less; }
bool less_or_equal(PartialOrder o) { return o == PartialOrder::Less || o == PartialOrder::Equal; }

using Predicate = bool (*)(PartialOrder);

struct ComparisonKind {
  OperationId id;
  std::string_view label;
  Predicate predicate;  // null for the equalities
  bool negate;
};

constexpr ComparisonKind kComparisons[] = {
    {OperationId::GreaterThan, "GreaterThan", greater, false},
    {OperationId::GreaterThanOrEqualTo, "GreaterThanOrEqualTo", greater_or_equal, false},
    {OperationId::LessThan, "LessThan", less, false},
    {OperationId::LessThanOrEqualTo, "LessThanOrEqualTo", less_or_equal, false},
    {OperationId::EqualTo, "EqualTo", nullptr, false},
    {OperationId::NotEqualTo, "NotEqualTo", nullptr, true},
};

template <OperationId Id>
constexpr const ComparisonKind& kind_of() {
  for (const ComparisonKind& k : kComparisons)
    if (k.id == Id) return k;
  return kComparisons[0];
}

// The scalar rule of one element, the reference of the typed kernels: a mask,
// or the failure of an incomparable pair at the element.
template <OperationId Id>
void compare_element(const DynValue& left, const DynValue& right, const DynIndex* index, const GraphState& graph,
                     LaneBatch& out, std::uint32_t i) {
  constexpr const ComparisonKind& k = kind_of<Id>();
  if constexpr (k.predicate != nullptr) {
    const PartialOrder order = value_ordering_compare(left, right);
    if (order == PartialOrder::Incomparable) {
      auto failure = new_failure<IncomparableValuesCause>(k.label, dyn_value_to_owned(left), dyn_value_to_owned(right));
      out.failures.push_back({i, at_element(std::move(failure), index, graph)});
      return;
    }
    out.masks[i] = k.predicate(order);
  } else {
    out.masks[i] = value_equality_of(left, right) != k.negate;
  }
}

// The typed kernel of one (left, right) cell pair: 0 or 1, or 2 where the pair
// needs the scalar rule (NaN, integers beyond a double's exact range).
inline constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

// Equality of two texts: lengths first, then the bytes; short texts compare
// in loads that stay inside both (overlapping ones), without a library call.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  const auto load = [](const char* at, auto word) {
    std::memcpy(&word, at, sizeof(word));
    return word;
  };
  if (n >= 8 && n <= 16)
    return load(x, std::uint64_t{}) == load(y, std::uint64_t{}) && load(x + n - 8, std::uint64_t{}) == load(y + n - 8, std::uint64_t{});
  if (n >= 4 && n < 8)
    return load(x, std::uint32_t{}) == load(y, std::uint32_t{}) && load(x + n - 4, std::uint32_t{}) == load(y + n - 4, std::uint32_t{});
  if (n < 4) {
    bool same = true;
    for (std::size_t i = 0; i < n; ++i) same &= x[i] == y[i];
    return same;
  }
  return std::memcmp(x, y, n) == 0;
}

template <OperationId Id, class L, class R>
constexpr std::uint8_t typed_compare(const L& l, const R& r) {
  constexpr bool l_int = std::is_same_v<L, std::int64_t>, r_int = std::is_same_v<R, std::int64_t>;
  constexpr bool l_float = std::is_same_v<L, double>, r_float = std::is_same_v<R, double>;
  if constexpr ((l_int && r_float) || (l_float && r_int)) {
    const std::int64_t whole = l_int ? static_cast<std::int64_t>(l) : static_cast<std::int64_t>(r);
    if (whole > kExactInDouble || whole < -kExactInDouble) return 2;
    return typed_compare<Id>(static_cast<double>(l), static_cast<double>(r));
  } else {
    if constexpr (l_float) {
      if (l != l || r != r) return 2;
    }
    if constexpr (std::is_same_v<L, std::string_view> && std::is_same_v<R, std::string_view>) {
      if constexpr (Id == OperationId::EqualTo) return same_text(l, r);
      if constexpr (Id == OperationId::NotEqualTo) return !same_text(l, r);
    }
    switch (Id) {
      case OperationId::GreaterThan:
        return r < l;
      case OperationId::GreaterThanOrEqualTo:
        return !(l < r);
      case OperationId::LessThan:
        return l < r;
      case OperationId::LessThanOrEqualTo:
        return !(r < l);
      case OperationId::EqualTo:
        return l == r;
      default:
        return !(l == r);
    }
  }
}

// The pairs a typed kernel serves: one type on both sides, or Int with Float.
template <ColumnType L, ColumnType R>
constexpr bool typed_pair() {
  constexpr bool numeric = (L == ColumnType::Int || L == ColumnType::Float) && (R == ColumnType::Int || R == ColumnType::Float);
  return L == R || numeric;
}

// One template per operation, instantiated per (left, right) type pair and
// per right form (a column, or a constant); answers whether any pair needs
// the scalar rule.
template <OperationId Id, class L, class Right>
[[gnu::noinline]] bool compare_cells(const L* left, const Right& right, std::uint8_t* out, std::uint32_t n) {
  std::uint8_t any = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t r = typed_compare<Id>(left[i], right[i]);
    out[i] = r;
    any |= r;
  }
  return (any & 2) != 0;
}

// Runs the typed kernel when the pair of types has one; answers false when the
// batch takes the dynamic-value kernel, and sets `ask` when some pairs need
// the scalar rule.
template <OperationId Id>
bool run_typed(const ValueColumn& left, const RightOperand& right, std::uint8_t* out, std::uint32_t n, bool& ask) {
  bool ran = false;
  with_typed_column(left.type(), [&]<ColumnType L>() {
    with_typed_column(right.type(), [&]<ColumnType R>() {
      if constexpr (typed_pair<L, R>()) {
        with_right_cells<L, R>(left, right, [&](const auto* l, const auto& r) { ask = compare_cells<Id>(l, r, out, n); });
        ran = true;
      }
    });
  });
  return ran;
}

// Value comparisons over a batch: the typed kernel for the whole batch, then
// the scalar rule at the positions it cannot answer (failures on either side,
// Nulls, NaN, mixed batches); failures of the left side win over the right's.
// `cells` and `typed_right` are what the typed kernel reads: the batch's
// values and the operand, or the keys of index values standing for them.
template <OperationId Id>
void compare_batch(LaneBatch& in, LaneBatch& out, const RightOperand& right, const GraphState& graph,
                   const ValueColumn& cells, const RightOperand& typed_right) {
  const std::uint32_t n = in.size;
  const bool indexed = in.index.size() != 0;
  bool ask = false;
  const bool typed = run_typed<Id>(cells, typed_right, out.masks.data(), n, ask);
  const bool exceptions = !typed || ask || !in.failures.empty() || in.values.validity() ||
                          (right.column && right.column->validity()) || (right.failures && !right.failures->empty()) ||
                          right.dropped;
  if (!exceptions) return;
  FailureCursor left_failed(in.failures);
  std::vector<PositionedFailure> none;
  FailureCursor right_failed(right.failures ? *right.failures : none);
  std::uint32_t kept = 0;
  std::uint16_t* selection = right.dropped ? out.selection_buffer() : nullptr;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (const FailureRef* f = left_failed.at(i)) {
      out.failures.push_back({i, *f});
    } else if (right.dropped && (*right.dropped)[i]) {
      continue;
    } else if (const FailureRef* f = right_failed.at(i)) {
      out.failures.push_back({i, *f});
    } else if (!typed || out.masks[i] > 1 || !in.values.valid(i) || (right.column && !right.column->valid(i))) {
      const DynIndex index = indexed ? in.index.get(i) : DynIndex();
      compare_element<Id>(in.values.get(i), right.get(i),
                          indexed ? &index : nullptr, graph, out, i);
    }
    if (selection) selection[kept++] = static_cast<std::uint16_t>(i);
  }
  if (selection) out.select(kept);
}

// An entity's own index against a literal index of the same domain: the
// literal names one entity of the state the addresses are held in, or none, and
// index equality there is address equality. Looked up once per state.
struct LiteralAddress {
  const GraphState* state = nullptr;
  std::optional<std::uint32_t> address;

  // False where the batch or the literal is not of that form.
  template <bool Negate>
  bool compare(const LaneBatch& in, const DynValue& literal, std::uint8_t* masks) {
    const ValueColumn& values = in.values;
    if (!values.index_references() || values.index_pairs() || literal.role() != ValueRole::Index) return false;
    const DynIndexView& index = literal.as_index();
    if (index.domain != values.reference_domain() || !is_entity_domain(index.domain)) return false;
    if (values.reference_graph() != state) {
      state = values.reference_graph();
      const std::optional<DynIndex> located = locate_dyn_index(clone_dyn_index_owned(index), *state);
      address = located ? std::optional<std::uint32_t>(located->address()) : std::nullopt;
    }
    const std::uint32_t n = in.size;
    if (!address) {
      std::fill_n(masks, n, std::uint8_t{Negate});
      return true;
    }
    const std::uint32_t* addresses = values.reference_addresses();
    const std::uint32_t target = *address;
    for (std::uint32_t i = 0; i < n; ++i) masks[i] = (addresses[i] == target) != Negate;
    return true;
  }
};

template <OperationId Id>
struct ValueComparison {
  ValueComparison(const GraphState* graph, EvaluatedValueArgument value) : argument(graph, std::move(value)) {}

  ValueOperand argument;
  LiteralAddress literal;

  ValueColumn left_keys, right_keys;  // scratch: index values read as their keys
  DynValue literal_key;

  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    out.size = in.size;
    if (!argument.failed_constant(in, out) && !by_address(in, out)) {
      const RightOperand right = argument.operand(in, kind_of<Id>().label);
      RightOperand keyed = right;
      const ValueColumn* cells = by_keys(in, right, keyed);
      compare_batch<Id>(in, out, right, *argument.graph, cells ? *cells : in.values, cells ? keyed : right);
    }
    out.index.swap(in.index);
  }

  // Index values of nodes or groups against a literal index of their domain
  // or another such lane: their keys, compared as values of one type are.
  // Null where either side is of another form.
  const ValueColumn* by_keys(const LaneBatch& in, const RightOperand& right, RightOperand& keyed) {
    IndexDomain domain, other;
    const ValueColumn* cells = index_keys_of(in.values, in.size, left_keys, domain);
    if (!cells) return nullptr;
    if (right.constant) {
      if (!index_key_literal(*right.constant, domain, literal_key)) return nullptr;
      keyed.constant = &literal_key;
      return cells;
    }
    const ValueColumn* right_cells = index_keys_of(*right.column, in.size, right_keys, other);
    if (!right_cells || other != domain) return nullptr;
    keyed.column = right_cells;
    return cells;
  }

  // Equality of index values held as addresses with a literal; failed
  // elements keep their failures.
  bool by_address(LaneBatch& in, LaneBatch& out) {
    if constexpr (kind_of<Id>().predicate != nullptr) {
      return false;
    } else {
      const Part<DynValue>* constant = argument.constant;
      if (!constant || !literal.compare<kind_of<Id>().negate>(in, constant->value(), out.masks.data())) return false;
      out.failures = in.failures;
      return true;
    }
  }
};

// Equality of masks: the mask kernel over equal (or differing) pairs.
template <bool Negate>
struct EqualMasks {
  std::uint8_t operator()(std::uint8_t l, std::uint8_t r) const { return (l == r) != Negate; }
};

template <OperationId Id, bool Masks, bool Filtering>
EvalResult bind_comparison(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands& o) {
  constexpr LaneKind kIn = Masks ? LaneKind::IndexedMask : LaneKind::IndexedValue;
  auto bind = [&]<LaneKind In, LaneKind Out>(auto kernel) {
    return bind_batch_operation<In, Out, Filtering>(std::move(input), std::move(kernel));
  };
  const bool indexed = is_indexed(input.kind());
  if constexpr (Masks) {
    MaskPairKernel<EqualMasks<kind_of<Id>().negate>> kernel{&c.graph, o.mask, kind_of<Id>().label};
    return indexed ? bind.template operator()<kIn, LaneKind::IndexedMask>(std::move(kernel))
                   : bind.template operator()<LaneKind::BareMask, LaneKind::BareMask>(std::move(kernel));
  } else {
    ValueComparison<Id> kernel(&c.graph, o.value);
    return indexed ? bind.template operator()<kIn, LaneKind::IndexedMask>(std::move(kernel))
                   : bind.template operator()<LaneKind::BareValue, LaneKind::BareMask>(std::move(kernel));
  }
}

// The two roads share the kernels: the dropping one drops where the argument
// does, the preserving one never meets a dropping argument.
template <OperationId Id, bool Masks>
LaneRow lane(LaneKind out, ArgumentElement element) {
  return LaneRow{true, out, element, {&bind_comparison<Id, Masks, false>, &bind_comparison<Id, Masks, true>}};
}

template <OperationId Id>
OperationRow row() {
  constexpr const ComparisonKind& k = kind_of<Id>();
  OperationRow r{Id, k.label, PayloadShape::Argument, {}, "argument"};
  r.variant = VariantRule::ArgumentRoad;
  r.flags = {0, 0, 0, 2};
  using L = LaneKind;
  r.lanes[0] = lane<Id, false>(L::IndexedMask, ArgumentElement::Value);
  r.lanes[3] = lane<Id, false>(L::BareMask, ArgumentElement::Value);
  if constexpr (k.predicate == nullptr) {
    r.lanes[1] = lane<Id, true>(L::IndexedMask, ArgumentElement::Mask);
    r.lanes[4] = lane<Id, true>(L::BareMask, ArgumentElement::Mask);
  }
  return r;
}

}  // namespace

OperationRow comparison_row(OperationId id) {
  switch (id) {
    case OperationId::GreaterThan:
      return row<OperationId::GreaterThan>();
    case OperationId::GreaterThanOrEqualTo:
      return row<OperationId::GreaterThanOrEqualTo>();
    case OperationId::LessThan:
      return row<OperationId::LessThan>();
    case OperationId::LessThanOrEqualTo:
      return row<OperationId::LessThanOrEqualTo>();
    case OperationId::EqualTo:
      return row<OperationId::EqualTo>();
    case OperationId::NotEqualTo:
      return row<OperationId::NotEqualTo>();
    default:
      fault("registry selected a comparison row for another operation");
  }
}

}  // namespace rozodudo::query
