// The one way Python classes are declared in this module.
//
// A class is a plain C++ record plus a short declaration of what Python sees of it:
//
//   namespace tovik::py {
//   TOVIK_PYCLASS(tovik::FullEdgeRecord, "FullEdge");              // in the class's header
//
//   void PyClass<FullEdgeRecord>::declare(ClassBuilder<FullEdgeRecord>& c) {   // in its .cpp
//     c.name("FullEdge").doc("Full edge representation (src, etype, dst)")
//         .constructor("(src, etype, dst)")            // parameters = the fields, in declared order
//         .field<&FullEdgeRecord::src, kind::NodeId>("src")   // read-only attribute, explicit kind
//         .field<&FullEdgeRecord::etype>("etype")             // kind from the C++ type (u32)
//         .field<&FullEdgeRecord::dst, kind::NodeId>("dst")
//         .repr<&full_edge_repr>()                     // std::string (const FullEdgeRecord&)
//         .equality();                                 // operator==, no hash
//   }
//   }
//
// Option classes use `field_rw` (setter; deleting raises "can't delete attribute"); a constructor
// parameter without an attribute uses `field_hidden`. Methods: `method<&fn>("name($self, a)", doc)`
// with `R fn(const T&, A)`, `static_method<&fn>("name(a)", doc)` with `R fn(A)`; the argument kinds
// follow from the C++ parameter types, the result R is converted the same way (or returned as is
// when it is a PyObject*). Special slots: `truth`, `length`, `iter`, `iterator`.
//
// From it the mechanism makes one heap type "builtins.<name>" on first need (`type_object<T>()`,
// `get_type<T>` for the module's table) and keeps it for the life of the process. Objects hold the
// interpreter header, a borrow state and the record; no instance dict, no weak references, no
// subclassing, immutable type. `wrap(record)` makes a new object owning a record; `new_object<T>()`
// makes one with a default record to fill in place.
//
// Argument handling is shared with classes that write their own method frames (the Database
// class and the module functions): `Signature::parse("Database.add_edge()", "(src, etype, dst)")`
// + `match_args` match positional and keyword arguments with the exact texts of the argument
// errors; the kinds in `kind::` convert Python values (`from_py`, error set and unwrapped on
// failure) and build them (`to_py`, a new reference); `convert_arg` / `convert_args` /
// `parse_args` wrap an exact TypeError as "argument '<name>': ...". Escaping C++ exceptions are
// turned into Python errors by `guarded`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/borrow.h"
#include "core/types.h"

namespace tovik::py {

// ---- Error texts and helpers ----------------------------------------------------------------

inline constexpr char kCantDeleteAttributeMessage[] = "can't delete attribute";
inline constexpr char kOutOfRangeMessage[] = "out of range integral type conversion attempted";
inline constexpr char kStrToVecMessage[] = "Can't extract `str` to `Vec`";
inline constexpr char kNoConstructorPrefix[] = "No constructor defined for ";

// TypeError "'<qualified type name of obj>' object cannot be converted to '<target>'".
void set_downcast_error(PyObject* obj, const char* target);
// If the pending error is exactly TypeError, replaces it by TypeError "argument '<name>': <text>",
// whose cause is the replaced error. Other errors (subclasses included) pass unchanged.
void wrap_arg_error(const char* name);
// RuntimeError "Already borrowed" / "Already mutably borrowed".
void raise_already_borrowed();
void raise_already_mutably_borrowed();
// RuntimeError "poisoned lock: another task failed inside".
void raise_poisoned_lock();

// The exception class of internal failures (a C++ exception reaching the module boundary). It
// derives from BaseException directly, so `except Exception` does not swallow it. Not registered
// in the module.
PyObject* internal_failure_type();
// Turns the C++ exception being handled into a Python error: std::bad_alloc -> MemoryError,
// anything else -> the internal-failure exception with its text. Call only inside a catch block.
void set_error_from_current_exception();

// Runs `f` and turns an escaping C++ exception into a Python error, returning `failure`. Every
// entry point from the interpreter goes through this: C++ exceptions must never cross C frames.
template <class R, class F>
R guarded(R failure, F&& f) {
  try {
    return f();
  } catch (...) {
    set_error_from_current_exception();
    return failure;
  }
}

// ---- Argument matching ----------------------------------------------------------------------

inline constexpr size_t kMaxParams = 32;

// The parameters of one callable, taken from its text signature: every parameter may be given by
// position or by keyword; those shown without a default come first and are required.
struct Signature {
  std::string full_name;  // "Class.method()", "Class.__new__()" or "function()"
  std::vector<std::string> names;
  std::vector<PyObject*> interned;  // the names as interned str, for fast keyword matching
  size_t required = 0;

