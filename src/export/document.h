// The export document: the whole content of a database as one JSON value, or as a JSON Lines
// stream, and the conversions between its property values and `PropValue`.
//
// Document form (one object, compact or pretty, no final line feed):
//   {"version": 1,                          always 1; the import accepts any u32
//    "exported_at": "1700000000",           whole seconds since the Unix epoch, "0" before it
//    "schema": {"labels": {"1": "Person"},  id (decimal, in quotes) -> name, three maps
//               "etypes": {...}, "prop_keys": {...}},
//    "nodes": [{"id": 7, "key": "a" | null, "props": {"name": {"type": "string", "value": "x"}}}],
//    "edges": [{"src": 7, "dst": 8, "etype": 1, "etype_name": "KNOWS", "props": {...}}],
//    "stats": {"node_count": 1, "edge_count": 1}}
//
// JSON Lines form: one compact `{"type": T, "data": D}` object per line, each line ending in a
// line feed: one "header" line (data {"exportedAt", "version"}), one "schema" line (data
// {"etypes", "labels", "prop_keys"}), then one "node" line per node and one "edge" line per edge.
// Every object inside data lists its members sorted by the bytes of their names.
//
// Property values are {"type": T, "value": V} with T one of "null", "bool", "int", "float",
// "string", "vector". A NaN or infinite float (or vector component) is written as the integer 0,
// since JSON has no text for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/types.h"
#include "util/error.h"
#include "util/json.h"
#include "util/platform.h"
#include "util/seeded_hash.h"

namespace tovik {

struct ExportResult {
  int64_t node_count = 0;
  int64_t edge_count = 0;
};

inline constexpr uint32_t kExportFormatVersion = 1;

struct ExportedPropValue {
  std::string type;  // "null", "bool", "int", "float", "string", "vector"; anything else reads as null
  json::Value value;
};

// Property name -> value. Sorted by name, which the JSON Lines form requires and the document
// form allows.
using ExportedProps = std::map<std::string, ExportedPropValue>;
// Dictionary id -> name.
using ExportedNames = std::map<uint32_t, std::string>;

struct ExportedSchema {
  ExportedNames labels;
  ExportedNames etypes;
  ExportedNames prop_keys;
};

struct ExportedNode {
  uint64_t id = 0;
  std::optional<std::string> key;
  ExportedProps props;
};

struct ExportedEdge {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t etype = 0;
  std::optional<std::string> etype_name;
  ExportedProps props;
};

struct ExportStats {
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

struct ExportedDatabase {
  uint32_t version = kExportFormatVersion;
  std::string exported_at;
  ExportedSchema schema;
  std::vector<ExportedNode> nodes;
  std::vector<ExportedEdge> edges;
  ExportStats stats;
};

ExportedPropValue prop_value_to_exported(const PropValue& value);
// Accepts every pair: a value of the wrong JSON kind reads as the kind's zero, an unknown type as
// null (see the table in document_reader.cpp).
PropValue exported_to_prop_value(const ExportedPropValue& value);

// The document's text, compact or pretty.
std::string export_document_text(const ExportedDatabase& doc, bool pretty);

// Write the document (or the stream) to `path`. The text goes to a temporary file next to `path`
// that replaces `path` only once it is complete and on stable storage, so a failed export leaves
// an earlier file at `path` as it was and never a truncated one; the replacement keeps the earlier
// file's permission bits (a link to a file is followed and the file it names replaced; a device, a
// FIFO or a dangling link is written in place, in sequence). Errors: Io ("IO error: ...") when the
// file cannot be created, put in place or its last buffer written; for the document form a write
// that fails while the text is still being produced (a document of more than one 8 KiB buffer) is
// Serialization ("Serialization error: " + the system's text).
//
// A file written in place may make the export wait for another process: a FIFO that no reader has
// opened yet, for its reader, and a pipe or a device that has no room, for its reader to take some.
// Each such wait is paced by `pacing` (util/pacing.h) and a failed check ends the export with its
// error (what already reached the file stays there); without a pacing they wait for as long as it
// takes. A reader gone fails the write with EPIPE ("Broken pipe"), never with SIGPIPE.
DbResult<ExportResult> write_export_json(const ExportedDatabase& doc, const std::string& path, bool pretty,
                                         WaitPacing* pacing = nullptr);
DbResult<ExportResult> write_export_jsonl(const ExportedDatabase& doc, const std::string& path,
                                          WaitPacing* pacing = nullptr);

// One JSON Lines line (without its line feed) for the given type and already-built data value.
std::string write_jsonl_line(std::string_view type, const json::Value& data);

}  // namespace tovik
