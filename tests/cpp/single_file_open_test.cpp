// Opening and creating single-file databases: the new file's bytes, the open errors, page sizes,
// WAL sizes, the file lock, files a cut creation left, files cut short, and read-only opens that
// write nothing.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "backup/backup.h"
#include "single_file_fixture.h"
#include "storage/snapshot/format.h"
#include "util/binary.h"

namespace tovik {
namespace {

using namespace tovik::testing;

TEST(SingleFileOpenTest, NewDefaultFileHasTheCreationHeader) {
  TempDir dir;
  const std::string path = dir.file();
  { ASSERT_TRUE(open_ok(path)); }
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 1052672u);  // 257 pages of 4096 bytes
  const Bytes b(bytes);
  const uint8_t magic[16] = {'T', 'o', 'v', 'i', 'k', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '1', 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes.data(), magic, 16));
  struct Field {
    size_t offset;
    uint64_t value;
    int width;
  };
  const Field fields[] = {
      {16, 4096, 4}, {20, 1, 4},  {24, 1, 4},  {28, 0, 4},   {32, 0, 8},  {40, 257, 8}, {48, 0, 8},
      {56, 0, 8},    {64, 1, 8},  {72, 256, 8}, {80, 0, 8},  {88, 0, 8},  {96, 0, 8},  {104, 0, 8},
      {112, 0, 8},   {120, 1, 8}, {128, 0, 8}, {136, 0, 8}, {144, 0, 8}, {152, 0, 8},
  };
  for (const Field& f : fields) {
    const uint64_t got = f.width == 4 ? read_u32_le(b, f.offset) : read_u64_le(b, f.offset);
    EXPECT_EQ(got, f.value) << "offset " << f.offset;
  }
  EXPECT_EQ(bytes[160], 0);
  EXPECT_EQ(bytes[161], 0);
  EXPECT_EQ(read_u32_le(b, 176), crc32(Bytes(bytes.data(), 176)));
  EXPECT_EQ(read_u32_le(b, 4092), crc32(Bytes(bytes.data(), 4092)));
  // Every WAL page is zero.
  EXPECT_TRUE(std::all_of(bytes.begin() + 4096, bytes.end(), [](uint8_t c) { return c == 0; }));
}

TEST(SingleFileOpenTest, OpenErrorTexts) {
  TempDir dir;
  const std::string missing = dir.file("missing.tovik");
  SingleFileOpenOptions no_create = options();
  no_create.create_if_missing = false;
  EXPECT_EQ(open_error(missing, no_create), "Invalid database path: Database does not exist at " + missing);

  SingleFileOpenOptions ro = options();
  ro.read_only = true;
  EXPECT_EQ(open_error(missing, ro), "Database is read-only");
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string foreign = dir.file("foreign.tovik");
  write_file(foreign, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(open_error(foreign), "Invalid magic number: expected 0x69766F54, got 0x6C6C6568");
  EXPECT_EQ(read_file(foreign), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));  // not modified

  const std::string bad_crc = dir.file("crc.tovik");
  { ASSERT_TRUE(open_ok(bad_crc)); }
  auto bytes = read_file(bad_crc);
  const uint32_t computed = crc32(Bytes(bytes.data(), 176));
  bytes[176] ^= 0xFF;
  write_file(bad_crc, bytes);
  char expect[96];
  std::snprintf(expect, sizeof expect, "CRC mismatch: stored 0x%08X, computed 0x%08X", computed ^ 0xFF, computed);
  EXPECT_EQ(open_error(bad_crc), expect);
  EXPECT_EQ(read_file(bad_crc), bytes);

  // Only a missing file counts as missing: any other failure of the query is the open's error.
  const std::string too_long = dir.path() + "/" + std::string(300, 'x') + ".tovik";
  EXPECT_EQ(open_error(too_long), "IO error: File name too long (os error 36)");

  for (uint64_t size : {2048ull, 131072ull, 12288ull}) {
    SingleFileOpenOptions o = options();
    o.page_size = size;
    const std::string p = dir.file("ps" + std::to_string(size) + ".tovik");
    EXPECT_EQ(open_error(p, o),
              "Internal error: Invalid page size: " + std::to_string(size) + ". Must be power of 2 between 4KB and 64KB");
    EXPECT_FALSE(std::filesystem::exists(p));
  }
  for (uint64_t size : {4096ull, 65536ull}) {
    SingleFileOpenOptions o = options();
    o.page_size = size;
    EXPECT_TRUE(open_ok(dir.file("ok" + std::to_string(size) + ".tovik"), o));
  }
}

