#pragma once
// Copying a variant that holds a text. The standard library we build with treats
// a variant whose alternatives are texts and plain values as never empty, so when
// its copy constructor fails to allocate the text, the half-built copy destroys
// an alternative it never built. A copy made here is assigned into a variant that
// is already whole, which keeps it whole when the allocation fails.
namespace rozodudo {

template <class Variant>
Variant copied_apart(const Variant& other) {
  Variant copy;
  copy = other;
  return copy;
}

}  // namespace rozodudo
