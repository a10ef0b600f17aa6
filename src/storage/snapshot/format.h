// GDS1: the immutable image of a whole graph at one generation, shared by both storage layouts
// (a file of its own in a database directory, or consecutive pages of a single database file).
// Readers map it read-only and read the sections in place; nothing is modified after writing.
//
// All integers and floats are little-endian. Every offset counts from byte 0 of the header, also
// when the snapshot is embedded in a larger file.
//
//   bytes 0 .. 88              header
//   bytes 88 .. 88 + 24 x n    section table, n entries of 24 bytes (written: n = 27)
//   from 768                   the sections, each starting at a multiple of 64; gaps are zero
//   bytes P .. P + 4           u32 CRC-32 of bytes 0 .. P (P: see snapshot_checksum_position)
//
// Header (88 bytes):
//   0   u32  magic               "GDS1" (SNAPSHOT_MAGIC)
//   4   u32  version             3; decides the table size: 23 entries (<= 1), 25 (2), 27 (>= 3)
//   8   u32  min_reader_version  3; a version-3 reader refuses 4 and above
//   12  u32  flags               presence bits (FLAG_*); readers use bits 0-5 of byte 12 only
//   16  u64  generation          chosen by the writer's caller
//   24  u64  created_ns          nanoseconds since the Unix epoch (0 before the epoch)
//   32  u64  num_nodes           number of nodes = number of PhysIds
//   40  u64  num_edges           length of the out-edge and in-edge arrays
//   48  u64  max_node_id         largest NodeId present; 0 without nodes
//   56  u64  num_labels          label dictionary entries (LabelIds 1 ..= count)
//   64  u64  num_etypes          edge-type dictionary entries (ETypeIds 1 ..= count)
//   72  u64  num_propkeys        property-key dictionary entries (PropKeyIds 1 ..= count)
//   80  u64  num_strings         strings in the string table, the empty string (id 0) included
//
// Section table entry (24 bytes, entry i at 88 + 24 x i, i = SectionId):
//   0   u64  offset              first byte of the section, from the snapshot start
//   8   u64  length              bytes stored (compressed length when compressed); 0 = absent
//   16  u32  compression         CompressionType: 0 none, 1 zstd, 2 gzip, 3 raw deflate
//   20  u32  uncompressed_size   length before compression, truncated to 32 bits
//
// A section is absent when its length is 0 or its id is not below the table's entry count. An
// empty section has length 0 and shares its offset with the section placed after it.
//
// Sections (n = num_nodes, E = num_edges). Every offsets section follows one rule: the items of
// owner k are positions offsets[k] .. offsets[k + 1], offsets[0] = 0, never decreasing.
//   0  phys_to_nodeid      u64 x n            NodeId of each PhysId (PhysIds follow NodeId order)
//   1  nodeid_to_phys      u32 x (max + 1)    PhysId of each NodeId; 0xFFFFFFFF: no such node
//   2  out_offsets         u32 x (n + 1)      each node's out-edges in 3-4; last = E
//   3  out_dst             u32 x E            destination PhysId, per node ordered by (etype, dst)
//   4  out_etype           u32 x E            ETypeId
//   5  in_offsets          u32 x (n + 1)      each node's in-edges in 6-8; last = E
//   6  in_src              u32 x E            source PhysId, per node ordered by (etype, src, out index)
//   7  in_etype            u32 x E            ETypeId
//   8  in_out_index        u32 x E            out-edge index (position in 3-4) of the mirrored edge
//   9  string_offsets      u32 x (S + 1)      byte start of each string in 10; last = total bytes
//   10 string_bytes        bytes              UTF-8 of all strings, concatenated; string 0 is ""
//   11 label_name_ids      u32 x (L + 1)      string id of the name of LabelId i (0: no name)
//   12 etype_name_ids      u32 x (T + 1)      the same for ETypeIds
//   13 propkey_name_ids    u32 x (K + 1)      the same for PropKeyIds
//   14 node_keys           u32 x n            string id of each node's key; 0 = no key
//   15 key_entries         24 bytes x keys    key index entries (kKeyEntry* below)
//   16 key_buckets         u32 x (buckets+1)  first entry of each bucket; last = entry count
//   17 node_prop_offsets   u32 x (n + 1)      each node's properties in 18-19
//   18 node_prop_keys      u32 per property   PropKeyId, ascending per owner
//   19 node_prop_vals      16 bytes per prop  value record (kValueRecord* below)
//   20 edge_prop_offsets   u32 x (E + 1)      each out-edge's properties in 21-22
//   21 edge_prop_keys      u32 per property   PropKeyId
//   22 edge_prop_vals      16 bytes per prop  value record
//   23 node_label_offsets  u32 x (n + 1)      each node's labels in 24 (version 2 and later)
//   24 node_label_ids      u32 per label      LabelId, ascending and unique per node
//   25 vector_offsets      u64 x (V + 1)      byte start of each vector in 26 (version 3 and later)
//   26 vector_data         f32 values         all vectors' components, concatenated
#pragma once

