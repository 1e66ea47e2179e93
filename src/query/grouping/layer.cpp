#include "query/grouping/layer.hpp"

#include <atomic>
#include <bit>
#include <limits>
#include <utility>

#include "core/hash_table.hpp"
#include <tbb/blocked_range.h>

#include "core/loops.hpp"
#include "core/serial_below.hpp"
#include "query/capabilities/values.hpp"
#include "query/dynamic/lane_keys.hpp"
#include "query/error/causes.hpp"
#include "query/element/fresh_cells.hpp"
#include "query/graph/reads.hpp"
#include "query/grouping/key_ids.hpp"
#include "query/grouping/key_ranges.hpp"
#include "query/grouping/narrowed.hpp"

namespace rozodudo::query {
namespace {

constexpr std::string_view kOperation = "GroupBy";
constexpr std::string_view kConstruction = "partition construction";

// The indices taken so far: entity addresses as bits per domain, anything
// else in a hash set. A repeat is found before the element's key is asked for.
class SeenIndices {
 public:
  // False when the index was taken before.
  [[gnu::always_inline]] bool insert_address(IndexDomain domain, std::uint32_t address) {
    std::vector<std::uint64_t>& bits = bits_[static_cast<int>(domain) - 1];
    const std::size_t word = address >> 6;
    if (word >= bits.size()) [[unlikely]]
      bits.resize(std::max<std::size_t>(word + 1, bits.size() * 2), 0);
    const std::uint64_t bit = std::uint64_t{1} << (address & 63);
    if (bits[word] & bit) return false;
    bits[word] |= bit;
    return true;
  }
  // A pair of entity addresses, kept as one word while every pair shares the
  // first pair's domains; its boxed index meets the same pair in either form.
  bool insert_pair(IndexDomain parent, std::uint32_t parent_address, IndexDomain child, std::uint32_t child_address) {
    if (!pair_domains_) pair_domains_.emplace(parent, child);
    if (pair_domains_->first == parent && pair_domains_->second == child)
      return insert_pair_word(parent_address, child_address);
    DynIndex p, c;
    p.set_entity(parent, parent_address);
    c.set_entity(child, child_address);
    return others_.insert(DynIndex::expanded(std::move(p), std::move(c))).second;
  }
  bool insert(const DynIndex& index) {
    if (is_entity(index.domain())) return insert_address(index.domain(), index.address());
    if (index.domain() == IndexDomain::Expanded) {
      const ExpandedIndex& pair = index.pair();
      if (pair.child && is_entity(pair.parent.domain()) && is_entity(pair.child->domain()))
        return insert_pair(pair.parent.domain(), pair.parent.address(), pair.child->domain(), pair.child->address());
    }
    return others_.insert(index).second;
  }
  static bool is_entity(IndexDomain d) {
    return d == IndexDomain::Node || d == IndexDomain::Edge || d == IndexDomain::Group;
  }

 private:
  // A traversal hands out each parent's pairs in one run: while no parent
  // comes back after its run, a pair repeats only within its run, told among
  // the run's children (a short run by looking through them, a long one by a
  // mark per child address). A parent that comes back turns every pair taken
  // so far into a hash set, which answers from then on.
  bool insert_pair_word(std::uint32_t parent_address, std::uint32_t child_address) {
    const std::uint64_t word = (std::uint64_t{parent_address} << 32) | child_address;
    if (hashed_) return pairs_.insert(word).second;
    if (run_ == 0 || parent_address != parent_) {
      if (run_ != 0) {  // the run closed
        if ((parent_ >> 6) >= closed_.size())
          closed_.resize(std::max<std::size_t>((parent_ >> 6) + 1, closed_.size() * 2), 0);
        closed_[parent_ >> 6] |= std::uint64_t{1} << (parent_ & 63);
      }
      const std::size_t at = parent_address >> 6;
      if (at < closed_.size() && (closed_[at] >> (parent_address & 63) & 1)) {
        pairs_.reserve(taken_.size() + 1);
        for (std::uint64_t w : taken_) pairs_.insert(w);
        taken_ = {};
        hashed_ = true;
        return pairs_.insert(word).second;
      }
      parent_ = parent_address;
      ++run_;
      run_length_ = 0;
    }
    if (run_length_ < kShortRun) {
      const std::uint32_t* children = run_children_;
      bool repeated = false;
      for (std::uint32_t k = 0; k < run_length_; ++k) repeated |= children[k] == child_address;
      if (repeated) return false;
      run_children_[run_length_++] = child_address;
      if (run_length_ == kShortRun)  // a long run: marks from here on
        for (std::uint32_t child : run_children_) mark(child);
    } else {
      if (!mark(child_address)) return false;
    }
    taken_.push_back(word);
    return true;
  }
  // False when the child was marked in the current run already.
  bool mark(std::uint32_t child_address) {
    if (child_address >= marks_.size()) marks_.resize(std::max<std::size_t>(child_address + 1, marks_.size() * 2), 0);
    if (marks_[child_address] == run_) return false;
    marks_[child_address] = run_;
    return true;
  }
  static constexpr std::uint32_t kShortRun = 32;

  std::vector<std::uint64_t> bits_[3];
  std::optional<std::pair<IndexDomain, IndexDomain>> pair_domains_;
  HashSet<std::uint64_t> pairs_;
  bool hashed_ = false;
  std::uint32_t parent_ = 0;
  std::uint32_t run_ = 0;  // runs so far; a child marked with the current one is taken
  std::uint32_t run_length_ = 0;
  std::uint32_t run_children_[kShortRun];  // the first children of the current run
  std::vector<std::uint32_t> marks_;
  std::vector<std::uint64_t> closed_;  // parents of closed runs, as address bits
  std::vector<std::uint64_t> taken_;
  HashSet<DynIndex, DynIndexHash> others_;
};

FailureRef duplicate_index(const DynIndex& index, const GraphState& graph) {
  DynIndexOwned owned = resolve_dyn_index_owned(index, graph);
  FailureRef failure = new_duplicate_index_failure(kConstruction, owned);
  return failure_with_element(failure, std::move(owned));
}

FailureRef unsupported_key_role() {
  return new_failure<UnsupportedValueRoleCause>("grouping key", "grouping", "failure");
}

// Group ids of value keys. Integers (Ints, and Floats holding one) in a table
// of words, so Int 1 and Float 1.0 meet; texts in a table of their bytes;
// every other key in a table of lane values. A new key gets the next id and
// enters the key column as it came.
class ValueKeyIds {
 public:
  ValueKeyIds(GroupKeys& keys, const GraphState& graph) : keys_(keys), graph_(&graph) {}

  std::uint32_t of_int(std::int64_t v, const DynValue* original) { return of_int(v, ints_.hash(v), original); }
  std::uint32_t of_int(std::int64_t v, std::uint64_t hash, const DynValue* original) {
    const std::uint32_t next = keys_.size();
    const std::uint32_t id = ints_.find_or_add(v, hash, next);
    if (id != IntKeyIds::kNone) return id;
    if (original) keys_.push_value(*original);
    else keys_.push_int(v);
    return next;
  }
  // A text the state holds, probed without making a lane value.
  std::uint32_t of_text(std::string_view text) {
    const std::uint32_t next = keys_.size();
    const std::uint32_t id = texts_.find_or_add(text, next);
    if (id != TextKeyIds::kNone) return id;
    keys_.push_value(DynValue::scalar_text(text));
    return next;
  }
  // A text a batch's store holds, probed as it lies there: only a new key is
  // copied, once for the table and once into the key it enters as.
  std::uint32_t of_owned_text(std::string_view text) {
    const std::uint32_t next = keys_.size();
    const std::uint32_t id = texts_.find_or_add(text, next, [&] { return owned_.copy(text); });
    if (id != TextKeyIds::kNone) return id;
    keys_.push_value(DynValue::scalar(ValueRef(MaybeOwnedText::owned(std::string(text)))));
    return next;
  }
  // A text index of nodes or groups held as its text (what a sum or a
  // rewrite of index texts leaves), probed as it lies: the same table as
  // such an index met as a lane value; a new key is copied once if the batch
  // owns it, and enters the keys as the value `make()` gives.
  template <class Make>
  std::uint32_t of_index_text(IndexDomain domain, std::string_view text, bool owned, Make&& make) {
    const std::uint32_t next = keys_.size();
    const std::uint32_t id =
        index_texts_[domain == IndexDomain::Group].find_or_add(text, next, [&] { return owned ? owned_.copy(text) : text; });
    if (id != TextKeyIds::kNone) return id;
    keys_.push_value(make());
    return next;
  }
  const IntKeyIds& ints() const { return ints_; }
  void expect_ints(std::size_t keys) { ints_.expect(keys); }
  std::uint32_t of(const DynValue& v) {
    if (v.role() == ValueRole::EntityReference) {
      const EntityRef ref = v.as_entity();
      if (ref.graph == graph_) return of_reference_address(ref.index.domain(), ref.index.address());
    }
    return of(v, [&] { keys_.push_value(v); });
  }
  // An entity reference into the state under evaluation, found by address in
  // a table apart from index keys (a reference and an index value are
  // different keys even where they name one entity). A new key enters the
  // keys as the address, which stands for the reference's grouping key.
  std::uint32_t of_reference_address(IndexDomain domain, std::uint32_t address) {
    std::vector<std::uint32_t>& ids = by_reference_[static_cast<int>(domain) - 1];
    if (address < ids.size() && ids[address] != IntKeyIds::kNone) [[likely]]
      return ids[address];
    if (address >= ids.size()) ids.resize(std::max<std::size_t>(address + 1, ids.size() * 2), IntKeyIds::kNone);
    ids[address] = keys_.size();
    keys_.push_index_address(domain, address, graph_);
    return ids[address];
  }

