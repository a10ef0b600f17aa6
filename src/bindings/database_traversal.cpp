// Database members: multi-hop traversal, reachability, shortest paths and multi-step walks.
//
// Each body reads through one engine read view held for the whole query, so a walk sees one
// consistent state and takes the engine's read locks once rather than once per node. The queries
// report no errors of their own: a call fails only in the frame or on a malformed argument.
#include "bindings/database_traversal.h"

#include <string_view>
#include <utility>

#include "bindings/traversal.h"
#include "query/pathfinding.h"

namespace tovik::py {
namespace ops {
namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

Outcome<PathRecord> search(const DbHandle& h, NodeId source, NodeId target, std::optional<ETypeId> etype,
                           std::optional<uint32_t> max_depth, const std::optional<std::string>& direction) {
  return h.visit([&](auto& db) -> Outcome<PathRecord> {
    return find_path(db.read(), source, target, etype, max_depth, view_of(direction));
  });
}

}  // namespace

Outcome<std::vector<KeyedNode>> traverse_multi(const DbHandle& h, std::vector<NodeId> start_ids,
                                               std::vector<TraversalMultiStep> steps) {
  return h.visit([&](auto& db) -> Outcome<std::vector<KeyedNode>> {
    auto pairs = tovik::traverse_multi(db.read(), std::move(start_ids), steps);
    std::vector<KeyedNode> out;
    out.reserve(pairs.size());
    for (auto& [id, key] : pairs) out.push_back(KeyedNode{id, std::move(key)});
    return out;
  });
}

Outcome<uint64_t> traverse_multi_count(const DbHandle& h, std::vector<NodeId> start_ids,
                                       std::vector<TraversalMultiStep> steps) {
  return h.visit([&](auto& db) -> Outcome<uint64_t> {
    return tovik::traverse_multi_count(db.read(), std::move(start_ids), steps);
  });
}

Outcome<std::vector<TraversalRecord>> traverse(const DbHandle& h, NodeId node_id, uint32_t max_depth,
                                               std::optional<ETypeId> etype, std::optional<uint32_t> min_depth,
                                               std::optional<std::string> direction, std::optional<bool> unique) {
  return h.visit([&](auto& db) -> Outcome<std::vector<TraversalRecord>> {
    return run_traversal(db.read(), node_id, max_depth, etype, min_depth, view_of(direction), unique);
  });
}

Outcome<PathRecord> find_path_bfs(const DbHandle& h, NodeId source, NodeId target, std::optional<ETypeId> etype,
                                  std::optional<uint32_t> max_depth, std::optional<std::string> direction) {
  return search(h, source, target, etype, max_depth, direction);
}

// The same search as find_path_bfs: every edge weighs 1, so the two agree on every input.
Outcome<PathRecord> find_path_dijkstra(const DbHandle& h, NodeId source, NodeId target, std::optional<ETypeId> etype,
                                       std::optional<uint32_t> max_depth, std::optional<std::string> direction) {
  return search(h, source, target, etype, max_depth, direction);
}

Outcome<bool> has_path(const DbHandle& h, NodeId source, NodeId target, std::optional<ETypeId> etype,
                       std::optional<uint32_t> max_depth, std::optional<std::string> direction) {
  return h.visit([&](auto& db) -> Outcome<bool> {
    return path_exists(db.read(), source, target, etype, max_depth, view_of(direction));
  });
}

Outcome<std::vector<NodeId>> reachable_nodes(const DbHandle& h, NodeId source, uint32_t max_depth,
                                             std::optional<ETypeId> etype) {
  return h.visit(
      [&](auto& db) -> Outcome<std::vector<NodeId>> { return reachable_node_ids(db.read(), source, max_depth, etype); });
}

}  // namespace ops

namespace {

// One step of traverse_multi: exactly a 2-tuple (a tuple subclass counts) of a str and None or a
// 32-bit edge type. A tuple of another length is a ValueError, which keeps its text unprefixed.
struct StepKind {
  using type = TraversalMultiStep;
  static bool from_py(PyObject* o, type& out) {
    if (!PyTuple_Check(o)) {
      set_downcast_error(o, "PyTuple");
      return false;
    }
    if (PyTuple_GET_SIZE(o) != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(o));
      return false;
    }
    return kind::Str::from_py(PyTuple_GET_ITEM(o, 0), out.direction) &&
           kind::Opt<kind::U32>::from_py(PyTuple_GET_ITEM(o, 1), out.etype);
  }
};

template <class T>
PyObject* result_to_python(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::vector<TraversalRecord>>) {
    return wrap_list<TraversalRecord>(std::move(v));
  } else if constexpr (std::is_same_v<D, PathRecord>) {
    return wrap<PathRecord>(std::move(v));
  } else {
    return to_python(v);
  }
}

// Record results are moved into their classes; everything else converts plainly.
struct TraversalResults {
  template <class T>
  static PyObject* convert(T& v) {
    return result_to_python(std::move(v));
  }
};

template <auto Body, class... Ks>
void member(ClassBuilder<DatabaseRecord>& c, const char* text_signature) {
  declare_member<Body, LockMode::Shared, TraversalResults, Ks...>(c, text_signature);
}

}  // namespace

void declare_traversal_members(ClassBuilder<DatabaseRecord>& c) {
  using NodeK = kind::NodeId;
  using U32 = kind::U32;
  using OptU32 = kind::Opt<kind::U32>;
  using OptStr = kind::Opt<kind::Str>;
  using StartIds = kind::List<kind::NodeId>;
  using Steps = kind::List<StepKind>;

  // Multi-hop walks and paths
  member<&ops::traverse_multi, StartIds, Steps>(c, "traverse_multi($self, start_ids, steps)");
  member<&ops::traverse_multi_count, StartIds, Steps>(c, "traverse_multi_count($self, start_ids, steps)");
  member<&ops::traverse, NodeK, U32, OptU32, OptU32, OptStr, kind::Opt<kind::Bool>>(
      c, "traverse($self, node_id, max_depth, etype=None, min_depth=None, direction=None, unique=None)");
  member<&ops::find_path_bfs, NodeK, NodeK, OptU32, OptU32, OptStr>(
      c, "find_path_bfs($self, source, target, etype=None, max_depth=None, direction=None)");
  member<&ops::find_path_dijkstra, NodeK, NodeK, OptU32, OptU32, OptStr>(
      c, "find_path_dijkstra($self, source, target, etype=None, max_depth=None, direction=None)");
  member<&ops::has_path, NodeK, NodeK, OptU32, OptU32, OptStr>(
      c, "has_path($self, source, target, etype=None, max_depth=None, direction=None)");
  member<&ops::reachable_nodes, NodeK, U32, OptU32>(c, "reachable_nodes($self, source, max_depth, etype=None)");
}

}  // namespace tovik::py
