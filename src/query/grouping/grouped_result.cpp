/*
 * Turns a finished grouping layer into a result that can be read without it. Keys, failures and
 * per-group offsets are copied out at once, while the members' lane is built on the first call of
 * lane(), which then lets go of the layer, the state and the lender. Nested layers recurse, so an
 * outer level holds offsets into its inner groups and only the innermost level holds members.
 */
#include "query/grouping/grouped_result.hpp"

#include "query/graph/reads.hpp"

namespace rozodudo::query {
namespace {

MaterializedKeys materialize_keys(const GroupKeys& keys) {
  MaterializedKeys out;
  const std::uint32_t n = keys.size();
  if (keys.truth()) {
    out.form = MaterializedKeys::Form::Truths;
    out.truths = keys.truths();
    return out;
  }
  const HeldValues& values = keys.values();
  switch (values.form()) {
    case HeldValues::Form::Int:
      out.form = MaterializedKeys::Form::Ints;
      out.ints = values.ints();
      return out;
    case HeldValues::Form::Float:
      out.form = MaterializedKeys::Form::Floats;
      out.floats = values.floats();
      return out;
    case HeldValues::Form::Indices:
      // Node keys held as addresses: their integer identifiers, read leaf by
      // leaf (a text identifier among them leaves every key owned).
      if (values.address_domain() == IndexDomain::Node && values.address_graph()) {
        out.ints.resize(n);
        // Any result other than n means some key was not read as an integer, so the partly filled
        // column is dropped below and the keys go to the owned form.
        if (read_node_int_keys(*values.address_graph(), values.addresses(), out.ints.data()) == n) {
          out.form = MaterializedKeys::Form::Ints;
          return out;
        }
        out.ints = {};
      }
      break;
    case HeldValues::Form::Text:
      out.form = MaterializedKeys::Form::Texts;
      out.text_ends.reserve(n);
      for (std::string_view text : values.texts()) {
        out.texts.append(text);
        // Ends are running totals: keys "ab", "" and "cde" give 2, 2, 5, so a key starts where the
        // one before it ends.
        out.text_ends.push_back(out.texts.size());
      }
      return out;
    default:
      break;
  }
  out.owned.reserve(n);
  for (std::uint32_t g = 0; g < n; ++g) out.owned.push_back(keys.owned(g));
  return out;
}

}  // namespace

const MaterializedLane& GroupedMembers::lane() const {
  once_.call([&] {
    const GroupingLayer& layer = *layer_;
    // The stream refers to this vector and to the layer's members without copying them, so it must
    // be drained before either goes.
    const std::vector<std::uint32_t> order = layer.group_order().order;
    lane_.emplace(with_lane_kind(layer.kind, [&]<LaneKind K>() {
      StreamBox<ElementOf<K>> stream = std::make_unique<OrderedLaneStream<K, const HeldLane&, const std::vector<std::uint32_t>&>>(layer.members, order);
      return materialize_result_lane(DynLane::make<K, Arity::Ordered>(std::move(stream)), *state_);
    }));
    // The lane owns what it holds: the layer and the state may go.
    layer_.reset();
    state_ = SharedState();
    lender_.reset();
  });
  return *lane_;
}

void MaterializedGroups::write_key_failure_text(std::size_t i, std::string& out) const {
  const KeyFailure& f = key_failures[i];
  // Without unmade_in the failure writes its own text; otherwise the text is composed here from
  // indices resolved against the kept state.
  if (!f.unmade_in) return f.failure->write_text(out);
  const DynIndexOwned element = resolve_dyn_index_owned(f.index, *state);
  if (!f.entity) return write_failure_text(out, f.failure->operation(), &element, f.failure->cause());
  DynIndex at;
  at.set_entity(f.entity_domain, f.entity_address);
  const DynIndexOwned entity = resolve_dyn_index_owned(at, *state);
  write_failure_text(out, f.failure->operation(), &element, f.failure->cause(), &entity);
}

MaterializedGroups materialize_grouped_result(std::shared_ptr<const GroupingLayer> shared, const SharedState& state,
                                              std::shared_ptr<const void> lender) {
  MaterializedGroups out;
  const GroupingLayer& layer = *shared;
  out.arity = layer.arity;
  out.keys = materialize_keys(*layer.keys);
  out.key_failures = layer.key_failures;
  out.state = state;
  if (!layer.group_failures.empty()) {
    // Stays empty when no group failed, so check that before indexing by group.
    out.group_failures.resize(layer.group_count());
    for (const GroupFailure& f : layer.group_failures) out.group_failures[f.group] = f.failure;
  }
  if (layer.inner) {
    out.inner = std::make_shared<const MaterializedGroups>(materialize_grouped_result(layer.inner, state, lender));
    out.offsets.assign(static_cast<std::size_t>(layer.group_count()) + 1, 0);
    // Counts land one slot late, so the running sum turns them into starts: outer_of 0, 0, 2 over
    // three groups gives 0, 2, 2, 3, and group 1 is empty.
    for (std::uint32_t g : layer.outer_of) ++out.offsets[g + 1];
    for (std::uint32_t g = 0; g < layer.group_count(); ++g) out.offsets[g + 1] += out.offsets[g];
    out.inner_failure_offsets = layer.inner_failure_offsets;
    return out;
  }
  // The offsets now; the members' order only when a group is first read.
  out.offsets.assign(static_cast<std::size_t>(layer.group_count()) + 1, 0);
  // These offsets cut the lane in group_order() order, not in the layer's arrival order.
  for (std::uint32_t g : layer.group_of) ++out.offsets[g + 1];
  for (std::uint32_t g = 0; g < layer.group_count(); ++g) out.offsets[g + 1] += out.offsets[g];
  out.members = std::make_shared<const GroupedMembers>(shared, state, std::move(lender));
  return out;
}

}  // namespace rozodudo::query
