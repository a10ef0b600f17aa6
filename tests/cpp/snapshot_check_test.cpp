/*
 * Builds small graphs, damages chosen bytes of the written snapshot and compares the text and
 * order of what check_snapshot reports. Data runs one way: a build input goes through build_ok to
 * bytes, optionally through patch helpers and reseal, then through check_bytes, which parses and
 * checks. Any patch has to be followed by a reseal before the bytes are parsed. Errors make a
 * result invalid, while duplicate edges only warn. Most expectations depend on the exact arrays of
 * small_graph, so changing that graph changes the expected messages too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "snapshot_test_util.h"
#include "storage/snapshot/check.h"

namespace tovik {
namespace {

using testing::build_ok;
using testing::parse_ok;
using testing::patch_u32;
using testing::patch_u64;
using testing::set_length;

// Ids 1, 2, 3 (PhysIds 0, 1, 2) with keys a, b, c; edges 1->2 and 1->3 of type 1, 2->3 of type 2.
//   out_offsets [0,2,3,3]  out_dst [1,2,2]  out_etype [1,1,2]
//   in_offsets  [0,0,1,3]  in_src  [0,0,1]  in_etype  [1,1,2]  in_out_index [0,1,2]
//   nodeid_to_phys [-1,0,1,2]  strings "", a, b, c
SnapshotBuildInput small_graph() {
  SnapshotBuildInput in;
  // The last member is the node id. Ids start at 1 while PhysIds start at 0, so messages about
  // "phys 0" concern id 1.
  in.nodes = {SnapshotBuildNode{{}, "a", {}, 1}, SnapshotBuildNode{{}, "b", {}, 2}, SnapshotBuildNode{{}, "c", {}, 3}};
  // Edge members run source id, destination id, type: the last one, 2, 3, 2, is the edge 2->3 of
  // type 2. Check messages print (type, destination phys) instead, so the same edge shows up there
  // as (2,2) under phys 1.
  in.edges = {SnapshotBuildEdge{{}, 1, 2, 1}, SnapshotBuildEdge{{}, 1, 3, 1}, SnapshotBuildEdge{{}, 2, 3, 2}};
  return in;
}

// Turns a refused parse into an invalid result with one error, so a test that expects an empty or
// specific error list fails with a readable message and never dereferences an absent snapshot.
CheckResult check_bytes(const std::vector<uint8_t>& bytes) {
  const auto snap = parse_ok(bytes);
  return snap ? check_snapshot(*snap) : CheckResult{false, {"parse failed"}, {}};
}

TEST(SnapshotCheckTest, WriterOutputIsValid) {
  for (const auto& in : {SnapshotBuildInput{}, small_graph(), testing::worked_example_input()}) {
    const CheckResult r = check_bytes(build_ok(in));
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.errors, std::vector<std::string>{});
    EXPECT_EQ(r.warnings, std::vector<std::string>{});
  }
}

TEST(SnapshotCheckTest, DuplicateEdgesWarnOncePerRepeat) {
  SnapshotBuildInput in = small_graph();
  // The first edge ends up present three times and the third edge twice. The first copy is not
  // reported, so this gives two warnings for phys 0 and one for phys 1.
  in.edges.push_back(in.edges[0]);
  in.edges.push_back(in.edges[0]);
  in.edges.push_back(in.edges[2]);
  const CheckResult r = check_bytes(build_ok(in));
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.errors, std::vector<std::string>{});
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"Duplicate out-edge for phys 0: (1,1)",
                                                  "Duplicate out-edge for phys 0: (1,1)",
                                                  "Duplicate out-edge for phys 1: (2,2)"}));

  // A generated graph with many repeated edges, compressed or not.
  const auto gen = testing::generated_input(2000, 10000, 3);
  size_t repeats = 0;
  {
    std::map<std::tuple<NodeId, ETypeId, NodeId>, int> seen;
    // The post-increment yields the count before this edge, so a first sighting adds 0 and each
    // later one adds 1. A triple seen three times adds 0 + 1 + 1 = 2, the same way the check
    // counts.
    for (const auto& e : gen.edges) repeats += seen[{e.src, e.etype, e.dst}]++ > 0;
  }
  // Guards the sample itself: with few or no repeats the count comparison below would prove
  // little.
  ASSERT_GT(repeats, 50u);
  for (bool compressed : {false, true}) {
    auto g = gen;
    if (compressed) g.compression = CompressionOptions{true, CompressionType::Deflate, 0, 5};
    const CheckResult gr = check_bytes(build_ok(g));
    EXPECT_TRUE(gr.valid);
    EXPECT_EQ(gr.errors, std::vector<std::string>{});
    // Only the number is compared, since the messages name PhysIds and the count above works on
    // node ids.
    EXPECT_EQ(gr.warnings.size(), repeats);
  }
}

TEST(SnapshotCheckTest, SeededCorruptions) {
  // Overwrites the start of the key index in place. Entries are 24 bytes apart, with the hash at
  // 0, the string id at 8 and the node id at 16. It relies on an uncompressed section holding at
  // least three entries, which the three keyed nodes of small_graph provide.
  const auto put_keys = [](std::vector<uint8_t>& b, uint64_t h0, uint32_t s0, uint64_t n0, uint64_t h1, uint32_t s1,
                           uint64_t n1) {
    const SectionEntry e = testing::entry_of(b, SECTION_KEY_ENTRIES);
    uint8_t* p = b.data() + e.offset;
    store_u64_le(p, h0), store_u32_le(p + 8, s0), store_u64_le(p + 16, n0);
    store_u64_le(p + 24, h1), store_u32_le(p + 32, s1), store_u64_le(p + 40, n1);
    // The third entry gets the largest hash so that it stays last and only the first two can be
    // out of order. Its string id and node id are left as written.
    store_u64_le(p + 48, UINT64_MAX);
  };
  using Patch = std::function<void(std::vector<uint8_t>&)>;
  struct Row {
    const char* name;
    Patch patch;
    // The complete list in the order the check emits it, including follow-on errors. For
    // "in_offsets decreasing", [0,0,1,3] becomes [0,2,1,3]: phys 0 now claims in[0] and in[1], and
    // phys 1 has no in-edges. Hence the missing reciprocal for out[0] and the two mismatches. An
    // empty list means the damage is tolerated.
    std::vector<std::string> errors;
  };
  const Row rows[] = {
      {"out_offsets missing", [](auto& b) { set_length(b, SECTION_OUT_OFFSETS, 0); }, {"out_offsets section missing"}},
      {"out_offsets short", [](auto& b) { set_length(b, SECTION_OUT_OFFSETS, 8); }, {"out_offsets section is too small"}},
      {"out_offsets decreasing at the end", [](auto& b) { patch_u32(b, SECTION_OUT_OFFSETS, 3, 2); },
       {"out_offsets not monotonic at index 3: 3 -> 2", "out_offsets final value 2 != numEdges 3"}},
      {"in_offsets missing", [](auto& b) { set_length(b, SECTION_IN_OFFSETS, 0); }, {}},
      {"in_offsets short", [](auto& b) { set_length(b, SECTION_IN_OFFSETS, 12); }, {"in_offsets section is too small"}},
      {"in_offsets decreasing", [](auto& b) { patch_u32(b, SECTION_IN_OFFSETS, 1, 2); },
       {"in_offsets not monotonic at index 2: 2 -> 1", "Missing reciprocal in-edge: out[0] -(1)-> [1]",
        "Reciprocity mismatch: in[0] from 0 type 1 -> out[0] is (0,1,1)",
        "Reciprocity mismatch: in[0] from 0 type 1 -> out[1] is (0,1,2)"}},
      {"in_offsets final value", [](auto& b) { patch_u32(b, SECTION_IN_OFFSETS, 3, 2); },
       {"in_offsets final value 2 != numEdges 3", "Missing reciprocal in-edge: out[2] -(2)-> [2]"}},
      {"out_dst out of range", [](auto& b) { patch_u32(b, SECTION_OUT_DST, 2, 7); },
       {"out_dst[2] = 7 out of range [0, 3)", "Reciprocity mismatch: in[2] from 1 type 2 -> out[2] is (1,2,7)"}},
      {"out_dst short", [](auto& b) { set_length(b, SECTION_OUT_DST, 8); },
       {"out_dst section is too small", "out_etype/out_dst sections are too small"}},
      {"in_src out of range", [](auto& b) { patch_u32(b, SECTION_IN_SRC, 0, 9); },
       {"in_src[0] = 9 out of range [0, 3)", "Missing reciprocal in-edge: out[0] -(1)-> [1]"}},
      {"in_src short", [](auto& b) { set_length(b, SECTION_IN_SRC, 4); }, {"in_src section is too small"}},
      {"mapping missing", [](auto& b) { set_length(b, SECTION_PHYS_TO_NODEID, 0); }, {"node/phys mapping sections missing"}},
      {"reverse mapping missing", [](auto& b) { set_length(b, SECTION_NODEID_TO_PHYS, 0); },
       {"node/phys mapping sections missing"}},
      {"phys_to_nodeid short", [](auto& b) { set_length(b, SECTION_PHYS_TO_NODEID, 16); },
       {"phys_to_nodeid section is too small"}},
      {"node id beyond max", [](auto& b) { patch_u64(b, SECTION_PHYS_TO_NODEID, 1, 50); },
       {"phys_to_nodeid[1] = 50 > maxNodeId 3", "Mapping mismatch: nodeId 2 -> phys 1 -> nodeId 50"}},
      {"phys -2", [](auto& b) { patch_u32(b, SECTION_NODEID_TO_PHYS, 2, 0xFFFFFFFE); },
       {"Mapping mismatch: phys 1 -> nodeId 2 -> phys -2", "nodeid_to_phys[2] = -2 out of range"}},
      {"phys beyond the nodes", [](auto& b) { patch_u32(b, SECTION_NODEID_TO_PHYS, 0, 3); },
       {"nodeid_to_phys[0] = 3 out of range"}},
      {"stray reverse entry", [](auto& b) { patch_u32(b, SECTION_NODEID_TO_PHYS, 0, 2); },
       {"Mapping mismatch: nodeId 0 -> phys 2 -> nodeId 3"}},
      {"forward entry changed", [](auto& b) { patch_u64(b, SECTION_PHYS_TO_NODEID, 0, 2); },
       {"Mapping mismatch: phys 0 -> nodeId 2 -> phys 1", "Mapping mismatch: nodeId 1 -> phys 0 -> nodeId 2"}},
      {"nodeid_to_phys short", [](auto& b) { set_length(b, SECTION_NODEID_TO_PHYS, 8); },
       {"nodeid_to_phys out of range for nodeId 2", "nodeid_to_phys out of range for nodeId 3"}},
      {"out-edges unsorted",
       [](auto& b) {
         // Swaps the two neighbours of phys 0, giving out_dst [2,1,2], and leaves the in-arrays
         // alone. Besides the sort error, in[0] still points at out[0], which now leads to phys 2
         // instead of 1, so both swapped edges also fail in each direction of the pairing.
         patch_u32(b, SECTION_OUT_DST, 0, 2);
         patch_u32(b, SECTION_OUT_DST, 1, 1);
       },
       {"Out-edges not sorted for phys 0 at index 1: (1,2) > (1,1)", "in_out_index mismatch: out[0] -> in_out_index = 1",
        "in_out_index mismatch: out[1] -> in_out_index = 0",
        "Reciprocity mismatch: in[1] from 0 type 1 -> out[0] is (0,1,2)",
        "Reciprocity mismatch: in[2] from 0 type 1 -> out[1] is (0,1,1)"}},
      {"out_etype short", [](auto& b) { set_length(b, SECTION_OUT_ETYPE, 8); }, {"out_etype/out_dst sections are too small"}},
      {"in_out_index out of range", [](auto& b) { patch_u32(b, SECTION_IN_OUT_INDEX, 2, 5); },
       {"in_out_index mismatch: out[2] -> in_out_index = 5", "in_out_index[2] = 5 out of range"}},
      {"in_out_index elsewhere", [](auto& b) { patch_u32(b, SECTION_IN_OUT_INDEX, 1, 0); },
       {"in_out_index mismatch: out[1] -> in_out_index = 0",
        "Reciprocity mismatch: in[2] from 0 type 1 -> out[0] is (0,1,1)"}},
      {"in_etype changed", [](auto& b) { patch_u32(b, SECTION_IN_ETYPE, 2, 3); },
       {"Missing reciprocal in-edge: out[2] -(2)-> [2]", "Reciprocity mismatch: in[2] from 1 type 3 -> out[2] is (1,2,2)"}},
      {"key buckets out of order", [&](auto& b) { put_keys(b, 2, 1, 1, 1, 2, 2); },
       {"Key index not sorted by bucket at index 1: bucket 2 > 1"}},
      {"key hashes out of order", [&](auto& b) { put_keys(b, 17, 1, 1, 1, 2, 2); },
       {"Key index not sorted by hash at index 1: 17 > 1"}},
      {"key string ids out of order", [&](auto& b) { put_keys(b, 1, 3, 1, 1, 2, 2); },
       {"Key index not sorted by stringId at index 1"}},
      {"key node ids repeated", [&](auto& b) { put_keys(b, 1, 2, 2, 1, 2, 2); }, {"Key index not sorted by nodeId at index 1"}},
      {"without buckets only hashes count",
       [&](auto& b) {
         // Hashes 2 and 17 ascend, but their buckets are 2 and 1, as the two rows on bucket and
         // hash order show. With the bucket section present this order would be an error.
         put_keys(b, 2, 1, 1, 17, 2, 2);
         // Length zero makes the section absent, which leaves the plain hash as the order to
         // check.
         set_length(b, SECTION_KEY_BUCKETS, 0);
       },
       {}},
      {"string offset past the bytes", [](auto& b) { patch_u32(b, SECTION_STRING_OFFSETS, 2, 999); },
       {"string_offsets[2] = 999 > string_bytes length 3"}},
      {"string offsets short", [](auto& b) { set_length(b, SECTION_STRING_OFFSETS, 8); }, {"string_offsets section is too small"}},
  };
  const auto base = build_ok(small_graph());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, so that damage does not add up across rows.
    auto bytes = base;
    row.patch(bytes);
    // Must come after the patch: with a stale checksum the parse is refused, and the row would see
    // "parse failed" instead of its own errors.
    testing::reseal(bytes);
    const CheckResult r = check_bytes(bytes);
    EXPECT_EQ(r.errors, row.errors);
    // Ties the flag to the list: a result is valid exactly when no error is reported.
    EXPECT_EQ(r.valid, row.errors.empty());
    EXPECT_EQ(r.warnings, std::vector<std::string>{});
  }
}

TEST(SnapshotCheckTest, WithoutKeysStringsAreNotExamined) {
  SnapshotBuildInput in = small_graph();
  for (auto& n : in.nodes) n.key.reset();
  // Puts one string into the table although no node has a key, so there is an offset worth
  // damaging.
  in.label_names = {{1, "L"}};
  auto bytes = build_ok(in);
  // An offset of 999 lies far beyond the string bytes. With keyed nodes the same kind of damage is
  // an error, as the "string offset past the bytes" row shows.
  patch_u32(bytes, SECTION_STRING_OFFSETS, 1, 999);
  testing::reseal(bytes);
  EXPECT_TRUE(check_bytes(bytes).valid);
}

TEST(SnapshotCheckTest, EmptyGraphHasNoMappingToMiss) {
  // Without nodes phys_to_nodeid is empty, which the format stores as absent.
  auto bytes = build_ok(SnapshotBuildInput{});
  EXPECT_EQ(testing::entry_of(bytes, SECTION_PHYS_TO_NODEID).length, 0u);
  EXPECT_TRUE(check_bytes(bytes).valid);
  // A node id mapped to a node that does not exist is still found.
  patch_u32(bytes, SECTION_NODEID_TO_PHYS, 0, 0);
  testing::reseal(bytes);
  EXPECT_EQ(check_bytes(bytes).errors, std::vector<std::string>{"nodeid_to_phys[0] = 0 out of range"});
  // With nodes claimed by the header, the absent section is missing.
  store_u64_le(bytes.data() + kHeaderNumNodes, 1);
  testing::reseal(bytes);
  const auto r = check_bytes(bytes);
  ASSERT_FALSE(r.errors.empty());
  // Searches the list rather than comparing it whole, because the false node count may upset other
  // sections as well.
  EXPECT_NE(std::find(r.errors.begin(), r.errors.end(), "node/phys mapping sections missing"), r.errors.end());
}

TEST(SnapshotCheckTest, UndecodableSectionCountsAsMissing) {
  auto in = testing::generated_input(300, 1000, 5);
  in.compression = CompressionOptions{true, CompressionType::Gzip, 0, 9};
  auto bytes = build_ok(in);
  const SectionEntry e = testing::entry_of(bytes, SECTION_OUT_OFFSETS);
  // Makes sure the section really was stored compressed; otherwise the flip below would alter an
  // offset value and not a gzip trailer.
  ASSERT_EQ(e.compression, 2u);
  // Gzip ends with the uncompressed size in little-endian order, so this bit changes the size by
  // 2^24 while the compressed data stays intact. The parse still succeeds, and the check reports
  // the section just as it does one of length zero.
  bytes[e.offset + e.length - 1] ^= 1;  // the trailer's length
  testing::reseal(bytes);
  EXPECT_EQ(check_bytes(bytes).errors, std::vector<std::string>{"out_offsets section missing"});
}

// A hub with many in-edges from one source of one type: the pairing stays fast (the check does
// not rescan the hub's in-edges for every out-edge).
TEST(SnapshotCheckTest, HubWithManyParallelEdges) {
  SnapshotBuildInput in;
  in.nodes = {SnapshotBuildNode{{}, std::nullopt, {}, 1}, SnapshotBuildNode{{}, std::nullopt, {}, 2}};
  // With 100000 equal edges, a rescan of the hub for each out-edge would take about 100000 x
  // 100000 = 10^10 steps. No time limit is asserted, so a slowdown shows only in the run time.
  in.edges.assign(100000, SnapshotBuildEdge{{}, 1, 2, 1});
  const CheckResult r = check_bytes(build_ok(in));
  EXPECT_TRUE(r.valid);
  // Every copy after the first warns once: 100000 - 1.
  EXPECT_EQ(r.warnings.size(), 99999u);
}

}  // namespace
}  // namespace tovik
