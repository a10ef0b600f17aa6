// Waits of the engine and the copies paced by the interpreter (WaitPacing): the interpreter lock is
// let go for the wait, so the caller's other threads run, and taken back at every check to run the
// signal handlers, so that one that raises (KeyboardInterrupt for Ctrl-C) ends the wait. Its
// exception is then what the call raises: the waiting layer returns its own error, which the
// caller drops once `raised()` says so.
#pragma once

#include <Python.h>

#include <utility>

#include "util/error.h"
#include "util/pacing.h"

namespace tovik::py {

// The text of the error a wait ends with when a signal handler raised; it is never shown, since
// the handler's exception is raised instead.
inline constexpr char kInterruptedText[] = "interrupted by a signal";

class InterpreterPacing : public WaitPacing {
 public:
  // Paced inside a stretch that already runs without the interpreter lock, let go as `*released`
  // (PyEval_SaveThread's state): let_go and take_back then leave the lock as it is.
  explicit InterpreterPacing(PyThreadState** released = nullptr) : released_(released) {}
  void let_go() override {
    if (!released_) state_ = PyEval_SaveThread();
  }
  Status check() override {
    // Taking the interpreter lock back may end this thread instead (a daemon thread while the
    // interpreter finalises), unwinding its stack: the state is forgotten first, so that nothing
    // on the way out takes it back a second time.
    PyThreadState* const state = std::exchange(released_ ? *released_ : state_, nullptr);
    PyEval_RestoreThread(state);
    const int handled = PyErr_CheckSignals();
    PyThreadState* const again = PyEval_SaveThread();
    if (released_) {
      *released_ = again;
    } else {
      state_ = again;
    }
    if (handled == 0) return {};
    raised_ = true;
    return db_err(DbError::io_text(kInterruptedText));
  }
  void take_back() override {
    if (!released_ && state_) PyEval_RestoreThread(std::exchange(state_, nullptr));
  }
  // Whether a signal handler raised during a wait: its exception is set (once the interpreter lock
  // is held again) and is what the call raises.
  bool raised() const { return raised_; }

 private:
  PyThreadState** released_;
  PyThreadState* state_ = nullptr;
  bool raised_ = false;
};

}  // namespace tovik::py
