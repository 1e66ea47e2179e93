#pragma once
// What a registered plugin offers: `initialize`, `finalize`, and a pre- and a
// post-hook for each kind of change. The hooks are dispatched by the change's
// kind, so a plugin overrides one entry point per phase instead of 44 methods;
// a plugin without the hook for a kind passes the change on unchanged.
#include <memory>

#include "core/quorvel/changes/change.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/result.hpp"

namespace rozodudo {

struct Quorvel;

class Plugin {
 public:
  virtual ~Plugin() = default;

  // With the plugin already registered; the changes are applied with its hooks.
  virtual Result<ChangeList, QuorvelError> initialize(const Quorvel& record);
  // With the plugin still registered.
  virtual Result<ChangeList, QuorvelError> finalize(const Quorvel& record);
  // The changes that take `change`'s place (none, itself, or several).
  virtual Result<ChangeList, QuorvelError> pre_hook(const Quorvel& record, Change change);
  // After the whole list was applied: the record before and after it.
  virtual Result<void, QuorvelError> post_hook(const Quorvel& before, const Quorvel& after,
                                               const Change& change);
};

}  // namespace rozodudo
