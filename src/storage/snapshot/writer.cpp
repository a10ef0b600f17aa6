#include "storage/snapshot/writer.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <initializer_list>

#include "util/binary.h"
#include "util/platform.h"
#include "util/thread_pool.h"

namespace tovik {
namespace {

DbError too_large(const char* what, uint64_t count, uint64_t limit) {
  return DbError::serialization("snapshot too large: " + std::to_string(count) + " " + what + " (at most " +
                                std::to_string(limit) + ")");
}

uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// [0, n) split into ranges for the worker pool (see BuildSplit); work of fewer than two grains is
// one range, run on the calling thread. Each range writes only its own part of the output, so the
// bytes do not depend on the split.
class Ranges {
 public:
  explicit Ranges(uint64_t n) : n_(n), count_(BuildSplit{}.tasks_for(static_cast<size_t>(n))) {}
  size_t count() const { return count_; }
  uint64_t begin(size_t r) const { return n_ * r / count_; }
  // Runs fn(range, begin, end) for every range; returns when all have finished.
  template <class F>
  void run(F&& fn) const {
    BuildSplit::run(count_, [&](size_t r) { fn(r, begin(r), begin(r + 1)); });
  }

 private:
  uint64_t n_;
  size_t count_;
};

// The checksum of `bytes`, summed in chunks on the pool while one task runs `write` (handing the
// same bytes to the output): the copy and the checksum each walk the section once, side by side.
uint32_t crc32_beside_write(Bytes bytes, const std::function<void()>& write) {
  const size_t chunk = parallel_grain().bytes;
  if (bytes.size() <= chunk) {
    write();
    return crc32(bytes);
  }
  const size_t chunks = bytes.size() / chunk + (bytes.size() % chunk != 0);
  std::vector<uint32_t> crcs(chunks);
  ThreadPool::global().run(chunks + 1, [&](size_t t) {
    if (t == 0) {
      write();
      return;
    }
    const size_t at = (t - 1) * chunk;
    crcs[t - 1] = crc32(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
  });
  return crc32_join(crcs, chunk, bytes.size());
}

// Lays the sections out as they are emitted: each at the cursor, the cursor then raised to the
// next multiple of 64; gaps are zeros. In memory the image is one buffer, and the header, the table
// and the checksum are filled in at the end. Into an output each section is handed over at its
// offset at once and only its checksum kept (the gaps' zeros are the output's to provide), so the
// image never sits in memory whole; the header and the table, known only at the end, are handed
// over then, and the checksum of the whole is combined from theirs and the sections'. With an
// exact length given, an image that ends elsewhere is refused: a caller placed it by that length.
class SnapshotAssembler {
 public:
  SnapshotAssembler(const CompressionOptions& options, std::optional<uint64_t> exact_size)
      : options_(options), exact_(exact_size) {
    out_.reserve(exact_size.value_or(0));
    out_.resize(kSnapshotFirstSectionOffset, 0);
  }
  SnapshotAssembler(const CompressionOptions& options, std::optional<uint64_t> exact_size, SnapshotOutput& to)
      : options_(options), exact_(exact_size), to_(&to) {}

  // One section: its id and its bytes as they are.
  struct Piece {
    SectionId id;
    const uint8_t* data;
    size_t length;
    template <class T, class A>
    Piece(SectionId section, const std::vector<T, A>& values)
        : id(section), data(reinterpret_cast<const uint8_t*>(values.data())), length(values.size() * sizeof(T)) {
      static_assert(std::is_trivially_copyable_v<T>);  // the host is little-endian
    }
  };

  // Sections in placement order. Compressed, each is a stream of its own, so they are compressed
  // side by side on the pool and placed in order afterwards: the bytes are those of one at a time.
  void emit(std::initializer_list<Piece> pieces) {
    if (!options_.enabled) {
      for (const Piece& piece : pieces) place(piece.id, piece.data, piece.length, CompressionType::None, piece.length);
      return;
    }
    std::vector<CompressedSection> packed(pieces.size());
    auto pack = [&](size_t i) {
      const Piece& piece = pieces.begin()[i];
      packed[i] = compress_view(Bytes(piece.data, piece.length), options_);
    };
    uint64_t total = 0;
    for (const Piece& piece : pieces) total += piece.length;
    if (total < 2 * uint64_t{parallel_grain().bytes}) {
      for (size_t i = 0; i < pieces.size(); ++i) pack(i);
    } else {
      ThreadPool::global().run(pieces.size(), pack);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      const Piece& piece = pieces.begin()[i];
      CompressedSection& c = packed[i];
      if (c.type == CompressionType::None) {
        place(piece.id, piece.data, piece.length, CompressionType::None, piece.length);
      } else {
        place(piece.id, c.bytes.data(), c.bytes.size(), c.type, piece.length);
      }
      std::vector<uint8_t>().swap(c.bytes);
    }
  }
  template <class T, class A>
  void emit(SectionId id, const std::vector<T, A>& values) {
    emit({Piece(id, values)});
  }

  // In memory: the image.
  DbResult<std::vector<uint8_t>> finish(const SnapshotHeader& header) {
    const uint64_t crc_at = cursor_;
    TOVIK_TRY(check_length(crc_at));
    out_.resize(crc_at + kSnapshotCrcSize, 0);
    encode_head(header, out_.data());
    store_u32_le(out_.data() + crc_at, crc32_parallel(Bytes(out_.data(), crc_at)));
    return std::move(out_);
  }

  // The length of the image: valid once finished.
  uint64_t length() const { return cursor_ + kSnapshotCrcSize; }
  // The exact length, for an output opened before it was known; checked when finished.
  void expect_length(uint64_t length) { exact_ = length; }

  // Into the output: the head and the checksum handed over after the sections; the first failure.
  Status finish_output(const SnapshotHeader& header) {
    const uint64_t crc_at = cursor_;
    TOVIK_TRY(check_length(crc_at));
    zeros_to(crc_at);
    std::vector<uint8_t> head(kSnapshotFirstSectionOffset, 0);
    encode_head(header, head.data());
    const uint32_t crc = crc32_combine(crc32(Bytes(head)), body_crc_, crc_at - kSnapshotFirstSectionOffset);
    uint8_t tail[kSnapshotCrcSize];
    store_u32_le(tail, crc);
    write(head.data(), head.size(), 0);
    write(tail, sizeof tail, crc_at);
    if (status_.ok()) status_ = to_->finish();
    return std::move(status_);
  }

 private:
  Status check_length(uint64_t crc_at) const {
    if (!exact_ || crc_at + kSnapshotCrcSize == *exact_) return {};
    return db_err(DbError::internal("snapshot image of " + std::to_string(crc_at + kSnapshotCrcSize) +
                                    " bytes, sized as " + std::to_string(*exact_)));
  }

  void encode_head(const SnapshotHeader& header, uint8_t* at) const {
    encode_snapshot_header(header, at);
    for (uint32_t i = 0; i < kSnapshotSectionCount; ++i) {
      encode_section_entry(table_[i], at + SNAPSHOT_HEADER_SIZE + kSnapshotSectionEntrySize * i);
    }
  }

  void place(SectionId id, const uint8_t* bytes, size_t length, CompressionType type, size_t raw_length) {
    // The uncompressed-size field keeps the low 32 bits.
    table_[id] = SectionEntry{cursor_, length, static_cast<uint32_t>(type), static_cast<uint32_t>(raw_length)};
    if (length == 0) return;  // takes the cursor without advancing it
    if (to_) {
      zeros_to(cursor_);
      const uint32_t crc = crc32_beside_write(Bytes(bytes, length), [&] { write(bytes, length, cursor_); });
      body_crc_ = crc32_combine(body_crc_, crc, length);
      body_end_ = cursor_ + length;
    } else {
      out_.resize(cursor_, 0);
      out_.insert(out_.end(), bytes, bytes + length);
    }
    // Sections live in memory, so their sum cannot come near overflowing 64 bits.
    align_section(cursor_ + length, cursor_);
  }

  // The gap up to `offset` (less than one alignment) into the sections' checksum.
  void zeros_to(uint64_t offset) {
    static constexpr uint8_t kZeros[kSnapshotSectionAlign] = {};
    body_crc_ = crc32_update(body_crc_, Bytes(kZeros, offset - body_end_));
    body_end_ = offset;
  }

  void write(const uint8_t* bytes, size_t length, uint64_t offset) {
    if (status_.ok()) status_ = to_->write(offset, Bytes(bytes, length));
  }

  CompressionOptions options_;
  std::optional<uint64_t> exact_;
  std::vector<uint8_t> out_;
  std::array<SectionEntry, kSnapshotSectionCount> table_{};
  uint64_t cursor_ = kSnapshotFirstSectionOffset;
  SnapshotOutput* to_ = nullptr;
  uint32_t body_crc_ = 0;  // of the bytes from kSnapshotFirstSectionOffset to body_end_
  uint64_t body_end_ = kSnapshotFirstSectionOffset;
  Status status_;
};

// Gives an array's memory back now (clear() would keep it). A large array goes back to the system
// at once, so the page cache of the sections written after it can take its pages.
template <class V>
void release(V& v) {
  V().swap(v);
}

// One 16-byte value record, its zero bytes included (the tag is the low byte of the first word).
void store_record(uint8_t* rec, ValueRecord r) {
  static_assert(kValueRecordTag == 0 && kValueRecordPayload == 8 && kValueRecordSize == 16);
  store_u64_le(rec, r.tag);
  store_u64_le(rec + kValueRecordPayload, r.payload);
}

// Appends one 16-byte value record.
void put_record(std::vector<uint8_t>& records, ValueRecord r) {
  uint8_t rec[kValueRecordSize] = {};
  store_record(rec, r);
  records.insert(records.end(), rec, rec + kValueRecordSize);
}

// The space a section of `length` bytes takes, rounded up to the section alignment.
uint64_t aligned_size(uint64_t length) {
  return (length + kSnapshotSectionAlign - 1) / kSnapshotSectionAlign * kSnapshotSectionAlign;
}

// A new empty file from offset 0: the gaps between sections are holes, which read as zeros.
class FileOutput final : public SnapshotOutput {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  Status write(uint64_t offset, Bytes bytes) override {
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      const size_t n = std::min(kPiece, bytes.size() - at);
      TOVIK_TRY(pwrite_full(fd_, bytes.data() + at, n, offset + at));
      behind_.passed(fd_, offset + at + n);
    }
    return {};
  }
  Status finish() override { return {}; }

 private:
  // A section goes out in pieces of this size rather than in one call. The page cache sizes the
  // pages it takes for a write by the write's length: a section of tens of MiB in one call takes
  // 2 MiB blocks of free memory, the kind a virtual machine's host reclaims from an idle guest and
  // must fault back in on first touch, and the copy then ran at 70-300 MiB/s instead of GB/s (a
  // 1M-node directory optimise took 1.2-1.3 s where 1 MiB pieces took 0.35-0.44 s).
  static constexpr size_t kPiece = size_t{1} << 20;
  int fd_;
  // Sections arrive front to back: what lies behind goes to the device while the rest is encoded.
  WritebackBehind behind_;
};

}  // namespace

SnapshotGraph::Node& SnapshotGraph::start_node(NodeId id) {
  Node& n = nodes.emplace_back(Node{});
  n.id = id;
  n.labels_at = labels.size();
  n.props_at = props.size();
  return n;
}

void SnapshotGraph::set_key(Node& n, std::string_view key) {
  n.key_at = key_bytes.size();
  n.key_size = key.size();
  key_bytes.insert(key_bytes.end(), key.begin(), key.end());
}

void SnapshotGraph::add_node(NodeId id, std::optional<std::string_view> key, std::span<const LabelId> node_labels,
                             const PropMap& node_props) {
  Node& n = start_node(id);
  if (key) set_key(n, *key);
  labels.insert(labels.end(), node_labels.begin(), node_labels.end());
  n.label_count = static_cast<uint32_t>(node_labels.size());
  append_props(node_props);
  n.prop_count = static_cast<uint32_t>(node_props.size());
}

uint32_t SnapshotGraph::append_prop_run(std::vector<PropEntry>& entries, std::vector<PropRun>& runs, const PropMap& run) {
  if (run.empty()) return kNoProps;
  runs.push_back(PropRun{entries.size(), run.size()});
  entries.insert(entries.end(), run.begin(), run.end());
  return static_cast<uint32_t>(runs.size() - 1);
}

void SnapshotGraph::add_edge(NodeId src, NodeId dst, ETypeId etype, const PropMap& edge_props) {
  edges.push_back(Edge{src, dst, etype, append_prop_run(props, edge_prop_runs, edge_props)});
}

void SnapshotGraph::set_props(Node& n, std::span<const PropEntry> run) {
  if (n.props_at + n.prop_count == props.size()) {
    props.erase(props.begin() + static_cast<std::ptrdiff_t>(n.props_at), props.end());
  } else {
    n.props_at = props.size();
  }
  props.insert(props.end(), run.begin(), run.end());
  n.prop_count = static_cast<uint32_t>(run.size());
}

SnapshotGraph to_snapshot_graph(const SnapshotBuildInput& input) {
  SnapshotGraph g;
  g.nodes.reserve(input.nodes.size());
  g.edges.reserve(input.edges.size());
  for (const SnapshotBuildNode& n : input.nodes) {
    g.add_node(n.id, n.key ? std::optional<std::string_view>(*n.key) : std::nullopt, n.labels, n.props);
  }
  for (const SnapshotBuildEdge& e : input.edges) g.add_edge(e.src, e.dst, e.etype, e.props);
  g.compression = input.compression;
  g.label_names = input.label_names;
  g.etype_names = input.etype_names;
  g.propkey_names = input.propkey_names;
  g.generation = input.generation;
  return g;
}

namespace {

// When the writer opens its output: once the image's exact length is known (an output placed by
// it), or before the first section is made (an output that takes bytes wherever they fall).
enum class OpenWhen { ByLength, AtOnce };

// The writer. With `owned` (the same graph as `input`), arrays of the graph are released once
// they are no longer read. With `open`, the image goes into the output it picks and the vector
// returned is empty; `length`, when given, receives the image's length.
DbResult<std::vector<uint8_t>> build_image(const SnapshotGraph& input, SnapshotGraph* owned, const SnapshotLimits& limits,
                                           const OpenSnapshotOutput* open = nullptr, uint64_t* length = nullptr,
                                           OpenWhen when = OpenWhen::ByLength);

}  // namespace

DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotBuildInput& input) {
  return build_snapshot_to_memory(to_snapshot_graph(input), SnapshotLimits{});
}

DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotBuildInput& input, const SnapshotLimits& limits) {
  return build_snapshot_to_memory(to_snapshot_graph(input), limits);
}

DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotGraph& input) {
  return build_image(input, nullptr, SnapshotLimits{});
}

DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotGraph& input, const SnapshotLimits& limits) {
  return build_image(input, nullptr, limits);
}

DbResult<std::vector<uint8_t>> build_snapshot_to_memory(SnapshotGraph&& graph) {
  return build_image(graph, &graph, SnapshotLimits{});
}

DbResult<std::vector<uint8_t>> build_snapshot_to_memory(SnapshotGraph&& graph, const SnapshotLimits& limits) {
  return build_image(graph, &graph, limits);
}

namespace {

// One run of the writer: its input, what each step leaves for the later ones, and the output.
// The steps are numbered by the order of the sections they make; they run in the order of
// build(), which interns the strings (2-5) before the adjacency (6) is built unless the adjacency
// goes out beside the interning.
struct ImageBuild {
  ImageBuild(const SnapshotGraph& input, SnapshotGraph* owned, const SnapshotLimits& limits,
             const OpenSnapshotOutput* open, uint64_t* length, OpenWhen when)
      : input(input),
        owned(owned),
        limits(limits),
        open(open),
        length(length),
        when(when),
        n(input.nodes.size()),
        num_edges(input.edges.size()),
        node_ranges(n),
        nodes(n),
        phys_to_nodeid(n),
        options(input.compression.value_or(CompressionOptions{})) {}

