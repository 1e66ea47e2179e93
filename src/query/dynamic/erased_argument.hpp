#pragma once
// Converted arguments as operation nodes hold them: a literal, or an expression
// or series source with its policy for elements it does not cover. Like nodes,
// arguments are immutable, shared, identified by a 128-bit type identity, and
// compared, hashed, explained, estimated and rewritten through one interface.
#include <memory>
#include <utility>
#include <vector>

#include "query/dynamic/argument.hpp"
#include "query/dynamic/evaluated_argument.hpp"
#include "query/dynamic/lane_keys.hpp"
#include "query/expressions/node.hpp"

namespace rozodudo::query {

enum class ArgumentElement : std::uint8_t { Value = 0, Mask = 1 };
enum class Alignment : std::uint8_t { Keyed = 0, Unaligned = 1 };

class ErasedArgument;
using ArgumentRef = std::shared_ptr<const ErasedArgument>;

class ErasedArgument : public ExplainItem, public std::enable_shared_from_this<ErasedArgument> {
 public:
  virtual TypeId128 type_id() const = 0;
  virtual Result<EvaluatedValueArgument, FailureRef> evaluate_value(const EvalContext& context) const;
  virtual Result<EvaluatedMaskArgument, FailureRef> evaluate_mask(const EvalContext& context) const;
  // The set of a membership test, built once per evaluation: the first failure
  // among its values (or a literal the record does not hold) fails it whole.
  virtual Result<MembershipSetRef, FailureRef> evaluate_set(const EvalContext& context) const;
  // What the argument holds, in the order identity visits it (identity.hpp).
  virtual IdentityParts identity_parts() const = 0;
  // The expressions the argument holds; a series is never entered.
  void children(std::vector<const ErasedNode*>& out) const;
  // Type, then parts; an argument writes no type word of its own.
  bool dyn_eq(const ErasedArgument& other) const;
  void dyn_hash(Hasher& hasher) const;
  virtual Estimate estimate(const GraphState& graph, StatisticCache& statistics) const = 0;
  // Only an expression without a missing policy is rewritten (through its
  // slot's rules); anything else answers itself unchanged, a series copied
  // with its optimize-once cell empty.
  virtual std::pair<ArgumentRef, bool> rewrite(RewriteContext& context) const = 0;
  // Whether elements the argument does not cover are dropped.
  virtual bool dropping() const = 0;
  // Whether the argument, evaluated over a run of leaves of `kind`, answers
  // every subject of that run as the whole argument would: a literal, or an
  // expression keyed by the same entities that splits likewise.
  virtual bool splits_by_address(EntityKind) const { return true; }
  // The expression of a keyed argument without policy, evaluated on the record
  // under evaluation: a consumer may read its lane alongside its own.
  virtual const DynExpression* plain_expression() const { return nullptr; }
  // Makes what every run of a lane split in morsels would ask for at its
  // first need, `run` being a run's context: an expression of one value,
  // evaluated whole, or a literal list's set. Whether it did; else the walk
  // goes on below it.
  virtual bool make_ahead(const EvalContext&) const { return false; }
  // Levels down to the deepest leaf of its expressions and replacements.
  std::uint32_t depth() const { return depth_; }
  ArgumentRef shared() const { return shared_from_this(); }

 protected:
  explicit ErasedArgument(std::uint32_t depth) : depth_(depth) {}

 private:
  std::uint32_t depth_;
};

// Before the runs of `node` over morsels start (`run` the context of one):
// makes each argument of one value below it, which the runs share, so that a
// caller taking part in the runs does not make it alone, its loops in order,
// while the others wait for it.
void make_shared_values_ahead(const ErasedNode& node, const EvalContext& run);

// Turns a call's argument into the argument object of one corner (element
// kind, alignment, road). A form the corner does not admit is a broken
// invariant ("argument conversion violated the ... corner" and roster texts).
ArgumentRef convert_argument_corner(const DynArgument& argument, ArgumentElement element, Alignment alignment,
                                    bool dropping);

// The set the values (or masks) of a lane form, read on `graph`, the lane's
// own record: what a membership test's expression or series argument gives.
Result<MembershipSetRef, FailureRef> membership_set_of(DynLane lane, const GraphState& graph, ArgumentElement element);

// The set of a membership argument as the whole evaluation sees it: a piece of
// a lane still gets the set of the whole argument lane, built once for all
// pieces that share sets.
Result<MembershipSetRef, FailureRef> membership_set_for(const ErasedArgument& argument, const EvalContext& context);

// The set of a membership test: literal values or masks held inline, or an
// expression or series whose values form the set, of any shape and arity.
ArgumentRef convert_membership_argument(const DynArgument& argument, ArgumentElement element);

}  // namespace rozodudo::query
