// Helpers of the checkpoint, fold, vacuum and crash tests: a graph that touches every kind of data
// (and every kind of delta overlay), written on any engine, and a runner that executes an
// operation in a forked child.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "engine_fixture.h"
#include "single_file_fixture.h"

namespace tovik::testing {

inline constexpr PropKeyId kVecKey = 1;  // the first property key populate() creates

template <class R>
void ok(const R& r) {
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// Nodes 1..n with keys, labels, properties of every kind, a chain of edges with properties and a
// vector under kVecKey for every even node, committed in one transaction; on any configuration of
// engine_fixture.h.
template <class Config>
void populate(typename Config::Db& db, int n, int first_value = 0) {
  Config::write(db, [&](auto& w) {
    const PropKeyId vec = *db.get_or_create_propkey("embedding");
    const PropKeyId name = *db.get_or_create_propkey("name");
    const PropKeyId score = *db.get_or_create_propkey("score");
    const PropKeyId weight = *db.get_or_create_propkey("weight");
    const ETypeId knows = *db.get_or_create_etype("KNOWS");
    auto person = w.define_label("Person");
    ok(person);
    const LabelId unused = *db.get_or_create_label("Unused");  // a name no node carries
    (void)unused;
    std::vector<NodeId> ids;
    for (int i = 0; i < n; ++i) {
      auto id = w.create_node("k" + std::to_string(first_value + i));
      ok(id);
      ids.push_back(*id);
      ok(w.set_node_prop(*id, name, PropValue::string("node " + std::to_string(first_value + i))));
      ok(w.set_node_prop(*id, score, PropValue::integer(first_value + i)));
      ok(w.set_node_prop(*id, weight, PropValue::floating(0.5 * i)));
      if (i % 3 == 0) ok(w.set_node_prop(*id, *db.get_or_create_propkey("flag"), PropValue::boolean(i % 2 == 0)));
      if (i % 4 == 0) ok(w.set_node_prop(*id, *db.get_or_create_propkey("nothing"), PropValue::null()));
      ok(w.add_node_label(*id, *person));
      if (i % 2 == 0) ok(w.set_node_vector(*id, vec, {1.0f + i, 2.0f, 3.0f, 4.0f}));
    }
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      ok(w.add_edge(ids[i], knows, ids[i + 1]));
      ok(w.set_edge_prop(ids[i], knows, ids[i + 1], weight, PropValue::floating(1.0 / (i + 1))));
    }
  });
}
inline void populate(SingleFileDb& db, int n, int first_value = 0) { populate<SingleFile>(db, n, first_value); }

// Changes of every kind on top of a snapshot made from populate(n) (n >= 8): a deleted node, a
// deleted and a re-added edge, changed and deleted properties, labels, a deleted vector, new nodes.
template <class Config>
void mutate(typename Config::Db& db) {
  Config::write(db, [&](auto& w) {
    const PropKeyId score = *db.get_propkey_id("score");
    const PropKeyId name = *db.get_propkey_id("name");
    const PropKeyId weight = *db.get_propkey_id("weight");
    const ETypeId knows = *db.get_etype_id("KNOWS");
    const LabelId person = *db.get_label_id("Person");
    const LabelId admin = *db.get_or_create_label("Admin");
    ok(w.delete_node(3));
    ok(w.delete_edge(5, knows, 6));
    ok(w.delete_edge(6, knows, 7));
    ok(w.add_edge(6, knows, 7));  // cancels the deletion: the snapshot edge stays, its properties gone
    ok(w.set_edge_prop(6, knows, 7, score, PropValue::integer(67)));
    ok(w.delete_edge_prop(1, knows, 2, weight));
    ok(w.set_node_prop(1, score, PropValue::integer(1000)));
    ok(w.delete_node_prop(2, name));
    ok(w.add_node_label(1, admin));
    ok(w.remove_node_label(2, person));
    ok(w.delete_node_vector(5, kVecKey));  // node 5 = index 4: has a vector
    auto fresh = w.create_node("fresh");
    ok(fresh);
    ok(w.add_edge(*fresh, knows, 1));
    ok(w.add_edge(1, *db.get_or_create_etype("LIKES"), *fresh));
    ok(w.set_edge_prop(1, *db.get_etype_id("LIKES"), *fresh, score, PropValue::string("x")));
    ok(w.set_node_vector(*fresh, kVecKey, {0.0f, 1.0f, 0.0f, 0.0f}));
  });
}
inline void mutate(SingleFileDb& db) { mutate<SingleFile>(db); }

// dump() with the vectors of kVecKey read from the stores only: a checkpoint writes store vectors
// into the snapshot as vector-valued properties, so afterwards they also read as properties.
template <class Db>
std::string full_dump(const Db& db) {
  std::string s = dump(db, {kVecKey});
  // Drop " p1=[...]" (the property form of kVecKey) from each node line.
  for (size_t at = s.find(" p1=["); at != std::string::npos; at = s.find(" p1=[", at)) {
    s.erase(at, s.find(']', at) + 1 - at);
  }
  for (const char* n : {"embedding", "name", "score", "weight", "flag", "nothing"}) {
    s += std::string(n) + "=" + std::to_string(db.get_propkey_id(n).value_or(0)) + " ";
  }
  for (const char* n : {"Person", "Unused", "Admin"}) s += std::string(n) + "=" + std::to_string(db.get_label_id(n).value_or(0)) + " ";
  for (const char* n : {"KNOWS", "LIKES"}) s += std::string(n) + "=" + std::to_string(db.get_etype_id(n).value_or(0)) + " ";
  return s;
}

// Runs `fn` in a forked child and returns its exit status (the child exits 0 when `fn` returns).
inline int run_in_child(const std::function<void()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline bool wal_area_is_zero(const std::string& path, uint64_t from_byte = 0) {
  const DbHeader h = read_header(path);
  const auto bytes = read_file(path);
  const uint64_t begin = h.wal_start_page * h.page_size + from_byte;
  const uint64_t end = std::min<uint64_t>(bytes.size(), (h.wal_start_page + h.wal_page_count) * h.page_size);
  for (uint64_t i = begin; i < end; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace tovik::testing