  DbResult<std::vector<uint8_t>> build() {
    TOVIK_TRY(check_counts());
    TOVIK_TRY(place_nodes());
    TOVIK_TRY(read_edges());
    if (open && when == OpenWhen::AtOnce) {
      TOVIK_TRY(emit_leading_beside_strings());
    }
    TOVIK_TRY(intern_strings());
    // 6, unless made already, and 7.
    if (!sink) build_adjacency();
    keys = build_key_index(std::move(key_entries));
    // 8. Flags; vectors are added once the values are encoded.
    flags = FLAG_IN_EDGES | FLAG_NODE_LABELS;
    if (any_props) flags |= FLAG_PROPERTIES;
    TOVIK_TRY(sort_labels());
    compute_exact_length();
    TOVIK_TRY(emit_through_keys());
    TOVIK_TRY(emit_properties());
    return finish();
  }

  Status check_counts() const {
    if (n > limits.max_nodes) return db_err(too_large("nodes", n, limits.max_nodes));
    if (num_edges > limits.max_u32) return db_err(too_large("edges", num_edges, limits.max_u32));
    if (input.label_names.size() > limits.max_u32) return db_err(too_large("label names", input.label_names.size(), limits.max_u32));
    if (input.etype_names.size() > limits.max_u32) return db_err(too_large("edge type names", input.etype_names.size(), limits.max_u32));
    if (input.propkey_names.size() > limits.max_u32) {
      return db_err(too_large("property key names", input.propkey_names.size(), limits.max_u32));
    }

    return {};
  }

