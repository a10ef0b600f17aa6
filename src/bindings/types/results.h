// Pages of cursor pagination: `NodePage` (with its unregistered iterator `NodePageIterator`)
// and `EdgePage`.
#pragma once

#include <cstddef>
#include <vector>

#include "bindings/pyclass/pyclass.h"
#include "bindings/types/edges.h"
#include "query/pagination.h"

namespace tovik::py {

// What iterating a NodePage walks: its own copy of the ids and the index of the next one.
struct NodePageIteratorState {
  std::vector<NodeId> ids;
  size_t index = 0;
};

TOVIK_PYCLASS(tovik::NodePageRecord, "NodePage");
TOVIK_PYCLASS(tovik::EdgePageRecord, "EdgePage");
TOVIK_PYCLASS(NodePageIteratorState, "NodePageIterator");

}  // namespace tovik::py
