// Random operation sequences applied live, then compared with what a rollback, a checkpoint, a
// reopen (replay) and a crash make of them: every reader must see the same database on every road.
//
// Two differences are by design and kept out of the sequences: writes naming a node that does not
// exist stay visible until a checkpoint drops them, and with two live nodes holding one key the
// snapshot key index, not creation order, decides which one a look-up finds after a checkpoint.
#include <sys/wait.h>

#include <random>
#include <regex>

#include "single_file_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;

constexpr PropKeyId kVecKey = 7;
const std::vector<std::string> kKeys = {"a", "b", "c", "d", "e", "f"};

std::string full_dump(const SingleFileDb& db, NodeId max_id) {
  std::ostringstream o;
  // A checkpoint stores vectors as vector-valued properties, which the property reads then list.
  o << std::regex_replace(dump(db, {kVecKey}), std::regex(" p7=\\[[^\\]]*\\]"), "");
  auto view = db.read();
  for (const std::string& k : kKeys) o << "key " << k << '=' << view.get_node_by_key(k).value_or(0) << '\n';
  for (NodeId s = 1; s <= max_id; ++s) {
    o << 'n' << s << " exists=" << view.node_exists(s) << " label1=" << view.node_has_label(s, 1)
      << " vec=" << view.has_node_vector(s, kVecKey) << " prop1=";
    if (auto p = view.get_node_prop(s, 1)) o << prop_text(*p);
    o << '\n';
    for (NodeId d = 1; d <= max_id; ++d) {
      for (ETypeId t = 1; t <= 2; ++t) {
        if (!view.edge_exists(s, t, d)) continue;
        o << "e " << s << ' ' << t << ' ' << d << " p1=";
        if (auto p = view.get_edge_prop(s, t, d, 1)) o << prop_text(*p);
        o << '\n';
      }
    }
  }
  return o.str();
}

struct Runner {
  std::mt19937 rng;
  NodeId max_id = 0;

  explicit Runner(uint32_t seed) : rng(seed) {}
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
  // Any id handed out so far (or the next one), live or not.
  NodeId any_node() { return 1 + pick(static_cast<uint32_t>(max_id + 1)); }
  NodeId live_node(const SingleFileDb& db) {
    for (int i = 0; i < 8; ++i) {
      const NodeId n = any_node();
      if (db.node_exists(n)) return n;
    }
    const auto nodes = db.list_nodes();
    return nodes.empty() ? 0 : nodes[pick(static_cast<uint32_t>(nodes.size()))];
  }

  // Deletions name any id; other writes name live nodes only.
  void step(SingleFileDb& db) {
    const uint32_t op = pick(14);
    const ETypeId t = 1 + pick(2);
    const uint32_t k = 1 + pick(2);
    if (op <= 1) {
      std::optional<std::string> key;
      if (pick(2)) key = kKeys[pick(static_cast<uint32_t>(kKeys.size()))];
      if (key && db.get_node_by_key(*key)) key.reset();
      auto id = db.create_node(key);
      ASSERT_TRUE(id.ok());
      max_id = std::max(max_id, *id);
      return;
    }
    Status s;
    switch (op) {
      case 2: s = db.delete_node(any_node()); break;
      case 3: s = db.delete_edge(any_node(), t, any_node()); break;
      case 4: s = db.delete_node_prop(any_node(), k); break;
      case 5: s = db.delete_edge_prop(any_node(), t, any_node(), k); break;
      case 6: s = db.remove_node_label(any_node(), k); break;
      case 7: s = db.delete_node_vector(any_node(), kVecKey); break;
      default: {
        const NodeId a = live_node(db);
        const NodeId b = live_node(db);
        if (a == 0) return;
        const int64_t v = pick(100);
        switch (op) {
          case 8:
          case 9: s = db.add_edge(a, t, b); break;
          case 10: s = db.set_node_prop(a, k, PropValue::integer(v)); break;
          case 11: s = db.set_edge_prop(a, t, b, k, PropValue::integer(v)); break;
          case 12: s = db.add_node_label(a, k); break;
          default: s = db.set_node_vector(a, kVecKey, {1.0f + static_cast<float>(v % 3), 2.0f}); break;
        }
      }
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
};

// Runs the seed's transactions on `path` and returns the live dump at the end.
std::string run_seed(uint32_t seed, const std::string& path, SyncMode mode, bool close) {
  Runner r(seed);
  auto db = open_ok(path, options(mode));
  if (!db) return "<open failed>";
  for (int tx = 0; tx < 8; ++tx) {
    const NodeId max_at_begin = r.max_id;
    const std::string at_begin = full_dump(*db, max_at_begin);
    EXPECT_TRUE(db->begin(false).ok());
    const int n = 1 + static_cast<int>(r.pick(12));
    for (int i = 0; i < n && !::testing::Test::HasFailure(); ++i) r.step(*db);
    if (r.pick(4) == 0) {
      EXPECT_TRUE(db->rollback().ok());
      EXPECT_EQ(at_begin, full_dump(*db, max_at_begin)) << "rollback";
    } else {
      EXPECT_TRUE(db->commit().ok());
    }
    const auto report = db->check();
    EXPECT_TRUE(report.valid) << report.errors.front();
    for (const std::string& w : report.warnings) EXPECT_EQ(w, "No nodes in database");
    if (r.pick(5) == 0) {
      const std::string before = full_dump(*db, r.max_id);
      EXPECT_TRUE(db->checkpoint().ok());
      EXPECT_EQ(before, full_dump(*db, r.max_id)) << "checkpoint";
    }
    if (::testing::Test::HasFailure()) return "<failed>";
  }
  std::string text = std::to_string(r.max_id) + '\n' + full_dump(*db, r.max_id);
  if (close) {
    EXPECT_TRUE(db->close().ok());
  }
  return text;
}

TEST(SingleFileDifferentialTest, ReopenCrashAndCheckpointReadLikeTheLiveDatabase) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    for (SyncMode mode : {SyncMode::Full, SyncMode::Off}) {
      TempDir dir;
      const std::string path = dir.file();
      const std::string live = run_seed(seed, path, mode, true);
      ASSERT_FALSE(::testing::Test::HasFailure());
      const NodeId max_id = std::stoull(live);
      auto text = [&](const SingleFileDb& db) { return std::to_string(max_id) + '\n' + full_dump(db, max_id); };
      {
        auto db = open_ok(path, options(mode));
        ASSERT_TRUE(db);
        ASSERT_EQ(live, text(*db)) << "reopen";
        ASSERT_TRUE(db->checkpoint().ok());
        ASSERT_EQ(live, text(*db)) << "reopen, checkpoint";
        ASSERT_TRUE(db->close().ok());
      }
      if (mode == SyncMode::Off) continue;
      // The same run in a child that exits without closing.
      const std::string crashed = dir.file("crash.tovik");
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        run_seed(seed, crashed, mode, false);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      auto db = open_ok(crashed, options(mode));
      ASSERT_TRUE(db);
      ASSERT_EQ(live, text(*db)) << "crash";
    }
  }
}

}  // namespace
}  // namespace tovik
