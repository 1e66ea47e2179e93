#include "query/operations/lanes/word_count.hpp"

#include <algorithm>
#include <variant>

#include "core/quorvel/state/attribute_directory.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {
namespace {


bool is_selector(const ErasedNode* node, EntityKind kind) {
  return node && is_entity_selector(*node) && node->splits_by_address(kind);
}

// An attribute read over the selector, its failures dropped or not.
struct AttributeRead {
  const AttributeColumn* column = nullptr;  // none when no entity has the attribute
  bool dropping = false;
};

std::optional<AttributeRead> attribute_read(const ErasedNode* node, EntityKind kind, const GraphState& graph) {
  if (!node) return std::nullopt;
  AttributeRead read;
  if (table_operation(*node) == OperationId::OnErrorDrop) {
    read.dropping = true;
    node = operand_of(*node);
    if (!node) return std::nullopt;
  }
  if (table_operation(*node) != OperationId::Attribute || !is_selector(operand_of(*node), kind)) return std::nullopt;
  const AttributeDirectory& directory = kind == EntityKind::Edge ? graph.edge_attributes : graph.node_attributes;
  const AttributePosition at = attribute_position(directory, node->operation_payload()->identifier);
  if (at.found) read.column = &directory.attributes[at.position].second;
  return read;
}

ValueKind kind_of_leaf(AttributeChunkKind kind) {
  switch (kind) {
    case AttributeChunkKind::Int: return ValueKind::Int;
    case AttributeChunkKind::Float: return ValueKind::Float;
    case AttributeChunkKind::Bool: return ValueKind::Bool;
    case AttributeChunkKind::DateTime: return ValueKind::DateTime;
    case AttributeChunkKind::Duration: return ValueKind::Duration;
    case AttributeChunkKind::String: return ValueKind::String;
    case AttributeChunkKind::Mixed: break;
  }
  return ValueKind::Null;  // a mixed leaf is read cell by cell
}

// The slots of a leaf whose value is of `kind` (Null: a Null). A typed leaf
// answers from its words; a mixed one reads its cells' kinds.
PresenceBitmap kind_words(const AttributeChunk& leaf, ValueKind kind) {
  const PresenceBitmap& present = leaf.present();
  const PresenceBitmap& null = leaf.null();
  PresenceBitmap nulls, values, out;
  for (int w = 0; w < 4; ++w) {
    nulls.words[w] = present.words[w] & null.words[w];
    values.words[w] = present.words[w] & ~null.words[w];
  }
  if (leaf.kind() != AttributeChunkKind::Mixed) {
    if (kind == ValueKind::Null) return nulls;
    return kind_of_leaf(leaf.kind()) == kind ? values : out;
  }
  // Nulls live in the null words only, whatever the leaf holds.
  if (kind == ValueKind::Null) return nulls;
  const auto& cells = std::get<ScalarCells<Value>>(leaf).cells;
  std::size_t k = 0;
  for (int w = 0; w < 4; ++w)
    for (std::uint64_t bits = values.words[w]; bits != 0; bits &= bits - 1)
      if (k < cells.size() && cells[k++].kind() == kind) out.words[w] |= bits & (~bits + 1);
  return out;
}

// The mask: has_attribute, or a kind test of an attribute read, negated or not.
struct MaskTest {
  std::optional<ValueKind> kind;  // none: has_attribute
  AttributeRead read;
  bool negated = false;
};

std::optional<MaskTest> mask_test(const ErasedNode* node, EntityKind kind, const GraphState& graph) {
  MaskTest test;
  while (node && table_operation(*node) == OperationId::Not) {
    test.negated = !test.negated;
    node = operand_of(*node);
  }
  if (!node) return std::nullopt;
  const std::optional<OperationId> id = table_operation(*node);
  if (!id) return std::nullopt;
  if (*id == OperationId::HasAttribute) {
    if (!is_selector(operand_of(*node), kind)) return std::nullopt;
    const AttributeDirectory& directory = kind == EntityKind::Edge ? graph.edge_attributes : graph.node_attributes;
    const AttributePosition at = attribute_position(directory, node->operation_payload()->identifier);
    if (at.found) test.read.column = &directory.attributes[at.position].second;
    return test;
  }
  test.kind = tested_kind(*id);
  if (!test.kind) return std::nullopt;
  const std::optional<AttributeRead> read = attribute_read(operand_of(*node), kind, graph);
  if (!read) return std::nullopt;
  test.read = *read;
  return test;
}

const AttributeChunk* leaf_of(const AttributeColumn* column, std::uint32_t chunk) {
  return column ? column->chunk_at(chunk) : nullptr;
}

// The leaves of one column for the selector's leaves in order. Leaves are
// blocks of their own, which the hardware does not fetch ahead: each is
// located a few steps before it is read and its words fetched then.
class LeafWalk {
 public:
  LeafWalk(const AttributeColumn* column, std::span<const std::uint32_t> chunks) : column_(column), chunks_(chunks) {
    for (std::size_t k = 0; k < std::min(kAhead, chunks.size()); ++k) locate(k);
  }
  // The leaf of the k-th selector leaf; k ascends by one from 0.
  const AttributeChunk* at(std::size_t k) {
    const AttributeChunk* leaf = ahead_[k % kAhead];
    if (k + kAhead < chunks_.size()) locate(k + kAhead);
    return leaf;
  }

