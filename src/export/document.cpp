#include "export/document.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "util/json_scan.h"
#include "util/platform.h"

namespace tovik {

// ---- Property values ------------------------------------------------------------------------

namespace {

// JSON has no text for NaN or the infinities; the format writes them as the integer 0.
json::Value float_value(double v) {
  if (!std::isfinite(v)) return json::Value::number(json::Number::from_unsigned(0));
  return json::Value::number(json::Number::from_float(v));
}

}  // namespace

ExportedPropValue prop_value_to_exported(const PropValue& value) {
  switch (value.kind()) {
    case PropValue::Kind::Null: return {"null", json::Value::null()};
    case PropValue::Kind::Bool: return {"bool", json::Value::boolean(value.as_bool())};
    case PropValue::Kind::Int: return {"int", json::Value::number(json::Number::from_signed(value.as_int()))};
    case PropValue::Kind::Float: return {"float", float_value(value.as_float())};
    case PropValue::Kind::String: return {"string", json::Value::string(value.as_string())};
    case PropValue::Kind::Vector: {
      std::vector<json::Value> items;
      items.reserve(value.as_vector().size());
      for (float f : value.as_vector()) items.push_back(float_value(static_cast<double>(f)));
      return {"vector", json::Value::array(std::move(items))};
    }
  }
  return {"null", json::Value::null()};
}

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

// ---- Writing --------------------------------------------------------------------------------

namespace {

// Text is gathered in memory and handed to the file in pieces of about this size.
constexpr size_t kWriteBufferSize = 8192;

// The output file of one export. The text goes to a temporary file in the target's directory,
// which is synced and renamed over the target by `commit`; dropped without a commit, the
// temporary file is removed, so the target keeps its earlier content. The target itself is
// opened for writing first (created when missing), so a path that could not be written directly
// (a missing directory, a directory, no permission) fails exactly as a direct write would, and
// before anything else happens; that open does not block, so a FIFO without a reader is refused
// rather than waited on.
//
// A symbolic link to a regular file is replaced at the file it names, so the link stays. Any
// other name that is not a plain regular file (a device such as /dev/null, a dangling link) is
// written in place, truncated first: renaming over it would replace the device or the link.
class ExportFile {
 public:
  static DbResult<ExportFile> create(const std::string& given) {
    TOVIK_TRY(check_path_text(given));
    std::string path = given;
    TOVIK_ASSIGN_OR_RETURN(PathInfo own, path_info(given, false));
    if (own.kind == PathInfo::Kind::Symlink || own.kind == PathInfo::Kind::Other) {
      TOVIK_ASSIGN_OR_RETURN(PathInfo target, path_info(given, true));
      if (target.kind != PathInfo::Kind::File) return create_in_place(given);
      TOVIK_ASSIGN_OR_RETURN(path, resolve_path(given));
    }
    TOVIK_ASSIGN_OR_RETURN(PathInfo before, path_info(path, true));
    {
      TOVIK_ASSIGN_OR_RETURN(UniqueFd probe, open_file(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0666));
    }
    ExportFile f;
    f.path_ = path;
    f.created_target_ = before.kind == PathInfo::Kind::Missing;
    auto tmp = sibling_temp_name(path, "export");
    if (!tmp) {
      f.discard();
      return db_err(tmp.error());
    }
    auto fd = create_exclusive(*tmp, 0666);
    if (!fd) {
      f.discard();
      return db_err(fd.error());
    }
    f.fd_ = UniqueFd(*fd);
    f.tmp_path_ = std::move(*tmp);
    // The replacement keeps the access the earlier file granted: a file the owner had made
    // private must not come back readable by everyone.
    if (!f.created_target_) {
      if (Status st = set_permissions(f.fd_.get(), before.permissions & 0777); !st) return db_err(st.error());
    }
    return f;
  }

  ExportFile(ExportFile&& o) noexcept
      : path_(std::move(o.path_)), tmp_path_(std::move(o.tmp_path_)), fd_(std::move(o.fd_)),
        created_target_(o.created_target_), in_place_(o.in_place_), done_(o.done_) {
    o.done_ = true;
  }
  ExportFile& operator=(ExportFile&&) = delete;
  ~ExportFile() { discard(); }

