// The multi-file engine: open and create, transactions, commit, reads, names, reopen/replay,
// optimise and snapshot housekeeping, and the faults mended on the way.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "engine/multi_file/db.h"
#include "engine/multi_file/file_names.h"
#include "engine/multi_file/housekeeping.h"
#include "engine/multi_file/snapshot_file.h"
#include "engine/multi_file/wal_segment.h"
#include "temp_dir.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

class TempDir : public tovik::testing::TempDir {
 public:
  std::string seg(uint64_t id) const { return path() + "/wal/" + wal_segment_filename(id); }
};

std::unique_ptr<MultiFileDb> open_db(const std::string& p, MultiFileOpenOptions o = {}) {
  auto r = MultiFileDb::open(p, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : nullptr;
}

// The options of a directory without or with MVCC.
MultiFileOpenOptions with_mvcc(bool mvcc) {
  MultiFileOpenOptions o;
  o.mvcc = mvcc;
  return o;
}

// Creates one node with `key` in a transaction of its own.
NodeId commit_node(MultiFileDb& db, const char* key) {
  auto tx = db.begin();
  EXPECT_TRUE(tx.ok());
  const NodeId id = *tx->create_node(key);
  EXPECT_TRUE(db.commit(*tx).ok());
  return id;
}

TEST(MultiFileOpen, EmptyDirectoryBecomesDatabase) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::exists(dir.path() + "/manifest.gdm"));
  EXPECT_EQ(fs::file_size(dir.seg(1)), 96u);
  EXPECT_FALSE(fs::exists(dir.path() + "/snapshots"));
  EXPECT_EQ(db->count_nodes(), 0u);
  EXPECT_EQ(*db->get_or_create_label("a"), 1u);
}

TEST(MultiFileOpen, ErrorTable) {
  TempDir dir;
  MultiFileOpenOptions ro;
  ro.read_only = true;
  auto r = MultiFileDb::open(dir.path(), ro);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Database is read-only");
  EXPECT_TRUE(fs::exists(dir.path() + "/lock.gdl"));
  MultiFileOpenOptions no_create;
  no_create.create_if_missing = false;
  const std::string missing = dir.path() + "/nope";
  r = MultiFileDb::open(missing, no_create);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid database path: Database does not exist at " + missing);
  // A missing directory with create_if_missing is created with both subdirectories.
  auto db = open_db(missing);
  EXPECT_TRUE(fs::is_directory(missing + "/snapshots") && fs::is_directory(missing + "/wal"));
  // The same process opening it twice fails instead of waiting for itself.
  r = MultiFileDb::open(missing, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(DbError::Kind::LockFailed));
}

// Commits are synced into wal/; that directory's own entry must be durable before the first
// segment is put into it. An existing empty directory gets its manifest first (synced: 2 syncs),
// then wal/: the next sync is the one that makes wal/ durable, before any segment file exists.
TEST(MultiFileOpen, NewWalDirectoryIsMadeDurableBeforeItsSegment) {
  TempDir dir;
  FaultInjection::fail_sync_countdown = 3;
  auto r = MultiFileDb::open(dir.path(), {});
  FaultInjection::reset();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_directory(dir.path() + "/wal"));
  EXPECT_FALSE(fs::exists(dir.seg(1)));
  // The next open finishes the job.
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(fs::file_size(dir.seg(1)), 96u);
}

TEST(MultiFileTxTest, PendingUntilCommitThenDurable) {
  TempDir dir;
  NodeId a, b;
  {
    auto db = open_db(dir.path());
    auto tx = db->begin();
    ASSERT_TRUE(tx.ok());
    auto second = db->begin();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "Transaction already in progress");
    const LabelId person = *tx->define_label("Person");
    EXPECT_EQ(*tx->define_label("Person"), person);
    EXPECT_FALSE(db->get_label_id("Person"));  // pending until commit
    a = *tx->create_node("alice");
    ASSERT_TRUE(tx->add_node_label(a, person).ok());
    b = *tx->create_node("");  // empty key = no key
    const ETypeId knows = *db->get_or_create_etype("knows");
    const PropKeyId age = *db->get_or_create_propkey("age");
    ASSERT_TRUE(tx->add_edge(a, knows, b).ok());
    ASSERT_TRUE(tx->set_node_prop(a, age, PropValue::integer(30)).ok());
    ASSERT_TRUE(tx->set_edge_prop(a, knows, b, age, PropValue::floating(1.5)).ok());
    EXPECT_FALSE(db->node_exists(a));
    const uint64_t before = db->wal_write_offset();
    ASSERT_TRUE(db->commit(*tx).ok());
    EXPECT_GT(db->wal_write_offset(), before);
    EXPECT_TRUE(db->node_exists(a));
    EXPECT_EQ(db->get_node_by_key("alice"), a);
    EXPECT_FALSE(db->get_node_key(b));
    EXPECT_EQ(db->get_out_edges(a), (NeighbourList{{knows, b}}));
    EXPECT_EQ(db->commit(*tx).error().message(), "No active transaction");
    // Empty transaction: exactly Begin + Commit (48 bytes).
    auto e = db->begin();
    const uint64_t off = db->wal_write_offset();
    ASSERT_TRUE(db->commit(*e).ok());
    EXPECT_EQ(db->wal_write_offset(), off + 48);
    // Rollback writes nothing and frees the slot; its ids are not reused.
    auto r = db->begin();
    const NodeId gone = *r->create_node(std::nullopt);
    ASSERT_TRUE(db->rollback(*r).ok());
    EXPECT_EQ(db->rollback(*r).error().message(), "No active transaction");
    EXPECT_EQ(db->wal_write_offset(), off + 48);
    auto n = db->begin();
    EXPECT_GT(*n->create_node(std::nullopt), gone);
    ASSERT_TRUE(db->rollback(*n).ok());
    ASSERT_TRUE(db->close().ok());
  }
  auto db = open_db(dir.path());
  EXPECT_EQ(db->count_nodes(), 2u);
  EXPECT_EQ(db->get_node_by_key("alice"), a);
  EXPECT_EQ(db->get_label_id("Person"), 1u);
  // get-or-create names were logged with the commit, so they keep their ids after a reopen.
  EXPECT_EQ(db->get_etype_id("knows"), 1u);
  EXPECT_EQ(db->get_propkey_name(1), "age");
  EXPECT_EQ(db->get_node_prop(a, 1), PropValue::integer(30));
  EXPECT_EQ(db->get_edge_prop(a, 1, b, 1), PropValue::floating(1.5));
  EXPECT_EQ(db->get_node_labels(a), std::vector<LabelId>{1});
  auto tx = db->begin();
  EXPECT_GT(*tx->create_node(std::nullopt), b);
}

TEST(MultiFileTxTest, DeletesAndTheirEdges) {
  TempDir dir;
  auto db = open_db(dir.path());
  auto tx = db->begin();
  const NodeId a = *tx->create_node(std::nullopt), b = *tx->create_node(std::nullopt);
  ASSERT_TRUE(tx->add_edge(a, 1, b).ok());
  // delete_edge of an edge pending only in this transaction cancels the addition.
  ASSERT_TRUE(tx->add_edge(b, 1, a).ok());
  ASSERT_TRUE(tx->delete_edge(b, 1, a).ok());
  ASSERT_TRUE(db->commit(*tx).ok());
  EXPECT_FALSE(db->edge_exists(b, 1, a));
  EXPECT_EQ(db->count_edges(), 1u);
  ASSERT_TRUE(db->optimize().ok());  // a and b now live in the snapshot
  auto t2 = db->begin();
  ASSERT_TRUE(t2->delete_node(b).ok());
  ASSERT_TRUE(db->commit(*t2).ok());
  // The deleted node's edges disappear from every read and count alike.
  EXPECT_FALSE(db->edge_exists(a, 1, b));
  EXPECT_EQ(db->count_edges(), 0u);
  EXPECT_TRUE(db->list_edges().empty());
  EXPECT_TRUE(db->get_out_edges(a).empty());
  EXPECT_EQ(db->list_nodes(), std::vector<NodeId>{a});
  // Re-adding a live snapshot edge records nothing: listed and counted once.
  auto t3 = db->begin();
  const NodeId c = *t3->create_node(std::nullopt);
  ASSERT_TRUE(t3->add_edge(a, 2, c).ok());
  ASSERT_TRUE(db->commit(*t3).ok());
  ASSERT_TRUE(db->optimize().ok());
  auto t4 = db->begin();
  ASSERT_TRUE(t4->add_edge(a, 2, c).ok());
  ASSERT_TRUE(db->commit(*t4).ok());
  EXPECT_EQ(db->count_edges(), 1u);
  EXPECT_EQ(db->list_edges().size(), 1u);
}

