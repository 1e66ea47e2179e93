#pragma once
// A record's state as a RON file: to_ron writes it, from_ron loads it back
// through the load gate. Both report only file errors.
#include <string_view>

#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/record.hpp"
#include "core/result.hpp"

namespace rozodudo {

// Creates the missing parent directories, then writes the whole document.
Result<void, QuorvelError> to_ron(const GraphState& state, std::string_view path);

// A new record with no plugins; FileRead, or CorruptedFile for any text that
// does not read as one consistent state.
Result<Quorvel, QuorvelError> state_from_ron(std::string_view path);

}  // namespace rozodudo