  // Writes and clears `buf`. Writes go to the descriptor's position, not to offsets: a device
  // or a FIFO written in place has none.
  Status write(std::string& buf) {
    if (buf.empty()) return {};
    TOVIK_TRY(write_full(fd_.get(), buf.data(), buf.size()));
    buf.clear();
    return {};
  }
  // Writes `buf` once it holds more than one buffer's worth.
  Status write_when_full(std::string& buf) {
    if (buf.size() <= kWriteBufferSize) return {};
    return write(buf);
  }

  // The text is complete: make it durable and put it in place of the target.
  Status commit() {
    if (in_place_) {
      done_ = true;
      return close_fd(fd_.release());
    }
    TOVIK_TRY(data_sync(fd_.get()));
    TOVIK_TRY(close_fd(fd_.release()));
    TOVIK_TRY(rename_path(tmp_path_, path_));
    done_ = true;
    return {};
  }

 private:
  ExportFile() = default;

  // Writes straight into the named file (truncated), as a plain open for writing would.
  static DbResult<ExportFile> create_in_place(const std::string& path) {
    TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666));
    // Only the open must not wait; the writes wait for a slow reader like any write.
    TOVIK_TRY(set_blocking(fd.get()));
    ExportFile f;
    f.path_ = path;
    f.fd_ = std::move(fd);
    f.in_place_ = true;
    return f;
  }

  void discard() {
    if (done_) return;
    done_ = true;
    fd_ = UniqueFd();
    if (!tmp_path_.empty()) (void)remove_file(tmp_path_);
    if (created_target_) (void)remove_file(path_);
  }

  std::string path_;
  std::string tmp_path_;
  UniqueFd fd_;
  bool created_target_ = false;
  bool in_place_ = false;  // no temporary file: what was written stays
  bool done_ = false;
};

void write_prop_value(json::Writer& w, const ExportedPropValue& v) {
  w.begin_object();
  w.key("type");
  w.string(v.type);
  w.key("value");
  w.value(v.value);
  w.end_object();
}

void write_props(json::Writer& w, const ExportedProps& props) {
  w.begin_object();
  for (const auto& [name, value] : props) {
    w.key(name);
    write_prop_value(w, value);
  }
  w.end_object();
}

void write_names(json::Writer& w, const ExportedNames& names) {
  w.begin_object();
  for (const auto& [id, name] : names) {
    w.key(std::to_string(id));
    w.string(name);
  }
  w.end_object();
}

void write_optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// Writes the document into `buf`; `drain()` may hand full pieces of it on between records.
template <class Drain>
Status write_document(const ExportedDatabase& doc, bool pretty, std::string& buf, Drain&& drain) {
  json::Writer w(buf, pretty);
  w.begin_object();
  w.key("version");
  w.uint(doc.version);
  w.key("exported_at");
  w.string(doc.exported_at);
  w.key("schema");
  w.begin_object();
  w.key("labels");
  write_names(w, doc.schema.labels);
  w.key("etypes");
  write_names(w, doc.schema.etypes);
  w.key("prop_keys");
  write_names(w, doc.schema.prop_keys);
  w.end_object();
  w.key("nodes");
  w.begin_array();
  for (const ExportedNode& n : doc.nodes) {
    w.begin_object();
    w.key("id");
    w.uint(n.id);
    w.key("key");
    write_optional_string(w, n.key);
    w.key("props");
    write_props(w, n.props);
    w.end_object();
    TOVIK_TRY(drain());
  }
  w.end_array();
  w.key("edges");
  w.begin_array();
  for (const ExportedEdge& e : doc.edges) {
    w.begin_object();
    w.key("src");
    w.uint(e.src);
    w.key("dst");
    w.uint(e.dst);
    w.key("etype");
    w.uint(e.etype);
    w.key("etype_name");
    write_optional_string(w, e.etype_name);
    w.key("props");
    write_props(w, e.props);
    w.end_object();
    TOVIK_TRY(drain());
  }
  w.end_array();
  w.key("stats");
  w.begin_object();
  w.key("node_count");
  w.uint(doc.stats.node_count);
  w.key("edge_count");
  w.uint(doc.stats.edge_count);
  w.end_object();
  w.end_object();
  return {};
}

