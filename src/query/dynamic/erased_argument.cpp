/*
 * Turns the arguments an operation was captured with into objects that can be evaluated, and
 * evaluates them. Conversion checks an argument against a corner (element, alignment, dropping or
 * not) and wraps it as a literal, a literal set or a lane source with a missing-value policy. On
 * evaluation a source's lane becomes a keyed, alongside, single or definite argument, or is folded
 * into a membership set. Results that several runs of one evaluation need are shared through the
 * context's sets, and make_shared_values_ahead asks for them beforehand. A literal set also keeps
 * its last result under a lock.
 */
#include "query/dynamic/erased_argument.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "core/hash_table.hpp"
#include "query/dynamic/shared_sets.hpp"
#include "query/execution.hpp"
#include "query/expressions/cache.hpp"
#include "query/expressions/rewrite.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query {

// The three base versions fault, so an argument class overrides just the evaluations its form can
// answer. A literal set asked for a single value ends here, which means conversion and evaluation
// disagreed.
Result<EvaluatedValueArgument, FailureRef> ErasedArgument::evaluate_value(const EvalContext&) const {
  fault("argument conversion violated the preserving keyed dynamic-value corner");
}
Result<EvaluatedMaskArgument, FailureRef> ErasedArgument::evaluate_mask(const EvalContext&) const {
  fault("argument conversion violated the preserving keyed mask corner");
}
// A lone literal does not reach this through convert_membership_argument, which wraps it as a set
// of one.
Result<MembershipSetRef, FailureRef> ErasedArgument::evaluate_set(const EvalContext&) const {
  fault("registry routed a membership test an argument that is not a set");
}

namespace {

class ValueLiteralArgument final : public ErasedArgument {
 public:
  // The base takes the argument's depth; a literal has nothing nested below it and counts 1.
  explicit ValueLiteralArgument(DynValueOwned value) : ErasedArgument(1), value_(std::move(value)) {}
  TypeId128 type_id() const override { return type_identity("ValueLiteral"); }
  // Evaluation refers to the literal inside this object, which outlives it.
  Result<EvaluatedValueArgument, FailureRef> evaluate_value(const EvalContext& context) const override {
    return std::make_shared<const EvaluatedArgument<DynValue>>(
        EvaluatedArgument<DynValue>::literal_value(&value_, context.graph));
  }
  IdentityParts identity_parts() const override { return IdentityParts{}.parameter(PlainParameter::of(value_)); }
  void explain(ExplainWriter& writer) const override { dyn_value_display(value_, writer.out()); }
  Estimate estimate(const GraphState&, StatisticCache&) const override { return Estimate{1, 1, std::nullopt}; }
  // The flag reports whether anything changed. A literal has no expression below it to rewrite, so
  // it hands back itself.
  std::pair<ArgumentRef, bool> rewrite(RewriteContext&) const override { return {shared(), false}; }
  bool dropping() const override { return false; }

 private:
  DynValueOwned value_;
};

class MaskLiteralArgument final : public ErasedArgument {
 public:
  explicit MaskLiteralArgument(bool value) : ErasedArgument(1), value_(value) {}
  TypeId128 type_id() const override { return type_identity("MaskLiteral"); }
  Result<EvaluatedMaskArgument, FailureRef> evaluate_mask(const EvalContext&) const override {
    return std::make_shared<const EvaluatedArgument<Mask>>(EvaluatedArgument<Mask>::literal_mask(value_));
  }
  IdentityParts identity_parts() const override { return IdentityParts{}.parameter(PlainParameter::truth(value_)); }
  void explain(ExplainWriter& writer) const override { writer.write(value_ ? "true" : "false"); }
  Estimate estimate(const GraphState&, StatisticCache&) const override {
    // The third figure is known exactly for a truth: 1.0 for true, 0.0 for false. The value
    // literal has no such figure and leaves it empty.
    return Estimate{1, 1, value_ ? 1.0 : 0.0};
  }
  std::pair<ArgumentRef, bool> rewrite(RewriteContext&) const override { return {shared(), false}; }
  bool dropping() const override { return false; }

 private:
  bool value_;
};

// The literal set of a membership test, shown as "[a, b]".
class SetLiteralArgument final : public ErasedArgument {
 public:
  // Just one of the two lists is meant to hold entries, the one the element names. A mismatch is
  // not detected here but when build_set runs.
  SetLiteralArgument(std::vector<DynValueOwned> values, std::vector<std::uint8_t> masks, ArgumentElement element)
      : ErasedArgument(1), values_(std::move(values)), masks_(std::move(masks)), element_(element) {}
  // The element is part of the type, so an empty list of values and an empty list of truths still
  // have different identities.
  TypeId128 type_id() const override {
    return element_ == ArgumentElement::Mask ? type_identity("MaskSetLiteral") : type_identity("ValueSetLiteral");
  }
  // A list of values or of truths, whichever the receiver takes.
  IdentityParts identity_parts() const override {
    // The parts point into this object's vectors without copying them, so they must not be used
    // after the argument is gone.
    IdentityParts parts;
    if (element_ == ArgumentElement::Mask)
      parts.literals = LiteralList{LiteralList::Kind::Truths, nullptr, masks_.data(), masks_.size()};
    else parts.literals = LiteralList{LiteralList::Kind::Values, values_.data(), nullptr, values_.size()};
    return parts;
  }
  void explain(ExplainWriter& writer) const override {
    std::string& out = writer.out();
    out += '[';
    const std::size_t n = element_ == ArgumentElement::Mask ? masks_.size() : values_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      if (element_ == ArgumentElement::Mask) out += masks_[i] ? "true" : "false";
      else dyn_value_display(values_[i], out);
    }
    out += ']';
  }
  Estimate estimate(const GraphState&, StatisticCache&) const override {
    // One of the two lists is empty, so the sum is the length of the other. Repeated literals
    // count each time: two equal truths are estimated as 2.
    const std::uint64_t n = values_.size() + masks_.size();
    return Estimate{n, n, std::nullopt};
  }
  std::pair<ArgumentRef, bool> rewrite(RewriteContext&) const override { return {shared(), false}; }
  // The set every run asks for, found (or built) before they start: met first
  // inside a run, beside a hand, its making would go to a hand of its own.
  bool make_ahead(const EvalContext& run) const override {
    // Without a run or shared sets there is no place where later runs would find the result, so
    // the work is left to the evaluation itself.
    if (!run.span || !run.sets) return false;
    (void)membership_set_for(*this, run);
    // True tells make_shared_values_ahead that this argument is dealt with and nothing below it
    // needs a visit.
    return true;
  }
  // Literals naming entities are located in the record under evaluation. The
  // set of one state is built once: a query evaluated again over the same
  // record finds it ready.
  Result<MembershipSetRef, FailureRef> evaluate_set(const EvalContext& context) const override {
    {
      // The lock covers the lookup and, further down, the store, but not the building between
      // them. Two threads may therefore both build the set; the later store replaces the earlier
      // one, and both results are valid for the same state.
      std::lock_guard hold(built_lock_);
      if (built_ && built_graph_ == &context.graph && built_version_ == context.graph.version) return built_;
    }
    MembershipSetRef set = build_set(context.graph);
    // A set that carries a failure is handed out but not kept, so the next evaluation tries again.
    if (!set->unbuilt) {
      std::lock_guard hold(built_lock_);
      built_graph_ = &context.graph;
      built_version_ = context.graph.version;
      built_ = set;
    }
    return set;
  }
  bool dropping() const override { return false; }

