// libFuzzer target: the readers of a multi-file database's own files. The input is taken as its
// manifest (decoded from memory and read from a manifest.gdm file) and as a WAL segment (scanned
// from memory and read from a file), each on the bytes as they are and with the checksums
// re-sealed, so that damage reaches the field checks and the payload parsers. Nothing may crash
// or read out of bounds; whatever decodes must agree with what the writers produce.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/multi_file/manifest.h"
#include "engine/multi_file/wal_segment.h"
#include "util/platform.h"
#include "wal_exercise.h"

using namespace tovik;
using fuzz::require;

namespace {

// A scratch directory for the whole run, removed at exit, holding a manifest and a segment file
// that each input overwrites through descriptors kept open.
struct Scratch {
  std::string dir;
  std::string segment_path;
  int manifest_fd = -1;
  int segment_fd = -1;
};

const Scratch& scratch() {
  // Never destroyed: the exit handler that removes the directory runs after static destructors.
  static const Scratch& s = *[] {
    auto* made = new Scratch;
    Scratch& out = *made;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovik_multi_fuzz_XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    out.dir = tmpl;
    out.segment_path = join_path(out.dir, "wal_0000000000000001.gdw");
    auto m = open_file(join_path(out.dir, kManifestFileName), O_RDWR | O_CREAT);
    auto w = open_file(out.segment_path, O_RDWR | O_CREAT);
    if (!m.ok() || !w.ok()) std::abort();
    out.manifest_fd = m->release();
    out.segment_fd = w->release();
    std::atexit([] { (void)remove_tree(scratch().dir); });
    return made;
  }();
  return s;
}

// Written first and cut to length after: a file truncated to nothing is flushed to the disk when
// a descriptor of it closes (the filesystem's guard for files rewritten in place), which would
// make every input wait for the device.
void put_file(int fd, Bytes bytes) {
  if (!bytes.empty() && !pwrite_full(fd, bytes.data(), bytes.size(), 0)) std::abort();
  if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) std::abort();
}

void manifest(Bytes bytes) {
  auto m = decode_manifest(bytes);
  if (m.ok()) {
    // Every field is stored: what decodes encodes back into the same 84 bytes.
    const auto again = encode_manifest(*m);
    require(std::memcmp(again.data(), bytes.data(), kManifestSize) == 0);
  }
  put_file(scratch().manifest_fd, bytes);
  auto read = read_manifest(scratch().dir);
  require(read.ok() == m.ok());
  if (read.ok()) require(*read == *m);
}

void segment(Bytes bytes) {
  auto scan = scan_wal_segment(bytes);
  put_file(scratch().segment_fd, bytes);
  auto read = read_wal_segment(scratch().segment_path);
  require(read.ok() == scan.ok());
  if (!scan.ok()) return;
  require(read->records == scan->records && read->valid_end == scan->valid_end);

  uint64_t end = kWalSegmentHeaderSize;
  TxId max_txid = 0;
  for (const WalRecord& r : scan->records) {
    end += r.encoded_size();
    if (r.txid > max_txid) max_txid = r.txid;
  }
  require(end == scan->valid_end && end <= bytes.size());
  require(max_txid == scan->max_txid);
  const auto header = encode_wal_segment_header(scan->header);
  require(decode_wal_segment_header(Bytes(header)).ok());
  fuzz::exercise_records(std::move(scan->records));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  manifest(Bytes(bytes));
  segment(Bytes(bytes));

  std::vector<uint8_t> sealed = bytes;
  if (sealed.size() >= kManifestSize) {
    store_u32_le(sealed.data() + kManifestCrcOffset, crc32(Bytes(sealed.data(), kManifestCrcOffset)));
    if (sealed != bytes) manifest(Bytes(sealed));
    sealed = bytes;
  }
  if (sealed.size() > kWalSegmentHeaderSize) {
    fuzz::reseal_records(sealed, kWalSegmentHeaderSize, sealed.size());
    if (sealed != bytes) segment(Bytes(sealed));
  }
  return 0;
}