  // The index value of the entity at `address` of the state under
  // evaluation (what `index()` of an entity lane holds), found by address.
  // A new address goes through its value once, so that it meets the same
  // key read as a value; a new key enters the keys as the address.
  // Node keys met only by address skip their identifiers: the identifier
  // table is asked only once it holds keys met as values, and a value met
  // after addresses is located first.
  std::uint32_t of_index_address(IndexDomain domain, std::uint32_t address, const GraphState& graph) {
    std::vector<std::uint32_t>& ids = by_address_[static_cast<int>(domain) - 1];
    if (address < ids.size() && ids[address] != IntKeyIds::kNone) return ids[address];
    if (address >= ids.size()) ids.resize(std::max<std::size_t>(address + 1, ids.size() * 2), IntKeyIds::kNone);
    auto enter = [&] { keys_.push_index_address(domain, address, &graph); };
    if (domain == IndexDomain::Node) {
      if (node_ints_used_) {
        const auto identifier = node_key(graph, NodeAddress{address});
        ensure(identifier.has_value(), "Node must exist.");
        if (identifier->is_int()) {
          const std::uint32_t next = keys_.size();
          const std::uint32_t id = node_ints_.find_or_add(identifier->as_int(), next);
          if (id != IntKeyIds::kNone) return ids[address] = id;
          enter();
          return ids[address] = next;
        }
      }
      by_node_address_ = true;
      ids[address] = keys_.size();
      enter();
      return ids[address];
    }
    DynIndex index;
    index.set_entity(domain, address);
    return ids[address] = of(DynValue::index(resolve_dyn_index(index, graph)), enter);
  }

 private:
  template <class Enter>
  std::uint32_t of_node_int(std::int64_t identifier, Enter&& enter) {
    if (by_node_address_)
      if (auto address = find_node_address(*graph_, IdentifierRef(identifier))) {
        std::vector<std::uint32_t>& ids = by_address_[static_cast<int>(IndexDomain::Node) - 1];
        if (*address < ids.size() && ids[*address] != IntKeyIds::kNone) return ids[*address];
      }
    node_ints_used_ = true;
    const std::uint32_t next = keys_.size();
    const std::uint32_t id = node_ints_.find_or_add(identifier, next);
    if (id != IntKeyIds::kNone) return id;
    enter();
    return next;
  }

  // The id of a value key; a new key is entered by `enter`.
  template <class Enter>
  std::uint32_t of(const DynValue& v, Enter&& enter) {
    if (v.role() == ValueRole::Index) {
      // Node indices of integer identifiers (what `parent_index` gives after
      // a traversal) in a word table of their own.
      const DynIndexView& index = v.as_index();
      if (index.domain == IndexDomain::Node && index.identifier().is_int())
        return of_node_int(index.identifier().as_int(), enter);
      // Text indices of nodes or groups, in a text table per domain, where
      // those held as texts meet them.
      if ((index.domain == IndexDomain::Node || index.domain == IndexDomain::Group) && !index.identifier().is_int()) {
        const std::string_view text = index.identifier().text();
        const std::uint32_t next = keys_.size();
        const std::uint32_t id =
            index_texts_[index.domain == IndexDomain::Group].find_or_add(text, next, [&] { return owned_.copy(text); });
        if (id != TextKeyIds::kNone) return id;
        enter();
        return next;
      }
    }
    if (v.role() == ValueRole::Scalar) {
      switch (v.scalar_kind()) {
        case ValueKind::Int:
          return of_int(v.int_payload(), &v);
        case ValueKind::Float:
          if (auto i = integer_of_float(v.float_payload())) return of_int(*i, &v);
          break;
        case ValueKind::String: {
          // A new text the value owns is kept here for the table's sake.
          const std::string_view text = v.text_payload();
          const std::uint32_t next = keys_.size();
          const std::uint32_t id =
              texts_.find_or_add(text, next, [&] { return v.borrows() ? text : owned_.copy(text); });
          if (id != TextKeyIds::kNone) return id;
          enter();
          return next;
        }
        default:
          break;
      }
    }
    const std::uint32_t next = keys_.size();
    auto [it, added] = others_.try_emplace(v, next);
    if (added) enter();
    return it->second;
  }

  GroupKeys& keys_;
  const GraphState* graph_;
  IntKeyIds ints_;
  IntKeyIds node_ints_;
  bool node_ints_used_ = false;   // some node key was met as a value
  bool by_node_address_ = false;  // some node key was met as an address alone
  std::vector<std::uint32_t> by_address_[3];  // ids of index keys by entity address, per domain
  std::vector<std::uint32_t> by_reference_[3];  // ids of reference keys by entity address, per domain
  TextKeyIds texts_;
  TextKeyIds index_texts_[2];  // text indices of nodes, of groups
  TextStore owned_;
  LaneKeyMap<std::uint32_t> others_;
};

// Group ids of mask keys: the truth value itself picks one of two slots.
class TruthKeyIds {
 public:
  explicit TruthKeyIds(GroupKeys& keys) : keys_(keys) {}
  std::uint32_t of(bool t) {
    std::int64_t& id = ids_[t];
    if (id < 0) {
      id = keys_.size();
      keys_.push_truth(t);
    }
    return static_cast<std::uint32_t>(id);
  }

 private:
  GroupKeys& keys_;
  std::int64_t ids_[2] = {-1, -1};
};

// One batch into the layer: each visible element checked for a repeated
// index, then keyed: a member of its key's group, a key failure, or (a key
// that drops it) gone.
template <class Key>
struct LayerBuilder {
  static constexpr bool kTruth = std::is_same_v<Key, Mask>;
  using Argument = std::shared_ptr<const EvaluatedArgument<Key>>;

  const GraphState& graph;
  GroupingLayer& layer;
  GroupKeys& keys;
  Argument key;
  SeenIndices seen;
  std::conditional_t<kTruth, TruthKeyIds, ValueKeyIds> ids;
  Part<Key> scratch{};
  // The key's typed address tables, when it has one.
  std::optional<typename KeyedArgument<DynValue>::ValueTable> value_table;
  std::optional<typename KeyedArgument<Mask>::MaskTable> mask_table;

  LayerBuilder(const GraphState& g, GroupingLayer& l, GroupKeys& k) : graph(g), layer(l), keys(k), ids(make_ids(k, g)) {}
  static auto make_ids(GroupKeys& k, const GraphState& g) {
    if constexpr (kTruth) return TruthKeyIds(k);
    else return ValueKeyIds(k, g);
  }

  // A key read alongside keeps its lane until a batch cannot be matched;
  // asking for its tables would turn it into its table by index at once.
  void use(Argument argument) {
    key = std::move(argument);
    if (!key->reads_alongside()) use_tables();
  }
  void use_tables() {
    if constexpr (kTruth) mask_table = key->mask_table();
    else value_table = key->value_table();
  }

  // The group id of an answer, or none after recording what the answer says.
  std::optional<std::uint32_t> id_of(const Part<Key>* answer, const DynIndex& index) {
    if (!answer) return std::nullopt;
    if (answer->failed()) {
      layer.key_failures.push_back({index, answer->failure()});
      return std::nullopt;
    }
    if constexpr (kTruth) {
      return ids.of(answer->value());
    } else {
      if (answer->value().role() == ValueRole::Failure) {
        layer.key_failures.push_back({index, unsupported_key_role()});
        return std::nullopt;
      }
      return ids.of(answer->value());
    }
  }

  // A typed answer from the address tables: a group id, or none to ask the argument.
  std::optional<std::uint32_t> table_id(IndexDomain domain, std::uint32_t address) {
    if constexpr (kTruth) {
      if (mask_table && domain == mask_table->domain && address < mask_table->size) {
        const std::uint8_t code = mask_table->codes[address];
        if (code == 1 || code == 2) return ids.of(code == 2);
      }
    } else {
      if (value_table && domain == value_table->domain && address < value_table->size &&
          value_table->held[address]) {
        const std::uint64_t cell = value_table->cells[address];
        if (value_table->type == ColumnType::Int) return ids.of_int(static_cast<std::int64_t>(cell), nullptr);
        return ids.of(DynValue::scalar_float(std::bit_cast<double>(cell)));
      }
    }
    return std::nullopt;
  }

  // False with the failure of a repeated index.
  Result<bool, FailureRef> take(const LaneBatch& batch) {
    if (key->reads_alongside()) {
      if (const LaneBatch* along = key->alongside(batch, true)) {
        std::optional<std::uint32_t> repeated;
        if constexpr (kTruth) repeated = take_truths(batch, *along);
        else repeated = take_aligned(batch, *along);
        if (repeated) return Err{duplicate_index(batch.index.get(*repeated), graph)};
        return true;
      }
      use_tables();
    }
    std::uint32_t kept[kBatch];
    std::uint32_t n = 0;
    const std::uint32_t count = batch.count();
    const IndexColumn& column = batch.index;
    const bool addressed = column.addressed();
    const std::uint32_t* addresses = addressed ? column.addresses() : nullptr;
    const Part<Key>* constant = key->constant();
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = batch.position(k);
      std::optional<std::uint32_t> id;
      if (addressed) {
        if (!seen.insert_address(column.domain(), addresses[p])) return Err{duplicate_index(column.get(p), graph)};
        if (!constant) id = table_id(column.domain(), addresses[p]);
        if (!id) {
          const DynIndex index = column.get(p);
          id = id_of(constant ? constant : key->resolve_ref(graph, &index, kOperation, scratch), index);
        }
      } else if (column.paired()) {
        if (!seen.insert_pair(column.domain(), column.addresses()[p], column.child_domain(), column.children()[p]))
          return Err{duplicate_index(column.get(p), graph)};
        const DynIndex index = column.get(p);
        id = id_of(constant ? constant : key->resolve_ref(graph, &index, kOperation, scratch), index);
      } else {
        const DynIndex index = column.get(p);
        if (!seen.insert(index)) return Err{duplicate_index(index, graph)};
        id = id_of(constant ? constant : key->resolve_ref(graph, &index, kOperation, scratch), index);
      }
      if (!id) continue;
      kept[n++] = p;
      layer.group_of.edit().push_back(*id);
    }
    layer.members.append(batch, kept, n);
    return true;
  }

