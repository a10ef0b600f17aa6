// The module functions that work on an open Database or on backup paths: collect_metrics,
// health_check, create_backup, restore_backup, get_backup_info and create_offline_backup.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovik::py {

PyObject* collect_metrics_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* health_check_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* create_backup_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* restore_backup_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* get_backup_info_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* create_offline_backup_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);

}  // namespace tovik::py
