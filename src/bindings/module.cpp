/*
 * Builds the Python extension module `_tovik` at import. PyInit__tovik checks the interpreter,
 * creates the module object and hands it to init_module, which walks kClasses and then kFunctions
 * and gives their entries to add_to_module, so that an attribute and its `__all__` entry are made
 * together. g_interpreter_id and g_module are process-wide: the first ties the module to one
 * interpreter, the second keeps the finished module for later calls. With TOVIK_TEST_HOOKS
 * defined, three more functions with underscore names are set straight on the module and so stay
 * out of `__all__`.
 */
#include "bindings/module.h"

#include "bindings/database.h"
#include "bindings/module_functions.h"
#include "bindings/options/backup.h"
#include "bindings/options/export.h"
#include "bindings/options/maintenance.h"
#include "bindings/options/open.h"
#include "bindings/stats/database.h"
#include "bindings/stats/metrics.h"
#include "bindings/traversal.h"
#include "bindings/types/edges.h"
#include "bindings/types/nodes.h"
#include "bindings/types/results.h"
#include "bindings/types/values.h"
#include "bindings/vector.h"
#include "util/runtime_tls.h"

#include <atomic>
#include <cstdint>
#include <utility>

#ifdef TOVIK_TEST_HOOKS
#include <fcntl.h>

#include <string>

#include "export/import.h"
#include "util/platform.h"
#endif

