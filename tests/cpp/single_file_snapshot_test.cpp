// Reads that merge the delta over an embedded snapshot: the point reads, deleted nodes and their
// edges, re-added snapshot edges, compressed snapshots, unreadable snapshots, id seeding and the
// vector stores loaded from a snapshot.
#include "single_file_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;

// A small graph: 1 -1-> 2, 1 -2-> 3, 2 -1-> 3, 3 -1-> 1, with keys, labels, properties and vectors.
SnapshotBuildInput sample_graph() {
  SnapshotBuildInput in;
  in.nodes.push_back(snap_node(1, "one", {{1, PropValue::integer(10)}, {2, PropValue::string("x")}}, {1, 2}));
  in.nodes.push_back(snap_node(2, "two", {{1, PropValue::integer(20)}, {5, PropValue::vector({3, 4})}}, {2}));
  in.nodes.push_back(snap_node(3, std::nullopt, {{5, PropValue::vector({1, 0})}}));
  in.edges.push_back(snap_edge(1, 1, 2, {{3, PropValue::floating(0.5)}}));
  in.edges.push_back(snap_edge(1, 2, 3));
  in.edges.push_back(snap_edge(2, 1, 3));
  in.edges.push_back(snap_edge(3, 1, 1));
  in.label_names = {{1, "L1"}, {2, "L2"}};
  in.etype_names = {{1, "E1"}, {2, "E2"}};
  in.propkey_names = {{1, "p1"}, {2, "p2"}, {3, "p3"}, {4, "p4"}, {5, "vec"}};
  in.generation = 1;
  return in;
}

struct SnapDb {
  TempDir dir;
  std::string path = dir.file();
  std::unique_ptr<SingleFileDb> db;
  explicit SnapDb(const SnapshotBuildInput& in = sample_graph()) {
    { EXPECT_TRUE(open_ok(path)); }
    embed_snapshot(path, in);
    db = open_ok(path);
  }
  void reopen() {
    if (db) {
      EXPECT_TRUE(db->close().ok());
    }
    db.reset();
    db = open_ok(path);
  }
  SingleFileDb* operator->() { return db.get(); }
};

// The integrity rules a reader relies on: every listed edge has live endpoints, is found again by
// edge_exists, and the lists agree with the counts.
void expect_consistent(const SingleFileDb& db) {
  auto nodes = db.list_nodes();
  auto edges = db.list_edges();
  for (const EdgeTriple& e : edges) {
    EXPECT_TRUE(db.node_exists(e.src)) << e.src;
    EXPECT_TRUE(db.node_exists(e.dst)) << e.dst;
    EXPECT_TRUE(db.edge_exists(e.src, e.etype, e.dst));
  }
  EXPECT_EQ(db.count_nodes(), nodes.size());
  EXPECT_EQ(db.count_edges(), edges.size());
  uint64_t out_total = 0;
  uint64_t in_total = 0;
  for (NodeId n : nodes) {
    out_total += db.get_out_edges(n).size();
    in_total += db.get_in_edges(n).size();
  }
  EXPECT_EQ(out_total, edges.size());
  EXPECT_EQ(in_total, edges.size());
}

