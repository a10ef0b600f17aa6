/*
 * Holds the parts of the class mechanism that do not depend on the record type: raising errors,
 * matching arguments, converting scalar values, creating types and formatting optional values. A
 * call from Python is first matched, which places borrowed references in an array by parameter
 * index; the kinds then convert each one, and a failed conversion leaves a Python error that
 * wrap_arg_error may prefix with the parameter name. Functions returning bool or a pointer report
 * failure as false or null with that error set. Process-wide state is the internal failure type
 * and the registry of fill functions, which type_object feeds and record_factory reads.
 */
#include "bindings/pyclass.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "util/debug_format.h"
#include "util/poison_lock.h"

namespace tovik::py {

// ---- Errors ---------------------------------------------------------------------------------

void set_downcast_error(PyObject* obj, const char* target) {
  // The qualified name carries no module. If it cannot be read, that error is dropped, so the
  // caller still gets a TypeError about the conversion.
  PyObject* qualname = PyType_GetQualName(Py_TYPE(obj));
  if (!qualname) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'<failed to extract type name>' object cannot be converted to '%s'",
                 target);
    return;
  }
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname, target);
  Py_DECREF(qualname);
}

namespace {
// Takes the pending exception as one normalised object (new reference), or null.
PyObject* take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  // Both branches clear the pending error and hand its reference to the caller, who must restore
  // or release it.
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  // The fetched value may be missing or not yet an exception instance; normalising makes it one.
  // The traceback comes separately and is attached before its reference is released, or the later
  // cause would lose it.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

// Consumes the caller's reference to exc. PyErr_Restore steals three references, so the older
// branch takes a new one to the type, and PyException_GetTraceback returns a new one as well.
void restore_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}
}  // namespace

// For parameter batch_size, "'str' object cannot be interpreted as an integer" becomes "argument
// 'batch_size': 'str' object cannot be interpreted as an integer".
void wrap_arg_error(const char* name) {
  // This test also lets subclasses of TypeError through, which the exact type check below sorts
  // out. An OverflowError leaves here, so range errors carry no parameter name.
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* exc = take_exception();
  if (!exc) return;
  if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {  // subclasses pass unchanged
    restore_exception(exc);
    return;
  }
  PyObject* text = PyObject_Str(exc);
  if (!text) {
    Py_DECREF(exc);
    return;  // str() failed and left its own error
  }
  PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  PyObject* wrapped = message ? PyObject_CallOneArg(PyExc_TypeError, message) : nullptr;
  Py_XDECREF(message);
  // If the replacement could not be built, the error from that attempt stays pending and the first
  // one is released.
  if (!wrapped) {
    Py_DECREF(exc);
    return;
  }
  // The replaced error stays reachable as the cause, with its own cause and traceback.
  PyException_SetCause(wrapped, exc);  // steals `exc`
  // PyErr_SetObject takes its own reference, so the local one is released afterwards.
  PyErr_SetObject(PyExc_TypeError, wrapped);
  Py_DECREF(wrapped);
}

void raise_already_borrowed() { PyErr_SetString(PyExc_RuntimeError, kAlreadyBorrowedMessage); }
void raise_already_mutably_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, kAlreadyMutablyBorrowedMessage);
}
void raise_poisoned_lock() { PyErr_SetString(PyExc_RuntimeError, kPoisonedLockMessage); }

// Made on first use and returned as a borrowed reference. If creation fails, the pointer stays
// null, the creation error is left pending for the caller, and the next call tries again.
PyObject* internal_failure_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "_tovik.InternalFailure",
        "An internal failure of the extension (a violated invariant); not an ordinary error.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

// Rethrows the exception in flight to sort it by type. bad_alloc has to come before
// std::exception, its base class, or running out of memory would be reported as an internal
// failure.
void set_error_from_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyObject* t = internal_failure_type();
    if (t) PyErr_SetString(t, e.what());
  } catch (...) {
    PyObject* t = internal_failure_type();
    if (t) PyErr_SetString(t, "unknown internal failure");
  }
}

// ---- Signatures and matching ----------------------------------------------------------------

namespace {

// Strips spaces but not tabs or newlines. The result is a view into the caller's text, not a copy.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_name_list(const std::vector<const std::string*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      // The comma and the joining word are chosen separately: the second of two names gets just "
      // and ", while the third of three gets "," and then " and ".
      if (names.size() > 2) out.push_back(',');
      out += (i == names.size() - 1) ? " and " : " ";
    }
    out.push_back('\'');
    out += *names[i];
    out.push_back('\'');
  }
  return out;
}

// Returns false in both cases, so the matchers can return its result directly. With 1 required of
// 3 parameters and 4 values, the text reads "takes from 1 to 3 positional arguments but 4 were
// given".
bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (sig.required != sig.names.size()) {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 sig.full_name.c_str(), sig.required, sig.names.size(), given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 sig.full_name.c_str(), sig.names.size(), given, verb);
  }
  return false;
}

