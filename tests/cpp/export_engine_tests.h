// Export and import through a real engine, written once and instantiated per engine by
// export_single_file_test.cpp and export_multi_file_test.cpp. `Engine` is a configuration of
// engine_fixture.h: opening, a committed write, the fold of the delta into a snapshot
// (checkpoint / optimise) and the transaction probes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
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
    const PropKeyId name = *db.get_or_create_propkey("name");
    const PropKeyId score = *db.get_or_create_propkey("score");
    const PropKeyId flag = *db.get_or_create_propkey("flag");
    const PropKeyId ratio = *db.get_or_create_propkey("ratio");
    const PropKeyId emb = *db.get_or_create_propkey("emb");
    const PropKeyId none = *db.get_or_create_propkey("none");
    const ETypeId knows = *db.get_or_create_etype("KNOWS");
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
  const PropKeyId named_key = *db->get_or_create_propkey("named");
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
  *db->get_or_create_etype("other");  // so that KNOWS gets id 2 here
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
// replaces the property of its key, and deleting it takes the key's property with it (what the
// vector hid included); a value set after the deletion stays.
TYPED_TEST_P(ExportEngineTest, VectorsReadAsAFoldWritesThem) {
  auto db = this->open("db");
  const PropKeyId emb = *db->get_or_create_propkey("emb");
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
    ASSERT_TRUE(w.set_node_prop(b, emb, PropValue::vector({5.0f, 5.0f})).ok());  // hidden by b's vector
    ASSERT_TRUE(w.delete_node_vector(b, emb).ok());
    ASSERT_TRUE(w.delete_node_vector(c, emb).ok());
    ASSERT_TRUE(w.set_node_prop(c, emb, PropValue::vector({5.0f, 5.0f})).ok());
  });
  auto deleted = reads();
  EXPECT_EQ(deleted.first[0].first, PropMap{});
  EXPECT_EQ(deleted.first[0].second, std::nullopt);
  EXPECT_EQ(deleted.first[1].first, PropMap{});
  EXPECT_EQ(deleted.first[2].second, PropValue::vector({5.0f, 5.0f}));
  TypeParam::fold(*db);
  EXPECT_TRUE(reads() == deleted);
}

REGISTER_TYPED_TEST_SUITE_P(ExportEngineTest, RoundTripThroughBothFormsOfTheFile, CollectionContentAndSwitches,
                            ImportRules, ImportFailuresChangeNothing, VectorsReadAsAFoldWritesThem);

// ---- A file that another process changes while it is imported ----

// What the test does to the file at one step of the import (see ImportInjection).
inline std::function<void(const std::string& path, uint64_t committed)> g_import_step;

// The hook itself, a plain function, forwarding to g_import_step; set for as long as it lives.
class ImportStepScope {
 public:
  explicit ImportStepScope(std::function<void(const std::string&, uint64_t)> f) {
    g_import_step = std::move(f);
    ImportInjection::step = [](const std::string& path, uint64_t committed) { g_import_step(path, committed); };
  }
  ~ImportStepScope() {
    ImportInjection::step = nullptr;
    g_import_step = nullptr;
  }
};

// Writes `bytes` over the file at `offset`, in place: the same file, the same length.
inline void overwrite(const std::string& path, size_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good());
}

template <class Config>
class ImportChangeTest : public ::testing::Test {};
TYPED_TEST_SUITE_P(ImportChangeTest);

