// Argument matching: the parameters of a callable taken from its text signature, and the match
// of positional and keyword arguments to them with the interpreter's own error texts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::py {

inline constexpr size_t kMaxParams = 32;

// The parameters of one callable, taken from its text signature: every parameter may be given by
// position or by keyword; those shown without a default come first and are required.
struct Signature {
  std::string full_name;  // "Class.method()", "Class.__new__()" or "function()"
  std::vector<std::string> names;
  std::vector<PyObject*> interned;  // the names as interned str, for fast keyword matching
  size_t required = 0;

  // `full_name` as above; `text_signature` such as "(a, b=None)" or "($self, a)" ($self is
  // skipped). Aborts the build of the type on a malformed signature (a programming error).
  static Signature parse(std::string full_name, std::string_view text_signature);
};

// Matches a vectorcall argument list to `sig`: out[i] is a borrowed reference to the argument of
// parameter i, or nullptr when it was not given. On failure raises the interpreter's texts:
//   "<f> takes [from R to ]N positional arguments but G was/were given"
//   "<f> got an unexpected keyword argument 'k'"
//   "<f> got multiple values for argument 'p'"
//   "<f> missing N required positional argument[s]: 'a', 'b' and 'c'"
bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);
// The same for a tuple and an optional dict (the tp_new / tp_call path).
bool match_args_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace tovik::py