  // Whether the key batch holds the input batch's entities in the same places:
  // element for element, or (an input that left some elements out, its
  // selection over the places the key batch fills whole) place for place.
  static bool aligned(const LaneBatch& batch, const LaneBatch& keys) {
    const std::uint32_t count = batch.count();
    const IndexColumn& x = batch.index;
    const IndexColumn& y = keys.index;
    if (x.domain() != y.domain()) return false;
    if (keys.count() != count && !keyed_in_place(batch, keys)) return false;
    if (x.paired()) {
      if (!y.paired() || x.child_domain() != y.child_domain()) return false;
    } else if (!x.addressed() || !y.addressed()) {
      return false;
    }
    const std::uint32_t* a = x.addresses();
    const std::uint32_t* b = y.addresses();
    std::uint32_t differ = 0;
    for (std::uint32_t k = 0; k < count; ++k) differ |= a[batch.position(k)] ^ b[key_place(batch, keys, k)];
    if (x.paired()) {
      const std::uint32_t* c = x.children();
      const std::uint32_t* d = y.children();
      for (std::uint32_t k = 0; k < count; ++k) differ |= c[batch.position(k)] ^ d[key_place(batch, keys, k)];
    }
    return differ == 0;
  }
  // Whether the key batch holds the input batch's places whole, its own all visible.
  static bool keyed_in_place(const LaneBatch& batch, const LaneBatch& keys) {
    return keys.count() == keys.size && keys.size == batch.size;
  }
  // The place in an aligned key batch of the input batch's element k: a key
  // batch of as many elements answers element for element, any other holds
  // the input's places whole (`keyed_in_place`), each key at its element's.
  static std::uint32_t key_place(const LaneBatch& batch, const LaneBatch& keys, std::uint32_t k) {
    return keys.count() == batch.count() ? keys.position(k) : batch.position(k);
  }

  // A batch of entity addresses keyed by a mask batch holding each element's
  // answer at its position. Gives the position of a repeated index (the
  // elements before it taken), or none.
  std::optional<std::uint32_t> take_truths(const LaneBatch& batch, const LaneBatch& keys)
    requires(kTruth)
  {
    std::uint32_t kept[kBatch];
    std::uint32_t n = 0;
    const std::uint32_t count = batch.count();
    const IndexDomain domain = batch.index.domain();
    const std::uint32_t* addresses = batch.index.addresses();
    FailureCursor failures(keys.failures);
    std::optional<std::uint32_t> repeated;
    std::vector<std::uint32_t>& group_of = layer.group_of.edit();
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = batch.position(k);
      if (!seen.insert_address(domain, addresses[p])) {
        repeated = p;
        break;
      }
      if (const FailureRef* f = failures.at(p)) {
        layer.key_failures.push_back({batch.index.get(p), *f});
        continue;
      }
      kept[n++] = p;
      group_of.push_back(ids.of(keys.masks[p] != 0));
    }
    layer.members.append(batch, kept, n);
    tell_kept(kept, n);
    return repeated;
  }

  // Where set, the positions each aligned batch kept (its members, in order).
  std::uint32_t* kept_out = nullptr;
  std::uint32_t kept_count = 0;
  void tell_kept(const std::uint32_t* kept, std::uint32_t n) {
    if (!kept_out) return;
    std::copy(kept, kept + n, kept_out);
    kept_count = n;
  }

  // A batch of entity pairs, each element keyed by its parent entity. Parents
  // come in runs, so a run's id is found once. Gives the position of a
  // repeated index (the elements before it taken), or none.
  std::optional<std::uint32_t> take_parents(const LaneBatch& batch, bool distinct)
    requires(!kTruth)
  {
    std::uint32_t kept[kBatch];
    const std::uint32_t count = batch.count();
    const IndexDomain domain = batch.index.domain();
    const IndexDomain child_domain = batch.index.child_domain();
    const std::uint32_t* parents = batch.index.addresses();
    const std::uint32_t* children = batch.index.children();
    const std::size_t base = layer.group_of.size();
    layer.group_of.edit().resize(base + count);
    std::uint32_t* of = layer.group_of.edit().data() + base;
    std::uint32_t n = 0;
    std::optional<std::uint32_t> repeated;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = batch.position(k);
      if (!distinct && !seen.insert_pair(domain, parents[p], child_domain, children[p])) {
        repeated = p;
        break;
      }
      if (parents[p] != last_parent_ || domain != last_domain_ || !run_id_) {
        run_id_ = ids.of_index_address(domain, parents[p], graph);
        last_parent_ = parents[p];
        last_domain_ = domain;
      }
      kept[n] = p;
      of[n++] = *run_id_;
    }
    layer.group_of.edit().resize(base + n);
    layer.members.append(batch, kept, n);
    return repeated;
  }
  std::optional<std::uint32_t> run_id_;
  std::uint32_t last_parent_ = 0;
  IndexDomain last_domain_ = IndexDomain::Node;

  // How a key column holds entities of the state under evaluation as
  // addresses: as index values, as references, or neither.
  enum class AddressKeys : std::uint8_t { None, Indices, References };
  static AddressKeys address_keys(const ValueColumn& column, const GraphState& graph) {
    if (column.reference_graph() != &graph) return AddressKeys::None;
    if (column.index_references() && !column.index_pairs()) return AddressKeys::Indices;
    return column.references() ? AddressKeys::References : AddressKeys::None;
  }

  // Int keys of a typed column enter no table, each element its own key
  // (the keys' column then repeats them): for a morsel whose keys are mostly
  // new, numbered later with every other morsel's keys.
  bool unnumbered_ints = false;

  // An aligned batch, each element keyed by the key batch's element in its
  // place. Gives the position of a repeated index (the elements before it
  // taken), or none. With `defer`, keys held as addresses enter no table:
  // their addresses stand in the ids' place, for the caller to number.
  std::optional<std::uint32_t> take_aligned(const LaneBatch& batch, const LaneBatch& keys, bool defer = false)
    requires(!kTruth)
  {
    ensure(keys.count() == batch.count() || keyed_in_place(batch, keys),
           "a key batch answers its input neither element for element nor in place");
    std::uint32_t kept[kBatch];
    std::uint32_t n = 0;
    const std::uint32_t count = batch.count();
    const IndexDomain domain = batch.index.domain();
    const std::uint32_t* addresses = batch.index.addresses();
    const bool paired = batch.index.paired();
    const IndexDomain child_domain = batch.index.child_domain();
    const std::uint32_t* children = batch.index.children();
    const ValueColumn& column = keys.values;
    const ColumnType type = column.type();
    // Texts are probed where they lie: those the key column borrows from the
    // state are their own keys; those it holds itself are copied only when new,
    // so keys outlive the batch. A Null text goes the general way.
    const std::uint64_t* validity = column.validity();
    const bool textual = type == ColumnType::String;
    const bool owned_texts = textual && column.owns_texts();
    const bool plain = (type == ColumnType::Int && validity == nullptr) || textual;
    FailureCursor failures(keys.failures);
    // Failures the key batch left unmade are kept so, each its shape at the element.
    const FailureRef shape = keys.deferred.any() ? keys.deferred.maker->shape() : nullptr;
    ensure(!keys.deferred.any() || shape, "a key batch holds failures left unmade without their shape");
    const FailureMaker::ShapeEntities entities =
        shape ? keys.deferred.maker->shape_entities() : FailureMaker::ShapeEntities{};
    // Index values of entities of this state (`index()` of the lane, or a
    // part of it) are found by address, never resolved.
    const AddressKeys addressed = address_keys(column, graph);
    const bool by_address = addressed == AddressKeys::Indices;
    const bool by_reference = addressed == AddressKeys::References;
    const std::uint32_t* key_addresses = addressed != AddressKeys::None ? column.reference_addresses() : nullptr;
    // Text indices held as their texts are probed as texts, never made values.
    const IndexDomain key_domain = column.reference_domain();
    const std::string_view* index_texts =
        column.index_texts() && (key_domain == IndexDomain::Node || key_domain == IndexDomain::Group)
            ? column.index_text_cells()
            : nullptr;
    const bool owned_index_texts = index_texts && column.owns_texts();
    const DynValue* in_place = !by_address && !by_reference && !index_texts && type == ColumnType::Dynamic &&
                                       column.validity() == nullptr
                                   ? column.dynamic()
                                   : nullptr;
    std::optional<std::uint32_t> repeated;
    // Ids are written in place, the batch's room made once.
    std::vector<std::uint32_t>& group_of = layer.group_of.edit();
    const std::size_t base = group_of.size();
    group_of.resize(base + count);
    std::uint32_t* of = group_of.data() + base;
    // Int keys are hashed first and their slots fetched a few keys ahead.
    constexpr std::uint32_t kAhead = 16;
    std::uint64_t hashes[kBatch];
    const bool unnumbered = plain && type == ColumnType::Int && unnumbered_ints;
    const bool hashed = plain && type == ColumnType::Int && !unnumbered;
    const std::int64_t* ints = plain && type == ColumnType::Int ? column.cells<ColumnType::Int>() : nullptr;
    // Unnumbered keys enter the keys together, after the batch.
    std::uint32_t unnumbered_at[kBatch];
    std::uint32_t unnumbered_count = 0;
    const std::uint32_t first_unnumbered = this->keys.size();
    if (hashed) {
      for (std::uint32_t k = 0; k < count; ++k) hashes[k] = ids.ints().hash(ints[key_place(batch, keys, k)]);
      for (std::uint32_t k = 0; k < std::min(count, kAhead); ++k) ids.ints().prefetch(hashes[k]);
    } else if (textual) {
      // Texts read after a traversal lie scattered: fetch their bytes together.
      // (Unnumbered Ints are plain too, but have no texts: their cells, read
      // in place from a leaf, are half the width of a text's.)
      const std::string_view* texts = column.cells<ColumnType::String>();
      for (std::uint32_t k = 0; k < count; ++k) __builtin_prefetch(texts[key_place(batch, keys, k)].data());
    }
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t p = batch.position(k);
      const bool fresh = paired ? seen.insert_pair(domain, addresses[p], child_domain, children[p])
                                : seen.insert_address(domain, addresses[p]);
      if (!fresh) {
        repeated = p;
        break;
      }
      const std::uint32_t q = key_place(batch, keys, k);
      if (const FailureRef* f = failures.at(q)) {
        layer.key_failures.push_back({batch.index.get(p), *f});
        continue;
      }
      if (keys.deferred.test(q)) {
        if (!entities.addresses) layer.key_failures.push_back({batch.index.get(p), shape, &graph});
        else if (entities.graph == &graph)
          layer.key_failures.push_back(
              {batch.index.get(p), shape, &graph, true, entities.domain, entities.addresses[q]});
        else layer.key_failures.push_back({batch.index.get(p), keys.deferred.maker->failure_at(keys, q)});
        continue;
      }
      std::uint32_t id;
      if (unnumbered) {
        id = first_unnumbered + unnumbered_count;
        unnumbered_at[unnumbered_count++] = q;
      } else if (hashed) {
        if (k + kAhead < count) ids.ints().prefetch(hashes[k + kAhead]);
        id = ids.of_int(ints[q], hashes[k], nullptr);
      } else if (plain && (validity == nullptr || (validity[q >> 6] >> (q & 63) & 1))) {
        const std::string_view text = column.cells<ColumnType::String>()[q];
        id = owned_texts ? ids.of_owned_text(text) : ids.of_text(text);
      } else if (index_texts) {
        id = ids.of_index_text(key_domain, index_texts[q], owned_index_texts, [&] { return column.get(q); });
      } else if (defer && key_addresses) id = key_addresses[q];
      else if (by_address) id = ids.of_index_address(column.reference_domain(), key_addresses[q], graph);
      else if (by_reference) id = ids.of_reference_address(column.reference_domain(), key_addresses[q]);
      else {
        // Dynamic keys are probed in place, not copied out.
        const DynValue held = in_place ? DynValue() : column.get(q);
        const DynValue& value = in_place ? in_place[q] : held;
        if (value.role() == ValueRole::Failure) {
          layer.key_failures.push_back({batch.index.get(p), unsupported_key_role()});
          continue;
        }
        id = ids.of(value);
      }
      of[n] = id;
      kept[n++] = p;
    }
    group_of.resize(base + n);
    this->keys.append_values(column, unnumbered_at, unnumbered_count);
    layer.members.append(batch, kept, n);
    tell_kept(kept, n);
    return repeated;
  }
};

