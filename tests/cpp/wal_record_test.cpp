/*
 * Pins the byte layout of write-ahead log records, and how decoding, payload parsing and
 * transaction grouping respond to damaged or unusual input. Expected bytes come from literals or
 * from hand_record, so the encoder is compared with something other than itself. The list from
 * one_of_each, joined by encode_run and read back by decode_run, feeds both the round trip and the
 * sweep of cuts and bit flips. Decoder tests patch fields of an encoded record, and call set_crc
 * when the change has to get past the checksum. The payload tests hand bytes straight to the
 * parsers, and the grouping test works on records that are never encoded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "storage/wal/record.h"

namespace tovik {
namespace {

using Buf = std::vector<uint8_t>;

Bytes B(const Buf& b) { return Bytes(b.data(), b.size()); }

// A record laid out by hand, field by field, independent of the encoder.
Buf hand_record(uint8_t type, uint64_t txid, const Buf& payload) {
  Buf out;
  // Shifting out the low byte first gives little-endian output on any host: 0x0102 becomes 02 01
  // 00 00.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i))); };
  auto u64 = [&](uint64_t v) { for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i))); };
  // The 24 is everything except the payload: 4 for this length, 4 for type, flags and reserved, 8
  // for the txid, 4 for the payload length and 4 for the checksum. Fill bytes are not counted.
  u32(uint32_t(payload.size() + 24));
  out.push_back(type);
  out.push_back(0);  // flags
  out.push_back(0);  // reserved
  out.push_back(0);
  u64(txid);
  u32(uint32_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  // The argument is computed before u32 appends anything, so the checksum covers the bytes from
  // the type at offset 4 to the end of the payload, 16 + P in all. The total length at offset 0
  // stays outside it.
  u32(crc32(Bytes(out.data() + 4, out.size() - 4)));
  while (out.size() % 8) out.push_back(0);
  return out;
}

// Makes a patched record's checksum valid again, so a test can reach the checks that a stale
// checksum would hide. It finds the checksum through the payload length at offset 16, so that
// field must still be correct when this is called.
void set_crc(Buf& rec) {
  const uint32_t p = load_u32_le(rec.data() + 16);
  store_u32_le(rec.data() + 20 + p, crc32(Bytes(rec.data() + 4, 16 + p)));
}

TEST(WalRecordCodec, HandBuiltRecordFixtures) {
  // Begin, empty payload: exactly 24 bytes, no fill.
  const Buf begin = {24, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Buf want_begin = begin;
  // With no payload the checksum covers just the 16 bytes from the type to the payload length.
  const uint32_t crc = crc32(Bytes(begin.data() + 4, 16));
  for (int i = 0; i < 4; ++i) want_begin.push_back(uint8_t(crc >> (8 * i)));
  EXPECT_EQ(WalRecord(WalRecordType::Begin, 5).encode(), want_begin);

  // A one-byte payload: total length 25, 32 bytes on disk with seven zero fill bytes.
  WalRecord one(WalRecordType::Reserved62, 0x0102030405060708ull, {0xAB});
  const Buf enc = one.encode();
  ASSERT_EQ(enc.size(), 32u);
  // 20 header bytes, 1 payload byte and 4 checksum bytes make 25; rounding up to a multiple of 8
  // gives the 32 on disk.
  EXPECT_EQ(load_u32_le(enc.data()), 25u);
  EXPECT_EQ(enc[4], 62);
  EXPECT_EQ(load_u64_le(enc.data() + 8), 0x0102030405060708ull);
  EXPECT_EQ(load_u32_le(enc.data() + 16), 1u);
  EXPECT_EQ(enc[20], 0xAB);
  // The checksum sits directly after the payload and is not aligned: 20 + 1 puts it at offset 21,
  // and it covers 16 + 1 bytes.
  EXPECT_EQ(load_u32_le(enc.data() + 21), crc32(Bytes(enc.data() + 4, 17)));
  for (size_t i = 25; i < 32; ++i) EXPECT_EQ(enc[i], 0) << i;
  EXPECT_EQ(enc, hand_record(62, 0x0102030405060708ull, {0xAB}));

  // The encoder writes flags as 0 whatever the record holds.
  WalRecord flagged(WalRecordType::Commit, 9);
  flagged.flags = 7;
  EXPECT_EQ(flagged.encode()[5], 0);
}

// Compares each payload builder with literal little-endian bytes. Payloads carry no type of their
// own: a node label and a node property key share the shape of an 8-byte node id and a 4-byte id,
// so the record type decides which parser applies.
TEST(WalRecordCodec, HandBuiltPayloadFixtures) {
  struct Row {
    const char* name;
    Buf built;
    Buf want;
  };
  // An absent key is stored as length 0, with no separate marker. In the vector row, 1.0f is
  // 0x3F800000 and so appears as 00 00 80 3F, and the count before it is 2 floats, not 8 bytes.
  const Row rows[] = {
      {"create node with key", build_create_node_payload(0x0102, std::string("ab")),
       {0x02, 0x01, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}},
      {"create node without key", build_create_node_payload(7, std::nullopt), {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"delete node", build_delete_node_payload(0x1122334455667788ull), {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"edge", build_edge_payload(1, 0xA0B0C0D0, 2),
       {1, 0, 0, 0, 0, 0, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"define", build_define_payload(3, "Person"), {3, 0, 0, 0, 6, 0, 0, 0, 'P', 'e', 'r', 's', 'o', 'n'}},
      {"node label", build_node_label_payload(9, 4), {9, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}},
      {"set node prop", build_set_node_prop_payload(9, 5, PropValue::boolean(true)),
       {9, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 1}},
      {"node prop key", build_node_prop_key_payload(9, 5), {9, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}},
      {"set edge prop", build_set_edge_prop_payload(1, 2, 3, 4, PropValue::null()),
       {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}},
      {"del edge prop", build_del_edge_prop_payload(1, 2, 3, 4),
       {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}},
      {"set vector", build_set_vector_payload(1, 2, {1.0f, -2.0f}),
       {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.built, r.want) << r.name;
}

TEST(WalRecordCodec, HandBuiltValueFixtures) {
  struct Row {
    PropValue value;
    Buf want;
  };
  // A value is one tag byte, 0 to 5, and then its body. Integers and floating values take 8 bytes,
  // so -2 is FE followed by seven FF and 1.5 is 0x3FF8000000000000 reversed. Strings carry a
  // 4-byte byte count, vectors a 4-byte element count.
  const Row rows[] = {
      {PropValue::null(), {0}},
      {PropValue::boolean(true), {1, 1}},
      {PropValue::boolean(false), {1, 0}},
      {PropValue::integer(-2), {2, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {PropValue::floating(1.5), {3, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {PropValue::string("ab"), {4, 2, 0, 0, 0, 0x61, 0x62}},
      {PropValue::vector({}), {5, 0, 0, 0, 0}},
      {PropValue::vector({0.5f}), {5, 1, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(encode_prop_value(r.value), r.want) << int(r.value.tag());
    auto parsed = parse_prop_payload(B(r.want), 0);
    ASSERT_TRUE(parsed) << int(r.value.tag());
    EXPECT_EQ(parsed->value, r.value);
    // The consumed count includes the tag and any length field, so the string "ab" gives 1 + 4 + 2
    // = 7.
    EXPECT_EQ(parsed->consumed, r.want.size());
  }
}

// One record of every type, built with its builder.
std::vector<WalRecord> one_of_each() {
  using T = WalRecordType;
  // The round-trip test picks records out of this list by position, from recs[1] to recs[15]. Add
  // new records at the end, or update those indexes.
  return {
      WalRecord(T::Begin, 1),
      WalRecord(T::CreateNode, 1, build_create_node_payload(10, std::string("key-é"))),
      WalRecord(T::CreateNode, 1, build_create_node_payload(11, std::nullopt)),
      WalRecord(T::DeleteNode, 1, build_delete_node_payload(10)),
      WalRecord(T::AddEdge, 1, build_edge_payload(10, 3, 11)),
      WalRecord(T::DeleteEdge, 1, build_edge_payload(10, 3, 11)),
      WalRecord(T::DefineLabel, 1, build_define_payload(1, "Person")),
      WalRecord(T::AddNodeLabel, 1, build_node_label_payload(10, 1)),
      WalRecord(T::RemoveNodeLabel, 1, build_node_label_payload(10, 1)),
      WalRecord(T::DefineEtype, 1, build_define_payload(3, "KNOWS")),
      WalRecord(T::DefinePropkey, 1, build_define_payload(4, "name")),
      WalRecord(T::SetNodeProp, 1, build_set_node_prop_payload(10, 4, PropValue::string("Ann"))),
      WalRecord(T::DelNodeProp, 1, build_node_prop_key_payload(10, 4)),
      WalRecord(T::SetEdgeProp, 1, build_set_edge_prop_payload(10, 3, 11, 4, PropValue::floating(-0.25))),
      WalRecord(T::DelEdgeProp, 1, build_del_edge_prop_payload(10, 3, 11, 4)),
      WalRecord(T::SetNodeVector, 1, build_set_vector_payload(10, 5, {1.0f, 2.5f, -3.0f})),
      WalRecord(T::DelNodeVector, 1, build_node_prop_key_payload(10, 5)),
      WalRecord(T::Reserved62, 1, {1, 2, 3}),
      WalRecord(T::Reserved63, 1),
      WalRecord(T::Reserved64, 1, Buf(13, 0x5A)),
      WalRecord(T::Rollback, 1),
      WalRecord(T::Commit, 1),
  };
}

Buf encode_run(const std::vector<WalRecord>& recs) {
  Buf run;
  for (const WalRecord& r : recs) {
    Buf e = r.encode();
    // Since each record's size is a multiple of 8, records laid end to end all start on an 8-byte
    // boundary.
    EXPECT_EQ(e.size() % 8, 0u);
    EXPECT_EQ(e.size(), r.encoded_size());
    run.insert(run.end(), e.begin(), e.end());
  }
  return run;
}

// Decodes from offset 0 until the first failure, as every log reader does.
std::vector<WalRecord> decode_run(Bytes buf) {
  std::vector<WalRecord> out;
  size_t off = 0;
  // At the end of an intact run the offset equals the buffer size, so the next decode fails and
  // the loop ends. That means a clean end and a damaged record look the same here; decode_checked
  // tells the reason.
  while (auto d = WalRecord::decode(buf, off)) {
    // The loop relies on progress: a next_offset that did not move forward would decode the same
    // record again without end.
    EXPECT_GT(d->next_offset, off);
    off = d->next_offset;
    out.push_back(std::move(d->record));
  }
  return out;
}

TEST(WalRecordCodec, EveryTypeRoundTripsAndParses) {
  const auto recs = one_of_each();
  const Buf run = encode_run(recs);
  // Comparing whole lists also checks the count, so a run that stopped early would fail here
  // before the indexed lookups below.
  EXPECT_EQ(decode_run(B(run)), recs);

  EXPECT_EQ(parse_create_node_payload(payload_bytes(recs[1]))->key, "key-é");
  EXPECT_EQ(parse_create_node_payload(payload_bytes(recs[2]))->node, 11u);
  EXPECT_FALSE(parse_create_node_payload(payload_bytes(recs[2]))->key);
  EXPECT_EQ(*parse_delete_node_payload(payload_bytes(recs[3])), 10u);
  auto e = parse_edge_payload(payload_bytes(recs[4]));
  EXPECT_EQ(e->src, 10u);
  EXPECT_EQ(e->etype, 3u);
  EXPECT_EQ(e->dst, 11u);
  auto d = parse_define_payload(payload_bytes(recs[9]));
  EXPECT_EQ(d->id, 3u);
  EXPECT_EQ(d->name, "KNOWS");
  auto l = parse_node_label_payload(payload_bytes(recs[7]));
  EXPECT_EQ(l->node, 10u);
  EXPECT_EQ(l->label, 1u);
  auto np = parse_set_node_prop_payload(payload_bytes(recs[11]));
  EXPECT_EQ(np->node, 10u);
  EXPECT_EQ(np->key, 4u);
  EXPECT_EQ(np->value, PropValue::string("Ann"));
  auto nk = parse_node_prop_key_payload(payload_bytes(recs[12]));
  EXPECT_EQ(nk->node, 10u);
  EXPECT_EQ(nk->key, 4u);
  auto ep = parse_set_edge_prop_payload(payload_bytes(recs[13]));
  EXPECT_EQ(ep->src, 10u);
  EXPECT_EQ(ep->etype, 3u);
  EXPECT_EQ(ep->dst, 11u);
  EXPECT_EQ(ep->key, 4u);
  EXPECT_EQ(ep->value, PropValue::floating(-0.25));
  auto ek = parse_del_edge_prop_payload(payload_bytes(recs[14]));
  EXPECT_EQ(ek->dst, 11u);
  EXPECT_EQ(ek->key, 4u);
  auto v = parse_vector_payload(payload_bytes(recs[15]));
  EXPECT_EQ(v->node, 10u);
  EXPECT_EQ(v->key, 5u);
  EXPECT_EQ(v->values, (std::vector<float>{1.0f, 2.5f, -3.0f}));

  // Values of every kind survive a node-property round trip, NaN bit patterns included.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const PropValue& pv : {PropValue::null(), PropValue::boolean(false), PropValue::integer(INT64_MIN),
                              PropValue::floating(nan), PropValue::string(""), PropValue::vector({7.0f})}) {
    const Buf p = build_set_node_prop_payload(1, 2, pv);
    auto back = parse_set_node_prop_payload(B(p));
    ASSERT_TRUE(back);
    // A NaN is unequal to itself, so the encodings are compared instead of the values. That also
    // shows the bit pattern was kept.
    EXPECT_EQ(encode_prop_value(back->value), encode_prop_value(pv));
  }
}

TEST(WalRecordCodec, DecoderChecks) {
  // Offsets the rows below patch: total length 0, type 4, flags 5, reserved 6 and 7, txid 8,
  // payload length 16, the payload byte 20, checksum 21 to 24, fill 25 to 31.
  const Buf good = WalRecord(WalRecordType::Reserved62, 3, {0xAB}).encode();  // 25 bytes + 7 fill
  using E = WalDecodeError;
  constexpr std::optional<E> kDecodes = std::nullopt;
  struct Row {
    const char* name;
    Buf bytes;
    std::optional<E> failure;  // nothing: the record decodes
  };
  // Each call patches its own copy, so no row sees another row's damage.
  auto with = [&](auto f) { Buf b = good; f(b); return b; };
  // The expected errors fix an order of checks. A total of 33 rounds up to 40, more than the 32
  // bytes present, and is Torn although it also disagrees with the payload length. A total of 26
  // still rounds to 32, so it fits and fails as Bounds against 1 + 24. Length faults come before
  // the checksum. An unknown type is shown as Bounds only once its checksum is valid.
  const Row rows[] = {
      {"intact", good, kDecodes},
      {"fill bytes missing", Buf(good.begin(), good.begin() + 25), E::Torn},
      {"one fill byte missing", Buf(good.begin(), good.begin() + 31), E::Torn},
      {"length field below 24", with([](Buf& b) { store_u32_le(b.data(), 23); }), E::Bounds},
      {"length field not P + 24", with([](Buf& b) { store_u32_le(b.data(), 26); }), E::Bounds},
      {"length field past the bytes", with([](Buf& b) { store_u32_le(b.data(), 33); }), E::Torn},
      {"payload length not T - 24", with([](Buf& b) { store_u32_le(b.data() + 16, 2); }), E::Bounds},
      {"fill byte changed", with([](Buf& b) { b[30] = 0xFF; }), kDecodes},
      {"reserved byte changed", with([](Buf& b) { b[6] = 1; }), E::Checksum},
      {"flags changed", with([](Buf& b) { b[5] = 1; }), E::Checksum},
      {"payload changed", with([](Buf& b) { b[20] ^= 1; }), E::Checksum},
      {"checksum changed", with([](Buf& b) { b[21] ^= 0x80; }), E::Checksum},
      {"type changed", with([](Buf& b) { b[4] = 63; }), E::Checksum},
      {"type 4 with valid checksum", with([](Buf& b) { b[4] = 4; set_crc(b); }), E::Bounds},
      {"type 65 with valid checksum", with([](Buf& b) { b[4] = 65; set_crc(b); }), E::Bounds},
      {"type 0 with valid checksum", with([](Buf& b) { b[4] = 0; set_crc(b); }), E::Bounds},
      {"flags with valid checksum", with([](Buf& b) { b[5] = 9; set_crc(b); }), kDecodes},
      {"three bytes", Buf(good.begin(), good.begin() + 3), E::Torn},
      {"empty", Buf{}, E::Torn},
  };
  for (const Row& r : rows) {
    auto d = WalRecord::decode(B(r.bytes), 0);
    EXPECT_EQ(bool(d), !r.failure) << r.name;
    auto checked = WalRecord::decode_checked(B(r.bytes), 0);
    // This has to stop the test on a mismatch, because the next lines read error() or the record
    // depending on the outcome.
    ASSERT_EQ(checked.ok(), !r.failure) << r.name;
    if (r.failure) EXPECT_EQ(checked.error(), *r.failure) << r.name;
    else EXPECT_EQ(checked->record, d->record) << r.name;
  }
  // The decoder reports the stored flags byte.
  Buf flagged = good;
  // The encoder writes 0 here, so a non-zero flags byte has to be patched in, and the checksum
  // redone because it covers offset 5.
  flagged[5] = 9;
  set_crc(flagged);
  EXPECT_EQ(WalRecord::decode(B(flagged), 0)->record.flags, 9);

  // Every accepted type code, and nothing else.
  for (int t = 0; t < 256; ++t) {
    Buf b = good;
    b[4] = uint8_t(t);
    // With the checksum valid for every code, the type is the one thing left that can make the
    // decoder refuse.
    set_crc(b);
    // The accepted codes have gaps, such as 4 to 9 and 55 to 59. A new record type needs its code
    // added here, or this loop fails.
    const bool known = (t >= 1 && t <= 3) || t == 10 || t == 11 || t == 20 || t == 21 || (t >= 30 && t <= 32) ||
                       t == 40 || (t >= 50 && t <= 54) || (t >= 60 && t <= 64);
    EXPECT_EQ(bool(WalRecord::decode(B(b), 0)), known) << t;
  }
}

TEST(WalRecordCodec, DecoderRefusesOverflowingBounds) {
  const Buf good = WalRecord(WalRecordType::Begin, 1).encode();
  Buf buf(64, 0);
  // Puts a valid 24-byte record at offset 8, with zeros around it in a 64-byte buffer.
  std::memcpy(buf.data() + 8, good.data(), good.size());
  // Offsets at or past the end, including ones where offset + 4 would wrap.
  for (size_t off : {size_t{61}, size_t{64}, size_t{65}, SIZE_MAX - 2, SIZE_MAX}) {
    // Offset 61 leaves 3 bytes, too few for a length field. SIZE_MAX - 2 plus 4 wraps to 1, which
    // would look in range if the sum were compared with the buffer size.
    EXPECT_FALSE(WalRecord::decode(B(buf), off)) << off;
    EXPECT_EQ(WalRecord::decode_checked(B(buf), off).error(), WalDecodeError::Torn) << off;
  }
  // The same buffer decodes at the right offset, so the refusals above come from the offsets and
  // not from the contents.
  EXPECT_TRUE(WalRecord::decode(B(buf), 8));
  // Total lengths whose rounding or payload arithmetic would wrap a 32-bit value.
  for (uint32_t total : {0xFFFFFFFFu, 0xFFFFFFF9u, 0xFFFFFFF8u, 0x80000000u}) {
    Buf b = good;
    store_u32_le(b.data(), total);
    // Keeps the two lengths in agreement, so the size alone can cause the refusal. Rounding
    // 0xFFFFFFF9 up to a multiple of 8 in 32 bits gives 0, which would seem to fit; the true size
    // runs past the buffer, hence Torn.
    store_u32_le(b.data() + 16, total - 24);
    EXPECT_FALSE(WalRecord::decode(B(b), 0)) << total;
    EXPECT_EQ(WalRecord::decode_checked(B(b), 0).error(), WalDecodeError::Torn) << total;
  }
  // A payload length with P + 24 wrapping to the stored total in 32 bits.
  Buf wrap = good;
  store_u32_le(wrap.data() + 16, 0xFFFFFFF0u);
  store_u32_le(wrap.data(), 0xFFFFFFF0u + 24);  // wraps to 8 in 32 bits: below 24
  EXPECT_FALSE(WalRecord::decode(B(wrap), 0));
  EXPECT_EQ(WalRecord::decode_checked(B(wrap), 0).error(), WalDecodeError::Bounds);
  // Now the total is valid and fits the buffer, so the refusal must come from the payload length:
  // 0xFFFFFFF0 + 24 is not 24.
  store_u32_le(wrap.data(), 24);
  EXPECT_FALSE(WalRecord::decode(B(wrap), 0));
  EXPECT_EQ(WalRecord::decode_checked(B(wrap), 0).error(), WalDecodeError::Bounds);
}

// Damages a run holding every record type in two ways, a cut at each length and a flip of each
// single bit, and checks both what still decodes and the exact reason the run stops.
TEST(WalRecordCodec, SweepOfFlippedAndTruncatedRunsNeverMisreads) {
  const auto recs = one_of_each();
  const Buf run = encode_run(recs);
  std::vector<size_t> ends;  // end offset of each record
  for (size_t off = 0;;) {
    auto d = WalRecord::decode(B(run), off);
    if (!d) break;
    off = d->next_offset;
    ends.push_back(off);
  }
  // The checks below use ends and recs with the same index, so both need one entry per record.
  ASSERT_EQ(ends.size(), recs.size());

  // Where a run of records stops decoding, and why.
  auto stop_of = [](Bytes buf, size_t records) -> WalDecodeError {
    size_t off = 0;
    // Steps over the leading records without checking each result, so the caller must pass a count
    // that decode_run has just reached on the same bytes.
    for (size_t i = 0; i < records; ++i) off = WalRecord::decode(buf, off)->next_offset;
    auto d = WalRecord::decode_checked(buf, off);
    EXPECT_FALSE(d.ok());
    // The Bounds value only gives the function something to return when a record unexpectedly
    // decodes; the check above has already failed the test by then.
    return d.ok() ? WalDecodeError::Bounds : d.error();
  };

  // A cut anywhere leaves the whole records before it, and the rest is torn.
  for (size_t len = 0; len <= run.size(); ++len) {
    const Buf cut(run.begin(), run.begin() + len);
    const auto got = decode_run(B(cut));
    // Counts the records that end at or before the cut. The first record takes 24 bytes, so a cut
    // at 23 keeps none and a cut at 24 keeps one. The ends include fill, so a record missing one
    // fill byte does not count as whole.
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= len) ++whole;
    ASSERT_EQ(got.size(), whole) << len;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], recs[i]);
    ASSERT_EQ(stop_of(B(cut), got.size()), WalDecodeError::Torn) << len;
  }
  // pos stays below the run's size, which is also the last entry in ends, so the search for the
  // damaged record below always stops at a valid index.
  for (size_t pos = 0; pos < run.size(); ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      Buf b = run;
      b[pos] ^= uint8_t(1u << bit);
      const auto got = decode_run(B(b));
      // Records before the damaged one always survive; what decodes is never altered.
      size_t damaged = 0;
      while (ends[damaged] <= pos) ++damaged;
      ASSERT_GE(got.size(), damaged) << pos;
      ASSERT_LE(got.size(), recs.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], recs[i]) << pos << "/" << bit;
      if (got.size() == recs.size()) continue;  // a fill byte: not checked
      // The run stops at the damaged record. A flipped bit is a checksum failure, unless it hit a
      // length field: a payload length then no longer frames the record, and a total length
      // frames another record, or one that runs past the bytes.
      ASSERT_EQ(got.size(), damaged) << pos << "/" << bit;
      const size_t start = damaged == 0 ? 0 : ends[damaged - 1];
      const size_t at = pos - start;
      // The default covers every checksummed byte outside the payload length, and the checksum
      // itself. A flip that turns the type into an unknown code also lands here, since the
      // checksum is tested first.
      WalDecodeError want = WalDecodeError::Checksum;
      if (at >= 16 && at < 20) want = WalDecodeError::Bounds;
      if (at < 4) {
        const uint64_t total = load_u32_le(b.data() + start);
        // The test for 24 comes first because the subtraction is unsigned and would wrap. For a
        // total of 24, flipping bit 3 gives 16, below the minimum, so Bounds. Flipping bit 0 gives
        // 25, which still fits the run but disagrees with the payload length, so Bounds again.
        // Flipping bit 31 runs past the buffer, so Torn.
        want = total >= 24 && WalRecord::encoded_size_for(total - 24) > b.size() - start ? WalDecodeError::Torn
                                                                                         : WalDecodeError::Bounds;
      }
      ASSERT_EQ(stop_of(B(b), got.size()), want) << pos << "/" << bit;
    }
  }
}

TEST(WalRecordPayloads, ParsersRefuseShortAndOverflowingPayloads) {
  // Create node: the node id survives a key that is absent, empty, too long or not UTF-8.
  struct KeyRow {
    const char* name;
    Buf payload;
    std::optional<std::string> key;
  };
  // The fixed part is 12 bytes, an 8-byte id and a 4-byte key length. In the last bad rows, C0 80
  // is an overlong form of U+0000 and ED A0 80 encodes the surrogate U+D800, both invalid in
  // UTF-8. An empty key reads back as no key.
  const KeyRow keys[] = {
      {"empty key", {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"key longer than payload", {5, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b'}, std::nullopt},
      {"key length 0xFFFFFFFF", {5, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, std::nullopt},
      {"invalid UTF-8", {5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0xC0, 0x80}, std::nullopt},
      {"surrogate", {5, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xED, 0xA0, 0x80}, std::nullopt},
      {"trailing bytes ignored", {5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'x', 'y', 'z'}, std::string("x")},
  };
  for (const KeyRow& r : keys) {
    auto p = parse_create_node_payload(B(r.payload));
    ASSERT_TRUE(p) << r.name;
    EXPECT_EQ(p->node, 5u) << r.name;
    EXPECT_EQ(p->key, r.key) << r.name;
  }
  // Parentheses matter here: Buf(11, 0) is eleven zero bytes, while Buf{11, 0} would be two bytes.
  // One byte short of the fixed part, there is no id to keep and the whole parse fails.
  EXPECT_FALSE(parse_create_node_payload(B(Buf(11, 0))));

  EXPECT_FALSE(parse_define_payload(B(Buf(7, 0))));
  // Unlike a node's key, a name that is cut short or not UTF-8 fails the whole parse.
  EXPECT_FALSE(parse_define_payload(B(Buf{1, 0, 0, 0, 2, 0, 0, 0, 'a'})));
  EXPECT_FALSE(parse_define_payload(B(Buf{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})));
  EXPECT_FALSE(parse_define_payload(B(Buf{1, 0, 0, 0, 1, 0, 0, 0, 0xFF})));
  // A zero length is a valid empty name here, where create node reads it as no key.
  EXPECT_EQ(parse_define_payload(B(Buf{1, 0, 0, 0, 0, 0, 0, 0}))->name, "");

  // Vector counts whose byte size overflows 32 bits must not pass as short vectors.
  Buf vec = build_set_vector_payload(1, 2, {1.0f});
  // The count sits at offset 12, after the 8-byte node id and the 4-byte key. The payload holds
  // exactly 4 bytes of floats, so a size computed in 32 bits would match and the bad count would
  // pass.
  store_u32_le(vec.data() + 12, 0x40000001u);  // 4 * count wraps to 4 in 32 bits
  EXPECT_FALSE(parse_vector_payload(B(vec)));
  store_u32_le(vec.data() + 12, 0xFFFFFFFFu);
  EXPECT_FALSE(parse_vector_payload(B(vec)));
  store_u32_le(vec.data() + 12, 2);
  EXPECT_FALSE(parse_vector_payload(B(vec)));
  EXPECT_FALSE(parse_vector_payload(B(Buf(15, 0))));
  // Sixteen zero bytes are node 0, key 0 and count 0, which is a complete vector with no values.
  EXPECT_EQ(parse_vector_payload(B(Buf(16, 0)))->values.size(), 0u);

  // Property values: truncated, unknown tag, overflowing lengths, offsets at or past the end.
  const Buf values[] = {
      {1}, {2, 0, 0, 0, 0, 0, 0, 0}, {3}, {4, 1, 0, 0}, {4, 2, 0, 0, 0, 'a'},
      {4, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, {4, 1, 0, 0, 0, 0xFF}, {5, 1, 0, 0, 0, 0, 0, 0},
      {5, 0x01, 0, 0, 0x40, 0, 0, 0, 0}, {5, 0xFF, 0xFF, 0xFF, 0xFF}, {6}, {0xFF},
  };
  // The list includes a vector count of 0x40000001 followed by 4 bytes, which again matches if 4 *
  // count is taken in 32 bits, and the tags 6 and 0xFF, which lie outside the known 0 to 5.
  for (const Buf& v : values) EXPECT_FALSE(parse_prop_payload(B(v), 0)) << int(v[0]);
  const Buf one = {0};
  EXPECT_TRUE(parse_prop_payload(B(one), 0));
  EXPECT_FALSE(parse_prop_payload(B(one), 1));
  // An offset of SIZE_MAX plus one tag byte wraps to 0, so a check on the sum alone would let it
  // through.
  EXPECT_FALSE(parse_prop_payload(B(one), SIZE_MAX));
  EXPECT_EQ(parse_prop_payload(B(Buf{1, 7}), 0)->value, PropValue::boolean(true));  // any non-zero byte

  // Fixed payloads one byte short of their size.
  EXPECT_FALSE(parse_delete_node_payload(B(Buf(7, 0))));
  EXPECT_FALSE(parse_edge_payload(B(Buf(19, 0))));
  EXPECT_FALSE(parse_node_label_payload(B(Buf(11, 0))));
  EXPECT_FALSE(parse_node_prop_key_payload(B(Buf(11, 0))));
  EXPECT_FALSE(parse_del_edge_prop_payload(B(Buf(23, 0))));
  // Twelve bytes hold the node id and key in full, but even a null value needs its tag byte. The
  // edge case below is the same after 8 + 4 + 8 + 4 = 24 bytes.
  EXPECT_FALSE(parse_set_node_prop_payload(B(Buf(12, 0))));  // value missing
  EXPECT_FALSE(parse_set_edge_prop_payload(B(Buf(24, 0))));
  Buf bad_tag = build_set_node_prop_payload(1, 2, PropValue::null());
  // Offset 12 is the value's tag, straight after the node id and key.
  bad_tag[12] = 6;
  EXPECT_FALSE(parse_set_node_prop_payload(B(bad_tag)));
}

// Builds a record for the grouping test. Whatever its type, a record other than Begin, Commit or
// Rollback gets a delete-node payload, so the test can read the node id back with one parser. Such
// payloads do not fit types like AddEdge, so these records suit only code that goes by type and
// txid.
WalRecord rec(WalRecordType t, TxId tx, NodeId node = 0) {
  return WalRecord(t, tx, t == WalRecordType::Begin || t == WalRecordType::Commit || t == WalRecordType::Rollback
                              ? Buf{}
                              : build_delete_node_payload(node));
}

TEST(WalRecordGrouping, CommittedTransactions) {
  using T = WalRecordType;
  struct Row {
    const char* name;
    std::vector<WalRecord> log;
    // Expected result: txid and the node ids of its records, in order.
    std::vector<std::pair<TxId, std::vector<NodeId>>> want;
  };
  // A Begin opens an empty list for its txid, records join the open list, and Commit publishes it.
  // Rollback discards the list, so the Commit after it in that row publishes nothing. In the
  // interleaved row the commits come as 3, 1, 2, and so do the results, with record 21 still
  // joining transaction 2 after the others have committed.
  const Row rows[] = {
      {"recommit replaces the earlier list",
       {rec(T::Begin, 5), rec(T::CreateNode, 5, 1), rec(T::Commit, 5), rec(T::Begin, 5), rec(T::DeleteNode, 5, 2),
        rec(T::Commit, 5)},
       {{5, {2}}}},
      {"second begin drops the open list",
       {rec(T::Begin, 5), rec(T::CreateNode, 5, 1), rec(T::Begin, 5), rec(T::AddEdge, 5, 2), rec(T::Commit, 5)},
       {{5, {2}}}},
      {"no begin", {rec(T::CreateNode, 9, 1), rec(T::Commit, 9)}, {}},
      {"no commit", {rec(T::Begin, 9), rec(T::CreateNode, 9, 1)}, {}},
      {"rollback", {rec(T::Begin, 4), rec(T::CreateNode, 4, 1), rec(T::Rollback, 4), rec(T::Commit, 4)}, {}},
      {"reserved types join their transaction",
       {rec(T::Begin, 2), rec(T::Reserved62, 2, 8), rec(T::Commit, 2)},
       {{2, {8}}}},
      {"interleaved: commit order, not begin order or txid order",
       {rec(T::Begin, 2), rec(T::Begin, 1), rec(T::CreateNode, 2, 20), rec(T::CreateNode, 1, 10),
        rec(T::Begin, 3), rec(T::CreateNode, 3, 30), rec(T::Commit, 3), rec(T::Commit, 1), rec(T::CreateNode, 2, 21),
        rec(T::Commit, 2)},
       {{3, {30}}, {1, {10}}, {2, {20, 21}}}},
      {"a recommitted txid moves to its later commit",
       {rec(T::Begin, 7), rec(T::CreateNode, 7, 1), rec(T::Commit, 7), rec(T::Begin, 8), rec(T::CreateNode, 8, 2),
        rec(T::Commit, 8), rec(T::Begin, 7), rec(T::CreateNode, 7, 3), rec(T::Commit, 7)},
       {{8, {2}}, {7, {3}}}},
  };
  for (const Row& r : rows) {
    const auto got = committed_transactions(r.log);
    // Must stop the test on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(got.size(), r.want.size()) << r.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].txid, r.want[i].first) << r.name;
      std::vector<NodeId> nodes;
      // The parse result is used unchecked. That relies on the groups leaving out Begin and Commit
      // records, whose empty payloads hold no node id.
      for (const WalRecord& w : got[i].records) nodes.push_back(*parse_delete_node_payload(payload_bytes(w)));
      EXPECT_EQ(nodes, r.want[i].second) << r.name;
    }
  }
}

// What a writer following the formats makes always passes, whatever ids, names and values it names
// (an edge or a deletion may name any id, a missing node's included; a node vector may have no
// values); a payload the formats rule out fails, which the log scans take as damage to its whole
// transaction.
TEST(WalRecordPayloads, WellFormedMeansWhatAWriterMakes) {
  using T = WalRecordType;
  // The largest possible id is fine where a record refers to a node, as in a deletion or an edge
  // end. Creating a node is stricter: kNodeIdLimit - 1 passes below, and kNodeIdLimit itself is
  // among the refused payloads.
  const NodeId top = UINT64_MAX;
  const std::vector<float> no_floats;
  const PropValue values[] = {PropValue::null(), PropValue::boolean(false), PropValue::integer(-1),
                              PropValue::floating(0.5), PropValue::string(""), PropValue::string("héllo"),
                              PropValue::vector(no_floats), PropValue::vector({1.0f, 2.0f})};
  std::vector<WalRecord> made = {
      WalRecord(T::Begin, 1), WalRecord(T::Commit, 1), WalRecord(T::Rollback, 1),
      WalRecord(T::CreateNode, 1, build_create_node_payload(kNodeIdLimit - 1, std::nullopt)),
      WalRecord(T::CreateNode, 1, build_create_node_payload(1, std::string(""))),
      WalRecord(T::CreateNode, 1, build_create_node_payload(1, std::string("ключ"))),
      WalRecord(T::DeleteNode, 1, build_delete_node_payload(top)),
      WalRecord(T::AddEdge, 1, build_edge_payload(1, 2, top)),
      WalRecord(T::DeleteEdge, 1, build_edge_payload(top, 2, 1)),
      WalRecord(T::DefineLabel, 1, build_define_payload(1, "")),
      WalRecord(T::DefineEtype, 1, build_define_payload(2, "E")),
      WalRecord(T::DefinePropkey, 1, build_define_payload(3, "p")),
      WalRecord(T::AddNodeLabel, 1, build_node_label_payload(top, 1)),
      WalRecord(T::RemoveNodeLabel, 1, build_node_label_payload(1, 1)),
      WalRecord(T::DelNodeProp, 1, build_node_prop_key_payload(top, 1)),
      WalRecord(T::DelEdgeProp, 1, build_del_edge_prop_payload(1, 1, top, 1)),
      WalRecord(T::SetNodeVector, 1, build_set_vector_payload(top, 1, {1.0f})),
      // Node 1, key 2, no values, laid out by hand.
      WalRecord(T::SetNodeVector, 1, {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}),
      WalRecord(T::DelNodeVector, 1, build_node_prop_key_payload(1, 1)),
      WalRecord(T::Reserved62, 1, {1, 2, 3}),
  };
  // Puts every kind of value into both property records, so each value is checked behind the
  // 12-byte node prefix and the 24-byte edge prefix.
  for (const PropValue& v : values) {
    made.push_back(WalRecord(T::SetNodeProp, 1, build_set_node_prop_payload(top, 1, v)));
    made.push_back(WalRecord(T::SetEdgeProp, 1, build_set_edge_prop_payload(1, 1, top, 1, v)));
    const Buf enc = encode_prop_value(v);
    auto parsed = parse_prop_payload(B(enc), 0);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->value, v);
    // The extent must equal the encoder's output length, so it and the parser agree on where a
    // value ends.
    EXPECT_EQ(prop_value_extent(B(enc), 0), std::optional<size_t>(enc.size()));
  }
  for (const WalRecord& r : made) EXPECT_TRUE(wal_payload_well_formed(r)) << int(r.record_type);

  // Leaves a stated key length of 2 with one byte behind it. parse_create_node_payload accepts
  // such a payload and drops the key, but the well-formed check must refuse it; the same holds for
  // the invalid key byte below.
  Buf long_key = build_create_node_payload(1, std::string("ab"));
  long_key.pop_back();
  Buf bad_key = build_create_node_payload(1, std::string("ab"));
  bad_key[kCreateNodeFixed] = 0xC0;
  Buf bad_name = build_define_payload(1, "ab");
  bad_name[kDefineFixed + 1] = 0xFF;
  const Buf short_vector = build_set_vector_payload(1, 1, {1.0f});
  // Each row breaks one rule: an id at the limit, a bad key or name, or a missing last byte. The
  // two property rows use the key-only builders, so the payload stops where the value should
  // start.
  const std::pair<T, Buf> refused[] = {
      {T::CreateNode, build_create_node_payload(kNodeIdLimit, std::nullopt)},
      {T::CreateNode, long_key},
      {T::CreateNode, bad_key},
      {T::CreateNode, Buf(kCreateNodeFixed - 1)},
      {T::DeleteNode, Buf(kDeleteNodePayload - 1)},
      {T::AddEdge, Buf(kEdgePayload - 1)},
      {T::DefinePropkey, bad_name},
      {T::AddNodeLabel, Buf(kNodeLabelPayload - 1)},
      {T::SetNodeProp, build_node_prop_key_payload(1, 1)},
      {T::SetEdgeProp, build_del_edge_prop_payload(1, 1, 1, 1)},
      {T::DelEdgeProp, Buf(kEdgePropKeyPayload - 1)},
      {T::SetNodeVector, Buf(short_vector.begin(), short_vector.end() - 1)},
      {T::DelNodeVector, Buf(kNodePropKeyPayload - 1)},
  };
  for (const auto& [type, payload] : refused) {
    EXPECT_FALSE(wal_payload_well_formed(WalRecord(type, 1, payload))) << int(type) << " " << payload.size();
  }
  // Every value the decoder refuses, inside either property record.
  const Buf bad_values[] = {{1}, {4, 2, 0, 0, 0, 'a'}, {4, 1, 0, 0, 0, 0xFF}, {5, 1, 0, 0, 0, 0, 0, 0}, {6}};
  for (const Buf& v : bad_values) {
    // The key-only payloads have the same leading layout as the set payloads, so appending a value
    // completes the record and leaves that value as its only fault.
    Buf node = build_node_prop_key_payload(1, 1);
    Buf edge = build_del_edge_prop_payload(1, 1, 1, 1);
    node.insert(node.end(), v.begin(), v.end());
    edge.insert(edge.end(), v.begin(), v.end());
    EXPECT_FALSE(wal_payload_well_formed(WalRecord(T::SetNodeProp, 1, node))) << int(v[0]);
    EXPECT_FALSE(wal_payload_well_formed(WalRecord(T::SetEdgeProp, 1, edge))) << int(v[0]);
  }
}

}  // namespace
}  // namespace tovik