ExportResult result_of(const ExportedDatabase& doc) {
  return ExportResult{static_cast<int64_t>(doc.stats.node_count), static_cast<int64_t>(doc.stats.edge_count)};
}

// ---- JSON Lines values: every object's members sorted by name ----

json::Value optional_string_value(const std::optional<std::string>& s) {
  return s ? json::Value::string(*s) : json::Value::null();
}

json::Value props_value(const ExportedProps& props) {
  std::vector<std::pair<std::string, json::Value>> members;
  members.reserve(props.size());
  for (const auto& [name, v] : props) {  // the map is sorted by name
    members.emplace_back(name, json::Value::object({{"type", json::Value::string(v.type)}, {"value", v.value}}));
  }
  return json::Value::object(std::move(members));
}

// Ids as member names sort by their decimal text: 1, 10, 2.
json::Value names_value(const ExportedNames& names) {
  std::map<std::string, std::string> sorted;
  for (const auto& [id, name] : names) sorted.emplace(std::to_string(id), name);
  std::vector<std::pair<std::string, json::Value>> members;
  members.reserve(sorted.size());
  for (auto& [key, name] : sorted) members.emplace_back(key, json::Value::string(name));
  return json::Value::object(std::move(members));
}

json::Value u64_value(uint64_t v) { return json::Value::number(json::Number::from_unsigned(v)); }

}  // namespace

std::string export_document_text(const ExportedDatabase& doc, bool pretty) {
  std::string out;
  (void)write_document(doc, pretty, out, []() -> Status { return {}; });
  return out;
}

std::string write_jsonl_line(std::string_view type, const json::Value& data) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(type);
  w.key("data");
  w.value(data);
  w.end_object();
  return out;
}

DbResult<ExportResult> write_export_json(const ExportedDatabase& doc, const std::string& path, bool pretty) {
  TOVIK_ASSIGN_OR_RETURN(ExportFile file, ExportFile::create(path));
  std::string buf;
  buf.reserve(2 * kWriteBufferSize);
  // A write that fails while the text is still being produced is a failure of the serialisation
  // (the system's text as a Serialization error); only the write of the last buffer's worth is a
  // failure of the final flush (Io). A document of more than one buffer never ends in a lone flush.
  auto produced = [](Status st) -> Status {
    if (st) return st;
    return db_err(DbError::serialization(st.error().text()));
  };
  TOVIK_TRY(write_document(doc, pretty, buf, [&]() -> Status { return produced(file.write_when_full(buf)); }));
  const bool over_one_buffer = buf.size() > kWriteBufferSize;
  Status last = file.write(buf);
  TOVIK_TRY(over_one_buffer ? produced(std::move(last)) : std::move(last));
  TOVIK_TRY(file.commit());
  return result_of(doc);
}