TEST(SingleFileOpenTest, WalSizesThatCouldNeverTakeAWriteAreRefused) {
  TempDir dir;
  for (uint64_t wal : {0ull, 100ull, 4095ull, 1ull << 30}) {
    SingleFileOpenOptions o = options();
    o.wal_size = wal;
    const std::string p = dir.file("w" + std::to_string(wal) + ".tovik");
    EXPECT_TRUE(open_error(p, o).starts_with("Internal error: WAL size ")) << wal << ": " << open_error(p, o);
    EXPECT_FALSE(std::filesystem::exists(p));
  }
  // The largest area that stays clear of the lock-byte page still works.
  SingleFileOpenOptions o = options();
  o.wal_size = (262144 - 2) * 4096ull;
  o.sync_mode = SyncMode::Off;
  auto db = open_ok(dir.file("big.tovik"), o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(db->current_tx().create_node("k").ok());
  ASSERT_TRUE(db->commit(db->current_tx()).ok());
}

TEST(SingleFileOpenTest, AnExistingFileKeepsItsOwnPageSize) {
  TempDir dir;
  const std::string path = dir.file();
  SingleFileOpenOptions big = options();
  big.page_size = 8192;
  {
    auto db = open_ok(path, big);
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(db->current_tx().create_node("a").ok());
    ASSERT_TRUE(db->commit(db->current_tx()).ok());
  }
  for (int round = 0; round < 2; ++round) {
    auto db = open_ok(path, options());  // option says 4096
    ASSERT_TRUE(db);
    EXPECT_EQ(db->header().page_size, 8192u);
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(db->current_tx().create_node("b" + std::to_string(round)).ok());
    ASSERT_TRUE(db->commit(db->current_tx()).ok());
    EXPECT_EQ(db->count_nodes(), 2u + round);
  }
  auto db = open_ok(path, options());
  EXPECT_EQ(db->count_nodes(), 3u);
  EXPECT_TRUE(db->get_node_by_key("b1").has_value());
}

TEST(SingleFileOpenTest, FileLockRefusesASecondWriter) {
  TempDir dir;
  const std::string path = dir.file();
  auto first = open_ok(path);
  ASSERT_TRUE(first);
  const std::string text = open_error(path);
  EXPECT_TRUE(text.starts_with("Failed to acquire lock: the database is already open")) << text;
  SingleFileOpenOptions ro = options();
  ro.read_only = true;
  EXPECT_TRUE(open_error(path, ro).starts_with("Failed to acquire lock: "));
  SingleFileOpenOptions unlocked = options();
  unlocked.lock_file = false;
  EXPECT_TRUE(open_ok(path, unlocked));
  first.reset();
  // Readers share the file; a writer then waits for them to go.
  auto r1 = open_ok(path, ro);
  auto r2 = open_ok(path, ro);
  EXPECT_TRUE(r1 && r2);
  EXPECT_TRUE(open_error(path).starts_with("Failed to acquire lock: "));
  r1.reset();
  r2.reset();
  EXPECT_TRUE(open_ok(path));
}

TEST(SingleFileOpenTest, ReopeningAFreshFileRunsNoRecovery) {
  TempDir dir;
  const std::string path = dir.file();
  { ASSERT_TRUE(open_ok(path)); }
  const auto before = read_file(path);
  {
    auto db = open_ok(path);
    EXPECT_EQ(db->count_nodes(), 0u);
    EXPECT_EQ(db->header().next_tx_id, 1u);
  }
  EXPECT_EQ(read_file(path).size(), before.size());
}

// A ring left by a background checkpoint that never finished: records in both regions and the
// in-progress byte set. The primary region holds `primary_txs` transactions (node "first", then
// nodes "p2", "p3", ...), the secondary one transaction (node "second").
void make_interrupted_checkpoint(const std::string& path, int primary_txs = 1) {
  { ASSERT_TRUE(open_ok(path)); }
  auto fd = open_file(path, O_RDWR);
  ASSERT_TRUE(fd.ok());
  DbHeader h = read_header(path);
  auto pager = Pager::create(std::move(fd).value(), h.page_size, file_size_of(path), path);
  ASSERT_TRUE(pager.ok());
  auto wal = WalBuffer::create(h);
  ASSERT_TRUE(wal.ok());
  auto put = [&](WalRecord r) { ASSERT_TRUE(wal->append(r, *pager).ok()); };
  put(WalRecord(WalRecordType::Begin, 1));
  put(WalRecord(WalRecordType::CreateNode, 1, build_create_node_payload(1, std::string("first"))));
  put(WalRecord(WalRecordType::Commit, 1));
  const TxId last = static_cast<TxId>(primary_txs) + 1;
  for (TxId t = 2; t < last; ++t) {
    put(WalRecord(WalRecordType::Begin, t));
    put(WalRecord(WalRecordType::CreateNode, t, build_create_node_payload(t + 1, "p" + std::to_string(t))));
    put(WalRecord(WalRecordType::Commit, t));
  }
  wal->switch_to_secondary();
  put(WalRecord(WalRecordType::Begin, last));
  put(WalRecord(WalRecordType::CreateNode, last, build_create_node_payload(2, std::string("second"))));
  put(WalRecord(WalRecordType::Commit, last));
  ASSERT_TRUE(wal->flush(*pager).ok());
  wal->store_positions(h);
  h.checkpoint_in_progress = 1;
  h.max_node_id = last + 1;
  h.next_tx_id = last + 1;
  auto page = h.serialize();
  ASSERT_TRUE(pager->write_page(0, Bytes(page)).ok());
}

TEST(SingleFileOpenTest, InterruptedBackgroundCheckpointIsRepairedOnlyByAReadWriteOpen) {
  TempDir dir;
  const std::string path = dir.file();
  make_interrupted_checkpoint(path);
  const auto before = read_file(path);
  const DbHeader old = read_header(path);
  {
    SingleFileOpenOptions ro = options();
    ro.read_only = true;
    auto db = open_ok(path, ro);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->get_node_by_key("first"), 1u);
    EXPECT_EQ(db->get_node_by_key("second"), 2u);
    EXPECT_EQ(err_text(db->begin(TxMode::ReadWrite)), "Database is read-only");
    EXPECT_TRUE(db->close().ok());
  }
  EXPECT_EQ(read_file(path), before);  // a read-only open writes nothing

  {
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->list_nodes(), (std::vector<NodeId>{1, 2}));
  }
  const DbHeader h = read_header(path);
  EXPECT_EQ(h.active_wal_region, 0);
  EXPECT_EQ(h.checkpoint_in_progress, 0);
  EXPECT_GE(h.change_counter, old.change_counter + 1);
  // The secondary region's old bytes are gone: no later ring generation can read them back.
  const auto after = read_file(path);
  const uint64_t area = h.page_size * h.wal_start_page;
  const uint64_t sec_start = h.wal_page_count * h.page_size * 3 / 4;
  for (uint64_t i = sec_start; i < old.wal_secondary_head; ++i) ASSERT_EQ(after[area + i], 0) << i;
  auto db = open_ok(path);
  EXPECT_EQ(db->list_nodes(), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(db->get_node_key(2), "second");
}

