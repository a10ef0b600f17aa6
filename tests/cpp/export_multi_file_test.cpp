// Export and import over the multi-file engine.
#include "export_engine_tests.h"

namespace tovik::testing {
namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(MultiFile, ExportEngineTest, MultiFile);
INSTANTIATE_TYPED_TEST_SUITE_P(MultiFile, ImportChangeTest, MultiFile);
INSTANTIATE_TYPED_TEST_SUITE_P(MultiFileMvcc, ImportChangeTest, MultiFileMvcc);

// Multi-file reads see committed state only: the export leaves out an open transaction, and a key
// repeated inside one import batch is created twice (the first is not committed yet), while a
// batch boundary between them makes the second find the first.
TEST(MultiFileExchange, CommittedStateOnly) {
  TempDir dir;
  auto db = MultiFile::open(dir, "db", false);
  {
    auto held = MultiFile::hold_transaction(*db);
    ASSERT_TRUE(held.tx->create_node(std::string_view("pending")).ok());
    EXPECT_TRUE(export_database(*db, ExportSwitches{}).nodes.empty());
  }
  std::ofstream(dir.file("doc.json")) << R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{}},
    "nodes":[{"id":1,"key":"k","props":{}},{"id":2,"key":"k","props":{}}],"edges":[],"stats":{"node_count":2,"edge_count":0}})";
  auto r = import_from_json(*db, dir.file("doc.json"), ImportSettings{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->node_count, 2);
  EXPECT_EQ(r->skipped, 0);

  auto db2 = MultiFile::open(dir, "db2", false);
  ImportSettings one;
  one.batch_size = 1;
  r = import_from_json(*db2, dir.file("doc.json"), one);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->node_count, 1);
  EXPECT_EQ(r->skipped, 1);
}

// With MVCC the import's transactions run beside another open transaction.
TEST(MultiFileExchange, MvccImportBesideAnOpenTransaction) {
  TempDir dir;
  MultiFileOpenOptions o;
  o.mvcc = true;
  auto db = MultiFile::open(dir, "db", false, o);
  auto other = db->begin();
  ASSERT_TRUE(other.ok());
  std::ofstream(dir.file("doc.json")) << R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{}},
    "nodes":[{"id":1,"key":"k","props":{}}],"edges":[],"stats":{"node_count":1,"edge_count":0}})";
  auto r = import_from_json(*db, dir.file("doc.json"), ImportSettings{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(db->count_nodes(), 1u);
  ASSERT_TRUE(db->rollback(*other).ok());
}

}  // namespace
}  // namespace tovik::testing
