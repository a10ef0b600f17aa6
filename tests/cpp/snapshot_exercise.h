// Runs every reader accessor and renders the answers as text, so that two snapshots can be
// compared query for query (compressed against uncompressed, embedded against standalone), and so
// that corrupt inputs drive every read path in the tests and the fuzzer. Free of any test framework.
#pragma once

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "storage/snapshot/reader.h"

namespace tovik::testing {

// Writes the checksum where the table puts it (or into the last four bytes when that lies past
// the end, as the reader expects), so that a deliberately damaged snapshot still parses.
inline void reseal_checksum(std::vector<uint8_t>& b) {
  // Covers the version read below and also keeps b.size() - 4 from wrapping further down. Shorter
  // input is left unchanged.
  if (b.size() < SNAPSHOT_HEADER_SIZE + 4) return;
  const uint32_t count = snapshot_section_count(load_u32_le(b.data() + kHeaderVersion));
  // The section count follows from the version field, which may itself be damaged, so the table
  // must be known to fit before its entries are decoded.
  if (b.size() < SNAPSHOT_HEADER_SIZE + kSnapshotSectionEntrySize * count) return;
  std::vector<SectionEntry> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    entries[i] = decode_section_entry(b.data() + SNAPSHOT_HEADER_SIZE + kSnapshotSectionEntrySize * i);
  }
  uint64_t p = snapshot_checksum_position(entries.data(), count);
  // Compares against the size minus four instead of adding four to p, since p comes from possibly
  // damaged entries and the sum could wrap.
  if (p > b.size() - 4) p = b.size() - 4;
  // The checksum covers the bytes before its own position, so later changes to those bytes need
  // another reseal.
  store_u32_le(b.data() + p, crc32(Bytes(b.data(), p)));
}

inline void render_value(std::string& out, const PropValue& v) {
  char buf[64];
  switch (v.kind()) {
    case PropValue::Kind::Null: out += "null"; break;
    case PropValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case PropValue::Kind::Int: out += std::to_string(v.as_int()); break;
    case PropValue::Kind::Float:
      // Floats are written as their bit pattern so that equal text means equal bits: 1.0 gives
      // f3ff0000000000000, and 0.0 and -0.0 stay distinct, as do different NaNs.
      std::snprintf(buf, sizeof buf, "f%016" PRIx64, std::bit_cast<uint64_t>(v.as_float()));
      out += buf;
      break;
    case PropValue::Kind::String: out += "'" + v.as_string() + "'"; break;
    case PropValue::Kind::Vector:
      out += "[";
      for (float f : v.as_vector()) {
        std::snprintf(buf, sizeof buf, "%08x,", std::bit_cast<uint32_t>(f));
        out += buf;
      }
      out += "]";
      break;
  }
}

// An absent map renders as "none" and an empty one as "{}", so a failed read cannot pass for a
// node or edge without properties.
inline void render_props(std::string& out, const std::optional<PropMap>& props) {
  if (!props) {
    out += "none";
    return;
  }
  out += "{";
  for (const auto& [k, v] : *props) {
    out += std::to_string(k) + ":";
    render_value(out, v);
    out += ",";
  }
  out += "}";
}

// Strings are quoted so that an empty one ('') and the text 'none' both differ from an absent
// value. The constexpr branch is needed because std::to_string does not accept a string.
template <class T>
void render_opt(std::string& out, const std::optional<T>& v) {
  if (!v) out += "none";
  else if constexpr (std::is_same_v<T, std::string>) out += "'" + *v + "'";
  else out += std::to_string(*v);
}

