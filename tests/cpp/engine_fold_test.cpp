// Folding snapshot, delta and vector stores into a new snapshot (the single file's checkpoint, a
// directory's optimise) through the one collector: the same operations give every layout the same
// collected graph and the same snapshot bytes, pinned by a hash; and on every layout a fold keeps
// what the reads show (nodes, edges, properties, labels, keys, names, vectors), across a reopen.
#include <gtest/gtest.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "checkpoint_fixture.h"
#include "engine/common/fold.h"
#include "engine/multi_file/file_names.h"
#include "proc_status.h"
#include "snapshot_test_util.h"
#include "storage/snapshot/format.h"
#include "storage/snapshot/reader.h"
#include "util/binary.h"
#include "util/platform.h"

namespace tovik {
namespace {

using namespace tovik::testing;

// Many created nodes, two of them deleted again (once in the same transaction, once in the next:
// either way a created-node map moves its last entry into the hole), and added edges from many
// sources, each with a string of its own, some to a deleted node and one to an id that is no node:
// the orders in which the delta holds all of them are not id orders.
template <class Config>
void extend(typename Config::Db& db) {
  std::vector<NodeId> made;
  Config::write(db, [&](auto& w) {
    const PropKeyId note = *db.get_or_create_propkey("note");
    const ETypeId likes = *db.get_or_create_etype("LIKES");
    const LabelId fresh = *db.get_or_create_label("Fresh");
    for (int i = 0; i < 40; ++i) {
      made.push_back(make_node(w, i % 3 == 0 ? std::nullopt : std::optional<std::string>("n" + std::to_string(i))));
      ok(w.set_node_prop(made.back(), note, PropValue::string("created " + std::to_string(i))));
      if (i % 4 == 0) ok(w.add_node_label(made.back(), fresh));
    }
    ok(w.set_node_vector(made[1], kVecKey, {4.0f, 3.0f, 2.0f, 1.0f}));
    ok(w.delete_node(made[5]));
    for (size_t i = 0; i < made.size(); ++i) {
      if (i == 5) continue;
      const NodeId old = 1 + i % 10;  // node 3 is deleted
      ok(w.add_edge(made[i], likes, old));
      ok(w.set_edge_prop(made[i], likes, old, note, PropValue::string("out " + std::to_string(i))));
      ok(w.add_edge(old, likes, made[i]));
      ok(w.set_edge_prop(old, likes, made[i], note, PropValue::string("in " + std::to_string(i))));
    }
    ok(w.add_edge(made[0], likes, 999999));
  });
  Config::write(db, [&](auto& w) { ok(w.delete_node(made[7])); });
}

// Two collected graphs are the same graph, entry by entry and in the same order.
void expect_same_graph(const CollectedGraph& a, const CollectedGraph& b, const std::string& what) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size()) << what;
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const CollectedGraph::Node &x = a.nodes[i], &y = b.nodes[i];
    EXPECT_TRUE(x.id == y.id && a.key(x) == b.key(y) && std::ranges::equal(a.labels_of(x), b.labels_of(y)) &&
                std::ranges::equal(a.props_of(x), b.props_of(y)))
        << what << ": node " << i << " is " << x.id << " / " << y.id;
  }
  ASSERT_EQ(a.edges.size(), b.edges.size()) << what;
  for (size_t i = 0; i < a.edges.size(); ++i) {
    const CollectedGraph::Edge &x = a.edges[i], &y = b.edges[i];
    EXPECT_TRUE(x.src == y.src && x.etype == y.etype && x.dst == y.dst && std::ranges::equal(a.props_of(x), b.props_of(y)))
        << what << ": edge " << i << " is " << x.src << "->" << x.dst << " / " << y.src << "->" << y.dst;
  }
  EXPECT_EQ(a.label_names, b.label_names) << what;
  EXPECT_EQ(a.etype_names, b.etype_names) << what;
  EXPECT_EQ(a.propkey_names, b.propkey_names) << what;
}

