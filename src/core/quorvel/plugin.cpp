/*
 * A plugin that overrides nothing adds no changes when registered or removed, hands each change
 * back as a list of one, and accepts what was applied.
 */
#include "core/quorvel/plugin.hpp"

namespace rozodudo {

Result<ChangeList, QuorvelError> Plugin::initialize(const Quorvel&) { return ChangeList{}; }
Result<ChangeList, QuorvelError> Plugin::finalize(const Quorvel&) { return ChangeList{}; }

Result<ChangeList, QuorvelError> Plugin::pre_hook(const Quorvel&, Change change) {
  ChangeList list;
  list.push_back(std::move(change));
  return list;
}

Result<void, QuorvelError> Plugin::post_hook(const Quorvel&, const Quorvel&, const Change&) {
  return {};
}

}  // namespace rozodudo
