// Filter: keeps the elements whose mask is true. A failed element stays; a mask
// that failed for an element puts its failure in the element's place; false, or
// no mask value under a dropping mask, removes the element.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "query/capabilities/values.hpp"
#include "query/operations/operation.hpp"
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

#if defined(__SSE2__)
// The places of the set bits of each byte, packed a byte each from the lowest.
constexpr std::array<std::uint64_t, 256> kSetBitPlaces = [] {
  std::array<std::uint64_t, 256> places{};
  for (unsigned bits = 0; bits < 256; ++bits) {
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (bits >> b & 1) places[bits] |= std::uint64_t{b} << (8 * k++);
  }
  return places;
}();
#endif

// The positions whose mask is true, in order, eight masks a word. Each word's
// eight positions are written at once from a table of its true ones, with no
// branch on the masks: a step per true one mispredicted its end at about every
// word of a mixed mask (a filter keeping half of a lane took eight times as
// long on its selection).
std::uint32_t true_positions(const std::uint8_t* masks, std::uint32_t n, std::uint16_t* selection) {
  std::uint32_t kept = 0;
  std::uint32_t p = 0;
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little) {
    const __m128i zero = _mm_setzero_si128();
    for (; p + 8 <= n; p += 8) {
      std::uint64_t word;
      std::memcpy(&word, masks + p, 8);
      // The low bit of each mask byte gathered into one byte, the first lowest.
      const unsigned bits = static_cast<unsigned>(((word & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56);
      const __m128i places = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(kSetBitPlaces[bits])), zero);
      // Eight positions from `kept` on, the true ones first; `kept <= p`, so
      // they stay within the batch's `n`, and those past the true ones are
      // overwritten or past the end.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(selection + kept),
                       _mm_add_epi16(places, _mm_set1_epi16(static_cast<short>(p))));
      kept += static_cast<std::uint32_t>(std::popcount(bits));
    }
  }
#endif
  for (; p < n; ++p) {
    selection[kept] = static_cast<std::uint16_t>(p);
    kept += masks[p] & 1;
  }
  return kept;
}

// The filter of a batch is a selection: the batch is handed on as it is, with
// the positions that pass; no element moves. A keyed mask over entities (the
// common argument) answers from its address table, a constant for the whole
// batch; anything else asks the argument, which applies its policy.
struct FilterKernel {
  const GraphState* graph;
  EvaluatedMaskArgument mask;
  std::optional<OwnKindTest> own;
  const Part<Mask>* constant = mask ? mask->constant() : nullptr;
  std::optional<KeyedArgument<Mask>::MaskTable> table =
      !mask || mask->reads_alongside() ? std::nullopt : mask->mask_table();

