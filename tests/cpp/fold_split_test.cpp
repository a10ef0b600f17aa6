// A fold's builders and its collection share their work out over the worker pool on large graphs:
// cut into many small ranges, each builder and the collection must give exactly what they give in
// one piece, on graphs with the shapes that stress the cuts (nothing at all, one node, a hub that
// fills most of a range or a block, repeated edges whose order only the input gives, edges out of
// source order, nodes without keys, ids with gaps). And a fold of a graph large enough for the
// production cut writes the bytes of the serial fold on every layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <shared_mutex>
#include <type_traits>
#include <string>
#include <vector>

#include "checkpoint_fixture.h"
#include "delta_test_key.h"
#include "engine/common/fold.h"
#include "engine/common/vectors.h"
#include "engine_fixture.h"
#include "snapshot_test_util.h"
#include "storage/snapshot/builders.h"
#include "util/thread_pool.h"

namespace tovik {
namespace {

using namespace tovik::testing;

constexpr BuildSplit kSerial{.min_items = 1, .max_tasks = 1};
// Cuts of small graphs into few, odd and more ranges than items.
const BuildSplit kCuts[] = {{.min_items = 1, .max_tasks = 2}, {.min_items = 3, .max_tasks = 7}, {.min_items = 1, .max_tasks = 64}};

struct EdgeCase {
  const char* name;
  uint32_t nodes;
  std::vector<PhysEdge> edges;
};

std::vector<EdgeCase> edge_cases() {
  std::vector<EdgeCase> cases;
  cases.push_back({"empty", 0, {}});
  cases.push_back({"nodes without edges", 50, {}});
  cases.push_back({"one node, repeated loops", 1, {{0, 0, 2}, {0, 0, 1}, {0, 0, 2}, {0, 0, 1}, {0, 0, 1}}});
  std::mt19937 rng(7);
  {
    // A hub with most out-edges, another with most in-edges, ends of three types, repeats.
    EdgeCase c{"skewed degrees", 9000, {}};
    for (uint32_t s = 0; s < c.nodes; ++s) {
      const uint32_t degree = s == 4321 ? 3000 : rng() % 4;
      for (uint32_t k = 0; k < degree; ++k) {
        const uint32_t dst = k % 3 == 0 ? 77 : rng() % c.nodes;
        c.edges.push_back(PhysEdge{s, dst, 1 + static_cast<uint32_t>(rng() % 3)});
        if (k % 5 == 0) c.edges.push_back(c.edges.back());
      }
    }
    cases.push_back(c);
    c.name = "skewed degrees, out of source order";
    std::shuffle(c.edges.begin(), c.edges.end(), rng);
    cases.push_back(c);
  }
  {
    // Every edge given three times, from a few sources in the middle of many nodes.
    EdgeCase c{"repeats, sources in the middle", 20000, {}};
    for (uint32_t s = 9000; s < 9040; ++s) {
      for (uint32_t k = 0; k < 30; ++k) {
        const PhysEdge e{s, static_cast<uint32_t>(rng() % c.nodes), 1 + k % 2};
        c.edges.insert(c.edges.end(), 3, e);
      }
    }
    cases.push_back(c);
  }
  return cases;
}

void expect_same_csr(const CsrArrays& got, const CsrArrays& want) {
  EXPECT_EQ(got.offsets, want.offsets);
  EXPECT_EQ(got.targets, want.targets);
  EXPECT_EQ(got.etypes, want.etypes);
  EXPECT_EQ(got.out_index, want.out_index);
}

PhysEdgeColumns columns_of(const std::vector<PhysEdge>& edges) {
  PhysEdgeColumns c;
  for (const PhysEdge& e : edges) {
    c.src.push_back(e.src);
    c.dst.push_back(e.dst);
    c.etype.push_back(e.etype);
  }
  return c;
}

TEST(FoldSplitTest, CsrBuildersGiveTheSerialArraysForEveryCut) {
  for (const EdgeCase& c : edge_cases()) {
    std::vector<uint32_t> want_inputs;
    const CsrArrays want_out = build_out_csr_columns(c.nodes, columns_of(c.edges), &want_inputs, kSerial);
    const CsrArrays want_bare = build_out_csr_columns(c.nodes, columns_of(c.edges), nullptr, kSerial);
    const CsrArrays want_in = build_in_csr(c.nodes, want_out, kSerial);
    for (const BuildSplit& cut : kCuts) {
      SCOPED_TRACE(std::string(c.name) + ", ranges up to " + std::to_string(cut.max_tasks));
      std::vector<uint32_t> inputs;
      const CsrArrays out = build_out_csr_columns(c.nodes, columns_of(c.edges), &inputs, cut);
      expect_same_csr(out, want_out);
      EXPECT_EQ(inputs, want_inputs);
      expect_same_csr(build_out_csr_columns(c.nodes, columns_of(c.edges), nullptr, cut), want_bare);
      expect_same_csr(build_in_csr(c.nodes, want_out, cut), want_in);
    }
  }
}

TEST(FoldSplitTest, KeyIndexGivesTheSerialIndexForEveryCut) {
  struct Case {
    const char* name;
    std::vector<KeyIndexEntry> entries;
  };
  std::vector<Case> cases = {{"no keys", {}}, {"one key", {{12345, 7, 1}}}};
  std::mt19937_64 rng(11);
  {
    // Only every third node has a key, ids with gaps, a key shared by many nodes, and distinct
    // strings with one hash: entries of one bucket that only string id and node id order.
    Case c{"keys of some nodes, shared hashes", {}};
    for (NodeId id = 1000; id < 40000; id += 7) {
      if (id % 3 != 0) continue;
      const uint64_t hash = id % 11 == 0 ? 0xABCDEFull : rng();
      c.entries.push_back(KeyIndexEntry{hash, id, static_cast<uint32_t>(id % 11 == 0 ? 5 + id % 4 : id)});
    }
    std::shuffle(c.entries.begin(), c.entries.end(), rng);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    const KeyIndex want = build_key_index(c.entries, kSerial);
    for (const BuildSplit& cut : kCuts) {
      SCOPED_TRACE(std::string(c.name) + ", ranges up to " + std::to_string(cut.max_tasks));
      const KeyIndex got = build_key_index(c.entries, cut);
      EXPECT_EQ(got.buckets, want.buckets);
      ASSERT_EQ(got.entries.size(), want.entries.size());
      for (size_t i = 0; i < want.entries.size(); ++i) {
        ASSERT_TRUE(got.entries[i].hash == want.entries[i].hash && got.entries[i].node_id == want.entries[i].node_id &&
                    got.entries[i].string_id == want.entries[i].string_id)
            << "entry " << i;
      }
    }
  }
}

// The collection of the nodes and of the snapshot's edges and the added ones by ranges, against the
// collection in one piece: sparse ids, a hub, repeated edges, edges to nodes the delta deleted,
// deleted edges, changed nodes, new nodes with labels and properties, and added edges, some of them
// from or to deleted nodes and some the snapshot holds already; then the same with an edge
// property changed, and the delta alone.
TEST(FoldSplitTest, CollectionGivesTheSerialGraphForEveryCut) {
  SnapshotBuildInput input;
  input.etype_names = {{1, "A"}, {2, "B"}};
  input.label_names = {{1, "L"}};
  input.propkey_names = {{1, "p"}, {2, "q"}, {3, "v"}};
  std::mt19937 rng(3);
  std::vector<NodeId> ids;
  for (NodeId i = 0; i < 3000; ++i) {
    const NodeId id = 1 + i * 3 + (i % 5 == 0 ? 1 : 0);
    ids.push_back(id);
    SnapshotBuildNode n;
    n.id = id;
    if (i % 4 != 0) n.key = "k" + std::to_string(id);
    if (i % 6 == 0) n.labels = {1};
    n.props.emplace(1, PropValue::integer(static_cast<int64_t>(id)));
    if (i % 10 == 0) n.props.emplace(3, PropValue::vector({1.0f, static_cast<float>(i)}));
    input.nodes.push_back(std::move(n));
  }
  for (size_t s = 0; s < ids.size(); ++s) {
    const size_t degree = s == 1500 ? 800 : rng() % 4;
    for (size_t k = 0; k < degree; ++k) {
      SnapshotBuildEdge e;
      e.src = ids[s];
      e.dst = ids[k % 2 == 0 ? rng() % ids.size() : 10];
      e.etype = 1 + k % 2;
      input.edges.push_back(e);
      if (k % 7 == 0) input.edges.push_back(e);
    }
  }
  const SnapshotData::Ptr snap = parse_ok(build_ok(input));
  ASSERT_TRUE(snap);

  DeltaState delta;
  for (size_t s = 0; s < ids.size(); s += 97) delta.delete_node(kDeltaKey, ids[s]);
  delta.delete_node(kDeltaKey, ids[10]);  // the end of many edges
  for (size_t i = 0; i < input.edges.size(); ++i) {
    const SnapshotBuildEdge& e = input.edges[i];
    if (e.src % 13 == 0) delta.delete_edge(kDeltaKey, e.src, e.etype, e.dst);
    if (i % 50 == 0) delta.add_edge(kDeltaKey, e.src, e.etype, e.dst);
  }
  for (size_t s = 1; s < ids.size(); s += 89) {
    delta.set_node_prop(kDeltaKey, ids[s], 2, PropValue::string("changed"));
    if (s % 3 == 0) delta.delete_node_prop(kDeltaKey, ids[s], 1);
    delta.add_node_label(kDeltaKey, ids[s], 2);
    delta.remove_node_label(kDeltaKey, ids[s], 1);
  }
  // Vectors deleted since the snapshot: the collection drops them from the nodes it placed, found
  // by their places; slots of nodes without one change nothing.
  const VectorStoreMap no_stores;
  DeletedVectorSet deleted_vectors;
  std::shared_mutex vectors_mu;
  for (size_t i = 0; i < ids.size(); i += 20) deleted_vectors.insert(NodePropKey{ids[i], 3});
  for (NodeId id = 20000; id < 20100; ++id) {
    delta.create_node(kDeltaKey, id, id % 3 == 0 ? std::nullopt : std::optional<std::string>("new" + std::to_string(id)));
    if (id % 2 == 0) {
      delta.set_node_prop(kDeltaKey, id, 3, PropValue::vector({2.0f}));
    } else {
      deleted_vectors.insert(NodePropKey{id, 3});
    }
    if (id % 4 == 0) delta.add_node_label(kDeltaKey, id, 1 + id % 2);
    if (id % 5 != 0) delta.set_node_prop(kDeltaKey, id, 1 + id % 2, PropValue::integer(static_cast<int64_t>(id)));
    delta.add_edge(kDeltaKey, id, 1, ids[id % ids.size()]);
    delta.add_edge(kDeltaKey, ids[id % ids.size()], 2, id);
    delta.add_edge(kDeltaKey, id, 2, 20000 + id * 7 % 100);
  }
  NameDictionary labels, etypes, propkeys;
  for (const auto& [id, name] : input.label_names) labels.insert(id, name);
  for (const auto& [id, name] : input.etype_names) etypes.insert(id, name);
  for (const auto& [id, name] : input.propkey_names) propkeys.insert(id, name);
  labels.insert(2, "M");
  const CollectVectors vectors{no_stores, deleted_vectors, vectors_mu};

  auto expect_serial_graph = [&](const char* stage, const SnapshotData* from) {
    SCOPED_TRACE(stage);
    auto collect = [&](const BuildSplit& split) {
      return compact(CollectSources{from, delta, labels, etypes, propkeys, &vectors, split});
    };
    const CollectedGraph want = collect(kSerial);
    ASSERT_GT(want.edges.size(), 90u);
    for (const BuildSplit& cut : kCuts) {
      SCOPED_TRACE("ranges up to " + std::to_string(cut.max_tasks));
      const CollectedGraph got = collect(cut);
      ASSERT_EQ(got.nodes.size(), want.nodes.size());
      for (size_t i = 0; i < want.nodes.size(); ++i) {
        const CollectedGraph::Node &x = got.nodes[i], &y = want.nodes[i];
        ASSERT_TRUE(x.id == y.id && got.key(x) == want.key(y) && std::ranges::equal(got.labels_of(x), want.labels_of(y)) &&
                    std::ranges::equal(got.props_of(x), want.props_of(y)))
            << "node " << i;
      }
      ASSERT_EQ(got.edges.size(), want.edges.size());
      for (size_t i = 0; i < want.edges.size(); ++i) {
        const CollectedGraph::Edge &x = got.edges[i], &y = want.edges[i];
        ASSERT_TRUE(x.src == y.src && x.dst == y.dst && x.etype == y.etype && std::ranges::equal(got.props_of(x), want.props_of(y)))
            << "edge " << i;
      }
    }
  };
  expect_serial_graph("snapshot and delta", snap.get());
  expect_serial_graph("delta only", nullptr);
  for (size_t i = 0; i < input.edges.size(); i += 30) input.edges[i].props.emplace(2, PropValue::string("stored " + std::to_string(i)));
  const SnapshotData::Ptr with_props = parse_ok(build_ok(input));
  ASSERT_TRUE(with_props);
  expect_serial_graph("stored edge properties", with_props.get());
  for (size_t i = 0; i < input.edges.size(); i += 40) {
    const SnapshotBuildEdge& e = input.edges[i];
    delta.set_edge_prop(kDeltaKey, e.src, e.etype, e.dst, 1, PropValue::integer(static_cast<int64_t>(i)));
  }
  delta.set_edge_prop(kDeltaKey, 20000, 1, ids[20000 % ids.size()], 2, PropValue::string("added"));
  expect_serial_graph("changed edge properties", snap.get());
  expect_serial_graph("stored and changed edge properties", with_props.get());
}

template <class Config>
class FoldSplitEngineTest : public ::testing::Test {
 protected:
  TempDir dir;
};

using Configs = ::testing::Types<SingleFile, MultiFile, MultiFileMvcc>;
TYPED_TEST_SUITE(FoldSplitEngineTest, Configs, ConfigNames);

// Enough nodes, keys and edges for the production cut to share every builder and the collection
// out: the fold's snapshot, built on the pool and again in one piece on this thread (a job started
// from inside a task of the pool runs there whole), is the same to the byte; the first fold from
// the delta alone, the next from that snapshot with changes on top, then with edge properties
// changed and stored.
TYPED_TEST(FoldSplitEngineTest, AFoldOnThePoolWritesTheBytesOfTheSerialFold) {
  using Config = TypeParam;
  typename Config::Options o = Config::options();
  if constexpr (std::is_same_v<Config, SingleFile>) o.wal_size = 64u << 20;
  auto db = Config::open(this->dir, "db", false, o);
  ASSERT_TRUE(db);
  constexpr NodeId kNodes = 140000;
  const ETypeId link = *db->get_or_create_etype("LINK");
  const PropKeyId score = *db->get_or_create_propkey("score");
  for (NodeId first = 0; first < kNodes; first += 20000) {
    const NodeId last = first + 20000;
    Config::write(*db, [&](auto& w) {
      for (NodeId i = first; i < last; ++i) {
        const NodeId id = make_node(w, i % 9 == 0 ? std::nullopt : std::optional<std::string>("n" + std::to_string(i)));
        if (i % 3 == 0) ok(w.set_node_prop(id, score, PropValue::integer(static_cast<int64_t>(i))));
      }
      for (NodeId i = first; i < last; ++i) {
        ok(w.add_edge(i + 1, link, (i * 2654435761u) % last + 1));
        ok(w.add_edge(i + 1, link, i % 100 + 1));  // a hundred nodes with most in-edges
      }
    });
  }
  auto folds_alike = [&](const char* stage) {
    SCOPED_TRACE(stage);
    auto build = [&] { return fold_image(*db); };
    std::vector<uint8_t> serial;
    ThreadPool::global().run(1, [&](size_t) {
      ASSERT_TRUE(ThreadPool::inside_task());
      serial = build();
    });
    const std::vector<uint8_t> shared = build();
    ASSERT_GT(shared.size(), 4u << 20);
    EXPECT_TRUE(shared == serial) << shared.size() << " / " << serial.size();
    Config::fold(*db);
  };
  folds_alike("delta only");
  Config::write(*db, [&](auto& w) {
    for (NodeId id = 5; id < kNodes; id += 1009) ok(w.delete_node(id));
    for (NodeId id = 2; id < kNodes; id += 517) ok(w.delete_edge(id, link, id % 100));
    for (NodeId id = 1; id < 2000; ++id) ok(w.add_edge(id, link, kNodes - id));
  });
  folds_alike("snapshot and delta");
  Config::write(*db, [&](auto& w) {
    auto deleted = [](NodeId id) { return id >= 5 && (id - 5) % 1009 == 0; };
    for (NodeId i = 0; i < kNodes; i += 701) {
      const NodeId src = i + 1, dst = (i * 2654435761u) % (i / 20000 * 20000 + 20000) + 1;
      if (deleted(src) || deleted(dst) || (src - 2) % 517 == 0) continue;
      ok(w.set_edge_prop(src, link, dst, score, PropValue::string("weight " + std::to_string(i))));
    }
  });
  folds_alike("edge properties");
  folds_alike("stored edge properties");
  ok(db->close());
}

}  // namespace
}  // namespace tovik
