#pragma once
// The calling thread's own stack: how much of it is left below the running
// frame. A walk that recurses once per level of a structure asks before each
// level, so that a thread of a small stack refuses a deep structure instead of
// running off its stack.
#include <cstddef>

namespace rozodudo {

// Whether at least `bytes` of the thread's stack are left below the caller.
// True where the thread's stack is not known (its bounds unreadable, or the
// caller running on a stack of its own making).
bool stack_has_room(std::size_t bytes) noexcept;

}  // namespace rozodudo
