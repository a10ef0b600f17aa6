// The members every engine offers with one signature (engine/common/engine.h), on every layout:
// transaction handles, the current transaction, batch creation, counts by type, and what a
// directory answers where it has nothing to do.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/common/batch.h"
#include "engine/common/engine.h"
#include "engine_fixture.h"

namespace tovik::testing {
namespace {

template <class Config>
class EngineInterfaceTest : public ::testing::Test {
 protected:
  using Db = typename Config::Db;
  static constexpr bool kSingleFile = std::is_same_v<Db, SingleFileDb>;
  EngineUnderTest<Config> e;
  Db& db() { return *e.db; }
};

using Configs = ::testing::Types<SingleFile, MultiFile, MultiFileMvcc>;
TYPED_TEST_SUITE(EngineInterfaceTest, Configs, ConfigNames);

// The text of a refusal, with the slot's refusals named.
std::string text_of(const TxFailure& f) {
  if (const DbError* e = std::get_if<DbError>(&f)) return e->message();
  switch (std::get<SlotRefusal>(f)) {
    case SlotRefusal::NoTransaction:
      return "<slot: none>";
    case SlotRefusal::AlreadyActive:
      return "<slot: taken>";
    case SlotRefusal::Poisoned:
      return "<slot: poisoned>";
  }
  return "";
}

TYPED_TEST(EngineInterfaceTest, HandlesBeginWriteAndCommit) {
  auto& db = this->db();
  auto tx = db.begin(TxMode::ReadWrite);
  ASSERT_TRUE(tx.ok());
  EXPECT_FALSE(tx->read_only());
  EXPECT_FALSE(tx->finished());
  std::vector<std::pair<PropKeyId, PropValue>> props{{*db.get_or_create_propkey("p"), PropValue::integer(7)}};
  auto a = tx->create_node(std::string_view("a"), std::span(props));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(tx->add_edge(*a, *db.get_or_create_etype("t"), *a).ok());
  ASSERT_TRUE(db.commit(*tx).ok());
  EXPECT_TRUE(tx->finished());
  EXPECT_EQ(db.get_node_by_key("a"), a.value());
  EXPECT_EQ(db.get_node_prop(*a, *db.get_propkey_id("p")), PropValue::integer(7));

  auto ro = db.begin(TxMode::ReadOnly);
  ASSERT_TRUE(ro.ok());
  EXPECT_TRUE(ro->read_only());
  EXPECT_EQ(ro->create_node(std::nullopt).error().message(), "Database is read-only");
  ASSERT_TRUE(db.rollback(*ro).ok());
}

// A single-file handle names one transaction of the engine's slot: once that transaction has
// ended, the handle writes into no later one.
TEST(SingleFileTxHandleTest, AStaleHandleNeverWritesIntoALaterTransaction) {
  EngineUnderTest<SingleFile> e;
  auto first = e.db->begin(TxMode::ReadWrite);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(e.db->commit(*first).ok());
  auto second = e.db->begin(TxMode::ReadWrite);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->create_node(std::nullopt).error().message(), "No active transaction");
  std::vector<std::pair<PropKeyId, PropValue>> props{{1, PropValue::integer(7)}};
  auto with_props = first->create_node("k", std::span(props));
  ASSERT_FALSE(with_props.ok());
  EXPECT_EQ(with_props.error().error.message(), "No active transaction");
  EXPECT_FALSE(with_props.error().at_property);
  EXPECT_EQ(e.db->commit(*first).error().message(), "No active transaction");
  EXPECT_EQ(e.db->rollback(*first).error().message(), "No active transaction");
  EXPECT_TRUE(first->finished());
  EXPECT_FALSE(second->finished());
  EXPECT_EQ(e.db->count_nodes(), 0u);
  ASSERT_TRUE(second->create_node(std::nullopt).ok());
  ASSERT_TRUE(e.db->commit(*second).ok());
  EXPECT_EQ(e.db->count_nodes(), 1u);
}

// The current transaction: the single file answers with its own errors, a directory's slot with
// its refusals.
TYPED_TEST(EngineInterfaceTest, CurrentTransaction) {
  auto& db = this->db();
  const bool sf = TestFixture::kSingleFile;
  EXPECT_FALSE(*db.has_current());
  EXPECT_EQ(text_of(db.commit_current().error()), sf ? "No active transaction" : "<slot: none>");
  EXPECT_EQ(text_of(db.rollback_current().error()), sf ? "No active transaction" : "<slot: none>");
  auto none = db.with_current([](auto& tx) { return tx.create_node(std::nullopt); });
  EXPECT_EQ(text_of(none.error()), sf ? "No active transaction" : "<slot: none>");

  ASSERT_TRUE(db.begin_current(TxMode::ReadWrite).ok());
  EXPECT_TRUE(*db.has_current());
  EXPECT_EQ(text_of(db.begin_current(TxMode::ReadWrite).error()),
            sf ? "Transaction already in progress" : "<slot: taken>");
  auto id = db.with_current([](auto& tx) { return tx.create_node(std::string_view("k")); });
  ASSERT_TRUE(id.ok());
  // A failed write leaves the transaction open.
  auto refused = db.with_current([&](auto& tx) { return tx.set_node_vector(*id, 1, {}); });
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(*db.has_current());
  ASSERT_TRUE(db.commit_current().ok());
  EXPECT_FALSE(*db.has_current());
  EXPECT_EQ(db.get_node_by_key("k"), *id);
}

// One batch routine, each engine's rule: the single file's batch is a transaction of its own; a
// directory's joins the current one and commits nothing.
TYPED_TEST(EngineInterfaceTest, BatchCreationFollowsTheEngineRule) {
  auto& db = this->db();
  const PropKeyId p = *db.get_or_create_propkey("p");
  auto batch = [&] {
    std::vector<NewNode> nodes(2);
    nodes[0].key = "x";
    nodes[0].props.emplace_back(p, PropValue::integer(1));
    nodes[1].key = "y";
    return nodes;
  };
  if constexpr (TestFixture::kSingleFile) {
    auto nodes = batch();
    auto ids = batch_create_nodes(db, std::span(nodes));
    ASSERT_TRUE(ids.ok());
    EXPECT_FALSE(db.has_current().value());
    EXPECT_EQ(db.get_node_prop(ids->front(), p), PropValue::integer(1));
    // Inside a caller's transaction the batch cannot begin its own.
    auto open = db.begin(TxMode::ReadWrite);
    ASSERT_TRUE(open.ok());
    auto more = batch();
    auto refused = batch_create_nodes(db, std::span(more));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().stage, BatchStage::Begin);
    EXPECT_EQ(text_of(refused.error().error), "Transaction already in progress");
    ASSERT_TRUE(db.rollback(*open).ok());
  } else {
    auto nodes = batch();
    auto refused = batch_create_nodes(db, std::span(nodes));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().stage, BatchStage::Entry);
    EXPECT_EQ(text_of(refused.error().error), "<slot: none>");
    ASSERT_TRUE(db.begin_current(TxMode::ReadWrite).ok());
    auto again = batch();
    auto ids = batch_create_nodes(db, std::span(again));
    ASSERT_TRUE(ids.ok());
    EXPECT_FALSE(db.get_node_by_key("x"));  // pending in the current transaction
    ASSERT_TRUE(db.commit_current().ok());
    EXPECT_EQ(db.get_node_prop(ids->front(), p), PropValue::integer(1));
  }
  EXPECT_EQ(db.count_nodes(), 2u);
}

