// Damage behind a log's stop point: where and why a segment's log ends, what counts as stranded
// commits (as opposed to a torn tail), and the side file that keeps them, on hand-built record runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/multi_file/wal_segment.h"
#include "storage/wal/damage.h"
#include "storage/wal/record.h"
#include "temp_dir.h"
#include "util/platform.h"

namespace tovik {
namespace {

using tovik::testing::TempDir;
using LogBytes = std::vector<uint8_t>;

void put(LogBytes& run, WalRecordType type, TxId tx, std::vector<uint8_t> payload = {}) {
  const auto bytes = WalRecord(type, tx, std::move(payload)).encode();
  run.insert(run.end(), bytes.begin(), bytes.end());
}

// One whole transaction: BEGIN, a node, COMMIT.
void put_tx(LogBytes& run, TxId tx) {
  put(run, WalRecordType::Begin, tx);
  put(run, WalRecordType::CreateNode, tx, build_create_node_payload(tx, std::string("n")));
  put(run, WalRecordType::Commit, tx);
}

// What a torn write can leave of the last transaction behind the stop: its later records, its
// COMMIT among them, but not its BEGIN (the stop lies at or after it).
void put_torn_tx(LogBytes& run, TxId tx) {
  put(run, WalRecordType::CreateNode, tx, build_create_node_payload(tx, std::string("n")));
  put(run, WalRecordType::Commit, tx);
}

// A damaged record's place: 16 bytes whose length field decodes to nothing.
LogBytes damaged_head() {
  LogBytes run(16, 0xAB);
  return run;
}

LogBytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return LogBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WalDamageTest, WholeTransactionsOrCommitsOfSeveralCountAsStranded) {
  // A string value that holds a whole COMMIT record image of another txid, 8-byte aligned in the
  // run (record header 20 + node, key, tag and length 17 + 3 bytes of text = 40).
  LogBytes embedded;
  {
    LogBytes image;
    put(image, WalRecordType::Commit, 77);
    LogBytes embedded_value = {'x', 'y', 'z'};
    embedded_value.insert(embedded_value.end(), image.begin(), image.end());
    put(embedded, WalRecordType::Begin, 5);
    put(embedded, WalRecordType::SetNodeProp, 5,
        build_set_node_prop_payload(1, 1, PropValue::string(std::string(embedded_value.begin(), embedded_value.end()))));
    put(embedded, WalRecordType::Commit, 5);
  }
  struct Case {
    const char* name;
    LogBytes tail;
    uint64_t want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, 0});
  cases.push_back({"zeros", LogBytes(4096, 0), 0});
  {
    LogBytes r = damaged_head();
    put_torn_tx(r, 7);  // a torn tail: the last transaction's COMMIT may be all that is left of it
    r.resize(r.size() + 512, 0);
    cases.push_back({"one transaction", r, 0});
  }
  {
    LogBytes r = damaged_head();
    put(r, WalRecordType::Commit, 7);
    put_torn_tx(r, 7);  // the same txid twice is still one transaction
    cases.push_back({"one txid twice", r, 0});
  }
  {
    // A flipped bit in one COMMIT record: the next transaction, acknowledged after that record
    // was synced, lies whole behind it.
    LogBytes r = damaged_head();
    put_tx(r, 7);
    r.resize(r.size() + 512, 0);
    cases.push_back({"one whole transaction", r, 1});
  }
  {
    LogBytes r = damaged_head();
    put(r, WalRecordType::Commit, 7);
    put_tx(r, 7);  // whole, behind a torn transaction's COMMIT of the same txid
    cases.push_back({"a BEGIN between two COMMITs of its txid", r, 1});
  }
  {
    LogBytes r = damaged_head();
    put(r, WalRecordType::Commit, 7);
    put(r, WalRecordType::Begin, 7);  // a BEGIN behind its only COMMIT opens nothing it ends
    cases.push_back({"a BEGIN behind its COMMIT", r, 0});
  }
  {
    LogBytes r = damaged_head();
    put_tx(r, 7);
    put(r, WalRecordType::Begin, 8);
    put(r, WalRecordType::Rollback, 8);  // no COMMIT: not counted
    put_tx(r, 9);
    put_tx(r, 10);
    cases.push_back({"three transactions", r, 3});
  }
  {
    LogBytes r = damaged_head();
    r.insert(r.end(), embedded.begin(), embedded.end());
    put_tx(r, 6);
    cases.push_back({"a record image inside a value is not a record", r, 2});
  }
  {
    LogBytes r = damaged_head();
    put_torn_tx(r, 7);
    put_tx(r, 8);
    r.resize(r.size() - 3);  // the last COMMIT cut short
    cases.push_back({"a cut COMMIT does not count", r, 0});
  }
  {
    // Lengths crafted so that every aligned position passes every check but the CRC (the payload
    // length 16 bytes on is the length there, 24 less): the search must not check them all.
    LogBytes r(1 << 20, 0);
    for (size_t q = 0; q + 24 <= r.size(); q += 8) {
      const int64_t len = static_cast<int64_t>(r.size()) - 64 - static_cast<int64_t>(q / 16) * 24;
      store_u32_le(r.data() + q, len < 24 ? 0 : static_cast<uint32_t>(len));
    }
    put_tx(r, 7);  // and still finds the commits behind them
    put_tx(r, 8);
    cases.push_back({"crafted lengths", r, 2});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(count_stranded_commits(Bytes(c.tail.data(), c.tail.size())), c.want) << c.name;
  }
}

