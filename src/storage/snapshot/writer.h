// The snapshot writer: turns a whole graph into one GDS1 image (format.h), in memory, streamed to an
// output, or written into a file of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/snapshot/builders.h"
#include "storage/snapshot/format.h"
#include "util/compression.h"
#include "util/error.h"

namespace tovik {

// A dictionary entry standing for an id without a name: it counts toward the dictionary's size,
// so a caller can fill the gaps below its highest id, and is written as string id 0. Never valid
// UTF-8, so never a real name.
inline constexpr std::string_view kNoNameText = "\xFF";

struct SnapshotBuildInput {
  std::vector<SnapshotBuildNode> nodes;  // any order; ids unique
  std::vector<SnapshotBuildEdge> edges;  // any order; endpoints are ids of `nodes`
  std::optional<CompressionOptions> compression;  // absent: every section stored as it is
  // The dictionaries. Ids are expected to run from 1 without gaps: only ids 1 ..= size() are
  // written, an id in that range without an entry, or whose entry is kNoNameText, gets no name.
  // The empty string is a name like any other.
  std::map<LabelId, std::string> label_names;
  std::map<ETypeId, std::string> etype_names;
  std::map<PropKeyId, std::string> propkey_names;
  uint64_t generation = 0;
};

// The graph the writer takes, laid out flat: a node or an edge is a fixed record that names runs
// in arrays shared by all of them, so a collected graph of millions of nodes and edges is a handful
// of allocations instead of a map and a string per node and per edge. This is what a fold builds;
// SnapshotBuildInput above is the same graph spelled out member by member, for small callers.
struct SnapshotGraph {
  static constexpr uint64_t kNoKey = UINT64_MAX;
  static constexpr uint32_t kNoProps = UINT32_MAX;

  struct Node {
    NodeId id = 0;
    uint64_t key_at = 0;  // key_bytes[key_at .. + key_size]
    uint64_t key_size = kNoKey;  // kNoKey: the node has no key (an empty key is a key)
    uint64_t labels_at = 0;  // labels[labels_at .. + label_count]: any order, repeats allowed
    uint64_t props_at = 0;   // props[props_at .. + prop_count]: ascending by key, no repeats
    uint32_t label_count = 0;
    uint32_t prop_count = 0;
  };
  // src and dst name nodes of the graph.
  struct Edge {
    NodeId src = 0;
    NodeId dst = 0;
    ETypeId etype = 0;
    uint32_t props = kNoProps;  // index into edge_prop_runs, for the few edges that carry any
  };
  struct PropRun {
    uint64_t at = 0;  // into props
    uint64_t count = 0;
  };

  // Any order; ids unique. `resize` leaves the nodes it adds unwritten, as `edges` below.
  std::vector<Node, UnwrittenAllocator<Node>> nodes;
  // Any order. `resize` leaves the edges it adds unwritten (see UnwrittenAllocator): whoever
  // grows the array so writes every edge it added.
  std::vector<Edge, UnwrittenAllocator<Edge>> edges;
  std::vector<char> key_bytes;
  std::vector<LabelId> labels;
  std::vector<PropEntry> props;  // the runs of nodes and edges; a replaced run stays as dead space
  std::vector<PropRun> edge_prop_runs;
  std::optional<CompressionOptions> compression;  // absent: every section stored as it is
  // The dictionaries, as in SnapshotBuildInput.
  std::map<LabelId, std::string> label_names;
  std::map<ETypeId, std::string> etype_names;
  std::map<PropKeyId, std::string> propkey_names;
  uint64_t generation = 0;

  std::optional<std::string_view> key(const Node& n) const {
    if (n.key_size == kNoKey) return std::nullopt;
    return std::string_view(key_bytes.data() + n.key_at, n.key_size);
  }
  std::span<const LabelId> labels_of(const Node& n) const { return {labels.data() + n.labels_at, n.label_count}; }
  std::span<const PropEntry> props_of(const Node& n) const { return {props.data() + n.props_at, n.prop_count}; }
  std::span<const PropEntry> props_of(const Edge& e) const { return run_props(e.props); }
  // The properties of edge property run `run` (kNoProps: none).
  std::span<const PropEntry> run_props(uint32_t run) const {
    if (run == kNoProps) return {};
    const PropRun& r = edge_prop_runs[run];
    return {props.data() + r.at, r.count};
  }

