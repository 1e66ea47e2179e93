// Cast: each value converted to one target kind. Int, Float and Bool columns
// cast among those three, and to String, through the typed kernel (a Float
// beyond the Int range, NaN or infinite asks the scalar rule, which refuses
// it); every other pair, Nulls and texts take the cast value kernel.
#include <charconv>

#include "core/quorvel/datatypes/value.hpp"
#include "query/capabilities/casts.hpp"
#include "query/operations/value_map.hpp"

namespace rozodudo::query {
namespace {

constexpr bool numeric(ColumnType t) { return t == ColumnType::Int || t == ColumnType::Float || t == ColumnType::Bool; }

template <ColumnType From, ColumnType To>
CellOf<To> typed_cast(CellOf<From> v, std::uint8_t& ask) {
  if constexpr (To == ColumnType::Bool) return v != 0;
  else if constexpr (To == ColumnType::Float) return static_cast<double>(v);
  else if constexpr (From == ColumnType::Float) {
    ask = !float_fits_int(v);
    return ask ? 0 : static_cast<std::int64_t>(v);
  } else {
    return static_cast<std::int64_t>(v);
  }
}

template <ColumnType From, ColumnType To>
[[gnu::noinline]] bool cast_cells(const CellOf<From>* in, CellOf<To>* out, std::uint8_t* ask, std::uint32_t n) {
  std::uint8_t any = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t a = 0;
    out[i] = typed_cast<From, To>(in[i], a);
    ask[i] = a;
    any |= a;
  }
  return any != 0;
}

// Numbers and truth values written as texts, as the cast of one value writes
// them: into the output column's store, the truth values as views of their words.
template <ColumnType From>
[[gnu::noinline]] void text_cells(const CellOf<From>* in, std::string_view* out, TextStore& store, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if constexpr (From == ColumnType::Bool) {
      out[i] = in[i] ? std::string_view("true") : std::string_view("false");
    } else if constexpr (From == ColumnType::Int) {
      constexpr std::size_t kRoom = 20;  // "-9223372036854775808"
      char* at = store.reserve(kRoom);
      out[i] = store.commit(static_cast<std::size_t>(std::to_chars(at, at + kRoom, in[i]).ptr - at));
    } else {
      char* at = store.reserve(kFloatTextRoom);
      out[i] = store.commit(static_cast<std::size_t>(float_text(at, in[i], false) - at));
    }
  }
}

template <ValueKind Target>
struct CastRule {
  static constexpr ColumnType kTo = static_cast<ColumnType>(Target);

  bool typed(const ValueColumn& in, ValueColumn& out, std::uint8_t* ask, std::uint32_t n, bool& asked) const {
    bool ran = false;
    with_typed_column(in.type(), [&]<ColumnType From>() {
      if constexpr (numeric(From) && numeric(kTo)) {
        asked = cast_cells<From, kTo>(in.cells<From>(), out.start_typed<kTo>(n), ask, n);
        ran = true;
      } else if constexpr (numeric(From) && kTo == ColumnType::String) {
        std::string_view* cells = out.start_typed<ColumnType::String>(n);
        text_cells<From>(in.cells<From>(), cells, out.texts(), n);
        ran = true;
      }
    });
    return ran;
  }
  DynValueOrFailure scalar(DynValue value) const { return cast_value_kernel(Target, std::move(value), "Cast"); }
};

}  // namespace

std::array<ApplyFn, 2> cast_apply(OperationId id) {
  using Id = OperationId;
  switch (id) {
    case Id::CastString:
      return value_map_apply<CastRule<ValueKind::String>>();
    case Id::CastInt:
      return value_map_apply<CastRule<ValueKind::Int>>();
    case Id::CastFloat:
      return value_map_apply<CastRule<ValueKind::Float>>();
    case Id::CastBool:
      return value_map_apply<CastRule<ValueKind::Bool>>();
    case Id::CastDateTime:
      return value_map_apply<CastRule<ValueKind::DateTime>>();
    case Id::CastDuration:
      return value_map_apply<CastRule<ValueKind::Duration>>();
    default:
      return {};
  }
}

}  // namespace rozodudo::query
