// The one road from a change to the delta: a change written as a record payload and decoded back
// is the same change, every record the decoder refuses is listed, and the apply routine does what
// each target asks of it.
#include <gtest/gtest.h>

#include <map>

#include "engine/common/apply.h"
#include "single_file_fixture.h"
#include "snapshot_test_util.h"

namespace tovik {
namespace {

using T = WalRecordType;
using testing::snap_edge;
using testing::snap_node;

std::vector<uint8_t> payload_of(const Change& c) {
  const ChangePayload p(c);
  std::vector<uint8_t> out(p.size());
  p.write_to(out.data());
  return out;
}

// Every field of a change as text, values included.
std::string fields(const Change& c) {
  std::ostringstream o;
  o << static_cast<int>(c.type) << " node=" << c.node << " etype=" << c.etype << " dst=" << c.dst << " id=" << c.name_id
    << " text=" << c.text;
  if (c.value) o << " value=" << testing::prop_text(*c.value);
  if (c.vector) o << " vector=" << testing::prop_text(PropValue::vector(*c.vector));
  return o.str();
}

TEST(ApplyTest, EveryChangeIsWrittenAsItsRecordAndDecodedBack) {
  PropValue text = PropValue::string("é");
  PropValue number = PropValue::integer(-5);
  std::vector<float> vec{0.5f, -2.0f};
  const struct {
    Change change;
    std::vector<uint8_t> record;  // the builder's payload: what the record tests pin byte by byte
  } cases[] = {
      {{.type = T::CreateNode, .node = 9, .text = "key"}, build_create_node_payload(9, std::string("key"))},
      {{.type = T::CreateNode, .node = 9}, build_create_node_payload(9, std::nullopt)},
      {{.type = T::DeleteNode, .node = 1ull << 40}, build_delete_node_payload(1ull << 40)},
      {{.type = T::AddEdge, .node = 1, .etype = 2, .dst = 3}, build_edge_payload(1, 2, 3)},
      {{.type = T::DeleteEdge, .node = 3, .etype = 2, .dst = 1}, build_edge_payload(3, 2, 1)},
      {{.type = T::DefineLabel, .name_id = 4, .text = "L"}, build_define_payload(4, "L")},
      {{.type = T::DefineEtype, .name_id = 5, .text = ""}, build_define_payload(5, "")},
      {{.type = T::DefinePropkey, .name_id = 6, .text = "name"}, build_define_payload(6, "name")},
      {{.type = T::AddNodeLabel, .node = 7, .name_id = 8}, build_node_label_payload(7, 8)},
      {{.type = T::RemoveNodeLabel, .node = 7, .name_id = 8}, build_node_label_payload(7, 8)},
      {{.type = T::SetNodeProp, .node = 7, .name_id = 1, .value = &text}, build_set_node_prop_payload(7, 1, text)},
      {{.type = T::DelNodeProp, .node = 7, .name_id = 1}, build_node_prop_key_payload(7, 1)},
      {{.type = T::SetEdgeProp, .node = 1, .etype = 2, .dst = 3, .name_id = 4, .value = &number},
       build_set_edge_prop_payload(1, 2, 3, 4, number)},
      {{.type = T::DelEdgeProp, .node = 1, .etype = 2, .dst = 3, .name_id = 4}, build_del_edge_prop_payload(1, 2, 3, 4)},
      {{.type = T::SetNodeVector, .node = 2, .name_id = 3, .vector = &vec}, build_set_vector_payload(2, 3, vec)},
      {{.type = T::DelNodeVector, .node = 2, .name_id = 3}, build_node_prop_key_payload(2, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fields(c.change));
    EXPECT_EQ(payload_of(c.change), c.record);
    Change decoded;
    DecodedValues storage;
    ASSERT_TRUE(decode_change(WalRecord(c.change.type, 1, c.record), decoded, storage));
    EXPECT_EQ(fields(decoded), fields(c.change));
  }
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(bytes.size() - n);
  return bytes;
}

TEST(ApplyTest, RecordsThatCarryNoChange) {
  std::vector<uint8_t> bad_tag = build_set_node_prop_payload(1, 2, PropValue::integer(1));
  bad_tag[kNodePropKeyPayload] = 9;
  std::vector<uint8_t> bad_name = build_define_payload(1, "ab");
  bad_name[kDefineFixed] = 0xFF;
  const struct {
    const char* why;
    T type;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"begin", T::Begin, {}},
      {"commit", T::Commit, {}},
      {"rollback", T::Rollback, {}},
      {"a reserved code", T::Reserved62, build_delete_node_payload(1)},
      {"a short create", T::CreateNode, std::vector<uint8_t>(kCreateNodeFixed - 1)},
      {"a short delete", T::DeleteNode, std::vector<uint8_t>(kDeleteNodePayload - 1)},
      {"a short edge", T::AddEdge, std::vector<uint8_t>(kEdgePayload - 1)},
      {"a short edge deletion", T::DeleteEdge, std::vector<uint8_t>(kEdgePayload - 1)},
      {"a name that is not UTF-8", T::DefineLabel, bad_name},
      {"a short label", T::AddNodeLabel, std::vector<uint8_t>(kNodeLabelPayload - 1)},
      {"a property without a value", T::SetNodeProp, build_node_prop_key_payload(1, 2)},
      {"an unknown value tag", T::SetNodeProp, bad_tag},
      {"a short property deletion", T::DelNodeProp, std::vector<uint8_t>(kNodePropKeyPayload - 1)},
      {"an edge property without a value", T::SetEdgeProp, build_del_edge_prop_payload(1, 2, 3, 4)},
      {"a short edge property deletion", T::DelEdgeProp, std::vector<uint8_t>(kEdgePropKeyPayload - 1)},
      {"a vector longer than its payload", T::SetNodeVector, cut(build_set_vector_payload(1, 2, {1.0f}), 1)},
      {"a short vector deletion", T::DelNodeVector, std::vector<uint8_t>(kNodePropKeyPayload - 1)},
  };
  for (const auto& c : cases) {
    Change decoded;
    DecodedValues storage;
    EXPECT_FALSE(decode_change(WalRecord(c.type, 1, c.payload), decoded, storage)) << c.why;
  }
}

// A delta with a snapshot below it: nodes 1-3, the edge 1 -1-> 2.
struct Fixture {
  SnapshotData::Ptr snap = [] {
    SnapshotBuildInput in;
    for (NodeId id = 1; id <= 3; ++id) in.nodes.push_back(snap_node(id));
    in.edges.push_back(snap_edge(1, 1, 2));
    in.generation = 1;
    return testing::parse_ok(testing::build_ok(in));
  }();
  DeltaState delta;
  ApplyTarget live{.delta = delta, .snapshot = snap.get()};

