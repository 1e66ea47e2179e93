/*
 * Lays out a table of text cells and appends it to a string as a box-drawn picture. After
 * draw_text_table has checked the shape and cut the last column, Drawing splits cells into
 * measured lines, joins equal neighbours in merged columns into runs, and derives widths and
 * heights. These steps must keep their order, as each reads what earlier ones stored. Output then
 * goes strictly from top to bottom, and for every line each column asks cell_line which text falls
 * there, so a merged cell can also write on separator lines.
 */
#include "overview/text_table.hpp"

#include <algorithm>
#include <string_view>

#include "core/fault.hpp"
#include "overview/display_width.hpp"

namespace rozodudo::overview {
namespace {

// Each piece takes several bytes but is counted as one column, so lines are built by repeating
// pieces, not by byte length.
constexpr std::string_view kHorizontal = "─";
constexpr std::string_view kVertical = "│";
constexpr std::string_view kTopLeft = "┌";
constexpr std::string_view kTopRight = "┐";
constexpr std::string_view kBottomLeft = "└";
constexpr std::string_view kBottomRight = "┘";
constexpr std::string_view kTopJunction = "┬";
constexpr std::string_view kBottomJunction = "┴";
constexpr std::string_view kLeftJunction = "├";
constexpr std::string_view kRightJunction = "┤";
constexpr std::string_view kCross = "┼";

// The text is a view into a cell or the title, which must not change while the line is in use. The
// width is in display columns, not bytes.
struct Line {
  std::string_view text;
  std::size_t width;
};

// The lines of every cell, flat; cell i owns lines [first[i], first[i + 1]).
struct CellLines {
  std::vector<Line> lines;
  // Needs one closing entry after the last cell, because the end of a cell is read from the entry
  // that follows it.
  std::vector<std::size_t> first;

  std::size_t count(std::size_t cell) const { return first[cell + 1] - first[cell]; }
  const Line& line(std::size_t cell, std::size_t k) const { return lines[first[cell] + k]; }
  std::size_t widest(std::size_t cell) const {
    std::size_t widest = 0;
    for (std::size_t k = 0; k < count(cell); ++k) widest = std::max(widest, line(cell, k).width);
    return widest;
  }
};

// A text always gives at least one line: an empty one gives an empty line, and "a\n" gives "a" and
// an empty line.
void split_lines(std::string_view text, std::vector<Line>& lines) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    lines.push_back({line, display_width(line)});
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

void repeat(std::string& out, std::string_view piece, std::size_t times) {
  for (std::size_t i = 0; i < times; ++i) out += piece;
}

// One text line of a cell `width` columns wide, padding included.
void write_cell_line(std::string& out, const Line* line, std::size_t width) {
  out.push_back(' ');
  std::size_t used = 1;
  if (line != nullptr) {
    out += line->text;
    used += line->width;
  }
  // The width must be at least one more than the text's, or the unsigned difference wraps. The two
  // extra columns from measure_columns leave a space on the right even of the widest line.
  out.append(width - used, ' ');
}

// Serves one drawing of one table, holding references to both table and output. The row count
// divides by the column count, so the checks in draw_text_table must come first.
class Drawing {
 public:
  Drawing(const TextTable& table, std::string& out)
      : table_(table), out_(out), columns_(table.columns), rows_(table.cells.size() / table.columns) {}

  void draw() {
    lay_out_lines();
    merge_runs();
    measure_columns();
    measure_rows();
    draw_title();
    for (std::size_t r = 0; r < rows_; ++r) {
      for (std::size_t k = 0; k < heights_[r]; ++k) draw_row_line(r, k);
      if (r + 1 < rows_) draw_separator(r);
    }
    draw_bottom();
  }

 private:
  std::size_t at(std::size_t r, std::size_t c) const { return r * columns_ + c; }

  void lay_out_lines() {
    // The two extra entries are for the title and the closing end.
    lines_.first.reserve(table_.cells.size() + 2);
    for (const std::string& cell : table_.cells) {
      lines_.first.push_back(lines_.lines.size());
      split_lines(cell, lines_.lines);
    }
    // The title is stored as one more cell after the table's own, so the same helpers can count
    // and measure its lines. It has no entry in the run vectors.
    title_cell_ = table_.cells.size();
    lines_.first.push_back(lines_.lines.size());
    split_lines(table_.title, lines_.lines);
    lines_.first.push_back(lines_.lines.size());
  }

