#include "query/materialize.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>

#include <tbb/blocked_range.h>

#include "core/loops.hpp"
#include "core/serial_below.hpp"
#include "query/capabilities/text.hpp"
#include "query/element/fresh_cells.hpp"
#include "query/graph/index_keys.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query {

namespace {
// Columns this long are written on the pool.
constexpr std::size_t kPooledFrom = std::size_t{1} << 16;
// Which of its columns a result keeps for a later one when it ends.
constexpr Kept kResultKept = Kept::Middling;
}  // namespace

class Materializer {
 public:
  Materializer(MaterializedLane& lane, const GraphState& graph) : lane_(lane), graph_(graph) {}

  template <LaneKind K>
  void add(ElementOf<K>&& e) {
    LaneBatch one;
    one.push(std::move(e));
    add_batch<K>(one);
  }

  // After the last element.
  void finish() { settle_keys(); }

  // A whole lane at once, into an empty result: the words gathered and the
  // keys read on the pool.
  void add_whole(const WholeTypedLane& whole) {
    const std::size_t n = whole.size;
    lane_.size_ = n;
    lane_.value_form_ = whole.form;
    lane_.index_domain_ = IndexDomain::Node;
    size_fresh(lane_.words_, n, kResultKept);
    size_fresh(lane_.index_ints_, n, kResultKept);
    std::uint64_t* words = lane_.words_.data();
    auto gather = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) words[i] = whole.words[whole.group_of[i]];
    };
    if (whole.node_of) {
      ensure(whole.children == nullptr, "pairs handed out whole in another order");
      add_whole_reordered(whole);
      return;
    }
    for_slices(n, kPooledFrom, gather);
    if (whole.children) {
      lane_.index_form_ = ResultIndexes::IntPairs;
      lane_.index_children_.resize(n);
      settle_pair_keys({whole.nodes, n}, {whole.children, n}, 0);
    } else {
      settle_node_keys({whole.nodes, n}, 0);
    }
  }

  // Nodes handed out in another order than held: words and keys gathered
  // together, the keys read in the order held when not given.
  void add_whole_reordered(const WholeTypedLane& whole) {
    const std::size_t n = whole.size;
    std::vector<std::int64_t> read;
    const std::int64_t* ids = whole.node_ids;
    if (!ids) {
      size_fresh(read, whole.node_count);
      if (read_node_int_keys(graph_, {whole.nodes, whole.node_count}, read.data()) == whole.node_count) ids = read.data();
    }
    std::uint64_t* words = lane_.words_.data();
    std::int64_t* keys = lane_.index_ints_.data();
    if (ids) {
      for_slices(n, kPooledFrom, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
          words[i] = whole.words[whole.group_of[i]];
          keys[i] = ids[whole.node_of[i]];
        }
      });
    } else {
      // A text key among them: the nodes in their new order, read the general way.
      std::vector<std::uint32_t> nodes(n);
      for_slices(n, kPooledFrom, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
          words[i] = whole.words[whole.group_of[i]];
          nodes[i] = whole.nodes[whole.node_of[i]];
        }
      });
      settle_node_keys(nodes, 0);
    }
    keep_column(read);
  }

  // The columns that the result keeps when it ends come from the kept ones
  // too: kept but never taken again, each call's would be a fresh block, cold
  // in the caches, while the cache cycles through its slots.
  void reserve(LaneKind kind, std::size_t n) {
    if (is_indexed(kind)) reserve_fresh(lane_.index_ints_, n);
    if (kind == LaneKind::IndexedValue || kind == LaneKind::BareValue) reserve_fresh(lane_.words_, n);
    if (kind == LaneKind::IndexedMask || kind == LaneKind::BareMask) lane_.masks_.reserve(n);
  }

  // The visible elements of a batch, column by column.
  template <LaneKind K>
  void add_batch(const LaneBatch& batch) {
    const std::uint32_t n = batch.count();
    const std::size_t base = lane_.size_;
    if (!batch.failures.empty() || batch.deferred.any() || !lane_.failure_of_.empty()) {
      lane_.failure_of_.resize(base + n, 0);
      FailureCursor failed(batch.failures);
      // Failures left unmade are kept so, each its shape at the element's index.
      const FailureMaker* maker = batch.deferred.maker;
      // A value beside each one is kept as a Value index of the lane's own,
      // and the failures of a maker beside it by their own shape.
      const FailureMaker::ValuedShape valued =
          maker && !maker->shape() ? maker->valued_shape() : FailureMaker::ValuedShape{};
      const FailureMaker* shaped = valued.shape ? valued.beside : maker;
      const FailureRef shape = shaped ? shaped->shape() : nullptr;
      ensure(!batch.deferred.any() || ((shape || valued.shape) && LaneTraits<K>::indexed),
             "a result batch holds failures left unmade without their shape");
      // An entity beside each one is kept as an index of the lane's own.
      const FailureMaker::ShapeEntities entities = shape ? shaped->shape_entities() : FailureMaker::ShapeEntities{};
      const bool unmade = shape || valued.shape;
      for (std::uint32_t k = 0; k < n && (!batch.failures.empty() || unmade); ++k) {
        const std::uint32_t p = batch.position(k);
        if (const FailureRef* f = failed.at(p)) {
          lane_.failures_.push_back({*f});
        } else if (unmade && batch.deferred.test(p)) {
          if (valued.shape && (!valued.own || ((valued.own[p >> 6] >> (p & 63)) & 1))) {
            lane_.failures_.push_back({valued.shape, true, true, value_index(valued.values[p])});
          } else if (!entities.addresses) {
            lane_.failures_.push_back({shape, true});
          } else if (entities.graph == &graph_) {
            DynIndex entity;
            entity.set_entity(entities.domain, entities.addresses[p]);
            lane_.failures_.push_back({shape, true, true, flat(entity)});
          } else {
            lane_.failures_.push_back({batch.deferred.maker->failure_at(batch, p)});
          }
        } else {
          continue;
        }
        lane_.failure_of_[base + k] = static_cast<std::uint32_t>(lane_.failures_.size());
      }
    }
    if constexpr (LaneTraits<K>::indexed) add_indices(batch);
    if constexpr (std::is_same_v<ValueOf<K>, DynValue>) add_values(batch, base);
    if constexpr (std::is_same_v<ValueOf<K>, Mask>) {
      const std::size_t start = lane_.masks_.size();
      lane_.masks_.resize(start + n);
      std::uint8_t* out = lane_.masks_.data() + start;
      const std::uint8_t* masks = batch.masks.data();
      if (batch.selected()) {
        const std::uint16_t* selection = batch.selection();
        for (std::uint32_t k = 0; k < n; ++k) out[k] = masks[selection[k]] != 0;
      } else {
        for (std::uint32_t k = 0; k < n; ++k) out[k] = masks[k] != 0;
      }
      if (!lane_.failure_of_.empty())
        for (std::uint32_t k = 0; k < n; ++k) out[k] &= !lane_.failed(base + k);
    }
    lane_.size_ += n;
  }

 private:
  // The columns that a result keeps when it ends grow through the kept ones:
  // grown by the heap past a reserve that fell short, each call's last steps
  // would be fresh, cold blocks.
  template <class V>
  static void grow_kept(V& cells, std::size_t n) {
    grow_fresh(cells, n, kResultKept);
  }

  // Reads the keys of the nodes kept for later, in one pass over their leaves.
  // Must run before anything else joins the indices, and at the end.
  void settle_keys() {
    settle_pairs();
    if (pending_.empty()) return;
    std::vector<std::uint32_t> addresses = std::move(pending_);
    pending_.clear();
    settle_node_keys(addresses, pending_at_);
  }

  // The keys of nodes whose places in the index column start at `at`.
  void settle_node_keys(std::span<const std::uint32_t> addresses, std::size_t at) {
    const std::size_t read = read_node_int_keys(graph_, addresses, lane_.index_ints_.data() + at);
    if (read == addresses.size()) return;
    // A text key: it and every later key go the general way, their keys read
    // a piece at a time with their leaves fetched ahead.
    lane_.index_ints_.resize(at + read);
    constexpr std::size_t kPiece = 64;
    std::array<IdentifierRef, kPiece> keys;
    for (std::size_t from = read; from < addresses.size(); from += kPiece) {
      const std::size_t count = std::min(kPiece, addresses.size() - from);
      stored_node_indices_at(graph_, addresses.subspan(from, count), std::span(keys).first(count));
      for (std::size_t i = 0; i < count; ++i) {
        FlatIndex index;
        index.domain = IndexDomain::Node;
        identifier(index, keys[i]);
        push_flat_index(index);
      }
    }
  }

  // A traversal's pairs of nodes, their integer keys read at the end.
  void settle_pairs() {
    if (pending_parents_.empty()) return;
    std::vector<std::uint32_t> parents = std::move(pending_parents_);
    std::vector<std::uint32_t> children = std::move(pending_children_);
    pending_parents_.clear();
    pending_children_.clear();
    settle_pair_keys(parents, children, pairs_at_);
  }

  void settle_pair_keys(std::span<const std::uint32_t> parents, std::span<const std::uint32_t> children,
                        std::size_t at) {
    if (read_parent_keys(parents, lane_.index_ints_.data() + at) &&
        read_node_int_keys(graph_, children, lane_.index_children_.data() + at) == children.size())
      return;
    // A text key: these pairs and every later index go the general way.
    lane_.index_ints_.resize(at);
    lane_.index_children_.resize(at);
    flatten_indices(lane_);
    for (std::size_t i = 0; i < parents.size(); ++i) {
      DynIndex parent, child;
      parent.set_entity(IndexDomain::Node, parents[i]);
      child.set_entity(IndexDomain::Node, children[i]);
      push_flat_index(flat(DynIndex::expanded(std::move(parent), std::move(child))));
    }
  }

  // Whether every parent's key is an integer, all of them then read. Parents
  // come in runs (a node's pairs one after another): each run's key is read
  // once and copied along it, a long list in pieces on the pool.
  bool read_parent_keys(std::span<const std::uint32_t> parents, std::int64_t* out) {
    const std::size_t n = parents.size();
    if (n < kPooledFrom) return read_runs(parents, out);
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    std::atomic<bool> ints = true;
    loops::parallel_pieces((n + kPiece - 1) / kPiece, [&](std::size_t p) {
      const std::size_t from = p * kPiece;
      if (!read_runs(parents.subspan(from, std::min(kPiece, n - from)), out + from)) ints = false;
    });
    return ints;
  }

  bool read_runs(std::span<const std::uint32_t> parents, std::int64_t* out) const {
    const std::size_t n = parents.size();
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> firsts;
    for (std::size_t i = 0; i < n; ++i)
      if (i == 0 || parents[i] != parents[i - 1]) {
        starts.push_back(static_cast<std::uint32_t>(i));
        firsts.push_back(parents[i]);
      }
    if (starts.size() * 2 > n) return read_node_int_keys(graph_, parents, out) == n;
    TypedColumn<std::int64_t> keys(starts.size());
    if (read_node_int_keys(graph_, firsts, keys.data()) != firsts.size()) return false;
    starts.push_back(static_cast<std::uint32_t>(n));
    for (std::size_t r = 0; r + 1 < starts.size(); ++r) std::fill(out + starts[r], out + starts[r + 1], keys[r]);
    return true;
  }

  void add_indices(const LaneBatch& batch) {
    const std::uint32_t n = batch.count();
    const IndexColumn& index = batch.index;
    const bool node_ints_kept = index.addressed() && index.domain() == IndexDomain::Node &&
                                lane_.index_form_ == ResultIndexes::Ints &&
                                (lane_.index_ints_.empty() || lane_.index_domain_ == IndexDomain::Node);
    const bool pairs_kept = index.paired() && index.domain() == IndexDomain::Node &&
                            index.child_domain() == IndexDomain::Node &&
                            (lane_.index_form_ == ResultIndexes::IntPairs ||
                             (lane_.index_form_ == ResultIndexes::Ints && lane_.index_ints_.empty()));
    if (!node_ints_kept && !pairs_kept) settle_keys();
    std::uint32_t from = 0;
    if (pairs_kept) {
      // A traversal's pairs of integer keys: two columns, no pair boxed, the
      // keys read together at the end, leaf by leaf.
      const std::size_t start = lane_.index_ints_.size();
      if (pending_parents_.empty()) pairs_at_ = start;
      grow_kept(lane_.index_ints_, start + n);
      lane_.index_ints_.resize(start + n);
      lane_.index_children_.resize(start + n);
      lane_.index_form_ = ResultIndexes::IntPairs;
      lane_.index_domain_ = IndexDomain::Node;
      const std::uint32_t* parents = index.addresses();
      const std::uint32_t* children = index.children();
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t p = batch.position(k);
        pending_parents_.push_back(parents[p]);
        pending_children_.push_back(children[p]);
      }
      return;
    }
    if (lane_.index_form_ == ResultIndexes::IntPairs) flatten_indices(lane_);
    if (node_ints_kept) {
      // Integer keys, the common case, straight from the key leaves' packed
      // words: a batch within one leaf at once, scattered ones kept to be read
      // together, leaf by leaf.
      lane_.index_domain_ = IndexDomain::Node;
      const std::size_t start = lane_.index_ints_.size();
      grow_kept(lane_.index_ints_, start + n);
      lane_.index_ints_.resize(start + n);
      if (pending_.empty() && (n == 0 || ids_of_one_leaf(batch, lane_.index_ints_.data() + start))) return;
      if (pending_.empty()) pending_at_ = start;
      const std::uint32_t* addresses = index.addresses();
      if (batch.selected()) {
        for (std::uint32_t k = 0; k < n; ++k) pending_.push_back(addresses[batch.position(k)]);
      } else {
        pending_.insert(pending_.end(), addresses, addresses + n);
      }
      return;
    }
    if (index.addressed() && index.domain() == IndexDomain::Edge) return add_edge_indices(batch);
    for (; from < n; ++from) push_flat_index(flat(index.get(batch.position(from))));
  }

  // Edge addresses as their indices, the epoch of a run of them found once:
  // an edge's index is its epoch's tag and its offset in the epoch. A lane's
  // edges were read from the state it was evaluated on, so each is present
  // there and its epoch alone names it.
  void add_edge_indices(const LaneBatch& batch) {
    const std::uint32_t n = batch.count();
    const std::uint32_t* addresses = batch.index.addresses();
    const EdgeEpoch* epoch = nullptr;
    auto edge = [&](std::uint32_t a) {
      if (!epoch || a < epoch->first_address.value || a - epoch->first_address.value >= epoch->edge_count)
        epoch = graph_.edge_epochs.last_starting_at_or_before(a);
      ensure(epoch != nullptr && a - epoch->first_address.value < epoch->edge_count,
             "a result's edge is in the state it was evaluated on");
      return FlatIndex{IndexDomain::Edge, false, false, a - epoch->first_address.value, epoch->tag};
    };
    if (n == 0) return;
    push_flat_index(edge(addresses[batch.position(0)]));
    const std::size_t at = lane_.indices_.size();
    lane_.indices_.resize(at + n - 1);
    FlatIndex* out = lane_.indices_.data() + at;
    for (std::uint32_t k = 1; k < n; ++k) out[k - 1] = edge(addresses[batch.position(k)]);
  }

  friend class ResultRuns;

  // The batch's integer keys when its addresses lie in one full key leaf
  // without text keys (a dense record): a gather of packed words.
  bool ids_of_one_leaf(const LaneBatch& batch, std::int64_t* out) {
    const std::uint32_t n = batch.count();
    const std::uint32_t* addresses = batch.index.addresses();
    const std::uint32_t chunk = chunk_number_of(addresses[batch.position(0)]);
    std::uint32_t other = 0;
    for (std::uint32_t k = 0; k < n; ++k) other |= chunk_number_of(addresses[batch.position(k)]) ^ chunk;
    if (other != 0) return false;
    const KeyChunk* leaf = chunk == ahead_chunk_ ? ahead_ : graph_.node_keys.chunk_at(chunk);
    if (!leaf || presence_count(leaf->present) != 256 || !presence_is_empty(leaf->holds_string)) return false;
    // The next leaf's keys are fetched while these are gathered: leaves are
    // separate blocks, which the hardware does not fetch ahead by itself.
    ahead_chunk_ = chunk + 1;
    ahead_ = graph_.node_keys.chunk_at(chunk + 1);
    if (const KeyChunk* next = ahead_) {
      const char* bytes = reinterpret_cast<const char*>(next->packed_keys.data());
      const std::size_t size = next->packed_keys.size() * sizeof(std::uint64_t);
      for (std::size_t at = 0; at < size; at += 64) __builtin_prefetch(bytes + at);
    }
    const std::uint64_t* keys = leaf->packed_keys.data();
    if (batch.selected()) {
      const std::uint16_t* selection = batch.selection();
      for (std::uint32_t k = 0; k < n; ++k) out[k] = static_cast<std::int64_t>(keys[slot_of(addresses[selection[k]])]);
    } else {
      for (std::uint32_t k = 0; k < n; ++k) out[k] = static_cast<std::int64_t>(keys[slot_of(addresses[k])]);
    }
    return true;
  }

  void push_int_index(IndexDomain domain, std::int64_t id) {
    settle_keys();
    if (lane_.index_form_ == ResultIndexes::Ints) {
      if (lane_.index_ints_.empty()) lane_.index_domain_ = domain;
      if (lane_.index_domain_ == domain) {
        grow_kept(lane_.index_ints_, lane_.index_ints_.size() + 1);
        lane_.index_ints_.push_back(id);
        return;
      }
    }
    push_flat_index(FlatIndex{domain, false, false, 0, static_cast<std::uint64_t>(id)});
  }

  void push_flat_index(const FlatIndex& index) {
    settle_keys();
    if (lane_.index_form_ == ResultIndexes::IntPairs) flatten_indices(lane_);
    if (lane_.index_form_ == ResultIndexes::Ints) {
      const bool identifier = (index.domain == IndexDomain::Node || index.domain == IndexDomain::Group ||
                               index.domain == IndexDomain::Attribute) && !index.text && !index.side;
      if (identifier && (lane_.index_ints_.empty() || lane_.index_domain_ == index.domain)) {
        lane_.index_domain_ = index.domain;
        grow_kept(lane_.index_ints_, lane_.index_ints_.size() + 1);
        lane_.index_ints_.push_back(static_cast<std::int64_t>(index.word));
        return;
      }
      // Another form joins: every index so far becomes flat.
      lane_.indices_.reserve(lane_.index_ints_.capacity());
      for (std::int64_t id : lane_.index_ints_)
        lane_.indices_.push_back(FlatIndex{lane_.index_domain_, false, false, 0, static_cast<std::uint64_t>(id)});
      lane_.index_ints_ = {};
      lane_.index_form_ = ResultIndexes::Flat;
    }
    lane_.indices_.push_back(index);
  }

  static ResultValues result_form(ColumnType type) {
    switch (type) {
      case ColumnType::Int:
        return ResultValues::Int;
      case ColumnType::Float:
        return ResultValues::Float;
      case ColumnType::Bool:
        return ResultValues::Bool;
      case ColumnType::String:
        return ResultValues::String;
      default:
        return ResultValues::Flat;
    }
  }

  void push_word(std::uint64_t word, bool null) {
    grow_kept(lane_.words_, lane_.words_.size() + 1);
    lane_.words_.push_back(word);
    if (lane_.value_form_ == ResultValues::String) lane_.sizes_.push_back(0);
    if (null) {
      if (lane_.nulls_.empty()) lane_.nulls_.resize(lane_.words_.size() - 1, 0);
      lane_.nulls_.push_back(1);
    } else if (!lane_.nulls_.empty()) {
      lane_.nulls_.push_back(0);
    }
  }

  void add_values(const LaneBatch& batch, std::size_t base) {
    const std::uint32_t n = batch.count();
    const ValueColumn& values = batch.values;
    ResultValues form = result_form(values.type());
    // A batch of Nulls or failures only fits any typed column already begun.
    if (values.type() == ColumnType::Null && lane_.value_form_ != ResultValues::Empty) form = lane_.value_form_;
    if (form != ResultValues::Flat && (lane_.value_form_ == ResultValues::Empty || lane_.value_form_ == form)) {
      lane_.value_form_ = form;
      if (values.type() == ColumnType::Null) {
        for (std::uint32_t k = 0; k < n; ++k) push_word(0, !lane_.failed(base + k));
        return;
      }
      with_typed_column(values.type(), [&]<ColumnType T>() {
        if constexpr (T == ColumnType::Int || T == ColumnType::Float || T == ColumnType::Bool || T == ColumnType::String) {
          const CellOf<T>* cells = values.cells<T>();
          if constexpr (T == ColumnType::Int) {
            if (!batch.selected() && !values.validity() && lane_.nulls_.empty()) {
              grow_kept(lane_.words_, lane_.words_.size() + n);
              lane_.words_.insert(lane_.words_.end(), cells, cells + n);
              return;
            }
          }
          if constexpr (T == ColumnType::String) {
            if (!values.validity() && lane_.nulls_.empty()) {
              add_texts(batch, cells, n);
              return;
            }
          }
          for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint32_t p = batch.position(k);
            const bool null = !values.valid(p) && !lane_.failed(base + k);
            if constexpr (T == ColumnType::String) {
              const std::string_view text = null ? std::string_view() : cells[p];
              push_word(store(text), null);
              lane_.sizes_.back() = static_cast<std::uint32_t>(text.size());
            } else if constexpr (T == ColumnType::Float) {
              push_word(std::bit_cast<std::uint64_t>(cells[p]), null);
            } else {
              push_word(static_cast<std::uint64_t>(cells[p]), null);
            }
          }
        }
      });
      return;
    }
    to_flat_values();
    if (add_index_keys(batch, base)) return;
    for (std::uint32_t k = 0; k < n; ++k)
      lane_.values_.push_back(lane_.failed(base + k) ? FlatValue{} : flat(values.get(batch.position(k))));
  }

  // Index values of nodes or groups held as addresses or texts, kept inline as
  // their keys: the keys of the batch read as one column, never resolved and
  // boxed one by one. False, nothing added, where the keys are not of one kind
  // or an address has no entity: the general way answers those.
  bool add_index_keys(const LaneBatch& batch, std::size_t base) {
    const ValueColumn& values = batch.values;
    const IndexDomain domain = values.reference_domain();
    if (domain != IndexDomain::Node && domain != IndexDomain::Group) return false;
    const bool texts = values.index_texts();
    if (!texts && (!values.index_references() || values.index_pairs() || !values.reference_graph())) return false;
    const std::uint32_t n = batch.count();
    std::uint32_t m = 0;
    if (!texts) {
      // The addresses of the elements that did not fail, in order.
      const std::uint32_t* addresses = values.reference_addresses();
      for (std::uint32_t k = 0; k < n; ++k)
        if (!lane_.failed(base + k)) key_addresses_[m++] = addresses[batch.position(k)];
      if (m != 0 && !keys_as_cells(domain, key_addresses_.data(), m, *values.reference_graph(), keys_)) return false;
    }
    const bool ints = !texts && m != 0 && keys_.type() == ColumnType::Int;
    const std::int64_t* int_keys = ints ? keys_.cells<ColumnType::Int>() : nullptr;
    const std::string_view* text_keys =
        texts ? values.index_text_cells() : m != 0 && !ints ? keys_.cells<ColumnType::String>() : nullptr;
    const std::size_t at = lane_.values_.size();
    lane_.values_.resize(at + n);
    FlatValue* out = lane_.values_.data() + at;
    std::uint32_t j = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (lane_.failed(base + k)) continue;
      FlatValue& value = out[k];
      value.role = ValueRole::Index;
      value.domain = domain;
      if (ints) {
        value.kind = ValueKind::Int;
        value.word = static_cast<std::uint64_t>(int_keys[j++]);
      } else {
        const std::string_view text = text_keys[texts ? batch.position(k) : j++];
        value.kind = ValueKind::String;
        value.size = static_cast<std::uint32_t>(text.size());
        value.word = store(text);
      }
    }
    return true;
  }

  // A batch of texts without Nulls: their bytes copied into room made once
  // for the batch, their words and sizes written in place.
  void add_texts(const LaneBatch& batch, const std::string_view* cells, std::uint32_t n) {
    std::size_t total = 0;
    for (std::uint32_t k = 0; k < n; ++k) total += cells[batch.position(k)].size();
    std::uint64_t offset = lane_.texts_.size();
    lane_.texts_.resize(offset + total);
    char* bytes = lane_.texts_.data() + offset;
    const std::size_t at = lane_.words_.size();
    grow_kept(lane_.words_, at + n);
    lane_.words_.resize(at + n);
    lane_.sizes_.resize(at + n);
    std::uint64_t* words = lane_.words_.data() + at;
    std::uint32_t* sizes = lane_.sizes_.data() + at;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::string_view text = cells[batch.position(k)];
      text_copy(bytes, text);
      bytes += text.size();
      words[k] = offset;
      sizes[k] = static_cast<std::uint32_t>(text.size());
      offset += text.size();
    }
  }

  // Typed values so far become flat values.
  void to_flat_values() {
    if (lane_.value_form_ == ResultValues::Flat) return;
    lane_.values_.reserve(lane_.words_.capacity());
    for (std::size_t i = 0; i < lane_.words_.size(); ++i) lane_.values_.push_back(lane_.flat_value(i));
    lane_.value_form_ = ResultValues::Flat;
    lane_.words_ = {};
    lane_.sizes_ = {};
    lane_.nulls_ = {};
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

  // A value as an index of the Value domain: an Int or a Float inline (its
  // kind in `size`), any other in the side list.
  FlatIndex value_index(const Value& value) {
    FlatIndex out;
    out.domain = IndexDomain::Value;
    if (value.kind() == ValueKind::Int || value.kind() == ValueKind::Float) {
      out.size = static_cast<std::uint32_t>(value.kind());
      out.word = value.kind() == ValueKind::Int ? static_cast<std::uint64_t>(value.as_int())
                                                 : std::bit_cast<std::uint64_t>(value.as_float());
      return out;
    }
    out.side = true;
    out.word = lane_.side_indices_.size();
    lane_.side_indices_.push_back(DynIndexOwned{IndexDomain::Value, DynIndexOwned::Payload(std::in_place_index<3>, value)});
    return out;
  }

  FlatIndex flat(const DynIndex& index) {
    FlatIndex out;
    out.domain = index.domain();
    switch (index.domain()) {
      case IndexDomain::Node:
        identifier(out, node_key_at(graph_, index.address()));
        break;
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
    if (value.role() == ValueRole::Index) {
      // A node's or group's index value: its key inline.
      const DynIndexView& index = value.as_index();
      if ((index.domain == IndexDomain::Node || index.domain == IndexDomain::Group) && index.payload.index() == 1) {
        const IdentifierRef& key = index.identifier();
        out.domain = index.domain;
        if (key.is_int()) {
          out.kind = ValueKind::Int;
          out.word = static_cast<std::uint64_t>(key.as_int());
        } else {
          out.kind = ValueKind::String;
          out.size = static_cast<std::uint32_t>(key.text().size());
          out.word = store(key.text());
        }
        return out;
      }
    }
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
  std::vector<std::uint32_t> pending_;  // nodes whose keys are still to be read
  std::vector<std::uint32_t> pending_parents_, pending_children_;  // pairs whose keys are still to be read
  std::size_t pairs_at_ = 0;                                       // the index of the first of them
  std::size_t pending_at_ = 0;          // the index of the first of them
  std::uint32_t ahead_chunk_ = ~std::uint32_t{0};  // the key leaf fetched ahead
  const KeyChunk* ahead_ = nullptr;
  std::array<std::uint32_t, kBatch> key_addresses_;  // of `add_index_keys`
  ValueColumn keys_;
};

namespace {
DynIndexOwned node_pair(std::int64_t parent, std::int64_t child) {
  using P = DynIndexOwned::Payload;
  ResolvedPair<Identifier, Value> pair{DynIndexOwned{IndexDomain::Node, P(std::in_place_index<1>, Identifier(parent))},
                                       DynIndexOwned{IndexDomain::Node, P(std::in_place_index<1>, Identifier(child))}};
  return DynIndexOwned{IndexDomain::Expanded, P(std::in_place_index<7>, std::move(pair))};
}
}  // namespace

void MaterializedLane::write_failure_text(std::size_t i, std::string& out) const {
  const ResultFailure& f = kept_failure(i);
  if (!f.unmade) return f.failure->write_text(out);
  const DynIndexOwned element = index(i);
  if (!f.entity) return query::write_failure_text(out, f.failure->operation(), &element, f.failure->cause());
  const DynIndexOwned entity = owned(f.entity_index);
  query::write_failure_text(out, f.failure->operation(), &element, f.failure->cause(), &entity);
}

DynIndexOwned MaterializedLane::index(std::size_t i) const {
  if (index_form_ == ResultIndexes::IntPairs) return node_pair(index_ints_[i], index_children_[i]);
  return owned(flat_index(i));
}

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
    case IndexDomain::Value:
      // Inline only an Int or a Float, beside a failure.
      if (static_cast<ValueKind>(index.size) == ValueKind::Int)
        return DynIndexOwned{index.domain, P(std::in_place_index<3>, Value(static_cast<std::int64_t>(index.word)))};
      return DynIndexOwned{index.domain, P(std::in_place_index<3>, Value(std::bit_cast<double>(index.word)))};
    default:
      return DynIndexOwned{index.domain, P(std::in_place_index<0>, index.word)};
  }
}