// A layer to fill from `stream`, with room for what it says it holds.
template <LaneKind K>
GroupingLayer empty_layer(Arity arity, std::shared_ptr<GroupKeys> keys, const LaneStream<ElementOf<K>>& stream) {
  GroupingLayer layer{K, arity, std::move(keys), HeldLane(lane_parts_of<K>())};
  layer.distinct_members = true;  // a repeated index ends the build
  // Index values held as addresses stay so: a group's folds read their keys as a column.
  layer.members.keep_index_addresses();
  layer.members.expect(stream.size_hint());
  reserve_fresh(layer.group_of.edit(), std::min<std::uint64_t>(stream.size_hint().lower, std::uint64_t{1} << 28));
  return layer;
}

template <LaneKind K, class Key>
Result<GroupingLayer, FailureRef> build_from(StreamBox<ElementOf<K>> stream, Arity arity, const GraphState& graph,
                                             const std::shared_ptr<const EvaluatedArgument<Key>>& key) {
  auto keys = std::make_shared<GroupKeys>(std::is_same_v<Key, Mask>);
  GroupingLayer layer = empty_layer<K>(arity, keys, *stream);
  LayerBuilder<Key> builder(graph, layer, *keys);
  builder.use(key);
  LaneBatch batch;
  while (stream->next_batch(batch, kBatch)) {
    auto taken = builder.take(batch);
    if (!taken.ok()) return Err{std::move(taken).error()};
  }
  return layer;
}

// Any arity as a stream: a single or definite lane holds at most one element.
template <LaneKind K>
StreamBox<ElementOf<K>> as_stream(DynLane input) {
  return with_arity(input.arity(), [&]<Arity A>() -> StreamBox<ElementOf<K>> {
    auto lane = std::move(input).template unwrap<K, A>();
    if constexpr (A == Arity::Single) return std::make_unique<SingleElementStream<ElementOf<K>>>(std::move(lane));
    else if constexpr (A == Arity::Definite)
      return std::make_unique<SingleElementStream<ElementOf<K>>>(std::optional<ElementOf<K>>(std::move(lane)));
    else return lane;
  });
}

// What a key reader made of an input batch: whether it took the batch's keys,
// and where a repeated index ended them.
struct KeysRead {
  bool taken = false;
  std::optional<std::uint32_t> repeated;
};

// A key lane read beside the input. Over entity addresses its elements are
// matched to the input's by address in one ascending pass, the key covering
// the input's entities or more (`match_alongside`, as a mask or an operand
// read alongside is); other indices (pairs) take a key batch over the same
// places. `unique` says the key's indices cannot repeat (it splits by
// address), so keys it holds past the input's last element are left unread.
struct KeyLane {
  AlongsideLane<DynValue> lane;
  bool unique = false;
  std::optional<bool> by_address;  // the form of the first input batch

  KeyLane(StreamBox<ElementOf<LaneKind::IndexedValue>> keys, bool unique_keys) : unique(unique_keys) {
    lane.stream = std::move(keys);
    // Key failures are kept unmade where the key lane can leave them so.
    lane.stream->defer_failures(false);
  }
  // The key batch answering `input` (`LayerBuilder::key_place` finds each
  // element's key there), or null where it cannot.
  const LaneBatch* keys_for(const LaneBatch& input) {
    const bool addressed = input.index.addressed() && input.index.size() == input.size;
    if (!by_address) by_address = addressed;
    if (*by_address) return addressed ? match_alongside(lane, input) : nullptr;
    if (!lane.stream->next_batch(lane.batch, kBatch)) return nullptr;
    if (lane.batch.deferred.any() && !lane.batch.deferred.maker->shape()) lane.batch.settle_deferred();
    if (!LayerBuilder<DynValue>::aligned(input, lane.batch)) return nullptr;
    lane.at = lane.batch.size;
    return &lane.batch;
  }
  // Whether keys are left over, which may repeat an index.
  bool left_over() {
    if (by_address.value_or(false) && unique) return false;
    return lane.at < lane.batch.size || lane.stream->next_batch(lane.batch, kBatch);
  }
};

// Keys from a lane of their own, read beside the input.
struct AlignedKeys {
  KeyLane keys;
  KeysRead read(const LaneBatch& input, LayerBuilder<DynValue>& builder) {
    const LaneBatch* batch = keys.keys_for(input);
    if (!batch) return {};
    return {true, builder.take_aligned(input, *batch)};
  }
  void stop() { keys.lane.stream.reset(); }
  bool left_over() { return keys.left_over(); }
};

// Keys from the index column: each element's parent.
struct ParentKeys {
  bool distinct;
  KeysRead read(const LaneBatch& input, LayerBuilder<DynValue>& builder) {
    if (!input.index.paired()) return {};
    return {true, builder.take_parents(input, distinct)};
  }
  void stop() {}
  bool left_over() { return false; }
};

// Keys are read beside the input while `reader` can take them; from the first
// batch it cannot, every key comes through the argument, as the keyed form's
// would.
template <LaneKind K, class Reader>
Result<GroupingLayer, FailureRef> build_reading_keys(StreamBox<ElementOf<K>> stream, Arity arity,
                                                     const GraphState& graph, const KeyPreparation& prepare,
                                                     Reader reader) {
  auto group_keys = std::make_shared<GroupKeys>(false);
  GroupingLayer layer = empty_layer<K>(arity, group_keys, *stream);
  LayerBuilder<DynValue> builder(graph, layer, *group_keys);
  LaneBatch batch;
  bool reading = true;
  auto leave = [&]() -> std::optional<FailureRef> {
    reading = false;
    reader.stop();
    auto argument = prepare();
    if (!argument.ok()) return std::move(argument).error();
    builder.use(std::move(argument).value());
    return std::nullopt;
  };
  while (stream->next_batch(batch, kBatch)) {
    if (reading) {
      const KeysRead read = reader.read(batch, builder);
      if (read.taken && !read.repeated) continue;
      if (auto failure = leave()) return Err{std::move(*failure)};
      if (read.repeated) return Err{duplicate_index(batch.index.get(*read.repeated), graph)};
    }
    auto taken = builder.take(batch);
    if (!taken.ok()) return Err{std::move(taken).error()};
  }
  // Keys left over may repeat an index: the argument says so, as it would have at the start.
  if (reading && reader.left_over())
    if (auto failure = leave()) return Err{std::move(*failure)};
  return layer;
}

}  // namespace

std::vector<FailureRef> key_failures_into_failure_list(std::vector<KeyFailure> key_failures) {
  std::vector<FailureRef> out;
  out.reserve(key_failures.size());
  for (KeyFailure& f : key_failures) out.push_back(f.made());
  return out;
}

DynIndexOwned GroupKeys::owned(std::uint32_t g) const {
  if (truth_) return DynIndexOwned{IndexDomain::Bool, DynIndexOwned::Payload(std::in_place_index<4>, truths_[g] != 0)};
  return value_grouping_key(values_.get(g));
}

GroupOrder GroupingLayer::group_order() const {
  GroupOrder out;
  const std::uint32_t groups = group_count();
  out.offsets.assign(static_cast<std::size_t>(groups) + 1, 0);
  for (std::uint32_t g : group_of) ++out.offsets[g + 1];
  for (std::uint32_t g = 0; g < groups; ++g) out.offsets[g + 1] += out.offsets[g];
  out.order.resize(group_of.size());
  std::vector<std::uint32_t> next(out.offsets.begin(), out.offsets.end() - 1);
  for (std::uint32_t i = 0; i < group_of.size(); ++i) out.order[next[group_of[i]]++] = i;
  return out;
}

Result<GroupingLayer, FailureRef> build_grouping_layer(DynLane input, const GraphState& graph,
                                                       const EvaluatedValueArgument& values,
                                                       const EvaluatedMaskArgument& masks) {
  const Arity arity = input.arity();
  return with_lane_kind(input.kind(), [&]<LaneKind K>() -> Result<GroupingLayer, FailureRef> {
    if constexpr (!LaneTraits<K>::indexed) {
      fault("registry selected grouping for a bare lane");
    } else {
      auto stream = as_stream<K>(std::move(input));
      if (values) return build_from<K>(std::move(stream), arity, graph, values);
      return build_from<K>(std::move(stream), arity, graph, masks);
    }
  });
}