  // 1. Nodes in id order; a node's PhysId is its position. Callers mostly hand them over sorted.
  Status place_nodes() {
    node_ranges.run([&](size_t, uint64_t begin, uint64_t end) {
      for (uint64_t i = begin; i < end; ++i) nodes[i] = &input.nodes[i];
    });
    const auto by_id = [](const SnapshotGraph::Node* a, const SnapshotGraph::Node* b) { return a->id < b->id; };
    if (!std::is_sorted(nodes.begin(), nodes.end(), by_id)) std::stable_sort(nodes.begin(), nodes.end(), by_id);
    {
      // Each range notes the first repeated id it finds; the first range's to find one names it.
      std::vector<uint64_t> repeated(node_ranges.count(), UINT64_MAX);
      node_ranges.run([&](size_t r, uint64_t begin, uint64_t end) {
        for (uint64_t p = begin; p < end; ++p) {
          phys_to_nodeid[p] = nodes[p]->id;
          if (p > 0 && nodes[p]->id == nodes[p - 1]->id) {
            repeated[r] = p;
            return;
          }
        }
      });
      for (const uint64_t p : repeated) {
        if (p != UINT64_MAX) {
          return db_err(DbError::internal("snapshot input holds node id " + std::to_string(nodes[p]->id) + " twice"));
        }
      }
    }
    max_node_id = n == 0 ? 0 : phys_to_nodeid.back();
    // nodeid_to_phys has an entry for every id up to the largest; it must stay addressable.
    if (max_node_id >= PTRDIFF_MAX / sizeof(uint32_t)) {
      return db_err(DbError::serialization("snapshot too large: node id " + std::to_string(max_node_id) +
                                           " needs a map beyond the address space"));
    }
    // Section 1 doubles as the NodeId -> PhysId translation of every later step.
    nodeid_to_phys.assign(max_node_id + 1, kNoPhysId);
    node_ranges.run([&](size_t, uint64_t begin, uint64_t end) {
      for (uint64_t p = begin; p < end; ++p) nodeid_to_phys[phys_to_nodeid[p]] = static_cast<uint32_t>(p);
    });
    return {};
  }

  PhysId phys_of(NodeId id) const { return id <= max_node_id ? nodeid_to_phys[id] : kNoPhysId; }

  Status read_edges() {
    // One pass over the input edges for their ends and, when any edge has properties, each edge's
    // run of them (the slots reach them in random order later; after this pass the input edges are
    // not read again). The destinations' entries of nodeid_to_phys are loaded some edges ahead:
    // they are scattered, the edges are not.
    constexpr size_t kPrefetchEdges = 32;
    edge_runs.assign(input.edge_prop_runs.empty() ? 0 : num_edges, SnapshotGraph::kNoProps);
    phys_edges.src.resize(num_edges);
    phys_edges.dst.resize(num_edges);
    phys_edges.etype.resize(num_edges);
    {
      // Per range: its count of edge properties, and its first edge naming a missing node; the
      // first range's to find one names it, as a pass in input order would.
      const Ranges edge_ranges(num_edges);
      std::vector<uint64_t> range_props(edge_ranges.count(), 0), bad_edge(edge_ranges.count(), UINT64_MAX);
      edge_ranges.run([&](size_t r, uint64_t begin, uint64_t end) {
        uint64_t props_here = 0;
        for (uint64_t i = begin; i < end; ++i) {
          if (i + kPrefetchEdges < end) {
            const NodeId ahead = input.edges[i + kPrefetchEdges].dst;
            if (ahead <= max_node_id) __builtin_prefetch(nodeid_to_phys.data() + ahead);
          }
          const SnapshotGraph::Edge& e = input.edges[i];
          if (const uint64_t props = input.props_of(e).size(); props != 0) {
            props_here += props;
            edge_runs[i] = e.props;
          }
          const PhysId s = phys_of(e.src), d = phys_of(e.dst);
          if (s == kNoPhysId || d == kNoPhysId) {
            bad_edge[r] = i;
            return;
          }
          phys_edges.src[i] = s;
          phys_edges.dst[i] = d;
          phys_edges.etype[i] = e.etype;
        }
        range_props[r] = props_here;
      });
      for (size_t r = 0; r < edge_ranges.count(); ++r) {
        if (bad_edge[r] != UINT64_MAX) {
          const SnapshotGraph::Edge& e = input.edges[bad_edge[r]];
          return db_err(DbError::internal("snapshot edge " + std::to_string(e.src) + " -> " + std::to_string(e.dst) +
                                          " names a node that is not in the input"));
        }
        edge_prop_count += range_props[r];
      }
    }
    if (owned) release(owned->edges);
    return {};
  }

  bool edge_has_props(size_t i) const { return !edge_runs.empty() && edge_runs[i] != SnapshotGraph::kNoProps; }

  // 6. Adjacency in both directions (step 7, the key index, follows the strings).
  void build_adjacency() {
    out = build_out_csr_columns(static_cast<uint32_t>(n), std::move(phys_edges), edge_prop_count != 0 ? &slot_inputs : nullptr);
    in = build_in_csr(static_cast<uint32_t>(n), out);
    adjacency_bytes = aligned_size(4 * out.offsets.size()) + aligned_size(4 * out.targets.size()) +
                      aligned_size(4 * out.etypes.size()) + aligned_size(4 * in.offsets.size()) +
                      aligned_size(4 * in.targets.size()) + aligned_size(4 * in.etypes.size()) +
                      aligned_size(4 * in.out_index.size());
  }

  // The sections ahead of the strings, each let go once it is out: the node maps, then the
  // adjacency (whose out-edges the edges' properties read again).
  void emit_leading() {
    sink->emit(SECTION_PHYS_TO_NODEID, phys_to_nodeid);
    release(phys_to_nodeid);
    sink->emit(SECTION_NODEID_TO_PHYS, nodeid_to_phys);
    release(nodeid_to_phys);
    sink->emit({{SECTION_OUT_OFFSETS, out.offsets}, {SECTION_OUT_DST, out.targets}, {SECTION_OUT_ETYPE, out.etypes},
                {SECTION_IN_OFFSETS, in.offsets}, {SECTION_IN_SRC, in.targets}, {SECTION_IN_ETYPE, in.etypes},
                {SECTION_IN_OUT_INDEX, in.out_index}});
    in = CsrArrays{};
    if (edge_prop_count == 0) out = CsrArrays{};
  }

