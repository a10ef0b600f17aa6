// Shared fixtures of the snapshot tests: graphs to write, in-memory mappings, and helpers that
// patch a written snapshot (and re-seal its checksum) to seed corruption.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/common/fold.h"
#include "snapshot_exercise.h"
#include "storage/snapshot/format.h"
#include "storage/snapshot/reader.h"
#include "storage/snapshot/writer.h"
#include "util/platform.h"

namespace tovik::testing {

inline std::shared_ptr<const MappedFile> mem_map(std::vector<uint8_t> bytes) {
  return MappedFile::from_bytes(std::move(bytes));
}

inline SnapshotData::Ptr parse_ok(const std::vector<uint8_t>& bytes) {
  auto r = SnapshotData::parse(mem_map(bytes));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : nullptr;
}

inline std::vector<uint8_t> build_ok(const SnapshotBuildInput& input) {
  auto r = build_snapshot_to_memory(input);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::vector<uint8_t>{};
}

// A snapshot's bytes without their creation time and the checksum that covers it, so that two
// builds of one graph compare equal.
inline std::vector<uint8_t> without_clock(std::vector<uint8_t> bytes) {
  const SnapshotData::Ptr parsed = parse_ok(bytes);
  if (!parsed) return {};
  SnapshotHeader h = parsed->header();
  h.created_ns = 0;
  encode_snapshot_header(h, bytes.data());
  bytes.resize(bytes.size() - 4);
  return bytes;
}

// The snapshot a fold of `db` (a single file's checkpoint, a directory's optimise) would write
// now, without its creation time; nothing is written.
template <class Db>
std::vector<uint8_t> fold_image(const Db& db) {
  CollectedGraph graph;
  if constexpr (requires { db.collect_checkpoint_data(); }) {
    graph = db.collect_checkpoint_data();
  } else {
    graph = db.collect_optimize_data();
  }
  auto input = to_build_input(std::move(graph), std::nullopt, 1);
  EXPECT_TRUE(input.ok());
  if (!input.ok()) return {};
  auto bytes = build_snapshot_to_memory(std::move(*input));
  EXPECT_TRUE(bytes.ok());
  if (!bytes.ok()) return {};
  return without_clock(std::move(*bytes));
}

inline uint32_t table_count(const std::vector<uint8_t>& b) {
  return snapshot_section_count(load_u32_le(b.data() + kHeaderVersion));
}

inline SectionEntry entry_of(const std::vector<uint8_t>& b, SectionId id) {
  return decode_section_entry(b.data() + SNAPSHOT_HEADER_SIZE + kSnapshotSectionEntrySize * id);
}

inline void set_entry(std::vector<uint8_t>& b, SectionId id, const SectionEntry& e) {
  encode_section_entry(e, b.data() + SNAPSHOT_HEADER_SIZE + kSnapshotSectionEntrySize * id);
}

inline void reseal(std::vector<uint8_t>& b) { reseal_checksum(b); }

// Overwrites the u32 (or u64) element `i` of a stored section in place.
inline void patch_u32(std::vector<uint8_t>& b, SectionId id, uint64_t i, uint32_t v) {
  const SectionEntry e = entry_of(b, id);
  ASSERT_LE(4 * i + 4, e.length);
  store_u32_le(b.data() + e.offset + 4 * i, v);
}
inline void patch_u64(std::vector<uint8_t>& b, SectionId id, uint64_t i, uint64_t v) {
  const SectionEntry e = entry_of(b, id);
  ASSERT_LE(8 * i + 8, e.length);
  store_u64_le(b.data() + e.offset + 8 * i, v);
}
inline void set_length(std::vector<uint8_t>& b, SectionId id, uint64_t length) {
  SectionEntry e = entry_of(b, id);
  e.length = length;
  set_entry(b, id, e);
}

// The graph of the writer's worked example: ids 10 and 20, one edge, three dictionaries.
inline SnapshotBuildInput worked_example_input() {
  SnapshotBuildInput in;
  SnapshotBuildNode n20;
  n20.id = 20;
  n20.key = "k";
  n20.labels = {2};
  SnapshotBuildNode n10;
  n10.id = 10;
  n10.props = {{1, PropValue::string("k")}, {2, PropValue::integer(5)}};
  in.nodes = {n20, n10};
  SnapshotBuildEdge e;
  e.src = 10;
  e.dst = 20;
  e.etype = 1;
  e.props = {{1, PropValue::string("m")}};
  in.edges = {e};
  in.label_names = {{1, "A"}, {2, "B"}};
  in.etype_names = {{1, "C"}};
  in.propkey_names = {{1, "D"}, {2, "E"}};
  return in;
}

// A small graph touching every section: every value kind, vectors on a node and an edge, a
// duplicate edge, labels, keys (one empty), and a dictionary with a gap.
inline SnapshotBuildInput rich_small_input() {
  SnapshotBuildInput in = worked_example_input();
  SnapshotBuildNode n5;
  n5.id = 5;
  n5.key = "";
  n5.labels = {3, 1, 3};
  n5.props = {{1, PropValue::vector({1.5f, -2.0f})},
              {2, PropValue::boolean(true)},
              {3, PropValue::floating(-0.25)},
              {4, PropValue::null()},
              {5, PropValue::vector({})},
              {6, PropValue::string("")}};
  in.nodes.push_back(n5);
  SnapshotBuildEdge e;
  e.src = 5;
  e.dst = 10;
  e.etype = 2;
  e.props = {{2, PropValue::vector({3.0f})}};
  in.edges.push_back(e);
  e.props = {};
  in.edges.push_back(e);  // duplicate
  e.src = 20;
  e.dst = 5;
  e.etype = 1;
  in.edges.push_back(e);
  in.label_names[4] = "L4";  // ids 1, 2, 4: count 3, id 3 nameless, 4 not written
  return in;
}

// A generated graph: `nodes` nodes with sparse ids, keys (some repeated), labels, every property
// kind, vectors, and `edges` random edges (with repeats) carrying some properties.
inline SnapshotBuildInput generated_input(uint32_t nodes, uint32_t edges, uint32_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&rng](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  SnapshotBuildInput in;
  in.generation = seed;
  for (uint32_t i = 1; i <= 7; ++i) in.label_names[i] = "label" + std::to_string(i);
  for (uint32_t i = 1; i <= 5; ++i) in.etype_names[i] = "etype" + std::to_string(i);
  for (uint32_t i = 1; i <= 9; ++i) in.propkey_names[i] = "key" + std::to_string(i);
  std::vector<NodeId> ids;
  for (uint32_t i = 0; i < nodes; ++i) {
    SnapshotBuildNode n;
    n.id = 3 * i + 1 + pick(3);  // sparse, unique, shuffled below
    if (pick(10) < 8) n.key = "node-" + std::to_string(pick(nodes + nodes / 10));  // some keys repeat
    for (uint64_t l = pick(4); l > 0; --l) n.labels.push_back(static_cast<LabelId>(1 + pick(7)));
    for (uint64_t k = pick(6); k > 0; --k) {
      const auto key = static_cast<PropKeyId>(1 + pick(9));
      switch (pick(6)) {
        case 0: n.props[key] = PropValue::null(); break;
        case 1: n.props[key] = PropValue::boolean(pick(2) == 1); break;
        case 2: n.props[key] = PropValue::integer(static_cast<int64_t>(rng())); break;
        case 3: n.props[key] = PropValue::floating(static_cast<double>(pick(1000000)) / 7.0); break;
        case 4: n.props[key] = PropValue::string("s" + std::to_string(pick(500))); break;
        default: {
          std::vector<float> v(pick(5));
          for (float& f : v) f = static_cast<float>(pick(1000)) / 8.0f;
          n.props[key] = PropValue::vector(std::move(v));
        }
      }
    }
    ids.push_back(n.id);
    in.nodes.push_back(std::move(n));
  }
  std::shuffle(in.nodes.begin(), in.nodes.end(), rng);
  for (uint32_t i = 0; i < edges; ++i) {
    SnapshotBuildEdge e;
    e.src = ids[pick(ids.size() / 4 + 1)];  // skewed: some nodes have many out-edges
    e.dst = ids[pick(ids.size())];
    e.etype = static_cast<ETypeId>(1 + pick(5));
    if (pick(4) == 0) e.props[static_cast<PropKeyId>(1 + pick(9))] = PropValue::integer(i);
    if (pick(20) == 0) e.props[2] = PropValue::vector({static_cast<float>(i)});
    if (pick(30) == 0) e.props[3] = PropValue::string("edge" + std::to_string(i % 17));
    in.edges.push_back(e);
    if (pick(50) == 0) in.edges.push_back(e);  // duplicate
  }
  return in;
}

}  // namespace tovik::testing