// A snapshot's bytes with its creation time (and, unless kept, its generation) zeroed and the
// trailing checksum (4 bytes) left out; parsing them first checks that checksum.
std::vector<uint8_t> normalised(std::vector<uint8_t> bytes, bool keep_generation) {
  const SnapshotData::Ptr parsed = parse_ok(bytes);
  if (!parsed) return {};
  SnapshotHeader h = parsed->header();
  h.created_ns = 0;
  if (!keep_generation) h.generation = 0;
  encode_snapshot_header(h, bytes.data());
  bytes.resize(bytes.size() - 4);
  return bytes;
}

uint64_t content_hash(std::vector<uint8_t> bytes) {
  const std::vector<uint8_t> body = normalised(std::move(bytes), true);
  return xxh64(Bytes(body.data(), body.size()));
}

// The snapshot the last fold wrote, without the fields that differ between layouts by design
// (generation, creation time): a directory's snapshot file, or the bytes of the single file from
// the snapshot's first page, as long as the directory's file (`length`; the rest of the single
// file's last page must be zeros).
std::vector<uint8_t> written_snapshot(const MultiFileDb& db) {
  const std::string path =
      join_path(join_path(db.path(), kSnapshotsDirName), snapshot_filename(db.manifest().active_snapshot_gen));
  return normalised(read_file(path), false);
}

std::vector<uint8_t> written_snapshot(const SingleFileDb& db, uint64_t length) {
  const DbHeader h = db.header();
  const uint64_t begin = h.snapshot_start_page * h.page_size;
  const uint64_t end = begin + h.snapshot_page_count * h.page_size;
  const std::vector<uint8_t> file = read_file(db.path());
  EXPECT_GE(end - begin, length);
  EXPECT_GE(file.size(), end);
  if (end - begin < length || file.size() < end) return {};
  EXPECT_TRUE(std::all_of(file.begin() + begin + length, file.begin() + end, [](uint8_t b) { return b == 0; }));
  return normalised(std::vector<uint8_t>(file.begin() + begin, file.begin() + begin + length), false);
}

// The same operations on each layout, folded at three points: the delta alone (no snapshot yet),
// a delta of every kind of change over a snapshot, and nothing changed since the last fold.
TEST(FoldAcrossLayoutsTest, EveryLayoutWritesTheSameSnapshotForTheSameOperations) {
  TempDir dir;
  auto single = SingleFile::open(dir, "single", false);
  auto plain = MultiFile::open(dir, "plain", false);
  auto mvcc = MultiFileMvcc::open(dir, "mvcc", false);
  ASSERT_TRUE(single && plain && mvcc);

  auto fold_and_compare = [&](const std::string& stage) {
    const CollectedGraph graph = single->collect_checkpoint_data();
    expect_same_graph(plain->collect_optimize_data(), graph, stage + ", directory");
    expect_same_graph(mvcc->collect_optimize_data(), graph, stage + ", directory with MVCC");
    SingleFile::fold(*single);
    MultiFile::fold(*plain);
    MultiFileMvcc::fold(*mvcc);
    const std::vector<uint8_t> from_plain = written_snapshot(*plain);
    const std::vector<uint8_t> from_mvcc = written_snapshot(*mvcc);
    const std::vector<uint8_t> from_single = written_snapshot(*single, from_plain.size() + 4);
    EXPECT_FALSE(from_plain.empty());
    EXPECT_TRUE(from_single == from_plain) << stage << ": " << from_single.size() << " / " << from_plain.size();
    EXPECT_TRUE(from_mvcc == from_plain) << stage;
  };

  populate<SingleFile>(*single, 12);
  populate<MultiFile>(*plain, 12);
  populate<MultiFileMvcc>(*mvcc, 12);
  fold_and_compare("delta only");

  mutate<SingleFile>(*single);
  mutate<MultiFile>(*plain);
  mutate<MultiFileMvcc>(*mvcc);
  extend<SingleFile>(*single);
  extend<MultiFile>(*plain);
  extend<MultiFileMvcc>(*mvcc);
  fold_and_compare("snapshot and delta");
  // (Before the fold the layouts list an edge to a deleted node differently; a fold drops it.)
  EXPECT_EQ(full_dump(*plain), full_dump(*single));
  EXPECT_EQ(full_dump(*mvcc), full_dump(*single));

  fold_and_compare("nothing changed");
}

