#pragma once
// Hash sets and maps keyed by lane values: membership sets, uniqueness, value
// counts. Keys hash with SipHash-1-3 under a process-wide key (drawn once) and a
// key of their own set (drawn per set), so hash values never leave the process.
// Equal values feed the hasher equal words: numbers as doubles (Int 2 and Float
// 2.0 meet, every NaN alike, -0.0 as 0.0), so lenient value equality and the
// hash agree. Typed columns probe without boxing: an Int, Float or text cell
// is its own probe, hashed and compared like the lane value it stands for.
// A text that lies in its batch's own store (a made text) is a probe of its
// own type: the stream reuses that store for its next batch, so such a probe
// becomes a key only as a copy into a store of the table's (`key_of` with a
// store); without one it does not compile.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/hash_table.hpp"

#include "core/hash/mix.hpp"
#include "query/dynamic/value.hpp"
#include "query/element/batch.hpp"
#include "query/graph/index_keys.hpp"
#include "query/element/text_store.hpp"

namespace rozodudo::query {

// SipHash-1-3 fed words, halves, bytes and texts; the same bytes give the same
// hash however they were split into writes.
class LaneHasher {
 public:
  struct State {
    std::uint64_t v0, v1, v2, v3;
  };
  static State keyed(std::uint64_t k0, std::uint64_t k1) {
    return {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
  }
  // Continues from a state that has taken `length` bytes, a whole number of words.
  LaneHasher(const State& s, std::uint64_t length) : v_(s), length_(length) {}

  void write_u8(std::uint8_t b) { absorb(b, 1); }
  void write_u32(std::uint32_t w) { absorb(w, 4); }
  void write_u64(std::uint64_t w) { absorb(w, 8); }
  // The bytes of the text, then 0xFF.
  void write_text(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      absorb(w, 8);
    }
    std::uint64_t w = 0;
    // An empty view may point nowhere, and memcpy takes no null pointer even for no bytes.
    if (n != 0) std::memcpy(&w, p, n);
    absorb(w, static_cast<unsigned>(n));
    absorb(0xFF, 1);
  }
  // The state after whole words only (for prefixes shared by many keys).
  State state() const { return v_; }
  std::uint64_t finish() const {
    State v = v_;
    const std::uint64_t b = (length_ << 56) | tail_;
    v.v3 ^= b;
    round(v);
    v.v0 ^= b;
    v.v2 ^= 0xff;
    round(v);
    round(v);
    round(v);
    return v.v0 ^ v.v1 ^ v.v2 ^ v.v3;
  }

 private:
  static void round(State& v) {
    v.v0 += v.v1; v.v1 = std::rotl(v.v1, 13); v.v1 ^= v.v0; v.v0 = std::rotl(v.v0, 32);
    v.v2 += v.v3; v.v3 = std::rotl(v.v3, 16); v.v3 ^= v.v2;
    v.v0 += v.v3; v.v3 = std::rotl(v.v3, 21); v.v3 ^= v.v0;
    v.v2 += v.v1; v.v1 = std::rotl(v.v1, 17); v.v1 ^= v.v2; v.v2 = std::rotl(v.v2, 32);
  }
  void compress(std::uint64_t m) {
    v_.v3 ^= m;
    round(v_);
    v_.v0 ^= m;
  }
  // `n` bytes (0..8), least significant first; the bits above them are zero.
  void absorb(std::uint64_t bits, unsigned n) {
    if (n == 0) return;
    length_ += n;
    if (pending_ == 0) {
      if (n == 8) compress(bits);
      else tail_ = bits, pending_ = n;
      return;
    }
    tail_ |= bits << (8 * pending_);
    const unsigned total = pending_ + n;
    if (total < 8) {
      pending_ = total;
      return;
    }
    compress(tail_);
    const unsigned used = 8 - pending_;
    pending_ = total - 8;
    tail_ = pending_ == 0 ? 0 : bits >> (8 * used);
  }