#include <array>
#include <cstdint>

#include "util/binary.h"

namespace tovik {

using SectionId = uint32_t;

inline constexpr uint32_t SNAPSHOT_MAGIC = 0x31534447;  // "GDS1"
inline constexpr uint32_t SNAPSHOT_VERSION = 3;
inline constexpr uint32_t kSnapshotMinReaderVersion = 3;
// The format version this reader implements: files whose min_reader_version is above it are refused.
inline constexpr uint32_t kSnapshotReaderVersion = 3;

inline constexpr uint64_t SNAPSHOT_HEADER_SIZE = 88;
inline constexpr uint64_t kSnapshotSectionEntrySize = 24;
inline constexpr uint32_t kSnapshotSectionCount = 27;  // entries of a version-3 table
inline constexpr uint64_t kSnapshotSectionAlign = 64;
// The end of a 27-entry table (736) raised to the alignment.
inline constexpr uint64_t kSnapshotFirstSectionOffset = 768;
inline constexpr uint64_t kSnapshotCrcSize = 4;

// Header field offsets.
inline constexpr size_t kHeaderMagicOffset = 0;  // HEADER_MAGIC names the database header page's magic (engine/single_file/header.h)
inline constexpr size_t kHeaderVersion = 4;
inline constexpr size_t kHeaderMinReaderVersion = 8;
inline constexpr size_t kHeaderFlags = 12;
inline constexpr size_t kHeaderGeneration = 16;
inline constexpr size_t kHeaderCreatedNs = 24;
inline constexpr size_t kHeaderNumNodes = 32;
inline constexpr size_t kHeaderNumEdges = 40;
inline constexpr size_t kHeaderMaxNodeId = 48;
inline constexpr size_t kHeaderNumLabels = 56;
inline constexpr size_t kHeaderNumEtypes = 64;
inline constexpr size_t kHeaderNumPropkeys = 72;
inline constexpr size_t kHeaderNumStrings = 80;

// Section table entry field offsets.
inline constexpr size_t kEntryOffset = 0;
inline constexpr size_t kEntryLength = 8;
inline constexpr size_t kEntryCompression = 16;
inline constexpr size_t kEntryUncompressedSize = 20;

// Flags (byte 12). Bit 3 is never set and never tested.
inline constexpr uint32_t FLAG_IN_EDGES = 0x01;     // sections 5-8 valid; without it in-edges read empty
inline constexpr uint32_t FLAG_PROPERTIES = 0x02;   // sections 17-22 valid; without it no properties
inline constexpr uint32_t FLAG_KEY_INDEX = 0x04;    // always written; no reader tests it
inline constexpr uint32_t FLAG_NODE_LABELS = 0x10;  // sections 23-24 valid; without it no labels
inline constexpr uint32_t FLAG_VECTORS = 0x20;      // sections 25-26 present; without it no vectors
inline constexpr uint32_t kSnapshotFlagMask = 0x3F;

inline constexpr SectionId SECTION_PHYS_TO_NODEID = 0;
inline constexpr SectionId SECTION_NODEID_TO_PHYS = 1;
inline constexpr SectionId SECTION_OUT_OFFSETS = 2;
inline constexpr SectionId SECTION_OUT_DST = 3;
inline constexpr SectionId SECTION_OUT_ETYPE = 4;
inline constexpr SectionId SECTION_IN_OFFSETS = 5;
inline constexpr SectionId SECTION_IN_SRC = 6;
inline constexpr SectionId SECTION_IN_ETYPE = 7;
inline constexpr SectionId SECTION_IN_OUT_INDEX = 8;
inline constexpr SectionId SECTION_STRING_OFFSETS = 9;
inline constexpr SectionId SECTION_STRING_BYTES = 10;
inline constexpr SectionId SECTION_LABEL_NAMES = 11;
inline constexpr SectionId SECTION_ETYPE_NAMES = 12;
inline constexpr SectionId SECTION_PROPKEY_NAMES = 13;
inline constexpr SectionId SECTION_NODE_KEYS = 14;
inline constexpr SectionId SECTION_KEY_ENTRIES = 15;
inline constexpr SectionId SECTION_KEY_BUCKETS = 16;
inline constexpr SectionId SECTION_NODE_PROP_OFFSETS = 17;
inline constexpr SectionId SECTION_NODE_PROP_KEYS = 18;
inline constexpr SectionId SECTION_NODE_PROP_VALS = 19;
inline constexpr SectionId SECTION_EDGE_PROP_OFFSETS = 20;
inline constexpr SectionId SECTION_EDGE_PROP_KEYS = 21;
inline constexpr SectionId SECTION_EDGE_PROP_VALS = 22;
inline constexpr SectionId SECTION_NODE_LABEL_OFFSETS = 23;
inline constexpr SectionId SECTION_NODE_LABEL_IDS = 24;
inline constexpr SectionId SECTION_VECTOR_OFFSETS = 25;
inline constexpr SectionId SECTION_VECTOR_DATA = 26;

// The writer's placement order (not id order): labels sit between the node keys and the key index.
inline constexpr std::array<SectionId, kSnapshotSectionCount> kSnapshotEmitOrder = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 23, 24, 15, 16, 17, 18, 19, 20, 21, 22, 25, 26};

