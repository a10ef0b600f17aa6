// Writes the seed corpus of wal_fuzz: a bare run of WAL records, and small single-file databases
// whose rings hold records in the primary region, in both regions of an interrupted checkpoint,
// across a wrap marker and under a larger page size. Not part of the build; regenerate with
//   c++ -std=c++20 -Isrc fuzz/wal_corpus.cpp build/t/libtovik_core.a -lzstd -ldeflate -lxxhash \
//       -o /tmp/wal_corpus && /tmp/wal_corpus fuzz/corpus/wal
#include <cstdio>
#include <functional>
#include <string>

#include "corpus_records.h"
#include "engine/single_file/header.h"
#include "engine/single_file/pager.h"
#include "engine/single_file/wal_ring.h"

using namespace tovik;

namespace {

constexpr uint64_t kWalSize = 16384;

bool write_file(const std::string& path, const std::vector<uint8_t>& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

bool append_all(WalBuffer& ring, Pager& pager, const std::vector<WalRecord>& records) {
  for (const WalRecord& r : records) {
    if (!ring.append(r, pager)) return false;
  }
  return true;
}

// A new database file as the engine lays it out, its ring filled by `fill`, which may also adjust
// the header (the ring's positions are stored into it first).
bool make_db(const std::string& path, uint64_t page_size,
             const std::function<bool(WalBuffer&, Pager&, DbHeader&)>& fill) {
  auto pager = Pager::open(path, page_size, true);
  auto header = DbHeader::create(page_size, kWalSize);
  if (!pager || !header) return false;
  DbHeader& h = *header;
  if (!pager->write_page(0, Bytes(h.serialize())) || !pager->allocate_pages(static_cast<uint32_t>(h.wal_page_count))) {
    return false;
  }
  auto ring = WalBuffer::create(h);
  if (!ring) return false;
  ring->store_positions(h);
  if (!fill(*ring, *pager, h) || !ring->flush(*pager)) return false;
  h.change_counter += 1;
  return pager->write_page(0, Bytes(h.serialize())) && pager->sync();
}

std::vector<WalRecord> join(std::initializer_list<size_t> which) {
  const auto txs = corpus::transactions();
  std::vector<WalRecord> out;
  for (size_t i : which) out.insert(out.end(), txs[i].begin(), txs[i].end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  bool ok = write_file(dir + "records.wal", corpus::encode_all(corpus::all_records()));

  ok &= make_db(dir + "empty.tovik", 4096, [](WalBuffer&, Pager&, DbHeader&) { return true; });

  ok &= make_db(dir + "ring.tovik", 4096, [](WalBuffer& ring, Pager& pager, DbHeader& h) {
    if (!append_all(ring, pager, corpus::all_records())) return false;
    ring.store_positions(h);
    return true;
  });

  ok &= make_db(dir + "ring_8k.tovik", 8192, [](WalBuffer& ring, Pager& pager, DbHeader& h) {
    if (!append_all(ring, pager, join({0, 1}))) return false;
    ring.store_positions(h);
    return true;
  });

  // A background checkpoint stopped half way: records in both regions, the secondary one active.
  ok &= make_db(dir + "ring_checkpoint.tovik", 4096, [](WalBuffer& ring, Pager& pager, DbHeader& h) {
    if (!append_all(ring, pager, join({0, 1}))) return false;
    ring.switch_to_secondary();
    if (!append_all(ring, pager, join({2, 3, 4}))) return false;
    ring.store_positions(h);
    h.checkpoint_in_progress = 1;
    return true;
  });

  // The live run starts at the tail, reaches a wrap marker and continues at position 0.
  ok &= make_db(dir + "ring_wrapped.tovik", 4096, [](WalBuffer& ring, Pager& pager, DbHeader& h) {
    const uint64_t tail = 4096;
    const std::vector<uint8_t> first = corpus::encode_all(join({0, 1}));
    const std::vector<uint8_t> second = corpus::encode_all(join({4}));
    std::vector<uint8_t> marker(8, 0);
    store_u32_le(marker.data() + 4, kWrapMarkerTag);
    const uint64_t base = ring.wal_offset();
    if (!ring.write_bytes(base + tail, Bytes(first), pager) ||
        !ring.write_bytes(base + tail + first.size(), Bytes(marker), pager) ||
        !ring.write_bytes(base, Bytes(second), pager)) {
      return false;
    }
    h.wal_tail = tail;
    h.wal_head = second.size();
    h.wal_primary_head = tail + first.size() + marker.size();
    return true;
  });
  // Records up to the area's last byte, the header's head at its end: a full ring (a few small
  // transactions, then one record filling the rest, so the seed stays quick to run).
  ok &= make_db(dir + "ring_full.tovik", 4096, [](WalBuffer& ring, Pager& pager, DbHeader& h) {
    std::vector<uint8_t> bytes;
    for (TxId tx = 1; tx <= 8; ++tx) {
      const std::vector<uint8_t> b = corpus::encode_all({WalRecord(WalRecordType::Begin, tx),
                                                         WalRecord(WalRecordType::DeleteNode, tx, build_delete_node_payload(tx)),
                                                         WalRecord(WalRecordType::Commit, tx)});
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    const std::vector<uint8_t> fill =
        WalRecord(WalRecordType::Reserved62, 0, std::vector<uint8_t>(kWalSize - bytes.size() - 24, 0)).encode();
    bytes.insert(bytes.end(), fill.begin(), fill.end());
    if (bytes.size() != kWalSize || !ring.write_bytes(ring.wal_offset(), Bytes(bytes), pager)) return false;
    h.wal_head = kWalSize;
    h.wal_primary_head = bytes.size() - fill.size();
    return true;
  });
  return ok ? 0 : 1;
}
