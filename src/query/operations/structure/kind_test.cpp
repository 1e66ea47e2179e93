// The kind tests: whether each value is of one kind. A typed column answers
// from its type and validity for the whole batch; dynamic values are
// classified one by one. Failures stay where they were.
#include <array>
#include <cstring>

#include "query/capabilities/values.hpp"
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

// The eight mask bytes of each byte of validity bits (little-endian words).
constexpr auto kSpread = [] {
  std::array<std::uint64_t, 256> table{};
  for (unsigned bits = 0; bits < 256; ++bits)
    for (unsigned i = 0; i < 8; ++i)
      if ((bits >> i) & 1) table[bits] |= std::uint64_t{1} << (8 * i);
  return table;
}();

template <ValueKind Kind>
struct KindTestKernel {
  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    out.size = n;
    std::uint8_t* masks = out.masks.data();
    const ColumnType type = in.values.type();
    constexpr bool kNull = Kind == ValueKind::Null;
    if (type == ColumnType::Dynamic) {
      FailureCursor failed(in.failures);
      for (std::uint32_t i = 0; i < n; ++i)
        masks[i] = !failed.at(i) && value_kind_of(in.values.dynamic()[i]) == Kind;
    } else if (type == ColumnType::Null) {
      std::fill_n(masks, n, std::uint8_t{kNull});
    } else {
      // A set validity bit answers whether the column's type is the kind, a
      // clear one whether the kind is Null: one pass over the words.
      const std::uint8_t match = static_cast<ValueKind>(type) == Kind;
      const std::uint64_t* validity = in.values.validity();
      if (!validity || match == kNull) {
        std::fill_n(masks, n, match);
      } else {
        // Whole words are written: the mask column holds kBatch bytes, and
        // the bytes past n are never read.
        const std::uint64_t flip = match ? 0 : ~std::uint64_t{0};
        for (std::uint32_t w = 0; w * 64 < n; ++w) {
          const std::uint64_t bits = validity[w] ^ flip;
          for (std::uint32_t b = 0; b < 8; ++b) {
            const std::uint64_t bytes = kSpread[(bits >> (8 * b)) & 0xFF];
            std::memcpy(masks + w * 64 + b * 8, &bytes, 8);
          }
        }
      }
    }
    out.failures.swap(in.failures);
    out.index.swap(in.index);
  }
};

template <ValueKind Kind>
EvalResult bind_kind_test(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands&) {
  using L = LaneKind;
  return bind_binary<KindTestKernel<Kind>, L::IndexedValue, L::IndexedMask, L::BareValue, L::BareMask, false>(
      std::move(input), KindTestKernel<Kind>{});
}

template <ValueKind Kind>
std::array<ApplyFn, 2> apply_of() {
  return {&bind_kind_test<Kind>, &bind_kind_test<Kind>};
}

}  // namespace

std::array<ApplyFn, 2> kind_test_apply(OperationId id) {
  using Id = OperationId;
  switch (id) {
    case Id::IsString:
      return apply_of<ValueKind::String>();
    case Id::IsInt:
      return apply_of<ValueKind::Int>();
    case Id::IsFloat:
      return apply_of<ValueKind::Float>();
    case Id::IsBool:
      return apply_of<ValueKind::Bool>();
    case Id::IsDateTime:
      return apply_of<ValueKind::DateTime>();
    case Id::IsDuration:
      return apply_of<ValueKind::Duration>();
    case Id::IsNull:
      return apply_of<ValueKind::Null>();
    default:
      return {};
  }
}

}  // namespace rozodudo::query
