#pragma once
// Plans as text. Anything printable in a plan (nodes, arguments) is an
// ExplainItem: it writes its own text and pushes one entry per child, its
// context first and unlabelled, then its operands under their labels. Two
// renderers assemble the output: the tree form and the one-line chain form.
#include <string>
#include <string_view>
#include <vector>

namespace rozodudo::query {

class ExplainWriter;

class ExplainItem {
 public:
  virtual ~ExplainItem() = default;
  virtual void explain(ExplainWriter& writer) const = 0;
};

struct ExplainEntry {
  std::string_view label;  // empty: an unlabelled child
  const ExplainItem* item;
};

class ExplainWriter {
 public:
  explicit ExplainWriter(std::string& out) : out_(&out) {}
  ExplainWriter& write(std::string_view text) {
    *out_ += text;
    return *this;
  }
  ExplainWriter& push_child(const ExplainItem& item) {
    entries_.push_back({{}, &item});
    return *this;
  }
  ExplainWriter& push_parameter(const ExplainItem& item, std::string_view label) {
    entries_.push_back({label, &item});
    return *this;
  }
  std::string& out() { return *out_; }
  const std::vector<ExplainEntry>& entries() const { return entries_; }

 private:
  std::string* out_;
  std::vector<ExplainEntry> entries_;
};

inline constexpr std::size_t kPlanTextLimit = 60;

// One line per item with box-drawing connectors; no leading or trailing newline.
void draw_explain_tree(const ExplainItem& item, std::string& out, const std::string& prefix = {});
// The input chain first, then " → " and the item; parameters as " label=(...)".
void render_explain_line(const ExplainItem& item, std::string& out);
// The text cut after 60 characters (not bytes), followed by "…" when cut.
void write_truncated(std::string& out, std::string_view text);

}  // namespace rozodudo::query
