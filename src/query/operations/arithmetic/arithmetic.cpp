// Arithmetic: add, subtract, multiply, divide, modulo and power of an element's
// value and the argument's value for that element. Numbers take the typed
// kernel, and so do texts added to texts (written into the output column's
// store) and the time pairs (date-times and durations added and subtracted,
// durations scaled by integers); every other pair,
// Nulls, zero divisors and results out of range take the scalar rule, the
// binary value kernel.
#include <cstring>

#include "core/fault.hpp"
#include "core/quorvel/datatypes/arithmetic.hpp"
#include "query/capabilities/kernels.hpp"
#include "query/capabilities/text.hpp"
#include "query/element/ordered_cells.hpp"
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

constexpr std::string_view label_of(BinaryOp op) {
  constexpr std::string_view kLabels[] = {"Add", "Subtract", "Multiply", "Divide", "Modulo", "Power"};
  return kLabels[static_cast<int>(op)];
}

// The scalar rule of one element, the reference of the typed kernels.
template <BinaryOp Op>
DynValueOrFailure arithmetic_element(const DynValue& left, const DynValue& right) {
  return binary_value_kernel(Op, left, right, label_of(Op));
}

// The date-time and duration pairs a typed kernel serves: a date-time less a
// date-time, a date-time plus or less a duration, durations added or
// subtracted, date-times added, a duration times an integer (either way
// round) or divided by one.
template <BinaryOp Op, ColumnType L, ColumnType R>
constexpr bool time_pair() {
  constexpr ColumnType D = ColumnType::DateTime, U = ColumnType::Duration, I = ColumnType::Int;
  if constexpr (Op == BinaryOp::Subtract) return (L == D && (R == D || R == U)) || (L == U && R == U);
  if constexpr (Op == BinaryOp::Add) return (L == D && R == D) || ((L == D || L == U) && R == U);
  if constexpr (Op == BinaryOp::Multiply) return (L == U && R == I) || (L == I && R == U);
  if constexpr (Op == BinaryOp::Divide) return L == U && R == I;
  return false;
}

// The pairs a typed kernel serves: Int and Float on both sides; modulo and power
// of integers only (their float forms follow the record's value arithmetic);
// and the time pairs.
template <BinaryOp Op, ColumnType L, ColumnType R>
constexpr bool typed_pair() {
  constexpr bool numeric = (L == ColumnType::Int || L == ColumnType::Float) && (R == ColumnType::Int || R == ColumnType::Float);
  if constexpr (time_pair<Op, L, R>()) return true;
  if constexpr (Op == BinaryOp::Modulo || Op == BinaryOp::Power) return L == ColumnType::Int && R == ColumnType::Int;
  return numeric;
}

// The result cell: integers stay integers except through division; a
// date-time less a date-time is a duration, a date-time moved or added to one
// stays one, a duration scaled stays one.
template <BinaryOp Op, class L, class R>
using ResultOf = std::conditional_t<
    std::is_same_v<L, DateTime>,
    std::conditional_t<std::is_same_v<R, DateTime> && Op == BinaryOp::Subtract, Duration, DateTime>,
    std::conditional_t<std::is_same_v<L, Duration> || std::is_same_v<R, Duration>, Duration,
                       std::conditional_t<std::is_same_v<L, std::int64_t> && std::is_same_v<R, std::int64_t> &&
                                              Op != BinaryOp::Divide,
                                          std::int64_t, double>>>;

template <class Cell>
constexpr ColumnType column_of_cell() {
  if constexpr (std::is_same_v<Cell, std::int64_t>) return ColumnType::Int;
  else if constexpr (std::is_same_v<Cell, double>) return ColumnType::Float;
  else if constexpr (std::is_same_v<Cell, DateTime>) return ColumnType::DateTime;
  else return ColumnType::Duration;
}

