#pragma once
// How deep an expression nests. Every walk of a tree (evaluation, plans,
// hashing, equality, rewriting, estimates, the builders' descriptions,
// release) recurses once per level, so trees are bounded at their build; each
// walk but release also checks the stack it has left as it steps down.
#include <cstddef>
#include <cstdint>

#include "core/fault.hpp"
#include "core/stack.hpp"

namespace rozodudo::query {

// The deepest expression accepted. Nodes, arguments and each link of a
// replacement chain count one level. A walk takes about 2 KiB of stack per
// level at most; the limit keeps the deepest tree within a quarter of a
// worker thread's 4 MiB stack.
inline constexpr std::uint32_t kMaxExpressionDepth = 500;
inline constexpr const char* kNestedTooDeeply = "expression nested too deeply";

// The depth of a node or argument whose deepest child is `below` levels deep;
// past the limit the build is refused (NestingTooDeep).
inline std::uint32_t nested_depth(std::uint32_t below) {
  if (below >= kMaxExpressionDepth) [[unlikely]] throw NestingTooDeep(kNestedTooDeeply);
  return below + 1;
}

// The limit is sized for the stacks of the main thread and the pool; a thread
// of a smaller stack (a Python thread after a small `threading.stack_size`)
// may hold less than a tree within the limit needs. Each walk of a tree asks
// here as it steps down a level, and with less than this left the walk is
// refused as a build past the limit is: room for the level's own frames, the
// work at a leaf and the unwinding of the refusal.
inline constexpr std::size_t kLevelStackReserve = 32 * 1024;
inline void guard_level_stack() {
  if (!stack_has_room(kLevelStackReserve)) [[unlikely]] throw NestingTooDeep(kNestedTooDeeply);
}

}  // namespace rozodudo::query
