// Transactions and writes of the single-file engine: the transaction state table, visibility and
// undo of every write, the WAL-full point, failed commits and rollbacks, name logging, vector
// validation, sync modes and the handle stopped by a failed write or sync.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <fcntl.h>

#include "engine/single_file/recovery.h"
#include "single_file_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;

constexpr uint64_t kBegin = 24;        // BEGIN/COMMIT/ROLLBACK on disk
constexpr uint64_t kKeylessCreate = 40;  // 12-byte payload + 24, padded to 8

struct Db {
  TempDir dir;
  std::string path = dir.file();
  std::unique_ptr<SingleFileDb> db;
  explicit Db(SingleFileOpenOptions o = options()) : db(open_ok(path, o)) {}
  void reopen(SingleFileOpenOptions o = options()) {
    if (db) {
      EXPECT_TRUE(db->close().ok());
    }
    db.reset();
    db = open_ok(path, o);
  }
  SingleFileDb* operator->() { return db.get(); }
};

// Room the open transaction's next records may still take before the ring reports itself full.
uint64_t ring_room(Db& d) { return d->wal_capacity() * 3 / 4 - d->wal_used_bytes() - 1; }

// Fills the ring of the open transaction with property records of a new keyless node until
// exactly `left` bytes are left (records are padded to 8, so the room and `left` must agree modulo 8).
void fill_ring_leaving(Db& d, uint64_t left) {
  const uint64_t room = ring_room(d);
  ASSERT_EQ(room % 8, left % 8);
  uint64_t fill = room - left;
  const NodeId other = *d->current_tx().create_node(std::nullopt);
  fill -= kKeylessCreate;
  while (fill > 0) {
    const uint64_t size = fill >= 96 ? std::min<uint64_t>(fill - 48, 1024) : fill;
    ASSERT_GE(size, 48u);
    ASSERT_TRUE(d->current_tx().set_node_prop(other, 1, PropValue::string(std::string(size - 41, 'x'))).ok());
    fill -= size;
  }
  ASSERT_EQ(ring_room(d), left);
}

TEST(SingleFileTxTest, TransactionStateTable) {
  Db d;
  EXPECT_FALSE(d->has_current().value());
  EXPECT_EQ(err_text(d->commit(d->current_tx())), "No active transaction");
  EXPECT_EQ(err_text(d->rollback(d->current_tx())), "No active transaction");
  EXPECT_EQ(err_text(d->current_tx().create_node("a")), "No active transaction");

  auto t1 = d->begin(TxMode::ReadWrite);
  ASSERT_TRUE(t1.ok());
  EXPECT_TRUE(d->has_current().value());
  EXPECT_EQ(err_text(d->begin(TxMode::ReadWrite)), "Transaction already in progress");
  EXPECT_EQ(err_text(d->begin(TxMode::ReadOnly)), "Transaction already in progress");
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  EXPECT_FALSE(d->has_current().value());

  // A read-only transaction consumes an id and writes no record.
  const uint64_t used = d->wal_used_bytes();
  auto t2 = d->begin(TxMode::ReadOnly);
  ASSERT_TRUE(t2.ok());
  EXPECT_EQ(t2->txid(), t1->txid() + 1);
  EXPECT_EQ(err_text(d->current_tx().create_node("a")), "Database is read-only");
  EXPECT_EQ(err_text(d->current_tx().delete_node(1)), "Database is read-only");
  EXPECT_EQ(err_text(d->current_tx().define_label("x")), "Database is read-only");
  ASSERT_TRUE(d->rollback(d->current_tx()).ok());
  EXPECT_EQ(d->wal_used_bytes(), used);
  auto t3 = d->begin(TxMode::ReadWrite);
  EXPECT_EQ(t3->txid(), t2->txid() + 1);
  ASSERT_TRUE(d->rollback(d->current_tx()).ok());

  d.reopen();
  auto t4 = d->begin(TxMode::ReadWrite);
  EXPECT_GT(t4->txid(), t3->txid());  // transaction ids survive a reopen
  ASSERT_TRUE(d->commit(d->current_tx()).ok());

  SingleFileOpenOptions ro = options();
  ro.read_only = true;
  d.reopen(ro);
  EXPECT_EQ(err_text(d->begin(TxMode::ReadWrite)), "Database is read-only");
  EXPECT_TRUE(d->begin(TxMode::ReadOnly).ok());
  EXPECT_TRUE(d->commit(d->current_tx()).ok());
}

struct WriteCase {
  const char* name;
  std::function<Status(SingleFileDb&)> write;
};

