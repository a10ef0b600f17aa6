// Shared by the WAL fuzz targets: everything a reader does with a decoded run of WAL records, plus
// the checks that hold for any run. A broken check traps, so the fuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "storage/wal/record.h"

namespace tovik::fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Whether `built` is exactly the first bytes of `payload` (parsers ignore trailing bytes).
inline bool prefix_of(const std::vector<uint8_t>& built, Bytes payload) {
  return built.size() <= payload.size() && (built.empty() || std::memcmp(built.data(), payload.data(), built.size()) == 0);
}

// Runs every payload parser over `payload`, whatever the record's type says (replay trusts the
// type, but a damaged type must not make a parser read out of bounds either). Where the layout has
// exactly one encoding, what parses must rebuild into the bytes it came from, so a parser reading a
// field from the wrong offset cannot pass.
inline void parse_payload(Bytes payload) {
  if (auto c = parse_create_node_payload(payload); c && c->key) {
    require(prefix_of(build_create_node_payload(c->node, c->key), payload));
  }
  if (auto d = parse_delete_node_payload(payload)) require(prefix_of(build_delete_node_payload(*d), payload));
  if (auto e = parse_edge_payload(payload)) require(prefix_of(build_edge_payload(e->src, e->etype, e->dst), payload));
  if (auto d = parse_define_payload(payload)) require(prefix_of(build_define_payload(d->id, d->name), payload));
  if (auto l = parse_node_label_payload(payload)) {
    require(prefix_of(build_node_label_payload(l->node, l->label), payload));
  }
  if (auto k = parse_node_prop_key_payload(payload)) {
    require(prefix_of(build_node_prop_key_payload(k->node, k->key), payload));
  }
  if (auto s = parse_set_node_prop_payload(payload)) {
    require(encoded_prop_value_size(s->value) <= payload.size() - kNodePropKeyPayload);
  }
  if (auto k = parse_del_edge_prop_payload(payload)) {
    require(prefix_of(build_del_edge_prop_payload(k->src, k->etype, k->dst, k->key), payload));
  }
  if (auto s = parse_set_edge_prop_payload(payload)) {
    require(encoded_prop_value_size(s->value) <= payload.size() - kEdgePropKeyPayload);
  }
  if (auto v = parse_vector_payload(payload)) {
    require(prefix_of(build_set_vector_payload(v->node, v->key, v->values), payload));
  }
  // A value at every offset of the first bytes, and one past the end.
  for (size_t off = 0; off <= payload.size() && off < 32; ++off) {
    if (auto v = parse_prop_payload(payload, off)) require(v->consumed <= payload.size() - off);
  }
}

// Parses every payload of `records`, re-encodes each record and decodes it again (the encoder
// writes flags as 0, so only they may differ), then groups the run into transactions.
inline void exercise_records(std::vector<WalRecord> records) {
  for (const WalRecord& r : records) {
    parse_payload(payload_bytes(r));
    const std::vector<uint8_t> bytes = r.encode();
    auto again = WalRecord::decode(Bytes(bytes.data(), bytes.size()), 0);
    require(again && again->next_offset == bytes.size());
    WalRecord expected = r;
    expected.flags = 0;
    require(again->record == expected);
  }
  const size_t n = records.size();
  const auto committed = committed_transactions(std::move(records));
  size_t grouped = 0;
  for (const CommittedTransaction& t : committed) {
    for (const WalRecord& r : t.records) {
      require(r.txid == t.txid);
      require(r.type() != WalRecordType::Begin && r.type() != WalRecordType::Commit &&
              r.type() != WalRecordType::Rollback);
    }
    grouped += t.records.size();
  }
  require(grouped <= n);
}

// Re-seals the CRC of every record of the run starting at `offset` that is otherwise well formed,
// so that damage inside payloads reaches the parsers instead of stopping at the checksum. Stops at
// the first length that does not frame a record; returns the offset where it stopped.
inline size_t reseal_records(std::vector<uint8_t>& buf, size_t offset, size_t end) {
  while (offset <= end && end - offset >= kWalRecordOverhead) {
    uint8_t* p = buf.data() + offset;
    const uint64_t total = load_u32_le(p);
    const uint64_t plen = load_u32_le(p + 16);
    const uint64_t padded = WalRecord::encoded_size_for(plen);
    if (total < kWalRecordOverhead || plen + kWalRecordOverhead != total || padded > end - offset) break;
    store_u32_le(p + kWalRecordHeaderSize + plen, crc32(Bytes(p + 4, kWalRecordHeaderSize - 4 + plen)));
    offset += padded;
  }
  return offset;
}

// Decodes the run from `offset` as a segment scan does: record after record until one fails.
inline std::vector<WalRecord> decode_run(Bytes buf, size_t offset) {
  std::vector<WalRecord> out;
  while (offset < buf.size()) {
    auto d = WalRecord::decode(buf, offset);
    if (!d) break;
    require(d->next_offset > offset && d->next_offset <= buf.size());
    require(d->next_offset - offset == d->record.encoded_size());
    out.push_back(std::move(d->record));
    offset = d->next_offset;
  }
  return out;
}

}  // namespace tovik::fuzz
