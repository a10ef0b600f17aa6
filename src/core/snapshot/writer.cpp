/*
 * Turns a graph held in memory into one snapshot image and, on request, stores that image as a
 * file. The build orders nodes by id so that positions become PhysIds, translates edges to those
 * positions, interns strings, derives adjacency and the key index, and hands the resulting arrays
 * to an emitter that compresses them one by one. Flags gather along the way, so the header is
 * filled in last and assembly then lays out header, table, sections and checksum. The order of
 * steps matters: string ids must be settled before the string sections go out, and properties are
 * encoded after that against the same table. The file path builds all bytes first, then writes a
 * temporary file, renames it and syncs the directory.
 */
#include "core/snapshot/writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include "constants/file_names.h"
#include "util/binary.h"
#include "util/platform.h"
#include "util/utf8.h"

namespace tovik {
namespace {

// One finished section waiting for placement. Its offset is unknown until assemble() has seen the
// sizes of the sections before it.
struct BuiltSection {
  SectionId id = 0;
  std::vector<uint8_t> bytes;  // as stored
  CompressionType type = CompressionType::None;
  uint32_t uncompressed_size = 0;
};

template <class T>
std::vector<uint8_t> to_bytes(const std::vector<T>& values) {
  // The raw memory copy below is valid only for types without ownership or custom copying.
  static_assert(std::is_trivially_copyable_v<T>);
  std::vector<uint8_t> out(values.size() * sizeof(T));
  // The guard matters because an empty vector may return a null data(), which memcpy must not get
  // even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());  // the host is little-endian
  return out;
}

DbError too_large(const char* what, uint64_t count, uint64_t limit) {
  return DbError::serialization("snapshot too large: " + std::to_string(count) + " " + what + " (at most " +
                                std::to_string(limit) + ")");
}

// Wall-clock time in nanoseconds since the epoch. A clock set before the epoch gives a negative
// count, which would become a huge number as unsigned, so it is stored as 0.
uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// Key of an out-edge slot for matching edge properties: (source, etype, destination).
struct SlotKey {
  // An edge's place in the input need not be its slot in the out-adjacency, so the two are matched
  // by these values instead of by index.
  PhysId src;
  ETypeId etype;
  PhysId dst;
  bool operator==(const SlotKey&) const = default;
};
struct SlotKeyHash {
  size_t operator()(const SlotKey& k) const {
    // Source and destination pack into 64 bits without loss: source 1 and destination 2 give
    // 0x100000002. The low half of the product depends on the destination alone, so the shift by
    // 29 below folds high bits down and lets the source affect the low bits too. Equal hashes cost
    // time but never mix up edges, as SlotKey equality decides.
    uint64_t h = (uint64_t{k.src} << 32 | k.dst) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (uint64_t{k.etype} * 0xC2B2AE3D27D4EB4Full) ^ (h >> 29));
  }
};

// Collects sections in the order of the emit() calls, which becomes their order in the image.
// Callers give up the byte vectors they move in; typed arrays are copied to bytes first and stay
// usable.
class SectionEmitter {
 public:
  explicit SectionEmitter(const CompressionOptions& options) : options_(options) {}
  void emit(SectionId id, std::vector<uint8_t> raw) {
    BuiltSection s;
    s.id = id;
    // The size has to be taken before the next line moves raw away.
    s.uncompressed_size = static_cast<uint32_t>(raw.size());  // the field keeps the low 32 bits
    CompressedSection c = compress(std::move(raw), options_);
    s.bytes = std::move(c.bytes);
    // The type comes from the compression result, not from the requested options, so the table
    // describes what was really stored.
    s.type = c.type;
    sections_.push_back(std::move(s));
  }
  // The result of to_bytes() is a byte vector, for which overload resolution prefers the
  // non-template emit(), so this call does not recurse.
  template <class T>
  void emit(SectionId id, const std::vector<T>& values) { emit(id, to_bytes(values)); }
  std::vector<BuiltSection>& sections() { return sections_; }

