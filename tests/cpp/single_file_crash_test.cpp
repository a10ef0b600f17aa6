// Crash tests: a child process works on the database and exits with _exit, without closing it;
// the parent then reopens the file and checks what recovery brings back.
#include <sys/wait.h>

#include "single_file_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;

// Inside the child a failed check ends the process with a code naming its line.
#define CHILD_CHECK(cond)                      \
  do {                                         \
    if (!(cond)) _exit(100 + (__LINE__ % 100)); \
  } while (0)

template <class Fn>
void in_child(Fn&& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    _exit(0);  // no close, no destructors: what is not in the file is lost
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "child check failed near line " << WEXITSTATUS(status) - 100;
}

TEST(SingleFileCrashTest, CommittedWorkSurvivesUncommittedWorkDoesNot) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TempDir dir;
    const std::string path = dir.file();
    in_child([&] {
      auto r = SingleFileDb::open(path, options(mode));
      CHILD_CHECK(r.ok());
      SingleFileDb& db = **r;
      const ETypeId knows = *db.get_or_create_etype("KNOWS");
      const PropKeyId age = *db.get_or_create_propkey("age");
      CHILD_CHECK(db.begin(TxMode::ReadWrite).ok());
      const NodeId a = *db.current_tx().create_node("alice");
      const NodeId b = *db.current_tx().create_node("bob");
      CHILD_CHECK(db.current_tx().add_edge(a, knows, b).ok());
      CHILD_CHECK(db.current_tx().set_node_prop(a, age, PropValue::integer(1)).ok());
      CHILD_CHECK(db.current_tx().set_node_vector(a, 9, {1, 1}).ok());
      CHILD_CHECK(db.commit(db.current_tx()).ok());
      CHILD_CHECK(db.begin(TxMode::ReadWrite).ok());
      CHILD_CHECK(db.current_tx().set_node_prop(a, age, PropValue::integer(2)).ok());  // later commit wins
      CHILD_CHECK(db.current_tx().define_label("Person").ok());
      CHILD_CHECK(db.current_tx().add_node_label(a, *db.get_label_id("Person")).ok());
      CHILD_CHECK(db.commit(db.current_tx()).ok());
      CHILD_CHECK(db.begin(TxMode::ReadWrite).ok());
      CHILD_CHECK(db.current_tx().create_node("rolled").ok());
      CHILD_CHECK(db.rollback(db.current_tx()).ok());
      CHILD_CHECK(db.begin(TxMode::ReadWrite).ok());
      CHILD_CHECK(db.current_tx().create_node("open").ok());
      CHILD_CHECK(db.current_tx().delete_node(b).ok());
      // Exit with the last transaction open.
    });
    auto db = open_ok(path, options(mode));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->list_nodes(), (std::vector<NodeId>{1, 2}));
    EXPECT_EQ(db->get_node_by_key("rolled"), std::nullopt);
    EXPECT_EQ(db->get_node_by_key("open"), std::nullopt);
    EXPECT_EQ(db->get_etype_id("KNOWS"), 1u);
    EXPECT_EQ(db->get_propkey_id("age"), 1u);
    EXPECT_TRUE(db->edge_exists(1, 1, 2));
    EXPECT_EQ(db->get_node_prop(1, 1), PropValue::integer(2));
    EXPECT_EQ(db->get_node_labels(1), (std::vector<LabelId>{1}));
    EXPECT_EQ(db->get_label_name(1), "Person");
    EXPECT_TRUE(db->has_node_vector(1, 9));
    // Committed ids are never handed out again (ids the crash took with it referred to nothing).
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    EXPECT_GE(*db->current_tx().create_node(std::nullopt), 3u);
    EXPECT_EQ(*db->get_or_create_etype("OTHER"), 2u);
  }
}

