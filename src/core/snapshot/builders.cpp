#include "core/snapshot/builders.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/snapshot/format.h"
#include "util/binary.h"

namespace tovik {

namespace {
constexpr size_t kMinSlots = 64;
}  // namespace

StringTable::StringTable() {
  hashes_.push_back(xxh64(std::string_view()));
  grow(kMinSlots);
}

void StringTable::reserve(uint64_t strings) {
  size_t want = kMinSlots;
  while (want / 2 < strings) want *= 2;
  if (want > slots_.size()) grow(want);
  hashes_.reserve(strings);
  starts_.reserve(strings + 1);
}

void StringTable::grow(size_t capacity) {
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  // Only ids with a slot form are indexed (see intern).
  const uint64_t indexed = std::min<uint64_t>(hashes_.size(), UINT32_MAX);
  for (uint64_t id = 0; id < indexed; ++id) {
    if (id != 0 && id == empty_name_id_) continue;
    size_t i = hashes_[id] & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = slot_of(hashes_[id], static_cast<uint32_t>(id));
  }
}

size_t StringTable::find_slot(std::string_view s, uint64_t hash) const {
  const uint64_t tag = hash & 0xFFFFFFFF00000000ull;
  size_t i = hash & mask_;
  for (;;) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if ((slot & 0xFFFFFFFF00000000ull) == tag && at(static_cast<uint32_t>(slot) - 1) == s) return i;
    i = (i + 1) & mask_;
  }
}

uint32_t StringTable::intern(std::string_view s) { return intern(s, xxh64(s)); }

uint32_t StringTable::intern(std::string_view s, uint64_t hash) {
  size_t i = find_slot(s, hash);
  if (slots_[i] != 0) return static_cast<uint32_t>(slots_[i]) - 1;
  // Ids past 2^32 wrap here; the writer checks size() and refuses such a build before writing. The
  // index stops at the last id a slot can hold.
  const uint64_t next = hashes_.size();
  const auto id = static_cast<uint32_t>(next);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  if (!bytes_.empty() && p >= bytes_.data() && p < bytes_.data() + bytes_.size()) {
    // A view into the table itself would dangle once the bytes grow.
    const std::vector<uint8_t> copy(p, p + s.size());
    bytes_.insert(bytes_.end(), copy.begin(), copy.end());
  } else {
    bytes_.insert(bytes_.end(), p, p + s.size());
  }
  starts_.push_back(bytes_.size());
  hashes_.push_back(hash);
  if (next >= UINT32_MAX) return id;
  slots_[i] = slot_of(hash, id);
  if (2 * (next + 1) > slots_.size()) grow(2 * slots_.size());
  return id;
}

uint32_t StringTable::empty_name_id() {
  if (empty_name_id_ != 0) return empty_name_id_;
  // Ids past 2^32 wrap like intern's; the writer refuses such a build.
  empty_name_id_ = static_cast<uint32_t>(hashes_.size());
  starts_.push_back(bytes_.size());
  hashes_.push_back(hashes_[0]);
  return empty_name_id_;
}

uint32_t StringTable::get(std::string_view s) const {
  const uint64_t slot = slots_[find_slot(s, xxh64(s))];
  return slot == 0 ? 0 : static_cast<uint32_t>(slot) - 1;
}

ValueRecord encode_value_record(const PropValue& value, const StringTable& strings, VectorTable& vectors) {
  switch (value.kind()) {
    case PropValue::Kind::Null: return {0, 0};
    case PropValue::Kind::Bool: return {1, value.as_bool() ? 1u : 0u};
    case PropValue::Kind::Int: return {2, static_cast<uint64_t>(value.as_int())};
    case PropValue::Kind::Float: return {3, std::bit_cast<uint64_t>(value.as_float())};
    case PropValue::Kind::String: return {4, strings.get(value.as_string())};
    case PropValue::Kind::Vector: {
      const auto& v = value.as_vector();
      const uint64_t index = vectors.offsets.size() - 1;
      const size_t at = vectors.data.size();
      vectors.data.resize(at + v.size() * sizeof(float));
      for (size_t i = 0; i < v.size(); ++i) store_u32_le(vectors.data.data() + at + 4 * i, std::bit_cast<uint32_t>(v[i]));
      vectors.offsets.push_back(vectors.data.size());
      return {5, index};
    }
  }
  return {0, 0};
}

namespace {

// offsets[p + 1] = offsets[p] + count[p]: the slot ranges of a counting sort.
std::vector<uint32_t> prefix_offsets(const std::vector<uint32_t>& count) {
  std::vector<uint32_t> offsets(count.size() + 1, 0);
  for (size_t p = 0; p < count.size(); ++p) offsets[p + 1] = offsets[p] + count[p];
  return offsets;
}

// Sorts a node's slot group by its full key. Groups are mostly tiny, where insertion sort wins and
// needs no buffer. Every key ends with a unique position, so any correct sort gives the same order,
// the one a stable sort by the leading fields would give.
template <class T>
void sort_group(T* first, T* last) {
  const auto n = last - first;
  if (n <= 1) return;
  if (n > 16) {
    std::sort(first, last);
    return;
  }
  for (T* i = first + 1; i != last; ++i) {
    T v = *i;
    T* j = i;
    for (; j != first && v < *(j - 1); --j) *j = *(j - 1);
    *j = v;
  }
}

}  // namespace