DbResult<ExportResult> write_export_jsonl(const ExportedDatabase& doc, const std::string& path) {
  TOVIK_ASSIGN_OR_RETURN(ExportFile file, ExportFile::create(path));
  std::string buf;
  buf.reserve(2 * kWriteBufferSize);
  auto line = [&](std::string_view type, const json::Value& data) -> Status {
    buf += write_jsonl_line(type, data);
    buf.push_back('\n');
    return file.write_when_full(buf);
  };
  TOVIK_TRY(line("header", json::Value::object({{"exportedAt", json::Value::string(doc.exported_at)},
                                                {"version", u64_value(doc.version)}})));
  TOVIK_TRY(line("schema", json::Value::object({{"etypes", names_value(doc.schema.etypes)},
                                                {"labels", names_value(doc.schema.labels)},
                                                {"prop_keys", names_value(doc.schema.prop_keys)}})));
  for (const ExportedNode& n : doc.nodes) {
    TOVIK_TRY(line("node", json::Value::object({{"id", u64_value(n.id)},
                                                {"key", optional_string_value(n.key)},
                                                {"props", props_value(n.props)}})));
  }
  for (const ExportedEdge& e : doc.edges) {
    TOVIK_TRY(line("edge", json::Value::object({{"dst", u64_value(e.dst)},
                                                {"etype", u64_value(e.etype)},
                                                {"etype_name", optional_string_value(e.etype_name)},
                                                {"props", props_value(e.props)},
                                                {"src", u64_value(e.src)}})));
  }
  TOVIK_TRY(file.write(buf));
  TOVIK_TRY(file.commit());
  return result_of(doc);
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

// A hash of each block of `block` bytes of a text taken in sequence from its start, the last
// block as long as what is left of it.
class BlockHasher {
 public:
  BlockHasher(size_t block, std::vector<uint64_t>& hashes) : block_(block), hashes_(hashes), state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(state_.get());
  }
  void take(const char* p, size_t n) {
    while (n != 0) {
      const size_t part = std::min(n, block_ - in_block_);
      XXH3_64bits_update(state_.get(), p, part);
      in_block_ += part;
      size_ += part;
      p += part;
      n -= part;
      if (in_block_ == block_) close_block();
    }
  }
  // The text has ended.
  void end() {
    if (in_block_ != 0) close_block();
  }
  uint64_t size() const { return size_; }

 private:
  struct FreeState {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  void close_block() {
    hashes_.push_back(XXH3_64bits_digest(state_.get()));
    XXH3_64bits_reset(state_.get());
    in_block_ = 0;
  }

  size_t block_;
  std::vector<uint64_t>& hashes_;
  std::unique_ptr<XXH3_state_t, FreeState> state_;
  size_t in_block_ = 0;
  uint64_t size_ = 0;
};

// A regular file read in sequence from an offset; what it reads goes to `hasher` too, when given
// (which then must have seen everything before the offset).
class FileSource : public json::Source {
 public:
  FileSource(int fd, uint64_t offset, BlockHasher* hasher = nullptr) : fd_(fd), offset_(offset), hasher_(hasher) {}
  json::JsonResult<size_t> read(char* into, size_t capacity) override {
    size_t got = 0;
    if (Status st = pread_full(fd_, into, capacity, offset_, &got); !st) return make_err(json::JsonError{st.error().text()});
    offset_ += got;
    if (hasher_ != nullptr) hasher_->take(into, got);
    return got;
  }

 private:
  int fd_;
  uint64_t offset_;
  BlockHasher* hasher_;
};

DbError changed_file_error(const std::string& path) {
  return DbError::io_text(path + " changed while it was being imported");
}

// A regular file read again, from an offset, a whole block at a time: no byte of a block is handed
// on before the block's hash and length are found equal to what the check read there. A file
// grown, cut short or rewritten ends the reading with the changed-file error in `failed`.
class CheckedFileSource : public json::Source {
 public:
  CheckedFileSource(int fd, uint64_t offset, size_t block, const std::vector<uint64_t>& hashes, uint64_t size,
                    const std::string& path, std::optional<DbError>& failed)
      : fd_(fd), offset_(offset), block_(block), hashes_(hashes), size_(size), path_(path), failed_(failed),
        buf_(block) {}
  json::JsonResult<size_t> read(char* into, size_t capacity) override {
    const uint64_t index = offset_ / block_;
    if (!loaded_ || index != index_) TOVIK_TRY(load(index));
    const uint64_t start = index * block_;
    if (offset_ >= start + held_) return size_t{0};  // the end of the text
    const size_t at = static_cast<size_t>(offset_ - start);
    const size_t n = std::min(capacity, held_ - at);
    std::memcpy(into, buf_.data() + at, n);
    offset_ += n;
    return n;
  }

 private:
  json::JsonStatus load(uint64_t index) {
    size_t got = 0;
    if (Status st = pread_full(fd_, buf_.data(), block_, index * block_, &got); !st) {
      return make_err(json::JsonError{st.error().text()});
    }
    const uint64_t start = index * block_;
    const uint64_t expected = start < size_ ? std::min<uint64_t>(block_, size_ - start) : 0;
    if (got != expected || (got != 0 && XXH3_64bits(buf_.data(), got) != hashes_[static_cast<size_t>(index)])) {
      failed_ = changed_file_error(path_);
      return make_err(json::JsonError{"changed"});
    }
    loaded_ = true;
    index_ = index;
    held_ = got;
    return {};
  }

  int fd_;
  uint64_t offset_;
  size_t block_;
  const std::vector<uint64_t>& hashes_;
  uint64_t size_;
  const std::string& path_;
  std::optional<DbError>& failed_;
  std::vector<char> buf_;
  bool loaded_ = false;
  uint64_t index_ = 0;
  size_t held_ = 0;
};

// A pipe, opened without blocking: waits for the writer and for each piece of text in slices of
// kPipeCheckMs, asking `pacing` between them whether to go on, and asks it as often while the text
// keeps coming. What it reads is copied into `copy` (when given) without the whitespace outside
// strings: that copy reads as the same document, and whitespace, however much of it, is never kept.
class PipeSource : public json::Source {
 public:
  PipeSource(int fd, PipePacing& pacing, std::string* copy) : fd_(fd), pacing_(pacing), copy_(copy) {}
  json::JsonResult<size_t> read(char* into, size_t capacity) override {
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_check_ >= std::chrono::milliseconds(kPipeCheckMs)) {
        last_check_ = now;
        if (Status st = pacing_.check(); !st) return make_err(json::JsonError{st.error().text()});
      }
      // Nothing is read before the pipe reports something: a pipe that no writer has opened yet
      // reads as ended, and reports nothing until one comes.
      auto ready = wait_readable(fd_, kPipeCheckMs);
      if (!ready) return make_err(json::JsonError{ready.error().text()});
      if (!*ready) continue;
      auto got = read_available(fd_, into, capacity);
      if (!got) return make_err(json::JsonError{got.error().text()});
      if (!*got) continue;  // woken, yet nothing to read after all
      keep(into, **got);
      return **got;
    }
  }

 private:
  void keep(const char* p, size_t n) {
    if (copy_ == nullptr) return;
    for (size_t i = 0; i < n; ++i) {
      const char c = p[i];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        continue;
      } else if (c == '"') {
        in_string_ = true;
      }
      copy_->push_back(c);
    }
  }

  int fd_;
  PipePacing& pacing_;
  std::string* copy_;
  std::chrono::steady_clock::time_point last_check_{};
  bool in_string_ = false;
  bool escaped_ = false;
};

