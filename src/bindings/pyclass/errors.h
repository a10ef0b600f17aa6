// Error texts and helpers of the Python classes: the texts the conversions raise, the argument
// wrapping of a TypeError, and `guarded`, which keeps C++ exceptions from crossing C frames.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

namespace tovik::py {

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

// Whether this thread holds the interpreter lock (it has a thread state only then). A thread the
// interpreter ends in a wait as it finalises unwinds without it: what it holds is left as it is
// then, never changed beside the finaliser (the process is exiting). One load, where
// PyGILState_Check looks up the thread's key as well.
inline bool interpreter_held() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// The exception class of internal failures (a C++ exception reaching the module boundary). It
// derives from BaseException directly, so `except Exception` does not swallow it. Not registered
// in the module.
PyObject* internal_failure_type();
// Turns the C++ exception being handled into a Python error: std::bad_alloc -> MemoryError,
// anything else -> the internal-failure exception with its text. Call only inside a catch block.
// The unwinding that ends a thread (abi::__forced_unwind) is rethrown: it is no exception of ours.
void set_error_from_current_exception();

// Runs `f` and turns an escaping C++ exception into a Python error, returning `failure`. Every
// entry point from the interpreter goes through this: C++ exceptions must never cross C frames.
//
// A thread that the interpreter ends as it finalises (a daemon thread taking back the interpreter
// lock after a wait) leaves by unwinding its stack, which is no exception of ours: it goes on,
// rethrown by set_error_from_current_exception (one handler here keeps this frame, which every
// call of the module runs, as small as it was).
template <class R, class F>
R guarded(R failure, F&& f) {
  try {
    return f();
  } catch (...) {
    set_error_from_current_exception();
    return failure;
  }
}

}  // namespace tovik::py
