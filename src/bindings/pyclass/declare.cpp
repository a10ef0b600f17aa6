#include "bindings/pyclass/declare.h"

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/pyclass/errors.h"

namespace tovik::py {

namespace detail {

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyType_GetName(type);
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "%s%U", kNoConstructorPrefix, name);
  Py_DECREF(name);
  return nullptr;
}

std::pair<std::string, std::string> split_text_signature(std::string_view text_signature) {
  const size_t open = text_signature.find('(');
  if (open == std::string_view::npos) throw std::logic_error("malformed method signature");
  return {std::string(text_signature.substr(0, open)), std::string(text_signature.substr(open))};
}

namespace {
std::map<std::string, FillFn>& fill_registry() {
  static auto* registry = new std::map<std::string, FillFn>();
  return *registry;
}
}  // namespace

void register_fill(const std::string& class_name, FillFn fn) { fill_registry()[class_name] = fn; }

PyTypeObject* build_type(const std::string& spec_name, int basicsize, std::vector<PyType_Slot>& slots) {
  // No Py_TPFLAGS_BASETYPE: the classes cannot be subclassed. No dict or weakref offset: objects
  // carry only the declared attributes. No GC flag: records never refer to Python objects.
  // Immutable like the interpreter's own types: nobody can swap __new__ or a slot behind the
  // vectorcall constructor, and the interpreter may specialise calls to the class.
  PyType_Spec spec{spec_name.c_str(), basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace detail

PyObject* record_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (nargs != 1 || !PyUnicode_Check(args[0])) {
      PyErr_SetString(PyExc_TypeError, "_record(class_name, **fields)");
      return nullptr;
    }
    const char* name = PyUnicode_AsUTF8(args[0]);
    if (!name) return nullptr;
    auto it = detail::fill_registry().find(name);
    if (it == detail::fill_registry().end()) {
      PyErr_Format(PyExc_KeyError, "no class %s has been built", name);
      return nullptr;
    }
    PyObject* kwargs = PyDict_New();
    if (!kwargs) return nullptr;
    const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nk; ++k) {
      if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
        Py_DECREF(kwargs);
        return nullptr;
      }
    }
    PyObject* out = it->second(kwargs);
    Py_DECREF(kwargs);
    return out;
  });
}

}  // namespace tovik::py