// Places one keyword argument; false with the error raised.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  // Needs the positional arguments already in `out` and null in the other slots, since a filled
  // slot is what reveals a second value for the same parameter.
  const size_t n = sig.names.size();
  for (size_t i = 0; i < n; ++i) {
    // The first pass compares pointers, which is enough when the caller's keyword is the same
    // interned string.
    if (sig.interned[i] == key) {
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name.c_str(),
                     sig.names[i].c_str());
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  // An equal name may still be a different object, for instance a key built at run time, so the
  // second pass compares the text. A key that is not a str goes straight to the error below.
  if (PyUnicode_Check(key)) {
    for (size_t i = 0; i < n; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, sig.names[i].c_str()) == 0) {
        if (out[i]) {
          PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name.c_str(),
                       sig.names[i].c_str());
          return false;
        }
        out[i] = value;
        return true;
      }
    }
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.full_name.c_str(), key);
  return false;
}

// Testing the first `required` slots is enough because parse puts required parameters ahead of
// optional ones. The missing names are gathered first, so one error lists them together.
bool check_required(const Signature& sig, PyObject** out) {
  std::vector<const std::string*> missing;
  for (size_t i = 0; i < sig.required; ++i) {
    if (!out[i]) missing.push_back(&sig.names[i]);
  }
  if (missing.empty()) return true;
  const std::string list = quoted_name_list(missing);
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", sig.full_name.c_str(),
               missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
  return false;
}

}  // namespace

// "($self, a, b=None)" gives the names a and b with required = 1. The default's text is not kept:
// a parameter left out keeps the value its record or variable already has.
Signature Signature::parse(std::string full_name, std::string_view text_signature) {
  Signature sig;
  sig.full_name = std::move(full_name);
  std::string_view s = trim(text_signature);
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') throw std::logic_error("malformed text signature");
  s = s.substr(1, s.size() - 2);
  bool seen_default = false;
  while (!trim(s).empty()) {
    const size_t comma = s.find(',');
    // Without a further comma, substr takes the whole rest. The split knows nothing of nesting, so
    // a default must not contain a comma: "a=(1, 2)" would be cut into "a=(1" and "2)".
    std::string_view part = trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    // The receiver is passed apart from the argument array, so counting $self would shift every
    // index by one.
    if (part == "$self") continue;
    const size_t eq = part.find('=');
    const std::string_view pname = trim(part.substr(0, eq));
    if (eq == std::string_view::npos) {
      if (seen_default) throw std::logic_error("required parameter after an optional one");
      ++sig.required;
    } else {
      seen_default = true;
    }
    sig.names.emplace_back(pname);
  }
  // Callers give the matchers stack arrays of kMaxParams slots, which are filled up to
  // names.size() without another bounds check.
  if (sig.names.size() > kMaxParams) throw std::logic_error("too many parameters");
  for (const std::string& n : sig.names) {
    PyObject* s_obj = PyUnicode_InternFromString(n.c_str());
    if (!s_obj) throw std::bad_alloc();
    sig.interned.push_back(s_obj);  // kept for the life of the process, like the type
  }
  return sig;
}

// Keyword values follow the positional ones in `args`, and nargs counts just the positional ones.
// For (a, b=None, c=None), the call f(1, c=3) arrives as args {1, 3}, nargs 1, kwnames ('c',) and
// leaves out = {1, null, 3}.
bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  const size_t n = sig.names.size();
  if (static_cast<size_t>(nargs) > n) return too_many_positional(sig, nargs);
  // Every slot is written here, since the caller's array is uninitialised and place_keyword reads
  // the slots.
  for (size_t i = 0; i < n; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_required(sig, out);
}

// The references placed in `out` are borrowed from the tuple and the dict, so both must stay alive
// and unchanged until the arguments are converted.
bool match_args_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const size_t n = sig.names.size();
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (static_cast<size_t>(nargs) > n) return too_many_positional(sig, nargs);
  for (size_t i = 0; i < n; ++i) out[i] = i < static_cast<size_t>(nargs) ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, out)) return false;
    }
  }
  return check_required(sig, out);
}

// ---- Kinds ----------------------------------------------------------------------------------