TEST(SingleFileTxTest, EveryWriteIsVisibleAtOnceAndUndoneByRollback) {
  Db d;
  // A committed base state for the writes to change.
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const NodeId a = *d->current_tx().create_node("a");
  const NodeId b = *d->current_tx().create_node("b");
  ASSERT_TRUE(d->current_tx().add_edge(a, 1, b).ok());
  ASSERT_TRUE(d->current_tx().set_node_prop(a, 1, PropValue::integer(7)).ok());
  ASSERT_TRUE(d->current_tx().set_edge_prop(a, 1, b, 2, PropValue::string("w")).ok());
  ASSERT_TRUE(d->current_tx().add_node_label(a, 3).ok());
  ASSERT_TRUE(d->current_tx().set_node_vector(a, 9, {1, 2}).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  const std::string base = dump(*d.db, {9});
  const uint64_t base_used = d->wal_used_bytes();

  const WriteCase cases[] = {
      {"create_node", [](SingleFileDb& db) { return db.current_tx().create_node("c").ok() ? Status{} : db_err(DbError::internal("")); }},
      {"delete_node", [&](SingleFileDb& db) { return db.current_tx().delete_node(a); }},
      {"add_edge", [&](SingleFileDb& db) { return db.current_tx().add_edge(b, 4, a); }},
      {"delete_edge", [&](SingleFileDb& db) { return db.current_tx().delete_edge(a, 1, b); }},
      {"set_node_prop", [&](SingleFileDb& db) { return db.current_tx().set_node_prop(a, 1, PropValue::floating(2.5)); }},
      {"delete_node_prop", [&](SingleFileDb& db) { return db.current_tx().delete_node_prop(a, 1); }},
      {"set_edge_prop", [&](SingleFileDb& db) { return db.current_tx().set_edge_prop(a, 1, b, 2, PropValue::boolean(true)); }},
      {"delete_edge_prop", [&](SingleFileDb& db) { return db.current_tx().delete_edge_prop(a, 1, b, 2); }},
      {"define_label", [](SingleFileDb& db) { return db.current_tx().define_label("fresh").ok() ? Status{} : db_err(DbError::internal("")); }},
      {"add_node_label", [&](SingleFileDb& db) { return db.current_tx().add_node_label(b, 5); }},
      {"remove_node_label", [&](SingleFileDb& db) { return db.current_tx().remove_node_label(a, 3); }},
      {"set_node_vector", [&](SingleFileDb& db) { return db.current_tx().set_node_vector(b, 9, {3, 4}); }},
      {"delete_node_vector", [&](SingleFileDb& db) { return db.current_tx().delete_node_vector(a, 9); }},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(c.write(*d.db).ok());
    if (std::string(c.name) != "define_label") {
      EXPECT_NE(dump(*d.db, {9}), base) << "change not visible";
    }
    ASSERT_TRUE(d->rollback(d->current_tx()).ok());
    EXPECT_EQ(dump(*d.db, {9}), base);
    EXPECT_FALSE(d->has_current().value());
  }
  // The rolled-back records leave the ring: the next commit's records follow the last commit's.
  EXPECT_EQ(d->wal_used_bytes(), base_used);
  d.reopen();
  EXPECT_EQ(dump(*d.db, {9}), base);
}

// Little-endian byte builders of the test's own, so that a payload builder and its parser cannot
// agree on a wrong layout.
struct Le {
  std::vector<uint8_t> b;
  Le& u8(uint8_t v) { b.push_back(v); return *this; }
  Le& u32(uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i))); return *this; }
  Le& u64(uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i))); return *this; }
  Le& str(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
};

TEST(SingleFileTxTest, EachWriteLogsItsRecordAndNamesPrecedeTheCommit) {
  Db d;
  const ETypeId e = *d->get_or_create_etype("E");  // unlogged until the next commit
  ASSERT_EQ(e, 1u);
  const TxId tx = d->begin(TxMode::ReadWrite)->txid();
  const NodeId a = *d->current_tx().create_node("ab");
  const NodeId b = *d->current_tx().create_node("");  // an empty key is logged as no key
  ASSERT_TRUE(d->current_tx().add_edge(a, e, b).ok());
  ASSERT_TRUE(d->current_tx().set_node_prop(a, 7, PropValue::integer(-2)).ok());
  ASSERT_TRUE(d->current_tx().set_edge_prop(a, e, b, 8, PropValue::string("w")).ok());
  ASSERT_TRUE(d->current_tx().delete_edge_prop(a, e, b, 8).ok());
  ASSERT_TRUE(d->current_tx().delete_node_prop(a, 7).ok());
  ASSERT_EQ(*d->current_tx().define_label("L"), 1u);
  ASSERT_TRUE(d->current_tx().add_node_label(a, 1).ok());
  ASSERT_TRUE(d->current_tx().remove_node_label(a, 1).ok());
  ASSERT_TRUE(d->current_tx().set_node_vector(b, 9, {1.0f}).ok());
  ASSERT_TRUE(d->current_tx().delete_node_vector(b, 9).ok());
  ASSERT_TRUE(d->current_tx().delete_edge(a, e, b).ok());
  ASSERT_TRUE(d->current_tx().delete_node(b).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  ASSERT_TRUE(d->close().ok());

  using T = WalRecordType;
  const std::vector<std::pair<T, std::vector<uint8_t>>> want = {
      {T::Begin, {}},
      {T::CreateNode, Le().u64(a).u32(2).str("ab").b},
      {T::CreateNode, Le().u64(b).u32(0).b},
      {T::AddEdge, Le().u64(a).u32(e).u64(b).b},
      {T::SetNodeProp, Le().u64(a).u32(7).u8(2).u64(static_cast<uint64_t>(-2)).b},
      {T::SetEdgeProp, Le().u64(a).u32(e).u64(b).u32(8).u8(4).u32(1).str("w").b},
      {T::DelEdgeProp, Le().u64(a).u32(e).u64(b).u32(8).b},
      {T::DelNodeProp, Le().u64(a).u32(7).b},
      {T::DefineLabel, Le().u32(1).u32(1).str("L").b},
      {T::AddNodeLabel, Le().u64(a).u32(1).b},
      {T::RemoveNodeLabel, Le().u64(a).u32(1).b},
      {T::SetNodeVector, Le().u64(b).u32(9).u32(1).u32(0x3F800000).b},
      {T::DelNodeVector, Le().u64(b).u32(9).b},
      {T::DelNodeProp, Le().u64(b).u32(9).b},  // the key read the vector: its property goes too
      {T::DeleteEdge, Le().u64(a).u32(e).u64(b).b},
      {T::DeleteNode, Le().u64(b).b},
      {T::DefineEtype, Le().u32(1).u32(1).str("E").b},
      {T::Commit, {}},
  };
  auto fd = open_file(d.path, O_RDONLY);
  ASSERT_TRUE(fd.ok());
  const DbHeader h = read_header(d.path);
  auto pager = Pager::create(std::move(fd).value(), h.page_size, file_size_of(d.path), d.path);
  ASSERT_TRUE(pager.ok());
  auto got = read_wal_records(*pager, h);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].type(), want[i].first);
    EXPECT_EQ((*got)[i].txid, tx);
    EXPECT_EQ((*got)[i].flags, 0);
    EXPECT_EQ((*got)[i].payload, want[i].second);
  }
}

