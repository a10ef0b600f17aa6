// The plain value records that cross the Python boundary: property values, edges and nodes with
// their properties. The query routines fill them; the bindings wrap them into Python objects only
// after every database lock is released, so nothing here refers to Python.
//
// Counts are stored as the signed 64-bit numbers Python reads (an engine's unsigned count is
// stored bit for bit); node ids keep their unsigned `NodeId` type and read as signed in Python.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "storage/types.h"

namespace tovik {

// ---- Property values ------------------------------------------------------------------------

// The Python-facing form of a property value: the kind as text plus one slot per kind. Every
// record the system builds has exactly the slot of its kind present (none for "null").
struct PropValueRecord {
  std::string prop_type = "null";
  std::optional<bool> bool_value;
  std::optional<int64_t> int_value;
  std::optional<double> float_value;
  std::optional<std::string> string_value;
  std::optional<std::vector<double>> vector_value;
};

// Core value -> record; vector elements widen exactly from f32 to f64.
PropValueRecord core_to_python_prop_value(PropValue value);
// Record -> core value, chosen by `prop_type` (byte-exact; an unknown text gives null). An absent
// slot reads as its kind's zero; vector elements narrow to the nearest f32 (ties to even). The
// record is only read: a caller converts the record a Python object holds without copying it.
PropValue python_to_core_prop_value(const PropValueRecord& record);
// The representation: "PropValue(null)", "PropValue(5)", "PropValue(\"text\")" (unescaped),
// "PropValue(vector, len=3)", "PropValue(unknown)".
std::string prop_value_repr(const PropValueRecord& record);
// The field-by-field debug text: PropValue { prop_type: "int", bool_value: None, ... }.
std::string prop_value_debug(const PropValueRecord& record);

// ---- Graph values ---------------------------------------------------------------------------

// An edge seen from one node: its type and the node at the other end.
struct EdgeRecord {
  ETypeId etype = 0;
  NodeId node_id = 0;
  friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

// An edge as stored: source, type, destination.
struct FullEdgeRecord {
  NodeId src = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
  friend bool operator==(const FullEdgeRecord&, const FullEdgeRecord&) = default;
};

struct NodePropRecord {
  PropKeyId key_id = 0;
  PropValueRecord value;
};

struct NodeWithPropsRecord {
  NodeId id = 0;
  std::optional<std::string> key;
  std::vector<NodePropRecord> props;
};

struct EdgeWithPropsRecord {
  NodeId src = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
  std::vector<NodePropRecord> props;
};

}  // namespace tovik