  // `full_name` as above; `text_signature` such as "(a, b=None)" or "($self, a)" ($self is
  // skipped). Aborts the build of the type on a malformed signature (a programming error).
  static Signature parse(std::string full_name, std::string_view text_signature);
};

// Matches a vectorcall argument list to `sig`: out[i] is a borrowed reference to the argument of
// parameter i, or nullptr when it was not given. On failure raises the interpreter's texts:
//   "<f> takes [from R to ]N positional arguments but G was/were given"
//   "<f> got an unexpected keyword argument 'k'"
//   "<f> got multiple values for argument 'p'"
//   "<f> missing N required positional argument[s]: 'a', 'b' and 'c'"
bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);
// The same for a tuple and an optional dict (the tp_new / tp_call path).
bool match_args_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- Kinds: conversions between Python values and record fields -----------------------------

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

// The kind a C++ type converts by when the declaration names none.
template <class T>
struct DefaultKindOf;
template <>
struct DefaultKindOf<bool> {
  using type = kind::Bool;
};
template <>
struct DefaultKindOf<int64_t> {
  using type = kind::I64;
};
template <>
struct DefaultKindOf<int32_t> {
  using type = kind::I32;
};
template <>
struct DefaultKindOf<uint32_t> {
  using type = kind::U32;
};
template <>
struct DefaultKindOf<uint64_t> {
  using type = kind::U64;
};
template <>
struct DefaultKindOf<double> {
  using type = kind::F64;
};
template <>
struct DefaultKindOf<std::string> {
  using type = kind::Str;
};
template <class T>
struct DefaultKindOf<std::optional<T>> {
  using type = kind::Opt<typename DefaultKindOf<T>::type>;
};
template <class T>
struct DefaultKindOf<std::vector<T>> {
  using type = kind::List<typename DefaultKindOf<T>::type>;
};
template <DeclaredClass T>
struct DefaultKindOf<T> {
  using type = kind::Obj<T>;
};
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

// ---- Objects --------------------------------------------------------------------------------

template <class T>
struct PyObj {
  PyObject_HEAD
  BorrowState borrow;
  T value;
};

template <class T>
PyObj<T>* as_obj(PyObject* o) {
  return reinterpret_cast<PyObj<T>*>(o);
}

// True when `o` is an object of the declared class T.
template <class T>
bool is_instance(PyObject* o) {
  PyTypeObject* tp = type_object<T>();
  return tp && PyObject_TypeCheck(o, tp);
}

// Shared or exclusive hold of an object's borrow state for one scope; a failed attempt has
// raised the RuntimeError and tests false.
template <class T>
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObj<T>* o) : o_(o->borrow.try_shared() ? o : nullptr) {
    if (!o_) raise_already_mutably_borrowed();
  }
  ~SharedBorrow() {
    if (o_) o_->borrow.release_shared();
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObj<T>* o_;
};

template <class T>
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyObj<T>* o) : o_(o->borrow.try_exclusive() ? o : nullptr) {
    if (!o_) raise_already_borrowed();
  }
  ~ExclusiveBorrow() {
    if (o_) o_->borrow.release_exclusive();
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObj<T>* o_;
};

namespace detail {

// Allocates an object of `tp` with a default-constructed record.
template <class T>
PyObj<T>* alloc_object(PyTypeObject* tp) {
  void* mem = PyObject_Malloc(static_cast<size_t>(tp->tp_basicsize));
  if (!mem) {
    PyErr_NoMemory();
    return nullptr;
  }
  PyObject* o = PyObject_Init(static_cast<PyObject*>(mem), tp);  // takes a reference to the heap type
  auto* obj = as_obj<T>(o);
  new (&obj->borrow) BorrowState();
  try {
    new (&obj->value) T();
  } catch (...) {
    PyObject_Free(mem);
    Py_DECREF(tp);
    throw;
  }
  return obj;
}

template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  as_obj<T>(self)->value.~T();
  PyObject_Free(self);
  Py_DECREF(tp);
}

}  // namespace detail

