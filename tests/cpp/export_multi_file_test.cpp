// Export and import over the multi-file engine.
#include "export_engine_tests.h"
#include "graph/db.h"

namespace tovik::testing {
namespace {

struct MultiFileEngine {
  using Db = MultiFileDb;
  static std::unique_ptr<Db> open(const TempDir& dir, const char* name, bool read_only,
                                  MultiFileOpenOptions o = {}) {
    o.read_only = read_only;
    auto r = MultiFileDb::open(dir.file(name), o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : nullptr;
  }
  // The writer is a transaction handle, committed at the end.
  template <class Fn>
  static void write(Db& db, Fn&& fn) {
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    fn(*tx);
    ASSERT_TRUE(db.commit(*tx).ok());
  }
  static void fold(Db& db) { ASSERT_TRUE(db.optimize().ok()); }
  static DbResult<ETypeId> define_etype(Db& db, std::string_view name) {
    auto tx = db.begin();
    EXPECT_TRUE(tx.ok());
    auto id = tx->define_etype(name);
    EXPECT_TRUE(db.commit(*tx).ok());
    return id;
  }
  // Without MVCC one read-write transaction at a time: a begin that succeeds means none was open.
  static bool has_open_transaction(Db& db) {
    auto tx = db.begin();
    if (!tx.ok()) return true;
    EXPECT_TRUE(db.rollback(*tx).ok());
    return false;
  }
  struct Held {
    Db& db;
    std::optional<MultiFileTx> tx;
    ~Held() {
      if (tx) {
        EXPECT_TRUE(db.rollback(*tx).ok());
      }
    }
  };
  static std::optional<MultiFileTx> begun(Db& db) {
    auto tx = db.begin();
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return std::nullopt;
    return std::optional<MultiFileTx>(std::move(*tx));
  }
  static Held hold_transaction(Db& db) { return Held{db, begun(db)}; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(MultiFile, ExportEngineTest, MultiFileEngine);

// Multi-file reads see committed state only: the export leaves out an open transaction, and a key
// repeated inside one import batch is created twice (the first is not committed yet), while a
// batch boundary between them makes the second find the first.
TEST(MultiFileExchange, CommittedStateOnly) {
  TempDir dir;
  auto db = MultiFileEngine::open(dir, "db", false);
  {
    auto held = MultiFileEngine::hold_transaction(*db);
    ASSERT_TRUE(held.tx->create_node(std::string_view("pending")).ok());
    EXPECT_TRUE(export_database(*db, ExportSwitches{}).nodes.empty());
  }
  std::ofstream(dir.file("doc.json")) << R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{}},
    "nodes":[{"id":1,"key":"k","props":{}},{"id":2,"key":"k","props":{}}],"edges":[],"stats":{"node_count":2,"edge_count":0}})";
  auto r = import_from_json(*db, dir.file("doc.json"), ImportSettings{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->node_count, 2);
  EXPECT_EQ(r->skipped, 0);

  auto db2 = MultiFileEngine::open(dir, "db2", false);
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
  auto db = MultiFileEngine::open(dir, "db", false, o);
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
