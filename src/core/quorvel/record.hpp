#pragma once
// The record: a published graph state and the plugins registered on it. A record
// is a value: every mutation returns a new record and leaves this one as it was.
#include <memory>
#include <vector>

#include "core/quorvel/changes/change.hpp"
#include "core/quorvel/plugin.hpp"
#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo {

struct PluginEntry {
  PluginName name;
  std::shared_ptr<Plugin> plugin;
};
using PluginList = std::shared_ptr<const std::vector<PluginEntry>>;

struct Quorvel {
  SharedState state;
  PluginList plugins;
};

// An empty state (with the next version) and no plugins.
Quorvel new_record();

// The one pipeline of every mutation: each plugin's pre-hooks in registration
// order, application to a private copy, a new version, then the post-hooks per
// change and plugin. Any error leaves `record` as it was.
Result<Quorvel, QuorvelError> apply_changes(const Quorvel& record, ChangeList changes);

// The state and the edge's address, or EdgeNotFound.
Result<std::pair<SharedState, EdgeAddress>, QuorvelError> require_edge(const Quorvel& record,
                                                                      const EdgeIndex& index);

// Record-level operations.
Result<Quorvel, QuorvelError> add_plugin(const Quorvel& record, PluginName name,
                                         std::shared_ptr<Plugin> plugin);
Result<Quorvel, QuorvelError> remove_plugin(const Quorvel& record, const PluginName& name);
Result<Quorvel, QuorvelError> set_schema(const Quorvel& record, Shared<Schema> schema);
Quorvel with_schema(Shared<Schema> schema);
Result<Quorvel, QuorvelError> freeze_schema(const Quorvel& record);
Result<Quorvel, QuorvelError> unfreeze_schema(const Quorvel& record);
Result<Quorvel, QuorvelError> clear(const Quorvel& record);
bool contains_edge(const Quorvel& record, const EdgeIndex& index);

}  // namespace rozodudo