namespace tovik::py {
namespace {

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString("0.2.2"); }

#ifdef TOVIK_TEST_HOOKS
// Test builds only: a PropValue through the core value and back, the road of every property
// write and read.
PyObject* prop_value_roundtrip(PyObject*, PyObject* arg) {
  PropValueRecord rec;
  if (!convert_arg<kind::Obj<PropValueRecord>>(arg, "value", rec)) return nullptr;
  return wrap(core_to_python_prop_value(python_to_core_prop_value(rec)));
}

// Test builds only: _change_file_during_import(step, offset, data) writes `data` at `offset` of the
// file the next import reads, in place, at its step `step` (0: after the check, before the first
// write; k: after its k-th commit), as another process could; once.
struct ImportFileChange {
  uint64_t step = 0;
  uint64_t offset = 0;
  std::string data;
};
// The one pending change: change_file_during_import fills it and change_import_file reads it. A
// further call from Python replaces it.
ImportFileChange g_import_change;

// Compares the commit count it is given with the chosen step: for step 2, calls with 0 and 1
// return at once and the call with 2 writes.
void change_import_file(const std::string& path, uint64_t committed) {
  if (committed != g_import_change.step) return;
  // Unhooked before the file is opened, so the change is tried once even if the open fails.
  ImportInjection::step = nullptr;
  auto fd = open_file(path, O_WRONLY);
  if (fd) (void)pwrite_full(fd->get(), g_import_change.data.data(), g_import_change.data.size(), g_import_change.offset);
}

PyObject* change_file_during_import(PyObject*, PyObject* args) {
  unsigned long long step = 0;
  unsigned long long offset = 0;
  const char* data = nullptr;
  Py_ssize_t length = 0;
  // `y#` stores the length as a Py_ssize_t, which relies on module.h defining PY_SSIZE_T_CLEAN
  // ahead of Python.h.
  if (!PyArg_ParseTuple(args, "KKy#", &step, &offset, &data, &length)) return nullptr;
  // The bytes are copied because `data` points into the argument object, which need not outlive
  // this call, while the import runs later.
  g_import_change = ImportFileChange{step, offset, std::string(data, static_cast<size_t>(length))};
  // Hooked last, once the change it will read is complete.
  ImportInjection::step = &change_import_file;
  Py_RETURN_NONE;
}
#endif

// Registration order is part of the interface: `__all__` lists the classes in this order, then the
// functions in theirs.
const ClassRow kClasses[] = {
    {"Database", &get_type<DatabaseRecord>},
    {"OpenOptions", &get_type<OpenOptions>},
    {"SyncMode", &get_type<SyncMode>},
    {"CompressionOptions", &get_type<CompressionOptions>},
    {"SingleFileOptimizeOptions", &get_type<SingleFileOptimizeOptions>},
    {"VacuumOptions", &get_type<VacuumOptions>},
    {"ExportOptions", &get_type<ExportOptions>},
    {"ImportOptions", &get_type<ImportOptions>},
    {"StreamOptions", &get_type<StreamOptions>},
    {"PaginationOptions", &get_type<PaginationOptions>},
    {"BackupOptions", &get_type<BackupOptions>},
    {"RestoreOptions", &get_type<RestoreOptions>},
    {"OfflineBackupOptions", &get_type<OfflineBackupOptions>},
    {"DbStats", &get_type<DbStats>},
    {"CheckResult", &get_type<CheckResult>},
    {"CacheStats", &get_type<CacheStats>},
    {"CacheLayerMetrics", &get_type<CacheLayerMetrics>},
    {"CacheMetrics", &get_type<CacheMetrics>},
    {"DataMetrics", &get_type<DataMetrics>},
    {"MvccMetrics", &get_type<MvccMetrics>},
    {"MvccStats", &get_type<MvccStats>},
    {"MemoryMetrics", &get_type<MemoryMetrics>},
    {"DatabaseMetrics", &get_type<DatabaseMetrics>},
    {"HealthCheckEntry", &get_type<HealthCheckEntry>},
    {"HealthCheckResult", &get_type<HealthCheckResult>},
    {"PropValue", &get_type<PropValueRecord>},
    {"Edge", &get_type<EdgeRecord>},
    {"FullEdge", &get_type<FullEdgeRecord>},
    {"NodeProp", &get_type<NodePropRecord>},
    {"NodeWithProps", &get_type<NodeWithPropsRecord>},
    {"EdgeWithProps", &get_type<EdgeWithPropsRecord>},
    {"NodePage", &get_type<NodePageRecord>},
    {"EdgePage", &get_type<EdgePageRecord>},
    {"ExportResult", &get_type<ExportResult>},
    {"ImportResult", &get_type<ImportResult>},
    {"BackupResult", &get_type<BackupResult>},
    {"TraversalResult", &get_type<TraversalRecord>},
    {"PathResult", &get_type<PathRecord>},
    {"PathEdge", &get_type<PathEdge>},
    {"IvfIndex", &get_type<IvfIndexObject>},
    {"IvfPqIndex", &get_type<IvfPqIndexObject>},
    {"IvfConfig", &get_type<IvfConfigRecord>},
    {"PqConfig", &get_type<PqConfigRecord>},
    {"SearchOptions", &get_type<SearchOptionsRecord>},
    {"SearchResult", &get_type<SearchResultRecord>},
    {"IvfStats", &get_type<IvfStatsRecord>},
};
// A row added or dropped without changing this count stops the build. Rows with a null getter
// count too, as they are skipped only at run time.
static_assert(sizeof(kClasses) / sizeof(kClasses[0]) == 46);

// Static storage is required: a function object keeps a pointer to its PyMethodDef. The flags tell
// the interpreter the real signature behind each cast to PyCFunction, so the two must agree. Text
// before `--` in a doc string becomes the signature: "version()\n--\n\nGet Tovik version" gives
// `__text_signature__` "()" and the doc "Get Tovik version".
FunctionRow kFunctions[] = {
    {{"open_database", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&open_database_function)),
      METH_FASTCALL | METH_KEYWORDS, "open_database(path, options=None)\n--\n\n"}},
    {{"collect_metrics", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&collect_metrics_function)),
      METH_FASTCALL | METH_KEYWORDS, "collect_metrics(db)\n--\n\n"}},
    {{"health_check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&health_check_function)),
      METH_FASTCALL | METH_KEYWORDS, "health_check(db)\n--\n\n"}},
    {{"create_backup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&create_backup_function)),
      METH_FASTCALL | METH_KEYWORDS, "create_backup(db, backup_path, options=None)\n--\n\n"}},
    {{"restore_backup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&restore_backup_function)),
      METH_FASTCALL | METH_KEYWORDS, "restore_backup(backup_path, restore_path, options=None)\n--\n\n"}},
    {{"get_backup_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_backup_info_function)),
      METH_FASTCALL | METH_KEYWORDS, "get_backup_info(backup_path)\n--\n\n"}},
    {{"create_offline_backup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&create_offline_backup_function)),
      METH_FASTCALL | METH_KEYWORDS, "create_offline_backup(db_path, backup_path, options=None)\n--\n\n"}},
    {{"version", version, METH_NOARGS, "version()\n--\n\nGet Tovik version"}},
    {{"brute_force_search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&brute_force_search)),
      METH_FASTCALL | METH_KEYWORDS,
      "brute_force_search(vectors, node_ids, query, k, metric=None)\n--\n\nPerform brute-force search over all vectors"}},
};
static_assert(sizeof(kFunctions) / sizeof(kFunctions[0]) == 9);

// Appends `name` to the module's `__all__` (creating it when absent) and sets the attribute.
// Steals nothing: `obj` stays owned by the caller.
int add_to_module(PyObject* module, const char* name, PyObject* obj) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    // Only a missing attribute means the list has yet to be made; another error is passed on to
    // the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    // The module takes its own reference here, so the local one is still held and is released
    // after the append.
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  // PyList_Append accepts nothing but a list, so another object under this name is reported as a
  // TypeError first.
  if (!PyList_Check(all)) {
    Py_DECREF(all);
    PyErr_SetString(PyExc_TypeError, "'__all__' of the module is not a list");
    return -1;
  }
  PyObject* py_name = PyUnicode_FromString(name);
  // A name that could not be created counts as a failed append, so both cases release their
  // references on the same path.
  int rc = py_name ? PyList_Append(all, py_name) : -1;
  Py_XDECREF(py_name);
  Py_DECREF(all);
  if (rc < 0) return -1;
  return PyObject_SetAttrString(module, name, obj);
}

