// The snapshot reader: a parsed GDS1 image (format.h) over a read-only mapping, answering every
// query the engines put to a snapshot straight from the mapped bytes.
//
// Parsing checks only the size, magic, reader version and checksum. Everything else a file says
// (counts, offsets, ids) is checked where it is used: every index derived from the file is tested
// against the section it points into, and a failed test reads as absent (none, false, empty),
// never as an error or a read outside the section.
//
// Sections are reached only through section_bytes(), which decompresses a compressed section once
// and keeps it for the life of the snapshot; no caller reads a section by its raw offset, so a
// snapshot written with compression answers exactly like the uncompressed one.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/snapshot/format.h"
#include "storage/types.h"
#include "util/binary.h"
#include "util/error.h"
#include "util/platform.h"

namespace tovik {

struct OutEdge {
  PhysId dst = 0;
  ETypeId etype = 0;
  bool operator==(const OutEdge&) const = default;
};

struct InEdge {
  PhysId src = 0;
  ETypeId etype = 0;
  uint32_t out_index = 0;  // 0 when the snapshot has no usable in_out_index
  bool operator==(const InEdge&) const = default;
};

// A node's out-edges in stored order, (ETypeId, destination PhysId) ascending. Valid while its
// SnapshotData lives. Usable with next() or a range-for.
// Range-for adaptor over an iterator with `std::optional<Item> next()`.
struct EdgeCursorEnd {};
template <class Iter, class Item>
class EdgeCursor {
 public:
  explicit EdgeCursor(Iter* it) : it_(it) { advance(); }
  Item operator*() const { return cur_; }
  EdgeCursor& operator++() { advance(); return *this; }
  bool operator!=(EdgeCursorEnd) const { return !done_; }

 private:
  void advance() {
    auto e = it_->next();
    done_ = !e;
    if (e) cur_ = *e;
  }
  Iter* it_;
  Item cur_{};
  bool done_ = false;
};

class OutEdgeIter {
 public:
  OutEdgeIter() = default;
  std::optional<OutEdge> next() {
    if (pos_ >= end_) return std::nullopt;
    const uint64_t i = pos_++;
    return OutEdge{load_u32_le(dst_ + 4 * i), load_u32_le(etype_ + 4 * i)};
  }
  uint64_t remaining() const { return end_ - pos_; }
  // The out-edge index of the edge next() yields next.
  uint64_t position() const { return pos_; }

  EdgeCursor<OutEdgeIter, OutEdge> begin() { return EdgeCursor<OutEdgeIter, OutEdge>(this); }
  EdgeCursorEnd end() { return {}; }

 private:
  friend class SnapshotData;
  const uint8_t* dst_ = nullptr;
  const uint8_t* etype_ = nullptr;
  uint64_t pos_ = 0, end_ = 0;  // end_ already clamped to both arrays
};

// A node's in-edges in stored order, (ETypeId, source PhysId, out-edge index) ascending.
class InEdgeIter {
 public:
  InEdgeIter() = default;
  std::optional<InEdge> next() {
    if (pos_ >= end_) return std::nullopt;
    const uint64_t j = pos_++;
    const uint32_t out_index = j < out_index_count_ ? load_u32_le(out_index_ + 4 * j) : 0;
    return InEdge{load_u32_le(src_ + 4 * j), load_u32_le(etype_ + 4 * j), out_index};
  }
  uint64_t remaining() const { return end_ - pos_; }

  EdgeCursor<InEdgeIter, InEdge> begin() { return EdgeCursor<InEdgeIter, InEdge>(this); }
  EdgeCursorEnd end() { return {}; }

 private:
  friend class SnapshotData;
  const uint8_t* src_ = nullptr;
  const uint8_t* etype_ = nullptr;
  const uint8_t* out_index_ = nullptr;
  uint64_t out_index_count_ = 0;
  uint64_t pos_ = 0, end_ = 0;
};

// A node's edges straight from the CSR arrays: positions [begin, end) of two parallel u32 arrays,
// the other end's PhysId and the edge type. Valid while its SnapshotData lives.
struct CsrEdges {
  const uint8_t* other = nullptr;
  const uint8_t* etype = nullptr;
  uint64_t begin = 0;
  uint64_t end = 0;
  PhysId other_at(uint64_t i) const { return load_u32_le(other + 4 * i); }
  ETypeId etype_at(uint64_t i) const { return load_u32_le(etype + 4 * i); }
};

// One direction's CSR arrays: each owner's range from an offsets section, clamped as the edge
// iterators clamp it (an owner without two offset entries has no edges; ends stop at `limit`, the
// shorter of the two edge arrays), so range(k) walks exactly what the iterator of owner k yields.
struct CsrEdgeArrays {
  const uint8_t* offsets = nullptr;
  uint64_t offset_entries = 0;
  const uint8_t* other = nullptr;
  const uint8_t* etype = nullptr;
  uint64_t limit = 0;