 private:
  MembershipSetRef build_set(const GraphState& graph) const {
    auto set = std::make_shared<MembershipSet>();
    if (element_ == ArgumentElement::Mask) {
      ensure(values_.empty(), "registry admitted a dynamic-value literal set for a mask receiver");
      // Bit 0 stands for false and bit 1 for true: a list of true alone gives 2, a list with both
      // gives 3, and repeats change nothing.
      for (bool m : masks_) set->masks |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(m));
      return set;
    }
    ensure(masks_.empty(), "registry admitted a mask literal set for a dynamic-value receiver");
    // Index literals that all name entities here are held by their addresses
    // alone; otherwise every literal is a lane value, and those naming an
    // entity are also held by address.
    const std::vector<std::optional<std::uint32_t>> addresses = entity_addresses(graph);
    // Two passes are needed, because whether some literal is not an entity must be known before
    // the entities are added. For a node held here and the number 5, the first pass adds 5 and
    // clears the flag, and the second adds the node both as a lane value and by address. With two
    // nodes alone, just the addresses are added.
    bool every_entity = true;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (addresses[i]) continue;
      every_entity = false;
      auto located = locate_argument_value(values_[i], graph, "IsIn");
      if (!located.ok()) {
        // The failure travels inside the set instead of as an error result, and the set is
        // returned unsealed. The first literal in list order that cannot be located decides which
        // failure that is.
        set->unbuilt = std::move(located).error();
        return set;
      }
      set->add_value(located.value());
    }
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (!addresses[i]) continue;
      if (!every_entity) set->add_value(locate_argument_value(values_[i], graph, "IsIn").value());
      set->entities.add(values_[i].as_index().domain, &graph, *addresses[i]);
    }
    // Sealing comes after the last addition; an empty list reaches this point too and gives a
    // sealed set without members.
    set->seal();
    return set;
  }

  // The address of each literal that is an index of an entity held here; the
  // node keys are looked up together, their cache misses overlapping.
  std::vector<std::optional<std::uint32_t>> entity_addresses(const GraphState& graph) const {
    // One slot per literal, empty when the literal is no index or names an entity this graph does
    // not hold. build_set relies on the positions matching those of the values.
    std::vector<std::optional<std::uint32_t>> out(values_.size());
    std::vector<IdentifierRef> keys;
    std::vector<std::uint32_t> positions;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i].role() != ValueRole::Index) continue;
      const DynIndexOwned& index = values_[i].as_index();
      switch (index.domain) {
        case IndexDomain::Node:
          // The key refers to the identifier inside the literal, which stays in place while the
          // lookup runs.
          keys.push_back(IdentifierRef::borrowed(index.identifier()));
          positions.push_back(static_cast<std::uint32_t>(i));
          break;
        case IndexDomain::Edge:
          // Edges and groups are resolved one by one and written straight to their slot; nodes
          // alone are gathered for the joint lookup.
          if (auto address = edge_address_of(graph, index.edge())) out[i] = address->value;
          break;
        case IndexDomain::Group:
          out[i] = resolve_group_address(graph, IdentifierRef::borrowed(index.identifier()));
          break;
        // An index of another domain, such as an expanded one, has no single address and is
        // treated by build_set as a plain lane value.
        default:
          break;
      }
    }
    std::vector<std::optional<NodeAddress>> found(keys.size());
    lookup_nodes(graph, keys, found);
    // Keys and positions run in parallel. For the literals node "a", 5, node "b" the positions are
    // 0 and 2, so the second lookup result goes to slot 2.
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (found[k]) out[positions[k]] = found[k]->value;
    return out;
  }

  std::vector<DynValueOwned> values_;
  // Bytes and not vector<bool>, which has no contiguous data() that identity_parts could point to.
  std::vector<std::uint8_t> masks_;  // one byte per truth
  ArgumentElement element_;
  // The set last built, and the state it was built on.
  mutable std::mutex built_lock_;
  // These are mutable because evaluation is const, and they are read and written under
  // built_lock_. The graph pointer is compared, not followed, and counts as a match just together
  // with the version.
  mutable const GraphState* built_graph_ = nullptr;
  mutable std::uint64_t built_version_ = 0;
  mutable MembershipSetRef built_;
};

