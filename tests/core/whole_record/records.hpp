#pragma once
// Records over fixture states, and a plugin that logs the kinds of the changes
// it sees, for the whole-record operations.
#include <memory>
#include <string>
#include <vector>

#include "../graph/fixture.hpp"
#include "core/quorvel/record.hpp"

namespace rozodudo::testing {

inline Quorvel record_over(GraphState state) {
  return {SharedState::make(std::move(state)), std::make_shared<const std::vector<PluginEntry>>()};
}
inline Quorvel record_of(const StateRows& layout) { return record_over(make_state(layout)); }

// "pre:add_nodes", "post:add_nodes", ... in call order; passes every change on.
class KindLog : public Plugin {
 public:
  std::vector<std::string> calls;

  Result<ChangeList, QuorvelError> pre_hook(const Quorvel& record, Change change) override {
    calls.push_back("pre:" + std::string(change_hook_stem(change.index())));
    return Plugin::pre_hook(record, std::move(change));
  }
  Result<void, QuorvelError> post_hook(const Quorvel&, const Quorvel&, const Change& change) override {
    calls.push_back("post:" + std::string(change_hook_stem(change.index())));
    return {};
  }
  // The pre-hooks only: the change lists as they were handed in.
  std::vector<std::string> pre_calls() const {
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.starts_with("pre:")) out.push_back(c.substr(4));
    return out;
  }
};

inline Quorvel with_log(Quorvel record, std::shared_ptr<KindLog> log) {
  record.plugins = std::make_shared<const std::vector<PluginEntry>>(
      std::vector<PluginEntry>{{PluginName("log"), std::move(log)}});
  return record;
}

template <class T>
T ok_or_fail(Result<T, QuorvelError> result) {
  if (!result.ok()) fault("unexpected error: " + result.error().message());
  return std::move(result).value();
}

inline Value int_value(int64_t v) { return Value(v); }

}  // namespace rozodudo::testing
