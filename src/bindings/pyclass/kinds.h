// Kinds: conversions between Python values and record fields (`from_py` / `to_py`), the kind a
// C++ type converts by when a declaration names none, and the conversion of matched arguments.
// `List` and `Obj` convert through objects: their bodies are in object_kinds.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/pyclass/args.h"
#include "bindings/pyclass/errors.h"

namespace tovik::py {

template <class T>
struct PyClass {};  // specialised by TOVIK_PYCLASS for every declared record type

template <class T>
concept DeclaredClass = requires { &PyClass<T>::declare; };

template <class T>
PyTypeObject* type_object();

namespace kind {

// Exactly True or False, or a NumPy boolean scalar by its truth value.
struct Bool {
  using type = bool;
  static bool from_py(PyObject* o, bool& out);
  static PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
};

// int or anything with __index__ (so also bool); floats and str are refused by the interpreter.
struct I64 {
  using type = int64_t;
  static bool from_py(PyObject* o, int64_t& out);
  static PyObject* to_py(int64_t v) { return PyLong_FromLongLong(v); }
};

// As I64, then 0 .. 4294967295, else OverflowError "out of range integral type conversion attempted".
struct U32 {
  using type = uint32_t;
  static bool from_py(PyObject* o, uint32_t& out);
  static PyObject* to_py(uint32_t v) { return PyLong_FromUnsignedLong(v); }
};

struct I32 {
  using type = int32_t;
  static bool from_py(PyObject* o, int32_t& out);
  static PyObject* to_py(int32_t v) { return PyLong_FromLong(v); }
};

// __index__, then 0 .. 2^64-1 (the interpreter's OverflowError outside).
struct U64 {
  using type = uint64_t;
  static bool from_py(PyObject* o, uint64_t& out);
  static PyObject* to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
};

// An unsigned 64-bit value that Python sees as a signed 64-bit int holding the same bits: node
// ids (a negative int names the id with the same bits).
struct SignedBits {
  using type = uint64_t;
  static bool from_py(PyObject* o, uint64_t& out);
  static PyObject* to_py(uint64_t v) { return PyLong_FromLongLong(static_cast<int64_t>(v)); }
};
using NodeId = SignedBits;

// An exact float directly, else the interpreter's float conversion.
struct F64 {
  using type = double;
  static bool from_py(PyObject* o, double& out);
  static PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
};

// str (or a subclass) as UTF-8; lone surrogates raise the interpreter's UnicodeEncodeError.
// Building a str replaces invalid UTF-8 with U+FFFD, so it never fails on bad bytes.
struct Str {
  using type = std::string;
  static bool from_py(PyObject* o, std::string& out);
  static PyObject* to_py(const std::string& v);
  // The str's own UTF-8 buffer (valid while the str lives), with the same checks and errors.
  static bool utf8(PyObject* o, std::string_view& out);
};

// Any object, as a borrowed reference (for parameters that are not looked at).
struct Any {
  using type = PyObject*;
  static bool from_py(PyObject* o, PyObject*& out) {
    out = o;
    return true;
  }
  static PyObject* to_py(PyObject* v) {
    Py_INCREF(v);
    return v;
  }
};

// None (absent) or what K accepts.
template <class K>
struct Opt {
  using type = std::optional<typename K::type>;
  static bool from_py(PyObject* o, type& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    typename K::type v{};
    if (!K::from_py(o, v)) return false;
    out = std::move(v);
    return true;
  }
  static PyObject* to_py(const type& v) {
    if (!v) Py_RETURN_NONE;
    return K::to_py(*v);
  }
};

// Any object passing the interpreter's sequence check except str; elements converted in order.
template <class K>
struct List {
  using type = std::vector<typename K::type>;
  static bool from_py(PyObject* o, type& out);
  static PyObject* to_py(const type& v);
};

// An object of the declared class T (its record is copied under a shared borrow).
template <class T>
struct Obj {
  using type = T;
  static bool from_py(PyObject* o, T& out);
  static PyObject* to_py(const T& v);
};

}  // namespace kind

// The kind a C++ type converts by when the declaration names none; each answer derives from
// KindIs<its kind>.
template <class K>
struct KindIs {
  using type = K;
};
template <class T>
struct DefaultKindOf;
template <>
struct DefaultKindOf<bool> : KindIs<kind::Bool> {};
template <>
struct DefaultKindOf<int64_t> : KindIs<kind::I64> {};
template <>
struct DefaultKindOf<int32_t> : KindIs<kind::I32> {};
template <>
struct DefaultKindOf<uint32_t> : KindIs<kind::U32> {};
template <>
struct DefaultKindOf<uint64_t> : KindIs<kind::U64> {};
template <>
struct DefaultKindOf<double> : KindIs<kind::F64> {};
template <>
struct DefaultKindOf<std::string> : KindIs<kind::Str> {};
template <class T>
struct DefaultKindOf<std::optional<T>> : KindIs<kind::Opt<typename DefaultKindOf<T>::type>> {};
template <class T>
struct DefaultKindOf<std::vector<T>> : KindIs<kind::List<typename DefaultKindOf<T>::type>> {};
template <DeclaredClass T>
struct DefaultKindOf<T> : KindIs<kind::Obj<T>> {};
template <class T>
using DefaultKind = typename DefaultKindOf<std::remove_cvref_t<T>>::type;

// Converts one matched argument (or attribute value) by kind K; a TypeError is wrapped with the
// parameter name. A null `arg` (not given) leaves `out` untouched.
template <class K>
bool convert_arg(PyObject* arg, const char* name, typename K::type& out) {
  if (!arg) return true;
  if (K::from_py(arg, out)) return true;
  wrap_arg_error(name);
  return false;
}

namespace detail {
template <class... Ks, size_t... I>
bool convert_all(const Signature& sig, PyObject* const* slots, std::index_sequence<I...>,
                 typename Ks::type&... out) {
  return (convert_arg<Ks>(slots[I], sig.names[I].c_str(), out) && ...);
}
}  // namespace detail

// Converts already matched arguments, in parameter order; the first failure stops.
template <class... Ks>
bool convert_args(const Signature& sig, PyObject* const* slots, typename Ks::type&... out) {
  return detail::convert_all<Ks...>(sig, slots, std::index_sequence_for<Ks...>{}, out...);
}

// match_args + convert_args. Parameters not given keep the value `out` had.
template <class... Ks>
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                typename Ks::type&... out) {
  PyObject* slots[kMaxParams];
  if (!match_args(sig, args, nargs, kwnames, slots)) return false;
  return convert_args<Ks...>(sig, slots, out...);
}

}  // namespace tovik::py