// The numbers go into the key built by SourceArgument::type_id, so renumbering changes the types
// of existing arguments.
enum class Policy : std::uint8_t { None = 0, Drop = 1, Replace = 2 };

// An expression or series source in one lane form, with its policy. The key
// fields (policy, element, source kind, lane form, road) make its type.
class SourceArgument final : public ErasedArgument {
 public:
  // The base is initialized before the members, so the depth is read from the source and
  // replacement while both are still intact, before they are moved. A missing replacement counts
  // as depth 0.
  SourceArgument(Policy policy, ArgumentElement element, ArgumentSource source, ArgumentRef replacement,
                 bool dropping)
      : ErasedArgument(nested_depth(std::max(source_handle(source).root()->depth(), replacement ? replacement->depth() : 0))),
        policy_(policy),
        element_(element),
        source_(std::move(source)),
        replacement_(std::move(replacement)),
        dropping_(dropping) {}

  // Each field has its own bits: policy from 32 up, element from 24, series at 20, dropping at 16,
  // lane kind from 8, arity from 0. A dropping Replace with zeros elsewhere gives 0x200010000. The
  // unmixed key is one half of the id, so two different forms of source cannot share an id.
  TypeId128 type_id() const override {
    const DynExpression& e = source_handle(source_).expression();
    const std::uint64_t key = (std::uint64_t{static_cast<std::uint8_t>(policy_)} << 32) |
                              (std::uint64_t{static_cast<std::uint8_t>(element_)} << 24) |
                              (std::uint64_t{is_series()} << 20) | (std::uint64_t{dropping_} << 16) |
                              (std::uint64_t{static_cast<std::uint8_t>(e.kind)} << 8) |
                              static_cast<std::uint8_t>(e.arity);
    return TypeId128{mix64(key) ^ 0x617267756d656e74ULL, key};
  }

  Result<EvaluatedValueArgument, FailureRef> evaluate_value(const EvalContext& context) const override {
    return evaluate<DynValue>(context);
  }
  Result<EvaluatedMaskArgument, FailureRef> evaluate_mask(const EvalContext& context) const override {
    return evaluate<Mask>(context);
  }
  Result<MembershipSetRef, FailureRef> evaluate_set(const EvalContext& context) const override;
  // Evaluates through the same path the runs take, so the result lands where they will look for
  // it. For a source of many elements the answer is false, and the walk goes on to what lies below
  // it.
  bool make_ahead(const EvalContext& run) const override {
    if (!run.span || !one_value()) return false;
    // Its failure, if any, is kept for the runs that ask.
    if (element_ == ArgumentElement::Mask) (void)evaluate<Mask>(run);
    else (void)evaluate<DynValue>(run);
    return true;
  }

  // An expression is an operand; a series counts by its state's version and
  // its expression as built, never its optimized form. The replacement last.
  IdentityParts identity_parts() const override {
    IdentityParts parts;
    // make_shared_values_ahead follows the operand but not the series field, so the expression
    // behind a series is not visited by that walk.
    if (is_series()) {
      parts.series = source_handle(source_).root().get();
      parts.series_version = series()->record().state->version;
    } else {
      parts.operand = source_handle(source_).root().get();
    }
    parts.replacement = replacement_.get();
    return parts;
  }

  // A series is shown in its optimized form, unlike in identity_parts, which uses the expression
  // as built. With a policy the text ends in, for example, " on_missing(Drop)".
  void explain(ExplainWriter& writer) const override {
    if (is_series()) series()->optimized().handle.root()->explain(writer);
    else source_handle(source_).root()->explain(writer);
    if (policy_ == Policy::None) return;
    writer.write(" on_missing(");
    if (policy_ == Policy::Drop) {
      writer.write("Drop");
    } else {
      writer.write("Replace");
      // The dereference holds because conversion creates a Replace source with its replacement
      // set.
      writer.push_parameter(*replacement_, "replacement");
    }
    writer.write(")");
  }

  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    // A series is estimated on its own state with a fresh statistics cache; the cache passed in
    // belongs to the graph under evaluation and must not be mixed with figures of another state.
    if (is_series()) {
      StatisticCache own(*series()->record().state);
      return series()->optimized().handle.root()->estimate(*series()->record().state, own);
    }
    return source_handle(source_).root()->estimate(graph, statistics);
  }

  std::pair<ArgumentRef, bool> rewrite(RewriteContext& context) const override;
  bool dropping() const override { return dropping_; }
  // True when a run over part of the entities can evaluate this argument for that part alone. A
  // series is excluded: it is evaluated over its own record, whose addresses need not be those of
  // the subject. A replacement has to split as well, since it is evaluated in the same context.
  bool splits_by_address(EntityKind kind) const override {
    if (is_series()) return false;
    // One value answers every subject: evaluated whole once, whatever run asks.
    if (one_value()) return !replacement_ || replacement_->splits_by_address(kind);
    const DynExpressionHandle& handle = source_handle(source_);
    if (handle.expression().grouped || !is_indexed(handle.expression().kind) || !handle.root()->splits_by_address(kind)) return false;
    return !replacement_ || replacement_->splits_by_address(kind);
  }
  // Hands out the expression just when nothing would be lost by using it directly, that is without
  // a policy and without a record of its own. The pointer belongs to this argument.
  const DynExpression* plain_expression() const override {
    if (policy_ != Policy::None || is_series()) return nullptr;
    return &source_handle(source_).expression();
  }

 private:
  // The second alternative of the source is the series. Ask this before calling series(), since
  // std::get throws when the variant holds the expression.
  bool is_series() const { return source_.index() == 1; }
  const BoundSeries* series() const { return std::get<1>(source_).get(); }

  template <class T>
  Result<std::shared_ptr<const EvaluatedArgument<T>>, FailureRef> evaluate(const EvalContext& context) const;
  // The source's lane: an expression over the record under evaluation, a
  // series over its own (`lane_graph` says which).
  EvalResult evaluate_lane(const EvalContext& context, const GraphState*& lane_graph) const {
    // Set before the lane is evaluated, so the caller's pointer is valid on either path. For a
    // series it points to the state its record owns.
    lane_graph = &context.graph;
    if (!is_series()) return source_handle(source_).root()->evaluate(context);
    lane_graph = series()->record().state.get();
    return evaluate_series_lane(*series());
  }

  // An expression of a bare lane of at most one element (an aggregate).
  bool one_value() const {
    // A series answers false even if it yields one element, so evaluate reads it directly and does
    // not go through the shared sets.
    if (is_series()) return false;
    const DynExpression& e = source_handle(source_).expression();
    return !e.grouped && !is_indexed(e.kind) && !is_multiple(e.arity);
  }

  // An expression without policy that splits by address: its indices are
  // unique entities in ascending order, like those of the lanes it serves.
  bool reads_alongside() const {
    // The one_value test has to come first: splits_by_address answers true for a single value
    // without replacement, though its lane has no index that could be read beside the subject's.
    if (policy_ != Policy::None || is_series() || one_value()) return false;
    for (EntityKind kind : {EntityKind::Node, EntityKind::Edge, EntityKind::Group})
      if (splits_by_address(kind)) return true;
    return false;
  }

  Policy policy_;
  // The address of this field also serves as the owner key under which a shared mask result is
  // kept, so it must differ from the address of the object itself.
  ArgumentElement element_;
  ArgumentSource source_;
  // Null unless the policy is Replace.
  ArgumentRef replacement_;
  // Not the same as the Drop policy: a Replace source drops too when its replacement is a dropping
  // argument.
  bool dropping_;
};

