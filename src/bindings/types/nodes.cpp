/*
 * Exposes a single property, and nodes and edges that carry properties, as Python classes that can
 * also be constructed there. The node and edge texts give only the number of properties, which
 * keeps them short however many are attached, while a single property's text shows its value.
 */
#include "bindings/types/nodes.h"

#include <cstdint>
#include <string>

namespace tovik::py {
namespace {

std::string node_prop_repr(const NodePropRecord& p) {
  return "NodeProp(key_id=" + std::to_string(p.key_id) + ", value=" + prop_value_debug(p.value) + ")";
}

// Built in steps because the key is optional and append_opt_quoted writes into the string itself.
// The id is printed as signed.
std::string node_with_props_repr(const NodeWithPropsRecord& n) {
  std::string out = "NodeWithProps(id=" + std::to_string(static_cast<int64_t>(n.id)) + ", key=";
  append_opt_quoted(out, n.key);
  out += ", props_count=" + std::to_string(n.props.size()) + ")";
  return out;
}

std::string edge_with_props_repr(const EdgeWithPropsRecord& e) {
  return "EdgeWithProps(src=" + std::to_string(static_cast<int64_t>(e.src)) + ", etype=" + std::to_string(e.etype) +
         ", dst=" + std::to_string(static_cast<int64_t>(e.dst)) + ", props_count=" + std::to_string(e.props.size()) +
         ")";
}

}  // namespace

// Both arguments are required, and no equality is declared, unlike the edge classes.
void PyClass<NodePropRecord>::declare(ClassBuilder<NodePropRecord>& c) {
  c.name("NodeProp")
      .doc("Node property key-value pair")
      .constructor("(key_id, value)")
      .field<&NodePropRecord::key_id>("key_id")
      .field<&NodePropRecord::value>("value")
      .repr<&node_prop_repr>();
}

// Only the id must be given: key defaults to None, and props may be left out.
void PyClass<NodeWithPropsRecord>::declare(ClassBuilder<NodeWithPropsRecord>& c) {
  using R = NodeWithPropsRecord;
  c.name("NodeWithProps")
      .doc("Node entry with properties (used in streaming)")
      .constructor("(id, key=None, props=...)")
      .field<&R::id, kind::NodeId>("id")
      .field<&R::key>("key")
      .field<&R::props>("props")
      .repr<&node_with_props_repr>();
}

// Unlike NodeWithProps, each argument is required, so an edge without properties still needs an
// empty props passed in.
void PyClass<EdgeWithPropsRecord>::declare(ClassBuilder<EdgeWithPropsRecord>& c) {
  using R = EdgeWithPropsRecord;
  c.name("EdgeWithProps")
      .doc("Edge entry with properties (used in streaming)")
      .constructor("(src, etype, dst, props)")
      .field<&R::src, kind::NodeId>("src")
      .field<&R::etype>("etype")
      .field<&R::dst, kind::NodeId>("dst")
      .field<&R::props>("props")
      .repr<&edge_with_props_repr>();
}

}  // namespace tovik::py
