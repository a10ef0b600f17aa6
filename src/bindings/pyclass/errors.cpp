/*
 * Sets the Python errors that conversions and borrows report, and turns C++ exceptions into Python
 * ones. The functions work through the thread's pending error, so a caller sets it here and then
 * returns its own failure value. Wrapping an argument error takes the pending exception out, then
 * either puts it back or makes it the cause of a new one.
 */
#include "bindings/pyclass/errors.h"

#include <exception>
#include <new>

#include "bindings/borrow.h"
#include "util/poison_lock.h"

namespace tovik::py {

void set_downcast_error(PyObject* obj, const char* target) {
  PyObject* qualname = PyType_GetQualName(Py_TYPE(obj));
  if (!qualname) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'<failed to extract type name>' object cannot be converted to '%s'",
                 target);
    return;
  }
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname, target);
  Py_DECREF(qualname);
}

namespace {
// Takes the pending exception as one normalised object (new reference), or null.
PyObject* take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  // Before 3.12 the fetched value may be null or a plain string. Normalising makes it an exception
  // instance, which the type test and the cause in wrap_arg_error need.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

void restore_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  // PyErr_Restore steals all three references: the type gets a new one, `exc` gives up the
  // caller's, and PyException_GetTraceback already returns a new one or null.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}
}  // namespace

void wrap_arg_error(const char* name) {
  // The match must not run without a pending error. An OverflowError from an integer kind leaves
  // here untouched.
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* exc = take_exception();
  if (!exc) return;
  if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {  // subclasses pass unchanged
    restore_exception(exc);
    return;
  }
  PyObject* text = PyObject_Str(exc);
  if (!text) {
    Py_DECREF(exc);
    return;  // str() failed and left its own error
  }
  // For a parameter `flag` given 5, Bool's error becomes "argument 'flag': 'int' object cannot be
  // converted to 'PyBool'".
  PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  PyObject* wrapped = message ? PyObject_CallOneArg(PyExc_TypeError, message) : nullptr;
  Py_XDECREF(message);
  if (!wrapped) {
    Py_DECREF(exc);
    return;
  }
  // The replaced error stays reachable as the cause, with its own cause and traceback.
  PyException_SetCause(wrapped, exc);  // steals `exc`
  PyErr_SetObject(PyExc_TypeError, wrapped);
  Py_DECREF(wrapped);
}

void raise_already_borrowed() { PyErr_SetString(PyExc_RuntimeError, kAlreadyBorrowedMessage); }
void raise_already_mutably_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, kAlreadyMutablyBorrowedMessage);
}
void raise_poisoned_lock() { PyErr_SetString(PyExc_RuntimeError, kPoisonedLockMessage); }

PyObject* internal_failure_type() {
  // A failed creation leaves this null, so the next call tries again.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "_tovik.InternalFailure",
        "An internal failure of the extension (a violated invariant); not an ordinary error.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void set_error_from_current_exception() {
  try {
    // Rethrowing lets the handlers below select by type; with no exception in flight it would
    // terminate the process.
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyObject* t = internal_failure_type();
    if (t) PyErr_SetString(t, e.what());
  } catch (...) {
    PyObject* t = internal_failure_type();
    if (t) PyErr_SetString(t, "unknown internal failure");
  }
}

}  // namespace tovik::py