  State v_;
  std::uint64_t length_;
  std::uint64_t tail_ = 0;
  unsigned pending_ = 0;
};

// The probes of typed cells: an Int, a Float, a text.
struct IntProbe {
  std::int64_t value;
};
struct FloatProbe {
  double value;
};
// A text that outlives the batch (the state under evaluation holds it).
struct TextProbe {
  std::string_view text;
};
// A text in the store of its batch's column: valid until the stream's next batch.
struct BatchTextProbe {
  std::string_view text;
};

// Index values of nodes or groups read as their keys (`index_keys_of`),
// never made index values until one is kept; for tables keyed by
// identifiers (uniqueness). A text key borrowed from the state, or held in
// its batch's store.
struct IndexIntProbe {
  IndexDomain domain;
  std::int64_t value;
};
struct IndexTextProbe {
  IndexDomain domain;
  std::string_view text;
};
struct BatchIndexTextProbe {
  IndexDomain domain;
  std::string_view text;
};

// A probe with its hash computed ahead (a batch is hashed in one loop, then
// probed): the table takes the hash as it is.
template <class P>
struct Hashed {
  P probe;
  std::size_t hash;
};

// The word a number hashes as: its double's bits, NaN and the zeros canonical.
inline std::uint64_t number_bits(double d) {
  if (d == 0.0) return 0;
  return std::isnan(d) ? 0x7FF8000000000000ULL : std::bit_cast<std::uint64_t>(d);
}

// Int and Float are equal when the double holds the integer exactly (the
// record's value equality).
inline bool int_equals_float(std::int64_t i, double f) {
  const double d = static_cast<double>(i);
  if (d != f) return false;
  const std::int64_t back = d >= 9223372036854775808.0 ? INT64_MAX : static_cast<std::int64_t>(d);
  return back == i;
}

// A fresh keyed state for one table: the process-wide key, and one drawn for
// the table.
LaneHasher::State new_table_state();

// The seeded hash of lane values: the role as a word, then the payload.
class LaneKeyHash {
 public:
  using is_transparent = void;
  LaneKeyHash();

  std::size_t operator()(const DynValue& v) const {
    if (v.role() == ValueRole::Scalar) {
      switch (v.scalar_kind()) {
        case ValueKind::Int:
          return number(number_bits(static_cast<double>(v.int_payload())));
        case ValueKind::Float:
          return number(number_bits(v.float_payload()));
        case ValueKind::String:
          return text(v.text_payload());
        default:
          break;
      }
    }
    return hash_value(v);
  }
  std::size_t operator()(IntProbe p) const { return number(number_bits(static_cast<double>(p.value))); }
  std::size_t operator()(FloatProbe p) const { return number(number_bits(p.value)); }
  std::size_t operator()(TextProbe p) const { return text(p.text); }
  std::size_t operator()(BatchTextProbe p) const { return text(p.text); }
  template <class P>
  std::size_t operator()(const Hashed<P>& h) const {
    return h.hash;
  }

 private:
  [[gnu::always_inline]] std::size_t number(std::uint64_t bits) const {
    LaneHasher h(scalar_, 8);
    h.write_u8(0);
    h.write_u64(bits);
    return h.finish();
  }
  std::size_t text(std::string_view t) const {
    LaneHasher h(scalar_, 8);
    h.write_u8(1);
    h.write_text(t);
    return h.finish();
  }
  std::size_t hash_value(const DynValue& v) const;

  LaneHasher::State start_;   // the keyed state
  LaneHasher::State scalar_;  // after the role word of scalars
};

// Lenient value equality: roles must match; numbers compare across Int and Float.
struct LaneKeyEq {
  using is_transparent = void;
  bool operator()(const DynValue& a, const DynValue& b) const;
  bool operator()(const DynValue& a, IntProbe b) const {
    if (a.role() != ValueRole::Scalar) return false;
    if (a.scalar_kind() == ValueKind::Int) return a.int_payload() == b.value;
    return a.scalar_kind() == ValueKind::Float && int_equals_float(b.value, a.float_payload());
  }
  bool operator()(const DynValue& a, FloatProbe b) const {
    if (a.role() != ValueRole::Scalar) return false;
    if (a.scalar_kind() == ValueKind::Float) {
      const double x = a.float_payload();
      return std::isnan(x) ? std::isnan(b.value) : x == b.value;
    }
    return a.scalar_kind() == ValueKind::Int && int_equals_float(a.int_payload(), b.value);
  }
  bool operator()(const DynValue& a, TextProbe b) const {
    return a.role() == ValueRole::Scalar && a.scalar_kind() == ValueKind::String && a.text_payload() == b.text;
  }
  bool operator()(const DynValue& a, BatchTextProbe b) const { return (*this)(a, TextProbe{b.text}); }
  template <class P>
  bool operator()(const DynValue& a, const Hashed<P>& b) const {
    return (*this)(a, b.probe);
  }
  template <class P>
  bool operator()(const P& p, const DynValue& a) const
    requires(!std::is_same_v<P, DynValue>)
  {
    return (*this)(a, p);
  }
};

using LaneKeySet = HashSet<DynValue, LaneKeyHash, LaneKeyEq>;
template <class V>
using LaneKeyMap = HashMap<DynValue, V, LaneKeyHash, LaneKeyEq>;

// Tables of integers (Int values, and Floats holding an integer): one word a
// key, a fraction of a lane value's room.
class IntKeyHash {
 public:
  using is_transparent = void;
  IntKeyHash() : state_(new_table_state()) {}
  std::size_t operator()(std::int64_t w) const {
    LaneHasher h(state_, 0);
    h.write_u64(static_cast<std::uint64_t>(w));
    return h.finish();
  }
  std::size_t operator()(const Hashed<std::int64_t>& h) const { return h.hash; }