TEST(SingleFileSnapshotTest, OpenLoadsNamesCountersAndReads) {
  SnapDb d;
  EXPECT_EQ(d->get_label_id("L2"), 2u);
  EXPECT_EQ(d->get_etype_name(2), "E2");
  EXPECT_EQ(d->get_propkey_id("vec"), 5u);
  EXPECT_EQ(*d->get_or_create_label("L3"), 3u);
  EXPECT_EQ(*d->get_or_create_propkey("p6"), 6u);
  EXPECT_EQ(d->list_nodes(), (std::vector<NodeId>{1, 2, 3}));
  EXPECT_EQ(d->get_node_by_key("two"), 2u);
  EXPECT_EQ(d->get_node_key(3), std::nullopt);
  EXPECT_EQ(d->get_node_prop(1, 2), PropValue::string("x"));
  EXPECT_EQ(d->get_out_edges(1), (NeighbourList{{1, 2}, {2, 3}}));
  EXPECT_EQ(d->get_in_edges(3), (NeighbourList{{1, 2}, {2, 1}}));
  EXPECT_EQ(d->get_edge_prop(1, 1, 2, 3), PropValue::floating(0.5));
  EXPECT_EQ(d->get_node_labels(1), (std::vector<LabelId>{1, 2}));
  EXPECT_EQ(d->get_node_vector(2, 5), (std::vector<float>{0.6f, 0.8f}));
  const DbStats s = d->stats();
  EXPECT_EQ(s.snapshot_gen, 1);
  EXPECT_EQ(s.snapshot_nodes, 3);
  EXPECT_EQ(s.snapshot_edges, 4);
  EXPECT_EQ(s.snapshot_max_node_id, 3);
  expect_consistent(*d.db);
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  EXPECT_EQ(*d->current_tx().create_node("four"), 4u);
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
}

TEST(SingleFileSnapshotTest, DeltaOverSnapshotReads) {
  SnapDb d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  // A property delete marker hides the snapshot value.
  ASSERT_TRUE(d->current_tx().delete_node_prop(1, 1).ok());
  EXPECT_EQ(d->get_node_prop(1, 1), std::nullopt);
  EXPECT_EQ(d->get_node_props(1), (PropMap{{2, PropValue::string("x")}}));
  ASSERT_TRUE(d->current_tx().set_node_prop(1, 4, PropValue::boolean(false)).ok());
  EXPECT_EQ(d->get_node_props(1)->size(), 2u);
  // Labels: removing a snapshot label, adding a new one.
  ASSERT_TRUE(d->current_tx().remove_node_label(1, 1).ok());
  ASSERT_TRUE(d->current_tx().add_node_label(1, 7).ok());
  EXPECT_EQ(d->get_node_labels(1), (std::vector<LabelId>{2, 7}));
  EXPECT_FALSE(d->node_has_label(1, 1));
  // Edge properties over the snapshot's.
  ASSERT_TRUE(d->current_tx().set_edge_prop(1, 1, 2, 4, PropValue::integer(1)).ok());
  EXPECT_EQ(d->get_edge_props(1, 1, 2)->size(), 2u);
  ASSERT_TRUE(d->current_tx().delete_edge_prop(1, 1, 2, 3).ok());
  EXPECT_EQ(d->get_edge_prop(1, 1, 2, 3), std::nullopt);
  EXPECT_EQ(d->get_edge_props(2, 1, 3), PropMap{});
  EXPECT_EQ(d->get_edge_props(2, 9, 3), std::nullopt);
  // A key the delta gives to a node that is then deleted falls back to the snapshot's index.
  const NodeId n = *d->current_tx().create_node("one");
  EXPECT_EQ(d->get_node_by_key("one"), n);
  ASSERT_TRUE(d->current_tx().delete_node(n).ok());
  EXPECT_EQ(d->get_node_by_key("one"), 1u);
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  const std::string before = dump(*d.db, {5});
  d.reopen();
  EXPECT_EQ(dump(*d.db, {5}), before);
}

TEST(SingleFileSnapshotTest, DeletingASnapshotNodeTakesItsEdgesAlong) {
  SnapDb d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().add_edge(2, 7, 1).ok());  // an added edge into the node
  ASSERT_TRUE(d->current_tx().add_edge(1, 7, 2).ok());  // and one out of it
  ASSERT_TRUE(d->current_tx().delete_node(1).ok());
  EXPECT_FALSE(d->node_exists(1));
  for (auto [s, t, e] : std::vector<std::tuple<NodeId, ETypeId, NodeId>>{{1, 1, 2}, {1, 2, 3}, {3, 1, 1}, {2, 7, 1}, {1, 7, 2}}) {
    EXPECT_FALSE(d->edge_exists(s, t, e)) << s << "-" << t << "->" << e;
  }
  EXPECT_EQ(d->list_edges(), (std::vector<EdgeTriple>{{2, 1, 3}}));
  EXPECT_EQ(d->count_edges(), 1u);
  EXPECT_EQ(d->count_nodes(), 2u);
  EXPECT_EQ(d->get_edge_props(1, 1, 2), std::nullopt);
  EXPECT_EQ(d->get_in_edges(3), (NeighbourList{{1, 2}}));
  expect_consistent(*d.db);
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  const std::string before = dump(*d.db);
  d.reopen();  // replay reaches the same state
  EXPECT_EQ(dump(*d.db), before);
  expect_consistent(*d.db);
  // Rollback of such a delete restores every edge.
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().delete_node(3).ok());
  ASSERT_TRUE(d->rollback(d->current_tx()).ok());
  EXPECT_EQ(dump(*d.db), before);
}