  // run_start_[cell]: the first row of the merged cell covering it; run_rows_
  // of that first row's cell: how many rows it covers.
  void merge_runs() {
    run_start_.resize(table_.cells.size());
    run_rows_.assign(table_.cells.size(), 1);
    for (std::size_t r = 0; r < rows_; ++r)
      for (std::size_t c = 0; c < columns_; ++c) run_start_[at(r, c)] = r;
    for (std::size_t c : table_.merged_columns) {
      for (std::size_t r = 0; r < rows_;) {
        // Each row is compared with the first of its run. A column a, a, b gets run starts 0, 0, 2
        // and run lengths 2 at row 0 and 1 at row 2; row 1 keeps its initial length 1, so a length
        // counts only where run_start_ equals the row.
        std::size_t end = r + 1;
        while (end < rows_ && table_.cells[at(end, c)] == table_.cells[at(r, c)]) ++end;
        for (std::size_t i = r; i < end; ++i) run_start_[at(i, c)] = r;
        run_rows_[at(r, c)] = end - r;
        r = end;
      }
    }
  }

  void measure_columns() {
    widths_.assign(columns_, 2);
    for (std::size_t r = 0; r < rows_; ++r)
      for (std::size_t c = 0; c < columns_; ++c)
        if (run_start_[at(r, c)] == r) widths_[c] = std::max(widths_[c], lines_.widest(at(r, c)) + 2);
    std::size_t inner = inner_width();
    std::size_t title = lines_.widest(title_cell_) + 2;
    // A title wider than the columns widens the last one. Widths 5 and 6 give an inner width of 12
    // with the line between them; a title of 14 needs 16, so the last column becomes 10.
    if (title > inner) widths_.back() += title - inner;
  }

  std::size_t inner_width() const {
    std::size_t inner = columns_ - 1;
    for (std::size_t w : widths_) inner += w;
    return inner;
  }

  // A row is as high as its tallest own cell; a merged cell that needs more
  // lines than its rows and the lines between them give grows its last row.
  void measure_rows() {
    heights_.assign(rows_, 1);
    for (std::size_t r = 0; r < rows_; ++r)
      for (std::size_t c = 0; c < columns_; ++c)
        if (run_rows_[at(r, c)] == 1 && run_start_[at(r, c)] == r)
          heights_[r] = std::max(heights_[r], lines_.count(at(r, c)));
    // Runs come second because they need the heights set by single cells. Growth from an earlier
    // run is already included, so a later one adds only what is still lacking.
    for (std::size_t r = 0; r < rows_; ++r)
      for (std::size_t c = 0; c < columns_; ++c) {
        std::size_t span = run_rows_[at(r, c)];
        if (span == 1 || run_start_[at(r, c)] != r) continue;
        // The span - 1 separators also carry text. Two one-line rows give 3 lines, so a merged
        // cell of 5 lines adds 2 to the last row.
        std::size_t height = span - 1;
        for (std::size_t i = r; i < r + span; ++i) height += heights_[i];
        std::size_t needed = lines_.count(at(r, c));
        if (needed > height) heights_[r + span - 1] += needed - height;
      }
    offsets_.assign(rows_ + 1, 0);
    // The extra 1 is the line below each row: heights 1 and 3 give offsets 0, 2 and 6.
    for (std::size_t r = 0; r < rows_; ++r) offsets_[r + 1] = offsets_[r] + heights_[r] + 1;
  }

  // The text line of the cell covering (r, c) at `offset` lines below the top
  // of its first row, or none where its centred text leaves the line blank.
  const Line* cell_line(std::size_t r, std::size_t c, std::size_t offset) const {
    std::size_t start = run_start_[at(r, c)];
    std::size_t cell = at(start, c);
    // The last 1 removes the line below the run, which is not part of the cell.
    std::size_t height = offsets_[start + run_rows_[cell]] - offsets_[start] - 1;
    std::size_t count = lines_.count(cell);
    // measure_rows guarantees that height is not below count. An odd spare line goes below the
    // text: 1 line in a height of 4 starts at offset 1.
    std::size_t top = (height - count) / 2;
    if (offset < top || offset - top >= count) return nullptr;
    return &lines_.line(cell, offset - top);
  }

