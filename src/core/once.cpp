#include "core/once.hpp"

#include <tbb/task_group.h>

namespace rozodudo {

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

void OnceFlag::help() {
  const std::uint32_t seen = state_.load(std::memory_order_acquire);
  if (seen != kShared) return wait();
  auto take_part = [&] {
    // The tasks it takes are the step's loops', whose own contexts keep
    // their exceptions for the step: none comes out here.
    tbb::task_group_context context;
    scheduler::wait_taking_tasks(running_, context);
  };
  isolated(take_part);
}

}  // namespace rozodudo
