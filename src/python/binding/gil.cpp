#include "python/binding/gil.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "core/lasting.hpp"
#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo::py {
namespace {

std::mutex deferred_mutex;
Lasting<std::vector<PyObject*>> deferred;
std::atomic<bool> has_deferred{false};

}  // namespace

std::size_t elements_of(const GraphState& state) {
  return state.node_count + state.edge_count + state.groups.group_count;
}

std::size_t cells_of(const GraphState& state) {
  return state.node_count * (1 + state.node_attributes.attributes.size()) +
         state.edge_count * (1 + state.edge_attributes.attributes.size()) + state.groups.group_count;
}

void release_reference(PyObject* object) noexcept {
  if (holds_gil()) {
    drop_reference(object);
    return;
  }
  std::lock_guard lock(deferred_mutex);
  try {
    deferred->push_back(object);
  } catch (const std::bad_alloc&) {
    // With no room to queue it, the reference is left to the process's end:
    // a release that cannot be made must not end the process.
    return;
  }
  has_deferred.store(true, std::memory_order_release);
}

void drain_deferred_releases() {
  if (!has_deferred.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(deferred_mutex);
    taken.swap(*deferred);
    has_deferred.store(false, std::memory_order_relaxed);
  }
  for (PyObject* o : taken) Py_DECREF(o);
  // The queue keeps its room for the next releases, which then need none.
  taken.clear();
  std::lock_guard lock(deferred_mutex);
  if (deferred->empty() && deferred->capacity() < taken.capacity()) deferred->swap(taken);
}

}  // namespace rozodudo::py
