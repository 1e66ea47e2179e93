/*
 * Ties the RON text form to the state file helpers: saving renders the text inside a callback, and
 * loading moves the parsed state into a shared handle for a new record with an empty plugin list.
 */
#include "core/quorvel/persist/ron_state.hpp"

#include "core/quorvel/persist/ron_records.hpp"
#include "core/quorvel/persist/ron_writer.hpp"
#include "core/quorvel/persist/state_file.hpp"

namespace rozodudo {

Result<void, QuorvelError> to_ron(const GraphState& state, std::string_view path) {
  return write_state_file(path, [&] { return state_ron_text(state); });
}

Result<Quorvel, QuorvelError> state_from_ron(std::string_view path) {
  GraphState state = RZ_TRY(read_state_file(path, [](std::string_view text) -> std::optional<GraphState> {
    Result<GraphState, RonReadError> read = graph_state_from_ron(text);
    // The reader's error details are dropped here.
    if (!read.ok()) return std::nullopt;
    return std::move(read).value();
  }));
  return Quorvel{SharedState::make(std::move(state)), std::make_shared<const std::vector<PluginEntry>>()};
}

}  // namespace rozodudo
