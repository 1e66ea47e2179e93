#include "core/once.hpp"

#include <tbb/task_group.h>

namespace rozodudo {

using tbb::detail::d1::delegated_function;

void OnceFlag::finish(bool whole, bool shared) noexcept {
  state_.store(whole ? kDone : kOpen, std::memory_order_release);
  state_.notify_all();
  if (shared) running_.release();
}

void OnceFlag::share() noexcept {
  running_.reserve();
  state_.store(kShared, std::memory_order_release);
  state_.notify_all();  // callers that found it claimed come to help
}

// The step and its helpers share one isolation, this flag's: each takes only
// tasks of the step's work while it waits.
void OnceFlag::isolated(tbb::detail::d1::delegate_base& step) {
  tbb::detail::r1::isolate_within_arena(step, reinterpret_cast<std::intptr_t>(this));
}

void OnceFlag::help() {
  const std::uint32_t seen = state_.load(std::memory_order_acquire);
  if (seen != kShared) return wait();
  auto take_part = [&] {
    // The tasks it takes are the step's loops', whose own contexts keep
    // their exceptions for the step: none comes out here.
    tbb::task_group_context context;
    tbb::detail::d1::wait(running_, context);
    return true;
  };
  delegated_function<decltype(take_part)> delegate(take_part);
  isolated(delegate);
}

}  // namespace rozodudo
