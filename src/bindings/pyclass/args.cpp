/*
 * Turns a text signature into a parameter list, then sorts each call's arguments into one slot per
 * parameter. `Signature::parse` runs ahead of the calls, and both matchers only read its result.
 * They share one sequence: refuse surplus positionals, fill the leading slots and null the rest,
 * place keywords, then look for required slots still null. A failing step sets a Python exception
 * and returns false, which the matcher passes straight on.
 */
#include "bindings/pyclass/args.h"

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::py {

namespace {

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
      if (names.size() > 2) out.push_back(',');
      out += (i == names.size() - 1) ? " and " : " ";
    }
    out.push_back('\'');
    out += *names[i];
    out.push_back('\'');
  }
  return out;
}

// The result is false in both branches, so a matcher can return this call directly.
bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // The two counts differ only when some parameter has a default; "(a, b=None)" called with three
  // values gives "takes from 1 to 2".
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
  const size_t n = sig.names.size();
  auto place = [&](size_t i) {
    // A filled slot came from a positional argument or an earlier keyword.
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name.c_str(),
                   sig.names[i].c_str());
      return false;
    }
    out[i] = value;
    return true;
  };
  // Keywords written in the call are interned: identity finds them without comparing text.
  for (size_t i = 0; i < n; ++i) {
    if (sig.interned[i] == key) return place(i);
  }
  // A str built at run time can equal a name yet be another object, so a miss by identity needs
  // this pass by text. A key that is not a str skips it and is reported as unexpected.
  if (PyUnicode_Check(key)) {
    for (size_t i = 0; i < n; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, sig.names[i].c_str()) == 0) return place(i);
    }
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.full_name.c_str(), key);
  return false;
}

bool check_required(const Signature& sig, PyObject** out) {
  std::vector<const std::string*> missing;
  // Checking a prefix is enough because `parse` rejects a required parameter after an optional
  // one.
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

// "($self, a, b=None)" yields names {a, b} and required 1. The split is at every comma, so a
// default's text must not contain one.
Signature Signature::parse(std::string full_name, std::string_view text_signature) {
  Signature sig;
  sig.full_name = std::move(full_name);
  std::string_view s = trim(text_signature);
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') throw std::logic_error("malformed text signature");
  s = s.substr(1, s.size() - 2);
  bool seen_default = false;
  while (!trim(s).empty()) {
    const size_t comma = s.find(',');
    std::string_view part = trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (part == "$self") continue;
    const size_t eq = part.find('=');
    // Only the name is kept; the default's text is dropped, and an omitted argument shows up as a
    // null slot.
    const std::string_view pname = trim(part.substr(0, eq));
    if (eq == std::string_view::npos) {
      if (seen_default) throw std::logic_error("required parameter after an optional one");
      ++sig.required;
    } else {
      seen_default = true;
    }
    sig.names.emplace_back(pname);
  }
  // Callers hold slot arrays of `kMaxParams` entries, and the matchers write one entry per name
  // without a bounds check.
  if (sig.names.size() > kMaxParams) throw std::logic_error("too many parameters");
  for (const std::string& n : sig.names) {
    // Pushed in the order of `names`, so one index serves both vectors and the slots.
    PyObject* s_obj = PyUnicode_InternFromString(n.c_str());
    if (!s_obj) throw std::bad_alloc();
    sig.interned.push_back(s_obj);  // kept for the life of the process, like the type
  }
  return sig;
}

bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  const size_t n = sig.names.size();
  if (static_cast<size_t>(nargs) > n) return too_many_positional(sig, nargs);
  // The null entries matter: `place_keyword` and `check_required` read them, and callers pass
  // uninitialised arrays.
  for (size_t i = 0; i < n; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      // Keyword values follow the positionals in `args`: for f(1, b=2), nargs is 1 and the value
      // of b is args[1].
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_required(sig, out);
}

bool match_args_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const size_t n = sig.names.size();
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (static_cast<size_t>(nargs) > n) return too_many_positional(sig, nargs);
  for (size_t i = 0; i < n; ++i) out[i] = i < static_cast<size_t>(nargs) ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Key and value are borrowed from the dict, so `kwargs` must outlive the use of `out`.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, out)) return false;
    }
  }
  return check_required(sig, out);
}

}  // namespace tovik::py
