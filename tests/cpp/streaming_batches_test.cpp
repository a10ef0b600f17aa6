// Batch streaming: cutting listings into batches, and the producers over both engines, with
// snapshot content, delta additions and delta deletions.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>

#include "engine_fixture.h"
#include "query/batches.h"

namespace tovik::testing {
namespace {

// Checks that batching changes only the grouping of a listing, never its content or order. The
// first test feeds plain numbers to cut_into_batches and compares the batch lengths, through
// sizes_of, with a table. The typed tests then run on each engine configuration: they write,
// mostly fold that into a snapshot, write again so that deltas lie over it, and flatten the
// streamed batches with joined to compare them with the engine's own listings. The last tests look
// at the records that carry keys and properties, including elements the engine does not hold.
std::vector<size_t> sizes_of(const Batches<uint64_t>& batches) {
  std::vector<size_t> out;
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

TEST(CutIntoBatches, SizesAndOrder) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t n;
    uint64_t batch_size;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {0, 0, {}},                       // never one empty batch
      {0, 3, {}},
      {2500, 0, {1000, 1000, 500}},     // 0 stands for 1000
      {1000, 0, {1000}},
      {5, 2, {2, 2, 1}},
      {5, 1, {1, 1, 1, 1, 1}},
      {5, 5, {5}},
      {5, 7, {5}},
      {5, kMax, {5}},                   // reserves for 5, not for 2^64 - 1
      {6, 3, {3, 3}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> listing(c.n);
    // Filling from the back makes n = 3 give 102, 101, 100, so a cutter that sorted its input
    // would fail the comparison of the joined batches below.
    std::iota(listing.rbegin(), listing.rend(), 100);  // descending: order must be kept, not sorted
    auto batches = cut_into_batches(listing, c.batch_size);
    EXPECT_EQ(sizes_of(batches), c.sizes) << c.n << " by " << c.batch_size;
    std::vector<uint64_t> joined;
    for (const auto& b : batches) joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, listing) << c.n << " by " << c.batch_size;
    // The capacity may not exceed the whole listing, even when the requested batch size does. For
    // 5 values, growth by doubling from 1 would reach 8 and fail too, so the reservation has to be
    // exact.
    for (const auto& b : batches) EXPECT_LE(b.capacity(), std::max<size_t>(c.n, 1));
  }
}

template <class Engine>
class StreamingTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with its own engine
  // and sees no writes of another.
  Engine e;
};

using Engines =
    ::testing::Types<EngineUnderTest<SingleFile>, EngineUnderTest<MultiFile>, EngineUnderTest<MultiFileMvcc>>;
TYPED_TEST_SUITE(StreamingTest, Engines, ConfigNames);