// Value record (16 bytes), the stored form of a PropValue:
//   0  u8       tag      PropValue kind: 0 null, 1 bool, 2 int, 3 float, 4 string, 5 vector
//   1  7 bytes  zero
//   8  u64      payload  bool 0/1 (readers: non-zero is true), int two's complement, float
//                        IEEE-754 bits, string id in the low 32 bits, vector index into 25
// Readers treat any other tag as an absent value.
inline constexpr size_t kValueRecordSize = 16;
inline constexpr size_t kValueRecordTag = 0;
inline constexpr size_t kValueRecordPayload = 8;

// Key index entry (24 bytes), ordered by (bucket, hash, string id, NodeId):
//   0   u64  XXH64 of the key's UTF-8 bytes, seed 0
//   8   u32  string id of the key
//   12  u32  zero
//   16  u64  NodeId
// bucket_count = max(2 x entries, 16); an entry's bucket is hash mod bucket_count; readers derive
// bucket_count as (length of key_buckets / 4) - 1.
inline constexpr size_t kKeyEntrySize = 24;
inline constexpr size_t kKeyEntryHash = 0;
inline constexpr size_t kKeyEntryStringId = 8;
inline constexpr size_t kKeyEntryNodeId = 16;
inline constexpr uint64_t kKeyIndexMinBuckets = 16;