// A new object of declared class T (or of `tp`, the class being called) with a default record,
// to be filled in place; null with an error set on failure. For records that cannot be moved.
template <class T>
PyObj<T>* new_object(PyTypeObject* tp = nullptr) {
  return guarded<PyObj<T>*>(nullptr, [&]() -> PyObj<T>* {
    PyTypeObject* type = tp ? tp : type_object<T>();
    if (!type) return nullptr;
    return detail::alloc_object<T>(type);
  });
}

// A new object of the declared class T owning `value`; null with an error set on failure.
template <class T>
PyObject* wrap(T value) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyTypeObject* tp = type_object<T>();
    if (!tp) return nullptr;
    PyObj<T>* obj = detail::alloc_object<T>(tp);
    if (!obj) return nullptr;
    obj->value = std::move(value);
    return reinterpret_cast<PyObject*>(obj);
  });
}

// Builds a new list by converting each element with `conv` (a callable returning a new
// reference or null); the list is made at its final length.
template <class Range, class Conv>
PyObject* build_list(const Range& items, Conv&& conv) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(std::size(items)));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* o = conv(item);
    if (!o) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i++, o);
  }
  return list;
}

// A new list of new objects of declared class T, one per record, in order (records are moved in).
template <class T>
PyObject* wrap_list(std::vector<T> records) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    PyObject* o = wrap<T>(std::move(records[i]));
    if (!o) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), o);
  }
  return list;
}

// ---- Kinds that need the object layout ------------------------------------------------------

namespace kind {

template <class K>
bool List<K>::from_py(PyObject* o, type& out) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, kStrToVecMessage);
    return false;
  }
  if (!PySequence_Check(o)) {
    set_downcast_error(o, "Sequence");
    return false;
  }
  type result;
  auto take = [&](PyObject* item) -> bool {
    typename K::type v{};
    if (!K::from_py(item, v)) return false;
    result.push_back(std::move(v));
    return true;
  };
  if (PyTuple_CheckExact(o)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    result.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!take(PyTuple_GET_ITEM(o, i))) return false;
    }
  } else {
    // A list may be changed by an element's own conversion (__index__, __float__): re-read its
    // size at each step and hold the element while converting it. Other sequences are copied
    // into a private list first.
    PyObject* list = PyList_CheckExact(o) ? (Py_INCREF(o), o) : PySequence_List(o);
    if (!list) return false;
    result.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      Py_INCREF(item);
      const bool ok = take(item);
      Py_DECREF(item);
      if (!ok) {
        Py_DECREF(list);
        return false;
      }
    }
    Py_DECREF(list);
  }
  out = std::move(result);
  return true;
}

template <class K>
PyObject* List<K>::to_py(const type& v) {
  return build_list(v, [](const auto& e) { return K::to_py(e); });
}

template <class T>
bool Obj<T>::from_py(PyObject* o, T& out) {
  PyTypeObject* tp = type_object<T>();
  if (!tp) return false;
  if (!PyObject_TypeCheck(o, tp)) {
    set_downcast_error(o, PyClass<T>::kName);
    return false;
  }
  PyObj<T>* obj = as_obj<T>(o);
  SharedBorrow<T> b(obj);
  if (!b) return false;
  out = obj->value;
  return true;
}

template <class T>
PyObject* Obj<T>::to_py(const T& v) {
  return wrap<T>(T(v));
}

}  // namespace kind

// ---- Declarations ---------------------------------------------------------------------------

template <class T>
class ClassBuilder;

// Declares that record type T is a Python class; its `declare` is defined in the class's .cpp.
// `kName` is the Python class name (used in conversion errors naming the expected class).
// Use inside namespace tovik::py.
#define TOVIK_PYCLASS(Record, PyName)              \
  template <>                                      \
  struct PyClass<Record> {                         \
    static constexpr const char* kName = PyName;   \
    static void declare(ClassBuilder<Record>& c);  \
  }

