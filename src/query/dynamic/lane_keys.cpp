/*
 * Hashes lane values under a keyed state and builds the tables that answer membership tests.
 * Hashing walks a value by its role, then by its kind or domain, feeding one LaneHasher; equality
 * settles whatever collides. A membership set is first filled through take_cells and add_value,
 * then sealed. While its members are all texts or all integers they wait as plain cells, and a
 * member of another form moves them into the hashed set. Sealing picks a text table, a run of bits
 * or an open integer table from what was gathered, so every member must be in before it runs.
 */
#include "query/dynamic/lane_keys.hpp"

#include <algorithm>

#include "core/hash/siphash.hpp"
#include "query/capabilities/compare.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query {
namespace {

// Made once, on first use, and only read afterwards.
std::uint64_t process_key() {
  static const std::uint64_t key = random_sip_keys().k0;
  return key;
}

// No mark tells the two forms apart: a text of seven bytes and its closing 0xFF fill one word,
// just as an integer does. Such a meeting costs one more comparison and no wrong answer, since
// equality decides.
void write_identifier(LaneHasher& h, const IdentifierRef& id) {
  if (id.is_int()) h.write_u64(static_cast<std::uint64_t>(id.as_int()));
  else h.write_text(id.text());
}

// A scalar by its class (numbers share class 0), then its payload.
void write_scalar(LaneHasher& h, const ValueRef& v) {
  // The class bytes and payloads for numbers and texts match those LaneKeyHash writes in its
  // inline paths; change both together, or equal values could hash apart.
  switch (v.kind()) {
    case ValueKind::Int:
      h.write_u8(0);
      // Through a double, large integers may share a word: 2^53 + 1 rounds to 2^53. They stay
      // distinct keys because equality compares the integers themselves.
      h.write_u64(number_bits(static_cast<double>(v.as_int())));
      return;
    case ValueKind::Float:
      h.write_u8(0);
      h.write_u64(number_bits(v.as_float()));
      return;
    case ValueKind::String:
      h.write_u8(1);
      h.write_text(v.text());
      return;
    case ValueKind::Bool:
      h.write_u8(2);
      h.write_u8(v.as_bool() ? 1 : 0);
      return;
    case ValueKind::DateTime: {
      const DateTime t = v.as_datetime();
      h.write_u8(3);
      h.write_u32(static_cast<std::uint32_t>(t.days));
      h.write_u32(t.seconds);
      h.write_u32(t.nanoseconds);
      return;
    }
    case ValueKind::Duration: {
      const Duration d = v.as_duration();
      h.write_u8(4);
      h.write_u64(static_cast<std::uint64_t>(d.seconds));
      h.write_u32(static_cast<std::uint32_t>(d.nanoseconds));
      return;
    }
    case ValueKind::Null:
      h.write_u8(5);
      return;
  }
}

// An index in its resolved form: the domain word, then its payload.
void write_index(LaneHasher& h, const DynIndexView& index) {
  h.write_u64(static_cast<std::uint64_t>(index.domain));
  switch (index.domain) {
    case IndexDomain::Positional:
      h.write_u64(index.position());
      return;
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      write_identifier(h, index.identifier());
      return;
    case IndexDomain::Edge:
      h.write_u64(index.edge().tag);
      h.write_u32(index.edge().offset);
      return;
    case IndexDomain::Value:
      write_scalar(h, index.value());
      return;
    case IndexDomain::Bool:
      h.write_u8(index.boolean_value() ? 1 : 0);
      return;
    case IndexDomain::EndpointRole:
      h.write_u64(static_cast<std::uint64_t>(index.endpoint_role()));
      return;
    // Half of the identifier is enough for a hash; kinds that agree in it collide and are left to
    // equality.
    case IndexDomain::FailureKind:
      h.write_u64(index.kind().identifier.hi);
      return;
    case IndexDomain::Expanded: {
      const auto& pair = index.pair();
      write_index(h, pair.parent);
      // The flag keeps a pair without a child from feeding the same words as a pair whose child
      // follows. Both sides recurse, so nested expansions hash to their full depth.
      h.write_u64(pair.child ? 1 : 0);
      if (pair.child) write_index(h, *pair.child);
      return;
    }
  }
}

}  // namespace

