/*
 * Translates between Python objects and the core's attribute values and identifiers. Inbound, the
 * converter cache maps an object's exact type to a Converter, running select_converter's probes on
 * a miss, and convert then applies it; identifiers take the same path and are afterwards narrowed
 * to strings and integers. Outbound, one template switches on the value's kind and serves both the
 * owning and the borrowed form, returning a new reference. The datetime macros need PyDateTimeAPI
 * loaded: both outbound time functions load it themselves, while convert relies on
 * select_converter having done so before it could choose a time converter.
 */
#include "python/conversion/value.hpp"

// The datetime C API lives in a per-file static; every use of it is in this file.
#include <datetime.h>

#include "core/hash_table.hpp"

#include <cstring>
#include <mutex>

#include "python/binding/entry.hpp"
#include "python/binding/ref.hpp"
#include "python/errors.hpp"

namespace rozodudo::py {
namespace {

enum class Converter : uint8_t { none, str, boolean, integer, floating, datetime, timedelta, null };

// PyDateTime_IMPORT reports failure by leaving the pointer null with an exception pending, so the
// second test turns that exception into a PythonError.
void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw PythonError{};
  }
}

bool is_numpy_bool(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  // The name is compared first because it is cheap and rules out nearly every type before the
  // attribute lookup. Both spellings are needed, as numpy has used each for its boolean scalar.
  const char* name = _PyType_Name(type);
  if (std::strcmp(name, "bool_") != 0 && std::strcmp(name, "bool") != 0) return false;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    clear_ordinary_error();
    return false;
  }
  const char* module_name = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  if (!module_name) {
    clear_ordinary_error();
    return false;
  }
  // The slot is called as a trial. A negative result means it raised, and that exception stays
  // pending until select_converter clears it.
  return std::strcmp(module_name, "numpy") == 0 && type->tp_as_number &&
         type->tp_as_number->nb_bool && type->tp_as_number->nb_bool(o) >= 0;
}

// Picks by type flags and subtype checks first, then by trial conversions. The order decides the
// result wherever a type would pass more than one test.
Converter select_converter(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  if (PyType_HasFeature(type, Py_TPFLAGS_UNICODE_SUBCLASS)) return Converter::str;
  // bool is a subclass of int and carries the long flag too, so it must be tested before the
  // integer line, or True would become 1.
  if (type == &PyBool_Type) return Converter::boolean;
  if (PyType_HasFeature(type, Py_TPFLAGS_LONG_SUBCLASS)) return Converter::integer;
  if (PyType_IsSubtype(type, &PyFloat_Type)) return Converter::floating;
  ensure_datetime_api();
  if (PyDateTime_Check(o)) return Converter::datetime;
  if (PyDelta_Check(o)) return Converter::timedelta;
  if (o == Py_None) return Converter::null;
  // Probes of an outside type run its own code; only the first object is asked.
  bool numpy_bool = is_numpy_bool(o);
  // An exception left over from the boolean trial would otherwise be taken by the next
  // PyErr_Occurred for a failure of PyLong_AsLong.
  clear_ordinary_error();
  if (numpy_bool) return Converter::boolean;
  // The number itself is dropped; only whether the call raises counts.
  PyLong_AsLong(o);
  if (!PyErr_Occurred()) return Converter::integer;
  clear_ordinary_error();
  double d = PyFloat_AsDouble(o);
  // -1.0 is both the error marker and a legitimate result, so the pending exception has to settle
  // which one it is.
  if (!(d == -1.0 && PyErr_Occurred())) return Converter::floating;
  clear_ordinary_error();
  return Converter::none;
}

// Keyed by the type object's address; the map keeps every recorded type alive.
class ConverterCache {
 public:
  Converter lookup(PyObject* o) {
    auto* type = Py_TYPE(o);
    // The built-in types answer without the lock: they are most of what arrives.
    if (type == &PyLong_Type) return Converter::integer;
    if (type == &PyUnicode_Type) return Converter::str;
    if (type == &PyFloat_Type) return Converter::floating;
    if (type == &PyBool_Type) return Converter::boolean;
    if (o == Py_None) return Converter::null;
    {
      std::lock_guard lock(mutex_);
      // A recorded none is a hit as well, so a type that failed its probes is not probed again.
      if (auto it = map_.find(type); it != map_.end()) return it->second;
    }
    Converter chosen = select_converter(o);  // may run Python code: no lock held
    std::lock_guard lock(mutex_);
    // Another thread may have recorded the type while no lock was held. try_emplace then keeps the
    // earlier entry, and returning the stored converter rather than the chosen one makes both
    // threads agree.
    auto [it, inserted] = map_.try_emplace(type, chosen);
    // One reference is taken per entry and not given back. Without it a freed type's address could
    // be reused by a different type, which would then find the wrong converter.
    if (inserted) Py_INCREF(type);
    return it->second;
  }