template <class Config>
class EngineFoldTest : public ::testing::Test {
 protected:
  using Db = typename Config::Db;

  // A database whose snapshot is built from `input` (hand-made, so it can hold what no fold
  // writes), with an empty delta.
  // With `patch`, the written bytes are changed by it (and their checksum sealed again) first.
  std::unique_ptr<Db> open_with_snapshot(SnapshotBuildInput input,
                                         const std::function<void(std::vector<uint8_t>&)>& patch = nullptr) {
    std::string path;
    if constexpr (std::is_same_v<Config, SingleFile>) {
      ok(Config::open(dir, "db", false)->close());
      path = dir.file("db.tovik");
    } else {
      auto db = Config::open(dir, "db", false);
      Config::fold(*db);
      input.generation = db->manifest().active_snapshot_gen;
      path = join_path(join_path(db->path(), kSnapshotsDirName), snapshot_filename(input.generation));
      ok(db->close());
    }
    auto bytes = build_snapshot_to_memory(input);
    ok(bytes);
    if (patch) {
      patch(*bytes);
      testing::reseal(*bytes);
    }
    if constexpr (std::is_same_v<Config, SingleFile>) {
      embed_snapshot_bytes(path, *bytes);
    } else {
      write_file(path, *bytes);
    }
    return reopen();
  }
  std::unique_ptr<Db> reopen() { return Config::open(dir, "db", false); }
  // Folds `db`, then closes and reopens it: every read answers as `before` after each step.
  void expect_fold_and_reopen_keep(std::unique_ptr<Db>& db, const std::string& before) {
    Config::fold(*db);
    EXPECT_EQ(dump(*db), before);
    ok(db->close());
    db.reset();
    db = reopen();
    EXPECT_EQ(dump(*db), before);
  }

  static constexpr bool kSingleFile = std::is_same_v<Config, SingleFile>;

  // fn(writer) inside a transaction that is rolled back.
  template <class Fn>
  static void roll_back(Db& db, Fn&& fn) {
    auto tx = db.begin(TxMode::ReadWrite);
    ASSERT_TRUE(tx.ok());
    fn(*tx);
    ok(db.rollback(*tx));
  }

  // The graph a fold would write now.
  static CollectedGraph collect(const Db& db) {
    if constexpr (kSingleFile) {
      return db.collect_checkpoint_data();
    } else {
      return db.collect_optimize_data();
    }
  }

  TempDir dir;
};

using Configs = ::testing::Types<SingleFile, MultiFile, MultiFileMvcc>;
TYPED_TEST_SUITE(EngineFoldTest, Configs, ConfigNames);

// A fold tells the system it no longer needs the old snapshot's pages once it has collected them.
// That advice failing changes nothing, and reads that touch the released pages again (the fold's
// own checks, every read after it) answer as before, also after a reopen.
TYPED_TEST(EngineFoldTest, ReleasingTheOldSnapshotsPagesChangesNoRead) {
  auto db = TypeParam::open(this->dir, "db", false);
  ASSERT_TRUE(db);
  populate<TypeParam>(*db, 12);
  TypeParam::fold(*db);
  mutate<TypeParam>(*db);
  const std::string before = dump(*db);
  FaultInjection::fail_release_countdown = 1;
  TypeParam::fold(*db);
  EXPECT_EQ(FaultInjection::fail_release_countdown.load(), 0);  // the fold asked
  FaultInjection::reset();
  EXPECT_EQ(dump(*db), before);
  const PropKeyId again = *db->get_or_create_propkey("again");
  TypeParam::write(*db, [&](auto& w) { ok(w.set_node_prop(2, again, PropValue::string("after a release"))); });
  const std::string changed = dump(*db);
  this->expect_fold_and_reopen_keep(db, changed);
}