// One cell pair; `ask` is set where the scalar rule answers (a zero divisor,
// a time out of range).
template <BinaryOp Op, class L, class R>
ResultOf<Op, L, R> typed_arithmetic(L l, R r, std::uint8_t& ask) {
  constexpr int kSign = Op == BinaryOp::Add ? 1 : -1;
  if constexpr (std::is_same_v<L, DateTime> && std::is_same_v<R, DateTime> && Op == BinaryOp::Add) {
    const std::optional<DateTime> sum = datetimes_added(l, r);
    ask = !sum;
    return sum.value_or(DateTime{});
  } else if constexpr (std::is_same_v<L, DateTime> && std::is_same_v<R, DateTime>) {
    return datetime_difference(l, r);
  } else if constexpr (std::is_same_v<L, Duration> && std::is_same_v<R, std::int64_t>) {
    const std::optional<Duration> out = Op == BinaryOp::Multiply ? duration_scaled(l, r) : duration_divided(l, r);
    ask = !out;
    return out.value_or(Duration{});
  } else if constexpr (std::is_same_v<R, Duration> && std::is_same_v<L, std::int64_t>) {
    const std::optional<Duration> out = duration_scaled(r, l);
    ask = !out;
    return out.value_or(Duration{});
  } else if constexpr (std::is_same_v<L, DateTime>) {
    DateTime out{};
    ask = !datetime_shifted<kSign>(l, r, out);
    return out;
  } else if constexpr (std::is_same_v<L, Duration>) {
    Duration out{};
    ask = !duration_combined<kSign>(l, r, out);
    return out;
  } else if constexpr (std::is_same_v<ResultOf<Op, L, R>, std::int64_t>) {
    if constexpr (Op == BinaryOp::Add) return int_add(l, r);
    else if constexpr (Op == BinaryOp::Subtract) return int_sub(l, r);
    else if constexpr (Op == BinaryOp::Multiply) return int_mul(l, r);
    else if constexpr (Op == BinaryOp::Power) return int_pow(l, r);
    else {
      ask = r == 0;
      return ask ? 0 : int_rem(l, r);
    }
  } else {
    const double a = static_cast<double>(l), b = static_cast<double>(r);
    if constexpr (Op == BinaryOp::Add) return a + b;
    else if constexpr (Op == BinaryOp::Subtract) return a - b;
    else if constexpr (Op == BinaryOp::Multiply) return a * b;
    else {
      ask = b == 0.0;
      return a / b;
    }
  }
}

// One template per operation, instantiated per (left, right) type pair and
// right form; answers whether any pair needs the scalar rule.
template <BinaryOp Op, class L, class Right, class Out>
[[gnu::noinline]] bool arithmetic_cells(const L* left, const Right& right, Out* out, std::uint8_t* ask, std::uint32_t n) {
  std::uint8_t any = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t a = 0;
    out[i] = typed_arithmetic<Op>(left[i], right[i], a);
    ask[i] = a;
    any |= a;
  }
  return any != 0;
}

// Texts added end to end, written into the output column's store (a batch's
// texts in one stretch of it, unless they are long); a result past the longest
// text the engine produces asks the scalar rule.
template <class Right>
[[gnu::noinline]] bool concatenated_cells(const std::string_view* left, const Right& right, std::string_view* out,
                                          TextStore& store, std::uint8_t* ask, std::uint32_t n) {
  constexpr std::uint64_t kOneStretch = std::uint64_t{1} << 20;
  std::uint8_t any = 0;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t size = std::uint64_t{left[i].size()} + right[i].size();
    const std::uint8_t a = size > kMaxProducedText;
    ask[i] = a;
    any |= a;
    total += a ? 0 : size;
  }
  char* stretch = total != 0 && total <= kOneStretch ? store.reserve(total) : nullptr;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string_view l = left[i], r = right[i];
    const std::size_t size = l.size() + r.size();
    if (ask[i] || size == 0) {
      out[i] = {};
      continue;
    }
    char* bytes = stretch ? stretch : store.reserve(size);
    text_copy(bytes, l);
    text_copy(bytes + l.size(), r);
    if (stretch) {
      out[i] = {stretch, size};
      stretch += size;
    } else {
      out[i] = store.commit(size);
    }
  }
  if (total != 0 && total <= kOneStretch) store.commit(total);
  return any != 0;
}