namespace detail {

template <class M>
struct MemberTraits;
template <class C, class F>
struct MemberTraits<F C::*> {
  using owner = C;
  using field = F;
};

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
  // The parameters after the first (the record of an instance method), decayed.
  using tail = std::tuple<>;
  using decayed = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class Self, class... A>
struct FnTraits<R (*)(Self, A...)> {
  using result = R;
  using args = std::tuple<Self, A...>;
  using tail = std::tuple<std::remove_cvref_t<A>...>;
  using decayed = std::tuple<std::remove_cvref_t<Self>, std::remove_cvref_t<A>...>;
};

// One constructor parameter: converts a Python value straight into the record's field.
template <class T>
struct FieldEntry {
  const char* name;
  bool (*store)(PyObject* value, T& record);
};

template <class T>
struct ClassState {
  std::string name;
  std::string spec_name;
  std::string doc;
  bool has_constructor = false;
  Signature constructor;
  std::vector<FieldEntry<T>> fields;
  std::vector<PyGetSetDef> getsets;
  std::vector<PyMethodDef> methods;
  std::vector<PyType_Slot> slots;
  std::deque<std::string> strings;  // stable storage for texts the type points at
  PyTypeObject* type = nullptr;

  const char* keep(std::string s) { return strings.emplace_back(std::move(s)).c_str(); }
};

template <class T>
inline ClassState<T>* g_state = nullptr;

// The signature of a method with arguments, set when its class is declared.
template <auto Fn>
inline Signature* g_method_signature = nullptr;

template <class R>
PyObject* result_to_py(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, PyObject*>) {
    return r;
  } else if constexpr (DeclaredClass<D> && !std::is_lvalue_reference_v<R>) {
    return wrap<D>(std::move(r));  // a record returned by value moves into its object, uncopied
  } else {
    return DefaultKind<D>::to_py(r);
  }
}

template <auto Fn, class Tuple, size_t... I>
auto call_with(Tuple& t, std::index_sequence<I...>) {
  return Fn(std::move(std::get<I>(t))...);
}

template <class T, auto Fn, class Tuple, size_t... I>
auto call_with_self(const T& self, Tuple& t, std::index_sequence<I...>) {
  return Fn(self, std::move(std::get<I>(t))...);
}

template <class Tuple, size_t... I>
bool convert_tuple(const Signature& sig, PyObject* const* slots, Tuple& t, std::index_sequence<I...>) {
  return (convert_arg<DefaultKind<std::tuple_element_t<I, Tuple>>>(slots[I], sig.names[I].c_str(),
                                                                   std::get<I>(t)) &&
          ...);
}

template <class T, auto M, class K>
PyObject* get_field(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObj<T>* o = as_obj<T>(self);
    SharedBorrow<T> b(o);
    if (!b) return nullptr;
    return K::to_py(o->value.*M);
  });
}

template <class T, auto M, class K>
int set_field(PyObject* self, PyObject* value, void* closure) {
  return guarded<int>(-1, [&]() -> int {
    if (!value) {
      PyErr_SetString(PyExc_AttributeError, kCantDeleteAttributeMessage);
      return -1;
    }
    typename K::type converted{};
    if (!K::from_py(value, converted)) {
      wrap_arg_error(static_cast<const char*>(closure));
      return -1;
    }
    PyObj<T>* o = as_obj<T>(self);
    ExclusiveBorrow<T> b(o);
    if (!b) return -1;
    o->value.*M = std::move(converted);
    return 0;
  });
}

template <class T, auto M, class K>
bool store_field(PyObject* value, T& record) {
  return K::from_py(value, record.*M);
}

template <class T>
PyObject* construct_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const ClassState<T>& st = *g_state<T>;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const size_t n = st.fields.size();
    PyObject* buf[kMaxParams];
    PyObject* const* slots = args;
    if (kwnames || static_cast<size_t>(nargs) != n) {
      if (!match_args(st.constructor, args, nargs, kwnames, buf)) return nullptr;
      slots = buf;
    }
    PyObj<T>* obj = alloc_object<T>(reinterpret_cast<PyTypeObject*>(type));
    if (!obj) return nullptr;
    for (size_t i = 0; i < n; ++i) {
      if (slots[i] && !st.fields[i].store(slots[i], obj->value)) {
        wrap_arg_error(st.fields[i].name);
        Py_DECREF(obj);
        return nullptr;
      }
    }
    return reinterpret_cast<PyObject*>(obj);
  });
}