// The collection reads the old snapshot front to back and lets go of what lies behind it while it
// reads, not only once it is done: the platform seam sees pages released during the pass (whole
// windows of nodes apart), and the graph it collected is still the whole graph.
TYPED_TEST(EngineFoldTest, TheCollectionLetsGoOfTheOldSnapshotAsItReads) {
  constexpr NodeId kNodes = 140000;
  SnapshotBuildInput in;
  in.nodes.reserve(kNodes);
  for (NodeId id = 1; id <= kNodes; ++id) {
    in.nodes.push_back(snap_node(id, "key " + std::to_string(id), {{1, PropValue::integer(static_cast<int64_t>(id))}}));
    in.edges.push_back(snap_edge(id, 1, 1 + id * 7919 % kNodes));
  }
  in.etype_names = {{1, "E"}};
  in.propkey_names = {{1, "p"}};
  auto db = this->open_with_snapshot(std::move(in));
  ASSERT_TRUE(db);
  // A countdown far out of reach counts the releases without failing any.
  constexpr int64_t kFar = int64_t{1} << 40;
  FaultInjection::fail_release_countdown = kFar;
  const CollectedGraph g = this->collect(*db);
  const int64_t releases = kFar - FaultInjection::fail_release_countdown.load();
  FaultInjection::reset();
  EXPECT_GE(releases, 2);
  ASSERT_EQ(g.nodes.size(), kNodes);
  EXPECT_EQ(g.edges.size(), kNodes);
  EXPECT_EQ(g.key(g.nodes.back()), "key 140000");
  EXPECT_EQ(g.edges.back().dst, 1 + kNodes * 7919 % kNodes);
}

// A fold frees much more than it keeps: the collected graph, the writer's arrays, the old delta.
// That memory goes back to the system when the fold ends, so a process that loads and folds in
// turns is not left holding its largest fold: resident memory falls by at least half of what the
// fold freed on balance. The first fold frees blocks large enough to raise glibc's trim threshold
// past what the second one frees, which then stays resident unless the engine asks for it back.
TYPED_TEST(EngineFoldTest, AFoldGivesTheMemoryItFreedBack) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 33)
  GTEST_SKIP() << "the allocator is not glibc's, or cannot say what it holds";
#else
  auto options = TypeParam::options();
  if constexpr (std::is_same_v<TypeParam, SingleFile>) options.wal_size = 32 << 20;  // a round's records
  auto db = TypeParam::open(this->dir, "db", false, options);
  ASSERT_TRUE(db);
  const ETypeId link = *TypeParam::define_etype(*db, "LINK");
  const PropKeyId score = *db->get_or_create_propkey("score");
  constexpr NodeId kNodes = 20000;
  auto load = [&](NodeId first) {
    for (NodeId lo = first; lo < first + kNodes; lo += 2000) {
      TypeParam::write(*db, [&](auto& w) {
        for (NodeId id = lo; id < lo + 2000; ++id) {
          ASSERT_EQ(make_node(w, "n" + std::to_string(id)), id);
          ok(w.set_node_prop(id, score, PropValue::integer(static_cast<int64_t>(id))));
        }
        for (NodeId id = lo; id < lo + 2000; ++id) {
          for (NodeId k = 1; k <= 5; ++k) ok(w.add_edge(id, link, 1 + (id * 7919 + k * 4099) % (first + kNodes - 1)));
        }
      });
    }
  };
  // Bytes the allocator has handed out and not had back.
  auto in_use = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  load(1);
  TypeParam::fold(*db);
  load(kNodes + 1);
  const int64_t held = in_use();
  const int64_t resident = static_cast<int64_t>(proc_status_kib("RssAnon")) * 1024;
  if (resident == 0) GTEST_SKIP() << "the system does not report resident anonymous memory";
  TypeParam::fold(*db);
  const int64_t freed = held - in_use();
  ASSERT_GT(freed, int64_t{4} << 20);  // the delta alone held megabytes
  const int64_t given_back = resident - static_cast<int64_t>(proc_status_kib("RssAnon")) * 1024;
  EXPECT_GE(given_back, freed / 2) << "freed " << freed << " bytes";
  EXPECT_EQ(db->stats().snapshot_nodes, static_cast<int64_t>(2 * kNodes));