// nodeid_to_phys value of an id without a node. Readers take every value from 0x80000000 up as
// "no node", so PhysIds stay below it.
inline constexpr uint32_t kNoPhysId = 0xFFFFFFFF;
inline constexpr uint32_t kPhysIdLimit = 0x80000000;

struct SnapshotHeader {
  uint32_t magic = SNAPSHOT_MAGIC;
  uint32_t version = SNAPSHOT_VERSION;
  uint32_t min_reader_version = kSnapshotMinReaderVersion;
  uint32_t flags = 0;
  uint64_t generation = 0;
  uint64_t created_ns = 0;
  uint64_t num_nodes = 0;
  uint64_t num_edges = 0;
  uint64_t max_node_id = 0;
  uint64_t num_labels = 0;
  uint64_t num_etypes = 0;
  uint64_t num_propkeys = 0;
  uint64_t num_strings = 0;
};

struct SectionEntry {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t compression = 0;
  uint32_t uncompressed_size = 0;
};

// Entries of the section table of a file of this version.
inline uint32_t snapshot_section_count(uint32_t version) {
  if (version >= 3) return 27;
  if (version == 2) return 25;
  return 23;
}

// v raised to the next multiple of the section alignment; false when that overflows.
inline bool align_section(uint64_t v, uint64_t& out) {
  if (!checked_add(v, kSnapshotSectionAlign - 1, out)) return false;
  out -= out % kSnapshotSectionAlign;
  return true;
}

// P, the position of the checksum: the smallest multiple of 64 at or after both the end of the
// table and the end of every non-empty section. UINT64_MAX when an entry's end overflows (such a
// snapshot cannot have its checksum where the table says).
inline uint64_t snapshot_checksum_position(const SectionEntry* entries, uint32_t count) {
  uint64_t end = SNAPSHOT_HEADER_SIZE + kSnapshotSectionEntrySize * count;
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].length == 0) continue;
    uint64_t e;
    if (!checked_add(entries[i].offset, entries[i].length, e)) return UINT64_MAX;
    end = e > end ? e : end;
  }
  uint64_t p;
  return align_section(end, p) ? p : UINT64_MAX;
}

inline void encode_snapshot_header(const SnapshotHeader& h, uint8_t* out) {
  store_u32_le(out + kHeaderMagicOffset, h.magic);
  store_u32_le(out + kHeaderVersion, h.version);
  store_u32_le(out + kHeaderMinReaderVersion, h.min_reader_version);
  store_u32_le(out + kHeaderFlags, h.flags);
  store_u64_le(out + kHeaderGeneration, h.generation);
  store_u64_le(out + kHeaderCreatedNs, h.created_ns);
  store_u64_le(out + kHeaderNumNodes, h.num_nodes);
  store_u64_le(out + kHeaderNumEdges, h.num_edges);
  store_u64_le(out + kHeaderMaxNodeId, h.max_node_id);
  store_u64_le(out + kHeaderNumLabels, h.num_labels);
  store_u64_le(out + kHeaderNumEtypes, h.num_etypes);
  store_u64_le(out + kHeaderNumPropkeys, h.num_propkeys);
  store_u64_le(out + kHeaderNumStrings, h.num_strings);
}

inline void encode_section_entry(const SectionEntry& e, uint8_t* out) {
  store_u64_le(out + kEntryOffset, e.offset);
  store_u64_le(out + kEntryLength, e.length);
  store_u32_le(out + kEntryCompression, e.compression);
  store_u32_le(out + kEntryUncompressedSize, e.uncompressed_size);
}

inline SectionEntry decode_section_entry(const uint8_t* in) {
  return SectionEntry{load_u64_le(in + kEntryOffset), load_u64_le(in + kEntryLength),
                      load_u32_le(in + kEntryCompression), load_u32_le(in + kEntryUncompressedSize)};
}

}  // namespace tovik
