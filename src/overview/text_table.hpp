#pragma once
// Box-drawn text tables measured by display width: a title cell spanning every
// column, a grid of cells whose texts may hold line breaks, vertically merged
// runs of equal cells in chosen columns, and an optional cut of the last column.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rozodudo::overview {

struct TextTable {
  std::string title;
  std::size_t columns = 0;
  std::vector<std::string> cells;  // the header row first, row by row
  // In these columns every run of vertically adjacent cells with equal texts
  // becomes one cell; the title never joins a run.
  std::vector<std::size_t> merged_columns;
  // Cells of the last column (header included) whose widest line is wider than
  // this are cut to it before the widths are measured.
  std::optional<uint64_t> last_column_limit;
};

// Full frame, a line between every two rows and columns, one blank column of
// padding on each side, texts left-aligned and centred vertically. The lines
// are joined by "\n", with none after the bottom line.
void draw_text_table(TextTable table, std::string& out);

}  // namespace rozodudo::overview
