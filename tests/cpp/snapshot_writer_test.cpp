#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <tuple>

#include "engine/multi_file/file_names.h"
#include "engine/multi_file/snapshot_file.h"
#include "snapshot_exercise.h"
#include "snapshot_test_util.h"
#include "storage/snapshot/builders.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using testing::build_ok;
using testing::parse_ok;

std::vector<uint32_t> section_u32(const SnapshotData& s, SectionId id) {
  std::vector<uint32_t> out;
  if (auto b = s.section_bytes(id)) {
    for (size_t i = 0; i + 4 <= b->size(); i += 4) out.push_back(load_u32_le(b->data() + i));
  }
  return out;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Zeroes the clock field and re-seals, so two builds can be compared.
std::vector<uint8_t> normalised(std::vector<uint8_t> b) {
  store_u64_le(b.data() + kHeaderCreatedNs, 0);
  testing::reseal(b);
  return b;
}

TEST(SnapshotBuildersTest, StringTable) {
  StringTable t;
  EXPECT_EQ(t.intern(""), 0u);
  EXPECT_EQ(t.intern("x"), 1u);
  EXPECT_EQ(t.intern("y"), 2u);
  EXPECT_EQ(t.intern("x"), 1u);
  EXPECT_EQ(t.get("y"), 2u);
  EXPECT_EQ(t.get("never"), 0u);
  EXPECT_EQ(t.size(), 3u);
  for (int i = 0; i < 1000; ++i) t.intern("s" + std::to_string(i));  // growth keeps earlier views valid
  EXPECT_EQ(t.get("x"), 1u);
  EXPECT_EQ(t.at(2), "y");

  // Without its index the table still answers for the strings it holds, which the writer emits.
  const auto bytes = t.bytes();
  const auto starts = t.starts();
  t.release_index();
  EXPECT_EQ(t.size(), 1003u);
  EXPECT_EQ(t.at(2), "y");
  EXPECT_EQ(t.at(1002), "s999");
  EXPECT_TRUE(t.bytes() == bytes);
  EXPECT_TRUE(t.starts() == starts);
  t.release();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.bytes().capacity(), 0u);
}

TEST(SnapshotBuildersTest, ValueRecords) {
  StringTable strings;
  strings.intern("hello");
  VectorTable vectors;
  struct Row {
    PropValue value;
    uint8_t tag;
    uint64_t payload;
  };
  const Row rows[] = {
      {PropValue::null(), 0, 0},
      {PropValue::boolean(true), 1, 1},
      {PropValue::boolean(false), 1, 0},
      {PropValue::integer(-1), 2, 0xFFFFFFFFFFFFFFFFull},
      {PropValue::floating(1.0), 3, 0x3FF0000000000000ull},
      {PropValue::string("hello"), 4, 1},
      {PropValue::string("not interned"), 4, 0},
      {PropValue::vector({1.0f, 2.0f}), 5, 0},
      {PropValue::vector({}), 5, 1},
      {PropValue::vector({-0.5f}), 5, 2},
  };
  for (const Row& row : rows) {
    const ValueRecord r = encode_value_record(row.value, strings, vectors);
    EXPECT_EQ(r.tag, row.tag);
    EXPECT_EQ(r.payload, row.payload);
  }
  EXPECT_EQ(vectors.offsets, (std::vector<uint64_t>{0, 8, 8, 12}));
  EXPECT_EQ(load_u32_le(vectors.data.data()), 0x3F800000u);
  EXPECT_EQ(load_u32_le(vectors.data.data() + 8), 0xBF000000u);
}