// The tuple/dict road into the constructor (`Class.__new__(Class, ...)`).
template <class T>
PyObject* construct_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const ClassState<T>& st = *g_state<T>;
    PyObject* slots[kMaxParams];
    if (!match_args_tuple(st.constructor, args, kwargs, slots)) return nullptr;
    PyObj<T>* obj = alloc_object<T>(type);
    if (!obj) return nullptr;
    for (size_t i = 0; i < st.fields.size(); ++i) {
      if (slots[i] && !st.fields[i].store(slots[i], obj->value)) {
        wrap_arg_error(st.fields[i].name);
        Py_DECREF(obj);
        return nullptr;
      }
    }
    return reinterpret_cast<PyObject*>(obj);
  });
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

template <class T, auto Fn>
PyObject* repr_slot(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObj<T>* o = as_obj<T>(self);
    std::string text;
    {
      SharedBorrow<T> b(o);
      if (!b) return nullptr;
      text = Fn(o->value);
    }
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  });
}

template <class T, auto Fn>
int truth_slot(PyObject* self) {
  return guarded<int>(-1, [&]() -> int {
    PyObj<T>* o = as_obj<T>(self);
    SharedBorrow<T> b(o);
    if (!b) return -1;
    return Fn(o->value) ? 1 : 0;
  });
}

template <class T, auto Fn>
Py_ssize_t length_slot(PyObject* self) {
  return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    PyObj<T>* o = as_obj<T>(self);
    SharedBorrow<T> b(o);
    if (!b) return -1;
    return static_cast<Py_ssize_t>(Fn(o->value));
  });
}

template <class T, auto Fn>
PyObject* iter_slot(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObj<T>* o = as_obj<T>(self);
    SharedBorrow<T> b(o);
    if (!b) return nullptr;
    return Fn(o->value);
  });
}

// `Fn(record)` returns the next item (new reference), or null without an error when exhausted.
template <class T, auto Fn>
PyObject* next_slot(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObj<T>* o = as_obj<T>(self);
    ExclusiveBorrow<T> b(o);
    if (!b) return nullptr;
    return Fn(o->value);
  });
}

// Equality by value with another object of the same class; NotImplemented for other types and
// for ordering; `!=` is the negation of `==` through the full comparison protocol.
template <class T>
PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (op == Py_NE) {
      const int eq = PyObject_RichCompareBool(self, other, Py_EQ);
      if (eq < 0) return nullptr;
      return PyBool_FromLong(!eq);
    }
    if (op != Py_EQ || !PyObject_TypeCheck(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
    PyObj<T>* a = as_obj<T>(self);
    PyObj<T>* b = as_obj<T>(other);
    SharedBorrow<T> ba(a);
    if (!ba) return nullptr;
    SharedBorrow<T> bb(b);
    if (!bb) return nullptr;
    return PyBool_FromLong(a->value == b->value ? 1 : 0);
  });
}

template <class T, auto Fn>
PyObject* method_noargs(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObj<T>* o = as_obj<T>(self);
    SharedBorrow<T> b(o);
    if (!b) return nullptr;
    return result_to_py(Fn(o->value));
  });
}

template <class T, auto Fn>
PyObject* method_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    using Params = typename FnTraits<decltype(Fn)>::tail;
    constexpr size_t n = std::tuple_size_v<Params>;
    const Signature& sig = *g_method_signature<Fn>;
    PyObject* slots[kMaxParams];
    if (!match_args(sig, args, nargs, kwnames, slots)) return nullptr;
    PyObj<T>* o = as_obj<T>(self);
    SharedBorrow<T> b(o);
    if (!b) return nullptr;
    Params params{};
    if (!convert_tuple(sig, slots, params, std::make_index_sequence<n>{})) return nullptr;
    return result_to_py(call_with_self<T, Fn>(o->value, params, std::make_index_sequence<n>{}));
  });
}

