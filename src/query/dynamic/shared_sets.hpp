#pragma once
// What the morsels of one evaluation share: each membership set, and each
// argument of one value (an aggregate compared with every element), is built
// once, over the whole of its argument, by the first morsel that asks for it,
// and lent read-only to every other morsel.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/hash_table.hpp"
#include "core/once.hpp"
#include "core/result.hpp"
#include "query/dynamic/lane_keys.hpp"

namespace rozodudo::query {

class SharedSets {
 public:
  using Built = Result<MembershipSetRef, FailureRef>;
  // An evaluated argument, of the type its owner knows.
  using Held = Result<std::shared_ptr<const void>, FailureRef>;

  // The set of `owner` (an argument) read on `graph`: `build`'s answer, run
  // once; a morsel asking while another builds helps it or waits.
  Built get(const void* owner, const GraphState* graph, const std::function<Built()>& build) {
    return once(sets_, owner, graph, build);
  }
  // The same for an argument evaluated whole.
  Held held(const void* owner, const GraphState* graph, const std::function<Held()>& build) {
    return once(held_, owner, graph, build);
  }

 private:
  template <class T>
  struct Entry {
    OnceFlag once;
    std::optional<T> built;
  };
  template <class T>
  using Entries = HashMap<std::pair<const void*, const void*>, std::unique_ptr<Entry<T>>>;

  template <class T>
  T once(Entries<T>& entries, const void* owner, const GraphState* graph, const std::function<T()>& build) {
    Entry<T>* entry;
    {
      std::lock_guard hold(lock_);
      std::unique_ptr<Entry<T>>& slot = entries[std::pair{owner, static_cast<const void*>(graph)}];
      if (!slot) slot = std::make_unique<Entry<T>>();
      entry = slot.get();
    }
    entry->once.call_on_pool([&] { entry->built.emplace(build()); });
    return *entry->built;
  }

  std::mutex lock_;
  Entries<Built> sets_;
  Entries<Held> held_;
};

}  // namespace rozodudo::query
