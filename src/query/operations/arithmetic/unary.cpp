// The numeric functions of one value: absolute value, negation, sign, ceil,
// floor, round, exponential, logarithm, square root and cube root. Int and
// Float columns take the typed kernel; everything else, Nulls and the domain
// failures take the scalar rule, the unary value kernel.
#include <cmath>

#include "query/operations/value_map.hpp"

namespace rozodudo::query {
namespace {

constexpr std::string_view label_of(UnaryOp op) {
  constexpr std::string_view kLabels[] = {"Absolute", "Ceil",  "CubeRoot", "Exponential", "Floor",
                                          "Logarithm", "Negate", "Round",   "Sign",        "SquareRoot"};
  return kLabels[static_cast<int>(op)];
}

// Integers stay integers through the sign and rounding functions.
template <UnaryOp Op, class T>
using UnaryResultOf =
    std::conditional_t<std::is_same_v<T, std::int64_t> && (Op == UnaryOp::Absolute || Op == UnaryOp::Negate ||
                                                           Op == UnaryOp::Sign || Op == UnaryOp::Ceil ||
                                                           Op == UnaryOp::Floor || Op == UnaryOp::Round),
                       std::int64_t, double>;

// One cell; `ask` is set where the scalar rule answers (a logarithm of a
// non-positive number, a square root of a negative one).
template <UnaryOp Op, class T>
UnaryResultOf<Op, T> typed_unary(T v, std::uint8_t& ask) {
  if constexpr (std::is_same_v<UnaryResultOf<Op, T>, std::int64_t>) {
    if constexpr (Op == UnaryOp::Absolute) return v < 0 ? int_sub(0, v) : v;
    else if constexpr (Op == UnaryOp::Negate) return int_sub(0, v);
    else if constexpr (Op == UnaryOp::Sign) return (v > 0) - (v < 0);
    else return v;
  } else {
    const double x = static_cast<double>(v);
    if constexpr (Op == UnaryOp::Absolute) return std::fabs(x);
    else if constexpr (Op == UnaryOp::Negate) return -x;
    else if constexpr (Op == UnaryOp::Sign) return x > 0.0 ? 1.0 : x < 0.0 ? -1.0 : x == 0.0 ? 0.0 : x;
    else if constexpr (Op == UnaryOp::Ceil) return std::ceil(x);
    else if constexpr (Op == UnaryOp::Floor) return std::floor(x);
    else if constexpr (Op == UnaryOp::Round) return std::round(x);
    else if constexpr (Op == UnaryOp::Exponential) return std::exp(x);
    else if constexpr (Op == UnaryOp::CubeRoot) return std::cbrt(x);
    else if constexpr (Op == UnaryOp::SquareRoot) {
      ask = x < 0.0;
      return ask ? 0.0 : std::sqrt(x);
    } else {
      ask = x <= 0.0;
      return ask ? 0.0 : std::log(x);
    }
  }
}

template <UnaryOp Op, class T, class Out>
[[gnu::noinline]] bool unary_cells(const T* in, Out* out, std::uint8_t* ask, std::uint32_t n) {
  std::uint8_t any = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t a = 0;
    out[i] = typed_unary<Op>(in[i], a);
    ask[i] = a;
    any |= a;
  }
  return any != 0;
}

// The typed kernel into a typed output column when the input is Int or Float;
// the unary value kernel as the scalar rule.
template <UnaryOp Op>
struct UnaryRule {
  bool typed(const ValueColumn& in, ValueColumn& out, std::uint8_t* ask, std::uint32_t n, bool& asked) const {
    bool ran = false;
    with_typed_column(in.type(), [&]<ColumnType T>() {
      if constexpr (T == ColumnType::Int || T == ColumnType::Float) {
        using Result = UnaryResultOf<Op, CellOf<T>>;
        constexpr ColumnType kOut = std::is_same_v<Result, double> ? ColumnType::Float : ColumnType::Int;
        asked = unary_cells<Op>(in.cells<T>(), out.start_typed<kOut>(n), ask, n);
        ran = true;
      }
    });
    return ran;
  }
  DynValueOrFailure scalar(DynValue value) const { return unary_value_kernel(Op, std::move(value), label_of(Op)); }
};

template <UnaryOp Op>
std::array<ApplyFn, 2> apply_of() {
  return value_map_apply<UnaryRule<Op>>();
}

}  // namespace

std::array<ApplyFn, 2> unary_apply(OperationId id) {
  using Id = OperationId;
  switch (id) {
    case Id::Absolute:
      return apply_of<UnaryOp::Absolute>();
    case Id::Ceil:
      return apply_of<UnaryOp::Ceil>();
    case Id::CubeRoot:
      return apply_of<UnaryOp::CubeRoot>();
    case Id::Exponential:
      return apply_of<UnaryOp::Exponential>();
    case Id::Floor:
      return apply_of<UnaryOp::Floor>();
    case Id::Logarithm:
      return apply_of<UnaryOp::Logarithm>();
    case Id::Negate:
      return apply_of<UnaryOp::Negate>();
    case Id::Round:
      return apply_of<UnaryOp::Round>();
    case Id::Sign:
      return apply_of<UnaryOp::Sign>();
    case Id::SquareRoot:
      return apply_of<UnaryOp::SquareRoot>();
    default:
      return {};
  }
}

}  // namespace rozodudo::query
