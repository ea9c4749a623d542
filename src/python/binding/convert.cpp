/*
 * Implements the argument conversions declared in convert.hpp: each reads one Python object into
 * its C++ type, and on failure returns false with a Python exception set. Count, U16 and I32 go
 * through the index protocol with range checks. Texts are copied as UTF-8 with their length.
 * Sequences are iterated to their end rather than trusted by their claimed length. Shared helpers
 * build the common error texts, and name_argument_in_type_error raises a conversion's TypeError
 * again, naming the argument.
 */
#include "python/binding/convert.hpp"

#include <fmt/format.h>

namespace corvinthal::py {

namespace {

// Sets the wrong-type TypeError and returns false, so a converter can refuse in a single return
// statement.
bool not_an_instance(PyObject* o, std::string_view target) {
  raise_not_an_instance(o, target);
  return false;
}

// A missing attribute or a non-str value clears its error and counts as no match, so this probe
// never leaves an exception set.
bool attr_equals(PyObject* o, const char* attr, std::initializer_list<std::string_view> values) {
  Ref v(PyObject_GetAttrString(o, attr));
  if (!v) {
    PyErr_Clear();
    return false;
  }
  std::string text;
  if (!PyUnicode_Check(v.get()) || !text_of(v.get(), text)) {
    PyErr_Clear();
    return false;
  }
  for (auto candidate : values)
    if (text == candidate) return true;
  return false;
}

// NumPy's boolean scalar, recognised by name so that NumPy need not be
// imported (or even installed).
bool is_numpy_bool(PyObject* o) {
  // The attributes are read from the type, not from the instance.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  return attr_equals(type, "__module__", {"numpy"}) && attr_equals(type, "__name__", {"bool_", "bool"});
}

// A required argument that matching let through as absent: a definition
// that marks a converted parameter optional without an optional conversion.
bool absent(const char* target) {
  PyErr_Format(PyExc_TypeError, "a value is required for '%s'", target);
  return false;
}

// A Python int in [lo, hi] through the index protocol; outside it, the
// OverflowError of fixed-width conversions.
bool bounded_int(PyObject* o, long long lo, long long hi, long long& out) {
  if (!o) return absent("int");
  Ref index(PyNumber_Index(o));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a valid result, so only a pending error marks failure.
  if (v == -1 && PyErr_Occurred()) return false;
  // For U16 (lo 0, hi 65535), 70000 fails here; so does a value past long long, which only sets
  // `overflow`.
  if (overflow != 0 || v < lo || v > hi) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = v;
  return true;
}

}  // namespace

namespace detail {

bool require_sequence(PyObject* o, std::string_view wanted) {
  if (PyUnicode_Check(o)) {
    // A str is a sequence of characters, never what such a parameter means.
    Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
    // Decoding with "replace" keeps invalid UTF-8 in `wanted` from failing; if either lookup
    // fails, its own error stays set instead.
    Ref wanted_text(PyUnicode_DecodeUTF8(wanted.data(), static_cast<Py_ssize_t>(wanted.size()), "replace"));
    if (name && wanted_text)
      PyErr_Format(PyExc_TypeError, "'%U' object is a text, not '%U'", name.get(), wanted_text.get());
    return false;
  }
  if (PySequence_Check(o)) return true;
  return not_an_instance(o, "Sequence");
}

}  // namespace detail

bool U16::convert(PyObject* o, type& out) {
  long long v = 0;
  if (!bounded_int(o, 0, 0xFFFF, v)) return false;
  out = static_cast<type>(v);
  return true;
}

bool I32::convert(PyObject* o, type& out) {
  long long v = 0;
  if (!bounded_int(o, INT32_MIN, INT32_MAX, v)) return false;
  out = static_cast<type>(v);
  return true;
}

bool Real::convert(PyObject* o, type& out) {
  if (!o) return absent("float");
  // PyFloat_AsDouble also takes ints and objects with __float__; None fails with its TypeError.
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool TextSeq::convert(PyObject* o, type& out) {
  if (!o) return absent("Sequence[str]");
  if (!detail::require_sequence(o, "Sequence")) return false;
  // Cleared so that earlier items do not stay; after a failure, `out` holds the items converted so
  // far.
  out.clear();
  Ref it(PyObject_GetIter(o));
  if (!it) return false;
  while (Ref item{PyIter_Next(it.get())}) {
    // emplace_back gives Text a slot to fill; a non-str item stops the loop with its error set.
    if (!Text::convert(item.get(), out.emplace_back())) return false;
  }
  // PyIter_Next returns null both at the end and on error; only a pending exception tells the two
  // apart.
  return !PyErr_Occurred();
}

bool text_of(PyObject* o, std::string& out) {
  Py_ssize_t n = 0;
  // Fails with UnicodeEncodeError on a str that holds lone surrogates.
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &n);
  if (!utf8) return false;
  out.assign(utf8, static_cast<std::size_t>(n));
  return true;
}

bool StrMap::convert(PyObject* o, type& out) {
  if (!o) return absent("dict");
  if (!PyDict_Check(o)) return not_an_instance(o, "dict");
  out.clear();
  out.reserve(static_cast<std::size_t>(PyDict_Size(o)));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Keys are checked as str too, since a dict may have keys of any type; pairs follow the dict's
  // iteration order.
  while (PyDict_Next(o, &pos, &key, &value)) {
    auto& [k, v] = out.emplace_back();
    if (!Text::convert(key, k) || !Text::convert(value, v)) return false;
  }
  return true;
}

bool Text::convert(PyObject* o, type& out) {
  if (!o) return absent("str");
  if (!PyUnicode_Check(o)) return not_an_instance(o, "str");
  return text_of(o, out);
}

bool Flag::convert(PyObject* o, type& out) {
  // Omitted means False, the default text that takes_default accepts.
  if (!o) {
    out = false;
    return true;
  }
  // Only the two bool singletons and NumPy's scalar are taken; an int such as 1 is refused.
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  if (!is_numpy_bool(o)) return not_an_instance(o, "bool");
  const int truth = PyObject_IsTrue(o);
  if (truth < 0) return false;
  out = truth == 1;
  return true;
}

bool Count::convert(PyObject* o, type& out) {
  if (!o) return absent("int");
  Ref index(PyNumber_Index(o));
  if (!index) return false;
  // Negatives raise OverflowError here. 2**64-1 equals the error return, so a pending error is
  // checked as well.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Int::convert(PyObject* o, type& out) {
  if (!o) return absent("int");
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

namespace {

// bytes, bytearray, or a sequence of ints 0..255 read item by item; a str
// is refused. `Out` is a byte vector or a text.
template <class Out>
bool read_byte_sequence(PyObject* o, Out& out) {
  if (!o) return absent("bytes");
  // bytes and bytearray are copied whole, with no per-item range check needed.
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return false;
    out.assign(data, data + n);
    return true;
  }
  if (PyByteArray_Check(o)) {
    const char* data = PyByteArray_AsString(o);
    const Py_ssize_t n = PyByteArray_Size(o);
    if (!data || n < 0) return false;
    out.assign(data, data + n);
    return true;
  }
  if (!detail::require_sequence(o, "bytes")) return false;
  out.clear();
  // The length only sizes the buffer: a sequence that cannot tell it is
  // still read item by item.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0)
    PyErr_Clear();
  else
    detail::reserve_for_length(out, n);
  Ref it(PyObject_GetIter(o));
  if (!it) return false;
  while (Ref item{PyIter_Next(it.get())}) {
    // A non-int item fails here with its own error; 256 or -1 reaches the OverflowError below.
    const long long v = PyLong_AsLongLong(item.get());
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out.push_back(static_cast<typename Out::value_type>(v));
  }
  return !PyErr_Occurred();
}

}  // namespace

bool ByteSeq::convert(PyObject* o, type& out) { return read_byte_sequence(o, out); }

bool ByteText::convert(PyObject* o, type& out) { return read_byte_sequence(o, out); }

namespace detail {

bool sequence_length(PyObject* o, Py_ssize_t& length) {
  if (!require_sequence(o, "Sequence")) return false;
  // PySequence_Size may still fail for a sequence without __len__, which returns false with that
  // error set.
  length = PySequence_Size(o);
  return length >= 0;
}

bool check_tuple(PyObject* o, Py_ssize_t length, TupleLengthError kind) {
  if (!PyTuple_Check(o)) return not_an_instance(o, "tuple");
  const Py_ssize_t found = PyTuple_Size(o);
  // For length 2 and a 3-tuple, this reads "expected tuple of length 2, but got tuple of length
  // 3", as a TypeError or a ValueError by `kind`.
  if (found == length) return true;
  PyErr_Format(kind == TupleLengthError::Type ? PyExc_TypeError : PyExc_ValueError,
               "expected tuple of length %zd, but got tuple of length %zd", length, found);
  return false;
}

}  // namespace detail

void name_argument_in_type_error(std::string_view name) {
  // Only a TypeError is renamed; other errors pass unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  Ref original = take_exception();
  Ref text(original ? PyObject_Str(original.get()) : nullptr);
  if (!text) return;
  // The cause is read from the original before the new error replaces it, so the chain can be
  // carried over.
  Ref cause(PyException_GetCause(original.get()));
  // For a port given as None to U16, "a value is required for 'int'" is not what Python sends; an
  // omitted one becomes "argument 'port': a value is required for 'int'".
  const std::string prefix = fmt::format("argument '{}': ", name);
  Ref head(PyUnicode_DecodeUTF8(prefix.data(), static_cast<Py_ssize_t>(prefix.size()), "replace"));
  if (!head) return;
  Ref message(PyUnicode_Concat(head.get(), text.get()));
  if (!message) return;
  PyErr_SetObject(PyExc_TypeError, message.get());
  // The new TypeError carries the original's cause.
  set_cause_of_current(std::move(cause));
}

}  // namespace corvinthal::py
