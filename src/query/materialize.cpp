#include "query/materialize.hpp"

#include <bit>
#include <cstring>

#include "query/graph/reads.hpp"

namespace rozodudo::query {

class Materializer {
 public:
  Materializer(MaterializedLane& lane, const GraphState& graph) : lane_(lane), graph_(graph) {}

  template <LaneKind K>
  void add(ElementOf<K>&& e) {
    const std::size_t at = lane_.size_++;
    if constexpr (LaneTraits<K>::indexed) {
      lane_.indices_.push_back(flat(e.index));
      add_part<K>(at, std::move(e.part));
    } else {
      add_part<K>(at, std::move(e));
    }
  }

  void reserve(LaneKind kind, std::size_t n) {
    if (is_indexed(kind)) lane_.indices_.reserve(n);
    if (kind == LaneKind::IndexedValue || kind == LaneKind::BareValue) lane_.values_.reserve(n);
    if (kind == LaneKind::IndexedMask || kind == LaneKind::BareMask) lane_.masks_.reserve(n);
  }

 private:
  template <LaneKind K, class T>
  void add_part(std::size_t at, Part<T>&& part) {
    if (part.failed()) {
      if (lane_.failure_of_.empty()) lane_.failure_of_.resize(at, 0);
      lane_.failures_.push_back(part.failure());
      lane_.failure_of_.push_back(static_cast<std::uint32_t>(lane_.failures_.size()));
    } else if (!lane_.failure_of_.empty()) {
      lane_.failure_of_.push_back(0);
    }
    if constexpr (std::is_same_v<T, DynValue>) {
      lane_.values_.push_back(part.failed() ? FlatValue{} : flat(part.value()));
    } else if constexpr (std::is_same_v<T, Mask>) {
      lane_.masks_.push_back(part.failed() ? 0 : part.value());
    }
  }

  std::uint64_t store(std::string_view text) {
    const std::uint64_t offset = lane_.texts_.size();
    lane_.texts_.append(text);
    return offset;
  }

  void identifier(FlatIndex& out, const IdentifierRef& id) {
    if (id.is_int()) {
      out.word = static_cast<std::uint64_t>(id.as_int());
    } else {
      out.text = true;
      out.size = static_cast<std::uint32_t>(id.text().size());
      out.word = store(id.text());
    }
  }

  FlatIndex flat(const DynIndex& index) {
    FlatIndex out;
    out.domain = index.domain();
    switch (index.domain()) {
      case IndexDomain::Node: {
        // Integer keys, the common case, are read straight from their packed word.
        const std::uint32_t address = index.address();
        const KeyChunk* leaf = key_leaves_.leaf(graph_.node_keys, address);
        const Slot slot = slot_of(address);
        ensure(leaf != nullptr && presence_contains(leaf->present, slot), kNodeMustExist);
        const std::uint64_t packed = leaf->packed_keys[presence_rank(leaf->present, slot)];
        if (presence_contains(leaf->holds_string, slot)) identifier(out, key_at(*leaf, slot, packed));
        else out.word = packed;
        break;
      }
      case IndexDomain::Group:
        identifier(out, group_index_at(graph_, index.address()));
        break;
      case IndexDomain::Attribute:
        identifier(out, IdentifierRef::borrowed(index.attribute_name()));
        break;
      case IndexDomain::Edge: {
        const EdgeIndex edge = edge_index_at(graph_, index.address());
        out.word = edge.tag;
        out.size = edge.offset;
        break;
      }
      case IndexDomain::Positional:
        out.word = index.position();
        break;
      case IndexDomain::Bool:
        out.word = index.boolean_value();
        break;
      case IndexDomain::EndpointRole:
        out.word = static_cast<std::uint64_t>(index.endpoint_role());
        break;
      default:
        out.side = true;
        out.word = lane_.side_indices_.size();
        lane_.side_indices_.push_back(resolve_dyn_index_owned(index, graph_));
        break;
    }
    return out;
  }

