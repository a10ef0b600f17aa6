#include "core/snapshot/builders.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/snapshot/format.h"
#include "util/binary.h"

namespace tovik {

StringTable::StringTable() {
  strings_.emplace_back();
  index_.emplace(std::string_view(strings_.back()), 0);
}

uint32_t StringTable::intern(std::string_view s) {
  auto it = index_.find(s);
  if (it != index_.end()) return it->second;
  // Ids past 2^32 wrap here; the writer checks size() and refuses such a build before writing.
  const auto id = static_cast<uint32_t>(strings_.size());
  strings_.emplace_back(s);
  index_.emplace(std::string_view(strings_.back()), id);
  return id;
}

uint32_t StringTable::get(std::string_view s) const {
  auto it = index_.find(s);
  return it == index_.end() ? 0 : it->second;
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

}  // namespace

CsrArrays build_out_csr(uint32_t num_nodes, std::span<const PhysEdge> edges) {
  std::vector<uint32_t> count(num_nodes, 0);
  for (const PhysEdge& e : edges) ++count[e.src];
  CsrArrays out;
  out.offsets = prefix_offsets(count);

  // Place each edge into its source's range in input order, then sort every range; the sort is
  // stable so equal (etype, destination) pairs keep input order.
  struct Pair {
    uint32_t etype, dst;
  };
  std::vector<Pair> slots(edges.size());
  std::vector<uint32_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
  for (const PhysEdge& e : edges) slots[cursor[e.src]++] = Pair{e.etype, e.dst};
  for (uint32_t p = 0; p < num_nodes; ++p) {
    auto first = slots.begin() + out.offsets[p], last = slots.begin() + out.offsets[p + 1];
    if (last - first > 1) {
      std::stable_sort(first, last, [](const Pair& a, const Pair& b) {
        return a.etype != b.etype ? a.etype < b.etype : a.dst < b.dst;
      });
    }
  }
  out.targets.resize(edges.size());
  out.etypes.resize(edges.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    out.targets[i] = slots[i].dst;
    out.etypes[i] = slots[i].etype;
  }
  return out;
}

CsrArrays build_in_csr(uint32_t num_nodes, const CsrArrays& out) {
  const size_t num_edges = out.targets.size();
  std::vector<uint32_t> count(num_nodes, 0);
  for (uint32_t d : out.targets) ++count[d];
  CsrArrays in;
  in.offsets = prefix_offsets(count);

  struct Triple {
    uint32_t etype, src, out_slot;
  };
  std::vector<Triple> slots(num_edges);
  std::vector<uint32_t> cursor(in.offsets.begin(), in.offsets.end() - 1);
  // Walking the out slots in order places each group's triples by ascending source and out slot,
  // which the stable sort by (etype, source) keeps for ties.
  for (uint32_t p = 0; p < num_nodes; ++p) {
    for (uint32_t i = out.offsets[p]; i < out.offsets[p + 1]; ++i) {
      slots[cursor[out.targets[i]]++] = Triple{out.etypes[i], p, i};
    }
  }
  for (uint32_t d = 0; d < num_nodes; ++d) {
    auto first = slots.begin() + in.offsets[d], last = slots.begin() + in.offsets[d + 1];
    if (last - first > 1) {
      std::stable_sort(first, last, [](const Triple& a, const Triple& b) {
        return a.etype != b.etype ? a.etype < b.etype : a.src < b.src;
      });
    }
  }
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
  KeyIndex index;
  for (size_t p = 0; p < nodes.size(); ++p) {
    const auto& key = nodes[p]->key;
    if (!key) continue;
    index.entries.push_back(KeyIndexEntry{xxh64(std::string_view(*key)), nodes[p]->id, key_string_ids[p]});
  }
  const uint64_t bucket_count = std::max<uint64_t>(2 * index.entries.size(), KEY_INDEX_MIN_BUCKETS);
  std::sort(index.entries.begin(), index.entries.end(), [bucket_count](const KeyIndexEntry& a, const KeyIndexEntry& b) {
    const uint64_t ba = a.hash % bucket_count, bb = b.hash % bucket_count;
    if (ba != bb) return ba < bb;
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.string_id != b.string_id) return a.string_id < b.string_id;
    return a.node_id < b.node_id;
  });
  std::vector<uint32_t> count(bucket_count, 0);
  for (const auto& e : index.entries) ++count[e.hash % bucket_count];
  index.buckets = prefix_offsets(count);
  return index;
}

}  // namespace tovik
