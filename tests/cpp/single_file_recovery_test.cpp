// Crash recovery from the WAL ring: the bounded scan, grouping into committed transactions and
// the replay of each record type, on rings written record by record.
#include <fcntl.h>

#include "engine/single_file/recovery.h"
#include "single_file_fixture.h"
#include "storage/wal/damage.h"

namespace tovik {
namespace {

using namespace tovik::testing;

using Records = std::vector<WalRecord>;

WalRecord rec(WalRecordType t, TxId tx, std::vector<uint8_t> payload = {}) { return WalRecord(t, tx, std::move(payload)); }

Records committed(TxId tx, Records body) {
  Records out{rec(WalRecordType::Begin, tx)};
  for (auto& r : body) out.push_back(std::move(r));
  out.push_back(rec(WalRecordType::Commit, tx));
  return out;
}

Records concat(std::initializer_list<Records> parts) {
  Records out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes `records` into the ring of a fresh database file and makes the header cover them.
void write_ring(const std::string& path, const Records& records) {
  { ASSERT_TRUE(open_ok(path)); }
  DbHeader h = read_header(path);
  auto fd = open_file(path, O_RDWR);
  ASSERT_TRUE(fd.ok());
  auto pager = Pager::create(std::move(fd).value(), h.page_size, file_size_of(path), path);
  ASSERT_TRUE(pager.ok());
  auto wal = WalBuffer::create(h);
  ASSERT_TRUE(wal.ok());
  for (const WalRecord& r : records) ASSERT_TRUE(wal->append(r, *pager).ok());
  ASSERT_TRUE(wal->flush(*pager).ok());
  wal->store_positions(h);
  h.next_tx_id = 100;
  auto page = h.serialize();
  ASSERT_TRUE(pager->write_page(0, Bytes(page)).ok());
}

// Scans the ring of `path` as `h` describes it (the header need not be one a file may hold: the
// page layer refuses a wrapped ring on open, the scan must still cope with one).
DbResult<Records> scan(const std::string& path, std::optional<DbHeader> given = std::nullopt) {
  DbHeader h = given ? *given : read_header(path);
  auto fd = open_file(path, O_RDONLY);
  EXPECT_TRUE(fd.ok());
  auto pager = Pager::create(std::move(fd).value(), h.page_size, file_size_of(path), path);
  EXPECT_TRUE(pager.ok());
  return read_wal_records(*pager, h);
}

void put_u32_at(std::vector<uint8_t>& f, uint64_t at, uint32_t v) { store_u32_le(f.data() + at, v); }

TEST(SingleFileRecoveryTest, ScanFollowsTheRingAndStopsWhereItMust) {
  TempDir dir;
  const std::string path = dir.file();
  const Records body = committed(1, {rec(WalRecordType::DeleteNode, 1, build_delete_node_payload(5))});
  write_ring(path, body);
  const DbHeader h = read_header(path);
  const uint64_t area = h.wal_start_page * h.page_size;
  {
    auto r = scan(path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, body);
  }
  // tail == head (not 0): nothing is read.
  {
    DbHeader t = h;
    t.wal_tail = t.wal_head;
    write_header(path, t);
    EXPECT_TRUE(scan(path)->empty());
  }
  // A ring that wraps: records from the tail to the area's end, a wrap marker, then records from 0.
  {
    auto file = read_file(path);
    const uint64_t wal_size = h.wal_page_count * h.page_size;
    const auto first = body[0].encode();  // BEGIN
    const uint64_t tail = wal_size - 64;
    std::copy(first.begin(), first.end(), file.begin() + static_cast<std::ptrdiff_t>(area + tail));
    put_u32_at(file, area + tail + first.size(), 0);
    put_u32_at(file, area + tail + first.size() + 4, 0xFFFFFFFF);
    uint64_t pos = 0;
    for (size_t i = 1; i < body.size(); ++i) {
      auto e = body[i].encode();
      std::copy(e.begin(), e.end(), file.begin() + static_cast<std::ptrdiff_t>(area + pos));
      pos += e.size();
    }
    write_file(path, file);
    DbHeader t = h;
    t.wal_tail = tail;
    t.wal_head = pos;
    auto r = scan(path, t);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, body);
    // Wrap markers at the tail and at 0: one wrap is taken, the second ends the scan.
    put_u32_at(file, area + tail, 0);
    put_u32_at(file, area + tail + 4, 0xFFFFFFFF);
    put_u32_at(file, area + 0, 0);
    put_u32_at(file, area + 4, 0xFFFFFFFF);
    write_file(path, file);
    r = scan(path, t);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
}

TEST(SingleFileRecoveryTest, AHeadThatMissesEveryRecordBoundaryCannotLoopOrOverread) {
  TempDir dir;
  const std::string path = dir.file();
  Records many;
  for (TxId t = 1; t <= 50; ++t) {
    auto c = committed(t, {rec(WalRecordType::CreateNode, t, build_create_node_payload(t, std::nullopt))});
    many.insert(many.end(), c.begin(), c.end());
  }
  write_ring(path, many);
  DbHeader h = read_header(path);
  for (uint64_t head : {h.wal_head - 4, h.wal_head + 8, uint64_t{12}, uint64_t{3}}) {
    DbHeader t = h;
    t.wal_head = head;
    write_header(path, t);
    auto r = scan(path);
    ASSERT_TRUE(r.ok());
    uint64_t bytes = 0;
    for (const auto& x : *r) bytes += x.encoded_size();
    EXPECT_LE(bytes, head) << head;  // never a record past the head
  }
}

// Records that reach the area's very end continue the stream at 0 as a wrap does, and are then
// bounded like one: a ring full to the last byte is read once, not round and round.
TEST(SingleFileRecoveryTest, ARingFullToItsEndIsReadOnce) {
  TempDir dir;
  const std::string path = dir.file();
  { ASSERT_TRUE(open_ok(path)); }
  DbHeader h = read_header(path);
  h.wal_page_count = 1;
  const uint64_t area_offset = h.wal_start_page * h.page_size;
  const uint64_t area = h.page_size;
  const WalRecord r = rec(WalRecordType::DeleteNode, 1, build_delete_node_payload(5));
  const auto e = r.encode();
  ASSERT_EQ(area % e.size(), 0u);
  auto file = read_file(path);
  for (uint64_t at = 0; at < area; at += e.size()) {
    std::copy(e.begin(), e.end(), file.begin() + static_cast<std::ptrdiff_t>(area_offset + at));
  }
  write_file(path, file);
  const size_t fitting = static_cast<size_t>(area / e.size());
  struct Case {
    uint64_t tail, head;
    size_t records;
  };
  // Head at the end: from the tail to the end. Tail past the head: from the tail round to the head.
  for (const Case c : {Case{0, area, fitting}, Case{e.size(), area, fitting - 1},
                       Case{2 * e.size(), e.size(), fitting - 1}, Case{e.size(), e.size() / 2, fitting - 1}}) {
    DbHeader t = h;
    t.wal_tail = c.tail;
    t.wal_head = c.head;
    auto got = scan(path, t);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), c.records) << c.tail << ".." << c.head;
  }
}

struct ReplayCase {
  const char* name;
  Records ring;
  std::function<void(SingleFileDb&)> check;
};

TEST(SingleFileRecoveryTest, ReplayOfEachRecordType) {
  const PropValue bad_value = PropValue::integer(1);
  std::vector<uint8_t> bad_tag = build_set_node_prop_payload(1, 2, bad_value);
  bad_tag[12] = 9;  // no such value tag
  const ReplayCase cases[] = {
      {"committed order decides",
       concat({committed(1, {rec(WalRecordType::SetNodeProp, 1, build_set_node_prop_payload(7, 1, PropValue::integer(1)))}),
               committed(2, {rec(WalRecordType::SetNodeProp, 2, build_set_node_prop_payload(7, 1, PropValue::integer(2)))})}),
       [](SingleFileDb& db) { EXPECT_EQ(db.get_node_prop(7, 1), PropValue::integer(2)); }},
      {"uncommitted and rolled back leave no trace",
       concat({committed(1, {rec(WalRecordType::CreateNode, 1, build_create_node_payload(1, std::string("a")))}),
               Records{rec(WalRecordType::Begin, 2), rec(WalRecordType::CreateNode, 2, build_create_node_payload(2, std::string("b"))),
                       rec(WalRecordType::Rollback, 2)},
               Records{rec(WalRecordType::Begin, 3), rec(WalRecordType::CreateNode, 3, build_create_node_payload(3, std::string("c")))}}),
       [](SingleFileDb& db) {
         EXPECT_EQ(db.list_nodes(), (std::vector<NodeId>{1}));
         ASSERT_TRUE(db.begin(TxMode::ReadWrite).ok());
         EXPECT_EQ(*db.current_tx().create_node(std::nullopt), 2u);  // ids of lost creates are not raised past
       }},
      {"counters rise past replayed ids",
       committed(1, {rec(WalRecordType::CreateNode, 1, build_create_node_payload(100, std::nullopt)),
                     rec(WalRecordType::DefineLabel, 1, build_define_payload(7, "seven")),
                     rec(WalRecordType::DefineLabel, 1, build_define_payload(2, "two")),
                     rec(WalRecordType::DefineEtype, 1, build_define_payload(4, "E")),
                     rec(WalRecordType::DefinePropkey, 1, build_define_payload(3, "P"))}),
       [](SingleFileDb& db) {
         EXPECT_EQ(db.get_label_name(7), "seven");
         EXPECT_EQ(db.get_label_id("two"), 2u);
         EXPECT_EQ(*db.get_or_create_label("next"), 8u);
         EXPECT_EQ(*db.get_or_create_etype("next"), 5u);
         EXPECT_EQ(*db.get_or_create_propkey("next"), 4u);
         EXPECT_EQ(db.read().delta().new_labels().size(), 2u);
         ASSERT_TRUE(db.begin(TxMode::ReadWrite).ok());
         EXPECT_EQ(*db.current_tx().create_node(std::nullopt), 101u);
       }},
      {"a malformed record keeps its whole transaction out",
       concat({committed(1, {rec(WalRecordType::SetNodeProp, 1, build_set_node_prop_payload(1, 4, PropValue::integer(4)))}),
               committed(2, {rec(WalRecordType::SetNodeProp, 2, bad_tag),
                             rec(WalRecordType::DeleteEdge, 2, {1, 2, 3}),
                             rec(WalRecordType::SetNodeProp, 2, build_set_node_prop_payload(1, 3, PropValue::string("ok")))})}),
       [](SingleFileDb& db) {
         EXPECT_EQ(db.get_node_prop(1, 4), PropValue::integer(4));
         EXPECT_EQ(db.get_node_prop(1, 2), std::nullopt);
         EXPECT_EQ(db.get_node_prop(1, 3), std::nullopt);
         EXPECT_EQ(db.count_edges(), 0u);
       }},
      {"a vector set and later deleted leaves nothing",
       concat({committed(1, {rec(WalRecordType::SetNodeVector, 1, build_set_vector_payload(4, 2, {1, 0}))}),
               committed(2, {rec(WalRecordType::SetNodeVector, 2, build_set_vector_payload(5, 2, {0, 3})),
                             rec(WalRecordType::DelNodeVector, 2, build_node_prop_key_payload(4, 2))})}),
       [](SingleFileDb& db) {
         EXPECT_FALSE(db.has_node_vector(4, 2));
         EXPECT_EQ(db.get_node_vector(5, 2), (std::vector<float>{0, 1}));
       }},
      {"every other type",
       committed(1, {rec(WalRecordType::CreateNode, 1, build_create_node_payload(1, std::string("k"))),
                     rec(WalRecordType::CreateNode, 1, build_create_node_payload(2, std::nullopt)),
                     rec(WalRecordType::AddEdge, 1, build_edge_payload(1, 3, 2)),
                     rec(WalRecordType::AddEdge, 1, build_edge_payload(2, 3, 1)),
                     rec(WalRecordType::DeleteEdge, 1, build_edge_payload(2, 3, 1)),
                     rec(WalRecordType::AddNodeLabel, 1, build_node_label_payload(1, 4)),
                     rec(WalRecordType::AddNodeLabel, 1, build_node_label_payload(1, 5)),
                     rec(WalRecordType::RemoveNodeLabel, 1, build_node_label_payload(1, 4)),
                     rec(WalRecordType::SetNodeProp, 1, build_set_node_prop_payload(2, 1, PropValue::floating(1.5))),
                     rec(WalRecordType::SetNodeProp, 1, build_set_node_prop_payload(2, 2, PropValue::null())),
                     rec(WalRecordType::DelNodeProp, 1, build_node_prop_key_payload(2, 2)),
                     rec(WalRecordType::SetEdgeProp, 1, build_set_edge_prop_payload(1, 3, 2, 6, PropValue::boolean(true))),
                     rec(WalRecordType::SetEdgeProp, 1, build_set_edge_prop_payload(1, 3, 2, 7, PropValue::integer(1))),
                     rec(WalRecordType::DelEdgeProp, 1, build_del_edge_prop_payload(1, 3, 2, 7)),
                     rec(WalRecordType::Reserved62, 1, {1, 2, 3}),
                     rec(WalRecordType::DeleteNode, 1, build_delete_node_payload(9))}),
       [](SingleFileDb& db) {
         EXPECT_EQ(db.get_node_by_key("k"), 1u);
         EXPECT_EQ(db.list_edges(), (std::vector<EdgeTriple>{{1, 3, 2}}));
         EXPECT_EQ(db.get_node_labels(1), (std::vector<LabelId>{5}));
         EXPECT_EQ(db.get_node_props(2), (PropMap{{1, PropValue::floating(1.5)}}));
         EXPECT_EQ(db.get_edge_props(1, 3, 2), (PropMap{{6, PropValue::boolean(true)}}));
         EXPECT_EQ(db.stats().delta_nodes_deleted, 1u);
       }},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file();
    write_ring(path, c.ring);
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    c.check(*db);
  }
}

TEST(SingleFileRecoveryTest, ADamagedRecordEndsTheStreamThere) {
  TempDir dir;
  const std::string path = dir.file();
  const Records first = committed(1, {rec(WalRecordType::CreateNode, 1, build_create_node_payload(1, std::string("a")))});
  const Records second = committed(2, {rec(WalRecordType::CreateNode, 2, build_create_node_payload(2, std::string("b")))});
  write_ring(path, concat({first, second}));
  uint64_t first_len = 0;
  for (const auto& r : first) first_len += r.encoded_size();
  auto file = read_file(path);
  const DbHeader h = read_header(path);
  file[h.wal_start_page * h.page_size + first_len + 30] ^= 1;  // inside the second BEGIN... or its create
  write_file(path, file);
  auto db = open_ok(path);
  EXPECT_EQ(db->list_nodes(), (std::vector<NodeId>{1}));
}

TEST(SingleFileRecoveryTest, FlippedAndTruncatedRingsNeverCrashTheOpen) {
  TempDir dir;
  const std::string path = dir.file();
  write_ring(path, concat({committed(1, {rec(WalRecordType::CreateNode, 1, build_create_node_payload(1, std::string("a"))),
                                         rec(WalRecordType::SetNodeProp, 1, build_set_node_prop_payload(1, 1, PropValue::string("v"))),
                                         rec(WalRecordType::SetNodeVector, 1, build_set_vector_payload(1, 2, {1, 2}))}),
                           committed(2, {rec(WalRecordType::AddEdge, 2, build_edge_payload(1, 1, 1)),
                                         rec(WalRecordType::DefineLabel, 2, build_define_payload(1, "L"))})}));
  const auto original = read_file(path);
  const DbHeader h = read_header(path);
  const uint64_t area = h.wal_start_page * h.page_size;
  for (uint64_t i = 0; i < h.wal_head; i += 5) {
    auto file = original;
    file[area + i] ^= static_cast<uint8_t>(1u << (i % 7));
    write_file(path, file);
    auto r = SingleFileDb::open(path, options(SyncMode::Off));
    ASSERT_TRUE(r.ok()) << i;
    (void)(*r)->list_edges();
  }
  // Heads cut anywhere, including mid-record.
  for (uint64_t head = 0; head <= h.wal_head + 16; head += 4) {
    write_file(path, original);
    DbHeader t = h;
    t.wal_head = head;
    write_header(path, t);
    auto r = SingleFileDb::open(path, options(SyncMode::Off));
    ASSERT_TRUE(r.ok()) << head;
  }
}

// ---- A stream that stops short of the head ----

// Commits one keyed node per transaction ("n1", "n2", ...) through the engine and closes the file;
// returns the ring's head after each commit.
std::vector<uint64_t> commit_keyed_nodes(const std::string& path, int count, SyncMode mode = SyncMode::Full) {
  std::vector<uint64_t> heads;
  auto db = open_ok(path, options(mode));
  EXPECT_TRUE(db);
  if (!db) return heads;
  for (int i = 1; i <= count; ++i) {
    EXPECT_TRUE(db->begin(TxMode::ReadWrite).ok());
    EXPECT_TRUE(db->current_tx().create_node("n" + std::to_string(i)).ok());
    EXPECT_TRUE(db->commit(db->current_tx()).ok());
    heads.push_back(db->wal_used_bytes());
  }
  EXPECT_TRUE(db->close().ok());
  return heads;
}

// Flips one byte of the ring at WAL position `pos`.
void flip_ring_byte(const std::string& path, uint64_t pos) {
  auto file = read_file(path);
  const DbHeader h = read_header(path);
  file[h.wal_start_page * h.page_size + pos] ^= 0x40;
  write_file(path, file);
}

std::vector<std::string> side_files(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.find(".damaged-wal-") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A torn last commit: recovery stops inside it, before the header's head. A commit made after that
// recovery must not land behind the bytes every later open stops at.
TEST(SingleFileRecoveryTest, CommitsAfterARecoveryThatStoppedShortSurviveTheNextOpen) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal, SyncMode::Off}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TempDir dir;
    const std::string path = dir.file();
    const std::vector<uint64_t> heads = commit_keyed_nodes(path, 2);
    flip_ring_byte(path, heads[0] + 30);  // inside the second transaction's create record
    const auto damaged = read_file(path);

