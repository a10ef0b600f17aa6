// WAL records: the log format shared by the single-file WAL ring and the multi-file segment files.
//
// One record on disk (all integers little-endian, P = payload length):
//
//   offset  width  field
//   0       4      total length, u32 = P + 24 (fill bytes not counted)
//   4       1      record type (a WalRecordType code)
//   5       1      flags, always written as 0
//   6       2      reserved, written as 0, not checked on reading (but covered by the CRC)
//   8       8      txid, u64
//   16      4      payload length P, u32
//   20      P      payload
//   20+P    4      CRC-32 of bytes [4, 20+P): type, flags, reserved, txid, P and payload
//   24+P    0..7   zero fill up to the next multiple of 8
//
// Records follow each other without gaps, so each starts at a multiple of 8 from the start of
// its run. A reader treats the first record that fails to decode as the end of the valid log.
//
// What the decoder checks, in this order, and what it calls a failure (WalDecodeError):
//
//   check                                                      failure
//   at least 4 bytes at the offset                             Torn
//   total length at least 24                                   Bounds
//   total rounded up to 8 lies inside the bytes                Torn
//   P + 24 equals the total length                             Bounds
//   CRC-32 matches                                             Checksum
//   type is one of the codes below                             Bounds
//
// Torn: the record's bytes are not all there (a log cut inside a record). Bounds: the fields do
// not frame a record this system writes. Checksum: they do, but the bytes changed. The reserved
// byte and the fill bytes are not checked (the reserved byte is covered by the CRC). The decoder
// does not look inside the payload; the log scans do (storage/wal/damage.h) and report a
// committed transaction holding a payload the formats rule out as Payload.
//
// Property values inside payloads: one tag byte (the PropValue kind), then
//   0 null    nothing
//   1 bool    one byte, 1 true / 0 false (any non-zero byte reads as true)
//   2 int     i64, two's complement
//   3 float   f64 bit pattern
//   4 string  u32 byte length L, L UTF-8 bytes
//   5 vector  u32 element count D, D f32 values
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/types.h"
#include "util/binary.h"
#include "util/result.h"

namespace tovik {

// Record type codes. The payload layouts (NodeId/TxId u64; LabelId/ETypeId/PropKeyId u32; names
// and keys UTF-8 without terminator):
//   Begin, Commit, Rollback  empty
//   CreateNode               u64 node, u32 key length K (0 = no key), K key bytes      12 + K
//   DeleteNode               u64 node                                                  8
//   AddEdge, DeleteEdge      u64 src, u32 edge type, u64 dst                           20
//   DefineLabel/Etype/Propkey u32 id, u32 name length N, N name bytes                  8 + N
//   AddNodeLabel, RemoveNodeLabel  u64 node, u32 label                                 12
//   SetNodeProp              u64 node, u32 key, value                                  12 + value
//   DelNodeProp              u64 node, u32 key                                         12
//   SetEdgeProp              u64 src, u32 edge type, u64 dst, u32 key, value           24 + value
//   DelEdgeProp              u64 src, u32 edge type, u64 dst, u32 key                  24
//   SetNodeVector            u64 node, u32 key, u32 count D, D f32                     16 + 4D
//   DelNodeVector            u64 node, u32 key                                         12
//   Reserved62..64           decoded and grouped like any record, never written or replayed
enum class WalRecordType : uint8_t {
  Begin = 1,
  Commit = 2,
  Rollback = 3,
  CreateNode = 10,
  DeleteNode = 11,
  AddEdge = 20,
  DeleteEdge = 21,
  DefineLabel = 30,
  AddNodeLabel = 31,
  RemoveNodeLabel = 32,
  DefineEtype = 40,
  DefinePropkey = 50,
  SetNodeProp = 51,
  DelNodeProp = 52,
  SetEdgeProp = 53,
  DelEdgeProp = 54,
  SetNodeVector = 60,
  DelNodeVector = 61,
  Reserved62 = 62,
  Reserved63 = 63,
  Reserved64 = 64,
};

// True for every code the decoder accepts (the table above, reserved codes included).
bool is_wal_record_type(uint8_t code);

inline constexpr size_t kWalRecordHeaderSize = 20;   // length, type, flags, reserved, txid, P
inline constexpr size_t kWalRecordOverhead = 24;     // header plus the CRC trailer
inline constexpr size_t kWalRecordAlign = 8;
// The bytes a record of `total` length (the length field) takes on disk, fill included.
inline constexpr uint64_t wal_padded_length(uint64_t total) {
  return (total + kWalRecordAlign - 1) & ~uint64_t{kWalRecordAlign - 1};
}
// The total-length field is a u32, so P + 24 must fit one. Engines bound the values they log well
// below this; encoding a larger payload is a programming fault and aborts.
inline constexpr uint64_t kMaxWalPayload = UINT32_MAX - kWalRecordOverhead;

// Fixed payload sizes (and the value offsets of the two property records).
inline constexpr size_t kCreateNodeFixed = 12;
inline constexpr size_t kDeleteNodePayload = 8;
inline constexpr size_t kEdgePayload = 20;
inline constexpr size_t kDefineFixed = 8;
inline constexpr size_t kNodeLabelPayload = 12;
inline constexpr size_t kNodePropKeyPayload = 12;   // DelNodeProp, DelNodeVector; SetNodeProp value offset
inline constexpr size_t kEdgePropKeyPayload = 24;   // DelEdgeProp; SetEdgeProp value offset
inline constexpr size_t kSetVectorFixed = 16;

struct DecodedWalRecord;

// A payload that writes itself straight into the encoded record (a ring page, or the caller's
// buffer), so the write paths build no intermediate byte vector. `size()` is exact and `write_to`
// fills exactly that many bytes. Every payload builder below goes through one of these, so a
// payload written in place and one built as a vector are the same bytes.
class WalPayload {
 public:
  virtual size_t size() const = 0;
  virtual void write_to(uint8_t* out) const = 0;