// add_edge of an edge the database already holds, then delete_edge of it in the same transaction:
// the deletion wins, whether the edge lives in the delta or in the snapshot, with MVCC or without.
TEST(MultiFileTxTest, DeletingAReAddedCommittedEdgeRemovesIt) {
  for (bool mvcc : {false, true}) {
    for (bool in_snapshot : {false, true}) {
      SCOPED_TRACE(std::string(mvcc ? "mvcc" : "plain") + (in_snapshot ? " snapshot" : " delta"));
      TempDir dir;
      const MultiFileOpenOptions o = with_mvcc(mvcc);
      auto db = open_db(dir.path(), o);
      auto t1 = db->begin();
      const NodeId a = *t1->create_node(std::nullopt), b = *t1->create_node(std::nullopt);
      ASSERT_TRUE(t1->add_edge(a, 1, b).ok());
      ASSERT_TRUE(db->commit(*t1).ok());
      if (in_snapshot) {
        ASSERT_TRUE(db->optimize().ok());
      }
      auto t2 = db->begin();
      ASSERT_TRUE(t2->add_edge(a, 1, b).ok());
      ASSERT_TRUE(t2->delete_edge(a, 1, b).ok());
      ASSERT_TRUE(db->commit(*t2).ok());
      EXPECT_FALSE(db->edge_exists(a, 1, b));
      EXPECT_EQ(db->count_edges(), 0u);
      ASSERT_TRUE(db->close().ok());
      db.reset();
      db = open_db(dir.path(), o);
      EXPECT_FALSE(db->edge_exists(a, 1, b));
      ASSERT_TRUE(db->optimize().ok());
      EXPECT_EQ(db->count_edges(), 0u);
    }
  }
}

// A commit whose sync failed was reported as failed: its batch, written whole before the sync,
// must not be replayed by the next open (a caller retrying would get the change twice). The
// handle refuses writes from then on.
// Commits "kept", then a transaction `fill` fills, whose commit meets the fault `arm` sets up: the
// commit fails, the segment keeps its old length, later writes are refused, and a reopen holds
// "kept" alone (`failed_key` nowhere).
void expect_failed_commit_leaves_nothing(bool mvcc, const std::function<void(MultiFileTx&)>& fill,
                                         const std::function<void()>& arm, const std::string& failed_key) {
  TempDir dir;
  const MultiFileOpenOptions o = with_mvcc(mvcc);
  auto db = open_db(dir.path(), o);
  const NodeId kept = commit_node(*db, "kept");
  const uint64_t size = fs::file_size(dir.seg(1));
  auto tx = db->begin();
  fill(*tx);
  arm();
  const Status failed = db->commit(*tx);
  FaultInjection::reset();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(fs::file_size(dir.seg(1)), size);
  EXPECT_EQ(db->wal_write_offset(), size);
  EXPECT_FALSE(db->get_node_by_key(failed_key));
  EXPECT_FALSE(db->begin().ok());
  (void)db->close();
  db.reset();
  db = open_db(dir.path(), o);
  EXPECT_EQ(db->get_node_by_key("kept"), kept);
  EXPECT_FALSE(db->get_node_by_key(failed_key));
  EXPECT_EQ(db->count_nodes(), 1u);
}

TEST(MultiFileTxTest, ACommitWhoseSyncFailedDoesNotComeBack) {
  for (bool mvcc : {false, true}) {
    SCOPED_TRACE(mvcc ? "mvcc" : "plain");
    expect_failed_commit_leaves_nothing(
        mvcc, [](MultiFileTx& tx) { ASSERT_TRUE(tx.create_node("failed").ok()); },
        [] { FaultInjection::fail_sync_countdown = 1; }, "failed");
  }
}

// One record as the batch test compares it: its type and the fields its payload names.
std::string describe(const WalRecord& r) {
  Change c;
  DecodedValues values;
  if (!decode_change(r, c, values)) return std::to_string(static_cast<int>(r.type()));
  return std::to_string(static_cast<int>(c.type)) + " " + std::to_string(c.node) + " " + std::to_string(c.etype) + " " +
         std::to_string(c.dst) + " " + std::to_string(c.name_id) + " " + std::string(c.text);
}

// A transaction that writes every kind of record, deletions of every sort among them, logs its
// batch in the fixed order of its groups (the entries of one group in any order) and nothing
// else: a deletion's rules add and drop records, and replay depends on where each lands.
TEST(MultiFileTxTest, ABatchLogsEveryGroupInItsOrder) {
  using T = WalRecordType;
  TempDir dir;
  auto db = open_db(dir.path());
  NodeId a = 0, b = 0, c = 0, d = 0;
  {
    auto tx = db->begin();
    a = *tx->create_node(std::nullopt);
    b = *tx->create_node(std::nullopt);
    c = *tx->create_node(std::nullopt);
    d = *tx->create_node(std::nullopt);
    ASSERT_TRUE(tx->add_edge(a, 1, b).ok());
    ASSERT_TRUE(tx->add_edge(a, 1, c).ok());
    ASSERT_TRUE(tx->set_edge_prop(a, 1, b, 1, PropValue::integer(7)).ok());
    ASSERT_TRUE(tx->add_node_label(c, 3).ok());
    ASSERT_TRUE(tx->set_node_vector(c, 9, {1.0f, 0.0f, 0.0f}).ok());
    ASSERT_TRUE(db->commit(*tx).ok());
  }
  const uint64_t from = db->wal_write_offset();
  const LabelId outside = *db->get_or_create_label("outside");  // logged with the next commit
  auto tx = db->begin();
  const LabelId label = *tx->define_label("L");
  const ETypeId etype = *tx->define_etype("E");
  const PropKeyId key = *tx->define_propkey("P");
  const NodeId n = *tx->create_node("k");
  ASSERT_TRUE(tx->add_node_label(n, label).ok());
  ASSERT_TRUE(tx->set_node_prop(n, 1, PropValue::integer(1)).ok());
  ASSERT_TRUE(tx->set_node_prop(n, 2, PropValue::integer(2)).ok());
  ASSERT_TRUE(tx->delete_node_prop(n, 2).ok());  // the node starts without it: no record
  ASSERT_TRUE(tx->add_edge(n, etype, d).ok());   // into a node deleted below: goes with it
  const NodeId gone = *tx->create_node(std::nullopt);
  ASSERT_TRUE(tx->delete_node(gone).ok());
  ASSERT_TRUE(tx->set_node_prop(gone, 1, PropValue::integer(5)).ok());  // names the id: kept taken
  ASSERT_TRUE(tx->delete_node(d).ok());
  ASSERT_TRUE(tx->delete_node(d).ok());  // a second deletion, logged again
  ASSERT_TRUE(tx->add_edge(b, 1, c).ok());
  ASSERT_TRUE(tx->delete_edge(a, 1, b).ok());  // its committed property dies with it
  ASSERT_TRUE(tx->delete_node_prop(a, 4).ok());
  ASSERT_TRUE(tx->add_node_label(b, label).ok());
  ASSERT_TRUE(tx->remove_node_label(c, 3).ok());
  ASSERT_TRUE(tx->set_edge_prop(a, 1, c, key, PropValue::integer(3)).ok());
  ASSERT_TRUE(tx->set_node_vector(b, 9, {0.0f, 1.0f, 0.0f}).ok());
  ASSERT_TRUE(tx->delete_node_vector(c, 9).ok());  // the key reads the vector: its property goes too
  const TxId txid = tx->txid();
  ASSERT_TRUE(db->commit(*tx).ok());

  auto rec = [](T type, NodeId node, ETypeId et, NodeId dst, uint32_t name, std::string text = "") {
    return std::to_string(static_cast<int>(type)) + " " + std::to_string(node) + " " + std::to_string(et) + " " +
           std::to_string(dst) + " " + std::to_string(name) + " " + text;
  };
  const std::vector<std::vector<std::string>> groups = {
      {std::to_string(static_cast<int>(T::Begin))},
      {rec(T::DefineLabel, 0, 0, 0, outside, "outside")},
      {rec(T::DefineLabel, 0, 0, 0, label, "L")},
      {rec(T::DefineEtype, 0, 0, 0, etype, "E")},
      {rec(T::DefinePropkey, 0, 0, 0, key, "P")},
      {rec(T::CreateNode, n, 0, 0, 0, "k")},
      {rec(T::AddNodeLabel, n, 0, 0, label)},
      {rec(T::SetNodeProp, n, 0, 0, 1)},
      {rec(T::CreateNode, gone, 0, 0, 0)},
      {rec(T::DeleteNode, gone, 0, 0, 0)},
      {rec(T::DeleteNode, d, 0, 0, 0)},
      {rec(T::DeleteNode, d, 0, 0, 0)},
      {rec(T::AddEdge, b, 1, c, 0)},
      {rec(T::DeleteEdge, a, 1, b, 0)},
      {rec(T::SetNodeProp, gone, 0, 0, 1), rec(T::DelNodeProp, a, 0, 0, 4), rec(T::DelNodeProp, c, 0, 0, 9)},
      {rec(T::AddNodeLabel, b, 0, 0, label)},
      {rec(T::RemoveNodeLabel, c, 0, 0, 3)},
      {rec(T::SetEdgeProp, a, 1, c, key), rec(T::DelEdgeProp, a, 1, b, 1)},
      {rec(T::SetNodeVector, b, 0, 0, 9)},
      {rec(T::DelNodeVector, c, 0, 0, 9)},
      {std::to_string(static_cast<int>(T::Commit))},
  };
  auto scan = read_wal_segment(dir.seg(1));
  ASSERT_TRUE(scan.ok());
  std::vector<std::string> got;
  uint64_t at = kWalSegmentHeaderSize;
  for (const WalRecord& r : scan->records) {
    if (at >= from) {
      EXPECT_EQ(r.txid, txid);
      got.push_back(describe(r));
    }
    at += r.encoded_size();
  }
  size_t next = 0;
  for (const auto& group : groups) {
    ASSERT_LE(next + group.size(), got.size());
    std::vector<std::string> want = group, have(got.begin() + next, got.begin() + next + group.size());
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want) << "records " << next << " to " << next + group.size();
    next += group.size();
  }
  EXPECT_EQ(next, got.size());
}