TEST(SnapshotBuildersTest, CsrOrderAndDuplicates) {
  // Node 0: edges of types 2 and 1 to 5 and 3, then two more of type 1; a duplicate to 3.
  const std::vector<PhysEdge> edges = {{0, 5, 2}, {0, 3, 1}, {0, 4, 1}, {0, 1, 1}, {0, 3, 1}, {2, 0, 1}};
  const CsrArrays out = build_out_csr(6, edges);
  EXPECT_EQ(out.offsets, (std::vector<uint32_t>{0, 5, 5, 6, 6, 6, 6}));
  EXPECT_EQ(out.etypes, (std::vector<uint32_t>{1, 1, 1, 1, 2, 1}));
  EXPECT_EQ(out.targets, (std::vector<uint32_t>{1, 3, 3, 4, 5, 0}));
  EXPECT_TRUE(out.out_index.empty());
  const CsrArrays in = build_in_csr(6, out);
  EXPECT_EQ(in.offsets, (std::vector<uint32_t>{0, 1, 2, 2, 4, 5, 6}));
  EXPECT_EQ(in.targets, (std::vector<uint32_t>{2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(in.out_index, (std::vector<uint32_t>{5, 0, 1, 2, 3, 4}));  // the duplicates in out-slot order

  const CsrArrays none = build_out_csr(3, {});
  EXPECT_EQ(none.offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_TRUE(none.targets.empty());
  EXPECT_EQ(build_in_csr(3, none).offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
}

// The builders place slots in passes over blocks of nodes and skip sorting groups already in
// order; against plain sorts of the same input, over graphs with several blocks, edges out of
// source order, mixed edge types, a hub with a group beyond the small-group sort, and repeats.
TEST(SnapshotBuildersTest, CsrMatchesAPlainSort) {
  struct Case {
    uint32_t nodes;
    bool by_source;
    uint32_t etypes;
  };
  for (const Case c : {Case{5, true, 1}, Case{9000, true, 1}, Case{9000, false, 3}, Case{20000, true, 2}}) {
    SCOPED_TRACE(c.nodes);
    std::mt19937 rng(c.nodes + c.etypes);
    std::vector<PhysEdge> edges;
    for (uint32_t s = 0; s < c.nodes; ++s) {
      const uint32_t degree = s == c.nodes / 2 ? 40 : rng() % 6;
      for (uint32_t k = 0; k < degree; ++k) {
        edges.push_back(PhysEdge{s, static_cast<uint32_t>(rng() % c.nodes), 1 + static_cast<uint32_t>(rng() % c.etypes)});
      }
    }
    if (!edges.empty()) edges.push_back(edges[edges.size() / 3]);  // a repeated edge
    if (!c.by_source) std::shuffle(edges.begin(), edges.end(), rng);

    std::vector<uint32_t> inputs;
    const CsrArrays out = build_out_csr(c.nodes, edges, &inputs);
    std::vector<uint32_t> order(edges.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return std::tie(edges[a].src, edges[a].etype, edges[a].dst) < std::tie(edges[b].src, edges[b].etype, edges[b].dst);
    });
    ASSERT_EQ(inputs, order);
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_EQ(out.targets[i], edges[order[i]].dst);
      ASSERT_EQ(out.etypes[i], edges[order[i]].etype);
    }
    for (uint32_t p = 0; p < c.nodes; ++p) {
      for (uint32_t i = out.offsets[p]; i < out.offsets[p + 1]; ++i) ASSERT_EQ(edges[inputs[i]].src, p);
    }
    // Without the input positions asked for, the same arrays.
    const CsrArrays bare = build_out_csr(c.nodes, edges);
    ASSERT_EQ(bare.offsets, out.offsets);
    ASSERT_EQ(bare.targets, out.targets);
    ASSERT_EQ(bare.etypes, out.etypes);

    const CsrArrays in = build_in_csr(c.nodes, out);
    struct Slot {
      uint32_t dst, etype, src, out_slot;
      bool operator<(const Slot& o) const { return std::tie(dst, etype, src, out_slot) < std::tie(o.dst, o.etype, o.src, o.out_slot); }
    };
    std::vector<Slot> want;
    for (uint32_t p = 0; p < c.nodes; ++p) {
      for (uint32_t i = out.offsets[p]; i < out.offsets[p + 1]; ++i) want.push_back(Slot{out.targets[i], out.etypes[i], p, i});
    }
    std::sort(want.begin(), want.end());
    ASSERT_EQ(in.targets.size(), want.size());
    for (size_t j = 0; j < want.size(); ++j) {
      ASSERT_EQ(in.targets[j], want[j].src);
      ASSERT_EQ(in.etypes[j], want[j].etype);
      ASSERT_EQ(in.out_index[j], want[j].out_slot);
    }
    for (uint32_t d = 0; d < c.nodes; ++d) {
      for (uint32_t j = in.offsets[d]; j < in.offsets[d + 1]; ++j) ASSERT_EQ(want[j].dst, d);
    }
  }
}

// The same for the key index: more buckets than one block holds, and entries that share a hash
// (a key given to several nodes, and distinct strings whose hashes collide).
TEST(SnapshotBuildersTest, KeyIndexMatchesAPlainSort) {
  for (uint32_t n : {0u, 3u, 700u, 5000u}) {
    SCOPED_TRACE(n);
    std::mt19937_64 rng(n);
    std::vector<KeyIndexEntry> entries;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t hash = i % 7 == 3 && i > 0 ? entries[i - 1].hash : rng();
      entries.push_back(KeyIndexEntry{hash, 1000 + static_cast<NodeId>(rng() % 100000) * 8 + i % 8, i % 5 == 0 ? 1u : i});
    }
    const uint64_t bucket_count = std::max<uint64_t>(2 * n, kKeyIndexMinBuckets);
    std::vector<KeyIndexEntry> want = entries;
    std::sort(want.begin(), want.end(), [&](const KeyIndexEntry& a, const KeyIndexEntry& b) {
      return std::make_tuple(a.hash % bucket_count, a.hash, a.string_id, a.node_id) <
             std::make_tuple(b.hash % bucket_count, b.hash, b.string_id, b.node_id);
    });
    std::shuffle(entries.begin(), entries.end(), rng);
    const KeyIndex index = build_key_index(std::move(entries));
    ASSERT_EQ(index.entries.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(index.entries[i].hash, want[i].hash);
      ASSERT_EQ(index.entries[i].string_id, want[i].string_id);
      ASSERT_EQ(index.entries[i].node_id, want[i].node_id);
    }
    ASSERT_EQ(index.buckets.size(), bucket_count + 1);
    uint32_t at = 0;
    for (uint64_t b = 0; b < bucket_count; ++b) {
      ASSERT_EQ(index.buckets[b], at);
      while (at < want.size() && want[at].hash % bucket_count == b) ++at;
    }
    ASSERT_EQ(index.buckets[bucket_count], n);
  }
}

TEST(SnapshotBuildersTest, KeyIndexBucketsAndOrder) {
  auto index_of = [](int keyed, bool same_key) {
    std::vector<SnapshotBuildNode> nodes(keyed);
    std::vector<const SnapshotBuildNode*> ptrs;
    std::vector<uint32_t> ids;
    for (int i = 0; i < keyed; ++i) {
      nodes[i].id = 100 - i;  // PhysId order need not be id order here
      nodes[i].key = same_key ? std::string("dup") : "key" + std::to_string(i);
      ptrs.push_back(&nodes[i]);
      ids.push_back(same_key ? 1 : static_cast<uint32_t>(i + 1));
    }
    return build_key_index(ptrs, ids);
  };
  EXPECT_EQ(index_of(0, false).buckets, std::vector<uint32_t>(17, 0));
  EXPECT_EQ(index_of(8, false).buckets.size(), 17u);
  EXPECT_EQ(index_of(9, false).buckets.size(), 19u);
  const KeyIndex dup = index_of(2, true);
  ASSERT_EQ(dup.entries.size(), 2u);
  EXPECT_EQ(dup.entries[0].node_id, 99u);  // equal hash and string: smaller node id first
  EXPECT_EQ(dup.entries[1].node_id, 100u);
  const KeyIndex many = index_of(50, false);
  EXPECT_EQ(many.buckets.back(), 50u);
  for (size_t b = 0; b + 1 < many.buckets.size(); ++b) {
    for (uint32_t i = many.buckets[b]; i < many.buckets[b + 1]; ++i) EXPECT_EQ(many.entries[i].hash % 100, b);
  }
}

TEST(SnapshotWriterTest, NodeOrderAndSparseIds) {
  SnapshotBuildInput in;
  for (NodeId id : {9, 2, 5}) in.nodes.push_back(SnapshotBuildNode{{}, std::nullopt, {}, id});
  const auto s = parse_ok(build_ok(in));
  EXPECT_EQ(s->get_node_id(0), 2u);
  EXPECT_EQ(s->get_node_id(1), 5u);
  EXPECT_EQ(s->get_node_id(2), 9u);
  EXPECT_EQ(section_u32(*s, SECTION_NODEID_TO_PHYS),
            (std::vector<uint32_t>{kNoPhysId, kNoPhysId, 0, kNoPhysId, kNoPhysId, 1, kNoPhysId, kNoPhysId, kNoPhysId, 2}));
}

TEST(SnapshotWriterTest, StringsNamesLabelsAndFlags) {
  SnapshotBuildInput in;
  SnapshotBuildNode n;
  n.id = 1;
  n.key = "shared";
  n.labels = {3, 1, 3};
  n.props = {{1, PropValue::string("shared")}};
  in.nodes = {n};
  in.label_names = {{1, "shared"}, {3, "three"}};  // count 2: id 3 is not written
  const auto s = parse_ok(build_ok(in));
  EXPECT_EQ(s->flags(), 0x17u);  // a string property, no vectors
  EXPECT_EQ(s->section_entry(25)->length, 0u);
  EXPECT_EQ(s->section_entry(26)->length, 0u);
  EXPECT_EQ(s->header().num_labels, 2u);
  EXPECT_EQ(section_u32(*s, SECTION_LABEL_NAMES), (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(section_u32(*s, SECTION_NODE_KEYS), std::vector<uint32_t>{1});  // the name's id
  EXPECT_EQ(s->header().num_strings, 2u);
  EXPECT_EQ(s->get_node_labels(0), (std::vector<LabelId>{1, 3}));
  EXPECT_EQ(s->get_label_name(2), std::nullopt);

  in.nodes[0].props[2] = PropValue::vector({7.0f});
  const auto v = parse_ok(build_ok(in));
  EXPECT_EQ(v->flags(), 0x37u);
  EXPECT_EQ(v->section_bytes(SECTION_VECTOR_OFFSETS)->size(), 16u);
  EXPECT_EQ(load_u64_le(v->section_bytes(SECTION_VECTOR_OFFSETS)->data()), 0u);

  SnapshotBuildInput empty_key;
  empty_key.nodes = {SnapshotBuildNode{{}, "", {}, 4}};
  const auto e = parse_ok(build_ok(empty_key));
  EXPECT_EQ(section_u32(*e, SECTION_NODE_KEYS), std::vector<uint32_t>{0});
  EXPECT_EQ(e->section_entry(SECTION_KEY_ENTRIES)->length, 24u);
}

// A node's labels are stored ascending without repeats, whatever order they come in: runs already
// so are taken as they are, any other is sorted, and a repeat in an ascending run is still dropped.
TEST(SnapshotWriterTest, NodeLabelsAscendingWithoutRepeats) {
  const std::vector<std::pair<std::vector<LabelId>, std::vector<LabelId>>> cases = {
      {{}, {}}, {{4}, {4}}, {{1, 2, 5}, {1, 2, 5}}, {{1, 1, 2}, {1, 2}}, {{2, 5, 5}, {2, 5}},
      {{5, 2}, {2, 5}}, {{3, 1, 3}, {1, 3}}, {{7, 7, 7}, {7}}};
  SnapshotBuildInput in;
  for (size_t i = 0; i < cases.size(); ++i) {
    in.nodes.push_back(SnapshotBuildNode{cases[i].first, std::nullopt, {}, static_cast<NodeId>(i + 1)});
  }
  const auto s = parse_ok(build_ok(in));
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(s->get_node_labels(static_cast<PhysId>(i)), cases[i].second) << i;
}

// String id 0 in a name section means "no name", so a name that is the empty string gets a
// string id of its own (one for all such names); keys and values keep using id 0 for "".
TEST(SnapshotWriterTest, EmptyNamesGetAStringIdOfTheirOwn) {
  StringTable t;
  t.intern("a");
  const uint32_t empty = t.empty_name_id();
  EXPECT_EQ(empty, 2u);
  EXPECT_EQ(t.empty_name_id(), empty);
  for (int i = 0; i < 1000; ++i) t.intern("s" + std::to_string(i));  // growth re-indexes
  EXPECT_EQ(t.get(""), 0u);
  EXPECT_EQ(t.intern(""), 0u);
  EXPECT_EQ(t.at(empty), "");

  SnapshotBuildInput in;
  SnapshotBuildNode n;
  n.id = 1;
  n.key = "";
  n.props = {{1, PropValue::string("")}};
  in.nodes = {n};
  in.label_names = {{1, ""}, {2, "x"}, {3, std::string(kNoNameText)}};  // 3: a gap, no name
  in.etype_names = {{1, ""}};
  in.propkey_names = {{1, ""}};
  const auto s = parse_ok(build_ok(in));
  EXPECT_EQ(s->header().num_strings, 3u);
  EXPECT_EQ(section_u32(*s, SECTION_LABEL_NAMES), (std::vector<uint32_t>{0, 1, 2, 0}));
  EXPECT_EQ(section_u32(*s, SECTION_ETYPE_NAMES), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(section_u32(*s, SECTION_PROPKEY_NAMES), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(section_u32(*s, SECTION_NODE_KEYS), std::vector<uint32_t>{0});
  EXPECT_EQ(s->get_label_name(1), "");
  EXPECT_EQ(s->get_label_name(2), "x");
  EXPECT_EQ(s->get_label_name(3), std::nullopt);
  EXPECT_EQ(s->get_etype_name(1), "");
  EXPECT_EQ(s->get_propkey_name(1), "");
  EXPECT_EQ(s->get_node_prop(0, 1), PropValue::string(""));

  // Nothing but empty texts: the string table has no bytes section at all, and still reads.
  SnapshotBuildInput only_empty;
  only_empty.label_names = {{1, ""}};
  const auto e = parse_ok(build_ok(only_empty));
  EXPECT_EQ(e->section_entry(SECTION_STRING_BYTES)->length, 0u);
  EXPECT_EQ(e->get_label_name(1), "");
}

TEST(SnapshotWriterTest, SameInputSameBytes) {
  const auto in = testing::generated_input(800, 3000, 11);
  EXPECT_EQ(normalised(build_ok(in)), normalised(build_ok(in)));
  auto shuffled = in;
  std::reverse(shuffled.nodes.begin(), shuffled.nodes.end());  // node order does not matter
  EXPECT_EQ(normalised(build_ok(shuffled)), normalised(build_ok(in)));
}

// A graph handed over to the writer comes back with none of its arrays' memory: each goes once
// the last section that reads it is written, so a fold's page cache can take it. Releasing one
// too early would change the bytes against a build that only reads its input.
TEST(SnapshotWriterTest, MovedGraphIsTakenApartAndWritesTheSameBytes) {
  SnapshotBuildInput string_edge_props = testing::generated_input(300, 1200, 17);
  SnapshotBuildInput int_edge_props = string_edge_props;
  SnapshotBuildInput no_edge_props = string_edge_props;
  for (SnapshotBuildEdge& e : int_edge_props.edges) e.props.erase(3);
  for (SnapshotBuildEdge& e : no_edge_props.edges) e.props.clear();
  // The load's own shape: node strings but no vectors, so the string index goes before the
  // adjacency and the strings after their sections.
  for (SnapshotBuildNode& n : no_edge_props.nodes) {
    std::erase_if(n.props, [](const auto& p) { return p.second.kind() == PropValue::Kind::Vector; });
  }
  const std::pair<const char*, SnapshotBuildInput*> cases[] = {
      {"string edge properties", &string_edge_props},
      {"integer edge properties", &int_edge_props},
      {"no edge properties", &no_edge_props},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    SnapshotGraph graph = to_snapshot_graph(*in);
    auto read_only = build_snapshot_to_memory(static_cast<const SnapshotGraph&>(graph));
    ASSERT_TRUE(read_only.ok()) << read_only.error().message();
    auto taken_apart = build_snapshot_to_memory(std::move(graph));
    ASSERT_TRUE(taken_apart.ok()) << taken_apart.error().message();
    EXPECT_EQ(testing::without_clock(*taken_apart), testing::without_clock(*read_only));
    EXPECT_EQ(graph.nodes.capacity(), 0u);
    EXPECT_EQ(graph.edges.capacity(), 0u);
    EXPECT_EQ(graph.key_bytes.capacity(), 0u);
    EXPECT_EQ(graph.labels.capacity(), 0u);
    EXPECT_EQ(graph.props.capacity(), 0u);
    EXPECT_EQ(graph.edge_prop_runs.capacity(), 0u);
  }
}

TEST(SnapshotWriterTest, CompressedPlacementFollowsStoredLengths) {
  auto in = testing::generated_input(500, 2000, 13);
  in.compression = CompressionOptions{true, CompressionType::Zstd, 64, 3};
  const auto bytes = build_ok(in);
  const auto s = parse_ok(bytes);
  uint64_t cursor = kSnapshotFirstSectionOffset;
  for (SectionId id : kSnapshotEmitOrder) {
    const SectionEntry e = *s->section_entry(id);
    EXPECT_EQ(e.offset, cursor) << id;
    const auto raw = s->section_bytes(id);
    EXPECT_EQ(e.uncompressed_size, raw ? raw->size() : 0) << id;
    if (e.uncompressed_size < 64) {
      EXPECT_EQ(e.compression, 0u) << id;  // below min_size
    }
    cursor = (e.offset + e.length + 63) / 64 * 64;
  }
  EXPECT_EQ(bytes.size(), cursor + 4);
  EXPECT_EQ(load_u32_le(bytes.data()), SNAPSHOT_MAGIC);  // the header is never compressed
}

TEST(SnapshotWriterTest, InjectedLimitsRefuseInsteadOfWrapping) {
  SnapshotBuildInput in = testing::rich_small_input();
  struct Row {
    SnapshotLimits limits;
    std::string message;
  };
  const Row rows[] = {
      {{2, UINT32_MAX}, "Serialization error: snapshot too large: 3 nodes (at most 2)"},
      {{100, 3}, "Serialization error: snapshot too large: 4 edges (at most 3)"},
      {{100, 4}, "Serialization error: snapshot too large: 8 strings (at most 5)"},
      {{100, 7}, "Serialization error: snapshot too large: 8 node properties (at most 7)"},
  };
  for (const Row& row : rows) {
    auto r = build_snapshot_to_memory(in, row.limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), row.message);
  }
  SnapshotBuildInput text;
  text.nodes = {SnapshotBuildNode{{}, "abcdefghij", {}, 1}};
  EXPECT_EQ(build_snapshot_to_memory(text, SnapshotLimits{100, 5}).error().message(),
            "Serialization error: snapshot too large: 10 bytes of strings (at most 5)");
  SnapshotBuildInput labels;
  labels.nodes = {SnapshotBuildNode{{1, 2, 3}, std::nullopt, {}, 1}, SnapshotBuildNode{{1, 2}, std::nullopt, {}, 2}};
  EXPECT_EQ(build_snapshot_to_memory(labels, SnapshotLimits{100, 4}).error().message(),
            "Serialization error: snapshot too large: 5 node labels (at most 4)");
  SnapshotBuildInput eprops;
  eprops.nodes = {SnapshotBuildNode{{}, std::nullopt, {}, 1}};
  for (int i = 0; i < 3; ++i) eprops.edges.push_back(SnapshotBuildEdge{{{1, PropValue::integer(i)}, {2, PropValue::null()}}, 1, 1, static_cast<ETypeId>(i)});
  EXPECT_EQ(build_snapshot_to_memory(eprops, SnapshotLimits{100, 5}).error().message(),
            "Serialization error: snapshot too large: 6 edge properties (at most 5)");
  SnapshotBuildInput dict;
  dict.propkey_names = {{1, "a"}, {2, "b"}};
  EXPECT_EQ(build_snapshot_to_memory(dict, SnapshotLimits{100, 1}).error().message(),
            "Serialization error: snapshot too large: 2 property key names (at most 1)");
  SnapshotBuildInput huge_id;
  huge_id.nodes = {SnapshotBuildNode{{}, std::nullopt, {}, UINT64_MAX}};
  EXPECT_TRUE(build_snapshot_to_memory(huge_id).error().is(DbError::Kind::Serialization));
  // The real limits: PhysIds stay below the readers' "no node" range.
  EXPECT_EQ(SnapshotLimits{}.max_nodes, 0x80000000u);
  EXPECT_EQ(SnapshotLimits{}.max_u32, 0xFFFFFFFFu);
}

TEST(SnapshotWriterTest, BrokenPreconditionsAreErrors) {
  SnapshotBuildInput twice;
  twice.nodes = {SnapshotBuildNode{{}, std::nullopt, {}, 3}, SnapshotBuildNode{{}, std::nullopt, {}, 3}};
  EXPECT_EQ(build_snapshot_to_memory(twice).error().message(), "Internal error: snapshot input holds node id 3 twice");
  SnapshotBuildInput dangling;
  dangling.nodes = {SnapshotBuildNode{{}, std::nullopt, {}, 1}};
  dangling.edges = {SnapshotBuildEdge{{}, 1, 2, 1}};
  EXPECT_EQ(build_snapshot_to_memory(dangling).error().message(),
            "Internal error: snapshot edge 1 -> 2 names a node that is not in the input");
}

class SnapshotFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovik_snap_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    FaultInjection::reset();
    fs::remove_all(dir_);
  }
  std::vector<std::string> entries(const fs::path& p) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(SnapshotFileTest, WritesTheFileDurablyUnderItsName) {
  auto in = testing::worked_example_input();
  in.generation = 7;
  auto r = build_snapshot(dir_.string(), in);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const fs::path want = dir_ / "snapshots" / "snap_0000000000000007.gds";
  EXPECT_EQ(*r, want.string());
  EXPECT_EQ(entries(dir_ / "snapshots"), std::vector<std::string>{"snap_0000000000000007.gds"});  // no leftovers
  const auto bytes = read_file(want);
  EXPECT_EQ(normalised(bytes), normalised(build_ok(in)));

  // Read back through a real mapping of the file.
  auto mapping = MappedFile::map_path(want.string());
  ASSERT_TRUE(mapping.ok());
  auto snap = SnapshotData::parse(*mapping);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(testing::dump_snapshot(**snap), testing::dump_snapshot(*parse_ok(bytes)));

  // The same generation again replaces the file.
  in.nodes.pop_back();
  in.edges.clear();
  ASSERT_TRUE(build_snapshot(dir_.string(), in).ok());
  EXPECT_EQ(normalised(read_file(want)), normalised(build_ok(in)));
  EXPECT_EQ(entries(dir_ / "snapshots").size(), 1u);
  EXPECT_EQ((*snap)->get_node_id(1), 20u);  // the old mapping still reads the old snapshot

  // Generations past 16 digits keep all their digits.
  in.generation = 12345678901234567ull;
  EXPECT_EQ(*build_snapshot(dir_.string(), in), (dir_ / "snapshots" / "snap_12345678901234567.gds").string());
}

TEST_F(SnapshotFileTest, RefusesWhenSnapshotsIsAFile) {
  std::ofstream(dir_ / "snapshots") << "not a directory";
  auto r = build_snapshot(dir_.string(), SnapshotBuildInput{});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(DbError::Kind::Io));
  EXPECT_EQ(r.error().message(), "IO error: Not a directory (os error 20)");
}

TEST_F(SnapshotFileTest, CreatesMissingDirectories) {
  const fs::path nested = dir_ / "a" / "b";
  ASSERT_TRUE(build_snapshot(nested.string(), SnapshotBuildInput{}).ok());
  EXPECT_TRUE(fs::exists(nested / "snapshots" / snapshot_filename(0)));
}

TEST_F(SnapshotFileTest, PlantedLinkIsReplacedNotFollowed) {
  fs::create_directories(dir_ / "snapshots");
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, dir_ / "snapshots" / snapshot_filename(3));
  SnapshotBuildInput in;
  in.generation = 3;
  ASSERT_TRUE(build_snapshot(dir_.string(), in).ok());
  std::ifstream f(victim);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "precious");
  EXPECT_FALSE(fs::is_symlink(dir_ / "snapshots" / snapshot_filename(3)));
  EXPECT_EQ(fs::file_size(dir_ / "snapshots" / snapshot_filename(3)), 1540u);
}

TEST_F(SnapshotFileTest, FailedWriteOrSyncLeavesNothingBehind) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    SnapshotBuildInput in;
    in.generation = 40 + which;
    if (which == 0) FaultInjection::fail_write_countdown = 1;
    else FaultInjection::fail_sync_countdown = 1;
    auto r = build_snapshot(dir_.string(), in);
    FaultInjection::reset();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "IO error: Input/output error (os error 5)");
    EXPECT_EQ(entries(dir_ / "snapshots"), std::vector<std::string>{});
  }
  // Syncing the directory after the rename fails: reported, though the file is in place.
  FaultInjection::fail_sync_countdown = 2;
  auto r = build_snapshot(dir_.string(), SnapshotBuildInput{});
  FaultInjection::reset();
  EXPECT_FALSE(r.ok());
}