Result<GroupingLayer, FailureRef> build_grouping_layer_aligned(DynLane input, DynLane keys, const GraphState& graph,
                                                               const KeyPreparation& prepare, bool unique_keys) {
  const Arity arity = input.arity();
  ensure(keys.kind() == LaneKind::IndexedValue && is_multiple(keys.arity()),
         "grouping read a key lane that is not a multiple lane of indexed values");
  return with_lane_kind(input.kind(), [&]<LaneKind K>() -> Result<GroupingLayer, FailureRef> {
    if constexpr (!LaneTraits<K>::indexed) {
      fault("registry selected grouping for a bare lane");
    } else {
      return build_reading_keys<K>(as_stream<K>(std::move(input)), arity, graph, prepare,
                                   AlignedKeys{KeyLane(as_stream<LaneKind::IndexedValue>(std::move(keys)), unique_keys)});
    }
  });
}

namespace {

// Positions marked one bit each (from any task), then ranked: a marked
// position's rank among the marks orders it as one pass would meet it.
class MarkRanks {
 public:
  explicit MarkRanks(std::size_t positions) : marks_(positions / 64 + 1, 0) {}
  void mark(std::uint32_t at) {
    std::atomic_ref<std::uint64_t>(marks_[at / 64]).fetch_or(std::uint64_t{1} << (at % 64), std::memory_order_relaxed);
  }
  // Counts the marks before each word, once every mark is made; gives them all.
  std::uint32_t rank_all() {
    before_.assign(marks_.size() + 1, 0);
    for (std::size_t w = 0; w < marks_.size(); ++w)
      before_[w + 1] = before_[w] + static_cast<std::uint32_t>(std::popcount(marks_[w]));
    return before_.back();
  }
  std::uint32_t rank(std::uint32_t at) const {
    const std::uint64_t below = marks_[at / 64] & ((std::uint64_t{1} << (at % 64)) - 1);
    return before_[at / 64] + static_cast<std::uint32_t>(std::popcount(below));
  }

 private:
  std::vector<std::uint64_t> marks_;
  std::vector<std::uint32_t> before_;
};

// The Int keys of pieces laid end to end numbered on the pool as one pass over
// them would number them. The keys split by hash into parts, each key with its
// position in the pieces end to end; each part meets its keys in position
// order, so every distinct key's first position is known and marked; a key's
// id is the rank of its first position. Gives the ids of the pieces' keys end
// to end (piece p's local id l at the keys of the pieces before it, plus l)
// and writes the keys in id order.
std::vector<std::uint32_t> number_int_keys_of_pieces(const std::vector<const std::vector<std::int64_t>*>& locals,
                                                     GroupKeys& keys) {
  const std::size_t count = locals.size();
  std::vector<std::uint32_t> starts(count + 1, 0);
  for (std::size_t p = 0; p < count; ++p) starts[p + 1] = starts[p] + static_cast<std::uint32_t>(locals[p]->size());
  const std::uint32_t total = starts[count];
  // About a thousand keys a part, so that a part's table stays in cache.
  const std::size_t parts = std::min<std::size_t>(std::bit_ceil((std::size_t{total} >> 10) + 1), 256);
  const std::uint64_t seed = key_ids_detail::draw_seed();
  auto part_of = [parts, seed](std::int64_t key) {
    return mixhash::mix(static_cast<std::uint64_t>(key) ^ seed, mixhash::kOdd2) & (parts - 1);
  };
  // Each piece's keys counted by part, then put in place: part by part, piece
  // by piece, in local order; each entry a key and its position.
  std::vector<std::uint32_t> at(count * parts, 0);
  loops::parallel_pieces(count, [&](std::size_t p) {
    std::uint32_t* counted = at.data() + p * parts;
    for (std::int64_t key : *locals[p]) ++counted[part_of(key)];
  });
  std::vector<std::uint32_t> part_start(parts + 1, 0);
  std::uint32_t next = 0;
  for (std::size_t k = 0; k < parts; ++k) {
    part_start[k] = next;
    for (std::size_t p = 0; p < count; ++p) next += std::exchange(at[p * parts + k], next);
  }
  part_start[parts] = next;
  struct Entry {
    std::int64_t key;
    std::uint64_t position;
  };
  static_assert(sizeof(Entry) == 2 * sizeof(std::int64_t));
  std::vector<std::int64_t> entry_words;
  Entry* entries = reinterpret_cast<Entry*>(size_fresh(entry_words, 2 * std::size_t{total}));
  loops::parallel_pieces(count, [&](std::size_t p) {
    const std::int64_t* local = locals[p]->data();
    const std::uint32_t size = starts[p + 1] - starts[p];
    const std::uint32_t from = starts[p];
    std::uint32_t* cursor = at.data() + p * parts;
    for (std::uint32_t l = 0; l < size; ++l) entries[cursor[part_of(local[l])]++] = {local[l], from + l};
  });
  // Each part finds its distinct keys and marks each one's first position.
  std::vector<std::uint32_t> distinct_of;
  std::uint32_t* distinct = size_fresh(distinct_of, total);
  std::vector<std::vector<std::uint32_t>> firsts(parts);
  MarkRanks ranks(total);
  loops::parallel_pieces(parts, [&](std::size_t k) {
    IntKeyIds table(part_start[k + 1] - part_start[k]);
    std::vector<std::uint32_t>& first = firsts[k];
    for (std::uint32_t e = part_start[k]; e < part_start[k + 1]; ++e) {
      const std::uint32_t d = table.find_or_add(entries[e].key, static_cast<std::uint32_t>(first.size()));
      if (d != IntKeyIds::kNone) {
        distinct[e] = d;
      } else {
        distinct[e] = static_cast<std::uint32_t>(first.size());
        first.push_back(e);
        ranks.mark(static_cast<std::uint32_t>(entries[e].position));
      }
    }
  });
  std::vector<std::uint32_t> ids;
  const std::uint32_t met = ranks.rank_all();
  if (met == 0) return ids;
  std::int64_t* column = keys.start_ints(met);
  std::uint32_t* id_at = size_fresh(ids, total);
  // Each distinct key takes its id and enters the keys there; every entry then
  // takes its key's id.
  loops::parallel_pieces(parts, [&](std::size_t k) {
    std::vector<std::uint32_t>& first = firsts[k];
    for (std::uint32_t& f : first) {
      const Entry entry = entries[f];
      f = ranks.rank(static_cast<std::uint32_t>(entry.position));
      column[f] = entry.key;
    }
    for (std::uint32_t e = part_start[k]; e < part_start[k + 1]; ++e) id_at[entries[e].position] = first[distinct[e]];
  });
  keep_column(entry_words);
  keep_column(distinct_of);
  return ids;
}

// Reference keys of pieces laid end to end (each member's key address in its
// piece's `group_of`, `starts` its first position) numbered on the pool as one
// pass over them would number them: each address's first position found, its
// id the rank of that position among the first positions, then read by every
// member. Writes the keys in id order.
void number_reference_keys_of_pieces(const std::vector<const std::vector<std::uint32_t>*>& locals,
                                     const std::vector<std::uint32_t>& starts, IndexDomain domain,
                                     const GraphState& graph, GroupKeys& keys, std::uint32_t* ids_of) {
  const std::size_t count = locals.size();
  std::vector<std::uint32_t> highest(count, 0);
  loops::parallel_pieces(count, [&](std::size_t p) {
    for (std::uint32_t address : *locals[p]) highest[p] = std::max(highest[p], address);
  });
  const std::uint32_t top = count == 0 ? 0 : *std::max_element(highest.begin(), highest.end());
  constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> first_at(std::size_t{top} + 1, kUnseen);
  const std::uint32_t addresses = top + 1;
  for_each_key_range(addresses, key_range_count(addresses, std::uint32_t{1} << 14),
                     [&](std::uint32_t from, std::uint32_t span) {
                       for (std::size_t p = 0; p < count; ++p) {
                         const std::vector<std::uint32_t>& local = *locals[p];
                         for (std::uint32_t l = 0; l < local.size(); ++l)
                           if (local[l] - from < span && first_at[local[l]] == kUnseen) first_at[local[l]] = starts[p] + l;
                       }
                     });
  // A key's id is the rank of its first position among all first positions:
  // those are marked in a bitmap of positions, counted word by word, and each
  // address finds its rank there (a small table, in cache).
  MarkRanks marks(starts[count]);
  auto ranges = [&](auto body) { for_slices(std::size_t{top} + 1, 0, body); };
  ranges([&](std::size_t from, std::size_t to) {
    for (std::size_t a = from; a < to; ++a)
      if (const std::uint32_t at = first_at[a]; at != kUnseen) marks.mark(at);
  });
  const std::uint32_t met_keys = marks.rank_all();
  if (met_keys == 0) return;
  std::uint32_t* column = keys.start_index_addresses(domain, met_keys, &graph);
  std::vector<std::uint32_t> id_of(std::size_t{top} + 1);
  ranges([&](std::size_t from, std::size_t to) {
    for (std::size_t a = from; a < to; ++a) {
      const std::uint32_t at = first_at[a];
      if (at == kUnseen) continue;
      const std::uint32_t id = marks.rank(at);
      id_of[a] = id;
      column[id] = static_cast<std::uint32_t>(a);
    }
  });
  loops::parallel_pieces(count, [&](std::size_t p) {
    std::uint32_t* at = ids_of + starts[p];
    for (std::uint32_t address : *locals[p]) *at++ = id_of[address];
  });
}

// Copies the members of the pieces' layers (laid end to end, `starts` their
// first positions) into the empty lane of values of `out` on the pool, when each holds entity
// addresses of one domain beside Int or Float cells of one type, no failure
// among them. False, nothing copied, otherwise.
template <class Piece>
bool copy_addressed_members(const std::vector<Piece>& pieces, const std::vector<std::uint32_t>& starts,
                            GroupingLayer& out) {
  if (out.kind != LaneKind::IndexedValue) return false;
  const HeldLane* model = nullptr;
  for (const Piece& piece : pieces) {
    const HeldLane& members = piece.layer->members;
    if (members.size() == 0) continue;
    const HeldValues::Form form = members.values().form();
    if (!members.addressed() || members.paired() || !members.failures().empty() ||
        (form != HeldValues::Form::Int && form != HeldValues::Form::Float) ||
        members.addresses().size() != members.size())
      return false;
    if (!model) model = &members;
    if (members.address_domain() != model->address_domain() || form != model->values().form()) return false;
  }
  if (!model) return false;
  const bool ints = model->values().form() == HeldValues::Form::Int;
  const HeldLane::AddressedColumns columns =
      out.members.start_addressed(model->address_domain(), ints ? ColumnType::Int : ColumnType::Float, starts.back());
  loops::parallel_pieces(pieces.size(), [&](std::size_t p) {
    const HeldLane& members = pieces[p].layer->members;
    const std::uint32_t n = members.size();
    if (n == 0) return;
    std::copy_n(members.addresses().data(), n, columns.addresses + starts[p]);
    const auto* cells = ints ? members.values().ints().data()
                             : reinterpret_cast<const std::int64_t*>(members.values().floats().data());
    std::copy_n(cells, n, columns.cells + starts[p]);
  });
  return true;
}

}  // namespace