template <class T>
std::vector<T> joined(const Batches<T>& batches) {
  std::vector<T> out;
  for (const auto& b : batches) {
    // Has to be EXPECT: a fatal ASSERT returns without a value, which does not compile in a
    // function that returns a vector.
    EXPECT_FALSE(b.empty());
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TYPED_TEST(StreamingTest, EmptyDatabaseGivesNoBatches) {
  const auto& r = this->e.reader();
  EXPECT_TRUE(stream_nodes(r, 0).empty());
  EXPECT_TRUE(stream_edges(r, 1).empty());
  EXPECT_TRUE(stream_nodes_with_props(r, 0).empty());
  EXPECT_TRUE(stream_edges_with_props(r, 0).empty());
}

// Snapshot content with delta changes over it: streams follow the engine's listings exactly,
// deleted nodes and edges left out and delta additions included.
TYPED_TEST(StreamingTest, FollowsListingOverSnapshotAndDelta) {
  auto& e = this->e;
  std::vector<NodeId> ids;
  e.write([&](auto& w) {
    for (int i = 0; i < 7; ++i) ids.push_back(make_node(w, "k" + std::to_string(i)));
    for (int i = 0; i + 1 < 7; ++i) ASSERT_TRUE(w.add_edge(ids[i], 1, ids[i + 1]).ok());
    ASSERT_TRUE(w.add_edge(ids[0], 2, ids[6]).ok());
  });
  // Folding here puts the chain into the snapshot, so the deletions below have to hide snapshot
  // content instead of cancelling earlier log entries.
  e.fold();
  NodeId late = 0;
  e.write([&](auto& w) {
    ASSERT_TRUE(w.delete_edge(ids[0], 1, ids[1]).ok());
    ASSERT_TRUE(w.delete_node(ids[3]).ok());
    late = make_node(w);
    ASSERT_TRUE(w.add_edge(late, 3, ids[0]).ok());
  });
  const auto& r = e.reader();
  // Seven nodes remain (7 - 1 + 1), so the sizes 1, 2, 3 and 100 cut them into 7, 4, 3 and 1
  // batches, and 0 takes the default size.
  for (uint64_t b : std::vector<uint64_t>{0, 1, 2, 3, 100}) {
    auto nodes = stream_nodes(r, b);
    EXPECT_EQ(joined(nodes), r.list_nodes()) << b;
    auto edges = stream_edges(r, b);
    EXPECT_EQ(joined(edges), r.list_edges()) << b;
  }
  auto nodes = joined(stream_nodes(r, 2));
  // The comparisons above would still pass if stream and listing shared a mistake, so these counts
  // name the deleted and added elements directly.
  EXPECT_EQ(std::count(nodes.begin(), nodes.end(), ids[3]), 0);
  EXPECT_EQ(std::count(nodes.begin(), nodes.end(), late), 1);
  auto edges = joined(stream_edges(r, 2));
  EXPECT_EQ(std::count(edges.begin(), edges.end(), EdgeTriple{ids[0], 1, ids[1]}), 0);
  EXPECT_EQ(std::count(edges.begin(), edges.end(), EdgeTriple{late, 3, ids[0]}), 1);

  // Through one view of the engine, the same batches.
  EXPECT_EQ(stream_nodes(r.read(), 2), stream_nodes(r, 2));
  EXPECT_EQ(stream_edges(r.read(), 2), stream_edges(r, 2));
}

TYPED_TEST(StreamingTest, WithPropsAttachesKeysAndProperties) {
  auto& e = this->e;
  NodeId a = 0, b = 0, c = 0;
  e.write([&](auto& w) {
    a = make_node(w, "alpha");
    b = make_node(w);  // no key, no properties
    c = make_node(w, "gamma");
    ASSERT_TRUE(w.set_node_prop(a, 1, PropValue::integer(7)).ok());
    ASSERT_TRUE(w.set_node_prop(a, 2, PropValue::string("x")).ok());
    ASSERT_TRUE(w.add_edge(a, 1, b).ok());
    ASSERT_TRUE(w.add_edge(b, 1, c).ok());
    ASSERT_TRUE(w.set_edge_prop(a, 1, b, 3, PropValue::floating(1.5)).ok());
  });
  e.fold();
  // Written after the fold: the record of c must combine a key from the snapshot with a property
  // from the delta.
  e.write([&](auto& w) { ASSERT_TRUE(w.set_node_prop(c, 1, PropValue::boolean(true)).ok()); });
  const auto& r = e.reader();

  auto nodes = stream_nodes_with_props(r, 2);
  // Three nodes cut by 2 give batches of 2 and 1. The check is fatal because the next lines index
  // both batches.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].size(), 2u);
  EXPECT_EQ(nodes[1].size(), 1u);
  std::vector<NodeId> order;
  for (const auto& batch : nodes) {
    for (const NodeWithPropsRecord& n : batch) {
      order.push_back(n.id);
      // Collecting into a map makes the comparison independent of the order in which properties
      // are returned.
      std::map<PropKeyId, std::string> props;
      for (const NodePropRecord& p : n.props) props[p.key_id] = prop_value_repr(p.value);
      if (n.id == a) {
        EXPECT_EQ(n.key, "alpha");
        EXPECT_EQ(props, (std::map<PropKeyId, std::string>{{1, "PropValue(7)"}, {2, "PropValue(\"x\")"}}));
      } else if (n.id == b) {
        EXPECT_EQ(n.key, std::nullopt);
        EXPECT_TRUE(n.props.empty());
      } else {
        EXPECT_EQ(n.key, "gamma");
        EXPECT_EQ(props, (std::map<PropKeyId, std::string>{{1, "PropValue(true)"}}));
      }
    }
  }
  // Attaching keys and properties must neither drop, repeat nor reorder nodes.
  EXPECT_EQ(order, r.list_nodes());

  // Through one read view (as the Database members read) the same records come out.
  auto through_view = stream_nodes_with_props(r.read(), 2);
  ASSERT_EQ(through_view.size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    ASSERT_EQ(through_view[i].size(), nodes[i].size());
    for (size_t j = 0; j < nodes[i].size(); ++j) {
      EXPECT_EQ(through_view[i][j].id, nodes[i][j].id);
      EXPECT_EQ(through_view[i][j].key, nodes[i][j].key);
      EXPECT_EQ(through_view[i][j].props.size(), nodes[i][j].props.size());
    }
  }
  EXPECT_EQ(stream_edges_with_props(r.read(), 0)[0].size(), 2u);

  auto edges = stream_edges_with_props(r, 0);
  ASSERT_EQ(edges.size(), 1u);
  ASSERT_EQ(edges[0].size(), 2u);
  for (const EdgeWithPropsRecord& ed : edges[0]) {
    if (ed.src == a) {
      EXPECT_EQ(ed.etype, 1u);
      EXPECT_EQ(ed.dst, b);
      ASSERT_EQ(ed.props.size(), 1u);
      EXPECT_EQ(ed.props[0].key_id, 3u);
      // 1.5 is exact in binary floating point, so comparing with equality is sound.
      EXPECT_EQ(ed.props[0].value.float_value, 1.5);
    } else {
      EXPECT_EQ(ed.src, b);
      EXPECT_TRUE(ed.props.empty());
    }
  }
}

// A node the engine no longer finds at lookup time gets no key and no properties, not an error.
TYPED_TEST(StreamingTest, EnrichingVanishedElements) {
  auto& e = this->e;
  NodeId a = 0;
  e.write([&](auto& w) {
    a = make_node(w, "a");
    ASSERT_TRUE(w.set_node_prop(a, 1, PropValue::integer(1)).ok());
  });
  // Built by hand instead of streamed: a is the only node created, so a + 100 stands for one that
  // disappeared between listing and lookup.
  NodeBatches stale = {{a, a + 100}};
  auto nodes = with_node_props(e.reader(), stale);
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_EQ(nodes[0].size(), 2u);
  EXPECT_EQ(nodes[0][0].key, "a");
  EXPECT_EQ(nodes[0][0].props.size(), 1u);
  // The missing node keeps its place in the batch, so records still line up with the ids passed
  // in.
  EXPECT_EQ(nodes[0][1].id, a + 100);
  EXPECT_EQ(nodes[0][1].key, std::nullopt);
  EXPECT_TRUE(nodes[0][1].props.empty());
  // No edge was ever added, yet the triple must still come back as a record, just without
  // properties.
  auto edges = with_edge_props(e.reader(), EdgeBatches{{EdgeTriple{a, 9, a}}});
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_TRUE(edges[0][0].props.empty());
}

}  // namespace
}  // namespace tovik::testing
