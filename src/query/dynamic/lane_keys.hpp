#pragma once
// Hash sets and maps keyed by lane values: membership sets, uniqueness, value
// counts. Keys hash with SipHash-1-3 under a process-wide key (drawn once) and a
// key of their own set (drawn per set), so hash values never leave the process.
// Equal values feed the hasher equal words: numbers as doubles (Int 2 and Float
// 2.0 meet, every NaN alike, -0.0 as 0.0), so lenient value equality and the
// hash agree. Typed columns probe without boxing: an Int, Float or text cell
// is its own probe, hashed and compared like the lane value it stands for.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "query/dynamic/value.hpp"
#include "query/element/batch.hpp"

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
    std::memcpy(&w, p, n);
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
struct TextProbe {
  std::string_view text;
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

// The seeded hash of lane values: the role as a word, then the payload.
class LaneKeyHash {
 public:
  using is_transparent = void;
  // A set's own key, drawn fresh, beside the process-wide one.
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
  template <class P>
  bool operator()(const P& p, const DynValue& a) const
    requires(!std::is_same_v<P, DynValue>)
  {
    return (*this)(a, p);
  }
};

using LaneKeySet = absl::flat_hash_set<DynValue, LaneKeyHash, LaneKeyEq>;
template <class V>
using LaneKeyMap = absl::flat_hash_map<DynValue, V, LaneKeyHash, LaneKeyEq>;

// The lane value a probe stands for.
inline DynValue key_of(IntProbe p) { return DynValue::scalar_int(p.value); }
inline DynValue key_of(FloatProbe p) { return DynValue::scalar_float(p.value); }
inline DynValue key_of(TextProbe p) { return DynValue::scalar_text(p.text); }
inline const DynValue& key_of(const DynValue& v) { return v; }

// Inserts the value a probe stands for; true when it was new.
template <class Probe>
bool insert_key(LaneKeySet& set, const Probe& probe) {
  const std::size_t before = set.size();
  set.lazy_emplace(probe, [&](const auto& construct) { construct(key_of(probe)); });
  return set.size() != before;
}

// Calls `fn(position, probe)` for each visible element of a value batch that
// did not fail, in order, the probe typed after the column; `failed(position,
// failure)` for the others, which stops the walk when it answers false.
// Answers false when stopped.
template <class Fn, class Failed>
bool visit_keys(const LaneBatch& batch, Fn&& fn, Failed&& failed) {
  FailureCursor failures(batch.failures);
  const bool plain = batch.failures.empty();
  const std::uint32_t n = batch.count();
  const ValueColumn& column = batch.values;
  auto walk = [&](auto&& at) {
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t p = batch.position(k);
      if (!plain)
        if (const FailureRef* f = failures.at(p)) {
          if (!failed(p, *f)) return false;
          continue;
        }
      at(p);
    }
    return true;
  };
  const DynValue null = DynValue::null_scalar();
  switch (column.type()) {
    case ColumnType::Int: {
      const auto* cells = column.cells<ColumnType::Int>();
      return walk([&](std::uint32_t p) {
        if (column.valid(p)) fn(p, IntProbe{cells[p]});
        else fn(p, null);
      });
    }
    case ColumnType::Float: {
      const auto* cells = column.cells<ColumnType::Float>();
      return walk([&](std::uint32_t p) {
        if (column.valid(p)) fn(p, FloatProbe{cells[p]});
        else fn(p, null);
      });
    }
    case ColumnType::String: {
      const auto* cells = column.cells<ColumnType::String>();
      return walk([&](std::uint32_t p) {
        if (column.valid(p)) fn(p, TextProbe{std::string_view(cells[p])});
        else fn(p, null);
      });
    }
    case ColumnType::Dynamic: {
      const DynValue* values = column.dynamic();
      return walk([&](std::uint32_t p) { fn(p, values[p]); });
    }
    default:
      return walk([&](std::uint32_t p) { fn(p, column.get(p)); });
  }
}

// The set of a membership test: values for value lanes, truth values for mask
// lanes (bit 0: false is a member, bit 1: true).
struct MembershipSet {
  LaneKeySet values;
  std::uint8_t masks = 0;
  bool holds_mask(bool m) const { return (masks >> static_cast<unsigned>(m)) & 1; }
};
using MembershipSetRef = std::shared_ptr<const MembershipSet>;

}  // namespace rozodudo::query