std::optional<GroupingLayer> build_grouping_layer_in_morsels(const ErasedNode& input, const ErasedNode& keys,
                                                             const EvalContext& context, const MorselLimits& limits) {
  const GraphState& graph = context.graph;
  using Builder = LayerBuilder<DynValue>;
  struct Piece {
    std::optional<GroupingLayer> layer;
    // Keys held as addresses (of one domain, all index values or all
    // references) are not numbered in the morsel: its `group_of` holds each
    // member's key address, numbered as the morsels are put together.
    Builder::AddressKeys addressed = Builder::AddressKeys::None;
    IndexDomain domain = IndexDomain::Node;
  };
  std::vector<Piece> pieces;
  auto start = [&](std::size_t count) { pieces.resize(count); };
  auto body = [&](std::size_t m, std::vector<DynLane>& lanes, const EvalContext& part) -> bool {
    DynLane& in = lanes[0];
    DynLane& key_lane = lanes[1];
    // A subject few against its kind has its key read for its own entities
    // alone, morsel by morsel.
    NarrowedSpan narrowed;
    in = read_ahead_narrowing(std::move(in), graph, keys, narrowed, part.span);
    if (narrowed.span()) {
      auto again = keys.evaluate(narrowed.within(part));
      if (!again.ok()) return false;
      key_lane = std::move(again).value();
    }
    if (!is_indexed(in.kind()) || key_lane.kind() != LaneKind::IndexedValue || !is_multiple(key_lane.arity()))
      return false;
    const Arity arity = in.arity();
    return with_lane_kind(in.kind(), [&]<LaneKind K>() -> bool {
      if constexpr (!LaneTraits<K>::indexed) {
        return false;
      } else {
        auto stream = as_stream<K>(std::move(in));
        auto key_stream = as_stream<LaneKind::IndexedValue>(std::move(key_lane));
        auto group_keys = std::make_shared<GroupKeys>(false);
        GroupingLayer layer{K, arity, group_keys, HeldLane(lane_parts_of<K>())};
        layer.distinct_members = true;
        layer.members.keep_index_addresses();
        layer.members.expect(stream->size_hint());
        reserve_fresh(layer.group_of.edit(), std::min<std::uint64_t>(stream->size_hint().lower, std::uint64_t{1} << 28));
        Builder builder(graph, layer, *group_keys);
        Piece& piece = pieces[m];
        LaneBatch batch;
        // Both lanes split by address: the key's indices cannot repeat.
        KeyLane key_lane_reader(std::move(key_stream), true);
        bool first = true;
        bool expect = true;
        const SizeHint hint = stream->size_hint();
        const std::uint64_t expected = std::min<std::uint64_t>(hint.upper.value_or(hint.lower), 4 * limits.morsel_entities);
        bool judge = true;
        constexpr std::size_t kJudged = 4096;
        while (stream->next_batch(batch, kBatch)) {
          const LaneBatch* matched = key_lane_reader.keys_for(batch);
          if (!matched) return false;
          const LaneBatch& key_batch = *matched;
          const ValueColumn& column = key_batch.values;
          const Builder::AddressKeys addressed = Builder::address_keys(column, graph);
          if (first) {
            piece.addressed = addressed;
            piece.domain = column.reference_domain();
            first = false;
          }
          // A morsel keeps one form of keys; index pairs are left to the one pass.
          if (addressed != piece.addressed || (addressed != Builder::AddressKeys::None && column.reference_domain() != piece.domain) ||
              column.index_pairs())
            return false;
          if (builder.take_aligned(batch, key_batch, addressed != Builder::AddressKeys::None)) return false;
          // Mostly new Int keys foretell about as many keys as elements: room
          // for them now rather than growing step by step, for the first
          // thousands of elements, then, if a table is kept, for the morsel.
          // Keys nearly all new over those first thousands foretell few
          // repeats in the rest: a table would save the numbering of all
          // morsels together less than it costs, so the morsel's keys are
          // left to that numbering.
          const std::size_t keyed = layer.group_of.size();
          const bool mostly_new = group_keys->size() * 2 > keyed;
          if (expect && column.type() == ColumnType::Int && mostly_new) builder.ids.expect_ints(kJudged);
          expect = false;
          if (judge && column.type() == ColumnType::Int && keyed >= kJudged) {
            builder.unnumbered_ints = group_keys->size() * 16 > keyed * 15;
            if (mostly_new && !builder.unnumbered_ints) builder.ids.expect_ints(expected);
            judge = false;
          }
        }
        if (key_lane_reader.left_over()) return false;
        piece.layer.emplace(std::move(layer));
        return true;
      }
    });
  };
  if (!evaluate_lanes_by_morsel({&input, &keys}, context, start, body, limits)) return std::nullopt;
  const GroupingLayer& first = *pieces.front().layer;
  std::uint64_t total = 0;
  for (const Piece& piece : pieces) {
    if (piece.layer->kind != first.kind || piece.layer->arity != first.arity) return std::nullopt;
    total += piece.layer->members.size();
  }
  // Each morsel's keys, in its first-seen order, take the layer's ids: the
  // order one pass over the morsels end to end meets them in.
  auto group_keys = std::make_shared<GroupKeys>(false);
  GroupingLayer out{first.kind, first.arity, group_keys, with_lane_kind(first.kind, [&]<LaneKind K>() {
                      return HeldLane(lane_parts_of<K>());
                    })};
  out.distinct_members = true;
  out.members.keep_index_addresses();
  out.members.expect({total, total});
  reserve_fresh(out.group_of.edit(), total);
  // Int keys alone (or none) in every morsel are numbered on the pool, and
  // each morsel's ids mapped there too.
  bool numbered = true;
  std::vector<const std::vector<std::int64_t>*> int_keys;
  for (const Piece& piece : pieces) {
    const HeldValues& keys = piece.layer->keys->values();
    numbered = numbered && piece.addressed == Builder::AddressKeys::None &&
               (keys.form() == HeldValues::Form::Int || keys.size() == 0);
    int_keys.push_back(&keys.ints());
  }
  std::vector<std::uint32_t> starts(pieces.size() + 1, 0);
  for (std::size_t p = 0; p < pieces.size(); ++p) starts[p + 1] = starts[p] + pieces[p].layer->group_of.size();
  // Reference keys of one domain in every morsel are numbered on the pool too,
  // and so are node index keys held as addresses: met by address alone, each
  // enters the keys as its address, as a reference does.
  bool referenced = !numbered;
  const Piece* keyed = nullptr;
  for (const Piece& piece : pieces) {
    if (piece.layer->group_of.empty()) continue;
    if (!keyed) keyed = &piece;
    referenced = referenced && piece.addressed == keyed->addressed && piece.domain == keyed->domain &&
                 (piece.addressed == Builder::AddressKeys::References ||
                  (piece.addressed == Builder::AddressKeys::Indices && piece.domain == IndexDomain::Node));
  }
  if (referenced) {
    std::vector<const std::vector<std::uint32_t>*> addresses;
    for (const Piece& piece : pieces) addresses.push_back(&piece.layer->group_of.cells());
    number_reference_keys_of_pieces(addresses, starts, keyed ? keyed->domain : IndexDomain::Node, graph, *group_keys,
                                    size_fresh(out.group_of.edit(), starts.back()));
  }
  if (numbered) {
    std::vector<std::uint32_t> global = number_int_keys_of_pieces(int_keys, *group_keys);
    std::vector<std::uint32_t> key_starts(pieces.size() + 1, 0);
    for (std::size_t p = 0; p < pieces.size(); ++p)
      key_starts[p + 1] = key_starts[p] + static_cast<std::uint32_t>(int_keys[p]->size());
    std::uint32_t* ids_of = size_fresh(out.group_of.edit(), starts.back());
    loops::parallel_pieces(pieces.size(), [&](std::size_t p) {
      const std::uint32_t* to = global.data() + key_starts[p];
      std::uint32_t* at = ids_of + starts[p];
      for (std::uint32_t g : pieces[p].layer->group_of) *at++ = to[g];
    });
    keep_column(global);
  }
  // Members that are addresses of one domain beside Int or Float cells,
  // none failed, are copied whole on the pool, each morsel to its place.
  const bool copied = (numbered || referenced) && total > 0 && copy_addressed_members(pieces, starts, out);
  ValueKeyIds ids(*group_keys, graph);
  // Keys held as values are numbered morsel by morsel, in lane order (a
  // morsel's few keys each once); the members' ids are then mapped and the
  // members copied on the pool, each morsel to its place.
  std::vector<std::vector<std::uint32_t>> globals(pieces.size());
  std::vector<std::uint64_t> hashes;
  bool mapped = !numbered && !referenced;
  for (const Piece& piece : pieces) mapped = mapped && piece.addressed == Builder::AddressKeys::None;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    GroupingLayer& layer = *pieces[p].layer;
    std::vector<std::uint32_t>& ids_of = out.group_of.edit();
    if (numbered || referenced) continue;
    switch (pieces[p].addressed) {
      case Builder::AddressKeys::References:
        for (std::uint32_t address : layer.group_of)
          ids_of.push_back(ids.of_reference_address(pieces[p].domain, address));
        break;
      case Builder::AddressKeys::Indices:
        for (std::uint32_t address : layer.group_of)
          ids_of.push_back(ids.of_index_address(pieces[p].domain, address, graph));
        break;
      case Builder::AddressKeys::None: {
        const std::uint32_t local = layer.keys->size();
        std::vector<std::uint32_t>& global = globals[p];
        global.resize(local);
        const HeldValues& keys = layer.keys->values();
        if (keys.form() == HeldValues::Form::Int) {
          // Int keys are hashed first and their slots fetched a few keys ahead.
          constexpr std::uint32_t kAhead = 16;
          const std::vector<std::int64_t>& ints = keys.ints();
          hashes.resize(local);
          for (std::uint32_t k = 0; k < local; ++k) hashes[k] = ids.ints().hash(ints[k]);
          for (std::uint32_t k = 0; k < local; ++k) {
            if (k + kAhead < local) ids.ints().prefetch(hashes[k + kAhead]);
            global[k] = ids.of_int(ints[k], hashes[k], nullptr);
          }
        } else {
          for (std::uint32_t k = 0; k < local; ++k) global[k] = ids.of(keys.get(k));
        }
        if (!mapped)
          for (std::uint32_t g : layer.group_of) ids_of.push_back(global[g]);
        break;
      }
    }
  }
  if (mapped) {
    std::uint32_t* ids_of = size_fresh(out.group_of.edit(), starts.back());
    loops::parallel_pieces(pieces.size(), [&](std::size_t p) {
      const std::uint32_t* to = globals[p].data();
      std::uint32_t* at = ids_of + starts[p];
      for (std::uint32_t g : pieces[p].layer->group_of) *at++ = to[g];
    });
  }
  if (!copied) {
    std::vector<HeldLane> members;
    members.reserve(pieces.size());
    for (Piece& piece : pieces) members.push_back(std::move(piece.layer->members));
    out.members = HeldLane::join(with_lane_kind(first.kind, [&]<LaneKind K>() { return lane_parts_of<K>(); }),
                                 std::move(members));
  }
  std::size_t failed = 0;
  for (const Piece& piece : pieces) failed += piece.layer->key_failures.size();
  if (failed > 0) out.key_failures.reserve(failed);
  for (Piece& piece : pieces) {
    GroupingLayer& layer = *piece.layer;
    if (!layer.key_failures.empty()) {
      std::vector<KeyFailure>& into = out.key_failures.edit();
      std::vector<KeyFailure>& from = layer.key_failures.edit();
      into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    }
    piece.layer.reset();
  }
  return out;
}