CsrArrays build_out_csr(uint32_t num_nodes, std::span<const PhysEdge> edges, std::vector<uint32_t>* slot_inputs) {
  std::vector<uint32_t> count(num_nodes, 0);
  for (const PhysEdge& e : edges) ++count[e.src];
  CsrArrays out;
  out.offsets = prefix_offsets(count);

  // Place each edge into its source's range in input order, then sort every range by (etype,
  // destination, input position): equal pairs keep input order.
  struct Slot {
    uint32_t etype, dst, input;
    bool operator<(const Slot& o) const {
      if (etype != o.etype) return etype < o.etype;
      if (dst != o.dst) return dst < o.dst;
      return input < o.input;
    }
  };
  std::vector<Slot> slots(edges.size());
  std::vector<uint32_t>& cursor = count;
  for (uint32_t p = 0; p < num_nodes; ++p) cursor[p] = out.offsets[p];
  for (size_t i = 0; i < edges.size(); ++i) {
    const PhysEdge& e = edges[i];
    slots[cursor[e.src]++] = Slot{e.etype, e.dst, static_cast<uint32_t>(i)};
  }
  for (uint32_t p = 0; p < num_nodes; ++p) sort_group(slots.data() + out.offsets[p], slots.data() + out.offsets[p + 1]);
  out.targets.resize(edges.size());
  out.etypes.resize(edges.size());
  if (slot_inputs) slot_inputs->resize(edges.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    out.targets[i] = slots[i].dst;
    out.etypes[i] = slots[i].etype;
    if (slot_inputs) (*slot_inputs)[i] = slots[i].input;
  }
  return out;
}

CsrArrays build_in_csr(uint32_t num_nodes, const CsrArrays& out) {
  const size_t num_edges = out.targets.size();
  std::vector<uint32_t> count(num_nodes, 0);
  for (uint32_t d : out.targets) ++count[d];
  CsrArrays in;
  in.offsets = prefix_offsets(count);

  struct Slot {
    uint32_t etype, src, out_slot;
    bool operator<(const Slot& o) const {
      if (etype != o.etype) return etype < o.etype;
      if (src != o.src) return src < o.src;
      return out_slot < o.out_slot;
    }
  };
  std::vector<Slot> slots(num_edges);
  std::vector<uint32_t>& cursor = count;
  for (uint32_t p = 0; p < num_nodes; ++p) cursor[p] = in.offsets[p];
  // Walking the out slots in order places each group's entries by ascending source and out slot.
  for (uint32_t p = 0; p < num_nodes; ++p) {
    for (uint32_t i = out.offsets[p]; i < out.offsets[p + 1]; ++i) {
      slots[cursor[out.targets[i]]++] = Slot{out.etypes[i], p, i};
    }
  }
  for (uint32_t d = 0; d < num_nodes; ++d) sort_group(slots.data() + in.offsets[d], slots.data() + in.offsets[d + 1]);
  in.targets.resize(num_edges);
  in.etypes.resize(num_edges);
  in.out_index.resize(num_edges);
  for (size_t j = 0; j < num_edges; ++j) {
    in.targets[j] = slots[j].src;
    in.etypes[j] = slots[j].etype;
    in.out_index[j] = slots[j].out_slot;
  }
  return in;
}

KeyIndex build_key_index(std::span<const SnapshotBuildNode* const> nodes, std::span<const uint32_t> key_string_ids) {
  std::vector<KeyIndexEntry> entries;
  for (size_t p = 0; p < nodes.size(); ++p) {
    const auto& key = nodes[p]->key;
    if (!key) continue;
    entries.push_back(KeyIndexEntry{xxh64(std::string_view(*key)), nodes[p]->id, key_string_ids[p]});
  }
  return build_key_index(std::move(entries));
}

KeyIndex build_key_index(std::vector<KeyIndexEntry> entries) {
  KeyIndex index;
  const uint64_t bucket_count = std::max<uint64_t>(2 * entries.size(), kKeyIndexMinBuckets);
  // A counting sort by bucket, then each (small) bucket by (hash, string id, node id).
  std::vector<uint32_t> bucket_of(entries.size());
  std::vector<uint32_t> count(bucket_count, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    bucket_of[i] = static_cast<uint32_t>(entries[i].hash % bucket_count);
    ++count[bucket_of[i]];
  }
  index.buckets = prefix_offsets(count);
  struct Sorted {
    uint64_t hash;
    uint32_t string_id;
    NodeId node_id;
    bool operator<(const Sorted& o) const {
      if (hash != o.hash) return hash < o.hash;
      if (string_id != o.string_id) return string_id < o.string_id;
      return node_id < o.node_id;
    }
  };
  std::vector<Sorted> placed(entries.size());
  std::vector<uint32_t>& cursor = count;
  for (uint64_t b = 0; b < bucket_count; ++b) cursor[b] = index.buckets[b];
  for (size_t i = 0; i < entries.size(); ++i) {
    placed[cursor[bucket_of[i]]++] = Sorted{entries[i].hash, entries[i].string_id, entries[i].node_id};
  }
  for (uint64_t b = 0; b < bucket_count; ++b) sort_group(placed.data() + index.buckets[b], placed.data() + index.buckets[b + 1]);
  for (size_t i = 0; i < placed.size(); ++i) entries[i] = KeyIndexEntry{placed[i].hash, placed[i].node_id, placed[i].string_id};
  index.entries = std::move(entries);
  return index;
}

}  // namespace tovik
