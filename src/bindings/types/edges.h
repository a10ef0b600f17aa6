// `Edge` (an edge seen from one node) and `FullEdge` (an edge as stored): the only classes that
// compare by value; neither is hashable.
#pragma once

#include "bindings/pyclass/pyclass.h"
#include "query/values.h"

namespace tovik::py {

TOVIK_PYCLASS(tovik::EdgeRecord, "Edge");
TOVIK_PYCLASS(tovik::FullEdgeRecord, "FullEdge");

}  // namespace tovik::py