TEST(SingleFileCrashTest, NamesMadeBeforeACommitKeepTheirIdsAfterACrash) {
  TempDir dir;
  const std::string path = dir.file();
  in_child([&] {
    auto r = SingleFileDb::open(path, options(SyncMode::Normal));
    CHILD_CHECK(r.ok());
    SingleFileDb& db = **r;
    // Names made outside transactions, in a rolled-back transaction and inside the last one.
    CHILD_CHECK(*db.get_or_create_label("A") == 1);
    CHILD_CHECK(db.begin(TxMode::ReadWrite).ok());
    CHILD_CHECK(*db.get_or_create_label("B") == 2);
    CHILD_CHECK(db.rollback(db.current_tx()).ok());
    CHILD_CHECK(db.begin(TxMode::ReadWrite).ok());
    const NodeId n = *db.current_tx().create_node(std::nullopt);
    CHILD_CHECK(db.current_tx().add_node_label(n, *db.get_or_create_label("C")).ok());
    CHILD_CHECK(db.commit(db.current_tx()).ok());
  });
  auto db = open_ok(path);
  EXPECT_EQ(db->get_label_name(1), "A");
  EXPECT_EQ(db->get_label_name(2), "B");
  EXPECT_EQ(db->get_label_name(3), "C");
  EXPECT_EQ(db->get_node_labels(1), (std::vector<LabelId>{3}));
  EXPECT_EQ(*db->get_or_create_label("D"), 4u);
}

TEST(SingleFileCrashTest, BytesOfAFailedTransactionNeverComeBack) {
  TempDir dir;
  const std::string path = dir.file();
  uint64_t failed_extent = 0;
  {
    // Find how far a transaction that fills the ring reaches, in a separate file.
    TempDir probe;
    auto db = open_ok(probe.file());
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(db->current_tx().create_node("first").ok());
    ASSERT_TRUE(db->commit(db->current_tx()).ok());
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    while (db->current_tx().create_node(std::nullopt).ok()) {
    }
    failed_extent = db->wal_used_bytes();
  }
  in_child([&] {
    auto r = SingleFileDb::open(path, options(SyncMode::Normal));
    CHILD_CHECK(r.ok());
    SingleFileDb& db = **r;
    CHILD_CHECK(db.begin(TxMode::ReadWrite).ok());
    CHILD_CHECK(db.current_tx().create_node("first").ok());
    CHILD_CHECK(db.commit(db.current_tx()).ok());
    CHILD_CHECK(db.begin(TxMode::ReadWrite).ok());
    while (db.current_tx().create_node(std::nullopt).ok()) {
    }
    CHILD_CHECK(db.wal_used_bytes() == failed_extent);
    *db.get_or_create_label("late");  // its define record cannot fit ahead of COMMIT
    CHILD_CHECK(!db.commit(db.current_tx()).ok());
    CHILD_CHECK(db.begin(TxMode::ReadWrite).ok());
    CHILD_CHECK(db.current_tx().create_node("third").ok());
    CHILD_CHECK(db.commit(db.current_tx()).ok());  // flushes the pages the failed transaction had filled
  });
  const DbHeader h = read_header(path);
  const auto file = read_file(path);
  const uint64_t area = h.wal_start_page * h.page_size;
  ASSERT_LT(h.wal_head, failed_extent);
  for (uint64_t i = h.wal_head; i < failed_extent; ++i) ASSERT_EQ(file[area + i], 0) << "WAL position " << i;
  // Even a header that claims the failed transaction's positions finds nothing there.
  DbHeader stretched = h;
  stretched.wal_head = failed_extent;
  write_header(path, stretched);
  auto db = open_ok(path);
  EXPECT_EQ(db->count_nodes(), 2u);
  EXPECT_TRUE(db->get_node_by_key("first").has_value());
  EXPECT_TRUE(db->get_node_by_key("third").has_value());
  EXPECT_EQ(db->get_label_id("late"), 1u);
}

}  // namespace
}  // namespace tovik
