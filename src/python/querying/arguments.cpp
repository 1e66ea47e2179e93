/*
 * Converts the Python arguments of query methods into call arguments, with one rule chosen per
 * parameter. For the value-like rules, ready-made arguments, series and expressions are recognised
 * first, and only what remains is read as a literal, whose type follows from the rule or from the
 * receiver's innermost lane. Series and `on_missing` sources must also pass a lane shape check.
 * The remaining rules extract a plain count, name or enum value and attach the parameter's name to
 * errors.
 */
#include "python/querying/arguments.hpp"

#include <string>

#include "python/binding/args.hpp"
#include "python/binding/classes.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"
#include "python/conversion/value.hpp"
#include "python/enumeration.hpp"
#include "python/querying/expression.hpp"
#include "python/querying/results.hpp"
#include "python/quorvel/edge_index.hpp"

namespace rozodudo::py {
namespace {

using query::Domain;
using query::DynArgument;
using query::DynValueOwned;
using query::LaneDescriptor;
using query::RoleKind;
using query::ValueDescriptor;

// The two texts match the two settings of `argument_shape_fits`: series arguments pass
// `definite_ok` as true, `on_missing` sources as false.
constexpr const char* kSeriesShape = "a series argument must hold indexed elements or at most one value";
constexpr const char* kPolicyShape = "an `on_missing` policy needs indexed elements or at most one value";

// Indexed multiple lanes, or bare lanes of at most one value (definite only
// when `definite_ok`).
bool argument_shape_fits(const LaneDescriptor& lane, bool definite_ok) {
  // Groups are refused whatever they contain. A bare definite lane fits as a series argument but
  // not under an `on_missing` policy, and a bare lane of multiple values fits neither.
  if (lane.is_group()) return false;
  if (lane.shape().indexed) return query::is_multiple(lane.arity());
  return lane.arity() == query::Arity::Single || (definite_ok && lane.arity() == query::Arity::Definite);
}

// For a grouped receiver this looks through to the lane inside the groups, so a literal is typed
// like a single element and not like the group.
const ValueDescriptor& innermost_value(const LaneDescriptor& lane) { return lane.innermost().shape().value; }

// Callers test this before `extract_literal`, which has no case for masks and would raise that the
// domain has no literal form.
bool is_mask(const ValueDescriptor& value) {
  return value.role == RoleKind::Value && value.domain == query::domain(Domain::Mask);
}

bool extract_bool(PyObject* object) {
  // No truth test is made: 1, 0 and None are refused. Python has just two bool objects, so
  // comparing identity is enough afterwards.
  if (!PyBool_Check(object)) raise_builtin_cast_error(object, "PyBool");
  return object == Py_True;
}

std::uint64_t extract_count(PyObject* object) {
  // Accepts integers and objects with `__index__`; a float such as 2.0 raises TypeError.
  Ref index = Ref::steal(check(PyNumber_Index(object)));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones result is both the error marker and the valid count 2**64 - 1, so the pending
  // error decides. Negative and larger numbers raise OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return value;
}

[[noreturn]] void raise_text(PyObject* type, const std::string& text) { raise(type, text.c_str()); }

// The domain index literals are read in, looked up once for a whole list.
Domain literal_domain(const query::IndexDescriptor& domain) {
  if (domain.kind() != query::IndexDescriptor::Kind::Domain) raise(PyExc_TypeError, "an expanded index has no literal form");
  // An unknown domain becomes Unit, which `index_literal` has no case for, so it ends in the
  // default branch and is reported under its own name.
  auto known = query::known_domain(domain.domain());
  return known ? *known : Domain::Unit;
}

query::DynIndexOwned index_literal(PyObject* object, Domain known, const query::IndexDescriptor& domain) {
  using query::DynIndexOwned;
  using query::IndexDomain;
  using P = DynIndexOwned::Payload;
  // Node, group and attribute indices share payload alternative 1, so only the IndexDomain tag
  // tells them apart; tag and alternative must be kept in step.
  switch (known) {
    case Domain::Positional:
      return DynIndexOwned{IndexDomain::Positional, P(std::in_place_index<0>, extract_count(object))};
    case Domain::NodeIndex:
      return DynIndexOwned{IndexDomain::Node, P(std::in_place_index<1>, extract_identifier(object))};
    case Domain::GroupIndex:
      return DynIndexOwned{IndexDomain::Group, P(std::in_place_index<1>, extract_identifier(object))};
    case Domain::AttributeName:
      return DynIndexOwned{IndexDomain::Attribute, P(std::in_place_index<1>, extract_identifier(object))};
    case Domain::EdgeIndex:
      return DynIndexOwned{IndexDomain::Edge, P(std::in_place_index<2>, edge_index_of(object))};
    case Domain::Value:
      return DynIndexOwned{IndexDomain::Value, P(std::in_place_index<3>, extract_value(object))};
    case Domain::Bool:
      return DynIndexOwned{IndexDomain::Bool, P(std::in_place_index<4>, extract_bool(object))};
    case Domain::EdgeEndpointRole:
      return DynIndexOwned{IndexDomain::EndpointRole,
                           P(std::in_place_index<5>,
                             static_cast<query::EndpointRole>(enum_value(object, ClassId::PyEdgeEndpointRole)))};
    case Domain::FailureKind:
      return DynIndexOwned{IndexDomain::FailureKind, P(std::in_place_index<6>, extract_failure_kind(object))};
    default:
      raise_text(PyExc_TypeError, "index domain `" + std::string(domain.domain().name) + "` has no literal form");
  }
}

// A literal read by the value role of the receiver's innermost lane; an index
// literal's domain is looked up at the first and kept in `index_domain`.
DynValueOwned extract_literal(PyObject* object, const ValueDescriptor& role, std::optional<Domain>& index_domain) {
  switch (role.role) {
    case RoleKind::Value:
      if (role.domain == query::domain(Domain::Scalar)) return DynValueOwned::scalar(extract_value(object));
      if (role.domain == query::domain(Domain::AttributeName)) return DynValueOwned::attribute(extract_identifier(object));
      if (role.domain == query::domain(Domain::FailureKindValue))
        return DynValueOwned::failure_kind(extract_failure_kind(object));
      raise_text(PyExc_TypeError, "value domain `" + std::string(role.domain.name) + "` has no literal form");
    case RoleKind::Index:
      // Valid only while the same role is passed with the same `index_domain`, as within one list.
      // An empty list never gets here, so a domain without literals raises only once there is an
      // item.
      if (!index_domain) index_domain = literal_domain(*role.index);
      return DynValueOwned::index(index_literal(object, *index_domain, *role.index));
    case RoleKind::EntityReference:
      raise(PyExc_TypeError, "a verified reference has no literal form; compare indices via `index()` instead");
    case RoleKind::Unit:
      break;
  }
  raise(PyExc_TypeError, "a membership lane carries no value, so it has no literal form");
}

// A PyArgument's own argument, or an expression or series as a plain source.
std::optional<query::DynArgumentRef> extract_argument_object(PyObject* object) {
  if (is_instance(object, ClassId::PyArgument)) return content_of<ArgumentContent>(object).argument;
  // A series of unfit shape raises inside this call instead of falling through to be read as a
  // literal.
  if (auto source = extract_expression_source(object)) return DynArgument::from_source(std::move(*source));
  return std::nullopt;
}

query::DynArgumentRef value_argument(PyObject* object, const LaneDescriptor& receiver) {
  if (auto argument = extract_argument_object(object)) return *argument;
  const ValueDescriptor& role = innermost_value(receiver);
  if (is_mask(role)) return DynArgument::literal_mask(extract_bool(object));
  std::optional<Domain> index_domain;
  return DynArgument::literal_value(extract_literal(object, role, index_domain));
}

query::DynArgumentRef set_argument(PyObject* object, const LaneDescriptor& receiver) {
  // Not routed through `extract_argument_object`, because that would apply the series shape rule;
  // here a series of any shape becomes the source.
  if (is_instance(object, ClassId::PyArgument)) return content_of<ArgumentContent>(object).argument;
  if (is_instance(object, ClassId::PySeries)) {
    const query::BoundSeries& s = *content_of<SeriesContent>(object).series;
    return DynArgument::from_source(std::make_shared<const query::BoundSeries>(s.record(), s.expression(), s.optimizer()));
  }
  if (is_instance(object, ClassId::PyExpression))
    return DynArgument::from_source(content_of<ExpressionContent>(object).handle);
  // Both are iterable, so "ab" would otherwise turn into the two values "a" and "b".
  if (PyUnicode_Check(object) || PyBytes_Check(object))
    raise(PyExc_TypeError, "expected a sequence of values; `str` and `bytes` are single values");
  // Any iterable will do, including a generator, which is used up by the loop.
  Ref iterator = Ref::steal(check(PyObject_GetIter(object)));
  const ValueDescriptor& role = innermost_value(receiver);
  std::vector<bool> masks;
  std::vector<DynValueOwned> values;
  std::optional<Domain> index_domain;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (is_mask(role)) masks.push_back(extract_bool(item.get()));
    else values.push_back(extract_literal(item.get(), role, index_domain));
  }
  // PyIter_Next returns null both at the end and on an error, so without this test a failing
  // iterator would pass for a shorter list.
  if (PyErr_Occurred()) throw PythonError{};
  // The role picks the container, not the items, so an empty iterable still gives an empty mask
  // list or an empty value list.
  if (is_mask(role)) return DynArgument::literal_masks(std::move(masks));
  return DynArgument::literal_values(std::move(values));
}

}  // namespace

