#include "export/document_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "export/document_source.h"
#include "util/json_scan.h"

namespace tovik {

// ---- Property values ------------------------------------------------------------------------

namespace {

// The property types of the format, by the text of their "type" member.
enum class PropType : uint8_t { Null, Bool, Int, Float, String, Vector, Other };

PropType prop_type_of(std::string_view type) {
  if (type == "null") return PropType::Null;
  if (type == "bool") return PropType::Bool;
  if (type == "int") return PropType::Int;
  if (type == "float") return PropType::Float;
  if (type == "string") return PropType::String;
  if (type == "vector") return PropType::Vector;
  return PropType::Other;
}

// An "int" value that is a number: within i64 as written, else 0.
int64_t int_prop_of(const json::Number& n) {
  if (n.kind == json::Number::Kind::Signed) return n.i;
  if (n.kind == json::Number::Kind::Unsigned && n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(n.u);
  }
  return 0;
}

// A "vector" component that is a number.
float vector_component_of(const json::Number& n) { return static_cast<float>(n.as_double()); }

}  // namespace

// type    resulting value
// "null"  null
// "bool"  true only for the literal true
// "int"   an integer number within i64; 0 for anything else (fractions, exponents, u64 above i64)
// "float" any number, to the nearest double; 0.0 for a non-number
// "string" the text of a string; "" otherwise
// "vector" per array element: a number to the nearest double, then to the nearest float; 0.0 for
//          a non-number; the empty vector when the value is not an array
// other   null
PropValue exported_to_prop_value(const ExportedPropValue& v) {
  const json::Value& value = v.value;
  const bool is_number = value.kind() == json::ValueKind::Number;
  switch (prop_type_of(v.type)) {
    case PropType::Null:
    case PropType::Other: return PropValue::null();
    case PropType::Bool: return PropValue::boolean(value.kind() == json::ValueKind::Bool && value.as_bool());
    case PropType::Int: return PropValue::integer(is_number ? int_prop_of(value.as_number()) : 0);
    case PropType::Float: return PropValue::floating(is_number ? value.as_number().as_double() : 0.0);
    case PropType::String:
      return PropValue::string(value.kind() == json::ValueKind::String ? value.as_string() : std::string());
    case PropType::Vector: {
      std::vector<float> out;
      if (value.kind() == json::ValueKind::Array) {
        out.reserve(value.items().size());
        for (const json::Value& item : value.items()) {
          out.push_back(item.kind() == json::ValueKind::Number ? vector_component_of(item.as_number()) : 0.0f);
        }
      }
      return PropValue::vector(std::move(out));
    }
  }
  return PropValue::null();
}

// ---- Reading --------------------------------------------------------------------------------

namespace {

using json::JsonStatus;

JsonStatus read_optional_string(json::Decoder& d, std::optional<std::string>& out) {
  TOVIK_ASSIGN_OR_RETURN(json::ValueKind kind, d.reader().peek_value());
  if (kind == json::ValueKind::Null) {
    TOVIK_TRY(d.reader().read_null());
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return d.read_string(*out);
}

JsonStatus read_prop_value(json::Decoder& d, ExportedPropValue& out) {
  static constexpr std::array<const char*, 2> kFields{"type", "value"};
  return d.read_record("ExportedPropValue", kFields, [&](size_t i) -> JsonStatus {
    if (i == 0) return d.read_string(out.type);
    TOVIK_ASSIGN_OR_RETURN(out.value, json::read_value(d.reader()));
    return {};
  });
}

// A property value checked by the rules and let go: the value itself may be any JSON value.
JsonStatus skip_prop_value(json::Decoder& d, std::string& scratch) {
  static constexpr std::array<const char*, 2> kFields{"type", "value"};
  return d.read_record("ExportedPropValue", kFields, [&](size_t i) -> JsonStatus {
    if (i == 0) return d.read_string(scratch);
    return d.reader().skip_value();
  });
}

// A props object: `read_prop(name)` reads the value of each member, in text order (a repeated name
// is no error: the reader of the values decides that the later one wins). `name` is reused.
template <class ReadProp>
JsonStatus read_props(json::Decoder& d, std::string& name, ReadProp&& read_prop) {
  json::Reader& r = d.reader();
  TOVIK_ASSIGN_OR_RETURN(json::ValueKind kind, r.peek_value());
  if (kind != json::ValueKind::Object) return d.invalid_type("a map");
  TOVIK_TRY(r.begin_object());
  std::string scratch;
  bool first = true;
  while (true) {
    TOVIK_ASSIGN_OR_RETURN(bool more, r.object_next(first));
    if (!more) return {};
    TOVIK_ASSIGN_OR_RETURN(std::string_view name_view, r.read_string(scratch));
    name.assign(name_view);  // the reader's view lasts only until its next call
    TOVIK_TRY(r.read_colon());
    TOVIK_TRY(read_prop(name));
  }
}

JsonStatus read_names(json::Decoder& d, ExportedNames& out) {
  return d.read_map(
      [&](uint64_t id) -> JsonStatus {
        std::string name;
        TOVIK_TRY(d.read_string(name));
        out.insert_or_assign(static_cast<uint32_t>(id), std::move(name));
        return {};
      },
      UINT32_MAX, "u32");
}

JsonStatus read_schema(json::Decoder& d, ExportedSchema& out) {
  static constexpr std::array<const char*, 3> kFields{"labels", "etypes", "prop_keys"};
  return d.read_record("ExportedSchema", kFields, [&](size_t i) -> JsonStatus {
    switch (i) {
      case 0: return read_names(d, out.labels);
      case 1: return read_names(d, out.etypes);
      default: return read_names(d, out.prop_keys);
    }
  });
}

// A node record; `read_prop(name)` reads each property's value (or skips it). `key` and `name`
// keep their buffers from record to record.
template <class ReadProp>
JsonStatus read_node(json::Decoder& d, uint64_t& id, std::optional<std::string>& key, std::string& name,
                     ReadProp&& read_prop) {
  static constexpr std::array<const char*, 3> kFields{"id", "key", "props"};
  static constexpr std::array<bool, 3> kOptional{false, true, false};
  key.reset();
  return d.read_record("ExportedNode", kFields, kOptional, [&](size_t i) -> JsonStatus {
    switch (i) {
      case 0: return d.read_u64(id);
      case 1: return read_optional_string(d, key);
      default: return read_props(d, name, read_prop);
    }
  });
}

template <class ReadProp>
JsonStatus read_edge(json::Decoder& d, ImportEdge& e, std::string& name, ReadProp&& read_prop) {
  static constexpr std::array<const char*, 5> kFields{"src", "dst", "etype", "etype_name", "props"};
  static constexpr std::array<bool, 5> kOptional{false, false, false, true, false};
  e.etype_name.reset();
  return d.read_record("ExportedEdge", kFields, kOptional, [&](size_t i) -> JsonStatus {
    switch (i) {
      case 0: return d.read_u64(e.src);
      case 1: return d.read_u64(e.dst);
      case 2: return d.read_u32(e.etype);
      case 3: return read_optional_string(d, e.etype_name);
      default: return read_props(d, name, read_prop);
    }
  });
}

JsonStatus read_stats(json::Decoder& d, ExportStats& out) {
  static constexpr std::array<const char*, 2> kFields{"node_count", "edge_count"};
  return d.read_record("ExportStats", kFields,
                       [&](size_t i) -> JsonStatus { return d.read_u64(i == 0 ? out.node_count : out.edge_count); });
}

// The document record, its fields in any order; `read_nodes()` and `read_edges()` read the two
// arrays (the reader stands at each), the rest goes to `doc`.
template <class ReadNodes, class ReadEdges>
JsonStatus read_document(json::Decoder& d, ExportedDatabase& doc, ReadNodes&& read_nodes, ReadEdges&& read_edges) {
  static constexpr std::array<const char*, 6> kFields{"version", "exported_at", "schema", "nodes", "edges", "stats"};
  TOVIK_TRY(d.read_record("ExportedDatabase", kFields, [&](size_t i) -> JsonStatus {
    switch (i) {
      case 0: return d.read_u32(doc.version);
      case 1: return d.read_string(doc.exported_at);
      case 2: return read_schema(d, doc.schema);
      case 3: return read_nodes();
      case 4: return read_edges();
      default: return read_stats(d, doc.stats);
    }
  }));
  return d.finish();
}

// ---- The usual forms, read quickly ----
//
// Records as the export writes them, objects (their members in any order, with members the
// format does not know, and any whitespace), are read by json::Scanner; a record it does not read
// whole, whatever the reason (an error, the array form, a property value written before its type),
// is read again by the exact reader above from the same place. Each reading below takes what its
// exact twin takes, with the same result.

using json::Scanner;

// Beyond this much text held, a record that still does not end is left to the exact reader, which
// holds one token at a time: the window a record needs must not grow with the document.
constexpr size_t kQuickRecordLimit = size_t{1} << 20;

// One record: `quick(scanner)` over the text the reader holds, when it reads the record whole,
// else `exact()` from the same place. Each attempt of `quick` starts over.
template <class Quick, class Exact>
JsonStatus read_record_quickly(json::Reader& r, const DocumentReading& how, Quick&& quick, Exact&& exact) {
  while (how.quick) {
    TOVIK_ASSIGN_OR_RETURN(std::string_view held, r.held());
    Scanner s(held, r.depth(), r.max_depth());
    if (quick(s)) {
      r.consume(s.used());
      if (how.quick_records != nullptr) ++*how.quick_records;
      return {};
    }
    if (s.stop() == Scanner::Stop::NotMine || r.ended() || held.size() >= kQuickRecordLimit) break;
    TOVIK_TRY(r.hold_more());
  }
  return exact();
}

// The array or object that opens with `bracket`: `each()` reads each element or member.
template <class Each>
bool scan_container(Scanner& s, char bracket, Each&& each) {
  if (!s.open(bracket)) return false;
  const char close = bracket == '[' ? ']' : '}';
  bool first = true;
  while (true) {
    bool more = false;
    if (!s.next(first, close, more)) return false;
    if (!more) return true;
    if (!each()) return false;
  }
}

// An object's members: `member(name)` reads each value.
template <class Member>
bool scan_object(Scanner& s, Member&& member) {
  return scan_container(s, '{', [&] {
    std::string_view name;
    return s.member_name(name) && member(name);
  });
}

// A record's members, most often named among `names`: `member(index)` reads each value (index
// names.size() for another name).
template <size_t N, class Member>
bool scan_record(Scanner& s, const std::array<std::string_view, N>& names, Member&& member) {
  return scan_container(s, '{', [&] {
    size_t index = N;
    return s.member_name_among(names, index) && member(index);
  });
}

// A known field, which may come once (a second one is the exact reader's "duplicate field").
bool scan_once(Scanner& s, bool& seen) {
  if (seen) return s.not_mine();
  seen = true;
  return true;
}

// null or a string, into `out` when given.
bool scan_optional_string(Scanner& s, std::optional<std::string>* out) {
  if (s.peek() == 'n') {
    if (!s.literal("null")) return false;
    if (out != nullptr) out->reset();
    return true;
  }
  std::string_view text;
  if (!s.string(text)) return false;
  if (out != nullptr) {
    if (!*out) out->emplace();
    (*out)->assign(text);
  }
  return true;
}

// A property value checked by the rules and let go (skip_prop_value).
constexpr std::array<std::string_view, 2> kPropValueFields{"type", "value"};
constexpr std::array<std::string_view, 6> kPropTypes{"string", "int", "float", "bool", "vector", "null"};

bool scan_prop_value_checked(Scanner& s) {
  bool type = false;
  bool value = false;
  if (!scan_record(s, kPropValueFields, [&](size_t field) {
        size_t ignored = 0;
        if (field == 0) return scan_once(s, type) && s.string_among(kPropTypes, ignored);
        if (field == 1) return scan_once(s, value) && s.skip_value();
        return s.skip_value();
      })) {
    return false;
  }
  return (type && value) || s.not_mine();
}

// A value read as a property of type `type` (exported_to_prop_value of the value read whole).
bool scan_prop_as(Scanner& s, PropType type, PropValue& out) {
  const int c = s.peek();
  const bool number = c == '-' || (c >= '0' && c <= '9');
  json::Number n;
  switch (type) {
    case PropType::Null:
    case PropType::Other: out = PropValue::null(); break;
    case PropType::Bool:
      if (c == 't') {
        out = PropValue::boolean(true);
        return s.literal("true");
      }
      out = PropValue::boolean(false);
      break;
    case PropType::Int:
      if (number) {
        if (!s.number(n)) return false;
        out = PropValue::integer(int_prop_of(n));
        return true;
      }
      out = PropValue::integer(0);
      break;
    case PropType::Float:
      if (number) {
        if (!s.number(n)) return false;
        out = PropValue::floating(n.as_double());
        return true;
      }
      out = PropValue::floating(0.0);
      break;
    case PropType::String:
      if (c == '"') {
        std::string_view text;
        if (!s.string(text)) return false;
        out = PropValue::string(std::string(text));
        return true;
      }
      out = PropValue::string(std::string());
      break;
    case PropType::Vector: {
      std::vector<float> items;
      if (c == '[') {
        if (!scan_container(s, '[', [&] {
              const int e = s.peek();
              if (e == '-' || (e >= '0' && e <= '9')) {
                if (!s.number(n)) return false;
                items.push_back(vector_component_of(n));
                return true;
              }
              items.push_back(0.0f);
              return s.skip_value();
            })) {
          return false;
        }
        out = PropValue::vector(std::move(items));
        return true;
      }
      out = PropValue::vector(std::move(items));
      break;
    }
  }
  return s.skip_value();
}

// A property value converted (read_prop_value, then exported_to_prop_value). A value before its
// type is the exact reader's: the value would have to be kept until the type is known.
bool scan_prop_value(Scanner& s, PropValue& out) {
  bool type = false;
  bool value = false;
  PropType kind = PropType::Other;
  if (!scan_record(s, kPropValueFields, [&](size_t field) {
        if (field == 0) {
          static constexpr PropType kKinds[] = {PropType::String, PropType::Int,    PropType::Float,
                                                PropType::Bool,   PropType::Vector, PropType::Null};
          size_t word = 0;
          if (!scan_once(s, type) || !s.string_among(kPropTypes, word)) return false;
          kind = word < kPropTypes.size() ? kKinds[word] : PropType::Other;
          return true;
        }
        if (field == 1) return type && scan_once(s, value) && scan_prop_as(s, kind, out);
        return s.skip_value();
      })) {
    return false;
  }
  return (type && value) || s.not_mine();
}

// A props object whose values are checked (check) or skipped whatever they are (import).
bool scan_props_checked(Scanner& s) {
  return scan_object(s, [&](std::string_view) { return scan_prop_value_checked(s); });
}
bool scan_props_skipped(Scanner& s) {
  return scan_object(s, [&](std::string_view) { return s.skip_value(); });
}

// A node record (read_node): `props()` reads its props object.
template <class Props>
bool scan_node(Scanner& s, uint64_t& id, std::optional<std::string>* key, Props&& props) {
  bool has_id = false;
  bool has_key = false;
  bool has_props = false;
  if (key != nullptr) key->reset();
  static constexpr std::array<std::string_view, 3> kFields{"id", "key", "props"};
  if (!scan_record(s, kFields, [&](size_t field) {
        switch (field) {
          case 0: return scan_once(s, has_id) && s.unsigned_integer(UINT64_MAX, id);
          case 1: return scan_once(s, has_key) && scan_optional_string(s, key);
          case 2: return scan_once(s, has_props) && props();
          default: return s.skip_value();
        }
      })) {
    return false;
  }
  return (has_id && has_props) || s.not_mine();
}

// An edge record (read_edge): `props()` reads its props object.
template <class Props>
bool scan_edge(Scanner& s, ImportEdge& e, bool keep_name, Props&& props) {
  bool seen[5] = {};
  uint64_t etype = 0;
  if (keep_name) e.etype_name.reset();
  static constexpr std::array<std::string_view, 5> kFields{"src", "dst", "etype", "etype_name", "props"};
  if (!scan_record(s, kFields, [&](size_t field) {
        switch (field) {
          case 0: return scan_once(s, seen[0]) && s.unsigned_integer(UINT64_MAX, e.src);
          case 1: return scan_once(s, seen[1]) && s.unsigned_integer(UINT64_MAX, e.dst);
          case 2: return scan_once(s, seen[2]) && s.unsigned_integer(UINT32_MAX, etype);
          case 3: return scan_once(s, seen[3]) && scan_optional_string(s, keep_name ? &e.etype_name : nullptr);
          case 4: return scan_once(s, seen[4]) && props();
          default: return s.skip_value();
        }
      })) {
    return false;
  }
  e.etype = static_cast<uint32_t>(etype);
  return (seen[0] && seen[1] && seen[2] && seen[4]) || s.not_mine();
}

}  // namespace

namespace detail_document {

// The whole document in memory.
json::JsonResult<ExportedDatabase> read_whole_document(json::Decoder& d) {
  ExportedDatabase doc;
  std::string name;
  auto keep_prop = [&](ExportedProps& props) {
    return [&d, &props](std::string& prop_name) -> JsonStatus {
      ExportedPropValue value;
      TOVIK_TRY(read_prop_value(d, value));
      props.insert_or_assign(prop_name, std::move(value));
      return {};
    };
  };
  TOVIK_TRY(read_document(
      d, doc,
      [&]() -> JsonStatus {
        doc.nodes.clear();
        return d.read_seq([&]() -> JsonStatus {
          ExportedNode n;
          TOVIK_TRY(read_node(d, n.id, n.key, name, keep_prop(n.props)));
          doc.nodes.push_back(std::move(n));
          return {};
        });
      },
      [&]() -> JsonStatus {
        doc.edges.clear();
        return d.read_seq([&]() -> JsonStatus {
          ImportEdge e;
          ExportedProps props;
          TOVIK_TRY(read_edge(d, e, name, keep_prop(props)));
          doc.edges.push_back(ExportedEdge{e.src, e.dst, e.etype, std::move(e.etype_name), std::move(props)});
          return {};
        });
      }));
  return doc;
}

// The check's reading of a whole document: every rule, and what it keeps.
json::JsonResult<DocumentOutline> outline_document(json::Decoder& d, const DocumentReading& how) {
  DocumentOutline out;
  ExportedDatabase head;  // the scalars and the schema; no node, no edge
  std::string name, scratch;
  std::optional<std::string> key;
  auto skip_prop = [&](std::string&) { return skip_prop_value(d, scratch); };
  TOVIK_TRY(read_document(
      d, head,
      [&]() -> JsonStatus {
        TOVIK_ASSIGN_OR_RETURN(out.nodes_at, d.reader().position());
        out.node_count = 0;
        out.max_node_id = 0;
        return d.read_seq([&]() -> JsonStatus {
          uint64_t id = 0;
          TOVIK_TRY(read_record_quickly(
              d.reader(), how, [&](Scanner& s) { return scan_node(s, id, nullptr, [&] { return scan_props_checked(s); }); },
              [&] { return read_node(d, id, key, name, skip_prop); }));
          ++out.node_count;
          out.max_node_id = std::max(out.max_node_id, id);
          return {};
        });
      },
      [&]() -> JsonStatus {
        TOVIK_ASSIGN_OR_RETURN(out.edges_at, d.reader().position());
        ImportEdge e;
        return d.read_seq([&]() -> JsonStatus {
          return read_record_quickly(
              d.reader(), how, [&](Scanner& s) { return scan_edge(s, e, false, [&] { return scan_props_checked(s); }); },
              [&] { return read_edge(d, e, name, skip_prop); });
        });
      }));
  out.schema = std::move(head.schema);
  return out;
}

}  // namespace detail_document

using detail_document::outline_document;
using detail_document::read_whole_document;
using detail_document::CheckedFileSource;

json::JsonResult<ExportedDatabase> parse_export_document(std::string_view text) {
  json::Decoder d(text, kImportMaxDepth);
  return read_whole_document(d);
}

DbError json_error_to_db_error(const json::JsonError& e) { return DbError::serialization(e.display()); }

DbResult<CheckedDocument> check_export_text(std::string text, DocumentReading how) {
  CheckedDocument doc;
  doc.how_ = how;
  doc.text_ = std::move(text);
  auto outline = doc.read_text({}, [&](json::Decoder& d) { return outline_document(d, how); });
  if (!outline) return db_err(json_error_to_db_error(outline.error()));
  doc.outline_ = std::move(*outline);
  return doc;
}

template <class Read>
auto CheckedDocument::read_text(const json::Position& at, Read&& read) -> decltype(read(std::declval<json::Decoder&>())) {
  const std::string_view rest = std::string_view(text_).substr(static_cast<size_t>(at.offset));
  if (how_.piece != 0) {
    json::TextPieces source(rest, how_.piece);
    json::Decoder d(source, kImportMaxDepth, at);
    return read(d);
  }
  json::Decoder d(rest, kImportMaxDepth);
  return read(d);
}

template <class Read, class Deliver>
Status CheckedDocument::read_array(const json::Position& at, Read&& read_record, Deliver&& deliver) {
  // `deliver` failed, or the file changed: that error, not the reader's.
  std::optional<DbError> stopped;
  auto run = [&](json::Decoder& d) -> Status {
    auto r = d.read_seq([&]() -> json::JsonStatus {
      TOVIK_TRY(read_record(d));
      if (Status st = deliver(); !st) {
        stopped = std::move(st).error();
        return make_err(json::JsonError{"stopped"});
      }
      return {};
    });
    if (stopped) return db_err(std::move(*stopped));
    if (!r) return db_err(json_error_to_db_error(r.error()));
    return {};
  };
  if (file_.valid()) {
    CheckedFileSource source(file_.get(), at.offset, block_, block_hashes_, checked_size_, path_, stopped);
    json::Decoder d(source, kImportMaxDepth, at);
    return run(d);
  }
  return read_text(at, run);
}

Status CheckedDocument::for_each_node(const NameIds& propkeys, const std::function<Status(ImportNode&)>& f) {
  // Where each key's value sits in the node being read (stamped with the node's number), so that
  // a repeated name replaces the earlier value without a search.
  uint32_t max_key = 0;
  for (const auto& [name, id] : propkeys) max_key = std::max(max_key, id);
  std::vector<std::pair<uint64_t, size_t>> slot(propkeys.empty() ? 0 : static_cast<size_t>(max_key) + 1);
  uint64_t stamp = 0;
  ImportNode node;
  std::string name;
  ExportedPropValue value;
  auto start_node = [&] {
    ++stamp;
    node.props.clear();
  };
  auto put = [&](PropKeyId key, PropValue&& converted) {
    auto& [seen, index] = slot[key];
    if (seen == stamp) {
      node.props[index].second = std::move(converted);
    } else {
      seen = stamp;
      index = node.props.size();
      node.props.emplace_back(key, std::move(converted));
    }
  };
  auto read_prop = [&](json::Decoder& d, std::string& prop_name) -> json::JsonStatus {
    auto it = propkeys.find(prop_name);
    if (it == propkeys.end()) return d.reader().skip_value();  // outside the schema: dropped
    TOVIK_TRY(read_prop_value(d, value));
    put(it->second, exported_to_prop_value(value));
    return {};
  };
  PropValue converted;
  auto scan_props = [&](Scanner& s) {
    return scan_object(s, [&](std::string_view prop_name) {
      auto it = propkeys.find(prop_name);
      if (it == propkeys.end()) return s.skip_value();
      if (!scan_prop_value(s, converted)) return false;
      put(it->second, std::move(converted));
      return true;
    });
  };
  return read_array(
      outline_.nodes_at,
      [&](json::Decoder& d) {
        return read_record_quickly(
            d.reader(), how_,
            [&](Scanner& s) {
              start_node();
              return scan_node(s, node.id, &node.key, [&] { return scan_props(s); });
            },
            [&] {
              start_node();
              return read_node(d, node.id, node.key, name, [&](std::string& n) { return read_prop(d, n); });
            });
      },
      [&] { return f(node); });
}

Status CheckedDocument::for_each_edge(const std::function<Status(const ImportEdge&)>& f) {
  ImportEdge edge;
  std::string name;
  return read_array(
      outline_.edges_at,
      [&](json::Decoder& d) {
        return read_record_quickly(
            d.reader(), how_, [&](Scanner& s) { return scan_edge(s, edge, true, [&] { return scan_props_skipped(s); }); },
            [&] { return read_edge(d, edge, name, [&](std::string&) { return d.reader().skip_value(); }); });
      },
      [&] { return f(edge); });
}

}  // namespace tovik
