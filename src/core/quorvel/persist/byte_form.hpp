#pragma once
// The byte form of a whole graph state, for pickling: the 15 stored fields in
// declared order, each record field by field, shared parts written in full
// wherever they stand. No header, no names, no padding; the key dictionaries
// and the version are not stored but rebuilt on load.
#include <cstdint>
#include <span>
#include <vector>

#include "core/quorvel/persist/byte_cursor.hpp"
#include "core/quorvel/record.hpp"
#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo {

// Branch levels a reader follows before it refuses the input. Every state this
// system builds has at most four; a loaded one may carry a few more.
inline constexpr unsigned kMaxStoredTreeDepth = 64;

// The exact length of the state's byte form.
std::uint64_t state_byte_size(const GraphState& state);
// Fills `out`, which is exactly state_byte_size bytes long.
void write_state_bytes(const GraphState& state, std::span<std::uint8_t> out);
// Both passes, into one buffer of exactly that size.
std::vector<std::uint8_t> state_to_bytes(const GraphState& state);

// The stored fields only: the dictionaries are empty and nothing is checked
// beyond the framing (lengths, tags, option and boolean bytes, UTF-8, date-time
// texts, duration ranges, 64 branch children and 257 adjacency offsets).
ByteRead<GraphState> read_graph_state(ByteCursor& in);

// Reads a state, passes it through the load gate and publishes it as a new
// record without plugins. What follows the state in the input is not looked at.
ByteRead<Quorvel> state_from_bytes(ByteCursor& in);

}  // namespace rozodudo