    // Read-only opens write nothing, however often.
    for (int i = 0; i < 2; ++i) {
      SingleFileOpenOptions ro = options(mode);
      ro.read_only = true;
      auto db = open_ok(path, ro);
      ASSERT_TRUE(db);
      EXPECT_EQ(db->list_nodes(), (std::vector<NodeId>{1}));
    }
    EXPECT_EQ(read_file(path), damaged);

    {
      auto db = open_ok(path, options(mode));
      ASSERT_TRUE(db);
      EXPECT_EQ(db->list_nodes(), (std::vector<NodeId>{1}));
      // The head is back where the stream stopped (after the torn transaction's BEGIN), on disk
      // before anything is appended.
      EXPECT_EQ(read_header(path).wal_head, heads[0] + 24);
      ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
      ASSERT_TRUE(db->current_tx().create_node("after").ok());
      ASSERT_TRUE(db->commit(db->current_tx()).ok());
      ASSERT_TRUE(db->close().ok());
    }
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto db = open_ok(path, options(mode));
      ASSERT_TRUE(db);
      EXPECT_EQ(db->get_node_by_key("n1"), 1u);
      EXPECT_NE(db->get_node_by_key("after"), std::nullopt);
      EXPECT_EQ(db->get_node_by_key("n2"), std::nullopt);
    }
    // One torn transaction is not damage: nothing is saved beside the file.
    EXPECT_TRUE(side_files(dir).empty());
  }
}