TEST(SingleFileOpenTest, RepairSyncsTheMergedRecordsBeforeItsHeader) {
  // The merge moves the secondary region's committed records into the primary region. A header
  // naming their new place must never reach the disk before they do: with the first sync of the
  // repair failing, the file still holds the old header, which names both intact regions.
  TempDir dir;
  const std::string path = dir.file();
  make_interrupted_checkpoint(path);
  const DbHeader old = read_header(path);
  FaultInjection::fail_sync_countdown = 1;
  const std::string text = open_error(path);
  FaultInjection::reset();
  EXPECT_TRUE(text.starts_with("IO error: ")) << text;
  const DbHeader h = read_header(path);
  EXPECT_EQ(h.checkpoint_in_progress, 1);
  EXPECT_EQ(h.change_counter, old.change_counter);
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->list_nodes(), (std::vector<NodeId>{1, 2}));
}

// Damage in the primary region of an interrupted background checkpoint: the merge keeps only the
// records before it, so the commits stranded behind it are saved first (read-write), or reported
// (read-only, which writes nothing).
TEST(SingleFileOpenTest, TheRepairOfAnInterruptedCheckpointKeepsStrandedCommits) {
  TempDir dir;
  const std::string path = dir.file();
  make_interrupted_checkpoint(path, 3);
  const DbHeader old = read_header(path);
  const uint64_t area = old.wal_start_page * old.page_size;
  auto file = read_file(path);
  file[area + 30] ^= 1;  // inside the first transaction's create record
  write_file(path, file);
  const std::string side = path + ".damaged-wal-" + std::to_string(area + 24);
  SingleFileOpenOptions ro = options();
  ro.read_only = true;
  ::testing::internal::CaptureStderr();
  {
    auto db = open_ok(path, ro);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->list_nodes(), (std::vector<NodeId>{2}));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("3 committed transaction(s) behind the damage cannot be replayed; nothing was saved"),
            std::string::npos) << err;
  EXPECT_EQ(read_file(path), file);

  ::testing::internal::CaptureStderr();
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->list_nodes(), (std::vector<NodeId>{2}));
  }
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the log from there on was saved to " + side + "\n"), std::string::npos) << err;
  const auto saved = read_file(side);
  EXPECT_EQ(saved, std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(area + 24),
                                        file.begin() + static_cast<std::ptrdiff_t>(area + old.wal_primary_head)));
  EXPECT_EQ(read_header(path).checkpoint_in_progress, 0);
}