// The runtime form of indexed_kind_of. Both must map alike, since check_roster admits a source by
// this one and evaluation unwraps its lane by the template.
constexpr LaneKind indexed_kind(ArgumentElement e) {
  return e == ArgumentElement::Mask ? LaneKind::IndexedMask : LaneKind::IndexedValue;
}
constexpr LaneKind bare_kind(ArgumentElement e) {
  return e == ArgumentElement::Mask ? LaneKind::BareMask : LaneKind::BareValue;
}

template <class T>
constexpr LaneKind indexed_kind_of() {
  return std::is_same_v<T, Mask> ? LaneKind::IndexedMask : LaneKind::IndexedValue;
}
template <class T>
constexpr LaneKind bare_kind_of() {
  return std::is_same_v<T, Mask> ? LaneKind::BareMask : LaneKind::BareValue;
}

// Series lanes come from another state when versions differ: their indices are
// located in the subject's record first, and those it does not hold are left out.
template <class T>
class LocatingStream final : public LaneStream<IndexedElement<T>> {
 public:
  // Both states are held by reference and must outlive the stream.
  LocatingStream(StreamBox<IndexedElement<T>> input, const GraphState& from, const GraphState& to)
      : input_(std::move(input)), from_(from), to_(to) {}
  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    // A batch whose elements are all left out is skipped and the next one read, so a true answer
    // comes with at least one element in the output.
    while (input_->next_batch(in_, capacity)) {
      out.clear();
      FailureCursor failures(in_.failures);
      for (std::uint32_t k = 0; k < in_.count(); ++k) {
        // The index and the part travel together: an element whose index the target does not hold
        // is left out along with its value or failure, so such a failure never reaches the
        // subject.
        auto e = in_.template take<IndexedElement<T>>(k, failures);
        if (auto located = locate_dyn_index(resolve_dyn_index_owned(e.index, from_), to_))
          out.push(IndexedElement<T>{std::move(*located), std::move(e.part)});
      }
      if (out.count() != 0) return true;
    }
    return false;
  }
  // All elements may be left out, hence a lower bound of 0; none are added, so the input's upper
  // bound still holds.
  SizeHint size_hint() const override { return {0, input_->size_hint().upper}; }

 private:
  StreamBox<IndexedElement<T>> input_;
  const GraphState& from_;
  const GraphState& to_;
  LaneBatch in_;
};