  void apply(Change c) { apply_change(c, live); }
};

TEST(ApplyTest, EdgeDeletionsRecordOnlyEdgesThatExist) {
  Fixture f;
  f.apply({.type = T::CreateNode, .node = 4});
  f.apply({.type = T::AddEdge, .node = 4, .etype = 1, .dst = 1});
  // An edge neither the snapshot nor the delta holds: nothing to record.
  f.apply({.type = T::DeleteEdge, .node = 2, .etype = 1, .dst = 3});
  EXPECT_TRUE(f.delta.out_del().empty());
  // A deleted node takes its edges along; deleting one of them afterwards records nothing more.
  f.apply({.type = T::DeleteNode, .node = 4});
  f.apply({.type = T::DeleteEdge, .node = 4, .etype = 1, .dst = 1});
  EXPECT_TRUE(f.delta.out_add().empty());
  EXPECT_TRUE(f.delta.out_del().empty());
  f.apply({.type = T::DeleteNode, .node = 1});
  f.apply({.type = T::DeleteEdge, .node = 1, .etype = 1, .dst = 2});
  EXPECT_EQ(f.delta.out_del().size(), 1u);
  EXPECT_EQ(f.delta.out_del().at(1), (EdgeEndSet{{1, 2}}));
}

// An edge's deletion takes its properties, whichever deletion it is: the change set's changes go
// and the snapshot's are recorded as deleted, so the edge added back reads none. Properties
// recorded on a triple that is no live edge stay.
TEST(ApplyTest, AnEdgesDeletionTakesItsProperties) {
  auto snap = [] {
    SnapshotBuildInput in;
    for (NodeId id = 1; id <= 3; ++id) in.nodes.push_back(snap_node(id));
    in.edges.push_back(snap_edge(1, 1, 2, PropMap{{7, PropValue::integer(7)}}));
    in.edges.push_back(snap_edge(3, 1, 2, PropMap{{7, PropValue::integer(8)}}));
    in.generation = 1;
    return testing::parse_ok(testing::build_ok(in));
  }();
  DeltaState delta;
  const ApplyTarget t{.delta = delta, .snapshot = snap.get()};
  auto apply = [&](Change c) { apply_change(c, t); };
  auto set = [&](NodeId s, NodeId d, PropKeyId k) {
    PropValue v = PropValue::integer(1);
    apply({.type = T::SetEdgeProp, .node = s, .etype = 1, .dst = d, .name_id = k, .value = &v});
  };
  auto changes = [&](NodeId s, NodeId d) -> std::map<PropKeyId, bool> {  // key -> holds a value
    std::map<PropKeyId, bool> out;
    auto it = delta.edge_props().find(EdgeTriple{s, 1, d});
    if (it != delta.edge_props().end()) {
      for (const auto& [k, v] : it->second) out[k] = v.has_value();
    }
    return out;
  };
  using Keys = std::map<PropKeyId, bool>;
  // A snapshot edge: its own key is marked deleted, the delta's change goes.
  set(1, 2, 9);
  apply({.type = T::DeleteEdge, .node = 1, .etype = 1, .dst = 2});
  EXPECT_EQ(changes(1, 2), (Keys{{7, false}}));
  apply({.type = T::AddEdge, .node = 1, .etype = 1, .dst = 2});
  EXPECT_EQ(changes(1, 2), (Keys{{7, false}}));
  // A property written to the deleted triple stays; deleting the deleted edge again keeps it.
  apply({.type = T::DeleteEdge, .node = 1, .etype = 1, .dst = 2});
  set(1, 2, 5);
  apply({.type = T::DeleteEdge, .node = 1, .etype = 1, .dst = 2});
  EXPECT_EQ(changes(1, 2), (Keys{{5, true}, {7, false}}));
  // An edge the delta added: the entry goes whole.
  apply({.type = T::AddEdge, .node = 1, .etype = 2, .dst = 3});
  PropValue v = PropValue::integer(2);
  apply({.type = T::SetEdgeProp, .node = 1, .etype = 2, .dst = 3, .name_id = 4, .value = &v});
  apply({.type = T::DeleteEdge, .node = 1, .etype = 2, .dst = 3});
  EXPECT_EQ(delta.edge_props().count(EdgeTriple{1, 2, 3}), 0u);
  // A node's deletion takes the properties of every edge it takes: snapshot ones both ways and
  // added ones, of a snapshot node and of a node the delta created.
  set(3, 2, 6);
  apply({.type = T::DeleteNode, .node = 2});
  EXPECT_EQ(changes(3, 2), (Keys{{7, false}}));
  apply({.type = T::CreateNode, .node = 10});
  apply({.type = T::AddEdge, .node = 3, .etype = 1, .dst = 10});
  set(3, 10, 1);
  apply({.type = T::DeleteNode, .node = 10});
  EXPECT_EQ(delta.edge_props().count(EdgeTriple{3, 1, 10}), 0u);
  // A triple that is no edge keeps what is recorded on it.
  set(2, 3, 1);
  apply({.type = T::DeleteEdge, .node = 2, .etype = 1, .dst = 3});
  apply({.type = T::DeleteNode, .node = 3});
  EXPECT_EQ(changes(2, 3), (Keys{{1, true}}));
}

TEST(ApplyTest, ACreationWithPropertiesIsTheCreationThenItsProperties) {
  std::vector<std::pair<PropKeyId, PropValue>> props{{1, PropValue::integer(1)}, {2, PropValue::string("x")}};
  std::vector<std::pair<PropKeyId, PropValue>> again = props;
  Fixture one;
  one.apply({.type = T::CreateNode, .node = 5, .text = "k", .props = props});
  Fixture many;
  many.apply({.type = T::CreateNode, .node = 5, .text = "k"});
  for (auto& [k, v] : again) many.apply({.type = T::SetNodeProp, .node = 5, .name_id = k, .value = &v});
  EXPECT_TRUE(one.delta == many.delta);
  // A snapshot node is left to the snapshot; its properties are still set.
  Fixture folded;
  std::vector<std::pair<PropKeyId, PropValue>> on_snapshot{{1, PropValue::integer(1)}};
  folded.apply({.type = T::CreateNode, .node = 2, .text = "k", .props = on_snapshot});
  EXPECT_TRUE(folded.delta.created_nodes().empty());
  EXPECT_EQ(folded.delta.get_node_delta(2)->props->at(1), PropValue::integer(1));
}

// A vector set writes itself (normalised) over a vector value that the slot's current vector
// hides when the value would read as given under it, so that the value never reads again; a value
// the new vector hides too is left for a later set or fold.
TEST(ApplyTest, AVectorSetTakesAValueItsCurrentVectorHides) {
  // Normalising the stored form of `other` again moves it by a rounding step.
  const std::vector<float> other{1.0f, 2.0f}, diagonal{1.0f, 1.0f}, twice{2.0f, 2.0f};
  const std::vector<float> other_stored = stored_vector_form(other, true);
  const PropValue value = PropValue::vector(diagonal);  // normalises to `twice`
  const PropValue taken = PropValue::vector(stored_vector_form(twice, true));
  ASSERT_NE(taken, value);
  ASSERT_NE(stored_vector_form(other_stored, true), other_stored);
  enum class Current { Store, Pending, PendingDeletion, StoreOfValue, None };
  struct Case {
    const char* why;
    Current current;
    PropValue value;
    std::vector<float> next;
    NodeId node = 1;
    bool value_in_snapshot = false;
    bool node_deleted = false;
    bool settled = false;
    bool takes = false;
  };
  const Case cases[] = {
      {.why = "hidden by the stored vector", .current = Current::Store, .value = value, .next = twice, .takes = true},
      {.why = "hidden by the vector the transaction set", .current = Current::Pending, .value = value, .next = twice,
       .takes = true},
      {.why = "hidden, folded into the snapshot", .current = Current::Store, .value = value, .next = twice, .node = 3,
       .value_in_snapshot = true, .takes = true},
      {.why = "hidden by the new vector too", .current = Current::Store, .value = value, .next = {3.0f, 1.0f}},
      {.why = "the current vector is its own", .current = Current::StoreOfValue, .value = value, .next = twice},
      {.why = "the current vector's stored floats", .current = Current::Store, .value = PropValue::vector(other_stored),
       .next = other_stored},
      {.why = "no vector hides it", .current = Current::None, .value = value, .next = twice},
      {.why = "the vector was deleted", .current = Current::PendingDeletion, .value = value, .next = twice},
      {.why = "no vector value", .current = Current::Store, .value = PropValue::integer(5), .next = twice},
      {.why = "the node is deleted", .current = Current::Store, .value = value, .next = twice, .node_deleted = true},
      {.why = "no node holds the id", .current = Current::Store, .value = value, .next = twice, .node = 9},
      {.why = "settled by its transaction", .current = Current::Store, .value = value, .next = twice, .settled = true},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.value_in_snapshot) {
      SnapshotBuildInput in;
      for (NodeId id = 1; id <= 3; ++id) {
        in.nodes.push_back(snap_node(id, std::nullopt, id == 3 ? PropMap{{7, c.value}} : PropMap{}));
      }
      in.generation = 1;
      f.snap = testing::parse_ok(testing::build_ok(in));
      f.live.snapshot = f.snap.get();
    }
    VectorStoreMap stores;
    stores.emplace(7, VectorStore(engine_store_config(2)));
    f.live.stores = &stores;
    if (c.current == Current::Store || c.current == Current::StoreOfValue) {
      ASSERT_TRUE(stores.at(7).insert(c.node, c.current == Current::Store ? other : diagonal).ok());
    }
    if (c.current == Current::Pending || c.current == Current::PendingDeletion) {
      std::vector<float> v = other;
      f.apply({.type = c.current == Current::Pending ? T::SetNodeVector : T::DelNodeVector, .node = c.node, .name_id = 7,
               .vector = &v});
    }
    // A value written after the node's deletion reads under the id until a fold, hidden by nothing.
    if (c.node_deleted) f.apply({.type = T::DeleteNode, .node = c.node});
    if (!c.value_in_snapshot) {
      PropValue v = c.value;
      f.apply({.type = T::SetNodeProp, .node = c.node, .name_id = 7, .value = &v});
    }
    std::vector<float> next = c.next;
    f.apply({.type = T::SetNodeVector, .node = c.node, .name_id = 7, .vector = &next, .settled = c.settled});
    const NodeDelta* nd = f.delta.get_node_delta(c.node);
    std::optional<PropValue> after;
    if (nd && nd->props && nd->props->count(7)) after = *nd->props->at(7);
    if (c.takes) {
      EXPECT_EQ(after, taken) << c.why;
    } else {
      EXPECT_EQ(after, c.value_in_snapshot ? std::nullopt : std::optional(c.value)) << c.why;
    }
  }
}

// The rule above over a value in the snapshot, under a vector set since the store loaded the node's
// vector from that value: the store tells where the value can still read as given under the new
// vector, and the snapshot is read only there. What the set takes must be what the rule says of
// the value itself, whatever the value, whatever came between, and wherever it has zeros.
TEST(ApplyTest, AVectorSetOverAFoldedVectorTakesWhatTheRuleSays) {
  using Floats = std::vector<float>;
  struct Case {
    const char* why;
    std::optional<Floats> value;  // node 3's value under key 7 in the snapshot
    std::vector<std::optional<Floats>> since;  // committed to the store after its load (none: a deletion)
    Floats next;
    bool takes;
  };
  const Case cases[] = {
      {"a value the store normalised, read as given again", Floats{1, 1}, {Floats{1, 2}}, {2, 2}, true},
      {"the same through two vectors since", Floats{1, 1}, {Floats{1, 2}, Floats{5, 1}}, {2, 2}, true},
      {"a vector apart from the value", Floats{1, 1}, {Floats{1, 2}}, {3, 1}, false},
      {"a vector apart only in its second element", Floats{1, 1}, {Floats{1, 2}}, {1, 1.001f}, false},
      // Unit-length floats the store kept as given load as themselves only, even where normalising
      // moves them by a rounding step: the vector set back to those floats is stored as others,
      // which hide them; the vector they were normalised from, whose stored form they are, shows
      // nothing the value would not.
      {"a value of unit length the store kept as given", stored_vector_form(Floats{1, 2}, true), {Floats{2, 1}},
       stored_vector_form(Floats{1, 2}, true), false},
      {"the vector a value of unit length was normalised from", stored_vector_form(Floats{1, 2}, true),
       {Floats{2, 1}}, {1, 2}, false},
      // Floats that are their own stored form read as the vector does under it.
      {"a value of unit length that is its own stored form", stored_vector_form(Floats{3, 4}, true), {Floats{1, 2}},
       {3, 4}, false},
      {"a value that starts with a zero", Floats{0, 1, 1}, {Floats{1, 2, 3}}, {0, 2, 2}, true},
      {"a vector apart from it after the zero", Floats{0, 1, 1}, {Floats{1, 2, 3}}, {0, 1, 2}, false},
      {"a vector with a zero where the value has none", Floats{1, 1, 1}, {Floats{1, 2, 3}}, {0, 1, 1}, false},
      {"a vector with the other zero where the value has one", Floats{0, 1, 1}, {Floats{1, 2, 3}}, {-0.0f, 2, 2},
       false},
      {"the vector deleted outright, then set again", Floats{1, 1}, {std::nullopt, Floats{1, 2}}, {2, 2}, true},
      {"no value in the snapshot", std::nullopt, {Floats{1, 2}}, {2, 2}, false},
      {"a value the store refused", Floats{0, 0}, {Floats{1, 2}}, {1, 1}, false},
      {"a value of another length, which the store skipped", Floats{1, 1, 1}, {Floats{1, 2}}, {2, 2}, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    SnapshotBuildInput in;
    // Node 2's vector comes first and fixes the key's length.
    const size_t length = c.next.size();
    in.nodes.push_back(snap_node(1));
    in.nodes.push_back(snap_node(2, std::nullopt, PropMap{{7, PropValue::vector(Floats(length, 1.0f))}}));
    in.nodes.push_back(snap_node(3, std::nullopt, c.value ? PropMap{{7, PropValue::vector(*c.value)}} : PropMap{}));
    in.generation = 1;
    f.snap = testing::parse_ok(testing::build_ok(in));
    f.live.snapshot = f.snap.get();
    VectorStoreMap stores = load_vector_stores(*f.snap);
    ASSERT_EQ(stores.count(7), 1u) << c.why;
    VectorStore& store = stores.at(7);
    for (const auto& v : c.since) {
      if (v) {
        ASSERT_TRUE(store.insert(3, *v).ok()) << c.why;
      } else if (auto id = store.vector_of(3)) {
        store.remove(*id);
      }
    }
    // The rule itself, on the value as the snapshot holds it and the vector the store holds now.
    const std::optional<std::span<const float>> current = store.get(3);
    ASSERT_TRUE(current) << c.why;
    const bool rule = c.value && c.value->size() == length && vector_would_reveal(*c.value, c.next, true) &&
                      vector_hides(*c.value, *current, true);
    ASSERT_EQ(rule, c.takes) << c.why;
    f.live.stores = &stores;
    Floats next = c.next;
    f.apply({.type = T::SetNodeVector, .node = 3, .name_id = 7, .vector = &next});
    const NodeDelta* nd = f.delta.get_node_delta(3);
    std::optional<PropValue> after;
    if (nd && nd->props && nd->props->count(7)) after = *nd->props->at(7);
    if (c.takes) {
      EXPECT_EQ(after, PropValue::vector(stored_vector_form(c.next, true))) << c.why;
    } else {
      EXPECT_EQ(after, std::nullopt) << c.why;
    }
  }
}

// A directory logs a transaction's property changes before its vectors, having settled at the
// calls what each vector does to a property it also writes: replay in that order leaves such a
// property alone, where a single file's log, in call order, has the vector take the value it hid.
TEST(ApplyTest, ReplayInBatchOrderLeavesAPropertyItsTransactionWrites) {
  auto record_of = [](Change c) { return WalRecord(c.type, 1, payload_of(c)); };
  PropValue value = PropValue::vector({1.0f, 1.0f});
  std::vector<float> next{2.0f, 2.0f};
  const PropValue taken = PropValue::vector(stored_vector_form(next, true));
  const Change prop{.type = T::SetNodeProp, .node = 1, .name_id = 7, .value = &value};
  const Change vector{.type = T::SetNodeVector, .node = 1, .name_id = 7, .vector = &next};
  for (const bool batch_order : {false, true}) {
    for (const bool one_transaction : {false, true}) {
      Fixture f;
      VectorStoreMap stores;
      stores.emplace(7, VectorStore(engine_store_config(2)));
      ASSERT_TRUE(stores.at(7).insert(1, std::vector<float>{3.0f, 4.0f}).ok());
      std::vector<CommittedTransaction> log(2);
      log[0] = {1, {record_of(prop)}};
      log[1] = {2, {record_of(vector)}};
      if (one_transaction) {
        log[0].records.push_back(record_of(vector));
        log.pop_back();
      }
      replay_transactions(log,
                          {.delta = f.delta, .snapshot = f.snap.get(), .stores = &stores, .batch_order = batch_order});
      const PropValue after = *f.delta.get_node_delta(1)->props->at(7);
      EXPECT_EQ(after, batch_order && one_transaction ? value : taken) << batch_order << one_transaction;
    }
  }
}

TEST(ApplyTest, WhatEachTargetReceives) {
  std::vector<float> vec{1.0f, 2.0f};
  const Change changes[] = {
      {.type = T::CreateNode, .node = 41},
      {.type = T::DefineLabel, .name_id = 7, .text = "L"},
      {.type = T::DefineEtype, .name_id = 2, .text = "E"},
      {.type = T::DefinePropkey, .name_id = 3, .text = "P"},
      {.type = T::SetNodeVector, .node = 41, .name_id = 3, .vector = &vec},
      {.type = T::DelNodeVector, .node = 1, .name_id = 3},
  };
  auto run = [&](const ApplyTarget& t) {
    for (Change c : changes) {
      std::vector<float> copy = vec;
      if (c.vector) c.vector = &copy;
      apply_change(c, t);
    }
  };

  // Replay: names enter the dictionaries above their ids, node ids raise the counter.
  Fixture replay;
  NameDictionary labels, etypes, propkeys;
  uint64_t next = 1;
  run({.delta = replay.delta, .snapshot = replay.snap.get(), .labels = &labels, .etypes = &etypes,
       .propkeys = &propkeys, .next_node_id = &next});
  EXPECT_EQ(next, 42u);
  EXPECT_EQ(labels.name_of(7), "L");
  EXPECT_EQ(labels.counter(), 8u);
  EXPECT_EQ(etypes.id_of("E"), 2u);
  EXPECT_EQ(propkeys.id_of("P"), 3u);
  EXPECT_EQ(replay.delta.new_labels().at(7), "L");
  EXPECT_EQ(replay.delta.pending_vectors().size(), 2u);

  // A live write: the delta only; the vectors wait in it.
  Fixture live;
  run(live.live);
  EXPECT_TRUE(live.delta == replay.delta);

  // A directory commit: the vectors go to the list for its stores, never into the delta.
  Fixture commit;
  PendingVectorList to_stores;
  run({.delta = commit.delta, .snapshot = commit.snap.get(), .vectors = &to_stores});
  EXPECT_TRUE(commit.delta.pending_vectors().empty());
  ASSERT_EQ(to_stores.size(), 2u);
  EXPECT_EQ(to_stores[0].first, (NodePropKey{41, 3}));
  EXPECT_EQ(to_stores[0].second, vec);
  EXPECT_EQ(to_stores[1].first, (NodePropKey{1, 3}));
  EXPECT_FALSE(to_stores[1].second.has_value());
}

}  // namespace
}  // namespace tovik