 protected:
  ~WalPayload() = default;
};

// Bytes already built.
struct BytesPayload final : WalPayload {
  explicit BytesPayload(Bytes b) : bytes(b) {}
  size_t size() const override { return bytes.size(); }
  void write_to(uint8_t* out) const override;
  Bytes bytes;
};

// CreateNode: u64 node, u32 key length, key bytes (an empty key is written as no key).
struct CreateNodeFields final : WalPayload {
  CreateNodeFields(NodeId n, std::string_view k) : node(n), key(k) {}
  size_t size() const override;
  void write_to(uint8_t* out) const override;
  NodeId node;
  std::string_view key;
};

// SetNodeProp: u64 node, u32 property key, encoded value.
struct SetNodePropFields final : WalPayload {
  SetNodePropFields(NodeId n, PropKeyId k, const PropValue& v) : node(n), key(k), value(v) {}
  size_t size() const override;
  void write_to(uint8_t* out) const override;
  NodeId node;
  PropKeyId key;
  const PropValue& value;
};

// DeleteNode: u64 node.
struct DeleteNodeFields final : WalPayload {
  explicit DeleteNodeFields(NodeId n) : node(n) {}
  size_t size() const override { return kDeleteNodePayload; }
  void write_to(uint8_t* out) const override;
  NodeId node;
};

// AddEdge and DeleteEdge: u64 src, u32 edge type, u64 dst.
struct EdgeFields final : WalPayload {
  EdgeFields(NodeId s, ETypeId t, NodeId d) : src(s), etype(t), dst(d) {}
  size_t size() const override { return kEdgePayload; }
  void write_to(uint8_t* out) const override;
  NodeId src;
  ETypeId etype;
  NodeId dst;
};

// DefineLabel, DefineEtype and DefinePropkey: u32 id, u32 name length, name bytes.
struct DefineFields final : WalPayload {
  DefineFields(uint32_t i, std::string_view n) : id(i), name(n) {}
  size_t size() const override;
  void write_to(uint8_t* out) const override;
  uint32_t id;
  std::string_view name;
};

// AddNodeLabel and RemoveNodeLabel: u64 node, u32 label.
struct NodeLabelFields final : WalPayload {
  NodeLabelFields(NodeId n, LabelId l) : node(n), label(l) {}
  size_t size() const override { return kNodeLabelPayload; }
  void write_to(uint8_t* out) const override;
  NodeId node;
  LabelId label;
};

// DelNodeProp and DelNodeVector: u64 node, u32 property key.
struct NodePropKeyFields final : WalPayload {
  NodePropKeyFields(NodeId n, PropKeyId k) : node(n), key(k) {}
  size_t size() const override { return kNodePropKeyPayload; }
  void write_to(uint8_t* out) const override;
  NodeId node;
  PropKeyId key;
};

// DelEdgeProp: u64 src, u32 edge type, u64 dst, u32 property key.
struct EdgePropKeyFields final : WalPayload {
  EdgePropKeyFields(NodeId s, ETypeId t, NodeId d, PropKeyId k) : src(s), etype(t), dst(d), key(k) {}
  size_t size() const override { return kEdgePropKeyPayload; }
  void write_to(uint8_t* out) const override;
  NodeId src;
  ETypeId etype;
  NodeId dst;
  PropKeyId key;
};

// SetEdgeProp: the DelEdgeProp fields, then the encoded value.
struct SetEdgePropFields final : WalPayload {
  SetEdgePropFields(NodeId s, ETypeId t, NodeId d, PropKeyId k, const PropValue& v)
      : src(s), etype(t), dst(d), key(k), value(v) {}
  size_t size() const override;
  void write_to(uint8_t* out) const override;
  NodeId src;
  ETypeId etype;
  NodeId dst;
  PropKeyId key;
  const PropValue& value;
};

// SetNodeVector: u64 node, u32 property key, u32 count D, D f32.
struct SetVectorFields final : WalPayload {
  SetVectorFields(NodeId n, PropKeyId k, std::span<const float> v) : node(n), key(k), values(v) {}
  size_t size() const override;
  void write_to(uint8_t* out) const override;
  NodeId node;
  PropKeyId key;
  std::span<const float> values;
};

// Writes the record of `type`, `txid` and `payload` at `out`: exactly
// WalRecord::encoded_size_for(payload.size()) bytes, fill included. Flags and reserved bytes are
// written as 0. Aborts on a payload above kMaxWalPayload.
void encode_wal_record(uint8_t type, TxId txid, const WalPayload& payload, uint8_t* out);

// Why the bytes at an offset are not a record (the decoder's table above).
// Payload is never the decoder's: the scans report it (see above).
enum class WalDecodeError : uint8_t { Torn, Bounds, Checksum, Payload };

// One record in memory. Its length field, CRC and fill exist only in the encoded form.
struct WalRecord {
  std::vector<uint8_t> payload;
  TxId txid = 0;
  uint8_t record_type = 0;
  // 0 in every record the system writes (the encoder writes 0 whatever this holds); the decoder
  // reports the stored byte.
  uint8_t flags = 0;

