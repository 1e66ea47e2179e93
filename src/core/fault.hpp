#pragma once
// Broken internal invariants. They are never reported as errors: the call stops,
// and the binding boundary turns the fault into the internal-fault exception.
#include <stdexcept>
#include <string>
#include <string_view>

namespace rozodudo {

class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(std::string text) : std::runtime_error(std::move(text)) {}
};

// A structure nested deeper than the process walks safely. Unlike a fault this
// is the caller's doing; it is thrown where the structure is built, which has
// no error channel of its own, and the boundary raises it as RecursionError.
class NestingTooDeep : public std::runtime_error {
 public:
  explicit NestingTooDeep(std::string text) : std::runtime_error(std::move(text)) {}
};

[[noreturn]] void fault(std::string_view text);

// Checks an invariant; `text` is the fixed text the call stops with.
inline void ensure(bool condition, std::string_view text) {
  if (!condition) [[unlikely]] fault(text);
}

}  // namespace rozodudo
