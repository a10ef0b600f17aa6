// Writes the seed corpus of multi_file_fuzz: manifests of a new and of a used database, and WAL
// segments that are empty, hold every record type, and end in a torn record. Not part of the
// build; regenerate with
//   c++ -std=c++20 -Isrc fuzz/multi_file_corpus.cpp build/t/libtovik_core.a -lzstd -ldeflate -lxxhash \
//       -o /tmp/multi_file_corpus && /tmp/multi_file_corpus fuzz/corpus/multi_file
#include <cstdio>
#include <string>

#include "corpus_records.h"
#include "engine/multi_file/manifest.h"
#include "engine/multi_file/wal_segment.h"

using namespace tovik;

namespace {

bool write_file(const std::string& path, const std::vector<uint8_t>& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> manifest_bytes(const Manifest& m) {
  const auto b = encode_manifest(m);
  return std::vector<uint8_t>(b.begin(), b.end());
}

std::vector<uint8_t> segment_bytes(uint64_t id, const std::vector<WalRecord>& records) {
  WalSegmentHeader h;
  h.segment_id = id;
  h.created_ns = 1700000000000000000ull;
  std::vector<uint8_t> out = encode_wal_segment_header(h);
  const std::vector<uint8_t> body = corpus::encode_all(records);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  bool ok = write_file(dir + "fresh.gdm", manifest_bytes(Manifest::fresh()));

  Manifest used = Manifest::fresh();
  used.active_snapshot_gen = 3;
  used.prev_snapshot_gen = 2;
  used.active_wal_seg = 7;
  std::vector<uint8_t> trailing = manifest_bytes(used);
  trailing.insert(trailing.end(), 12, 0x5A);  // bytes past the manifest are ignored
  ok &= write_file(dir + "used.gdm", trailing);

  ok &= write_file(dir + "empty.gdw", segment_bytes(1, {}));
  ok &= write_file(dir + "records.gdw", segment_bytes(7, corpus::all_records()));
  // A commit cut short by a crash: the last record is only half written.
  std::vector<uint8_t> torn = segment_bytes(2, corpus::transactions()[0]);
  const std::vector<uint8_t> tail = corpus::encode_all(corpus::transactions()[1]);
  torn.insert(torn.end(), tail.begin(), tail.begin() + static_cast<long>(tail.size() / 2));
  ok &= write_file(dir + "torn.gdw", torn);
  return ok ? 0 : 1;
}