  // An output that needs no length takes them while the strings are interned: the adjacency is
  // built first and written out on a thread of its own, so the device is busy during the
  // interning rather than idle until the last section is known. Joined before the next section
  // goes out, or on the way out of any return (the thread is the build's last member).
  Status emit_leading_beside_strings() {
    build_adjacency();
    TOVIK_ASSIGN_OR_RETURN(to, (*open)(std::nullopt));
    sink.emplace(options, std::nullopt, *to);
    leading = start_beside(leading_job);
    return {};
  }
  void emit_leading_caught() noexcept {
    try {
      emit_leading();
    } catch (...) {
      leading_failed = std::current_exception();
    }
  }

  Status intern_strings() {
    // 2-5. Strings: the dictionary names, then the keys, then the string property values, so that a
    // text used in several roles keeps the id of its first.
    // Sized for the strings there can be at most, the keys and string values counted: the index is
    // scattered, so a table no larger than needed is both less to clear and fewer cache misses. The
    // same pass counts what sizes the property sections.
    range_keys.assign(node_ranges.count() + 1, 0);
    range_strings.assign(node_ranges.count() + 1, 0);
    range_props.assign(node_ranges.count() + 1, 0);
    {
      struct Counts {
        uint64_t strings = 0, props = 0, vectors = 0, vector_values = 0;
        void add(std::span<const PropEntry> run) {
          props += run.size();
          for (const auto& entry : run) {
            strings += entry.second.kind() == PropValue::Kind::String;
            if (entry.second.kind() != PropValue::Kind::Vector) continue;
            ++vectors;
            vector_values += entry.second.as_vector().size();
          }
        }
      };
      std::vector<Counts> range_counts(node_ranges.count());
      node_ranges.run([&](size_t r, uint64_t begin, uint64_t end) {
        uint64_t keys_here = 0;
        for (uint64_t p = begin; p < end; ++p) {
          keys_here += nodes[p]->key_size != SnapshotGraph::kNoKey;
          range_counts[r].add(input.props_of(*nodes[p]));
        }
        range_keys[r + 1] = keys_here;
      });
      for (size_t r = 0; r < node_ranges.count(); ++r) {
        range_keys[r + 1] += range_keys[r];
        range_strings[r + 1] = range_strings[r] + range_counts[r].strings;
        range_props[r + 1] = range_props[r] + range_counts[r].props;
        node_string_values += range_counts[r].strings;
        node_prop_count += range_counts[r].props;
        node_vector_count += range_counts[r].vectors;
        node_vector_values += range_counts[r].vector_values;
      }
      key_count = range_keys.back();
      // Every edge with properties has a run of its own.
      Counts edge_counts;
      for (uint32_t run = 0; run < input.edge_prop_runs.size(); ++run) edge_counts.add(input.run_props(run));
      string_values = node_string_values + edge_counts.strings;
      vector_count = node_vector_count + edge_counts.vectors;
      vector_values = node_vector_values + edge_counts.vector_values;
    }
    strings.reserve(1 + input.label_names.size() + input.etype_names.size() + input.propkey_names.size() + key_count +
                    string_values);
    auto name_list = [this](const std::map<uint32_t, std::string>& names) {
      std::vector<uint32_t> ids{0};
      ids.reserve(names.size() + 1);
      for (uint64_t id = 1; id <= names.size(); ++id) {
        auto it = names.find(static_cast<uint32_t>(id));
        if (it == names.end() || it->second == kNoNameText) {
          ids.push_back(0);
        } else {
          ids.push_back(it->second.empty() ? strings.empty_name_id() : strings.intern(it->second));
        }
      }
      return ids;
    };
    label_name_ids = name_list(input.label_names);
    etype_name_ids = name_list(input.etype_names);
    propkey_name_ids = name_list(input.propkey_names);
    // Keys in node order; the key index's hash of a key is the string table's hash of its text.
    node_keys.assign(n, 0);
    if (key_count != 0) {
      strings.intern_items(n, [&](uint64_t p, auto&& visit) {
        if (const std::optional<std::string_view> key = input.key(*nodes[p])) node_keys[p] = visit(*key);
      });
    }
    key_entries.resize(key_count);
    node_ranges.run([&](size_t r, uint64_t begin, uint64_t end) {
      uint64_t at = range_keys[r];
      for (uint64_t p = begin; p < end; ++p) {
        if (nodes[p]->key_size == SnapshotGraph::kNoKey) continue;
        key_entries[at++] = KeyIndexEntry{strings.hash_of(node_keys[p]), nodes[p]->id, node_keys[p]};
      }
    });
    // The table holds the keys' text now.
    if (owned) release(owned->key_bytes);
    // String property values: nodes in PhysId order, then edges in input order. The node values'
    // ids are kept in that order for their records.
    auto each_string = [](std::span<const PropEntry> run, auto&& visit) {
      for (const auto& entry : run) {
        if (entry.second.kind() == PropValue::Kind::String) visit(entry.second.as_string());
      }
    };
    node_string_ids.assign(node_string_values, 0);
    if (node_string_values != 0) {
      strings.intern_items(
          n, [&](uint64_t p, auto&& visit) { each_string(input.props_of(*nodes[p]), visit); }, node_string_ids.data());
    }
    if (string_values != node_string_values) {
      strings.intern_items(num_edges, [&](uint64_t i, auto&& visit) {
        if (edge_has_props(i)) each_string(input.run_props(edge_runs[i]), visit);
      });
    }
    any_props = node_prop_count != 0 || edge_prop_count != 0;
    // Every string is interned. Only the edges' string values are looked up later (the nodes' carry
    // their ids): without those the index goes now, before the adjacency (the fold's largest step)
    // is built, unless that was built ahead of the strings.
    strings_looked_up = string_values != node_string_values;
    if (!strings_looked_up) strings.release_index();
    string_count = strings.size();

    const uint64_t string_bytes_len = strings.bytes().size();
    // String ids run to size - 1.
    if (string_count - 1 > limits.max_u32) return db_err(too_large("strings", string_count, limits.max_u32 + 1));
    if (string_bytes_len > limits.max_u32) return db_err(too_large("bytes of strings", string_bytes_len, limits.max_u32));

    return {};
  }