TEST(SingleFileSnapshotTest, ReAddingASnapshotEdgeRecordsNothing) {
  SnapDb d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().add_edge(1, 1, 2).ok());
  EXPECT_EQ(d->count_edges(), 4u);
  EXPECT_EQ(d->list_edges().size(), 4u);
  EXPECT_EQ(d->get_out_edges(1), (NeighbourList{{1, 2}, {2, 3}}));
  EXPECT_EQ(d->stats().delta_edges_added, 0u);
  ASSERT_TRUE(d->current_tx().delete_edge(1, 1, 2).ok());
  EXPECT_FALSE(d->edge_exists(1, 1, 2));
  EXPECT_EQ(d->count_edges(), 3u);
  ASSERT_TRUE(d->current_tx().add_edge(1, 1, 2).ok());  // cancels the deletion
  EXPECT_TRUE(d->edge_exists(1, 1, 2));
  EXPECT_EQ(d->count_edges(), 4u);
  // The deletion took the edge's properties: the edge is back, its old weight is not.
  EXPECT_EQ(d->get_edge_prop(1, 1, 2, 3), std::nullopt);
  ASSERT_TRUE(d->current_tx().add_edge(1, 1, 2).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  expect_consistent(*d.db);
  d.reopen();
  EXPECT_EQ(d->count_edges(), 4u);
  EXPECT_EQ(d->list_edges().size(), 4u);
  EXPECT_EQ(d->get_edge_prop(1, 1, 2, 3), std::nullopt);
  expect_consistent(*d.db);
}

TEST(SingleFileSnapshotTest, ACompressedSnapshotReadsLikeAnUncompressedOne) {
  SnapDb plain;
  for (CompressionType type : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    SnapshotBuildInput in = sample_graph();
    CompressionOptions c;
    c.enabled = true;
    c.compression_type = type;
    c.min_size = 0;
    in.compression = c;
    SnapDb packed(in);
    EXPECT_EQ(dump(*packed.db, {5}), dump(*plain.db, {5}));
    EXPECT_EQ(packed->get_etype_name(1), "E1");
    EXPECT_EQ(packed->get_node_by_key("one"), 1u);
    EXPECT_EQ(packed->get_node_vector(3, 5), (std::vector<float>{1, 0}));
  }
}

TEST(SingleFileSnapshotTest, AnUnreadableSnapshotKeepsReadsAndRefusesWrites) {
  TempDir dir;
  const std::string path = dir.file();
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(db->current_tx().create_node("walnode").ok());
    ASSERT_TRUE(db->commit(db->current_tx()).ok());
  }
  embed_snapshot(path, sample_graph());
  auto bytes = read_file(path);
  const DbHeader h = read_header(path);
  bytes[h.snapshot_start_page * h.page_size + 100] ^= 0x5A;  // breaks the snapshot's checksum
  write_file(path, bytes);
  ::testing::internal::CaptureStderr();
  auto db = open_ok(path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db);
  EXPECT_TRUE(err.starts_with("Warning: Failed to parse snapshot: ")) << err;
  EXPECT_TRUE(db->get_node_by_key("walnode").has_value());  // the WAL is still replayed
  EXPECT_EQ(db->get_etype_name(1), std::nullopt);
  const std::string refused = err_text(db->begin(TxMode::ReadWrite));
  EXPECT_TRUE(refused.starts_with("Invalid snapshot: the database snapshot could not be read")) << refused;
  EXPECT_EQ(err_text(db->checkpoint()), refused);
  EXPECT_TRUE(db->begin(TxMode::ReadOnly).ok());
  ASSERT_TRUE(db->commit(db->current_tx()).ok());
  EXPECT_TRUE(db->close().ok());
  db.reset();
  EXPECT_EQ(read_file(path), bytes);  // nothing was written
}

