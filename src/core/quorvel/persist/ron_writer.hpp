#pragma once
// The RON text form of a state: one compact value, fields in declared order,
// no header, no record names, no blanks. Writing keeps a nesting budget of 128
// levels; only a schema data type nested deeper than that exhausts it.
#include <optional>
#include <string>

#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/persist/text_blocks.hpp"
#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo {

inline constexpr unsigned kRonNestingBudget = 128;

// The whole document in blocks; none when the nesting budget runs out. The
// largest columns are written on worker threads, each into blocks of its own.
// Which threads write: worker threads only for large states, or as asked.
enum class RonThreads { BySize, Calling, Workers };
std::optional<TextBlocks> state_ron_text(const GraphState& state, RonThreads threads = RonThreads::BySize);
// The same document as one string.
std::optional<std::string> state_to_ron(const GraphState& state);

// The string form of the text form: quoted, with named escapes for quotes,
// backslash, NUL, tab, line feed and carriage return, and \u{hex} for
// characters that would not show as themselves.
void write_ron_string(std::string& out, std::string_view text);

// The shortest round-trip digits, positional, ".0" after a whole number; inf, -inf, NaN.
void write_ron_float(std::string& out, double value);
// The same at `out`, which has room for kRonFloatRoom bytes; returns the end.
inline constexpr std::size_t kRonFloatRoom = kFloatTextRoom;
char* ron_float_text(char* out, double value);

}  // namespace rozodudo
