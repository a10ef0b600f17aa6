// Random operation sequences applied live, then compared with what a rollback, a fold (checkpoint
// or optimise), a reopen (replay) and a crash make of them, on every layout: every reader must see
// the same database on every road.
//
// Two differences are by design and kept out of the sequences: writes naming a node that does not
// exist stay visible until a fold drops them, and with two live nodes holding one key the
// snapshot key index, not creation order, decides which one a look-up finds after a fold.
#include <sys/wait.h>

#include <random>
#include <regex>
#include <set>

#include "engine_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;

constexpr PropKeyId kVecKey = 7;
const std::vector<std::string> kKeys = {"a", "b", "c", "d", "e", "f"};

template <class Db>
std::string full_dump(const Db& db, NodeId max_id) {
  std::ostringstream o;
  // A directory lists a node's snapshot edges before its delta's, so a fold reorders its lists;
  // the single file's lists are sorted on every road.
  constexpr bool kUnsortedLists = !std::is_same_v<Db, SingleFileDb>;
  // A fold stores vectors as vector-valued properties, which the property reads then list.
  o << std::regex_replace(dump(db, {kVecKey}, kUnsortedLists), std::regex(" p7=\\[[^\\]]*\\]"), "");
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

// One way of opening a configuration's database: its options, and whether a commit is on disk
// when it returns (what a crash keeps).
template <class Options>
struct Variant {
  const char* name;
  Options options;
  bool durable;
};

template <class Config>
std::vector<Variant<typename Config::Options>> variants() {
  if constexpr (std::is_same_v<typename Config::Db, SingleFileDb>) {
    return {{"sync full", options(SyncMode::Full), true}, {"sync off", options(SyncMode::Off), false}};
  } else {
    // A directory syncs every commit.
    return {{"default", Config::options(), true}};
  }
}

template <class Config>
struct Runner {
  using Db = typename Config::Db;
  std::mt19937 rng;
  NodeId max_id = 0;
  // For a layout whose reads do not see the open transaction: the keys it gave to the nodes it
  // created, and the nodes it deleted (so no write names them).
  std::set<std::string> keys_in_tx;
  std::set<NodeId> deleted_in_tx;

  explicit Runner(uint32_t seed) : rng(seed) {}
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
  // Any id handed out so far (or the next one), live or not.
  NodeId any_node() { return 1 + pick(static_cast<uint32_t>(max_id + 1)); }
  bool live(const Db& db, NodeId n) { return db.node_exists(n) && !deleted_in_tx.count(n); }
  NodeId live_node(const Db& db) {
    for (int i = 0; i < 8; ++i) {
      const NodeId n = any_node();
      if (live(db, n)) return n;
    }
    std::vector<NodeId> nodes = db.list_nodes();
    std::erase_if(nodes, [&](NodeId n) { return deleted_in_tx.count(n) != 0; });
    return nodes.empty() ? 0 : nodes[pick(static_cast<uint32_t>(nodes.size()))];
  }

  // Deletions name any id; other writes name nodes the reads find live.
  template <class W>
  void step(const Db& db, W& w) {
    const uint32_t op = pick(14);
    const ETypeId t = 1 + pick(2);
    const uint32_t k = 1 + pick(2);
    if (op <= 1) {
      std::optional<std::string> key;
      if (pick(2)) key = kKeys[pick(static_cast<uint32_t>(kKeys.size()))];
      if (key && (db.get_node_by_key(*key) || keys_in_tx.count(*key))) key.reset();
      if (key && !Config::kReadsOwnWrites) keys_in_tx.insert(*key);
      auto id = w.create_node(key);
      ASSERT_TRUE(id.ok());
      max_id = std::max(max_id, *id);
      return;
    }
    Status s;
    switch (op) {
      case 2: {
        const NodeId n = any_node();
        if (!Config::kReadsOwnWrites) deleted_in_tx.insert(n);
        s = w.delete_node(n);
        break;
      }
      case 3: {
        // Half the time an edge the reads find, so that deletions meet edges of every origin.
        const std::vector<EdgeTriple> edges = pick(2) ? db.list_edges() : std::vector<EdgeTriple>();
        EdgeTriple e{};
        if (!edges.empty()) {
          e = edges[pick(static_cast<uint32_t>(edges.size()))];
        } else {
          e.src = any_node();
          e.etype = t;
          e.dst = any_node();
        }
        s = w.delete_edge(e.src, e.etype, e.dst);
        break;
      }
      case 4: s = w.delete_node_prop(any_node(), k); break;
      case 5: s = w.delete_edge_prop(any_node(), t, any_node(), k); break;
      case 6: s = w.remove_node_label(any_node(), k); break;
      case 7: s = w.delete_node_vector(any_node(), kVecKey); break;
      default: {
        const NodeId a = live_node(db);
        const NodeId b = live_node(db);
        if (a == 0) return;
        const int64_t v = pick(100);
        switch (op) {
          case 8:
          case 9: s = w.add_edge(a, t, b); break;
          case 10: s = w.set_node_prop(a, k, PropValue::integer(v)); break;
          case 11: s = w.set_edge_prop(a, t, b, k, PropValue::integer(v)); break;
          case 12: s = w.add_node_label(a, k); break;
          default: s = w.set_node_vector(a, kVecKey, {1.0f + static_cast<float>(v % 3), 2.0f}); break;
        }
      }
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
};

template <class Config>
class EngineDifferentialTest : public ::testing::Test {
 protected:
  using Db = typename Config::Db;
  using Options = typename Config::Options;

  static std::unique_ptr<Db> open(const TempDir& dir, const char* name, const Options& o) {
    return Config::open(dir, name, false, o);
  }

  // Runs the seed's transactions on the database `name` and returns the live dump at the end.
  static std::string run_seed(uint32_t seed, const TempDir& dir, const char* name, const Options& o, bool close) {
    Runner<Config> r(seed);
    auto db = open(dir, name, o);
    if (!db) return "<open failed>";
    for (int round = 0; round < 8; ++round) {
      const NodeId max_at_begin = r.max_id;
      const std::string at_begin = full_dump(*db, max_at_begin);
      auto tx = Config::begin(*db);
      if (!tx) return "<begin failed>";
      r.keys_in_tx.clear();
      r.deleted_in_tx.clear();
      const int n = 1 + static_cast<int>(r.pick(12));
      for (int i = 0; i < n && !::testing::Test::HasFailure(); ++i) r.step(*db, tx->writer());
      if (r.pick(4) == 0) {
        EXPECT_TRUE(tx->rollback().ok());
        EXPECT_EQ(at_begin, full_dump(*db, max_at_begin)) << "rollback";
      } else {
        EXPECT_TRUE(tx->commit().ok());
      }
      if constexpr (requires { db->check(); }) {
        const auto report = db->check();
        EXPECT_TRUE(report.valid) << report.errors.front();
        // The single file checks its reads, the directory its snapshot file (none before a fold).
        const char* empty = std::is_same_v<Db, SingleFileDb> ? "No nodes in database" : "No snapshot to check";
        for (const std::string& w : report.warnings) EXPECT_EQ(w, empty);
      }
      if (r.pick(5) == 0) {
        const std::string before = full_dump(*db, r.max_id);
        Config::fold(*db);
        EXPECT_EQ(before, full_dump(*db, r.max_id)) << "fold";
      }
      if (::testing::Test::HasFailure()) return "<failed>";
    }
    std::string text = std::to_string(r.max_id) + '\n' + full_dump(*db, r.max_id);
    if (close) {
      EXPECT_TRUE(db->close().ok());
    }
    return text;
  }
};

using Configs = ::testing::Types<SingleFile, MultiFile, MultiFileMvcc>;
TYPED_TEST_SUITE(EngineDifferentialTest, Configs, ConfigNames);

TYPED_TEST(EngineDifferentialTest, ReopenCrashAndFoldReadLikeTheLiveDatabase) {
  using Db = typename TypeParam::Db;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    for (const auto& variant : variants<TypeParam>()) {
      SCOPED_TRACE(variant.name);
      TempDir dir;
      const std::string live = TestFixture::run_seed(seed, dir, "db", variant.options, true);
      ASSERT_FALSE(::testing::Test::HasFailure());
      const NodeId max_id = std::stoull(live);
      auto text = [&](const Db& db) { return std::to_string(max_id) + '\n' + full_dump(db, max_id); };
      {
        auto db = TestFixture::open(dir, "db", variant.options);
        ASSERT_TRUE(db);
        ASSERT_EQ(live, text(*db)) << "reopen";
        TypeParam::fold(*db);
        ASSERT_EQ(live, text(*db)) << "reopen, fold";
        ASSERT_TRUE(db->close().ok());
      }
      if (!variant.durable) continue;
      // The same run in a child that exits without closing.
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        TestFixture::run_seed(seed, dir, "crash", variant.options, false);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      auto db = TestFixture::open(dir, "crash", variant.options);
      ASSERT_TRUE(db);
      ASSERT_EQ(live, text(*db)) << "crash";
    }
  }
}

// One transaction deletes an edge and a node at one of its ends, in either order: the node takes
// the edge along, and nothing is left that would count against the edges a reopen finds.
TYPED_TEST(EngineDifferentialTest, AnEdgeAndANodeAtItsEndDeletedInOneTransaction) {
  using Db = typename TypeParam::Db;
  // c -1-> e in the snapshot; a -1-> b and c -1-> b in the delta.
  enum Node { kA, kB, kC, kE };
  const struct {
    const char* name;
    Node src, dst, deleted;
    bool node_first;
  } cases[] = {
      {"created source", kA, kB, kA, false},
      {"created source, node first", kA, kB, kA, true},
      {"created destination", kA, kB, kB, false},
      {"snapshot source, edge in the delta", kC, kB, kC, false},
      {"snapshot destination, edge in the delta", kC, kB, kB, false},
      {"snapshot source, snapshot edge", kC, kE, kC, false},
      {"snapshot destination, snapshot edge, node first", kC, kE, kE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = TypeParam::open(dir, "db", false);
    ASSERT_TRUE(db);
    NodeId ids[4] = {};
    TypeParam::write(*db, [&](auto& w) {
      ids[kC] = make_node(w);
      ids[kE] = make_node(w);
      ASSERT_TRUE(w.add_edge(ids[kC], 1, ids[kE]).ok());
    });
    TypeParam::fold(*db);
    TypeParam::write(*db, [&](auto& w) {
      ids[kA] = make_node(w);
      ids[kB] = make_node(w);
      ASSERT_TRUE(w.add_edge(ids[kA], 1, ids[kB]).ok());
      ASSERT_TRUE(w.add_edge(ids[kC], 1, ids[kB]).ok());
    });
    TypeParam::write(*db, [&](auto& w) {
      if (c.node_first) {
        ASSERT_TRUE(w.delete_node(ids[c.deleted]).ok());
      }
      ASSERT_TRUE(w.delete_edge(ids[c.src], 1, ids[c.dst]).ok());
      if (!c.node_first) {
        ASSERT_TRUE(w.delete_node(ids[c.deleted]).ok());
      }
    });
    auto text = [&](const Db& db) {
      const auto stats = db.stats();
      return dump(db, {}, true) + "listed=" + std::to_string(db.list_edges().size()) +
             " delta_edges_added=" + std::to_string(stats.delta_edges_added) +
             " delta_edges_deleted=" + std::to_string(stats.delta_edges_deleted);
    };
    const std::string live = text(*db);
    EXPECT_EQ(db->count_edges(), db->list_edges().size()) << live;
    ASSERT_TRUE(db->close().ok());
    db.reset();
    db = TypeParam::open(dir, "db", false);
    ASSERT_TRUE(db);
    EXPECT_EQ(live, text(*db)) << "reopen";
    TypeParam::fold(*db);
    EXPECT_EQ(db->count_edges(), db->list_edges().size());
  }
}

}  // namespace
}  // namespace tovik