// A creation that fails leaves no file behind.
TEST(SingleFileOpenTest, ACreationThatFailsLeavesNoFile) {
  struct Case {
    const char* name;
    std::atomic<int64_t>* countdown;
    int64_t at;
  };
  for (const Case c : {Case{"header write", &FaultInjection::fail_write_countdown, 1},
                       Case{"WAL area allocation", &FaultInjection::fail_truncate_countdown, 1},
                       Case{"sync", &FaultInjection::fail_sync_countdown, 1},
                       Case{"checksum write", &FaultInjection::fail_write_countdown, 2},
                       Case{"sync of the checksum", &FaultInjection::fail_sync_countdown, 2}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file();
    FaultInjection::reset();
    c.countdown->store(c.at);
    const std::string text = open_error(path);
    FaultInjection::reset();
    EXPECT_EQ(text, "IO error: Input/output error (os error 5)");
    EXPECT_FALSE(std::filesystem::exists(path));
    auto db = open_ok(path);  // the next attempt creates the database
    ASSERT_TRUE(db);
    EXPECT_EQ(db->count_nodes(), 0u);
  }
}

// A creation cut before its header reached the disk leaves a file of zero bytes: empty, or made
// longer but never written. Such a file never held a commit and opens as a missing file would.
TEST(SingleFileOpenTest, AFileOfNothingButZeroBytesOpensAsANewDatabase) {
  struct Case {
    const char* name;
    uint64_t zeros;
    uint64_t page_size;
  };
  const Case cases[] = {
      {"empty", 0, 4096},
      {"shorter than a page", 100, 4096},
      {"one page", 4096, 4096},
      {"a whole new file's length", 257 * 4096, 4096},
      {"longer than a new file", 3 << 20, 4096},
      {"not whole pages, larger pages asked", 70000, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file();
    write_file(path, std::vector<uint8_t>(c.zeros, 0));
    SingleFileOpenOptions o = options();
    o.page_size = c.page_size;
    {
      auto db = open_ok(path, o);
      ASSERT_TRUE(db);
      EXPECT_EQ(db->count_nodes(), 0u);
      ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
      ASSERT_TRUE(db->current_tx().create_node("first").ok());
      ASSERT_TRUE(db->commit(db->current_tx()).ok());
    }
    // The file is what a creation makes: a new header, and the WAL area after it.
    const DbHeader h = read_header(path);
    EXPECT_EQ(h.page_size, c.page_size);
    EXPECT_EQ(file_size_of(path), (h.wal_page_count + 1) * c.page_size);
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->list_nodes(), (std::vector<NodeId>{1}));
    EXPECT_EQ(db->get_node_key(1), "first");
  }
}

// Only a file of zero bytes counts as missing; an open that may not create a missing file does
// not create in it either. Every refusal leaves the file as it was.
TEST(SingleFileOpenTest, AnythingButAFileOfZeroBytesKeepsTheHeaderError) {
  TempDir dir;
  const std::string zeros_path = dir.file("zeros.tovik");
  const std::vector<uint8_t> zeros(8192, 0);
  write_file(zeros_path, zeros);
  SingleFileOpenOptions ro = options();
  ro.read_only = true;
  EXPECT_EQ(open_error(zeros_path, ro), "Database is read-only");
  SingleFileOpenOptions no_create = options();
  no_create.create_if_missing = false;
  EXPECT_EQ(open_error(zeros_path, no_create), "Invalid database path: Database does not exist at " + zeros_path);
  EXPECT_EQ(read_file(zeros_path), zeros);

  // A database whose header page was zeroed holds commits after it: one byte besides zeros is
  // enough to keep the error, wherever it lies.
  const std::string db_path = dir.file("damaged.tovik");
  {
    auto db = open_ok(db_path);
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(db->current_tx().create_node("kept").ok());
    ASSERT_TRUE(db->commit(db->current_tx()).ok());
  }
  std::vector<uint8_t> damaged = read_file(db_path);
  std::fill(damaged.begin(), damaged.begin() + 4096, uint8_t{0});
  std::vector<uint8_t> one_byte(3 << 20, 0);
  one_byte.back() = 1;
  for (const auto& [name, bytes] : {std::pair{"zeroed header page", damaged}, std::pair{"one byte at the end", one_byte}}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(std::string(name) + ".tovik");
    write_file(path, bytes);
    for (const SingleFileOpenOptions& o : {options(), ro}) {
      EXPECT_EQ(open_error(path, o), "Invalid magic number: expected 0x69766F54, got 0x00000000");
    }
    EXPECT_EQ(read_file(path), bytes);
  }
}

// Two opens that both find a file of zero bytes must not both write a header: the creation runs
// under the file's exclusive lock, also for an open that keeps no lock, and another holder of the
// lock makes both kinds of open fail without touching the file.
TEST(SingleFileOpenTest, ACreationInAFileOfZeroBytesTakesTheFileLock) {
  TempDir dir;
  const std::string path = dir.file();
  write_file(path, {});
  auto holder = open_file(path, O_RDONLY);
  ASSERT_TRUE(holder.ok());
  auto held = try_lock_file(holder->get(), true);
  ASSERT_TRUE(held.ok() && *held);
  SingleFileOpenOptions unlocked = options();
  unlocked.lock_file = false;
  for (const SingleFileOpenOptions& o : {options(), unlocked}) {
    const std::string text = open_error(path, o);
    EXPECT_TRUE(text.starts_with("Failed to acquire lock: the database is already open")) << text;
    EXPECT_EQ(file_size_of(path), 0u);
  }
  unlock_file(holder->get());
  auto creator = open_ok(path, unlocked);
  ASSERT_TRUE(creator);
  // The lock taken for the creation went with it.
  auto locking = open_ok(path);
  EXPECT_TRUE(locking);
}

// A creation in a file of zero bytes that fails leaves the file empty, so that the next open
// creates the database afresh, whatever of the header had been written.
TEST(SingleFileOpenTest, AFailedCreationInAFileOfZeroBytesLeavesItEmpty) {
  struct Case {
    const char* name;
    std::atomic<int64_t>* countdown;
    int64_t at;
  };
  for (const Case c : {Case{"header write", &FaultInjection::fail_write_countdown, 1},
                       Case{"checksum write", &FaultInjection::fail_write_countdown, 2},
                       Case{"first sync", &FaultInjection::fail_sync_countdown, 1},
                       Case{"second sync", &FaultInjection::fail_sync_countdown, 2}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file();
    write_file(path, std::vector<uint8_t>(4096, 0));
    FaultInjection::reset();
    c.countdown->store(c.at);
    const std::string text = open_error(path);
    FaultInjection::reset();
    EXPECT_EQ(text, "IO error: Input/output error (os error 5)");
    EXPECT_EQ(file_size_of(path), 0u);
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->count_nodes(), 0u);
  }
}

TEST(SingleFileOpenTest, ReadOnlyOpenNeverWrites) {
  TempDir dir;
  const std::string path = dir.file();
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(db->current_tx().create_node("x").ok());
    ASSERT_TRUE(db->commit(db->current_tx()).ok());
  }
  const auto before = read_file(path);
  SingleFileOpenOptions ro = options();
  ro.read_only = true;
  {
    auto db = open_ok(path, ro);
    EXPECT_TRUE(db->begin(TxMode::ReadOnly).ok());
    EXPECT_TRUE(db->commit(db->current_tx()).ok());
    const LabelId l = *db->get_or_create_label("in-memory");
    EXPECT_EQ(db->get_label_id("in-memory"), l);
    EXPECT_TRUE(db->close().ok());
  }
  EXPECT_EQ(read_file(path), before);
}