// Where a directory's log segment stops being readable, and why: a torn last write, zeros past
// the last record, or damage in place.
TEST(WalDamageTest, ASegmentScanSaysWhereAndWhyItsLogEnds) {
  LogBytes log = encode_wal_segment_header(WalSegmentHeader{});
  put_tx(log, 1);
  const size_t second = log.size();
  put_tx(log, 2);
  const size_t last = log.size() - kWalRecordOverhead;  // tx 2's COMMIT
  auto with = [&](auto edit) {
    LogBytes b = log;
    edit(b);
    return b;
  };
  struct Case {
    const char* name;
    LogBytes image;
    size_t valid_end;
    std::optional<WalDecodeError> why;
  };
  const Case cases[] = {
      {"read to the end", log, log.size(), std::nullopt},
      {"a last write cut short", LogBytes(log.begin(), log.end() - 5), last, WalDecodeError::Torn},
      {"three bytes of a length", with([](LogBytes& b) { b.resize(b.size() + 3, 0xAB); }), log.size(),
       WalDecodeError::Torn},
      {"zeros past the last record", with([](LogBytes& b) { b.resize(b.size() + 64, 0); }), log.size(),
       WalDecodeError::Bounds},
      {"a flipped bit in a payload", with([&](LogBytes& b) { b[second + 24 + 21] ^= 2; }), second + 24,
       WalDecodeError::Checksum},
      {"a payload length that does not frame its record", with([&](LogBytes& b) { b[second + 16] ^= 1; }), second,
       WalDecodeError::Bounds},
  };
  for (const Case& c : cases) {
    auto scan = scan_wal_segment(Bytes(c.image.data(), c.image.size()));
    ASSERT_TRUE(scan.ok()) << c.name;
    EXPECT_EQ(scan->valid_end, c.valid_end) << c.name;
    EXPECT_EQ(scan->why, c.why) << c.name;
    EXPECT_EQ(scan->tail.size(), c.image.size() - c.valid_end) << c.name;
  }
}

TEST(WalDamageTest, SideFileHoldsTheBytesAndIsNeverWrittenOverOrWrittenReadOnly) {
  TempDir dir;
  const std::string log = dir.file("db.tovik");
  EXPECT_EQ(damaged_wal_path(log, 4096), log + ".damaged-wal-4096");
  const std::string out = damaged_wal_path(log, 4096);
  LogBytes tail = damaged_head();
  put_tx(tail, 3);
  put_tx(tail, 4);
  const Bytes bytes(tail.data(), tail.size());

  // Read-only: a warning, nothing on disk.
  ::testing::internal::CaptureStderr();
  auto r = preserve_damaged_wal(bytes, 4096, out, true);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2u);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(err, "Warning: WAL damaged at offset 4096: 2 committed transaction(s) behind the damage cannot be "
                 "replayed; nothing was saved (opened read-only; a read-write open saves them to " + out + ")\n");

  // Read-write: the exact bytes, and one warning line naming the file.
  ::testing::internal::CaptureStderr();
  r = preserve_damaged_wal(bytes, 4096, out, false);
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(read_all(out), tail);
  EXPECT_EQ(err, "Warning: WAL damaged at offset 4096: 2 committed transaction(s) behind the damage cannot be "
                 "replayed; the log from there on was saved to " + out + "\n");

  // The same damage again (an open that stopped before its repair): the earlier copy is the save.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(preserve_damaged_wal(bytes, 4096, out, false).ok());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(out + ".1"));

  // Other bytes under the name are kept; the copy goes to the next free name.
  LogBytes other = tail;
  put_tx(other, 5);
  ::testing::internal::CaptureStderr();
  r = preserve_damaged_wal(Bytes(other.data(), other.size()), 4096, out, false);
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(read_all(out), tail);
  EXPECT_EQ(read_all(out + ".1"), other);
  EXPECT_NE(err.find("saved to " + out + ".1\n"), std::string::npos) << err;

  // A torn tail: nothing written, nothing printed.
  LogBytes torn = damaged_head();
  put_torn_tx(torn, 9);
  const std::string torn_out = damaged_wal_path(log, 8);
  ::testing::internal::CaptureStderr();
  r = preserve_damaged_wal(Bytes(torn.data(), torn.size()), 8, torn_out, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  EXPECT_FALSE(std::filesystem::exists(torn_out));
}

