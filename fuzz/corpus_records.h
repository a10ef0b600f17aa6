// The WAL records the seed-corpus generators write: every record type, every property value kind,
// and transactions that commit, roll back and stay open. Not part of the build.
#pragma once

#include <vector>

#include "storage/wal/record.h"

namespace tovik::corpus {

// Five transactions: 1 defines names and creates, 2 changes and deletes, 3 rolls back, 4 never
// closes and 5 holds only the reserved codes.
inline std::vector<std::vector<WalRecord>> transactions() {
  using T = WalRecordType;
  // The second argument of each record is its transaction number, which must agree within a group;
  // txs[0] holds transaction 1.
  std::vector<std::vector<WalRecord>> txs;
  // Names are defined before records use them, and both nodes exist before the edge. Node 2 has
  // each of its two properties set twice, with a different value kind each time, so overwriting is
  // covered too. The escaped bytes in the first string are one two-byte UTF-8 character, making
  // the text 8 bytes long.
  txs.push_back({
      WalRecord(T::Begin, 1),
      WalRecord(T::DefineLabel, 1, build_define_payload(1, "Person")),
      WalRecord(T::DefineEtype, 1, build_define_payload(1, "KNOWS")),
      WalRecord(T::DefinePropkey, 1, build_define_payload(1, "name")),
      WalRecord(T::DefinePropkey, 1, build_define_payload(2, "emb")),
      WalRecord(T::CreateNode, 1, build_create_node_payload(1, std::string("alice"))),
      WalRecord(T::CreateNode, 1, build_create_node_payload(2, std::nullopt)),
      WalRecord(T::AddEdge, 1, build_edge_payload(1, 1, 2)),
      WalRecord(T::AddNodeLabel, 1, build_node_label_payload(1, 1)),
      WalRecord(T::SetNodeProp, 1, build_set_node_prop_payload(1, 1, PropValue::string("Alice \xc3\xa9"))),
      WalRecord(T::SetNodeProp, 1, build_set_node_prop_payload(2, 1, PropValue::integer(-7))),
      WalRecord(T::SetNodeProp, 1, build_set_node_prop_payload(2, 2, PropValue::floating(2.5))),
      WalRecord(T::SetNodeProp, 1, build_set_node_prop_payload(1, 2, PropValue::boolean(true))),
      WalRecord(T::SetNodeProp, 1, build_set_node_prop_payload(2, 1, PropValue::null())),
      WalRecord(T::SetNodeProp, 1, build_set_node_prop_payload(2, 2, PropValue::vector({0.5f, -1.0f}))),
      WalRecord(T::SetEdgeProp, 1, build_set_edge_prop_payload(1, 1, 2, 1, PropValue::string("since"))),
      WalRecord(T::SetNodeVector, 1, build_set_vector_payload(1, 2, {1.0f, 2.0f, 3.0f})),
      WalRecord(T::Commit, 1),
  });
  // Undoes much of transaction 1 and so must come after it. The edge is deleted before node 2, one
  // of the nodes created earlier; node 1 remains.
  txs.push_back({
      WalRecord(T::Begin, 2),
      WalRecord(T::RemoveNodeLabel, 2, build_node_label_payload(1, 1)),
      WalRecord(T::DelNodeProp, 2, build_node_prop_key_payload(1, 1)),
      WalRecord(T::DelEdgeProp, 2, build_del_edge_prop_payload(1, 1, 2, 1)),
      WalRecord(T::DelNodeVector, 2, build_node_prop_key_payload(1, 2)),
      WalRecord(T::DeleteEdge, 2, build_edge_payload(1, 1, 2)),
      WalRecord(T::DeleteNode, 2, build_delete_node_payload(2)),
      WalRecord(T::Commit, 2),
  });
  txs.push_back({
      WalRecord(T::Begin, 3),
      WalRecord(T::CreateNode, 3, build_create_node_payload(3, std::string("bob"))),
      WalRecord(T::Rollback, 3),
  });
  // With no closing record here, the Begin of transaction 5 follows while 4 is still open.
  txs.push_back({
      WalRecord(T::Begin, 4),
      WalRecord(T::CreateNode, 4, build_create_node_payload(4, std::nullopt)),
  });
  // The reserved codes carry three payload shapes: 3 bytes, none, and 9 equal bytes.
  txs.push_back({
      WalRecord(T::Begin, 5),
      WalRecord(T::Reserved62, 5, {1, 2, 3}),
      WalRecord(T::Reserved63, 5),
      WalRecord(T::Reserved64, 5, std::vector<uint8_t>(9, 0xEE)),
      WalRecord(T::Commit, 5),
  });
  return txs;
}

// Flattens the groups in order, which gives 18 + 8 + 3 + 2 + 5 = 36 records. Transaction
// boundaries survive only as the Begin, Commit and Rollback records themselves.
inline std::vector<WalRecord> all_records() {
  std::vector<WalRecord> out;
  for (auto& tx : transactions()) out.insert(out.end(), tx.begin(), tx.end());
  return out;
}

// Joins the encodings back to back in the order given, adding no header or padding of its own; an
// empty list gives an empty buffer.
inline std::vector<uint8_t> encode_all(const std::vector<WalRecord>& records) {
  std::vector<uint8_t> out;
  for (const WalRecord& r : records) {
    const std::vector<uint8_t> b = r.encode();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace tovik::corpus