template <auto Fn>
PyObject* static_noargs(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return result_to_py(Fn()); });
}

template <auto Fn>
PyObject* static_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    using Decayed = typename FnTraits<decltype(Fn)>::decayed;
    constexpr size_t n = std::tuple_size_v<Decayed>;
    const Signature& sig = *g_method_signature<Fn>;
    PyObject* slots[kMaxParams];
    if (!match_args(sig, args, nargs, kwnames, slots)) return nullptr;
    Decayed params{};
    if (!convert_tuple(sig, slots, params, std::make_index_sequence<n>{})) return nullptr;
    return result_to_py(call_with<Fn>(params, std::make_index_sequence<n>{}));
  });
}

// Makes an object of T from keyword arguments naming its fields (any field, with or without an
// attribute or a constructor). Serves the test build's record factory only.
template <class T>
PyObject* fill_from_kwargs(PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const ClassState<T>& st = *g_state<T>;
    PyObj<T>* obj = alloc_object<T>(st.type);
    if (!obj) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
      const FieldEntry<T>* entry = nullptr;
      for (const FieldEntry<T>& f : st.fields) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, f.name) == 0) entry = &f;
      }
      if (!entry) {
        PyErr_Format(PyExc_TypeError, "%s has no field %R", st.name.c_str(), key);
        Py_DECREF(obj);
        return nullptr;
      }
      if (!entry->store(value, obj->value)) {
        wrap_arg_error(entry->name);
        Py_DECREF(obj);
        return nullptr;
      }
    }
    return reinterpret_cast<PyObject*>(obj);
  });
}

using FillFn = PyObject* (*)(PyObject* kwargs);
void register_fill(const std::string& class_name, FillFn fn);

// Splits "name(params)" into the name and "(params)".
std::pair<std::string, std::string> split_text_signature(std::string_view text_signature);

PyTypeObject* build_type(const std::string& spec_name, int basicsize, std::vector<PyType_Slot>& slots);

}  // namespace detail

template <class T>
class ClassBuilder {
 public:
  explicit ClassBuilder(detail::ClassState<T>& st) : st_(st) {}

  ClassBuilder& name(const char* n) {
    st_.name = n;
    st_.spec_name = std::string("builtins.") + n;
    return *this;
  }

  // The class docstring; with a constructor the type's doc slot holds
  // "<name><signature>\n--\n\n<doc>" so that Python reports both separately.
  ClassBuilder& doc(const char* d) {
    doc_ = d;
    return *this;
  }

  // The constructor takes the fields in declared order (every field declared before or after
  // this call); `text_signature` names them with their defaults, e.g. "(a, b=None)". A
  // parameter not given keeps the record's default value.
  ClassBuilder& constructor(const char* text_signature) {
    st_.has_constructor = true;
    signature_ = text_signature;
    return *this;
  }

  // A read-only attribute.
  template <auto M, class K = DefaultKind<typename detail::MemberTraits<decltype(M)>::field>>
  ClassBuilder& field(const char* attr, const char* attr_doc = nullptr) {
    add_param<M, K>(attr);
    st_.getsets.push_back({attr, &detail::get_field<T, M, K>, nullptr, attr_doc, nullptr});
    return *this;
  }

  // A readable and writable attribute (option classes); deleting raises "can't delete attribute".
  template <auto M, class K = DefaultKind<typename detail::MemberTraits<decltype(M)>::field>>
  ClassBuilder& field_rw(const char* attr, const char* attr_doc = nullptr) {
    add_param<M, K>(attr);
    st_.getsets.push_back({attr, &detail::get_field<T, M, K>, &detail::set_field<T, M, K>, attr_doc,
                           const_cast<char*>(attr)});
    return *this;
  }

  // A constructor parameter stored in a field that has no attribute.
  template <auto M, class K = DefaultKind<typename detail::MemberTraits<decltype(M)>::field>>
  ClassBuilder& field_hidden(const char* param) {
    add_param<M, K>(param);
    return *this;
  }