// ---- A file cut short ----
//
// A file shorter than its header says (a copy or a transfer cut short) lost the end of its log or
// of its snapshot. The open warns, reads what is left, reports the file invalid, refuses every
// write and checkpoint, and never writes to the file; a backup copies it as it is. Only the bytes
// the header names count: the rest of the log's area may lie past the end of a sound file.

// A database file as it stood whole, and what a cut of it must read: each commit's key with the
// file offset where that commit's records end, and the keys the snapshot holds with the file
// offsets where the snapshot starts and where its own bytes end (its last page's zero padding
// follows).
struct WholeFile {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<std::string, uint64_t>> logged;
  std::vector<std::string> folded;
  uint64_t snapshot_start = 0;
  uint64_t snapshot_end = 0;
};

void commit_key(SingleFileDb& db, const std::string& key, WholeFile& f) {
  ASSERT_TRUE(db.begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(db.current_tx().create_node(key).ok());
  ASSERT_TRUE(db.commit(db.current_tx()).ok());
  const DbHeader h = db.header();
  f.logged.emplace_back(key, h.wal_start_page * h.page_size + h.wal_head);
}

// Where the snapshot the header of `f.bytes` names starts, and where it ends: its checksum's end,
// by its section table.
void find_snapshot(WholeFile& f) {
  const DbHeader h = DbHeader::parse(Bytes(f.bytes.data(), kMinHeaderSize)).value();
  f.snapshot_start = h.snapshot_start_page * h.page_size;
  const uint8_t* snap = f.bytes.data() + f.snapshot_start;
  const uint32_t count = snapshot_section_count(load_u32_le(snap + kHeaderVersion));
  std::vector<SectionEntry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    entries.push_back(decode_section_entry(snap + SNAPSHOT_HEADER_SIZE + kSnapshotSectionEntrySize * i));
  }
  f.snapshot_end = f.snapshot_start + snapshot_checksum_position(entries.data(), count) + kSnapshotCrcSize;
}