 private:
  LaneHasher::State state_;
};
struct IntKeyEq {
  using is_transparent = void;
  bool operator()(std::int64_t a, std::int64_t b) const { return a == b; }
  bool operator()(std::int64_t a, const Hashed<std::int64_t>& b) const { return a == b.probe; }
  bool operator()(const Hashed<std::int64_t>& b, std::int64_t a) const { return a == b.probe; }
};

// The integer a Float equals under value equality, if any (the record counts
// 2^63 equal to the largest Int).
inline std::optional<std::int64_t> integer_of_float(double f) {
  if (!(f >= -9223372036854775808.0 && f <= 9223372036854775808.0) || f != std::trunc(f)) return std::nullopt;
  if (f == 9223372036854775808.0) return INT64_MAX;
  return static_cast<std::int64_t>(f);
}

// The lane value a probe stands for, as a key that may outlive the probe's
// batch: a text of the batch's store is copied into `keep`, the store of the
// table the key enters; every other probe is its own key.
inline DynValue key_of(IntProbe p, TextStore&) { return DynValue::scalar_int(p.value); }
inline DynValue key_of(FloatProbe p, TextStore&) { return DynValue::scalar_float(p.value); }
inline DynValue key_of(TextProbe p, TextStore&) { return DynValue::scalar_text(p.text); }
inline DynValue key_of(BatchTextProbe p, TextStore& keep) { return DynValue::scalar_text(keep.copy(p.text)); }
inline const DynValue& key_of(const DynValue& v, TextStore&) { return v; }
inline DynValue index_key_value(IndexDomain domain, IdentifierRef id) {
  return DynValue::index(DynIndexView{domain, DynIndexView::Payload(std::in_place_index<1>, std::move(id))});
}
inline DynValue key_of(IndexIntProbe p, TextStore&) { return index_key_value(p.domain, IdentifierRef(p.value)); }
inline DynValue key_of(IndexTextProbe p, TextStore&) {
  return index_key_value(p.domain, IdentifierRef::borrowed_text(p.text));
}
inline DynValue key_of(BatchIndexTextProbe p, TextStore& keep) {
  return index_key_value(p.domain, IdentifierRef::borrowed_text(keep.copy(p.text)));
}
template <class P>
decltype(auto) key_of(const Hashed<P>& h, TextStore& keep) {
  return key_of(h.probe, keep);
}
// Probes whose key needs no store.
inline DynValue key_of(IntProbe p) { return DynValue::scalar_int(p.value); }
inline DynValue key_of(FloatProbe p) { return DynValue::scalar_float(p.value); }
inline DynValue key_of(TextProbe p) { return DynValue::scalar_text(p.text); }
inline const DynValue& key_of(const DynValue& v) { return v; }
inline DynValue key_of(IndexIntProbe p) { return index_key_value(p.domain, IdentifierRef(p.value)); }
inline DynValue key_of(IndexTextProbe p) { return index_key_value(p.domain, IdentifierRef::borrowed_text(p.text)); }
// A text of a batch's store has no key of its own: it dies with the batch.
DynValue key_of(BatchTextProbe) = delete;
DynValue key_of(BatchIndexTextProbe) = delete;
template <class P>
decltype(auto) key_of(const Hashed<P>& h) {
  return key_of(h.probe);
}

// Emplaces the key a probe stands for when it is new, `rest...` beside it (a
// map's value). The table counts the slot full before its builder runs, so the
// builder must not allocate: a text of a batch's store gets its room in `keep`
// first, and an index value, which sits in a box, is built apart after a miss.
struct NoStore {};
template <class P>
inline constexpr bool kBoxedKey = std::is_same_v<P, IndexIntProbe> || std::is_same_v<P, IndexTextProbe> ||
                                  std::is_same_v<P, BatchIndexTextProbe>;
template <class P>
const P& bare_probe(const P& p) {
  return p;
}
template <class P>
const P& bare_probe(const Hashed<P>& h) {
  return h.probe;
}
template <class P>
decltype(auto) key_in(const P& p, TextStore& keep) {
  return key_of(p, keep);
}
template <class P>
decltype(auto) key_in(const P& p, NoStore&) {
  return key_of(p);
}
template <class Table, class Probe, class Store, class... Rest>
typename Table::iterator emplace_key(Table& table, const Probe& probe, Store& keep, const Rest&... rest) {
  using P = std::remove_cvref_t<decltype(bare_probe(probe))>;
  const P& p = bare_probe(probe);
  if constexpr (kBoxedKey<P>) {
    if (auto it = table.find(probe); it != table.end()) return it;
    DynValue key = key_in(p, keep);
    return table.lazy_emplace(probe, [&](const auto& construct) noexcept { construct(std::move(key), rest...); });
  } else if constexpr (std::is_same_v<P, BatchTextProbe>) {
    char* room = p.text.empty() ? nullptr : keep.reserve(p.text.size());
    return table.lazy_emplace(probe, [&](const auto& construct) noexcept {
      if (room) std::memcpy(room, p.text.data(), p.text.size());
      construct(DynValue::scalar_text(room ? keep.commit(p.text.size()) : std::string_view()), rest...);
    });
  } else {
    return table.lazy_emplace(probe, [&](const auto& construct) noexcept { construct(key_in(p, keep), rest...); });
  }
}

// Inserts the value a probe stands for; true when it was new. A text of a
// batch's store enters as a copy into `keep`, only when it is new.
template <class Probe>
bool insert_key(LaneKeySet& set, const Probe& probe, TextStore& keep) {
  const std::size_t before = set.size();
  emplace_key(set, probe, keep);
  return set.size() != before;
}
template <class Probe>
bool insert_key(LaneKeySet& set, const Probe& probe) {
  const std::size_t before = set.size();
  NoStore none;
  emplace_key(set, probe, none);
  return set.size() != before;
}

// Calls `at(k, position)` for the k-th visible element of a batch when it did
// not fail, in order; `failed(position, failure)` for the others, which stops
// the walk when it answers false. Answers false when stopped.
template <class At, class Failed>
bool walk_sound(const LaneBatch& batch, At&& at, Failed&& failed) {
  FailureCursor failures(batch.failures);
  const bool plain = batch.failures.empty();
  const std::uint32_t n = batch.count();
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t p = batch.position(k);
    if (!plain)
      if (const FailureRef* f = failures.at(p)) {
        if (!failed(p, *f)) return false;
        continue;
      }
    at(k, p);
  }
  return true;
}

