/*
 * Turns property values, per-type payloads and whole log records into their on-disk bytes and
 * back, and groups decoded records into the transactions that replay applies. Writing goes from a
 * WalPayload through encode_wal_record, which frames the payload and adds the CRC. Reading goes
 * from WalRecord::decode_checked through committed_transactions to the payload parsers. The
 * payload layouts are spelled out in the write_to methods, the parsers and
 * wal_payload_well_formed, so a layout change has to touch all three. No state outlives a call,
 * and a length read from disk is held against the bytes present before it is used to read or
 * allocate.
 */
#include "storage/wal/record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace tovik {
namespace {

// Ends the process instead of returning an error: a length cut to 32 bits would frame a record
// that no longer matches its own bytes.
[[noreturn]] void length_too_large(const char* what, uint64_t len) {
  std::fprintf(stderr, "tovik: internal error: %s of %llu bytes does not fit a WAL record\n", what,
               static_cast<unsigned long long>(len));
  std::abort();
}

// A u32 length field for data that the engines bound far below 4 GiB.
uint32_t length_u32(const char* what, uint64_t len) {
  // The limit is 4294967295 - 24 = 4294967271, so adding the record overhead to any length passed
  // here still fits a u32.
  if (len > kMaxWalPayload) length_too_large(what, len);
  return static_cast<uint32_t>(len);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(Bytes s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    uint32_t min;
    // The high bits of the lead byte give the sequence length, and min is the smallest code point
    // that needs that length. A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up
    // matches no pattern and is refused.
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return false;
    // Comes before the continuation bytes are read, so a sequence cut off by the end of the text
    // is refused without reading past it. The loop condition i < n keeps the subtraction from
    // wrapping.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t b = s[i + k];
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For E2 82 AC, cp starts at 0x2, becomes 0x82, then
      // 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    // The overlong pair C0 80 decodes to 0, below its min of 0x80, and is refused here. So is F5
    // 80 80 80, which passes the lead-byte pattern but decodes to 0x140000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The `len` bytes at `offset` as a string when they lie inside `buf` and are valid UTF-8.
std::optional<std::string> utf8_at(Bytes buf, uint64_t offset, uint64_t len) {
  // The offset is compared first, so the subtraction cannot wrap, and the length is compared with
  // what remains, so offset + len is never formed.
  if (offset > buf.size() || buf.size() - offset < len) return std::nullopt;
  Bytes s = buf.subspan(static_cast<size_t>(offset), static_cast<size_t>(len));
  if (!is_valid_utf8(s)) return std::nullopt;
  return std::string(as_string_view(s));
}

// True when `payload` holds at least `need` bytes.
bool has(Bytes payload, uint64_t need) { return payload.size() >= need; }

}  // namespace

// Has to stay in step with WalRecordType: the decoder refuses a code missing here even when its
// CRC matches, and a reader then takes that record for the end of the log.
bool is_wal_record_type(uint8_t code) {
  switch (code) {
    case 1: case 2: case 3:
    case 10: case 11:
    case 20: case 21:
    case 30: case 31: case 32:
    case 40:
    case 50: case 51: case 52: case 53: case 54:
    case 60: case 61: case 62: case 63: case 64:
      return true;
    default:
      return false;
  }
}

// ---- Record codec ----

void encode_wal_record(uint8_t type, TxId txid, const WalPayload& payload, uint8_t* out) {
  // Aborts before the first byte is written, so an oversized payload leaves the output untouched.
  const uint32_t p = length_u32("WAL payload", payload.size());
  // With a payload of 5 bytes the length field holds 29 while the record takes 32 bytes, the last
  // 3 of them fill.
  const uint64_t size = WalRecord::encoded_size_for(p);
  store_u32_le(out, p + static_cast<uint32_t>(kWalRecordOverhead));
  out[4] = type;
  // Flags and reserved bytes stay zero: no writer sets flags.
  out[5] = 0;
  out[6] = 0;
  out[7] = 0;
  store_u64_le(out + 8, txid);
  store_u32_le(out + 16, p);
  // The payload has to be in place before the CRC is computed, because the checksum is taken over
  // the output buffer and not over the payload object.
  payload.write_to(out + kWalRecordHeaderSize);
  // Starts at byte 4, so the length field is outside the checksum. P is inside it, and the decoder
  // ties the two together by requiring P + 24 to equal the length.
  const uint32_t crc = crc32(Bytes(out + 4, kWalRecordHeaderSize - 4 + p));
  store_u32_le(out + kWalRecordHeaderSize + p, crc);
  const size_t end = kWalRecordOverhead + p;
  // The output may be memory that held something else, and the CRC does not cover the fill, so it
  // is cleared here to keep old bytes out of the log.
  std::memset(out + end, 0, static_cast<size_t>(size) - end);
}

void WalRecord::encode_to(uint8_t* out) const {
  encode_wal_record(record_type, txid, BytesPayload(Bytes(payload.data(), payload.size())), out);
}

std::vector<uint8_t> WalRecord::encode() const {
  // Checked before the allocation, so an oversized payload aborts with its own message without a
  // buffer of that size being requested first.
  if (payload.size() > kMaxWalPayload) length_too_large("WAL payload", payload.size());
  std::vector<uint8_t> out(static_cast<size_t>(encoded_size()));
  encode_to(out.data());
  return out;
}

Result<DecodedWalRecord, WalDecodeError> WalRecord::decode_checked(Bytes buf, size_t offset) {
  // An offset exactly at the end of the buffer also gives Torn, so a log that simply ends is
  // reported like one cut inside a record.
  if (offset > buf.size() || buf.size() - offset < 4) return make_err(WalDecodeError::Torn);
  const size_t avail = buf.size() - offset;
  const uint8_t* p = buf.data() + offset;
  const uint64_t total = load_u32_le(p);
  // Zeroed space reads as a total of 0 and stops here with Bounds. The check also guarantees that,
  // once the padded length is known to fit, the whole 20-byte header can be read.
  if (total < kWalRecordOverhead) return make_err(WalDecodeError::Bounds);
  // The total is a u32, so rounding it up in 64 bits cannot overflow; the fill bytes must be
  // present even though they carry nothing.
  const uint64_t padded = wal_padded_length(total);
  if (padded > avail) return make_err(WalDecodeError::Torn);
  const uint8_t type = p[4];
  const uint8_t flags = p[5];
  const uint64_t txid = load_u64_le(p + 8);
  const uint64_t plen = load_u32_le(p + 16);
  // plen is 64 bits wide so that the sum cannot wrap: a stored P of 0xFFFFFFF0 would become 8 in
  // 32 bits, but here gives 0x100000008 and matches no u32 total.
  if (plen + kWalRecordOverhead != total) return make_err(WalDecodeError::Bounds);
  // From here 20 + P + 4 == total <= padded <= avail: the payload and CRC lie inside the buffer.
  const uint32_t stored = load_u32_le(p + kWalRecordHeaderSize + plen);
  const uint32_t computed = crc32(Bytes(p + 4, kWalRecordHeaderSize - 4 + static_cast<size_t>(plen)));
  // Comes before the type check, so a type byte damaged on disk is reported as Checksum. An
  // unknown type reaches the next check when its checksum matches.
  if (stored != computed) return make_err(WalDecodeError::Checksum);
  if (!is_wal_record_type(type)) return make_err(WalDecodeError::Bounds);
  DecodedWalRecord d;
  // Copies the payload, so the decoded record stays valid after the buffer is gone.
  d.record.payload.assign(p + kWalRecordHeaderSize, p + kWalRecordHeaderSize + plen);
  d.record.txid = txid;
  d.record.record_type = type;
  d.record.flags = flags;
  // Steps by the padded length, so a scan that starts at a multiple of 8 stays on one.
  d.next_offset = offset + static_cast<size_t>(padded);
  return d;
}

std::optional<DecodedWalRecord> WalRecord::decode(Bytes buf, size_t offset) {
  auto d = decode_checked(buf, offset);
  if (!d.ok()) return std::nullopt;
  return std::move(d).value();
}

// ---- Grouping ----

std::vector<CommittedTransaction> committed_transactions(std::vector<WalRecord> records) {
  // Holds the transactions still waiting for their COMMIT. Whatever remains here when the run ends
  // is discarded with the map.
  std::unordered_map<TxId, std::vector<WalRecord>> open;
  std::vector<CommittedTransaction> committed;
  std::vector<bool> superseded;                     // parallel to `committed`
  std::unordered_map<TxId, size_t> committed_at;    // txid -> index of its live entry
  for (WalRecord& r : records) {
    switch (r.record_type) {
      case static_cast<uint8_t>(WalRecordType::Begin):
        // Creates the list or empties an existing one, so a repeated BEGIN discards what its txid
        // had collected since the earlier one.
        open[r.txid].clear();
        break;
      case static_cast<uint8_t>(WalRecordType::Commit): {
        auto it = open.find(r.txid);
        // A COMMIT without an open BEGIN adds nothing, not even an empty transaction. A BEGIN
        // followed directly by its COMMIT does add one, with no records.
        if (it == open.end()) break;
        // A later commit of the same txid replaces the earlier one and takes its place in commit
        // order, so replay applies the surviving list where its COMMIT stands.
        auto prev = committed_at.find(r.txid);
        // The old entry is marked and not erased, because erasing would shift the indexes held in
        // committed_at. For commits of 7, 8 and 7 again, entry 0 is marked and the result is 8,
        // then the second 7.
        if (prev != committed_at.end()) superseded[prev->second] = true;
        committed_at[r.txid] = committed.size();
        committed.push_back(CommittedTransaction{r.txid, std::move(it->second)});
        superseded.push_back(false);
        // Closing the list means that later records of this txid are dropped until another BEGIN.
        // The erase follows the move because it destroys the list that `it` points to.
        open.erase(it);
        break;
      }
      case static_cast<uint8_t>(WalRecordType::Rollback):
        open.erase(r.txid);
        break;
      default: {
        auto it = open.find(r.txid);
        if (it != open.end()) it->second.push_back(std::move(r));
        break;
      }
    }
  }
  // Closes the gaps left by superseded entries in one pass, keeping commit order. With entry 0 of
  // three superseded, entries 1 and 2 move to 0 and 1 and the resize drops the last.
  size_t kept = 0;
  for (size_t i = 0; i < committed.size(); ++i) {
    if (superseded[i]) continue;
    // The test avoids moving an entry onto itself, which could leave its record list empty.
    if (kept != i) committed[kept] = std::move(committed[i]);
    ++kept;
  }
  committed.resize(kept);
  return committed;
}

// ---- Property values ----

size_t encoded_prop_value_size(const PropValue& value) {
  // Must agree with write_prop_value case by case, since callers size their buffers from this and
  // the writer checks no bounds. The string "abc" takes 1 tag byte, 4 length bytes and 3 text
  // bytes, 8 in all.
  switch (value.kind()) {
    case PropValue::Kind::Null: return 1;
    case PropValue::Kind::Bool: return 2;
    case PropValue::Kind::Int:
    case PropValue::Kind::Float: return 9;
    case PropValue::Kind::String: return 5 + size_t{length_u32("string value", value.as_string().size())};
    // Bounds the element count, not the bytes. A vector whose 4 * count outgrows a record is
    // caught in encode_wal_record, which checks the size of the whole payload.
    case PropValue::Kind::Vector: return 5 + 4 * size_t{length_u32("vector value", value.as_vector().size())};
  }
  return 1;
}

size_t write_prop_value(const PropValue& value, uint8_t* out) {
  // The readers choose the layout from this byte, so the tag has to correspond to the kind the
  // switch below writes.
  out[0] = value.tag();
  switch (value.kind()) {
    case PropValue::Kind::Null:
      return 1;
    case PropValue::Kind::Bool:
      out[1] = value.as_bool() ? 1 : 0;
      return 2;
    case PropValue::Kind::Int:
      store_u64_le(out + 1, static_cast<uint64_t>(value.as_int()));
      return 9;
    case PropValue::Kind::Float: {
      uint64_t bits;
      const double d = value.as_float();
      // Copies the bit pattern instead of converting the number, so negative zero and NaN values
      // are stored exactly.
      std::memcpy(&bits, &d, 8);
      store_u64_le(out + 1, bits);
      return 9;
    }
    case PropValue::Kind::String: {
      const std::string& s = value.as_string();
      store_u32_le(out + 1, length_u32("string value", s.size()));
      if (!s.empty()) std::memcpy(out + 5, s.data(), s.size());
      return 5 + s.size();
    }
    case PropValue::Kind::Vector: {
      const std::vector<float>& v = value.as_vector();
      store_u32_le(out + 1, length_u32("vector value", v.size()));
      // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
      // bytes.
      if (!v.empty()) std::memcpy(out + 5, v.data(), 4 * v.size());  // little-endian host
      return 5 + 4 * v.size();
    }
  }
  return 1;
}

void encode_prop_value(const PropValue& value, std::vector<uint8_t>& out) {
  // The old size is kept as an offset because the resize may move the buffer. The write pointer is
  // therefore taken after it.
  const size_t at = out.size();
  out.resize(at + encoded_prop_value_size(value));
  write_prop_value(value, out.data() + at);
}

std::vector<uint8_t> encode_prop_value(const PropValue& value) {
  std::vector<uint8_t> out;
  encode_prop_value(value, out);
  return out;
}

// Holds all the bounds, tag and UTF-8 checks for stored values, and parse_prop_payload and
// wal_payload_well_formed both rely on it, so the two accept the same values. A null value has an
// extent of 1, which keeps it distinct from an absent result.
std::optional<size_t> prop_value_extent(Bytes payload, size_t offset) {
  if (offset >= payload.size()) return std::nullopt;
  const uint64_t o = offset;
  const uint8_t* p = payload.data() + offset;
  switch (p[0]) {
    case 0: return 1;
    case 1: return has(payload, o + 2) ? std::optional<size_t>(2) : std::nullopt;
    case 2:
    case 3: return has(payload, o + 9) ? std::optional<size_t>(9) : std::nullopt;
    case 4: {
      if (!has(payload, o + 5)) return std::nullopt;
      const uint64_t len = load_u32_le(p + 1);
      // o + 5 + len cannot wrap in 64 bits.
      if (payload.size() - (o + 5) < len) return std::nullopt;
      if (!is_valid_utf8(payload.subspan(static_cast<size_t>(o + 5), static_cast<size_t>(len)))) return std::nullopt;
      return static_cast<size_t>(5 + len);
    }
    case 5: {
      if (!has(payload, o + 5)) return std::nullopt;
      const uint64_t count = load_u32_le(p + 1);
      // Division form: the remaining bytes must hold 4 * count.
      if (count > (payload.size() - (o + 5)) / 4) return std::nullopt;
      return static_cast<size_t>(5 + 4 * count);
    }
    default:
      return std::nullopt;
  }
}

std::optional<ParsedPropValue> parse_prop_payload(Bytes payload, size_t offset) {
  // Every read below depends on this extent: it proves that the value lies inside the payload, so
  // the cases check nothing again.
  const std::optional<size_t> extent = prop_value_extent(payload, offset);
  if (!extent) return std::nullopt;
  const uint8_t* p = payload.data() + offset;
  std::optional<ParsedPropValue> out(std::in_place);
  out->consumed = *extent;
  switch (p[0]) {
    case 1: out->value = PropValue::boolean(p[1] != 0); break;
    case 2: out->value = PropValue::integer(static_cast<int64_t>(load_u64_le(p + 1))); break;
    case 3: out->value = PropValue::floating(load_f64_le(p + 1)); break;
    case 4: out->value = PropValue::string(std::string(reinterpret_cast<const char*>(p + 5), *extent - 5)); break;
    case 5: {
      // The extent is 5 + 4 * count, so this recovers the element count: an extent of 17 gives 3
      // floats. The bytes are then copied because the payload position need not be aligned for
      // float.
      std::vector<float> v((*extent - 5) / 4);
      if (!v.empty()) std::memcpy(v.data(), p + 5, 4 * v.size());
      out->value = PropValue::vector(std::move(v));
      break;
    }
    default: break;  // 0: null, the default value
  }
  return out;
}

// ---- Payloads written in place ----

void BytesPayload::write_to(uint8_t* out) const {
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
}

size_t CreateNodeFields::size() const { return kCreateNodeFixed + size_t{length_u32("node key", key.size())}; }

// The key is a view, so the caller's text has to stay alive until this has run. The output must
// have room for size() bytes.
void CreateNodeFields::write_to(uint8_t* out) const {
  store_u64_le(out, node);
  store_u32_le(out + 8, length_u32("node key", key.size()));
  if (!key.empty()) std::memcpy(out + kCreateNodeFixed, key.data(), key.size());
}

size_t SetNodePropFields::size() const { return kNodePropKeyPayload + encoded_prop_value_size(value); }

// The value starts right after the 12 fixed bytes, the same constant from which
// parse_set_node_prop_payload and wal_payload_well_formed read it.
void SetNodePropFields::write_to(uint8_t* out) const {
  store_u64_le(out, node);
  store_u32_le(out + 8, key);
  write_prop_value(value, out + kNodePropKeyPayload);
}

void DeleteNodeFields::write_to(uint8_t* out) const { store_u64_le(out, node); }

void EdgeFields::write_to(uint8_t* out) const {
  store_u64_le(out, src);
  store_u32_le(out + 8, etype);
  // Offset 12 follows the u32 edge type directly. The format has no padding, so an in-memory
  // struct of these fields could not simply be copied out.
  store_u64_le(out + 12, dst);
}

size_t DefineFields::size() const { return kDefineFixed + size_t{length_u32("name", name.size())}; }

void DefineFields::write_to(uint8_t* out) const {
  store_u32_le(out, id);
  store_u32_le(out + 4, length_u32("name", name.size()));
  if (!name.empty()) std::memcpy(out + kDefineFixed, name.data(), name.size());
}

void NodeLabelFields::write_to(uint8_t* out) const {
  store_u64_le(out, node);
  store_u32_le(out + 8, label);
}

void NodePropKeyFields::write_to(uint8_t* out) const {
  store_u64_le(out, node);
  store_u32_le(out + 8, key);
}

void EdgePropKeyFields::write_to(uint8_t* out) const {
  store_u64_le(out, src);
  store_u32_le(out + 8, etype);
  store_u64_le(out + 12, dst);
  store_u32_le(out + 20, key);
}

size_t SetEdgePropFields::size() const { return kEdgePropKeyPayload + encoded_prop_value_size(value); }

void SetEdgePropFields::write_to(uint8_t* out) const {
  // Writes the 24 leading bytes through the DelEdgeProp layout, which is why
  // parse_set_edge_prop_payload can read them back with parse_del_edge_prop_payload.
  EdgePropKeyFields(src, etype, dst, key).write_to(out);
  write_prop_value(value, out + kEdgePropKeyPayload);
}

size_t SetVectorFields::size() const { return kSetVectorFixed + 4 * size_t{length_u32("vector", values.size())}; }

void SetVectorFields::write_to(uint8_t* out) const {
  store_u64_le(out, node);
  store_u32_le(out + 8, key);
  store_u32_le(out + 12, length_u32("vector", values.size()));
  // Copies the floats as they lie in memory, which matches the format on a little-endian host.
  if (!values.empty()) std::memcpy(out + kSetVectorFixed, values.data(), 4 * values.size());
}

namespace {
// Allocates exactly size() bytes and lets write_to fill them, so a payload type whose two methods
// disagree would write past the end or leave zero bytes behind.
std::vector<uint8_t> build(const WalPayload& p) {
  std::vector<uint8_t> out(p.size());
  p.write_to(out.data());
  return out;
}
}  // namespace

// ---- Builders ----

std::vector<uint8_t> build_create_node_payload(NodeId node, const std::optional<std::string>& key) {
  // A missing key and an empty one both become an empty view and are stored with length 0, so they
  // cannot be told apart afterwards.
  return build(CreateNodeFields(node, key ? std::string_view(*key) : std::string_view()));
}

std::vector<uint8_t> build_delete_node_payload(NodeId node) { return build(DeleteNodeFields(node)); }

std::vector<uint8_t> build_edge_payload(NodeId src, ETypeId etype, NodeId dst) {
  return build(EdgeFields(src, etype, dst));
}

std::vector<uint8_t> build_define_payload(uint32_t id, std::string_view name) { return build(DefineFields(id, name)); }

std::vector<uint8_t> build_node_label_payload(NodeId node, LabelId label) {
  return build(NodeLabelFields(node, label));
}

std::vector<uint8_t> build_set_node_prop_payload(NodeId node, PropKeyId key, const PropValue& value) {
  return build(SetNodePropFields(node, key, value));
}

std::vector<uint8_t> build_node_prop_key_payload(NodeId node, PropKeyId key) {
  return build(NodePropKeyFields(node, key));
}

std::vector<uint8_t> build_set_edge_prop_payload(NodeId src, ETypeId etype, NodeId dst, PropKeyId key,
                                                 const PropValue& value) {
  return build(SetEdgePropFields(src, etype, dst, key, value));
}

std::vector<uint8_t> build_del_edge_prop_payload(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) {
  return build(EdgePropKeyFields(src, etype, dst, key));
}

std::vector<uint8_t> build_set_vector_payload(NodeId node, PropKeyId key, const std::vector<float>& values) {
  return build(SetVectorFields(node, key, values));
}

// ---- Parsers ----

std::optional<CreateNodePayload> parse_create_node_payload(Bytes payload) {
  if (!has(payload, kCreateNodeFixed)) return std::nullopt;
  CreateNodePayload r;
  r.node = load_u64_le(payload.data());
  const uint64_t k = load_u32_le(payload.data() + 8);
  // A key that cannot be read leaves the field absent while the node is still returned.
  // wal_payload_well_formed refuses that same payload, so a successful parse does not prove that
  // the record is well formed.
  if (k != 0) r.key = utf8_at(payload, kCreateNodeFixed, k);
  return r;
}

std::optional<NodeId> parse_delete_node_payload(Bytes payload) {
  if (!has(payload, kDeleteNodePayload)) return std::nullopt;
  return load_u64_le(payload.data());
}

std::optional<EdgePayload> parse_edge_payload(Bytes payload) {
  if (!has(payload, kEdgePayload)) return std::nullopt;
  const uint8_t* p = payload.data();
  return EdgePayload{load_u64_le(p), load_u32_le(p + 8), load_u64_le(p + 12)};
}

std::optional<DefinePayload> parse_define_payload(Bytes payload) {
  if (!has(payload, kDefineFixed)) return std::nullopt;
  const uint32_t id = load_u32_le(payload.data());
  const uint64_t n = load_u32_le(payload.data() + 4);
  auto name = utf8_at(payload, kDefineFixed, n);
  // Unlike an unreadable node key, an unreadable name fails the whole parse. A stored length of 0
  // is readable and gives an empty name.
  if (!name) return std::nullopt;
  return DefinePayload{id, std::move(*name)};
}

std::optional<NodeLabelPayload> parse_node_label_payload(Bytes payload) {
  if (!has(payload, kNodeLabelPayload)) return std::nullopt;
  return NodeLabelPayload{load_u64_le(payload.data()), load_u32_le(payload.data() + 8)};
}

std::optional<NodePropKeyPayload> parse_node_prop_key_payload(Bytes payload) {
  if (!has(payload, kNodePropKeyPayload)) return std::nullopt;
  return NodePropKeyPayload{load_u64_le(payload.data()), load_u32_le(payload.data() + 8)};
}

std::optional<SetNodePropPayload> parse_set_node_prop_payload(Bytes payload) {
  auto head = parse_node_prop_key_payload(payload);
  if (!head) return std::nullopt;
  // The head check guarantees 12 bytes. A payload of exactly 12 has no value tag, so this returns
  // nothing and the record does not parse.
  auto v = parse_prop_payload(payload, kNodePropKeyPayload);
  if (!v) return std::nullopt;
  return SetNodePropPayload{head->node, head->key, std::move(v->value)};
}

std::optional<EdgePropKeyPayload> parse_del_edge_prop_payload(Bytes payload) {
  if (!has(payload, kEdgePropKeyPayload)) return std::nullopt;
  const uint8_t* p = payload.data();
  return EdgePropKeyPayload{load_u64_le(p), load_u32_le(p + 8), load_u64_le(p + 12), load_u32_le(p + 20)};
}

// GCC 12 warns that moving the parsed value may read an uninitialized alternative of its variant:
// a false positive of its variant move (the value is always constructed).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<SetEdgePropPayload> parse_set_edge_prop_payload(Bytes payload) {
  auto head = parse_del_edge_prop_payload(payload);
  if (!head) return std::nullopt;
  auto v = parse_prop_payload(payload, kEdgePropKeyPayload);
  if (!v) return std::nullopt;
  return SetEdgePropPayload{head->src, head->etype, head->dst, head->key, std::move(v->value)};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<VectorPayload> parse_vector_payload(Bytes payload) {
  if (!has(payload, kSetVectorFixed)) return std::nullopt;
  const uint8_t* p = payload.data();
  const uint64_t count = load_u32_le(p + 12);
  // Division form: 16 + 4 * count must not exceed the payload.
  if (count > (payload.size() - kSetVectorFixed) / 4) return std::nullopt;
  VectorPayload r;
  r.node = load_u64_le(p);
  r.key = load_u32_le(p + 8);
  r.values.resize(static_cast<size_t>(count));
  if (count) std::memcpy(r.values.data(), p + kSetVectorFixed, static_cast<size_t>(4 * count));
  return r;
}

// Each case tests the fixed size before it reads through p or subtracts from the payload size. An
// empty payload is therefore never dereferenced, and the subtractions cannot wrap.
bool wal_payload_well_formed(const WalRecord& r) {
  const Bytes payload = payload_bytes(r);
  const uint8_t* p = payload.data();
  switch (r.type()) {
    case WalRecordType::CreateNode: {
      if (!has(payload, kCreateNodeFixed) || load_u64_le(p) >= kNodeIdLimit) return false;
      const uint64_t k = load_u32_le(p + 8);
      // A key length of 0 passes, as the empty range counts as valid UTF-8. A length of 6 with 5
      // bytes left fails on the comparison, before the subspan is formed.
      return payload.size() - kCreateNodeFixed >= k && is_valid_utf8(payload.subspan(kCreateNodeFixed, static_cast<size_t>(k)));
    }
    // Checks the size alone: the kNodeIdLimit bound is applied to created nodes, not to the ids
    // that other records refer to.
    case WalRecordType::DeleteNode: return has(payload, kDeleteNodePayload);
    case WalRecordType::AddEdge:
    case WalRecordType::DeleteEdge: return has(payload, kEdgePayload);
    case WalRecordType::DefineLabel:
    case WalRecordType::DefineEtype:
    case WalRecordType::DefinePropkey: {
      if (!has(payload, kDefineFixed)) return false;
      const uint64_t n = load_u32_le(p + 4);
      return payload.size() - kDefineFixed >= n && is_valid_utf8(payload.subspan(kDefineFixed, static_cast<size_t>(n)));
    }
    case WalRecordType::AddNodeLabel:
    case WalRecordType::RemoveNodeLabel: return has(payload, kNodeLabelPayload);
    // What counts is whether an extent exists, not its value. The size test on the left lets
    // DelNodeProp and SetNodeProp share the 12-byte head, with the value required for the latter.
    case WalRecordType::SetNodeProp: return has(payload, kNodePropKeyPayload) && prop_value_extent(payload, kNodePropKeyPayload);
    case WalRecordType::DelNodeProp:
    case WalRecordType::DelNodeVector: return has(payload, kNodePropKeyPayload);
    case WalRecordType::SetEdgeProp: return has(payload, kEdgePropKeyPayload) && prop_value_extent(payload, kEdgePropKeyPayload);
    case WalRecordType::DelEdgeProp: return has(payload, kEdgePropKeyPayload);
    case WalRecordType::SetNodeVector: {
      if (!has(payload, kSetVectorFixed)) return false;
      // A vector of no values is a call the formats allow on a key without a store; the store
      // refuses it at replay, as it refuses a NaN one.
      const uint64_t count = load_u32_le(p + 12);
      return count <= (payload.size() - kSetVectorFixed) / 4;
    }
    // Takes in Begin, Commit, Rollback and the reserved codes, whatever bytes they carry. A type
    // added to the enum also lands here and passes unchecked until it has a case of its own.
    default: return true;
  }
}

}  // namespace tovik
