// Shared helpers of the single-file engine tests: temporary directories, opening, raw file access,
// embedding a hand-built snapshot, and a whole-state dump for before/after comparisons.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/single_file/db.h"
#include "engine/single_file/header.h"
#include "storage/snapshot/writer.h"
#include "temp_dir.h"
#include "util/platform.h"

namespace tovik::testing {

inline SingleFileOpenOptions options(SyncMode mode = SyncMode::Full) {
  SingleFileOpenOptions o;
  o.sync_mode = mode;
  return o;
}

// A failed open is recorded as a non-fatal failure and comes back as null, so the calling test
// goes on running and must check the pointer before it uses it.
inline std::unique_ptr<SingleFileDb> open_ok(const std::string& path, const SingleFileOpenOptions& o = options()) {
  auto r = SingleFileDb::open(path, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return nullptr;
  return std::move(r).value();
}

// An open that succeeds yields "<opened>" and its database is destroyed on return, but a file it
// created stays on disk.
inline std::string open_error(const std::string& path, const SingleFileOpenOptions& o = options()) {
  auto r = SingleFileDb::open(path, o);
  if (r.ok()) return "<opened>";
  return r.error().message();
}

template <class R>
std::string err_text(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// A file that cannot be opened reads as an empty vector, with no test failure recorded.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Truncation makes the file exactly as long as `bytes`, so writing a shorter vector also cuts
  // the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t file_size_of(const std::string& path) { return std::filesystem::file_size(path); }

inline DbHeader read_header(const std::string& path) {
  auto bytes = read_file(path);
  // Pads a short file with zeros in memory, because the parse below views 4096 bytes whatever the
  // file's length or page size.
  bytes.resize(std::max<size_t>(bytes.size(), 4096));
  auto h = DbHeader::parse(Bytes(bytes.data(), 4096));
  EXPECT_TRUE(h.ok());
  return h.ok() ? h.value() : DbHeader{};
}

inline void write_header(const std::string& path, const DbHeader& h) {
  auto bytes = read_file(path);
  auto page = h.serialize();
  // Overwrites only the front of the old contents, so the file must already be at least as long as
  // the serialized header.
  std::copy(page.begin(), page.end(), bytes.begin());
  write_file(path, bytes);
}

// Places a snapshot built from `input` right after the WAL area of the (closed) database file and
// makes the header name it, as a checkpoint would.
// Places snapshot bytes (built, maybe then damaged) in the file as a checkpoint would.
inline void embed_snapshot_bytes(const std::string& path, const std::vector<uint8_t>& snapshot) {
  const std::vector<uint8_t>* built = &snapshot;
  DbHeader h = read_header(path);
  // The first page after the log: a log that starts at page 1 and has 256 pages puts the snapshot
  // at page 257.
  const uint64_t start = h.wal_start_page + h.wal_page_count;
  // Rounds up to whole pages: 5000 bytes with 4096-byte pages give (5000 + 4095) / 4096 = 2.
  const uint64_t pages = (built->size() + h.page_size - 1) / h.page_size;
  auto bytes = read_file(path);
  // The maximum keeps a longer file from shrinking; bytes added here are zero and pad the
  // snapshot's last page.
  bytes.resize(std::max<uint64_t>(bytes.size(), (start + pages) * h.page_size), 0);
  std::copy(built->begin(), built->end(), bytes.begin() + static_cast<std::ptrdiff_t>(start * h.page_size));
  h.snapshot_start_page = start;
  h.snapshot_page_count = pages;
  h.total_pages = start + pages;
  h.snapshot_gen += 1;
  // Serialized only after every field above is set, then written together with the snapshot in one
  // rewrite of the file.
  auto page = h.serialize();
  std::copy(page.begin(), page.end(), bytes.begin());
  write_file(path, bytes);
}

inline void embed_snapshot(const std::string& path, const SnapshotBuildInput& input) {
  auto built = build_snapshot_to_memory(input);
  // The assertion leaves only this function, before the file is touched; the calling test carries
  // on unless it checks for the failure.
  ASSERT_TRUE(built.ok()) << built.error().message();
  embed_snapshot_bytes(path, *built);
}

inline SnapshotBuildNode snap_node(NodeId id, std::optional<std::string> key = std::nullopt, PropMap props = {},
                                   std::vector<LabelId> labels = {}) {
  SnapshotBuildNode n;
  n.id = id;
  n.key = std::move(key);
  n.props = std::move(props);
  n.labels = std::move(labels);
  return n;
}

inline SnapshotBuildEdge snap_edge(NodeId src, ETypeId etype, NodeId dst, PropMap props = {}) {
  SnapshotBuildEdge e;
  e.src = src;
  e.etype = etype;
  e.dst = dst;
  e.props = std::move(props);
  return e;
}

inline std::string prop_text(const PropValue& v) {
  std::ostringstream o;
  switch (v.kind()) {
    case PropValue::Kind::Null: o << "null"; break;
    case PropValue::Kind::Bool: o << (v.as_bool() ? "true" : "false"); break;
    case PropValue::Kind::Int: o << v.as_int(); break;
    case PropValue::Kind::Float: o << v.as_float(); break;
    // The quotes keep the string "1" apart from the integer 1 in a dump.
    case PropValue::Kind::String: o << '"' << v.as_string() << '"'; break;
    case PropValue::Kind::Vector:
      // Each element is followed by a comma, so {1, 2} prints as [1,2,]. The differential test's
      // pattern relies on the brackets to strip these values.
      o << '[';
      for (float f : v.as_vector()) o << f << ',';
      o << ']';
      break;
  }
  return o.str();
}

// Everything a reader can see, as text: two equal dumps mean two equal databases. `Db` is either
// engine: their views read alike. `sort_neighbours` lists each node's edges in (type, node) order,
// for an engine whose lists follow the snapshot's edges with the delta's.
template <class Db>
std::string dump(const Db& db, std::vector<PropKeyId> vector_keys = {}, bool sort_neighbours = false) {
  std::ostringstream o;
  auto view = db.read();
  // Nodes stay in the order the view lists them, so a changed order makes two dumps differ.
  for (NodeId id : view.list_nodes()) {
    o << "node " << id << " key=" << view.get_node_key(id).value_or("-") << " labels=";
    for (LabelId l : view.get_node_labels(id)) o << l << ',';
    if (auto props = view.get_node_props(id)) {
      for (const auto& [k, v] : *props) o << " p" << k << '=' << prop_text(v);
    }
    for (PropKeyId k : vector_keys) {
      // The v prefix separates a vector read through its own call from one listed as a property
      // under p.
      if (auto v = view.get_node_vector(id, k)) o << " v" << k << '=' << prop_text(PropValue::vector(*v));
    }
    auto out = view.get_out_edges(id);
    auto in = view.get_in_edges(id);
    if (sort_neighbours) {
      std::sort(out.begin(), out.end());
      std::sort(in.begin(), in.end());
    }
    o << " out=";
    for (auto [t, n] : out) o << t << ':' << n << ',';
    o << " in=";
    for (auto [t, n] : in) o << t << ':' << n << ',';
    o << '\n';
  }
  auto edges = view.list_edges();
  // Sorting by source, type and target makes the edge section independent of listing order: (1, 2,
  // 3) comes before (2, 1, 1).
  std::sort(edges.begin(), edges.end(), [](const EdgeTriple& a, const EdgeTriple& b) {
    return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
  });
  for (const EdgeTriple& e : edges) {
    o << "edge " << e.src << ' ' << e.etype << ' ' << e.dst;
    if (auto props = view.get_edge_props(e.src, e.etype, e.dst)) {
      for (const auto& [k, v] : *props) o << " p" << k << '=' << prop_text(v);
    }
    o << '\n';
  }
  // The view's own counts are printed as well, so a wrong count shows even when the listings
  // agree.
  o << "count_nodes=" << view.count_nodes() << " count_edges=" << view.count_edges() << '\n';
  return o.str();
}

}  // namespace tovik::testing