// Runs the typed kernel into a typed output column when the pair of types has
// one; false when the batch takes the scalar rule.
template <BinaryOp Op>
bool run_typed(const ValueColumn& left, const RightOperand& right, ValueColumn& out, std::uint8_t* ask, std::uint32_t n,
               bool& asked) {
  bool ran = false;
  with_typed_column(left.type(), [&]<ColumnType L>() {
    with_typed_column(right.type(), [&]<ColumnType R>() {
      if constexpr (typed_pair<Op, L, R>()) {
        using Result = ResultOf<Op, CellOf<L>, CellOf<R>>;
        constexpr ColumnType kOut = column_of_cell<Result>();
        Result* cells = out.start_typed<kOut>(n);
        with_right_cells<L, R>(left, right, [&](const auto* l, const auto& r) { asked = arithmetic_cells<Op>(l, r, cells, ask, n); });
        ran = true;
      } else if constexpr (Op == BinaryOp::Add && L == ColumnType::String && R == ColumnType::String) {
        std::string_view* cells = out.start_typed<ColumnType::String>(n);
        TextStore& store = out.texts();
        with_right_cells<L, R>(left, right, [&](const auto* l, const auto& r) {
          asked = concatenated_cells(l, r, cells, store, ask, n);
        });
        ran = true;
      }
    });
  });
  return ran;
}

// Index values of nodes or groups as texts: their keys (held as addresses),
// or the texts an earlier sum left; null when some key is no text.
const std::string_view* index_texts_of(const ValueColumn& column, IndexDomain& domain, std::uint32_t n,
                                       ValueColumn& scratch) {
  const ValueColumn* keys = index_keys_of(column, n, scratch, domain);
  return keys && keys->type() == ColumnType::String ? keys->cells<ColumnType::String>() : nullptr;
}

// Text indices of nodes or groups added to texts of their domain (a literal,
// or another such lane) end to end, written into the output column's store
// as texts added to texts are; false when the batch takes the scalar rule
// (a key that is an integer, failures, an argument of another form).
bool add_index_texts(const LaneBatch& in, const RightOperand& right, ValueColumn& out, std::uint8_t* ask,
                     std::uint32_t n, bool& asked, ValueColumn& left_keys, ValueColumn& right_keys) {
  if (n == 0 || !in.failures.empty() || in.deferred.any() || (right.failures && !right.failures->empty()) || right.dropped) return false;
  IndexDomain domain;
  const std::string_view* left = index_texts_of(in.values, domain, n, left_keys);
  if (!left) return false;
  if (right.constant) {
    const DynValue& literal = *right.constant;
    if (literal.role() != ValueRole::Index || literal.as_index().domain != domain) return false;
    const IdentifierRef& id = literal.as_index().identifier();
    if (id.is_int()) return false;
    std::string_view* cells = out.start_index_texts(domain, n);
    asked = concatenated_cells(left, ConstantCells<std::string_view>{id.text()}, cells, out.texts(), ask, n);
    return true;
  }
  IndexDomain other;
  const std::string_view* texts = index_texts_of(*right.column, other, n, right_keys);
  if (!texts || other != domain) return false;
  std::string_view* cells = out.start_index_texts(domain, n);
  asked = concatenated_cells(left, texts, cells, out.texts(), ask, n);
  return true;
}