 private:
  std::mutex mutex_;
  HashMap<PyTypeObject*, Converter> map_;
};

ConverterCache& converter_cache() {
  static auto* cache = new ConverterCache();  // lives until the process ends
  return *cache;
}

// The converter must have been chosen for this object's type, because the datetime and timedelta
// macros read fields without checking. The numeric cases still check for errors, since the choice
// was made on an earlier object that may have behaved differently.
Value convert(Converter c, PyObject* o) {
  switch (c) {
    case Converter::str: {
      Py_ssize_t size;
      // The buffer belongs to the str object, so it is copied. The explicit size keeps embedded
      // NUL characters, and a lone surrogate has no UTF-8 form and raises.
      const char* text = PyUnicode_AsUTF8AndSize(o, &size);
      if (!text) throw PythonError{};
      return Value(std::string(text, static_cast<size_t>(size)));
    }
    case Converter::boolean: {
      int truth = PyObject_IsTrue(o);
      if (truth < 0) throw PythonError{};
      return Value(truth == 1);
    }
    case Converter::integer: {
      // Integers outside 64 bits raise OverflowError: 2**63 - 1 passes, 2**63 does not.
      long long v = PyLong_AsLongLong(o);
      if (v == -1 && PyErr_Occurred()) throw PythonError{};
      return Value(static_cast<int64_t>(v));
    }
    case Converter::floating: {
      double v = PyFloat_AsDouble(o);
      if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
      return Value(v);
    }
    case Converter::datetime: {
      // The macro gives a borrowed reference, Py_None for a naive datetime, so nothing is released
      // here.
      if (PyObject* tz = PyDateTime_DATE_GET_TZINFO(o); tz != Py_None)
        raise(PyExc_TypeError, "expected a datetime without tzinfo");
      auto dt = datetime_from_civil(
          PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o),
          PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o),
          PyDateTime_DATE_GET_SECOND(o),
          static_cast<uint32_t>(PyDateTime_DATE_GET_MICROSECOND(o)) * 1000u);
      ensure(dt.has_value(), "a Python datetime lies inside the DateTime range");
      return Value(*dt);
    }
    case Converter::timedelta: {
      // Python keeps only the days negative. timedelta(microseconds=-1) is stored as -1 day, 86399
      // s and 999999 us, which gives seconds = -86400 + 86399 = -1 and nanos = 999999000. Days are
      // widened first because 999999999 days in seconds overflow an int.
      int64_t seconds = int64_t{PyDateTime_DELTA_GET_DAYS(o)} * kSecondsPerDay +
                        PyDateTime_DELTA_GET_SECONDS(o);
      auto nanos = static_cast<int32_t>(PyDateTime_DELTA_GET_MICROSECONDS(o) * 1000);
      return Value(Duration{seconds, nanos});
    }
    case Converter::null:
      return Value();
    case Converter::none:
      break;
  }
  fault("no converter to apply");
}

PyObject* datetime_to_python(DateTime value) {
  ensure_datetime_api();
  CivilDate date = datetime_date(value);
  uint32_t nanos = value.nanoseconds;
  // A nanosecond count of a full second or more marks a leap second. It is folded back into the
  // same second: 1500000000 becomes 500000000, hence 500000 us.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    // A warnings filter can turn the warning into an exception. Past pass_interrupts it is only
    // written out as unraisable, and the conversion goes on.
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "ignored leap-second, `datetime` does not support leap-seconds", 1) < 0) {
      pass_interrupts();
      PyErr_WriteUnraisable(nullptr);
    }
  }
  // These are the years Python's datetime can hold; testing before the cast also keeps a huge year
  // from being cut down to a plausible int.
  if (date.year < 1 || date.year > 9999)
    raise_format(PyExc_ValueError, "year %lld is out of range", static_cast<long long>(date.year));
  // Seconds count from midnight: 45296 gives 45296 / 3600 = 12, 754 % 60 = 34 and 45296 % 60 = 56,
  // so 12:34:56. Nanoseconds below a whole microsecond are dropped.
  unsigned secs = value.seconds;
  return check(PyDateTime_FromDateAndTime(static_cast<int>(date.year), static_cast<int>(date.month),
                                          static_cast<int>(date.day), static_cast<int>(secs / 3600),
                                          static_cast<int>(secs / 60 % 60),
                                          static_cast<int>(secs % 60),
                                          static_cast<int>(nanos / 1000)));
}