  void operator()(LaneBatch& in, LaneBatch& out) {
    out.swap(in);
    if (own) return select_own(out);
    const std::uint32_t count = out.count();
    if (constant && !constant->failed() && constant->value()) return;
    if (constant && !constant->failed() && out.failures.empty()) {
      out.select(0);
      return;
    }
    if (mask->reads_alongside()) {
      if (const LaneBatch* along = mask->alongside(out, true)) return select_alongside(*along, out);
      table = mask->mask_table();
    }
    std::uint16_t* selection = out.selection_buffer();
    // The visible positions before this filter: a copy of the selection, or none.
    std::array<std::uint16_t, kBatch> before;
    const std::uint16_t* positions = nullptr;
    if (out.selected()) {
      std::copy(selection, selection + count, before.begin());
      positions = before.data();
    }
    const auto position = [&](std::uint32_t k) -> std::uint32_t { return positions ? positions[k] : k; };
    std::uint32_t kept = 0;
    if (table && out.failures.empty() && out.index.addressed() && out.index.domain() == table->domain &&
        select_by_codes(out.index.addresses(), positions, count, selection, kept)) {
      out.select(kept);
      return;
    }
    kept = 0;
    FailureCursor failed(out.failures);
    std::vector<PositionedFailure> added;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = position(k);
      // A failed element stays as it is.
      if (failed.at(p) || ask(out, p, added)) selection[kept++] = static_cast<std::uint16_t>(p);
    }
    if (!added.empty()) merge_failures(out.failures, std::move(added));
    out.select(kept);
  }

  // The mask tests the kind of the batch's own values: a typed column answers
  // from its type and validity a word at a time, dynamic values one by one; a
  // failed element stays as it is. Where what is kept is exactly the cells a
  // column holds compact, the batch is narrowed to them, read in place.
  void select_own(LaneBatch& out) const {
    const ValueColumn& values = out.values;
    const ColumnType type = values.type();
    const bool keeps_null = (own->kind == ValueKind::Null) != own->negated;
    const bool keeps_valid =
        type != ColumnType::Null && type != ColumnType::Dynamic && (static_cast<ValueKind>(type) == own->kind) != own->negated;
    const std::uint32_t n = out.size;
    if (type != ColumnType::Dynamic && keeps_valid && (keeps_null || !values.validity())) return;
    if (type == ColumnType::Null && keeps_null) return;
    // The kept positions as bits: failures, then what the test keeps.
    std::uint64_t keep[kBatch / 64] = {};
    for (const PositionedFailure& f : out.failures) keep[f.position >> 6] |= std::uint64_t{1} << (f.position & 63);
    if (type == ColumnType::Dynamic) {
      for (std::uint32_t k = 0; k < out.count(); ++k) {
        const std::uint32_t p = out.position(k);
        if (((value_kind_of(values.get(p)) == own->kind) != own->negated)) keep[p >> 6] |= std::uint64_t{1} << (p & 63);
      }
    } else if (type != ColumnType::Null && values.validity()) {
      // (A column all Null, or all valid, keeps what the early answers above did not: its failures.)
      const std::uint64_t* validity = values.validity();
      for (std::uint32_t w = 0; w * 64 < n; ++w)
        keep[w] |= (keeps_valid ? validity[w] : 0) | (keeps_null ? ~validity[w] : 0);
    }
    for (std::uint32_t w = 0; w * 64 < n; ++w)
      if (n - w * 64 < 64) keep[w] &= (std::uint64_t{1} << (n - w * 64)) - 1;
    std::uint16_t* selection = out.selection_buffer();
    std::uint32_t kept = 0;
    if (out.selected()) {
      const std::uint32_t count = out.count();
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t p = selection[k];
        selection[kept] = static_cast<std::uint16_t>(p);
        kept += (keep[p >> 6] >> (p & 63)) & 1;
      }
      out.select(kept);
      return;
    }
    for (std::uint32_t w = 0; w * 64 < n; ++w)
      for (std::uint64_t bits = keep[w]; bits != 0; bits &= bits - 1)
        selection[kept++] = static_cast<std::uint16_t>(w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits)));
    if (out.failures.empty() && keeps_valid && !keeps_null && values.holds_compact()) {
      // The valid cells held compact are the lane's cells now: only the indices move.
      out.index.gather(selection, kept);
      out.values.keep_valid_compact(kept);
      out.size = kept;
      return;
    }
    out.select(kept);
  }

  // The mask lane read alongside holds the batch's elements in place; a
  // selection already made is narrowed in place.
  static void select_alongside(const LaneBatch& along, LaneBatch& out) {
    const std::uint32_t n = out.size;
    std::uint16_t* selection = out.selection_buffer();
    const std::uint8_t* masks = along.masks.data();
    std::uint32_t kept = 0;
    if (out.selected()) {
      const std::uint32_t count = out.count();
      FailureCursor failed(out.failures);
      std::vector<PositionedFailure> added;
      Part<Mask> scratch;
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t p = selection[k];
        bool keep = failed.at(p) != nullptr;
        if (!keep && along.failures.empty()) {
          keep = masks[p] & 1;
        } else if (!keep) {
          const Part<Mask>& answer = *aligned_mask(along, p, scratch);
          if (answer.failed()) added.push_back({p, answer.failure()});
          keep = answer.failed() || answer.value();
        }
        selection[kept] = static_cast<std::uint16_t>(p);
        kept += keep;
      }
      if (!added.empty()) merge_failures(out.failures, std::move(added));
      out.select(kept);
      return;
    }
    if (out.failures.empty() && along.failures.empty()) {
      out.select(true_positions(masks, n, selection));
      return;
    }
    // A failed element stays as it is; a failed mask puts its failure there.
    FailureCursor failed(out.failures);
    std::vector<PositionedFailure> added;
    Part<Mask> scratch;
    for (std::uint32_t p = 0; p < n; ++p) {
      bool keep = failed.at(p) != nullptr;
      if (!keep) {
        const Part<Mask>& answer = *aligned_mask(along, p, scratch);
        if (answer.failed()) added.push_back({p, answer.failure()});
        keep = answer.failed() || answer.value();
      }
      if (keep) selection[kept++] = static_cast<std::uint16_t>(p);
    }
    if (!added.empty()) merge_failures(out.failures, std::move(added));
    out.select(kept);
  }

  // The address table answers every element (2 keeps, 1 drops, and so does
  // 0 where the mask drops what it does not cover) without a branch on the
  // answer; false when some element needs the argument (an uncovered address
  // under another policy, a failed mask).
  bool select_by_codes(const std::uint32_t* addresses, const std::uint16_t* positions, std::uint32_t count,
                       std::uint16_t* selection, std::uint32_t& kept) const {
    const std::uint8_t* codes = table->codes;
    const std::size_t size = table->size;
    const std::uint32_t base = table->base;
    const std::uint8_t lowest = mask->drops_uncovered() ? 0 : 1;
    std::uint8_t other = 0;
    std::uint32_t m = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = positions ? positions[k] : k;
      const std::uint32_t address = addresses[p] - base;
      const std::uint8_t code = address < size ? codes[address] : 0;
      selection[m] = static_cast<std::uint16_t>(p);
      m += code == 2;
      other |= static_cast<std::uint8_t>((code == 3) | (code < lowest));
    }
    kept = m;
    return other == 0;
  }

  // The argument's answer for the element at `p`: keep it, drop it, or keep it
  // with the mask's failure in its place.
  bool ask(const LaneBatch& batch, std::uint32_t p, std::vector<PositionedFailure>& added) const {
    const bool indexed = batch.index.size() != 0;
    const DynIndex index = indexed ? batch.index.get(p) : DynIndex();
    Part<Mask> scratch;
    const Part<Mask>* keep = mask->resolve_ref(*graph, indexed ? &index : nullptr, "Filter", scratch);
    if (!keep) return false;
    if (keep->failed()) {
      added.push_back({p, keep->failure()});
      return true;
    }
    return keep->value();
  }

  static void merge_failures(std::vector<PositionedFailure>& into, std::vector<PositionedFailure> added) {
    std::vector<PositionedFailure> merged;
    merged.reserve(into.size() + added.size());
    std::merge(std::make_move_iterator(into.begin()), std::make_move_iterator(into.end()),
               std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()), std::back_inserter(merged),
               [](const PositionedFailure& a, const PositionedFailure& b) { return a.position < b.position; });
    into = std::move(merged);
  }
};

EvalResult bind_filter(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands& o) {
  return with_lane_kind(input.kind(), [&]<LaneKind K>() {
    return bind_batch_operation<K, K, true>(std::move(input), FilterKernel{&c.graph, o.mask, o.own_kind_test});
  });
}

template <LaneKind K>
LaneRow lane() {
  return LaneRow{true, K, ArgumentElement::Mask, {&bind_filter, &bind_filter}};
}

}  // namespace

OperationRow filter_row() {
  OperationRow r{OperationId::Filter, "Filter", PayloadShape::Argument, {}, "mask"};
  r.variant = VariantRule::ArgumentRoad;
  r.emission = Emission::Dropping;
  r.flags = {0, 0, 0, 2};
  r.lanes = {lane<LaneKind::IndexedValue>(), lane<LaneKind::IndexedMask>(), lane<LaneKind::IndexedUnit>(),
             lane<LaneKind::BareValue>(), lane<LaneKind::BareMask>()};
  return r;
}

}  // namespace rozodudo::query