// The import reads a regular file and a FIFO or pipe. Anything else is refused before a byte is
// read: a directory has no text, and a device or a socket may never end (/dev/zero would be read
// until memory runs out). A missing file is left to the open to report.
Status check_import_source(const PathInfo& info) {
  const char* what = nullptr;
  switch (info.kind) {
    case PathInfo::Kind::Directory: return db_err(DbError::io_errno(EISDIR));
    case PathInfo::Kind::Other:
      switch (info.special) {
        case PathInfo::Special::Fifo: return {};
        case PathInfo::Special::CharDevice: what = "a character device"; break;
        case PathInfo::Special::BlockDevice: what = "a block device"; break;
        case PathInfo::Special::Socket: what = "a socket"; break;
        case PathInfo::Special::None: what = "a special file"; break;
      }
      return db_err(DbError::io_text(std::string("cannot import from ") + what +
                                     ": only regular files and pipes are read"));
    default: return {};
  }
}

// Opens the document's file for reading without waiting (a FIFO's open would wait for a writer);
// `opened` tells what was opened, before a byte of it is read.
DbResult<UniqueFd> open_source(const std::string& path, PathInfo& opened) {
  TOVIK_TRY(check_path_text(path));
  TOVIK_ASSIGN_OR_RETURN(PathInfo named, path_info(path, true));
  TOVIK_TRY(check_import_source(named));
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY | O_NONBLOCK));
  // Asked again of what was opened: the name may have been pointed elsewhere meanwhile.
  TOVIK_ASSIGN_OR_RETURN(opened, descriptor_info(fd.get()));
  TOVIK_TRY(check_import_source(opened));
  return fd;
}