// A flipped bit in an early record strands every later commit behind it. Before the head moves
// back over them, the bytes from the stop to the old head are kept beside the file, and a warning
// says where and how many committed transactions they hold; a read-only open only warns.
TEST(SingleFileRecoveryTest, CommitsStrandedBehindDamageAreSavedBeforeTheRepair) {
  TempDir dir;
  const std::string path = dir.file();
  const std::vector<uint64_t> heads = commit_keyed_nodes(path, 4);
  flip_ring_byte(path, 30);  // inside the first transaction's create record
  const auto damaged = read_file(path);
  const DbHeader h = read_header(path);
  const uint64_t stop = h.wal_start_page * h.page_size + 24;  // the first BEGIN still decodes
  const std::string side = path + ".damaged-wal-" + std::to_string(stop);
  const std::string lead = "Warning: WAL damaged at offset " + std::to_string(stop) +
                           ": 4 committed transaction(s) behind the damage cannot be replayed; ";

  SingleFileOpenOptions ro = options();
  ro.read_only = true;
  ::testing::internal::CaptureStderr();
  { ASSERT_TRUE(open_ok(path, ro)); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            lead + "nothing was saved (opened read-only; a read-write open saves them to " + side + ")\n");
  EXPECT_EQ(read_file(path), damaged);
  EXPECT_TRUE(side_files(dir).empty());

  ::testing::internal::CaptureStderr();
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->list_nodes().empty());
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(db->current_tx().create_node("after").ok());
    ASSERT_TRUE(db->commit(db->current_tx()).ok());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), lead + "the log from there on was saved to " + side + "\n");
  ASSERT_EQ(side_files(dir), (std::vector<std::string>{"db.tovik.damaged-wal-" + std::to_string(stop)}));
  const std::vector<uint8_t> saved = read_file(side);
  EXPECT_EQ(saved, std::vector<uint8_t>(damaged.begin() + static_cast<std::ptrdiff_t>(stop),
                                        damaged.begin() + static_cast<std::ptrdiff_t>(stop + heads[3] - 24)));
  EXPECT_EQ(count_stranded_commits(Bytes(saved)), 4u);

  // Repaired: no warning any more, and the commit made after the recovery is there.
  ::testing::internal::CaptureStderr();
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    EXPECT_NE(db->get_node_by_key("after"), std::nullopt);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A side file that cannot be written fails the open and leaves the log untouched, so the stranded
// commits are still there for a later attempt.
TEST(SingleFileRecoveryTest, ARepairWaitsForItsSideFile) {
  TempDir dir;
  const std::string path = dir.file();
  commit_keyed_nodes(path, 3);
  flip_ring_byte(path, 30);
  const auto damaged = read_file(path);
  ::testing::internal::CaptureStderr();
  FaultInjection::reset();
  FaultInjection::fail_sync_countdown = 1;  // the side file's sync is the open's first
  const std::string err = open_error(path);
  FaultInjection::reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(err, "IO error: Input/output error (os error 5)");
  EXPECT_EQ(read_file(path), damaged);
  EXPECT_TRUE(side_files(dir).empty());
  auto db = open_ok(path);  // and the next attempt saves them and repairs
  ASSERT_TRUE(db);
  EXPECT_EQ(side_files(dir).size(), 1u);
}

}  // namespace
}  // namespace tovik
