// Exact output of the snapshot writer and of a checkpoint's graph collection, pinned by hashes of
// generated graphs. The writer and the collection are tuned for speed; any change to them must
// leave every byte as it was (other than the creation time and the checksum that covers it).
// The hashes were taken from the straightforward first versions of both.
#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "core/single_file/checkpoint.h"
#include "core/snapshot/format.h"
#include "snapshot_test_util.h"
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

TEST(SnapshotIdentityTest, CheckpointOfSnapshotAndDelta) {
  TempDir dir;
  SingleFileOpenOptions o = options();
  o.wal_size = 16u << 20;
  auto db = open_ok(dir.file(), o);
  populate(*db, 3000);
  ok(db->checkpoint());
  mutate(*db);
  // More of every change, spread over the graph, so that most snapshot nodes carry an overlay.
  ok(db->begin(false));
  const PropKeyId score = *db->get_propkey_id("score");
  const PropKeyId weight = *db->get_propkey_id("weight");
  const ETypeId knows = *db->get_etype_id("KNOWS");
  const ETypeId likes = *db->get_etype_id("LIKES");
  const LabelId admin = *db->get_label_id("Admin");
  for (NodeId id = 10; id < 3000; id += 7) {
    ok(db->set_node_prop(id, score, PropValue::string("changed " + std::to_string(id))));
    if (id % 2 == 0) ok(db->add_node_label(id, admin));
    if (id % 3 == 0) ok(db->delete_node_prop(id, weight));
    if (id % 5 == 0) ok(db->delete_edge(id, knows, id + 1));
    if (id % 11 == 0) ok(db->delete_node(id + 2));
    ok(db->add_edge(id, likes, id / 2 + 1));
    ok(db->set_edge_prop(id, likes, id / 2 + 1, weight, PropValue::integer(id)));
  }
  for (int i = 0; i < 200; ++i) {
    auto id = db->create_node(i % 4 == 0 ? std::nullopt : std::optional<std::string_view>("new" + std::to_string(i)));
    ok(id);
    ok(db->set_node_prop(*id, score, PropValue::integer(i)));
    ok(db->add_edge(*id, knows, 1 + static_cast<NodeId>(i) * 13));
  }
  ok(db->commit());

  const DbHeader h = db->header();
  auto bytes = build_snapshot_to_memory(to_build_input(db->collect_checkpoint_data(), std::nullopt, h.snapshot_gen + 1));
  ok(bytes);
  EXPECT_EQ(bytes->size(), 713092u);
  EXPECT_EQ(content_hash(*bytes), 17500177333975279575ull);
  ok(db->close());
}

}  // namespace
}  // namespace tovik