TEST(SingleFileTxTest, ReadsOfTheDeltaAlone) {
  Db d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const NodeId a = *d->current_tx().create_node("alice");
  const NodeId b = *d->current_tx().create_node("bob");
  const NodeId c = *d->current_tx().create_node(std::nullopt);
  EXPECT_TRUE(d->node_exists(a));
  EXPECT_EQ(d->get_node_props(c), PropMap{});  // an existing node without properties
  EXPECT_EQ(d->get_node_props(999), std::nullopt);
  EXPECT_EQ(d->get_node_key(a), "alice");
  EXPECT_EQ(d->get_node_key(c), std::nullopt);
  ASSERT_TRUE(d->current_tx().add_edge(a, 2, c).ok());
  ASSERT_TRUE(d->current_tx().add_edge(a, 1, c).ok());
  ASSERT_TRUE(d->current_tx().add_edge(a, 1, b).ok());
  ASSERT_TRUE(d->current_tx().add_edge(77, 1, 78).ok());  // ids that were never created
  EXPECT_TRUE(d->edge_exists(77, 1, 78));
  EXPECT_EQ(d->get_out_edges(a), (NeighbourList{{1, b}, {1, c}, {2, c}}));
  EXPECT_EQ(d->get_in_edges(c), (NeighbourList{{1, a}, {2, a}}));
  EXPECT_EQ(d->get_edge_props(a, 1, b), PropMap{});
  EXPECT_EQ(d->get_edge_props(b, 1, a), std::nullopt);
  ASSERT_TRUE(d->current_tx().set_edge_prop(b, 9, a, 1, PropValue::integer(3)).ok());
  EXPECT_EQ(d->get_edge_prop(b, 9, a, 1), std::nullopt);  // no such edge yet
  ASSERT_TRUE(d->current_tx().add_edge(b, 9, a).ok());
  EXPECT_EQ(d->get_edge_prop(b, 9, a, 1), PropValue::integer(3));
  // The same key twice: both nodes exist, the key finds the newer one, and the older one again
  // once the newer is gone.
  const NodeId a2 = *d->current_tx().create_node("alice");
  EXPECT_EQ(d->get_node_by_key("alice"), a2);
  ASSERT_TRUE(d->current_tx().delete_node(a2).ok());
  EXPECT_EQ(d->get_node_by_key("alice"), a);
  ASSERT_TRUE(d->current_tx().delete_node(b).ok());
  EXPECT_EQ(d->get_out_edges(a), (NeighbourList{{1, c}, {2, c}}));
  EXPECT_FALSE(d->edge_exists(a, 1, b));
  EXPECT_EQ(d->list_nodes(), (std::vector<NodeId>{a, c}));
  EXPECT_EQ(d->count_nodes(), 2u);
  EXPECT_EQ(d->count_edges(), d->list_edges().size());
  ASSERT_TRUE(d->current_tx().add_node_label(c, 9).ok());
  ASSERT_TRUE(d->current_tx().add_node_label(c, 2).ok());
  ASSERT_TRUE(d->current_tx().add_node_label(c, 5).ok());
  EXPECT_EQ(d->get_node_labels(c), (std::vector<LabelId>{2, 5, 9}));
  ASSERT_TRUE(d->current_tx().remove_node_label(c, 5).ok());
  EXPECT_TRUE(d->node_has_label(c, 9));
  EXPECT_FALSE(d->node_has_label(c, 5));
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  const std::string before = dump(*d.db);
  d.reopen();
  EXPECT_EQ(dump(*d.db), before);
}

