// Recovery of a multi-file database at open: MVCC versions for the replayed transactions, and the
// active segment made ready for appending behind its last whole record.
#include "engine/multi_file/recovery.h"

#include <fcntl.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "engine/common/apply.h"
#include "engine/multi_file/db.h"
#include "engine/multi_file/file_names.h"
#include "engine/multi_file/wal_segment.h"

namespace tovik {

// Versions of the replayed transactions: the i-th committed one (from 1) gets commit timestamp i.
void append_initial_versions(VersionStore& vs, const std::vector<CommittedTransaction>& txs, const DeltaState& delta) {
  uint64_t ts = 0;
  Change c;
  DecodedValues storage;
  // The edge property chains made so far, by triple and by each end of it. A deletion of an edge
  // (or of a node, with its edges) takes the edge's properties from the change set, and a log
  // written before deletions did so says nothing more: such a chain would answer for the edge
  // again once it is added back. No reader predates the open, so the chain goes whole and the
  // edge's properties are read from the change set until a later record makes a chain anew.
  std::unordered_map<EdgeTriple, std::vector<PropKeyId>, EdgeTripleHash> prop_chains;
  std::unordered_map<NodeId, std::vector<EdgeTriple>, SeededHash> prop_chains_of;
  auto note_prop_chain = [&](const Change& e) {
    const EdgeTriple triple{e.node, e.etype, e.dst};
    auto [it, fresh] = prop_chains.try_emplace(triple);
    if (fresh) {
      prop_chains_of[triple.src].push_back(triple);
      if (triple.dst != triple.src) prop_chains_of[triple.dst].push_back(triple);
    }
    if (std::find(it->second.begin(), it->second.end(), e.name_id) == it->second.end()) it->second.push_back(e.name_id);
  };
  auto forget_prop_chains = [&](const EdgeTriple& triple) {
    auto it = prop_chains.find(triple);
    if (it == prop_chains.end()) return;
    for (PropKeyId key : it->second) vs.remove_edge_prop_chain(triple.src, triple.etype, triple.dst, key);
    it->second.clear();
  };
  for (const CommittedTransaction& tx : txs) {
    ++ts;
    for (const WalRecord& r : tx.records) {
      if (!decode_change(r, c, storage)) continue;
      switch (c.type) {
        case WalRecordType::CreateNode:
          if (auto it = delta.created_nodes().find(c.node); it != delta.created_nodes().end()) {
            vs.append_node_version(c.node, it->second, tx.txid, ts);
          }
          break;
        case WalRecordType::DeleteNode:
          vs.append_node_deletion(c.node, tx.txid, ts);
          if (auto it = prop_chains_of.find(c.node); it != prop_chains_of.end()) {
            for (const EdgeTriple& triple : it->second) forget_prop_chains(triple);
          }
          break;
        case WalRecordType::AddEdge:
        case WalRecordType::DeleteEdge:
          vs.append_edge_version(c.node, c.etype, c.dst, c.type == WalRecordType::AddEdge, tx.txid, ts);
          if (c.type == WalRecordType::DeleteEdge) forget_prop_chains(EdgeTriple{c.node, c.etype, c.dst});
          break;
        case WalRecordType::SetNodeProp: vs.append_node_prop(c.node, c.name_id, std::move(*c.value), tx.txid, ts); break;
        case WalRecordType::DelNodeProp: vs.append_node_prop(c.node, c.name_id, std::nullopt, tx.txid, ts); break;
        case WalRecordType::SetEdgeProp:
          vs.append_edge_prop(c.node, c.etype, c.dst, c.name_id, std::move(*c.value), tx.txid, ts);
          note_prop_chain(c);
          break;
        case WalRecordType::DelEdgeProp:
          vs.append_edge_prop(c.node, c.etype, c.dst, c.name_id, std::nullopt, tx.txid, ts);
          note_prop_chain(c);
          break;
        default:
          break;
      }
    }
  }
}

Status MultiFileDb::open_segment_for_append(uint64_t valid_end, bool header_ok) {
  const int wal = folders_.wal();
  const std::string seg_name = wal_segment_filename(manifest_.active_wal_seg);
  if (valid_end != 0 && !header_ok) {
    // A segment too short to hold its header holds no records either: start it afresh.
    TOVIK_TRY(remove_entry_at(wal, seg_name));
    valid_end = 0;
  }
  if (valid_end == 0) {
    TOVIK_ASSIGN_OR_RETURN(WalSegment seg, create_wal_segment_at(wal, seg_name, manifest_.active_wal_seg));
    wal_file_ = std::move(seg.file);
    wal_write_offset_.store(seg.write_offset);
    return {};
  }
  TOVIK_ASSIGN_OR_RETURN(wal_file_, open_regular_at(wal, seg_name, O_RDWR, folders_.wal_path(seg_name)));
  TOVIK_ASSIGN_OR_RETURN(uint64_t len, file_length(wal_file_.get()));
  if (len > valid_end) {
    // A torn or damaged tail: replay stops in front of it, so commits appended behind it would
    // never be replayed. Cut it off (durably) before the first append.
    TOVIK_TRY(set_file_length(wal_file_.get(), valid_end));
    TOVIK_TRY(full_sync(wal_file_.get()));
  }
  wal_write_offset_.store(valid_end);
  return {};
}

}  // namespace tovik