 private:
  CompressionOptions options_;
  std::vector<BuiltSection> sections_;
};

// Places the sections, writes header, table and checksum.
std::vector<uint8_t> assemble(SnapshotHeader header, std::vector<BuiltSection>& sections) {
  // Indexed by section id, while placement follows emission order. Ids that were not emitted, such
  // as the vector sections of a graph without vectors, keep an all-zero entry. An id must be below
  // SNAPSHOT_SECTION_COUNT.
  std::array<SectionEntry, SNAPSHOT_SECTION_COUNT> table{};
  uint64_t cursor = SNAPSHOT_FIRST_SECTION_OFFSET;
  for (const BuiltSection& s : sections) {
    table[s.id] = SectionEntry{cursor, s.bytes.size(), static_cast<uint32_t>(s.type), s.uncompressed_size};
    // Sections live in memory, so their sum cannot come near overflowing 64 bits.
    align_section(cursor + s.bytes.size(), cursor);
  }
  const uint64_t crc_at = cursor;
  // Zero filling gives the alignment gaps between sections a fixed content, which the checksum
  // covers.
  std::vector<uint8_t> out(crc_at + SNAPSHOT_CRC_SIZE, 0);
  encode_snapshot_header(header, out.data());
  for (uint32_t i = 0; i < SNAPSHOT_SECTION_COUNT; ++i) {
    encode_section_entry(table[i], out.data() + SNAPSHOT_HEADER_SIZE + SNAPSHOT_SECTION_ENTRY_SIZE * i);
  }
  for (BuiltSection& s : sections) {
    if (!s.bytes.empty()) std::memcpy(out.data() + table[s.id].offset, s.bytes.data(), s.bytes.size());
    std::vector<uint8_t>().swap(s.bytes);  // keep the peak near one copy of the snapshot
  }
  // Must be the last write: the checksum covers header, table, sections and gaps, that is, all
  // bytes before its own position.
  store_u32_le(out.data() + crc_at, crc32(Bytes(out.data(), crc_at)));
  return out;
}

}  // namespace

DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotBuildInput& input) {
  return build_snapshot_to_memory(input, SnapshotLimits{});
}

