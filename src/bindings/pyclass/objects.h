// Objects of the declared classes: the interpreter header, a borrow state and the record; the
// scoped borrows that guard every access; making new objects and lists of them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "bindings/borrow.h"
#include "bindings/pyclass/errors.h"
#include "bindings/pyclass/kinds.h"

namespace tovik::py {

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

}  // namespace tovik::py
