#pragma once
// Structural identity of expression nodes and arguments, one mechanism for
// every node family. A node or argument describes what it holds as
// `IdentityParts`, a closed set of payload shapes visited in one fixed order:
// plain parameters, argument objects, an operand expression, a literal list,
// a series (its state's version, then its expression), a replacement argument,
// and the context last. Equality, hashing, the children list and the random
// flag walk that description; no node writes its own.
//
// A node's hash starts with the second word of its type identity; an argument
// writes no type word (its holder's type fixes it). Equal trees make the same
// writes into a `Hasher`, a SipHash-1-3 under zero keys, so a tree's hash is
// the same for the whole process and from one process to the next.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/hash/siphash.hpp"

namespace rozodudo {
struct Identifier;
}  // namespace rozodudo

namespace rozodudo::query {

class ErasedNode;
class ErasedArgument;
class DynValueOwned;

// The sink of structural hashing. Integers go in as their little-endian bytes
// (machine-width and length-prefix writes as eight bytes), a text as its bytes
// followed by 0xFF.
class Hasher {
 public:
  Hasher() : sip_(SipKeys{0, 0}) {}

  std::uint64_t finish() const { return sip_.finish(); }
  void write(const void* bytes, std::size_t length) { sip_.write(bytes, length); }
  void write_u8(std::uint8_t v) { sip_.write(&v, 1); }
  void write_u16(std::uint16_t v) { little(v); }
  void write_u32(std::uint32_t v) { little(v); }
  void write_u64(std::uint64_t v) { little(v); }
  void write_u128(unsigned __int128 v) {
    little(static_cast<std::uint64_t>(v));
    little(static_cast<std::uint64_t>(v >> 64));
  }
  void write_usize(std::uint64_t v) { little(v); }
  void write_i8(std::int8_t v) { write_u8(static_cast<std::uint8_t>(v)); }
  void write_i16(std::int16_t v) { little(static_cast<std::uint16_t>(v)); }
  void write_i32(std::int32_t v) { little(static_cast<std::uint32_t>(v)); }
  void write_i64(std::int64_t v) { little(static_cast<std::uint64_t>(v)); }
  void write_i128(__int128 v) { write_u128(static_cast<unsigned __int128>(v)); }
  void write_isize(std::int64_t v) { little(static_cast<std::uint64_t>(v)); }
  void write_length_prefix(std::uint64_t length) { little(length); }
  void write_str(std::string_view text) {
    sip_.write(text.data(), text.size());
    write_u8(0xFF);
  }

 private:
  template <class U>
  void little(U v) {
    unsigned char bytes[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    sip_.write(bytes, sizeof(U));
  }

  SipHasher13 sip_;
};

// One plain parameter: a size (Take's count, Slice's bounds, a pad width), a
// word (the layers a nested group operation descends), an enumeration value
// (a direction), an identifier (an attribute name, a group key), a truth or a
// literal value.
struct PlainParameter {
  enum class Kind : std::uint8_t { Size, Word, Enumeration, Identifier, Truth, Literal };
  Kind kind = Kind::Size;
  std::uint64_t word = 0;
  const Identifier* identifier = nullptr;
  const DynValueOwned* literal = nullptr;

  static PlainParameter size(std::uint64_t n) { return {Kind::Size, n}; }
  static PlainParameter layers(std::uint64_t w) { return {Kind::Word, w}; }
  static PlainParameter enumeration(std::uint64_t v) { return {Kind::Enumeration, v}; }
  static PlainParameter truth(bool v) { return {Kind::Truth, v ? 1u : 0u}; }
  static PlainParameter of(const Identifier& id) { return {Kind::Identifier, 0, &id}; }
  static PlainParameter of(const DynValueOwned& value) { return {Kind::Literal, 0, nullptr, &value}; }
};

// A list of literals held inline: values, or truths one byte each.
struct LiteralList {
  enum class Kind : std::uint8_t { None, Values, Truths };
  Kind kind = Kind::None;
  const DynValueOwned* values = nullptr;
  const std::uint8_t* truths = nullptr;
  std::size_t length = 0;
};

// What a node or argument holds, in the order identity visits it. Every
// pointer borrows from the holder and lives as long as it.
struct IdentityParts {
  std::array<PlainParameter, 2> parameters{};
  std::uint8_t parameter_count = 0;
  std::array<const ErasedArgument*, 2> arguments{};
  std::uint8_t argument_count = 0;
  const ErasedNode* operand = nullptr;
  LiteralList literals;
  // A series bound to a record: its state's version and its expression, which
  // is not a child (nothing below it is walked for the random flag).
  const ErasedNode* series = nullptr;
  std::uint64_t series_version = 0;
  // What stands in for a missing value of an argument.
  const ErasedArgument* replacement = nullptr;
  // The node below; null for a leaf.
  const ErasedNode* context = nullptr;
  // A capture placeholder: equal to no node, itself included.
  bool capture = false;

  IdentityParts& parameter(PlainParameter p) {
    parameters[parameter_count++] = p;
    return *this;
  }
  IdentityParts& argument(const ErasedArgument* a) {
    arguments[argument_count++] = a;
    return *this;
  }
};

// Parts equal in order, the other's parts being of the same node or argument
// type; the context last, through its own equality.
bool parts_equal(const IdentityParts& a, const IdentityParts& b);
// The parts' writes in order, the context's last.
void hash_parts(const IdentityParts& parts, Hasher& hasher);
// The same writes, but each node below (a context, an operand, a series'
// expression, those of arguments) written by `node`: a walk that keeps every
// node's hash writes it once, so equal trees still hash alike.
void hash_parts_over(const IdentityParts& parts, Hasher& hasher,
                     const std::function<void(const ErasedNode&, Hasher&)>& node);
// A literal's hash, agreeing with literal equality: the role, then its content
// (numbers as the bits of a double, so Int 2 and Float 2.0 agree; every NaN
// alike; -0.0 as 0.0).
void hash_argument(const DynValueOwned& value, Hasher& hasher);

}  // namespace rozodudo::query