// Six commits in the log.
void logged_commits(const std::string& path, WholeFile& f) {
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    for (int i = 1; i <= 6; ++i) commit_key(*db, "c" + std::to_string(i), f);
  }
  f.bytes = read_file(path);
}

// Three commits folded into the snapshot by a checkpoint, two more in the log.
void folded_and_logged(const std::string& path, WholeFile& f) {
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    for (const char* key : {"s1", "s2", "s3"}) commit_key(*db, key, f);
    ASSERT_TRUE(db->checkpoint().ok());
    f.folded = {"s1", "s2", "s3"};
    f.logged.clear();
    for (const char* key : {"l1", "l2"}) commit_key(*db, key, f);
  }
  f.bytes = read_file(path);
  find_snapshot(f);
}

// A background checkpoint that never finished: three commits in the primary region, one in the
// secondary region.
void interrupted_checkpoint(const std::string& path, WholeFile& f) {
  make_interrupted_checkpoint(path, 3);
  const DbHeader h = read_header(path);
  const uint64_t area = h.wal_start_page * h.page_size;
  for (const char* key : {"first", "p2", "p3"}) f.logged.emplace_back(key, area + h.wal_primary_head);
  f.logged.emplace_back("second", area + h.wal_secondary_head);
  f.bytes = read_file(path);
}

// What the header of the whole file names: its last commit's records and its snapshot's pages.
uint64_t named_length(const WholeFile& f) {
  const DbHeader h = DbHeader::parse(Bytes(f.bytes.data(), kMinHeaderSize)).value();
  uint64_t end = (h.snapshot_start_page + h.snapshot_page_count) * h.page_size * (h.snapshot_page_count != 0);
  for (const auto& [key, commit_end] : f.logged) end = std::max(end, commit_end);
  return end;
}