  CsrEdges range(uint64_t k) const {
    if (offset_entries < 2 || k > offset_entries - 2) return CsrEdges{other, etype, 0, 0};
    const uint64_t start = load_u32_le(offsets + 4 * k);
    const uint64_t end = std::min<uint64_t>(load_u32_le(offsets + 4 * k + 4), limit);
    return CsrEdges{other, etype, start, std::max(start, end)};
  }
};

class SnapshotData {
 public:
  using Ptr = std::shared_ptr<const SnapshotData>;

  // A whole mapping that is one snapshot (a snapshot file).
  static DbResult<Ptr> parse(std::shared_ptr<const MappedFile> mapping);
  // The snapshot starting at `base` of a larger mapping and running at most to its end (the single
  // database file: the snapshot is followed by the zeros of its last page and maybe more data).
  static DbResult<Ptr> parse_at(std::shared_ptr<const MappedFile> mapping, uint64_t base);
  // The snapshot in bytes base .. base + length of the mapping; nothing outside is ever read.
  static DbResult<Ptr> parse_range(std::shared_ptr<const MappedFile> mapping, uint64_t base, uint64_t length);

  ~SnapshotData();
  SnapshotData(const SnapshotData&) = delete;
  SnapshotData& operator=(const SnapshotData&) = delete;

  // The header as stored, except that flags holds only bits 0-5 of byte 12.
  const SnapshotHeader& header() const { return header_; }
  uint64_t generation() const { return header_.generation; }
  uint64_t created_ns() const { return header_.created_ns; }
  uint64_t max_node_id() const { return header_.max_node_id; }
  uint32_t flags() const { return header_.flags; }

  // The header counts clamped to what their sections hold, so a loop driven by them stays within
  // the file: nodes by phys_to_nodeid, edges by out_dst and out_etype, dictionary entries by their
  // name sections (entry 0 is no id), strings by string_offsets.
  uint64_t num_nodes() const;
  uint64_t num_edges() const;
  uint64_t num_labels() const;
  uint64_t num_etypes() const;
  uint64_t num_propkeys() const;
  uint64_t num_strings() const;

  // The section table: 23, 25 or 27 entries, offsets as stored (from the snapshot's first byte).
  uint32_t section_count() const { return section_count_; }
  std::optional<SectionEntry> section_entry(SectionId id) const;
  // The bytes of a section, decompressed when stored compressed; none when the section is absent,
  // its stored range lies outside the snapshot or it cannot be decoded. The view is valid while
  // this SnapshotData lives.
  std::optional<Bytes> section_bytes(SectionId id) const {
    // Sections readable in place, and compressed ones already decoded, are the hot path of every
    // accessor.
    if (id < kSnapshotSectionCount) {
      if (in_place_[id]) return stored_[id];
      if (const auto* hit = cache_[id].load(std::memory_order_acquire)) return Bytes(hit->data(), hit->size());
    }
    return fetch_section(id);
  }

  std::optional<NodeId> get_node_id(PhysId phys) const;
  std::optional<PhysId> get_phys_node(NodeId node_id) const;
  // Strings must be valid UTF-8; id 0 is "" without consulting any section. The view form points
  // into the snapshot and is valid while it lives.
  std::optional<std::string> get_string(uint32_t id) const;
  std::optional<std::string_view> get_string_view(uint32_t id) const;