// Every answer of the snapshot, visiting at most `cap` items of each kind (nodes, ids, strings,
// names, edges) beyond which a fuzzed header could otherwise make the walk unbounded.
inline std::string dump_snapshot(const SnapshotData& s, uint64_t cap = UINT64_MAX) {
  std::string out;
  const auto bounded = [cap](uint64_t n) { return std::min(n, cap); };
  out += "gen=" + std::to_string(s.generation()) + " flags=" + std::to_string(s.flags()) +
         " nodes=" + std::to_string(s.num_nodes()) + " edges=" + std::to_string(s.num_edges()) +
         " labels=" + std::to_string(s.num_labels()) + " etypes=" + std::to_string(s.num_etypes()) +
         " propkeys=" + std::to_string(s.num_propkeys()) + " strings=" + std::to_string(s.num_strings()) +
         " max=" + std::to_string(s.max_node_id()) + "\n";
  for (SectionId id = 0; id < 28; ++id) {
    const auto b = s.section_bytes(id);
    // An absent section prints "-", which keeps it apart from a present one of size 0.
    out += b ? std::to_string(b->size()) : "-";
    out += id == 27 ? "\n" : " ";
  }
  // Going two past the count asks for nodes that do not exist: with 3 nodes, phys 0 to 4 are
  // visited. The other loops that add 2 probe beyond their range in the same way.
  const uint64_t nodes = bounded(s.num_nodes() + 2);
  // Starts with the empty key and one meant to miss; the walk below adds each node key it can
  // read, and all are looked up near the end.
  std::vector<std::string> keys{"", "no such key"};
  for (uint64_t p = 0; p < nodes; ++p) {
    const auto phys = static_cast<PhysId>(p);
    out += "node " + std::to_string(p) + ": id=";
    render_opt(out, s.get_node_id(phys));
    out += " key=";
    const auto key = s.get_node_key(phys);
    render_opt(out, key);
    if (key) keys.push_back(*key);
    out += " labels=";
    if (const auto labels = s.get_node_labels(phys)) {
      for (LabelId l : *labels) out += std::to_string(l) + ",";
    } else {
      out += "none";
    }
    out += " props=";
    render_props(out, s.get_node_props(phys));
    out += " prop:";
    // Reads the properties again one at a time, a separate path from the whole map above. Here "-"
    // means absent, while a stored null prints "null".
    for (PropKeyId k = 0; k < bounded(s.num_propkeys() + 2); ++k) {
      const auto v = s.get_node_prop(phys, k);
      if (v) render_value(out, *v);
      else out += "-";
      out += ",";
    }
    out += "\n  out:";
    auto it = s.iter_out_edges(phys);
    uint64_t seen = 0;
    while (seen++ < cap) {
      // Taken before next(), which moves the iterator on; afterwards it would no longer belong to
      // the edge returned.
      const uint64_t at = it.position();
      const auto e = it.next();
      if (!e) break;
      // Parallel edges ask with the same triple and so get the same index, while their positions
      // differ. The number after the slash therefore need not equal the one after "@".
      const auto idx = s.find_edge_index(phys, e->etype, e->dst);
      out += " (" + std::to_string(e->etype) + "," + std::to_string(e->dst) + ")@" + std::to_string(at) + "/";
      render_opt(out, idx);
      out += s.has_edge(phys, e->etype, e->dst) ? "+" : "-";
      if (idx) render_props(out, s.get_edge_props(*idx));
    }
    // Asks for an edge type at the top of the 32-bit range, so that the search also runs for a
    // type that is not expected to exist.
    out += s.has_edge(phys, 0xFFFFFFFF, 0) ? " ghost" : "";
    out += "\n  in:";
    auto in = s.iter_in_edges(phys);
    seen = 0;
    // Stops after cap edges even if damaged offsets claim a huge range.
    while (seen++ < cap) {
      const auto e = in.next();
      if (!e) break;
      out += " (" + std::to_string(e->etype) + "," + std::to_string(e->src) + "," + std::to_string(e->out_index) + ")";
    }
    out += "\n";
  }
  // Covers id 0 up to one past the highest: with a maximum of 3, ids 0 to 4.
  for (uint64_t id = 0; id < bounded(s.max_node_id() + 2); ++id) {
    out += std::to_string(id) + "->";
    render_opt(out, s.get_phys_node(id));
    out += " ";
  }
  out += "\nstrings:";
  for (uint64_t id = 0; id < bounded(s.num_strings() + 2); ++id) {
    out += " ";
    render_opt(out, s.get_string(static_cast<uint32_t>(id)));
  }
  out += "\nnames:";
  for (uint64_t id = 0; id < bounded(s.num_labels() + 2); ++id) render_opt(out, s.get_label_name(static_cast<uint32_t>(id)));
  out += "|";
  for (uint64_t id = 0; id < bounded(s.num_etypes() + 2); ++id) render_opt(out, s.get_etype_name(static_cast<uint32_t>(id)));
  out += "|";
  for (uint64_t id = 0; id < bounded(s.num_propkeys() + 2); ++id) {
    render_opt(out, s.get_propkey_name(static_cast<uint32_t>(id)));
  }
  out += "\nlookups:";
  for (const auto& k : keys) {
    out += " ";
    render_opt(out, s.lookup_by_key(k));
    out += "/";
    // The callback accepts even ids and ignores its context, so the answer depends on the snapshot
    // alone and two dumps remain comparable.
    render_opt(out, s.lookup_newest_by_key(k, [](const void*, NodeId id) { return id % 2 == 0; }, nullptr));
  }
  out += "\nedge props:";
  // Reads by edge index directly, which also reaches edges that the walk over nodes did not visit.
  for (uint64_t i = 0; i < bounded(s.num_edges() + 2); ++i) render_props(out, s.get_edge_props(i));
  const auto vectors = s.vector_data();
  // Only the size of the vector data is rendered, so differing contents of equal length do not
  // show here.
  out += "\nvector bytes: " + (vectors ? std::to_string(vectors->size()) : std::string("none")) + "\n";
  return out;
}

}  // namespace tovik::testing
