/*
 * Sets up the Python classes for queries and makes their instances. Each behaviour starts from the
 * class's content struct; expressions and series add a repr and the method table that methods.cpp
 * builds. Query results come back through expression_to_python and series_to_python, which wrap an
 * engine value in a new Python object. make_series and make_root_series first join a record, a
 * query and the shared default optimizer into a BoundSeries.
 */
#include "python/querying/expression.hpp"

#include <string>

#include "python/binding/args.hpp"
#include "python/binding/ref.hpp"
#include "python/querying/methods.hpp"
#include "query/explain.hpp"

namespace rozodudo::py {
namespace {

PyObject* text_to_python(const std::string& text) {
  // The length is passed explicitly, so a NUL byte inside the text does not cut it short.
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// "{prefix}[" the one-line plan cut at 60 characters "]".
std::string bracketed(const char* prefix, const query::DynExpressionHandle& handle) {
  std::string text = prefix;
  query::write_truncated(text, query::expression_line(handle));
  text += ']';
  return text;
}

PyObject* expression_repr(PyObject* self) {
  return guarded([&] { return text_to_python(bracketed("Expression [", content_of<ExpressionContent>(self).handle)); });
}

PyObject* series_repr(PyObject* self) {
  return guarded([&] {
    const query::BoundSeries& series = *content_of<SeriesContent>(self).series;
    std::string text = bracketed("Series [", series.expression());
    // The mark follows the closing bracket, outside the part that is cut, so a long plan cannot
    // push it out of sight.
    if (series.is_optimized()) text += " optimized";
    return text_to_python(text);
  });
}

}  // namespace

ClassBehaviour expression_behaviour() {
  ClassBehaviour b = content_behaviour<ExpressionContent>();
  b.slots = {{Py_tp_repr, reinterpret_cast<void*>(&expression_repr)}};
  b.methods = expression_methods();
  return b;
}

ClassBehaviour series_behaviour() {
  ClassBehaviour b = content_behaviour<SeriesContent>();
  b.slots = {{Py_tp_repr, reinterpret_cast<void*>(&series_repr)}};
  b.methods = series_methods();
  return b;
}

ClassBehaviour argument_behaviour() { return content_behaviour<ArgumentContent>(); }

PyObject* expression_to_python(query::DynExpressionHandle handle) {
  return new_instance(ClassId::PyExpression, ExpressionContent{std::move(handle)});
}

PyObject* series_to_python(query::SeriesRef series) {
  return new_instance(ClassId::PySeries, SeriesContent{std::move(series)});
}

PyObject* make_series(PyObject* expression, const Quorvel& record) {
  // The class is checked before the content is read: content_of below relies on the object being a
  // PyExpression.
  PyObject* object = extract_class_argument(expression, ClassId::PyExpression, "expression");
  return series_to_python(std::make_shared<const query::BoundSeries>(
      record, content_of<ExpressionContent>(object).handle, query::shared_default_optimizer()));
}

PyObject* make_root_series(query::EntityKind kind, const Quorvel& record) {
  return series_to_python(std::make_shared<const query::BoundSeries>(record, query::all_entities_expression(kind),
                                                                     query::shared_default_optimizer()));
}

}  // namespace rozodudo::py
