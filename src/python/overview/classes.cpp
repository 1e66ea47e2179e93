/*
 * Turns overview records into Python objects and describes the classes those objects belong to.
 * Every getter and text form runs inside guarded, unwraps self with record_of or attribute_of, and
 * then builds its result from the C++ record. Getters of nested parts wrap them in the next class
 * down, so Python walks from the whole overview to a group, from there to its node or edge side,
 * and on to a single attribute. The behaviour functions at the end bind each record type to its
 * getter table and text form, and the two conversion functions are where finished records enter
 * Python.
 */
#include "python/overview/classes.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "overview/attribute_debug.hpp"
#include "overview/overview_text.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/data_type.hpp"
#include "python/conversion/value.hpp"
#include "python/schema/attribute_type.hpp"

namespace rozodudo::py {
namespace {

using overview::AttributeOverview;
using overview::EdgeGroupOverview;
using overview::GroupOverview;
using overview::NodeGroupOverview;
using overview::Overview;

// Record and id must describe the same class: the cast tests self against id, while content_of
// takes its type from the template argument, and nothing here compares the two. The reference
// points into the object's own record, so it may be used only while self is alive.
template <class Record>
const Record& record_of(PyObject* self, ClassId id) {
  return content_of<Record>(cast_to_class(self, id));
}

// The length is passed explicitly, so a zero byte inside the text does not cut it short. The bytes
// must be valid UTF-8, since Python decodes them strictly here.
PyObject* text(const std::string& s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Takes over the caller's reference to new_value. PyDict_SetItemString adds a reference of its
// own, so the Ref has to drop the original one, also when the insertion fails.
void set_item(PyObject* dict, const char* key, PyObject* new_value) {
  Ref value = Ref::steal(new_value);
  check(PyDict_SetItemString(dict, key, value.get()));
}

// A new dict keyed by identifiers, each value a new object holding a copy of
// the entry's record.
template <class Map>
PyObject* identifier_dict(const Map& map, ClassId id) {
  // Held in a Ref until the end, so an exception part way through the loop frees the half-filled
  // dict.
  Ref dict = Ref::steal(check(PyDict_New()));
  for (const auto& [key, record] : map) {
    Ref k = Ref::steal(identifier_to_python(key));
    Ref v = Ref::steal(new_instance(id, record));
    // PyDict_SetItem does not steal, unlike the list and tuple macros, so k and v keep their
    // references and drop them at the end of each round.
    check(PyDict_SetItem(dict.get(), k.get(), v.get()));
  }
  return dict.release();
}

// PyOverview

PyObject* get_ungrouped_overview(PyObject* self, void*) {
  return guarded([&] {
    return new_instance(ClassId::PyGroupOverview, record_of<Overview>(self, ClassId::PyOverview).ungrouped_overview);
  });
}

// An edit Python makes to the returned dict is not seen by the next read, which builds another one
// from the record.
PyObject* get_grouped_overviews(PyObject* self, void*) {
  return guarded([&] {
    return identifier_dict(record_of<Overview>(self, ClassId::PyOverview).grouped_overviews,
                           ClassId::PyGroupOverview);
  });
}

PyObject* overview_repr(PyObject* self) {
  return guarded([&] {
    std::string out;
    overview::render_overview(record_of<Overview>(self, ClassId::PyOverview), out);
    return text(out);
  });
}

// A null setter makes Python refuse assignment to the attribute, and the all-null row ends the
// table. Python's descriptors keep pointers to these rows, so the table needs static storage.
PyGetSetDef overview_getset[] = {
    {"ungrouped_overview", get_ungrouped_overview, nullptr, nullptr, nullptr},
    {"grouped_overviews", get_grouped_overviews, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyGroupOverview

PyObject* get_node_overview(PyObject* self, void*) {
  return guarded([&] {
    return new_instance(ClassId::PyNodeGroupOverview,
                        record_of<GroupOverview>(self, ClassId::PyGroupOverview).node_overview);
  });
}

PyObject* get_edge_overview(PyObject* self, void*) {
  return guarded([&] {
    return new_instance(ClassId::PyEdgeGroupOverview,
                        record_of<GroupOverview>(self, ClassId::PyGroupOverview).edge_overview);
  });
}

PyObject* group_overview_repr(PyObject* self) {
  return guarded([&] {
    std::string out;
    overview::render_group_overview(record_of<GroupOverview>(self, ClassId::PyGroupOverview), out);
    return text(out);
  });
}

PyGetSetDef group_overview_getset[] = {
    {"node_overview", get_node_overview, nullptr, nullptr, nullptr},
    {"edge_overview", get_edge_overview, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyNodeGroupOverview and PyEdgeGroupOverview

template <class Side>
constexpr ClassId side_class() {
  // Any type other than NodeGroupOverview lands on the edge class, so the templates below may be
  // instantiated only with the two side records.
  return std::is_same_v<Side, NodeGroupOverview> ? ClassId::PyNodeGroupOverview : ClassId::PyEdgeGroupOverview;
}

template <class Side>
PyObject* get_count(PyObject* self, void*) {
  return guarded([&] { return check(PyLong_FromUnsignedLongLong(record_of<Side>(self, side_class<Side>()).count)); });
}

// Both sides share PyAttributeOverview for their entries; only the class that self is checked
// against differs.
template <class Side>
PyObject* get_attributes(PyObject* self, void*) {
  return guarded([&] {
    return identifier_dict(record_of<Side>(self, side_class<Side>()).attributes, ClassId::PyAttributeOverview);
  });
}

template <class Side>
PyObject* side_repr(PyObject* self) {
  return guarded([&] {
    std::string out;
    const Side& side = record_of<Side>(self, side_class<Side>());
    // The branch has to be chosen at compile time: each renderer is called with its own side type,
    // and the discarded call is not instantiated for the other one.
    if constexpr (std::is_same_v<Side, NodeGroupOverview>) {
      overview::render_node_group_overview(side, out);
    } else {
      overview::render_edge_group_overview(side, out);
    }
    return text(out);
  });
}

// A variable template gives each side its own static table, filled with the getters instantiated
// for that side.
template <class Side>
PyGetSetDef side_getset[] = {
    {"count", get_count<Side>, nullptr, nullptr, nullptr},
    {"attributes", get_attributes<Side>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyAttributeOverview

const AttributeOverview& attribute_of(PyObject* self) {
  return record_of<AttributeOverview>(self, ClassId::PyAttributeOverview);
}

PyObject* get_data_type(PyObject* self, void*) {
  return guarded([&] { return data_type_into_object(attribute_of(self).data_type); });
}

// The keys depend on which alternative the attribute's data holds. Continuous data, for example,
// gives min, mean, max and attribute_type in that order, while categorical data gives
// distinct_values and attribute_type.
PyObject* get_data(PyObject* self, void*) {
  return guarded([&] {
    const AttributeOverview& attribute = attribute_of(self);
    Ref dict = Ref::steal(check(PyDict_New()));
    std::visit(
        [&](const auto& data) {
          using T = std::decay_t<decltype(data)>;
          if constexpr (std::is_same_v<T, overview::CategoricalData>) {
            const auto& values = data.distinct_values;
            // The list starts with null slots and PyList_SET_ITEM steals each new value into its
            // slot. If a conversion throws midway, releasing the list copes with the slots still
            // null.
            Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
            for (std::size_t i = 0; i < values.size(); ++i)
              PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value_to_python(values[i]));
            set_item(dict.get(), "distinct_values", list.release());
          } else if constexpr (std::is_same_v<T, overview::ContinuousData>) {
            set_item(dict.get(), "min", value_to_python(data.min));
            set_item(dict.get(), "mean", value_to_python(data.mean));
            set_item(dict.get(), "max", value_to_python(data.max));
          } else if constexpr (std::is_same_v<T, overview::TemporalData>) {
            set_item(dict.get(), "min", value_to_python(data.min));
            set_item(dict.get(), "max", value_to_python(data.max));
          } else {
            // Catches every alternative not named above, so an alternative added to the variant
            // compiles here only if it has a distinct_count, and otherwise needs a branch of its
            // own.
            set_item(dict.get(), "distinct_count", check(PyLong_FromUnsignedLongLong(data.distinct_count)));
          }
        },
        attribute.data);
    // Derived from the same variant that chose the keys, so the type and the keys cannot disagree.
    // Being inserted last, it also comes last when the dict is iterated.
    set_item(dict.get(), "attribute_type", attribute_type_to_python(overview::attribute_type_of(attribute.data)));
    return dict.release();
  });
}

PyObject* attribute_repr(PyObject* self) {
  return guarded([&] { return text(overview::attribute_overview_debug(attribute_of(self))); });
}

PyGetSetDef attribute_getset[] = {
    {"data_type", get_data_type, nullptr, nullptr, nullptr},
    {"data", get_data, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Adds getters and a text form to what content_behaviour supplies for Record, and sets no
// constructor itself. Record must be the type that the getters and repr unwrap from self.
template <class Record>
ClassBehaviour read_only(PyGetSetDef* getset, reprfunc repr) {
  ClassBehaviour b = content_behaviour<Record>();
  b.getset = getset;
  b.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr)}};
  return b;
}

}  // namespace

ClassBehaviour overview_behaviour() { return read_only<Overview>(overview_getset, overview_repr); }
ClassBehaviour group_overview_behaviour() {
  return read_only<GroupOverview>(group_overview_getset, group_overview_repr);
}
// The side template argument has to be the same in all three places, because the getters and the
// text form cast self to the class that side_class picks for it.
ClassBehaviour node_group_overview_behaviour() {
  return read_only<NodeGroupOverview>(side_getset<NodeGroupOverview>, side_repr<NodeGroupOverview>);
}
ClassBehaviour edge_group_overview_behaviour() {
  return read_only<EdgeGroupOverview>(side_getset<EdgeGroupOverview>, side_repr<EdgeGroupOverview>);
}
ClassBehaviour attribute_overview_behaviour() {
  return read_only<AttributeOverview>(attribute_getset, attribute_repr);
}

// Takes the record by value and moves it on, so a caller that passes a temporary does not copy the
// nested maps.
PyObject* overview_to_python(Overview overview) { return new_instance(ClassId::PyOverview, std::move(overview)); }

PyObject* group_overview_to_python(GroupOverview group) {
  return new_instance(ClassId::PyGroupOverview, std::move(group));
}

}  // namespace rozodudo::py