// A node's deletion takes its edges and their properties. The log says so in records of its own,
// with or without MVCC: the same calls write the same records in both modes, and a reader that
// applies each record as the formats define it (only a property deletion removes a property; a
// node's or an edge's deletion leaves the triple's properties alone) reads no old value on an
// edge added again, whether the edges were in the log or folded into the snapshot, and added again
// in a later transaction or in the deleting one.
TEST(MultiFileTxTest, ANodeDeletionLogsThePropertyDeletionsOfTheEdgesItTakes) {
  using T = WalRecordType;
  constexpr PropKeyId kW = 1, kV = 2;
  using EdgeProps = std::map<std::tuple<NodeId, ETypeId, NodeId>, std::map<PropKeyId, PropValue>>;
  for (bool folded : {false, true}) {
    SCOPED_TRACE(folded ? "folded" : "in the log");
    std::vector<WalRecord> logged[2];
    for (bool mvcc : {false, true}) {
      TempDir dir;
      auto db = open_db(dir.path(), with_mvcc(mvcc));
      // Nodes 1 to 4 = a, b, c, d; edges a -> b (w, v), c -> a (w), d -> b (w), and a -> b of
      // another type without properties.
      {
        auto tx = db->begin();
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx->create_node(std::nullopt).ok());
        ASSERT_TRUE(tx->add_edge(1, 1, 2).ok());
        ASSERT_TRUE(tx->add_edge(1, 2, 2).ok());
        ASSERT_TRUE(tx->add_edge(3, 1, 1).ok());
        ASSERT_TRUE(tx->add_edge(4, 1, 2).ok());
        ASSERT_TRUE(tx->set_edge_prop(1, 1, 2, kW, PropValue::integer(7)).ok());
        ASSERT_TRUE(tx->set_edge_prop(1, 1, 2, kV, PropValue::string("old")).ok());
        ASSERT_TRUE(tx->set_edge_prop(3, 1, 1, kW, PropValue::integer(9)).ok());
        ASSERT_TRUE(tx->set_edge_prop(4, 1, 2, kW, PropValue::integer(4)).ok());
        ASSERT_TRUE(db->commit(*tx).ok());
      }
      if (folded) { ASSERT_TRUE(db->fold().ok()); }  // the log then starts anew in segment 2
      {
        auto tx = db->begin();
        ASSERT_TRUE(tx->delete_node(1).ok());
        ASSERT_TRUE(tx->delete_node(4).ok());
        ASSERT_TRUE(tx->add_edge(4, 1, 2).ok());  // added again after its source's deletion
        ASSERT_TRUE(db->commit(*tx).ok());
      }
      // The change set held those properties and the deletion freed them: the deletions logged
      // for them leave no marks behind (a folded edge's are marked, hiding the snapshot's values).
      EXPECT_EQ(db->read().delta().edge_props().size(), folded ? 3u : 0u);
      {
        auto tx = db->begin();
        ASSERT_TRUE(tx->add_edge(1, 1, 2).ok());
        ASSERT_TRUE(tx->add_edge(3, 1, 1).ok());
        ASSERT_TRUE(tx->set_edge_prop(1, 1, 2, kV, PropValue::string("new")).ok());
        ASSERT_TRUE(db->commit(*tx).ok());
      }
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(db->get_edge_props(1, 1, 2), std::optional<PropMap>(PropMap{{kV, PropValue::string("new")}}));
        EXPECT_EQ(db->get_edge_props(3, 1, 1), std::optional<PropMap>(PropMap{}));
        EXPECT_EQ(db->get_edge_props(4, 1, 2), std::optional<PropMap>(PropMap{}));
        db.reset();
        db = open_db(dir.path(), with_mvcc(mvcc));
      }
      auto scan = read_wal_segment(dir.seg(folded ? 2 : 1));
      ASSERT_TRUE(scan.ok());
      logged[mvcc] = std::move(scan->records);
    }
    // Compared as text: type, txid and payload bytes of each record.
    auto text = [](const std::vector<WalRecord>& rs) {
      std::vector<std::string> out;
      for (const WalRecord& r : rs) {
        std::string t = describe(r) + " tx " + std::to_string(r.txid) + ":";
        for (uint8_t b : r.payload) t += " " + std::to_string(b);
        out.push_back(std::move(t));
      }
      return out;
    };
    EXPECT_EQ(text(logged[0]), text(logged[1]));

    // The records replayed as they stand (the log holds the first transaction too unless it was
    // folded), over what the snapshot then holds.
    EdgeProps props;
    if (folded) {
      props[{1, 1, 2}] = {{kW, PropValue::integer(7)}, {kV, PropValue::string("old")}};
      props[{3, 1, 1}] = {{kW, PropValue::integer(9)}};
      props[{4, 1, 2}] = {{kW, PropValue::integer(4)}};
    }
    for (const CommittedTransaction& tx : committed_transactions(logged[0])) {
      for (const WalRecord& r : tx.records) {
        if (r.type() == T::SetEdgeProp) {
          auto p = parse_set_edge_prop_payload(payload_bytes(r));
          ASSERT_TRUE(p);
          props[{p->src, p->etype, p->dst}][p->key] = p->value;
        } else if (r.type() == T::DelEdgeProp) {
          auto p = parse_del_edge_prop_payload(payload_bytes(r));
          ASSERT_TRUE(p);
          props[{p->src, p->etype, p->dst}].erase(p->key);
        }
      }
    }
    auto& ab = props[{1, 1, 2}];
    EXPECT_EQ(ab.count(kW), 0u) << "an old value came back";
    EXPECT_EQ(ab.size(), 1u);
    EXPECT_TRUE(ab.count(kV) && ab[kV] == PropValue::string("new"));
    EXPECT_EQ(props[std::make_tuple(NodeId{3}, ETypeId{1}, NodeId{1})].size(), 0u) << "an old value came back";
    EXPECT_EQ(props[std::make_tuple(NodeId{4}, ETypeId{1}, NodeId{2})].size(), 0u) << "an old value came back";
  }
}

