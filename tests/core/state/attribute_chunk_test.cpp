/*
 * Exercises a chunk that holds the values of up to 256 slots in a layout picked by its first
 * value: typed cells of one kind, or a Mixed layout that takes differing kinds. Tests write with
 * attribute_chunk_set and attribute_chunk_remove and read back through attribute_chunk_value,
 * while cell_count looks at the storage underneath. A null marks its slot as present but takes no
 * cell, so present slots minus nulls should equal the cells. A typed chunk turns Mixed when a
 * non-null value of another kind arrives, and a seeded random run compares the outcome with a
 * std::map.
 */
#include "core/quorvel/state/attribute_chunk.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/quorvel/state/chunk_tree.hpp"

namespace rozodudo {
namespace {

Value int_value(std::int64_t v) { return Value(std::in_place_type<std::int64_t>, v); }
Value float_value(double v) { return Value(std::in_place_type<double>, v); }
Value bool_value(bool v) { return Value(std::in_place_type<bool>, v); }
Value text_value(std::string v) { return Value(std::move(v)); }
Value null_value() { return Value(); }

// A chunk made the way the directory makes one: by its first value.
AttributeChunk chunk_from(std::initializer_list<std::pair<int, Value>> writes) {
  // The first pair only picks the kind here and stores nothing, so the loop writes it along with
  // the rest. The list must not be empty, because its first element is read unchecked.
  AttributeChunk chunk = new_attribute_chunk(writes.begin()->second);
  for (const auto& [slot, value] : writes) attribute_chunk_set(chunk, static_cast<Slot>(slot), value);
  return chunk;
}

// Same kind and equal under value equality.
::testing::AssertionResult reads(const AttributeChunk& chunk, int slot, const Value& expected) {
  auto got = attribute_chunk_value(chunk, static_cast<Slot>(slot));
  if (!got) return ::testing::AssertionFailure() << "slot " << slot << " is absent";
  // The kind is compared apart from value_eq, so a right number stored under the wrong kind, such
  // as 1.0 for 1, fails even if value_eq takes them as equal.
  if (got->kind() != expected.kind() || !value_eq(*got, expected))
    return ::testing::AssertionFailure() << "slot " << slot << " reads " << value_debug(value_ref_to_owned(*got))
                                         << ", not " << value_debug(expected);
  return ::testing::AssertionSuccess();
}

std::size_t cell_count(const AttributeChunk& chunk) {
  // The layout is recognised by its members: a `cells` vector, then text `spans`, and otherwise
  // bitmaps alone, where the count is derived. Three present slots of which one is null count as
  // 2.
  return std::visit(
      [](const auto& cells) -> std::size_t {
        if constexpr (requires { cells.cells; }) return cells.cells.size();
        else if constexpr (requires { cells.spans; }) return cells.spans.size();
        else return presence_count(cells.present) - presence_count(cells.null);
      },
      chunk);
}

TEST(AttributeChunk, FirstValueChoosesTheKind) {
  const std::pair<Value, AttributeChunkKind> cases[] = {
      {int_value(1), AttributeChunkKind::Int},      {float_value(1), AttributeChunkKind::Float},
      {bool_value(true), AttributeChunkKind::Bool}, {text_value("x"), AttributeChunkKind::String},
      {Value(DateTime{3, 4, 5}), AttributeChunkKind::DateTime},
      {Value(Duration{-2, 500}), AttributeChunkKind::Duration},
      {null_value(), AttributeChunkKind::Mixed},
  };
  for (const auto& [value, kind] : cases) {
    AttributeChunk chunk = new_attribute_chunk(value);
    EXPECT_EQ(chunk.kind(), kind);
    attribute_chunk_set(chunk, 9, value);
    EXPECT_EQ(chunk.kind(), kind);
    EXPECT_TRUE(reads(chunk, 9, value));
    // Slot 8 was never written, so it must read as absent. In the null case this also keeps absent
    // apart from null, which slot 9 holds.
    EXPECT_FALSE(attribute_chunk_value(chunk, 8));
  }
}

TEST(AttributeChunk, NullFirstMakesMixedWithoutCells) {
  AttributeChunk chunk = chunk_from({{4, null_value()}});
  EXPECT_EQ(chunk.kind(), AttributeChunkKind::Mixed);
  EXPECT_EQ(cell_count(chunk), 0u);
  attribute_chunk_set(chunk, 2, int_value(7));
  EXPECT_EQ(chunk.kind(), AttributeChunkKind::Mixed);
  EXPECT_EQ(cell_count(chunk), 1u);
  EXPECT_TRUE(reads(chunk, 2, int_value(7)));
  EXPECT_TRUE(reads(chunk, 4, null_value()));
}

// Every typed kind turns Mixed on a foreign value and keeps its values and nulls.
TEST(AttributeChunk, ForeignValueTurnsEveryKindMixed) {
  const std::vector<Value> firsts = {int_value(-3), float_value(2.5), bool_value(true), text_value("héllo"),
                                     Value(DateTime{100, 7, 9}), Value(Duration{5, 6})};
  const std::vector<Value> seconds = {int_value(8), float_value(-0.0), bool_value(false), text_value(""),
                                      Value(DateTime{-5, 0, 1}), Value(Duration{-1, 999})};
  for (std::size_t k = 0; k < firsts.size(); ++k) {
    AttributeChunk chunk = chunk_from({{10, firsts[k]}, {200, null_value()}, {3, seconds[k]}});
    // An Int chunk needs a float as its foreign value, while the other five kinds can take an
    // integer. The const reference keeps the temporary alive for the loop body.
    const Value& foreign = k == 0 ? float_value(1.0) : int_value(1);
    attribute_chunk_set(chunk, 50, foreign);
    EXPECT_EQ(chunk.kind(), AttributeChunkKind::Mixed) << k;
    EXPECT_TRUE(reads(chunk, 10, firsts[k]));
    EXPECT_TRUE(reads(chunk, 3, seconds[k]));
    EXPECT_TRUE(reads(chunk, 200, null_value()));
    EXPECT_TRUE(reads(chunk, 50, foreign));
    EXPECT_EQ(cell_count(chunk), 3u);
  }
}

TEST(AttributeChunk, FloatIntoIntIsNotWidened) {
  AttributeChunk chunk = chunk_from({{1, int_value(5)}, {2, int_value(6)}});
  attribute_chunk_set(chunk, 2, float_value(1.0));
  EXPECT_EQ(chunk.kind(), AttributeChunkKind::Mixed);
  EXPECT_TRUE(reads(chunk, 1, int_value(5)));
  EXPECT_TRUE(reads(chunk, 2, float_value(1.0)));
}

TEST(AttributeChunk, NullAndBackKeepsTheKind) {
  AttributeChunk chunk = chunk_from({{1, int_value(5)}, {2, int_value(6)}, {3, int_value(7)}});
  // Nulling slot 2 takes its cell out, so 5, 6, 7 shrinks to 5, 7 and the cell of slot 3 moves
  // from index 2 to index 1.
  attribute_chunk_set(chunk, 2, null_value());
  EXPECT_TRUE(reads(chunk, 2, null_value()));
  EXPECT_EQ(cell_count(chunk), 2u);
  EXPECT_TRUE(reads(chunk, 3, int_value(7)));
  attribute_chunk_set(chunk, 2, int_value(60));
  EXPECT_EQ(cell_count(chunk), 3u);
  EXPECT_EQ(chunk.kind(), AttributeChunkKind::Int);
  // Cells stand in slot order, so the new 60 goes back between the 5 and the 7 instead of at the
  // end.
  EXPECT_EQ(std::get<ScalarCells<std::int64_t>>(chunk).cells, (std::vector<std::int64_t>{5, 60, 7}));
}

TEST(AttributeChunk, ReplacedTextMovesToTheEndOfTheBuffer) {
  AttributeChunk chunk = chunk_from({{5, text_value("aa")}, {1, text_value("bbb")}, {9, text_value("c")}});
  // Before this the buffer is aabbbc in write order. Dropping aa moves bbb from 2..5 to 0..3 and c
  // from 5..6 to 3..4, and the new text is then appended at 4..10. The spans of untouched slots
  // must shift by the two dropped bytes, or they would read the wrong text.
  attribute_chunk_set(chunk, 5, text_value("longer"));
  const auto& cells = std::get<StringCells>(chunk);
  EXPECT_EQ(std::string(cells.bytes.begin(), cells.bytes.end()), "bbbclonger");
  EXPECT_EQ(cells.spans, (std::vector<StringSpan>{{0, 3}, {4, 10}, {3, 4}}));  // slots 1, 5, 9
  EXPECT_TRUE(reads(chunk, 1, text_value("bbb")));
  EXPECT_TRUE(reads(chunk, 9, text_value("c")));
  EXPECT_TRUE(reads(chunk, 5, text_value("longer")));
}

TEST(AttributeChunk, Removals) {
  AttributeChunk chunk = chunk_from({{1, text_value("x")}, {2, null_value()}});
  EXPECT_FALSE(attribute_chunk_remove(chunk, 3));
  // A null counts as present, so removing it reports true although no cell goes away.
  EXPECT_TRUE(attribute_chunk_remove(chunk, 2));
  EXPECT_EQ(cell_count(chunk), 1u);
  EXPECT_FALSE(attribute_chunk_value(chunk, 2));
  EXPECT_TRUE(attribute_chunk_remove(chunk, 1));
  EXPECT_TRUE(attribute_chunk_is_empty(chunk));
  EXPECT_EQ(chunk.kind(), AttributeChunkKind::String);
  EXPECT_TRUE(std::get<StringCells>(chunk).bytes.empty());
}

TEST(AttributeChunk, BoolTruthBitOutlivesANull) {
  AttributeChunk chunk = chunk_from({{6, bool_value(true)}});
  // Setting null leaves the truth bit standing, so a read has to look at the null bitmap first.
  // Removal clears the bit.
  attribute_chunk_set(chunk, 6, null_value());
  EXPECT_TRUE(reads(chunk, 6, null_value()));
  EXPECT_TRUE(presence_contains(std::get<BoolCells>(chunk).truth, 6));
  EXPECT_TRUE(attribute_chunk_remove(chunk, 6));
  EXPECT_FALSE(presence_contains(std::get<BoolCells>(chunk).truth, 6));
}

TEST(AttributeChunk, MixedKeepsItsOwnCopyOfTexts) {
  std::string text = "borrowed";
  AttributeChunk chunk = chunk_from({{0, null_value()}});
  attribute_chunk_set(chunk, 1, ValueRef::borrowed_text(text));
  text[0] = 'X';
  EXPECT_TRUE(reads(chunk, 1, text_value("borrowed")));
}

TEST(AttributeChunk, SnapshotsKeepTheirValues) {
  ChunkTree<AttributeChunk> tree;
  attribute_chunk_set(tree.ensure_leaf(0, [] { return new_attribute_chunk(int_value(0)); }), 1, int_value(1));
  const ChunkTree<AttributeChunk> snapshot = tree;
  // The snapshot still shares this leaf, so the tree must get its own copy before the write, which
  // here changes the layout as well as the value.
  attribute_chunk_set(*tree.chunk_at_mut(0), 1, text_value("now"));
  EXPECT_TRUE(reads(*snapshot.chunk_at(0), 1, int_value(1)));
  EXPECT_EQ(snapshot.chunk_at(0)->kind(), AttributeChunkKind::Int);
  EXPECT_TRUE(reads(*tree.chunk_at(0), 1, text_value("now")));
}

// Random writes and removals against a map of the last value per slot.
TEST(AttributeChunk, AgreesWithAMapOfLastValues) {
  std::mt19937 rng(17);
  auto random_value = [&](int palette) -> Value {
    switch (palette == 0 ? rng() % 7 : palette) {
      case 0: return null_value();
      case 1: return int_value(static_cast<std::int64_t>(rng()) - (1 << 30));
      case 2: return float_value(rng() / 7.0);
      case 3: return bool_value(rng() % 2);
      case 4: return text_value(std::string(rng() % 9, static_cast<char>('a' + rng() % 26)));
      case 5: return Value(DateTime{static_cast<std::int32_t>(rng() % 1000), static_cast<std::uint32_t>(rng() % 86400), 0});
      default: return Value(Duration{static_cast<std::int64_t>(rng() % 1000) - 500, static_cast<std::int32_t>(rng() % 1000)});
    }
  };
  for (int palette = 0; palette < 7; ++palette) {  // 0 mixes kinds, others keep one kind
    AttributeChunk chunk = new_attribute_chunk(random_value(palette));
    std::map<int, Value> model;
    for (int step = 0; step < 3000; ++step) {
      const int slot = static_cast<int>(rng() % 256);
      if (rng() % 4 == 0) {
        EXPECT_EQ(attribute_chunk_remove(chunk, static_cast<Slot>(slot)), model.erase(slot) == 1);
      } else {
        // A single-kind chunk also meets nulls, which must not turn it Mixed.
        const Value v = palette != 0 && rng() % 5 == 0 ? null_value() : random_value(palette);
        attribute_chunk_set(chunk, static_cast<Slot>(slot), v);
        model[slot] = v;
      }
    }
    for (int slot = 0; slot < 256; ++slot) {
      auto it = model.find(slot);
      if (it == model.end()) {
        EXPECT_FALSE(attribute_chunk_value(chunk, static_cast<Slot>(slot)));
      } else {
        EXPECT_TRUE(reads(chunk, slot, it->second));
      }
    }
    EXPECT_EQ(chunk.kind() == AttributeChunkKind::Mixed, palette == 0);
    EXPECT_EQ(cell_count(chunk), presence_count(chunk.present()) - presence_count(chunk.null()));
    if (const auto* strings = std::get_if<StringCells>(&chunk)) {
      std::size_t covered = 0;
      // The span lengths must add up to the buffer, which shows that replaced and removed texts
      // leave no dead bytes behind. Spans of 3, 6 and 1 bytes need a buffer of 10.
      for (const StringSpan& s : strings->spans) covered += s.end - s.start;
      EXPECT_EQ(covered, strings->bytes.size());
    }
    std::size_t walked = 0;
    for (const AttributeCell& cell : attribute_chunk_cells(chunk)) {
      // model.at throws for a slot the map does not hold, so a walk over a removed slot fails
      // here; the count below catches slots that were left out.
      EXPECT_TRUE(reads(chunk, cell.slot, model.at(cell.slot)));
      ++walked;
    }
    EXPECT_EQ(walked, model.size());
  }
}

TEST(AttributeChunk, BrokenStoredBytesStopTheRead) {
  AttributeChunk chunk = chunk_from({{0, text_value("ok")}});
  // The byte 0xC0 never occurs in valid UTF-8, so the text is broken from its first byte and the
  // read must throw instead of returning it.
  std::get<StringCells>(chunk).bytes[0] = 0xC0;
  try {
    (void)attribute_chunk_value(chunk, 0);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "String bytes must be valid UTF-8.");
  }
}

}  // namespace
}  // namespace rozodudo