// The same walk with `probe_at(position)` as each element's probe, handed to
// `fn(position, hashed probe)`: every probe of the batch hashed in one loop
// and its slot fetched ahead before the first is probed, so that the hashes
// overlap and so do the cache misses of a large table. `keys` offers
// `hash_of(probe)` and `prefetch(hashed probe)`.
template <class Keys, class ProbeAt, class Fn, class Failed>
bool walk_hashed(const Keys& keys, const LaneBatch& batch, ProbeAt&& probe_at, Fn&& fn, Failed&& failed) {
  using Probe = decltype(probe_at(std::uint32_t{0}));
  const std::uint32_t n = batch.count();
  std::size_t hashes[kBatch];
  for (std::uint32_t k = 0; k < n; ++k) hashes[k] = keys.hash_of(probe_at(batch.position(k)));
  for (std::uint32_t k = 0; k < n; ++k) keys.prefetch(Hashed<Probe>{probe_at(batch.position(k)), hashes[k]});
  return walk_sound(
      batch, [&](std::uint32_t k, std::uint32_t p) { fn(p, Hashed<Probe>{probe_at(p), hashes[k]}); }, failed);
}

// Calls `fn(position, probe)` for each visible element of a value batch that
// did not fail, in order, the probe typed after the column; `failed(position,
// failure)` for the others, which stops the walk when it answers false.
// Answers false when stopped.
template <class Fn, class Failed>
bool visit_keys(const LaneBatch& batch, Fn&& fn, Failed&& failed) {
  const ValueColumn& column = batch.values;
  auto walk = [&](auto&& at) { return walk_sound(batch, [&](std::uint32_t, std::uint32_t p) { at(p); }, failed); };
  const DynValue null = DynValue::null_scalar();
  // A typed column: each cell's probe, a Null where the column holds none.
  auto typed = [&](const auto* cells, auto probe_of) {
    return walk([&](std::uint32_t p) {
      if (column.valid(p)) fn(p, probe_of(cells[p]));
      else fn(p, null);
    });
  };
  switch (column.type()) {
    case ColumnType::Int:
      return typed(column.cells<ColumnType::Int>(), [](std::int64_t v) { return IntProbe{v}; });
    case ColumnType::Float:
      return typed(column.cells<ColumnType::Float>(), [](double v) { return FloatProbe{v}; });
    case ColumnType::String:
      if (column.owns_texts())
        return typed(column.cells<ColumnType::String>(), [](std::string_view v) { return BatchTextProbe{v}; });
      return typed(column.cells<ColumnType::String>(), [](std::string_view v) { return TextProbe{v}; });
    case ColumnType::Dynamic: {
      const DynValue* values = column.dynamic();
      return walk([&](std::uint32_t p) { fn(p, values[p]); });
    }
    default:
      return walk([&](std::uint32_t p) { fn(p, column.get(p)); });
  }
}