// A file is written section by section as the image is made, its head and checksum last: the
// same bytes as the image in memory, plain and compressed, and a write failing at any point fails
// the call and leaves nothing behind.
TEST_F(SnapshotFileTest, StreamedImageEqualsTheImageInMemoryAndAnyFailedWriteLeavesNothing) {
  struct WriteCounter : IoObserver {
    int writes = 0;
    void wrote(int, uint64_t, const void*, size_t) override { ++writes; }
    void resized(int, uint64_t) override {}
    void synced(int) override {}
  } counter;
  auto in = testing::generated_input(300, 1200, 17);
  in.generation = 5;
  const fs::path path = dir_ / "snapshots" / snapshot_filename(5);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    if (compressed) in.compression = CompressionOptions{true, CompressionType::Zstd, 64, 3};
    FaultInjection::io_observer = &counter;
    counter.writes = 0;
    auto r = build_snapshot(dir_.string(), in);
    FaultInjection::io_observer = nullptr;
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(parse_ok(read_file(path)));  // its own checksum holds
    EXPECT_EQ(normalised(read_file(path)), normalised(build_ok(in)));
    EXPECT_GT(counter.writes, 10);  // one per section that is not empty, then the head and the checksum
    fs::remove(path);
    for (int k = 1; k <= counter.writes; ++k) {
      SCOPED_TRACE(k);
      FaultInjection::fail_write_countdown = k;
      auto failed = build_snapshot(dir_.string(), in);
      FaultInjection::reset();
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().message(), "IO error: Input/output error (os error 5)");
      EXPECT_EQ(entries(dir_ / "snapshots"), std::vector<std::string>{});
    }
  }
}


