#pragma once
// A refused allocation that knows what it interrupted: the binding boundary
// raises it as MemoryError with its text. Code that handles a plain bad_alloc
// handles this one too.
#include <new>
#include <string>
#include <string_view>

namespace rozodudo {

class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Throws OutOfMemory "out of memory while evaluating `{operation}`".
[[noreturn]] inline void throw_out_of_memory_evaluating(std::string_view operation) {
  std::string text = "out of memory while evaluating `";
  text.append(operation).push_back('`');
  throw OutOfMemory(std::move(text));
}

}  // namespace rozodudo
