// The Python class `PropValue`: a property value as a tagged record (`PropValueRecord`), made by
// six static factories and converted to and from the core value by the record conversions.
#pragma once

#include "bindings/pyclass/pyclass.h"
#include "query/values.h"

namespace tovik::py {

TOVIK_PYCLASS(tovik::PropValueRecord, "PropValue");

namespace kind {
// A `PropValue` argument as the core value, converted from the object's own record under a shared
// borrow: the record is never copied, so a vector value's doubles are read once, into its floats.
// Refuses what Obj<PropValueRecord> refuses, with the same errors.
struct CorePropValue {
  using type = PropValue;
  static bool from_py(PyObject* o, PropValue& out);
};
}  // namespace kind

}  // namespace tovik::py
