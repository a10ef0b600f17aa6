// The Python class `PropValue`: a property value as a tagged record (`PropValueRecord`), made by
// six static factories and converted to and from the core value by the record conversions.
#pragma once

#include "bindings/pyclass/pyclass.h"
#include "query/values.h"

namespace tovik::py {

TOVIK_PYCLASS(tovik::PropValueRecord, "PropValue");

}  // namespace tovik::py