  Status sort_labels() {
    // 9. Labels, sorted and without repeats per node.
    // Each node's distinct labels are counted first (on the pool), the offsets summed from the
    // counts, then each node's labels written at its offset. A fold hands them over in that order
    // already, and a run strictly ascending is taken as it is; any other is sorted into a scratch.
    label_offsets.assign(n + 1, 0);
    // A node's labels sorted without repeats: the node's own run when it is so already, else
    // `scratch` holding them.
    auto sorted_labels = [this](const SnapshotGraph::Node& node, std::vector<uint32_t>& scratch) {
      const std::span<const LabelId> labels = input.labels_of(node);
      if (std::adjacent_find(labels.begin(), labels.end(), std::greater_equal<LabelId>()) == labels.end()) return labels;
      scratch.assign(labels.begin(), labels.end());
      std::sort(scratch.begin(), scratch.end());
      scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
      return std::span<const LabelId>(scratch);
    };
    node_ranges.run([&](size_t, uint64_t begin, uint64_t end) {
      std::vector<uint32_t> scratch;
      for (uint64_t p = begin; p < end; ++p) {
        label_offsets[p + 1] = static_cast<uint32_t>(sorted_labels(*nodes[p], scratch).size());
      }
    });
    {
      uint64_t total = 0;
      for (uint64_t p = 1; p <= n; ++p) {
        total += label_offsets[p];
        if (total > limits.max_u32) return db_err(too_large("node labels", total, limits.max_u32));
        label_offsets[p] = static_cast<uint32_t>(total);
      }
      // Written whole below: the runs are back to back.
      label_ids.resize(total);
    }
    node_ranges.run([&](size_t, uint64_t begin, uint64_t end) {
      std::vector<uint32_t> scratch;
      for (uint64_t p = begin; p < end; ++p) {
        const std::span<const LabelId> labels = sorted_labels(*nodes[p], scratch);
        std::copy(labels.begin(), labels.end(), label_ids.data() + label_offsets[p]);
      }
    });
    if (owned) release(owned->labels);

    return {};
  }

  // The properties of an out-edge slot come from the input edge with the same (source, etype,
  // destination); of two such edges the later one in input order wins. Slots of one triple are
  // adjacent and hold their input edges in input order, so the winner is the last one of the run
  // that has properties, and every slot of the run takes its properties. Calls
  // visit(first slot, end slot, winner's properties) for each run while it returns true.
  template <class Visit>
  void visit_slot_runs(Visit&& visit) const {
    for (uint32_t p = 0; p < n && edge_prop_count != 0; ++p) {
      const uint32_t end = out.offsets[p + 1];
      for (uint32_t run = out.offsets[p]; run < end;) {
        uint32_t run_end = run + 1;
        while (run_end < end && out.etypes[run_end] == out.etypes[run] && out.targets[run_end] == out.targets[run]) ++run_end;
        std::span<const PropEntry> winner;
        for (uint32_t i = run; i < run_end; ++i) {
          if (edge_has_props(slot_inputs[i])) winner = input.run_props(edge_runs[slot_inputs[i]]);
        }
        if (!visit(run, run_end, winner)) return;
        run = run_end;
      }
    }
  }

  void compute_exact_length() {
    // 10. The exact length of an image stored as it is follows from what is known now, and for the
    // edge properties from one pass over the slot runs: a caller can place the image before a byte
    // of it is written.
    if (!options.enabled) {
      uint64_t slot_props = 0, slot_vectors = 0, slot_vector_values = 0;
      visit_slot_runs([&](uint32_t run, uint32_t run_end, std::span<const PropEntry> winner) {
        for (const auto& entry : winner) {
          if (entry.second.kind() != PropValue::Kind::Vector) continue;
          slot_vectors += run_end - run;
          slot_vector_values += (run_end - run) * entry.second.as_vector().size();
        }
        slot_props += (run_end - run) * winner.size();
        return true;
      });
      const uint64_t all_vectors = node_vector_count + slot_vectors;
      const uint64_t vector_bytes = all_vectors == 0 ? 0 : aligned_size(8 * (all_vectors + 1)) +
                                                           aligned_size(sizeof(float) * (node_vector_values + slot_vector_values));
      exact = kSnapshotFirstSectionOffset + aligned_size(8 * n) + aligned_size(4 * (max_node_id + 1)) + adjacency_bytes +
              aligned_size(4 * strings.starts().size()) + aligned_size(strings.bytes().size()) +
              aligned_size(4 * label_name_ids.size()) + aligned_size(4 * etype_name_ids.size()) +
              aligned_size(4 * propkey_name_ids.size()) + aligned_size(4 * n) + aligned_size(4 * label_offsets.size()) +
              aligned_size(4 * label_ids.size()) + aligned_size(kKeyEntrySize * keys.entries.size()) +
              aligned_size(4 * keys.buckets.size()) + aligned_size(4 * (n + 1)) + aligned_size(4 * node_prop_count) +
              aligned_size(kValueRecordSize * node_prop_count) + aligned_size(4 * (num_edges + 1)) +
              aligned_size(4 * slot_props) + aligned_size(kValueRecordSize * slot_props) + vector_bytes + kSnapshotCrcSize;
    }

  }

