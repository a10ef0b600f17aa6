// Power loss: a single-file database cut off at every point of a run of commits, rolled-back
// transactions, blocking and background checkpoints, optimisations and vacuums (sync mode full).
//
// The platform layer reports every write, length change and sync of the database file. A disk
// that loses power keeps what the last sync made durable and, of what came after, any part: the
// test rebuilds the file as it would stand after a cut just before each recorded operation, once
// with only the synced state and once per seed with a random subset of the later writes (each
// kept write may itself be torn at 512-byte sectors, and kept length changes apply too). After
// every cut the file must open, hold every commit acknowledged before the cut (and of the commit
// in flight, all or nothing), take a new commit, and keep that commit across the next open. The
// creation of the file is cut the same way.
//
// CI runs one seed. A longer run:
//   TOVIK_POWER_LOSS_SEEDS=200 ./build/test/single_file_power_loss_test
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "single_file_fixture.h"
#include "storage/wal/damage.h"
#include "storage/wal/record.h"

namespace tovik {
namespace {

using namespace tovik::testing;

constexpr uint64_t kSector = 512;

struct IoEvent {
  enum class Kind : uint8_t { Write, Resize, Sync };
  IoEvent(Kind k, uint64_t a, std::vector<uint8_t> d = {}) : kind(k), at(a), data(std::move(d)) {}
  Kind kind;
  uint64_t at = 0;  // write offset, or the new length
  std::vector<uint8_t> data;
};

// Records the writes, length changes and syncs of one file (known by device and inode). With
// `made_later`, the file need not exist yet: it is whatever the path names at each event.
class Recorder final : public IoObserver {
 public:
  explicit Recorder(const std::string& path, bool made_later = false) : path_(path), made_later_(made_later) {
    if (!made_later_) {
      struct stat st;
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    FaultInjection::io_observer = this;
  }
  ~Recorder() { FaultInjection::io_observer = nullptr; }

  void wrote(int fd, uint64_t offset, const void* data, size_t len) override {
    if (!ours(fd)) return;
    const auto* p = static_cast<const uint8_t*>(data);
    add(IoEvent(IoEvent::Kind::Write, offset, std::vector<uint8_t>(p, p + len)));
  }
  void resized(int fd, uint64_t length) override {
    if (ours(fd)) add(IoEvent(IoEvent::Kind::Resize, length));
  }
  void synced(int fd) override {
    if (ours(fd)) add(IoEvent(IoEvent::Kind::Sync, 0));
  }

  size_t count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<IoEvent> take() {
    std::lock_guard lock(mu_);
    return std::move(events_);
  }

 private:
  bool ours(int fd) const {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (made_later_) {
      struct stat named;
      return ::stat(path_.c_str(), &named) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino;
    }
    return st.st_dev == dev_ && st.st_ino == ino_;
  }
  void add(IoEvent e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }

  std::string path_;
  bool made_later_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::mutex mu_;
  std::vector<IoEvent> events_;
};

void apply(std::vector<uint8_t>& file, const IoEvent& e) {
  switch (e.kind) {
    case IoEvent::Kind::Write:
      if (file.size() < e.at + e.data.size()) file.resize(e.at + e.data.size(), 0);
      std::copy(e.data.begin(), e.data.end(), file.begin() + static_cast<std::ptrdiff_t>(e.at));
      break;
    case IoEvent::Kind::Resize:
      file.resize(e.at, 0);
      break;
    case IoEvent::Kind::Sync:
      break;
  }
}

// A write of which only some 512-byte sectors reached the disk.
void apply_torn(std::vector<uint8_t>& file, const IoEvent& e, std::mt19937_64& rng) {
  for (uint64_t pos = e.at; pos < e.at + e.data.size();) {
    const uint64_t end = std::min<uint64_t>((pos / kSector + 1) * kSector, e.at + e.data.size());
    if (rng() % 2 == 0) {
      const IoEvent part(IoEvent::Kind::Write, pos,
                         std::vector<uint8_t>(e.data.begin() + static_cast<std::ptrdiff_t>(pos - e.at),
                                              e.data.begin() + static_cast<std::ptrdiff_t>(end - e.at)));
      apply(file, part);
    }
    pos = end;
  }
}

// The file after a power cut just before event `cut`: everything up to the last sync before it,
// and, with `rng`, a random part of what followed.
std::vector<uint8_t> image_at(const std::vector<uint8_t>& base, const std::vector<IoEvent>& events, size_t cut,
                              std::mt19937_64* rng) {
  size_t synced = 0;  // events [0, synced) are durable
  for (size_t i = 0; i < cut; ++i) {
    if (events[i].kind == IoEvent::Kind::Sync) synced = i + 1;
  }
  std::vector<uint8_t> file = base;
  for (size_t i = 0; i < synced; ++i) apply(file, events[i]);
  if (rng) {
    for (size_t i = synced; i < cut; ++i) {
      switch ((*rng)() % 4) {
        case 0: break;  // lost
        case 1: apply_torn(file, events[i], *rng); break;
        default: apply(file, events[i]); break;
      }
    }
  }
  return file;
}

// The images of a cut just before the sync event `sync`: every write since the previous sync
// reached the disk except one 512-byte sector that it changed, once for each such sector. Random
// subsets seldom lose exactly one early sector while keeping everything after it, which is the cut
// that leaves the most of a sync's bytes behind a gap.
std::vector<std::vector<uint8_t>> images_missing_one_sector(const std::vector<uint8_t>& base,
                                                            const std::vector<IoEvent>& events, size_t sync) {
  size_t from = 0;  // the first event after the previous sync
  for (size_t i = 0; i < sync; ++i) {
    if (events[i].kind == IoEvent::Kind::Sync) from = i + 1;
  }
  std::vector<uint8_t> synced = base;
  for (size_t i = 0; i < from; ++i) apply(synced, events[i]);
  std::vector<std::vector<uint8_t>> images;
  std::vector<uint8_t> before = synced;  // the file as each write of the interval finds it
  for (size_t w = from; w < sync; ++w) {
    const IoEvent& e = events[w];
    if (e.kind == IoEvent::Kind::Write) {
      for (uint64_t pos = e.at; pos < e.at + e.data.size();) {
        const uint64_t end = std::min<uint64_t>((pos / kSector + 1) * kSector, e.at + e.data.size());
        const auto first = e.data.begin() + static_cast<std::ptrdiff_t>(pos - e.at);
        const auto last = e.data.begin() + static_cast<std::ptrdiff_t>(end - e.at);
        const bool changes = end > before.size() || !std::equal(first, last, before.begin() + static_cast<std::ptrdiff_t>(pos));
        if (changes) {
          std::vector<uint8_t> file = synced;
          for (size_t i = from; i < sync; ++i) {
            if (i != w) {
              apply(file, events[i]);
              continue;
            }
            // This write without the one sector.
            const IoEvent head(IoEvent::Kind::Write, e.at, std::vector<uint8_t>(e.data.begin(), first));
            const IoEvent rest(IoEvent::Kind::Write, end, std::vector<uint8_t>(last, e.data.end()));
            apply(file, head);
            apply(file, rest);
            if (file.size() < end) file.resize(end, 0);
          }
          images.push_back(std::move(file));
        }
        pos = end;
      }
    }
    apply(before, e);
  }
  return images;
}

// What commit i (1-based) wrote: node "c<i>" with p = i, q = i on the first node, and an edge
// from it to the node of commit i - 1.
struct Names {
  ETypeId next = 0;
  PropKeyId p = 0;
  PropKeyId q = 0;
};

std::string key_of(uint64_t i) { return "c" + std::to_string(i); }

// The key of the node each rolled-back transaction makes: longer than a sector, so that the
// transaction's records and those of the commit after it never share one sector.
const std::string kRolledBack = "rolled back " + std::string(kSector, 'r');

// The state of a database opened after a cut at which `acked` commits had been acknowledged:
// those, and of commit acked + 1 everything or nothing, and `extra` nodes made after the cut.
// Returns whether commit acked + 1 is there.
bool expect_commits(SingleFileDb& db, uint64_t acked, uint64_t extra, const std::string& where) {
  SCOPED_TRACE(where);
  const auto in_flight = db.get_node_by_key(key_of(acked + 1));
  const uint64_t last = acked + (in_flight ? 1 : 0);
  EXPECT_EQ(db.get_node_by_key(key_of(acked + 2)), std::nullopt);
  if (last == 0) {
    EXPECT_EQ(db.count_nodes(), extra);
    return false;
  }
  const Names n{db.get_etype_id("next").value_or(0), db.get_propkey_id("p").value_or(0),
                db.get_propkey_id("q").value_or(0)};
  EXPECT_NE(n.next, 0u);
  EXPECT_NE(n.p, 0u);
  EXPECT_NE(n.q, 0u);
  std::optional<NodeId> previous;
  for (uint64_t i = 1; i <= last; ++i) {
    const auto node = db.get_node_by_key(key_of(i));
    EXPECT_TRUE(node) << "commit " << i << " of " << last;
    if (!node) return in_flight.has_value();
    EXPECT_EQ(db.get_node_prop(*node, n.p), PropValue::integer(static_cast<int64_t>(i)));
    if (previous) {
      EXPECT_TRUE(db.edge_exists(*node, n.next, *previous)) << i;
    }
    previous = node;
  }
  EXPECT_EQ(db.get_node_prop(*db.get_node_by_key(key_of(1)), n.q), PropValue::integer(static_cast<int64_t>(last)));
  EXPECT_EQ(db.get_node_by_key(kRolledBack), std::nullopt);
  EXPECT_EQ(db.count_nodes(), last + extra);
  return in_flight.has_value();
}

SingleFileOpenOptions workload_options() {
  SingleFileOpenOptions o = options(SyncMode::Full);
  o.wal_size = 32 * 4096;
  return o;
}

// The recorded run: commits with rolled-back transactions between them, and after every few a
// blocking checkpoint, a background checkpoint, an optimisation or a checkpoint and a vacuum.
// `acks[i]` is the number of events recorded when commit i + 1 returned.
struct Recording {
  std::vector<uint8_t> base;
  std::vector<IoEvent> events;
  std::vector<size_t> acks;
};

void record_run(const std::string& path, Recording& run) {
  auto db = open_ok(path, workload_options());
  ASSERT_TRUE(db);
  run.base = read_file(path);
  Recorder recorder(path);
  std::optional<NodeId> first, previous;
  uint64_t i = 0;
  auto commit_one = [&] {
    ++i;
    const Names n{*db->get_or_create_etype("next"), *db->get_or_create_propkey("p"), *db->get_or_create_propkey("q")};
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    auto node = db->current_tx().create_node(key_of(i));
    ASSERT_TRUE(node.ok());
    if (!first) first = *node;
    ASSERT_TRUE(db->current_tx().set_node_prop(*node, n.p, PropValue::integer(static_cast<int64_t>(i))).ok());
    ASSERT_TRUE(db->current_tx().set_node_prop(*first, n.q, PropValue::integer(static_cast<int64_t>(i))).ok());
    if (previous) {
      ASSERT_TRUE(db->current_tx().add_edge(*node, n.next, *previous).ok());
    }
    previous = *node;
    ASSERT_TRUE(db->commit(db->current_tx()).ok());
    run.acks.push_back(recorder.count());
  };
  for (int round = 0; round < 8; ++round) {
    for (int c = 0; c < 3; ++c) commit_one();
    ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
    ASSERT_TRUE(db->current_tx().create_node(kRolledBack).ok());
    ASSERT_TRUE(db->rollback(db->current_tx()).ok());
    commit_one();
    switch (round % 4) {
      case 0: ASSERT_TRUE(db->checkpoint().ok()); break;
      case 1: ASSERT_TRUE(db->background_checkpoint().ok()); break;
      case 2: ASSERT_TRUE(db->optimize(std::nullopt).ok()); break;
      case 3:
        // Emptied first, so that the WAL area shrinks (32 pages to 16, then to 8) and the
        // snapshot moves down behind it.
        ASSERT_TRUE(db->checkpoint().ok());
        ASSERT_TRUE(db->vacuum(true, (round == 3 ? 16 : 8) * 4096).ok());
        break;
    }
  }
  EXPECT_EQ(db->header().wal_page_count, 8u);
  commit_one();
  run.events = recorder.take();
}

int seeds_from_env() {
  const char* v = std::getenv("TOVIK_POWER_LOSS_SEEDS");
  const int n = v ? std::atoi(v) : 1;
  return n < 0 ? 0 : n;
}

TEST(SingleFilePowerLossTest, EveryCutKeepsAcknowledgedCommitsAndTakesNewOnes) {
  TempDir dir;
  Recording run;
  record_run(dir.file("recorded.tovik"), run);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(run.events.empty());
  const int seeds = seeds_from_env();
  const std::string path = dir.file("cut.tovik");
  for (size_t cut = 0; cut <= run.events.size(); ++cut) {
    const uint64_t acked = static_cast<uint64_t>(
        std::upper_bound(run.acks.begin(), run.acks.end(), cut) - run.acks.begin());
    for (int seed = 0; seed <= seeds; ++seed) {
      const std::string where = "cut before event " + std::to_string(cut) + " of " +
                                std::to_string(run.events.size()) + (seed ? ", seed " + std::to_string(seed) : ", synced only");
      SCOPED_TRACE(where);
      std::mt19937_64 rng(static_cast<uint64_t>(seed) * 1000003u + cut);
      write_file(path, image_at(run.base, run.events, cut, seed ? &rng : nullptr));
      bool in_flight = false;
      {
        auto db = open_ok(path, workload_options());
        ASSERT_TRUE(db);
        in_flight = expect_commits(*db, acked, 0, "after the cut");
        ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
        ASSERT_TRUE(db->current_tx().create_node("after the cut").ok());
        ASSERT_TRUE(db->commit(db->current_tx()).ok());
        // Dropped without close(): only what the commit itself made durable counts.
      }
      auto db = open_ok(path, workload_options());
      ASSERT_TRUE(db);
      EXPECT_EQ(expect_commits(*db, acked, 1, "reopened"), in_flight);
      EXPECT_NE(db->get_node_by_key("after the cut"), std::nullopt);
      if (HasFailure()) return;  // one cut's findings are enough to read
    }
  }
  // A cut just before each sync that lost one sector of what the sync was to make durable.
  size_t swept = 0;
  for (size_t cut = 0; cut < run.events.size(); ++cut) {
    if (run.events[cut].kind != IoEvent::Kind::Sync) continue;
    const uint64_t acked = static_cast<uint64_t>(
        std::upper_bound(run.acks.begin(), run.acks.end(), cut) - run.acks.begin());
    const auto images = images_missing_one_sector(run.base, run.events, cut);
    for (size_t k = 0; k < images.size(); ++k) {
      SCOPED_TRACE("cut before sync event " + std::to_string(cut) + ", changed sector " + std::to_string(k) + " lost");
      write_file(path, images[k]);
      auto db = open_ok(path, workload_options());
      ASSERT_TRUE(db);
      expect_commits(*db, acked, 0, "after the cut");
      ++swept;
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(swept, 0u);
  // Under sync mode full a cut tears at most the commit in flight: never damage to report.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".damaged-wal-"), std::string::npos) << e.path();
  }
}

// A cut during the creation of a database leaves the file empty, made longer but never written,
// or holding a header, perhaps without the page's own checksum (the entry itself may be lost too,
// which leaves a missing file). Every such file opens as a new database, takes a commit and keeps
// it.
TEST(SingleFilePowerLossTest, EveryCutOfACreationOpensAsANewDatabase) {
  TempDir dir;
  const std::string created = dir.file("created.tovik");
  std::vector<IoEvent> events;
  {
    Recorder recorder(created, true);
    ASSERT_TRUE(open_ok(created, workload_options()));
    events = recorder.take();
  }
  ASSERT_FALSE(events.empty());
  const std::vector<uint8_t> made;  // the new entry, before anything was written to it
  std::vector<std::pair<std::string, std::vector<uint8_t>>> images;
  const int seeds = std::max(seeds_from_env(), 16);
  for (size_t cut = 0; cut <= events.size(); ++cut) {
    const std::string at = "cut before event " + std::to_string(cut) + " of " + std::to_string(events.size());
    images.emplace_back(at + ", synced only", image_at(made, events, cut, nullptr));
    for (int seed = 1; seed <= seeds; ++seed) {
      std::mt19937_64 rng(static_cast<uint64_t>(seed) * 1000003u + cut);
      images.emplace_back(at + ", seed " + std::to_string(seed), image_at(made, events, cut, &rng));
    }
    if (cut < events.size() && events[cut].kind == IoEvent::Kind::Sync) {
      for (auto& image : images_missing_one_sector(made, events, cut)) {
        images.emplace_back(at + ", one changed sector lost", std::move(image));
      }
    }
  }
  const std::string path = dir.file("cut.tovik");
  for (const auto& [where, image] : images) {
    SCOPED_TRACE(where);
    write_file(path, image);
    {
      auto db = open_ok(path, workload_options());
      ASSERT_TRUE(db);
      EXPECT_EQ(db->count_nodes(), 0u);
      ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
      ASSERT_TRUE(db->current_tx().create_node("after the cut").ok());
      ASSERT_TRUE(db->commit(db->current_tx()).ok());
    }
    auto db = open_ok(path, workload_options());
    ASSERT_TRUE(db);
    EXPECT_EQ(db->count_nodes(), 1u);
    EXPECT_NE(db->get_node_by_key("after the cut"), std::nullopt);
    if (HasFailure()) return;
  }
}

// A flipped bit is not a power loss: a COMMIT record damaged in place, with every later commit
// acknowledged after it was synced, leaves whole transactions behind the stop. They are saved in a
// side file and named in a warning before the ring is cut back; only the last commit's record,
// which a torn write could have left so, strands nothing.
TEST(SingleFilePowerLossTest, AFlippedBitInACommitRecordStrandsTheCommitsBehindIt) {
  constexpr int kCommits = 6;
  TempDir dir;
  const std::string path = dir.file("flipped.tovik");
  std::vector<uint64_t> heads;  // the ring's head after each commit
  {
    auto db = open_ok(path, workload_options());
    ASSERT_TRUE(db);
    for (int i = 1; i <= kCommits; ++i) {
      ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
      ASSERT_TRUE(db->current_tx().create_node(key_of(i)).ok());
      ASSERT_TRUE(db->commit(db->current_tx()).ok());
      heads.push_back(db->wal_used_bytes());
    }
    ASSERT_TRUE(db->close().ok());
  }
  const std::vector<uint8_t> clean = read_file(path);
  const DbHeader h = read_header(path);
  const uint64_t area = h.wal_start_page * h.page_size;
  for (int damaged = 1; damaged <= kCommits; ++damaged) {
    SCOPED_TRACE("COMMIT record of commit " + std::to_string(damaged));
    // The COMMIT record is the last 24 bytes of its transaction; a different bit each time.
    const uint64_t stop = area + heads[damaged - 1] - kWalRecordOverhead;
    const uint64_t bit = (static_cast<uint64_t>(damaged) * 37) % (kWalRecordOverhead * 8);
    std::vector<uint8_t> image = clean;
    image[stop + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    write_file(path, image);
    const std::string side = damaged_wal_path(path, stop);
    const int stranded = kCommits - damaged;
    ::testing::internal::CaptureStderr();
    {
      auto db = open_ok(path, workload_options());
      ASSERT_TRUE(db);
      for (int i = 1; i <= kCommits; ++i) EXPECT_EQ(db->get_node_by_key(key_of(i)).has_value(), i < damaged) << i;
      ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
      ASSERT_TRUE(db->current_tx().create_node("after").ok());
      ASSERT_TRUE(db->commit(db->current_tx()).ok());
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (stranded == 0) {
      EXPECT_EQ(err, "");
      EXPECT_FALSE(std::filesystem::exists(side));
    } else {
      EXPECT_EQ(err, "Warning: WAL damaged at offset " + std::to_string(stop) + ": " + std::to_string(stranded) +
                         " committed transaction(s) behind the damage cannot be replayed; the log from there on was "
                         "saved to " + side + "\n");
      EXPECT_EQ(read_file(side), std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(stop),
                                                      image.begin() + static_cast<std::ptrdiff_t>(area + heads.back())));
      std::filesystem::remove(side);
    }
    auto db = open_ok(path, workload_options());
    ASSERT_TRUE(db);
    EXPECT_EQ(db->count_nodes(), static_cast<uint64_t>(damaged));  // those before it, and "after"
    EXPECT_NE(db->get_node_by_key("after"), std::nullopt);
  }
}

}  // namespace
}  // namespace tovik