namespace kind {

namespace {
// The NumPy boolean scalar: a type named bool_ (NumPy 1) or bool (NumPy 2) in module numpy.
bool is_numpy_bool(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  // The type is recognised by its module and name, without importing NumPy. A failed lookup is
  // cleared and counts as no match, so Bool::from_py then raises its own TypeError.
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__");
  if (!module) {
    PyErr_Clear();
    return false;
  }
  const bool in_numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
  Py_DECREF(module);
  if (!in_numpy) return false;
  PyObject* name = PyType_GetName(tp);
  if (!name) {
    PyErr_Clear();
    return false;
  }
  const bool named = PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
                     PyUnicode_CompareWithASCIIString(name, "bool") == 0;
  Py_DECREF(name);
  return named;
}
}  // namespace

// Plain ints are refused, not judged by truth: 1 raises a TypeError. `out` is written just on
// success.
bool Bool::from_py(PyObject* o, bool& out) {
  if (o == Py_True) {
    out = true;
    return true;
  }
  if (o == Py_False) {
    out = false;
    return true;
  }
  if (is_numpy_bool(o)) {
    const int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  set_downcast_error(o, "PyBool");
  return false;
}

bool I64::from_py(PyObject* o, int64_t& out) {
  // Calls __index__ for non-ints and refuses floats (with the interpreter's own texts).
  static_assert(sizeof(long) == sizeof(int64_t), "a C long holds 64 bits on the supported platforms");
  const long v = PyLong_AsLong(o);
  // -1 is both a valid value and the error mark, so the pending error decides.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Going through I64 gives two kinds of overflow: 4294967296 and -1 fail the range check here,
// while 2^63 already fails in I64 with the interpreter's own text.
bool U32::from_py(PyObject* o, uint32_t& out) {
  int64_t v = 0;
  if (!I64::from_py(o, v)) return false;
  if (v < 0 || v > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRangeMessage);
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// Accepts -2147483648 to 2147483647; the check comes before the cast, which would otherwise wrap
// silently.
bool I32::from_py(PyObject* o, int32_t& out) {
  int64_t v = 0;
  if (!I64::from_py(o, v)) return false;
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRangeMessage);
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

bool U64::from_py(PyObject* o, uint64_t& out) {
  // PyLong_AsUnsignedLongLong does not call __index__ itself.
  PyObject* num = PyLong_Check(o) ? (Py_INCREF(o), o) : PyNumber_Index(o);
  if (!num) return false;
  // `num` is an owned reference on both paths above, so one release is right for either.
  const unsigned long long v = PyLong_AsUnsignedLongLong(num);
  Py_DECREF(num);
  // The error mark equals 2^64-1, the largest valid value, so it counts as a failure just when an
  // error is pending.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Keeps the bits: -1 becomes 18446744073709551615, and to_py turns that back into -1. An int of
// 2^63 or more is refused by I64, though it would fit the unsigned field.
bool SignedBits::from_py(PyObject* o, uint64_t& out) {
  int64_t v = 0;
  if (!I64::from_py(o, v)) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

// An exact float needs no conversion and cannot fail. Anything else may run Python code, and there
// -1.0 is an error just when one is pending.
bool F64::from_py(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Str::from_py(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    set_downcast_error(o, "PyString");
    return false;
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so its bytes are copied. Using the size instead of a
  // terminator keeps embedded NUL characters.
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (!data) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

PyObject* Str::to_py(const std::string& v) {
  return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
}

}  // namespace kind

// ---- Types ----------------------------------------------------------------------------------

namespace detail {

// Installed for classes without a constructor. Otherwise the type would inherit object's __new__,
// which allocates an instance without running the C++ constructors of the borrow state and the
// record.
PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyType_GetName(type);
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "%s%U", kNoConstructorPrefix, name);
  Py_DECREF(name);
  return nullptr;
}

// "scale($self, factor)" gives "scale" and "($self, factor)"; the parentheses stay because
// Signature::parse requires them.
std::pair<std::string, std::string> split_text_signature(std::string_view text_signature) {
  const size_t open = text_signature.find('(');
  if (open == std::string_view::npos) throw std::logic_error("malformed method signature");
  return {std::string(text_signature.substr(0, open)), std::string(text_signature.substr(open))};
}

namespace {
// The map is created on first use and deliberately not destroyed, so it stays valid during static
// destruction at exit.
std::map<std::string, FillFn>& fill_registry() {
  static auto* registry = new std::map<std::string, FillFn>();
  return *registry;
}
}  // namespace

// Registering a name again replaces the earlier function. type_object calls this after setting
// g_state, which the fill function reads.
void register_fill(const std::string& class_name, FillFn fn) { fill_registry()[class_name] = fn; }

// `slots` must end with the zero entry that build() appends. The method and attribute tables it
// points at have to outlive the type, which is why they sit in the ClassState kept for the
// process. Returns null with an error set on failure.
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
    // The class name is the one positional argument; the fields come as keywords.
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
      // The fill functions take a dict, so the keyword values that follow the positional argument
      // are gathered into one.
      if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
        Py_DECREF(kwargs);
        return nullptr;
      }
    }
    // A null result has its error set already and is passed on once the dict is released.
    PyObject* out = it->second(kwargs);
    Py_DECREF(kwargs);
    return out;
  });
}

// ---- Representation helpers -----------------------------------------------------------------

void append_opt_bool(std::string& out, const std::optional<bool>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += *v ? "Some(true)" : "Some(false)";
}

void append_opt_int(std::string& out, const std::optional<int64_t>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  out += std::to_string(*v);
  out += ")";
}

// Separate from append_opt_int because 2^64-1 converted to a signed value would print as -1.
void append_opt_uint(std::string& out, const std::optional<uint64_t>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  out += std::to_string(*v);
  out += ")";
}

void append_opt_quoted(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug_quoted(out, *v);
  out += ")";
}

}  // namespace tovik::py