template <class T>
Result<std::shared_ptr<const EvaluatedArgument<T>>, FailureRef> SourceArgument::evaluate(
    const EvalContext& context) const {
  // Read in a run of leaves, one value is still the whole lane's: evaluated
  // without the run, once for all the morsels of the evaluation.
  if (context.span && one_value()) {
    // The null span is what ends the recursion: evaluate called with this context skips the
    // present branch and does the real work.
    const EvalContext whole{context.graph, context.cache, nullptr, context.sets, context.shared};
    // A repeated subexpression is made once already, by the evaluation's own
    // cache, whose waiting morsels take part in its work (an aggregate's own
    // morsels); a second once around it would keep them out of it.
    if (!context.sets || made_once_in(*source_handle(source_).root(), whole)) return evaluate<T>(whole);
    // Kept by element kind too: what one kind made is never read as the other.
    const void* owner = std::is_same_v<T, Mask> ? static_cast<const void*>(&element_) : this;
    // The entry is found by owner and graph. The callback stores its result without its type, and
    // the cast at the end of this branch relies on the owner being different for masks and values.
    SharedSets::Held held = context.sets->held(owner, &context.graph, [&]() -> SharedSets::Held {
      auto evaluated = evaluate<T>(whole);
      if (!evaluated.ok()) return Err{std::move(evaluated).error()};
      return std::shared_ptr<const void>(std::move(evaluated).value());
    });
    if (!held.ok()) return Err{std::move(held).error()};
    return std::static_pointer_cast<const EvaluatedArgument<T>>(std::move(held).value());
  }
  const GraphState* lane_graph = nullptr;
  EvalResult lane = evaluate_lane(context, lane_graph);
  if (!lane.ok()) return Err{std::move(lane).error()};
  DynLane evaluated = std::move(lane).value();

  std::optional<EvaluatedArgument<T>> own;
  // The lane's kind at run time decides the form: an indexed lane is keyed or read alongside, a
  // bare one becomes a single or definite value.
  if (evaluated.kind() == indexed_kind_of<T>()) {
    // with_arity turns the runtime arity into a template argument. An indexed lane that is not
    // multiple faults, matching check_roster, which refuses such a source.
    StreamBox<IndexedElement<T>> stream = with_arity(evaluated.arity(), [&]<Arity A>() -> StreamBox<IndexedElement<T>> {
      if constexpr (is_multiple(A)) return std::move(evaluated).template unwrap<indexed_kind_of<T>(), A>();
      else fault("argument conversion violated the keyed dynamic-value source roster");
    });
    // Returning early from here skips the policy steps below; that loses nothing, because
    // reads_alongside demands a source without policy.
    if (reads_alongside()) {
      // Evaluated again only if the subject's batches stop matching its own.
      NodeRef root = source_handle(source_).root();
      // Root and context are captured by value, as the callback may run after this function has
      // returned.
      auto prepare = [root, context]() {
        EvalResult again = root->evaluate(context);
        // The same expression succeeded moments ago on the same context, so a failure now is a
        // broken invariant and not a result to report.
        ensure(again.ok(), "an argument lane failed when evaluated again");
        DynLane lane = std::move(again).value();
        StreamBox<IndexedElement<T>> fresh = with_arity(lane.arity(), [&]<Arity A>() -> StreamBox<IndexedElement<T>> {
          if constexpr (is_multiple(A)) return std::move(lane).template unwrap<indexed_kind_of<T>(), A>();
          else fault("an argument lane read alongside changed its arity");
        });
        auto keyed = KeyedArgument<T>::prepare(*fresh, context.graph, context.span);
        ensure(keyed.ok(), "an argument lane of unique indices repeated one");
        return std::move(keyed).value();
      };
      return std::make_shared<const EvaluatedArgument<T>>(
          EvaluatedArgument<T>::alongside(std::move(stream), std::move(prepare)));
    }
    // Equal versions count as the same state and their addresses are used as they are. A series
    // bound at version 3 and read by a subject at version 5 goes through LocatingStream, and from
    // then on its indices belong to the subject's graph, so lane_graph is switched to match.
    if (lane_graph != &context.graph && lane_graph->version != context.graph.version) {
      stream = std::make_unique<LocatingStream<T>>(std::move(stream), *lane_graph, context.graph);
      lane_graph = &context.graph;
    }
    // The span describes a part of the subject's graph, so it is passed on just when the indices
    // are those of that graph; otherwise the lane is prepared whole.
    auto keyed = KeyedArgument<T>::prepare(*stream, *lane_graph, lane_graph == &context.graph ? context.span : nullptr);
    if (!keyed.ok()) return Err{std::move(keyed).error()};
    own = EvaluatedArgument<T>::keyed(std::move(keyed).value());
  } else if (evaluated.arity() == Arity::Single) {
    own = EvaluatedArgument<T>::single(std::move(evaluated).template unwrap<bare_kind_of<T>(), Arity::Single>());
  } else {
    own = EvaluatedArgument<T>::definite(std::move(evaluated).template unwrap<bare_kind_of<T>(), Arity::Definite>());
  }

  if (policy_ == Policy::Drop) own = std::move(*own).with_drop();
  // The replacement is evaluated even if nothing turns out to be missing, so its failure fails the
  // whole argument. It may itself be a source with a replacement, which nests the same way.
  if (policy_ == Policy::Replace) {
    Result<std::shared_ptr<const EvaluatedArgument<T>>, FailureRef> replacement = [&] {
      if constexpr (std::is_same_v<T, Mask>) return replacement_->evaluate_mask(context);
      else return replacement_->evaluate_value(context);
    }();
    if (!replacement.ok()) return Err{std::move(replacement).error()};
    own = std::move(*own).with_replacement(std::move(replacement).value());
  }
  return std::make_shared<const EvaluatedArgument<T>>(std::move(*own));
}

// Indices met in an argument lane: entity addresses in one table per domain,
// pairs of entity addresses as one word each in a table per pair of domains
// (in whichever form the lane holds them), any other index in a hash set.
class SeenIndices {
 public:
  // False when the index was met before.
  bool insert(const DynIndex& index) {
    if (is_entity_domain(index.domain())) return claim(index.domain(), index.address());
    // A pair of two entities is reduced to domains and addresses; a pair with another kind of
    // side, or without a child, falls through to the hash set.
    if (index.domain() == IndexDomain::Expanded) {
      const ExpandedIndex& pair = index.pair();
      if (pair.child && is_entity_domain(pair.parent.domain()) && is_entity_domain(pair.child->domain()))
        return claim_pair(pair.parent.domain(), pair.parent.address(), pair.child->domain(), pair.child->address());
    }
    return others_.insert(index).second;
  }
  // The index at a position of an index column.
  bool insert_at(const IndexColumn& indices, std::uint32_t p) {
    // Reads the column without building an index object. The cases must lead to the same tables as
    // insert does, or a pair met once in each form would not be recognized as repeated.
    if (indices.addressed()) return claim(indices.domain(), indices.addresses()[p]);
    if (indices.paired() && is_entity_domain(indices.domain()) && is_entity_domain(indices.child_domain()))
      return claim_pair(indices.domain(), indices.addresses()[p], indices.child_domain(), indices.children()[p]);
    return insert(indices.get(p));
  }
  bool claim_pair(IndexDomain parent, std::uint32_t parent_address, IndexDomain child, std::uint32_t child_address) {
    // Requires entity domains, numbered 1 to 3, which map to the slots 0 to 8: parent 2 with child
    // 3 gives 3 * 1 + 3 - 1 = 5.
    auto& table = pairs_[3 * (static_cast<int>(parent) - 1) + static_cast<int>(child) - 1];
    // The parent takes the upper 32 bits, so the pairs (1, 2) and (2, 1) become different words.
    return table.insert((std::uint64_t{parent_address} << 32) | child_address).second;
  }
  bool claim(IndexDomain domain, std::uint32_t address) {
    std::vector<std::uint8_t>& table = entities_[static_cast<int>(domain) - 1];
    // Grows to at least double the size to keep resizes rare: at size 8, address 8 leads to 16
    // entries. New entries are 0, meaning not met.
    if (address >= table.size()) table.resize(std::max<std::size_t>(address + 1, table.size() * 2), 0);
    if (table[address]) return false;
    table[address] = 1;
    return true;
  }