#endif
}

// A snapshot may list one edge in several slots (the writer keeps what it is given); a fold keeps
// them as they were, so every read answers as before it.
TYPED_TEST(EngineFoldTest, ASnapshotThatListsAnEdgeTwiceReadsTheSameAfterAFold) {
  SnapshotBuildInput in;
  in.nodes = {snap_node(1), snap_node(2), snap_node(3)};
  in.edges = {snap_edge(1, 1, 2, {{1, PropValue::integer(5)}}), snap_edge(1, 1, 2), snap_edge(2, 1, 3),
              snap_edge(1, 1, 2)};
  in.etype_names = {{1, "E"}};
  in.propkey_names = {{1, "w"}};
  auto db = this->open_with_snapshot(in);
  const std::string before = dump(*db);
  this->expect_fold_and_reopen_keep(db, before);
}

// A snapshot whose node lists its property keys out of order and repeated reads each key's last
// value; a fold writes just that (also under a change of the node), so every read answers the
// same before the fold, after it and after a reopen.
TYPED_TEST(EngineFoldTest, PropertyKeysStoredOutOfOrderFoldAsTheyRead) {
  SnapshotBuildInput in;
  const PropMap three = {{1, PropValue::integer(10)}, {2, PropValue::integer(20)}, {3, PropValue::integer(30)}};
  in.nodes = {snap_node(1, "a", three), snap_node(2, "b", three), snap_node(3, "c", {{2, PropValue::string("s")}})};
  in.propkey_names = {{1, "k1"}, {2, "k2"}, {3, "k3"}};
  auto db = this->open_with_snapshot(in, [](std::vector<uint8_t>& bytes) {
    const uint32_t keys[] = {3, 1, 3, 2, 2, 1};  // node 1: 3, 1, 3; node 2: 2, 2, 1
    for (uint32_t i = 0; i < 6; ++i) testing::patch_u32(bytes, SECTION_NODE_PROP_KEYS, i, keys[i]);
  });
  ASSERT_TRUE(db);
  TypeParam::write(*db, [&](auto& w) { ok(w.set_node_prop(1, 2, PropValue::integer(7))); });
  const std::string before = dump(*db);
  ASSERT_NE(before.find("key=a labels= p1=20 p2=7 p3=30"), std::string::npos) << before;
  ASSERT_NE(before.find("key=b labels= p1=30 p2=20 "), std::string::npos) << before;
  this->expect_fold_and_reopen_keep(db, before);
}