// Texts repeated one by one could each fit while together they exhaust the
// machine: the batch's total is asked for once, up front, and a refusal ends
// in MemoryError before any of them is built.
void reserve_repetitions(const LaneBatch& in, const RightOperand& right, std::uint32_t n) {
  constexpr std::uint64_t kAskFrom = std::uint64_t{64} << 20;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!in.values.valid(i) || !right.valid(i)) continue;
    const DynValue left = in.values.get(i), other = right.get(i);
    if (left.role() != ValueRole::Scalar || other.role() != ValueRole::Scalar) continue;
    const auto bytes = repetition_bytes(left.as_scalar(), other.as_scalar());
    if (bytes && *bytes <= kMaxProducedText) total += *bytes;
  }
  if (total < kAskFrom) return;
  ::operator delete(::operator new(total));
}

// Asked to, division leaves its scalar divisions by zero unmade
// (`LaneBatch::deferred`): each is one failure but for its element and its
// dividend, which the kernel keeps by position. The left side's failures
// left unmade, each its shape at the element, pass on so beside them; the
// kernel makes either kind when asked.
template <BinaryOp Op>
struct ArithmeticKernel final : FailureMaker {
  static constexpr std::string_view label = label_of(Op);
  static constexpr bool kReadsDeferredFailures = true;
  ArithmeticKernel(const GraphState* graph, EvaluatedValueArgument value) : argument{graph, std::move(value)} {}
  // The scratch columns move with it: made afresh they would allocate, and
  // a move may not throw.
  ArithmeticKernel(ArithmeticKernel&& other) noexcept
      : argument(std::move(other.argument)),
        left_keys(std::move(other.left_keys)),
        right_keys(std::move(other.right_keys)) {}

  ValueOperand argument;
  ValueColumn left_keys, right_keys;  // scratch: index values read as their keys
  bool defer_ = false;
  Value dividends_[Op == BinaryOp::Divide ? kBatch : 1];
  std::uint64_t own_[kBatch / 64] = {};  // the positions of its own divisions
  const FailureMaker* left_ = nullptr;   // of the left side's failures passed on
  mutable FailureRef shape_;

  bool defer_failures(bool) {
    if constexpr (Op == BinaryOp::Divide) defer_ = true;
    return defer_;
  }

  // The failure at position p of the batch this kernel wrote last: its own
  // division by zero, or the left side's failure.
  FailureRef failure_at(const LaneBatch& out, std::uint32_t p) const override {
    if (!((own_[p >> 6] >> (p & 63)) & 1)) return left_->failure_at(out, p);
    const DynIndex index = out.index.size() != 0 ? out.index.get(p) : DynIndex();
    return at_element(new_failure<DivisionByZeroCause>(label, dividends_[p]), out.index.size() != 0 ? &index : nullptr,
                      *argument.graph);
  }
  ValuedShape valued_shape() const override {
    if (!shape_) shape_ = new_failure<DivisionByZeroCause>(label, Value());
    return {shape_, dividends_, own_, left_};
  }

  // Leaves the division at position i unmade where it is a scalar one by zero.
  bool deferred_division(LaneBatch& out, const DynValue& left, const DynValue& right, std::uint32_t i) {
    if constexpr (Op != BinaryOp::Divide) {
      return false;
    } else {
      if (!defer_ || left.role() != ValueRole::Scalar || right.role() != ValueRole::Scalar ||
          !divides_by_zero(left.as_scalar(), right.as_scalar()))
        return false;
      dividends_[i] = value_ref_to_owned(left.as_scalar());
      own_[i >> 6] |= std::uint64_t{1} << (i & 63);
      out.deferred.set(this, i);
      return true;
    }
  }

  void operator()(LaneBatch& in, LaneBatch& out) {
    const bool failed_constant = argument.constant && argument.constant->failed();
    if (in.deferred.any() && (!defer_ || !in.deferred.maker->shape() || failed_constant)) in.settle_deferred();
    in.flatten();
    std::fill(std::begin(own_), std::end(own_), std::uint64_t{0});
    left_ = in.deferred.maker;
    if (left_) {
      // Passed on at their positions, this kernel their maker.
      std::copy(std::begin(in.deferred.words), std::end(in.deferred.words), out.deferred.words);
      out.deferred.maker = this;
    }
    const std::uint32_t n = in.size;
    out.size = n;
    if (argument.failed_constant(in, out)) {
      for (std::uint32_t i = 0; i < n; ++i) out.values.push_placeholder();
    } else {
      arithmetic_batch(in, out, argument.operand(in, label_of(Op)), *argument.graph);
    }
    out.index.swap(in.index);
  }

