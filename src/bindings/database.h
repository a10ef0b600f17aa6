// The Python class `Database`: one open database of either layout, behind a reader-writer lock.
//
// Every member runs through one frame (database_frame.h): its arguments are matched and
// converted first, then the lock is taken (shared, or exclusively for close), the closed test
// made, the call dispatched on the engine the handle holds, the lock released, and only then
// the Python result built or the error raised. No Python object is made while the lock is held,
// but for the list of ids a batch makes before it commits a transaction of its own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/options/open.h"
#include "bindings/pyclass/pyclass.h"
#include "bindings/unfinished.h"
#include "engine/any_engine.h"
#include "util/error.h"
#include "util/platform.h"
#include "util/poison_lock.h"

namespace tovik::py {

// The engine a Database owns (either layout), with what the Database adds around it.
class DbHandle {
 public:
  explicit DbHandle(AnyEngine engine) : engine_(std::move(engine)), owner_(current_process_id()) {}

  // Calls `f` with the engine: one generic callable for both layouts.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return engine_.visit(std::forward<F>(f));
  }

  // The engine's own close-time write-back (single-file: the WAL pages and the header, nothing on
  // a read-only or stopped handle; multi-file: the active segment synced and closed, the
  // collector stopped and joined, the lock file released).
  Status write_back() const;
  // True in the process that opened the engine; a forked child must not write the parent's
  // in-memory state into the shared files, nor unlock the parent's lock (a lock taken with flock
  // belongs to the open file, which parent and child share). Asked by every call, so it asks no
  // system call.
  bool opened_by_this_process() const { return current_process_id() == owner_; }
  // Gives up the engine without running its destructor (see AnyEngine::abandon).
  void abandon() { engine_.abandon(); }

 private:
  AnyEngine engine_;
  pid_t owner_;
};

// What each Python `Database` object holds.
struct DatabaseRecord {
  DatabaseRecord() = default;
  DatabaseRecord(const DatabaseRecord&) = delete;
  DatabaseRecord& operator=(const DatabaseRecord&) = delete;
  // A Database dropped without close() still makes its commits durable (best effort, a
  // "Warning: " line on failure): see database.cpp.
  ~DatabaseRecord();

  PoisonRwLock<std::optional<DbHandle>> inner;  // absent handle: closed
  // Made by the first read-write begin() or write; used with the interpreter lock held, never
  // under `inner`.
  UnfinishedReports reports;
};

TOVIK_PYCLASS(DatabaseRecord, "Database");

// The module function open_database(path, options=None).
PyObject* open_database_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ---- The open routine (database_open.cpp) ---------------------------------------------------

// The file a single-file database lives in: `path` itself when the extension of its last
// component is exactly "tovik", else `path` with ".tovik" appended.
std::string single_file_path(const std::string& path);

// Opens the database at `path` with `options` applied over the defaults. On failure the message
// to raise after nothing else: "Failed to open database: ..." (a RuntimeError); none when a signal
// handler raised while the open waited for another process, its exception set.
Result<DbHandle, std::optional<std::string>> open_database_at_path(const std::string& path,
                                                                   const std::optional<OpenOptions>& options);

}  // namespace tovik::py