  Status emit_through_keys() {
    // 11. Emit the sections in placement order, straight into the output.
    if (leading.joinable()) leading.join();
    if (leading_failed) std::rethrow_exception(leading_failed);
    if (sink) {
      if (exact) sink->expect_length(*exact);
    } else {
      if (open) {
        TOVIK_ASSIGN_OR_RETURN(to, (*open)(exact));
      }
      if (to) {
        sink.emplace(options, exact, *to);
      } else {
        sink.emplace(options, exact);
      }
      emit_leading();
    }
    {
      const auto& starts = strings.starts();
      UnwrittenVector<uint32_t> string_offsets(starts.size());
      Ranges(starts.size()).run([&](size_t, uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) string_offsets[i] = static_cast<uint32_t>(starts[i]);
      });
      sink->emit({{SECTION_STRING_OFFSETS, string_offsets}, {SECTION_STRING_BYTES, strings.bytes()}});
    }
    if (!strings_looked_up) strings.release();
    sink->emit({{SECTION_LABEL_NAMES, label_name_ids}, {SECTION_ETYPE_NAMES, etype_name_ids},
               {SECTION_PROPKEY_NAMES, propkey_name_ids}, {SECTION_NODE_KEYS, node_keys},
               {SECTION_NODE_LABEL_OFFSETS, label_offsets}, {SECTION_NODE_LABEL_IDS, label_ids}});
    release(node_keys);
    release(label_offsets);
    release(label_ids);
    {
      // Every byte of an entry is written, its four zero bytes after the string id included.
      static_assert(kKeyEntryStringId + 8 == kKeyEntryNodeId && kKeyEntrySize == kKeyEntryNodeId + 8);
      UnwrittenVector<uint8_t> entries(keys.entries.size() * kKeyEntrySize);
      Ranges(keys.entries.size()).run([&](size_t, uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
          uint8_t* e = entries.data() + i * kKeyEntrySize;
          store_u64_le(e + kKeyEntryHash, keys.entries[i].hash);
          store_u64_le(e + kKeyEntryStringId, keys.entries[i].string_id);
          store_u64_le(e + kKeyEntryNodeId, keys.entries[i].node_id);
        }
      });
      sink->emit({{SECTION_KEY_ENTRIES, entries}, {SECTION_KEY_BUCKETS, keys.buckets}});
    }
    if (keys.buckets.size() >= 2) flags |= FLAG_KEY_INDEX;
    keys = KeyIndex{};