  // The typed kernel for the whole batch, then the scalar rule where it cannot
  // answer; failures of the left side win over the right's, then the
  // operation's own.
  void arithmetic_batch(LaneBatch& in, LaneBatch& out, const RightOperand& right, const GraphState& graph) {
    const std::uint32_t n = in.size;
    std::uint8_t* ask = out.masks.data();  // scratch: a value lane has no masks
    bool asked = false;
    bool typed = false;
    if constexpr (Op == BinaryOp::Add)
      typed = add_index_texts(in, right, out.values, ask, n, asked, left_keys, right_keys);
    if (!typed) typed = run_typed<Op>(in.values, right, out.values, ask, n, asked);
    const bool exceptions = !typed || asked || !in.failures.empty() || in.deferred.any() || in.values.validity() ||
                            (right.column && right.column->validity()) || (right.failures && !right.failures->empty()) ||
                            right.dropped;
    if (!exceptions) return;
    if constexpr (Op == BinaryOp::Multiply) {
      if (!typed) reserve_repetitions(in, right, n);
    }
    if (!typed) out.values.clear();
    FailureCursor left_failed(in.failures);
    const std::vector<PositionedFailure> none;
    FailureCursor right_failed(right.failures ? *right.failures : none);
    std::uint16_t* selection = right.dropped ? out.selection_buffer() : nullptr;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const FailureRef* failure = left_failed.at(i);
      const bool left_unmade = !failure && in.deferred.test(i);
      const bool drop = !failure && !left_unmade && right.dropped && (*right.dropped)[i];
      if (!failure && !left_unmade && !drop) failure = right_failed.at(i);
      if (failure) {
        out.failures.push_back({i, *failure});
      } else if (left_unmade) {
        // Passed on as it is.
      } else if (!drop && (!typed || ask[i] || !in.values.valid(i) || !right.valid(i))) {
        const DynValue left = in.values.get(i), other = right.get(i);
        if (!deferred_division(out, left, other, i) &&
            put_answer(arithmetic_element<Op>(left, other), in, out, i, typed, graph)) {
          if (selection) selection[kept++] = static_cast<std::uint16_t>(i);
          continue;
        }
      }
      if (!typed) out.values.push_placeholder();
      if (selection && !drop) selection[kept++] = static_cast<std::uint16_t>(i);
    }
    if (selection) out.select(kept);
  }
};

template <BinaryOp Op, bool Filtering>
EvalResult bind_arithmetic(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands& o) {
  using L = LaneKind;
  return bind_binary<ArithmeticKernel<Op>, L::IndexedValue, L::IndexedValue, L::BareValue, L::BareValue, Filtering>(
      std::move(input), ArithmeticKernel<Op>(&c.graph, o.value));
}

template <BinaryOp Op>
std::array<ApplyFn, 2> apply_of() {
  return {&bind_arithmetic<Op, false>, &bind_arithmetic<Op, true>};
}

}  // namespace

std::array<ApplyFn, 2> arithmetic_apply(OperationId id) {
  switch (id) {
    case OperationId::Add:
      return apply_of<BinaryOp::Add>();
    case OperationId::Subtract:
      return apply_of<BinaryOp::Subtract>();
    case OperationId::Multiply:
      return apply_of<BinaryOp::Multiply>();
    case OperationId::Divide:
      return apply_of<BinaryOp::Divide>();
    case OperationId::Modulo:
      return apply_of<BinaryOp::Modulo>();
    case OperationId::Power:
      return apply_of<BinaryOp::Power>();
    default:
      return {};
  }
}

}  // namespace rozodudo::query
