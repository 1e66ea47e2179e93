/*
 * Turns an item's own text and the entries it pushes into either an indented tree or a one-line
 * chain. Both renderers call `explain` on a single item with a fresh writer, then recurse into the
 * entries, so an item describes its own level alone. A separate helper cuts long text by
 * characters.
 */
#include "query/explain.hpp"

#include "query/expressions/depth.hpp"

namespace rozodudo::query {

void draw_explain_tree(const ExplainItem& item, std::string& out, const std::string& prefix) {
  guard_level_stack();
  ExplainWriter writer(out);
  item.explain(writer);
  const auto& entries = writer.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool last = i + 1 == entries.size();
    out += '\n';
    out += prefix;
    out += last ? "└─ " : "├─ ";
    if (!entries[i].label.empty()) {
      out += entries[i].label;
      out += ": ";
    }
    // Below a last child the column stays blank; below any other the bar runs on to its next
    // sibling.
    draw_explain_tree(*entries[i].item, out, prefix + (last ? "   " : "│  "));
  }
}

void render_explain_line(const ExplainItem& item, std::string& out) {
  guard_level_stack();
  std::string own;
  ExplainWriter writer(own);
  item.explain(writer);
  const ExplainEntry* input = nullptr;
  std::vector<const ExplainEntry*> parameters;
  for (const ExplainEntry& entry : writer.entries()) {
    // Only the first unlabelled entry is the input; a later one becomes a parameter printed
    // without `label=`.
    if (!input && entry.label.empty()) input = &entry;
    else parameters.push_back(&entry);
  }
  if (input) {
    render_explain_line(*input->item, out);
    out += " → ";
  }
  out += own;
  for (const ExplainEntry* p : parameters) {
    std::string text;
    render_explain_line(*p->item, text);
    out += ' ';
    if (!p->label.empty()) {
      out += p->label;
      out += '=';
    }
    out += '(';
    out += text;
    out += ')';
  }
}

void write_truncated(std::string& out, std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte of the form 10xxxxxx continues a UTF-8 character and is not counted, so the cut falls
    // on a character's first byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == kPlanTextLimit) {
      out += text.substr(0, i);
      out += "…";
      return;
    }
    ++characters;
  }
  out += text;
}

}  // namespace rozodudo::query