// `pacing.let_go()` now, `take_back()` when this goes.
class PacingScope {
 public:
  explicit PacingScope(PipePacing& pacing) : pacing_(pacing) { pacing_.let_go(); }
  ~PacingScope() { pacing_.take_back(); }
  PacingScope(const PacingScope&) = delete;
  PacingScope& operator=(const PacingScope&) = delete;

 private:
  PipePacing& pacing_;
};

// Runs `read(decoder)` over the document at `path`: a regular file streamed (and, when `hasher` is
// given, hashed to its end), a pipe streamed under `pacing` with its text copied into `copy` (when
// given).
template <class T, class Read>
DbResult<T> read_source(const std::string& path, PipePacing* pacing, UniqueFd& fd, PathInfo& opened,
                        std::string* copy, BlockHasher* hasher, Read&& read) {
  TOVIK_ASSIGN_OR_RETURN(fd, open_source(path, opened));
  auto run = [&](json::Source& source) -> DbResult<T> {
    json::Decoder d(source, kImportMaxDepth);
    auto r = read(d);
    if (!r) return db_err(json_error_to_db_error(r.error()));
    return std::move(*r);
  };
  if (opened.kind == PathInfo::Kind::File) {
    FileSource source(fd.get(), 0, hasher);
    DbResult<T> r = run(source);
    if (r && hasher != nullptr) {
      // The reader stops at the end of the document's trailing whitespace, which is the end of the
      // file; whatever it did not ask for is hashed too, so the blocks cover the whole file.
      char rest[4096];
      while (true) {
        auto got = source.read(rest, sizeof rest);
        if (!got) return db_err(json_error_to_db_error(got.error()));
        if (*got == 0) break;
      }
      hasher->end();
    }
    return r;
  }
  PipePacing no_pacing;
  PipePacing& p = pacing ? *pacing : no_pacing;
  PacingScope scope(p);
  PipeSource source(fd.get(), p, copy);
  return run(source);
}

}  // namespace

json::JsonResult<ExportedDatabase> parse_export_document(std::string_view text) {
  json::Decoder d(text, kImportMaxDepth);
  return read_whole_document(d);
}

DbError json_error_to_db_error(const json::JsonError& e) { return DbError::serialization(e.display()); }

DbResult<ExportedDatabase> read_export_json(const std::string& path, PipePacing* pacing) {
  UniqueFd fd;
  PathInfo opened;
  return read_source<ExportedDatabase>(path, pacing, fd, opened, nullptr, nullptr,
                                       [](json::Decoder& d) { return read_whole_document(d); });
}

DbResult<CheckedDocument> check_export_document(const std::string& path, PipePacing* pacing, DocumentReading how) {
  CheckedDocument doc;
  doc.how_ = how;
  doc.path_ = path;
  if (how.check_block != 0) doc.block_ = how.check_block;
  BlockHasher hasher(doc.block_, doc.block_hashes_);
  TOVIK_ASSIGN_OR_RETURN(
      doc.outline_, read_source<DocumentOutline>(path, pacing, doc.file_, doc.opened_, &doc.text_, &hasher,
                                            [&](json::Decoder& d) { return outline_document(d, how); }));
  doc.checked_size_ = hasher.size();
  if (doc.opened_.kind != PathInfo::Kind::File) {
    // Positions in the copy, which lacks the whitespace: outlined again, in memory.
    doc.file_ = UniqueFd();
    doc.how_.piece = 0;
    json::Decoder d(doc.text_, kImportMaxDepth);
    auto again = outline_document(d, how);
    if (!again) return db_err(json_error_to_db_error(again.error()));
    doc.outline_ = std::move(*again);
  } else {
    doc.text_.clear();
  }
  return doc;
}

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

Status CheckedDocument::unchanged() const {
  if (!file_.valid()) return {};
  TOVIK_ASSIGN_OR_RETURN(PathInfo now, descriptor_info(file_.get()));
  if (now.dev != opened_.dev || now.ino != opened_.ino || now.size != opened_.size || now.size != checked_size_ ||
      now.mtime_ns != opened_.mtime_ns || now.ctime_ns != opened_.ctime_ns) {
    return db_err(changed_file_error(path_));
  }
  return {};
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
