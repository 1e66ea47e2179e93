// The column writer against the row path it stands in for: the same batch,
// given as typed columns and as its rows (AddNodes / AddEdges applied to a copy
// of the same state), must give the same state byte for byte (the edge epoch's
// random tag aside) or the same error.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "core/quorvel/changes/change.hpp"
#include "core/quorvel/changes/column_batch.hpp"
#include "core/quorvel/persist/byte_form.hpp"
#include "core/quorvel/schema/schema.hpp"
#include "core/quorvel/state/column_insert.hpp"
#include "fixture.hpp"

namespace rozodudo {
namespace {

using testing::attrs;
using testing::dump_state;
using testing::make_state;
using testing::StateRows;

using Cell = std::optional<Value>;  // none: the row has no cell; Null: a Null cell

// A column of `kind` from its cells; a cell of another kind makes nonsense, so
// a test gives Mixed columns for mixed cells.
TypedColumn column(AttributeName name, AttributeChunkKind kind, const std::vector<Cell>& cells) {
  // Builds a typed column from optional cells, where an empty optional is an absent cell and a
  // Null Value is a Null cell. The cells 1, Null, none in an Int column give the store 1, 0, 0 and
  // the states Value, Null, Absent.
  TypedColumn out;
  out.name = std::move(name);
  // The alternative is chosen by its index, so these numbers must follow the order of the types in
  // the variant behind cells. The visitor below picks its branch by store type and relies on the
  // right one being active.
  switch (kind) {
    case AttributeChunkKind::Int: out.cells.emplace<0>(); break;
    case AttributeChunkKind::Float: out.cells.emplace<1>(); break;
    case AttributeChunkKind::Bool: out.cells.emplace<2>(); break;
    case AttributeChunkKind::DateTime: out.cells.emplace<3>(); break;
    case AttributeChunkKind::Duration: out.cells.emplace<4>(); break;
    case AttributeChunkKind::String: out.cells.emplace<5>(); break;
    case AttributeChunkKind::Mixed: out.cells.emplace<6>(); break;
  }
  // A column is regular when each cell holds a real value. It then gets no states at all, so both
  // forms of column are covered: an empty states list, and one with an entry for each row.
  bool regular = true;
  for (const Cell& cell : cells) regular = regular && cell && !cell->is_null();
  for (const Cell& cell : cells) {
    const bool value = cell && !cell->is_null();
    if (!regular) out.states.push_back(!cell ? CellState::Absent : value ? CellState::Value : CellState::Null);
    // Rows without a value still push a filler (0, false, empty text or a default), which keeps a
    // store position equal to its row number. The states list is what tells a filler from a real 0
    // or an empty text.
    std::visit(
        [&](auto& store) {
          using Store = std::decay_t<decltype(store)>;
          if constexpr (std::is_same_v<Store, TextCells>) store.push(value ? cell->text() : "");
          else if constexpr (std::is_same_v<Store, std::vector<Value>>) store.push_back(cell ? *cell : Value());
          else if constexpr (std::is_same_v<Store, std::vector<std::uint8_t>>) store.push_back(value && cell->as_bool());
          else if constexpr (std::is_same_v<Store, std::vector<std::int64_t>>) store.push_back(value ? cell->as_int() : 0);
          else if constexpr (std::is_same_v<Store, std::vector<double>>) store.push_back(value ? cell->as_float() : 0);
          else if constexpr (std::is_same_v<Store, std::vector<DateTime>>)
            store.push_back(value ? cell->as_datetime() : DateTime{});
          else store.push_back(value ? cell->as_duration() : Duration{});
        },
        out.cells);
  }
  return out;
}

// Calls cell_of with 0 to rows - 1 in turn. The result may be a Value, a Cell or nullopt, since
// each converts to Cell; a lambda that mixes them must spell out Cell as its return type.
template <class F>
std::vector<Cell> cells(std::size_t rows, F&& cell_of) {
  std::vector<Cell> out;
  for (std::size_t row = 0; row < rows; ++row) out.push_back(cell_of(row));
  return out;
}

// Gives consecutive integer keys: int_keys(10, 3) holds 10, 11 and 12.
KeyColumn int_keys(std::size_t from, std::size_t rows) {
  KeyColumn keys;
  for (std::size_t i = 0; i < rows; ++i) keys.push_int(static_cast<std::int64_t>(from + i));
  return keys;
}

KeyColumn keys_of(std::initializer_list<NodeIndex> list) {
  KeyColumn keys;
  for (const NodeIndex& key : list) {
    // Integer and text keys go in by different calls, so a list such as "a", 7 keeps both the kind
    // and the order of its keys.
    if (key.is_int()) keys.push_int(key.as_int());
    else keys.push_text(key.as_string());
  }
  return keys;
}

NodeColumns nodes(KeyColumn keys, std::vector<TypedColumn> attributes = {}) {
  NodeColumns out;
  // The row count is read before the keys are moved from; swapped, it would be taken from a
  // moved-from column.
  out.rows = keys.size();
  out.keys = std::move(keys);
  out.attributes = std::move(attributes);
  return out;
}

EdgeColumns edges(KeyColumn sources, KeyColumn targets, std::vector<TypedColumn> attributes = {}) {
  EdgeColumns out;
  // The row count comes from the sources alone, so a case has to give as many targets. As with the
  // nodes, it is read before the move.
  out.rows = sources.size();
  out.sources = std::move(sources);
  out.targets = std::move(targets);
  out.attributes = std::move(attributes);
  return out;
}

const DateTime kNoon{19000, 43200, 5};

// 600 rows: three leaves, the last one partly filled.
std::vector<TypedColumn> every_kind(std::size_t rows) {
  // No cell is Null or absent here, so column() leaves states empty for all six. The texts vary in
  // length with the row: row 0 gives "0", row 8 gives "x8" and row 13 "xxxxxx13".
  return {
      column("i", AttributeChunkKind::Int, cells(rows, [](std::size_t r) { return Value(int64_t(r * 3)); })),
      column("f", AttributeChunkKind::Float, cells(rows, [](std::size_t r) { return Value(r * 0.5); })),
      column("b", AttributeChunkKind::Bool, cells(rows, [](std::size_t r) { return Value(r % 3 == 0); })),
      column("s", AttributeChunkKind::String,
             cells(rows, [](std::size_t r) { return Value(std::string(r % 7, 'x') + std::to_string(r)); })),
      column("t", AttributeChunkKind::DateTime, cells(rows, [](std::size_t) { return Value(kNoon); })),
      column("d", AttributeChunkKind::Duration,
             cells(rows, [](std::size_t r) { return Value(Duration{int64_t(r), 7}); })),
  };
}

// Nulls, absent cells and leaves whose first cell is Null or absent.
std::vector<TypedColumn> ragged(std::size_t rows) {
  return {
      column("n", AttributeChunkKind::Int, cells(rows, [](std::size_t r) -> Cell {
               // Rows 0, 256 and 512 are the first of their leaves, and each starts with Null.
               // This test comes before the next one, so row 46, which fits both (46 % 5 = 1, 46 %
               // 11 = 2), is Null and not absent.
               if (r % 256 == 0 || r % 5 == 1) return Value();
               if (r % 11 == 2) return std::nullopt;
               return Value(int64_t(r));
             })),
      column("s", AttributeChunkKind::String, cells(rows, [](std::size_t r) -> Cell {
               // The whole first leaf has no cell in this column, and the second gets its first
               // one only partway in: row 300 is Null and row 301 holds "t301".
               if (r < 300) return std::nullopt;
               if (r % 4 == 0) return Value();
               return Value(std::string("t").append(std::to_string(r)));
             })),
      column("b", AttributeChunkKind::Bool,
             cells(rows, [](std::size_t r) -> Cell { return r % 3 == 0 ? Cell() : Cell(Value(r % 2 == 0)); })),
      column("m", AttributeChunkKind::Mixed, cells(rows, [](std::size_t r) -> Cell {
               // Integers, text and Null alternate within one leaf. The fourth kind of row is
               // absent up to row 399 and becomes the Float 1.5 from row 403 on, so only batches
               // longer than that bring Floats in.
               switch (r % 4) {
                 case 0: return Value(int64_t(r));
                 case 1: return Value("m");
                 case 2: return Value();
                 default: return r > 400 ? Cell(Value(1.5)) : Cell();
               }
             })),
      column("z", AttributeChunkKind::Mixed, cells(rows, [](std::size_t) { return Value(); })),
  };
}

// One batch of nodes, one of edges, or both, and the state they go into. A nullptr for either
// makes an empty std::function, which the test reads as a half to skip. Functions are stored
// instead of built values, so states and columns are made only when the case runs.
struct ColumnCase {
  const char* name;
  std::function<GraphState()> start;
  std::function<NodeColumns()> nodes;
  std::function<EdgeColumns()> edges;  // after the nodes, on the result of either path
};

GraphState empty() { return empty_state(); }

// 100 nodes holding "i" as Float and "s" as text, and two edges: the batch
// lands in a leaf already partly filled, where the kinds differ.
GraphState populated() {
  // Keys run from 1000 to 1099, clear of the small keys the cases add, so a clash happens only
  // where a case asks for it, as with 1050.
  StateRows rows;
  for (int64_t k = 1000; k < 1100; ++k)
    rows.nodes.push_back({k, attrs({{"i", Value(0.25)}, {"s", Value("old")}, {"q", Value(k)}})});
  rows.edges = {{1000, 1001, attrs({{"w", Value(1.0)}})}, {1001, 1000}};
  return make_state(rows);
}

GraphState provided() {
  GraphState state = populated();
  // The schema type is switched after the rows are in, so the schema already stems from them.
  // Batches then meet attributes known as "i" Float, "s" text, "q" Int and, on edges, "w" Float.
  state.schema.make_mut().schema_type = SchemaType::Provided;
  return state;
}

// Each case passes when both paths agree, be it on success or on the same refusal; the expected
// outcome is not written down here. The error cases mostly hold two possible complaints, so that
// the order in which rows are checked shows in the message.
std::vector<ColumnCase> column_cases() {
  return {
      {"every_kind_over_three_leaves", empty, [] { return nodes(int_keys(0, 600), every_kind(600)); },
       [] {
         return edges(int_keys(0, 600), int_keys(1, 600),
                      {column("w", AttributeChunkKind::Float, cells(600, [](std::size_t r) { return Value(r * 1.0); }))});
       }},
      {"nulls_absent_and_mixed", empty, [] { return nodes(int_keys(0, 700), ragged(700)); },
       [] { return edges(int_keys(0, 700), int_keys(0, 700), ragged(700)); }},
      {"onto_a_filled_leaf_of_other_kinds", populated, [] { return nodes(int_keys(0, 300), every_kind(300)); },
       [] { return edges(int_keys(1000, 50), int_keys(0, 50), ragged(50)); }},
      {"text_and_mixed_keys", empty,
       [] { return nodes(keys_of({"a", 7, "b", -3, ""}), {column("x", AttributeChunkKind::Int, cells(5, [](std::size_t r) { return Value(int64_t(r)); }))}); },
       [] { return edges(keys_of({"a", 7, "", "a"}), keys_of({7, "b", "", "a"})); }},
      {"heavy_node_spills", empty, [] { return nodes(int_keys(0, 300)); },
       [] {
         // Gives node 5 400 outgoing edges. 7 and 300 share no factor, so the first 300 edges
         // reach each node once, with a self loop at i = 215 (1505 % 300 = 5), and the last 100
         // repeat earlier targets as multi-edges.
         KeyColumn hub, spokes;
         for (int i = 0; i < 400; ++i) {
           hub.push_int(5);
           spokes.push_int((i * 7) % 300);
         }
         return edges(std::move(hub), std::move(spokes));
       }},
      {"no_rows", populated, [] { return nodes(int_keys(0, 0)); }, [] { return edges(int_keys(0, 0), int_keys(0, 0)); }},
      {"no_attributes", empty, [] { return nodes(int_keys(10, 3)); }, nullptr},
      {"key_repeated_in_batch", empty, [] { return nodes(keys_of({1, 2, "x", 2, "x"})); }, nullptr},
      {"key_held_by_the_state", populated, [] { return nodes(keys_of({1, 1050, 2})); }, nullptr},
      {"missing_target_before_missing_source", populated, nullptr,
       [] { return edges(keys_of({1000, 99, 1000}), keys_of({98, 1000, 1001})); }},
      {"missing_source_first_in_its_row", populated, nullptr,
       [] { return edges(keys_of({1000, 99}), keys_of({1000, 98})); }},
      {"provided_schema_accepts", provided,
       [] {
         return nodes(int_keys(0, 3), {column("i", AttributeChunkKind::Float, cells(3, [](std::size_t) { return Value(2.0); })),
                                       column("s", AttributeChunkKind::String, cells(3, [](std::size_t) { return Value("n"); })),
                                       column("q", AttributeChunkKind::Int, cells(3, [](std::size_t r) { return Value(int64_t(r)); }))});
       },
       nullptr},
      {"provided_schema_refuses_a_later_row", provided,
       [] {
         // Rows 0 and 1 fit the Float attribute and rows 2 and 3 do not, so the refusal comes
         // after good rows. The column is Mixed because it holds Floats and text.
         return nodes(int_keys(0, 4), {column("i", AttributeChunkKind::Mixed, cells(4, [](std::size_t r) {
                                                   return r < 2 ? Value(2.0) : Value("no");
                                                 })),
                                       column("s", AttributeChunkKind::String, cells(4, [](std::size_t) { return Value("n"); })),
                                       column("q", AttributeChunkKind::Int, cells(4, [](std::size_t r) { return Value(int64_t(r)); }))});
       },
       nullptr},
      {"repeated_key_before_the_refused_row", provided,
       [] {
         // Two faults in one batch: key 1 repeats at row 1 and the text value comes at row 2. Both
         // paths have to report the same one.
         return nodes(keys_of({1, 1, 2}), {column("i", AttributeChunkKind::Mixed, cells(3, [](std::size_t r) {
                                                      return r < 2 ? Value(2.0) : Value("no");
                                                    })),
                                           column("s", AttributeChunkKind::String, cells(3, [](std::size_t) { return Value("n"); })),
                                           column("q", AttributeChunkKind::Int, cells(3, [](std::size_t) { return Value(int64_t(1)); }))});
       },
       nullptr},
      {"provided_schema_refuses_edges", provided, nullptr,
       [] {
         // The populated edges hold "w" as a Float, and this row offers text.
         return edges(keys_of({1000}), keys_of({1001}),
                      {column("w", AttributeChunkKind::String, cells(1, [](std::size_t) { return Value("heavy"); }))});
       }},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ColumnCase& c, std::ostream* out) { *out << c.name; }

class ColumnInsertTest : public ::testing::TestWithParam<ColumnCase> {};

// Where two byte forms part, with the bytes around; empty when they are equal.
std::string first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  // Equal only if both ended at the same offset; a form that is a mere prefix of the other counts
  // as different.
  if (at == a.size() && at == b.size()) return "";
  std::string out = "offset " + std::to_string(at) + " of " + std::to_string(a.size()) + "/" + std::to_string(b.size());
  for (const auto* bytes : {&a, &b}) {
    out += "\n";
    // Shows up to 16 bytes before the difference and 32 from it on: for offset 20, bytes 4 to 51.
    // The check on 16 keeps the unsigned subtraction from wrapping, and the bar stands just before
    // the first differing byte.
    for (std::size_t i = at >= 16 ? at - 16 : 0; i < std::min(bytes->size(), at + 32); ++i)
      out += std::to_string((*bytes)[i]) + (i + 1 == at ? " | " : " ");
  }
  return out;
}

// Edge indices in texts carry their epoch's random tag.
std::string without_tags(const std::string& text) {
  // Replaces 16 hex digits and their colon, leaving the rest of the text, such as an offset after
  // the colon, to be compared.
  return std::regex_replace(text, std::regex("[0-9a-f]{16}:"), "TAG:");
}

// Runs one batch both ways; gives false once they part (an error, alike or not).
template <class Batch, class Insert, class AsChange>
bool same_both_ways(GraphState& by_rows, GraphState& by_columns, const Batch& batch, Insert insert, AsChange as_change) {
  // The rows are derived from the very batch the column path gets, so the two inputs cannot drift
  // apart. Both states are changed in place.
  auto rows = apply_change(as_change(rows_of(batch)), by_rows);
  auto columns = insert(by_columns, batch);
  // EXPECT is needed here, as ASSERT returns without a value and does not compile in a function
  // that gives bool. If only one path fails, this line reports it and the messages are not
  // compared.
  EXPECT_EQ(rows.ok(), columns.ok());
  if (!rows.ok() || !columns.ok()) {
    if (!rows.ok() && !columns.ok()) {
      EXPECT_EQ(without_tags(rows.error().message()), without_tags(columns.error().message()));
    }
    return false;
  }
  return true;
}

TEST_P(ColumnInsertTest, ColumnsWriteWhatRowsWrite) {
  const ColumnCase& c = GetParam();
  const GraphState original = c.start();
  const std::vector<std::uint8_t> before = state_to_bytes(original);
  GraphState by_rows = original;
  GraphState by_columns = original;
  // The edge batch runs on the states the node batch left, so its keys may name nodes just added.
  // A refusal ends the test here, because the comparisons below are for batches that were written.
  if (c.nodes &&
      !same_both_ways(by_rows, by_columns, c.nodes(), insert_node_columns,
                      [](std::vector<NodeEntry> r) { return Change(change::AddNodes{make_node_batch(std::move(r))}); }))
    return;
  if (c.edges &&
      !same_both_ways(by_rows, by_columns, c.edges(), insert_edge_columns,
                      [](std::vector<EdgeEntry> r) { return Change(change::AddEdges{make_edge_batch(std::move(r))}); }))
    return;
  // The epochs alike but for their random tags.
  const auto row_epochs = by_rows.edge_epochs.to_vector();
  auto column_epochs = by_columns.edge_epochs.to_vector();
  // ASSERT, because the loop below indexes both lists by the size of the first.
  ASSERT_EQ(row_epochs.size(), column_epochs.size());
  for (std::size_t i = 0; i < row_epochs.size(); ++i) {
    EXPECT_EQ(row_epochs[i].first_address.value, column_epochs[i].first_address.value);
    EXPECT_EQ(row_epochs[i].edge_count, column_epochs[i].edge_count);
  }
  // Takes over the row path's tags so that the dump and the bytes can match. This has to come
  // after the loop above, which would otherwise compare the list with itself.
  by_columns.edge_epochs = EdgeEpochs::from_list(row_epochs);
  // Schemas equal as maps; their stored order follows hashing, so the bytes compare with one schema.
  EXPECT_TRUE(*by_rows.schema == *by_columns.schema);
  // Must stay below the schema comparison, which could no longer fail once one schema stands in
  // for both.
  by_columns.schema = by_rows.schema;
  EXPECT_EQ(dump_state(by_rows), dump_state(by_columns));
  // Compared through a text, so a failure prints the offset and nearby bytes instead of two whole
  // byte vectors.
  EXPECT_EQ(first_difference(state_to_bytes(by_rows), state_to_bytes(by_columns)), "");
  // The state both were copied from is untouched.
  EXPECT_EQ(state_to_bytes(original), before);
}

// The names become part of the test names, so GoogleTest needs them unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Batches, ColumnInsertTest, ::testing::ValuesIn(column_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rozodudo