// As `visit_hashed_keys` for a batch of index values of nodes or groups held
// as addresses or texts, each probed by its key, read from the keys' column
// (`keys` hashes them for its own tables); false, nothing visited, for any other batch or one
// whose keys are of both kinds, for `visit_hashed_keys` to walk. Sets
// `stopped` when `failed` stopped the walk.
template <class Keys, class Fn, class Failed>
bool visit_index_keys(const Keys& keys, const LaneBatch& batch, Fn&& fn, Failed&& failed, bool& stopped) {
  const ValueColumn& column = batch.values;
  if (!(column.index_references() && !column.index_pairs()) && !column.index_texts()) return false;
  ValueColumn scratch;
  IndexDomain domain;
  const ValueColumn* cells = index_keys_of(column, column.size(), scratch, domain);
  if (!cells) return false;
  auto walk = [&](auto probe_at) { return walk_hashed(keys, batch, probe_at, fn, failed); };
  if (cells->type() == ColumnType::Int) {
    const std::int64_t* ints = cells->cells<ColumnType::Int>();
    stopped = !walk([&](std::uint32_t p) { return IndexIntProbe{domain, ints[p]}; });
  } else if (column.owns_texts()) {
    const std::string_view* texts = cells->cells<ColumnType::String>();
    stopped = !walk([&](std::uint32_t p) { return BatchIndexTextProbe{domain, texts[p]}; });
  } else {
    const std::string_view* texts = cells->cells<ColumnType::String>();
    stopped = !walk([&](std::uint32_t p) { return IndexTextProbe{domain, texts[p]}; });
  }
  return true;
}

// As `visit_keys`, with the probes of a typed column without Nulls hashed
// and fetched ahead (`walk_hashed`).
template <class Keys, class Fn, class Failed>
bool visit_hashed_keys(const Keys& keys, const LaneBatch& batch, Fn&& fn, Failed&& failed) {
  const ValueColumn& column = batch.values;
  const ColumnType type = column.type();
  if (column.validity() || (type != ColumnType::Int && type != ColumnType::Float && type != ColumnType::String))
    return visit_keys(batch, fn, failed);
  auto run = [&](const auto* cells, auto probe_of) {
    return walk_hashed(keys, batch, [&](std::uint32_t p) { return probe_of(cells[p]); }, fn, failed);
  };
  if (type == ColumnType::Int)
    return run(column.cells<ColumnType::Int>(), [](std::int64_t v) { return IntProbe{v}; });
  if (type == ColumnType::Float)
    return run(column.cells<ColumnType::Float>(), [](double v) { return FloatProbe{v}; });
  if (column.owns_texts())
    return run(column.cells<ColumnType::String>(), [](std::string_view v) { return BatchTextProbe{v}; });
  return run(column.cells<ColumnType::String>(), [](std::string_view v) { return TextProbe{v}; });
}

// The probes of a lane-key set, for `visit_hashed_keys`.
template <class Set>
struct SetKeys {
  const Set& set;
  template <class P>
  std::size_t hash_of(const P& probe) const {
    return set.hash_function()(probe);
  }
  template <class P>
  void prefetch(const Hashed<P>& probe) const {
    set.prefetch(probe);
  }
};