TEST(WalDamageTest, AFailedSaveIsAnErrorAndLeavesNoPartialFile) {
  TempDir dir;
  const std::string out = damaged_wal_path(dir.file("db.tovik"), 64);
  LogBytes tail = damaged_head();
  put_tx(tail, 3);
  put_tx(tail, 4);
  for (auto* countdown : {&FaultInjection::fail_write_countdown, &FaultInjection::fail_sync_countdown}) {
    FaultInjection::reset();
    countdown->store(1);
    auto r = preserve_damaged_wal(Bytes(tail.data(), tail.size()), 64, out, false);
    FaultInjection::reset();
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// A transaction holding a record the formats rule out ends the log at its BEGIN once it commits, and
// only then: follows the grouping that replay uses (a second BEGIN drops what the first gathered).
TEST(WalDamageTest, PayloadDamageCutsAtTheBeginOfTheTransactionThatCommitsIt) {
  using T = WalRecordType;
  auto rec = [](T type, TxId tx, std::vector<uint8_t> payload = {}) { return WalRecord(type, tx, std::move(payload)); };
  const auto good = [&](TxId tx) { return rec(T::DeleteNode, tx, build_delete_node_payload(1)); };
  const auto bad = [&](TxId tx) {
    auto past = build_set_vector_payload(1, 1, {1.0f});
    store_u32_le(past.data() + 12, 2);  // two values announced, one there
    return rec(T::SetNodeVector, tx, std::move(past));
  };
  struct Case {
    const char* name;
    std::vector<WalRecord> log;
    size_t kept;  // records left; the whole log when nothing is cut
  };
  const Case cases[] = {
      {"committed", {rec(T::Begin, 1), good(1), rec(T::Commit, 1), rec(T::Begin, 2), good(2), bad(2), rec(T::Commit, 2),
                     rec(T::Begin, 3), rec(T::Commit, 3)}, 3},
      {"interleaved: cut at its BEGIN", {rec(T::Begin, 1), rec(T::Begin, 2), bad(2), good(1), rec(T::Commit, 1),
                                         rec(T::Commit, 2)}, 1},
      {"rolled back", {rec(T::Begin, 2), bad(2), rec(T::Rollback, 2), rec(T::Begin, 3), rec(T::Commit, 3)}, 5},
      {"never committed", {rec(T::Begin, 1), rec(T::Commit, 1), rec(T::Begin, 2), bad(2)}, 4},
      {"outside any transaction", {bad(2), rec(T::Begin, 3), rec(T::Commit, 3), rec(T::Commit, 2)}, 4},
      {"dropped by a second BEGIN", {rec(T::Begin, 2), bad(2), rec(T::Begin, 2), good(2), rec(T::Commit, 2)}, 5},
      {"a COMMIT after the first", {rec(T::Begin, 2), good(2), rec(T::Commit, 2), bad(2), rec(T::Commit, 2)}, 5},
  };
  for (const Case& c : cases) {
    std::vector<WalRecord> records = c.log;
    EXPECT_EQ(cut_at_payload_damage(records), c.kept < c.log.size()) << c.name;
    EXPECT_EQ(records, std::vector<WalRecord>(c.log.begin(), c.log.begin() + static_cast<std::ptrdiff_t>(c.kept)))
        << c.name;
  }
}

}  // namespace
}  // namespace tovik