// A property an entry's node cannot take ends the batch as the same calls made one by one end:
// after the node and the properties before it, with the stage that names the property. The single
// file takes the whole batch back; a directory's transaction keeps what was written.
TYPED_TEST(EngineInterfaceTest, ABatchEndsAtARefusedPropertyWithItsNodeMade) {
  auto& db = this->db();
  const PropKeyId p = *db.get_or_create_propkey("p");
  const PropKeyId v = *db.get_or_create_propkey("v");
  std::vector<NewNode> nodes(3);
  nodes[0].key = "a";
  nodes[0].props.emplace_back(v, PropValue::vector({1.0f, 2.0f}));
  nodes[1].key = "b";
  nodes[1].props.emplace_back(p, PropValue::integer(1));
  nodes[1].props.emplace_back(v, PropValue::vector({1.0f, 2.0f, 3.0f}));
  nodes[1].props.emplace_back(p, PropValue::integer(2));
  nodes[2].key = "c";
  if constexpr (!TestFixture::kSingleFile) {
    ASSERT_TRUE(db.begin_current(TxMode::ReadWrite).ok());
  }
  auto refused = batch_create_nodes(db, std::span(nodes));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().stage, BatchStage::Property);
  EXPECT_EQ(text_of(refused.error().error), "Vector dimension mismatch: expected 2, got 3");
  if constexpr (TestFixture::kSingleFile) {
    EXPECT_FALSE(db.has_current().value());
    EXPECT_EQ(db.count_nodes(), 0u);
  } else {
    ASSERT_TRUE(db.commit_current().ok());
    EXPECT_EQ(db.count_nodes(), 2u);
    const std::optional<NodeId> b = db.get_node_by_key("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(db.get_node_prop(*b, p), PropValue::integer(1));
    EXPECT_EQ(db.get_node_prop(*b, v), std::nullopt);
    EXPECT_FALSE(db.get_node_by_key("c"));
  }
}

