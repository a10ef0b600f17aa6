// Folding snapshot and delta into a new snapshot (the single file's checkpoint, a directory's
// optimise): the same operations give every layout the same collected graph and the same snapshot
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "checkpoint_fixture.h"
#include "constants/file_names.h"
#include "core/compactor.h"
#include "core/snapshot/format.h"
#include "core/snapshot/reader.h"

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
    const PropKeyId note = db.get_or_create_propkey("note");
    const ETypeId likes = db.get_or_create_etype("LIKES");
    const LabelId fresh = db.get_or_create_label("Fresh");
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
    const SnapshotBuildNode &x = a.nodes[i], &y = b.nodes[i];
    EXPECT_TRUE(x.id == y.id && x.key == y.key && x.labels == y.labels && x.props == y.props)
        << what << ": node " << i << " is " << x.id << " / " << y.id;
  }
  ASSERT_EQ(a.edges.size(), b.edges.size()) << what;
  for (size_t i = 0; i < a.edges.size(); ++i) {
    const SnapshotBuildEdge &x = a.edges[i], &y = b.edges[i];
    EXPECT_TRUE(x.src == y.src && x.etype == y.etype && x.dst == y.dst && x.props == y.props)
        << what << ": edge " << i << " is " << x.src << "->" << x.dst << " / " << y.src << "->" << y.dst;
  }
  EXPECT_EQ(a.label_names, b.label_names) << what;
  EXPECT_EQ(a.etype_names, b.etype_names) << what;
  EXPECT_EQ(a.propkey_names, b.propkey_names) << what;
}

// The snapshot the last fold wrote: a directory's snapshot file, or the bytes of the single file
// from the snapshot's first page, as long as the directory's file (`length`; the rest of the
// single file's last page must be zeros). The fields that differ between layouts by design
// (generation, creation time) are zeroed, and the trailing checksum that covers them (4 bytes) is
// left out.
std::vector<uint8_t> normalised(std::vector<uint8_t> bytes, const SnapshotData& parsed) {
  SnapshotHeader h = parsed.header();
  h.generation = 0;
  h.created_ns = 0;
  encode_snapshot_header(h, bytes.data());
  bytes.resize(bytes.size() - 4);
  return bytes;
}

std::vector<uint8_t> written_snapshot(const MultiFileDb& db) {
  const std::string path =
      join_path(join_path(db.path(), kSnapshotsDirName), snapshot_filename(db.manifest().active_snapshot_gen));
  auto mapped = MappedFile::map_path(path);
  EXPECT_TRUE(mapped.ok());
  auto parsed = SnapshotData::parse(*mapped);
  EXPECT_TRUE(parsed.ok());
  return normalised(read_file(path), **parsed);
}

std::vector<uint8_t> written_snapshot(const SingleFileDb& db, uint64_t length) {
  const DbHeader h = db.header();
  const uint64_t base = h.snapshot_start_page * h.page_size;
  const std::vector<uint8_t> file = read_file(db.path());
  EXPECT_GE(h.snapshot_page_count * h.page_size, length);
  EXPECT_GE(file.size(), base + h.snapshot_page_count * h.page_size);
  EXPECT_TRUE(std::all_of(file.begin() + base + length, file.begin() + base + h.snapshot_page_count * h.page_size,
                          [](uint8_t b) { return b == 0; }));
  auto mapped = MappedFile::map_path(db.path());
  EXPECT_TRUE(mapped.ok());
  auto parsed = SnapshotData::parse_at(*mapped, base);
  EXPECT_TRUE(parsed.ok());
  return normalised(std::vector<uint8_t>(file.begin() + base, file.begin() + base + length), **parsed);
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
  std::unique_ptr<Db> open_with_snapshot(SnapshotBuildInput input) {
    if constexpr (std::is_same_v<Config, SingleFile>) {
      ok(Config::open(dir, "db", false)->close());
      embed_snapshot(dir.file("db.tovik"), input);
    } else {
      auto db = Config::open(dir, "db", false);
      Config::fold(*db);
      input.generation = db->manifest().active_snapshot_gen;
      const std::string path = join_path(join_path(db->path(), kSnapshotsDirName), snapshot_filename(input.generation));
      ok(db->close());
      auto bytes = build_snapshot_to_memory(input);
      ok(bytes);
      write_file(path, *bytes);
    }
    return reopen();
  }
  std::unique_ptr<Db> reopen() { return Config::open(dir, "db", false); }

  TempDir dir;
};

using Configs = ::testing::Types<SingleFile, MultiFile, MultiFileMvcc>;
TYPED_TEST_SUITE(EngineFoldTest, Configs, ConfigNames);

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
  TypeParam::fold(*db);
  EXPECT_EQ(dump(*db), before);
  ok(db->close());
  db.reset();
  db = this->reopen();
  EXPECT_EQ(dump(*db), before);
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

}  // namespace
}  // namespace tovik
