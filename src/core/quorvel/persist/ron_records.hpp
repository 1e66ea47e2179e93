#pragma once
// The record readers of the RON text form: one reader per stored record,
// built on the generic reading steps of RonReader.
#include <string_view>

#include "core/quorvel/persist/ron_reader.hpp"
#include "core/quorvel/persist/ron_writer.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/result.hpp"

namespace rozodudo {

// The stored fields of a state from a whole document (an optional extension
// header, the state, then only blanks and comments). The state is read for
// form only: the load gate checks what its parts mean. Large texts are read
// with worker threads (or as asked); the result is the same either way.
Result<GraphState, RonReadError> graph_state_from_ron(std::string_view text, RonThreads threads = RonThreads::BySize);

// One data type alone, for tests of the nesting allowance.
Result<DataType, RonReadError> data_type_from_ron(std::string_view text);

}  // namespace rozodudo