// The members of a set of texts only, as views of their bytes. A text is
// tested by its length (a bit per length under 64), then by a filter of 2^16
// bits that stays in the first-level cache, and only then in the table, by
// hash, length and bytes; no lane value is made. A run of texts takes the
// first two tests for all its texts before it looks any up. The hash is a
// multiply-mix of the bytes under seeds drawn per table (one multiply for a
// text of 16 bytes or fewer), so no hash leaves the process. The views
// borrow the set's values.
class TextTable {
 public:
  void build(const std::vector<std::string_view>& texts);
  bool empty() const { return slots_.empty(); }
  bool contains(std::string_view text) const {
    const std::uint64_t h = hash(text);
    return maybe(text.size(), h) && in_table(text, h);
  }
  // A byte per text: whether it is a member. Lengths and filter bits are
  // tested for the whole run first, without a branch; only the few texts
  // that pass them are looked up in the table.
  void test(const std::string_view* texts, std::uint8_t* out, std::uint32_t n) const {
    std::uint64_t hashes[kBatch];
    std::uint16_t passed[kBatch];
    for (std::uint32_t start = 0; start < n; start += kBatch) {
      const std::uint32_t count = std::min<std::uint32_t>(n - start, kBatch);
      const std::string_view* run = texts + start;
      std::uint8_t* marks = out + start;
      std::uint32_t kept = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        hashes[i] = hash(run[i]);
        marks[i] = maybe(run[i].size(), hashes[i]);
        passed[kept] = static_cast<std::uint16_t>(i);
        kept += marks[i];
      }
      // The slots of the texts a few ahead are fetched while one is compared.
      constexpr std::uint32_t kAhead = 8;
      for (std::uint32_t k = 0; k < std::min(kept, kAhead); ++k) __builtin_prefetch(&slots_[hashes[passed[k]] & mask_]);
      for (std::uint32_t k = 0; k < kept; ++k) {
        if (k + kAhead < kept) __builtin_prefetch(&slots_[hashes[passed[k + kAhead]] & mask_]);
        const std::uint16_t i = passed[k];
        marks[i] = in_table(run[i], hashes[i]);
      }
    }
  }

 private:
  // Whether a text of this length and hash may be a member.
  std::uint8_t maybe(std::size_t size, std::uint64_t h) const {
    const std::uint64_t length = size < 64 ? (lengths_ >> size) & 1 : long_;
    const auto f = static_cast<std::uint32_t>(h >> 48);
    return static_cast<std::uint8_t>(length & (filter_[f >> 6] >> (f & 63)));
  }
  bool in_table(std::string_view text, std::uint64_t h) const {
    for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.tag == 0) return false;
      if (slot.tag == tag_of(h) && slot.size == text.size() && same_bytes(slot.data, text.data(), text.size()))
        return true;
    }
  }

 public:

 private:
  // A text of 16 bytes or fewer is its length and two words, mixed once
  // under the table's two seeds; a longer one takes the general text hash.
  std::uint64_t hash(std::string_view text) const {
    const std::size_t n = text.size();
    if (n > 16) return mixhash::text_hash(text, seed_);
    const mixhash::TextWords w = mixhash::short_text_words(text.data(), n);
    return mixhash::mix(w.a ^ seed_, w.b ^ second_seed_ ^ n);
  }

  // 16 bytes: the text and the upper half of its hash, odd (0 marks an empty slot).
  struct Slot {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t tag = 0;
  };
  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32) | 1u; }
  // Short texts compare in two loads that stay inside both, without a call.
  static bool same_bytes(const char* a, const char* b, std::size_t n) {
    const auto load = [](const char* at, auto word) {
      std::memcpy(&word, at, sizeof(word));
      return word;
    };
    if (n >= 8 && n <= 16)
      return load(a, std::uint64_t{}) == load(b, std::uint64_t{}) &&
             load(a + n - 8, std::uint64_t{}) == load(b + n - 8, std::uint64_t{});
    if (n >= 4 && n < 8)
      return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) &&
             load(a + n - 4, std::uint32_t{}) == load(b + n - 4, std::uint32_t{});
    if (n == 0) return true;
    return std::memcmp(a, b, n) == 0;
  }
  std::uint64_t seed_ = 0;
  std::uint64_t second_seed_ = 0;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::uint64_t> filter_;
  std::uint64_t lengths_ = 0;
  bool long_ = false;  // some member of 64 bytes or more
};

// Index values of nodes, edges and groups of one record, held as the
// addresses they stand for: a bit per address and domain. In one record an
// entity's address and its index value determine each other, so index values
// held as addresses of that record are tested by address alone, without
// resolving, boxing or hashing them.
class EntityMembers {
 public:
  bool empty() const { return graph_ == nullptr; }
  const GraphState* graph() const { return graph_; }
  // Whether addresses of `graph` may join the members held.
  bool accepts(const GraphState* graph) const { return graph_ == nullptr || graph_ == graph; }
  void add(IndexDomain domain, const GraphState* graph, std::uint32_t address) {
    graph_ = graph;
    std::vector<std::uint64_t>& words = bits_[slot(domain)];
    const std::size_t word = address >> 6;
    if (word >= words.size()) words.resize(std::max(word + 1, 2 * words.size()), 0);
    words[word] |= std::uint64_t{1} << (address & 63);
  }
  const std::vector<std::uint64_t>& bits(IndexDomain domain) const { return bits_[slot(domain)]; }
  // The members of a domain in ascending address order, listed once all are in.
  const std::vector<std::uint32_t>& ascending(IndexDomain domain) const { return ascending_[slot(domain)]; }
  void list_ascending();
  bool holds(IndexDomain domain, std::uint32_t address) const {
    const std::vector<std::uint64_t>& words = bits_[slot(domain)];
    return (address >> 6) < words.size() && ((words[address >> 6] >> (address & 63)) & 1);
  }
  // Whether a lane value in any form equals a member: an index value of an
  // entity the record holds, at a member's address.
  bool holds_value(const DynValue& value) const;
  // Moves every member into `values` as the index value it stands for.
  void spill(LaneKeySet& values);