TEST(SingleFileTxTest, EmptyKeyIsNoKeyFromTheStart) {
  Db d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const uint64_t before = d->wal_used_bytes();
  const NodeId n = *d->current_tx().create_node("");
  const uint64_t with_empty = d->wal_used_bytes() - before;
  ASSERT_TRUE(d->current_tx().create_node(std::nullopt).ok());
  EXPECT_EQ(d->wal_used_bytes() - before, 2 * with_empty);  // identical records
  EXPECT_EQ(d->get_node_key(n), std::nullopt);
  EXPECT_EQ(d->get_node_by_key(""), std::nullopt);
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  d.reopen();
  EXPECT_EQ(d->get_node_key(n), std::nullopt);
}

TEST(SingleFileTxTest, IdsIncreaseAndAreNeverReused) {
  Db d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const NodeId n1 = *d->current_tx().create_node("x");
  ASSERT_TRUE(d->rollback(d->current_tx()).ok());
  EXPECT_FALSE(d->node_exists(n1));
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const NodeId n2 = *d->current_tx().create_node("y");
  EXPECT_EQ(n2, n1 + 1);
  const NodeId n3 = *d->current_tx().create_node("z");
  ASSERT_TRUE(d->current_tx().delete_node(n3).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  d.reopen();
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  EXPECT_EQ(*d->current_tx().create_node("w"), n3 + 1);  // the deleted id stays spent
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
}

// Deleting an id that no node holds yet, or removing a label from it, is logged and recorded; the
// node later created under that id must exist with exactly its own state, live, after a reopen
// and after a checkpoint.
TEST(SingleFileTxTest, ANodeIsNotHiddenByEarlierWritesToItsId) {
  Db d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().delete_node(1).ok());
  ASSERT_TRUE(d->current_tx().remove_node_label(1, 4).ok());
  ASSERT_TRUE(d->current_tx().delete_node(2).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const NodeId n = *d->current_tx().create_node("k");
  ASSERT_EQ(n, 1u);
  ASSERT_TRUE(d->current_tx().add_node_label(n, 4).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  auto visible = [&](NodeId id) {
    EXPECT_TRUE(d->node_exists(id));
    EXPECT_EQ(d->get_node_key(id), "k");
    EXPECT_EQ(d->get_node_by_key("k"), id);
    EXPECT_EQ(d->list_nodes(), std::vector<NodeId>{id});
    EXPECT_EQ(d->count_nodes(), 1u);
    EXPECT_TRUE(d->node_has_label(id, 4));
    EXPECT_EQ(d->get_node_labels(id), std::vector<LabelId>{4});
  };
  visible(n);
  d.reopen();
  visible(n);
  // A rollback gives the deletion back, like every other change.
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_EQ(*d->current_tx().create_node(std::nullopt), 2u);
  EXPECT_TRUE(d->node_exists(2));
  ASSERT_TRUE(d->rollback(d->current_tx()).ok());
  EXPECT_EQ(d->read().delta().deleted_nodes().count(2), 1u);
  ASSERT_TRUE(d->checkpoint().ok());
  visible(n);
}

// Only an edge that exists can be deleted: deleting another one records nothing, so it neither
// lowers count_edges nor swallows a later add_edge of the same edge.
TEST(SingleFileTxTest, DeletingAnEdgeThatDoesNotExistRecordsNothing) {
  Db d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const NodeId a = *d->current_tx().create_node(std::nullopt);
  const NodeId b = *d->current_tx().create_node(std::nullopt);
  const NodeId c = *d->current_tx().create_node(std::nullopt);
  ASSERT_TRUE(d->current_tx().add_edge(a, 1, b).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  ASSERT_TRUE(d->checkpoint().ok());  // a -1-> b is now a snapshot edge
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().delete_edge(b, 1, c).ok());  // never existed
  ASSERT_TRUE(d->current_tx().add_edge(b, 1, c).ok());
  ASSERT_TRUE(d->current_tx().add_edge(a, 2, c).ok());
  ASSERT_TRUE(d->current_tx().delete_edge(a, 2, c).ok());
  ASSERT_TRUE(d->current_tx().delete_edge(a, 2, c).ok());  // a second time: nothing left to delete
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  auto check = [&] {
    EXPECT_TRUE(d->edge_exists(b, 1, c));
    EXPECT_EQ(d->get_out_edges(b), (NeighbourList{{1, c}}));
    EXPECT_FALSE(d->edge_exists(a, 2, c));
    EXPECT_EQ(d->list_edges().size(), 2u);
    EXPECT_EQ(d->count_edges(), 2u);
    EXPECT_EQ(d->stats().delta_edges_deleted, 0u);
  };
  check();
  d.reopen();
  check();
  // The deletion of a snapshot edge is still recorded.
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().delete_edge(a, 1, b).ok());
  EXPECT_FALSE(d->edge_exists(a, 1, b));
  EXPECT_EQ(d->count_edges(), 1u);
  EXPECT_EQ(d->stats().delta_edges_deleted, 1u);
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
}

TEST(SingleFileTxTest, WalBufferFullPointAndTheFailedCommitThatFollows) {
  Db d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const NodeId keep = *d->current_tx().create_node("keep");
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  const uint64_t used_before = d->wal_used_bytes();
  const std::string base = dump(*d.db);

  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  NodeId last = 0;
  for (;;) {
    auto r = d->current_tx().create_node(std::nullopt);
    if (!r.ok()) {
      EXPECT_EQ(err_text(r), "WAL buffer full: checkpoint required before continuing writes");
      break;
    }
    last = *r;
  }
  EXPECT_TRUE(d->has_current().value());  // a failed write leaves the transaction open
  // The primary region is 786432 bytes and one byte stays free: less than a create is left.
  EXPECT_LT(786432 - 1 - d->wal_used_bytes(), kKeylessCreate);
  EXPECT_EQ(d->count_nodes(), last);
  // A name made now must be logged ahead of the COMMIT record, and that does not fit.
  *d->get_or_create_label("late");
  // The commit fails and takes the whole transaction back.
  EXPECT_EQ(err_text(d->commit(d->current_tx())), "WAL buffer full: checkpoint required before continuing writes");
  EXPECT_FALSE(d->has_current().value());
  EXPECT_EQ(dump(*d.db), base);
  EXPECT_EQ(d->wal_used_bytes(), used_before);
  EXPECT_TRUE(d->rollback(d->current_tx()).ok());  // nothing is left to roll back
  EXPECT_EQ(err_text(d->rollback(d->current_tx())), "No active transaction");

  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  EXPECT_EQ(*d->current_tx().create_node("after"), last + 2);  // the failed create's id stays spent
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  d.reopen();
  EXPECT_EQ(d->list_nodes(), (std::vector<NodeId>{keep, last + 2}));
  EXPECT_EQ(d->get_label_id("late"), 1u);  // logged by the commit that succeeded
}

// A creation with properties is one engine write with the records and delta changes of a create
// followed by property sets, also when the ring fills part-way through.
TEST(SingleFileTxTest, CreateWithPropertiesLogsAndAppliesLikeSingleWrites) {
  using Props = std::vector<std::pair<PropKeyId, PropValue>>;
  const std::vector<std::pair<std::string, Props>> nodes = {
      {"a", {{1, PropValue::integer(5)}, {2, PropValue::string("two")}}},
      {"", {}},
      {"c", {{1, PropValue::vector({1.0f, 2.0f})}, {1, PropValue::null()}}},
      {"big", {{3, PropValue::floating(0.5)}, {4, PropValue::string(std::string(900000, 'z'))}}},  // no room
  };
  Db one(options(SyncMode::Off)), fused(options(SyncMode::Off));
  ASSERT_TRUE(one->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(fused->begin(TxMode::ReadWrite).ok());
  for (const auto& [key, props] : nodes) {
    SCOPED_TRACE(key);
    std::string one_error = "<ok>";
    auto id = one->current_tx().create_node(key);
    ASSERT_TRUE(id.ok());
    for (const auto& [k, v] : props) {
      Status st = one->current_tx().set_node_prop(*id, k, v);
      if (!st.ok()) {
        one_error = st.error().message();
        break;
      }
    }
    Props copy = props;
    auto fused_id = fused->current_tx().create_node(key, std::span(copy));
    EXPECT_EQ(fused_id.ok() ? std::string("<ok>") : fused_id.error().error.message(), one_error);
    EXPECT_EQ(dump(*fused.db), dump(*one.db));
  }
  EXPECT_EQ(*fused->get_node_prop(4, 3), PropValue::floating(0.5));  // applied before the failure
  EXPECT_EQ(fused->get_node_prop(4, 4), std::nullopt);
  ASSERT_TRUE(one->commit(one->current_tx()).ok());
  ASSERT_TRUE(fused->commit(fused->current_tx()).ok());
  ASSERT_TRUE(one->close().ok());
  ASSERT_TRUE(fused->close().ok());
  // The same WAL bytes (the header page differs in its commit time).
  const std::vector<uint8_t> a = read_file(one.path), b = read_file(fused.path);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_TRUE(std::equal(a.begin() + 4096, a.end(), b.begin() + 4096));
}

TEST(SingleFileTxTest, ExactlyThisManyKeylessCreatesFitADefaultRing) {
  Db d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  int created = 0;
  while (d->current_tx().create_node(std::nullopt).ok()) ++created;
  EXPECT_EQ(created, 19660);
}

TEST(SingleFileTxTest, DeleteNodeThatCannotLogEveryRecordChangesNothing) {
  // Deleting a node with a vector logs DeleteNode and then DelNodeVector. With room for the first
  // record only, the delete must fail whole: a half-applied delete reported as failed would let
  // the caller commit a deleted node whose vector stays in the store.
  SingleFileOpenOptions o = options();
  o.wal_size = 8192;  // a primary region of 6144 bytes
  Db d(o);
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const NodeId n = *d->current_tx().create_node("n");
  ASSERT_TRUE(d->current_tx().set_node_vector(n, 9, {1, 2}).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  const auto base_vector = d->get_node_vector(n, 9);
  ASSERT_TRUE(base_vector);

  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  // Fill the ring with property records until 63 bytes are left: a DeleteNode record (32 bytes)
  // fits, a DelNodeVector record (40 bytes) after it does not, a COMMIT record (24 bytes) does.
  ASSERT_NO_FATAL_FAILURE(fill_ring_leaving(d, 63));

  EXPECT_EQ(err_text(d->current_tx().delete_node(n)), "WAL buffer full: checkpoint required before continuing writes");
  EXPECT_TRUE(d->node_exists(n));
  EXPECT_TRUE(d->has_node_vector(n, 9));
  EXPECT_EQ(ring_room(d), 63u);  // nothing left in the ring
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  for (int reopened = 0; reopened < 2; ++reopened) {
    SCOPED_TRACE(reopened);
    EXPECT_TRUE(d->node_exists(n));
    EXPECT_EQ(d->get_node_vector(n, 9), base_vector);
    if (!reopened) d.reopen(o);
  }
}

TEST(SingleFileTxTest, DeleteNodeVectorThatCannotLogThePropertyItTakesChangesNothing) {
  // Deleting the vector of a key that reads it logs DelNodeVector and then DelNodeProp. With room
  // for the first record only, the call must fail whole: the vector's record alone in the log
  // would delete the vector at the next open while this handle still reads it.
  SingleFileOpenOptions o = options();
  o.wal_size = 8192;
  Db d(o);
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const NodeId n = *d->current_tx().create_node("n");
  ASSERT_TRUE(d->current_tx().set_node_vector(n, 9, {1, 2}).ok());
  ASSERT_TRUE(d->current_tx().set_node_prop(n, 9, PropValue::integer(5)).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  const auto base_vector = d->get_node_vector(n, 9);
  const auto base_prop = d->get_node_prop(n, 9);
  ASSERT_TRUE(base_vector && base_prop && base_prop->kind() == PropValue::Kind::Vector);

  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  // 63 bytes left: a DelNodeVector record (40 bytes) fits, a DelNodeProp record (40 bytes) after
  // it does not, a COMMIT record (24 bytes) does.
  ASSERT_NO_FATAL_FAILURE(fill_ring_leaving(d, 63));

  EXPECT_EQ(err_text(d->current_tx().delete_node_vector(n, 9)),
            "WAL buffer full: checkpoint required before continuing writes");
  EXPECT_EQ(ring_room(d), 63u);  // nothing left in the ring
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  for (int reopened = 0; reopened < 2; ++reopened) {
    SCOPED_TRACE(reopened);
    EXPECT_EQ(d->get_node_vector(n, 9), base_vector);
    EXPECT_EQ(d->get_node_prop(n, 9), base_prop);
    if (!reopened) d.reopen(o);
  }
}

TEST(SingleFileTxTest, RollbackWithoutRoomForItsRecordStillUndoes) {
  Db d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  while (d->current_tx().create_node(std::nullopt).ok()) {
  }
  EXPECT_LT(786432 - 1 - d->wal_used_bytes(), kBegin);  // no room for ROLLBACK either
  EXPECT_TRUE(d->rollback(d->current_tx()).ok());
  EXPECT_EQ(d->count_nodes(), 0u);
  EXPECT_EQ(d->wal_used_bytes(), 0u);
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().create_node("ok").ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  d.reopen();
  EXPECT_EQ(d->count_nodes(), 1u);
}

TEST(SingleFileTxTest, NamesFromGetOrCreateKeepTheirIdsAcrossReopen) {
  Db d;
  EXPECT_EQ(*d->get_or_create_label("L"), 1u);
  EXPECT_EQ(*d->get_or_create_label("L2"), 2u);
  EXPECT_EQ(*d->get_or_create_etype("KNOWS"), 1u);
  EXPECT_EQ(*d->get_or_create_propkey("age"), 1u);
  EXPECT_EQ(*d->get_or_create_propkey(""), 2u);  // the empty name is a name
  EXPECT_EQ(*d->get_or_create_label("L"), 1u);
  EXPECT_EQ(d->unlogged_name_count(), 5u);
  // Made outside any transaction, used by a later one, logged at its commit.
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const NodeId a = *d->current_tx().create_node("a");
  ASSERT_TRUE(d->current_tx().add_edge(a, *d->get_or_create_etype("KNOWS"), a).ok());
  const ETypeId likes = *d->get_or_create_etype("LIKES");  // made inside the transaction
  ASSERT_TRUE(d->current_tx().add_edge(a, likes, a).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  EXPECT_EQ(d->unlogged_name_count(), 0u);
  // A name made in a rolled-back transaction stays unlogged until the next commit.
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  EXPECT_EQ(*d->get_or_create_label("rolled"), 3u);
  ASSERT_TRUE(d->rollback(d->current_tx()).ok());
  EXPECT_EQ(d->get_label_id("rolled"), 3u);
  EXPECT_EQ(d->unlogged_name_count(), 1u);
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  // Logged names are in the delta's name maps live as they are after replay.
  auto delta_names = [&] {
    auto view = d->read();
    const DeltaState& delta = view.delta();
    return std::make_tuple(delta.new_labels(), delta.new_etypes(), delta.new_propkeys());
  };
  const auto live_names = delta_names();
  EXPECT_EQ(std::get<0>(live_names).size(), 3u);

  d.reopen();
  EXPECT_EQ(delta_names(), live_names);
  EXPECT_EQ(d->get_etype_name(1), "KNOWS");
  EXPECT_EQ(d->get_etype_name(likes), "LIKES");
  EXPECT_EQ(d->get_label_id("rolled"), 3u);
  EXPECT_EQ(d->get_propkey_id(""), 2u);
  // New names get new ids, never one of the old ones.
  EXPECT_EQ(*d->get_or_create_label("new"), 4u);
  EXPECT_EQ(*d->get_or_create_etype("OTHER"), 3u);
}

TEST(SingleFileTxTest, DefineLabelLogsOnceAndSurvivesARollback) {
  Db d;
  EXPECT_EQ(err_text(d->current_tx().define_label("L")), "No active transaction");
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const uint64_t before = d->wal_used_bytes();
  const LabelId l = *d->current_tx().define_label("L");
  const uint64_t one = d->wal_used_bytes();
  EXPECT_EQ(*d->current_tx().define_label("L"), l);
  EXPECT_EQ(d->wal_used_bytes(), one);  // no second record
  EXPECT_GT(one, before);
  const ETypeId t = *d->current_tx().define_etype("T");
  const PropKeyId p = *d->current_tx().define_propkey("P");
  EXPECT_EQ(d->read().delta().new_labels().count(l), 1u);
  ASSERT_TRUE(d->rollback(d->current_tx()).ok());
  EXPECT_EQ(d->get_label_id("L"), l);  // the dictionary keeps it
  EXPECT_EQ(d->read().delta().new_labels().count(l), 0u);
  // A name first made by get-or-create comes back from define_label without a record.
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const LabelId g = *d->get_or_create_label("G");
  const uint64_t used = d->wal_used_bytes();
  EXPECT_EQ(*d->current_tx().define_label("G"), g);
  EXPECT_EQ(d->wal_used_bytes(), used);
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  d.reopen();
  EXPECT_EQ(d->get_label_id("L"), l);
  EXPECT_EQ(d->get_etype_id("T"), t);
  EXPECT_EQ(d->get_propkey_id("P"), p);
  EXPECT_EQ(d->get_label_id("G"), g);
}

TEST(SingleFileTxTest, VectorsAreValidatedWhenWritten) {
  Db d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().set_node_vector(1, 5, {1, 2, 3, 4}).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    PropKeyId key;
    std::vector<float> v;
    const char* error;
  } cases[] = {
      {5, {1, 2, 3}, "Vector dimension mismatch: expected 4, got 3"},
      {5, {}, "Vector dimension mismatch: expected 4, got 0"},
      {6, {1, nan}, "Internal error: Invalid vector: Vector contains NaN"},
      {6, {inf, 1}, "Internal error: Invalid vector: Vector contains Infinity"},
      {6, {nan, inf}, "Internal error: Invalid vector: Vector contains NaN"},
      {6, {0, 0, 0}, "Internal error: Invalid vector: Vector is all zeros"},
      {6, {}, "Internal error: Invalid vector: Vector is all zeros"},
      {5, {0, 0, 0, 0}, "Internal error: Invalid vector: Vector is all zeros"},
  };
  const uint64_t used = d->wal_used_bytes();
  for (const Case& c : cases) {
    EXPECT_EQ(err_text(d->current_tx().set_node_vector(2, c.key, c.v)), c.error);
  }
  EXPECT_EQ(d->wal_used_bytes(), used);  // nothing logged
  EXPECT_TRUE(d->has_current().value());
  // A key without a store takes its dimension from its first pending vector.
  ASSERT_TRUE(d->current_tx().set_node_vector(2, 7, {1, 1}).ok());
  EXPECT_EQ(err_text(d->current_tx().set_node_vector(3, 7, {1, 1, 1})), "Vector dimension mismatch: expected 2, got 3");
  // Its own vector holds the key to its length too, until it is deleted.
  EXPECT_EQ(err_text(d->current_tx().set_node_vector(2, 7, {1, 1, 1})), "Vector dimension mismatch: expected 2, got 3");
  ASSERT_TRUE(d->current_tx().delete_node_vector(2, 7).ok());
  ASSERT_TRUE(d->current_tx().set_node_vector(2, 7, {1, 1, 1}).ok());
  ASSERT_TRUE(d->current_tx().set_node_vector(3, 7, {2, 2, 2}).ok());
  ASSERT_TRUE(d->current_tx().delete_node_vector(2, 7).ok());
  ASSERT_TRUE(d->current_tx().delete_node_vector(3, 7).ok());
  ASSERT_TRUE(d->current_tx().set_node_vector(4, 7, {1, 0}).ok());  // no pending vector left under the key
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  EXPECT_EQ(d->get_node_vector(4, 7)->size(), 2u);
  EXPECT_FALSE(d->has_node_vector(2, 7));
  // After a rollback the pending dimension comes back with the restored state.
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().set_node_vector(1, 8, {1, 2, 3}).ok());
  ASSERT_TRUE(d->rollback(d->current_tx()).ok());
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  EXPECT_TRUE(d->current_tx().set_node_vector(1, 8, {1, 2}).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
}

TEST(SingleFileTxTest, PendingVectorsReachTheStoresAtCommit) {
  Db d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().set_node_vector(1, 3, {3, 4}).ok());
  EXPECT_EQ(d->get_node_vector(1, 3), (std::vector<float>{3, 4}));  // as written, unnormalised
  ASSERT_TRUE(d->current_tx().set_node_vector(2, 3, {1, 0}).ok());
  ASSERT_TRUE(d->current_tx().delete_node_vector(2, 3).ok());
  EXPECT_FALSE(d->has_node_vector(2, 3));
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  EXPECT_EQ(d->get_node_vector(1, 3), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_FALSE(d->has_node_vector(2, 3));
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().delete_node_vector(1, 3).ok());
  EXPECT_EQ(d->get_node_vector(1, 3), std::nullopt);  // at once, though the store still has it
  ASSERT_TRUE(d->current_tx().delete_node(2).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  EXPECT_FALSE(d->has_node_vector(1, 3));
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().set_node_vector(5, 3, {0, 2}).ok());
  ASSERT_TRUE(d->commit(d->current_tx()).ok());
  d.reopen();
  EXPECT_EQ(d->get_node_vector(5, 3), (std::vector<float>{0, 1}));
  EXPECT_FALSE(d->has_node_vector(1, 3));
}

TEST(SingleFileTxTest, SyncModesDecideWhatAFCommitWrites) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal, SyncMode::Off}) {
    Db d(options(mode));
    const DbHeader before = read_header(d.path);
    ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(d->current_tx().create_node("n").ok());
    ASSERT_TRUE(d->commit(d->current_tx()).ok());
    EXPECT_EQ(d->header().change_counter, before.change_counter + 1);
    const DbHeader after = read_header(d.path);
    if (mode == SyncMode::Off) {
      EXPECT_EQ(after, before);  // nothing reaches the file until close
    } else {
      EXPECT_EQ(after.change_counter, before.change_counter + 1);
      EXPECT_EQ(after.wal_head, d->wal_used_bytes());
      EXPECT_EQ(after.max_node_id, 1u);
      EXPECT_EQ(after.next_tx_id, 2u);
      EXPECT_GT(after.last_commit_ms, 0u);
    }
    d.reopen(options(mode));
    EXPECT_EQ(d->count_nodes(), 1u);
  }
}

