// The reports of a step memory ran out in after it could no longer be undone: a commit whose log
// write is made ("Out of memory: transaction N is committed, …"), a single file's taking back of a
// transaction ("… could not be taken back …"). Such a report comes when memory is short, perhaps
// for good, so raising it must allocate nothing: each is made beforehand as the RuntimeError it
// raises, once for every count of digits a transaction id can have, and raised with the id's
// digits written into its text. A handle makes them at its first read-write begin() or write
// (a batch included), so a handle that only reads never holds them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>

#include "util/error.h"

namespace tovik::py {

class UnfinishedReports {
 public:
  UnfinishedReports() = default;
  UnfinishedReports(const UnfinishedReports&) = delete;
  UnfinishedReports& operator=(const UnfinishedReports&) = delete;
  ~UnfinishedReports();

  // Makes every report this handle may raise; nothing once they are made. False, with MemoryError
  // set, when memory runs out meanwhile. The interpreter lock must be held.
  bool make() { return made_ || make_all(); }
  // Raises the report of `error` (an OutOfMemory error) for its transaction: the one made for ids
  // of its length, its digits written in (allocating nothing), or, when none is held (none made,
  // or that one raised before), a new one, or MemoryError when that cannot be made.
  void raise(const DbError& error);
  // Raises the report of `error` made now, or MemoryError when that cannot be made.
  static void raise_now(const DbError& error);

 private:
  bool make_all();

  // The longest transaction id has 20 digits.
  static constexpr size_t kLengths = 20;
  struct Report {
    PyObject* exception = nullptr;  // RuntimeError, held only here until raised
    PyObject* text = nullptr;       // its message, held by the exception's args alone
    Py_ssize_t digits_at = 0;       // where the id's digits are in the text
  };
  // By the step (DbError::Unfinished), then by the id's count of digits less one.
  std::array<std::array<Report, kLengths>, 2> reports_{};
  bool made_ = false;
};

}  // namespace tovik::py
