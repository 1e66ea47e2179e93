/*
 * Turns query failures into text and derives new failures from existing ones. The writers append
 * to the caller's string, and a failure's full text comes from write_failure_text, which takes
 * first the message and then the hint from the cause. Deriving never edits a Failure: it builds
 * another, which shares the cause when the element changes and takes a new cause when the entity
 * does.
 */
#include "query/error/failure.hpp"

#include "core/fault.hpp"

namespace rozodudo::query {

std::optional<std::string> Diagnostic::hint() const {
  std::string_view text = failure_kind_hint(code());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// A payload that overrides hint() must override this as well, since write_failure_text asks only
// this one.
bool Diagnostic::write_hint(std::string& out) const {
  std::string_view text = failure_kind_hint(code());
  out += text;
  return !text.empty();
}

void Diagnostic::write_message_for_entity(std::string& out, const DynIndexOwned& entity) const {
  const DiagnosticRef cause = with_entity(entity);
  ensure(cause != nullptr, "a failure shape without an entity was given one");
  cause->write_message(out);
}

void write_failure_text(std::string& out, std::string_view operation, const DynIndexOwned* element,
                        const Diagnostic& cause, const DynIndexOwned* entity) {
  out += "operation `";
  out += operation;
  if (element) {
    out += "` failed at element `";
    display_dyn_index(*element, out);
    out += "`: ";
  } else {
    out += "` failed: ";
  }
  if (entity) cause.write_message_for_entity(out, *entity);
  else cause.write_message(out);
  // The heading goes out before it is known whether a hint follows, so the length is kept to cut
  // it off again: a text of 40 characters grows to 47 and shrinks back to 40 when there is no
  // hint.
  const std::size_t at = out.size();
  out += "\nhelp: ";
  if (!cause.write_hint(out)) out.resize(at);
}

void Failure::write_text(std::string& out) const { write_failure_text(out, operation_, element_.get(), *cause_); }

std::string Failure::text() const {
  std::string out;
  write_text(out);
  return out;
}

QuorvelError box_failure_payload(FailureRef failure) {
  return QuorvelError(quorvel_error::QueryFailure{std::move(failure)});
}

FailureRef failure_at_element(const FailureRef& failure, const GraphState& graph, const DynIndex& element) {
  return failure_with_element(failure, resolve_dyn_index_owned(element, graph));
}

// An element held by the shape is not carried over.
FailureRef failure_for_entity(const FailureRef& shape, DynIndexOwned entity) {
  DiagnosticRef cause = shape->cause().with_entity(std::move(entity));
  ensure(cause != nullptr, "a failure shape without an entity was given one");
  return std::make_shared<const Failure>(shape->operation(), nullptr, std::move(cause));
}

FailureRef failure_for_entity(const FailureRef& shape, const GraphState& graph, IndexDomain domain,
                              std::uint32_t address) {
  DynIndex entity;
  entity.set_entity(domain, address);
  return failure_for_entity(shape, resolve_dyn_index_owned(entity, graph));
}

void write_failure_kind_debug(const FailureKind& kind, std::string& out) {
  out += "FailureKind { identifier: TypeId128 { hi: ";
  out += std::to_string(kind.identifier.hi);
  out += ", lo: ";
  out += std::to_string(kind.identifier.lo);
  out += " }, name: \"";
  out += kind.name;
  out += "\" }";
}

void Failure::write_debug(std::string& out) const {
  out += "Failure { operation: \"";
  out += operation_;
  out += "\", element: ";
  if (element_) {
    out += "Some(";
    debug_dyn_index(*element_, out);
    out += ')';
  } else {
    out += "None";
  }
  out += ", kind: ";
  // The kind is asked of the cause and not stored, so it cannot disagree with the cause printed
  // after it.
  write_failure_kind_debug(kind(), out);
  out += ", cause: ";
  cause_->write_debug(out);
  out += " }";
}

// The operation is passed on as a view, so its text must outlive the new failure too.
FailureRef failure_with_element(const FailureRef& failure, DynIndexOwned element) {
  return std::make_shared<const Failure>(failure->operation(),
                                         std::make_shared<const DynIndexOwned>(std::move(element)),
                                         failure->shared_cause());
}

}  // namespace rozodudo::query