std::optional<query::ArgumentSource> extract_expression_source(PyObject* object) {
  if (is_instance(object, ClassId::PySeries)) {
    const query::BoundSeries& s = *content_of<SeriesContent>(object).series;
    if (!argument_shape_fits(s.expression().state(), true)) raise(PyExc_TypeError, kSeriesShape);
    // The argument gets its own BoundSeries and so does not depend on the lifetime of the Python
    // object.
    return query::ArgumentSource(std::make_shared<const query::BoundSeries>(s.record(), s.expression(), s.optimizer()));
  }
  if (is_instance(object, ClassId::PyExpression)) return query::ArgumentSource(content_of<ExpressionContent>(object).handle);
  return std::nullopt;
}

query::DynArgumentRef missing_drop(query::ArgumentSource source) {
  // Stricter than `extract_expression_source`: a definite series accepted there is still refused
  // here.
  if (!argument_shape_fits(query::source_handle(source).state(), false)) raise(PyExc_TypeError, kPolicyShape);
  return DynArgument::drop_missing(std::move(source));
}

query::DynArgumentRef missing_replace(query::ArgumentSource source, PyObject* replacement) {
  const LaneDescriptor& state = query::source_handle(source).state();
  if (!argument_shape_fits(state, false)) raise(PyExc_TypeError, kPolicyShape);
  // Tested first because `extract_expression_source` does not recognise a PyArgument, which would
  // then be read as a literal.
  if (is_instance(replacement, ClassId::PyArgument))
    return DynArgument::replace_missing(std::move(source), content_of<ArgumentContent>(replacement).argument);
  if (auto other = extract_expression_source(replacement))
    return DynArgument::replace_missing(std::move(source), std::move(*other));
  // A literal replacement is typed by the source it fills in for, not by the receiver of the later
  // call.
  const ValueDescriptor& role = innermost_value(state);
  if (is_mask(role)) return DynArgument::replace_missing(std::move(source), extract_bool(replacement));
  std::optional<Domain> index_domain;
  return DynArgument::replace_missing(std::move(source), extract_literal(replacement, role, index_domain));
}