namespace {

// Member keys held as reference addresses turned into the values they were
// read as, batch by batch, failed members' places kept: keys of another kind
// followed.
void settle_member_references(MemberKeys& keys) {
  const auto n = static_cast<std::uint32_t>(keys.references.size());
  ValueColumn column;
  std::uint32_t run[kBatch];
  auto failure = keys.failures.begin();
  for (std::uint32_t at = 0; at < n; at += static_cast<std::uint32_t>(kBatch)) {
    const std::uint32_t m = std::min<std::uint32_t>(static_cast<std::uint32_t>(kBatch), n - at);
    column.start_references(keys.reference_domain, keys.reference_graph);
    column.push_references(keys.references.data() + at, m);
    std::uint32_t held = 0;
    for (std::uint32_t k = 0; k < m; ++k) {
      if (failure != keys.failures.end() && failure->position == at + k) {
        ++failure;
        keys.values.append(column, run, held);
        held = 0;
        keys.values.push_placeholder();
      } else {
        run[held++] = k;
      }
    }
    keys.values.append(column, run, held);
  }
  keys.by_reference = false;
  keys.references = {};
}

}  // namespace

std::optional<MemberKeys> read_member_keys(const GroupingLayer& layer, const EvaluatedValueArgument& values,
                                           const EvaluatedMaskArgument& masks) {
  const std::uint32_t size = layer.members.size();
  if (size == 0 || !(values ? values->reads_alongside() : masks->reads_alongside())) return std::nullopt;
  MemberKeys out;
  out.truth = values == nullptr;
  if (!out.truth) {
    out.values.keep_index_addresses();
    out.values.expect(size);
  } else {
    out.truths.reserve(size);
  }
  LaneBatch batch;
  std::uint32_t positions[kBatch];
  std::uint32_t run[kBatch];
  for (std::uint32_t at = 0; at < size; at += static_cast<std::uint32_t>(kBatch)) {
    const std::uint32_t m = std::min<std::uint32_t>(static_cast<std::uint32_t>(kBatch), size - at);
    for (std::uint32_t k = 0; k < m; ++k) positions[k] = at + k;
    layer.members.gather(batch, positions, m);
    // The batch has no selection: the answer of member at + k is at k.
    const LaneBatch* along = values ? values->alongside(batch, true) : masks->alongside(batch, true);
    if (!along) return std::nullopt;
    for (const PositionedFailure& f : along->failures) out.failures.push_back({at + f.position, f.failure});
    if (!out.truth) {
      const ValueColumn& column = along->values;
      const bool references = column.references() && column.size() >= m;
      if (at == 0 && references) {
        out.by_reference = true;
        out.reference_domain = column.reference_domain();
        out.reference_graph = column.reference_graph();
        out.references.reserve(size);
      }
      if (out.by_reference) {
        if (references && column.reference_domain() == out.reference_domain &&
            column.reference_graph() == out.reference_graph) {
          // Failed members' places hold whatever the column holds there: never read.
          const std::uint32_t* addresses = column.reference_addresses();
          out.references.insert(out.references.end(), addresses, addresses + m);
          continue;
        }
        settle_member_references(out);
      }
    }
    FailureCursor failed(along->failures);
    std::uint32_t held = 0;
    for (std::uint32_t k = 0; k < m; ++k) {
      const bool failure = failed.at(k) != nullptr;
      if (out.truth) {
        out.truths.push_back(!failure && along->masks[k] != 0);
      } else if (failure) {
        out.values.append(along->values, run, held);
        held = 0;
        out.values.push_placeholder();
      } else {
        run[held++] = k;
      }
    }
    if (!out.truth) out.values.append(along->values, run, held);
  }
  return out;
}

namespace {

// Feeds `builder` the members `order[0..n)` of `layer` a batch at a time, each
// with its member key, as `build_grouping_layer` would meet them; `taken(at,
// m, key_batch)` after each batch. A repeated index fails it.
template <class Key, class Taken>
Result<bool, FailureRef> feed_members(LayerBuilder<Key>& builder, const GroupingLayer& layer, const std::uint32_t* order,
                                      std::uint32_t n, const MemberKeys& keys, const GraphState& graph, Taken taken) {
  LaneBatch batch, key_batch;
  for (std::uint32_t at = 0; at < n; at += static_cast<std::uint32_t>(kBatch)) {
    const std::uint32_t m = std::min<std::uint32_t>(static_cast<std::uint32_t>(kBatch), n - at);
    const std::uint32_t* members = order + at;
    layer.members.gather(batch, members, m);
    key_batch.clear();
    key_batch.size = m;
    if constexpr (std::is_same_v<Key, Mask>) {
      for (std::uint32_t k = 0; k < m; ++k) key_batch.masks[k] = keys.truths[members[k]];
    } else {
      if (keys.by_reference) {
        std::uint32_t addresses[kBatch];
        for (std::uint32_t k = 0; k < m; ++k) addresses[k] = keys.references[members[k]];
        key_batch.values.start_references(keys.reference_domain, keys.reference_graph);
        key_batch.values.push_references(addresses, m);
      } else {
        keys.values.gather(key_batch.values, members, m);
      }
    }
    if (!keys.failures.empty())
      for (std::uint32_t k = 0; k < m; ++k) {
        const auto f = std::lower_bound(keys.failures.begin(), keys.failures.end(), members[k],
                                        [](const PositionedFailure& x, std::uint32_t at) { return x.position < at; });
        if (f != keys.failures.end() && f->position == members[k]) key_batch.failures.push_back({k, f->failure});
      }
    std::optional<std::uint32_t> repeated;
    if constexpr (std::is_same_v<Key, Mask>) repeated = builder.take_truths(batch, key_batch);
    else repeated = builder.take_aligned(batch, key_batch);
    if (repeated) return Err{duplicate_index(batch.index.get(*repeated), graph)};
    taken(at, m, key_batch);
  }
  return true;
}

// A layer of members of `layer` to fill, with room for `n`.
template <LaneKind K>
GroupingLayer member_layer(const GroupingLayer& layer, std::shared_ptr<GroupKeys> keys, std::uint32_t n) {
  GroupingLayer out{K, layer.arity, std::move(keys), HeldLane(lane_parts_of<K>())};
  out.distinct_members = true;  // a repeated index ends the build
  // Index values held as addresses stay so, as in a layer built from a lane.
  out.members.keep_index_addresses();
  out.members.expect(SizeHint{n, n});
  reserve_fresh(out.group_of.edit(), n);
  return out;
}

}  // namespace

Result<GroupingLayer, FailureRef> build_grouping_layer_of_members(const GroupingLayer& layer, const std::uint32_t* order,
                                                                  std::uint32_t n, const MemberKeys& keys,
                                                                  const GraphState& graph) {
  return with_lane_kind(layer.kind, [&]<LaneKind K>() -> Result<GroupingLayer, FailureRef> {
    if constexpr (!LaneTraits<K>::indexed) {
      fault("registry selected grouping for a bare lane");
    } else {
      auto group_keys = std::make_shared<GroupKeys>(keys.truth);
      GroupingLayer out = member_layer<K>(layer, group_keys, n);
      const auto build = [&]<class Key>(LayerBuilder<Key>& builder) -> Result<GroupingLayer, FailureRef> {
        auto fed = feed_members(builder, layer, order, n, keys, graph, [](std::uint32_t, std::uint32_t, const LaneBatch&) {});
        if (!fed.ok()) return Err{std::move(fed).error()};
        return std::move(out);
      };
      if (keys.truth) {
        LayerBuilder<Mask> builder(graph, out, *group_keys);
        return build(builder);
      }
      LayerBuilder<DynValue> builder(graph, out, *group_keys);
      return build(builder);
    }
  });
}

