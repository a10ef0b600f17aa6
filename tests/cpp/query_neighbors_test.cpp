// Neighbour collection: directions, edge-type filters, the engine's order kept, self-loops and
// opposite edges under Both, unknown ids, deleted nodes and edges, and the key dispatch.
#include <gtest/gtest.h>

#include "query/neighbors.h"
#include "query_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;
using Dir = TraversalDirection;
using NE = NeighborEdge;

// 1 -2-> 3, 1 -1-> 4, 1 -1-> 2, 1 -3-> 1 (self-loop), 2 -1-> 1, 4 -2-> 1
std::vector<E> sample() { return {{1, 2, 3}, {1, 1, 4}, {1, 1, 2}, {1, 3, 1}, {2, 1, 1}, {4, 2, 1}}; }

TEST(QueryNeighborsTest, DirectionsAndFiltersKeepEngineOrder) {
  struct Case {
    const char* name;
    NodeId node;
    Dir dir;
    std::optional<ETypeId> etype;
    std::vector<NE> want;
  };
  const std::vector<Case> cases = {
      // Single-file lists are sorted by edge type, then neighbour id.
      {"out", 1, Dir::Out, std::nullopt, {{1, 2, 1}, {1, 4, 1}, {1, 3, 2}, {1, 1, 3}}},
      {"out filtered", 1, Dir::Out, 1, {{1, 2, 1}, {1, 4, 1}}},
      {"in keeps stored direction", 1, Dir::In, std::nullopt, {{2, 1, 1}, {4, 1, 2}, {1, 1, 3}}},
      {"in filtered", 1, Dir::In, 2, {{4, 1, 2}}},
      // Out half then In half: the self-loop twice, 1->2 before 2->1.
      {"both",
       1,
       Dir::Both,
       std::nullopt,
       {{1, 2, 1}, {1, 4, 1}, {1, 3, 2}, {1, 1, 3}, {2, 1, 1}, {4, 1, 2}, {1, 1, 3}}},
      {"both filtered in both halves", 1, Dir::Both, 1, {{1, 2, 1}, {1, 4, 1}, {2, 1, 1}}},
      {"both on 2", 2, Dir::Both, std::nullopt, {{2, 1, 1}, {1, 2, 1}}},
      {"no matching type", 1, Dir::Both, 9, {}},
      {"unknown id", 99, Dir::Both, std::nullopt, {}},
      {"id from a negative int", ~NodeId{0}, Dir::Out, std::nullopt, {}},
  };
  QueryDb g(4, sample());
  for (const Case& c : cases) {
    EXPECT_EQ(get_neighbors(*g, c.node, c.dir, c.etype), c.want) << c.name;
    // The same answer through a read view held for the whole query.
    EXPECT_EQ(get_neighbors(g.db->read(), c.node, c.dir, c.etype), c.want) << c.name << " (view)";
  }
}

TEST(QueryNeighborsTest, DeletedNodesAndEdgesAreWhatTheEngineHides) {
  QueryDb g(4, sample(), /*in_snapshot=*/true);
  g.write([](SingleFileDb::Tx& d) {
    ASSERT_TRUE(d.delete_node(4).ok());
    ASSERT_TRUE(d.delete_edge(1, 2, 3).ok());
    ASSERT_TRUE(d.add_edge(3, 5, 1).ok());
  });
  EXPECT_EQ(get_neighbors(*g, 1, Dir::Out, std::nullopt), (std::vector<NE>{{1, 2, 1}, {1, 1, 3}}));
  EXPECT_EQ(get_neighbors(*g, 1, Dir::In, std::nullopt), (std::vector<NE>{{2, 1, 1}, {1, 1, 3}, {3, 1, 5}}));
  for (Dir d : {Dir::Out, Dir::In, Dir::Both}) EXPECT_TRUE(get_neighbors(*g, 4, d, std::nullopt).empty());
}

TEST(QueryNeighborsTest, UnsortedEngineListsPassThroughUnchanged) {
  FakeBackend b;
  // Snapshot order first, then the delta's additions: not sorted as a whole, one entry twice.
  b.out[1] = {{2, 9}, {1, 7}, {2, 9}, {1, 3}};
  b.in[1] = {{1, 8}};
  EXPECT_EQ(get_neighbors(b, 1, Dir::Both, std::nullopt),
            (std::vector<NE>{{1, 9, 2}, {1, 7, 1}, {1, 9, 2}, {1, 3, 1}, {8, 1, 1}}));
  EXPECT_EQ(get_neighbors(b, 1, Dir::Out, 1), (std::vector<NE>{{1, 7, 1}, {1, 3, 1}}));
  b.out_calls = b.in_calls = 0;
  (void)get_neighbors(b, 1, Dir::Both, std::nullopt);
  EXPECT_EQ(b.out_calls, 1);
  EXPECT_EQ(b.in_calls, 1);
}

TEST(QueryNeighborsTest, DirectionTextIsByteExact) {
  EXPECT_EQ(parse_traversal_direction("in"), Dir::In);
  EXPECT_EQ(parse_traversal_direction("both"), Dir::Both);
  for (const char* t : {"out", "", "IN", "In", "Both", "BOTH", " in", "in ", "sideways"}) {
    EXPECT_EQ(parse_traversal_direction(t), Dir::Out) << t;
  }
  EXPECT_EQ(parse_traversal_direction(std::nullopt), Dir::Out);
}

TEST(QueryNeighborsTest, KeyReadPrefersTheLockedForm) {
  FakeBackend b;
  b.keys[5] = "five";
  EXPECT_EQ(backend_node_key(b, 5), "five");
  EXPECT_EQ(backend_node_key(b, 6), std::nullopt);
  QueryDb g(2, {}, false, {2});
  EXPECT_EQ(backend_node_key(*g, 1), "k1");
  EXPECT_EQ(backend_node_key(*g, 2), std::nullopt);
}

}  // namespace
}  // namespace tovik