  std::size_t offset_in_cell(std::size_t r, std::size_t c) const {
    return offsets_[r] - offsets_[run_start_[at(r, c)]];
  }

  void draw_title() {
    std::size_t inner = inner_width();
    // The picture starts without a newline and each later line puts one before itself, so the
    // output ends without one.
    out_ += kTopLeft;
    repeat(out_, kHorizontal, inner);
    out_ += kTopRight;
    for (std::size_t k = 0; k < lines_.count(title_cell_); ++k) {
      out_ += '\n';
      out_ += kVertical;
      write_cell_line(out_, &lines_.line(title_cell_, k), inner);
      out_ += kVertical;
    }
    out_ += '\n';
    out_ += kLeftJunction;
    for (std::size_t c = 0; c < columns_; ++c) {
      if (c > 0) out_ += kTopJunction;
      repeat(out_, kHorizontal, widths_[c]);
    }
    out_ += kRightJunction;
  }

  void draw_row_line(std::size_t r, std::size_t k) {
    out_ += '\n';
    for (std::size_t c = 0; c < columns_; ++c) {
      out_ += kVertical;
      write_cell_line(out_, cell_line(r, c, offset_in_cell(r, c) + k), widths_[c]);
    }
    out_ += kVertical;
  }

  // Below row r a column shows a line unless a merged cell continues across it;
  // each junction then shows exactly the lines that meet there.
  void draw_separator(std::size_t r) {
    // Reads row r + 1, so it must not be called for the last row.
    auto crossed = [&](std::size_t c) { return run_start_[at(r + 1, c)] == r + 1; };
    out_ += '\n';
    out_ += crossed(0) ? kLeftJunction : kVertical;
    for (std::size_t c = 0; c < columns_; ++c) {
      if (c > 0) {
        bool left = crossed(c - 1);
        bool right = crossed(c);
        // A junction has an arm only towards a column that shows a line: with a merged cell on the
        // left and separate cells on the right it is the left junction.
        out_ += left && right ? kCross : left ? kRightJunction : right ? kLeftJunction : kVertical;
      }
      if (crossed(c)) {
        repeat(out_, kHorizontal, widths_[c]);
      } else {
        // heights_[r] lines below the top of row r is the separator itself. For two merged
        // one-line rows, a single line of text is centred at offset 1, which is exactly here.
        write_cell_line(out_, cell_line(r, c, offset_in_cell(r, c) + heights_[r]), widths_[c]);
      }
    }
    out_ += crossed(columns_ - 1) ? kRightJunction : kVertical;
  }

  void draw_bottom() {
    out_ += '\n';
    out_ += kBottomLeft;
    for (std::size_t c = 0; c < columns_; ++c) {
      if (c > 0) out_ += kBottomJunction;
      repeat(out_, kHorizontal, widths_[c]);
    }
    out_ += kBottomRight;
  }

  const TextTable& table_;
  std::string& out_;
  std::size_t columns_;
  std::size_t rows_;
  CellLines lines_;
  std::size_t title_cell_ = 0;
  std::vector<std::size_t> run_start_;
  std::vector<std::size_t> run_rows_;
  std::vector<std::size_t> widths_;
  std::vector<std::size_t> heights_;
  std::vector<std::size_t> offsets_;  // first text line of each row, from the first row
};

}  // namespace

void draw_text_table(TextTable table, std::string& out) {
  // Refusing an empty table also matters for Drawing, which relies on at least one row and one
  // column.
  ensure(table.columns > 0 && table.cells.size() % table.columns == 0 && !table.cells.empty(),
         "a text table needs whole rows of at least one column");
  if (table.last_column_limit) {
    uint64_t limit = *table.last_column_limit;
    // Starts at the last cell of the first row and steps a whole row: with 3 columns it visits
    // cells 2, 5, 8.
    for (std::size_t i = table.columns - 1; i < table.cells.size(); i += table.columns) {
      // Cutting must happen before Drawing is built, since widths and runs come from the cut text
      // and its lines point into these strings. The table is a by-value parameter, so the cut does
      // not reach a caller's copy.
      if (widest_line_width(table.cells[i]) > limit) table.cells[i] = cut_to_display_width(table.cells[i], limit);
    }
  }
  Drawing(table, out).draw();
}

}  // namespace rozodudo::overview
