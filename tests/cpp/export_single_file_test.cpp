// Export and import over the single-file engine.
#include "export_engine_tests.h"

namespace tovik::testing {
namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(SingleFile, ExportEngineTest, SingleFile);
INSTANTIATE_TYPED_TEST_SUITE_P(SingleFile, ImportChangeTest, SingleFile);

// Single-file reads see the open transaction: the export includes its writes, and a key created
// earlier in the same import batch is found, so a repeated key in one document is skipped.
TEST(SingleFileExchange, OpenTransactionAndRepeatedKeys) {
  TempDir dir;
  auto db = SingleFile::open(dir, "db", false);
  ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(db->current_tx().create_node(std::string_view("pending")).ok());
  EXPECT_EQ(export_database(*db, ExportSwitches{}).nodes.size(), 1u);
  ASSERT_TRUE(db->rollback(db->current_tx()).ok());

  std::ofstream(dir.file("doc.json")) << R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{}},
    "nodes":[{"id":1,"key":"k","props":{}},{"id":2,"key":"k","props":{}}],
    "edges":[{"src":2,"dst":1,"etype":3,"props":{}}],"stats":{"node_count":2,"edge_count":1}})";
  auto r = import_from_json(*db, dir.file("doc.json"), ImportSettings{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->node_count, 1);
  EXPECT_EQ(r->skipped, 1);
  const NodeId k = *db->get_node_by_key("k");
  EXPECT_TRUE(db->edge_exists(k, 3, k));
}

// A write that fails mid-import (the WAL ring fills up; the import never checkpoints) rolls back
// the open batch, keeps the batches committed before it, and leaves no transaction open.
TEST(SingleFileExchange, FullWalUndoesTheOpenBatchOnly) {
  TempDir dir;
  std::string text = R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{}},"nodes":[)";
  const int kNodes = 3000;
  for (int i = 0; i < kNodes; ++i) {
    if (i) text += ",";
    text += "{\"id\":" + std::to_string(i) + ",\"key\":\"node-with-a-fairly-long-key-" + std::to_string(i) +
            "\",\"props\":{}}";
  }
  text += R"(],"edges":[],"stats":{"node_count":0,"edge_count":0}})";
  std::ofstream(dir.file("doc.json")) << text;

  SingleFileOpenOptions o = options(SyncMode::Off);
  o.wal_size = 64 * 1024;
  auto db = SingleFile::open(dir, "db", false, o);
  ImportSettings settings;
  settings.batch_size = 100;
  auto r = import_from_json(*db, dir.file("doc.json"), settings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "WAL buffer full: checkpoint required before continuing writes");
  EXPECT_FALSE(db->has_current().value());
  const uint64_t kept = db->count_nodes();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, static_cast<uint64_t>(kNodes));
  EXPECT_EQ(kept % 100, 0u);  // whole batches only
  // After a checkpoint a second import goes on where the first stopped: the committed nodes are
  // found by key and skipped.
  ASSERT_TRUE(db->checkpoint().ok());
  settings.batch_size = 10000;
  o.wal_size = 4 * 1024 * 1024;
  db.reset();
  db = SingleFile::open(dir, "big", false, o);
  ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
  for (uint64_t i = 0; i < kept; ++i) {
    ASSERT_TRUE(db->current_tx().create_node(std::string("node-with-a-fairly-long-key-") + std::to_string(i)).ok());
  }
  ASSERT_TRUE(db->commit(db->current_tx()).ok());
  r = import_from_json(*db, dir.file("doc.json"), settings);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(static_cast<uint64_t>(r->skipped), kept);
  EXPECT_EQ(db->count_nodes(), static_cast<uint64_t>(kNodes));
}

}  // namespace
}  // namespace tovik::testing