query::CallArgument convert_argument(ArgumentRule rule, PyObject* object, const LaneDescriptor& receiver,
                                     const char* parameter) {
  switch (rule) {
    case ArgumentRule::Value:
      return value_argument(object, receiver);
    case ArgumentRule::Mask:
      // The literal must be a bool whatever the receiver holds, unlike the Value rule, which
      // follows the receiver's role.
      if (auto argument = extract_argument_object(object)) return *argument;
      return DynArgument::literal_mask(extract_bool(object));
    case ArgumentRule::Scalar:
      // Likewise independent of the receiver: even on an index lane the literal is read as a
      // scalar value.
      if (auto argument = extract_argument_object(object)) return *argument;
      return DynArgument::literal_value(DynValueOwned::scalar(extract_value(object)));
    case ArgumentRule::Set:
      return set_argument(object, receiver);
    case ArgumentRule::Expression:
      // Only a series or an expression passes; a PyArgument is refused here along with literals.
      if (auto source = extract_expression_source(object)) return *source;
      raise(PyExc_TypeError, "expected an expression argument");
    case ArgumentRule::Count:
      return query::PositionArg{extract_argument(parameter, [&] { return extract_count(object); })};
    case ArgumentRule::AttributeName:
      return query::AttributeNameArg{extract_argument(parameter, [&] { return extract_identifier(object); })};
    case ArgumentRule::GroupIndex:
      return query::GroupIndexArg{extract_argument(parameter, [&] { return extract_identifier(object); })};
    case ArgumentRule::CastTarget:
      return query::CastTargetArg{extract_argument(parameter, [&] { return enum_value(object, ClassId::PyCastTarget); })};
    case ArgumentRule::ValueTarget:
      return query::ValueTargetArg{
          extract_argument(parameter, [&] { return enum_value(object, ClassId::PyValueTarget); })};
    case ArgumentRule::EdgeDirection:
      return query::EdgeDirectionArg{
          extract_argument(parameter, [&] { return enum_value(object, ClassId::PyEdgeDirection); })};
    // Reaching this means the method's table gave a parameter no rule, which is a programming
    // error and not a bad argument.
    case ArgumentRule::None:
      break;
  }
  fault("a query method converted a parameter without a rule");
}

}  // namespace rozodudo::py
