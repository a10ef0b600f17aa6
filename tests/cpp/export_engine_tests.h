// Export and import through a real engine, written once and instantiated per engine by
// export_single_file_test.cpp and export_multi_file_test.cpp. `Engine` is a configuration of
// engine_fixture.h: opening, a committed write, the fold of the delta into a snapshot
// (checkpoint / optimise) and the transaction probes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "engine_fixture.h"
#include "export/export.h"
#include "export/import.h"

namespace tovik::testing {

// Everything a reader sees, by names and keys rather than ids: node key -> (prop name -> value),
// the edges as (source key, edge-type name, destination key), and the edge properties.
struct GraphImage {
  std::map<std::string, std::map<std::string, PropValue>> nodes;
  std::set<std::tuple<std::string, std::string, std::string>> edges;
  std::map<std::tuple<std::string, std::string, std::string>, std::map<std::string, PropValue>> edge_props;
  friend bool operator==(const GraphImage&, const GraphImage&) = default;
};

template <class Db>
std::map<std::string, PropValue> named(const Db& db, const std::optional<PropMap>& props) {
  std::map<std::string, PropValue> out;
  if (!props) return out;
  for (const auto& [k, v] : *props) out[db.get_propkey_name(k).value_or("?" + std::to_string(k))] = v;
  return out;
}

template <class Db>
GraphImage image_of(const Db& db) {
  GraphImage g;
  for (NodeId id : db.list_nodes()) g.nodes[db.get_node_key(id).value_or("")] = named(db, db.get_node_props(id));
  for (const auto& e : db.list_edges()) {
    auto t = std::make_tuple(db.get_node_key(e.src).value_or(""), db.get_etype_name(e.etype).value_or("?"),
                             db.get_node_key(e.dst).value_or(""));
    g.edges.insert(t);
    auto props = named(db, db.get_edge_props(e.src, e.etype, e.dst));
    if (!props.empty()) g.edge_props[t] = props;
  }
  return g;
}

template <class Engine>
class ExportEngineTest : public ::testing::Test {
 protected:
  using Db = typename Engine::Db;

  std::string json_path(const char* name = "out.json") const { return dir_.file(name); }
  std::unique_ptr<Db> open(const char* name, bool read_only = false) { return Engine::open(dir_, name, read_only); }

  // A graph spread over snapshot and delta: four keyed nodes, a keyless one, every kind of
  // property under names made by get-or-create (so they are in no delta map), edges by name.
  void fill(Db& db) {
    const PropKeyId name = db.get_or_create_propkey("name");
    const PropKeyId score = db.get_or_create_propkey("score");
    const PropKeyId flag = db.get_or_create_propkey("flag");
    const PropKeyId ratio = db.get_or_create_propkey("ratio");
    const PropKeyId emb = db.get_or_create_propkey("emb");
    const PropKeyId none = db.get_or_create_propkey("none");
    const ETypeId knows = db.get_or_create_etype("KNOWS");
    Engine::write(db, [&](auto& w) {
      NodeId a = *w.create_node("alice");
      NodeId b = *w.create_node("bob");
      ASSERT_TRUE(w.set_node_prop(a, name, PropValue::string("Alice \"A\"\n")).ok());
      ASSERT_TRUE(w.set_node_prop(a, score, PropValue::integer(std::numeric_limits<int64_t>::min())).ok());
      ASSERT_TRUE(w.set_node_prop(a, flag, PropValue::boolean(true)).ok());
      ASSERT_TRUE(w.set_node_prop(b, ratio, PropValue::floating(1e-300)).ok());
      ASSERT_TRUE(w.set_node_prop(b, emb, PropValue::vector({0.1f, -2.5f, 3e38f})).ok());
      ASSERT_TRUE(w.set_node_prop(b, none, PropValue::null()).ok());
      ASSERT_TRUE(w.add_edge(a, knows, b).ok());
    });
    Engine::fold(db);
    const ETypeId likes = *Engine::define_etype(db, "LIKES");
    Engine::write(db, [&](auto& w) {
      NodeId c = *w.create_node("carol");
      NodeId d = *w.create_node("dave");
      ASSERT_TRUE(w.set_node_prop(c, ratio, PropValue::floating(-0.5)).ok());
      ASSERT_TRUE(w.add_edge(c, likes, d).ok());
      ASSERT_TRUE(w.add_edge(d, knows, c).ok());
      ASSERT_TRUE(w.create_node(std::nullopt).ok());
    });
  }