// A commit much larger than the buffer its records are encoded into, with records larger than that
// buffer among them (a long text, a long vector): the segment holds exactly Begin, the records in
// log order and Commit, back to back, and a reopen reads what the live database read.
TEST(MultiFileTxTest, ABatchLargerThanItsWriteBufferIsLoggedWholeAndInOrder) {
  constexpr size_t kNodes = 20000;  // about 2 MB of records
  const std::string long_text(600 << 10, 'x');
  std::vector<float> long_vector(100000, 0.0f);  // a unit vector: stored as given
  long_vector[7] = 1.0f;
  for (bool mvcc : {false, true}) {
    SCOPED_TRACE(mvcc ? "mvcc" : "plain");
    TempDir dir;
    const MultiFileOpenOptions o = with_mvcc(mvcc);
    std::vector<NodeId> ids;
    {
      auto db = open_db(dir.path(), o);
      ASSERT_EQ(db->wal_write_offset(), kWalSegmentHeaderSize);
      auto tx = db->begin();
      const PropKeyId score = *tx->define_propkey("score");
      for (size_t i = 0; i < kNodes; ++i) {
        std::pair<PropKeyId, PropValue> props[] = {{score, PropValue::integer(static_cast<int64_t>(i))}};
        ids.push_back(*tx->create_node("n" + std::to_string(i), std::span(props)));
        if (i == kNodes / 2) {
          ASSERT_TRUE(tx->set_node_prop(ids.back(), score, PropValue::string(long_text)).ok());
          ASSERT_TRUE(tx->set_node_vector(ids.back(), score + 1, long_vector).ok());
        }
      }
      const TxId txid = tx->txid();
      ASSERT_TRUE(db->commit(*tx).ok());
      EXPECT_EQ(fs::file_size(dir.seg(1)), db->wal_write_offset());

      auto scan = read_wal_segment(dir.seg(1));
      ASSERT_TRUE(scan.ok());
      EXPECT_EQ(scan->valid_end, db->wal_write_offset());
      EXPECT_TRUE(scan->tail.empty());
      // Begin, the definition, per node CreateNode and SetNodeProp, the vector, Commit.
      std::vector<WalRecordType> want{WalRecordType::Begin, WalRecordType::DefinePropkey};
      for (size_t i = 0; i < kNodes; ++i) {
        want.push_back(WalRecordType::CreateNode);
        want.push_back(WalRecordType::SetNodeProp);
      }
      want.push_back(WalRecordType::SetNodeVector);
      want.push_back(WalRecordType::Commit);
      std::vector<WalRecordType> got;
      uint64_t bytes = kWalSegmentHeaderSize;
      for (const WalRecord& r : scan->records) {
        EXPECT_EQ(r.txid, txid);
        got.push_back(r.type());
        bytes += r.encoded_size();
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(bytes, db->wal_write_offset());
      ASSERT_TRUE(db->close().ok());
    }
    auto db = open_db(dir.path(), o);
    EXPECT_EQ(db->count_nodes(), kNodes);
    const PropKeyId score = *db->get_propkey_id("score");
    for (size_t i : {size_t{0}, kNodes / 2 - 1, kNodes - 1}) {
      EXPECT_EQ(db->get_node_by_key("n" + std::to_string(i)), ids[i]);
      EXPECT_EQ(db->get_node_prop(ids[i], score), PropValue::integer(static_cast<int64_t>(i)));
    }
    EXPECT_EQ(db->get_node_prop(ids[kNodes / 2], score), PropValue::string(long_text));
    EXPECT_EQ(db->get_node_vector(ids[kNodes / 2], score + 1), long_vector);
  }
}

// A write that fails partway through a commit written in several pieces fails the commit and
// leaves the segment as it was before it: nothing of the batch comes back at the next open.
TEST(MultiFileTxTest, AWriteFailingPartwayThroughALargeBatchLeavesNothing) {
  for (bool mvcc : {false, true}) {
    for (int64_t failing : {1, 2, 4}) {
      SCOPED_TRACE(std::string(mvcc ? "mvcc" : "plain") + ", write " + std::to_string(failing));
      expect_failed_commit_leaves_nothing(
          mvcc,
          [](MultiFileTx& tx) {
            for (int i = 0; i < 20000; ++i) ASSERT_TRUE(tx.create_node("failed" + std::to_string(i)).ok());
          },
          [failing] { FaultInjection::fail_write_countdown = failing; }, "failed0");
    }
  }
}

// Writes to a node that the same transaction deletes go with the node: the same reads before and
// after a reopen and an optimise, and nothing pointing at an id that no longer exists.
TEST(MultiFileTxTest, WritesToANodeDeletedInTheSameTransactionGoWithIt) {
  TempDir dir;
  auto db = open_db(dir.path());
  auto t1 = db->begin();
  const NodeId a = *t1->create_node(std::nullopt), b = *t1->create_node(std::nullopt);
  ASSERT_TRUE(db->commit(*t1).ok());  // b lives in the delta only
  auto t2 = db->begin();
  ASSERT_TRUE(t2->set_node_prop(b, 1, PropValue::integer(7)).ok());
  ASSERT_TRUE(t2->add_node_label(b, 1).ok());
  ASSERT_TRUE(t2->add_edge(a, 1, b).ok());
  ASSERT_TRUE(t2->delete_node(b).ok());
  const NodeId c = *t2->create_node(std::nullopt);
  ASSERT_TRUE(t2->add_edge(a, 2, c).ok());
  ASSERT_TRUE(t2->set_edge_prop(a, 2, c, 1, PropValue::integer(1)).ok());
  ASSERT_TRUE(t2->delete_node(c).ok());
  ASSERT_TRUE(db->commit(*t2).ok());
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_FALSE(db->node_exists(b));
    EXPECT_FALSE(db->get_node_prop(b, 1).has_value());
    EXPECT_FALSE(db->get_node_props(b).has_value());
    EXPECT_TRUE(db->get_node_labels(b).empty());
    EXPECT_TRUE(db->get_out_edges(a).empty());
    EXPECT_TRUE(db->list_edges().empty());
    EXPECT_EQ(db->count_edges(), 0u);
  };
  check("after commit");
  ASSERT_TRUE(db->close().ok());
  db.reset();
  db = open_db(dir.path());
  check("after reopen");
  ASSERT_TRUE(db->optimize().ok());
  check("after optimise");
}

TEST(MultiFileTxTest, VectorsValidatedAtWriteAndSurviveOptimise) {
  TempDir dir;
  NodeId a;
  {
    auto db = open_db(dir.path());
    auto tx = db->begin();
    a = *tx->create_node(std::nullopt);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(tx->set_node_vector(a, 1, {nan, 1}).error().message(), "Internal error: Invalid vector: Vector contains NaN");
    EXPECT_FALSE(tx->set_node_vector(a, 1, {0, 0}).ok());
    EXPECT_FALSE(tx->set_node_vector(a, 1, {}).ok());
    ASSERT_TRUE(tx->set_node_vector(a, 1, {3, 4}).ok());
    ASSERT_TRUE(db->commit(*tx).ok());
    auto t2 = db->begin();
    auto bad = t2->set_node_vector(a, 1, {1, 2, 3});
    EXPECT_EQ(bad.error().message(), "Vector dimension mismatch: expected 2, got 3");
    ASSERT_TRUE(db->rollback(*t2).ok());
    ASSERT_TRUE(db->optimize().ok());
    ASSERT_TRUE(db->close().ok());
  }
  // After optimise the old segment is no longer replayed: the vector lives in the snapshot.
  auto db = open_db(dir.path());
  auto v = db->get_node_vector(a, 1);
  ASSERT_TRUE(v);
  EXPECT_NEAR((*v)[0], 0.6f, 1e-6);
  auto tx = db->begin();
  ASSERT_TRUE(tx->delete_node(a).ok());
  ASSERT_TRUE(db->commit(*tx).ok());
  EXPECT_FALSE(db->has_node_vector(a, 1));
}