    return {};
  }

  Status emit_properties() {
    // 12. Properties, with one vector table shared by nodes and edges.
    vectors.offsets.reserve(vector_count + 1);
    vectors.data.reserve(vector_values * sizeof(float));
    if (node_vector_count == 0) {
      // Fixed-size records at offsets summed from the nodes' counts, written by ranges on the pool;
      // a range's offsets, and its string values' ids, start from where its first node's stand in
      // node order.
      const uint64_t total = node_prop_count;
      if (total > limits.max_u32) {
        // The error names the count at the first node past the limit.
        uint64_t sum = 0;
        for (uint64_t p = 0; sum <= limits.max_u32; ++p) sum += nodes[p]->prop_count;
        return db_err(too_large("node properties", sum, limits.max_u32));
      }
      // All three written whole by the ranges below.
      UnwrittenVector<uint32_t> offsets(n + 1);
      UnwrittenVector<uint32_t> key_list(total);
      UnwrittenVector<uint8_t> records(total * kValueRecordSize);
      offsets[n] = static_cast<uint32_t>(total);
      node_ranges.run([&](size_t r, uint64_t begin, uint64_t end) {
        uint64_t next_string = range_strings[r];
        uint64_t at = range_props[r];
        for (uint64_t p = begin; p < end; ++p) {
          offsets[p] = static_cast<uint32_t>(at);
          for (const auto& [key, value] : input.props_of(*nodes[p])) {
            key_list[at] = key;
            const ValueRecord v = value.kind() == PropValue::Kind::String ? ValueRecord{4, node_string_ids[next_string++]}
                                                                           : encode_value_record(value, strings, vectors);
            store_record(records.data() + at * kValueRecordSize, v);
            ++at;
          }
        }
      });
      sink->emit({{SECTION_NODE_PROP_OFFSETS, offsets}, {SECTION_NODE_PROP_KEYS, key_list}, {SECTION_NODE_PROP_VALS, records}});
    } else {
      // A vector value is appended to the shared table, in node order.
      std::vector<uint32_t> offsets, key_list;
      std::vector<uint8_t> records;
      offsets.reserve(n + 1);
      key_list.reserve(node_prop_count);
      records.reserve(node_prop_count * kValueRecordSize);
      size_t next_string = 0;
      for (const auto* node : nodes) {
        offsets.push_back(static_cast<uint32_t>(key_list.size()));
        for (const auto& [key, value] : input.props_of(*node)) {
          key_list.push_back(key);
          put_record(records, value.kind() == PropValue::Kind::String ? ValueRecord{4, node_string_ids[next_string++]}
                                                                       : encode_value_record(value, strings, vectors));
        }
        if (key_list.size() > limits.max_u32) return db_err(too_large("node properties", key_list.size(), limits.max_u32));
      }
      offsets.push_back(static_cast<uint32_t>(key_list.size()));
      sink->emit({{SECTION_NODE_PROP_OFFSETS, offsets}, {SECTION_NODE_PROP_KEYS, key_list}, {SECTION_NODE_PROP_VALS, records}});
    }
    // The nodes are read no more, nor, unless edges have properties, the property runs.
    release(nodes);
    release(node_string_ids);
    if (owned) release(owned->nodes);
    if (owned && edge_prop_count == 0) {
      release(owned->props);
      release(owned->edge_prop_runs);
    }
    {
      // Every offset is written: by the walk over the slot runs, or as zeros by ranges when no edge
      // has properties (the common case, and one offset per edge).
      UnwrittenVector<uint32_t> offsets(num_edges + 1);
      std::vector<uint32_t> key_list;
      std::vector<uint8_t> records;
      key_list.reserve(edge_prop_count);
      records.reserve(edge_prop_count * kValueRecordSize);
      if (edge_prop_count == 0) {
        Ranges(num_edges).run([&](size_t, uint64_t begin, uint64_t end) {
          std::fill(offsets.data() + begin, offsets.data() + end, 0u);
        });
      }
      visit_slot_runs([&](uint32_t run, uint32_t run_end, std::span<const PropEntry> winner) {
        for (uint32_t i = run; i < run_end; ++i) {
          offsets[i] = static_cast<uint32_t>(key_list.size());
          for (const auto& [key, value] : winner) {
            key_list.push_back(key);
            put_record(records, encode_value_record(value, strings, vectors));
          }
          if (key_list.size() > limits.max_u32) return false;
        }
        return true;
      });
      if (key_list.size() > limits.max_u32) return db_err(too_large("edge properties", key_list.size(), limits.max_u32));
      offsets[num_edges] = static_cast<uint32_t>(key_list.size());
      sink->emit({{SECTION_EDGE_PROP_OFFSETS, offsets}, {SECTION_EDGE_PROP_KEYS, key_list}, {SECTION_EDGE_PROP_VALS, records}});
    }
    out = CsrArrays{};
    release(slot_inputs);
    release(edge_runs);
    if (owned) {
      release(owned->props);
      release(owned->edge_prop_runs);
    }

    return {};
  }

  DbResult<std::vector<uint8_t>> finish() {
    // 13. Vectors, only when a value needed them.
    if (vectors.has_vectors()) {
      flags |= FLAG_VECTORS;
      sink->emit({{SECTION_VECTOR_OFFSETS, vectors.offsets}, {SECTION_VECTOR_DATA, vectors.data}});
    }

    SnapshotHeader header;
    header.flags = flags;
    header.generation = input.generation;
    header.created_ns = now_ns();
    header.num_nodes = n;
    header.num_edges = num_edges;
    header.max_node_id = max_node_id;
    header.num_labels = input.label_names.size();
    header.num_etypes = input.etype_names.size();
    header.num_propkeys = input.propkey_names.size();
    header.num_strings = string_count;
    if (!to) return sink->finish(header);
    TOVIK_TRY(sink->finish_output(header));
    if (length) *length = sink->length();
    return std::vector<uint8_t>{};
  }

  const SnapshotGraph& input;
  // The same graph as `input`, when the writer may release its arrays once they are read no more.
  SnapshotGraph* const owned;
  const SnapshotLimits& limits;
  const OpenSnapshotOutput* const open;
  uint64_t* const length;
  const OpenWhen when;
  const uint64_t n;
  const uint64_t num_edges;
  const Ranges node_ranges;
  // 1: the nodes by PhysId, and the two maps between ids and PhysIds.
  UnwrittenVector<const SnapshotGraph::Node*> nodes;
  UnwrittenVector<uint64_t> phys_to_nodeid;
  uint64_t max_node_id = 0;
  std::vector<uint32_t> nodeid_to_phys;
  // The edge pass: each edge's ends as PhysIds and its run of properties.
  uint64_t edge_prop_count = 0;
  std::vector<uint32_t> edge_runs;
  PhysEdgeColumns phys_edges;
  // 6: the input edge each out slot holds, wanted only for the edges' properties; the adjacency
  // and its sections' share of the image.
  std::vector<uint32_t> slot_inputs;
  CsrArrays out, in;
  uint64_t adjacency_bytes = 0;
  // The output.
  const CompressionOptions options;
  SnapshotOutput* to = nullptr;
  std::optional<SnapshotAssembler> sink;
  // 2-5: the strings, with the counts that size the later sections.
  StringTable strings;
  uint64_t key_count = 0, node_string_values = 0, string_values = 0, vector_count = 0, vector_values = 0;
  uint64_t node_prop_count = 0, node_vector_count = 0, node_vector_values = 0;
  std::vector<uint64_t> range_keys;     // each range's first key entry
  std::vector<uint64_t> range_strings;  // each range's first string value
  std::vector<uint64_t> range_props;    // each range's first property
  std::vector<uint32_t> label_name_ids, etype_name_ids, propkey_name_ids;
  std::vector<uint32_t> node_keys;
  UnwrittenVector<KeyIndexEntry> key_entries;
  std::vector<uint32_t> node_string_ids;
  bool any_props = false;
  bool strings_looked_up = false;
  uint64_t string_count = 0;
  // 7, 8, 9, 10, 12.
  KeyIndex keys;
  uint32_t flags = 0;
  std::vector<uint32_t> label_offsets;
  UnwrittenVector<uint32_t> label_ids;
  std::optional<uint64_t> exact;
  VectorTable vectors;
  // The leading sections written beside the interning: the job, what it threw, and its thread,
  // declared last so that it is joined, on the way out of any return, before what it reads goes.
  struct LeadingJob {
    ImageBuild* build;
    void operator()() const noexcept { build->emit_leading_caught(); }
  } leading_job{this};
  std::exception_ptr leading_failed;
  std::jthread leading;
};

DbResult<std::vector<uint8_t>> build_image(const SnapshotGraph& input, SnapshotGraph* owned, const SnapshotLimits& limits,
                                           const OpenSnapshotOutput* open, uint64_t* length, OpenWhen when) {
  return ImageBuild(input, owned, limits, open, length, when).build();
}

}  // namespace

// Writes the image of `input` into `fd` (see build_image) and forces it to stable storage; closes
// `fd` in every case, an allocation that fails on the way (passed on) included.
Status write_snapshot_and_close(int fd, const SnapshotGraph& input, SnapshotGraph* owned) {
  FileOutput file(fd);
  const OpenSnapshotOutput open = [&file](std::optional<uint64_t>) -> DbResult<SnapshotOutput*> { return &file; };
  std::optional<DbResult<std::vector<uint8_t>>> built;
  try {
    built.emplace(build_image(input, owned, SnapshotLimits{}, &open, nullptr, OpenWhen::AtOnce));
  } catch (...) {
    (void)close_fd(fd);
    throw;
  }
  Status s = built->ok() ? full_sync(fd) : Status(db_err(std::move(*built).error()));
  Status c = close_fd(fd);
  if (!s.ok()) return s;
  return c;
}

DbResult<uint64_t> stream_snapshot(SnapshotGraph&& graph, const OpenSnapshotOutput& open) {
  uint64_t length = 0;
  TOVIK_TRY(build_image(graph, &graph, SnapshotLimits{}, &open, &length));
  return length;
}

}  // namespace tovik