  bool has_edge(PhysId src, ETypeId etype, PhysId dst) const;
  // The out-edge index of the edge (the first of duplicates), under which its properties are kept.
  std::optional<uint64_t> find_edge_index(PhysId src, ETypeId etype, PhysId dst) const;
  OutEdgeIter iter_out_edges(PhysId phys) const {
    const CsrEdges r = out_csr().range(phys);
    OutEdgeIter it;
    it.dst_ = r.other;
    it.etype_ = r.etype;
    it.pos_ = r.begin;
    it.end_ = r.end;
    return it;
  }
  InEdgeIter iter_in_edges(PhysId phys) const;
  // The arrays iter_out_edges and iter_in_edges walk: out_csr().range(p) holds the positions the
  // iterator of p yields. All empty when a section is missing (and the in-edge arrays without
  // FLAG_IN_EDGES).
  CsrEdgeArrays out_csr() const {
    return csr_arrays(SECTION_OUT_OFFSETS, SECTION_OUT_DST, SECTION_OUT_ETYPE);
  }
  CsrEdgeArrays in_csr() const {
    if (!(header_.flags & FLAG_IN_EDGES)) return CsrEdgeArrays{};
    return csr_arrays(SECTION_IN_OFFSETS, SECTION_IN_SRC, SECTION_IN_ETYPE);
  }

  // The PhysIds that get_node_id answers for: 0 .. slot_count() - 1.
  uint64_t slot_count() const {
    const auto s = section_bytes(SECTION_PHYS_TO_NODEID);
    return s ? s->size() / 8 : 0;
  }
  // Whether the node table and the edge ranges are in the order the writer gives them: NodeIds
  // strictly ascending by PhysId, nodeid_to_phys mapping each of them back to its PhysId and no
  // other id to any PhysId, and
  // every out-edge and in-edge range ascending by (edge type, PhysId). Then a node's PhysId is a
  // dense number for it, and a range read in place is already in (edge type, NodeId) order, so
  // the graph queries can keep per-node state in arrays and walk ranges without translating ids.
  // Decided on the first call, in one pass over the node table and the edge arrays, and kept;
  // a file that fails it is still read correctly, only through the per-node id look-ups.
  bool slots_ordered() const;

  // The first node the key index lists for `key`.
  std::optional<NodeId> lookup_by_key(std::string_view key) const;
  // Keys need not be unique. Among the nodes holding `key` for which `live(context, id)` is true,
  // the newest: the highest NodeId, ids growing as nodes are created. Entries are not assumed to be
  // in any order. The engines answer a lookup by key with it, so that the answer does not depend
  // on whether the holders are still in the delta or already in a snapshot.
  using KeyHolderFilter = bool (*)(const void* context, NodeId id);
  std::optional<NodeId> lookup_newest_by_key(std::string_view key, KeyHolderFilter live, const void* context) const;
  std::optional<std::string> get_node_key(PhysId phys) const;
  std::optional<std::vector<LabelId>> get_node_labels(PhysId phys) const;
  std::optional<PropMap> get_node_props(PhysId phys) const;
  std::optional<PropValue> get_node_prop(PhysId phys, PropKeyId key) const;
  // The floats of the node's property `key` when it is a vector value, in place (little-endian
  // f32, valid while the snapshot lives): what get_node_prop would decode, without a copy. None
  // for a value of another kind, no value, or a vector record that does not read.
  std::optional<Bytes> get_node_vector_bytes(PhysId phys, PropKeyId key) const;
  std::optional<PropMap> get_edge_props(uint64_t edge_index) const;
  // A node's key, labels and properties without a container of their own: the key in place (valid
  // while the snapshot lives), the labels and properties appended to `out` in stored order (a
  // property whose value does not read is left out, as get_node_props leaves it out; repeated keys
  // are kept, where get_node_props keeps the last). What get_node_labels and get_node_props answer
  // with none appends nothing.
  std::optional<std::string_view> get_node_key_view(PhysId phys) const;
  void append_node_labels(PhysId phys, std::vector<LabelId>& out) const;
  void append_node_props(PhysId phys, std::vector<PropEntry>& out) const;
  // The value record at byte `pos` of a values section (18/19 or 21/22 style); none for an unknown
  // tag, a string that does not resolve or a malformed vector.
  std::optional<PropValue> read_value_record(Bytes values, uint64_t pos) const;
  std::optional<Bytes> vector_data() const;

  // Drops the snapshot's mapped pages from the process's resident set (MappedFile::release_pages):
  // a fold calls it once it has collected everything it needs, so that the old snapshot, which
  // its reads made resident, does not count on top of the new one being written. Readers keep
  // working; what they touch again is read back from the file. Advice only: a failure is ignored.
  void release_pages() const;
  // The same for every page but those of section `keep` (stored in place): a pass that reads the
  // other sections front to back, and looks `keep` up at random, lets go of what it has read
  // without making `keep` fault back page by page.
  void release_pages_except(SectionId keep) const;