// The keys a file cut to `cut` bytes reads: the commits it holds whole, and the snapshot's keys
// when it holds the snapshot's bytes.
std::set<std::string> keys_kept(const WholeFile& f, uint64_t cut) {
  std::set<std::string> keys;
  for (const auto& [key, end] : f.logged) {
    if (end <= cut) keys.insert(key);
  }
  if (!f.folded.empty() && f.snapshot_end <= cut) keys.insert(f.folded.begin(), f.folded.end());
  return keys;
}

// The first `cut` bytes of the whole file.
std::vector<uint8_t> cut_to(const WholeFile& f, uint64_t cut) {
  return std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
}

std::set<std::string> keys_read(const SingleFileDb& db) {
  std::set<std::string> keys;
  for (NodeId id : db.list_nodes()) keys.insert(db.get_node_key(id).value_or("-"));
  return keys;
}

// A file of the cut tests: how its whole form is made (into `path`), and where it is cut.
struct CutCase {
  const char* name;
  std::function<void(const std::string& path, WholeFile&)> build;
  std::function<uint64_t(const WholeFile&)> at;
};

int64_t mtime_ns(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

TEST(SingleFileOpenTest, AFileShorterThanItsHeaderSaysIsDamageNeverLessData) {
  auto end_of = [](size_t commit) { return [commit](const WholeFile& f) { return f.logged[commit].second; }; };
  const std::vector<CutCase> cuts = {
      {"commits in the log, cut to the header page", logged_commits, [](const WholeFile&) { return uint64_t{4096}; }},
      {"cut between two commits' ends in the log", logged_commits,
       [](const WholeFile& f) { return (f.logged[2].second + f.logged[3].second) / 2; }},
      {"the log a byte short", logged_commits, [](const WholeFile& f) { return f.logged.back().second - 1; }},
      {"cut inside the snapshot", folded_and_logged,
       [](const WholeFile& f) { return (f.snapshot_start + f.snapshot_end) / 2; }},
      {"the snapshot's last page a byte short", folded_and_logged,
       [](const WholeFile& f) { return named_length(f) - 1; }},
      {"an interrupted checkpoint without its second region", interrupted_checkpoint, end_of(2)},
  };
  for (const CutCase& c : cuts) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file();
    WholeFile whole;
    c.build(dir.file("whole.tovik"), whole);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t cut = c.at(whole);
    const uint64_t needed = named_length(whole);
    ASSERT_LT(cut, needed);
    ASSERT_LE(needed, whole.bytes.size());
    const std::vector<uint8_t> bytes = cut_to(whole, cut);
    write_file(path, bytes);
    const int64_t mtime = mtime_ns(path);
    const std::string missing = std::to_string(needed - cut) + (needed - cut == 1 ? " byte missing" : " bytes missing");
    const std::string warning = "Warning: Database file cut short: " + path + " holds " + std::to_string(cut) +
                                " bytes, its header names " + std::to_string(needed) + " (" + missing + ")\n";
    const std::string refused = "Invalid snapshot: the database file is cut short, so writes and checkpoints are "
                                "refused (" + path + ": " + missing + ")";
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(read_only ? "read-only" : "read-write");
      SingleFileOpenOptions o = options();
      o.read_only = read_only;
      ::testing::internal::CaptureStderr();
      auto db = open_ok(path, o);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(db);
      EXPECT_TRUE(err.starts_with(warning)) << err;
      EXPECT_EQ(keys_read(*db), keys_kept(whole, cut));
      const CheckResult r = db->check();
      EXPECT_FALSE(r.valid);
      EXPECT_EQ(r.errors, std::vector<std::string>{refused});
      if (!read_only) {
        EXPECT_EQ(err_text(db->begin(TxMode::ReadWrite)), refused);
        EXPECT_EQ(err_text(db->checkpoint()), refused);
        EXPECT_EQ(err_text(db->background_checkpoint()), refused);
        EXPECT_EQ(err_text(db->optimize(std::nullopt)), refused);
        EXPECT_EQ(err_text(db->vacuum(true, std::nullopt)), refused);
        // A backup copies the file as it is, with no checkpoint first.
        auto backup = create_backup(*db, dir.file("backup.tovik"), BackupConfig{});
        EXPECT_TRUE(backup.ok()) << err_text(backup);
        if (backup.ok()) {
          EXPECT_EQ(read_file(backup->path), bytes);
        }
      }
      EXPECT_TRUE(db->begin(TxMode::ReadOnly).ok());
      EXPECT_TRUE(db->commit(db->current_tx()).ok());
      *db->get_or_create_label("made at the close");  // a close that may write would log it
      EXPECT_TRUE(db->close().ok());
      db.reset();
      EXPECT_EQ(read_file(path), bytes);
      EXPECT_EQ(mtime_ns(path), mtime);
    }
  }
}