// The second key is drawn per call, so two tables hash the same value differently. A hash computed
// ahead is therefore good only for the table whose hasher made it.
LaneHasher::State new_table_state() { return LaneHasher::keyed(process_key(), random_sip_keys().k1); }

// The role word of scalars is absorbed once here, and the number and text paths resume from
// scalar_ with a length of 8. That works because the word is whole: state() drops any pending tail
// bytes.
LaneKeyHash::LaneKeyHash() : start_(new_table_state()) {
  LaneHasher h(start_, 0);
  h.write_u64(static_cast<std::uint64_t>(ValueRole::Scalar));
  scalar_ = h.state();
}

// The general path, reached for values that the inline operator does not take as a number or a
// text. It starts from start_, not scalar_, because it writes the role word itself.
std::size_t LaneKeyHash::hash_value(const DynValue& v) const {
  LaneHasher h(start_, 0);
  h.write_u64(static_cast<std::uint64_t>(v.role()));
  switch (v.role()) {
    case ValueRole::Scalar:
      write_scalar(h, v.as_scalar());
      break;
    case ValueRole::Attribute:
      write_identifier(h, v.as_attribute());
      break;
    case ValueRole::Index:
      write_index(h, v.as_index());
      break;
    case ValueRole::EntityReference: {
      // References into different states never meet.
      const EntityRef ref = v.as_entity();
      h.write_u64(reinterpret_cast<std::uintptr_t>(ref.graph));
      h.write_u64(static_cast<std::uint64_t>(ref.index.domain()));
      h.write_u32(ref.index.address());
      break;
    }
    // The role word alone is hashed, so all failures share one hash within a table.
    case ValueRole::Failure:
      break;
    case ValueRole::FailureKind:
      h.write_u64(v.as_failure_kind().identifier.hi);
      break;
  }
  return h.finish();
}

// Capacity is a power of two, at least twice the number of texts: 20 texts give 64 slots. At least
// half the slots thus stay empty, which is what ends a probe for an absent text. The slots keep
// views, so the bytes must outlive the table.
void TextTable::build(const std::vector<std::string_view>& texts) {
  const SipKeys keys = random_sip_keys();
  seed_ = keys.k0;
  second_seed_ = keys.k1 | 1;
  std::size_t capacity = 16;
  while (capacity < 2 * texts.size()) capacity *= 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  filter_.assign((std::size_t{1} << 16) / 64, 0);
  // Hashed in one pass, so the slots of the texts a few ahead are fetched
  // while one goes in.
  std::vector<std::uint64_t> hashes(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = texts[i];
    // The size check also guards the shift, which is undefined for 64 or more.
    if (text.size() < 64) lengths_ |= std::uint64_t{1} << text.size();
    else long_ = true;
    hashes[i] = hash(text);
    // The top 16 bits of the hash pick the filter bit, while the slot comes from the low bits. A
    // value of 130 sets bit 2 of word 2. maybe() must read the same bits, or members would be
    // turned away.
    const auto f = static_cast<std::uint32_t>(hashes[i] >> 48);
    filter_[f >> 6] |= std::uint64_t{1} << (f & 63);
  }
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i + kAhead < texts.size()) __builtin_prefetch(&slots_[hashes[i + kAhead] & mask_], 1);
    const std::string_view text = texts[i];
    const std::uint64_t h = hashes[i];
    // A text met before keeps its slot: members may arrive repeated.
    const std::uint32_t tag = tag_of(h);
    std::size_t at = h & mask_;
    bool held = false;
    // The step runs once more after a match, so `at` is then past the matching slot; it is used
    // below only when no match was found.
    for (; slots_[at].tag != 0 && !held; at = (at + 1) & mask_)
      held = slots_[at].tag == tag && slots_[at].size == text.size() && same_bytes(slots_[at].data, text.data(), text.size());
    if (!held) slots_[at] = Slot{text.data(), static_cast<std::uint32_t>(text.size()), tag};
  }
}

