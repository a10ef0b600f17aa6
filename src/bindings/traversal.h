// Traversal and shortest-path result classes: `TraversalResult`, `PathResult`, `PathEdge`.
#pragma once

#include "bindings/pyclass/pyclass.h"
#include "query/pathfinding.h"
#include "query/traversal.h"

namespace tovik::py {

TOVIK_PYCLASS(tovik::TraversalRecord, "TraversalResult");
TOVIK_PYCLASS(tovik::PathRecord, "PathResult");
TOVIK_PYCLASS(tovik::PathEdge, "PathEdge");

}  // namespace tovik::py
