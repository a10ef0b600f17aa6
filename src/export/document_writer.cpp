#include "export/document.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "util/pacing.h"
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

// ---- Writing --------------------------------------------------------------------------------

namespace {

// Text is gathered in memory and handed to the file in pieces of about this size.
constexpr size_t kWriteBufferSize = 8192;

// The output file of one export. The text goes to a temporary file in the target's directory,
// which is synced and renamed over the target by `commit`; dropped without a commit, the
// temporary file is removed, so the target keeps its earlier content. The target itself is
// opened for writing first (created when missing), so a path that could not be written directly
// (a missing directory, a directory, no permission) fails exactly as a direct write would, and
// before anything else happens.
//
// A symbolic link to a regular file is replaced at the file it names, so the link stays. Any
// other name that is not a plain regular file (a device such as /dev/null, a FIFO, a dangling
// link) is written in place, truncated first: renaming over it would replace the device or the
// link. Such a file may make the export wait for another process: a FIFO for its reader to open
// it, a pipe or a device for room. Those waits never block in the system; they are paced
// (util/pacing.h), so a failed check of the pacing ends the export with its error.
class ExportFile {
 public:
  static DbResult<ExportFile> create(const std::string& given, WaitPacing& pacing) {
    TOVIK_TRY(check_path_text(given));
    for (;;) {
      std::string path = given;
      TOVIK_ASSIGN_OR_RETURN(PathInfo own, path_info(given, false));
      if (own.kind == PathInfo::Kind::Symlink || own.kind == PathInfo::Kind::Other) {
        TOVIK_ASSIGN_OR_RETURN(PathInfo target, path_info(given, true));
        if (target.kind != PathInfo::Kind::File) {
          TOVIK_ASSIGN_OR_RETURN(std::optional<ExportFile> in_place, create_in_place(given, pacing));
          if (in_place) return std::move(*in_place);
          continue;  // the FIFO waited for is no longer what the name leads to: looked at again
        }
        TOVIK_ASSIGN_OR_RETURN(path, resolve_path(given));
      }
      return create_beside(std::move(path));
    }
  }

  ExportFile(ExportFile&& o) noexcept
      : path_(std::move(o.path_)), tmp_path_(std::move(o.tmp_path_)), fd_(std::move(o.fd_)), pacing_(o.pacing_),
        created_target_(o.created_target_), in_place_(o.in_place_), done_(o.done_) {
    o.done_ = true;
  }
  ExportFile& operator=(ExportFile&&) = delete;
  ~ExportFile() { discard(); }

  // Writes and clears `buf`. Writes go to the descriptor's position, not to offsets: a device
  // or a FIFO written in place has none.
  Status write(std::string& buf) {
    if (buf.empty()) return {};
    if (in_place_) {
      TOVIK_TRY(write_in_place(buf.data(), buf.size()));
    } else {
      TOVIK_TRY(write_full(fd_.get(), buf.data(), buf.size()));
    }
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

  // The temporary file beside the regular file `path` (made when missing).
  static DbResult<ExportFile> create_beside(std::string path) {
    TOVIK_ASSIGN_OR_RETURN(PathInfo before, path_info(path, true));
    {
      TOVIK_ASSIGN_OR_RETURN(UniqueFd probe, open_file(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0666));
    }
    ExportFile f;
    f.path_ = std::move(path);
    f.created_target_ = before.kind == PathInfo::Kind::Missing;
    auto tmp = sibling_temp_name(f.path_, "export");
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

  // Writes straight into the named file (truncated), as a plain open for writing would; that
  // open would wait for a FIFO's reader, and so does this one, paced. Once a reader came, none
  // when the name no longer leads to a FIFO (removed and made again as something else).
  static DbResult<std::optional<ExportFile>> create_in_place(const std::string& path, WaitPacing& pacing) {
    constexpr int kFlags = O_WRONLY | O_NONBLOCK;
    auto opened = open_file(path, kFlags | O_CREAT | O_TRUNC, 0666);
    // ENXIO is also what a socket or a device without its driver gives: only a FIFO is waited for.
    if (!opened && opened.error().os_error() == ENXIO) {
      TOVIK_ASSIGN_OR_RETURN(PathInfo named, path_info(path, true));
      if (named.kind != PathInfo::Kind::Other || named.special != PathInfo::Special::Fifo) {
        return db_err(std::move(opened).error());
      }
      UniqueFd reached;
      TOVIK_TRY(wait_paced(pacing, [&]() -> DbResult<bool> {
        auto again = open_file(path, kFlags);
        if (again) {
          reached = std::move(again).value();
          return true;
        }
        if (again.error().os_error() == ENXIO) return false;
        return db_err(std::move(again).error());
      }));
      TOVIK_ASSIGN_OR_RETURN(PathInfo got, descriptor_info(reached.get()));
      if (got.kind != PathInfo::Kind::Other || got.special != PathInfo::Special::Fifo) {
        return std::optional<ExportFile>();
      }
      opened = std::move(reached);
    }
    if (!opened) return db_err(std::move(opened).error());
    std::optional<ExportFile> f(ExportFile{});
    f->path_ = path;
    f->fd_ = std::move(opened).value();
    f->pacing_ = &pacing;
    f->in_place_ = true;
    return f;
  }

  // The descriptor stays without blocking: what the file has no room for yet is waited for,
  // paced, however long its reader takes.
  Status write_in_place(const char* p, size_t n) {
    while (n > 0) {
      TOVIK_ASSIGN_OR_RETURN(const std::optional<size_t> wrote, write_available(fd_.get(), p, n));
      if (!wrote) {
        TOVIK_TRY(wait_for_room());
        continue;
      }
      p += *wrote;
      n -= *wrote;
    }
    return {};
  }

  Status wait_for_room() {
    PacingScope scope(*pacing_);
    for (;;) {
      TOVIK_ASSIGN_OR_RETURN(const bool ready, wait_writable(fd_.get(), kWaitCheckMs));
      if (ready) return {};
      // kWaitCheckMs went by, or a signal came.
      TOVIK_TRY(pacing_->check());
    }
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
  WaitPacing* pacing_ = nullptr;  // of a file written in place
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

DbResult<ExportResult> write_export_json(const ExportedDatabase& doc, const std::string& path, bool pretty,
                                         WaitPacing* pacing) {
  WaitPacing unpaced;
  TOVIK_ASSIGN_OR_RETURN(ExportFile file, ExportFile::create(path, pacing ? *pacing : unpaced));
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

DbResult<ExportResult> write_export_jsonl(const ExportedDatabase& doc, const std::string& path, WaitPacing* pacing) {
  WaitPacing unpaced;
  TOVIK_ASSIGN_OR_RETURN(ExportFile file, ExportFile::create(path, pacing ? *pacing : unpaced));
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

}  // namespace tovik
