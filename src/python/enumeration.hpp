#pragma once
// The enumeration classes: every instance holds one variant byte. They share one
// protocol: class attributes per variant, repr "Class.Variant", int(), equality with
// their own class and with integers, and a value-only SipHash-1-3 hash.
#include <Python.h>

#include <cstdint>

#include "python/binding/classes.hpp"

namespace rozodudo::py {

struct EnumValue {
  std::uint8_t value;
};

ClassBehaviour enumeration_behaviour(ClassId id);
// A new instance holding `value` (not the class attribute object).
PyObject* new_enum_instance(ClassId id, std::uint8_t value);
// The variant byte of an instance; a cast TypeError for another object.
std::uint8_t enum_value(PyObject* object, ClassId id);

// The interpreter's hash of fixed-width little-endian words: SipHash-1-3 with zero
// keys, -1 folded into -2.
Py_hash_t hash_le_bytes(const unsigned char* bytes, std::size_t length);

}  // namespace rozodudo::py
