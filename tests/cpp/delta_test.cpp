#include "engine/common/delta.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "delta_test_key.h"
#include "util/platform.h"

namespace tovik {
namespace {

using testing::kDeltaKey;

using Adj = std::map<NodeId, std::vector<EdgeEnd>>;
using Incoming = std::map<NodeId, std::set<NodeId>>;

// Sorted by node so the comparison does not depend on hash order; each set keeps its own order, so
// the comparison also checks (edge type, node) ordering.
Adj sorted(const AdjacencyMap& m) {
  Adj out;
  for (const auto& [at, set] : m) out[at] = std::vector<EdgeEnd>(set.begin(), set.end());
  return out;
}

Incoming sorted(const IncomingMap& m) {
  Incoming out;
  for (const auto& [at, set] : m) out[at] = std::set<NodeId>(set.begin(), set.end());
  return out;
}

std::map<std::string, NodeId> sorted(const KeyIndexView& m) { return {m.begin(), m.end()}; }

std::set<LabelId> sorted(const LabelSet& s) { return {s.begin(), s.end()}; }

// The invariants every sequence of operations must keep.
// The views the walks read (found by array index where the derived index covers the id) hold
// exactly what the maps hold, for every id the maps name and for the ids around them.
void expect_views_match_maps(const DeltaState& d) {
  using View = EdgeEndSet::View;
  struct Side {
    const char* name;
    const AdjacencyMap& map;
    View (DeltaState::*view)(NodeId) const;
  };
  const Side sides[] = {{"out_add", d.out_add(), &DeltaState::added_out},
                        {"out_del", d.out_del(), &DeltaState::deleted_out},
                        {"in_add", d.in_add(), &DeltaState::added_in},
                        {"in_del", d.in_del(), &DeltaState::deleted_in}};
  std::set<NodeId> ids{0, 1, 2, 255, 256, 257};
  for (const Side& side : sides) {
    for (const auto& [at, set] : side.map) {
      for (NodeId near : {at - 1, at, at + 1}) ids.insert(near);
    }
  }
  for (const Side& side : sides) {
    for (NodeId id : ids) {
      const View v = (d.*side.view)(id);
      auto it = side.map.find(id);
      const std::vector<EdgeEnd> want = it == side.map.end() ? std::vector<EdgeEnd>()
                                                             : std::vector<EdgeEnd>(it->second.begin(), it->second.end());
      ASSERT_EQ(std::vector<EdgeEnd>(v.begin(), v.end()), want) << side.name << " of " << id;
      ASSERT_EQ(v.size(), want.size()) << side.name << " of " << id;
      ASSERT_EQ(v.empty(), want.empty()) << side.name << " of " << id;
    }
  }
}

void expect_invariants(const DeltaState& d) {
  expect_views_match_maps(d);
  auto mirrored = [](const AdjacencyMap& from, const AdjacencyMap& to, const char* what) {
    size_t n_from = 0, n_to = 0;
    for (const auto& [at, set] : from) {
      EXPECT_FALSE(set.empty()) << what << " holds an empty set at " << at;
      n_from += set.size();
      for (const EdgeEnd& e : set) {
        auto it = to.find(e.node);
        EXPECT_TRUE(it != to.end() && it->second.count(EdgeEnd{e.etype, at}))
            << what << " edge " << at << "-" << e.etype << "->" << e.node << " has no mirror";
      }
    }
    for (const auto& [at, set] : to) {
      EXPECT_FALSE(set.empty()) << what << " mirror holds an empty set at " << at;
      n_to += set.size();
    }
    EXPECT_EQ(n_from, n_to) << what;
    return n_from;
  };
  for (const auto& [key, older] : d.shadowed_keys()) EXPECT_FALSE(older.empty()) << "shadowed holders of " << key;
  for (const auto& [key, id] : d.key_index()) {
    auto it = d.created_nodes().find(id);
    EXPECT_TRUE(it != d.created_nodes().end() && d.node_key(it->second) == key) << "key_index names " << id << " for " << key;
    // Every entry is found again by its text where it sits.
    EXPECT_EQ(d.created_key_holder(key), id) << "key_index does not find " << key;
  }
  // The deleted-node counts kept between calls follow every change: against a made-up snapshot
  // of the even ids, asked twice (the second answer is the kept one), they match a fresh count.
  static const int kEvenIds = 0;
  DeltaState::DeletedNodeCounts fresh;
  for (NodeId id : d.deleted_nodes()) {
    const bool created = d.created_nodes().count(id) != 0, held = id % 2 == 0;
    fresh.held += held;
    fresh.held_not_created += held && !created;
    fresh.created += created;
  }
  for (int ask = 0; ask < 2; ++ask) {
    const DeltaState::DeletedNodeCounts kept = d.deleted_node_counts(&kEvenIds, [](NodeId id) { return id % 2 == 0; });
    EXPECT_EQ(kept.held, fresh.held);
    EXPECT_EQ(kept.held_not_created, fresh.held_not_created);
    EXPECT_EQ(kept.created, fresh.created);
  }
  // The kept counts of added and deleted edges are the ends the maps hold.
  EXPECT_EQ(d.added_edge_count(), mirrored(d.out_add(), d.in_add(), "add"));
  EXPECT_EQ(d.deleted_edge_count(), mirrored(d.out_del(), d.in_del(), "del"));
  const IncomingMap incoming = d.incoming_added();
  for (const auto& [s, set] : d.out_add()) {
    EXPECT_LE(s, d.added_source_bound()) << "a source above the bound";
    for (const EdgeEnd& e : set) {
      EXPECT_FALSE(d.is_edge_deleted(s, e.etype, e.node)) << "edge both added and deleted";
      auto it = incoming.find(e.node);
      EXPECT_TRUE(it != incoming.end() && it->second.count(s)) << "incoming_added misses a source";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Edges

struct EdgeOp {
  bool add;
  NodeId s;
  ETypeId t;
  NodeId d;
};

struct EdgeCase {
  const char* name;
  std::vector<EdgeOp> ops;
  Adj out_add, out_del, in_add, in_del;
  Incoming incoming;
};

constexpr NodeId kBig = NodeId{1} << 63;
constexpr ETypeId kMaxType = 0xFFFFFFFFu;

TEST(DeltaEdgeTest, AddAndDeleteSequences) {
  const std::vector<EdgeCase> cases = {
      {"delete a snapshot edge, then add it again", {{false, 1, 7, 2}, {true, 1, 7, 2}}, {}, {}, {}, {}, {{2, {1}}}},
      {"add a new edge, then delete it", {{true, 1, 7, 2}, {false, 1, 7, 2}}, {}, {}, {}, {}, {{2, {1}}}},
      {"delete an edge never added", {{false, 1, 7, 2}}, {}, {{1, {{7, 2}}}}, {}, {{2, {{7, 1}}}}, {}},
      {"delete twice records once", {{false, 1, 7, 2}, {false, 1, 7, 2}}, {}, {{1, {{7, 2}}}}, {}, {{2, {{7, 1}}}}, {}},
      {"add twice stores once", {{true, 1, 7, 2}, {true, 1, 7, 2}}, {{1, {{7, 2}}}}, {}, {{2, {{7, 1}}}}, {}, {{2, {1}}}},
      {"deleting one of two parallel edges keeps the other",
       {{true, 1, 7, 2}, {true, 1, 8, 2}, {false, 1, 7, 2}},
       {{1, {{8, 2}}}}, {}, {{2, {{8, 1}}}}, {}, {{2, {1}}}},
      {"self loop added then deleted", {{true, 3, 1, 3}, {false, 3, 1, 3}}, {}, {}, {}, {}, {{3, {3}}}},
      {"a source deleted under one type is still named under a later one",
       {{true, 1, 3, 2}, {true, 5, 4, 2}, {true, 6, 4, 2}, {true, 1, 9, 2}, {false, 1, 3, 2}, {false, 6, 4, 2}},
       {{1, {{9, 2}}}, {5, {{4, 2}}}}, {}, {{2, {{4, 5}, {9, 1}}}}, {}, {{2, {1, 5, 6}}}},
      {"former sources of two nodes, one added back",
       {{true, 1, 7, 2}, {true, 4, 7, 3}, {false, 1, 7, 2}, {false, 4, 7, 3}, {true, 1, 7, 2}},
       {{1, {{7, 2}}}}, {}, {{2, {{7, 1}}}}, {}, {{2, {1}}, {3, {4}}}},
      {"sets order by type, then node, both unsigned",
       {{true, 1, 5, 9}, {true, 1, kMaxType, 2}, {true, 1, 5, kBig}, {true, 1, 1, 100}, {true, kBig, 5, 9}},
       {{1, {{1, 100}, {5, 9}, {5, kBig}, {kMaxType, 2}}}, {kBig, {{5, 9}}}},
       {},
       {{2, {{kMaxType, 1}}}, {9, {{5, 1}, {5, kBig}}}, {100, {{1, 1}}}, {kBig, {{5, 1}}}},
       {},
       {{2, {1}}, {9, {1, kBig}}, {100, {1}}, {kBig, {1}}}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaState d;
    for (const EdgeOp& op : c.ops) {
      if (op.add) d.add_edge(kDeltaKey, op.s, op.t, op.d);
      else d.delete_edge(kDeltaKey, op.s, op.t, op.d);
    }
    EXPECT_EQ(sorted(d.out_add()), c.out_add);
    EXPECT_EQ(sorted(d.out_del()), c.out_del);
    EXPECT_EQ(sorted(d.in_add()), c.in_add);
    EXPECT_EQ(sorted(d.in_del()), c.in_del);
    EXPECT_EQ(sorted(d.incoming_added()), c.incoming);
    for (const EdgeOp& op : c.ops) {
      auto listed = [&](const Adj& m) {
        auto it = m.find(op.s);
        if (it == m.end()) return false;
        for (const EdgeEnd& e : it->second)
          if (e == EdgeEnd{op.t, op.d}) return true;
        return false;
      };
      EXPECT_EQ(d.is_edge_added(op.s, op.t, op.d), listed(c.out_add));
      EXPECT_EQ(d.is_edge_deleted(op.s, op.t, op.d), listed(c.out_del));
    }
    expect_invariants(d);
  }
}

// Change sets of the same content compare equal whatever road led there, and a former source
// alone tells two of them apart.
TEST(DeltaEdgeTest, EqualityFollowsContentNotHistory) {
  auto run = [](std::vector<EdgeOp> ops) {
    DeltaState d;
    for (const EdgeOp& op : ops) {
      if (op.add) d.add_edge(kDeltaKey, op.s, op.t, op.d);
      else d.delete_edge(kDeltaKey, op.s, op.t, op.d);
    }
    return d;
  };
  const DeltaState direct = run({{true, 1, 7, 2}, {true, 4, 7, 3}, {false, 4, 7, 3}});
  EXPECT_EQ(run({{true, 4, 7, 3}, {true, 1, 7, 2}, {false, 1, 7, 2}, {false, 4, 7, 3}, {true, 1, 7, 2}}), direct);
  EXPECT_EQ(run({{true, 1, 8, 2}, {true, 4, 7, 3}, {true, 1, 7, 2}, {false, 4, 7, 3}, {false, 1, 8, 2}}), direct);
  EXPECT_FALSE(run({{true, 1, 7, 2}, {true, 4, 7, 3}, {false, 4, 7, 3}, {true, 5, 7, 2}, {false, 5, 7, 2}}) == direct);
}

// ---------------------------------------------------------------------------------------------
// Nodes

TEST(DeltaNodeTest, DeletingACreatedNodeRemovesItsAddedEdgesAndKey) {
  DeltaState d;
  d.create_node(kDeltaKey, 1, "a");
  d.create_node(kDeltaKey, 2, std::nullopt);
  d.create_node(kDeltaKey, 3, std::nullopt);
  d.add_edge(kDeltaKey, 1, 1, 2);   // out-edge
  d.add_edge(kDeltaKey, 3, 2, 1);   // in-edge
  d.add_edge(kDeltaKey, 1, 4, 1);   // self loop
  d.add_edge(kDeltaKey, 40, 1, 1);  // in-edge from a snapshot node
  d.add_edge(kDeltaKey, 2, 1, 3);   // untouched
  d.delete_edge(kDeltaKey, 1, 9, 5);
  d.set_edge_prop(kDeltaKey, 1, 1, 2, 7, PropValue::integer(1));
  d.delete_node(kDeltaKey, 1);

  EXPECT_EQ(d.created_nodes().count(1), 0u);
  EXPECT_TRUE(d.deleted_nodes().empty());
  EXPECT_TRUE(d.key_index().empty());
  EXPECT_EQ(sorted(d.out_add()), (Adj{{2, {{1, 3}}}}));
  EXPECT_EQ(sorted(d.in_add()), (Adj{{3, {{1, 2}}}}));
  // Deletions and edge property changes are not touched.
  EXPECT_EQ(sorted(d.out_del()), (Adj{{1, {{9, 5}}}}));
  EXPECT_EQ(d.edge_props().count(EdgeTriple{1, 1, 2}), 1u);
  // The node's own incoming list goes; other lists may keep it as a former source.
  EXPECT_EQ(d.incoming_added().count(1), 0u);
  EXPECT_EQ(sorted(d.incoming_added()), (Incoming{{2, {1}}, {3, {2}}}));
  expect_invariants(d);
}

// What a page walk reads to tell an edge written since the fold (see DeltaSnapshotView::edge_run):
// the sources named into a node, whatever became of their edges or of the node, until the change
// set is emptied; node ids alone tell nothing.
TEST(DeltaNodeTest, WhatTellsAnEdgeWrittenSinceTheFold) {
  DeltaState d;
  d.add_edge(kDeltaKey, 1, 1, 2);  // added and deleted again
  d.delete_edge(kDeltaKey, 1, 1, 2);
  d.delete_edge(kDeltaKey, 3, 1, 4);  // a snapshot edge deleted and added back
  d.add_edge(kDeltaKey, 3, 1, 4);
  d.delete_edge(kDeltaKey, 5, 1, 6);  // a snapshot edge deleted only
  d.add_edge(kDeltaKey, 7, 2, 8);     // still added
  d.create_node(kDeltaKey, 11, std::nullopt);
  d.add_edge(kDeltaKey, 1, 1, 11);  // into a created node that goes
  d.add_edge(kDeltaKey, 9, 1, 11);  // the same, deleted before its node
  d.delete_edge(kDeltaKey, 9, 1, 11);
  d.delete_node(kDeltaKey, 11);
  d.create_node(kDeltaKey, 12, std::nullopt);
  d.create_node(kDeltaKey, 13, std::nullopt);
  d.add_edge(kDeltaKey, 12, 1, 13);  // between two created nodes, the source going first
  d.add_edge(kDeltaKey, 13, 3, 13);  // a self-loop
  d.delete_node(kDeltaKey, 12);
  d.delete_node(kDeltaKey, 13);
  d.create_node(kDeltaKey, 14, std::nullopt);  // a created node alone names nothing
  d.add_edge(kDeltaKey, 15, 1, 16);
  const std::pair<NodeId, NodeId> named[] = {{2, 1}, {4, 3}, {8, 7}, {11, 1}, {11, 9}, {13, 12}, {13, 13}, {16, 15}};
  for (auto [dst, src] : named) {
    EXPECT_TRUE(d.names_source(dst, src)) << src << " -> " << dst;
  }
  EXPECT_FALSE(d.names_source(6, 5));
  EXPECT_FALSE(d.names_source(1, 2));  // one way only
  EXPECT_FALSE(d.names_source(11, 7));
  EXPECT_FALSE(d.names_source(14, 1));
  EXPECT_FALSE(d.names_source(16, 14));
  // A deletion taken back takes back only what it kept; the node deleted again keeps both sources.
  d.create_node(kDeltaKey, 11, std::nullopt);
  d.add_edge(kDeltaKey, 17, 1, 11);
  const DeltaState before = d;
  d.begin_undo();
  d.delete_node(kDeltaKey, 15);
  d.delete_node(kDeltaKey, 11);
  d.rollback_undo();
  EXPECT_EQ(d, before);
  d.delete_node(kDeltaKey, 11);
  EXPECT_TRUE(d.names_source(11, 1));
  EXPECT_TRUE(d.names_source(11, 17));
  EXPECT_EQ(d.incoming_added().count(11), 0u);  // a node's deletion drops its incoming list
  expect_invariants(d);

  d.clear();
  EXPECT_FALSE(d.names_source(2, 1));
  EXPECT_FALSE(d.names_source(11, 1));
}

TEST(DeltaNodeTest, DeletingASnapshotNodeListsItAndKeepsItsEdges) {
  DeltaState d;
  d.set_node_prop(kDeltaKey, 5, 1, PropValue::string("x"));
  d.add_edge(kDeltaKey, 5, 1, 6);
  d.set_edge_prop(kDeltaKey, 5, 1, 6, 2, PropValue::boolean(true));
  d.delete_node(kDeltaKey, 5);
  EXPECT_EQ(d.deleted_nodes().count(5), 1u);
  EXPECT_EQ(d.modified_nodes().count(5), 0u);
  EXPECT_TRUE(d.is_edge_added(5, 1, 6));
  EXPECT_EQ(d.edge_props().count(EdgeTriple{5, 1, 6}), 1u);

  // A later property write makes a fresh record; the node stays deleted.
  d.set_node_prop(kDeltaKey, 5, 3, PropValue::integer(4));
  ASSERT_NE(d.get_node_delta(5), nullptr);
  EXPECT_EQ(d.get_node_delta(5)->props->at(3), PropValue::integer(4));
  EXPECT_EQ(d.deleted_nodes().count(5), 1u);
}

// Duplicate keys are allowed: a key belongs to the newest live node created with it, and deleting
// or re-creating another node must not take it away; when its holder goes, the key passes back to
// the newest older holder still alive (as a snapshot written from this state would answer).
TEST(DeltaNodeTest, KeyIndexFollowsTheNodeTheKeyNames) {
  struct Step {
    bool create;
    NodeId id;
    std::optional<std::string> key;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, NodeId> want;
  };
  const std::vector<Case> cases = {
      {"delete the node that holds the key", {{true, 1, "k"}, {false, 1, {}}}, {}},
      {"delete an earlier holder of a reused key", {{true, 1, "k"}, {true, 2, "k"}, {false, 1, {}}}, {{"k", 2}}},
      {"delete the current holder of a reused key", {{true, 1, "k"}, {true, 2, "k"}, {false, 2, {}}}, {{"k", 1}}},
      {"delete every holder, newest first", {{true, 1, "k"}, {true, 2, "k"}, {false, 2, {}}, {false, 1, {}}}, {}},
      {"an older holder deleted meanwhile is passed over",
       {{true, 1, "k"}, {true, 2, "k"}, {true, 3, "k"}, {false, 2, {}}, {false, 3, {}}},
       {{"k", 1}}},
      {"an older holder re-created under another key is passed over",
       {{true, 1, "k"}, {true, 2, "k"}, {true, 1, "j"}, {false, 2, {}}},
       {{"j", 1}}},
      {"the replaced record's key passes back", {{true, 1, "k"}, {true, 2, "k"}, {true, 2, "j"}}, {{"j", 2}, {"k", 1}}},
      {"re-create under another key", {{true, 1, "a"}, {true, 1, "b"}}, {{"b", 1}}},
      {"re-create without key", {{true, 1, "a"}, {true, 1, {}}}, {}},
      {"re-create under the same key", {{true, 1, "a"}, {true, 1, "a"}}, {{"a", 1}}},
      {"re-create when the old key moved on", {{true, 1, "a"}, {true, 2, "a"}, {true, 1, "b"}}, {{"a", 2}, {"b", 1}}},
      // Creations out of id order (a directory transaction's, or transactions committed in
      // another order than they began): the newest holder keeps the key whatever came last.
      {"a creation older than the holder waits behind it", {{true, 2, "k"}, {true, 1, "k"}}, {{"k", 2}}},
      {"the newest waiting holder takes the key",
       {{true, 3, "k"}, {true, 2, "k"}, {true, 1, "k"}, {false, 3, {}}},
       {{"k", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaState d;
    for (const Step& s : c.steps) {
      if (s.create) d.create_node(kDeltaKey, s.id, s.key ? std::optional<std::string_view>(*s.key) : std::nullopt);
      else d.delete_node(kDeltaKey, s.id);
    }
    EXPECT_EQ(sorted(d.key_index()), c.want);
    EXPECT_TRUE(d.deleted_keys().empty());
    expect_invariants(d);
  }
}

// The key index's iterators read through the change set, not through the view that made them:
// `d.key_index().find(k)` is used after its view is gone (an address sanitizer build sees it).
TEST(DeltaNodeTest, KeyIndexIteratorsOutliveTheirView) {
  DeltaState d;
  d.create_node(kDeltaKey, 1, "a");
  d.create_node(kDeltaKey, 2, "b");
  const auto found = d.key_index().find("b");
  auto walk = d.key_index().begin();
  ASSERT_FALSE(found == d.key_index().end());
  EXPECT_EQ(found->first, "b");
  EXPECT_EQ(found->second, 2u);
  std::map<std::string, NodeId> seen;
  for (; !(walk == d.key_index().end()); ++walk) seen.emplace(walk->first, walk->second);
  EXPECT_EQ(seen, (std::map<std::string, NodeId>{{"a", 1}, {"b", 2}}));
}

TEST(DeltaNodeTest, CreatingTwiceKeepsOnlyTheSecondRecord) {
  DeltaState d;
  d.create_node(kDeltaKey, 1, "a");
  d.set_node_prop(kDeltaKey, 1, 1, PropValue::integer(1));
  d.add_node_label(kDeltaKey, 1, 2);
  d.create_node(kDeltaKey, 1, "b");
  const NodeDelta* rec = d.get_node_delta(1);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(d.node_key(*rec), "b");
  EXPECT_EQ(*rec, (NodeDelta{rec->key, LabelChanges(), std::nullopt}));
  EXPECT_TRUE(d.modified_nodes().empty());
}

TEST(DeltaNodeTest, CreatingWithPropertiesEqualsCreatingThenSetting) {
  struct Case {
    const char* name;
    void (*prior)(DeltaState&);
    size_t undo_steps;  // for the creation with properties
  };
  const std::vector<Case> cases = {
      {"fresh id, fresh key", [](DeltaState&) {}, 1},
      {"key held by an older node", [](DeltaState& d) { d.create_node(kDeltaKey, 0, "a"); }, 3},
      // The newer node keeps the key; the creation waits behind it.
      {"key held by a newer node", [](DeltaState& d) { d.create_node(kDeltaKey, 2, "a"); }, 2},
      {"id created before, with properties and labels",
       [](DeltaState& d) {
         d.create_node(kDeltaKey, 1, "old");
         d.set_node_prop(kDeltaKey, 1, 4, PropValue::integer(1));
         d.add_node_label(kDeltaKey, 1, 3);
       },
       3},
      {"id created before under the same key", [](DeltaState& d) { d.create_node(kDeltaKey, 1, "a"); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaState prior;
    c.prior(prior);
    DeltaState stepwise = prior;
    stepwise.create_node(kDeltaKey, 1, "a");
    stepwise.set_node_prop(kDeltaKey, 1, 7, PropValue::string("x"));
    stepwise.set_node_prop(kDeltaKey, 1, 8, PropValue::integer(2));
    stepwise.set_node_prop(kDeltaKey, 1, 7, PropValue::null());  // a repeated key: the later value wins

    DeltaState fused = prior;
    fused.begin_undo();
    std::vector<std::pair<PropKeyId, PropValue>> props = {
        {7, PropValue::string("x")}, {8, PropValue::integer(2)}, {7, PropValue::null()}};
    fused.create_node(kDeltaKey, 1, "a", std::span(props));
    EXPECT_EQ(fused, stepwise);
    EXPECT_EQ(fused.undo_size(), c.undo_steps);
    fused.rollback_undo();
    EXPECT_EQ(fused, prior);
    expect_invariants(fused);
  }
}

TEST(DeltaNodeTest, PropertiesGoToTheCreatedRecordElseAModifiedOne) {
  DeltaState d;
  d.create_node(kDeltaKey, 1, std::nullopt);
  d.set_node_prop(kDeltaKey, 1, 10, PropValue::integer(5));
  d.set_node_prop(kDeltaKey, 1, 10, PropValue::string("replaced"));
  d.delete_node_prop(kDeltaKey, 1, 11);
  d.set_node_prop(kDeltaKey, 2, 10, PropValue::vector({1.0f, 2.0f}));
  d.delete_node_prop(kDeltaKey, 2, 10);

  EXPECT_EQ(d.modified_nodes().count(1), 0u);
  const NodeDelta* created = d.get_node_delta(1);
  ASSERT_TRUE(created && created->props);
  EXPECT_EQ(created->props->size(), 2u);
  EXPECT_EQ(created->props->at(10), PropValue::string("replaced"));
  EXPECT_EQ(created->props->at(11), std::nullopt);  // deletion marker

  const NodeDelta* modified = d.get_node_delta(2);
  ASSERT_TRUE(modified && modified->props);
  EXPECT_EQ(d.modified_nodes().count(2), 1u);
  EXPECT_FALSE(modified->key);
  EXPECT_FALSE(modified->labels_added());
  EXPECT_FALSE(modified->labels_removed());
  EXPECT_EQ(modified->props->at(10), std::nullopt);

  // Reads never make records.
  EXPECT_EQ(d.get_node_delta(3), nullptr);
  EXPECT_EQ(d.added_labels(3), nullptr);
  EXPECT_FALSE(d.is_label_added(3, 1));
  EXPECT_EQ(d.modified_nodes().size(), 1u);
}

TEST(DeltaNodeTest, LabelSequences) {
  struct Case {
    const char* name;
    bool created;
    std::vector<std::pair<bool, LabelId>> ops;  // (add?, label)
    std::optional<std::set<LabelId>> added, removed;
  };
  using S = std::set<LabelId>;
  const std::vector<Case> cases = {
      {"created: add then remove", true, {{true, 1}, {false, 1}}, S{}, std::nullopt},
      {"created: remove only", true, {{false, 1}}, std::nullopt, std::nullopt},
      {"created: add two", true, {{true, 1}, {true, 2}}, S{1, 2}, std::nullopt},
      {"snapshot node: add then remove", false, {{true, 1}, {false, 1}}, S{}, S{1}},
      {"snapshot node: remove then add", false, {{false, 1}, {true, 1}}, S{1}, S{}},
      {"snapshot node: remove only", false, {{false, 1}}, std::nullopt, S{1}},
      {"snapshot node: add twice", false, {{true, 3}, {true, 3}}, S{3}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaState d;
    if (c.created) d.create_node(kDeltaKey, 7, std::nullopt);
    for (auto [add, label] : c.ops) {
      if (add) d.add_node_label(kDeltaKey, 7, label);
      else d.remove_node_label(kDeltaKey, 7, label);
    }
    const NodeDelta* rec = d.get_node_delta(7);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->labels_added() ? std::optional<S>(sorted(*rec->labels_added())) : std::nullopt, c.added);
    EXPECT_EQ(rec->labels_removed() ? std::optional<S>(sorted(*rec->labels_removed())) : std::nullopt, c.removed);
    EXPECT_EQ(d.added_labels(7) != nullptr, c.added.has_value());
    for (LabelId l : {1u, 2u, 3u}) EXPECT_EQ(d.is_label_added(7, l), c.added && c.added->count(l));
    EXPECT_EQ(d.created_nodes().size() + d.modified_nodes().size(), 1u);
  }
}

TEST(DeltaEdgePropTest, MarkersAndReplacement) {
  DeltaState d;
  d.set_edge_prop(kDeltaKey, 1, 2, 3, 4, PropValue::floating(1.5));
  d.set_edge_prop(kDeltaKey, 1, 2, 3, 4, PropValue::floating(2.5));
  d.delete_edge_prop(kDeltaKey, 1, 2, 3, 5);
  d.delete_edge_prop(kDeltaKey, 9, 9, 9, 1);  // no edge needed
  ASSERT_EQ(d.edge_props().size(), 2u);
  const PropChanges& p = d.edge_props().at(EdgeTriple{1, 2, 3});
  EXPECT_EQ(p.at(4), PropValue::floating(2.5));
  EXPECT_EQ(p.at(5), std::nullopt);
  EXPECT_EQ(d.edge_props().at(EdgeTriple{9, 9, 9}).at(1), std::nullopt);
  EXPECT_EQ(d.edge_props().count(EdgeTriple{3, 2, 1}), 0u);
}

// A removal is a state of the change itself: a null value set is a value, and each kind of value
// reads back as set, through a replacement by a removal and back.
TEST(DeltaNodeTest, ARemovalIsNoValueOfAnyKind) {
  const PropValue values[] = {PropValue::null(), PropValue::boolean(false), PropValue::integer(0),
                              PropValue::floating(0.0), PropValue::string(""), PropValue::vector({})};
  DeltaState d;
  for (const PropValue& v : values) {
    SCOPED_TRACE(static_cast<int>(v.kind()));
    d.set_node_prop(kDeltaKey, 1, 7, v);
    const PropChange& set = d.get_node_delta(1)->props->at(7);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(*set, v);
    EXPECT_NE(set, std::nullopt);
    EXPECT_EQ(std::optional<PropValue>(set), v);
    d.delete_node_prop(kDeltaKey, 1, 7);
    const PropChange& removed = d.get_node_delta(1)->props->at(7);
    EXPECT_FALSE(removed.has_value());
    EXPECT_NE(removed, PropChange(v));
    EXPECT_EQ(std::optional<PropValue>(removed), std::nullopt);
  }
}

TEST(DeltaMapsTest, EngineFilledMaps) {
  DeltaState d;
  d.define_label(kDeltaKey, 1, "Person");
  d.define_etype(kDeltaKey, 1, "KNOWS");
  d.define_propkey(kDeltaKey, 1, "name");
  d.define_propkey(kDeltaKey, 1, "renamed");
  d.add_deleted_key(kDeltaKey, "gone");
  d.add_deleted_key(kDeltaKey, "back");
  d.remove_deleted_key(kDeltaKey, "back");
  d.remove_deleted_key(kDeltaKey, "never");
  d.set_pending_vector(kDeltaKey, 1, 2, std::vector<float>{1, 2});
  d.set_pending_vector(kDeltaKey, 3, 2, std::nullopt);
  EXPECT_EQ(d.new_labels().at(1), "Person");
  EXPECT_EQ(d.new_etypes().at(1), "KNOWS");
  EXPECT_EQ(d.new_propkeys().at(1), "renamed");
  EXPECT_EQ(d.deleted_keys(), (KeySet{"gone"}));
  EXPECT_EQ(d.pending_vectors().at(NodePropKey{1, 2}), (std::vector<float>{1, 2}));
  EXPECT_EQ(d.pending_vectors().at(NodePropKey{3, 2}), std::nullopt);
  d.clear_pending_vectors();
  EXPECT_TRUE(d.pending_vectors().empty());
  EXPECT_EQ(d.new_labels().size(), 1u);
}

// Fills every one of the fifteen maps.
void populate(DeltaState& d) {
  d.create_node(kDeltaKey, 1, "one");
  d.create_node(kDeltaKey, 2, std::nullopt);
  d.set_node_prop(kDeltaKey, 1, 1, PropValue::string("x"));
  d.add_node_label(kDeltaKey, 1, 1);
  d.set_node_prop(kDeltaKey, 50, 1, PropValue::vector({0.5f}));
  d.remove_node_label(kDeltaKey, 50, 2);
  d.delete_node(kDeltaKey, 60);
  d.add_edge(kDeltaKey, 1, 1, 2);
  d.delete_edge(kDeltaKey, 50, 1, 51);
  d.set_edge_prop(kDeltaKey, 1, 1, 2, 1, PropValue::integer(3));
  d.define_label(kDeltaKey, 1, "L");
  d.define_etype(kDeltaKey, 1, "T");
  d.define_propkey(kDeltaKey, 1, "p");
  d.add_deleted_key(kDeltaKey, "old");
  d.set_pending_vector(kDeltaKey, 1, 1, std::vector<float>{1});
}

TEST(DeltaMapsTest, ClearEmptiesEverything) {
  DeltaState d;
  populate(d);
  d.clear();
  EXPECT_EQ(d, DeltaState());
  EXPECT_FALSE(d.is_edge_added(1, 1, 2));
  EXPECT_FALSE(d.is_edge_deleted(50, 1, 51));
  EXPECT_FALSE(d.is_label_added(1, 1));
  EXPECT_EQ(d.get_node_delta(1), nullptr);
  EXPECT_EQ(d.get_node_delta(50), nullptr);
  EXPECT_EQ(d.added_labels(1), nullptr);
  expect_invariants(d);
}

TEST(DeltaMapsTest, DeepCopyIsIndependentAndRestores) {
  DeltaState d;
  populate(d);
  const DeltaState saved = d;
  EXPECT_EQ(saved, d);
  // Touch nested containers that a shallow copy would share.
  d.set_node_prop(kDeltaKey, 1, 1, PropValue::string("changed"));
  d.add_node_label(kDeltaKey, 50, 9);
  d.add_edge(kDeltaKey, 1, 2, 2);
  d.set_edge_prop(kDeltaKey, 1, 1, 2, 1, PropValue::null());
  d.delete_node(kDeltaKey, 1);
  d.clear_pending_vectors();
  EXPECT_NE(saved, d);
  EXPECT_EQ(saved.get_node_delta(1)->props->at(1), PropValue::string("x"));
  EXPECT_EQ(saved.get_node_delta(50)->labels_added(), std::nullopt);
  d = saved;
  EXPECT_EQ(d, saved);
  EXPECT_TRUE(d.is_edge_added(1, 1, 2));
  EXPECT_EQ(d.key_index().at("one"), 1u);
}

// The edge maps' arrays live in the change set's own pool, which a clear gives back whole: a copy
// taken before must hold arrays of its own, and so must a change set assigned from one.
TEST(DeltaMapsTest, CopiesKeepTheirEdgesWhenTheOriginalIsCleared) {
  auto load = [](DeltaState& d, NodeId first, ETypeId etype) {
    for (NodeId s = first; s < first + 200; ++s) {
      for (NodeId k = 1; k <= 6; ++k) d.add_edge(kDeltaKey, s, etype, first + (s * 7 + k * 13) % 200);
    }
    d.delete_edge(kDeltaKey, first, etype, first + 1000);
  };
  DeltaState d;
  load(d, 1, 1);
  const DeltaState expected = d;
  DeltaState assigned;
  assigned = d;
  DeltaState moved_from;
  load(moved_from, 1, 1);
  DeltaState moved = std::move(moved_from);  // carries its pool along
  moved_from.clear();
  load(moved_from, 9000, 3);
  d.clear();
  load(d, 5000, 2);  // new arrays, most likely where the cleared ones were
  for (const DeltaState* c : {&assigned, &moved}) {
    EXPECT_EQ(sorted(c->out_add()), sorted(expected.out_add()));
    EXPECT_EQ(sorted(c->in_add()), sorted(expected.in_add()));
    EXPECT_EQ(sorted(c->out_del()), sorted(expected.out_del()));
    expect_invariants(*c);
  }
  expect_invariants(d);
  // Growing a copied set again after its original's pool is gone.
  assigned.add_edge(kDeltaKey, 1, 1, 100000);
  EXPECT_TRUE(assigned.is_edge_added(1, 1, 100000));
  expect_invariants(assigned);
}

// Edges added round by round (every node's second edge, then every node's third...) grow all sets
// in step, so each round leaves the last round's blocks behind. Whether the edges come one by one
// or in a committed undo session, what the pool holds must stay near what the arrays need.
TEST(DeltaMapsTest, SetsGrowingInStepLeaveLittleBehind) {
  constexpr NodeId kNodes = 20000;
  constexpr NodeId kEdges = 7;
  for (bool in_session : {false, true}) {
    SCOPED_TRACE(in_session ? "in a committed session" : "outside a session");
    DeltaState d;
    if (in_session) d.begin_undo();
    for (NodeId k = 1; k <= kEdges; ++k) {
      for (NodeId s = 1; s <= kNodes; ++s) d.add_edge(kDeltaKey, s, 1, (s * 31 + k * 977) % kNodes + 1);
    }
    if (in_session) d.commit_undo();
    size_t needed = 0;
    for (const AdjacencyMap* map : {&d.out_add(), &d.in_add()}) {
      for (const auto& [at, set] : *map) {
        if (set.size() > 1) needed += (set.size() * sizeof(EdgeEnd) + 7) & ~size_t{7};
      }
    }
    ASSERT_GT(needed, size_t{2} << 20);
    EXPECT_LE(d.edge_array_bytes_held(), needed * 3 / 2 + (size_t{1} << 20));
    expect_invariants(d);
  }
}

// A directory holds the room a commit's apply may take before its log write. For commits of one
// edge each, the edges of nodes growing in step (served by the blocks their sets give back, which
// leaves the pool's rest short for long runs), a pool made ready for the commit's edges leaves a
// room small enough for the heap: a mapping made and dropped per commit would cost more than the
// commit's apply. Only the maps' doublings ask for more.
TEST(DeltaMapsTest, APoolReadyForACommitsEdgesLeavesItARoomOnTheHeap) {
  constexpr NodeId kNodes = 5000;
  DeltaGrowth one_edge;
  one_edge.added_edges = 1;
  one_edge.added_sources = 1;
  DeltaState d;
  size_t mapped = 0;
  size_t commits = 0;
  for (NodeId k = 0; k < 8; ++k) {
    for (NodeId s = 1; s <= kNodes; ++s, ++commits) {
      d.ready_edge_pool(1);
      if (d.apply_room(one_edge) >= MemoryRoom::kMapped) ++mapped;
      d.add_edge(kDeltaKey, s, 1, (s * 31 + k * 977) % kNodes + 1);
    }
  }
  EXPECT_LT(mapped, 40u) << "of " << commits << " commits";
}

// The process's mapped address space, in bytes.
size_t vm_size_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

// A move of the arrays to a fresh pool that runs out of memory half way must leave every set
// readable: the sets already moved must not point into the fresh pool's freed slabs. The commit
// that compacts does not fail for it (a commit closes its journal where it must not fail): the
// arrays stay where they were.
TEST(DeltaMapsTest, CompactionThatRunsOutOfMemoryKeepsTheEdges) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own mappings cannot run under an address-space limit";
#endif
  DeltaState d;
  // Sources with full small arrays, their arrays moved to a fresh pool at the commit.
  d.begin_undo();
  for (NodeId s = 1; s <= 2000; ++s) {
    for (NodeId k = 0; k < 60; ++k) d.add_edge(kDeltaKey, s, 1, 100000 + (s * 61 + k * 7) % 20000);
  }
  d.commit_undo();
  // One more edge each: every source's array outgrows the pool and gives its block back. A
  // session this small keeps its journal, so the commit frees nothing before it compacts.
  d.begin_undo();
  for (NodeId s = 1; s <= 2000; ++s) d.add_edge(kDeltaKey, s, 2, 1);
  const DeltaState expected = d;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = vm_size_bytes() + (size_t{200} << 10);  // the fresh pool's first two slabs fit
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const size_t held_before = d.edge_array_bytes_held();
  bool threw = false;
  try {
    d.commit_undo();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_FALSE(threw);
  EXPECT_EQ(d.edge_array_bytes_held(), held_before) << "limit " << tight.rlim_cur;
  // New mappings most likely land where the fresh pool's slabs were.
  DeltaState other;
  for (NodeId s = 1; s <= 20000; ++s) {
    for (NodeId k = 0; k < 6; ++k) other.add_edge(kDeltaKey, s, 9, 900000 + k);
  }
  EXPECT_TRUE(sorted(d.out_add()) == sorted(expected.out_add()));
  EXPECT_TRUE(sorted(d.in_add()) == sorted(expected.in_add()));
}

// ---------------------------------------------------------------------------------------------
// Undo journal

TEST(DeltaUndoTest, RecordsOnlyRealChanges) {
  DeltaState d;
  populate(d);
  struct Case {
    const char* name;
    void (*op)(DeltaState&);
    size_t entries;
  };
  const std::vector<Case> cases = {
      {"add an edge already added", [](DeltaState& x) { x.add_edge(kDeltaKey, 1, 1, 2); }, 0},
      {"delete an edge already deleted", [](DeltaState& x) { x.delete_edge(kDeltaKey, 50, 1, 51); }, 0},
      // The two ends; a source named by its end costs no entry of its own.
      {"add a new edge", [](DeltaState& x) { x.add_edge(kDeltaKey, 7, 1, 8); }, 2},
      // The two ends, and the source kept once its end is gone.
      {"cancel an added edge", [](DeltaState& x) { x.delete_edge(kDeltaKey, 1, 1, 2); }, 3},
      {"replace a property", [](DeltaState& x) { x.set_node_prop(kDeltaKey, 1, 1, PropValue::string("y")); }, 1},
      {"remove an absent label from a created node", [](DeltaState& x) { x.remove_node_label(kDeltaKey, 1, 7); }, 0},
      {"delete a node already deleted", [](DeltaState& x) { x.delete_node(kDeltaKey, 60); }, 0},
      {"define a name again", [](DeltaState& x) { x.define_label(kDeltaKey, 1, "L"); }, 0},
      {"clear", [](DeltaState& x) { x.clear(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeltaState before = d;
    d.begin_undo();
    c.op(d);
    EXPECT_EQ(d.undo_size(), c.entries);
    d.rollback_undo();
    EXPECT_EQ(d, before);
    EXPECT_FALSE(d.undo_active());
  }
}

TEST(DeltaUndoTest, SessionLifecycle) {
  DeltaState d;
  d.rollback_undo();  // no session: nothing happens
  d.add_edge(kDeltaKey, 1, 1, 2);
  d.begin_undo();
  d.add_edge(kDeltaKey, 3, 1, 4);
  d.commit_undo();
  d.rollback_undo();
  EXPECT_TRUE(d.is_edge_added(3, 1, 4));

  // A second begin keeps the first session's changes.
  d.begin_undo();
  d.add_edge(kDeltaKey, 5, 1, 6);
  d.begin_undo();
  d.add_edge(kDeltaKey, 7, 1, 8);
  d.rollback_undo();
  EXPECT_TRUE(d.is_edge_added(5, 1, 6));
  EXPECT_FALSE(d.is_edge_added(7, 1, 8));

  // Copies do not record; a moved delta takes its journal along.
  d.begin_undo();
  d.add_edge(kDeltaKey, 9, 1, 10);
  DeltaState copy = d;
  EXPECT_FALSE(copy.undo_active());
  EXPECT_TRUE(copy.is_edge_added(9, 1, 10));
  DeltaState moved = std::move(d);
  EXPECT_TRUE(moved.undo_active());
  moved.rollback_undo();
  EXPECT_FALSE(moved.is_edge_added(9, 1, 10));
  EXPECT_TRUE(moved.is_edge_added(5, 1, 6));

  // Assigning over a recording delta is itself undone.
  moved.begin_undo();
  const DeltaState before = moved;
  moved = DeltaState();
  moved.add_edge(kDeltaKey, 11, 1, 12);
  moved.rollback_undo();
  EXPECT_EQ(moved, before);
}

PropValue random_value(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return PropValue::null();
    case 1: return PropValue::boolean(rng() & 1);
    case 2: return PropValue::integer(static_cast<int64_t>(rng() % 5) - 2);
    case 3: return PropValue::floating(static_cast<double>(rng() % 4) / 2);
    case 4: return PropValue::string(std::string(rng() % 3, 'v'));
    default: return PropValue::vector(std::vector<float>(rng() % 3, 1.0f));
  }
}

// One random operation over a small id space, so that operations keep colliding.
void random_op(DeltaState& d, std::mt19937_64& rng, bool allow_wholesale) {
  auto node = [&] { return NodeId{1 + rng() % 10}; };
  auto small = [&] { return static_cast<uint32_t>(1 + rng() % 3); };
  static const char* kKeys[] = {"a", "b", "c"};
  const unsigned pick = static_cast<unsigned>(rng() % (allow_wholesale ? 22 : 20));
  switch (pick) {
    case 0:
    case 1: {
      const unsigned k = static_cast<unsigned>(rng() % 4);
      d.create_node(kDeltaKey, node(), k < 3 ? std::optional<std::string_view>(kKeys[k]) : std::nullopt);
      break;
    }
    case 2: {
      // Deleting a created node must leave no added edge touching it.
      const NodeId id = node();
      const bool was_created = d.created_nodes().count(id) != 0;
      d.delete_node(kDeltaKey, id);
      if (was_created) {
        EXPECT_EQ(d.out_add().count(id) + d.in_add().count(id) + d.incoming_added().count(id), 0u);
        for (const AdjacencyMap* m : {&d.out_add(), &d.in_add()})
          for (const auto& [at, set] : *m)
            for (const EdgeEnd& e : set) EXPECT_NE(e.node, id) << "added edge survives its node";
      }
      break;
    }
    case 3: case 4: case 5: d.add_edge(kDeltaKey, node(), small(), node()); break;
    case 6: case 7: d.delete_edge(kDeltaKey, node(), small(), node()); break;
    case 8: d.set_node_prop(kDeltaKey, node(), small(), random_value(rng)); break;
    case 9: d.delete_node_prop(kDeltaKey, node(), small()); break;
    case 10: d.add_node_label(kDeltaKey, node(), small()); break;
    case 11: d.remove_node_label(kDeltaKey, node(), small()); break;
    case 12: d.set_edge_prop(kDeltaKey, node(), small(), node(), small(), random_value(rng)); break;
    case 13:
      if (rng() % 3 == 0) {
        // What an edge's deletion leaves: none of its changes, the snapshot's keys deleted.
        std::vector<PropKeyId> snapshot_keys(rng() % 3);
        for (PropKeyId& k : snapshot_keys) k = small();
        d.drop_edge_props(kDeltaKey, EdgeTriple{node(), small(), node()}, snapshot_keys);
      } else {
        d.delete_edge_prop(kDeltaKey, node(), small(), node(), small());
      }
      break;
    case 14: d.define_label(kDeltaKey, small(), kKeys[rng() % 3]); break;
    case 15: d.define_etype(kDeltaKey, small(), kKeys[rng() % 3]); break;
    case 16: d.define_propkey(kDeltaKey, small(), kKeys[rng() % 3]); break;
    case 17:
      if (rng() & 1) d.add_deleted_key(kDeltaKey, kKeys[rng() % 3]);
      else d.remove_deleted_key(kDeltaKey, kKeys[rng() % 3]);
      break;
    case 18:
      if (rng() & 1) d.set_pending_vector(kDeltaKey, node(), small(), std::vector<float>(rng() % 3, 2.0f));
      else d.set_pending_vector(kDeltaKey, node(), small(), std::nullopt);
      break;
    case 19:
      if (rng() % 4 == 0) d.clear_pending_vectors();
      break;
    case 20: d.clear(); break;
    default: {
      DeltaState other;
      for (int i = 0; i < 5; ++i) random_op(other, rng, false);
      d = other;
      break;
    }
  }
}

// The journal must be invisible going forward and exact going back: a recorded session ends, after
// rollback, equal to the deep copy taken at begin; after commit, equal to the same operations run
// without a journal.
// A bulk transaction's journal must not stay allocated after it ends (it holds about a hundred
// bytes per write), while a small one's buffer is kept for the next transaction.
TEST(DeltaUndoTest, EndingALargeSessionReleasesItsJournal) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    DeltaState d;
    d.begin_undo();
    d.add_edge(kDeltaKey, 1, 1, 2);
    d.commit_undo();
    const size_t small = d.undo_capacity();
    EXPECT_GT(small, 0u);
    d.begin_undo();
    EXPECT_EQ(d.undo_capacity(), small);  // reused, not reallocated
    for (NodeId n = 1; n <= 100'000; ++n) d.add_edge(kDeltaKey, n, 1, n + 1);
    EXPECT_GT(d.undo_capacity(), 100'000u);
    if (commit) d.commit_undo();
    else d.rollback_undo();
    EXPECT_LE(d.undo_capacity(), small * 64);
    EXPECT_EQ(d.is_edge_added(50, 1, 51), commit);
  }
}

// A bulk load's batch (one transaction of tens of thousands of creations) leaves no journal
// buffer behind either: it would hold as much as the nodes' records.
TEST(DeltaUndoTest, ABatchOfCreationsLeavesNoJournalBehind) {
  DeltaState d;
  for (NodeId lo = 1; lo <= 100'000; lo += 50'000) {
    d.begin_undo();
    d.reserve_created_nodes(50'000);
    for (NodeId n = lo; n < lo + 50'000; ++n) d.create_node(kDeltaKey, n, "k" + std::to_string(n));
    d.commit_undo();
    EXPECT_LE(d.undo_capacity(), 10'000u);
  }
  EXPECT_EQ(d.created_nodes().size(), 100'000u);
}

TEST(DeltaUndoTest, RollbackMatchesDeepCopyOnRandomSessions) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    DeltaState d;
    const int warmup = static_cast<int>(rng() % 40);
    for (int i = 0; i < warmup; ++i) random_op(d, rng, false);

    for (int session = 0; session < 4; ++session) {
      const DeltaState at_begin = d;
      DeltaState plain = d;
      const uint64_t ops_seed = rng();
      const int n = 1 + static_cast<int>(rng() % 30);
      const bool allow_wholesale = session == 3;

      d.begin_undo();
      std::mt19937_64 ops(ops_seed), ops_plain(ops_seed);
      for (int i = 0; i < n; ++i) {
        random_op(d, ops, allow_wholesale);
        random_op(plain, ops_plain, allow_wholesale);
        expect_invariants(d);
      }
      ASSERT_EQ(d, plain) << "recording changed the forward result";

      if (rng() % 3 == 0) {
        d.commit_undo();
        EXPECT_EQ(d, plain);
      } else {
        d.rollback_undo();
        ASSERT_EQ(d, at_begin);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A hub's sets change layout as they grow past one sorted array and shrink back; a rolled-back
// session across both changes must restore them exactly, in order, with their mirrors.
TEST(DeltaUndoTest, RollbackRestoresAHubAcrossItsLayouts) {
  constexpr NodeId kHub = 1;
  DeltaState d;
  for (NodeId n = 2; n < 302; ++n) {
    d.add_edge(kDeltaKey, kHub, static_cast<ETypeId>(n % 3), n);
    d.add_edge(kDeltaKey, n, 1, kHub);
  }
  d.create_node(kDeltaKey, 5000, std::nullopt);
  d.add_edge(kDeltaKey, kHub, 0, 5000);
  d.add_edge(kDeltaKey, 5000, 0, kHub);
  const DeltaState at_begin = d;
  d.begin_undo();
  for (NodeId n = 302; n < 700; ++n) d.add_edge(kDeltaKey, kHub, static_cast<ETypeId>(n % 3), n);
  for (NodeId n = 2; n < 650; ++n) d.delete_edge(kDeltaKey, kHub, static_cast<ETypeId>(n % 3), n);
  for (NodeId n = 2; n < 302; n += 2) d.delete_edge(kDeltaKey, n, 1, kHub);
  d.delete_node(kDeltaKey, 5000);
  expect_invariants(d);
  EXPECT_EQ(d.out_add().at(kHub).size(), 50u);
  d.rollback_undo();
  EXPECT_EQ(d, at_begin);
  EXPECT_EQ(sorted(d.out_add()), sorted(at_begin.out_add()));
  EXPECT_EQ(sorted(d.in_add()), sorted(at_begin.in_add()));
  EXPECT_EQ(sorted(d.incoming_added()), sorted(at_begin.incoming_added()));
  expect_invariants(d);
}

// The same for the journal of one session that creates nodes batch by batch.
TEST(DeltaUndoTest, ReservingBatchAfterBatchGrowsTheJournalGeometrically) {
  DeltaState d;
  d.begin_undo();
  size_t moves = 0;
  size_t capacity = d.undo_capacity();
  NodeId id = 1;
  for (int batch = 0; batch < 1000; ++batch) {
    d.reserve_created_nodes(10);
    if (d.undo_capacity() != capacity) ++moves;
    capacity = d.undo_capacity();
    for (int k = 0; k < 10; ++k, ++id) d.create_node(kDeltaKey, id, std::nullopt);
  }
  EXPECT_EQ(d.undo_size(), 10000u);
  EXPECT_LE(moves, 16u);
  d.rollback_undo();
  EXPECT_TRUE(d.created_nodes().empty());
}

// ---------------------------------------------------------------------------------------------
// Keys in the change set's arena

// A copy reads its keys from an arena of its own: the original cleared and refilled with other
// keys of the same lengths (over the same bytes) leaves the copy's records and index as they were.
TEST(DeltaKeyArenaTest, CopyHoldsItsOwnKeys) {
  DeltaState d;
  populate(d);
  d.create_node(kDeltaKey, 3, "two");
  d.create_node(kDeltaKey, 4, "two");  // 3 waits behind 4 for the key
  const DeltaState copy = d;
  DeltaState assigned;
  assigned = d;
  d.clear();
  for (NodeId n = 1; n <= 4; ++n) d.create_node(kDeltaKey, n, "zzz");
  for (const DeltaState* c : {&copy, static_cast<const DeltaState*>(&assigned)}) {
    expect_invariants(*c);
    EXPECT_EQ(sorted(c->key_index()), (std::map<std::string, NodeId>{{"one", 1}, {"two", 4}}));
    EXPECT_EQ(c->node_key(*c->get_node_delta(3)), "two");
  }
  DeltaState from_copy = copy;
  from_copy.delete_node(kDeltaKey, 4);  // the key passes back to 3
  EXPECT_EQ(from_copy.key_index().at("two"), 3u);
  EXPECT_EQ(copy.key_index().at("two"), 4u);
}

// A rolled-back session gives back the key bytes it appended: a loop of created-and-rolled-back
// nodes holds no more than one such session did.
TEST(DeltaKeyArenaTest, RollbackGivesBackTheKeysItAdded) {
  DeltaState d;
  d.create_node(kDeltaKey, 1, "before");
  size_t held = 0;
  for (int round = 0; round < 20; ++round) {
    d.begin_undo();
    for (NodeId n = 2; n < 20'000; ++n) d.create_node(kDeltaKey, n, "node-" + std::to_string(n));
    if (round == 0) held = d.key_bytes_held();
    d.rollback_undo();
    EXPECT_EQ(d.created_nodes().size(), 1u);
  }
  EXPECT_LE(d.key_bytes_held(), held / 4);
  EXPECT_EQ(d.key_index().at("before"), 1u);
}

// After a rollback the index must not view key bytes the session appended: the next keys are
// written over them. Keys passed between holders, dropped and taken again inside the session
// are the ways an entry comes back viewing another record's key.
TEST(DeltaKeyArenaTest, KeysComeBackWholeAfterARollback) {
  // A session's steps: create the node with the key "k", or delete it.
  struct Step {
    bool create;
    NodeId id;
  };
  struct Case {
    const char* name;
    std::vector<Step> session;
  };
  const Case cases[] = {
      {"taken over, both holders deleted", {{true, 10}, {false, 2}, {false, 10}}},
      {"dropped, then taken by a new node", {{false, 2}, {true, 10}}},
      {"holder recreated with the same key, then deleted", {{true, 2}, {true, 10}, {false, 10}, {false, 2}}},
      {"shadowed holder passed the key back", {{true, 10}, {true, 11}, {false, 11}, {false, 1}, {false, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaState d;
    d.create_node(kDeltaKey, 1, "k");
    d.create_node(kDeltaKey, 2, "k");  // 2 holds "k", 1 waits behind it
    const DeltaState at_begin = d;
    d.begin_undo();
    for (const Step& step : c.session) {
      if (step.create) d.create_node(kDeltaKey, step.id, "k");
      else d.delete_node(kDeltaKey, step.id);
    }
    d.rollback_undo();
    // Written over the bytes the session appended, with keys of the same length.
    for (NodeId n = 100; n < 110; ++n) d.create_node(kDeltaKey, n, "x");
    expect_invariants(d);
    ASSERT_NE(d.key_index().find(std::string("k")), d.key_index().end());
    EXPECT_EQ(d.key_index().at("k"), 2u);
    for (NodeId n = 100; n < 110; ++n) d.delete_node(kDeltaKey, n);
    EXPECT_EQ(d, at_begin);
    d.delete_node(kDeltaKey, 2);
    EXPECT_EQ(d.key_index().at("k"), 1u);
  }
}

// The same over random sessions: after each rollback, keys written over the session's bytes must
// not change what the index finds.
TEST(DeltaKeyArenaTest, RandomRollbacksLeaveNoViewOfGivenBackBytes) {
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    DeltaState d;
    for (int i = 0; i < 30; ++i) random_op(d, rng, false);
    for (int session = 0; session < 4; ++session) {
      const std::map<std::string, NodeId> want = sorted(d.key_index());
      d.begin_undo();
      const int n = 1 + static_cast<int>(rng() % 30);
      for (int i = 0; i < n; ++i) random_op(d, rng, session == 3);
      d.rollback_undo();
      d.begin_undo();
      for (NodeId f = 1000; f < 1020; ++f) d.create_node(kDeltaKey, f, "z");
      for (const auto& [key, id] : want) {
        auto it = d.key_index().find(key);
        ASSERT_NE(it, d.key_index().end()) << key;
        EXPECT_EQ(it->second, id);
      }
      expect_invariants(d);
      d.rollback_undo();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Room asked for created nodes reaches the key index only when keyed nodes come: a keyless bulk
// load does not hold index room for keys it never has.
TEST(DeltaKeyArenaTest, KeyIndexRoomOnlyForKeyedNodes) {
  DeltaState d;
  d.reserve_created_nodes(10'000);
  for (NodeId n = 1; n <= 5000; ++n) d.create_node(kDeltaKey, n, std::nullopt);
  EXPECT_EQ(d.key_index().capacity(), 0u);
  EXPECT_GE(d.created_nodes().capacity(), 10'000u);
  d.create_node(kDeltaKey, 5001, "first key");
  EXPECT_GE(d.key_index().capacity(), 5000u);  // what was left of the reservation
  const size_t room = d.key_index().capacity();
  for (NodeId n = 5002; n <= 10'000; ++n) d.create_node(kDeltaKey, n, "k" + std::to_string(n));
  EXPECT_EQ(d.key_index().capacity(), room);  // no growth within the reservation
  expect_invariants(d);
}

// ---------------------------------------------------------------------------------------------
// The index of the edge sets by node id

// What the index may hold: as much as the maps' own entries and ends.
size_t edge_entry_bytes(const DeltaState& d) {
  size_t n = 0;
  for (const AdjacencyMap* m : {&d.out_add(), &d.out_del(), &d.in_add(), &d.in_del()}) {
    n += m->size() * sizeof(AdjacencyMap::value_type);
  }
  return n + (d.added_edge_count() + d.deleted_edge_count()) * 2 * sizeof(EdgeEnd);
}

// Random edge traffic over a few thousand nodes with two hubs (whose sets turn chunked and back),
// in sessions that commit or roll back, with nodes deleted, the arrays compacted, the change set
// copied, moved, assigned and cleared (as a fold does, inside and outside a session): after every
// step, each node's views are exactly its map entries, and the index holds pages (the array path
// is what is checked, not only the hash fallback) within the maps' own memory while they grow.
TEST(DeltaEdgeIndexTest, ViewsFollowTheMapsThroughEveryChange) {
  constexpr NodeId kNodes = 3000;
  constexpr NodeId kHubs[] = {7, 1500};
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    DeltaState d;
    auto node = [&] { return NodeId{1 + rng() % kNodes}; };
    auto end_node = [&] { return rng() % 8 == 0 ? kHubs[rng() % 2] : node(); };
    bool saw_pages = false;
    for (int session = 0; session < 24; ++session) {
      const bool record = session % 3 != 0;
      const bool rollback = record && rng() % 2 == 0;
      const DeltaState before = d;
      if (record) d.begin_undo();
      const int ops = 200 + static_cast<int>(rng() % 1500);
      for (int i = 0; i < ops; ++i) {
        const unsigned pick = static_cast<unsigned>(rng() % 100);
        const ETypeId t = static_cast<ETypeId>(rng() % 3);
        if (pick < 70) {
          d.add_edge(kDeltaKey, end_node(), t, end_node());
        } else if (pick < 97) {
          d.delete_edge(kDeltaKey, end_node(), t, end_node());
        } else if (pick < 99) {
          const NodeId id = node();
          if (rng() % 2) d.create_node(kDeltaKey, id, std::nullopt);
          d.delete_node(kDeltaKey, id);
        } else if (session % 8 == 5) {
          d.clear();
        }
      }
      expect_invariants(d);
      saw_pages = saw_pages || d.edge_index_bytes_held() > 0;
      // Within the maps' memory as they grow; within twice it as they shrink.
      EXPECT_LE(d.edge_index_bytes_held(), 2 * edge_entry_bytes(d) + 4 * 4096);
      if (record) {
        if (rollback) {
          d.rollback_undo();
          ASSERT_EQ(d, before);
        } else {
          d.commit_undo();
        }
        expect_invariants(d);
      }
      switch (session % 6) {
        case 1: {
          DeltaState copy = d;
          expect_invariants(copy);
          d = std::move(copy);
          expect_invariants(copy);  // moved from: empty, and its views agree
          break;
        }
        case 4: {
          DeltaState moved(std::move(d));
          expect_invariants(d);
          d = moved;
          break;
        }
        default: break;
      }
      expect_invariants(d);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(saw_pages);
  }
}

// Edges over ids far apart take no page each: the index stays within the maps' memory, and every
// id it does not cover is answered from the maps.
TEST(DeltaEdgeIndexTest, SparseIdsCostNoPageEach) {
  DeltaState d;
  for (NodeId i = 1; i <= 2000; ++i) d.add_edge(kDeltaKey, i << 20, 1, (i << 20) + 3);
  EXPECT_LE(d.edge_index_bytes_held(), edge_entry_bytes(d));
  expect_invariants(d);
  // Dense ids among them are covered, and the views still agree.
  for (NodeId i = 1; i <= 4000; ++i) d.add_edge(kDeltaKey, i, 1, i + 1);
  EXPECT_GT(d.edge_index_bytes_held(), 0u);
  EXPECT_LE(d.edge_index_bytes_held(), edge_entry_bytes(d));
  expect_invariants(d);
  // Emptied again, the index gives its pages back.
  for (NodeId i = 1; i <= 4000; ++i) d.delete_edge(kDeltaKey, i, 1, i + 1);
  EXPECT_LE(d.edge_index_bytes_held(), 2 * edge_entry_bytes(d) + 4096);
  expect_invariants(d);
}

}  // namespace
}  // namespace tovik