 private:
  std::vector<std::uint8_t> entities_[3];
  HashSet<std::uint64_t> pairs_[9];
  HashSet<DynIndex, DynIndexHash> others_;
};

// The values of an argument lane (read on `graph`, its own record) as a
// membership set: every value counts, whatever record its index belongs to.
// The first failed element fails the set; an indexed lane of many elements is
// first read whole for a repeated index (DuplicateIndex), which wins over any
// failure.
template <class T, bool Indexed>
Result<MembershipSetRef, FailureRef> collect_set(DynLane lane, const GraphState& graph) {
  constexpr bool kMasks = std::is_same_v<T, Mask>;
  constexpr LaneKind K = Indexed ? indexed_kind_of<T>() : bare_kind_of<T>();
  using E = ElementOf<K>;
  auto set = std::make_shared<MembershipSet>();
  // Kept aside instead of returned at once, because an indexed lane must still be read to its end
  // for a repeated index.
  std::optional<FailureRef> failure;
  auto insert_part = [&](E& element) {
    Part<T>* part;
    if constexpr (Indexed) part = &element.part;
    else part = &element;
    if (part->failed()) failure = part->failure();
    else if constexpr (kMasks) set->masks |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(part->value()));
    else insert_key(set->values, part->value());
  };
  const Arity arity = lane.arity();
  if (arity == Arity::Single) {
    auto element = std::move(lane).template unwrap<K, Arity::Single>();
    // An empty single lane adds nothing and ends as a sealed set without members.
    if (element) insert_part(*element);
  } else if (arity == Arity::Definite) {
    auto element = std::move(lane).template unwrap<K, Arity::Definite>();
    insert_part(element);
  } else {
    StreamBox<E> stream = arity == Arity::Ordered ? std::move(lane).template unwrap<K, Arity::Ordered>()
                                                  : std::move(lane).template unwrap<K, Arity::Unordered>();
    SeenIndices seen;
    LaneBatch batch;
    while (stream->next_batch(batch, kBatch)) {
      if constexpr (Indexed) {
        const IndexColumn& indices = batch.index;
        for (std::uint32_t k = 0; k < batch.count(); ++k) {
          const std::uint32_t p = batch.position(k);
          // Indices are checked for the whole batch before any of its values is looked at, which
          // is what lets a repeated index win over a failure in the same batch.
          if (seen.insert_at(indices, p)) continue;
          DynIndexOwned owned = resolve_dyn_index_owned(indices.get(p), graph);
          auto duplicate = new_failure<DuplicateIndexCause>("ArgumentPreparation", owned);
          // A repeated index is returned as an error, whereas a failed element is carried inside
          // the set as unbuilt. Callers have to look at both.
          return Err{failure_with_element(duplicate, std::move(owned))};
        }
        // Once an element has failed, the values no longer matter and later batches are read for
        // their indices alone.
        if (failure) continue;
      }
      if constexpr (kMasks) {
        FailureCursor failures(batch.failures);
        for (std::uint32_t k = 0; k < batch.count() && !failure; ++k) {
          const std::uint32_t p = batch.position(k);
          if (const FailureRef* f = failures.at(p)) failure = *f;
          else set->masks |= static_cast<std::uint8_t>(1u << (batch.masks[p] & 1u));
        }
      } else if (set->take_cells(batch)) {
        continue;
      } else if (const ValueColumn& values = batch.values; values.index_references() && !values.index_pairs() &&
                                                          set->values.empty() && !set->holds_cells() &&
                                                          set->entities.accepts(values.reference_graph())) {
        // References are held by address as long as the set has no values or cells and accepts the
        // graph they belong to. This avoids resolving them to lane values.
        const IndexDomain domain = values.reference_domain();
        const GraphState* held_in = values.reference_graph();
        const std::uint32_t* addresses = values.reference_addresses();
        FailureCursor failures(batch.failures);
        for (std::uint32_t k = 0; k < batch.count(); ++k) {
          const std::uint32_t p = batch.position(k);
          if (const FailureRef* f = failures.at(p)) {
            failure = *f;
            break;
          }
          set->entities.add(domain, held_in, addresses[p]);
        }
      } else {
        // A member of another form: every member is then a lane value.
        set->to_values();
        // The set was switched to lane values just above, so members added earlier by address and
        // those added now are compared in one form. If a first batch holds nodes and a second
        // numbers, the nodes are converted before the numbers go in. The failure callback answers
        // false to end the visit.
        visit_keys(
            batch, [&](std::uint32_t, const auto& probe) { set->insert_member(probe); },
            [&](std::uint32_t, const FailureRef& f) {
              failure = f;
              return false;
            });
      }
      // A bare lane has no index that could repeat, so nothing read after the first failure could
      // change the outcome.
      if (!Indexed && failure) break;
    }
  }
  if (failure) {
    set->unbuilt = std::move(*failure);
    return MembershipSetRef(std::move(set));
  }
  set->seal();
  return MembershipSetRef(std::move(set));
}

