#include "storage/snapshot/check.h"

#include <algorithm>
#include <optional>

#include "util/binary.h"

namespace tovik {
namespace {

using Section = std::optional<Bytes>;

uint64_t u32_count(const Section& s) { return s ? s->size() / 4 : 0; }
uint32_t u32_at(const Section& s, uint64_t i) { return load_u32_le(s->data() + 4 * i); }
uint64_t u64_at(const Section& s, uint64_t i) { return load_u64_le(s->data() + 8 * i); }

// True when the section holds at least `count` elements of `width` bytes (false on overflow); an
// absent section holds zero elements.
bool holds(const Section& s, uint64_t count, uint64_t width) {
  uint64_t need;
  return checked_mul(count, width, need) && (need == 0 || (s && s->size() >= need));
}

// count + 1 elements, without overflowing when count comes from a corrupt header.
bool holds_plus_one(const Section& s, uint64_t count, uint64_t width) {
  return count < UINT64_MAX && holds(s, count + 1, width);
}

std::string str(uint64_t v) { return std::to_string(v); }
// PhysIds read from nodeid_to_phys print as signed 32-bit values (the "no node" marker is -1).
std::string phys_str(uint32_t v) { return std::to_string(static_cast<int32_t>(v)); }

void check_offsets(const Section& offs, const char* name, uint64_t n, uint64_t e, std::vector<std::string>& errors) {
  if (!holds_plus_one(offs, n, 4)) {
    errors.push_back(std::string(name) + " section is too small");
    return;
  }
  uint32_t prev = 0;
  for (uint64_t i = 0; i <= n; ++i) {
    const uint32_t v = u32_at(offs, i);
    if (v < prev) {
      errors.push_back(std::string(name) + " not monotonic at index " + str(i) + ": " + str(prev) + " -> " + str(v));
      break;
    }
    prev = v;
  }
  const uint32_t last = u32_at(offs, n);
  if (last != e) errors.push_back(std::string(name) + " final value " + str(last) + " != numEdges " + str(e));
}

void check_endpoints(const Section& s, const char* name, uint64_t n, uint64_t e, std::vector<std::string>& errors) {
  if (!s) return;
  if (!holds(s, e, 4)) {
    errors.push_back(std::string(name) + " section is too small");
    return;
  }
  for (uint64_t i = 0; i < e; ++i) {
    const uint32_t v = u32_at(s, i);
    if (v >= n) errors.push_back(std::string(name) + "[" + str(i) + "] = " + str(v) + " out of range [0, " + str(n) + ")");
  }
}

// Slots [offsets[k], offsets[k + 1]) clamped to `limit`; empty when they run backwards.
std::pair<uint64_t, uint64_t> slot_range(const Section& offs, uint64_t k, uint64_t limit) {
  const uint64_t s = std::min<uint64_t>(u32_at(offs, k), limit);
  const uint64_t e = std::min<uint64_t>(u32_at(offs, k + 1), limit);
  return {s, std::max(s, e)};
}

// In-edges indexed for the pairing step. Looking each out-edge's partner up in the destination's
// in-edge range one by one costs the square of the in-degree, which a popular node (or a crafted
// file) makes unbounded; sorted copies answer the same questions in logarithmic time.
struct InEdgeKey {
  uint32_t src, etype, second, j;  // second: j in by_position, the out index in by_out_index
};
bool key_less(const InEdgeKey& a, const InEdgeKey& b) {
  if (a.src != b.src) return a.src < b.src;
  if (a.etype != b.etype) return a.etype < b.etype;
  if (a.second != b.second) return a.second < b.second;
  return a.j < b.j;
}

}  // namespace

CheckResult check_snapshot(const SnapshotData& snap) {
  CheckResult result;
  auto& errors = result.errors;
  const SnapshotHeader& h = snap.header();
  const uint64_t N = h.num_nodes, E = h.num_edges, M = h.max_node_id, S = h.num_strings;

  const Section out_offsets = snap.section_bytes(SECTION_OUT_OFFSETS);
  const Section out_dst = snap.section_bytes(SECTION_OUT_DST);
  const Section out_etype = snap.section_bytes(SECTION_OUT_ETYPE);
  const Section in_offsets = snap.section_bytes(SECTION_IN_OFFSETS);
  const Section in_src = snap.section_bytes(SECTION_IN_SRC);
  const Section in_etype = snap.section_bytes(SECTION_IN_ETYPE);
  const Section in_out_index = snap.section_bytes(SECTION_IN_OUT_INDEX);
  const Section phys_to_nodeid = snap.section_bytes(SECTION_PHYS_TO_NODEID);
  const Section nodeid_to_phys = snap.section_bytes(SECTION_NODEID_TO_PHYS);
  const Section key_entries = snap.section_bytes(SECTION_KEY_ENTRIES);
  const Section key_buckets = snap.section_bytes(SECTION_KEY_BUCKETS);
  const Section string_offsets = snap.section_bytes(SECTION_STRING_OFFSETS);
  const Section string_bytes = snap.section_bytes(SECTION_STRING_BYTES);

  // 1-2. CSR offsets.
  if (!out_offsets) errors.push_back("out_offsets section missing");
  else check_offsets(out_offsets, "out_offsets", N, E, errors);
  if (in_offsets) check_offsets(in_offsets, "in_offsets", N, E, errors);

  // 3-4. Edge endpoints.
  check_endpoints(out_dst, "out_dst", N, E, errors);
  check_endpoints(in_src, "in_src", N, E, errors);

  // 5. NodeId <-> PhysId. A graph without nodes has an empty phys_to_nodeid, which is stored as an
  // absent section: that is not a missing one.
  if ((!phys_to_nodeid && N > 0) || !nodeid_to_phys) {
    errors.push_back("node/phys mapping sections missing");
  } else {
    if (!holds(phys_to_nodeid, N, 8)) errors.push_back("phys_to_nodeid section is too small");
    const uint64_t p2n_count = phys_to_nodeid ? phys_to_nodeid->size() / 8 : 0;
    const uint64_t n2p_count = u32_count(nodeid_to_phys);
    const uint64_t forward = std::min(N, p2n_count);
    for (uint64_t p = 0; p < forward; ++p) {
      const uint64_t id = u64_at(phys_to_nodeid, p);
      if (id > M) {
        errors.push_back("phys_to_nodeid[" + str(p) + "] = " + str(id) + " > maxNodeId " + str(M));
      } else if (id >= n2p_count) {
        errors.push_back("nodeid_to_phys out of range for nodeId " + str(id));
      } else if (const uint32_t q = u32_at(nodeid_to_phys, id); q != p) {
        errors.push_back("Mapping mismatch: phys " + str(p) + " -> nodeId " + str(id) + " -> phys " + phys_str(q));
      }
    }
    for (uint64_t id = 0; id < n2p_count; ++id) {
      const uint32_t q = u32_at(nodeid_to_phys, id);
      if (q == kNoPhysId) continue;
      if (q < kPhysIdLimit && q < N) {
        if (q >= p2n_count) continue;  // already reported: phys_to_nodeid is too small
        const uint64_t back = u64_at(phys_to_nodeid, q);
        if (back != id) {
          errors.push_back("Mapping mismatch: nodeId " + str(id) + " -> phys " + phys_str(q) + " -> nodeId " + str(back));
        }
      } else {
        errors.push_back("nodeid_to_phys[" + str(id) + "] = " + phys_str(q) + " out of range");
      }
    }
  }

  // 6. Out-edge order within each node.
  if (out_offsets && out_dst && out_etype) {
    if (!holds(out_etype, E, 4) || !holds(out_dst, E, 4)) {
      errors.push_back("out_etype/out_dst sections are too small");
    } else {
      const uint64_t nodes = std::min(N, u32_count(out_offsets) == 0 ? 0 : u32_count(out_offsets) - 1);
      for (uint64_t p = 0; p < nodes; ++p) {
        const auto [s, e] = slot_range(out_offsets, p, E);
        for (uint64_t i = s + 1; i < e; ++i) {
          const uint32_t t1 = u32_at(out_etype, i - 1), d1 = u32_at(out_dst, i - 1);
          const uint32_t t2 = u32_at(out_etype, i), d2 = u32_at(out_dst, i);
          if (t1 > t2 || (t1 == t2 && d1 > d2)) {
            errors.push_back("Out-edges not sorted for phys " + str(p) + " at index " + str(i) + ": (" + str(t1) + "," +
                             str(d1) + ") > (" + str(t2) + "," + str(d2) + ")");
            break;
          }
          if (t1 == t2 && d1 == d2) {
            result.warnings.push_back("Duplicate out-edge for phys " + str(p) + ": (" + str(t2) + "," + str(d2) + ")");
          }
        }
      }
    }
  }

  // 7. Every out-edge has its in-edge and the reverse.
  // Edge indexes are 32-bit by format; a header claiming more edges cannot be paired.
  if (out_offsets && out_dst && out_etype && in_offsets && in_src && in_etype && in_out_index && N > 0 && E <= UINT32_MAX &&
      holds_plus_one(out_offsets, N, 4) && holds_plus_one(in_offsets, N, 4) && holds(out_dst, E, 4) &&
      holds(out_etype, E, 4) && holds(in_src, E, 4) && holds(in_etype, E, 4) && holds(in_out_index, E, 4)) {
    // All edge sections hold at least E entries; slots at or past E are not edges.
    std::vector<InEdgeKey> by_position(E), by_out_index(E);
    for (uint64_t j = 0; j < E; ++j) {
      const uint32_t s = u32_at(in_src, j), t = u32_at(in_etype, j), x = u32_at(in_out_index, j);
      by_position[j] = InEdgeKey{s, t, static_cast<uint32_t>(j), static_cast<uint32_t>(j)};
      by_out_index[j] = InEdgeKey{s, t, x, static_cast<uint32_t>(j)};
    }
    std::sort(by_position.begin(), by_position.end(), key_less);
    std::sort(by_out_index.begin(), by_out_index.end(), key_less);

    for (uint64_t p = 0; p < N; ++p) {
      const auto [s, e] = slot_range(out_offsets, p, E);
      for (uint64_t i = s; i < e; ++i) {
        const uint32_t d = u32_at(out_dst, i), t = u32_at(out_etype, i);
        if (d >= N) continue;
        const auto [js, je] = slot_range(in_offsets, d, E);
        const auto src = static_cast<uint32_t>(p);
        // The first in-edge of d from p with type t, in stored order.
        auto first = std::lower_bound(by_position.begin(), by_position.end(),
                                      InEdgeKey{src, t, static_cast<uint32_t>(js), 0}, key_less);
        if (first == by_position.end() || first->src != src || first->etype != t || first->j >= je) {
          errors.push_back("Missing reciprocal in-edge: out[" + str(i) + "] -(" + str(t) + ")-> [" + str(d) + "]");
          continue;
        }
        const uint32_t stored = u32_at(in_out_index, first->j);
        if (stored == i) continue;
        // Duplicate edges have several in-edges with the same (source, type); any of them may be
        // the one that mirrors out-edge i.
        auto match = std::lower_bound(by_out_index.begin(), by_out_index.end(),
                                      InEdgeKey{src, t, static_cast<uint32_t>(i), static_cast<uint32_t>(js)}, key_less);
        if (match != by_out_index.end() && match->src == src && match->etype == t && match->second == i &&
            match->j < je) {
          continue;
        }
        errors.push_back("in_out_index mismatch: out[" + str(i) + "] -> in_out_index = " + str(stored));
      }
    }
    for (uint64_t q = 0; q < N; ++q) {
      const auto [js, je] = slot_range(in_offsets, q, E);
      for (uint64_t j = js; j < je; ++j) {
        const uint32_t s = u32_at(in_src, j), t = u32_at(in_etype, j), x = u32_at(in_out_index, j);
        if (s >= N) continue;
        if (x >= E) {
          errors.push_back("in_out_index[" + str(j) + "] = " + str(x) + " out of range");
          continue;
        }
        uint64_t lo = 0, hi = N;  // the owner of out-edge x: the last node whose range starts at or before x
        while (lo < hi) {
          const uint64_t mid = (lo + hi + 1) / 2;
          if (u32_at(out_offsets, mid) > x) hi = mid - 1;
          else lo = mid;
        }
        const uint32_t xt = u32_at(out_etype, x), xd = u32_at(out_dst, x);
        if (lo != s || xd != q || xt != t) {
          errors.push_back("Reciprocity mismatch: in[" + str(q) + "] from " + str(s) + " type " + str(t) + " -> out[" +
                           str(x) + "] is (" + str(lo) + "," + str(xt) + "," + str(xd) + ")");
        }
      }
    }
  }

  // 8. Key index order; without key entries neither it nor the string offsets are examined.
  if (!key_entries) {
    result.valid = errors.empty();
    return result;
  }
  if (key_entries->size() >= 2 * kKeyEntrySize) {
    const uint64_t count = key_entries->size() / kKeyEntrySize;
    const uint64_t bucket_count = key_buckets && key_buckets->size() >= 8 ? u32_count(key_buckets) - 1 : 0;
    const auto entry = [&](uint64_t i) { return key_entries->data() + i * kKeyEntrySize; };
    for (uint64_t i = 1; i < count; ++i) {
      const uint64_t h1 = load_u64_le(entry(i - 1) + kKeyEntryHash), h2 = load_u64_le(entry(i) + kKeyEntryHash);
      if (bucket_count != 0) {
        const uint64_t b1 = h1 % bucket_count, b2 = h2 % bucket_count;
        if (b1 > b2) {
          errors.push_back("Key index not sorted by bucket at index " + str(i) + ": bucket " + str(b1) + " > " + str(b2));
          break;
        }
        if (b1 < b2) continue;
      }
      if (h1 > h2) {
        errors.push_back("Key index not sorted by hash at index " + str(i) + ": " + str(h1) + " > " + str(h2));
        break;
      }
      if (h1 < h2) continue;
      const uint32_t s1 = load_u32_le(entry(i - 1) + kKeyEntryStringId), s2 = load_u32_le(entry(i) + kKeyEntryStringId);
      if (s1 > s2) {
        errors.push_back("Key index not sorted by stringId at index " + str(i));
        break;
      }
      if (s1 < s2) continue;
      if (load_u64_le(entry(i - 1) + kKeyEntryNodeId) >= load_u64_le(entry(i) + kKeyEntryNodeId)) {
        errors.push_back("Key index not sorted by nodeId at index " + str(i));
        break;
      }
    }
  }

  // 9. String offsets stay within the string bytes.
  if (string_offsets && string_bytes) {
    if (!holds_plus_one(string_offsets, S, 4)) {
      errors.push_back("string_offsets section is too small");
    } else {
      for (uint64_t i = 0; i <= S; ++i) {
        const uint32_t v = u32_at(string_offsets, i);
        if (v > string_bytes->size()) {
          errors.push_back("string_offsets[" + str(i) + "] = " + str(v) + " > string_bytes length " +
                           str(string_bytes->size()));
          break;
        }
      }
    }
  }
  result.valid = errors.empty();
  return result;
}

}  // namespace tovik