// Returns 0, or -1 with a Python error set, stopping at the first failure. What was added before
// stays on the module, which the caller then drops.
int init_module(PyObject* module) {
  for (const ClassRow& row : kClasses) {
    if (!row.get_type) continue;
    // Treated as a borrowed reference: nothing here releases the type, and the module takes its
    // own when the attribute is set.
    PyTypeObject* type = row.get_type();
    if (!type) return -1;
    if (add_to_module(module, row.name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  // A new reference, used as `__module__` of the functions made below. Each return after this
  // point has to release it.
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return -1;
  for (FunctionRow& row : kFunctions) {
    if (!row.def.ml_meth) continue;
    // The module becomes the function's self, which the C function receives as its first argument.
    // The last argument is null because a defining class is only for METH_METHOD functions.
    PyObject* fn = PyCMethod_New(&row.def, module, module_name, nullptr);
    if (!fn) {
      Py_DECREF(module_name);
      return -1;
    }
    int rc = add_to_module(module, row.def.ml_name, fn);
    // The attribute holds its own reference by now, so this one is dropped before rc is looked at,
    // which covers success and failure alike.
    Py_DECREF(fn);
    if (rc < 0) {
      Py_DECREF(module_name);
      return -1;
    }
  }
#ifdef TOVIK_TEST_HOOKS
  // Test builds only: a factory for records of classes that Python code cannot construct.
  static PyMethodDef record_def = {"_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&record_factory)),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};
  PyObject* factory = PyCMethod_New(&record_def, module, module_name, nullptr);
  // One branch handles both a factory that was not created and an attribute that was not set,
  // hence Py_XDECREF, which accepts null.
  if (!factory || PyObject_SetAttrString(module, "_record", factory) < 0) {
    Py_XDECREF(factory);
    Py_DECREF(module_name);
    return -1;
  }
  Py_DECREF(factory);
  static PyMethodDef roundtrip_def = {"_prop_value_roundtrip", &prop_value_roundtrip, METH_O, nullptr};
  PyObject* roundtrip = PyCMethod_New(&roundtrip_def, module, module_name, nullptr);
  if (!roundtrip || PyObject_SetAttrString(module, "_prop_value_roundtrip", roundtrip) < 0) {
    Py_XDECREF(roundtrip);
    Py_DECREF(module_name);
    return -1;
  }
  Py_DECREF(roundtrip);
  static PyMethodDef change_def = {"_change_file_during_import", &change_file_during_import, METH_VARARGS, nullptr};
  PyObject* change = PyCMethod_New(&change_def, module, module_name, nullptr);
  if (!change || PyObject_SetAttrString(module, "_change_file_during_import", change) < 0) {
    Py_XDECREF(change);
    Py_DECREF(module_name);
    return -1;
  }
  Py_DECREF(change);
#endif
  Py_DECREF(module_name);
  return 0;
}

// m_size 0 (not -1): the interpreter then calls the entry point again on re-import instead of
// copying a module dict, and the entry point hands back the one module object.
PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "_tovik", "Tovik Python module", 0,
                          nullptr, nullptr, nullptr, nullptr, nullptr};

// -1 means that no interpreter has claimed the module yet; real ids are never negative.
std::atomic<int64_t> g_interpreter_id{-1};
// Set only after init_module has succeeded, so a failed import leaves it null and the next attempt
// builds a new module.
PyObject* g_module = nullptr;

}  // namespace
}  // namespace tovik::py

// The interpreter looks this symbol up as `PyInit_` plus the module name `_tovik`, hence the two
// underscores. It needs C linkage and default visibility to be found, even when other symbols are
// hidden.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tovik() {
  using namespace tovik::py;
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  // Besides reporting the failure, this keeps -1 from being stored as an id, where it would look
  // like the unclaimed state.
  if (id < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "cannot query the interpreter id");
    return nullptr;
  }
  int64_t expected = -1;
  // With id 0 first, the exchange turns -1 into 0 and succeeds. When interpreter 0 comes again the
  // exchange fails, but sets `expected` to 0, equal to its id, so it passes. Interpreter 1 also
  // finds 0, which differs from its id, and gets the ImportError. The claim outlasts a failed
  // build, so the same interpreter may retry.
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_tovik cannot be loaded into more than one interpreter per process");
    return nullptr;
  }
  if (g_module) {
    // The caller owns the reference it is given, so the stored module needs one more for each
    // return.
    Py_INCREF(g_module);
    return g_module;
  }
  (void)tovik::settle_runtime_thread_storage();
  PyObject* module = PyModule_Create(&kModuleDef);
  if (!module) return nullptr;
  if (init_module(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;
  Py_INCREF(g_module);  // the process-wide cell's own reference
  return module;
}
