#pragma once
// A count of the entities a presence, Null or kind filter keeps, read from the
// words of the leaves: the selector's presence, the attribute's presence and
// Null bits, its leaf kind. No element is made.
#include <cstdint>
#include <optional>
#include <span>

#include "core/quorvel/state/presence.hpp"
#include "query/expressions/node.hpp"

namespace rozodudo {
struct GraphState;
}

namespace rozodudo::query {

// The count of `filtered`, a Filter over the selector of `kind` or over an
// attribute of it (its failures dropped or not) by `has_attribute`, a kind test
// of an attribute (`is_null`, `is_int`, ...) or the negation of one, all over
// the same selector; the selector's leaves are `chunks` with their presence
// words. None when the filter has another form, or when some element would
// fail (an attribute missing where it is read, a mask without an answer), for
// the lane to be counted as usual.
std::optional<std::uint64_t> count_from_words(const ErasedNode& filtered, EntityKind kind, const GraphState& graph,
                                              std::span<const std::uint32_t> chunks,
                                              std::span<const PresenceBitmap> presence);

}  // namespace rozodudo::query
