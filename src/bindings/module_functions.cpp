// Module functions over an open Database (metrics, health check, online backup) and over paths
// (restore, backup info, offline backup). Those that take a Database run in the members' frame:
// arguments converted first, the Database lock held shared for the call, "Database is closed" on
// a closed one, the Python result built after the lock is released. Every engine or file error is
// raised as RuntimeError with the error's message alone. A copy that waits (for its turn at its
// target's name, or for a copy replacing its source) lets the interpreter go meanwhile, and a
// signal handler that raises (KeyboardInterrupt for Ctrl-C) ends the wait: its exception is what
// the call raises, the copy having changed nothing.
#include "bindings/module_functions.h"

#include <optional>
#include <string>
#include <utility>

#include "backup/backup.h"
#include "bindings/database_frame.h"
#include "bindings/pacing.h"
#include "bindings/options/backup.h"
#include "bindings/stats/metrics.h"
#include "metrics/metrics.h"

namespace tovik::py {
namespace {

// The `db` argument: a Database object, used in place (its record is never copied).
struct DatabaseArg {
  using type = PyObject*;
  static bool from_py(PyObject* o, PyObject*& out) {
    if (!is_instance<DatabaseRecord>(o)) {
      if (!PyErr_Occurred()) set_downcast_error(o, "Database");
      return false;
    }
    out = o;
    return true;
  }
};

template <class T>
Outcome<T> or_failure(DbResult<T> r) {
  if (!r.ok()) return fail("", r.error());
  return std::move(r).value();
}

// `copy(pacing)`, its waits paced by the interpreter: a signal handler that raised meanwhile ends
// the copy with the handler's exception (fail_raised), any other failure is the copy's own.
template <class T, class Copy>
Outcome<T> paced_copy(Copy&& copy) {
  InterpreterPacing pacing;
  DbResult<T> made = std::forward<Copy>(copy)(&pacing);
  if (pacing.raised()) return fail_raised();
  return or_failure(std::move(made));
}

const Signature& signature(const char* name, const char* params) {
  // Built once per function and kept for the process, like the members' signatures.
  return *new Signature(Signature::parse(std::string(name) + "()", params));
}

// Runs `body(handle)` on the Database given as `db_obj` under its shared lock; its outcome.
template <class F>
auto on_database(PyObject* db_obj, F&& body) -> decltype(body(std::declval<const DbHandle&>())) {
  PyObj<DatabaseRecord>* obj = as_obj<DatabaseRecord>(db_obj);
  SharedBorrow<DatabaseRecord> borrow(obj);
  if (!borrow) return fail_raised();
  return run_shared(obj->value, std::forward<F>(body));
}

// on_database with the outcome converted.
template <class F>
PyObject* with_database(PyObject* db_obj, F&& body) {
  return finish(on_database(db_obj, std::forward<F>(body)));
}

// The result of a copy, made before the copy: once the copy holds its name the call has
// succeeded, and memory that ran out meanwhile (it may stay short) must not turn that into a
// MemoryError, so nothing is left to make then. The record is moved into the object made here,
// which needs no memory.
class CopyResultAhead {
 public:
  CopyResultAhead() = default;
  CopyResultAhead(const CopyResultAhead&) = delete;
  CopyResultAhead& operator=(const CopyResultAhead&) = delete;
  // Not dropped without the interpreter lock, as OwnedObject is not.
  ~CopyResultAhead() {
    if (obj_ && interpreter_held()) Py_DECREF(reinterpret_cast<PyObject*>(obj_));
  }
  // False, with MemoryError set, when it cannot be made.
  bool make() {
    obj_ = new_object<BackupResult>();
    return obj_ != nullptr;
  }
  PyObject* finish(Outcome<BackupResult>&& outcome) {
    if (!outcome) {
      raise_failure(outcome.error());
      return nullptr;
    }
    obj_->value = std::move(*outcome);
    return reinterpret_cast<PyObject*>(std::exchange(obj_, nullptr));
  }