  // An instance method. `Fn` is `R fn(const T&, Args...)`; with no Args it takes no arguments.
  // `text_signature` is like "node_count($self)" or "scale($self, factor)".
  template <auto Fn>
  ClassBuilder& method(const char* text_signature, const char* method_doc) {
    using Args = typename detail::FnTraits<decltype(Fn)>::args;
    auto [mname, params] = detail::split_text_signature(text_signature);
    const char* doc_text = st_.keep(std::string(text_signature) + "\n--\n\n" + method_doc);
    const char* name_text = st_.keep(mname);
    if constexpr (std::tuple_size_v<Args> == 1) {
      st_.methods.push_back({name_text, &detail::method_noargs<T, Fn>, METH_NOARGS, doc_text});
    } else {
      detail::g_method_signature<Fn> = new Signature(Signature::parse(st_.name + "." + mname + "()", params));
      st_.methods.push_back({name_text, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                            &detail::method_fastcall<T, Fn>)),
                             METH_FASTCALL | METH_KEYWORDS, doc_text});
    }
    return *this;
  }

  // A static method. `Fn` is `R fn(Args...)`; `text_signature` like "bool(value)".
  template <auto Fn>
  ClassBuilder& static_method(const char* text_signature, const char* method_doc) {
    using Args = typename detail::FnTraits<decltype(Fn)>::args;
    auto [mname, params] = detail::split_text_signature(text_signature);
    const char* doc_text = st_.keep(std::string(text_signature) + "\n--\n\n" + method_doc);
    const char* name_text = st_.keep(mname);
    if constexpr (std::tuple_size_v<Args> == 0) {
      st_.methods.push_back({name_text, &detail::static_noargs<Fn>, METH_NOARGS | METH_STATIC, doc_text});
    } else {
      detail::g_method_signature<Fn> = new Signature(Signature::parse(st_.name + "." + mname + "()", params));
      st_.methods.push_back({name_text, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                            &detail::static_fastcall<Fn>)),
                             METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc_text});
    }
    return *this;
  }

  // `Fn` is `std::string fn(const T&)`.
  template <auto Fn>
  ClassBuilder& repr() {
    return slot(Py_tp_repr, reinterpret_cast<void*>(&detail::repr_slot<T, Fn>));
  }
  // `Fn` is `bool fn(const T&)`.
  template <auto Fn>
  ClassBuilder& truth() {
    return slot(Py_nb_bool, reinterpret_cast<void*>(&detail::truth_slot<T, Fn>));
  }
  // `Fn` is `size_t fn(const T&)`.
  template <auto Fn>
  ClassBuilder& length() {
    slot(Py_sq_length, reinterpret_cast<void*>(&detail::length_slot<T, Fn>));
    return slot(Py_mp_length, reinterpret_cast<void*>(&detail::length_slot<T, Fn>));
  }
  // `Fn` is `PyObject* fn(const T&)`, returning the new iterator.
  template <auto Fn>
  ClassBuilder& iter() {
    return slot(Py_tp_iter, reinterpret_cast<void*>(&detail::iter_slot<T, Fn>));
  }
  // The object is its own iterator; `Fn` is `PyObject* fn(T&)` as for detail::next_slot.
  template <auto Fn>
  ClassBuilder& iterator() {
    slot(Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter));
    return slot(Py_tp_iternext, reinterpret_cast<void*>(&detail::next_slot<T, Fn>));
  }
  // `==` by the record's operator==, `!=` its negation, no ordering, and no hash.
  ClassBuilder& equality() {
    slot(Py_tp_richcompare, reinterpret_cast<void*>(&detail::richcompare_slot<T>));
    return slot(Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented));
  }

  // Escape hatches for classes with frames of their own (the Database class).
  ClassBuilder& slot(int id, void* fn) {
    st_.slots.push_back({id, fn});
    return *this;
  }
  ClassBuilder& raw_method(const char* mname, PyCFunction fn, int flags, const char* text_signature,
                           const char* method_doc) {
    std::string d = std::string(text_signature) + "\n--\n\n" + (method_doc ? method_doc : "");
    st_.methods.push_back({st_.keep(mname), fn, flags, st_.keep(std::move(d))});
    return *this;
  }
  ClassBuilder& raw_getter(const char* attr, getter get, const char* attr_doc = nullptr) {
    st_.getsets.push_back({attr, get, nullptr, attr_doc, nullptr});
    return *this;
  }
  // A constructor with its own body; the signature is stored for it (`constructor_signature()`).
  ClassBuilder& raw_constructor(const char* text_signature, newfunc fn, vectorcallfunc vectorcall) {
    signature_ = text_signature;
    raw_new_ = fn;
    raw_vectorcall_ = vectorcall;
    return *this;
  }

  PyTypeObject* build() {
    if (!doc_) doc_ = "";
    if (!signature_.empty()) {
      st_.doc = st_.name + signature_ + "\n--\n\n" + doc_;
      st_.constructor = Signature::parse(st_.name + ".__new__()", signature_);
    } else {
      st_.doc = doc_;
    }
    if (st_.has_constructor && st_.constructor.names.size() != st_.fields.size()) {
      PyErr_Format(PyExc_SystemError, "constructor of %s declares %zd parameters for %zd fields",
                   st_.name.c_str(), st_.constructor.names.size(), st_.fields.size());
      return nullptr;
    }
    std::vector<PyType_Slot> slots = st_.slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc<T>)});
    slots.push_back({Py_tp_doc, const_cast<char*>(st_.doc.c_str())});
    if (!st_.getsets.empty()) {
      st_.getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
      slots.push_back({Py_tp_getset, st_.getsets.data()});
    }
    if (!st_.methods.empty()) {
      st_.methods.push_back({nullptr, nullptr, 0, nullptr});
      slots.push_back({Py_tp_methods, st_.methods.data()});
    }
    newfunc new_fn = raw_new_ ? raw_new_
                     : st_.has_constructor ? &detail::construct_new<T>
                                           : &detail::no_constructor_new;
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(new_fn)});
    slots.push_back({0, nullptr});
    PyTypeObject* tp = detail::build_type(st_.spec_name, static_cast<int>(sizeof(PyObj<T>)), slots);
    if (!tp) return nullptr;
    if (raw_vectorcall_) tp->tp_vectorcall = raw_vectorcall_;
    else if (st_.has_constructor) tp->tp_vectorcall = &detail::construct_vectorcall<T>;
    return tp;
  }

 private:
  template <auto M, class K>
  void add_param(const char* param) {
    st_.fields.push_back({param, &detail::store_field<T, M, K>});
  }

  detail::ClassState<T>& st_;
  const char* doc_ = nullptr;
  std::string signature_;
  newfunc raw_new_ = nullptr;
  vectorcallfunc raw_vectorcall_ = nullptr;
};

