/*
 * Converts Python objects to C++ scalars and strings. Each from_py either writes `out` and returns
 * true, or leaves `out` alone and returns false with a Python error set. The narrower integers and
 * SignedBits go through I64, so they share its __index__ handling and its refusal of values beyond
 * 64 signed bits. The errors name no parameter; convert_arg adds that to a TypeError.
 */
#include "bindings/pyclass/kinds.h"

#include <cstdint>
#include <string>

#include "bindings/pyclass/errors.h"

namespace tovik::py {

namespace kind {

namespace {
// The NumPy boolean scalar: a type named bool_ (NumPy 1) or bool (NumPy 2) in module numpy.
bool is_numpy_bool(PyObject* o) {
  // The type is recognised by its names, so NumPy is not needed to run this. Failed lookups are
  // cleared because false means "not one", and Bool then raises its own error.
  PyTypeObject* tp = Py_TYPE(o);
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__");
  if (!module) {
    PyErr_Clear();
    return false;
  }
  const bool in_numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
  Py_DECREF(module);
  if (!in_numpy) return false;
  PyObject* name = PyType_GetName(tp);
  if (!name) {
    PyErr_Clear();
    return false;
  }
  const bool named = PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
                     PyUnicode_CompareWithASCIIString(name, "bool") == 0;
  Py_DECREF(name);
  return named;
}
}  // namespace

bool Bool::from_py(PyObject* o, bool& out) {
  // Comparing identity refuses the ints 1 and 0, which I64 would accept as numbers.
  if (o == Py_True) {
    out = true;
    return true;
  }
  if (o == Py_False) {
    out = false;
    return true;
  }
  if (is_numpy_bool(o)) {
    const int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  set_downcast_error(o, "PyBool");
  return false;
}

bool I64::from_py(PyObject* o, int64_t& out) {
  // Calls __index__ for non-ints and refuses floats (with the interpreter's own texts).
  static_assert(sizeof(long) == sizeof(int64_t), "a C long holds 64 bits on the supported platforms");
  const long v = PyLong_AsLong(o);
  // -1 is both a valid value and the failure mark, so only a pending error tells them apart.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool U32::from_py(PyObject* o, uint32_t& out) {
  int64_t v = 0;
  if (!I64::from_py(o, v)) return false;
  // 4294967295 passes; -1 and 4294967296 fail here, while 2^63 has already failed in I64 with the
  // interpreter's text.
  if (v < 0 || v > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRangeMessage);
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool I32::from_py(PyObject* o, int32_t& out) {
  int64_t v = 0;
  if (!I64::from_py(o, v)) return false;
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRangeMessage);
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

bool U64::from_py(PyObject* o, uint64_t& out) {
  // PyLong_AsUnsignedLongLong does not call __index__ itself.
  PyObject* num = PyLong_Check(o) ? (Py_INCREF(o), o) : PyNumber_Index(o);
  if (!num) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(num);
  Py_DECREF(num);
  // The failure mark equals 2^64-1, itself a valid input, hence the second test.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool SignedBits::from_py(PyObject* o, uint64_t& out) {
  int64_t v = 0;
  if (!I64::from_py(o, v)) return false;
  // -1 becomes 18446744073709551615. Ids from 2^63 up must arrive as negative ints, since I64
  // refuses them in positive form.
  out = static_cast<uint64_t>(v);
  return true;
}

bool F64::from_py(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Str::utf8(PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) {
    set_downcast_error(o, "PyString");
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (!data) return false;
  // The explicit size keeps embedded NUL characters. The view borrows the str's buffer, so from_py
  // copies it.
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool Str::from_py(PyObject* o, std::string& out) {
  std::string_view text;
  if (!utf8(o, text)) return false;
  out.assign(text);
  return true;
}

PyObject* Str::to_py(const std::string& v) {
  return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
}

}  // namespace kind

}  // namespace tovik::py