// Turns the lane's runtime kind into the template flag. A lane of the other element faults here;
// convert_membership_argument does not check this for a source.
template <class T>
Result<MembershipSetRef, FailureRef> collect_set_of(DynLane lane, const GraphState& graph) {
  if (lane.kind() == indexed_kind_of<T>()) return collect_set<T, true>(std::move(lane), graph);
  ensure(lane.kind() == bare_kind_of<T>(), "registry admitted a membership set of another value role");
  return collect_set<T, false>(std::move(lane), graph);
}

// The lane's own graph is passed along, so the indices of a series are resolved in its record, and
// no element is left out for being unknown to the subject. The policy is not consulted, as
// membership conversion creates sources without one.
Result<MembershipSetRef, FailureRef> SourceArgument::evaluate_set(const EvalContext& context) const {
  const GraphState* lane_graph = nullptr;
  EvalResult lane = evaluate_lane(context, lane_graph);
  if (!lane.ok()) return Err{std::move(lane).error()};
  return membership_set_of(std::move(lane).value(), *lane_graph, element_);
}

}  // namespace

// Walks the expression with two explicit stacks instead of recursion. Nodes and arguments share
// one table of visited addresses, so a subexpression used in several places is handled once.
void make_shared_values_ahead(const ErasedNode& node, const EvalContext& run) {
  std::vector<const ErasedNode*> nodes{&node};
  std::vector<const ErasedArgument*> arguments;
  HashSet<const void*> seen;
  auto below = [&](const IdentityParts& parts) {
    for (std::uint8_t i = 0; i < parts.argument_count; ++i) arguments.push_back(parts.arguments[i]);
    if (parts.replacement) arguments.push_back(parts.replacement);
    if (parts.operand) nodes.push_back(parts.operand);
    if (parts.context) nodes.push_back(parts.context);
  };
  while (!nodes.empty() || !arguments.empty()) {
    if (!arguments.empty()) {
      const ErasedArgument* argument = arguments.back();
      arguments.pop_back();
      // The order of the tests matters: make_ahead runs just on the first visit, and its children
      // are pushed only if it declines. An argument that was made ahead has evaluated what it
      // needs from below.
      if (seen.insert(argument).second && !argument->make_ahead(run)) below(argument->identity_parts());
      continue;
    }
    const ErasedNode* at = nodes.back();
    nodes.pop_back();
    if (seen.insert(at).second) below(at->identity_parts());
  }
}

Result<MembershipSetRef, FailureRef> membership_set_for(const ErasedArgument& argument, const EvalContext& context) {
  // The span is dropped because a membership set must hold all members, not just those in the part
  // a run covers.
  const EvalContext whole{context.graph, context.cache, nullptr, context.sets};
  if (!context.span || !context.sets) return argument.evaluate_set(whole);
  // The entry is keyed by the addresses of the argument and the graph, so the runs of one
  // evaluation that ask for the same argument share one set, while an equal argument elsewhere
  // gets its own.
  return context.sets->get(&argument, &context.graph, [&] { return argument.evaluate_set(whole); });
}

// The lane is consumed, and the graph must be the one it was read on, since its indices are
// resolved there.
Result<MembershipSetRef, FailureRef> membership_set_of(DynLane lane, const GraphState& graph, ArgumentElement element) {
  if (element == ArgumentElement::Mask) return collect_set_of<Mask>(std::move(lane), graph);
  return collect_set_of<DynValue>(std::move(lane), graph);
}

namespace {

std::pair<ArgumentRef, bool> SourceArgument::rewrite(RewriteContext& context) const {
  // A series is cloned and reported as unchanged; the rules are not applied to its expression
  // here.
  if (is_series())
    return {std::make_shared<SourceArgument>(policy_, element_, clone_series(*series()), replacement_, dropping_), false};
  // A source with a policy stays as it is, replacement included.
  if (policy_ != Policy::None) return {shared(), false};
  const DynExpressionHandle& handle = source_handle(source_);
  RewriteOutcome rewritten = rewrite_with_rules(context, slot_of(handle.expression()), handle.root());
  if (!rewritten.changed) return {shared(), false};
  DynExpression e = handle.expression();
  // Just the root is exchanged. Kind, arity and descriptor are carried over from the old handle,
  // so the rewritten node has to yield the same lane form.
  e.root = std::move(rewritten.node);
  return {std::make_shared<SourceArgument>(policy_, element_, pair_dynamic_handle(std::move(e), handle.state()),
                                           replacement_, dropping_),
          true};
}

// Conversion.

const char* corner_text(ArgumentElement element, Alignment alignment, bool dropping) {
  // Indexed by element, alignment and road, with value, keyed and preserving at position 0. The
  // numbering of both enums must match this order: a dropping unaligned mask reads the last text.
  static constexpr const char* kTexts[2][2][2] = {
      {{"argument conversion violated the preserving keyed dynamic-value corner",
        "argument conversion violated the dropping keyed dynamic-value corner"},
       {"argument conversion violated the preserving unaligned dynamic-value corner",
        "argument conversion violated the dropping unaligned dynamic-value corner"}},
      {{"argument conversion violated the preserving keyed mask corner",
        "argument conversion violated the dropping keyed mask corner"},
       {"argument conversion violated the preserving unaligned mask corner",
        "argument conversion violated the dropping unaligned mask corner"}}};
  return kTexts[static_cast<int>(element)][static_cast<int>(alignment)][dropping];
}

// For a keyed mask series under a policy the result is "argument conversion violated the keyed
// mask on-missing series roster".
std::string roster_text(ArgumentElement element, Alignment alignment, bool policy, bool series) {
  std::string text = "argument conversion violated the ";
  text += alignment == Alignment::Keyed ? "keyed " : "unaligned ";
  text += element == ArgumentElement::Mask ? "mask " : "dynamic-value ";
  if (policy) text += "on-missing ";
  text += series ? "series roster" : "source roster";
  return text;
}

// The lane forms a corner admits: indexed multiple lanes when keyed, bare lanes
// of at most one value always (definite only without a policy).
void check_roster(const ArgumentSource& source, ArgumentElement element, Alignment alignment, bool policy) {
  const DynExpression& e = source_handle(source).expression();
  bool admitted = false;
  if (!e.grouped) {
    // A bare lane is admitted under keyed alignment too, where its one value answers all indices.
    // A definite lane always has its element, so a policy for a missing one is refused.
    if (e.kind == indexed_kind(element)) admitted = alignment == Alignment::Keyed && is_multiple(e.arity);
    else if (e.kind == bare_kind(element)) admitted = e.arity == Arity::Single || (!policy && e.arity == Arity::Definite);
  }
  if (!admitted) fault(roster_text(element, alignment, policy, source.index() == 1));
}

ArgumentRef literal_value(DynValueOwned value) { return std::make_shared<ValueLiteralArgument>(std::move(value)); }

// The alternatives are, in order, a literal value, a literal truth, a source and a nested
// argument. The first three preserve, so on the dropping road they fault.
ArgumentRef replacement_argument(const DynArgument::Replacement& replacement, ArgumentElement element,
                                 Alignment alignment, bool dropping) {
  const char* text = corner_text(element, alignment, dropping);
  switch (replacement.index()) {
    case 0:
      ensure(element == ArgumentElement::Value && !dropping, text);
      return literal_value(std::get<0>(replacement));
    case 1:
      ensure(element == ArgumentElement::Mask && !dropping, text);
      return std::make_shared<MaskLiteralArgument>(std::get<1>(replacement));
    case 2: {
      ensure(!dropping, text);
      const ArgumentSource& source = std::get<2>(replacement);
      check_roster(source, element, alignment, false);
      return std::make_shared<SourceArgument>(Policy::None, element, source, nullptr, false);
    }
    default:
      // The nested argument is converted in the same corner and on the same road, so a chain of
      // replacements on the dropping road has to end in a source that drops.
      return convert_argument_corner(*std::get<3>(replacement), element, alignment, dropping);
  }
}

}  // namespace