PyObject* duration_to_python(Duration value) {
  ensure_datetime_api();
  // Whole days, then seconds, then microseconds, each truncated toward zero; the
  // interpreter normalises the three.
  const __int128 total = duration_total_nanos(value);
  constexpr __int128 kNanosPerDay = __int128{kSecondsPerDay} * kNanosPerSecond;
  // For -1.5 s the total is -1500000000, so days = 0, seconds = -1 and micros = -500000. Python
  // then stores it as -1 day, 86398 s and 500000 us.
  const __int128 days = total / kNanosPerDay;
  const __int128 rest = total - days * kNanosPerDay;
  const __int128 seconds = rest / kNanosPerSecond;
  const __int128 micros = (rest - seconds * kNanosPerSecond) / 1000;
  // This is timedelta's own limit, tested while days is still wide, before the cast to int.
  if (days > 999'999'999 || days < -999'999'999)
    raise_format(PyExc_OverflowError, "days=%lld; must have magnitude <= 999999999",
                 static_cast<long long>(days));
  return check(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(seconds),
                               static_cast<int>(micros)));
}

template <class V>
PyObject* any_value_to_python(const V& value) {
  switch (value.kind()) {
    case ValueKind::String: {
      std::string_view text = value.text();
      return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case ValueKind::Int:
      return check(PyLong_FromLongLong(value.as_int()));
    case ValueKind::Float:
      return check(PyFloat_FromDouble(value.as_float()));
    case ValueKind::Bool:
      return Py_NewRef(value.as_bool() ? Py_True : Py_False);
    case ValueKind::DateTime:
      return datetime_to_python(value.as_datetime());
    case ValueKind::Duration:
      return duration_to_python(value.as_duration());
    case ValueKind::Null:
      return Py_NewRef(Py_None);
  }
  fault("value kind out of range");
}

}  // namespace

std::string object_text(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  if (text) {
    Py_ssize_t size;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
      return std::string(utf8, static_cast<size_t>(size));
  }
  // Reached when str() raised or when its result cannot be encoded as UTF-8; an exception is
  // pending either way.
  pass_interrupts();
  PyErr_WriteUnraisable(object);
  return std::string("<unprintable ") + _PyType_Name(Py_TYPE(object)) + " object>";
}

Value extract_value(PyObject* object) {
  Converter c = converter_cache().lookup(object);
  if (c == Converter::none)
    raise(PyExc_RuntimeError, ("Failed to convert " + object_text(object) + " into Value").c_str());
  return convert(c, object);
}

Identifier extract_identifier(PyObject* object) {
  // Tested before the lookup so that bytes and its subclasses get a TypeError, even a subclass
  // whose own number methods would pass a probe.
  if (PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_BYTES_SUBCLASS))
    raise(PyExc_TypeError,
          ("Failed to convert " + object_text(object) + " into Identifier").c_str());
  Converter c = converter_cache().lookup(object);
  if (c == Converter::none)
    raise(PyExc_RuntimeError,
          ("Failed to convert " + object_text(object) + " into Identifier").c_str());
  Value value = convert(c, object);
  // The kind decides, not the numeric value: True arrives as Bool and 1.0 as Float, so both end in
  // the conversion error instead of becoming identifier 1.
  if (value.kind() == ValueKind::String) return Identifier(std::move(value.as_string()));
  if (value.kind() == ValueKind::Int) return Identifier(value.as_int());
  raise_quorvel_error(ConversionError(conversion_error::ValueToIdentifier{std::move(value)}));
}

PyObject* value_to_python(const Value& value) { return any_value_to_python(value); }
PyObject* value_to_python(const ValueRef& value) { return any_value_to_python(value); }

PyObject* identifier_to_python(const Identifier& id) {
  if (id.is_int()) return check(PyLong_FromLongLong(id.as_int()));
  const std::string& text = id.as_string();
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* identifier_to_python(const IdentifierRef& id) {
  if (id.is_int()) return check(PyLong_FromLongLong(id.as_int()));
  std::string_view text = id.text();
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace rozodudo::py
