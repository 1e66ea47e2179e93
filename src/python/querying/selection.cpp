// Query objects as selections of record methods: an expression is evaluated on
// the record, a series on its own record, an `on_missing_drop()` argument with
// uncovered entities left out.
#include "python/conversion/selection.hpp"

#include "python/binding/entry.hpp"
#include "python/errors.hpp"
#include "python/querying/expression.hpp"
#include "query/selection.hpp"

namespace rozodudo::py {
namespace {

bool is_query_object(PyObject* object) {
  return is_instance(object, ClassId::PyExpression) || is_instance(object, ClassId::PySeries) ||
         is_instance(object, ClassId::PyArgument);
}

// An argument carries no lane here, so the pointer stays null and the answer is false. For an
// expression or a series the arity is read from the innermost lane: Single and Definite both count
// as one.
bool yields_one(PyObject* object) {
  const query::LaneDescriptor* lane = nullptr;
  if (is_instance(object, ClassId::PyExpression)) lane = &content_of<ExpressionContent>(object).handle.state();
  else if (is_instance(object, ClassId::PySeries)) lane = &content_of<SeriesContent>(object).series->expression().state();
  if (!lane) return false;
  const query::Arity arity = lane->innermost().arity();
  return arity == query::Arity::Single || arity == query::Arity::Definite;
}

std::optional<QuerySelection> select(PyObject* object, const Quorvel& record, EntityKind kind, bool by_address) {
  // The last branch of the chain takes whatever is neither node nor edge as a group.
  const query::EntityKind entities = kind == EntityKind::node   ? query::EntityKind::Node
                                     : kind == EntityKind::edge ? query::EntityKind::Edge
                                                                : query::EntityKind::Group;
  query::SelectionOutcome outcome;
  if (is_instance(object, ClassId::PyArgument)) {
    const query::DynArgument& argument = *content_of<ArgumentContent>(object).argument;
    if (argument.kind != query::DynArgument::Kind::DropMissing)
      raise(PyExc_TypeError, "only an `on_missing(Drop())` argument is a selection");
    outcome = query::selection_entry(*argument.source, record, entities, by_address);
  } else if (is_instance(object, ClassId::PyExpression)) {
    outcome = query::evaluate_selection(content_of<ExpressionContent>(object).handle, record, entities,
                                        query::SelectionPolicy::Plain, by_address);
  } else {
    // This branch reads a SeriesContent without a test of its own, so the object must have passed
    // `is_query_object` first.
    outcome = query::collect_selection(*content_of<SeriesContent>(object).series, record, entities,
                                       query::SelectionPolicy::Plain, by_address);
  }
  // NotASelection gives an empty optional, not an exception, so the caller can tell it from a
  // query that failed. Failed leaves through the Python error built from the outcome.
  switch (outcome.status) {
    case query::SelectionOutcome::Status::NotASelection:
      return std::nullopt;
    case query::SelectionOutcome::Status::Failed:
      raise_quorvel_error(*outcome.error);
    case query::SelectionOutcome::Status::Selected:
      break;
  }
  return QuerySelection{std::move(outcome.identifiers), std::move(outcome.edges), std::move(outcome.addresses)};
}

// The comma expression performs the registration while this namespace-scope constant is
// initialized, then yields true. The selector is known from that moment, and the constant exists
// for the effect of its initializer.
const bool kSelectorRegistered = (register_query_selector({&is_query_object, &yields_one, &select}), true);

}  // namespace
}  // namespace rozodudo::py