// A vector kept in the snapshot and deleted afterwards must not come back from that snapshot at
// the next optimise (with or without a reopen in between).
TEST(MultiFileTxTest, DeletedVectorStaysDeletedAcrossOptimises) {
  for (bool reopen_between : {false, true}) {
    SCOPED_TRACE(reopen_between);
    TempDir dir;
    NodeId a, b;
    auto db = open_db(dir.path());
    {
      auto tx = db->begin();
      a = *tx->create_node(std::nullopt);
      b = *tx->create_node(std::nullopt);
      ASSERT_TRUE(tx->set_node_vector(a, 1, {3, 4}).ok());
      ASSERT_TRUE(tx->set_node_vector(b, 1, {1, 0}).ok());
      ASSERT_TRUE(db->commit(*tx).ok());
    }
    ASSERT_TRUE(db->optimize().ok());
    {
      auto tx = db->begin();
      ASSERT_TRUE(tx->delete_node_vector(a, 1).ok());
      ASSERT_TRUE(db->commit(*tx).ok());
    }
    if (reopen_between) {
      ASSERT_TRUE(db->close().ok());
      db.reset();
      db = open_db(dir.path());
      ASSERT_FALSE(db->has_node_vector(a, 1));
    }
    ASSERT_TRUE(db->optimize().ok());
    EXPECT_FALSE(db->has_node_vector(a, 1));
    ASSERT_TRUE(db->close().ok());
    db.reset();
    db = open_db(dir.path());
    EXPECT_FALSE(db->has_node_vector(a, 1));
    EXPECT_TRUE(db->has_node_vector(b, 1));
    ASSERT_TRUE(db->close().ok());
  }
}

// Within one transaction the vectors of a key share one dimension: the first fixes it, a node's own
// earlier vector counts against its new one as any other does, and a vector deleted again (by
// itself or with its node, created here or committed before) no longer holds the key to its
// dimension.
TEST(MultiFileTxTest, PendingVectorsOfAKeyShareOneDimension) {
  TempDir dir;
  auto db = open_db(dir.path());
  const NodeId committed = commit_node(*db, "committed");
  auto tx = db->begin();
  const NodeId a = *tx->create_node(std::nullopt), b = *tx->create_node(std::nullopt);
  const NodeId c = *tx->create_node(std::nullopt), e = *tx->create_node(std::nullopt);
  struct Step {
    const char* what;
    std::function<Status()> run;
    const char* error;  // null: accepted
  };
  const Step steps[] = {
      {"first fixes 2", [&] { return tx->set_node_vector(a, 1, {1, 0}); }, nullptr},
      {"other node, 3", [&] { return tx->set_node_vector(b, 1, {1, 0, 0}); }, "Vector dimension mismatch: expected 2, got 3"},
      {"own vector, 3", [&] { return tx->set_node_vector(a, 1, {1, 0, 0}); }, "Vector dimension mismatch: expected 2, got 3"},
      {"own deleted", [&] { return tx->delete_node_vector(a, 1); }, nullptr},
      {"own vector replaced", [&] { return tx->set_node_vector(a, 1, {1, 0, 0}); }, nullptr},
      {"other node, 2", [&] { return tx->set_node_vector(b, 1, {1, 0}); }, "Vector dimension mismatch: expected 3, got 2"},
      {"other node, 3", [&] { return tx->set_node_vector(b, 1, {0, 1, 0}); }, nullptr},
      {"two hold 3", [&] { return tx->set_node_vector(a, 1, {1, 1}); }, "Vector dimension mismatch: expected 3, got 2"},
      {"another key", [&] { return tx->set_node_vector(a, 2, {1, 0, 0, 0}); }, nullptr},
      {"delete a's", [&] { return tx->delete_node_vector(a, 1); }, nullptr},
      {"b's own holds 3", [&] { return tx->set_node_vector(b, 1, {1, 1}); }, "Vector dimension mismatch: expected 3, got 2"},
      {"delete b's", [&] { return tx->delete_node_vector(b, 1); }, nullptr},
      {"b alone", [&] { return tx->set_node_vector(b, 1, {1, 1}); }, nullptr},
      {"created node", [&] { return tx->set_node_vector(c, 1, {1, 2}); }, nullptr},
      {"c holds 2", [&] { return tx->set_node_vector(b, 1, {1, 1, 1}); }, "Vector dimension mismatch: expected 2, got 3"},
      {"delete created c", [&] { return tx->delete_node(c); }, nullptr},
      {"delete b's again", [&] { return tx->delete_node_vector(b, 1); }, nullptr},
      {"b alone again", [&] { return tx->set_node_vector(b, 1, {1, 1, 1}); }, nullptr},
      {"committed node", [&] { return tx->set_node_vector(committed, 3, {1, 0}); }, nullptr},
      {"it holds 2", [&] { return tx->set_node_vector(e, 3, {1, 0, 0}); }, "Vector dimension mismatch: expected 2, got 3"},
      {"delete committed", [&] { return tx->delete_node(committed); }, nullptr},
      {"e alone", [&] { return tx->set_node_vector(e, 3, {1, 0, 0}); }, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Status s = step.run();
    if (step.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), step.error);
    } else {
      ASSERT_TRUE(s.ok()) << s.error().message();
    }
  }
  EXPECT_EQ(tx->vectors_set().size(), 3u);  // b/1, a/2, e/3
  EXPECT_EQ(tx->vectors_deleted().size(), 2u);  // a/1, committed/3
  ASSERT_TRUE(db->commit(*tx).ok());
  EXPECT_FALSE(db->has_node_vector(a, 1));
  EXPECT_EQ(db->get_node_vector(b, 1)->size(), 3u);
  EXPECT_EQ(db->get_node_vector(a, 2)->size(), 4u);
  EXPECT_EQ(db->get_node_vector(e, 3)->size(), 3u);
  EXPECT_FALSE(db->node_exists(c) || db->node_exists(committed) || db->has_node_vector(committed, 3));
}

// A write's cost must not grow with the transaction: a set over 16 times as many pending vectors
// once walked all of them. Compared as a ratio of the best of several rounds of this thread's
// processor time, which other processes' load does not enter, with wide slack (a walk makes the
// ratio about sixteen); a pass in any of three tries settles it.
TEST(MultiFileTxTest, VectorWriteCostIsFlatInTheTransactionSize) {
  constexpr NodeId kCalls = 500;
  auto thread_ns = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  };
  auto best_round_ns = [&](MultiFileTx& tx) {
    int64_t best = INT64_MAX;
    for (int round = 0; round < 7; ++round) {
      const int64_t t0 = thread_ns();
      for (NodeId id = 1; id <= kCalls; ++id) EXPECT_TRUE(tx.set_node_vector(id, 1, {1, float(round)}).ok());
      best = std::min<int64_t>(best, thread_ns() - t0);
    }
    return best;
  };
  std::string tries;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int64_t ns[2];
    for (int i = 0; i < 2; ++i) {
      TempDir dir;
      auto db = open_db(dir.path());
      auto tx = db->begin();
      const NodeId pending = i == 0 ? 1000 : 16000;  // writes do not check that their node exists
      for (NodeId id = 1; id <= pending; ++id) ASSERT_TRUE(tx->set_node_vector(id, 1, {1, 1}).ok());
      ns[i] = best_round_ns(*tx);
      ASSERT_TRUE(db->rollback(*tx).ok());
    }
    if (ns[1] < 4 * ns[0]) return;
    tries += " (1 000 pending: " + std::to_string(ns[0]) + " ns; 16 000 pending: " + std::to_string(ns[1]) + " ns)";
  }
  ADD_FAILURE() << "the cost grew with the transaction in every try:" << tries;
}

