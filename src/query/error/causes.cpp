/*
 * Supplies the parts of failure causes that a plain template cannot give: debug text for field
 * types, identities that depend on an index's domain, computed messages, hints and sources, and
 * the named constructors. Cause finds a payload's own methods at compile time and calls them in
 * place of its defaults, while write_fields_debug picks a write_piece_debug overload by field
 * type.
 */
#include "query/error/causes.hpp"

namespace rozodudo::query {

void write_piece_debug(std::string& out, std::uint64_t number) { out += std::to_string(number); }

// Hands over to the core's overloads, which take the text as a string.
void write_piece_debug(std::string& out, std::string_view text) { rozodudo::write_piece_debug(out, std::string(text)); }

void write_piece_debug(std::string& out, const DynValueOwned& value) { out += dyn_value_debug(value); }

void write_piece_debug(std::string& out, const DynIndexOwned& index) { debug_dyn_index(index, out); }

// Nests the failure's own debug text, so a list of failures is written recursively; the reference
// must not be null.
void write_piece_debug(std::string& out, const FailureRef& failure) { failure->write_debug(out); }

void write_piece_debug(std::string& out, ArgumentMissingReason reason) {
  out += reason == ArgumentMissingReason::Uncovered ? "Uncovered" : "Empty";
}

std::string ArgumentMissingError::message() const {
  return reason_ == ArgumentMissingReason::Uncovered ? "argument did not cover this index"
                                                     : "argument provided no value for this lookup";
}

// Gives one kind a different identity per index domain. Domains other than Edge and Group count as
// nodes.
TypeId128 entity_payload_identity(FailureKindCode code, const DynIndexOwned& index) {
  switch (index.domain) {
    case IndexDomain::Edge:
      return payload_identity(code, "EdgeIndex");
    case IndexDomain::Group:
      return payload_identity(code, "GroupIndex");
    default:
      return payload_identity(code, "NodeIndex");
  }
}

TypeId128 UncoveredIndicesPayload::type_id() const {
  // The first index speaks for the whole list; an empty list has none to ask and takes the node
  // identity.
  return indices.empty() ? payload_identity(code, "NodeIndex") : entity_payload_identity(code, indices.front());
}

void UncoveredIndicesPayload::write_message(std::string& out) const {
  // Two indices give "2 uncovered element(s)" and then two lines, each opened by its own newline,
  // so the text ends without one.
  fill_template(out, failure_kind_template(code), static_cast<std::uint64_t>(indices.size()));
  for (const DynIndexOwned& index : indices) {
    out += "\nindex `";
    display_dyn_index(index, out);
    out += "` is not covered";
  }
}

std::optional<std::string> UnsupportedValueRolePayload::hint() const {
  std::string out;
  // The catalogue's hint has a placeholder here, so it cannot be returned as it stands.
  fill_template(out, failure_kind_hint(code), capability);
  return out;
}

std::optional<std::string> QuorvelErrorPayload::hint() const {
  switch (error.kind()) {
    case QuorvelErrorKind::GroupNotFound:
      return std::string("add the group first or check `groups()` before querying");
    case QuorvelErrorKind::IncompatibleValueOperands:
    case QuorvelErrorKind::IncompatibleIdentifierOperands:
      // Borrows the catalogue's text, so both kinds of comparison failure give the same advice.
      return std::string(failure_kind_hint(FailureKindCode::IncomparableValues));
    default:
      return std::nullopt;
  }
}

const ErrorCause* QuorvelErrorPayload::source() const {
  UnderlyingError under = error.underlying();
  // Returns the pointer held in the local variant, not an address inside it; any other alternative
  // means no source.
  if (const auto* cause = std::get_if<const ErrorCause*>(&under)) return *cause;
  return nullptr;
}

FailureRef new_quorvel_error_failure(std::string_view operation, QuorvelError error) {
  return new_failure<QuorvelErrorCause>(operation, std::move(error));
}

FailureRef new_quorvel_error_failure(std::string_view operation, QuorvelError error, const GraphState& graph,
                                     const DynIndex& element) {
  return new_failure_at<QuorvelErrorCause>(operation, graph, element, std::move(error));
}

FailureRef new_duplicate_index_failure(std::string_view operation, DynIndexOwned index) {
  return new_failure<DuplicateIndexCause>(operation, std::move(index));
}

// An empty list is accepted: the message then counts 0 and the cause has no source.
FailureRef new_raised_failures(std::string_view operation, std::vector<FailureRef> failures) {
  return new_failure<RaisedFailuresCause>(operation, std::move(failures));
}

FailureRef new_unresolved_bucket_failures(std::string_view operation, std::vector<FailureRef> failures) {
  return new_failure<UnresolvedBucketFailuresCause>(operation, std::move(failures));
}

FailureRef new_unresolved_group_key_failures(std::string_view operation, std::vector<FailureRef> failures) {
  return new_failure<UnresolvedGroupKeyFailuresCause>(operation, std::move(failures));
}

FailureRef new_evaluation_cache_mismatch_failure(std::string_view operation) {
  return new_failure<EvaluationCacheQuorvelMismatchCause>(operation);
}

FailureRef new_invalid_variance_failure(Value value) {
  return new_failure<InvalidVarianceValueCause>("Variance", std::move(value));
}

// Same cause as above, but tied to the element whose value failed.
FailureRef new_invalid_variance_failure(Value value, const GraphState& graph, const DynIndex& element) {
  return new_failure_at<InvalidVarianceValueCause>("Variance", graph, element, std::move(value));
}

}  // namespace rozodudo::query
