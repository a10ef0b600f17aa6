/*
 * Exposes property values to Python as a record with a type tag and one optional slot per kind.
 * The static factories set the tag and the matching slot, and value_of reads the tag to turn that
 * slot back into a native Python object. The tag strings link the two sides, so a new kind needs
 * both a factory and a branch in value_of.
 */
#include "bindings/types/values.h"

#include <string>
#include <utility>
#include <vector>

#include "bindings/vector.h"

namespace tovik::py {
namespace {

// Leaves the record at its defaults, with no tag or slot set here.
PropValueRecord make_null() { return PropValueRecord{}; }

// Fills only the slot that belongs to the tag; the other factories follow the same pattern.
PropValueRecord make_bool(bool v) {
  PropValueRecord r;
  r.prop_type = "bool";
  r.bool_value = v;
  return r;
}

PropValueRecord make_int(int64_t v) {
  PropValueRecord r;
  r.prop_type = "int";
  r.int_value = v;
  return r;
}

PropValueRecord make_float(double v) {
  PropValueRecord r;
  r.prop_type = "float";
  r.float_value = v;
  return r;
}

PropValueRecord make_string(std::string v) {
  PropValueRecord r;
  r.prop_type = "string";
  r.string_value = std::move(v);
  return r;
}

// A NumPy row or another buffer of numbers is read in place, a list or tuple without an element
// copy; the values and errors are those of converting element by element.
PropValueRecord make_vector(F64Vector v) {
  PropValueRecord r;
  r.prop_type = "vector";
  // Takes over the vector's storage, which avoids copying the numbers again.
  r.vector_value = std::move(v.values);
  return r;
}

// The native Python value by kind; an absent slot reads as its kind's zero.
PyObject* value_of(const PropValueRecord& r) {
  // The tag alone decides which slot is read, so a value left in another slot is ignored.
  const std::string& t = r.prop_type;
  if (t == "bool") return kind::Bool::to_py(r.bool_value.value_or(false));
  if (t == "int") return kind::I64::to_py(r.int_value.value_or(0));
  if (t == "float") return kind::F64::to_py(r.float_value.value_or(0.0));
  if (t == "string") return r.string_value ? kind::Str::to_py(*r.string_value) : PyUnicode_FromStringAndSize("", 0);
  if (t == "vector") {
    if (!r.vector_value) return PyList_New(0);
    return kind::List<kind::F64>::to_py(*r.vector_value);
  }
  // A tag that matched no branch, null included, ends here as None.
  Py_RETURN_NONE;
}

}  // namespace

// The callback writes out, so out keeps its old value if read_record refuses the object before
// calling it.
bool kind::CorePropValue::from_py(PyObject* o, PropValue& out) {
  return read_record<PropValueRecord>(o, [&](const PropValueRecord& record) { out = python_to_core_prop_value(record); });
}

// No constructor is declared, so Python code makes values through the static methods, such as
// PropValue.int(5), and reads them back with value().
void PyClass<PropValueRecord>::declare(ClassBuilder<PropValueRecord>& c) {
  using R = PropValueRecord;
  c.name("PropValue")
      .doc("Property value wrapper for Python")
      .field<&R::prop_type>("prop_type")
      .field<&R::bool_value>("bool_value")
      .field<&R::int_value>("int_value")
      .field<&R::float_value>("float_value")
      .field<&R::string_value>("string_value")
      .field<&R::vector_value>("vector_value")
      .static_method<&make_null>("null()", "Create a null value")
      .static_method<&make_bool>("bool(value)", "Create a boolean value")
      .static_method<&make_int>("int(value)", "Create an integer value")
      .static_method<&make_float>("float(value)", "Create a float value")
      .static_method<&make_string>("string(value)", "Create a string value")
      .static_method<&make_vector>("vector(value)", "Create a vector value")
      .method<&value_of>("value($self)", "Get the Python value")
      .repr<&prop_value_repr>();
}

}  // namespace tovik::py