// Node ids far apart (the collector then keys its positions by hash rather than by id), with
// changes on snapshot nodes, an edge deleted and a node and edges added: every read answers as
// before the fold, after it and after a reopen.
TYPED_TEST(EngineFoldTest, SparseNodeIdsFoldLikeDenseOnes) {
  constexpr NodeId kFar = 500000;
  SnapshotBuildInput in;
  in.nodes = {snap_node(1, "a", {{1, PropValue::integer(1)}}), snap_node(2, "b", {}, {1}),
              snap_node(kFar, "far", {{1, PropValue::string("x")}})};
  in.edges = {snap_edge(1, 1, kFar), snap_edge(kFar, 1, 2), snap_edge(2, 1, 1)};
  in.etype_names = {{1, "E"}};
  in.propkey_names = {{1, "w"}, {2, "v"}};
  in.label_names = {{1, "L"}};
  auto db = this->open_with_snapshot(in);
  TypeParam::write(*db, [&](auto& w) {
    ok(w.set_node_prop(kFar, 1, PropValue::integer(7)));
    ok(w.add_node_label(1, 1));
    ok(w.delete_edge(2, 1, 1));
    const NodeId created = make_node(w, std::optional<std::string>("new"));
    ok(w.add_edge(created, 1, kFar));
    ok(w.add_edge(kFar, 1, created));
    // Store vectors become properties of the node at their id's position.
    ok(w.set_node_vector(kFar, 2, {1.0f, 0.0f}));
    ok(w.set_node_vector(created, 2, {0.0f, 1.0f}));
  });
  const std::string before = dump(*db);
  ASSERT_NE(before.find("500001"), std::string::npos) << before;  // the created node follows the largest id
  TypeParam::fold(*db);
  EXPECT_EQ(dump(*db), before);
  EXPECT_EQ(db->get_node_vector(kFar, 2), (std::vector<float>{1.0f, 0.0f}));
  ok(db->close());
  db.reset();
  db = this->reopen();
  EXPECT_EQ(dump(*db), before);
  EXPECT_EQ(db->get_node_vector(kFar + 1, 2), (std::vector<float>{0.0f, 1.0f}));
}

// A snapshot whose dictionary has an id without a name (a definition that never committed, on a
// directory): the names above the gap keep their ids through every fold.
TYPED_TEST(EngineFoldTest, NamesAboveAGapInTheSnapshotKeepTheirIds) {
  SnapshotBuildInput in;
  in.nodes = {snap_node(1, std::nullopt, {}, {3})};
  in.label_names = {{1, "a"}, {2, std::string(kNoNameText)}, {3, "c"}};
  auto db = this->open_with_snapshot(in);
  ASSERT_EQ(db->get_label_name(3), std::optional<std::string>("c"));
  for (int round = 0; round < 2; ++round) {
    TypeParam::fold(*db);
    EXPECT_EQ(db->get_label_name(3), std::optional<std::string>("c"));
    EXPECT_EQ(db->get_label_name(2), std::nullopt);
    ok(db->close());
    db.reset();
    db = this->reopen();
    EXPECT_EQ(db->get_label_name(3), std::optional<std::string>("c")) << round;
    EXPECT_EQ(db->get_label_id("c"), std::optional<LabelId>(3)) << round;
    EXPECT_EQ(db->get_label_name(2), std::nullopt) << round;
    EXPECT_EQ(db->get_node_labels(1), std::vector<LabelId>{3}) << round;
  }
}

TYPED_TEST(EngineFoldTest, EverythingSurvivesAFoldAndAReopen) {
  using Config = TypeParam;
  std::string expected;
  {
    auto db = this->reopen();
    populate<Config>(*db, 12);
    Config::fold(*db);
    mutate<Config>(*db);  // overlays on a snapshot
    expected = full_dump(*db);
    Config::fold(*db);
    EXPECT_EQ(full_dump(*db), expected);
    if constexpr (TestFixture::kSingleFile) {
      EXPECT_EQ(db->stats().snapshot_gen, 2u);
    } else {
      EXPECT_EQ(db->manifest().active_snapshot_gen, 2u);
    }
    ok(db->close());
  }
  if constexpr (TestFixture::kSingleFile) {
    EXPECT_EQ(read_header(this->dir.file()).wal_head, 0u);  // nothing to replay
  }
  auto db = this->reopen();
  EXPECT_EQ(full_dump(*db), expected);
  // Key look-ups and the name counters continue where they were.
  EXPECT_EQ(db->get_node_by_key("k7"), std::optional<NodeId>(8));
  EXPECT_EQ(db->get_node_by_key("k2"), std::nullopt);  // node 3 was deleted
  this->roll_back(*db, [&](auto& w) {
    EXPECT_EQ(make_node(w), 14u);
    EXPECT_GT(*db->get_or_create_label("Another"), *db->get_label_id("Admin"));
  });
}