namespace {

// Texts of 4 GiB or more stay with the lane-key set.
bool fits_text_table(std::string_view text) { return text.size() <= UINT32_MAX; }

// Whether every visible cell of the batch is valid: a Null that a filter left
// out is no member, so a column with validity still gives its cells.
bool visible_cells_valid(const LaneBatch& batch) {
  const ValueColumn& column = batch.values;
  if (!column.validity()) return true;
  bool valid = true;
  for (std::uint32_t k = 0; k < batch.count(); ++k) valid &= column.valid(batch.position(k));
  return valid;
}

}  // namespace

// Refuses once `values` or `entities` has members, since seal() reads the pending cells only while
// `values` is empty. Each branch checks the whole batch before it takes the first cell, so a
// refusal leaves the set as it was.
bool MembershipSet::take_cells(const LaneBatch& batch) {
  if (!values.empty() || !entities.empty() || !batch.failures.empty()) return false;
  const ValueColumn& column = batch.values;
  const std::uint32_t n = batch.count();
  // An empty batch is accepted without fixing the form, so texts or integers may still follow.
  if (n == 0) return true;
  if (!visible_cells_valid(batch)) return false;
  switch (column.type()) {
    case ColumnType::String: {
      if (pending_ == Pending::Integers) return false;
      const std::string_view* cells = column.cells<ColumnType::String>();
      for (std::uint32_t k = 0; k < n; ++k)
        if (!fits_text_table(cells[batch.position(k)])) return false;
      // Texts the column owns live in a store its stream reuses: the set keeps copies.
      const bool owned = column.owns_texts();
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::string_view text = cells[batch.position(k)];
        pending_texts_.push_back(owned ? stored_.copy(text) : text);
      }
      pending_ = Pending::Texts;
      return true;
    }
    case ColumnType::Int: {
      if (pending_ == Pending::Texts) return false;
      const std::int64_t* cells = column.cells<ColumnType::Int>();
      if (batch.selected()) {
        for (std::uint32_t k = 0; k < n; ++k) pending_integers_.push_back(cells[batch.position(k)]);
      } else {
        pending_integers_.insert(pending_integers_.end(), cells, cells + n);
      }
      pending_ = Pending::Integers;
      return true;
    }
    case ColumnType::Float: {
      if (pending_ == Pending::Texts) return false;
      const double* cells = column.cells<ColumnType::Float>();
      // Checked in a pass of its own: for 1.0, 2.0, 2.5 the last cell refuses the batch before 1
      // and 2 are taken. It also makes the dereference in the next loop valid.
      for (std::uint32_t k = 0; k < n; ++k)
        if (!integer_of_float(cells[batch.position(k)])) return false;
      for (std::uint32_t k = 0; k < n; ++k) pending_integers_.push_back(*integer_of_float(cells[batch.position(k)]));
      pending_ = Pending::Integers;
      return true;
    }
    default:
      return false;
  }
}

// A break out of the switch means the value does not fit the cells held so far. After integers 1
// and 2, a text sends both into `values` and then joins them there.
void MembershipSet::add_value(const DynValue& value) {
  if (values.empty() && entities.empty() && value.role() == ValueRole::Scalar) {
    switch (value.scalar_kind()) {
      case ValueKind::String:
        if (pending_ != Pending::Integers && fits_text_table(value.text_payload())) {
          pending_texts_.push_back(value.text_payload());
          pending_ = Pending::Texts;
          return;
        }
        break;
      case ValueKind::Int:
        if (pending_ != Pending::Texts) {
          pending_integers_.push_back(value.int_payload());
          pending_ = Pending::Integers;
          return;
        }
        break;
      case ValueKind::Float:
        // A whole Float is kept as its integer, 2.0 as 2, which value equality treats as the same
        // member. A Float such as 2.5 goes to `values`.
        if (pending_ != Pending::Texts)
          if (const std::optional<std::int64_t> whole = integer_of_float(value.float_payload())) {
            pending_integers_.push_back(*whole);
            pending_ = Pending::Integers;
            return;
          }
        break;
      default:
        break;
    }
  }
  // Must come before the insert: with `values` filled, seal() would pass over cells still pending.
  spill_cells();
  insert_key(values, value);
}