// count_edges(type) counts exactly what list_edges(type) lists, over a snapshot and a delta that
// deletes some of its edges.
TYPED_TEST(EngineInterfaceTest, CountByTypeIsTheListedCount) {
  auto& db = this->db();
  const ETypeId t = *db.get_or_create_etype("t");
  const ETypeId u = *db.get_or_create_etype("u");
  std::vector<NodeId> n;
  this->e.write([&](auto& w) {
    for (int i = 0; i < 4; ++i) n.push_back(make_node(w));
    ASSERT_TRUE(w.add_edge(n[0], t, n[1]).ok());
    ASSERT_TRUE(w.add_edge(n[1], t, n[2]).ok());
    ASSERT_TRUE(w.add_edge(n[2], u, n[3]).ok());
  });
  this->e.fold();
  this->e.write([&](auto& w) {
    ASSERT_TRUE(w.delete_edge(n[0], t, n[1]).ok());
    ASSERT_TRUE(w.add_edge(n[3], t, n[0]).ok());
    ASSERT_TRUE(w.delete_node(n[2]).ok());
  });
  for (ETypeId type : {t, u, ETypeId{99}}) {
    EXPECT_EQ(db.count_edges(type), db.list_edges(type).size()) << type;
  }
}

// What a directory answers where it has nothing to do, and the statistics and check both give.
TYPED_TEST(EngineInterfaceTest, NotOnThisLayoutAndReports) {
  auto& db = this->db();
  if constexpr (TestFixture::kSingleFile) {
    EXPECT_TRUE(db.checkpoint().ok());
    EXPECT_FALSE(db.should_checkpoint(0.9));
    EXPECT_FALSE(db.caches().is_enabled());
    EXPECT_FALSE(db.mvcc_stats());
  } else {
    static_assert(std::is_same_v<decltype(db.checkpoint()), NotOnThisLayout>);
    static_assert(std::is_same_v<decltype(db.background_checkpoint()), NotOnThisLayout>);
    static_assert(std::is_same_v<decltype(db.should_checkpoint(0.5)), NotOnThisLayout>);
    static_assert(std::is_same_v<decltype(db.vacuum(true, std::nullopt)), NotOnThisLayout>);
    static_assert(std::is_same_v<decltype(db.caches()), NotOnThisLayout>);
    EXPECT_EQ(db.check().warnings, std::vector<std::string>{"No snapshot to check"});
  }
  EXPECT_TRUE(db.opened_by_this_process());
  using Db = typename TestFixture::Db;
  auto options = Db::optimize_options(CompressionRequest{true, std::string("zstd"), 32, 1});
  ASSERT_TRUE(options.ok());
  EXPECT_TRUE(db.optimize(*options).ok());
  // An unknown type: the single file refuses it, a directory does not read the options.
  auto unknown = Db::optimize_options(CompressionRequest{true, std::string("lz9"), std::nullopt, std::nullopt});
  EXPECT_EQ(unknown.ok(), !TestFixture::kSingleFile);
  if (!unknown.ok()) {
    EXPECT_EQ(unknown.error(), "Unknown compression_type: lz9");
  }
  this->e.write([&](auto& w) { make_node(w); });
  const DbStats s = db.stats();
  EXPECT_EQ(s.current_nodes, 1);
  EXPECT_EQ(s.delta_nodes_created, 1);
  EXPECT_TRUE(db.check().valid);
}

}  // namespace
}  // namespace tovik::testing