TYPED_TEST(EngineFoldTest, DeletedVectorsStayDeletedAndPropertyVectorsStay) {
  using Config = TypeParam;
  {
    auto db = this->reopen();
    populate<Config>(*db, 6);  // vectors on nodes 1, 3, 5
    const PropKeyId other = *db->get_or_create_propkey("plain_vector");
    Config::write(*db, [&](auto& w) {
      ok(w.set_node_prop(2, other, PropValue::vector({1.0f, 2.0f})));  // a property, not a store vector
    });
    Config::fold(*db);
    ASSERT_TRUE(db->get_node_vector(1, kVecKey));
    Config::write(*db, [&](auto& w) {
      ok(w.delete_node_vector(1, kVecKey));
      ok(w.delete_node(3));
    });
    // A rolled-back deletion deletes nothing.
    this->roll_back(*db, [&](auto& w) { ok(w.delete_node_vector(5, kVecKey)); });
    Config::fold(*db);
    EXPECT_FALSE(db->get_node_vector(1, kVecKey));
    EXPECT_FALSE(db->get_node_prop(1, kVecKey));
    EXPECT_TRUE(db->get_node_vector(5, kVecKey));
    EXPECT_EQ(db->get_node_prop(2, other), PropValue::vector({1.0f, 2.0f}));
    Config::fold(*db);  // and again, from the new snapshot
    ok(db->close());
  }
  auto db = this->reopen();
  EXPECT_FALSE(db->get_node_vector(1, kVecKey));
  EXPECT_FALSE(db->get_node_prop(1, kVecKey));
  EXPECT_FALSE(db->node_exists(3));
  EXPECT_TRUE(db->get_node_vector(5, kVecKey));
  EXPECT_EQ(db->get_node_prop(2, db->get_propkey_id("plain_vector").value()), PropValue::vector({1.0f, 2.0f}));
}

TYPED_TEST(EngineFoldTest, VectorsAreBitIdenticalAcrossFoldsAndReopen) {
  using Config = TypeParam;
  std::map<NodeId, std::vector<float>> before;
  {
    auto db = this->reopen();
    populate<Config>(*db, 40);
    for (NodeId n : db->list_nodes()) {
      if (auto v = db->get_node_vector(n, kVecKey)) before[n] = *v;
    }
    ASSERT_EQ(before.size(), 20u);
    for (int i = 0; i < 3; ++i) Config::fold(*db);
    ok(db->close());
  }
  auto db = this->reopen();
  if constexpr (TestFixture::kSingleFile) {
    ok(db->background_checkpoint());
  } else {
    Config::fold(*db);
  }
  for (const auto& [n, v] : before) EXPECT_EQ(db->get_node_vector(n, kVecKey), v) << n;
}

TYPED_TEST(EngineFoldTest, VectorDeletionsReplayedAtOpenAreHonoured) {
  using Config = TypeParam;
  {
    auto db = this->reopen();
    populate<Config>(*db, 4);
    Config::fold(*db);
    Config::write(*db, [&](auto& w) { ok(w.delete_node_vector(1, kVecKey)); });
    ok(db->close());
  }
  auto db = this->reopen();  // the deletion comes back by replay
  Config::fold(*db);
  EXPECT_FALSE(db->get_node_prop(1, kVecKey));
  EXPECT_FALSE(db->get_node_vector(1, kVecKey));
}