TEST(MultiFileOptimize, ManifestSegmentsAndHousekeeping) {
  TempDir dir;
  auto db = open_db(dir.path());
  NodeId a;
  {
    auto tx = db->begin();
    // A definition rolled back leaves a gap in the label ids; the name above it must survive.
    auto r = db->begin();
    ASSERT_FALSE(r.ok());
    a = *tx->create_node("k");
    ASSERT_TRUE(db->commit(*tx).ok());
    auto t2 = db->begin();
    (void)t2->define_label("dropped");
    ASSERT_TRUE(db->rollback(*t2).ok());
    auto t3 = db->begin();
    ASSERT_TRUE(t3->add_node_label(a, *t3->define_label("kept")).ok());
    ASSERT_TRUE(db->commit(*t3).ok());
  }
  ASSERT_TRUE(db->optimize().ok());
  EXPECT_EQ(db->manifest().active_snapshot_gen, 1u);
  EXPECT_EQ(db->manifest().prev_snapshot_gen, 0u);
  EXPECT_EQ(db->manifest().active_wal_seg, 2u);
  EXPECT_EQ(fs::file_size(dir.seg(2)), 96u);
  EXPECT_EQ(db->wal_write_offset(), 96u);
  EXPECT_EQ(db->stats().delta_nodes_created, 0);
  EXPECT_EQ(db->get_node_by_key("k"), a);
  ASSERT_TRUE(db->optimize().ok());
  ASSERT_TRUE(db->optimize().ok());
  // Generations 3 (active) and 2 (previous) remain; 1 is gone; trash/ was never needed.
  const std::string snaps = dir.path() + "/snapshots/";
  EXPECT_TRUE(fs::exists(snaps + snapshot_filename(3)));
  EXPECT_TRUE(fs::exists(snaps + snapshot_filename(2)));
  EXPECT_FALSE(fs::exists(snaps + snapshot_filename(1)));
  EXPECT_FALSE(fs::exists(dir.path() + "/trash"));
  // Segments 1 and 2 are never read again: only the active segment and the one before it stay.
  EXPECT_FALSE(fs::exists(dir.seg(1)) || fs::exists(dir.seg(2)));
  EXPECT_TRUE(fs::exists(dir.seg(3)) && fs::exists(dir.seg(4)));
  auto tx = db->begin();
  const NodeId b = *tx->create_node("after");
  ASSERT_TRUE(db->commit(*tx).ok());
  ASSERT_TRUE(db->close().ok());
  db.reset();
  db = open_db(dir.path());
  EXPECT_EQ(db->get_node_by_key("after"), b);
  EXPECT_EQ(db->get_label_id("kept"), 2u);
  EXPECT_EQ(db->get_node_labels(a), std::vector<LabelId>{2});
  EXPECT_FALSE(db->get_label_name(1));
}

// A reader running while an optimise switches to its new snapshot sees the graph before or after
// the switch, never the old snapshot without the delta the new one took in.
TEST(MultiFileOptimize, ReadersNeverSeeTheOldSnapshotWithoutTheDelta) {
  TempDir dir;
  auto db = open_db(dir.path());
  std::atomic<bool> done{false};
  std::atomic<uint64_t> went_back{0};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const uint64_t n = db->count_nodes();
      if (n < last) went_back.fetch_add(1);
      last = n;
    }
  });
  for (int i = 0; i < 40; ++i) {
    auto tx = db->begin();
    for (int k = 0; k < 2000; ++k) ASSERT_TRUE(tx->create_node(std::nullopt).ok());
    ASSERT_TRUE(db->commit(*tx).ok());
    ASSERT_TRUE(db->optimize().ok());
  }
  done = true;
  reader.join();
  EXPECT_EQ(went_back.load(), 0u);
  EXPECT_EQ(db->count_nodes(), 80000u);
}

TEST(MultiFileOptimize, HousekeepingKeepsNewestAndManifestGenerations) {
  TempDir dir;
  fs::create_directories(dir.path() + "/snapshots");
  for (uint64_t g : {1, 2, 3, 4, 9}) std::ofstream(dir.path() + "/snapshots/" + snapshot_filename(g)) << "x";
  std::ofstream(dir.path() + "/snapshots/snap_000000000000001.gds") << "15 digits";
  remove_stale_snapshots(dir.path(), 5, 4);
  for (uint64_t g : {1, 2, 3, 9}) EXPECT_FALSE(fs::exists(dir.path() + "/snapshots/" + snapshot_filename(g)));
  EXPECT_TRUE(fs::exists(dir.path() + "/snapshots/" + snapshot_filename(4)));
  EXPECT_TRUE(fs::exists(dir.path() + "/snapshots/snap_000000000000001.gds"));
  for (uint64_t g : {5, 6, 7}) std::ofstream(dir.path() + "/snapshots/" + snapshot_filename(g)) << "x";
  Manifest m;
  m.active_snapshot_gen = 5;
  m.prev_snapshot_gen = 4;
  EXPECT_EQ(cleanup_snapshots(dir.path(), m), 0u);  // 7, 6 newest; 5, 4 named
  m.active_snapshot_gen = 7;
  m.prev_snapshot_gen = 6;
  EXPECT_EQ(cleanup_snapshots(dir.path(), m), 2u);
}

TEST(MultiFileOptimize, SegmentHousekeepingKeepsTheActiveSegmentAndTheOneBefore) {
  TempDir dir;
  fs::create_directories(dir.path() + "/wal");
  for (uint64_t id : {1, 2, 3, 4, 5, 7}) std::ofstream(dir.seg(id)) << "x";
  const std::vector<std::string> others = {wal_segment_filename(2) + ".damaged-wal-96", "wal_000000000000001.gdw",
                                           "wal_0000000000000001.gdw.tmp", snapshot_filename(1)};
  for (const auto& n : others) std::ofstream(dir.path() + "/wal/" + n) << "x";
  EXPECT_EQ(remove_stale_segments(dir.path(), 5), 3u);
  for (uint64_t id : {1, 2, 3}) EXPECT_FALSE(fs::exists(dir.seg(id))) << id;
  for (uint64_t id : {4, 5, 7}) EXPECT_TRUE(fs::exists(dir.seg(id))) << id;  // a later id is left to optimise
  for (const auto& n : others) EXPECT_TRUE(fs::exists(dir.path() + "/wal/" + n)) << n;
  EXPECT_EQ(remove_stale_segments(dir.path(), 1), 0u);
  EXPECT_FALSE(fs::exists(dir.path() + "/trash"));
}

// The files an optimise removes are gone from the directory when it returns, and once the
// database is closed no handle of the process keeps any of them (their storage is free).
TEST(MultiFileOptimize, RemovedFilesAreReleasedByClose) {
  for (bool mvcc : {false, true}) {
    TempDir dir;
    auto db = open_db(dir.path(), with_mvcc(mvcc));
    for (int i = 0; i < 4; ++i) {
      (void)commit_node(*db, ("k" + std::to_string(i)).c_str());
      ASSERT_TRUE(db->optimize().ok());
      if (i >= 2) {
        EXPECT_FALSE(fs::exists(dir.path() + "/snapshots/" + snapshot_filename(i - 1))) << mvcc;
      }
    }
    ASSERT_TRUE(db->close().ok());
    size_t deleted_held = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = fs::read_symlink(e.path(), ec).string();
      if (!ec && target.rfind(dir.path(), 0) == 0 && target.find("(deleted)") != std::string::npos) ++deleted_held;
    }
    EXPECT_EQ(deleted_held, 0u) << mvcc;
    db.reset();
  }
}