std::optional<InnerLayer> build_inner_layer_of_members(const GroupingLayer& layer, const GroupOrder& order,
                                                       const MemberKeys& keys, const GraphState& graph) {
  if (!layer.distinct_members) return std::nullopt;
  return with_lane_kind(layer.kind, [&]<LaneKind K>() -> std::optional<InnerLayer> {
    if constexpr (!LaneTraits<K>::indexed) {
      fault("registry selected grouping for a bare lane");
    } else {
      const std::uint32_t n = static_cast<std::uint32_t>(order.order.size());
      const std::uint32_t groups = layer.group_count();
      // One table of keys for every member; each group then numbers the keys
      // it meets in its own first-seen order, told by the last group that met
      // each key (a stamp per key).
      auto met = std::make_shared<GroupKeys>(keys.truth);
      InnerLayer out{member_layer<K>(layer, met, n), {}, std::vector<std::uint32_t>(groups + 1, 0)};
      auto inner_keys = std::make_shared<GroupKeys>(keys.truth);
      std::vector<std::uint32_t> stamp, local;
      std::uint32_t kept[kBatch];
      std::uint32_t opening[kBatch];
      std::uint32_t held = 0;  // members kept so far
      const auto build = [&]<class Key>(LayerBuilder<Key>& builder) -> bool {
        builder.kept_out = kept;
        auto fed = feed_members(builder, layer, order.order.data(), n, keys, graph,
                                [&](std::uint32_t at, std::uint32_t m, const LaneBatch& key_batch) {
          std::vector<std::uint32_t>& group_of = out.layer.group_of.edit();
          std::uint32_t opened = 0;
          for (std::uint32_t k = 0, j = 0; k < m; ++k) {
            const std::uint32_t g = layer.group_of[order.order[at + k]];
            if (j == builder.kept_count || kept[j] != k) {
              ++out.failure_offsets[g + 1];  // a key failure of group g
              continue;
            }
            const std::uint32_t id = group_of[held + j++];
            if (id >= stamp.size()) {
              stamp.resize(std::max<std::size_t>(id + 1, 2 * stamp.size()), 0);
              local.resize(stamp.size());
            }
            if (stamp[id] != g + 1) {
              stamp[id] = g + 1;
              local[id] = static_cast<std::uint32_t>(out.outer_of.size());
              out.outer_of.push_back(g);
              if constexpr (std::is_same_v<Key, Mask>) inner_keys->push_truth(key_batch.masks[k] != 0);
              else opening[opened++] = k;
            }
            group_of[held + j - 1] = local[id];
          }
          if constexpr (!std::is_same_v<Key, Mask>) inner_keys->append_values(key_batch.values, opening, opened);
          held += builder.kept_count;
        });
        return fed.ok();
      };
      bool built;
      if (keys.truth) {
        LayerBuilder<Mask> builder(graph, out.layer, *met);
        built = build(builder);
      } else {
        LayerBuilder<DynValue> builder(graph, out.layer, *met);
        built = build(builder);
      }
      // Members apart in each group cannot repeat an index.
      ensure(built, "distinct members repeated an index");
      for (std::uint32_t g = 0; g < groups; ++g) out.failure_offsets[g + 1] += out.failure_offsets[g];
      out.layer.keys = std::move(inner_keys);
      return out;
    }
  });
}

Result<GroupingLayer, FailureRef> build_grouping_layer_by_parent(DynLane input, const GraphState& graph, bool distinct,
                                                                 const KeyPreparation& prepare) {
  const Arity arity = input.arity();
  return with_lane_kind(input.kind(), [&]<LaneKind K>() -> Result<GroupingLayer, FailureRef> {
    if constexpr (!LaneTraits<K>::indexed) {
      fault("registry selected grouping for a bare lane");
    } else {
      return build_reading_keys<K>(as_stream<K>(std::move(input)), arity, graph, prepare, ParentKeys{distinct});
    }
  });
}

std::optional<GroupingLayer> build_grouping_layer_of_pieces(std::vector<LaneBatch>& batches, LaneKind kind,
                                                           Arity arity, const GraphState& graph) {
  if (kind != LaneKind::IndexedValue || batches.empty()) return std::nullopt;
  const LaneBatch& head = batches.front();
  const IndexDomain domain = head.index.domain();
  const IndexDomain child_domain = head.index.child_domain();
  const ColumnType type = head.values.type();
  if (type != ColumnType::Int && type != ColumnType::Float) return std::nullopt;
  // Each batch checked on the pool, its runs of one parent counted past its
  // first element (which opens a run when it differs from the batch before).
  const std::size_t count = batches.size();
  std::vector<std::uint32_t> opened(count, 0);
  std::vector<std::uint8_t> refused(count, 0);
  // A batch that dropped elements (failures left out) is flattened first; one
  // left empty holds nothing.
  loops::parallel_pieces(count, [&](std::size_t b) {
    LaneBatch& batch = batches[b];
    if (batch.selected() && batch.failures.empty() && !batch.deferred.any()) batch.flatten();
    if (batch.size == 0 && !batch.selected()) return;
    if (!batch.index.paired() || batch.index.domain() != domain || batch.index.child_domain() != child_domain ||
        batch.selected() || !batch.failures.empty() || batch.values.type() != type || batch.values.validity() ||
        batch.values.size() < batch.size) {
      refused[b] = 1;
      return;
    }
    const std::uint32_t* parents = batch.index.addresses();
    std::uint32_t runs = 0;
    for (std::uint32_t k = 1; k < batch.size; ++k) runs += parents[k] != parents[k - 1];
    opened[b] = runs;
  });
  // Offsets of every batch, the group of the element before it and that
  // element's parent: a new parent opens the next group, so the parents'
  // order is the keys' order.
  std::vector<std::uint32_t> offsets(count + 1, 0);
  std::vector<std::uint32_t> before(count, 0);
  std::vector<std::uint32_t> previous(count, 0);
  std::uint64_t total = 0;
  std::uint32_t groups = 0;
  const LaneBatch* last = nullptr;  // the last batch holding elements
  for (std::size_t b = 0; b < count; ++b) {
    if (refused[b]) return std::nullopt;
    const LaneBatch& batch = batches[b];
    offsets[b + 1] = static_cast<std::uint32_t>(total);
    if (batch.size == 0) continue;
    before[b] = groups - 1;
    previous[b] = !last ? ~batch.index.addresses()[0] : last->index.addresses()[last->size - 1];
    last = &batch;
    const bool opens = batch.index.addresses()[0] != previous[b];
    groups += opened[b] + (opens ? 1 : 0);
    total += batch.size;
    if (total > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    offsets[b + 1] = static_cast<std::uint32_t>(total);
  }
  auto keys = std::make_shared<GroupKeys>(false);
  std::uint32_t* key_addresses = keys->start_index_addresses(domain, groups, &graph);
  GroupingLayer layer{kind, arity, keys, HeldLane(lane_parts_of<LaneKind::IndexedValue>())};
  layer.distinct_members = true;
  const auto n = static_cast<std::uint32_t>(total);
  const HeldLane::PairColumns columns = layer.members.start_pairs(domain, child_domain, type, n);
  std::uint32_t* group_of = size_fresh(layer.group_of.edit(), n);
  loops::parallel_pieces(count, [&](std::size_t b) {
    const LaneBatch& batch = batches[b];
    const std::uint32_t at = offsets[b];
    const std::uint32_t size = batch.size;
    const std::uint32_t* parents = batch.index.addresses();
    std::copy_n(parents, size, columns.parents + at);
    std::copy_n(batch.index.children(), size, columns.children + at);
    const auto* cells = type == ColumnType::Int
                            ? batch.values.cells<ColumnType::Int>()
                            : reinterpret_cast<const std::int64_t*>(batch.values.cells<ColumnType::Float>());
    std::copy_n(cells, size, columns.cells + at);
    std::uint32_t id = before[b];
    std::uint32_t last = previous[b];
    for (std::uint32_t k = 0; k < size; ++k) {
      if (parents[k] != last) key_addresses[++id] = parents[k];
      last = parents[k];
      group_of[at + k] = id;
    }
    LaneBatch gone(std::move(batches[b]));
  });
  batches.clear();
  return layer;
}

template <LaneKind K>
Result<ReferencePartitions<K>, FailureRef> build_reference_partitions(LaneStream<ElementOf<K>>& input,
                                                                      const GraphState& graph,
                                                                      const EvaluatedValueArgument& values,
                                                                      const EvaluatedMaskArgument& masks) {
  ReferencePartitions<K> out;
  HashSet<DynIndex, DynIndexHash> seen;
  while (auto element = input.next()) {
    if (!seen.insert(element->index).second) return Err{duplicate_index(element->index, graph)};
    std::optional<DynIndexOwned> key;
    if (values) {
      auto answer = grouping_key_value(values->resolve(graph, &element->index, kOperation));
      if (!answer) continue;
      if (answer->failed()) {
        out.key_failures.push_back({element->index, answer->failure()});
        continue;
      }
      key = value_grouping_key(answer->value());
    } else {
      auto answer = masks->resolve(graph, &element->index, kOperation);
      if (!answer) continue;
      if (answer->failed()) {
        out.key_failures.push_back({element->index, answer->failure()});
        continue;
      }
      key = DynIndexOwned{IndexDomain::Bool, DynIndexOwned::Payload(std::in_place_index<4>, answer->value() != 0)};
    }
    std::size_t b = 0;
    while (b < out.buckets.size() && !(out.buckets[b].key == *key)) ++b;
    if (b == out.buckets.size()) out.buckets.push_back({{}, std::move(*key), {}});
    out.buckets[b].member_indices.push_back(element->index);
    out.buckets[b].members.push_back(std::move(*element));
  }
  return out;
}

template Result<ReferencePartitions<LaneKind::IndexedValue>, FailureRef> build_reference_partitions<LaneKind::IndexedValue>(
    LaneStream<ElementOf<LaneKind::IndexedValue>>&, const GraphState&, const EvaluatedValueArgument&,
    const EvaluatedMaskArgument&);
template Result<ReferencePartitions<LaneKind::IndexedMask>, FailureRef> build_reference_partitions<LaneKind::IndexedMask>(
    LaneStream<ElementOf<LaneKind::IndexedMask>>&, const GraphState&, const EvaluatedValueArgument&,
    const EvaluatedMaskArgument&);
template Result<ReferencePartitions<LaneKind::IndexedUnit>, FailureRef> build_reference_partitions<LaneKind::IndexedUnit>(
    LaneStream<ElementOf<LaneKind::IndexedUnit>>&, const GraphState&, const EvaluatedValueArgument&,
    const EvaluatedMaskArgument&);

}  // namespace rozodudo::query