// Repeats among the cells collapse here, as the set inserts a key only when it is new. Text keys
// still borrow the bytes the cells pointed to.
void MembershipSet::spill_cells() {
  for (std::string_view text : pending_texts_) insert_key(values, TextProbe{text});
  for (std::int64_t x : pending_integers_) insert_key(values, IntProbe{x});
  pending_texts_ = {};
  pending_integers_ = {};
  pending_ = Pending::None;
}

void MembershipSet::seal_integers(const std::vector<std::int64_t>& integers) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  constexpr std::uint64_t kSpan = std::uint64_t{1} << 22;
  // With no integers, the iterators found below could not be dereferenced.
  if (integers.empty()) return;
  const auto [lowest_at, highest_at] = std::minmax_element(integers.begin(), integers.end());
  const std::int64_t lowest = *lowest_at, highest = *highest_at;
  const bool exact = lowest >= -kExact && highest <= kExact;
  // `exact` is tested first so that the subtraction cannot overflow, as it would between the least
  // and the largest Int. The 2^53 bound also keeps every member exact as a double, which
  // test_floats relies on.
  if (exact && static_cast<std::uint64_t>(highest - lowest) + 1 <= kSpan) {
    const auto span = static_cast<std::uint64_t>(highest - lowest) + 1;
    low = lowest;
    // Members 10, 12 and 75 span 66 values: two words of bits and one zero word. 75 lands at
    // offset 65, bit 1 of word 1; values outside the span are clamped to offset 128, in the zero
    // word.
    bits.assign((span + 63) / 64 + 1, 0);
    for (std::int64_t x : integers) {
      const auto at = static_cast<std::uint64_t>(x - lowest);
      bits[at >> 6] |= std::uint64_t{1} << (at & 63);
    }
    return;
  }
  ints.build(integers);
}

// Tries texts, then integers, over whichever store holds the members. When neither fits, no table
// is built and `values` alone holds the answer.
void MembershipSet::seal() {
  entities.list_ascending();
  if (values.empty()) {
    // Built from cells alone.
    if (pending_ == Pending::Texts) texts.build(pending_texts_);
    else if (pending_ == Pending::Integers) seal_integers(pending_integers_);
    pending_texts_ = {};
    pending_integers_ = {};
    return;
  }
  // Members are distinct, so every text goes in once; texts of 4 GiB or more
  // stay with the lane-key set.
  std::vector<std::string_view> all_texts;
  for (const DynValue& v : values) {
    if (v.role() != ValueRole::Scalar || v.scalar_kind() != ValueKind::String || !fits_text_table(v.text_payload())) {
      // One member of another form rules out the table, because a table of some members would
      // answer false for the rest.
      all_texts.clear();
      break;
    }
    all_texts.push_back(v.text_payload());
  }
  if (!all_texts.empty()) {
    texts.build(all_texts);
    return;
  }
  // Integers only (Ints, and Floats holding one): bits over a short span
  // within 2^53, else an open table.
  std::vector<std::int64_t> integers;
  integers.reserve(values.size());
  for (const DynValue& v : values) {
    if (v.role() != ValueRole::Scalar) return;
    std::optional<std::int64_t> x;
    if (v.scalar_kind() == ValueKind::Int) x = v.int_payload();
    else if (v.scalar_kind() == ValueKind::Float) x = integer_of_float(v.float_payload());
    if (!x) return;
    integers.push_back(*x);
  }
  seal_integers(integers);
}