// A directory, a link or a FIFO that carries a snapshot file name (or a snapshot temporary name),
// or a segment name, is not ours: housekeeping neither deletes nor moves it, and a link's target
// is safe.
TEST(MultiFileOptimize, HousekeepingTouchesRegularFilesOnly) {
  TempDir dir;
  const std::string snaps = dir.path() + "/snapshots/";
  fs::create_directories(snaps + snapshot_filename(1));
  std::ofstream(snaps + snapshot_filename(1) + "/inside") << "x";
  const std::string target = dir.path() + "/precious";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, snaps + snapshot_filename(2));
  ASSERT_EQ(::mkfifo((snaps + snapshot_filename(3)).c_str(), 0666), 0);
  const std::string temp_fifo = "." + snapshot_filename(1) + ".1.2.tmp";
  ASSERT_EQ(::mkfifo((snaps + temp_fifo).c_str(), 0666), 0);
  std::ofstream(snaps + snapshot_filename(4)) << "x";
  fs::create_directories(dir.seg(1));
  fs::create_symlink(target, dir.seg(2));
  ASSERT_EQ(::mkfifo(dir.seg(3).c_str(), 0666), 0);
  EXPECT_EQ(remove_stale_segments(dir.path(), 9), 0u);
  EXPECT_TRUE(fs::is_directory(dir.seg(1)) && fs::is_symlink(dir.seg(2)) && fs::is_fifo(dir.seg(3)));
  remove_snapshot_temp_files(snaps);
  remove_stale_snapshots(dir.path(), 9, 8);
  Manifest m;
  m.active_snapshot_gen = 9;
  m.prev_snapshot_gen = 8;
  EXPECT_EQ(cleanup_snapshots(dir.path(), m), 0u);
  EXPECT_FALSE(fs::exists(snaps + snapshot_filename(4)));  // the one regular file goes
  EXPECT_TRUE(fs::exists(snaps + snapshot_filename(1) + "/inside"));
  EXPECT_TRUE(fs::is_symlink(snaps + snapshot_filename(2)));
  EXPECT_TRUE(fs::is_fifo(snaps + snapshot_filename(3)));
  EXPECT_TRUE(fs::is_fifo(snaps + temp_fifo));
  EXPECT_FALSE(fs::exists(dir.path() + "/trash"));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST(MultiFileRecovery, SegmentTailsAndHeaders) {
  TempDir dir;
  NodeId a;
  {
    auto db = open_db(dir.path());
    auto tx = db->begin();
    a = *tx->create_node("x");
    ASSERT_TRUE(db->commit(*tx).ok());
    ASSERT_TRUE(db->close().ok());
  }
  const uint64_t good = fs::file_size(dir.seg(1));
  { std::ofstream(dir.seg(1), std::ios::app | std::ios::binary) << std::string(13, '\x07'); }
  NodeId b;
  {
    // The damaged tail is cut off before the first append, so the next commit is replayed too.
    auto db = open_db(dir.path());
    EXPECT_EQ(fs::file_size(dir.seg(1)), good);
    auto tx = db->begin();
    b = *tx->create_node("y");
    ASSERT_TRUE(db->commit(*tx).ok());
    ASSERT_TRUE(db->close().ok());
  }
  {
    auto db = open_db(dir.path());
    EXPECT_EQ(db->get_node_by_key("x"), a);
    EXPECT_EQ(db->get_node_by_key("y"), b);
    ASSERT_TRUE(db->close().ok());
  }
  // A wrong magic: a read-only open reads nothing, a read-write open refuses (appending there
  // would write commits no open ever replays).
  {
    std::fstream f(dir.seg(1), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << "XXXX";
  }
  MultiFileOpenOptions ro;
  ro.read_only = true;
  {
    auto rodb = open_db(dir.path(), ro);
    EXPECT_EQ(rodb->count_nodes(), 0u);
  }
  auto r = MultiFileDb::open(dir.path(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(DbError::Kind::InvalidMagic));
}

// A flipped bit in the first transaction's record strands the acknowledged commits behind it. A
// read-only open names them in a warning and writes nothing; a read-write open saves the bytes
// from the damage on beside the segment, synced, before it cuts the segment there, and the
// commits made afterwards survive. A torn tail (one transaction's bytes) is cut without a word.
TEST(MultiFileRecovery, CommitsStrandedBehindDamageAreSavedBeforeTheCut) {
  for (bool mvcc : {false, true}) {
    SCOPED_TRACE(mvcc ? "mvcc" : "plain");
    TempDir dir;
    const MultiFileOpenOptions o = with_mvcc(mvcc);
    {
      auto db = open_db(dir.path(), o);
      for (const char* key : {"a", "b", "c"}) commit_node(*db, key);
      ASSERT_TRUE(db->close().ok());
    }
    // Begin of the first transaction at 96 (24 bytes), its CreateNode record from 120.
    constexpr uint64_t kStop = 120;
    std::string bytes;
    {
      std::ifstream in(dir.seg(1), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    bytes[kStop + 10] = static_cast<char>(bytes[kStop + 10] ^ 0x10);
    std::ofstream(dir.seg(1), std::ios::binary | std::ios::trunc) << bytes;
    const std::string side = dir.seg(1) + ".damaged-wal-" + std::to_string(kStop);
    const std::string lead =
        "Warning: WAL damaged at offset 120: 3 committed transaction(s) behind the damage cannot be replayed; ";

    MultiFileOpenOptions ro = o;
    ro.read_only = true;
    ::testing::internal::CaptureStderr();
    auto rodb = open_db(dir.path(), ro);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              lead + "nothing was saved (opened read-only; a read-write open saves them to " + side + ")\n");
    EXPECT_EQ(rodb->count_nodes(), 0u);
    rodb.reset();
    EXPECT_FALSE(fs::exists(side));
    EXPECT_EQ(fs::file_size(dir.seg(1)), bytes.size());

    // Bytes that cannot be saved are not cut away either: the open fails and changes nothing.
    FaultInjection::fail_write_countdown = 1;
    auto refused = MultiFileDb::open(dir.path(), o);
    FaultInjection::reset();
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(fs::exists(side));
    EXPECT_EQ(fs::file_size(dir.seg(1)), bytes.size());

    ::testing::internal::CaptureStderr();
    auto db = open_db(dir.path(), o);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), lead + "the log from there on was saved to " + side + "\n");
    EXPECT_EQ(fs::file_size(dir.seg(1)), kStop);
    {
      std::ifstream in(side, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes.substr(kStop));
    }
    const NodeId after = commit_node(*db, "after");
    ASSERT_TRUE(db->close().ok());
    db.reset();
    // A torn last batch behind it: cut without a warning, and the side file is not a segment.
    { std::ofstream(dir.seg(1), std::ios::app | std::ios::binary) << bytes.substr(kStop, 40); }
    ::testing::internal::CaptureStderr();
    db = open_db(dir.path(), o);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(db->get_node_by_key("after"), after);
    ASSERT_TRUE(db->optimize().ok());
    ASSERT_TRUE(db->optimize().ok());
    EXPECT_TRUE(fs::exists(side));
  }
}

// A crash while a new segment's header is written can leave a header-sized file of zeros (the
// size reached the disk, the bytes did not). Records only ever follow a synced header, so such a
// file holds nothing: a read-write open writes the header afresh instead of refusing forever.
TEST(MultiFileRecovery, HeaderOnlySegmentWithBadHeaderIsRewritten) {
  TempDir dir;
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db->close().ok());
  }
  { std::ofstream(dir.seg(1), std::ios::trunc | std::ios::binary) << std::string(96, '\0'); }
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  auto tx = db->begin();
  const NodeId a = *tx->create_node("a");
  ASSERT_TRUE(db->commit(*tx).ok());
  ASSERT_TRUE(db->close().ok());
  db.reset();
  db = open_db(dir.path());
  EXPECT_EQ(db->get_node_by_key("a"), a);
}

