// Multi-step traversal: step direction texts, edge-type filters, first-meeting order, no seen set
// across steps, duplicate and unknown start ids, keys of the final frontier, and the count.
#include <gtest/gtest.h>

#include <sstream>

#include "query/traversal.h"
#include "query_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;
using Steps = std::vector<TraversalMultiStep>;

// "id:key" per node ("id:-" without a key); also checks that the count agrees.
template <class R>
std::string run(const R& backend, std::vector<NodeId> start, const Steps& steps) {
  // The order of the result is kept as returned, so the expected strings pin down order as well as
  // membership.
  auto got = traverse_multi(backend, start, steps);
  // With no steps the start list {2, 1, 2, 99} must count as 4, because repeated and unknown ids
  // are kept there.
  EXPECT_EQ(traverse_multi_count(backend, start, steps), got.size());
  std::ostringstream o;
  // tellp() is 0 until something is written, so the space goes between entries and an empty result
  // gives an empty string.
  for (const auto& [id, key] : got) o << (o.tellp() > 0 ? " " : "") << id << ':' << key.value_or("-");
  return o.str();
}

// Duplicates are dropped among the neighbours a step collects, not in the start list: starting
// from {1, 1} with edges to 2 and 3 gives 2 and 3 once each, while the same kind of repeat with no
// steps stays in the output.
TEST(QueryMultiStepTest, Table) {
  struct Case {
    const char* name;
    std::vector<E> edges;
    std::vector<NodeId> start;
    Steps steps;
    std::string want;
  };
  const std::vector<E> ab = {{1, 1, 2}};
  const std::vector<Case> cases = {
      {"no steps: start ids as given", ab, {2, 1, 2, 99}, {}, "2:k2 1:k1 2:k2 99:-"},
      {"empty start", ab, {}, {{"both", std::nullopt}}, ""},
      {"both from a", ab, {1}, {{"both", std::nullopt}}, "2:k2"},
      {"both from b", ab, {2}, {{"both", std::nullopt}}, "1:k1"},
      {"out from b", ab, {2}, {{"out", std::nullopt}}, ""},
      {"in from b", ab, {2}, {{"in", std::nullopt}}, "1:k1"},
      {"opposite edges met once", {{1, 1, 2}, {2, 1, 1}}, {1}, {{"both", std::nullopt}}, "2:k2"},
      {"no seen set across steps", ab, {1}, {{"out", std::nullopt}, {"in", std::nullopt}}, "1:k1"},
      {"self-loop", {{1, 1, 1}}, {1}, {{"out", std::nullopt}}, "1:k1"},
      {"shared neighbour once", {{1, 1, 2}, {3, 1, 2}}, {1, 3}, {{"out", std::nullopt}}, "2:k2"},
      {"duplicate start expanded, neighbours once", {{1, 1, 2}, {1, 1, 3}}, {1, 1}, {{"out", std::nullopt}},
       "2:k2 3:k3"},
      {"filter nobody has empties the rest", ab, {1}, {{"out", 7}, {"both", std::nullopt}}, ""},
      {"both with filter 1", {{1, 1, 2}, {3, 2, 1}}, {1}, {{"both", 1}}, "2:k2"},
      {"both with filter 2", {{1, 1, 2}, {3, 2, 1}}, {1}, {{"both", 2}}, "3:k3"},
      // Single-file lists sort by (edge type, neighbour): 1 -1-> 3, 1 -1-> 4, then 1 -2-> 2.
      {"engine list order", {{1, 1, 4}, {1, 2, 2}, {1, 1, 3}}, {1}, {{"out", std::nullopt}}, "3:k3 4:k4 2:k2"},
      {"first meeting across parents", {{1, 1, 3}, {2, 1, 4}, {2, 1, 3}}, {2, 1}, {{"out", std::nullopt}},
       "3:k3 4:k4"},
      {"out list before in list", {{3, 1, 1}, {1, 1, 2}}, {1}, {{"both", std::nullopt}}, "2:k2 3:k3"},
      {"unknown and negative ids contribute nothing", ab, {~NodeId{0}, 50}, {{"both", std::nullopt}}, ""},
      {"two hops", {{1, 1, 2}, {2, 1, 3}, {2, 1, 4}, {4, 1, 1}}, {1}, {{"out", std::nullopt}, {"out", std::nullopt}},
       "3:k3 4:k4"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh database with nodes 1 to 4 whatever its edges name, so 50, 99 and ~0
    // are ids no node holds, and an edge in the table should stay within 1 to 4.
    QueryDb g(4, c.edges);
    EXPECT_EQ(run(*g, c.start, c.steps), c.want) << c.name;
  }
}

// Any other text walks both lists here, unlike parse_traversal_direction, which falls back to Out.
TEST(QueryMultiStepTest, OnlyExactInAndOutWalkOneList) {
  // Node 2 is reachable from 1 only through the out list and node 3 only through the in list, so
  // the result shows which lists were read.
  QueryDb g(3, {{1, 1, 2}, {3, 1, 1}});
  for (const char* t : {"both", "", "IN", "In", "OUT", "Out", " in", "out ", "sideways"}) {
    EXPECT_EQ(run(*g, {1}, {{t, std::nullopt}}), "2:k2 3:k3") << '"' << t << '"';
  }
  EXPECT_EQ(run(*g, {1}, {{"out", std::nullopt}}), "2:k2");
  EXPECT_EQ(run(*g, {1}, {{"in", std::nullopt}}), "3:k3");
}

TEST(QueryMultiStepTest, KeysOfDeletedAndKeylessNodes) {
  QueryDb g(4, {{1, 1, 2}, {1, 1, 3}, {1, 1, 4}}, /*in_snapshot=*/true, /*keyless=*/{3});
  g.write([](SingleFileDb::Tx& d) {
    ASSERT_TRUE(d.delete_node(4).ok());
    // The id of the deleted node 4 is not reused, and the add_edge call below relies on getting 5.
    ASSERT_TRUE(d.create_node("fresh").ok());  // node 5
    ASSERT_TRUE(d.add_edge(1, 1, 5).ok());
  });
  // Deleting node 4 also hides the edge 1->4, while keyless node 3 is still reached.
  EXPECT_EQ(run(*g, {1}, {{"out", std::nullopt}}), "2:k2 3:- 5:fresh");
  // Without steps a deleted node stays in the result, with no key.
  EXPECT_EQ(run(*g, {4, 3}, {}), "4:- 3:-");
}

TEST(QueryMultiStepTest, KeysThroughTheLockedReadOfAnotherEngine) {
  FakeBackend b;
  // Entries are {edge type, neighbour}; sorting would put 7 before 9.
  b.out[1] = {{2, 9}, {1, 7}};  // not sorted: kept as listed
  b.keys[9] = "nine";
  EXPECT_EQ(run(b, {1}, {{"out", std::nullopt}}), "9:nine 7:-");
}

}  // namespace
}  // namespace tovik
