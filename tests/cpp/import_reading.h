// Renders everything the import reads of a document as text: the check's outcome (its error, or
// the node count, the largest id and the schema), then every node and edge that the second reading
// hands on (or its error). Two ways of reading one text must render alike. Free of any test
// framework, so that the fuzz target uses it too.
#pragma once

#include <string>

#include "export/document.h"
#include "export/document_reader.h"

namespace tovik::testing {

// Property names of the documents the tests and the fuzz target make, with the ids an import
// would give them; other names are dropped.
inline const NameIds& import_reading_names() {
  static const NameIds names = {{"s", 1}, {"i", 2}, {"f", 3}, {"b", 4}, {"v", 5}, {"n", 6}, {"name", 7}, {"p", 8}};
  return names;
}

inline std::string import_reading(std::string text, DocumentReading how) {
  auto doc = check_export_text(std::move(text), how);
  if (!doc.ok()) return doc.error().message();
  std::string out = std::to_string(doc->node_count()) + " nodes, largest id " + std::to_string(doc->max_node_id());
  const ExportedSchema& schema = doc->schema();
  for (const ExportedNames* names : {&schema.labels, &schema.etypes, &schema.prop_keys}) {
    out += " |";
    for (const auto& [id, name] : *names) out += " " + std::to_string(id) + "=" + name;
  }
  Status nodes = doc->for_each_node(import_reading_names(), [&](ImportNode& n) -> Status {
    out += "\nnode " + std::to_string(n.id) + " " + (n.key ? "\"" + *n.key + "\"" : "null");
    for (const auto& [key, value] : n.props) {
      const ExportedPropValue v = prop_value_to_exported(value);
      out += " " + std::to_string(key) + "=" + v.type + ":" + json::to_string(v.value);
    }
    return {};
  });
  if (!nodes.ok()) out += "\nnodes: " + nodes.error().message();
  Status edges = doc->for_each_edge([&](const ImportEdge& e) -> Status {
    out += "\nedge " + std::to_string(e.src) + " " + std::to_string(e.etype) + " " + std::to_string(e.dst) + " " +
           (e.etype_name ? "\"" + *e.etype_name + "\"" : "null");
    return {};
  });
  if (!edges.ok()) out += "\nedges: " + edges.error().message();
  return out;
}

}  // namespace tovik::testing
