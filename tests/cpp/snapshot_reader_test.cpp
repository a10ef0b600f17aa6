/*
 * Exercises the snapshot reader end to end: inputs are built into snapshot bytes in memory, parsed
 * through a mapping, and queried through the public accessors. Expected answers come from three
 * sources: literals for a small worked example, a model computed from the input graph without the
 * reader, and a text dump of an uncompressed snapshot that the compressed and embedded forms must
 * reproduce. The damage tests share one order of steps: copy good bytes, patch them, reseal so the
 * checksum matches again, then parse. Skipping the reseal would stop the parse at the CRC check,
 * before the damaged part is ever queried. The rest covers mapping lifetime, resident memory,
 * concurrent readers and the CSR view of the edges.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "proc_status.h"
#include "snapshot_exercise.h"
#include "snapshot_test_util.h"
#include "storage/snapshot/check.h"
#include "temp_dir.h"

namespace tovik {
namespace {

using testing::build_ok;
using testing::dump_snapshot;
using testing::mem_map;
using testing::parse_ok;

// Takes the bytes by value because they move into the mapping, so callers can go on using their
// own vectors.
std::string parse_error(std::vector<uint8_t> bytes) {
  auto r = SnapshotData::parse(mem_map(std::move(bytes)));
  return r.ok() ? "ok" : r.error().message();
}

// Pins which check reports first as well as the message texts. Several rows break more than one
// rule at once, and the expected message shows which rule wins.
TEST(SnapshotReaderTest, ParseErrorsInOrder) {
  const auto good = build_ok(testing::worked_example_input());
  // Fills in only the first twelve bytes and leaves the rest zero, enough to reach the size,
  // magic, version and table checks without a valid body.
  auto header_only = [](uint32_t magic, uint32_t version, uint32_t min_reader, size_t size) {
    std::vector<uint8_t> b(size, 0);
    store_u32_le(b.data(), magic);
    store_u32_le(b.data() + 4, version);
    store_u32_le(b.data() + 8, min_reader);
    return b;
  };
  auto flipped = good;
  // The stored checksum stays that of the good bytes while the computed one covers the flipped
  // byte, so the expected message pairs the two values from different contents.
  flipped[1500] ^= 0x10;  // inside a section
  const uint32_t stored = load_u32_le(good.data() + good.size() - 4);
  const uint32_t computed = crc32(Bytes(flipped.data(), flipped.size() - 4));
  char crc_text[80];
  std::snprintf(crc_text, sizeof crc_text, "CRC mismatch: stored 0x%08X, computed 0x%08X", stored, computed);
  auto gap = good;
  // Padding between sections is covered by the checksum too, so a stray byte there must fail
  // although it belongs to no section.
  gap[990] = 1;  // in the zero gap after section 1
  auto truncated = good;
  truncated.resize(good.size() - 10);  // the checksum position now lies past the end
  // With ten bytes gone, the reader falls back to the last four bytes present. They are ordinary
  // content rather than a checksum, and the message must quote them as the stored value.
  const uint32_t last4 = load_u32_le(truncated.data() + truncated.size() - 4);
  const uint32_t crc_trunc = crc32(Bytes(truncated.data(), truncated.size() - 4));
  char trunc_text[80];
  std::snprintf(trunc_text, sizeof trunc_text, "CRC mismatch: stored 0x%08X, computed 0x%08X", last4, crc_trunc);

  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // The table sizes follow from an 88-byte header and 24 bytes per section entry: 88 + 25 * 24 =
  // 688, so 687 is one byte short. In the same way 23 entries need 640 bytes and 27 need 736. The
  // row with reader version 4 has only 88 bytes, too few for a table, so its version message
  // proves that the version is checked before the table size.
  const Row rows[] = {
      {"empty", {}, "Invalid snapshot: Snapshot too small: 0 bytes"},
      {"87 bytes", header_only(SNAPSHOT_MAGIC, 3, 3, 87), "Invalid snapshot: Snapshot too small: 87 bytes"},
      {"wrong magic, whatever the versions", header_only(0x31534448, 9, 9, 88),
       "Invalid magic number: expected 0x31534447, got 0x31534448"},
      {"reader version 4 before the table size", header_only(SNAPSHOT_MAGIC, 3, 4, 88),
       "Version mismatch: file requires version 4, we support 3"},
      {"version 2 one byte short of 25 entries", header_only(SNAPSHOT_MAGIC, 2, 2, 687),
       "Invalid snapshot: Snapshot too small for section table: 687 bytes"},
      {"version 1 one byte short of 23 entries", header_only(SNAPSHOT_MAGIC, 1, 1, 639),
       "Invalid snapshot: Snapshot too small for section table: 639 bytes"},
      {"version 3 one byte short of 27 entries", header_only(SNAPSHOT_MAGIC, 3, 3, 735),
       "Invalid snapshot: Snapshot too small for section table: 735 bytes"},
      {"flipped section byte", flipped, crc_text},
      {"truncated: checksum taken from the last four bytes", truncated, trunc_text},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_error(row.bytes), row.message);
  }
  EXPECT_NE(parse_error(gap).find("CRC mismatch"), std::string::npos);
  // Fifty bytes with a required reader version of 4 break both the size rule and the version rule.
  auto error = SnapshotData::parse(mem_map(header_only(SNAPSHOT_MAGIC, 3, 4, 50)));
  ASSERT_FALSE(error.ok());
  EXPECT_TRUE(error.error().is(DbError::Kind::InvalidSnapshot));  // size comes before the version
  EXPECT_EQ(parse_error(good), "ok");
  // Bytes after the checksum (the zero fill of a last page) never matter.
  auto padded = good;
  // The filler is nonzero on purpose: a reader that took the checksum from the last four bytes of
  // the buffer would find 0xEEEEEEEE and fail.
  padded.resize(good.size() + 3000, 0xEE);
  EXPECT_EQ(parse_error(padded), "ok");
}

TEST(SnapshotReaderTest, WorkedExampleAnswers) {
  // Node ids 10 and 20 become PhysIds 0 and 1, in ascending id order. Most accessors take the
  // PhysId, while key lookups answer with the node id.
  const auto snap = parse_ok(build_ok(testing::worked_example_input()));
  ASSERT_TRUE(snap);
  const SnapshotData& s = *snap;
  EXPECT_EQ(s.num_nodes(), 2u);
  EXPECT_EQ(s.num_edges(), 1u);
  EXPECT_EQ(s.num_labels(), 2u);
  EXPECT_EQ(s.num_etypes(), 1u);
  EXPECT_EQ(s.num_propkeys(), 2u);
  // Id 0 is the empty string, ids 1 to 5 hold the names of two labels, one edge type and two
  // property keys, and 6 and 7 hold the values "k" and "m": eight in all.
  EXPECT_EQ(s.num_strings(), 8u);
  EXPECT_EQ(s.max_node_id(), 20u);
  EXPECT_EQ(s.get_node_id(0), 10u);
  EXPECT_EQ(s.get_node_id(1), 20u);
  EXPECT_EQ(s.get_node_id(2), std::nullopt);
  EXPECT_EQ(s.get_phys_node(10), 0u);
  EXPECT_EQ(s.get_phys_node(20), 1u);
  // Id 15 lies inside the map but has no node, so its entry holds the marker value; 21 lies beyond
  // the end of the map. Both must read as absent.
  EXPECT_EQ(s.get_phys_node(15), std::nullopt);  // 0xFFFFFFFF
  EXPECT_EQ(s.get_phys_node(21), std::nullopt);  // past the map
  EXPECT_EQ(s.get_phys_node(UINT64_MAX), std::nullopt);
  EXPECT_EQ(s.get_string(0), "");
  EXPECT_EQ(s.get_string(6), "k");
  EXPECT_EQ(s.get_string(7), "m");
  EXPECT_EQ(s.get_string(8), std::nullopt);
  EXPECT_EQ(s.get_string(UINT32_MAX), std::nullopt);
  // Arguments are source PhysId, edge type, destination PhysId. Types are numbered from 1, and
  // type 2 does not exist here.
  EXPECT_TRUE(s.has_edge(0, 1, 1));
  EXPECT_FALSE(s.has_edge(0, 2, 1));
  EXPECT_FALSE(s.has_edge(1, 1, 0));  // no out-edges
  EXPECT_FALSE(s.has_edge(7, 1, 1));
  EXPECT_EQ(s.find_edge_index(0, 1, 1), 0u);
  std::vector<OutEdge> out;
  for (OutEdge e : s.iter_out_edges(0)) out.push_back(e);
  EXPECT_EQ(out, (std::vector<OutEdge>{{1, 1}}));
  EXPECT_EQ(s.iter_out_edges(1).next(), std::nullopt);
  EXPECT_EQ(s.iter_out_edges(99).next(), std::nullopt);
  std::vector<InEdge> in;
  for (InEdge e : s.iter_in_edges(1)) in.push_back(e);
  // The third member is the slot of the same edge among the out-edges. That slot is also the index
  // get_edge_props takes, which is how an in-edge reaches its properties.
  EXPECT_EQ(in, (std::vector<InEdge>{{0, 1, 0}}));
  EXPECT_EQ(s.iter_in_edges(0).next(), std::nullopt);
  EXPECT_EQ(s.lookup_by_key("k"), 20u);
  // "m" is in the string table, but only as an edge property value. Being stored as a string does
  // not make it a node key.
  EXPECT_EQ(s.lookup_by_key("m"), std::nullopt);
  EXPECT_EQ(s.lookup_by_key(""), std::nullopt);
  EXPECT_EQ(s.get_node_key(1), "k");
  EXPECT_EQ(s.get_node_key(0), std::nullopt);
  EXPECT_EQ(s.get_node_labels(1), std::vector<LabelId>{2});
  // A node without labels gives an empty list, while a PhysId past the last node gives nullopt.
  // Callers can tell the two apart.
  EXPECT_EQ(s.get_node_labels(0), std::vector<LabelId>{});
  EXPECT_EQ(s.get_node_labels(2), std::nullopt);
  EXPECT_EQ(s.get_node_props(0), (PropMap{{1, PropValue::string("k")}, {2, PropValue::integer(5)}}));
  EXPECT_EQ(s.get_node_props(1), PropMap{});  // properties flag set: an empty map
  EXPECT_EQ(s.get_node_prop(0, 2), PropValue::integer(5));
  EXPECT_EQ(s.get_node_prop(0, 3), std::nullopt);
  EXPECT_EQ(s.get_edge_props(0), (PropMap{{1, PropValue::string("m")}}));
  EXPECT_EQ(s.get_edge_props(1), std::nullopt);
  EXPECT_EQ(s.get_edge_props(UINT64_MAX), std::nullopt);
  // Name ids start at 1, so 0 is absent just like the first id past the end.
  EXPECT_EQ(s.get_label_name(0), std::nullopt);
  EXPECT_EQ(s.get_label_name(1), "A");
  EXPECT_EQ(s.get_label_name(2), "B");
  EXPECT_EQ(s.get_label_name(3), std::nullopt);
  EXPECT_EQ(s.get_etype_name(1), "C");
  EXPECT_EQ(s.get_propkey_name(2), "E");
  EXPECT_EQ(s.vector_data(), std::nullopt);
  // Section 25 is in the table but empty in this input, and 27 is past the last entry. Both read
  // as absent.
  EXPECT_EQ(s.section_bytes(25), std::nullopt);
  EXPECT_EQ(s.section_bytes(27), std::nullopt);
}

TEST(SnapshotReaderTest, EveryValueKindAndVectors) {
  const auto snap = parse_ok(build_ok(testing::rich_small_input()));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->flags(), 0x37u);
  // Node 5 has the smallest id, hence PhysId 0. The later damage tests rely on this as well.
  const auto p5 = *snap->get_phys_node(5);
  EXPECT_EQ(p5, 0u);
  // One node carries each value kind, including a null, an empty vector and an empty string, which
  // must come back as present values and not as missing keys.
  EXPECT_EQ(snap->get_node_props(p5), (PropMap{{1, PropValue::vector({1.5f, -2.0f})},
                                               {2, PropValue::boolean(true)},
                                               {3, PropValue::floating(-0.25)},
                                               {4, PropValue::null()},
                                               {5, PropValue::vector({})},
                                               {6, PropValue::string("")}}));
  EXPECT_EQ(snap->get_node_labels(p5), (std::vector<LabelId>{1, 3}));
  EXPECT_EQ(snap->get_node_key(p5), std::nullopt);  // the empty key is stored as string id 0 ...
  EXPECT_EQ(snap->lookup_by_key(""), 5u);          // ... yet the key index finds it
  const auto idx = snap->find_edge_index(p5, 2, *snap->get_phys_node(10));
  ASSERT_TRUE(idx);
  // Duplicate edges: the first slot, carrying the properties of the later edge that had any.
  EXPECT_EQ(snap->get_edge_props(*idx), (PropMap{{2, PropValue::vector({3.0f})}}));
  // The next slot is the other copy of the duplicate edge. Both copies read the same properties,
  // whichever of them carried any in the input.
  EXPECT_EQ(snap->get_edge_props(*idx + 1), (PropMap{{2, PropValue::vector({3.0f})}}));
  EXPECT_EQ(snap->get_label_name(3), std::nullopt);
  // Label 3 is used by a node but has no name, and it still counts toward the number of labels.
  EXPECT_EQ(snap->num_labels(), 3u);
  const auto vectors = snap->vector_data();
  ASSERT_TRUE(vectors);
  // Node vectors (2 + 0 values), then the edge vector once for each of the two duplicate slots.
  EXPECT_EQ(vectors->size(), 16u);
}

// Expected answers computed straight from the input graph.
struct Model {
  // Filled from the ordered map below, so the ids ascend and an id's index here is its expected
  // PhysId.
  std::vector<NodeId> ids;  // PhysId order
  // Points into the input's node list, so the input must outlive the model.
  std::map<NodeId, const SnapshotBuildNode*> nodes;
  std::vector<std::vector<OutEdge>> out;  // per PhysId, sorted (etype, dst)
  // Keyed without a slot, so duplicate edges share one entry: the last duplicate with properties
  // wins, and one without properties leaves the entry alone.
  std::map<std::tuple<PhysId, ETypeId, PhysId>, PropMap> edge_props;
  std::map<std::string, NodeId> first_with_key;
  std::map<std::string, std::vector<NodeId>> holders;  // ascending ids

  explicit Model(const SnapshotBuildInput& in) {
    for (const auto& n : in.nodes) nodes[n.id] = &n;
    for (const auto& [id, n] : nodes) ids.push_back(id);
    out.resize(ids.size());
    // A binary search in the sorted ids gives the PhysId. It assumes the edge's endpoint exists; a
    // missing id would silently map to the next larger one.
    auto phys = [this](NodeId id) { return static_cast<PhysId>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin()); };
    for (const auto& e : in.edges) {
      out[phys(e.src)].push_back(OutEdge{phys(e.dst), e.etype});
      if (!e.props.empty()) edge_props[{phys(e.src), e.etype, phys(e.dst)}] = e.props;
    }
    for (auto& list : out) {
      // This must be the order in which the snapshot stores out-edges, since the lists are later
      // compared element by element and slots are counted along them. Duplicates compare equal, so
      // their relative order has no effect.
      std::sort(list.begin(), list.end(), [](const OutEdge& a, const OutEdge& b) {
        return std::tie(a.etype, a.dst) < std::tie(b.etype, b.dst);
      });
    }
    for (const auto& [id, n] : nodes) {
      if (n->key) first_with_key.emplace(*n->key, id);  // ascending ids: the first insert is the smallest
      if (n->key) holders[*n->key].push_back(id);
    }
  }
};

// Compares the accessors with the model, node by node and then key by key. A failed ASSERT returns
// from this function only, so the calling test carries on after it.
void expect_matches_model(const SnapshotData& s, const SnapshotBuildInput& in) {
  const Model m(in);
  ASSERT_EQ(s.num_nodes(), m.ids.size());
  ASSERT_EQ(s.num_edges(), in.edges.size());
  std::vector<std::vector<InEdge>> in_expected(m.ids.size());
  // Numbers the out-edges across all nodes, in PhysId order and then list order. If node 0 has
  // three out-edges, the first out-edge of node 1 gets slot 3.
  uint32_t slot = 0;
  for (PhysId p = 0; p < m.ids.size(); ++p) {
    for (const OutEdge& e : m.out[p]) in_expected[e.dst].push_back(InEdge{p, e.etype, slot++});
  }
  for (auto& list : in_expected) {
    // In-edges are expected by type, then source. The slot breaks the tie between duplicates,
    // which would otherwise have no fixed order.
    std::sort(list.begin(), list.end(), [](const InEdge& a, const InEdge& b) {
      return std::tie(a.etype, a.src, a.out_index) < std::tie(b.etype, b.src, b.out_index);
    });
  }
  for (PhysId p = 0; p < m.ids.size(); ++p) {
    const SnapshotBuildNode& n = *m.nodes.at(m.ids[p]);
    ASSERT_EQ(s.get_node_id(p), n.id);
    ASSERT_EQ(s.get_phys_node(n.id), p);
    // An empty key reads as no key here, because it shares string id 0 with nodes that have none.
    ASSERT_EQ(s.get_node_key(p), n.key && !n.key->empty() ? n.key : std::nullopt);
    // The set sorts the labels and drops repeats, so an input that lists a label twice must still
    // read it once.
    std::set<LabelId> labels(n.labels.begin(), n.labels.end());
    ASSERT_EQ(s.get_node_labels(p), std::vector<LabelId>(labels.begin(), labels.end()));
    ASSERT_EQ(s.get_node_props(p), n.props);
    // Going from 0 to 10 also asks for keys the node lacks, so absent properties are checked along
    // with present ones.
    for (PropKeyId k = 0; k <= 10; ++k) {
      const auto it = n.props.find(k);
      ASSERT_EQ(s.get_node_prop(p, k), it == n.props.end() ? std::nullopt : std::optional<PropValue>(it->second));
    }
    std::vector<OutEdge> out;
    auto iter = s.iter_out_edges(p);
    while (auto e = iter.next()) {
      // The iterator has already moved past the edge it returned, so the edge's own slot is one
      // less than its position.
      const uint64_t at = iter.position() - 1;
      out.push_back(*e);
      ASSERT_TRUE(s.has_edge(p, e->etype, e->dst));
      const auto found = s.find_edge_index(p, e->etype, e->dst);
      ASSERT_TRUE(found);
      // For a run of duplicates at slots 4, 5 and 6, the lookup gives 4 each time, so the result
      // may lie before the current slot but not after it.
      ASSERT_LE(*found, at);  // the first of duplicates
      const auto props = m.edge_props.find({p, e->etype, e->dst});
      ASSERT_EQ(s.get_edge_props(at), props == m.edge_props.end() ? PropMap{} : props->second);
    }
    ASSERT_EQ(out, m.out[p]);
    ASSERT_FALSE(s.has_edge(p, 6, 0));  // etype 6 is never used
    std::vector<InEdge> in_edges;
    for (InEdge e : s.iter_in_edges(p)) in_edges.push_back(e);
    ASSERT_EQ(in_edges, in_expected[p]);
  }
  // Walks the gaps between ids as well, and ends one past the largest id to cover the first lookup
  // beyond the map.
  for (NodeId id = 0; id <= s.max_node_id() + 1; ++id) {
    const bool exists = m.nodes.count(id) > 0;
    ASSERT_EQ(s.get_phys_node(id).has_value(), exists) << id;
  }
  for (const auto& [key, id] : m.first_with_key) ASSERT_EQ(s.lookup_by_key(key), id) << key;
  EXPECT_EQ(s.lookup_by_key("node-none"), std::nullopt);
  // The newest holder the filter accepts: with every holder, then without the newest.
  const auto all = [](const void*, NodeId) { return true; };
  // The filter captures nothing and receives its state through the untyped pointer, which must
  // point to the node id to skip and stay valid during the lookup.
  const auto all_but = [](const void* skip, NodeId id) { return id != *static_cast<const NodeId*>(skip); };
  for (const auto& [key, ids] : m.holders) {
    ASSERT_EQ(s.lookup_newest_by_key(key, all, nullptr), ids.back()) << key;
    // When the newest holder is refused, the lookup must fall back to the next smaller id. With
    // holders 3, 8 and 12, refusing 12 gives 8; with a single holder nothing is left.
    const std::optional<NodeId> next = ids.size() > 1 ? std::optional<NodeId>(ids[ids.size() - 2]) : std::nullopt;
    ASSERT_EQ(s.lookup_newest_by_key(key, all_but, &ids.back()), next) << key;
  }
  EXPECT_EQ(s.lookup_newest_by_key("node-none", all, nullptr), std::nullopt);
  for (const auto& [id, name] : in.label_names) EXPECT_EQ(s.get_label_name(id), name);
  for (const auto& [id, name] : in.etype_names) EXPECT_EQ(s.get_etype_name(id), name);
  for (const auto& [id, name] : in.propkey_names) EXPECT_EQ(s.get_propkey_name(id), name);
  // Takes the label names to be numbered from 1 without gaps, so that size + 1 is the first unused
  // id.
  EXPECT_EQ(s.get_label_name(static_cast<LabelId>(in.label_names.size() + 1)), std::nullopt);
}

TEST(SnapshotReaderTest, GeneratedGraphMatchesItsInput) {
  const auto in = testing::generated_input(3000, 12000, 42);
  const auto snap = parse_ok(build_ok(in));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->flags(), 0x37u);
  expect_matches_model(*snap, in);
}

// A compressed snapshot must answer every query exactly like the uncompressed one.
TEST(SnapshotReaderTest, EveryCodecAnswersIdentically) {
  for (const auto& base : {testing::generated_input(2000, 8000, 7), testing::rich_small_input()}) {
    const auto plain = parse_ok(build_ok(base));
    ASSERT_TRUE(plain);
    // The uncompressed dump is the reference. The two checks below compare findings as well, so a
    // codec must not add or hide an error or warning.
    const std::string want = dump_snapshot(*plain);
    const CheckResult want_check = check_snapshot(*plain);
    for (auto type : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
      SCOPED_TRACE(static_cast<int>(type));
      auto in = base;
      in.compression = CompressionOptions{true, type, 0, 6};
      const auto bytes = build_ok(in);
      const auto snap = parse_ok(bytes);
      ASSERT_TRUE(snap);
      int compressed = 0;
      for (SectionId id = 0; id < snap->section_count(); ++id) {
        compressed += snap->section_entry(id)->compression == static_cast<uint32_t>(type);
        // Compression must not turn an empty section into a present one or the reverse. The byte
        // comparison below uses both end iterators, so a difference in length fails too.
        ASSERT_EQ(snap->section_bytes(id).has_value(), plain->section_bytes(id).has_value());
        if (const auto b = snap->section_bytes(id)) {
          const auto p = *plain->section_bytes(id);
          ASSERT_TRUE(std::equal(b->begin(), b->end(), p.begin(), p.end())) << id;
        }
      }
      // Guards the test itself: if the writer had left the sections uncompressed, equal answers
      // would prove nothing. The small input has a lower bar, more than 2 sections instead of more
      // than 15.
      EXPECT_GT(compressed, base.nodes.size() > 100 ? 15 : 2);
      EXPECT_EQ(dump_snapshot(*snap), want);
      const CheckResult check = check_snapshot(*snap);
      EXPECT_EQ(check.errors, want_check.errors);
      EXPECT_EQ(check.warnings, want_check.warnings);
    }
  }
  // Compares compressed answers with the model as well, so a mistake shared by the plain and the
  // compressed reading paths would still show.
  const auto in = testing::generated_input(500, 2000, 9);
  auto zin = in;
  zin.compression = CompressionOptions{true, CompressionType::Zstd, 0, 3};
  const auto snap = parse_ok(build_ok(zin));
  expect_matches_model(*snap, in);
}

TEST(SnapshotReaderTest, EmbeddedInALargerMapping) {
  for (bool compressed : {false, true}) {
    auto in = testing::rich_small_input();
    if (compressed) in.compression = CompressionOptions{true, CompressionType::Zstd, 0, 3};
    const auto snap_bytes = build_ok(in);
    const std::string want = dump_snapshot(*parse_ok(snap_bytes));
    // A page of something else, the snapshot, zeros to the end of its last page, then more data.
    const uint64_t base = 4096;
    // Rounds up to whole pages: 5000 bytes give (5000 + 4095) / 4096 = 2 pages, or 8192 bytes.
    const uint64_t pages = (snap_bytes.size() + 4095) / 4096 * 4096;
    std::vector<uint8_t> file(base + pages + 777, 0);
    std::fill(file.begin(), file.begin() + base, 0x5C);
    std::copy(snap_bytes.begin(), snap_bytes.end(), file.begin() + base);
    std::fill(file.begin() + base + pages, file.end(), 0xAB);
    const auto mapping = mem_map(file);

    // No length is given here, so the snapshot must find its own end although foreign bytes follow
    // it.
    auto at = SnapshotData::parse_at(mapping, base);
    ASSERT_TRUE(at.ok()) << at.error().message();
    EXPECT_EQ(dump_snapshot(**at), want);
    auto range = SnapshotData::parse_range(mapping, base, pages);
    ASSERT_TRUE(range.ok()) << range.error().message();
    EXPECT_EQ(dump_snapshot(**range), want);
    // Offsets in the table stay relative to the snapshot.
    EXPECT_EQ((*range)->section_entry(0)->offset, kSnapshotFirstSectionOffset);

    // One byte short, the checksum no longer fits at its place. The last four bytes are read
    // instead, and the result is a CRC mismatch.
    auto cut = SnapshotData::parse_range(mapping, base, snap_bytes.size() - 1);
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(cut.error().is(DbError::Kind::CrcMismatch));
    // Starting one byte late puts the wrong bytes where the magic number belongs, and that is
    // checked before the checksum.
    auto shifted = SnapshotData::parse_at(mapping, base + 1);
    ASSERT_FALSE(shifted.ok());
    EXPECT_TRUE(shifted.error().is(DbError::Kind::InvalidMagic));
  }
  const auto mapping = mem_map(std::vector<uint8_t>(100, 0));
  // Position 101 is past the end of 100 bytes and is refused as a position. Position 100, tried
  // below, is accepted as one and fails only because no bytes are left.
  auto beyond = SnapshotData::parse_at(mapping, 101);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), "Invalid snapshot: Snapshot position 101 lies beyond the mapped 100 bytes");
  auto range = SnapshotData::parse_range(mapping, 50, 51);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().message(), "Invalid snapshot: Snapshot range 50 + 51 lies beyond the mapped 100 bytes");
  // In 64 bits 50 + UINT64_MAX wraps to 49, which a plain comparison of the sum with 100 would
  // accept.
  auto wrap = SnapshotData::parse_range(mapping, 50, UINT64_MAX);
  EXPECT_FALSE(wrap.ok());
  auto at_end = SnapshotData::parse_at(mapping, 100);
  ASSERT_FALSE(at_end.ok());
  EXPECT_EQ(at_end.error().message(), "Invalid snapshot: Snapshot too small: 0 bytes");
}

// Checking a snapshot reads every page of it; a mapped file's pages go back once summed, so a
// freshly opened or folded snapshot does not stay resident whole. What is read afterwards is
// faulted back unchanged.
TEST(SnapshotReaderTest, TheChecksumPassLeavesTheFilesPagesOutOfMemory) {
  SnapshotBuildInput in;
  // Four values of 3 MiB give 12 MiB of text, far above the 4 MiB allowed to stay resident below.
  constexpr size_t kValue = 3 << 20;
  for (NodeId id = 1; id <= 4; ++id) {
    std::string text(kValue, 'a');
    // One letter per 4096 bytes depends on both the position and the node, so the four texts
    // differ from each other and neighbouring pages differ too. A page faulted back into the wrong
    // place would then change the dump.
    for (size_t i = 0; i < text.size(); i += 4096) text[i] = static_cast<char>('a' + (i / 4096 + id) % 26);
    SnapshotBuildNode& node = in.nodes.emplace_back();
    node.id = id;
    node.props = PropMap{{1, PropValue::string(std::move(text))}};
  }
  in.propkey_names = {{1, "text"}};
  const auto bytes = build_ok(in);
  ASSERT_GT(bytes.size(), 12u << 20);
  testing::TempDir dir;
  {
    auto fd = open_file(dir.at("snap"), O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(pwrite_full(fd->get(), bytes.data(), bytes.size(), 0).ok());
  }
  auto mapping = MappedFile::map_path(dir.at("snap"));
  ASSERT_TRUE(mapping.ok());
  // Taken after mapping but before parsing, so file pages that the process already holds, such as
  // its own program, are not charged to the checksum pass.
  const uint64_t before = testing::resident_file_kib();
  auto snap = SnapshotData::parse(*mapping);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  // The skip comes after the parse, so the parse itself is still tested on systems that report no
  // page counts.
  if (before == 0) GTEST_SKIP() << "the system does not report resident file pages";
  EXPECT_LT(testing::resident_file_kib(), before + 4 * 1024);  // 12 MiB summed, at most a run or two left
  // Runs last because the dump reads the pages back into memory, which would spoil the measurement
  // above.
  EXPECT_EQ(dump_snapshot(**snap), dump_snapshot(*parse_ok(bytes)));
}

TEST(SnapshotReaderTest, SnapshotKeepsItsMappingAlive) {
  auto mapping = mem_map(build_ok(testing::worked_example_input()));
  // A weak pointer watches the mapping without keeping it alive. The move into parse leaves the
  // snapshot as its only owner.
  std::weak_ptr<const MappedFile> watch = mapping;
  auto snap = SnapshotData::parse(std::move(mapping));
  ASSERT_TRUE(snap.ok());
  EXPECT_FALSE(watch.expired());
  auto reader = *snap;  // another holder, as after an engine swapped snapshots
  // Overwriting the result drops its reference to the snapshot, so the reader alone now holds it
  // and, through it, the mapping.
  snap = db_err(DbError::closed());
  EXPECT_EQ(reader->get_string(7), "m");
  reader.reset();
  EXPECT_TRUE(watch.expired());

  auto bad = build_ok(testing::worked_example_input());
  bad[800] ^= 1;
  auto bad_mapping = mem_map(std::move(bad));
  std::weak_ptr<const MappedFile> bad_watch = bad_mapping;
  EXPECT_FALSE(SnapshotData::parse(std::move(bad_mapping)).ok());
  EXPECT_TRUE(bad_watch.expired());  // a failed parse lets go of the mapping
}

TEST(SnapshotReaderTest, OlderVersionsHaveFewerSections) {
  auto bytes = build_ok(testing::rich_small_input());
  auto v2 = bytes;
  // Only the version number changes. The flags still announce vectors and the bytes are still in
  // the file, but a table of 25 entries has no sections 25 and 26 to find them by.
  store_u32_le(v2.data() + kHeaderVersion, 2);
  testing::reseal(v2);
  const auto s2 = parse_ok(v2);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->section_count(), 25u);
  EXPECT_EQ(s2->get_node_labels(0), (std::vector<LabelId>{1, 3}));
  const auto props = s2->get_node_props(0);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->count(1), 0u);  // vectors are gone with sections 25-26
  EXPECT_EQ(props->at(2), PropValue::boolean(true));
  EXPECT_EQ(s2->get_node_prop(0, 1), std::nullopt);
  EXPECT_EQ(s2->vector_data(), std::nullopt);

  auto v1 = bytes;
  // The stored version is 0 here, and it gets the same 23-entry table as version 1.
  store_u32_le(v1.data() + kHeaderVersion, 0);
  testing::reseal(v1);
  const auto s1 = parse_ok(v1);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->section_count(), 23u);
  // Node labels live in sections that a 23-entry table does not reach, so they are absent, while
  // the key index lies within it and still answers.
  EXPECT_EQ(s1->get_node_labels(0), std::nullopt);
  EXPECT_EQ(s1->lookup_by_key("k"), 20u);
}

TEST(SnapshotReaderTest, FlagsGateTheirSections) {
  const auto bytes = build_ok(testing::rich_small_input());
  const std::string plain = dump_snapshot(*parse_ok(bytes));
  auto high = bytes;
  high[12] |= 0xC0;  // bits 6-7 and bytes 13-15 are ignored
  high[13] = high[14] = high[15] = 0xFF;
  testing::reseal(high);
  EXPECT_EQ(dump_snapshot(*parse_ok(high)), plain);

  auto no_in = bytes;
  // Clears one flag and leaves the section's bytes and table entry in place, so the flag alone
  // decides whether the data is offered. The other copies below work the same way.
  no_in[12] &= ~FLAG_IN_EDGES;
  testing::reseal(no_in);
  const auto s = parse_ok(no_in);
  for (PhysId p = 0; p < 3; ++p) EXPECT_EQ(s->iter_in_edges(p).next(), std::nullopt);
  EXPECT_TRUE(s->iter_out_edges(0).next());

  auto no_props = bytes;
  no_props[12] &= ~FLAG_PROPERTIES;
  testing::reseal(no_props);
  const auto sp = parse_ok(no_props);
  // With the flag cleared, properties are unknown and read as nullopt, unlike the empty map of a
  // node that merely has none.
  EXPECT_EQ(sp->get_node_props(0), std::nullopt);
  EXPECT_EQ(sp->get_node_prop(0, 2), std::nullopt);
  EXPECT_EQ(sp->get_edge_props(0), std::nullopt);

  auto no_labels = bytes;
  no_labels[12] &= ~FLAG_NODE_LABELS;
  testing::reseal(no_labels);
  EXPECT_EQ(parse_ok(no_labels)->get_node_labels(0), std::nullopt);

  auto no_vectors = bytes;
  no_vectors[12] &= ~FLAG_VECTORS;
  testing::reseal(no_vectors);
  // Only the vector value disappears; the other properties of the same node still read.
  EXPECT_EQ(parse_ok(no_vectors)->get_node_prop(0, 1), std::nullopt);
  EXPECT_EQ(parse_ok(no_vectors)->get_node_prop(0, 2), PropValue::boolean(true));

  // Without the properties flag, a node without properties gives none instead of an empty map.
  SnapshotBuildInput bare;
  bare.nodes.push_back(SnapshotBuildNode{{}, std::nullopt, {}, 1});
  const auto sb = parse_ok(build_ok(bare));
  EXPECT_EQ(sb->flags(), 0x15u);
  EXPECT_EQ(sb->get_node_props(0), std::nullopt);
}

TEST(SnapshotReaderTest, DamagedRecordsReadAsAbsent) {
  const auto bytes = build_ok(testing::rich_small_input());
  const PhysId p5 = 0;
  // Value records of node 5, in key order 1..6.
  const SectionEntry vals = testing::entry_of(bytes, SECTION_NODE_PROP_VALS);

  auto tag9 = bytes;
  tag9[vals.offset + 16 * 1] = 9;  // key 2: unknown tag
  testing::reseal(tag9);
  const auto s9 = parse_ok(tag9);
  // One unreadable value drops only its own key, and the other five of the six remain.
  EXPECT_EQ(s9->get_node_props(p5)->count(2), 0u);
  EXPECT_EQ(s9->get_node_props(p5)->size(), 5u);
  EXPECT_EQ(s9->get_node_prop(p5, 2), std::nullopt);

  // Vector 0 made 10 bytes long: not a whole number of floats.
  auto ragged = bytes;
  // Entry v of the offsets is where vector v starts and entry v + 1 is where it ends, in bytes.
  // Vector 0 normally runs from 0 to 8, for its two floats.
  testing::patch_u64(ragged, SECTION_VECTOR_OFFSETS, 1, 10);
  testing::reseal(ragged);
  EXPECT_EQ(parse_ok(ragged)->get_node_prop(p5, 1), std::nullopt);
  auto backwards = bytes;
  testing::patch_u64(backwards, SECTION_VECTOR_OFFSETS, 1, 0);
  testing::patch_u64(backwards, SECTION_VECTOR_OFFSETS, 0, 8);
  testing::reseal(backwards);
  EXPECT_EQ(parse_ok(backwards)->get_node_prop(p5, 1), std::nullopt);
  auto far_vector = bytes;
  // The largest index is the hard case: adding 1 to find the vector's end would wrap to 0, so the
  // range test has to come before that sum.
  store_u64_le(far_vector.data() + vals.offset + 8, UINT64_MAX);  // key 1's vector index
  testing::reseal(far_vector);
  EXPECT_EQ(parse_ok(far_vector)->get_node_prop(p5, 1), std::nullopt);

  // A string id past the table, and string bytes that are not UTF-8.
  auto far_string = bytes;
  store_u64_le(far_string.data() + vals.offset + 16 * 5 + 8, 1000);
  testing::reseal(far_string);
  EXPECT_EQ(parse_ok(far_string)->get_node_prop(p5, 6), std::nullopt);
  auto bad_utf8 = bytes;
  const SectionEntry sb = testing::entry_of(bytes, SECTION_STRING_BYTES);
  const uint32_t k_id = 6;  // "k": after the names A, B, C, D, E
  const uint32_t k_at = load_u32_le(bytes.data() + testing::entry_of(bytes, SECTION_STRING_OFFSETS).offset + 4 * k_id);
  bad_utf8[sb.offset + k_at] = 0xC3;  // a lead byte without its continuation
  testing::reseal(bad_utf8);
  const auto su = parse_ok(bad_utf8);
  EXPECT_EQ(su->get_string(k_id), std::nullopt);
  // The lookup compares stored text, so a key whose string cannot be read is not found, even
  // though its index entry is intact.
  EXPECT_EQ(su->lookup_by_key("k"), std::nullopt);
  EXPECT_EQ(su->get_string(0), "");

  // String offsets running backwards or past the bytes.
  auto inverted = bytes;
  // Entry k_id is both the start of this string and the end of the one before it. At 1000, "k"
  // starts after its own end.
  testing::patch_u32(inverted, SECTION_STRING_OFFSETS, k_id, 1000);
  testing::reseal(inverted);
  EXPECT_EQ(parse_ok(inverted)->get_string(k_id), std::nullopt);

  // CSR offsets pointing past the edge arrays are clamped to them.
  auto wide = bytes;
  // Entry 1 ends the range of PhysId 0, which starts at 0. Clamped to the array, that one node
  // appears to own every element, hence the totals expected below.
  testing::patch_u32(wide, SECTION_OUT_OFFSETS, 1, 0xFFFFFFF0);
  testing::patch_u32(wide, SECTION_NODE_LABEL_OFFSETS, 1, 0xFFFFFFF0);
  testing::patch_u32(wide, SECTION_NODE_PROP_OFFSETS, 1, 0xFFFFFFF0);
  testing::patch_u32(wide, SECTION_IN_OFFSETS, 1, 0xFFFFFFF0);
  testing::reseal(wide);
  const auto sw = parse_ok(wide);
  uint64_t n = 0;
  for (OutEdge e : sw->iter_out_edges(0)) n += e.etype > 0;
  EXPECT_EQ(n, sw->num_edges());
  EXPECT_EQ(sw->get_node_labels(0)->size(), 2u + 1u);  // every label id stored
  (void)dump_snapshot(*sw);
}

TEST(SnapshotReaderTest, KeyLookupComparesTheStoredText) {
  // Nodes 1 and 2 with keys "a" and "b"; then both entries are given the hash of "a", the entry
  // of "b" first, as a hash collision would order them.
  SnapshotBuildInput in;
  in.nodes = {SnapshotBuildNode{{}, "a", {}, 1}, SnapshotBuildNode{{}, "b", {}, 2}};
  auto bytes = build_ok(in);
  // The writer's hash has to be reproduced here, since the forged entries are reached only through
  // the bucket this value selects.
  const uint64_t ha = xxh64(std::string_view("a"));
  const SectionEntry entries = testing::entry_of(bytes, SECTION_KEY_ENTRIES);
  ASSERT_EQ(entries.length, 48u);
  uint8_t* e = bytes.data() + entries.offset;
  // An entry takes 24 bytes: the hash at 0, the string id at 8 and the node id at 16.
  const auto put = [&](int i, uint32_t string_id, uint64_t node) {
    store_u64_le(e + 24 * i, ha);
    store_u32_le(e + 24 * i + 8, string_id);
    store_u64_le(e + 24 * i + 16, node);
  };
  put(0, 2, 2);  // string 2 is "b"
  put(1, 1, 1);  // string 1 is "a"
  // Bucket b covers the entries from offset b up to offset b + 1. If the hash falls in bucket 5,
  // offsets 0 to 5 are 0 and 6 to 16 are 2, so bucket 5 spans both entries and the other buckets
  // are empty.
  for (uint32_t b = 0; b <= 16; ++b) testing::patch_u32(bytes, SECTION_KEY_BUCKETS, b, b > ha % 16 ? 2 : 0);
  testing::reseal(bytes);
  const auto s = parse_ok(bytes);
  // The first entry has the right hash but the text "b", so the search must compare the text and
  // go on to the second.
  EXPECT_EQ(s->lookup_by_key("a"), 1u);
  EXPECT_EQ(s->lookup_by_key("b"), std::nullopt);  // its hash is in no entry now

  // Without a bucket array the entries are searched from the first matching hash.
  auto no_buckets = bytes;
  testing::set_length(no_buckets, SECTION_KEY_BUCKETS, 0);
  testing::reseal(no_buckets);
  EXPECT_EQ(parse_ok(no_buckets)->lookup_by_key("a"), 1u);

  // A single entry (24 bytes) is searched normally.
  SnapshotBuildInput one;
  one.nodes = {SnapshotBuildNode{{}, "solo", {}, 4}};
  EXPECT_EQ(parse_ok(build_ok(one))->lookup_by_key("solo"), 4u);
}

TEST(SnapshotReaderTest, SectionAccessAndItsCache) {
  auto in = testing::rich_small_input();
  in.compression = CompressionOptions{true, CompressionType::Gzip, 0, 6};
  const auto bytes = build_ok(in);
  const auto s = parse_ok(bytes);
  const SectionEntry e = *s->section_entry(SECTION_NODEID_TO_PHYS);
  ASSERT_EQ(e.compression, 2u);
  // Served from the cache: the same bytes at the same place.
  const auto first = s->section_bytes(SECTION_NODEID_TO_PHYS);
  const auto second = s->section_bytes(SECTION_NODEID_TO_PHYS);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data(), second->data());
  // The map has one 4-byte entry for each id from 0 to 20: 21 * 4 = 84 bytes once decoded.
  EXPECT_EQ(first->size(), 84u);

  // The uncompressed size is only a hint: a wrong one changes nothing.
  auto hint = bytes;
  // The hint claims 3 bytes although 84 come out, so a reader that trusted it for the buffer size
  // would cut the section short.
  testing::set_entry(hint, SECTION_NODEID_TO_PHYS, SectionEntry{e.offset, e.length, e.compression, 3});
  testing::reseal(hint);
  EXPECT_EQ(parse_ok(hint)->section_bytes(SECTION_NODEID_TO_PHYS)->size(), 84u);

  // An unknown codec reads as the stored bytes.
  auto unknown = bytes;
  testing::set_entry(unknown, SECTION_NODEID_TO_PHYS, SectionEntry{e.offset, e.length, 7, e.uncompressed_size});
  testing::reseal(unknown);
  const auto su = parse_ok(unknown);
  const auto raw = su->section_bytes(SECTION_NODEID_TO_PHYS);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), e.length);
  EXPECT_EQ(raw->data()[0], 0x1F);  // the gzip header as stored

  // A corrupt compressed section is absent, every time it is asked for.
  auto corrupt = bytes;
  // A gzip stream ends with an 8-byte trailer, the CRC in its first four bytes and the length in
  // its last four, so the sixth byte from the end belongs to the CRC.
  corrupt[e.offset + e.length - 6] ^= 0xFF;  // inside the trailer's CRC
  testing::reseal(corrupt);
  const auto sc = parse_ok(corrupt);
  EXPECT_EQ(sc->section_bytes(SECTION_NODEID_TO_PHYS), std::nullopt);
  EXPECT_EQ(sc->section_bytes(SECTION_NODEID_TO_PHYS), std::nullopt);
  EXPECT_EQ(sc->get_phys_node(10), std::nullopt);
  // The reverse table, PhysId to node id, is a separate section, so damage in one direction leaves
  // the other usable.
  EXPECT_EQ(sc->get_node_id(1), 10u);

  // A range outside the snapshot (or one whose end overflows) is absent; the checksum is then
  // read from the last four bytes.
  for (uint64_t length : {uint64_t{1} << 40, UINT64_MAX - 100}) {
    // Of the two lengths, the first is simply far larger than the file. The second makes offset +
    // length wrap to a small number, which would pass a plain comparison with the file size.
    auto outside = build_ok(testing::rich_small_input());
    testing::set_length(outside, SECTION_STRING_BYTES, length);
    testing::reseal(outside);
    const auto so = parse_ok(outside);
    ASSERT_TRUE(so);
    EXPECT_EQ(so->section_bytes(SECTION_STRING_BYTES), std::nullopt);
    EXPECT_EQ(so->get_string(1), std::nullopt);
    EXPECT_EQ(so->get_string(0), "");
    (void)dump_snapshot(*so);
  }
  // Zero-length entries are absent whatever their code.
  auto empty = bytes;
  // The entry names a codec and a nonzero uncompressed size, but with no stored bytes there is
  // nothing to decode, and it must not count as corrupt or present.
  testing::set_entry(empty, SECTION_KEY_ENTRIES, SectionEntry{0, 0, 1, 100});
  testing::reseal(empty);
  EXPECT_EQ(parse_ok(empty)->section_bytes(SECTION_KEY_ENTRIES), std::nullopt);
}

TEST(SnapshotReaderTest, ConcurrentReadersShareOneDecodedCopy) {
  auto in = testing::generated_input(400, 1500, 21);
  const std::string want = dump_snapshot(*parse_ok(build_ok(in)));
  in.compression = CompressionOptions{true, CompressionType::Deflate, 0, 6};
  // A freshly parsed snapshot, from which the test reads no section before the threads start, so
  // they compete for the first decode.
  const auto snap = parse_ok(build_ok(in));
  // Both result vectors get their full size up front. Each thread writes only its own element, so
  // no lock is needed and nothing is reallocated under a running thread.
  std::vector<std::string> got(6);
  std::vector<const uint8_t*> where(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // The index is captured by value because the loop variable changes while the thread runs.
    threads.emplace_back([&, t] {
      got[t] = dump_snapshot(*snap);
      where[t] = snap->section_bytes(SECTION_OUT_DST)->data();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t t = 0; t < got.size(); ++t) {
    EXPECT_EQ(got[t], want);
    // Equal addresses matter beyond equal contents: views handed to one reader must stay valid
    // when another asks for the same section.
    EXPECT_EQ(where[t], where[0]);  // every reader sees the one cached copy
  }
}

TEST(SnapshotReaderTest, HeaderCountsAreClampedToTheirSections) {
  auto bytes = build_ok(testing::worked_example_input());
  // The counts are far beyond what the sections hold. 1 << 33 and 1 << 32 also have 32 zero low
  // bits, so cutting them to 32 bits before clamping would give 0 instead of the real count.
  store_u64_le(bytes.data() + kHeaderNumNodes, 1ull << 40);
  store_u64_le(bytes.data() + kHeaderNumEdges, 1ull << 50);
  store_u64_le(bytes.data() + kHeaderNumLabels, UINT64_MAX);
  store_u64_le(bytes.data() + kHeaderNumEtypes, 1ull << 33);
  store_u64_le(bytes.data() + kHeaderNumPropkeys, 1ull << 32);
  store_u64_le(bytes.data() + kHeaderNumStrings, 1ull << 60);
  testing::reseal(bytes);
  const auto s = parse_ok(bytes);
  EXPECT_EQ(s->header().num_nodes, 1ull << 40);  // as stored
  EXPECT_EQ(s->num_nodes(), 2u);
  EXPECT_EQ(s->num_edges(), 1u);
  EXPECT_EQ(s->num_labels(), 2u);
  EXPECT_EQ(s->num_etypes(), 1u);
  EXPECT_EQ(s->num_propkeys(), 2u);
  EXPECT_EQ(s->num_strings(), 8u);
  const CheckResult r = check_snapshot(*s);  // and the check stays within the sections
  // The accessors tolerate the false counts, but the check must still report the snapshot as
  // invalid.
  EXPECT_FALSE(r.valid);
}

// Vectors that are all empty leave the data section empty, which the table stores as absent: they
// still read as the empty vectors they are. A vector that claims bytes there reads as absent.
TEST(SnapshotReaderTest, EmptyVectorsNeedNoDataSection) {
  SnapshotBuildInput in = testing::worked_example_input();
  // The input lists node 10 second, yet it gets PhysId 0 because PhysIds follow the ids and not
  // the input order.
  in.nodes[1].props[3] = PropValue::vector({});  // node 10, PhysId 0
  in.edges[0].props[2] = PropValue::vector({});
  const auto bytes = build_ok(in);
  EXPECT_EQ(load_u32_le(bytes.data() + kHeaderFlags) & FLAG_VECTORS, FLAG_VECTORS);
  // Two vectors need three offsets of 8 bytes each, 24 in all; equal neighbours mean an empty
  // vector.
  EXPECT_EQ(testing::entry_of(bytes, SECTION_VECTOR_OFFSETS).length, 24u);  // [0, 0, 0]
  EXPECT_EQ(testing::entry_of(bytes, SECTION_VECTOR_DATA).length, 0u);
  const auto s = parse_ok(bytes);
  EXPECT_EQ(s->vector_data(), std::nullopt);
  EXPECT_EQ(s->get_node_prop(0, 3), PropValue::vector({}));
  EXPECT_EQ(s->get_node_props(0)->at(3), PropValue::vector({}));
  const auto edge = s->get_edge_props(0);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->at(2), PropValue::vector({}));
  // The raw view has to be present with size 0, which is different from the nullopt expected below
  // for a vector whose range does not fit.
  ASSERT_TRUE(s->get_node_vector_bytes(0, 3));
  EXPECT_EQ(s->get_node_vector_bytes(0, 3)->size(), 0u);

  auto claims = bytes;
  testing::patch_u64(claims, SECTION_VECTOR_OFFSETS, 1, 4);  // vector 0 now claims 4 bytes of none
  testing::reseal(claims);
  const auto c = parse_ok(claims);
  EXPECT_EQ(c->get_node_prop(0, 3), std::nullopt);
  EXPECT_EQ(c->get_node_vector_bytes(0, 3), std::nullopt);
  EXPECT_EQ(c->get_edge_props(0)->count(2), 0u);  // vector 1 now runs backwards, from 4 to 0
}

TEST(SnapshotReaderTest, ReadsWithoutStringSections) {
  auto bytes = build_ok(testing::worked_example_input());
  testing::set_length(bytes, SECTION_STRING_OFFSETS, 0);
  testing::set_length(bytes, SECTION_STRING_BYTES, 0);
  testing::reseal(bytes);
  const auto s = parse_ok(bytes);
  EXPECT_EQ(s->get_string(0), "");
  EXPECT_EQ(s->get_string(1), std::nullopt);
  EXPECT_EQ(s->get_label_name(1), std::nullopt);
  // The header still stores 8 strings. The count drops to 0 because it is clamped to the offsets
  // section, which is now empty.
  EXPECT_EQ(s->num_strings(), 0u);
}

}  // namespace
}  // namespace tovik

namespace tovik {
namespace {

// The CSR arrays walk exactly what the edge iterators yield, for every node and one past them.
TEST(SnapshotReaderTest, CsrArraysMatchTheIterators) {
  const auto snap = parse_ok(build_ok(testing::generated_input(60, 300, 5)));
  for (uint64_t p = 0; p <= snap->num_nodes() + 1; ++p) {
    std::vector<std::pair<uint32_t, uint32_t>> it_out, csr_out, it_in, csr_in;
    for (const OutEdge& e : snap->iter_out_edges(static_cast<PhysId>(p))) it_out.emplace_back(e.etype, e.dst);
    for (const InEdge& e : snap->iter_in_edges(static_cast<PhysId>(p))) it_in.emplace_back(e.etype, e.src);
    // A range is a pair of edge indexes, end excluded. The other end of an edge is its destination
    // in the out arrays and its source in the in arrays.
    const CsrEdges o = snap->out_csr().range(p), i = snap->in_csr().range(p);
    for (uint64_t j = o.begin; j < o.end; ++j) csr_out.emplace_back(o.etype_at(j), o.other_at(j));
    for (uint64_t j = i.begin; j < i.end; ++j) csr_in.emplace_back(i.etype_at(j), i.other_at(j));
    // The comparison depends on order, so the arrays must yield the edges in the same sequence as
    // the iterators and not merely the same set.
    EXPECT_EQ(csr_out, it_out) << p;
    EXPECT_EQ(csr_in, it_in) << p;
  }
}

// Swaps the first two edges of a range (other end and type together).
void swap_first_two(std::vector<uint8_t>& b, const CsrEdges& r, SectionId other, SectionId etype) {
  // The values are read through r while b is patched, so r must come from a snapshot not backed by
  // b; otherwise the second write would read back what the first had stored. The range needs at
  // least two edges, and the first two must differ for the swap to break the order.
  testing::patch_u32(b, other, r.begin, r.other_at(r.begin + 1));
  testing::patch_u32(b, other, r.begin + 1, r.other_at(r.begin));
  testing::patch_u32(b, etype, r.begin, r.etype_at(r.begin + 1));
  testing::patch_u32(b, etype, r.begin + 1, r.etype_at(r.begin));
}

// Slots are offered only for a node table and edge ranges in the writer's order; each way a
// file can break that order turns them off.
TEST(SnapshotReaderTest, SlotsOrderedOnlyInTheWritersOrder) {
  const auto good = build_ok(testing::generated_input(40, 200, 9));
  EXPECT_TRUE(parse_ok(good)->slots_ordered());
  const auto snap = parse_ok(good);
  // A node with two out-edges and one with two in-edges, to swap within their ranges.
  uint64_t two_out = 0, two_in = 0;
  for (uint64_t p = 0; p < snap->num_nodes(); ++p) {
    // Keeps the last node that qualifies. If there is none, the index stays 0, and the swap would
    // then reach beyond that node's range.
    if (snap->out_csr().range(p).end - snap->out_csr().range(p).begin >= 2) two_out = p;
    if (snap->in_csr().range(p).end - snap->in_csr().range(p).begin >= 2) two_in = p;
  }
  // The two smallest node ids, held by slots 0 and 1. Exchanging them in the first case makes the
  // node table descend at its start.
  const NodeId id0 = *snap->get_node_id(0), id1 = *snap->get_node_id(1);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // Each case breaks one condition only. In the second, id0 points to slot 1, which holds id1, so
  // the two id tables contradict each other although both slots exist.
  const std::vector<Case> cases = {
      {"node ids out of order",
       [&](std::vector<uint8_t>& b) {
         testing::patch_u64(b, SECTION_PHYS_TO_NODEID, 0, id1);
         testing::patch_u64(b, SECTION_PHYS_TO_NODEID, 1, id0);
       }},
      {"an id mapped to a slot holding another id",
       [&](std::vector<uint8_t>& b) { testing::patch_u32(b, SECTION_NODEID_TO_PHYS, id0, 1); }},
      {"a stray id in nodeid_to_phys",
       [&](std::vector<uint8_t>& b) { testing::patch_u32(b, SECTION_NODEID_TO_PHYS, snap->max_node_id(), 0); }},
      {"an out-edge range out of order",
       [&](std::vector<uint8_t>& b) {
         swap_first_two(b, snap->out_csr().range(two_out), SECTION_OUT_DST, SECTION_OUT_ETYPE);
       }},
      {"an in-edge range out of order",
       [&](std::vector<uint8_t>& b) {
         swap_first_two(b, snap->in_csr().range(two_in), SECTION_IN_SRC, SECTION_IN_ETYPE);
       }},
  };
  for (const Case& c : cases) {
    // Starts again from the good bytes, so damage does not add up from case to case. After the
    // reseal the snapshot still parses, and only the slot guarantee is withdrawn.
    auto bytes = good;
    c.damage(bytes);
    testing::reseal(bytes);
    EXPECT_FALSE(parse_ok(bytes)->slots_ordered()) << c.name;
  }
}

}  // namespace
}  // namespace tovik