FlatValue MaterializedLane::flat_value(std::size_t i) const {
  if (value_form_ == ResultValues::Flat) return values_[i];
  if (value_null(i)) return FlatValue{};
  constexpr ValueKind kKinds[] = {ValueKind::Null, ValueKind::Int, ValueKind::Float, ValueKind::Bool, ValueKind::String};
  FlatValue out;
  out.kind = kKinds[static_cast<int>(value_form_)];
  out.word = words_[i];
  if (value_form_ == ResultValues::String) out.size = sizes_[i];
  return out;
}

DynValueOwned MaterializedLane::owned(const FlatValue& value) const {
  if (value.side) return side_values_[value.word];
  if (value.role == ValueRole::Index) {
    using P = DynIndexOwned::Payload;
    Identifier key = value.kind == ValueKind::Int ? Identifier(static_cast<std::int64_t>(value.word))
                                                  : Identifier(text(value.word, value.size));
    return DynValueOwned::index(DynIndexOwned{value.domain, P(std::in_place_index<1>, std::move(key))});
  }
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

template <LaneKind K>
void drain_into(LaneStream<ElementOf<K>>& stream, Materializer& into) {
  if constexpr (K == LaneKind::IndexedValue)
    if (auto* source = dynamic_cast<WholeTypedSource*>(&stream))
      if (source->give_whole([&](const WholeTypedLane& whole) { into.add_whole(whole); })) return;
  if (auto hint = stream.size_hint(); hint.upper) into.reserve(K, *hint.upper);
  if (auto* kept = dynamic_cast<KeptBatchSource*>(&stream))
    if (kept->read_kept([&](const LaneBatch& batch) { into.template add_batch<K>(batch); })) return;
  LaneBatch batch;
  // Failures are made only when read, where the lane can leave them unmade.
  const bool defer = LaneTraits<K>::indexed && stream.defer_failures(false);
  while (stream.next_batch(batch, kBatch)) {
    if (defer && batch.deferred.any() && !batch.deferred.maker->shape() && !batch.deferred.maker->valued_shape().shape)
      batch.settle_deferred();
    into.template add_batch<K>(batch);
  }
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
  into.finish();
  return result;
}

ResultRuns::ResultRuns(LaneKind kind, Arity arity, const std::vector<std::size_t>& rooms)
    : starts_(rooms.size() + 1, 0), written_(rooms.size(), 0), rests_(rooms.size()) {
  for (std::size_t m = 0; m < rooms.size(); ++m) starts_[m + 1] = starts_[m] + rooms[m];
  whole_.kind_ = kind;
  whole_.arity_ = arity;
  whole_.index_form_ = ResultIndexes::Ints;
  whole_.index_domain_ = IndexDomain::Node;
  // Sized, not written: each run writes its own part.
  whole_.index_ints_.resize(starts_.back());
  whole_.masks_.resize(starts_.back());
}

void ResultRuns::write(std::size_t m, DynLane lane, const GraphState& graph) {
  ensure(lane.kind() == LaneKind::IndexedMask && is_multiple(lane.arity()),
         "result runs were opened for a lane that is not many masks");
  MaterializedLane keys;
  Materializer reader(keys, graph);
  const std::size_t start = starts_[m], room = starts_[m + 1] - start;
  std::int64_t* ids = whole_.index_ints_.data() + start;
  std::uint8_t* masks = whole_.masks_.data() + start;
  std::size_t& written = written_[m];
  auto drain = [&]<Arity A>() {
    auto stream = std::move(lane).template unwrap<LaneKind::IndexedMask, A>();
    LaneBatch batch;
    while (stream->next_batch(batch, kBatch)) {
      const std::uint32_t n = batch.count();
      if (n == 0) continue;
      if (!batch.failures.empty() || written + n > room || !batch.index.addressed() ||
          batch.index.domain() != IndexDomain::Node || !reader.ids_of_one_leaf(batch, ids + written)) {
        // This batch and the rest go the general way.
        MaterializedLane& rest = rests_[m];
        rest.kind_ = whole_.kind_;
        rest.arity_ = whole_.arity_;
        Materializer into(rest, graph);
        do into.add_batch<LaneKind::IndexedMask>(batch);
        while (stream->next_batch(batch, kBatch));
        into.finish();
        // Integer node keys after all (a leaf not full, keys read at the end):
        // into the run too.
        if (rest.index_form_ == ResultIndexes::Ints && rest.index_domain_ == IndexDomain::Node &&
            rest.failure_of_.empty() && rest.indices_.empty() && rest.index_ints_.size() == rest.size_ &&
            rest.masks_.size() == rest.size_ && written + rest.size_ <= room) {
          std::memcpy(ids + written, rest.index_ints_.data(), rest.size_ * sizeof(std::int64_t));
          std::memcpy(masks + written, rest.masks_.data(), rest.size_);
          written += rest.size_;
          rest = MaterializedLane{};
        }
        return;
      }
      const std::uint8_t* in = batch.masks.data();
      std::uint8_t* out = masks + written;
      if (batch.selected()) {
        const std::uint16_t* selection = batch.selection();
        for (std::uint32_t k = 0; k < n; ++k) out[k] = in[selection[k]] != 0;
      } else {
        for (std::uint32_t k = 0; k < n; ++k) out[k] = in[k] != 0;
      }
      written += n;
    }
  };
  if (lane.arity() == Arity::Ordered) drain.template operator()<Arity::Ordered>();
  else drain.template operator()<Arity::Unordered>();
}

MaterializedLane ResultRuns::finish() && {
  bool apart = false;
  for (const MaterializedLane& rest : rests_) apart = apart || rest.size() != 0;
  if (!apart) {
    // Runs that fell short of their room move down to close the gaps.
    std::size_t at = 0;
    for (std::size_t m = 0; m < written_.size(); ++m) {
      const std::size_t from = starts_[m], n = written_[m];
      if (at != from && n != 0) {
        std::memmove(whole_.index_ints_.data() + at, whole_.index_ints_.data() + from, n * sizeof(std::int64_t));
        std::memmove(whole_.masks_.data() + at, whole_.masks_.data() + from, n);
      }
      at += n;
    }
    whole_.index_ints_.resize(at);
    whole_.masks_.resize(at);
    whole_.size_ = at;
    return std::move(whole_);
  }
  // Some piece was not plain to its end: each run's written elements become a
  // part, followed by what its piece left apart.
  std::vector<MaterializedLane> parts(written_.size());
  for (std::size_t m = 0; m < written_.size(); ++m) {
    MaterializedLane& part = parts[m];
    part.kind_ = whole_.kind_;
    part.arity_ = whole_.arity_;
    part.index_form_ = ResultIndexes::Ints;
    part.index_domain_ = IndexDomain::Node;
    const std::size_t start = starts_[m], n = written_[m];
    part.index_ints_.assign(whole_.index_ints_.begin() + start, whole_.index_ints_.begin() + start + n);
    part.masks_.assign(whole_.masks_.begin() + start, whole_.masks_.begin() + start + n);
    part.size_ = n;
    if (rests_[m].size() != 0) (void)append_materialized(part, std::move(rests_[m]));
  }
  return join_materialized(std::move(parts));
}

namespace {

template <class V>
void append_vector(V& into, V&& more) {
  if (into.empty()) {
    into = std::move(more);
    return;
  }
  // Grown, then moved into: g++ 14 reads a range insert at the end as a copy
  // into a region of no size (-Wstringop-overflow).
  const std::size_t old = into.size();
  into.resize(old + more.size());
  std::move(more.begin(), more.end(), into.begin() + static_cast<std::ptrdiff_t>(old));
}

// A per-element column that one side keeps only when it holds something
// (nulls, failure positions): the other side's elements take `zero`.
template <class T>
void append_sparse(std::vector<T>& into, std::size_t into_size, std::vector<T>&& more, std::size_t more_size) {
  if (into.empty() && more.empty()) return;
  if (into.empty()) into.assign(into_size, T{});
  if (more.empty()) into.resize(into_size + more_size, T{});
  else into.insert(into.end(), more.begin(), more.end());
}

}  // namespace

void flatten_indices(MaterializedLane& lane) {
  if (lane.index_form_ == ResultIndexes::Flat) return;
  lane.indices_.reserve(lane.index_ints_.size());
  if (lane.index_form_ == ResultIndexes::IntPairs) {
    for (std::size_t i = 0; i < lane.index_ints_.size(); ++i) {
      lane.indices_.push_back(FlatIndex{IndexDomain::Expanded, false, true, 0, lane.side_indices_.size()});
      lane.side_indices_.push_back(node_pair(lane.index_ints_[i], lane.index_children_[i]));
    }
    lane.index_ints_ = {};
    lane.index_children_ = {};
    lane.index_form_ = ResultIndexes::Flat;
    return;
  }
  for (std::int64_t id : lane.index_ints_)
    lane.indices_.push_back(FlatIndex{lane.index_domain_, false, false, 0, static_cast<std::uint64_t>(id)});
  lane.index_ints_ = {};
  lane.index_form_ = ResultIndexes::Flat;
}

void flatten_values(MaterializedLane& lane) {
  if (lane.value_form_ == ResultValues::Flat || lane.value_form_ == ResultValues::Empty) {
    lane.value_form_ = ResultValues::Flat;
    return;
  }
  lane.values_.reserve(lane.words_.size());
  for (std::size_t i = 0; i < lane.words_.size(); ++i) lane.values_.push_back(lane.flat_value(i));
  lane.value_form_ = ResultValues::Flat;
  lane.words_ = {};
  lane.sizes_ = {};
  lane.nulls_ = {};
}

bool append_materialized(MaterializedLane& into, MaterializedLane&& more) {
  if (more.size_ == 0) return true;
  if (into.size_ == 0) {
    const LaneKind kind = into.kind_;
    const Arity arity = into.arity_;
    into = std::move(more);
    into.kind_ = kind;
    into.arity_ = arity;
    return true;
  }
  // Forms that differ meet as flat, as one lane turns flat when another form joins.
  if (is_indexed(into.kind_) && (into.index_form_ != more.index_form_ || into.index_domain_ != more.index_domain_)) {
    flatten_indices(into);
    flatten_indices(more);
  }
  if (into.value_form_ != more.value_form_) {
    flatten_values(into);
    flatten_values(more);
  }
  const std::uint64_t text_base = into.texts_.size();
  const std::uint64_t side_index_base = into.side_indices_.size();
  const std::uint64_t side_value_base = into.side_values_.size();
  const std::uint32_t failure_base = static_cast<std::uint32_t>(into.failures_.size());
  for (FlatIndex& index : more.indices_) {
    if (index.side) index.word += side_index_base;
    else if (index.text) index.word += text_base;
  }
  if (into.value_form_ == ResultValues::String)
    for (std::uint64_t& word : more.words_) word += text_base;
  for (FlatValue& value : more.values_) {
    if (value.side) value.word += side_value_base;
    else if (value.kind == ValueKind::String) value.word += text_base;
  }
  for (std::uint32_t& at : more.failure_of_)
    if (at != 0) at += failure_base;
  for (ResultFailure& f : more.failures_) {
    if (!f.entity) continue;
    if (f.entity_index.side) f.entity_index.word += side_index_base;
    else if (f.entity_index.text) f.entity_index.word += text_base;
  }
  append_vector(into.index_ints_, std::move(more.index_ints_));
  append_vector(into.index_children_, std::move(more.index_children_));
  append_vector(into.indices_, std::move(more.indices_));
  append_vector(into.words_, std::move(more.words_));
  append_vector(into.sizes_, std::move(more.sizes_));
  append_sparse(into.nulls_, into.size_, std::move(more.nulls_), more.size_);
  append_vector(into.values_, std::move(more.values_));
  append_vector(into.masks_, std::move(more.masks_));
  append_sparse(into.failure_of_, into.size_, std::move(more.failure_of_), more.size_);
  append_vector(into.failures_, std::move(more.failures_));
  into.texts_ += more.texts_;
  append_vector(into.side_indices_, std::move(more.side_indices_));
  append_vector(into.side_values_, std::move(more.side_values_));
  into.size_ += more.size_;
  return true;
}

namespace {

template <class V>
void place(V& into, const V& part, std::size_t at) {
  if (!part.empty()) std::memcpy(into.data() + at, part.data(), part.size() * sizeof(part[0]));
}

}  // namespace

MaterializedLane join_materialized(std::vector<MaterializedLane>&& parts) {
  if (parts.empty()) return MaterializedLane{};
  // Parts of typed columns only (no failures, Nulls, flat or side entries;
  // texts only as a String value column's), every one that holds elements of
  // the same forms as the first.
  auto typed_alike = [&] {
    const MaterializedLane* first = nullptr;
    for (const MaterializedLane& part : parts) {
      if (part.size() == 0) continue;
      const bool texts = part.value_form_ == ResultValues::String;
      if (!part.failure_of_.empty() || !part.failures_.empty() || !part.nulls_.empty() ||
          (!texts && (!part.texts_.empty() || !part.sizes_.empty())) || !part.side_indices_.empty() ||
          !part.side_values_.empty() || !part.indices_.empty() || !part.values_.empty() ||
          part.index_form_ == ResultIndexes::Flat || part.value_form_ == ResultValues::Flat)
        return false;
      if (!first) {
        first = &part;
        continue;
      }
      if (part.index_form_ != first->index_form_ || part.index_domain_ != first->index_domain_ ||
          part.value_form_ != first->value_form_ || part.index_ints_.empty() != first->index_ints_.empty() ||
          part.index_children_.empty() != first->index_children_.empty() ||
          part.words_.empty() != first->words_.empty() || part.masks_.empty() != first->masks_.empty())
        return false;
    }
    return true;
  };
  MaterializedLane whole;
  if (!typed_alike()) {
    whole = std::move(parts[0]);
    // Room for every part at once: growing a long column part by part copies
    // it again and again.
    auto room = [&](auto& column, auto of) {
      std::size_t total = column.size();
      for (std::size_t m = 1; m < parts.size(); ++m) total += (parts[m].*of).size();
      column.reserve(total);
    };
    room(whole.index_ints_, &MaterializedLane::index_ints_);
    room(whole.words_, &MaterializedLane::words_);
    room(whole.sizes_, &MaterializedLane::sizes_);
    room(whole.masks_, &MaterializedLane::masks_);
    room(whole.texts_, &MaterializedLane::texts_);
    for (std::size_t m = 1; m < parts.size(); ++m) append_materialized(whole, std::move(parts[m]));
    return whole;
  }
  // Where each part's elements and texts begin in the whole.
  std::vector<std::size_t> starts(parts.size() + 1, 0), text_starts(parts.size() + 1, 0);
  const MaterializedLane* shape = &parts[0];
  for (std::size_t m = 0; m < parts.size(); ++m) {
    starts[m + 1] = starts[m] + parts[m].size();
    text_starts[m + 1] = text_starts[m] + parts[m].texts_.size();
    if (shape->size() == 0 && parts[m].size() != 0) shape = &parts[m];
  }
  const bool texts = shape->value_form_ == ResultValues::String;
  const std::size_t total = starts.back();
  whole.kind_ = parts[0].kind_;
  whole.arity_ = parts[0].arity_;
  whole.index_form_ = shape->index_form_;
  whole.index_domain_ = shape->index_domain_;
  whole.value_form_ = shape->value_form_;
  whole.size_ = total;
  if (!shape->index_ints_.empty()) whole.index_ints_.resize(total);
  if (!shape->index_children_.empty()) whole.index_children_.resize(total);
  if (!shape->words_.empty()) whole.words_.resize(total);
  if (!shape->masks_.empty()) whole.masks_.resize(total);
  if (texts) {
    whole.sizes_.resize(total);
    whole.texts_.resize(text_starts.back());
  }
  auto copy = [&](std::size_t m) {
    const MaterializedLane& part = parts[m];
    place(whole.index_ints_, part.index_ints_, starts[m]);
    place(whole.index_children_, part.index_children_, starts[m]);
    place(whole.masks_, part.masks_, starts[m]);
    if (!texts) {
      place(whole.words_, part.words_, starts[m]);
      return;
    }
    // A text's word is its offset in the texts, which move by the parts before.
    std::uint64_t* words = whole.words_.data() + starts[m];
    for (std::size_t i = 0; i < part.words_.size(); ++i) words[i] = part.words_[i] + text_starts[m];
    place(whole.sizes_, part.sizes_, starts[m]);
    if (!part.texts_.empty()) std::memcpy(whole.texts_.data() + text_starts[m], part.texts_.data(), part.texts_.size());
  };
  if (total < (std::size_t{1} << 16)) {
    for (std::size_t m = 0; m < parts.size(); ++m) copy(m);
  } else {
    loops::parallel_pieces(parts.size(), copy);
  }
  return whole;
}

MaterializedLane::~MaterializedLane() {
  keep(words_, kResultKept);
  keep(index_ints_, kResultKept);
}

}  // namespace rozodudo::query
