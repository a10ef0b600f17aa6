// The one collector (see fold.h): snapshot, delta, names and store vectors folded into one
// graph for the snapshot writer.
#include "engine/common/fold.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <utility>

#include "engine/common/read.h"
#include "util/platform.h"

namespace tovik {
namespace {

std::map<uint32_t, std::string> sorted_names(const NameDictionary& dictionary) {
  std::map<uint32_t, std::string> out;
  for (auto& [id, name] : dictionary.names()) out.emplace(id, std::move(name));
  return out;
}

PropMap values_only(const PropChanges& changes) {
  PropMap out;
  for (const auto& [key, value] : changes) {
    if (value) out.emplace(key, *value);
  }
  return out;
}

// A map from NodeId to a small value in one flat array (open addressing, linear probing), for the
// collection's lookups per node and per edge: far cheaper than probing the delta's node-based hash
// maps, which are larger than the caches. The first value stored for an id stays.
template <class V>
class NodeIdTable {
 public:
  explicit NodeIdTable(size_t expected) { rehash(capacity_for(expected)); }

  bool emplace(NodeId id, V value) {
    if (id == kEmpty) {
      if (has_empty_key_) return false;
      has_empty_key_ = true;
      empty_key_value_ = value;
      return true;
    }
    size_t i = slot(id);
    while (keys_[i] != kEmpty) {
      if (keys_[i] == id) return false;
      i = (i + 1) & mask_;
    }
    keys_[i] = id;
    values_[i] = value;
    if (2 * ++size_ > keys_.size()) rehash(2 * keys_.size());
    return true;
  }

  const V* find(NodeId id) const {
    if (id == kEmpty) return has_empty_key_ ? &empty_key_value_ : nullptr;
    for (size_t i = slot(id);; i = (i + 1) & mask_) {
      if (keys_[i] == id) return &values_[i];
      if (keys_[i] == kEmpty) return nullptr;
    }
  }

 private:
  static constexpr NodeId kEmpty = UINT64_MAX;  // an id of that value is kept aside

  static size_t capacity_for(size_t count) {
    size_t c = 16;
    while (c < 2 * count + 2) c *= 2;
    return c;
  }
  size_t slot(NodeId id) const { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_); }

  void rehash(size_t capacity) {
    std::vector<NodeId> keys(capacity, kEmpty);
    std::vector<V> values(capacity);
    keys.swap(keys_);
    values.swap(values_);
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == kEmpty) continue;
      size_t j = slot(keys[i]);
      while (keys_[j] != kEmpty) j = (j + 1) & mask_;
      keys_[j] = keys[i];
      values_[j] = values[i];
    }
  }

  std::vector<NodeId> keys_;
  std::vector<V> values_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
  bool has_empty_key_ = false;
  V empty_key_value_{};
};

// Node id -> position in the collected node list. Ids are mostly dense (drawn from one counter),
// so up to a few slots per node they index a flat array directly: the collection touches it in id
// order, where a hash table would miss the cache once per node. Sparse ids go to a hash table.
class NodePositions {
 public:
  static constexpr size_t kAbsent = SIZE_MAX;

  NodePositions(NodeId max_id, size_t count) {
    constexpr uint64_t kSlack = 4;  // array slots per node at most
    constexpr uint64_t kBase = 1 << 16;
    if (count < kNone && max_id < kSlack * count + kBase) {
      dense_.assign(static_cast<size_t>(max_id) + 1, kNone);
    } else {
      sparse_.emplace(count);
    }
  }

  // False when the id already has a position; the first one stays.
  bool emplace(NodeId id, size_t position) {
    if (sparse_) return sparse_->emplace(id, position);
    // Ids above the bound given to the constructor are never emplaced (the caller sized it).
    uint32_t& slot = dense_[static_cast<size_t>(id)];
    if (slot != kNone) return false;
    slot = static_cast<uint32_t>(position);
    return true;
  }

  // A hint that `id` is looked up soon.
  void prefetch(NodeId id) const {
    if (!sparse_ && id < dense_.size()) __builtin_prefetch(dense_.data() + id);
  }