// The counts are checked before anything is allocated for them; totals known only later (strings,
// labels, properties) are checked as they arise. An error returns at once, and no partial image
// leaves the function.
DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotBuildInput& input, const SnapshotLimits& limits) {
  const uint64_t n = input.nodes.size();
  const uint64_t num_edges = input.edges.size();
  if (n > limits.max_nodes) return db_err(too_large("nodes", n, limits.max_nodes));
  if (num_edges > limits.max_u32) return db_err(too_large("edges", num_edges, limits.max_u32));
  if (input.label_names.size() > limits.max_u32) return db_err(too_large("label names", input.label_names.size(), limits.max_u32));
  if (input.etype_names.size() > limits.max_u32) return db_err(too_large("edge type names", input.etype_names.size(), limits.max_u32));
  if (input.propkey_names.size() > limits.max_u32) {
    return db_err(too_large("property key names", input.propkey_names.size(), limits.max_u32));
  }

  // 1. Nodes in id order; a node's PhysId is its position.
  std::vector<const SnapshotBuildNode*> nodes(n);
  // Sorting pointers leaves the caller's input untouched and avoids moving whole nodes with their
  // properties.
  for (size_t i = 0; i < n; ++i) nodes[i] = &input.nodes[i];
  std::stable_sort(nodes.begin(), nodes.end(), [](auto* a, auto* b) { return a->id < b->id; });
  std::vector<uint64_t> phys_to_nodeid(n);
  std::unordered_map<NodeId, PhysId> phys_of;
  phys_of.reserve(n);
  for (size_t p = 0; p < n; ++p) {
    phys_to_nodeid[p] = nodes[p]->id;
    // After sorting, equal ids are neighbours, so comparing with the previous one finds any
    // repeat: ids 9, 4, 9 become 4, 9, 9 and fail at p = 2.
    if (p > 0 && phys_to_nodeid[p] == phys_to_nodeid[p - 1]) {
      return db_err(DbError::internal("snapshot input holds node id " + std::to_string(phys_to_nodeid[p]) + " twice"));
    }
    phys_of.emplace(nodes[p]->id, static_cast<PhysId>(p));
  }
  // back() is undefined on an empty vector, so an empty graph uses 0.
  const uint64_t max_node_id = n == 0 ? 0 : phys_to_nodeid.back();
  // nodeid_to_phys has an entry for every id up to the largest; it must stay addressable.
  if (max_node_id >= PTRDIFF_MAX / sizeof(uint32_t)) {
    return db_err(DbError::serialization("snapshot too large: node id " + std::to_string(max_node_id) +
                                         " needs a map beyond the address space"));
  }

  std::vector<PhysEdge> phys_edges(num_edges);
  for (size_t i = 0; i < num_edges; ++i) {
    const SnapshotBuildEdge& e = input.edges[i];
    auto s = phys_of.find(e.src), d = phys_of.find(e.dst);
    if (s == phys_of.end() || d == phys_of.end()) {
      return db_err(DbError::internal("snapshot edge " + std::to_string(e.src) + " -> " + std::to_string(e.dst) +
                                      " names a node that is not in the input"));
    }
    // From here on edges are known by position. phys_edges stays parallel to input.edges, which
    // the edge property step relies on to get back to the input edge.
    phys_edges[i] = PhysEdge{s->second, d->second, e.etype};
  }

  // 2-5. Strings: the dictionary names, then the keys, then the string property values, so that a
  // text used in several roles keeps the id of its first.
  StringTable strings;
  auto name_list = [&strings](const std::map<uint32_t, std::string>& names) {
    // Entry 0 is a filler so that a dictionary id indexes the list directly. With names for ids 1
    // and 3 the size is 2, so the loop visits 1 and 2: the list holds 0, the string id for 1, and
    // 0 for the missing 2.
    std::vector<uint32_t> ids{0};
    ids.reserve(names.size() + 1);
    // The counter is 64 bits wide because a 32-bit one could never exceed a size of UINT32_MAX,
    // and the loop would not end.
    for (uint64_t id = 1; id <= names.size(); ++id) {
      auto it = names.find(static_cast<uint32_t>(id));
      ids.push_back(it == names.end() ? 0 : strings.intern(it->second));
    }
    return ids;
  };
  const std::vector<uint32_t> label_name_ids = name_list(input.label_names);
  const std::vector<uint32_t> etype_name_ids = name_list(input.etype_names);
  const std::vector<uint32_t> propkey_name_ids = name_list(input.propkey_names);
  std::vector<uint32_t> node_keys(n);
  // A node without a key gets 0 here.
  for (size_t p = 0; p < n; ++p) node_keys[p] = nodes[p]->key ? strings.intern(*nodes[p]->key) : 0;

  // 6. Adjacency in both directions and the key index.
  const CsrArrays out = build_out_csr(static_cast<uint32_t>(n), phys_edges);
  // Built from the finished out-adjacency rather than from phys_edges, so it has to come second.
  const CsrArrays in = build_in_csr(static_cast<uint32_t>(n), out);
  const KeyIndex keys = build_key_index(nodes, node_keys);

  // 7. String property values: nodes in PhysId order, then edges in input order.
  bool any_props = false;
  // Interning must happen in this separate pass: the string sections are emitted before any
  // property is encoded, so a string first added during encoding would be absent from them.
  auto intern_values = [&](const PropMap& props) {
    // A property with a null value counts as well; what matters is that the map has an entry.
    any_props |= !props.empty();
    for (const auto& [k, v] : props) {
      if (v.kind() == PropValue::Kind::String) strings.intern(v.as_string());
    }
  };
  for (const auto* node : nodes) intern_values(node->props);
  for (const auto& e : input.edges) intern_values(e.props);

  uint64_t string_bytes_len = 0;
  // Summed in 64 bits before the text is joined, so the check below guards the 32-bit string
  // offsets before they are written.
  for (uint64_t i = 0; i < strings.size(); ++i) string_bytes_len += strings.at(static_cast<uint32_t>(i)).size();
  // String ids run to size - 1.
  if (strings.size() - 1 > limits.max_u32) return db_err(too_large("strings", strings.size(), limits.max_u32 + 1));
  if (string_bytes_len > limits.max_u32) return db_err(too_large("bytes of strings", string_bytes_len, limits.max_u32));

  // 8. Flags; vectors are added once the values are encoded.
  uint32_t flags = FLAG_IN_EDGES | FLAG_NODE_LABELS;
  if (any_props) flags |= FLAG_PROPERTIES;

  // 9. Labels, sorted and without repeats per node.
  std::vector<uint32_t> label_offsets{0};
  std::vector<uint32_t> label_ids;
  label_offsets.reserve(n + 1);
  for (const auto* node : nodes) {
    const size_t start = label_ids.size();
    label_ids.insert(label_ids.end(), node->labels.begin(), node->labels.end());
    // Sorting starts at this node's first label, so earlier nodes' runs stay as they are; unique()
    // needs equal labels side by side.
    std::sort(label_ids.begin() + start, label_ids.end());
    label_ids.erase(std::unique(label_ids.begin() + start, label_ids.end()), label_ids.end());
    // Checked after duplicates are dropped and before the count is narrowed to 32 bits.
    if (label_ids.size() > limits.max_u32) return db_err(too_large("node labels", label_ids.size(), limits.max_u32));
    label_offsets.push_back(static_cast<uint32_t>(label_ids.size()));
  }

  // 10-11. Emit the sections in placement order.
  SectionEmitter emitter(input.compression.value_or(CompressionOptions{}));
  emitter.emit(SECTION_PHYS_TO_NODEID, phys_to_nodeid);
  {
    // Sized by the largest id, not by the node count: nodes 2 and 5 need six entries, with 0 at
    // index 2, 1 at index 5 and NO_PHYS_ID elsewhere. The block frees the map as soon as it is
    // emitted.
    std::vector<uint32_t> nodeid_to_phys(max_node_id + 1, NO_PHYS_ID);
    for (size_t p = 0; p < n; ++p) nodeid_to_phys[phys_to_nodeid[p]] = static_cast<uint32_t>(p);
    emitter.emit(SECTION_NODEID_TO_PHYS, nodeid_to_phys);
  }
  emitter.emit(SECTION_OUT_OFFSETS, out.offsets);
  emitter.emit(SECTION_OUT_DST, out.targets);
  emitter.emit(SECTION_OUT_ETYPE, out.etypes);
  emitter.emit(SECTION_IN_OFFSETS, in.offsets);
  emitter.emit(SECTION_IN_SRC, in.targets);
  emitter.emit(SECTION_IN_ETYPE, in.etypes);
  emitter.emit(SECTION_IN_OUT_INDEX, in.out_index);
  {
    std::vector<uint32_t> string_offsets;
    string_offsets.reserve(strings.size() + 1);
    std::vector<uint8_t> string_bytes;
    string_bytes.reserve(string_bytes_len);
    for (uint64_t i = 0; i < strings.size(); ++i) {
      string_offsets.push_back(static_cast<uint32_t>(string_bytes.size()));
      const std::string& s = strings.at(static_cast<uint32_t>(i));
      string_bytes.insert(string_bytes.end(), s.begin(), s.end());
    }
    // The closing offset gives the last string an end. Texts of 2 and 3 bytes in a row add the
    // offsets 0, 2, 5.
    string_offsets.push_back(static_cast<uint32_t>(string_bytes.size()));
    emitter.emit(SECTION_STRING_OFFSETS, string_offsets);
    emitter.emit(SECTION_STRING_BYTES, std::move(string_bytes));
  }
  emitter.emit(SECTION_LABEL_NAMES, label_name_ids);
  emitter.emit(SECTION_ETYPE_NAMES, etype_name_ids);
  emitter.emit(SECTION_PROPKEY_NAMES, propkey_name_ids);
  emitter.emit(SECTION_NODE_KEYS, node_keys);
  emitter.emit(SECTION_NODE_LABEL_OFFSETS, label_offsets);
  emitter.emit(SECTION_NODE_LABEL_IDS, label_ids);
  {
    // Fields are stored one by one at fixed offsets in little-endian order, so the entry's layout
    // in memory does not reach the image. Bytes that no field covers stay zero.
    std::vector<uint8_t> entries(keys.entries.size() * KEY_ENTRY_SIZE, 0);
    for (size_t i = 0; i < keys.entries.size(); ++i) {
      uint8_t* e = entries.data() + i * KEY_ENTRY_SIZE;
      store_u64_le(e + KEY_ENTRY_HASH, keys.entries[i].hash);
      store_u32_le(e + KEY_ENTRY_STRING_ID, keys.entries[i].string_id);
      store_u64_le(e + KEY_ENTRY_NODE_ID, keys.entries[i].node_id);
    }
    emitter.emit(SECTION_KEY_ENTRIES, std::move(entries));
    emitter.emit(SECTION_KEY_BUCKETS, keys.buckets);
  }
  // The flag depends on the bucket count alone; both key sections are emitted either way.
  if (keys.buckets.size() >= 2) flags |= FLAG_KEY_INDEX;

  // 12. Properties, with one vector table shared by nodes and edges.
  VectorTable vectors;
  // Appends one map's properties, keeping both outputs in step: property j has its key at
  // key_list[j] and its record at j * VALUE_RECORD_SIZE. The map iterates by ascending key, so
  // each run is sorted.
  auto append_props = [&](const PropMap& props, std::vector<uint32_t>& key_list, std::vector<uint8_t>& records) {
    for (const auto& [key, value] : props) {
      key_list.push_back(key);
      const ValueRecord r = encode_value_record(value, strings, vectors);
      const size_t at = records.size();
      records.resize(at + VALUE_RECORD_SIZE, 0);
      records[at + VALUE_RECORD_TAG] = r.tag;
      store_u64_le(records.data() + at + VALUE_RECORD_PAYLOAD, r.payload);
    }
  };
  {
    std::vector<uint32_t> offsets, key_list;
    std::vector<uint8_t> records;
    offsets.reserve(n + 1);
    for (const auto* node : nodes) {
      // The start is noted before appending, so nodes with 2, 0 and 1 properties give 0, 2, 2 and,
      // after the loop, 3. Checking the total after each node keeps these casts lossless.
      offsets.push_back(static_cast<uint32_t>(key_list.size()));
      append_props(node->props, key_list, records);
      if (key_list.size() > limits.max_u32) return db_err(too_large("node properties", key_list.size(), limits.max_u32));
    }
    offsets.push_back(static_cast<uint32_t>(key_list.size()));
    emitter.emit(SECTION_NODE_PROP_OFFSETS, offsets);
    emitter.emit(SECTION_NODE_PROP_KEYS, key_list);
    emitter.emit(SECTION_NODE_PROP_VALS, std::move(records));
  }
  {
    // The properties of an out-edge slot come from the input edge with the same (source, etype,
    // destination); of two such edges the later one in input order wins.
    std::unordered_map<SlotKey, size_t, SlotKeyHash> with_props;
    for (size_t i = 0; i < num_edges; ++i) {
      // Edges without properties stay out of the map, so a later one does not displace the
      // properties of an earlier edge with the same key.
      if (!input.edges[i].props.empty()) {
        with_props[SlotKey{phys_edges[i].src, phys_edges[i].etype, phys_edges[i].dst}] = i;
      }
    }
    // When no edge has properties the offsets remain all zero, which already describes an empty
    // run for every slot.
    std::vector<uint32_t> offsets(num_edges + 1, 0), key_list;
    std::vector<uint8_t> records;
    if (!with_props.empty()) {
      for (uint32_t p = 0; p < n; ++p) {
        for (uint32_t i = out.offsets[p]; i < out.offsets[p + 1]; ++i) {
          // Set before the lookup so that a slot without properties still gets a start, equal to
          // the next slot's start.
          offsets[i] = static_cast<uint32_t>(key_list.size());
          auto it = with_props.find(SlotKey{p, out.etypes[i], out.targets[i]});
          if (it == with_props.end()) continue;
          append_props(input.edges[it->second].props, key_list, records);
          if (key_list.size() > limits.max_u32) return db_err(too_large("edge properties", key_list.size(), limits.max_u32));
        }
      }
      offsets[num_edges] = static_cast<uint32_t>(key_list.size());
    }
    emitter.emit(SECTION_EDGE_PROP_OFFSETS, offsets);
    emitter.emit(SECTION_EDGE_PROP_KEYS, key_list);
    emitter.emit(SECTION_EDGE_PROP_VALS, std::move(records));
  }

  // 13. Vectors, only when a value needed them.
  if (vectors.has_vectors()) {
    flags |= FLAG_VECTORS;
    emitter.emit(SECTION_VECTOR_OFFSETS, vectors.offsets);
    emitter.emit(SECTION_VECTOR_DATA, std::move(vectors.data));
  }

  SnapshotHeader header;
  header.flags = flags;
  header.generation = input.generation;
  header.created_ns = now_ns();
  header.num_nodes = n;
  header.num_edges = num_edges;
  header.max_node_id = max_node_id;
  // These are dictionary sizes, matching the name lists, which hold one entry more for id 0.
  header.num_labels = input.label_names.size();
  header.num_etypes = input.etype_names.size();
  header.num_propkeys = input.propkey_names.size();
  header.num_strings = strings.size();
  return assemble(header, emitter.sections());
}