  std::optional<std::string> get_label_name(LabelId id) const;
  std::optional<std::string> get_etype_name(ETypeId id) const;
  std::optional<std::string> get_propkey_name(PropKeyId id) const;

 private:
  SnapshotData() = default;
  static DbResult<Ptr> parse_region(std::shared_ptr<const MappedFile> mapping, uint64_t base, uint64_t length);

  // [start, end) of owner k in an offsets section, clamped to `limit` elements; none when the
  // offsets section lacks entries k and k + 1.
  static std::optional<std::pair<uint64_t, uint64_t>> owner_range(Bytes offsets, uint64_t k, uint64_t limit) {
    // Division form: k comes from callers (an edge index is 64-bit) and must not overflow k x 4 + 8.
    const uint64_t entries = offsets.size() / 4;
    if (entries < 2 || k > entries - 2) return std::nullopt;
    const uint64_t start = load_u32_le(offsets.data() + 4 * k);
    const uint64_t end = std::min<uint64_t>(load_u32_le(offsets.data() + 4 * k + 4), limit);
    return std::make_pair(start, std::max(start, end));
  }
  std::optional<Bytes> fetch_section(SectionId id) const;
  // The byte position of the node's value record for `key` in the node values section (which
  // `vals` is set to); none when the node has no such property.
  std::optional<uint64_t> node_prop_record(PhysId phys, PropKeyId key, Bytes& vals) const;
  // The floats of vector number `index` in the vector data section, in place; none when the
  // offsets do not give a whole run of floats inside it. An absent data section holds no bytes:
  // the empty vectors of a table of nothing else read there.
  std::optional<Bytes> vector_bytes(uint64_t index) const;
  // Calls visit(id) for each node the key index lists for `key`, until it returns false.
  template <class Visit>
  void visit_key_holders(std::string_view key, Visit&& visit) const;
  CsrEdgeArrays csr_arrays(SectionId offsets, SectionId other, SectionId etype) const {
    const auto offs = section_bytes(offsets), others = section_bytes(other), types = section_bytes(etype);
    if (!offs || !others || !types) return CsrEdgeArrays{};
    return CsrEdgeArrays{offs->data(), offs->size() / 4, others->data(), types->data(),
                     std::min(others->size(), types->size()) / 4};
  }
  std::optional<std::string> name_of(SectionId names, uint32_t id) const;
  std::optional<PropMap> read_props(SectionId offsets, SectionId keys, SectionId vals, uint64_t owner) const;
  // Calls visit(key, value) for each readable property of the owner, in stored order; false when
  // the owner has no property range (no properties flag, a section or an offset missing).
  template <class Visit>
  bool visit_props(SectionId offsets, SectionId keys, SectionId vals, uint64_t owner, Visit&& visit) const;
  uint64_t dictionary_count(uint64_t stored, SectionId names) const;

  std::shared_ptr<const MappedFile> mapping_;
  uint64_t base_ = 0;  // the snapshot's bytes in mapping_: [base_, base_ + length_)
  uint64_t length_ = 0;
  SnapshotHeader header_;
  uint32_t section_count_ = 0;
  std::array<SectionEntry, kSnapshotSectionCount> entries_{};
  // The stored bytes of each section whose range lies inside the snapshot; empty otherwise.
  std::array<Bytes, kSnapshotSectionCount> stored_{};
  std::array<bool, kSnapshotSectionCount> stored_ok_{};
  // Sections answered by their stored bytes: inside the snapshot and stored uncompressed (or with
  // a codec this reader does not know, which reads as stored).
  std::array<bool, kSnapshotSectionCount> in_place_{};
  // Decoded compressed sections. A slot is filled once and never changes again, so the views
  // handed out stay valid; two threads decoding the same section race to fill it and the loser
  // drops its copy.
  mutable std::array<std::atomic<const std::vector<uint8_t>*>, kSnapshotSectionCount> cache_{};
  // slots_ordered(): 0 not yet decided, 1 yes, 2 no. Threads deciding at once reach the same answer.
  mutable std::atomic<uint8_t> slots_ordered_{0};
};

}  // namespace tovik