 private:
  static int slot(IndexDomain domain) { return static_cast<int>(domain) - static_cast<int>(IndexDomain::Node); }
  const GraphState* graph_ = nullptr;  // null: no member held
  std::vector<std::uint64_t> bits_[3];
  std::vector<std::uint32_t> ascending_[3];
};

// A set of integers too far apart for bits: an open table of the values
// under a multiply-mix seeded per table, its empty slots marked by the least
// integer that is no member, with a filter of 2^16 bits taken from the top of
// the hash: a run of cells is first checked against the filter without a
// branch, and only the few that pass are looked up. A Float is tested as the
// integer it equals, if any (value equality: 2^63 is the largest Int).
class IntTable {
 public:
  void build(const std::vector<std::int64_t>& members);
  bool empty() const { return slots_.empty(); }
  bool contains(std::int64_t x) const {
    const std::uint64_t h = hash(x);
    return passes(h) && in_table(x, h);
  }
  void test_ints(const std::int64_t* cells, std::uint8_t* out, std::uint32_t n) const {
    test(n, out, [&](std::uint32_t i, std::int64_t& x) {
      x = cells[i];
      return true;
    });
  }
  void test_floats(const double* cells, std::uint8_t* out, std::uint32_t n) const {
    test(n, out, [&](std::uint32_t i, std::int64_t& x) {
      const std::optional<std::int64_t> whole = integer_of_float(cells[i]);
      x = whole.value_or(0);
      return whole.has_value();
    });
  }

 private:
  // `integer(i, x)` sets x to cell i's integer and says whether it has one.
  template <class Integer>
  void test(std::uint32_t n, std::uint8_t* out, Integer&& integer) const {
    std::int64_t xs[kBatch];
    std::uint64_t hashes[kBatch];
    std::uint16_t passed[kBatch];
    for (std::uint32_t start = 0; start < n; start += kBatch) {
      const std::uint32_t count = std::min<std::uint32_t>(n - start, kBatch);
      std::uint8_t* marks = out + start;
      std::uint32_t kept = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        const bool whole = integer(start + i, xs[i]);
        hashes[i] = hash(xs[i]);
        marks[i] = static_cast<std::uint8_t>(whole & passes(hashes[i]));
        passed[kept] = static_cast<std::uint16_t>(i);
        kept += marks[i];
      }
      for (std::uint32_t k = 0; k < kept; ++k) {
        const std::uint16_t i = passed[k];
        marks[i] = in_table(xs[i], hashes[i]);
      }
    }
  }
  std::uint64_t hash(std::int64_t x) const {
    return mixhash::mix(static_cast<std::uint64_t>(x) ^ seed_, mixhash::kOdd1);
  }
  bool passes(std::uint64_t h) const {
    const auto f = static_cast<std::uint32_t>(h >> 48);
    return (filter_[f >> 6] >> (f & 63)) & 1;
  }
  bool in_table(std::int64_t x, std::uint64_t h) const {
    for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
      const std::int64_t held = slots_[at];
      if (held == empty_) return false;
      if (held == x) return true;
    }
  }
  std::vector<std::int64_t> slots_;
  std::vector<std::uint64_t> filter_;
  std::size_t mask_ = 0;
  std::int64_t empty_ = 0;
  std::uint64_t seed_ = 0;
};

// A set of integers within a short span also keeps them as bits from its
// smallest: an Int or Float column is then tested without hashing. A set of
// texts only also keeps them in a text table. A set of index values held as
// addresses of one record keeps them in `entities` alone until a member of
// another form joins; then they all move into `values`. A set of literals
// keeps every member in `values` and, beside them, the addresses of those
// naming an entity of the record it was located in: an index value held as
// an address there equals a member exactly when its address is one of them.
//
// Members that arrive as typed cells (visible cells none of which is Null:
// texts, or numbers that are integers) are kept as cells and the set is built from them alone
// (`values` stays empty); the first member of another form moves them into
// `values`.
struct MembershipSet {
  LaneKeySet values;
  EntityMembers entities;
  std::uint8_t masks = 0;
  std::int64_t low = 0;
  // The span's bits, then one zero word that every value outside the span
  // reads, so that a test takes no branch. Empty: no span.
  std::vector<std::uint64_t> bits;
  IntTable ints;    // empty: not integers only, or within a span
  TextTable texts;  // empty: not texts only
  // The set could not be built (a failed value of its source, a literal naming
  // no entity): every lane tested against it fails with this.
  std::optional<FailureRef> unbuilt;