  TempDir dir_;
};

TYPED_TEST_SUITE_P(ExportEngineTest);

TYPED_TEST_P(ExportEngineTest, RoundTripThroughBothFormsOfTheFile) {
  auto src = this->open("src");
  this->fill(*src);
  ExportedDatabase doc = export_database(*src, ExportSwitches{});
  EXPECT_EQ(doc.stats.node_count, 5u);
  EXPECT_EQ(doc.stats.edge_count, 3u);
  // Names made by get-or-create and names already in the snapshot are in the schema too.
  EXPECT_EQ(doc.schema.prop_keys.size(), 6u);
  EXPECT_EQ(doc.schema.etypes.size(), 2u);

  for (bool pretty : {false, true}) {
    ASSERT_TRUE(write_export_json(doc, this->json_path(), pretty).ok());
    auto dst = this->open(pretty ? "dst_pretty" : "dst");
    auto r = import_from_json(*dst, this->json_path(), ImportSettings{});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->node_count, 5);
    EXPECT_EQ(r->edge_count, 3);
    EXPECT_EQ(r->skipped, 0);
    GraphImage want = image_of(*src);
    want.edge_props.clear();  // edge properties are not imported
    EXPECT_TRUE(image_of(*dst) == want);
    EXPECT_EQ(dst->count_nodes(), 5u);
    // A second import of the same document finds every keyed node and creates only the keyless one.
    r = import_from_json(*dst, this->json_path(), ImportSettings{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->node_count, 1);
    EXPECT_EQ(r->skipped, 4);
    EXPECT_EQ(r->edge_count, 3);
    EXPECT_EQ(dst->count_nodes(), 6u);
  }
}

TYPED_TEST_P(ExportEngineTest, CollectionContentAndSwitches) {
  auto db = this->open("db");
  const PropKeyId named_key = db->get_or_create_propkey("named");
  TypeParam::write(*db, [&](auto& w) {
    NodeId a = *w.create_node("a");
    NodeId b = *w.create_node(std::nullopt);
    ASSERT_TRUE(w.set_node_prop(a, 77, PropValue::integer(1)).ok());  // a key id without a name
    ASSERT_TRUE(w.set_node_prop(a, named_key, PropValue::integer(2)).ok());
    ASSERT_TRUE(w.add_edge(a, 99, b).ok());  // an edge type without a name
    ASSERT_TRUE(w.set_edge_prop(a, 99, b, named_key, PropValue::string("e")).ok());
  });
  ExportedDatabase doc = export_database(*db, ExportSwitches{});
  ASSERT_EQ(doc.nodes.size(), 2u);
  EXPECT_EQ(doc.nodes[0].key, "a");
  EXPECT_EQ(doc.nodes[0].props.count("prop_77"), 1u);
  EXPECT_EQ(exported_to_prop_value(doc.nodes[0].props.at("named")), PropValue::integer(2));
  EXPECT_FALSE(doc.nodes[1].key);
  EXPECT_TRUE(doc.nodes[1].props.empty());
  ASSERT_EQ(doc.edges.size(), 1u);
  EXPECT_EQ(doc.edges[0].etype_name, "etype_99");
  EXPECT_EQ(doc.edges[0].src, doc.nodes[0].id);
  EXPECT_EQ(doc.edges[0].dst, doc.nodes[1].id);
  EXPECT_EQ(exported_to_prop_value(doc.edges[0].props.at("named")), PropValue::string("e"));
  EXPECT_EQ(doc.schema.prop_keys, (ExportedNames{{named_key, "named"}}));
  EXPECT_TRUE(doc.schema.etypes.empty());
  EXPECT_FALSE(doc.exported_at.empty());

  ExportedDatabase edges_only = export_database(*db, ExportSwitches{false, true, false});
  EXPECT_TRUE(edges_only.nodes.empty());
  EXPECT_EQ(edges_only.stats.node_count, 0u);
  EXPECT_EQ(edges_only.stats.edge_count, 1u);
  EXPECT_TRUE(edges_only.schema.prop_keys.empty());
  EXPECT_EQ(edges_only.edges[0].props.count("named"), 1u);  // names still come from the dictionary
  ExportedDatabase nodes_only = export_database(*db, ExportSwitches{true, false, true});
  EXPECT_TRUE(nodes_only.edges.empty());
  EXPECT_EQ(nodes_only.stats.node_count, 2u);
}

TYPED_TEST_P(ExportEngineTest, ImportRules) {
  // Hand-written document: schema ids differ from the target's, a node whose key the target holds,
  // a property outside the schema, edges by name, by number and to a node the document lacks.
  const std::string text = R"({"version":9,"exported_at":"x","stats":{"node_count":0,"edge_count":0},
    "schema":{"labels":{"5":"L"},"etypes":{"40":"KNOWS"},"prop_keys":{"30":"age"}},
    "nodes":[{"id":100,"key":"old","props":{"age":{"type":"int","value":1}}},
             {"id":101,"key":"new","props":{"age":{"type":"int","value":2},"stray":{"type":"int","value":3}}},
             {"id":102,"props":{}},
             {"id":102,"key":"dup","props":{}}],
    "edges":[{"src":100,"dst":101,"etype":40,"etype_name":"KNOWS","props":{"age":{"type":"int","value":9}}},
             {"src":101,"dst":102,"etype":7,"props":{}},
             {"src":101,"dst":555,"etype":40,"etype_name":"KNOWS","props":{}}]})";
  std::ofstream(this->json_path()) << text;

  auto db = this->open("db");
  db->get_or_create_etype("other");  // so that KNOWS gets id 2 here
  NodeId old_id = 0;
  TypeParam::write(*db, [&](auto& w) { old_id = *w.create_node("old"); });

  ImportSettings settings;
  settings.batch_size = 2;  // exactly one full batch of nodes, one of edges
  auto r = import_from_json(*db, this->json_path(), settings);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->node_count, 3);
  EXPECT_EQ(r->skipped, 1);
  EXPECT_EQ(r->edge_count, 2);
  EXPECT_FALSE(TypeParam::has_open_transaction(*db));

  const NodeId new_id = *db->get_node_by_key("new");
  const NodeId dup_id = *db->get_node_by_key("dup");
  const ETypeId knows = *db->get_etype_id("KNOWS");
  EXPECT_EQ(knows, 2u);
  EXPECT_TRUE(db->get_label_id("L").has_value());
  // The skipped node keeps its own properties; the edge attaches to it.
  EXPECT_FALSE(db->get_node_prop(old_id, *db->get_propkey_id("age")).has_value());
  EXPECT_TRUE(db->edge_exists(old_id, knows, new_id));
  EXPECT_FALSE(db->get_edge_props(old_id, knows, new_id).value_or(PropMap{}).size());
  // "stray" is not in the schema: dropped.
  EXPECT_EQ(named(*db, db->get_node_props(new_id)), (std::map<std::string, PropValue>{{"age", PropValue::integer(2)}}));
  // Id 102 names the node created last; the nameless edge keeps its number.
  EXPECT_TRUE(db->edge_exists(new_id, 7, dup_id));
  EXPECT_EQ(db->count_edges(), 2u);

  // Skipping off: "old" is created a second time.
  settings.skip_existing = false;
  r = import_from_json(*db, this->json_path(), settings);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->node_count, 4);
  EXPECT_EQ(r->skipped, 0);
  EXPECT_EQ(db->count_nodes(), 8u);
}