  FlatValue flat(const DynValue& value) {
    FlatValue out;
    out.role = value.role();
    if (value.role() != ValueRole::Scalar) {
      out.side = true;
      out.word = lane_.side_values_.size();
      lane_.side_values_.push_back(dyn_value_to_owned(value));
      return out;
    }
    const ValueRef scalar = value.as_scalar();
    out.kind = scalar.kind();
    switch (scalar.kind()) {
      case ValueKind::String:
        out.size = static_cast<std::uint32_t>(scalar.text().size());
        out.word = store(scalar.text());
        break;
      case ValueKind::Int:
        out.word = static_cast<std::uint64_t>(scalar.as_int());
        break;
      case ValueKind::Float:
        out.word = std::bit_cast<std::uint64_t>(scalar.as_float());
        break;
      case ValueKind::Bool:
        out.word = scalar.as_bool();
        break;
      case ValueKind::DateTime: {
        const DateTime t = scalar.as_datetime();
        out.word = static_cast<std::uint32_t>(t.days);
        out.size = t.seconds;
        out.word2 = t.nanoseconds;
        break;
      }
      case ValueKind::Duration: {
        const Duration d = scalar.as_duration();
        out.word = static_cast<std::uint64_t>(d.seconds);
        out.word2 = static_cast<std::uint32_t>(d.nanoseconds);
        break;
      }
      case ValueKind::Null:
        break;
    }
    return out;
  }

  MaterializedLane& lane_;
  const GraphState& graph_;
  LeafCache<KeyChunk> key_leaves_;
};

DynIndexOwned MaterializedLane::owned(const FlatIndex& index) const {
  using P = DynIndexOwned::Payload;
  if (index.side) return side_indices_[index.word];
  switch (index.domain) {
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      if (index.text) return DynIndexOwned{index.domain, P(std::in_place_index<1>, Identifier(text(index.word, index.size)))};
      return DynIndexOwned{index.domain, P(std::in_place_index<1>, Identifier(static_cast<std::int64_t>(index.word)))};
    case IndexDomain::Edge:
      return DynIndexOwned{index.domain, P(std::in_place_index<2>, EdgeIndex{index.word, index.size})};
    case IndexDomain::Bool:
      return DynIndexOwned{index.domain, P(std::in_place_index<4>, index.word != 0)};
    case IndexDomain::EndpointRole:
      return DynIndexOwned{index.domain, P(std::in_place_index<5>, static_cast<EndpointRole>(index.word))};
    default:
      return DynIndexOwned{index.domain, P(std::in_place_index<0>, index.word)};
  }
}

DynValueOwned MaterializedLane::owned(const FlatValue& value) const {
  if (value.side) return side_values_[value.word];
  switch (value.kind) {
    case ValueKind::String:
      return DynValueOwned::scalar(Value(text(value.word, value.size)));
    case ValueKind::Int:
      return DynValueOwned::scalar(Value(static_cast<std::int64_t>(value.word)));
    case ValueKind::Float:
      return DynValueOwned::scalar(Value(std::bit_cast<double>(value.word)));
    case ValueKind::Bool:
      return DynValueOwned::scalar(Value(value.word != 0));
    case ValueKind::DateTime:
      return DynValueOwned::scalar(Value(DateTime{static_cast<std::int32_t>(static_cast<std::uint32_t>(value.word)),
                                                  value.size, static_cast<std::uint32_t>(value.word2)}));
    case ValueKind::Duration:
      return DynValueOwned::scalar(
          Value(Duration{static_cast<std::int64_t>(value.word), static_cast<std::int32_t>(value.word2)}));
    case ValueKind::Null:
      break;
  }
  return DynValueOwned::scalar(Value());
}

namespace {

// Flattened: resolution and storage of each element inline into the loop.
template <LaneKind K>
[[gnu::flatten]] void drain_into(LaneStream<ElementOf<K>>& stream, Materializer& into) {
  if (auto hint = stream.size_hint(); hint.upper) into.reserve(K, *hint.upper);
  std::vector<ElementOf<K>> batch(kBatch);
  for (std::size_t n; (n = stream.next_batch(batch.data(), batch.size())) != 0;)
    for (std::size_t i = 0; i < n; ++i) into.template add<K>(std::move(batch[i]));
}

}  // namespace

MaterializedLane materialize_result_lane(DynLane lane, const GraphState& graph) {
  MaterializedLane result;
  result.kind_ = lane.kind();
  result.arity_ = lane.arity();
  Materializer into(result, graph);
  with_lane_kind(lane.kind(), [&]<LaneKind K>() {
    with_arity(lane.arity(), [&]<Arity A>() {
      auto typed = std::move(lane).template unwrap<K, A>();
      if constexpr (is_multiple(A)) {
        drain_into<K>(*typed, into);
      } else if constexpr (A == Arity::Single) {
        if (typed) into.template add<K>(std::move(*typed));
      } else {
        into.template add<K>(std::move(typed));
      }
    });
  });
  return result;
}

}  // namespace rozodudo::query
