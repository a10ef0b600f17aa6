// `NodeProp` (a property with its key), `NodeWithProps` and `EdgeWithProps`.
#pragma once

#include "bindings/pyclass/pyclass.h"
#include "bindings/types/values.h"
#include "query/values.h"

namespace tovik::py {

TOVIK_PYCLASS(tovik::NodePropRecord, "NodeProp");
TOVIK_PYCLASS(tovik::NodeWithPropsRecord, "NodeWithProps");
TOVIK_PYCLASS(tovik::EdgeWithPropsRecord, "EdgeWithProps");

}  // namespace tovik::py