TYPED_TEST_P(ExportEngineTest, ImportFailuresChangeNothing) {
  auto db = this->open("db");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "Serialization error: EOF while parsing a value at line 1 column 0"},
      {"{\"type\":\"header\",\"data\":{}}\n", "Serialization error: missing field `version` at line 1 column 27"},
  };
  for (const Case& c : cases) {
    std::ofstream(this->json_path(), std::ios::trunc) << c.text;
    auto r = import_from_json(*db, this->json_path(), ImportSettings{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto missing = import_from_json(*db, this->json_path("missing.json"), ImportSettings{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(db->count_nodes(), 0u);
  EXPECT_FALSE(db->get_propkey_id("age").has_value());

  // A transaction already open: the first begin fails and nothing changes.
  const std::string doc = R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{"1":"age"}},
    "nodes":[{"id":1,"key":"k","props":{}}],"edges":[],"stats":{"node_count":1,"edge_count":0}})";
  std::ofstream(this->json_path(), std::ios::trunc) << doc;
  {
    auto held = TypeParam::hold_transaction(*db);
    auto r = import_from_json(*db, this->json_path(), ImportSettings{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Transaction already in progress");
  }
  EXPECT_EQ(db->count_nodes(), 0u);
  EXPECT_FALSE(db->get_propkey_id("age").has_value());

  // A read-only database.
  db.reset();
  auto ro = this->open("db", true);
  auto r = import_from_json(*ro, this->json_path(), ImportSettings{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Database is read-only");
  EXPECT_EQ(ro->count_nodes(), 0u);
}

// Node vectors live in the stores and a fold writes them into the snapshot's properties; the
// property reads, and so the export, give them in that form before the fold too: a stored vector
// replaces the property of its key, a deleted one drops a vector property, unless the delta itself
// set that property.
TYPED_TEST_P(ExportEngineTest, VectorsReadAsAFoldWritesThem) {
  auto db = this->open("db");
  const PropKeyId emb = db->get_or_create_propkey("emb");
  NodeId a = 0, b = 0, c = 0, d = 0;
  TypeParam::write(*db, [&](auto& w) {
    a = *w.create_node("a");
    b = *w.create_node("b");
    c = *w.create_node("c");
    d = *w.create_node("d");
    ASSERT_TRUE(w.set_node_vector(a, emb, {3.0f, 4.0f}).ok());
    ASSERT_TRUE(w.set_node_vector(b, emb, {0.0f, 2.0f}).ok());
    ASSERT_TRUE(w.set_node_prop(c, emb, PropValue::string("text")).ok());
    ASSERT_TRUE(w.set_node_vector(c, emb, {1.0f, 0.0f}).ok());
    ASSERT_TRUE(w.set_node_prop(d, emb, PropValue::vector({0.6f, 0.8f})).ok());
    ASSERT_TRUE(w.set_node_vector(d, emb, {3.0f, 4.0f}).ok());
  });
  const std::vector<NodeId> nodes = {a, b, c, d};
  auto reads = [&] {
    std::vector<std::pair<std::optional<PropMap>, std::optional<PropValue>>> out;
    for (NodeId n : nodes) out.emplace_back(db->get_node_props(n), db->get_node_prop(n, emb));
    ExportedDatabase doc = export_database(*db, ExportSwitches{});
    doc.exported_at.clear();
    return std::make_pair(out, export_document_text(doc, false));
  };
  auto set = reads();
  EXPECT_EQ(set.first[0].second, PropValue::vector({0.6f, 0.8f}));
  EXPECT_EQ(set.first[1].second, PropValue::vector({0.0f, 1.0f}));
  EXPECT_EQ(set.first[2].second, PropValue::vector({1.0f, 0.0f}));
  EXPECT_EQ(set.first[3].second->kind(), PropValue::Kind::Vector);
  TypeParam::fold(*db);
  EXPECT_TRUE(reads() == set);

  TypeParam::write(*db, [&](auto& w) {
    ASSERT_TRUE(w.delete_node_vector(a, emb).ok());
    ASSERT_TRUE(w.set_node_prop(b, emb, PropValue::vector({5.0f, 5.0f})).ok());
    ASSERT_TRUE(w.delete_node_vector(b, emb).ok());
  });
  auto deleted = reads();
  EXPECT_EQ(deleted.first[0].first, PropMap{});
  EXPECT_EQ(deleted.first[0].second, std::nullopt);
  EXPECT_EQ(deleted.first[1].second, PropValue::vector({5.0f, 5.0f}));
  TypeParam::fold(*db);
  EXPECT_TRUE(reads() == deleted);
}

REGISTER_TYPED_TEST_SUITE_P(ExportEngineTest, RoundTripThroughBothFormsOfTheFile, CollectionContentAndSwitches,
                            ImportRules, ImportFailuresChangeNothing, VectorsReadAsAFoldWritesThem);

}  // namespace tovik::testing