  bool holds_mask(bool m) const { return (masks >> static_cast<unsigned>(m)) & 1; }
  bool holds_no_value() const {
    return values.empty() && entities.empty() && texts.empty() && ints.empty() && bits.empty();
  }
  // Whether the set was built from typed cells alone: its tables answer every probe.
  bool typed_only() const { return values.empty() && entities.empty(); }
  // A probe of any form against a set built from typed cells alone.
  bool holds_typed(IntProbe p) const { return !bits.empty() ? holds_int(p.value) : !ints.empty() && ints.contains(p.value); }
  bool holds_typed(FloatProbe p) const {
    if (!bits.empty()) return holds_float(p.value);
    const std::optional<std::int64_t> whole = integer_of_float(p.value);
    return whole && !ints.empty() && ints.contains(*whole);
  }
  bool holds_typed(TextProbe p) const { return !texts.empty() && texts.contains(p.text); }
  bool holds_typed(BatchTextProbe p) const { return holds_typed(TextProbe{p.text}); }
  template <class P>
  bool holds_typed(const Hashed<P>& h) const {
    return holds_typed(h.probe);
  }
  bool holds_typed(const DynValue& v) const {
    if (v.role() != ValueRole::Scalar) return false;
    switch (v.scalar_kind()) {
      case ValueKind::Int:
        return holds_typed(IntProbe{v.int_payload()});
      case ValueKind::Float:
        return holds_typed(FloatProbe{v.float_payload()});
      case ValueKind::String:
        return holds_typed(TextProbe{v.text_payload()});
      default:
        return false;
    }
  }
  bool holds_int(std::int64_t x) const {
    std::uint8_t out;
    test_ints(&x, &out, 1);
    return out;
  }
  bool holds_float(double f) const {
    std::uint8_t out;
    test_floats(&f, &out, 1);
    return out;
  }
  // A byte per cell: whether the span holds it.
  void test_ints(const std::int64_t* cells, std::uint8_t* out, std::uint32_t n) const {
    const std::uint64_t* words = bits.data();
    const std::uint64_t past = (bits.size() - 1) * 64;
    const auto base = static_cast<std::uint64_t>(low);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint64_t at = std::min(static_cast<std::uint64_t>(cells[i]) - base, past);
      out[i] = static_cast<std::uint8_t>((words[at >> 6] >> (at & 63)) & 1);
    }
  }
  void test_floats(const double* cells, std::uint8_t* out, std::uint32_t n) const {
    // Every member is an integer of at most 2^53: a float matches only such a one.
    const std::uint64_t* words = bits.data();
    const std::uint64_t past = (bits.size() - 1) * 64;
    const auto base = static_cast<std::uint64_t>(low);
    for (std::uint32_t i = 0; i < n; ++i) {
      const double f = cells[i];
      const bool near = f >= -9007199254740992.0 && f <= 9007199254740992.0;  // false for NaN
      const auto x = static_cast<std::int64_t>(near ? f : 0.0);
      const bool whole = near && static_cast<double>(x) == f;
      const std::uint64_t at = whole ? std::min(static_cast<std::uint64_t>(x) - base, past) : past;
      out[i] = static_cast<std::uint8_t>((words[at >> 6] >> (at & 63)) & 1);
    }
  }
  // Takes the visible cells of a batch without failures while the members so
  // far are cells of its form (texts, or integers); false, nothing taken,
  // when they are not (the caller then adds the batch's values one by one).
  bool take_cells(const LaneBatch& batch);
  // Adds one member (whose text, if any, outlives the set): as a cell where
  // it is one, else into `values`.
  void add_value(const DynValue& value);
  // Whether members are kept as cells (until sealed).
  bool holds_cells() const { return pending_ != Pending::None; }
  // Moves every member into `values`, for members of another form to join.
  void to_values() {
    entities.spill(values);
    spill_cells();
  }
  // Inserts a probe of a batch into `values`; a text the batch's column owns is copied first.
  template <class Probe>
  void insert_member(const Probe& probe) {
    insert_key(values, probe, stored_);
  }
  // Builds the tables once every value is in.
  void seal();

 private:
  enum class Pending : std::uint8_t { None, Texts, Integers };
  // Moves the members kept as cells into `values`.
  void spill_cells();
  // Bits over a short span within 2^53, else an open table.
  void seal_integers(const std::vector<std::int64_t>& integers);
  Pending pending_ = Pending::None;
  std::vector<std::string_view> pending_texts_;
  std::vector<std::int64_t> pending_integers_;
  // Copies of member texts the argument's batches owned (their stores are reused).
  TextStore stored_;
};
using MembershipSetRef = std::shared_ptr<const MembershipSet>;

}  // namespace rozodudo::query
