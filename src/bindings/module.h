// The module `_tovik`: its start-up and the one table of what it registers, in order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovik::py {

// Gets (building on first need) the type object of one registered class; null with a Python
// error set on failure.
using TypeGetter = PyTypeObject* (*)();

struct ClassRow {
  const char* name;
  TypeGetter get_type;  // null while the class is not built yet: the row is skipped
};

struct FunctionRow {
  PyMethodDef def;  // ml_meth null while the function is not built yet: the row is skipped
};

}  // namespace tovik::py
