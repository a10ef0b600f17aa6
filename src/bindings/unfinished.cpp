#include "bindings/unfinished.h"

#include <charconv>
#include <new>
#include <string>

namespace tovik::py {

UnfinishedReports::~UnfinishedReports() {
  for (auto& by_length : reports_) {
    for (Report& r : by_length) Py_XDECREF(r.exception);
  }
}

bool UnfinishedReports::make_all() {
  for (size_t step = 0; step < reports_.size(); ++step) {
    uint64_t sample = 1;  // the least id of each length
    for (size_t length = 1; length <= kLengths; ++length, sample *= 10) {
      Report& r = reports_[step][length - 1];
      if (r.exception) continue;  // made by an earlier call that ran out of memory later on
      std::string text;
      size_t at = 0;
      try {
        text = DbError::out_of_memory(static_cast<DbError::Unfinished>(step), sample).message();
        // The text's first digits are the id's.
        at = text.find_first_of("0123456789");
      } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
      }
      PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
      if (!message) return false;
      PyObject* exception = PyObject_CallOneArg(PyExc_RuntimeError, message);
      // The exception's args hold the text from now on, and only they: it can be written into.
      Py_DECREF(message);
      if (!exception) return false;
      r = Report{exception, message, static_cast<Py_ssize_t>(at)};
    }
  }
  made_ = true;
  return true;
}

void UnfinishedReports::raise(const DbError& error) {
  const uint64_t step = error.first();
  char digits[kLengths];
  const auto [end, ec] = std::to_chars(digits, digits + kLengths, error.second());
  const size_t length = static_cast<size_t>(end - digits);
  if (step < reports_.size() && ec == std::errc() && length >= 1) {
    Report& r = reports_[step][length - 1];
    // Nothing but this object has ever held the report, so its text is still its own to write.
    if (r.exception && Py_REFCNT(r.exception) == 1 && Py_REFCNT(r.text) == 1) {
      bool written = true;
      for (size_t i = 0; written && i < length; ++i) {
        written = PyUnicode_WriteChar(r.text, r.digits_at + static_cast<Py_ssize_t>(i),
                                      static_cast<Py_UCS4>(digits[i])) == 0;
      }
      if (written) {
        PyErr_SetObject(PyExc_RuntimeError, r.exception);
        Py_DECREF(r.exception);
        r = Report{};
        return;
      }
      PyErr_Clear();
    }
  }
  raise_now(error);
}

void UnfinishedReports::raise_now(const DbError& error) {
  try {
    const std::string text = error.message();
    PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!message) return;
    PyErr_SetObject(PyExc_RuntimeError, message);
    Py_DECREF(message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

}  // namespace tovik::py
