// Content that passes every check of its format and still holds what the format rules out. A log
// record whose CRC is right but whose payload does not decode, or that creates a node id callers
// would read as negative, is damage on every layout: its transaction is not applied in part (not at
// all), and the log ends in front of it with a warning and a side file, as for a record damaged in
// place. What a writer following the formats may log is no damage, also where this system's own
// calls refuse it: it replays with the meaning its records have. A directory manifest that names no
// snapshot beside snapshot files does not open as an empty database that the next optimise would
// make the only one left.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <type_traits>

#include "engine/multi_file/file_names.h"
#include "engine/multi_file/manifest.h"
#include "engine/multi_file/wal_segment.h"
#include "engine/single_file/pager.h"
#include "engine/single_file/wal_ring.h"
#include "engine_fixture.h"
#include "export/export.h"
#include "storage/wal/damage.h"

namespace tovik {
namespace {

using namespace tovik::testing;
namespace fs = std::filesystem;
using Records = std::vector<WalRecord>;
using T = WalRecordType;

// A record that decodes (its CRC is computed over what it holds) but that no writer following the
// formats makes.
struct Crafted {
  const char* name;
  T type;
  std::vector<uint8_t> payload;
};

std::vector<Crafted> crafted_records() {
  auto key_past = build_create_node_payload(5, std::string("key"));
  store_u32_le(key_past.data() + 8, 40);  // the key runs past the payload
  auto string_past = build_set_node_prop_payload(1, 1, PropValue::string("text"));
  store_u32_le(string_past.data() + kNodePropKeyPayload + 1, 400);
  auto node_tag = build_set_node_prop_payload(1, 1, PropValue::integer(5));
  node_tag[kNodePropKeyPayload] = 9;
  auto edge_tag = build_set_edge_prop_payload(1, 1, 2, 1, PropValue::integer(5));
  edge_tag[kEdgePropKeyPayload] = 7;
  auto bad_name = build_define_payload(9, "ab");
  bad_name[kDefineFixed] = 0xFF;
  auto bad_key = build_create_node_payload(5, std::string("ab"));
  bad_key[kCreateNodeFixed] = 0xC0;
  auto short_edge = build_edge_payload(1, 1, 2);
  short_edge.pop_back();
  return {
      {"a key length beyond the payload", T::CreateNode, key_past},
      {"a key that is not UTF-8", T::CreateNode, bad_key},
      {"a string length beyond the payload", T::SetNodeProp, string_past},
      {"an unknown value tag", T::SetNodeProp, node_tag},
      {"an unknown edge value tag", T::SetEdgeProp, edge_tag},
      {"a name that is not UTF-8", T::DefineLabel, bad_name},
      {"an edge record cut short", T::AddEdge, short_edge},
      {"a created node id of 2^63", T::CreateNode, build_create_node_payload(kNodeIdLimit, std::string("x"))},
      {"a created node id of 2^64 - 1", T::CreateNode, build_create_node_payload(UINT64_MAX, std::nullopt)},
  };
}

Records tx(TxId id, Records body) {
  Records out{WalRecord(T::Begin, id)};
  for (WalRecord& r : body) out.push_back(std::move(r));
  out.push_back(WalRecord(T::Commit, id));
  return out;
}

// A node vector record, its txid set by in_tx.
WalRecord vec(NodeId n, PropKeyId k, const std::vector<float>& v) {
  return WalRecord(T::SetNodeVector, 0, build_set_vector_payload(n, k, v));
}

// The transaction `id` of `body`, each record given that txid.
Records in_tx(TxId id, Records body) {
  for (WalRecord& r : body) r.txid = id;
  return tx(id, std::move(body));
}

std::vector<uint8_t> encode_all(const Records& rs) {
  std::vector<uint8_t> out;
  for (const WalRecord& r : rs) {
    const auto b = r.encode();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Before the crafted record: node 1 "a" with property 2 = 1. Its transaction: node 2 "b", a
// property of node 1, the crafted record, an edge 1 -> 2. Behind it: node 3 "c".
struct CraftedLog {
  Records before, damaged, behind;
};

CraftedLog crafted_log(const Crafted& c) {
  return {tx(1, {WalRecord(T::CreateNode, 1, build_create_node_payload(1, std::string("a"))),
                 WalRecord(T::SetNodeProp, 1, build_set_node_prop_payload(1, 2, PropValue::integer(1)))}),
          tx(2, {WalRecord(T::CreateNode, 2, build_create_node_payload(2, std::string("b"))),
                 WalRecord(T::SetNodeProp, 2, build_set_node_prop_payload(1, 2, PropValue::integer(2))),
                 WalRecord(c.type, 2, c.payload), WalRecord(T::AddEdge, 2, build_edge_payload(1, 1, 2))}),
          tx(3, {WalRecord(T::CreateNode, 3, build_create_node_payload(3, std::string("c")))})};
}

template <class C>
constexpr bool kSingle = std::is_same_v<C, SingleFile>;

// The file that holds the log of the database "db" in `dir`.
template <class C>
std::string log_path(const TempDir& dir) {
  if constexpr (kSingle<C>) return dir.file("db.tovik");
  else return join_path(join_path(dir.file("db"), kWalDirName), wal_segment_filename(1));
}

// Makes a new database whose log holds `records` and nothing else; returns the log file's offset
// of the first record.
template <class C>
uint64_t write_log(const TempDir& dir, const Records& records) {
  auto db = C::open(dir, "db", false);
  EXPECT_TRUE(db && db->close().ok());
  db.reset();
  const std::string path = log_path<C>(dir);
  if constexpr (kSingle<C>) {
    DbHeader h = read_header(path);
    auto fd = open_file(path, O_RDWR);
    EXPECT_TRUE(fd.ok());
    auto pager = Pager::create(std::move(fd).value(), h.page_size, file_size_of(path), path);
    auto wal = WalBuffer::create(h);
    EXPECT_TRUE(pager.ok() && wal.ok());
    for (const WalRecord& r : records) EXPECT_TRUE(wal->append(r, *pager).ok());
    EXPECT_TRUE(wal->flush(*pager).ok());
    wal->store_positions(h);
    h.next_tx_id = 100;
    const auto page = h.serialize();
    EXPECT_TRUE(pager->write_page(0, Bytes(page)).ok());
    EXPECT_TRUE(pager->sync().ok());
    return h.wal_start_page * h.page_size;
  } else {
    auto image = read_file(path);
    EXPECT_EQ(image.size(), kWalSegmentHeaderSize);
    const auto bytes = encode_all(records);
    image.insert(image.end(), bytes.begin(), bytes.end());
    write_file(path, image);
    return kWalSegmentHeaderSize;
  }
}

template <class C>
class CraftedLogTest : public ::testing::Test {};
using Layouts = ::testing::Types<SingleFile, MultiFile, MultiFileMvcc>;
TYPED_TEST_SUITE(CraftedLogTest, Layouts, ConfigNames);

// The transaction with the crafted record, and the one behind it, are neither applied nor lost:
// the open warns and saves them beside the log, cuts the log in front of them, and the database
// goes on from the transaction before them. A second open finds nothing more to say.
TYPED_TEST(CraftedLogTest, ACommittedTransactionWithARecordNoWriterMakesIsDamage) {
  using C = TypeParam;
  for (const Crafted& c : crafted_records()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const CraftedLog log = crafted_log(c);
    Records all = log.before;
    all.insert(all.end(), log.damaged.begin(), log.damaged.end());
    all.insert(all.end(), log.behind.begin(), log.behind.end());
    const uint64_t start = write_log<C>(dir, all);
    const std::string path = log_path<C>(dir);
    const uint64_t at = start + encode_all(log.before).size();
    const std::string side = damaged_wal_path(path, at);
    Records stranded = log.damaged;
    stranded.insert(stranded.end(), log.behind.begin(), log.behind.end());

    auto check_state = [](typename C::Db& db, size_t nodes = 2) {
      EXPECT_EQ(db.list_nodes().size(), nodes);
      EXPECT_EQ(db.get_node_by_key("a"), std::optional<NodeId>(1));
      EXPECT_EQ(db.get_node_prop(1, 2), PropValue::integer(1));
      EXPECT_FALSE(db.get_node_by_key("b"));
      EXPECT_FALSE(db.get_node_by_key("c"));
      EXPECT_EQ(db.count_edges(), 0u);
    };
    const std::string lead = "Warning: WAL damaged at offset " + std::to_string(at) +
                             ": 2 committed transaction(s) behind the damage cannot be replayed; ";
    // Read-only: the same state and a warning, nothing written.
    const auto image = read_file(path);
    ::testing::internal::CaptureStderr();
    {
      auto db = C::open(dir, "db", true);
      ASSERT_TRUE(db);
      check_state(*db, 1);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              lead + "nothing was saved (opened read-only; a read-write open saves them to " + side + ")\n");
    EXPECT_EQ(read_file(path), image);
    EXPECT_FALSE(fs::exists(side));

    ::testing::internal::CaptureStderr();
    {
      auto db = C::open(dir, "db", false);
      ASSERT_TRUE(db);
      // Ids the damaged transaction named are not handed out past: the next node is 2.
      NodeId probe = 0;
      C::write(*db, [&](auto& w) {
        auto id = w.create_node("probe");
        ASSERT_TRUE(id.ok());
        probe = *id;
      });
      EXPECT_EQ(probe, 2u);
      check_state(*db);
      ASSERT_TRUE(db->close().ok());
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, lead + "the log from there on was saved to " + side + "\n");
    EXPECT_EQ(read_file(side), encode_all(stranded));

    ::testing::internal::CaptureStderr();
    auto db = C::open(dir, "db", false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(db);
    check_state(*db);
    EXPECT_EQ(db->get_node_by_key("probe"), std::optional<NodeId>(2));
  }
}

// A transaction that holds such a record but never commits, or rolls back, applies nothing anyway:
// it is no damage, and what follows it is replayed.
TYPED_TEST(CraftedLogTest, AnUncommittedTransactionWithSuchARecordEndsNothing) {
  using C = TypeParam;
  const Crafted c = crafted_records().front();
  TempDir dir;
  Records all = {WalRecord(T::Begin, 1), WalRecord(c.type, 1, c.payload), WalRecord(T::Rollback, 1),
                 WalRecord(c.type, 2, c.payload)};  // no BEGIN: joins nothing
  const Records after = tx(3, {WalRecord(T::CreateNode, 3, build_create_node_payload(3, std::string("c")))});
  all.insert(all.end(), after.begin(), after.end());
  write_log<C>(dir, all);
  ::testing::internal::CaptureStderr();
  auto db = C::open(dir, "db", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get_node_by_key("c"), std::optional<NodeId>(3));
  EXPECT_EQ(db->list_nodes().size(), 1u);
}

// A node vector of no values is a call the formats accept on a key without a store (this system's
// binding refuses it at the call, another writer need not); the store refuses it at replay as it
// refuses a NaN vector: silently, the node keeping what it had, and a key without a store getting
// none from it, so no dimension count is fixed. The rest of its transaction and every later one
// apply, with no warning and no side file, and the state reads alike in the log, after a reopen and
// after a fold.
TYPED_TEST(CraftedLogTest, AVectorOfNoValuesReplaysAsTheStoreRefusingIt) {
  using C = TypeParam;
  constexpr PropKeyId kProp = 2, kNone = 5, kEmb = 6, kNan = 7;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Records all = in_tx(1, {WalRecord(T::CreateNode, 0, build_create_node_payload(1, std::string("a"))),
                          vec(1, kEmb, {0, 2}), vec(1, kNone, {}),
                          WalRecord(T::SetNodeProp, 0, build_set_node_prop_payload(1, kProp, PropValue::integer(1)))});
  for (Records more : {in_tx(2, {WalRecord(T::CreateNode, 0, build_create_node_payload(2, std::string("b"))),
                                 vec(2, kEmb, {3, 4}), vec(2, kNan, {nan, 1, 0})}),
                       in_tx(3, {WalRecord(T::CreateNode, 0, build_create_node_payload(3, std::string("c"))),
                                 WalRecord(T::AddEdge, 0, build_edge_payload(1, 1, 3)), vec(3, kEmb, {0, 5})})}) {
    all.insert(all.end(), more.begin(), more.end());
  }
  TempDir dir;
  write_log<C>(dir, all);

  using Vec = std::optional<std::vector<float>>;
  auto check = [&](typename C::Db& db) {
    EXPECT_EQ(db.list_nodes().size(), 3u);
    EXPECT_EQ(db.get_node_by_key("c"), std::optional<NodeId>(3));
    EXPECT_EQ(db.get_node_prop(1, kProp), PropValue::integer(1));
    EXPECT_EQ(db.count_edges(), 1u);
    EXPECT_EQ(db.get_node_vector(1, kEmb), Vec({0.0f, 1.0f}));
    EXPECT_EQ(db.get_node_vector(2, kEmb), Vec({0.6f, 0.8f}));
    EXPECT_EQ(db.get_node_vector(3, kEmb), Vec({0.0f, 1.0f}));
    EXPECT_FALSE(db.has_node_vector(1, kNone));
    EXPECT_FALSE(db.get_node_vector(1, kNone));
    EXPECT_FALSE(db.has_node_vector(2, kNan));
    EXPECT_FALSE(db.get_node_prop(1, kNone));
    auto props = db.get_node_props(1);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->size(), 2u);
    EXPECT_FALSE(props->count(kNone));
    const ExportedDatabase doc = export_database(db, ExportSwitches{});
    ASSERT_EQ(doc.nodes.size(), 3u);
    for (const ExportedNode& n : doc.nodes) {
      EXPECT_FALSE(n.props.count("prop_" + std::to_string(kNone)));
      EXPECT_FALSE(n.props.count("prop_" + std::to_string(kNan)));
      EXPECT_EQ(n.props.at("prop_" + std::to_string(kEmb)).type, "vector");
    }
  };
  // A vector of another length under `key`, stored, read back and deleted again: a refused vector
  // fixed no dimension count, in the log, after a reopen and after a fold alike.
  auto store_and_take_back = [](typename C::Db& db, PropKeyId key) {
    for (const bool set : {true, false}) {
      auto t = db.begin(TxMode::ReadWrite);
      EXPECT_TRUE(t.ok());
      if (!t.ok()) return std::string("no transaction");
      Status s = set ? t->set_node_vector(3, key, {1.0f, 0.0f}) : t->delete_node_vector(3, key);
      if (!s.ok()) {
        EXPECT_TRUE(db.rollback(*t).ok());
        return s.error().message();
      }
      if (Status c = db.commit(*t); !c.ok()) return c.error().message();
      if (set && db.get_node_vector(3, key) != Vec({1.0f, 0.0f})) return std::string("not stored");
    }
    return std::string("stored");
  };
  auto check_all = [&](typename C::Db& db) {
    check(db);
    EXPECT_EQ(store_and_take_back(db, kNone), "stored");
    EXPECT_EQ(store_and_take_back(db, kNan), "stored");
    check(db);
  };

  ::testing::internal::CaptureStderr();
  auto db = C::open(dir, "db", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(db);
  check_all(*db);
  ASSERT_TRUE(db->close().ok());
  db.reset();
  db = C::open(dir, "db", false);
  ASSERT_TRUE(db);
  check_all(*db);
  C::fold(*db);
  check_all(*db);
  ASSERT_TRUE(db->close().ok());
  db.reset();
  db = C::open(dir, "db", false);
  ASSERT_TRUE(db);
  check(*db);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().string().find(kDamagedWalInfix), std::string::npos) << entry.path();
  }
}

// Each transaction of a log reaches the stores at its commit, so a vector that a later transaction
// of another writer's log sets and the store refuses (no values, NaN) leaves the node the vector it
// had, also one an earlier transaction of the same log gave it; and as that transaction's pending
// change of the slot replaced its earlier ones (a deletion, another vector), none of them applies.
// A valid vector after a refused one in the same transaction replaces it as usual.
TYPED_TEST(CraftedLogTest, ARefusedVectorLeavesTheVectorAnEarlierTransactionSet) {
  using C = TypeParam;
  constexpr PropKeyId kEmpty = 6, kNan = 7, kDeletedFirst = 8, kSetAgain = 9;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto del = [](NodeId n, PropKeyId k) {
    std::vector<uint8_t> p(kNodePropKeyPayload);
    store_u64_le(p.data(), n);
    store_u32_le(p.data() + 8, k);
    return WalRecord(T::DelNodeVector, 0, std::move(p));
  };
  Records all = in_tx(1, {WalRecord(T::CreateNode, 0, build_create_node_payload(1, std::string("a"))),
                          vec(1, kEmpty, {0, 2}), vec(1, kNan, {0, 2}), vec(1, kDeletedFirst, {0, 2}),
                          vec(1, kSetAgain, {0, 2})});
  Records more = in_tx(2, {vec(1, kEmpty, {}), vec(1, kNan, {nan, 1}), del(1, kDeletedFirst), vec(1, kDeletedFirst, {}),
                           vec(1, kSetAgain, {}), vec(1, kSetAgain, {3, 4})});
  all.insert(all.end(), more.begin(), more.end());
  TempDir dir;
  write_log<C>(dir, all);

  using Vec = std::optional<std::vector<float>>;
  auto check = [&](typename C::Db& db, const char* state) {
    SCOPED_TRACE(state);
    for (PropKeyId k : {kEmpty, kNan, kDeletedFirst}) {
      EXPECT_EQ(db.get_node_vector(1, k), Vec({0.0f, 1.0f})) << "key " << k;
      EXPECT_EQ(db.get_node_prop(1, k), PropValue::vector({0.0f, 1.0f})) << "key " << k;
    }
    EXPECT_EQ(db.get_node_vector(1, kSetAgain), Vec({0.6f, 0.8f}));
  };
  auto db = C::open(dir, "db", false);
  ASSERT_TRUE(db);
  check(*db, "opened");
  C::fold(*db);
  check(*db, "folded");
  ASSERT_TRUE(db->close().ok());
  db.reset();
  db = C::open(dir, "db", false);
  ASSERT_TRUE(db);
  check(*db, "reopened");
}

// A created id just below 2^63 is a node like any other, but the counter then stands at 2^63: a
// creation is refused with an error, every time, never handed an id callers read as negative.
TYPED_TEST(CraftedLogTest, ACounterAt2To63RefusesCreation) {
  using C = TypeParam;
  TempDir dir;
  write_log<C>(dir, tx(1, {WalRecord(T::CreateNode, 1, build_create_node_payload(kNodeIdLimit - 1, std::string("z")))}));
  auto db = C::open(dir, "db", false);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get_node_by_key("z"), std::optional<NodeId>(kNodeIdLimit - 1));
  for (int i = 0; i < 2; ++i) {
    auto t = db->begin(TxMode::ReadWrite);
    ASSERT_TRUE(t.ok());
    auto id = t->create_node("late");
    ASSERT_FALSE(id.ok()) << *id;
    EXPECT_EQ(id.error().message(), "Internal error: node ids exhausted: 9223372036854775808 is not below 2^63");
    ASSERT_TRUE(db->rollback(*t).ok());
  }
}

// A manifest that names no snapshot (generation 0) beside the snapshot a directory already has: an
// open that took it at its word would show an empty database, and the next optimise would delete
// the old snapshot. It opens with a warning, without that snapshot, refusing writes and optimise,
// and the snapshot stays; with the manifest mended, everything is back. What a first optimise that
// stopped before its manifest leaves (generation 1 beside the first segment) is no such damage.
TEST(CraftedManifestTest, NoSnapshotNamedBesideSnapshotFilesIsNeverAnEmptyDatabase) {
  TempDir dir;
  const std::string db_dir = dir.file("db");
  {
    auto db = MultiFile::open(dir, "db", false);
    ASSERT_TRUE(db);
    MultiFile::write(*db, [](auto& w) { ASSERT_TRUE(w.create_node("folded").ok()); });
    MultiFile::fold(*db);
    MultiFile::write(*db, [](auto& w) { ASSERT_TRUE(w.create_node("logged").ok()); });
    ASSERT_TRUE(db->close().ok());
  }
  auto good = read_manifest(db_dir);
  ASSERT_TRUE(good.ok());
  ASSERT_EQ(good->active_snapshot_gen, 1u);
  const std::string snap = join_path(join_path(db_dir, kSnapshotsDirName), snapshot_filename(1));
  Manifest lost = *good;
  lost.active_snapshot_gen = 0;
  lost.prev_snapshot_gen = 0;
  ASSERT_TRUE(write_manifest(db_dir, lost).ok());
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    ::testing::internal::CaptureStderr();
    auto db = MultiFile::open(dir, "db", read_only);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: Failed to load snapshot " + snap +
                  ": Invalid snapshot: the manifest names no snapshot (generation 0), yet this one is there\n");
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->get_node_by_key("logged"));
    EXPECT_FALSE(db->get_node_by_key("folded"));
    EXPECT_FALSE(db->begin(TxMode::ReadWrite).ok());
    EXPECT_FALSE(db->fold().ok());
    // The check says so too, naming the snapshot left unread.
    const CheckResult report = db->check();
    EXPECT_FALSE(report.valid);
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_NE(report.errors[0].find(snap), std::string::npos) << report.errors[0];
    EXPECT_TRUE(report.errors[0].starts_with("Invalid snapshot: ")) << report.errors[0];
    ASSERT_TRUE(db->close().ok());
    EXPECT_TRUE(fs::exists(snap));
  }
  ASSERT_TRUE(write_manifest(db_dir, *good).ok());
  {
    auto db = MultiFile::open(dir, "db", false);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->get_node_by_key("folded"));
    EXPECT_TRUE(db->get_node_by_key("logged"));
  }

  // A first optimise stopped between its snapshot and its manifest.
  {
    auto db = MultiFile::open(dir, "fresh", false);
    ASSERT_TRUE(db);
    MultiFile::write(*db, [](auto& w) { ASSERT_TRUE(w.create_node("new").ok()); });
    ASSERT_TRUE(db->close().ok());
  }
  fs::copy_file(snap, join_path(join_path(dir.file("fresh"), kSnapshotsDirName), snapshot_filename(1)));
  ::testing::internal::CaptureStderr();
  auto db = MultiFile::open(dir, "fresh", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(db);
  const CheckResult report = db->check();
  EXPECT_TRUE(report.valid);
  EXPECT_EQ(report.errors, std::vector<std::string>{});
  EXPECT_EQ(report.warnings, std::vector<std::string>{"No snapshot to check"});
  MultiFile::write(*db, [](auto& w) { ASSERT_TRUE(w.create_node("more").ok()); });
  MultiFile::fold(*db);
  EXPECT_TRUE(db->get_node_by_key("new"));
  EXPECT_FALSE(db->get_node_by_key("folded"));
}

}  // namespace
}  // namespace tovik

