// Declarations: `TOVIK_PYCLASS` and `ClassBuilder`, from which each declared class gets its heap
// type (built on first need by `type_object<T>()`), its slots and its methods; and the test
// build's record factory.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/pyclass/args.h"
#include "bindings/pyclass/errors.h"
#include "bindings/pyclass/kinds.h"
#include "bindings/pyclass/object_kinds.h"
#include "bindings/pyclass/objects.h"

namespace tovik::py {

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

}  // namespace tovik::py