TEST(SingleFileTxTest, AFailedSyncOrWriteStopsTheHandle) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "sync" : "write");
    Db d;
    ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(d->current_tx().create_node("a").ok());
    ASSERT_TRUE(d->commit(d->current_tx()).ok());
    ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(d->current_tx().create_node("b").ok());
    (which == 0 ? FaultInjection::fail_sync_countdown : FaultInjection::fail_write_countdown) = 1;
    const std::string text = err_text(d->commit(d->current_tx()));
    FaultInjection::reset();
    EXPECT_TRUE(text.starts_with("IO error: ")) << text;
    const auto file = read_file(d.path);
    EXPECT_EQ(err_text(d->begin(TxMode::ReadWrite)), text);
    EXPECT_EQ(err_text(d->check_writable()), text);
    EXPECT_EQ(err_text(d->checkpoint()), text);
    EXPECT_EQ(err_text(d->close()), text);
    EXPECT_EQ(read_file(d.path), file);  // the header is never written again
    EXPECT_TRUE(d->node_exists(1));       // reads go on
    EXPECT_TRUE(d->begin(TxMode::ReadOnly).ok());
    ASSERT_TRUE(d->commit(d->current_tx()).ok());
    d.db.reset();
    d.db = open_ok(d.path);
    EXPECT_TRUE(d->get_node_by_key("a").has_value());
    EXPECT_TRUE(d->begin(TxMode::ReadWrite).ok());
  }
}

