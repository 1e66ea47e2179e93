/*
 * Compares, hashes and walks expression trees using only the `IdentityParts` that each node or
 * argument reports. Control alternates between two levels: `dyn_eq` and `dyn_hash` settle the
 * type, then hand the parts to `parts_equal` or `write_parts`, which call back into the nodes
 * below. Equality and hashing must change together, since two trees that compare equal have to
 * make the same writes. Listing children and searching for randomness share a separate walk, which
 * takes the context first and passes over series. Nothing is cached here, so each call descends
 * the tree again.
 */
#include "query/expressions/identity.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <variant>

#include "core/fault.hpp"
#include "query/dynamic/erased_argument.hpp"
#include "query/dynamic/value.hpp"
#include "query/expressions/node.hpp"

namespace rozodudo::query {
namespace {

bool identifier_equal(const Identifier& a, const Identifier& b) { return a == b; }

// An integer or a text, with no mark of which.
void hash_identifier(const Identifier& id, Hasher& hasher) {
  if (id.is_int()) hasher.write_i64(id.as_int());
  else hasher.write_str(id.as_string());
}

// A number as the bits of its double: NaN as one pattern, -0.0 as 0.0.
std::uint64_t number_word(double d) {
  // This test also catches -0.0, whose sign bit would otherwise give a different word from 0.0.
  if (d == 0.0) return 0;
  // NaN has many bit patterns, and it would fail any `==` test, so it is folded into one word
  // before the bits are copied.
  if (std::isnan(d)) return 0x7ff8000000000000ULL;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// The leading byte separates kinds: Bool true writes 2 then 1, so it differs from Int 1. Int and
// Float share byte 0 because they may be equal: Int 2 and Float 2.0 both give 0x4000000000000000.
// Integers beyond 2^53 can round together, as 9007199254740993 does with 9007199254740992, so a
// matching hash does not prove equal values.
void hash_value(const Value& v, Hasher& hasher) {
  switch (v.kind()) {
    case ValueKind::Int:
      hasher.write_u8(0);
      hasher.write_u64(number_word(static_cast<double>(v.as_int())));
      return;
    case ValueKind::Float:
      hasher.write_u8(0);
      hasher.write_u64(number_word(v.as_float()));
      return;
    case ValueKind::String:
      hasher.write_u8(1);
      hasher.write_str(v.text());
      return;
    case ValueKind::Bool:
      hasher.write_u8(2);
      hasher.write_u8(v.as_bool() ? 1 : 0);
      return;
    case ValueKind::DateTime: {
      const DateTime t = v.as_datetime();
      hasher.write_u8(3);
      hasher.write_i32(t.days);
      hasher.write_u32(t.seconds);
      hasher.write_u32(t.nanoseconds);
      return;
    }
    case ValueKind::Duration: {
      const Duration d = v.as_duration();
      hasher.write_u8(4);
      hasher.write_i64(d.seconds);
      hasher.write_i32(d.nanoseconds);
      return;
    }
    case ValueKind::Null:
      hasher.write_u8(5);
      return;
  }
}

// The domain goes first, so a node index and a group index with the same identifier make different
// writes.
void hash_index(const DynIndexOwned& index, Hasher& hasher) {
  hasher.write_isize(static_cast<std::int64_t>(index.domain));
  switch (index.domain) {
    case IndexDomain::Positional:
      hasher.write_u64(index.position());
      return;
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      hash_identifier(index.identifier(), hasher);
      return;
    case IndexDomain::Edge:
      hasher.write_u64(index.edge().tag);
      hasher.write_u32(index.edge().offset);
      return;
    case IndexDomain::Value:
      hash_value(index.value(), hasher);
      return;
    case IndexDomain::Bool:
      hasher.write_u8(index.boolean_value() ? 1 : 0);
      return;
    case IndexDomain::EndpointRole:
      hasher.write_isize(static_cast<std::int64_t>(index.endpoint_role()));
      return;
    case IndexDomain::FailureKind:
      hasher.write_u64(index.kind().identifier.hi);
      return;
    // Recurses into the parent and then the child; a pair without a child adds nothing after the
    // parent.
    case IndexDomain::Expanded:
      hash_index(index.pair().parent, hasher);
      if (index.pair().child) hash_index(*index.pair().child, hasher);
      return;
  }
}

// Switches on the kind of `a` alone, so both parameters must come from the same position of the
// same holder type. Identifiers and literals are compared by content, never by pointer.
bool parameter_equal(const PlainParameter& a, const PlainParameter& b) {
  switch (a.kind) {
    case PlainParameter::Kind::Size:
    case PlainParameter::Kind::Word:
    case PlainParameter::Kind::Enumeration:
    case PlainParameter::Kind::Truth:
      return a.word == b.word;
    case PlainParameter::Kind::Identifier:
      return identifier_equal(*a.identifier, *b.identifier);
    case PlainParameter::Kind::Literal:
      return dyn_value_owned_eq(*a.literal, *b.literal);
  }
  return false;
}

// No kind is written, because the holder's type already fixes which kind stands at each position.
void hash_parameter(const PlainParameter& p, Hasher& hasher) {
  switch (p.kind) {
    case PlainParameter::Kind::Size:
      hasher.write_usize(p.word);
      return;
    case PlainParameter::Kind::Word:
      hasher.write_u64(p.word);
      return;
    case PlainParameter::Kind::Enumeration:
      hasher.write_isize(static_cast<std::int64_t>(p.word));
      return;
    case PlainParameter::Kind::Truth:
      hasher.write_u8(static_cast<std::uint8_t>(p.word));
      return;
    case PlainParameter::Kind::Identifier:
      hash_identifier(*p.identifier, hasher);
      return;
    case PlainParameter::Kind::Literal:
      hash_argument(*p.literal, hasher);
      return;
  }
}

// Order and repeats count: 1, 2 differs from 2, 1 and from 1, 2, 2. Only the kind of `a` is read.
bool literals_equal(const LiteralList& a, const LiteralList& b) {
  if (a.length != b.length) return false;
  // The zero-length test keeps `memcmp` from being handed null pointers by an empty list.
  if (a.kind == LiteralList::Kind::Truths) return a.length == 0 || std::memcmp(a.truths, b.truths, a.length) == 0;
  for (std::size_t i = 0; i < a.length; ++i)
    if (!dyn_value_owned_eq(a.values[i], b.values[i])) return false;
  return true;
}

void hash_literals(const LiteralList& list, Hasher& hasher) {
  // The length marks where the list ends, so its last literal cannot run into the writes that
  // follow it.
  hasher.write_length_prefix(list.length);
  if (list.kind == LiteralList::Kind::Truths) {
    for (std::size_t i = 0; i < list.length; ++i) hasher.write_u8(list.truths[i]);
  } else {
    for (std::size_t i = 0; i < list.length; ++i) hash_argument(list.values[i], hasher);
  }
}

// The children of `parts` in order, until `visit` answers true; whether it did.
template <class F>
bool visit_children(const IdentityParts& parts, F& visit) {
  // Arguments are not nodes, so the walk goes through them and reports the nodes they hold as the
  // holder's own. With context C, an argument holding operand X, and operand O, the visits are C,
  // X, O.
  if (parts.context && visit(parts.context)) return true;
  for (std::uint8_t i = 0; i < parts.argument_count; ++i)
    if (visit_children(parts.arguments[i]->identity_parts(), visit)) return true;
  if (parts.operand && visit(parts.operand)) return true;
  if (parts.replacement && visit_children(parts.replacement->identity_parts(), visit)) return true;
  return false;
}

}  // namespace

void hash_argument(const DynValueOwned& value, Hasher& hasher) {
  hasher.write_isize(static_cast<std::int64_t>(value.role()));
  switch (value.role()) {
    case ValueRole::Scalar:
      hash_value(value.as_scalar(), hasher);
      return;
    case ValueRole::Attribute:
      hash_identifier(value.as_attribute(), hasher);
      return;
    case ValueRole::Index:
      hash_index(value.as_index(), hasher);
      return;
    case ValueRole::EntityReference: {
      const DynEntityReference& ref = value.as_entity();
      hasher.write_isize(static_cast<std::int64_t>(ref.kind));
      // An edge is referred to by tag and offset, any other entity by its identifier.
      if (const auto* edge = std::get_if<EdgeIndex>(&ref.index)) {
        hasher.write_u64(edge->tag);
        hasher.write_u32(edge->offset);
      } else {
        hash_identifier(std::get<Identifier>(ref.index), hasher);
      }
      return;
    }
    // Only the role is written, so all failure literals hash alike.
    case ValueRole::Failure:
      return;
    case ValueRole::FailureKind:
      hasher.write_u64(value.as_failure_kind().identifier.hi);
      return;
  }
}

// Presence and counts are read from `a` and then relied on for `b`, whose pointers are
// dereferenced unchecked. Callers must therefore match the types first, as both `dyn_eq` methods
// do.
bool parts_equal(const IdentityParts& a, const IdentityParts& b) {
  guard_level_stack();
  // One capture anywhere below makes the whole tree unequal even to itself; there is no shortcut
  // for identical pointers.
  if (a.capture || b.capture) return false;
  for (std::uint8_t i = 0; i < a.parameter_count; ++i)
    if (!parameter_equal(a.parameters[i], b.parameters[i])) return false;
  for (std::uint8_t i = 0; i < a.argument_count; ++i)
    if (!a.arguments[i]->dyn_eq(*b.arguments[i])) return false;
  if (a.operand && !a.operand->dyn_eq(*b.operand)) return false;
  if (a.literals.kind != LiteralList::Kind::None && !literals_equal(a.literals, b.literals)) return false;
  if (a.series) {
    // The same expression over another version of the state is a different series; the number is
    // checked before descending.
    if (a.series_version != b.series_version) return false;
    if (!a.series->dyn_eq(*b.series)) return false;
  }
  if (a.replacement && !a.replacement->dyn_eq(*b.replacement)) return false;
  // Reached only once everything the node itself holds has matched, so a differing parameter ends
  // the comparison without descending the context chain.
  return !a.context || a.context->dyn_eq(*b.context);
}

namespace {

// The parts' writes in order, each node below written by `node`.
template <class NodeWrite>
void write_parts(const IdentityParts& parts, Hasher& hasher, const NodeWrite& node) {
  guard_level_stack();
  for (std::uint8_t i = 0; i < parts.parameter_count; ++i) hash_parameter(parts.parameters[i], hasher);
  // Arguments are expanded in place instead of through their `dyn_hash`, so `node` also receives
  // the expressions inside them. The writes are the same either way.
  for (std::uint8_t i = 0; i < parts.argument_count; ++i) write_parts(parts.arguments[i]->identity_parts(), hasher, node);
  if (parts.operand) node(*parts.operand, hasher);
  if (parts.literals.kind != LiteralList::Kind::None) hash_literals(parts.literals, hasher);
  if (parts.series) {
    hasher.write_u64(parts.series_version);
    node(*parts.series, hasher);
  }
  if (parts.replacement) write_parts(parts.replacement->identity_parts(), hasher, node);
  if (parts.context) node(*parts.context, hasher);
}

}  // namespace

void hash_parts(const IdentityParts& parts, Hasher& hasher) {
  write_parts(parts, hasher, [](const ErasedNode& node, Hasher& h) { node.dyn_hash(h); });
}

// The holder's type word is not among these writes; a caller that needs it must write it first, as
// `ErasedNode::dyn_hash` does.
void hash_parts_over(const IdentityParts& parts, Hasher& hasher,
                     const std::function<void(const ErasedNode&, Hasher&)>& node) {
  write_parts(parts, hasher, node);
}

std::vector<const ErasedNode*> ErasedNode::children() const {
  std::vector<const ErasedNode*> out;
  auto collect = [&out](const ErasedNode* child) {
    out.push_back(child);
    // Answering false keeps the walk going to the last child.
    return false;
  };
  visit_children(identity_parts(), collect);
  return out;
}

// Tests the node itself before descending and stops at the first random node found.
bool ErasedNode::any_child_flag() const {
  guard_level_stack();
  if (flags().is_random) return true;
  auto random_below = [](const ErasedNode* child) { return child->any_child_flag(); };
  return visit_children(identity_parts(), random_below);
}

// Two nodes of one type identity are of one concrete type, so their parts
// have the same shape.
bool ErasedNode::dyn_eq(const ErasedNode& other) const {
  // Must come before `parts_equal`, which depends on both sides having the same shape.
  if (other.type_id() != type_id()) return false;
  return parts_equal(identity_parts(), other.identity_parts());
}

void ErasedNode::dyn_hash(Hasher& hasher) const {
  // For an identity made by `NodeTypeKey`, the low word is the packed key, so this one word
  // already tells node types apart.
  hasher.write_u64(type_id().lo);
  hash_parts(identity_parts(), hasher);
}

// Appends to `out` without clearing it, so several arguments can be gathered into one list.
void ErasedArgument::children(std::vector<const ErasedNode*>& out) const {
  auto collect = [&out](const ErasedNode* child) {
    out.push_back(child);
    return false;
  };
  visit_children(identity_parts(), collect);
}

bool ErasedArgument::dyn_eq(const ErasedArgument& other) const {
  if (other.type_id() != type_id()) return false;
  return parts_equal(identity_parts(), other.identity_parts());
}

void ErasedArgument::dyn_hash(Hasher& hasher) const { hash_parts(identity_parts(), hasher); }

}  // namespace rozodudo::query
