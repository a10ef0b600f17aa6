// The Python class `Database`: one open database of either layout, behind a reader-writer lock.
//
// Every member runs through one frame (database_frame.h): its arguments are matched and
// converted first, then the lock is taken (shared, or exclusively for close), the closed test
// made, the call dispatched on the engine the handle holds, the lock released, and only then
// the Python result built or the error raised. No Python object is made while the lock is held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "bindings/options/open.h"
#include "bindings/pyclass/pyclass.h"
#include "core/single_file/db.h"
#include "graph/db.h"
#include "util/error.h"
#include "util/poison_lock.h"

namespace tovik::py {

// The multi-file transaction held between begin() and commit()/rollback(). A single-file
// database keeps its transaction inside the engine and leaves the slot empty.
struct MultiFileTxSlot {
  MultiFileTx tx;
};

using TxSlot = PoisonMutex<std::optional<MultiFileTxSlot>>;

// The engine a Database owns. Each layout is one alternative; `visit` takes one callable per
// layout (or one generic callable for both), so an operation that forgets a layout does not
// compile.
class DbHandle {
 public:
  explicit DbHandle(std::unique_ptr<SingleFileDb> db);
  explicit DbHandle(std::unique_ptr<MultiFileDb> db);

  template <class... Fs>
  decltype(auto) visit(Fs&&... fs) const {
    struct Overloaded : std::remove_cvref_t<Fs>... {
      using std::remove_cvref_t<Fs>::operator()...;
    };
    Overloaded call{std::forward<Fs>(fs)...};
    return std::visit([&](const auto& engine) -> decltype(auto) { return call(*engine); }, engine_);
  }

  // The engine's own close-time write-back (single-file: the WAL pages and the header, nothing on
  // a read-only or stopped handle; multi-file: the active segment synced and closed, the
  // collector stopped and joined, the lock file released).
  Status write_back() const;
  // True in the process that opened the engine; a forked child must not write the parent's
  // in-memory state into the shared files, nor unlock the parent's lock (a lock taken with flock
  // belongs to the open file, which parent and child share).
  bool opened_by_this_process() const;
  // Gives up the engine without running its destructor (a forked child's copy of the parent's
  // engine: its mapping, descriptors, lock and collector thread belong to the parent).
  void abandon();

  // The transaction slot of the Database holding this handle (the multi-file writes borrow its
  // transaction). Set when the handle is placed into its Database.
  void attach_tx_slot(TxSlot* slot) { tx_slot_ = slot; }
  TxSlot& tx_slot() const { return *tx_slot_; }

 private:
  std::variant<std::unique_ptr<SingleFileDb>, std::unique_ptr<MultiFileDb>> engine_;
  pid_t owner_pid_ = 0;
  TxSlot* tx_slot_ = nullptr;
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
  TxSlot tx_slot;
};

TOVIK_PYCLASS(DatabaseRecord, "Database");

// The module function open_database(path, options=None).
PyObject* open_database_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ---- The open routine (database_open.cpp) ---------------------------------------------------

// The file a single-file database lives in: `path` itself when the extension of its last
// component is exactly "tovik", else `path` with ".tovik" appended.
std::string single_file_path(const std::string& path);

// Opens the database at `path` with `options` applied over the defaults. On failure the message
// to raise after nothing else: "Failed to open database: ..." (a RuntimeError).
Result<DbHandle, std::string> open_database_at_path(const std::string& path, const std::optional<OpenOptions>& options);

}  // namespace tovik::py