// The caller states the road and the argument's form must agree with it: literals and plain
// sources require preserving, DropMissing requires dropping, and ReplaceMissing takes either,
// depending on its replacement.
ArgumentRef convert_argument_corner(const DynArgument& argument, ArgumentElement element, Alignment alignment,
                                    bool dropping) {
  const char* text = corner_text(element, alignment, dropping);
  switch (argument.kind) {
    case DynArgument::Kind::LiteralValue:
      ensure(element == ArgumentElement::Value && !dropping, text);
      return literal_value(argument.value);
    case DynArgument::Kind::LiteralMask:
      ensure(element == ArgumentElement::Mask && !dropping, text);
      return std::make_shared<MaskLiteralArgument>(argument.mask);
    case DynArgument::Kind::Source:
      ensure(!dropping, text);
      check_roster(*argument.source, element, alignment, false);
      return std::make_shared<SourceArgument>(Policy::None, element, *argument.source, nullptr, false);
    case DynArgument::Kind::DropMissing:
      ensure(dropping, text);
      check_roster(*argument.source, element, alignment, true);
      return std::make_shared<SourceArgument>(Policy::Drop, element, *argument.source, nullptr, true);
    case DynArgument::Kind::ReplaceMissing: {
      // On the dropping road only a replacement that is itself a dropping argument fits.
      if (dropping) ensure(argument.replacement->index() == 3, text);
      // The replacement is converted before the source's own roster is checked, so if both are
      // unfit the fault names the replacement's problem.
      ArgumentRef replacement = replacement_argument(*argument.replacement, element, alignment, dropping);
      check_roster(*argument.source, element, alignment, true);
      return std::make_shared<SourceArgument>(Policy::Replace, element, *argument.source, std::move(replacement),
                                              dropping);
    }
    // Lists are valid for membership tests alone and fall through to the fault below.
    case DynArgument::Kind::LiteralValues:
    case DynArgument::Kind::LiteralMasks:
      break;
  }
  fault(text);
}

// A lone literal becomes a list of one, so the set class is the single form for literals. The
// element passed on is the receiver's, and values given to a mask receiver fault once the set is
// built.
ArgumentRef convert_membership_argument(const DynArgument& argument, ArgumentElement element) {
  switch (argument.kind) {
    case DynArgument::Kind::LiteralValues:
      return std::make_shared<SetLiteralArgument>(argument.values, std::vector<std::uint8_t>{}, element);
    case DynArgument::Kind::LiteralMasks:
      return std::make_shared<SetLiteralArgument>(
          std::vector<DynValueOwned>{}, std::vector<std::uint8_t>(argument.masks.begin(), argument.masks.end()), element);
    case DynArgument::Kind::LiteralValue:
      return std::make_shared<SetLiteralArgument>(std::vector<DynValueOwned>{argument.value}, std::vector<std::uint8_t>{},
                                                  element);
    case DynArgument::Kind::LiteralMask:
      return std::make_shared<SetLiteralArgument>(std::vector<DynValueOwned>{}, std::vector<std::uint8_t>{argument.mask},
                                                  element);
    case DynArgument::Kind::Source:
      // No roster check here, unlike in convert_argument_corner: a set may be read from bare lanes
      // of many elements as well. The value role is checked when the lane is collected.
      return std::make_shared<SourceArgument>(Policy::None, element, *argument.source, nullptr, false);
    case DynArgument::Kind::DropMissing:
    case DynArgument::Kind::ReplaceMissing:
      break;
  }
  fault("registry routed a membership test a set with a missing-value policy");
}

}  // namespace rozodudo::query
