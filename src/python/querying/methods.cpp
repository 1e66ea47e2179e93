/*
 * Builds the Python method tables of the expression and series classes from one constexpr table of
 * rows. A row and a receiver class together give one C entry function, which calls run: it checks
 * self, parses the arguments, and then either converts them and invokes the row's operation by
 * name in the query engine, or leaves the work to run_special. The receiver struct says where the
 * handle lives and how a new one is wrapped, so the same body serves both classes. Engine failures
 * are raised as Python exceptions on the way.
 */
#include "python/querying/methods.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/lasting.hpp"
#include "python/binding/args.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/ref.hpp"
#include "python/querying/arguments.hpp"
#include "python/querying/expression.hpp"
#include "python/querying/failure.hpp"
#include "python/querying/results.hpp"
#include "query/expressions/cache.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::py {
namespace {

using R = ArgumentRule;

// Methods that do more than invoke one operation.
enum class Special : std::uint8_t {
  // The row's operation is invoked as it stands, with its arguments converted by their rules.
  None,
  Explain,
  OnMissingDrop,
  OnMissingReplace,
  Evaluate,
  ExplainUnoptimized,
  SourceNode,
  TargetNode,
  Cache,
  EdgesOf,      // direction=None; none over groups
  NeighborsOf,  // direction=..., Both when omitted
};

// A default Param, with a null name, fills the places of a row that takes fewer than two.
struct Param {
  const char* name = nullptr;
  ArgumentRule rule = R::None;
};

// count says how many of params are in use and required how many of those the caller must give.
// operation is null in a special row, whose body is chosen by special instead. doc opens with the
// signature and the "--" line, the form from which CPython takes __text_signature__.
struct MethodRow {
  const char* name;
  const char* operation;
  const char* doc;
  std::array<Param, 2> params{};
  std::size_t count = 0;
  std::size_t required = 0;
  Special special = Special::None;
  bool series_only = false;
};

constexpr MethodRow plain(const char* name, const char* operation, const char* doc) {
  return MethodRow{name, operation, doc};
}
constexpr MethodRow one(const char* name, const char* operation, const char* doc, Param p) {
  return MethodRow{name, operation, doc, {p, Param{}}, 1, 1};
}
constexpr MethodRow two(const char* name, const char* operation, const char* doc, Param p, Param q) {
  return MethodRow{name, operation, doc, {p, q}, 2, 2};
}
// required equals count except for the two direction methods, whose argument may be left out:
// on_missing_replace has count 1 and required 1, edges has count 1 and required 0. A new special
// with an optional argument must be added to this condition.
constexpr MethodRow special(const char* name, const char* doc, Special s, std::size_t count = 0,
                            Param p = Param{}, bool series_only = false) {
  return MethodRow{name, nullptr, doc, {p, Param{}}, count, s == Special::EdgesOf || s == Special::NeighborsOf ? 0 : count, s,
                   series_only};
}

// One token gives the Python name, the operation and the start of the doc, so these macros fit
// only rows where the names agree. Where they differ the row is written out: "and" is a Python
// keyword, so the method is and_ and the operation "and".
#define RZ_PLAIN(name) plain(#name, #name, #name "($self)\n--\n\n")
// p must be a string literal, since it is joined to its neighbours in the doc at compile time.
#define RZ_ONE(name, p, rule) one(#name, #name, #name "($self, " p ")\n--\n\n", Param{p, rule})

// In table order; `evaluate` and `explain_unoptimized` belong to PySeries alone.
constexpr MethodRow kRows[] = {
    special("cache", "cache($self)\n--\n\n", Special::Cache),
    special("evaluate", "evaluate($self)\n--\n\n", Special::Evaluate, 0, {}, true),
    special("explain", "explain($self)\n--\n\n", Special::Explain),
    special("explain_unoptimized", "explain_unoptimized($self)\n--\n\n", Special::ExplainUnoptimized, 0, {}, true),
    special("on_missing_drop", "on_missing_drop($self)\n--\n\n", Special::OnMissingDrop),
    special("on_missing_replace", "on_missing_replace($self, replacement)\n--\n\n", Special::OnMissingReplace, 1,
            Param{"replacement", R::None}),
    RZ_ONE(filter, "mask", R::Mask),
    one("and_", "and", "and_($self, other)\n--\n\n", Param{"other", R::Mask}),
    one("or_", "or", "or_($self, other)\n--\n\n", Param{"other", R::Mask}),
    RZ_ONE(xor, "other", R::Mask),
    plain("not_", "not", "not_($self)\n--\n\n"),
    RZ_PLAIN(first), RZ_PLAIN(last), RZ_PLAIN(reverse_order), RZ_PLAIN(shuffle), RZ_PLAIN(unorder), RZ_PLAIN(sort),
    RZ_ONE(sort_by, "key", R::Scalar),
    RZ_PLAIN(drop_duplicates), RZ_PLAIN(is_duplicated), RZ_PLAIN(unique),
    RZ_ONE(take, "elements", R::Count),
    RZ_PLAIN(is_bool), RZ_PLAIN(is_datetime), RZ_PLAIN(is_duration), RZ_PLAIN(is_float), RZ_PLAIN(is_null),
    RZ_PLAIN(is_int), RZ_PLAIN(is_string), RZ_PLAIN(abs), RZ_PLAIN(neg), RZ_PLAIN(sign), RZ_PLAIN(ceil),
    RZ_PLAIN(cbrt), RZ_PLAIN(exp), RZ_PLAIN(floor), RZ_PLAIN(log), RZ_PLAIN(round), RZ_PLAIN(sqrt), RZ_PLAIN(trim),
    RZ_PLAIN(trim_start), RZ_PLAIN(trim_end), RZ_PLAIN(lowercase), RZ_PLAIN(uppercase), RZ_PLAIN(reverse),
    RZ_PLAIN(length),
    two("slice", "slice", "slice($self, start, end)\n--\n\n", Param{"start", R::Count}, Param{"end", R::Count}),
    RZ_ONE(starts_with, "argument", R::Scalar), RZ_ONE(ends_with, "argument", R::Scalar),
    RZ_ONE(contains, "argument", R::Scalar), RZ_ONE(matches, "pattern", R::Scalar),
    RZ_ONE(strip_prefix, "prefix", R::Scalar), RZ_ONE(strip_suffix, "suffix", R::Scalar),
    two("replace", "replace", "replace($self, old, new)\n--\n\n", Param{"old", R::Scalar}, Param{"new", R::Scalar}),
    two("replace_all", "replace_all", "replace_all($self, old, new)\n--\n\n", Param{"old", R::Scalar},
        Param{"new", R::Scalar}),
    two("pad_start", "pad_start", "pad_start($self, width, character)\n--\n\n", Param{"width", R::Count},
        Param{"character", R::Scalar}),
    two("pad_end", "pad_end", "pad_end($self, width, character)\n--\n\n", Param{"width", R::Count},
        Param{"character", R::Scalar}),
    RZ_ONE(split, "delimiter", R::Scalar),
    RZ_ONE(attribute, "attribute", R::AttributeName),
    RZ_PLAIN(attributes), RZ_PLAIN(resolve), RZ_PLAIN(select), RZ_PLAIN(parent_index), RZ_PLAIN(child_index),
    RZ_ONE(has_attribute, "attribute", R::AttributeName),
    RZ_ONE(in_group, "group_index", R::GroupIndex),
    RZ_ONE(add, "argument", R::Value), RZ_ONE(subtract, "argument", R::Value), RZ_ONE(multiply, "argument", R::Value),
    RZ_ONE(power, "argument", R::Value), RZ_ONE(modulo, "argument", R::Value), RZ_ONE(divide, "argument", R::Value),
    two("clip", "clip", "clip($self, lower, upper)\n--\n\n", Param{"lower", R::Value}, Param{"upper", R::Value}),
    RZ_ONE(cast, "target", R::CastTarget),
    RZ_ONE(equal_to, "argument", R::Value), RZ_ONE(not_equal_to, "argument", R::Value),
    RZ_ONE(greater_than, "argument", R::Value), RZ_ONE(greater_than_or_equal_to, "argument", R::Value),
    RZ_ONE(less_than, "argument", R::Value), RZ_ONE(less_than_or_equal_to, "argument", R::Value),
    RZ_ONE(is_in, "argument", R::Set),
    RZ_PLAIN(index), RZ_PLAIN(discard_index), RZ_PLAIN(discard_value), RZ_PLAIN(enumerate), RZ_PLAIN(errors),
    RZ_PLAIN(on_error_raise), RZ_PLAIN(on_error_drop),
    RZ_ONE(on_error_replace, "replacement", R::Value),
    RZ_ONE(on_error_raise_when, "condition", R::Mask),
    RZ_PLAIN(kind), RZ_PLAIN(name), RZ_PLAIN(count), RZ_PLAIN(sum), RZ_PLAIN(mean), RZ_PLAIN(std), RZ_PLAIN(var),
    RZ_PLAIN(all), RZ_PLAIN(any), RZ_PLAIN(max), RZ_PLAIN(min), RZ_PLAIN(median), RZ_PLAIN(mode), RZ_PLAIN(product),
    RZ_PLAIN(n_unique), RZ_PLAIN(random),
    special("edges", "edges($self, direction=None)\n--\n\n", Special::EdgesOf, 1, Param{"direction", R::EdgeDirection}),
    special("neighbors", "neighbors($self, direction=...)\n--\n\n", Special::NeighborsOf, 1,
            Param{"direction", R::EdgeDirection}),
    special("via_edges", "via_edges($self, direction=None)\n--\n\n", Special::EdgesOf, 1,
            Param{"direction", R::EdgeDirection}),
    special("via_neighbors", "via_neighbors($self, direction=...)\n--\n\n", Special::NeighborsOf, 1,
            Param{"direction", R::EdgeDirection}),
    RZ_PLAIN(nodes), RZ_PLAIN(via_nodes), RZ_PLAIN(groups), RZ_PLAIN(via_groups), RZ_PLAIN(node_count),
    RZ_PLAIN(edge_count),
    special("source_node", "source_node($self)\n--\n\n", Special::SourceNode),
    special("target_node", "target_node($self)\n--\n\n", Special::TargetNode),
    RZ_PLAIN(via_source_node), RZ_PLAIN(via_target_node),
    RZ_ONE(group_by, "key", R::Scalar),
    RZ_ONE(having, "predicate", R::Mask),
    RZ_PLAIN(keys), RZ_PLAIN(ungroup), RZ_PLAIN(ungroup_keyed), RZ_PLAIN(broadcast),
    RZ_ONE(broadcast_via, "via", R::Expression),
    RZ_PLAIN(bucket_errors), RZ_PLAIN(key_errors), RZ_PLAIN(on_bucket_error_drop), RZ_PLAIN(on_bucket_error_raise),
    RZ_PLAIN(on_key_error_drop), RZ_PLAIN(on_key_error_raise),
    RZ_ONE(transition, "target", R::ValueTarget),
    RZ_ONE(inherit, "values", R::Scalar),
};
// Counts the series-only rows too; build_table leaves those out for expressions.
constexpr std::size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

#undef RZ_PLAIN
#undef RZ_ONE

// What the two classes differ in: where the handle lives and how a new handle
// is wrapped (a series keeps its record and optimizer).
struct ExpressionReceiver {
  static constexpr ClassId id = ClassId::PyExpression;
  static const query::DynExpressionHandle& handle(PyObject* self) { return content_of<ExpressionContent>(self).handle; }
  static PyObject* wrap(PyObject* self, query::DynExpressionHandle handle) {
    return expression_to_python(std::move(handle));
  }
  // An ArgumentSource can be made from a bare handle or from a shared series. Here it is the
  // handle, so no record goes with it.
  static query::ArgumentSource source(PyObject* self) { return handle(self); }
};

struct SeriesReceiver {
  static constexpr ClassId id = ClassId::PySeries;
  static const query::BoundSeries& series(PyObject* self) { return *content_of<SeriesContent>(self).series; }
  static const query::DynExpressionHandle& handle(PyObject* self) { return series(self).expression(); }
  // Makes a new BoundSeries and leaves the receiver's own as it was, so one Python series can be
  // the start of several queries.
  static PyObject* wrap(PyObject* self, query::DynExpressionHandle handle) {
    const query::BoundSeries& s = series(self);
    return series_to_python(std::make_shared<const query::BoundSeries>(s.record(), std::move(handle), s.optimizer()));
  }
  static query::ArgumentSource source(PyObject* self) {
    const query::BoundSeries& s = series(self);
    return std::make_shared<const query::BoundSeries>(s.record(), s.expression(), s.optimizer());
  }
};

// Callers get a valid handle or an exception: raise_failure does not return, so value() is reached
// on success alone. A chain of two invokes therefore stops at the first failure.
query::DynExpressionHandle invoke(const query::DynExpressionHandle& receiver, std::string_view operation,
                                  std::span<const query::CallArgument> arguments) {
  auto result = query::invoke_dynamic(receiver, operation, arguments);
  if (!result.ok()) raise_failure(*result.error());
  return std::move(result).value();
}

PyObject* text_to_python(const std::string& text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The receiver is over groups when its innermost lane's units or entity
// references are of the GroupIndex domain.
bool over_groups(const query::LaneDescriptor& state) {
  // A lane without an index is not over groups. Units are judged by the lane's own index, entity
  // references by the index they refer to: references to groups count even when the lane itself is
  // indexed by nodes. value.index is followed for entity references only, as the role is tested
  // first.
  const query::ShapeDescriptor& shape = state.innermost().shape();
  if (!shape.indexed) return false;
  if (shape.value.role == query::RoleKind::Unit) return shape.index.is(query::Domain::GroupIndex);
  return shape.value.role == query::RoleKind::EntityReference && shape.value.index->is(query::Domain::GroupIndex);
}

// Runs the body of a special row. given holds the parsed arguments as Python objects, null where
// the caller left one out; converting them is up to each case.
template <class Receiver>
PyObject* run_special(const MethodRow& row, PyObject* self, PyObject* const* given) {
  const query::DynExpressionHandle& handle = Receiver::handle(self);
  switch (row.special) {
    case Special::Explain:
      if constexpr (std::is_same_v<Receiver, SeriesReceiver>) {
        // A series shows the plan after optimization, followed by the outcomes of the passes if
        // there are some. An expression has no optimizer, so its branch prints the handle as
        // built, which is what explain_unoptimized does for a series.
        const query::OptimizedForm& form = Receiver::series(self).optimized();
        std::string text = query::expression_tree(form.handle);
        if (!form.outcomes.empty()) text += "\n\noptimization:\n" + query::pass_outcomes_display(form.outcomes);
        return text_to_python(text);
      } else {
        return text_to_python(query::expression_tree(handle));
      }
    case Special::Cache:
      return Receiver::wrap(self, query::cache_expression(handle));
    case Special::ExplainUnoptimized:
      return text_to_python(query::expression_tree(handle));
    case Special::Evaluate:
      // ExpressionReceiver has no series(), so this must be discarded at compile time for it; a
      // plain if would not compile.
      if constexpr (std::is_same_v<Receiver, SeriesReceiver>) {
        const query::BoundSeries& series = Receiver::series(self);
        // A grouped query has its own evaluation and result type, so it is split off before the
        // plain path. On both paths the lambdas touch no Python object, as they may run without
        // the interpreter lock; failures are raised and results wrapped after the call has
        // returned.
        if (series.expression().expression().grouped) {
          auto grouped = without_gil(elements_of(*series.record().state),
                                     [&] { return query::evaluate_grouped_series(series); });
          if (!grouped.ok()) raise_failure(*grouped.error());
          return wrap_grouped_result(std::move(grouped).value());
        }
        // A long sort's passes, or a long gather's rounds, go to the pool in
        // one trip (the plan is made first, on this thread, loop by loop).
        auto result = without_gil_whole_if(
            elements_of(*series.record().state), [&] { return series.optimized().goes_whole; },
            [&] { return query::evaluate_series(series); });
        if (!result.ok()) raise_failure(*result.error());
        return wrap_query_result(std::move(result).value());
      }
      break;
    case Special::OnMissingDrop:
      // The result is a PyArgument and not the receiver's class, hence no Receiver::wrap here or
      // in the next case.
      return new_instance(ClassId::PyArgument, ArgumentContent{missing_drop(Receiver::source(self))});
    case Special::OnMissingReplace:
      return new_instance(ClassId::PyArgument, ArgumentContent{missing_replace(Receiver::source(self), given[0])});
    case Special::SourceNode:
    case Special::TargetNode: {
      // Two engine steps make up this method: source_node() gives what via_source_node().select()
      // would. The state between them is a bare handle and is never wrapped for Python.
      const char* via = row.special == Special::SourceNode ? "via_source_node" : "via_target_node";
      query::DynExpressionHandle endpoint = invoke(handle, via, {});
      return Receiver::wrap(self, invoke(endpoint, "select", {}));
    }
    case Special::EdgesOf:
    case Special::NeighborsOf: {
      std::vector<query::CallArgument> arguments;
      PyObject* direction = given[0];
      // None means "left out" for edges and via_edges alone. Over nodes, edges() and edges(None)
      // pass the default direction; over groups both pass no argument. neighbors() passes the
      // default whatever the receiver is over, while neighbors(None) goes to convert_argument like
      // a given value.
      if (row.special == Special::EdgesOf && (direction == nullptr || direction == Py_None)) {
        if (!over_groups(handle.state())) arguments.push_back(query::EdgeDirectionArg{2});
      } else {
        // The direction is converted first: a wrong one is refused as such, even over groups.
        if (direction == nullptr) arguments.push_back(query::EdgeDirectionArg{2});
        else arguments.push_back(convert_argument(R::EdgeDirection, direction, handle.state(), row.params[0].name));
        if (row.special == Special::EdgesOf && over_groups(handle.state()))
          raise(PyExc_TypeError, "Group edges carry no direction");
      }
      // Invoked by row.name, as operation is null in special rows. The Python name must therefore
      // stay the engine's name too: edges and via_edges share this body and differ only here.
      return Receiver::wrap(self, invoke(handle, row.name, arguments));
    }
    case Special::None:
      break;
  }
  // Reached only when a row's special has no case that returns. Rows with None are kept out by
  // run, and Evaluate on an expression by build_table.
  fault("a query method without its body");
}

// The common path of the table's methods. The order matters: self is checked before the receiver
// reads its content, and arguments are parsed before the special rows branch off, so run_special
// can count on required ones being there.
template <class Receiver>
PyObject* run(const MethodRow& row, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  cast_to_class(self, Receiver::id);
  // Named before any work, so a refused allocation in `evaluate()` says where it was.
  name_running_method(row.name);
  // Starts as nulls, so that a direction left out can be told from one given as None.
  std::array<PyObject*, 2> given{};
  // A row without parameters is registered as METH_NOARGS, where CPython itself refuses arguments;
  // args is null then and there is nothing to parse.
  if (row.count != 0) {
    const char* names[2] = {row.params[0].name, row.params[1].name};
    parse_arguments({row.name, names, row.count, row.required}, args, nargs, kwnames, given.data());
  }
  if (row.special != Special::None) return run_special<Receiver>(row, self, given.data());
  const query::DynExpressionHandle& handle = Receiver::handle(self);
  std::vector<query::CallArgument> arguments;
  // Arguments are converted from left to right, each against the receiver's state, before the
  // engine is called. For slice(start, end) a bad start is reported before end is looked at.
  for (std::size_t i = 0; i < row.count; ++i)
    arguments.push_back(convert_argument(row.params[i].rule, given[i], handle.state(), row.params[i].name));
  return Receiver::wrap(self, invoke(handle, row.operation, arguments));
}

// A PyMethodDef carries no user data, so the row's index is part of the function's type: each pair
// of receiver and row has its own entry function.
template <class Receiver, std::size_t I>
PyObject* fast_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // guarded is the outermost call because a C++ exception such as PythonError must not travel
  // through CPython's C frames.
  return guarded([&] { return run<Receiver>(kRows[I], self, args, nargs, kwnames); });
}

template <class Receiver, std::size_t I>
PyObject* noargs_method(PyObject* self, PyObject*) {
  return guarded([&] { return run<Receiver>(kRows[I], self, nullptr, 0, nullptr); });
}

// Builds one class's table in the order of kRows, by expanding the index sequence over the lambda
// below.
template <class Receiver, std::size_t... I>
std::vector<PyMethodDef> build_table(std::index_sequence<I...>) {
  std::vector<PyMethodDef> table;
  // The index is a template parameter and not a function argument, as it must be a constant to
  // name the entry function's instance.
  auto add = [&]<std::size_t J>() {
    const MethodRow& row = kRows[J];
    // A skipped row leaves no method behind, so evaluate on an expression is a missing attribute
    // and not an error raised in the body.
    if (row.series_only && !std::is_same_v<Receiver, SeriesReceiver>) return;
    if (row.count == 0) {
      table.push_back({row.name, &noargs_method<Receiver, J>, METH_NOARGS, row.doc});
    } else {
      // The entry's signature differs from PyCFunction, hence the cast by way of a generic
      // function pointer. The flags tell CPython which signature to call, so they must change
      // together with fast_method's parameters.
      table.push_back({row.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_method<Receiver, J>)),
                       METH_FASTCALL | METH_KEYWORDS, row.doc});
    }
  };
  (add.template operator()<I>(), ...);
  // CPython reads the table up to the entry with a null name.
  table.push_back({nullptr, nullptr, 0, nullptr});
  return table;
}

}  // namespace

// Built once, on the first call. Method objects point into the table, so it must outlive the
// class, and the vector must not grow once data() has been handed out.
PyMethodDef* expression_methods() {
  static Lasting<std::vector<PyMethodDef>> table(build_table<ExpressionReceiver>(std::make_index_sequence<kRowCount>()));
  return table->data();
}

PyMethodDef* series_methods() {
  static Lasting<std::vector<PyMethodDef>> table(build_table<SeriesReceiver>(std::make_index_sequence<kRowCount>()));
  return table->data();
}

}  // namespace rozodudo::py