// The import commits only what its check read: a change between the two readings, or ahead of the
// second one, fails the import with an error naming the file before any batch holding a changed
// byte is committed; the batches committed before stay, committed and durable. The file is read
// again in blocks of 512 bytes, so a change ahead of the reading lies in a block not yet read.
TYPED_TEST_P(ImportChangeTest, CommitsOnlyWhatItsCheckRead) {
  constexpr int kNodes = 1000;
  constexpr uint64_t kBatch = 100;
  auto key = [](const char* prefix, int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%04d", prefix, i);
    return std::string(buf);
  };
  std::string text = R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{"1":"NEXT"},"prop_keys":{"1":"v"}},"nodes":[)";
  for (int i = 0; i < kNodes; ++i) {
    if (i) text += ",";
    text += "{\"id\":" + std::to_string(i) + ",\"key\":\"" + key("n", i) + R"(","props":{"v":{"type":"string","value":")" +
            key("old-", i) + "\"}}}";
  }
  text += R"(],"edges":[)";
  for (int i = 0; i + 1 < kNodes; ++i) {
    if (i) text += ",";
    text += "{\"src\":" + std::to_string(i) + ",\"dst\":" + std::to_string(i + 1) + R"(,"etype":1,"etype_name":"NEXT","props":{}})";
  }
  text += R"(],"stats":{"node_count":1000,"edge_count":999}})";
  auto at = [&](const std::string& piece) {
    const size_t pos = text.find(piece);
    EXPECT_NE(pos, std::string::npos) << piece;
    return pos;
  };

  // The nodes whose record ends before `offset`.
  auto nodes_before = [&](size_t offset) {
    uint64_t n = 0;
    for (size_t pos = text.find("}}}"); pos != std::string::npos && pos < offset; pos = text.find("}}}", pos + 1)) ++n;
    return n;
  };

  // The commits: 1 for the names, then node batches 2..11, then edge batches 12..21.
  struct Case {
    const char* what;
    uint64_t step;                                   // 0: between the check and the first write
    std::function<void(const std::string&)> change;  // done to the file at that step
    bool fails;
    uint64_t min_nodes, max_nodes;  // committed
    uint64_t min_edges, max_edges;
  };
  const Case cases[] = {
      {"a value rewritten between the readings", 0,
       [&](const std::string& p) { overwrite(p, at(key("old-", 999)), key("new-", 999)); }, true, 0, 0, 0, 0},
      {"a value ahead of the reading rewritten", 3,
       [&](const std::string& p) { overwrite(p, at(key("old-", 600)), key("new-", 600)); }, true, 200, 600, 0, 0},
      {"the file cut to half", 3, [&](const std::string& p) { std::filesystem::resize_file(p, text.size() / 2); }, true,
       200, nodes_before(text.size() / 2), 0, 0},
      {"the file grown between the readings", 0, [&](const std::string& p) { std::ofstream(p, std::ios::app) << " "; },
       true, 0, 0, 0, 0},
      {"an edge ahead of the reading rewritten", 13,
       [&](const std::string& p) { overwrite(p, at("\"src\":800,\"dst\":801"), "\"src\":800,\"dst\":802"); }, true,
       kNodes, kNodes, 200, 800},
      {"the same bytes written again", 3,
       [&](const std::string& p) { overwrite(p, at(key("old-", 600)), key("old-", 600)); }, false, kNodes, kNodes,
       kNodes - 1, kNodes - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineUnderTest<TypeParam> e;
    const std::string path = e.dir.file("doc.json");
    std::ofstream(path, std::ios::trunc) << text;
    // Times from the past, so that the change sets new ones however coarse the file system's clock.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));

    DocumentReading how;
    how.check_block = 512;
    auto doc = check_export_document(path, nullptr, how);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    ImportSettings settings;
    settings.batch_size = static_cast<int64_t>(kBatch);
    DbResult<ImportResult> r = [&] {
      ImportStepScope hook([&](const std::string& p, uint64_t committed) {
        EXPECT_EQ(p, path);
        if (committed == c.step) c.change(p);
      });
      return import_document(*e.db, *doc, settings);
    }();
    EXPECT_EQ(r.ok(), !c.fails);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "IO error: " + path + " changed while it was being imported");
    }
    EXPECT_FALSE(TypeParam::has_open_transaction(*e.db));

    for (int state = 0; state < 2; ++state) {
      if (state == 1) e.reopen();
      const auto& db = e.reader();
      const uint64_t nodes = db.count_nodes();
      const uint64_t edges = db.count_edges();
      EXPECT_GE(nodes, c.min_nodes);
      EXPECT_LE(nodes, c.max_nodes);
      EXPECT_EQ(nodes % kBatch == 0 || nodes == kNodes, true) << nodes;
      EXPECT_GE(edges, c.min_edges);
      EXPECT_LE(edges, c.max_edges);
      EXPECT_EQ(edges % kBatch == 0 || edges == kNodes - 1, true) << edges;
      if (c.step == 0) {
        EXPECT_FALSE(db.get_propkey_id("v").has_value());  // not even the names
      }
      // Every node committed is one of the first, as the check read it; every edge joins two of them.
      const std::optional<PropKeyId> v = db.get_propkey_id("v");
      for (uint64_t i = 0; i < nodes; ++i) {
        const std::optional<NodeId> n = db.get_node_by_key(key("n", static_cast<int>(i)));
        ASSERT_TRUE(n.has_value()) << i;
        EXPECT_EQ(db.get_node_prop(*n, *v), PropValue::string(key("old-", static_cast<int>(i))));
      }
      const std::optional<ETypeId> next = db.get_etype_id("NEXT");
      for (const auto& edge : db.list_edges()) {
        EXPECT_EQ(edge.etype, *next);
        const std::string src = *db.get_node_key(edge.src);
        const std::string dst = *db.get_node_key(edge.dst);
        EXPECT_EQ(std::stoi(dst.substr(1)), std::stoi(src.substr(1)) + 1) << src << "->" << dst;
      }
    }
  }
}

// A pipe is read once, its text kept from the check, so there is nothing to compare: the import
// goes through every step.
TYPED_TEST_P(ImportChangeTest, PipesAreReadOnce) {
  EngineUnderTest<TypeParam> e;
  const std::string path = e.dir.file("doc.fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::string text = R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{}},
    "nodes":[{"id":1,"key":"a","props":{}},{"id":2,"key":"b","props":{}}],"edges":[],"stats":{"node_count":2,"edge_count":0}})";
  std::thread writer([&] { std::ofstream(path) << text; });
  auto doc = check_export_document(path);
  writer.join();
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  std::vector<uint64_t> steps;
  ImportStepScope hook([&](const std::string&, uint64_t committed) { steps.push_back(committed); });
  ImportSettings settings;
  settings.batch_size = 1;
  auto r = import_document(*e.db, *doc, settings);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->node_count, 2);
  EXPECT_EQ(steps, (std::vector<uint64_t>{0, 1, 2, 3}));
}

REGISTER_TYPED_TEST_SUITE_P(ImportChangeTest, CommitsOnlyWhatItsCheckRead, PipesAreReadOnce);

}  // namespace tovik::testing