// The type object of declared class T, built on first need and kept for the process.
template <class T>
PyTypeObject* type_object() {
  if (detail::g_state<T> && detail::g_state<T>->type) return detail::g_state<T>->type;
  return guarded<PyTypeObject*>(nullptr, [&]() -> PyTypeObject* {
    if (!detail::g_state<T>) {
      // Lives for the process: the type points at its names, docs and tables.
      auto* st = new detail::ClassState<T>();
      ClassBuilder<T> builder(*st);
      PyClass<T>::declare(builder);
      PyTypeObject* tp = builder.build();
      if (!tp) {
        delete st;
        return nullptr;
      }
      st->type = tp;
      detail::g_state<T> = st;
      detail::register_fill(st->name, &detail::fill_from_kwargs<T>);
    }
    return detail::g_state<T>->type;
  });
}

// The constructor signature of declared class T (for classes with a raw constructor).
template <class T>
const Signature& constructor_signature() {
  return detail::g_state<T>->constructor;
}

// A type getter for the module's registration table.
template <class T>
PyTypeObject* get_type() {
  return type_object<T>();
}

// The test build's record factory: `_record(class_name, **fields)` makes an object of any class
// whose type has been built, filling the named fields (others keep their defaults).
PyObject* record_factory(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ---- Representation helpers -----------------------------------------------------------------

// Appends "None" or "Some(<value>)" the way option representations show an optional field.
void append_opt_bool(std::string& out, const std::optional<bool>& v);
void append_opt_int(std::string& out, const std::optional<int64_t>& v);
void append_opt_uint(std::string& out, const std::optional<uint64_t>& v);
void append_opt_quoted(std::string& out, const std::optional<std::string>& v);  // debug-quoted text
inline const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace tovik::py
