#pragma once
// Query failures: what one element (or one evaluation) failed with, carried as an
// immutable shared value until a policy drops, replaces or raises it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/quorvel/errors/error.hpp"
#include "query/dynamic/index.hpp"
#include "query/error/catalogue.hpp"
#include "query/error/kind.hpp"
#include "query/type_identity.hpp"

namespace rozodudo::query {

// The payload of a failure: its message, hint and source.
class Diagnostic {
 public:
  virtual ~Diagnostic() = default;
  virtual FailureKindCode code() const = 0;
  virtual TypeId128 type_id() const = 0;
  virtual void write_message(std::string& out) const = 0;
  virtual void write_debug(std::string& out) const = 0;
  // The catalogue's hint for the kind; payloads with a computed hint override it.
  virtual std::optional<std::string> hint() const;
  // Appends the hint and answers true, or answers false for a kind without
  // one: what `hint()` gives, without a string of its own.
  virtual bool write_hint(std::string& out) const;
  virtual const ErrorCause* source() const { return nullptr; }
  // The same cause for another entity where the kind names one beside its
  // element (the traversed entity that lacked an attribute); null otherwise.
  virtual std::shared_ptr<const Diagnostic> with_entity(DynIndexOwned entity) const { return nullptr; }
  // The message of `with_entity(entity)`, written without making that cause.
  virtual void write_message_for_entity(std::string& out, const DynIndexOwned& entity) const;
  // The older names of the error interface: a fixed text, and the source again.
  static constexpr std::string_view description() { return "description() is deprecated; use Display"; }
  const ErrorCause* cause() const { return source(); }

  FailureKind kind() const { return FailureKind{type_id(), failure_kind_name(code())}; }
};
using DiagnosticRef = std::shared_ptr<const Diagnostic>;

class Failure final : public ErrorCause {
 public:
  Failure(std::string_view operation, std::shared_ptr<const DynIndexOwned> element, DiagnosticRef cause)
      : operation_(operation), element_(std::move(element)), cause_(std::move(cause)) {}

  std::string_view operation() const { return operation_; }
  const DynIndexOwned* element() const { return element_.get(); }
  const std::shared_ptr<const DynIndexOwned>& shared_element() const { return element_; }
  FailureKind kind() const { return cause_->kind(); }
  const Diagnostic& cause() const { return *cause_; }
  const DiagnosticRef& shared_cause() const { return cause_; }

  // "operation `{}` failed at element `{}`: {}" or "operation `{}` failed: {}",
  // then "\nhelp: {}" when the kind has a hint.
  void write_text(std::string& out) const;
  std::string text() const;
  // Failure { operation: "..", element: None | Some(..), kind: FailureKind { .. }, cause: .. }
  void write_debug(std::string& out) const;
  std::string message() const override { return text(); }

 private:
  std::string_view operation_;
  std::shared_ptr<const DynIndexOwned> element_;
  DiagnosticRef cause_;
};
using FailureRef = std::shared_ptr<const Failure>;

// A failure without element, the payload moved into a shared cause.
template <class Cause, class... A>
FailureRef new_failure(std::string_view operation, A&&... payload) {
  return std::make_shared<const Failure>(operation, nullptr,
                                         std::make_shared<const Cause>(std::forward<A>(payload)...));
}

// A failure at an element: the lane index resolved against the state and owned.
template <class Cause, class... A>
FailureRef new_failure_at(std::string_view operation, const GraphState& graph, const DynIndex& element,
                          A&&... payload) {
  return std::make_shared<const Failure>(
      operation, std::make_shared<const DynIndexOwned>(resolve_dyn_index_owned(element, graph)),
      std::make_shared<const Cause>(std::forward<A>(payload)...));
}

// The same failure (operation, kind, shared cause) with `element` as its element;
// a previous element is dropped.
FailureRef failure_with_element(const FailureRef& failure, DynIndexOwned element);
FailureRef failure_at_element(const FailureRef& failure, const GraphState& graph, const DynIndex& element);

// The failure `shape` stands for at `entity` (a failure without element whose
// cause names an entity, `Diagnostic::with_entity`), without element.
FailureRef failure_for_entity(const FailureRef& shape, DynIndexOwned entity);
FailureRef failure_for_entity(const FailureRef& shape, const GraphState& graph, IndexDomain domain,
                              std::uint32_t address);

// The text of a failure of `cause` under `operation`, at `element` when not
// null: what `Failure::write_text` writes, for a failure kept as its shape
// and its element apart; with `entity`, what the failure of
// `cause.with_entity(*entity)` writes (the shape's hint stands for it).
void write_failure_text(std::string& out, std::string_view operation, const DynIndexOwned* element,
                        const Diagnostic& cause, const DynIndexOwned* entity = nullptr);

// FailureKind { identifier: TypeId128 { hi: .., lo: .. }, name: ".." }
void write_failure_kind_debug(const FailureKind& kind, std::string& out);

// The record error QueryFailure around a failure ("Query failed: {}"), for
// callers that can only report record errors (the building of selections).
QuorvelError box_failure_payload(FailureRef failure);

// Fills the "{}" of a catalogue template with the pieces in order.
template <class... P>
void fill_template(std::string& out, std::string_view text, const P&... pieces);

}  // namespace rozodudo::query

#include "query/error/fill.hpp"