TYPED_TEST(EngineFoldTest, ChangesMadeToAnIdBeforeItsNodeExistedReadTheSameAfterwards) {
  // Writes do not check that their node exists, so a deletion, a label or a property can be
  // recorded for the id the next create_node hands out, in the same transaction. The node created
  // there starts clean, and the fold keeps what the reads show.
  using Config = TypeParam;
  auto db = this->reopen();
  const LabelId a = *db->get_or_create_label("A");
  const LabelId b = *db->get_or_create_label("B");
  const PropKeyId p = *db->get_or_create_propkey("p");
  Config::write(*db, [&](auto& w) {
    ok(w.delete_node(1));
    ok(w.remove_node_label(2, a));
    ok(w.set_node_prop(1, p, PropValue::integer(1)));
    ok(w.add_node_label(1, b));
    const NodeId first = make_node(w, "first");
    const NodeId second = make_node(w, "second");
    ASSERT_EQ(first, 1u);
    ASSERT_EQ(second, 2u);
    ok(w.add_node_label(second, a));
    ok(w.add_node_label(second, b));
  });
  const std::string before = full_dump(*db);
  ASSERT_TRUE(db->node_exists(1));
  ASSERT_EQ(db->get_node_labels(2), (std::vector<LabelId>{a, b}));
  ASSERT_EQ(db->get_node_labels(1), std::vector<LabelId>{});
  ASSERT_EQ(db->get_node_prop(1, p), std::nullopt);
  Config::fold(*db);
  EXPECT_EQ(full_dump(*db), before);
  ok(db->close());
  db.reset();
  db = this->reopen();
  EXPECT_EQ(full_dump(*db), before);
}

// The exact bytes of a fold, pinned by a hash taken from the straightforward first version of the
// collection: the collection is tuned for speed, and any change to it must leave every byte as it
// was (other than the creation time and the checksum that covers it), on every layout.
TYPED_TEST(EngineFoldTest, TheBytesOfAFoldOfSnapshotAndDeltaArePinned) {
  using Config = TypeParam;
  typename Config::Options o = Config::options();
  if constexpr (TestFixture::kSingleFile) o.wal_size = 16u << 20;
  auto db = Config::open(this->dir, "db", false, o);
  populate<Config>(*db, 3000);
  Config::fold(*db);
  mutate<Config>(*db);
  // More of every change, spread over the graph, so that most snapshot nodes carry an overlay.
  const PropKeyId score = *db->get_propkey_id("score");
  const PropKeyId weight = *db->get_propkey_id("weight");
  const ETypeId knows = *db->get_etype_id("KNOWS");
  const ETypeId likes = *db->get_etype_id("LIKES");
  const LabelId admin = *db->get_label_id("Admin");
  Config::write(*db, [&](auto& w) {
    for (NodeId id = 10; id < 3000; id += 7) {
      ok(w.set_node_prop(id, score, PropValue::string("changed " + std::to_string(id))));
      if (id % 2 == 0) ok(w.add_node_label(id, admin));
      if (id % 3 == 0) ok(w.delete_node_prop(id, weight));
      if (id % 5 == 0) ok(w.delete_edge(id, knows, id + 1));
      if (id % 11 == 0) ok(w.delete_node(id + 2));
      ok(w.add_edge(id, likes, id / 2 + 1));
      ok(w.set_edge_prop(id, likes, id / 2 + 1, weight, PropValue::integer(id)));
    }
    for (int i = 0; i < 200; ++i) {
      const NodeId id = make_node(w, i % 4 == 0 ? std::nullopt : std::optional<std::string>("new" + std::to_string(i)));
      ok(w.set_node_prop(id, score, PropValue::integer(i)));
      ok(w.add_edge(id, knows, 1 + static_cast<NodeId>(i) * 13));
    }
  });

  uint64_t generation = 0;
  if constexpr (TestFixture::kSingleFile) {
    generation = db->header().snapshot_gen + 1;
  } else {
    generation = db->manifest().active_snapshot_gen + 1;
  }
  auto input = to_build_input(this->collect(*db), std::nullopt, generation);
  ok(input);
  auto bytes = build_snapshot_to_memory(*input);
  ok(bytes);
  // Pinned again when a deleted edge's properties began to die with it: mutate() deletes the
  // snapshot edge 6 -> 7 and adds it back, which no longer brings its weight back.
  EXPECT_EQ(bytes->size(), 713028u);
  EXPECT_EQ(content_hash(*bytes), 16259160082917337927ull);
  ok(db->close());
}

}  // namespace
}  // namespace tovik
