/*
 * Runs mutations as lists of changes: the registered plugins rewrite the list, a copy of the state
 * takes the result, and the new record goes past the post-hooks before the caller gets it. Schema,
 * freeze and clear operations send in a single change, while adding or removing a plugin sends in
 * what its initialize or finalize returns. An error returns early and drops the unfinished copy.
 * Plugin lists are shared between records, so registering and removing build a new list.
 */
#include "core/quorvel/record.hpp"

#include <algorithm>

#include "core/lasting.hpp"

namespace rozodudo {
namespace {

// Records made without plugins share this one list, which is possible because its vector is const.
PluginList empty_plugins() {
  static const Lasting<PluginList> empty(std::make_shared<const std::vector<PluginEntry>>());
  return *empty;
}

Result<Quorvel, QuorvelError> apply_one(const Quorvel& record, Change change) {
  ChangeList list;
  list.push_back(std::move(change));
  return apply_changes(record, std::move(list));
}

}  // namespace

Quorvel new_record() { return {SharedState::make(empty_state()), empty_plugins()}; }

Result<Quorvel, QuorvelError> apply_changes(const Quorvel& record, ChangeList changes) {
  const auto& plugins = *record.plugins;
  // Each plugin works on the output of the one before: if the first turns one change into three,
  // the second's pre_hook runs three times. All of them get the record from before the list, so
  // none sees the effect of an earlier change in it.
  for (const PluginEntry& entry : plugins) {
    ChangeList next;
    for (Change& change : changes) {
      ChangeList replaced = RZ_TRY(entry.plugin->pre_hook(record, std::move(change)));
      std::move(replaced.begin(), replaced.end(), std::back_inserter(next));
    }
    changes = std::move(next);
    if (changes.empty()) return record;  // a plugin dropped everything: nothing happens
  }

  // Changes land on the copy in order, so a later one builds on an earlier one.
  GraphState copy = *record.state;
  for (const Change& change : changes) RZ_CHECK(apply_change(change, copy));
  // Stamped once per list, after the last change was accepted: three changes in one call make one
  // new version.
  copy.version = take_version_stamp();
  Quorvel result{SharedState::make(std::move(copy)), record.plugins};

  // Walks the rewritten list, so a plugin is also told of changes that later plugins put in. An
  // error here still discards the finished result.
  for (const Change& change : changes)
    for (const PluginEntry& entry : plugins)
      RZ_CHECK(entry.plugin->post_hook(record, result, change));
  return result;
}

Result<std::pair<SharedState, EdgeAddress>, QuorvelError> require_edge(const Quorvel& record,
                                                                      const EdgeIndex& index) {
  auto address = edge_address(*record.state, index);
  if (!address) return Err{QuorvelError(quorvel_error::EdgeNotFound{index})};
  // The address was looked up in this very state, so the two are returned together.
  return std::pair{record.state, *address};
}

bool contains_edge(const Quorvel& record, const EdgeIndex& index) {
  return edge_address(*record.state, index).has_value();
}

Result<Quorvel, QuorvelError> add_plugin(const Quorvel& record, PluginName name,
                                         std::shared_ptr<Plugin> plugin) {
  const auto& current = *record.plugins;
  if (std::any_of(current.begin(), current.end(), [&](const PluginEntry& e) { return e.name == name; }))
    return Err{QuorvelError(quorvel_error::PluginAlreadyExists{std::move(name)})};
  auto list = std::make_shared<std::vector<PluginEntry>>(current);
  // `plugin` is copied, not moved, because initialize is called through it below.
  list->push_back({std::move(name), plugin});
  Quorvel registered{record.state, std::move(list)};
  ChangeList changes = RZ_TRY(plugin->initialize(registered));
  if (changes.empty()) return registered;
  return apply_changes(registered, std::move(changes));
}

Result<Quorvel, QuorvelError> remove_plugin(const Quorvel& record, const PluginName& name) {
  const auto& current = *record.plugins;
  auto found = std::find_if(current.begin(), current.end(),
                            [&](const PluginEntry& e) { return e.name == name; });
  if (found == current.end()) return Err{QuorvelError(quorvel_error::PluginNotFound{name})};
  // Runs before the plugin leaves the list, so its own hooks still see the changes it returns, and
  // an error from either step keeps it registered.
  ChangeList changes = RZ_TRY(found->plugin->finalize(record));
  Quorvel finalized = record;
  if (!changes.empty()) finalized = RZ_TRY(apply_changes(record, std::move(changes)));
  auto list = std::make_shared<std::vector<PluginEntry>>();
  for (const PluginEntry& e : *finalized.plugins)
    if (!(e.name == name)) list->push_back(e);
  return Quorvel{finalized.state, std::move(list)};
}

Result<Quorvel, QuorvelError> set_schema(const Quorvel& record, Shared<Schema> schema) {
  return apply_one(record, change::SetSchema{std::move(schema)});
}

// The schema goes straight into a fresh state without a SetSchema change, so this cannot fail and
// no pipeline runs.
Quorvel with_schema(Shared<Schema> schema) {
  GraphState state = empty_state();
  state.schema = std::move(schema);
  return {SharedState::make(std::move(state)), empty_plugins()};
}

Result<Quorvel, QuorvelError> freeze_schema(const Quorvel& record) {
  return apply_one(record, change::FreezeSchema{});
}
Result<Quorvel, QuorvelError> unfreeze_schema(const Quorvel& record) {
  return apply_one(record, change::UnfreezeSchema{});
}
Result<Quorvel, QuorvelError> clear(const Quorvel& record) { return apply_one(record, change::Clear{}); }

}  // namespace rozodudo
