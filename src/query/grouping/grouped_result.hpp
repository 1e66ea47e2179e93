#pragma once
// A grouped result owned and independent of the record, as the result classes
// read it: every group's members in one materialized lane, group after group
// (each group a slice of it, members in arrival order), the keys in group
// order as one typed column where they allow, and the key failures with their
// indices resolved.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/once.hpp"
#include "query/grouping/layer.hpp"
#include "query/materialize.hpp"

namespace rozodudo::query {

// The keys of the groups, owned: integers, floats, texts (one buffer, each
// ending at its offset) or truth values; else each key as group key material.
struct MaterializedKeys {
  enum class Form : std::uint8_t { Ints, Floats, Texts, Truths, Owned };
  Form form = Form::Owned;
  std::vector<std::int64_t> ints;
  std::vector<double> floats;
  std::string texts;
  std::vector<std::size_t> text_ends;
  std::vector<std::uint8_t> truths;
  std::vector<DynIndexOwned> owned;
};

// The members of every group in one lane, group after group, made on first
// use (a result whose keys alone are read never makes it). Holds the layer,
// the state it was built on and whatever else its values may borrow from (the
// series' evaluation cache) until then.
class GroupedMembers {
 public:
  GroupedMembers(std::shared_ptr<const GroupingLayer> layer, SharedState state, std::shared_ptr<const void> lender)
      : layer_(std::move(layer)), state_(std::move(state)), lender_(std::move(lender)) {}
  // Made by the first caller; concurrent callers wait for it.
  const MaterializedLane& lane() const;

 private:
  mutable OnceFlag once_;
  mutable std::shared_ptr<const GroupingLayer> layer_;
  mutable SharedState state_;
  mutable std::shared_ptr<const void> lender_;
  mutable std::optional<MaterializedLane> lane_;
};


struct MaterializedGroups {
  std::shared_ptr<const GroupedMembers> members;  // none for nested groups
  // Group g is members [offsets[g], offsets[g + 1]); of nested groups, the
  // inner groups [offsets[g], offsets[g + 1]) of `inner`.
  std::vector<std::uint32_t> offsets;
  Arity arity = Arity::Ordered;        // of each group's lane
  MaterializedKeys keys;
  // In their lane form, resolved against `state` only when read (its
  // failure made there too where it was left unmade).
  SharedColumn<KeyFailure> key_failures;
  SharedState state;
  // By group, where some group failed as a whole: its value is the failure.
  std::vector<FailureRef> group_failures;
  std::shared_ptr<const MaterializedGroups> inner;
  // Group g's inner key failures: inner->key_failures[inner_failure_offsets[g], ...[g + 1]).
  std::vector<std::uint32_t> inner_failure_offsets;

  std::size_t group_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  DynIndexOwned key_failure_index(std::size_t i) const { return resolve_dyn_index_owned(key_failures[i].index, *state); }
  FailureRef key_failure(std::size_t i) const {
    const KeyFailure& f = key_failures[i];
    if (!f.unmade_in) return f.failure;
    const FailureRef& shape =
        f.entity ? failure_for_entity(f.failure, *state, f.entity_domain, f.entity_address) : f.failure;
    return failure_at_element(shape, *state, f.index);
  }
  // The text of `key_failure(i)`, written without making it.
  void write_key_failure_text(std::size_t i, std::string& out) const;
};

MaterializedGroups materialize_grouped_result(std::shared_ptr<const GroupingLayer> layer, const SharedState& state,
                                              std::shared_ptr<const void> lender);

}  // namespace rozodudo::query