namespace {

// Shared by the whole process, so concurrent calls draw different numbers; the process id in the
// name separates processes.
std::atomic<uint64_t> temp_counter{0};

// Writes all of `bytes` to `fd` and forces them to stable storage; closes `fd` in every case.
Status write_and_close(int fd, const std::vector<uint8_t>& bytes) {
  Status s = pwrite_full(fd, bytes.data(), bytes.size(), 0);
  if (s.ok()) s = full_sync(fd);
  Status c = close_fd(fd);
  if (!s.ok()) return s;
  return c;
}

}  // namespace

DbResult<std::string> build_snapshot(const std::string& dir, const SnapshotBuildInput& input) {
  // Building comes before any disk access, so refused input leaves the directory unchanged.
  TOVIK_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, build_snapshot_to_memory(input));
  const std::string snap_dir = dir + "/snapshots";
  bool created = false;
  TOVIK_TRY(create_dirs(snap_dir, &created));
  const std::string name = snapshot_filename(input.generation);
  const std::string final_path = snap_dir + "/" + name;

  // A fresh temporary name per attempt: a leftover of an earlier crash (or anything planted under
  // that name, a link included) makes the exclusive create fail, and the next name is tried.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // The temporary file sits beside its target, which keeps the rename within one directory.
    temp = snap_dir + "/." + name + "." + std::to_string(::getpid()) + "." + std::to_string(temp_counter++) + ".tmp";
    auto created_fd = create_exclusive(temp, 0666);
    if (created_fd.ok()) {
      fd = *created_fd;
    } else if (created_fd.error().os_error() != EEXIST || attempt == 15) {
      return make_err(std::move(created_fd).error());
    }
  }
  // The content must be on stable storage before the rename, or a power loss could leave the final
  // name pointing at incomplete data.
  if (Status w = write_and_close(fd, bytes); !w.ok()) {
    (void)remove_file(temp);
    return make_err(std::move(w).error());
  }
  if (Status r = rename_path(temp, final_path); !r.ok()) {
    (void)remove_file(temp);
    return make_err(std::move(r).error());
  }
  // The rename is durable only once the directory is; a directory made just now must itself be
  // recorded in its parent.
  TOVIK_TRY(sync_dir(snap_dir));
  if (created) TOVIK_TRY(sync_dir(dir));
  // The file operations use final_path itself; the conversion affects only the returned text,
  // which can differ from the real path if that is not valid UTF-8.
  return utf8_lossy(final_path);
}

}  // namespace tovik