  size_t find(NodeId id) const {
    if (sparse_) {
      const size_t* at = sparse_->find(id);
      return at ? *at : kAbsent;
    }
    if (id >= dense_.size() || dense_[static_cast<size_t>(id)] == kNone) return kAbsent;
    return dense_[static_cast<size_t>(id)];
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> dense_;
  std::optional<NodeIdTable<size_t>> sparse_;
};

// The delta's node records looked up by ids that mostly ascend (snapshot nodes in PhysId order):
// the modified records sorted by id, walked by a cursor that moves forward (an id below the
// cursor's is searched for). A created record wins over a modified one of the same id; created
// ids are usually above every snapshot id, so the created map is asked only inside their span.
class NodeDeltaRecords {
 public:
  NodeDeltaRecords(const DeltaState& d, NodeId created_min, NodeId created_max)
      : created_(d.created_nodes()), created_min_(created_min), created_max_(created_max) {
    records_.reserve(d.modified_nodes().size());
    for (const auto& [id, nd] : d.modified_nodes()) records_.emplace_back(id, &nd);
    std::sort(records_.begin(), records_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  // One walk's position among the records; walks of different ranges of ids go side by side.
  class Cursor {
   public:
    explicit Cursor(const NodeDeltaRecords& all) : all_(&all) {}

    const NodeDelta* find(NodeId id) {
      if (id >= all_->created_min_ && id <= all_->created_max_) {
        if (const NodeDelta* c = all_->created_.get(id)) return c;
      }
      const auto& records = all_->records_;
      if (records.empty()) return nullptr;
      if (at_ > 0 && id <= records[at_ - 1].first) at_ = 0;
      auto first = records.begin() + static_cast<std::ptrdiff_t>(at_);
      // A short forward walk first; a long gap is crossed by binary search.
      for (int step = 0; step < 8 && first != records.end() && first->first < id; ++step) ++first;
      if (first != records.end() && first->first < id) {
        first = std::lower_bound(first, records.end(), id, [](const auto& r, NodeId v) { return r.first < v; });
      }
      at_ = static_cast<size_t>(first - records.begin());
      return first != records.end() && first->first == id ? first->second : nullptr;
    }

   private:
    const NodeDeltaRecords* all_;
    size_t at_ = 0;
  };

 private:
  const CreatedNodeMap& created_;
  NodeId created_min_;
  NodeId created_max_;
  std::vector<std::pair<NodeId, const NodeDelta*>> records_;
};

// Sorts pairs by their first member unless they are in that order already, as the delta's maps
// mostly hand them out (ids come from one counter, and a load adds edges source after source).
template <class Pair>
void sort_by_first(std::vector<Pair>& v) {
  const auto by_first = [](const Pair& a, const Pair& b) { return a.first < b.first; };
  if (!std::is_sorted(v.begin(), v.end(), by_first)) std::sort(v.begin(), v.end(), by_first);
}

// The labels from `at` on (one node's run, the last of the array) sorted ascending and free of
// repeats, as a snapshot stores a node's labels.
void normalise_labels(std::vector<LabelId>& labels, size_t at) {
  const auto first = labels.begin() + static_cast<std::ptrdiff_t>(at);
  if (labels.end() - first < 2) return;
  if (std::adjacent_find(first, labels.end(), std::greater_equal<LabelId>()) == labels.end()) return;
  std::sort(first, labels.end());
  labels.erase(std::unique(first, labels.end()), labels.end());
}

// The properties from `at` on (one node's run, the last of the array) as a PropMap holds them:
// ascending by key, the last of repeated keys kept (what reading them into a map keeps). A
// snapshot stores them so already; only a damaged one needs the sort.
void normalise_props(std::vector<PropEntry>& props, size_t at) {
  const auto first = props.begin() + static_cast<std::ptrdiff_t>(at);
  const auto not_ascending = [](const PropEntry& a, const PropEntry& b) { return a.first >= b.first; };
  if (std::adjacent_find(first, props.end(), not_ascending) == props.end()) return;
  std::stable_sort(first, props.end(), [](const PropEntry& a, const PropEntry& b) { return a.first < b.first; });
  size_t kept = at;
  for (size_t i = at; i < props.size();) {
    size_t last = i;
    while (last + 1 < props.size() && props[last + 1].first == props[i].first) ++last;
    if (kept != last) props[kept] = std::move(props[last]);
    ++kept;
    i = last + 1;
  }
  props.erase(props.begin() + static_cast<std::ptrdiff_t>(kept), props.end());
}

// Applies a delta's property changes to the properties from `at` on (one node's run, the last of
// the array).
void overlay_props(std::vector<PropEntry>& props, size_t at, const PropChanges& changes) {
  const auto first = props.begin() + static_cast<std::ptrdiff_t>(at);
  PropMap merged(std::make_move_iterator(first), std::make_move_iterator(props.end()));
  overlay_prop_changes(merged, changes);
  props.erase(first, props.end());
  props.insert(props.end(), std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
}

// The vector rules read and write one property of a node at a time: that entry as a map of its own
// (empty when the node has none), and what the rules left of it written back.
PropMap single_prop(const SnapshotGraph& g, const SnapshotGraph::Node& node, PropKeyId key) {
  const auto run = g.props_of(node);
  const auto at = std::lower_bound(run.begin(), run.end(), key, [](const PropEntry& e, PropKeyId k) { return e.first < k; });
  PropMap one;
  if (at != run.end() && at->first == key) one.insert(*at);
  return one;
}

void put_single_prop(SnapshotGraph& g, SnapshotGraph::Node& node, PropKeyId key, PropMap&& one) {
  const auto run = g.props_of(node);
  std::vector<PropEntry> next;
  next.reserve(run.size() + 1);
  for (const PropEntry& e : run) {
    if (e.first < key) next.push_back(e);
  }
  if (auto it = one.find(key); it != one.end()) next.emplace_back(key, std::move(it->second));
  for (const PropEntry& e : run) {
    if (e.first > key) next.push_back(e);
  }
  g.set_props(node, next);
}

// Closes a node's runs at the arrays' ends.
void finish_node(SnapshotGraph& g, SnapshotGraph::Node& node) {
  node.label_count = static_cast<uint32_t>(g.labels.size() - node.labels_at);
  node.prop_count = static_cast<uint32_t>(g.props.size() - node.props_at);
}

Status fill_name_gaps(std::map<uint32_t, std::string>& names, const char* what) {
  if (names.empty()) return {};
  const uint64_t top = names.rbegin()->first;
  constexpr uint64_t kMaxGaps = uint64_t{1} << 20;
  if (top > names.size() + kMaxGaps) {
    return db_err(DbError::serialization(std::string("snapshot too large: ") + what + " ids up to " +
                                         std::to_string(top) + " for " + std::to_string(names.size()) + " names"));
  }
  for (uint64_t id = 1; id < top; ++id) names.try_emplace(static_cast<uint32_t>(id), kNoNameText);
  return {};
}

// Whether any snapshot edge can read back with a property: the flag set and at least one key
// stored in the edge property keys (get_edge_props clamps every edge's range to that section).
bool snap_has_edge_props(const SnapshotData& snap) {
  if (!(snap.flags() & FLAG_PROPERTIES)) return false;
  const auto keys = snap.section_bytes(SECTION_EDGE_PROP_KEYS);
  return keys && keys->size() >= 4;
}

// Appends to `edges` what ranges 0 .. ranges - 1 collect, in range order, on the worker pool. Each
// range first names the most edges it can give (`bound(r)`), then writes them from its own place on
// (`fill(r, to)` returns their end); the ranges then move down over what they did not give, one by
// one (a range only ever moves below its own start, where every range before it has ended). When
// the bounds add up to more than `most`, nothing is appended and the answer is false.
// When `placed` is given, it receives where each range's edges begin in `edges`, and their end.
template <class Bound, class Fill>
bool append_by_ranges(decltype(SnapshotGraph::edges)& edges, size_t ranges, uint64_t most, Bound bound, Fill fill,
                      std::vector<uint64_t>* placed = nullptr) {
  std::vector<uint64_t> at(ranges + 1, 0);
  BuildSplit::run(ranges, [&](size_t r) { at[r + 1] = bound(r); });
  for (size_t r = 0; r < ranges; ++r) at[r + 1] += at[r];
  if (at[ranges] > most) return false;
  const size_t base = edges.size();
  edges.resize(base + at[ranges]);
  std::vector<uint64_t> given(ranges);
  BuildSplit::run(ranges, [&](size_t r) {
    SnapshotGraph::Edge* const from = edges.data() + base + at[r];
    given[r] = static_cast<uint64_t>(fill(r, from) - from);
  });
  uint64_t end = base;
  if (placed) placed->assign(ranges + 1, 0);
  for (size_t r = 0; r < ranges; ++r) {
    if (end != base + at[r]) std::copy_n(edges.begin() + base + at[r], given[r], edges.begin() + end);
    if (placed) (*placed)[r] = end;
    end += given[r];
  }
  if (placed) (*placed)[ranges] = end;
  edges.resize(end);
  return true;
}

// Appends to g the nodes ranges 0 .. ranges - 1 collect, in range order, on the worker pool,
// without holding a copy of them aside: `fill(r, scratch, done)` collects range r's nodes into
// `scratch` one at a time, calling done() after each. A first pass only counts what each range
// adds to every array; the second, each range's place then known, moves every node from the
// scratch graph straight to its place, its runs' offsets moved along.
template <class Fill>
void append_nodes_by_ranges(SnapshotGraph& g, size_t ranges, Fill fill) {
  struct Ends {
    size_t nodes = 0, keys = 0, labels = 0, props = 0;
  };
  auto clear = [](SnapshotGraph& scratch) {
    scratch.nodes.clear();
    scratch.key_bytes.clear();
    scratch.labels.clear();
    scratch.props.clear();
  };
  std::vector<Ends> at(ranges + 1);
  BuildSplit::run(ranges, [&](size_t r) {
    SnapshotGraph scratch;
    Ends& sum = at[r + 1];
    fill(r, scratch, [&] {
      sum.nodes += scratch.nodes.size();
      sum.keys += scratch.key_bytes.size();
      sum.labels += scratch.labels.size();
      sum.props += scratch.props.size();
      clear(scratch);
    });
  });
  at[0] = Ends{g.nodes.size(), g.key_bytes.size(), g.labels.size(), g.props.size()};
  for (size_t r = 0; r < ranges; ++r) {
    at[r + 1] = Ends{at[r].nodes + at[r + 1].nodes, at[r].keys + at[r + 1].keys, at[r].labels + at[r + 1].labels,
                     at[r].props + at[r + 1].props};
  }
  g.nodes.resize(at[ranges].nodes);
  // The other arrays are constructed here, on this thread, before the ranges fill them: their
  // fresh pages are faulted in on the pool first (room for them was reserved up front).
  auto grow = [](auto& array, size_t size) {
    if (size > array.size() && size <= array.capacity()) {
      fault_in_pages(array.data() + array.size(), (size - array.size()) * sizeof(array[0]));
    }
    array.resize(size);
  };
  grow(g.key_bytes, at[ranges].keys);
  grow(g.labels, at[ranges].labels);
  grow(g.props, at[ranges].props);
  BuildSplit::run(ranges, [&](size_t r) {
    SnapshotGraph scratch;
    Ends to = at[r];
    fill(r, scratch, [&] {
      for (SnapshotGraph::Node node : scratch.nodes) {
        if (node.key_size != SnapshotGraph::kNoKey) node.key_at += to.keys;
        node.labels_at += to.labels;
        node.props_at += to.props;
        g.nodes[to.nodes++] = node;
      }
      std::copy(scratch.key_bytes.begin(), scratch.key_bytes.end(), g.key_bytes.begin() + static_cast<std::ptrdiff_t>(to.keys));
      to.keys += scratch.key_bytes.size();
      std::copy(scratch.labels.begin(), scratch.labels.end(), g.labels.begin() + static_cast<std::ptrdiff_t>(to.labels));
      to.labels += scratch.labels.size();
      std::move(scratch.props.begin(), scratch.props.end(), g.props.begin() + static_cast<std::ptrdiff_t>(to.props));
      to.props += scratch.props.size();
      clear(scratch);
    });
  });
}

// The edges with properties of a large fold go in waves of a quarter of the ranges: the
// properties a wave holds apart are all the memory the collection takes beside the graph.
size_t wave_of(size_t ranges) { return std::max<size_t>(1, (ranges + 3) / 4); }

// The properties of edges collected by ranges: each range's runs, numbered from 0, and the
// entries they name.
struct EdgePropPart {
  std::vector<PropEntry> props;
  std::vector<SnapshotGraph::PropRun> runs;

  // The collected edge, with `edge_props` as its properties.
  SnapshotGraph::Edge edge(NodeId src, NodeId dst, ETypeId etype, const PropMap& edge_props) {
    return SnapshotGraph::Edge{src, dst, etype, SnapshotGraph::append_prop_run(props, runs, edge_props)};
  }
};

// Moves the parts' runs and entries to the ends of g's arrays, in range order, and renumbers the
// runs of range r's edges, g.edges[placed[r] .. placed[r + 1]), to match. The parts are freed.
void place_edge_props(SnapshotGraph& g, std::vector<EdgePropPart>& parts, const std::vector<uint64_t>& placed) {
  const size_t ranges = parts.size();
  std::vector<uint64_t> run_at(ranges + 1), props_at(ranges + 1);
  run_at[0] = g.edge_prop_runs.size();
  props_at[0] = g.props.size();
  for (size_t r = 0; r < ranges; ++r) {
    run_at[r + 1] = run_at[r] + parts[r].runs.size();
    props_at[r + 1] = props_at[r] + parts[r].props.size();
  }
  g.edge_prop_runs.resize(run_at[ranges]);
  g.props.resize(props_at[ranges]);
  BuildSplit::run(ranges, [&](size_t r) {
    EdgePropPart& part = parts[r];
    for (size_t i = 0; i < part.runs.size(); ++i) {
      g.edge_prop_runs[run_at[r] + i] = SnapshotGraph::PropRun{part.runs[i].at + props_at[r], part.runs[i].count};
    }
    std::move(part.props.begin(), part.props.end(), g.props.begin() + static_cast<std::ptrdiff_t>(props_at[r]));
    for (uint64_t i = placed[r]; i < placed[r + 1]; ++i) {
      SnapshotGraph::Edge& e = g.edges[i];
      if (e.props != SnapshotGraph::kNoProps) e.props += static_cast<uint32_t>(run_at[r]);
    }
    part = EdgePropPart();
  });
}

// What the steps of one collection share: its sources, the delta's records of nodes, edge
// deletions and edge properties keyed by node id in flat tables (every snapshot node and edge is
// looked up, while the delta is usually small), where each collected node went, and the graph.
struct Collection {
  Collection(const CollectSources& sources, CollectedGraph& graph)
      : sources(sources),
        d(sources.delta),
        snap(sources.snapshot),
        g(graph),
        deleted(d.deleted_nodes()),
        created(created_in_id_order(d)),
        out_deleted(d.out_del().size()),
        has_edge_props(d.edge_props().size()),
        snap_nodes(snap ? snap->num_nodes() : 0),
        snap_ids(snap ? snap->section_bytes(SECTION_PHYS_TO_NODEID).value_or(Bytes()) : Bytes()),
        index(largest_id(), snap_nodes + created.size()) {
    for (const auto& [src, ends] : d.out_del()) out_deleted.emplace(src, &ends);
    for (const auto& [triple, changes] : d.edge_props()) has_edge_props.emplace(triple.src, 1);
    for (const auto& [src, set] : d.out_add()) added_edges += set.size();
  }

  bool is_deleted(NodeId id) const { return !deleted.empty() && deleted.count(id) != 0; }
  // What get_node_id answers, read in place: an id is looked up for every node and every edge's
  // destination.
  std::optional<NodeId> id_of(uint64_t p) const {
    if (p >= snap_ids.size() / 8) return std::nullopt;
    return load_u64_le(snap_ids.data() + 8 * p);
  }
  bool collected(NodeId id) const { return index.find(id) != NodePositions::kAbsent; }

  const CollectSources& sources;
  const DeltaState& d;
  const SnapshotData* const snap;
  CollectedGraph& g;
  const NodeIdSet& deleted;
  // Created nodes in id order, whatever order the delta holds them in: the same state always gives
  // the same graph.
  std::vector<std::pair<NodeId, const NodeDelta*>> created;
  NodeIdTable<const EdgeEndSet*> out_deleted;
  NodeIdTable<uint8_t> has_edge_props;
  const uint64_t snap_nodes;
  const Bytes snap_ids;
  // Node id -> position in g.nodes; also what keeps every id and every edge endpoint unique and
  // present, as the writer requires.
  NodePositions index;
  // Edges the delta added (room for every edge at once: the edge list is the collection's largest
  // array, and growing it moves it whole).
  uint64_t added_edges = 0;
  // A snapshot edge's source is always collected, and so is a destination inside the node range
  // (its own turn in the loop collects it unless it is deleted, which drops the edge). Only a
  // destination past the range needs the check of drop_dangling_edges.
  bool recheck_edges = false;

 private:
  static std::vector<std::pair<NodeId, const NodeDelta*>> created_in_id_order(const DeltaState& d) {
    std::vector<std::pair<NodeId, const NodeDelta*>> created;
    created.reserve(d.created_nodes().size());
    for (const auto& [id, nd] : d.created_nodes()) created.emplace_back(id, &nd);
    sort_by_first(created);
    return created;
  }
  NodeId largest_id() const {
    NodeId max_id = 0;
    for (uint64_t p = 0; p < snap_nodes; ++p) {
      if (const auto id = id_of(p)) max_id = std::max(max_id, *id);
    }
    if (!created.empty()) max_id = std::max(max_id, created.back().first);
    return max_id;
  }
};

// Step 1: the graph's arrays at about the sizes the snapshot's own sections and the delta give
// them (reserving touches no memory yet).
void reserve_graph(Collection& c) {
  const SnapshotData* snap = c.snap;
  c.g.nodes.reserve(c.snap_nodes + c.created.size());
  c.g.edges.reserve((snap ? snap->num_edges() : 0) + c.added_edges);
  auto section_size = [snap](SectionId id) { return snap ? snap->section_bytes(id).value_or(Bytes()).size() : 0; };
  c.g.key_bytes.reserve(section_size(SECTION_STRING_BYTES) + c.d.key_bytes_held());
  c.g.labels.reserve(section_size(SECTION_NODE_LABEL_IDS) / 4 + c.created.size());
  c.g.props.reserve(section_size(SECTION_NODE_PROP_KEYS) / 4 + c.created.size());
}

// Step 2: the snapshot's nodes and edges, the delta's changes to them applied. Many nodes are
// collected apart from the edges, by ranges of positions on the pool; a small snapshot in one walk
// that takes each node's edges after it. Without any edge property, stored or changed, an edge is
// three numbers, and the edges are collected after the nodes, by ranges of sources on the pool.
// With some, so are those of a graph whose nodes are collected by ranges, each range's properties
// kept apart until they are placed; in a small fold each node's edges follow it instead, their
// properties interleaved with the nodes' runs.
class SnapshotWalk {
 public:
  explicit SnapshotWalk(Collection& c)
      : c_(c),
        snap_(*c.snap),
        n_(c.snap_nodes),
        node_deltas_(c.d, c.created.empty() ? 1 : c.created.front().first, c.created.empty() ? 0 : c.created.back().first),
        snap_edge_props_(snap_has_edge_props(snap_)),
        bare_edges_(!snap_edge_props_ && c.d.edge_props().empty()),
        csr_(snap_.out_csr()),
        node_ranges_(c.sources.split.tasks_for(n_)) {}

  void run() {
    if (node_ranges_ > 1) collect_nodes_by_ranges();
    else walk_in_one_piece();
    collect_edges_apart();
  }

 private:
  // Destinations are scattered over the node table: their ids are fetched a few dozen edges
  // ahead of their turn, so that the loads overlap instead of stalling one by one.
  static constexpr uint64_t kPrefetchEdges = 32;
  // Node by node the collection reads every section front to back, all but the node ids, which
  // edge destinations look up at random: what lies behind goes back to the page cache every so
  // many nodes, so the old snapshot is never resident whole beside the graph collected from it.
  static constexpr uint64_t kReleaseEvery = uint64_t{1} << 16;
  // Walks by ranges count the positions they have read in one sum; whichever carries it past the
  // next multiple of kReleaseEvery lets go of the pages read so far (those the ranges still read
  // fault back), as often as the walk in one piece does.
  static constexpr uint64_t kCountEvery = 4096;

  // One walk over the out-edges of consecutive positions; `prefetched` starts at the first
  // position's first edge.
  struct EdgeWalk {
    uint64_t prefetched = 0;
    std::vector<OutEdge> out;
    bool past_nodes = false;  // some destination lies beyond the node range
  };

  // Hands each collected out-edge of snapshot position p (node `id`) to keep(dst id, edge).
  template <class Keep>
  void walk_edges(EdgeWalk& w, PhysId p, NodeId id, Keep&& keep) const {
    w.out.clear();
    auto it = snap_.iter_out_edges(p);
    while (auto e = it.next()) w.out.push_back(*e);
    if (w.out.empty()) return;
    const EdgeEndSet* const* dels = c_.out_deleted.find(id);
    for (const OutEdge& e : w.out) {
      const std::optional<NodeId> dst = c_.id_of(e.dst);
      if (!dst || c_.is_deleted(*dst)) continue;
      if (dels && (*dels)->count(EdgeEnd{e.etype, *dst}) != 0) continue;
      if (e.dst >= n_) w.past_nodes = true;
      keep(*dst, e);
    }
  }

  void prefetch_ids_to(EdgeWalk& w, uint64_t end) const {
    end = std::min(end, csr_.limit);
    for (; w.prefetched < end; ++w.prefetched) {
      const uint64_t dst = load_u32_le(csr_.other + 4 * w.prefetched);
      if (dst < c_.snap_ids.size() / 8) __builtin_prefetch(c_.snap_ids.data() + 8 * dst);
    }
  }

  void count_read(uint64_t positions) {
    const uint64_t before = read_.fetch_add(positions, std::memory_order_relaxed);
    if (before / kReleaseEvery != (before + positions) / kReleaseEvery) snap_.release_pages_except(SECTION_PHYS_TO_NODEID);
  }

  // The node at position p (`id`, collected there) appended to `part`, the delta's changes to it
  // applied.
  void collect_node(SnapshotGraph& part, NodeDeltaRecords::Cursor& deltas, PhysId p, NodeId id) const {
    SnapshotGraph::Node& node = part.start_node(id);
    if (const auto key = snap_.get_node_key_view(p)) part.set_key(node, *key);
    snap_.append_node_labels(p, part.labels);
    snap_.append_node_props(p, part.props);
    normalise_props(part.props, node.props_at);
    const NodeDelta* nd = deltas.find(id);
    if (nd && nd->props) overlay_props(part.props, node.props_at, *nd->props);
    if (nd && nd->labels_added()) part.labels.insert(part.labels.end(), nd->labels_added()->begin(), nd->labels_added()->end());
    normalise_labels(part.labels, node.labels_at);
    if (nd && nd->labels_removed()) {
      const auto first = part.labels.begin() + static_cast<std::ptrdiff_t>(node.labels_at);
      part.labels.erase(std::remove_if(first, part.labels.end(), [&](LabelId l) { return nd->labels_removed()->count(l) != 0; }),
                        part.labels.end());
    }
    finish_node(part, node);
  }

  // The properties of the out-edge e of position p (node `id`) to `dst`: those stored, the
  // delta's changes applied.
  PropMap edge_props_of(PhysId p, NodeId id, NodeId dst, const OutEdge& e, bool src_has_edge_props) const {
    PropMap props;
    if (snap_edge_props_) {
      if (auto ix = snap_.find_edge_index(p, e.etype, e.dst)) {
        if (auto stored = snap_.get_edge_props(*ix)) props = std::move(*stored);
      }
    }
    if (src_has_edge_props) {
      if (auto ep = c_.d.edge_props().find(EdgeTriple{id, e.etype, dst}); ep != c_.d.edge_props().end()) {
        overlay_prop_changes(props, ep->second);
      }
    }
    return props;
  }

  // Which positions give a node is settled first, on this thread, in position order (a repeated
  // id keeps its first position's node); then the nodes are collected by ranges on the pool.
  void collect_nodes_by_ranges() {
    std::vector<uint8_t> gives_node(n_, 0);
    size_t count = c_.g.nodes.size();
    for (uint64_t p = 0; p < n_; ++p) {
      const std::optional<NodeId> id = c_.id_of(p);
      if (!id || c_.is_deleted(*id) || !c_.index.emplace(*id, count)) continue;
      gives_node[p] = 1;
      ++count;
    }
    auto first_pos = [&](size_t r) { return BuildSplit::range_begin(n_, node_ranges_, r); };
    append_nodes_by_ranges(c_.g, node_ranges_, [&](size_t r, SnapshotGraph& scratch, auto&& done) {
      NodeDeltaRecords::Cursor deltas(node_deltas_);
      uint64_t uncounted = 0;
      for (uint64_t pi = first_pos(r); pi < first_pos(r + 1); ++pi) {
        if (gives_node[pi]) {
          collect_node(scratch, deltas, static_cast<PhysId>(pi), *c_.id_of(pi));
          done();
        }
        if (++uncounted == kCountEvery) count_read(std::exchange(uncounted, 0));
      }
      if (uncounted != 0) count_read(uncounted);
    });
  }

  // A small snapshot: each node, then (unless the edges are bare) its edges, in one walk.
  void walk_in_one_piece() {
    SnapshotGraph& g = c_.g;
    NodeDeltaRecords::Cursor deltas(node_deltas_);
    for (uint64_t pi = 0; pi < n_; ++pi) {
      if (pi % kReleaseEvery == kReleaseEvery - 1) snap_.release_pages_except(SECTION_PHYS_TO_NODEID);
      const PhysId p = static_cast<PhysId>(pi);
      if (!bare_edges_) prefetch_ids_to(walk_, csr_.range(p).end + kPrefetchEdges);
      const std::optional<NodeId> id = c_.id_of(p);
      if (!id || c_.is_deleted(*id)) continue;
      // A repeated id keeps its first position's node; its edges are still collected below.
      if (c_.index.emplace(*id, g.nodes.size())) collect_node(g, deltas, p, *id);
      if (bare_edges_) continue;

      const bool src_has_edge_props = c_.has_edge_props.find(*id) != nullptr;
      walk_edges(walk_, p, *id, [&](NodeId dst, const OutEdge& e) {
        if (!snap_edge_props_ && !src_has_edge_props) {
          g.add_edge(*id, dst, e.etype);
        } else {
          g.add_edge(*id, dst, e.etype, edge_props_of(p, *id, dst, e, src_has_edge_props));
        }
      });
    }
    c_.recheck_edges = walk_.past_nodes;
  }

  // The edges of positions first .. last - 1, each handed to put(src, dst, etype, properties or
  // null).
  template <class Put>
  void collect_edges(EdgeWalk& w, PhysId first, PhysId last, Put&& put) {
    uint64_t uncounted = 0;
    for (PhysId p = first; p < last; ++p) {
      if (++uncounted == kCountEvery) count_read(std::exchange(uncounted, 0));
      prefetch_ids_to(w, csr_.range(p).end + kPrefetchEdges);
      const std::optional<NodeId> id = c_.id_of(p);
      if (!id || c_.is_deleted(*id)) continue;
      const bool src_has_edge_props = c_.has_edge_props.find(*id) != nullptr;
      walk_edges(w, p, *id, [&](NodeId dst, const OutEdge& e) {
        if (!snap_edge_props_ && !src_has_edge_props) {
          put(*id, dst, e.etype, nullptr);
        } else {
          const PropMap props = edge_props_of(p, *id, dst, e, src_has_edge_props);
          put(*id, dst, e.etype, &props);
        }
      });
    }
  }

  // Bare edges, and those of nodes collected by ranges, by ranges of positions, each bounded by
  // the slots its iterators yield. Slot ranges that overlap (a damaged snapshot) may add up to
  // more slots than the arrays hold; such a snapshot is walked in one piece, as it reads, rather
  // than given room for edges it does not have.
  void collect_edges_apart() {
    SnapshotGraph& g = c_.g;
    const bool apart = bare_edges_ || node_ranges_ > 1;
    const size_t ranges = apart ? c_.sources.split.tasks_for(csr_.limit) : 1;
    auto first_of = [&](size_t r) { return static_cast<PhysId>(BuildSplit::range_begin(n_, ranges, r)); };
    std::vector<uint8_t> past_nodes(ranges, 0);
    auto slots_of = [&](size_t r) {
      uint64_t slots = 0;
      for (PhysId p = first_of(r); p < first_of(r + 1); ++p) slots += csr_.range(p).end - csr_.range(p).begin;
      return slots;
    };
    // Range r's edges written from `to` on, the properties of those that carry any into `part`.
    auto fill_range = [&](size_t r, SnapshotGraph::Edge* to, EdgePropPart* part) {
      EdgeWalk w;
      w.prefetched = csr_.range(first_of(r)).begin;
      collect_edges(w, first_of(r), first_of(r + 1), [&](NodeId src, NodeId dst, ETypeId etype, const PropMap* props) {
        *to++ = props ? part->edge(src, dst, etype, *props) : SnapshotGraph::Edge{src, dst, etype};
      });
      past_nodes[r] = w.past_nodes;
      return to;
    };
    bool shared = false;
    if (ranges > 1 && bare_edges_) {
      shared = append_by_ranges(g.edges, ranges, csr_.limit, slots_of, [&](size_t r, SnapshotGraph::Edge* to) { return fill_range(r, to, nullptr); });
    } else if (ranges > 1) {
      // In waves: the properties a wave holds apart are placed before the next one
      // starts. The bound of the whole walk is checked before any edge is appended.
      std::vector<uint64_t> slots(ranges);
      BuildSplit::run(ranges, [&](size_t r) { slots[r] = slots_of(r); });
      uint64_t total = 0;
      for (uint64_t v : slots) total += v;
      shared = total <= csr_.limit;
      for (size_t first = 0; shared && first < ranges; first += wave_of(ranges)) {
        const size_t count = std::min(wave_of(ranges), ranges - first);
        std::vector<EdgePropPart> parts(count);
        std::vector<uint64_t> placed;
        append_by_ranges(
            g.edges, count, total, [&](size_t i) { return slots[first + i]; },
            [&](size_t i, SnapshotGraph::Edge* to) { return fill_range(first + i, to, &parts[i]); }, &placed);
        place_edge_props(g, parts, placed);
      }
    }
    if (apart && !shared) {
      collect_edges(walk_, 0, static_cast<PhysId>(n_), [&](NodeId src, NodeId dst, ETypeId etype, const PropMap* props) {
        if (props) {
          g.add_edge(src, dst, etype, *props);
        } else {
          g.edges.push_back(SnapshotGraph::Edge{src, dst, etype});
        }
      });
      c_.recheck_edges = walk_.past_nodes;
    }
    c_.recheck_edges |= std::find(past_nodes.begin(), past_nodes.end(), 1) != past_nodes.end();
  }

  Collection& c_;
  const SnapshotData& snap_;
  const uint64_t n_;
  const NodeDeltaRecords node_deltas_;
  // Without a single stored edge property every edge reads back with none: the search for its
  // index and the read of its properties are skipped.
  const bool snap_edge_props_;
  const bool bare_edges_;
  const CsrEdgeArrays csr_;
  const size_t node_ranges_;
  // The walk in one piece, which the edges collected apart reuse when they cannot be shared out.
  EdgeWalk walk_;
  std::atomic<uint64_t> read_{0};
};

// Step 3: created nodes after the snapshot's, those of an id the snapshot holds too left out.
// Many of them (a bulk load folded) by ranges on the pool, once their places are settled.
void collect_created_nodes(Collection& c) {
  auto collect_created = [&c](SnapshotGraph& part, NodeId id, const NodeDelta* nd) {
    SnapshotGraph::Node& node = part.start_node(id);
    if (const auto key = c.d.node_key(*nd)) part.set_key(node, *key);
    if (nd->labels_added()) part.labels.insert(part.labels.end(), nd->labels_added()->begin(), nd->labels_added()->end());
    std::sort(part.labels.begin() + static_cast<std::ptrdiff_t>(node.labels_at), part.labels.end());
    if (nd->props) {
      for (const auto& [key, value] : *nd->props) {
        if (value) part.props.emplace_back(key, *value);
      }
      // Ascending by key, whatever order the changes iterate in.
      std::sort(part.props.begin() + static_cast<std::ptrdiff_t>(node.props_at), part.props.end(),
                [](const PropEntry& a, const PropEntry& b) { return a.first < b.first; });
    }
    finish_node(part, node);
  };
  std::vector<std::pair<NodeId, const NodeDelta*>>& created = c.created;
  if (const size_t created_ranges = c.sources.split.tasks_for(created.size()); created_ranges > 1) {
    size_t kept = 0;
    for (const auto& cr : created) {
      if (c.index.emplace(cr.first, c.g.nodes.size() + kept)) created[kept++] = cr;
    }
    created.resize(kept);
    auto first_created = [&](size_t r) { return BuildSplit::range_begin(created.size(), created_ranges, r); };
    append_nodes_by_ranges(c.g, created_ranges, [&](size_t r, SnapshotGraph& scratch, auto&& done) {
      for (size_t k = first_created(r); k < first_created(r + 1); ++k) {
        collect_created(scratch, created[k].first, created[k].second);
        done();
      }
    });
  } else {
    for (const auto& [id, nd] : created) {
      if (c.index.emplace(id, c.g.nodes.size())) collect_created(c.g, id, nd);
    }
  }
}

// Step 4 (every node is in the index from here on): the snapshot edges to a destination that was
// not collected, when a walk met one past the node range.
void drop_dangling_edges(Collection& c) {
  std::erase_if(c.g.edges, [&](const SnapshotGraph::Edge& e) { return !c.collected(e.src) || !c.collected(e.dst); });
}

// Step 5: added edges by source ascending, for the same reason as the created nodes; the writer
// interns their string values in this order. Without edge properties, by ranges of sources on the
// pool, each bounded by its sources' sets.
void collect_added_edges(Collection& c) {
  const DeltaState& d = c.d;
  const SnapshotData* const snap = c.snap;
  std::vector<std::pair<NodeId, const EdgeEndSet*>> sources_added;
  sources_added.reserve(d.out_add().size());
  for (const auto& [src, set] : d.out_add()) sources_added.emplace_back(src, &set);
  sort_by_first(sources_added);
  // What depends on the source alone is looked up once per source; the destinations' positions
  // are scattered, and are loaded a source ahead, for the whole (small) set of the next one. Each
  // edge is handed to put(src, end, its property changes or null).
  auto walk_added = [&](size_t first, size_t last, auto&& put) {
    if (first < last) {
      for (const EdgeEnd& e : *sources_added[first].second) c.index.prefetch(e.node);
    }
    for (size_t k = first; k < last; ++k) {
      const auto& [src, set] = sources_added[k];
      if (k + 1 < last) {
        for (const EdgeEnd& e : *sources_added[k + 1].second) c.index.prefetch(e.node);
      }
      if (c.is_deleted(src) || !c.collected(src)) continue;
      const std::optional<PhysId> ps = snap ? snap->get_phys_node(src) : std::nullopt;
      const EdgeEndSet* const* dels = ps ? c.out_deleted.find(src) : nullptr;
      const bool src_has_edge_props = c.has_edge_props.find(src) != nullptr;
      for (const EdgeEnd& e : *set) {
        if (c.is_deleted(e.node)) continue;
        // A live snapshot edge was emitted above with its properties; never write a triple twice.
        if (ps && !(dels && (*dels)->count(e) != 0)) {
          const std::optional<PhysId> pd = snap->get_phys_node(e.node);
          if (pd && snap->has_edge(*ps, e.etype, *pd)) continue;
        }
        if (!c.collected(e.node)) continue;
        if (src_has_edge_props) {
          if (auto ep = d.edge_props().find(EdgeTriple{src, e.etype, e.node}); ep != d.edge_props().end()) {
            put(src, e, &ep->second);
            continue;
          }
        }
        put(src, e, nullptr);
      }
    }
  };
  const size_t added_ranges = d.edge_props().empty() ? c.sources.split.tasks_for(c.added_edges) : 1;
  auto first_source = [&](size_t r) { return BuildSplit::range_begin(sources_added.size(), added_ranges, r); };
  const bool added_shared =
      added_ranges > 1 && append_by_ranges(
                              c.g.edges, added_ranges, c.added_edges,
                              [&](size_t r) {
                                uint64_t ends = 0;
                                for (size_t k = first_source(r); k < first_source(r + 1); ++k) ends += sources_added[k].second->size();
                                return ends;
                              },
                              [&](size_t r, SnapshotGraph::Edge* to) {
                                walk_added(first_source(r), first_source(r + 1), [&](NodeId src, const EdgeEnd& e, const PropChanges*) {
                                  *to++ = SnapshotGraph::Edge{src, e.node, e.etype};
                                });
                                return to;
                              });
  if (!added_shared) {
    walk_added(0, sources_added.size(), [&](NodeId src, const EdgeEnd& e, const PropChanges* changes) {
      if (changes) {
        c.g.add_edge(src, e.node, e.etype, values_only(*changes));
      } else {
        c.g.add_edge(src, e.node, e.etype);
      }
    });
  }
}

// Step 6: the vector rules over the collected nodes' properties (see compact in fold.h).
void collect_vectors(Collection& c, const CollectVectors& v, std::vector<NodePropKey>* vector_slots) {
  CollectedGraph& g = c.g;
  std::shared_lock vectors_lock(v.mu);
  for (const NodePropKey& slot : v.deleted) {
    const size_t at = c.index.find(slot.node);
    if (at == NodePositions::kAbsent) continue;
    SnapshotGraph::Node& node = g.nodes[at];
    PropMap one = single_prop(g, node, slot.key);
    if (!drop_deleted_vector(one, slot.key, delta_sets_prop(c.d.get_node_delta(slot.node), slot.key))) continue;
    put_single_prop(g, node, slot.key, std::move(one));
    if (vector_slots) vector_slots->push_back(slot);
  }
  std::vector<PropKeyId> keys;
  keys.reserve(v.stores.size());
  for (const auto& [key, store] : v.stores) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (PropKeyId key : keys) {
    const VectorStore& store = v.stores.at(key);
    for (const auto& [node, vid] : store.manifest().node_to_vector) {
      if (c.is_deleted(node)) continue;
      const size_t at = c.index.find(node);
      if (at == NodePositions::kAbsent) continue;
      SnapshotGraph::Node& collected_node = g.nodes[at];
      PropMap one = single_prop(g, collected_node, key);
      if (!store.write_as_property(node, key, one)) continue;
      put_single_prop(g, collected_node, key, std::move(one));
      if (vector_slots) vector_slots->push_back(NodePropKey{node, key});
    }
  }
}

}  // namespace

CollectedGraph compact(const CollectSources& sources, std::vector<NodePropKey>* vector_slots) {
  CollectedGraph g;
  g.label_names = sorted_names(sources.labels);
  g.etype_names = sorted_names(sources.etypes);
  g.propkey_names = sorted_names(sources.propkeys);
  Collection c(sources, g);
  reserve_graph(c);
  if (c.snap) SnapshotWalk(c).run();
  collect_created_nodes(c);
  if (c.recheck_edges) drop_dangling_edges(c);
  collect_added_edges(c);
  if (sources.vectors) collect_vectors(c, *sources.vectors, vector_slots);
  return g;
}

DbResult<SnapshotGraph> to_build_input(CollectedGraph graph, std::optional<CompressionOptions> compression,
                                       uint64_t generation) {
  TOVIK_TRY(fill_name_gaps(graph.label_names, "label"));
  TOVIK_TRY(fill_name_gaps(graph.etype_names, "edge type"));
  TOVIK_TRY(fill_name_gaps(graph.propkey_names, "property key"));
  graph.compression = compression;
  graph.generation = generation;
  return graph;
}

void release_fold_memory(const SnapshotData& folded) { release_free_heap_after(folded.num_nodes() + folded.num_edges()); }

}  // namespace tovik