TEST(SingleFileTxTest, StatisticsComeFromCountsAndTheRing) {
  Db d;
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().create_node("a").ok());
  ASSERT_TRUE(d->current_tx().create_node("b").ok());
  ASSERT_TRUE(d->current_tx().add_edge(1, 1, 2).ok());
  ASSERT_TRUE(d->current_tx().delete_edge(2, 1, 1).ok());  // no such edge: nothing recorded
  ASSERT_TRUE(d->current_tx().delete_node(5).ok());
  const DbStats s = d->stats();
  EXPECT_EQ(s.snapshot_gen, 0);
  EXPECT_EQ(s.snapshot_nodes, 0);
  EXPECT_EQ(s.snapshot_edges, 0);
  EXPECT_EQ(s.snapshot_max_node_id, 0);
  EXPECT_EQ(s.delta_nodes_created, 2);
  EXPECT_EQ(s.delta_nodes_deleted, 1);
  EXPECT_EQ(s.delta_edges_added, 1);
  EXPECT_EQ(s.delta_edges_deleted, 0);
  EXPECT_EQ(s.wal_segment, 0);
  EXPECT_EQ(s.wal_bytes, static_cast<int64_t>(d->wal_used_bytes()));
  EXPECT_FALSE(s.recommend_compact);
  EXPECT_EQ(d->count_edges(), 1u);
}

TEST(SingleFileTxTest, AutomaticCheckpointFailureIsAWarningOnly) {
  SingleFileOpenOptions o = options();
  o.auto_checkpoint = true;
  o.checkpoint_threshold = 0.0;
  Db d(o);
  ASSERT_TRUE(d->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(d->current_tx().create_node("a").ok());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(d->commit(d->current_tx()).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Whether the checkpoint itself works or not, the commit succeeds and at most one line appears.
  if (!err.empty()) {
    EXPECT_TRUE(err.starts_with("Warning: Auto-checkpoint failed: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  EXPECT_FALSE(d->has_current().value());
}

}  // namespace
}  // namespace tovik
