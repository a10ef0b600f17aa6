// Exact output of the snapshot writer, pinned by hashes of generated graphs. The writer is tuned
// for speed; any change to it must leave every byte as it was (other than the creation time and
// the checksum that covers it). The hashes were taken from its straightforward first version. The
// bytes of a fold (the collection feeding the writer) are pinned in engine_fold_test.cpp.
#include <gtest/gtest.h>

#include "snapshot_test_util.h"
#include "storage/snapshot/format.h"
#include "util/binary.h"

namespace tovik {
namespace {

using namespace tovik::testing;

// XXH64 of the snapshot with created_ns zeroed and the trailing checksum left out; the checksum
// itself is verified against the bytes as written.
uint64_t content_hash(std::vector<uint8_t> bytes) {
  EXPECT_GE(bytes.size(), SNAPSHOT_HEADER_SIZE + kSnapshotCrcSize);
  const size_t body = bytes.size() - kSnapshotCrcSize;
  EXPECT_EQ(load_u32_le(bytes.data() + body), crc32(Bytes(bytes.data(), body)));
  store_u64_le(bytes.data() + kHeaderCreatedNs, 0);
  return xxh64(Bytes(bytes.data(), body));
}

TEST(SnapshotIdentityTest, WriterOutputOfGeneratedGraphs) {
  struct Case {
    uint32_t nodes, edges, seed;
    uint64_t size, hash;
  };
  const Case cases[] = {
      {4000, 12000, 7, 893060, 17627956249726126422ull},
      {1500, 30000, 11, 1153540, 17316707500004451281ull},
      {300, 0, 3, 40772, 509026246943896314ull},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = build_ok(generated_input(c.nodes, c.edges, c.seed));
    EXPECT_EQ(bytes.size(), c.size) << c.seed;
    EXPECT_EQ(content_hash(bytes), c.hash) << c.seed;
  }
}

}  // namespace
}  // namespace tovik