 private:
  static constexpr std::size_t kAhead = 8;
  void locate(std::size_t k) {
    const AttributeChunk* leaf = leaf_of(column_, chunks_[k]);
    if (leaf) {
      __builtin_prefetch(leaf);
      __builtin_prefetch(reinterpret_cast<const char*>(leaf) + 64);
    }
    ahead_[k % kAhead] = leaf;
  }
  const AttributeColumn* column_;
  std::span<const std::uint32_t> chunks_;
  const AttributeChunk* ahead_[kAhead] = {};
};

}  // namespace

std::optional<std::uint64_t> count_from_words(const ErasedNode& filtered, EntityKind kind, const GraphState& graph,
                                              std::span<const std::uint32_t> chunks,
                                              std::span<const PresenceBitmap> presence) {
  if (kind != EntityKind::Node && kind != EntityKind::Edge) return std::nullopt;
  if (table_operation(filtered) != OperationId::Filter) return std::nullopt;
  const OperationPayload* payload = filtered.operation_payload();
  const DynExpression* mask_expression = payload && payload->argument ? payload->argument->plain_expression() : nullptr;
  if (!mask_expression || mask_expression->grouped || !mask_expression->root) return std::nullopt;
  // The subject: the selector, or an attribute of it.
  const ErasedNode* subject = operand_of(filtered);
  std::optional<AttributeRead> read;
  if (!is_selector(subject, kind)) {
    read = attribute_read(subject, kind, graph);
    if (!read) return std::nullopt;
  }
  const std::optional<MaskTest> test = mask_test(mask_expression->root.get(), kind, graph);
  if (!test) return std::nullopt;

  // The subject and the mask mostly read the same attribute: its leaves are walked once.
  const bool other = read && read->column != test->read.column;
  LeafWalk tested(test->read.column, chunks);
  LeafWalk subject_leaves(other ? read->column : nullptr, other ? chunks : std::span<const std::uint32_t>{});
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const PresenceBitmap& entities = presence[k];
    const AttributeChunk* leaf = tested.at(k);
    const AttributeChunk* read_leaf = other ? subject_leaves.at(k) : leaf;
    if (presence_is_empty(entities)) continue;
    PresenceBitmap elements = entities;
    if (read) {
      const PresenceBitmap held = read_leaf ? read_leaf->present() : PresenceBitmap{};
      for (int w = 0; w < 4; ++w) {
        // An entity without the attribute is a failed element, which stays
        // and fails the count.
        if (!read->dropping && (entities.words[w] & ~held.words[w]) != 0) return std::nullopt;
        elements.words[w] &= held.words[w];
      }
    }
    const PresenceBitmap held = leaf ? leaf->present() : PresenceBitmap{};
    PresenceBitmap truth = held;
    if (test->kind) {
      // An element whose tested attribute is missing gets a failed mask (or
      // none, when the mask drops it).
      for (int w = 0; w < 4; ++w)
        if ((elements.words[w] & ~held.words[w]) != 0) return std::nullopt;
      truth = leaf ? kind_words(*leaf, *test->kind) : PresenceBitmap{};
    }
    for (int w = 0; w < 4; ++w)
      count += popcount64(elements.words[w] & (test->negated ? ~truth.words[w] : truth.words[w]));
  }
  return count;
}

}  // namespace rozodudo::query