// Wherever the cut falls in the bytes the header names, the open reads exactly the commits left
// whole and the snapshot only when all of its bytes are there, never a part of either.
TEST(SingleFileOpenTest, EveryCutOfTheNamedBytesReadsWhatIsLeftWhole) {
  using Build = void (*)(const std::string&, WholeFile&);
  for (const Build build : {Build{logged_commits}, Build{folded_and_logged}}) {
    TempDir dir;
    const std::string path = dir.file();
    WholeFile whole;
    build(dir.file("whole.tovik"), whole);
    ASSERT_FALSE(HasFatalFailure());
    // The log starts right after the header page; every record is 8-byte aligned.
    std::vector<uint64_t> cuts;
    for (uint64_t at = 4096; at < whole.logged.back().second; at += 8) cuts.push_back(at);
    if (!whole.folded.empty()) {
      for (uint64_t at = whole.snapshot_start; at < named_length(whole); at += 16) cuts.push_back(at);
    }
    for (const uint64_t cut : cuts) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      write_file(path, cut_to(whole, cut));
      SingleFileOpenOptions ro = options();
      ro.read_only = true;
      ::testing::internal::CaptureStderr();
      auto db = open_ok(path, ro);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(db);
      EXPECT_TRUE(err.starts_with("Warning: Database file cut short: ")) << err;
      EXPECT_EQ(keys_read(*db), keys_kept(whole, cut));
      EXPECT_FALSE(db->check().valid);
      if (HasFailure()) return;
    }
  }
}

// A file is cut short only where it lacks bytes its header names. One whose creation was cut
// before the log's area was allocated names none; one that ends with its log's last record holds
// every byte of it. Both open as they are, and take writes.
TEST(SingleFileOpenTest, AFileHoldingEveryByteItsHeaderNamesOpensAsItIs) {
  const std::vector<CutCase> files = {
      {"a creation cut before the log's area was allocated",
       [](const std::string& path, WholeFile& f) {
         { ASSERT_TRUE(open_ok(path)); }
         f.bytes = read_file(path);
       },
       [](const WholeFile&) { return uint64_t{4096}; }},
      {"a log area that ends with its last record", logged_commits,
       [](const WholeFile& f) { return f.logged.back().second; }},
  };
  for (const CutCase& s : files) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    const std::string path = dir.file();
    WholeFile whole;
    s.build(dir.file("whole.tovik"), whole);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t cut = s.at(whole);
    ASSERT_LT(cut, whole.bytes.size());
    write_file(path, cut_to(whole, cut));
    std::set<std::string> keys = keys_kept(whole, cut);
    {
      SingleFileOpenOptions ro = options();
      ro.read_only = true;
      auto db = open_ok(path, ro);
      ASSERT_TRUE(db);
      EXPECT_EQ(keys_read(*db), keys);
    }
    EXPECT_EQ(read_file(path).size(), cut);  // a read-only open writes nothing
    {
      ::testing::internal::CaptureStderr();
      auto db = open_ok(path);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      ASSERT_TRUE(db);
      EXPECT_EQ(keys_read(*db), keys);
      EXPECT_TRUE(db->check().valid);
      // The first read-write open gives the file the WAL area its creation would have, durably,
      // so no later write-back lengthens it behind a header that already names its records.
      const DbHeader h = db->header();
      EXPECT_GE(read_file(path).size(), (h.wal_start_page + h.wal_page_count) * h.page_size);
      WholeFile more;
      commit_key(*db, "after", more);
      keys.insert("after");
    }
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(keys_read(*db), keys);
    EXPECT_TRUE(db->check().valid);
  }
}

}  // namespace
}  // namespace tovik
