// Small hand-built graphs for the query tests: a single-file database in a temporary file whose
// nodes are 1..n (created in order, so their ids are their numbers), optionally held in an
// embedded snapshot so that the delta can delete from it; and an in-memory backend whose lists
// come in any order the test gives, standing in for an engine that does not sort them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/neighbors.h"
#include "single_file_fixture.h"

namespace tovik::testing {

struct E {
  NodeId src;
  ETypeId etype;
  NodeId dst;
};

// Node i gets the key "k<i>" unless it is listed in `keyless`.
struct QueryDb {
  TempDir dir;
  std::string path = dir.file();
  std::unique_ptr<SingleFileDb> db;

  QueryDb(uint64_t nodes, const std::vector<E>& edges, bool in_snapshot = false,
          const std::vector<NodeId>& keyless = {}) {
    auto key_of = [&](NodeId i) -> std::optional<std::string> {
      for (NodeId k : keyless) {
        if (k == i) return std::nullopt;
      }
      return "k" + std::to_string(i);
    };
    if (in_snapshot) {
      { EXPECT_TRUE(open_ok(path)); }
      SnapshotBuildInput in;
      for (NodeId i = 1; i <= nodes; ++i) in.nodes.push_back(snap_node(i, key_of(i)));
      for (const E& e : edges) in.edges.push_back(snap_edge(e.src, e.etype, e.dst));
      in.generation = 1;
      embed_snapshot(path, in);
      db = open_ok(path);
      return;
    }
    db = open_ok(path);
    write([&](SingleFileDb::Tx& d) {
      for (NodeId i = 1; i <= nodes; ++i) {
        auto key = key_of(i);
        auto id = d.create_node(key ? std::optional<std::string_view>(*key) : std::nullopt);
        ASSERT_TRUE(id.ok());
        ASSERT_EQ(*id, i);
      }
      for (const E& e : edges) ASSERT_TRUE(d.add_edge(e.src, e.etype, e.dst).ok());
    });
  }

  // Runs `fn` inside a committed read-write transaction.
  template <class Fn>
  void write(Fn&& fn) {
    auto tx = db->begin(TxMode::ReadWrite);
    ASSERT_TRUE(tx.ok());
    fn(*tx);
    ASSERT_TRUE(db->commit(*tx).ok());
  }

  const SingleFileDb& operator*() const { return *db; }
};

// Lists given verbatim per node; keys through `get_node_key_locked` only, like an engine whose
// plain key read needs its lock held by the caller.
struct FakeBackend {
  std::map<NodeId, NeighbourList> out;
  std::map<NodeId, NeighbourList> in;
  std::map<NodeId, std::string> keys;
  mutable int out_calls = 0;
  mutable int in_calls = 0;

  NeighbourList get_out_edges(NodeId n) const {
    ++out_calls;
    auto it = out.find(n);
    return it == out.end() ? NeighbourList{} : it->second;
  }
  NeighbourList get_in_edges(NodeId n) const {
    ++in_calls;
    auto it = in.find(n);
    return it == in.end() ? NeighbourList{} : it->second;
  }
  std::optional<std::string> get_node_key_locked(NodeId n) const {
    auto it = keys.find(n);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace tovik::testing