TEST(MultiFileRecovery, UnreadableSnapshotRefusesWrites) {
  TempDir dir;
  {
    auto db = open_db(dir.path());
    auto tx = db->begin();
    (void)tx->create_node("x");
    ASSERT_TRUE(db->commit(*tx).ok());
    ASSERT_TRUE(db->optimize().ok());
    ASSERT_TRUE(db->close().ok());
  }
  fs::resize_file(dir.path() + "/snapshots/" + snapshot_filename(1), 10);
  ::testing::internal::CaptureStderr();
  auto db = open_db(dir.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: Failed to load snapshot "), std::string::npos);
  auto tx = db->begin();
  ASSERT_FALSE(tx.ok());
  EXPECT_NE(tx.error().message().find("could not be read"), std::string::npos);
  EXPECT_FALSE(db->optimize().ok());
}

// One name has one id, whichever of a definition inside a transaction and a get-or-create
// outside it comes first, across commit, reopen, optimise and rollback; the same for the three
// dictionaries.
struct NameKindCase {
  NameKind kind;
  DbResult<uint32_t> (*define)(MultiFileTx&, std::string_view);
  uint32_t (*get_or_create)(MultiFileDb&, std::string_view);
  std::optional<uint32_t> (*id_of)(const MultiFileDb&, std::string_view);
  std::optional<std::string> (*name_of)(const MultiFileDb&, uint32_t);
};

const NameKindCase kNameKinds[] = {
    {NameKind::Label, [](MultiFileTx& t, std::string_view n) -> DbResult<uint32_t> { return t.define_label(n); },
     [](MultiFileDb& d, std::string_view n) -> uint32_t { return *d.get_or_create_label(n); },
     [](const MultiFileDb& d, std::string_view n) -> std::optional<uint32_t> { return d.get_label_id(n); },
     [](const MultiFileDb& d, uint32_t id) { return d.get_label_name(id); }},
    {NameKind::EdgeType, [](MultiFileTx& t, std::string_view n) -> DbResult<uint32_t> { return t.define_etype(n); },
     [](MultiFileDb& d, std::string_view n) -> uint32_t { return *d.get_or_create_etype(n); },
     [](const MultiFileDb& d, std::string_view n) -> std::optional<uint32_t> { return d.get_etype_id(n); },
     [](const MultiFileDb& d, uint32_t id) { return d.get_etype_name(id); }},
    {NameKind::PropKey, [](MultiFileTx& t, std::string_view n) -> DbResult<uint32_t> { return t.define_propkey(n); },
     [](MultiFileDb& d, std::string_view n) -> uint32_t { return *d.get_or_create_propkey(n); },
     [](const MultiFileDb& d, std::string_view n) -> std::optional<uint32_t> { return d.get_propkey_id(n); },
     [](const MultiFileDb& d, uint32_t id) { return d.get_propkey_name(id); }},
};

TEST(MultiFileNames, OneIdPerNameAcrossDefineGetOrCreateCommitReopenAndRollback) {
  for (const NameKindCase& k : kNameKinds) {
    SCOPED_TRACE(static_cast<int>(k.kind));
    TempDir dir;
    std::map<std::string, uint32_t> ids;  // the id each name must keep
    // Every name resolves to its id both ways, and no id outside `ids` carries one of the names.
    auto expect_names = [&](const MultiFileDb& db, const char* when) {
      SCOPED_TRACE(when);
      for (const auto& [name, id] : ids) {
        EXPECT_EQ(k.id_of(db, name), id) << name;
        EXPECT_EQ(k.name_of(db, id), name) << id;
      }
      for (const auto& [id, name] : db.read().names(k.kind)) {
        auto it = ids.find(name);
        if (it != ids.end()) {
          EXPECT_EQ(it->second, id) << name << " also has id " << id;
        }
      }
    };
    auto db = open_db(dir.path());
    {
      auto tx = db->begin();
      const uint32_t a = *k.define(*tx, "defined-first");
      EXPECT_FALSE(k.id_of(*db, "defined-first"));  // a definition alone waits for the commit
      EXPECT_EQ(*k.define(*tx, "defined-first"), a);
      EXPECT_EQ(k.get_or_create(*db, "defined-first"), a);
      EXPECT_EQ(*k.define(*tx, "defined-first"), a);
      const uint32_t b = k.get_or_create(*db, "created-first");
      EXPECT_EQ(*k.define(*tx, "created-first"), b);
      const uint32_t c = *k.define(*tx, "only-defined");
      EXPECT_FALSE(k.id_of(*db, "only-defined"));
      ids = {{"defined-first", a}, {"created-first", b}, {"only-defined", c}};
      ASSERT_TRUE(db->commit(*tx).ok());
    }
    expect_names(*db, "after commit");

    // Rolled back: a definition that get-or-create also asked for stays, as get-or-create names
    // do; one nobody else asked for is gone.
    uint32_t dropped = 0;
    {
      auto tx = db->begin();
      const uint32_t r = *k.define(*tx, "asked-in-rollback");
      EXPECT_EQ(k.get_or_create(*db, "asked-in-rollback"), r);
      dropped = *k.define(*tx, "rolled-back");
      ASSERT_TRUE(db->rollback(*tx).ok());
      ids.emplace("asked-in-rollback", r);
    }
    expect_names(*db, "after rollback");
    EXPECT_FALSE(k.id_of(*db, "rolled-back"));
    EXPECT_FALSE(k.name_of(*db, dropped));
    {
      auto tx = db->begin();  // logs the get-or-create name
      const uint32_t after = *k.define(*tx, "after-gap");
      EXPECT_GT(after, dropped);
      ids.emplace("after-gap", after);
      ASSERT_TRUE(db->commit(*tx).ok());
    }
    ASSERT_TRUE(db->close().ok());
    db = open_db(dir.path());
    expect_names(*db, "after reopen");
    ASSERT_TRUE(db->optimize().ok());
    ASSERT_TRUE(db->close().ok());
    db = open_db(dir.path());
    expect_names(*db, "after optimise and reopen");
    EXPECT_FALSE(k.name_of(*db, dropped));
    // Names keep their ids in later transactions too.
    auto tx = db->begin();
    for (const auto& [name, id] : ids) EXPECT_EQ(*k.define(*tx, name), id) << name;
    ASSERT_TRUE(db->rollback(*tx).ok());
  }
}

// With MVCC two open transactions that define the same new name share its id, whichever commits.
TEST(MultiFileNames, ConcurrentTransactionsDefiningOneNameShareItsId) {
  for (const NameKindCase& k : kNameKinds) {
    SCOPED_TRACE(static_cast<int>(k.kind));
    TempDir dir;
    MultiFileOpenOptions o;
    o.mvcc = true;
    auto db = open_db(dir.path(), o);
    auto t1 = db->begin();
    auto t2 = db->begin();
    auto t3 = db->begin();
    const uint32_t id = *k.define(*t1, "shared");
    EXPECT_EQ(*k.define(*t2, "shared"), id);
    ASSERT_TRUE(db->rollback(*t1).ok());  // t2 still holds the definition
    EXPECT_EQ(*k.define(*t3, "shared"), id);
    ASSERT_TRUE(db->commit(*t2).ok());
    ASSERT_TRUE(db->commit(*t3).ok());
    EXPECT_EQ(k.id_of(*db, "shared"), id);
    EXPECT_EQ(db->read().names(k.kind).size(), 1u);
    ASSERT_TRUE(db->close().ok());
    db = open_db(dir.path(), o);
    EXPECT_EQ(k.id_of(*db, "shared"), id);
    EXPECT_EQ(k.name_of(*db, id), "shared");
  }
}

TEST(MultiFileRead, ReadOnlyOpenAndStats) {
  TempDir dir;
  {
    auto db = open_db(dir.path());
    auto tx = db->begin();
    for (int i = 0; i < 3; ++i) (void)tx->create_node(std::nullopt);
    ASSERT_TRUE(db->commit(*tx).ok());
    const DbStats s = db->stats();
    EXPECT_EQ(s.delta_nodes_created, 3);
    EXPECT_EQ(s.wal_segment, 1);
    EXPECT_EQ(s.wal_bytes, static_cast<int64_t>(db->wal_write_offset()));
    EXPECT_FALSE(s.mvcc_stats);
    ASSERT_TRUE(db->close().ok());
  }
  MultiFileOpenOptions ro;
  ro.read_only = true;
  auto a = open_db(dir.path(), ro);
  MultiFileOpenOptions unlocked;
  unlocked.read_only = true;
  unlocked.lock_file = false;
  auto b = MultiFileDb::open(dir.path(), unlocked);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->count_nodes(), 3u);
  EXPECT_EQ(a->begin().error().message(), "Database is read-only");
  MultiFileTx rtx = std::move(*a->begin(TxMode::ReadOnly));
  EXPECT_EQ(rtx.create_node(std::nullopt).error().message(), "Database is read-only");
  EXPECT_TRUE(rtx.define_label("x").ok());
  EXPECT_TRUE(a->commit(rtx).ok());
  EXPECT_EQ(a->optimize().error().message(), "Database is read-only");
}

}  // namespace
}  // namespace tovik
