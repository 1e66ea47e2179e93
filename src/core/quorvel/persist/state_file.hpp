#pragma once
// The state's RON file on disk: where it goes, the directories it needs, the
// writing and reading, and the file error each failure reports. The text itself
// comes from and goes to the RON writer and reader, handed in as functions.
#include <optional>
#include <string>
#include <string_view>

#include <absl/functional/function_ref.h>

#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/persist/text_blocks.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/result.hpp"

namespace rozodudo {

// The complete text of the state, or none when it cannot be rendered.
using RenderStateText = absl::FunctionRef<std::optional<TextBlocks>()>;
// The stored fields of a state from the whole text, or none when the text does
// not hold exactly one state (text after it included).
using ParseStateText = absl::FunctionRef<std::optional<GraphState>(std::string_view text)>;

// The path less its last component: "out/sub" for "out/sub/g.ron", empty for a
// bare file name, "/" for "/g.ron"; none for a path without components.
std::optional<std::string_view> directory_part(std::string_view path);

// Creates the directory part with every missing ancestor (existing ones are
// accepted), renders the text, then creates or truncates the file and writes
// every byte. DirectoryCreation carries the directory part; a failed rendering
// is FileWrite with kind InvalidData and opens no file.
Result<void, QuorvelError> write_state_file(std::string_view path, RenderStateText render);

// Reads the whole file as UTF-8 text (FileRead with the failure's kind,
// InvalidData for other bytes), then parses, checks and completes the state;
// any failure of these is CorruptedFile, whatever its cause.
Result<GraphState, QuorvelError> read_state_file(std::string_view path, ParseStateText parse);

}  // namespace rozodudo