void IntTable::build(const std::vector<std::int64_t>& members) {
  seed_ = random_sip_keys().k0;
  std::size_t capacity = 16;
  while (capacity < 2 * members.size()) capacity *= 2;
  mask_ = capacity - 1;
  // The mark of an empty slot: the least integer that is no member. Members
  // taken as cells may repeat; a repeat is passed over.
  std::vector<std::int64_t> sorted = members;
  std::sort(sorted.begin(), sorted.end());
  empty_ = INT64_MIN;
  // Walks the sorted members while they run on from the least Int. With INT64_MIN twice, then
  // INT64_MIN + 1 and 5, the mark ends at INT64_MIN + 2; without INT64_MIN it stays there.
  for (std::int64_t x : sorted) {
    if (x < empty_) continue;
    if (x != empty_) break;
    ++empty_;
  }
  slots_.assign(capacity, empty_);
  filter_.assign((std::size_t{1} << 16) / 64, 0);
  for (std::int64_t x : members) {
    const std::uint64_t h = hash(x);
    const auto f = static_cast<std::uint32_t>(h >> 48);
    filter_[f >> 6] |= std::uint64_t{1} << (f & 63);
    // The probe stops at an empty slot or at x itself, so a repeat rewrites its own slot. Half the
    // slots or more stay empty, so the loop ends.
    std::size_t at = h & mask_;
    while (slots_[at] != empty_ && slots_[at] != x) at = (at + 1) & mask_;
    slots_[at] = x;
  }
}

// Turns the index value into an address of this record and tests its bit. An identifier that finds
// no address is no member, nor is an index of another domain.
bool EntityMembers::holds_value(const DynValue& value) const {
  if (graph_ == nullptr || value.role() != ValueRole::Index) return false;
  const DynIndexView& index = value.as_index();
  std::optional<std::uint32_t> address;
  switch (index.domain) {
    case IndexDomain::Node:
      address = find_node_address(*graph_, index.identifier());
      break;
    case IndexDomain::Group:
      address = resolve_group_address(*graph_, index.identifier());
      break;
    case IndexDomain::Edge:
      if (auto edge = edge_address_of(*graph_, index.edge())) address = edge->value;
      break;
    default:
      return false;
  }
  return address && holds(index.domain, *address);
}

// Clearing the lowest set bit each round yields addresses in order: bits 3 and 5 of word 1 give 67
// and 69. The lists are emptied first, so a second call does not double them.
void EntityMembers::list_ascending() {
  for (int d = 0; d < 3; ++d) {
    ascending_[d].clear();
    const std::vector<std::uint64_t>& words = bits_[d];
    for (std::size_t w = 0; w < words.size(); ++w)
      for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
        ascending_[d].push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
  }
}

// The addresses mean something only within graph_, so it is dropped after every one has been
// resolved. From then on the set counts as empty and accepts members of any record.
void EntityMembers::spill(LaneKeySet& values) {
  if (graph_ == nullptr) return;
  for (IndexDomain domain : {IndexDomain::Node, IndexDomain::Edge, IndexDomain::Group}) {
    const std::vector<std::uint64_t>& words = bits_[slot(domain)];
    for (std::size_t w = 0; w < words.size(); ++w)
      for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        DynIndex index;
        index.set_entity(domain, static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
        insert_key(values, DynValue::index(resolve_dyn_index(index, *graph_)));
      }
  }
  graph_ = nullptr;
  for (std::vector<std::uint64_t>& words : bits_) words.clear();
  for (std::vector<std::uint32_t>& listed : ascending_) listed.clear();
}

// Dispatches on b's kind to the probe overloads, so a boxed value and a typed cell are compared by
// the same rules, including Int against Float and NaN against NaN.
bool LaneKeyEq::operator()(const DynValue& a, const DynValue& b) const {
  if (a.role() == ValueRole::Scalar && b.role() == ValueRole::Scalar) {
    switch (b.scalar_kind()) {
      case ValueKind::Int:
        return (*this)(a, IntProbe{b.int_payload()});
      case ValueKind::Float:
        return (*this)(a, FloatProbe{b.float_payload()});
      case ValueKind::String:
        return (*this)(a, TextProbe{b.text_payload()});
      default:
        break;
    }
  }
  return value_equality_eq(a, b);
}

}  // namespace rozodudo::query