  // A node whose runs start at the arrays' ends, to be appended to (the counts are the caller's).
  Node& start_node(NodeId id);
  void set_key(Node& n, std::string_view key);
  // Appends a whole node, or an edge with `edge_props` as its properties.
  void add_node(NodeId id, std::optional<std::string_view> key, std::span<const LabelId> node_labels,
                const PropMap& node_props);
  void add_edge(NodeId src, NodeId dst, ETypeId etype, const PropMap& edge_props = {});
  // Appends `run` as a new property run at the ends of `entries` and `runs` and returns its number,
  // or kNoProps for an empty one: the bookkeeping of an edge's properties, shared with callers that
  // collect edges into arrays of their own before placing them here.
  static uint32_t append_prop_run(std::vector<PropEntry>& entries, std::vector<PropRun>& runs, const PropMap& run);
  // Replaces the properties of `n` with `run` (ascending by key, no repeats, not a view of
  // `props`): in place when its run is the last of `props`, else as a new run at the end.
  void set_props(Node& n, std::span<const PropEntry> run);

 private:
  void append_props(const PropMap& from) { props.insert(props.end(), from.begin(), from.end()); }
};

// The graph of `input` laid out flat, names and options copied.
SnapshotGraph to_snapshot_graph(const SnapshotBuildInput& input);

// Bounds of what one snapshot can describe. Counts and offsets live in u32 fields and PhysIds stay
// below the readers' "no node" range; a graph beyond these is refused with an error rather than
// written with wrapped numbers. Tests inject small limits.
struct SnapshotLimits {
  uint64_t max_nodes = kPhysIdLimit;
  uint64_t max_u32 = UINT32_MAX;
};

// The complete snapshot bytes, checksum included. Fails only for a graph beyond the limits
// (Serialization) or input that breaks the preconditions above: a node id given twice or an edge
// naming a node not in the input (Internal).
DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotGraph& graph);
DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotGraph& graph, const SnapshotLimits& limits);
// The same from a graph the writer may take apart as it goes (it is left unspecified): arrays it
// no longer reads are released on the way, which lowers the peak memory of a fold.
DbResult<std::vector<uint8_t>> build_snapshot_to_memory(SnapshotGraph&& graph);
DbResult<std::vector<uint8_t>> build_snapshot_to_memory(SnapshotGraph&& graph, const SnapshotLimits& limits);
// The same, for the graph laid out flat first.
DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotBuildInput& input);
DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotBuildInput& input, const SnapshotLimits& limits);

// Where an image streamed section by section goes. The writer hands it bytes at offsets from the
// image's first byte: the sections in ascending order, then the head at offset 0 (the header and
// the section table, which fit in the first 4 KiB) and the checksum at the end, then calls
// finish. Bytes between sections are never handed over and must read as zeros. The first failed
// call ends the stream with its error.
class SnapshotOutput {
 public:
  virtual Status write(uint64_t offset, Bytes bytes) = 0;
  virtual Status finish() = 0;

 protected:
  ~SnapshotOutput() = default;
};

// Picks the output once the image's exact length is known, before any byte is written; called
// once. The length is absent for a compressed image, which is known only once it has been made.
using OpenSnapshotOutput = std::function<DbResult<SnapshotOutput*>(std::optional<uint64_t> length)>;

// Streams the image of `graph` (taken apart on the way, as build_snapshot_to_memory's moved form)
// into the output `open` returns, never whole in memory: the same bytes build_snapshot_to_memory
// makes. Returns the image's length. A failure (a refused graph, a failed write) may come after
// `open`; the output then never receives the head.
DbResult<uint64_t> stream_snapshot(SnapshotGraph&& graph, const OpenSnapshotOutput& open);

// Writes the image of `graph` into the file `fd` section by section as it is made, never whole in
// memory, and forces it to stable storage. A file of its own takes bytes at any offset, so the first
// sections go out before the image's length is known (build_snapshot_to_memory makes the same bytes).
// `owned`, when given, is `graph` itself, which the writer may then take apart on the way. Closes `fd`
// in every case, an allocation that fails on the way (passed on) included.
Status write_snapshot_and_close(int fd, const SnapshotGraph& graph, SnapshotGraph* owned);

}  // namespace tovik
