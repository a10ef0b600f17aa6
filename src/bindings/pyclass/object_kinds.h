// The kinds that need the object layout: lists (built at their final length) and objects of a
// declared class (copied under a shared borrow).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "bindings/pyclass/errors.h"
#include "bindings/pyclass/kinds.h"
#include "bindings/pyclass/objects.h"

namespace tovik::py {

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

// Calls `read(record)` with the record of `o`, an object of the declared class T, under a shared
// borrow; false, with the error set, when `o` is no such object or cannot be borrowed.
template <class T, class Read>
bool read_record(PyObject* o, Read&& read) {
  PyTypeObject* tp = type_object<T>();
  if (!tp) return false;
  if (!PyObject_TypeCheck(o, tp)) {
    set_downcast_error(o, PyClass<T>::kName);
    return false;
  }
  PyObj<T>* obj = as_obj<T>(o);
  SharedBorrow<T> b(obj);
  if (!b) return false;
  read(std::as_const(obj->value));
  return true;
}

template <class T>
bool Obj<T>::from_py(PyObject* o, T& out) {
  return read_record<T>(o, [&](const T& record) { out = record; });
}

template <class T>
PyObject* Obj<T>::to_py(const T& v) {
  return wrap<T>(T(v));
}

}  // namespace kind

}  // namespace tovik::py