TEST(SingleFileSnapshotTest, NodeIdsAreSeededAboveBothMaxima) {
  // The snapshot holds ids up to 41 and the WAL creates 57: the next id is 58.
  {
    SnapshotBuildInput in;
    for (NodeId id : {1, 41}) in.nodes.push_back(snap_node(id));
    TempDir dir;
    const std::string path = dir.file();
    { ASSERT_TRUE(open_ok(path)); }
    embed_snapshot(path, in);
    {
      auto db = open_ok(path);
      ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
      for (int i = 42; i <= 57; ++i) ASSERT_TRUE(db->current_tx().create_node(std::nullopt).ok());
      ASSERT_TRUE(db->commit(db->current_tx()).ok());
    }
    auto db = open_ok(path);
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    EXPECT_EQ(*db->current_tx().create_node(std::nullopt), 58u);
  }
  // Nodes created and deleted after the snapshot leave only the header's maximum behind.
  {
    SnapshotBuildInput in;
    in.nodes.push_back(snap_node(5));
    TempDir dir;
    const std::string path = dir.file();
    { ASSERT_TRUE(open_ok(path)); }
    embed_snapshot(path, in);
    DbHeader h = read_header(path);
    h.max_node_id = 90;
    write_header(path, h);
    auto db = open_ok(path);
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    EXPECT_EQ(*db->current_tx().create_node(std::nullopt), 91u);
  }
}

TEST(SingleFileSnapshotTest, RefusedSnapshotVectorsAreSkippedWithAWarning) {
  SnapshotBuildInput in;
  in.nodes.push_back(snap_node(1, std::nullopt, {{3, PropValue::vector({0, 0})}}));     // all zeros: no store from it
  in.nodes.push_back(snap_node(2, std::nullopt, {{3, PropValue::vector({1, 2, 3})}}));  // fixes dimension 3
  in.nodes.push_back(snap_node(3, std::nullopt, {{3, PropValue::vector({1, 2})}}));     // wrong length
  in.nodes.push_back(snap_node(4, std::nullopt, {{3, PropValue::vector({0, 1, 0})}}));
  TempDir dir;
  const std::string path = dir.file();
  { ASSERT_TRUE(open_ok(path)); }
  embed_snapshot(path, in);
  ::testing::internal::CaptureStderr();
  auto db = open_ok(path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db);
  EXPECT_NE(err.find("Warning: Failed to insert vector for node 1 (prop 3): Invalid vector: Vector is all zeros\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Warning: Vector dimension mismatch for prop key 3: expected 3, got 2"), std::string::npos) << err;
  EXPECT_FALSE(db->has_node_vector(1, 3));
  EXPECT_TRUE(db->has_node_vector(2, 3));
  EXPECT_FALSE(db->has_node_vector(3, 3));
  EXPECT_EQ(db->get_node_vector(4, 3), (std::vector<float>{0, 1, 0}));
  // The store exists with dimension 3, so a 2-component vector is refused at write time.
  ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
  EXPECT_EQ(err_text(db->current_tx().set_node_vector(9, 3, {1, 1})), "Vector dimension mismatch: expected 3, got 2");
  // A deleted node has no vector, whatever the store holds.
  ASSERT_TRUE(db->current_tx().delete_node(2).ok());
  EXPECT_FALSE(db->has_node_vector(2, 3));
}

}  // namespace
}  // namespace tovik