// The image streamed to an output placed by its length first: the length given before any byte is
// the image's, the bytes are the image in memory (sections ascending, then the head, then the
// checksum, then finish), and an output that fails ends the stream with its error, head unwritten.
TEST(SnapshotStreamTest, StreamedImageIsTheImageInMemoryAtTheLengthGivenFirst) {
  struct Recorder final : SnapshotOutput {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> offsets;
    int fail_at = 0;  // the k-th write fails (0: none)
    bool finished = false;
    Status write(uint64_t offset, Bytes b) override {
      if (static_cast<int>(offsets.size()) + 1 == fail_at) return db_err(DbError::io_errno(EIO));
      offsets.push_back(offset);
      if (bytes.size() < offset + b.size()) bytes.resize(offset + b.size(), 0);
      std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      return {};
    }
    Status finish() override {
      finished = true;
      return {};
    }
  };
  SnapshotBuildInput edges_only;
  for (NodeId id : {4, 9, 2}) edges_only.nodes.emplace_back().id = id;
  for (auto [src, dst] : {std::pair<NodeId, NodeId>{4, 9}, {9, 2}, {4, 9}}) {
    SnapshotBuildEdge& e = edges_only.edges.emplace_back();
    e.src = src;
    e.dst = dst;
    e.etype = 1;
  }
  edges_only.etype_names = {{1, "E"}};
  const std::pair<const char*, SnapshotBuildInput> cases[] = {
      {"generated", testing::generated_input(300, 1200, 17)},
      {"many repeated edges", testing::generated_input(40, 3000, 3)},
      {"edges without properties", edges_only},
      {"empty", SnapshotBuildInput{}},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> image = build_ok(in);
    Recorder out;
    std::optional<uint64_t> given;
    const OpenSnapshotOutput open = [&](std::optional<uint64_t> length) -> DbResult<SnapshotOutput*> {
      given = length;
      return &out;
    };
    auto length = stream_snapshot(to_snapshot_graph(in), open);
    ASSERT_TRUE(length.ok()) << length.error().message();
    EXPECT_EQ(given, std::optional<uint64_t>(image.size()));
    EXPECT_EQ(*length, image.size());
    EXPECT_TRUE(out.finished);
    EXPECT_EQ(normalised(out.bytes), normalised(image));
    ASSERT_GE(out.offsets.size(), 2u);
    EXPECT_TRUE(std::is_sorted(out.offsets.begin(), out.offsets.end() - 2));
    EXPECT_EQ(out.offsets[out.offsets.size() - 2], 0u);
    EXPECT_EQ(out.offsets.back(), image.size() - kSnapshotCrcSize);

    Recorder failing;
    failing.fail_at = 2;
    const OpenSnapshotOutput open_failing = [&](std::optional<uint64_t>) -> DbResult<SnapshotOutput*> { return &failing; };
    auto failed = stream_snapshot(to_snapshot_graph(in), open_failing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "IO error: Input/output error (os error 5)");
    EXPECT_FALSE(failing.finished);
    EXPECT_EQ(std::count(failing.offsets.begin(), failing.offsets.end(), 0u), 0);
  }
  // A compressed image is streamed without a length known first.
  SnapshotBuildInput compressed = testing::generated_input(100, 300, 5);
  compressed.compression = CompressionOptions{true, CompressionType::Zstd, 64, 3};
  Recorder out;
  std::optional<uint64_t> given = 1;
  const OpenSnapshotOutput open = [&](std::optional<uint64_t> length) -> DbResult<SnapshotOutput*> {
    given = length;
    return &out;
  };
  ASSERT_TRUE(stream_snapshot(to_snapshot_graph(compressed), open).ok());
  EXPECT_EQ(given, std::nullopt);
  EXPECT_EQ(normalised(out.bytes), normalised(build_ok(compressed)));
}

}  // namespace
}  // namespace tovik