 private:
  PyObj<BackupResult>* obj_ = nullptr;
};

}  // namespace

PyObject* collect_metrics_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature& sig = signature("collect_metrics", "(db)");
    PyObject* db = nullptr;
    if (!parse_args<DatabaseArg>(sig, args, nargs, kwnames, db)) return nullptr;
    return with_database(db, [](const DbHandle& h) {
      return h.visit([](const auto& e) -> Outcome<DatabaseMetrics> { return collect_metrics(e); });
    });
  });
}

PyObject* health_check_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature& sig = signature("health_check", "(db)");
    PyObject* db = nullptr;
    if (!parse_args<DatabaseArg>(sig, args, nargs, kwnames, db)) return nullptr;
    return with_database(db, [](const DbHandle& h) {
      return h.visit([](const auto& e) -> Outcome<HealthCheckResult> { return health_check(e); });
    });
  });
}

PyObject* create_backup_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature& sig = signature("create_backup", "(db, backup_path, options=None)");
    PyObject* db = nullptr;
    std::string backup_path;
    std::optional<BackupOptions> options;
    if (!parse_args<DatabaseArg, kind::Str, kind::Opt<kind::Obj<BackupOptions>>>(sig, args, nargs, kwnames, db,
                                                                                   backup_path, options)) {
      return nullptr;
    }
    BackupConfig config;
    if (options) {
      config.checkpoint = options->checkpoint.value_or(true);
      config.overwrite = options->overwrite.value_or(false);
    }
    CopyResultAhead result;
    if (!result.make()) return nullptr;
    return result.finish(on_database(db, [&](const DbHandle& h) {
      return h.visit([&](auto& e) {
        return paced_copy<BackupResult>([&](WaitPacing* p) { return create_backup(e, backup_path, config, p); });
      });
    }));
  });
}

PyObject* restore_backup_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature& sig = signature("restore_backup", "(backup_path, restore_path, options=None)");
    std::string backup_path, restore_path;
    std::optional<RestoreOptions> options;
    if (!parse_args<kind::Str, kind::Str, kind::Opt<kind::Obj<RestoreOptions>>>(sig, args, nargs, kwnames,
                                                                                 backup_path, restore_path, options)) {
      return nullptr;
    }
    const bool overwrite = options && options->overwrite.value_or(false);
    // Either path the restore may return (a single file's takes the suffix), made before the copy
    // as CopyResultAhead makes a result.
    OwnedObject as_given(kind::Str::to_py(restore_path));
    if (!as_given) return nullptr;
    const std::string suffixed = with_backup_suffix(restore_path);
    OwnedObject with_suffix(suffixed == restore_path ? nullptr : kind::Str::to_py(suffixed));
    if (suffixed != restore_path && !with_suffix) return nullptr;
    Outcome<std::string> outcome =
        paced_copy<std::string>([&](WaitPacing* p) { return restore_backup(backup_path, restore_path, overwrite, p); });
    if (!outcome) {
      raise_failure(outcome.error());
      return nullptr;
    }
    if (*outcome == restore_path) return as_given.release();
    if (with_suffix && *outcome == suffixed) return with_suffix.release();
    return to_python(*outcome);
  });
}

PyObject* get_backup_info_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature& sig = signature("get_backup_info", "(backup_path)");
    std::string backup_path;
    if (!parse_args<kind::Str>(sig, args, nargs, kwnames, backup_path)) return nullptr;
    return finish(or_failure(get_backup_info(backup_path)));
  });
}

PyObject* create_offline_backup_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature& sig = signature("create_offline_backup", "(db_path, backup_path, options=None)");
    std::string db_path, backup_path;
    std::optional<OfflineBackupOptions> options;
    if (!parse_args<kind::Str, kind::Str, kind::Opt<kind::Obj<OfflineBackupOptions>>>(sig, args, nargs, kwnames,
                                                                                       db_path, backup_path, options)) {
      return nullptr;
    }
    const bool overwrite = options && options->overwrite.value_or(false);
    CopyResultAhead result;
    if (!result.make()) return nullptr;
    return result.finish(paced_copy<BackupResult>(
        [&](WaitPacing* p) { return create_offline_backup(db_path, backup_path, overwrite, p); }));
  });
}

}  // namespace tovik::py