  WalRecord() = default;
  WalRecord(WalRecordType type, TxId tx, std::vector<uint8_t> bytes = {})
      : payload(std::move(bytes)), txid(tx), record_type(static_cast<uint8_t>(type)) {}

  WalRecordType type() const { return static_cast<WalRecordType>(record_type); }

  // P + 24 rounded up to a multiple of 8.
  uint64_t encoded_size() const { return encoded_size_for(payload.size()); }
  static uint64_t encoded_size_for(uint64_t payload_len) { return wal_padded_length(payload_len + kWalRecordOverhead); }

  // The record's bytes on disk. Never fails (a payload above kMaxWalPayload aborts).
  std::vector<uint8_t> encode() const;
  // Writes exactly encoded_size() bytes at `out`, fill included.
  void encode_to(uint8_t* out) const;

  // Decodes the record at `offset` of `buf`, or says which check of the decoder's table failed
  // first. Every bound is computed without overflow.
  static Result<DecodedWalRecord, WalDecodeError> decode_checked(Bytes buf, size_t offset);
  // The same, without the reason.
  static std::optional<DecodedWalRecord> decode(Bytes buf, size_t offset);

  friend bool operator==(const WalRecord&, const WalRecord&) = default;
};

struct DecodedWalRecord {
  WalRecord record;
  size_t next_offset;  // offset just past the record's fill bytes
};

// A transaction that reached its COMMIT record, with its data records in log order (no Begin,
// Commit or Rollback records).
struct CommittedTransaction {
  TxId txid = 0;
  std::vector<WalRecord> records;
};

// Groups a decoded run (in log order) into committed transactions, returned in the order of their
// COMMIT records, which is the order replay must apply them in. Begin opens a list (dropping an
// open list of the same txid); Commit moves the open list to the result, replacing and
// re-positioning an earlier commit of the same txid; Rollback drops the open list; other records
// join their txid's open list or are dropped. Lists never closed are dropped. Consumes the run so
// that records move into their groups without copies.
std::vector<CommittedTransaction> committed_transactions(std::vector<WalRecord> records);

// ---- Property values ----

// Appends the value's encoding (tag, then the value) to `out`.
void encode_prop_value(const PropValue& value, std::vector<uint8_t>& out);
// The size of the value's encoding, and the encoding written at `out` (returns the bytes written).
size_t encoded_prop_value_size(const PropValue& value);
size_t write_prop_value(const PropValue& value, uint8_t* out);
std::vector<uint8_t> encode_prop_value(const PropValue& value);

struct ParsedPropValue {
  PropValue value;
  size_t consumed = 0;  // bytes of the encoding, tag included
};
// Decodes the value at `offset` of `payload`: nothing at or past the end, for an unknown tag, a
// truncated value or a string that is not UTF-8.
std::optional<ParsedPropValue> parse_prop_payload(Bytes payload, size_t offset);
// The bytes the value at `offset` takes (tag included) when parse_prop_payload would decode it,
// found without building the value.
std::optional<size_t> prop_value_extent(Bytes payload, size_t offset);

// ---- Payload builders ----

std::vector<uint8_t> build_create_node_payload(NodeId node, const std::optional<std::string>& key);
std::vector<uint8_t> build_delete_node_payload(NodeId node);
// AddEdge and DeleteEdge.
std::vector<uint8_t> build_edge_payload(NodeId src, ETypeId etype, NodeId dst);
// DefineLabel, DefineEtype and DefinePropkey.
std::vector<uint8_t> build_define_payload(uint32_t id, std::string_view name);
// AddNodeLabel and RemoveNodeLabel.
std::vector<uint8_t> build_node_label_payload(NodeId node, LabelId label);
std::vector<uint8_t> build_set_node_prop_payload(NodeId node, PropKeyId key, const PropValue& value);
// DelNodeProp and DelNodeVector.
std::vector<uint8_t> build_node_prop_key_payload(NodeId node, PropKeyId key);
std::vector<uint8_t> build_set_edge_prop_payload(NodeId src, ETypeId etype, NodeId dst, PropKeyId key,
                                                 const PropValue& value);
std::vector<uint8_t> build_del_edge_prop_payload(NodeId src, ETypeId etype, NodeId dst, PropKeyId key);
std::vector<uint8_t> build_set_vector_payload(NodeId node, PropKeyId key, const std::vector<float>& values);

// ---- Payload parsers: nothing when the payload does not qualify; trailing bytes are ignored ----

struct CreateNodePayload {
  NodeId node = 0;
  // Absent when the stored length is 0, runs past the payload or the bytes are not UTF-8: a node
  // written with an empty key reads back without one.
  std::optional<std::string> key;
};
std::optional<CreateNodePayload> parse_create_node_payload(Bytes payload);

std::optional<NodeId> parse_delete_node_payload(Bytes payload);

struct EdgePayload {
  NodeId src = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
};
std::optional<EdgePayload> parse_edge_payload(Bytes payload);

struct DefinePayload {
  uint32_t id = 0;
  std::string name;
};
std::optional<DefinePayload> parse_define_payload(Bytes payload);

struct NodeLabelPayload {
  NodeId node = 0;
  LabelId label = 0;
};
std::optional<NodeLabelPayload> parse_node_label_payload(Bytes payload);

struct NodePropKeyPayload {
  NodeId node = 0;
  PropKeyId key = 0;
};
std::optional<NodePropKeyPayload> parse_node_prop_key_payload(Bytes payload);

struct SetNodePropPayload {
  NodeId node = 0;
  PropKeyId key = 0;
  PropValue value;
};
std::optional<SetNodePropPayload> parse_set_node_prop_payload(Bytes payload);

struct EdgePropKeyPayload {
  NodeId src = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
  PropKeyId key = 0;
};
std::optional<EdgePropKeyPayload> parse_del_edge_prop_payload(Bytes payload);

struct SetEdgePropPayload {
  NodeId src = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
  PropKeyId key = 0;
  PropValue value;
};
std::optional<SetEdgePropPayload> parse_set_edge_prop_payload(Bytes payload);

struct VectorPayload {
  NodeId node = 0;
  PropKeyId key = 0;
  std::vector<float> values;
};
std::optional<VectorPayload> parse_vector_payload(Bytes payload);

inline Bytes payload_bytes(const WalRecord& r) { return Bytes(r.payload.data(), r.payload.size()); }

// Whether the record's payload is one the formats allow for its type, checked without building
// anything: every length inside it within the payload, a value tag the decoder knows, names, keys
// and strings in UTF-8, and a created node's id below kNodeIdLimit (ids are handed out one by one
// from 1). Every writer that follows the formats keeps these rules, so only damage or a record
// made by hand breaks one. What such a writer may log although this system's own calls refuse it
// passes: a node vector of no values (accepted on a key without a store, and refused by the store
// at replay like a NaN one). Control records and the reserved codes always pass; bytes after what
// the type reads are not looked at. The parsers above are lenient (a create's unreadable key reads
// as no key); a transaction holding a record that fails this must not be applied at all.
bool wal_payload_well_formed(const WalRecord& r);

}  // namespace tovik
