// Backups of single-file databases and the path-only functions (restore, info, offline copy):
// round trips that reopen with the same contents, the refusal texts, and the safe forms: copies
// durable before they are reported, an old target kept when its replacement fails, overlapping
// paths refused, every file of a copy its own (read through links) and special files skipped,
// open databases and whatever is not ours left alone, and a crash at any point leaving the target
// whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "backup/backup.h"
#include "checkpoint_fixture.h"
#include "deep_tree.h"
#include "engine/multi_file/db.h"
#include "engine/multi_file/file_names.h"
#include "engine/single_file/db.h"
#include "installed_observer.h"
#include "temp_dir.h"
#include "util/platform.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

class TempDir : public tovik::testing::TempDir {
 public:
  ~TempDir() { FaultInjection::reset(); }
  // Every name in the directory (no temporary leftovers expected).
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The paths of what lies in the directory besides `target` and the names in `before`: what a
  // copy onto `target` left beside it, sorted.
  std::vector<std::string> leftovers(const std::string& target, const std::vector<std::string>& before) const {
    std::vector<std::string> out;
    for (const std::string& name : names()) {
      if (at(name) != target && std::find(before.begin(), before.end(), name) == before.end()) out.push_back(at(name));
    }
    return out;
  }
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::unique_ptr<SingleFileDb> open_db(const std::string& path, SyncMode mode = SyncMode::Full, bool read_only = false) {
  SingleFileOpenOptions o;
  o.sync_mode = mode;
  o.read_only = read_only;
  auto r = SingleFileDb::open(path, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : nullptr;
}

template <class R>
std::string err(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// Nodes with their keys and one property, edges: what a restored copy must hold.
std::string dump(const SingleFileDb& db) {
  std::string out;
  for (NodeId id : db.list_nodes()) {
    out += std::to_string(id) + ":" + db.get_node_key(id).value_or("-");
    if (auto v = db.get_node_prop(id, 1)) out += "=" + std::to_string(v->as_int());
    for (const auto& [t, d] : db.get_out_edges(id)) out += " ->" + std::to_string(t) + "/" + std::to_string(d);
    out += ";";
  }
  return out;
}

void fill(SingleFileDb& db) {
  ASSERT_TRUE(db.begin(TxMode::ReadWrite).ok());
  const NodeId a = *db.current_tx().create_node("alice");
  const NodeId b = *db.current_tx().create_node("bob");
  ASSERT_TRUE(db.current_tx().set_node_prop(a, 1, PropValue::integer(42)).ok());
  ASSERT_TRUE(db.current_tx().add_edge(a, 3, b).ok());
  ASSERT_TRUE(db.commit(db.current_tx()).ok());
}

TEST(BackupSuffix, TextRule) {
  EXPECT_EQ(with_backup_suffix("b"), "b.tovik");
  EXPECT_EQ(with_backup_suffix("b.tovik"), "b.tovik");
  EXPECT_EQ(with_backup_suffix("b.TOVIK"), "b.TOVIK.tovik");
  EXPECT_EQ(with_backup_suffix("d/x.tovik.bak"), "d/x.tovik.bak.tovik");
  EXPECT_EQ(with_backup_suffix(".tovik"), ".tovik");
}

TEST(SingleFileBackup, RoundTripIncludesCommitsStillInMemory) {
  TempDir dir;
  auto db = open_db(dir.at("g.tovik"), SyncMode::Off);
  fill(*db);
  const std::string before = dump(*db);
  auto made = create_backup(*db, dir.at("sub/deeper/b"), BackupConfig{});
  ASSERT_TRUE(made.ok()) << err(made);
  EXPECT_EQ(made->path, dir.at("sub/deeper/b.tovik"));
  EXPECT_EQ(made->type, "single-file");
  EXPECT_EQ(static_cast<uint64_t>(made->size), fs::file_size(made->path));
  EXPECT_GT(made->timestamp, 1600000000000);

  auto info = get_backup_info(made->path);
  ASSERT_TRUE(info.ok()) << err(info);
  EXPECT_EQ(info->size, made->size);
  EXPECT_EQ(info->type, "single-file");

  auto restored = restore_backup(made->path, dir.at("r"), false);
  ASSERT_TRUE(restored.ok()) << err(restored);
  EXPECT_EQ(*restored, dir.at("r.tovik"));
  auto back = open_db(*restored);
  EXPECT_EQ(dump(*back), before);
  EXPECT_EQ(back->get_node_by_key("bob"), db->get_node_by_key("bob"));
}

TEST(SingleFileBackup, CopyWithoutCheckpointHoldsCommitsStillInMemory) {
  // Under sync mode off a commit's WAL pages and the header naming them stay in memory; a copy
  // taken without a checkpoint must still hold every commit, and none of an open transaction.
  TempDir dir;
  auto db = open_db(dir.at("g.tovik"), SyncMode::Off);
  fill(*db);
  const std::string committed = dump(*db);
  ASSERT_TRUE(db->begin(TxMode::ReadWrite).ok());
  ASSERT_TRUE(db->current_tx().create_node("pending").ok());
  const BackupConfig copy_only{false, true};
  auto made = create_backup(*db, dir.at("b.tovik"), copy_only);
  ASSERT_TRUE(made.ok()) << err(made);
  {
    auto back = open_db(made->path);
    EXPECT_EQ(dump(*back), committed);
    EXPECT_FALSE(back->get_node_by_key("pending").has_value());
  }

  // The transaction open during the copy finishes normally; a later copy holds it too, and so
  // does the database itself after a reopen.
  ASSERT_TRUE(db->commit(db->current_tx()).ok());
  const std::string after = dump(*db);
  made = create_backup(*db, dir.at("b.tovik"), copy_only);
  ASSERT_TRUE(made.ok()) << err(made);
  EXPECT_EQ(dump(*open_db(made->path)), after);
  ASSERT_TRUE(db->close().ok());
  db.reset();
  EXPECT_EQ(dump(*open_db(dir.at("g.tovik"))), after);
}

TEST(SingleFileBackup, StoppedHandleRefusesTheCopy) {
  // Sync mode off: the commit is in memory only when the write-back fails and stops the handle.
  // A copy of the file would lack a commit reported as done, so the backup fails with that error.
  TempDir dir;
  auto db = open_db(dir.at("g.tovik"), SyncMode::Off);
  fill(*db);
  FaultInjection::fail_write_countdown = 1;
  const std::string failure = err(db->background_checkpoint());
  FaultInjection::reset();
  EXPECT_EQ(failure, "IO error: Input/output error (os error 5)");
  EXPECT_EQ(err(create_backup(*db, dir.at("b.tovik"), BackupConfig{false, false})), failure);
  EXPECT_FALSE(fs::exists(dir.at("b.tovik")));
}

// Runs `body` on a thread of its own until the object goes, however the test leaves its scope.
class Looping {
 public:
  template <class Body>
  explicit Looping(Body body) : thread_([this, body] {
      while (!stop_) body();
    }) {}
  ~Looping() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SingleFileBackup, CopyTakenWhileAnotherThreadCommitsHoldsAPrefix) {
  // A writer thread commits one keyed node per transaction and checkpoints now and then (blocking
  // and background) while this thread takes copies. Each copy must open cleanly and hold exactly
  // the first k nodes, k at least the number of commits finished before the copy began.
  for (SyncMode mode : {SyncMode::Off, SyncMode::Normal}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TempDir dir;
    auto db = open_db(dir.at("g.tovik"), mode);
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    {
      Looping writer([&] {
        if (failed) return;
        const int i = done.load();
        bool ok = db->begin(TxMode::ReadWrite).ok();
        ok = ok && db->current_tx().create_node("n" + std::to_string(i)).ok();
        ok = ok && db->commit(db->current_tx()).ok();
        if (ok && i % 100 == 50) ok = db->checkpoint().ok();
        if (ok && i % 100 == 99) ok = db->background_checkpoint().ok();
        if (!ok) failed = true;
        done.store(i + 1);
      });
      for (int copy = 0; copy < 20 && !failed; ++copy) {
        const int before = done.load();
        auto made = create_backup(*db, dir.at("b.tovik"), BackupConfig{false, true});
        ASSERT_TRUE(made.ok()) << err(made);
        SingleFileOpenOptions o;
        o.create_if_missing = false;
        auto back = SingleFileDb::open(made->path, o);
        ASSERT_TRUE(back.ok()) << err(back);
        const uint64_t k = (*back)->count_nodes();
        EXPECT_GE(k, static_cast<uint64_t>(before));
        for (uint64_t i = 0; i < k; ++i) ASSERT_TRUE((*back)->get_node_by_key("n" + std::to_string(i))) << i;
        EXPECT_TRUE((*back)->check().valid);
      }
    }
    EXPECT_FALSE(failed);
    EXPECT_GT(done.load(), 0);
  }
}

TEST(SingleFileBackup, ReadOnlyDatabaseIsCopiedWithoutCheckpoint) {
  TempDir dir;
  { auto db = open_db(dir.at("g.tovik")); fill(*db); ASSERT_TRUE(db->close().ok()); }
  auto ro = open_db(dir.at("g.tovik"), SyncMode::Full, true);
  auto made = create_backup(*ro, dir.at("b.tovik"), BackupConfig{});
  ASSERT_TRUE(made.ok()) << err(made);
  EXPECT_EQ(read_all(made->path), read_all(dir.at("g.tovik")));
}

TEST(SingleFileBackup, Refusals) {
  TempDir dir;
  auto db = open_db(dir.at("g.tovik"));
  fill(*db);
  write_file(dir.at("taken.tovik"), "old");
  write_file(dir.at("plain"), "x");
  BackupConfig overwrite{true, true};

  EXPECT_EQ(err(create_backup(*db, dir.at("taken.tovik"), BackupConfig{})),
            "Internal error: Backup already exists at path (use overwrite: true)");
  // The suffixed name is the one written, so it is protected too.
  EXPECT_EQ(err(create_backup(*db, dir.at("taken"), BackupConfig{})),
            "Internal error: Backup already exists at path (use overwrite: true)");
  EXPECT_EQ(read_all(dir.at("taken.tovik")), "old");
  // The database's own file, by name or through a link, is never a target.
  EXPECT_EQ(err(create_backup(*db, dir.at("g.tovik"), overwrite)), "Internal error: Backup path overlaps the database path");
  fs::create_symlink(dir.at("g.tovik"), dir.at("link.tovik"));
  EXPECT_EQ(err(create_backup(*db, dir.at("link.tovik"), overwrite)),
            "Internal error: Backup path overlaps the database path");
  // Replacing another database that is open is refused; the database stays usable.
  auto other = open_db(dir.at("other.tovik"));
  EXPECT_EQ(err(create_backup(*db, dir.at("other.tovik"), overwrite)),
            "Internal error: Target path holds a database that is open (close it before replacing it)");
  EXPECT_EQ(db->count_nodes(), 2u);

  EXPECT_EQ(err(restore_backup(dir.at("missing"), dir.at("r"), false)), "Internal error: Backup not found at path");
  EXPECT_EQ(err(restore_backup(dir.at("plain"), dir.at("taken"), false)),
            "Internal error: Database already exists at restore path (use overwrite: true)");
  EXPECT_EQ(err(restore_backup(dir.at("taken.tovik"), dir.at("taken.tovik"), true)),
            "Internal error: Restore path overlaps the backup path");
  EXPECT_EQ(read_all(dir.at("taken.tovik")), "old");
  EXPECT_EQ(err(get_backup_info(dir.at("missing"))), "Internal error: Backup not found at path");
  EXPECT_EQ(err(create_offline_backup(dir.at("missing"), dir.at("o"), false)),
            "Internal error: Database not found at path");
  EXPECT_EQ(err(create_offline_backup(dir.at("plain"), dir.at("taken.tovik"), false)),
            "Internal error: Backup already exists at path (use overwrite: true)");

  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(err(get_backup_info(dir.at("fifo"))), "Internal error: Backup path is not a file or directory");
  EXPECT_EQ(err(restore_backup(dir.at("fifo"), dir.at("r2"), false)),
            "Internal error: Backup path is not a file or directory");
  EXPECT_EQ(err(create_offline_backup(dir.at("fifo"), dir.at("o"), false)),
            "Internal error: Database path is not a file or directory");
}

// An online backup copies the file the handle holds, not whatever its path names by now: renamed
// while open, with nothing under its old name or another database put there, the copy holds the
// handle's commits (those still in memory under sync mode off too), and the file under its new
// name is still the database's own, refused as a target.
TEST(SingleFileBackup, CopiesTheFileTheHandleHolds) {
  for (bool other_there : {false, true}) {
    SCOPED_TRACE(other_there ? "another database under the old name" : "nothing under the old name");
    TempDir dir;
    auto db = open_db(dir.at("g.tovik"), SyncMode::Off);
    fill(*db);
    fs::rename(dir.at("g.tovik"), dir.at("moved.tovik"));
    if (other_there) {
      auto other = open_db(dir.at("g.tovik"));
      ASSERT_TRUE(other->begin(TxMode::ReadWrite).ok());
      ASSERT_TRUE(other->current_tx().create_node("someone else's").ok());
      ASSERT_TRUE(other->commit(other->current_tx()).ok());
      ASSERT_TRUE(other->close().ok());
    }
    const std::string expected = dump(*db);
    for (bool checkpoint : {false, true}) {
      auto made = create_backup(*db, dir.at(checkpoint ? "b1" : "b0"), BackupConfig{checkpoint, false});
      ASSERT_TRUE(made.ok()) << err(made);
      EXPECT_EQ(dump(*open_db(made->path, SyncMode::Full, true)), expected);
    }
    EXPECT_EQ(err(create_backup(*db, dir.at("moved.tovik"), BackupConfig{false, true})),
              "Internal error: Backup path overlaps the database path");
  }
}

TEST(SingleFileBackup, FailedOverwriteKeepsTheOldBackup) {
  TempDir dir;
  auto db = open_db(dir.at("g.tovik"));
  write_file(dir.at("b.tovik"), "previous backup");
  FaultInjection::fail_sync_countdown = 1;  // the copy's own sync
  auto r = create_backup(*db, dir.at("b.tovik"), BackupConfig{false, true});
  FaultInjection::reset();
  EXPECT_EQ(err(r), "IO error: Input/output error (os error 5)");
  EXPECT_EQ(read_all(dir.at("b.tovik")), "previous backup");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"b.tovik", "g.tovik"}));  // no temporary left

  // With the sync in place the replacement goes through, a database directory in the way
  // included.
  fs::remove(dir.at("b.tovik"));
  fs::create_directories(dir.at("b.tovik/wal"));
  write_file(dir.at("b.tovik/manifest.gdm"), "m");
  auto ok = create_backup(*db, dir.at("b.tovik"), BackupConfig{false, true});
  ASSERT_TRUE(ok.ok()) << err(ok);
  EXPECT_TRUE(fs::is_regular_file(dir.at("b.tovik")));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"b.tovik", "g.tovik"}));
}

TEST(OfflineBackup, SingleFileRefusedWhileOpenForWriting) {
  TempDir dir;
  auto db = open_db(dir.at("g.tovik"));
  fill(*db);
  EXPECT_EQ(err(create_offline_backup(dir.at("g.tovik"), dir.at("copy"), false)),
            "Internal error: Database is open for writing elsewhere (close it before an offline backup)");
  EXPECT_FALSE(fs::exists(dir.at("copy")));
  ASSERT_TRUE(db->close().ok());
  db.reset();
  auto ro = open_db(dir.at("g.tovik"), SyncMode::Full, true);  // readers do not stop a copy
  auto made = create_offline_backup(dir.at("g.tovik"), dir.at("copy"), false);
  ASSERT_TRUE(made.ok()) << err(made);
  EXPECT_EQ(made->path, dir.at("copy"));  // no suffix added
  EXPECT_EQ(read_all(dir.at("copy")), read_all(dir.at("g.tovik")));
  auto back = open_db(dir.at("copy"), SyncMode::Full, true);
  EXPECT_EQ(dump(*back), dump(*ro));
}

// Everything under `path` (itself included), never following a link: kind, link text or file
// contents, by relative name. Equal listings mean the entry was left exactly as it was.
std::vector<std::string> listing(const std::string& path) {
  std::vector<std::string> out;
  auto describe = [&](const fs::path& p, const std::string& rel) {
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) return out.push_back(rel + " -> " + fs::read_symlink(p).string());
    if (fs::is_directory(st)) return out.push_back(rel + "/");
    if (fs::is_regular_file(st)) return out.push_back(rel + " = " + read_all(p.string()));
    out.push_back(rel + " ?");
  };
  describe(path, ".");
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& e : fs::recursive_directory_iterator(path)) describe(e.path(), fs::relative(e.path(), path).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The warnings a call printed, one per line, sorted.
std::vector<std::string> warnings_of(const std::function<void()>& call) {
  ::testing::internal::CaptureStderr();
  call();
  std::istringstream in(::testing::internal::GetCapturedStderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A whole copy of a directory (offline backup, restore) takes the whole tree as files and
// directories of its own, reading through the links that stand for the database's own files and
// through its own subdirectories when they are links, there only for the layout's own files; what
// cannot be copied so (a link to anything else among them, a file or folder of another name in a
// linked subdirectory) is skipped with a warning, a FIFO never opened.
TEST(OfflineBackup, TreeCopyIsWholeAndOwnsEveryFile) {
  TempDir dir;
  const std::string src = dir.at("src");
  const std::string seg = "wal/" + wal_segment_filename(1);
  const std::string snap = "snapshots/" + snapshot_filename(1);
  fs::create_directories(src + "/a/b");
  fs::create_directories(src + "/snapshots");
  fs::create_directories(src + "/lost+found");
  fs::create_directories(dir.at("disk/wal/hand"));
  fs::create_directories(dir.at("disk/trash"));
  fs::create_directories(dir.at("disk/other"));
  write_file(src + "/manifest.gdm", "12345");
  write_file(dir.at("disk/") + seg, "segment");              // wal/ lives on another disk
  fs::create_directory_symlink(dir.at("disk/wal"), src + "/wal");
  write_file(dir.at("disk/wal/hand/note"), "by hand");       // a folder in what wal/ leads to
  write_file(dir.at("disk/trash/old"), "o");                 // the trash lies there too
  write_file(dir.at("disk/trash/") + snapshot_filename(3), "3");
  fs::create_directory_symlink(dir.at("disk/trash"), src + "/trash");
  write_file(dir.at("disk/snap"), "snap");                   // and the snapshot
  fs::create_symlink(dir.at("disk/snap"), src + "/" + snap);
  write_file(src + "/top", "mine");
  write_file(src + "/a/b/deep", "123");
  write_file(src + "/lost+found/x", "fs");
  write_file(dir.at("outside"), "secret");
  fs::create_symlink(dir.at("outside"), src + "/link");
  fs::create_symlink(dir.at("outside"), dir.at("disk/wal/stray"));
  fs::create_directory_symlink(dir.at("disk/other"), src + "/snapshots/elsewhere");
  fs::create_symlink(dir.at("nowhere"), src + "/dangling");
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.at("disk/wal/") + wal_segment_filename(2)).c_str(), 0600), 0);  // an own name, not a file

  const std::vector<std::string> source_before = listing(src);
  DbResult<BackupResult> made = make_err(DbError::internal("not run"));
  const std::string in_linked = " (not one of the database's own files, in a directory reached through a symbolic link)";
  const std::vector<std::string> warned{
      "Warning: Skipped " + src + "/dangling (a symbolic link to nothing)",
      "Warning: Skipped " + src + "/link (a symbolic link that is not one of the database's own files)",
      "Warning: Skipped " + src + "/pipe (a FIFO)",
      "Warning: Skipped " + src + "/snapshots/elsewhere (a symbolic link to a directory)",
      "Warning: Skipped " + src + "/trash/old" + in_linked,
      "Warning: Skipped " + src + "/wal/hand (a directory inside a directory reached through a symbolic link)",
      "Warning: Skipped " + src + "/wal/stray" + in_linked,
      "Warning: Skipped " + src + "/wal/" + wal_segment_filename(2) + " (a FIFO)",
  };
  EXPECT_EQ(warnings_of([&] { made = create_offline_backup(src, dir.at("copy"), false); }), warned);
  ASSERT_TRUE(made.ok()) << err(made);
  EXPECT_EQ(made->type, "multi-file");
  // Files and directories of the copy's own, whatever way the source reached them; reading the
  // source made nothing in it (it holds no lock file, and got none).
  EXPECT_EQ(listing(src), source_before);
  const std::vector<std::string> whole{"./",
                                       "a/",
                                       "a/b/",
                                       "a/b/deep = 123",
                                       "manifest.gdm = 12345",
                                       "snapshots/",
                                       snap + " = snap",
                                       "top = mine",
                                       "trash/",
                                       "trash/" + snapshot_filename(3) + " = 3",
                                       "wal/",
                                       seg + " = segment"};
  EXPECT_EQ(listing(dir.at("copy")), whole);
  EXPECT_EQ(made->size, 3 + 5 + 4 + 4 + 1 + 7);

  auto info = get_backup_info(dir.at("copy"));
  ASSERT_TRUE(info.ok()) << err(info);
  EXPECT_EQ(info->size, made->size);
  EXPECT_EQ(info->type, "multi-file");
  struct stat st;
  ASSERT_EQ(::stat(dir.at("copy").c_str(), &st), 0);
  EXPECT_EQ(info->timestamp, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  // A tree made by hand counts a link by its own size (its text), a FIFO as nothing, and opens
  // neither.
  auto by_hand = get_backup_info(dir.at("disk/wal"));
  ASSERT_TRUE(by_hand.ok()) << err(by_hand);
  EXPECT_EQ(by_hand->size, static_cast<int64_t>(7 + dir.at("outside").size() + 7));

  // Copies that would land inside their own source, or remove it, are refused.
  EXPECT_EQ(err(create_offline_backup(src, src + "/a/nested", true)),
            "Internal error: Backup path overlaps the database path");
  EXPECT_EQ(err(restore_backup(dir.at("copy"), dir.at("copy/wal"), true)),
            "Internal error: Restore path overlaps the backup path");
  EXPECT_EQ(err(restore_backup(dir.at("copy/wal"), dir.path(), true)),
            "Internal error: Restore path overlaps the backup path");
  EXPECT_TRUE(fs::exists(dir.at("copy/") + seg));

  // A directory restore replaces an existing database directory whole, leaving nothing of the
  // old one; a restore of the source itself shares no file with it either.
  fs::create_directories(dir.at("r/trash/old"));
  write_file(dir.at("r/manifest.gdm"), "m");
  auto restored = restore_backup(dir.at("copy"), dir.at("r"), true);
  ASSERT_TRUE(restored.ok()) << err(restored);
  EXPECT_EQ(*restored, dir.at("r"));
  EXPECT_EQ(listing(dir.at("r")), whole);
  EXPECT_EQ(warnings_of([&] { ASSERT_TRUE(restore_backup(src, dir.at("r2"), false).ok()); }), warned);
  EXPECT_EQ(listing(dir.at("r2")), whole);
  for (const std::string& name : {seg, snap}) {
    write_file(dir.at("r2/") + name, "written to the copy");
  }
  EXPECT_EQ(read_all(dir.at("disk/") + seg), "segment");
  EXPECT_EQ(read_all(dir.at("disk/snap")), "snap");
  EXPECT_EQ(read_all(dir.at("outside")), "secret");
}

// Database subdirectories linked to the database itself, and to the directory that holds the
// database and the copy: the walk neither copies the copy into itself nor goes round in circles.
TEST(OfflineBackup, LinkBackIntoTheCopyIsSkipped) {
  TempDir dir;
  const std::string src = dir.at("src");
  fs::create_directories(src);
  write_file(src + "/manifest.gdm", "m");
  fs::create_directory_symlink(src, src + "/snapshots");
  fs::create_directory_symlink(dir.path(), src + "/wal");
  DbResult<BackupResult> made = make_err(DbError::internal("not run"));
  const std::vector<std::string> warned =
      warnings_of([&] { made = create_offline_backup(src, dir.at("copy"), false); });
  ASSERT_TRUE(made.ok()) << err(made);
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0], "Warning: Skipped " + src + "/snapshots (leads back into the copy or a directory being copied)");
  const std::string folder = " (a directory inside a directory reached through a symbolic link)";
  EXPECT_TRUE(warned[1].starts_with("Warning: Skipped " + src + "/wal/copy.tmp.") && warned[1].ends_with(folder))
      << warned[1];
  EXPECT_EQ(warned[2], "Warning: Skipped " + src + "/wal/src" + folder);
  EXPECT_EQ(listing(dir.at("copy")), (std::vector<std::string>{"./", "manifest.gdm = m", "wal/"}));
  EXPECT_EQ(made->size, 1);
}

// A database directory at `src` holding a node "folded" in its snapshot and a node "in the log" in
// the log behind it.
void make_folded_directory(const std::string& src) {
  fs::create_directories(src);
  auto db = MultiFileDb::open(src, MultiFileOpenOptions{});
  ASSERT_TRUE(db.ok()) << err(db);
  for (const char* key : {"folded", "in the log"}) {
    auto tx = (*db)->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->create_node(key).ok());
    ASSERT_TRUE((*db)->commit(*tx).ok());
    if (key[0] == 'f') {
      ASSERT_TRUE((*db)->optimize().ok());
    }
  }
  ASSERT_TRUE((*db)->close().ok());
}

// Of the symbolic links in a database directory, every copy reads through only those that stand
// for the database's own files moved elsewhere (the manifest, snapshot files and WAL segments, in
// their directories or the trash): any other link, whatever its name or place, is left out with a
// warning, so no copy ever holds the content of a file outside the database.
TEST(DirectoryBackup, ReadsThroughLinksOnlyForTheDatabasesOwnFiles) {
  TempDir dir;
  const std::string src = dir.at("m");
  ASSERT_NO_FATAL_FAILURE(make_folded_directory(src));
  // Every file the database reads moved to another disk and linked back.
  fs::create_directories(dir.at("disk"));
  std::vector<std::string> own{"manifest.gdm"};
  for (const char* sub : {"snapshots", "wal"}) {
    for (const auto& e : fs::directory_iterator(src + "/" + sub)) own.push_back(sub + ("/" + e.path().filename().string()));
  }
  ASSERT_GE(own.size(), 3u);  // the manifest, a snapshot, a segment or more
  for (size_t i = 0; i < own.size(); ++i) {
    fs::rename(src + "/" + own[i], dir.at("disk/") + std::to_string(i));
    fs::create_symlink(dir.at("disk/") + std::to_string(i), src + "/" + own[i]);
  }
  write_file(dir.at("secret"), "SECRET");
  auto plant = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      fs::create_directories(fs::path(src + "/" + name).parent_path());
      fs::create_symlink(dir.at("secret"), src + "/" + name);
    }
  };
  auto skipped = [&](std::vector<std::string> names) {
    for (std::string& name : names) name = "Warning: Skipped " + src + "/" + name + " (a symbolic link that is not one of the database's own files)";
    std::sort(names.begin(), names.end());
    return names;
  };
  // Names an open never reads in the two directories it does, one of them a segment's side file's.
  const std::vector<std::string> beside{"wal/notes", "snapshots/notes", "wal/" + wal_segment_filename(1) + ".damaged-wal-0"};
  plant(beside);
  auto no_secret = [](const std::string& copy) {
    for (const std::string& line : listing(copy)) {
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << copy << ": " << line;
      EXPECT_EQ(line.find(" -> "), std::string::npos) << copy << ": " << line;
    }
  };
  auto holds_the_data = [](const std::string& copy) {
    auto db = MultiFileDb::open(copy, MultiFileOpenOptions{});
    ASSERT_TRUE(db.ok()) << copy << ": " << err(db);
    EXPECT_EQ((*db)->count_nodes(), 2u) << copy;
    EXPECT_TRUE((*db)->get_node_by_key("in the log").has_value()) << copy;
    ASSERT_TRUE((*db)->close().ok());
  };
  {
    auto db = MultiFileDb::open(src, MultiFileOpenOptions{});
    ASSERT_TRUE(db.ok()) << err(db);
    DbResult<BackupResult> made = make_err(DbError::internal("not run"));
    EXPECT_EQ(warnings_of([&] { made = create_backup(**db, dir.at("online"), BackupConfig{}); }), skipped(beside));
    ASSERT_TRUE(made.ok()) << err(made);
    ASSERT_TRUE((*db)->close().ok());
  }

  // A whole copy takes more than an open reads, and so meets links anywhere: at the top (also
  // under a name of the layout that holds no data of its own), in the trash, and below.
  fs::create_directories(src + "/trash");
  write_file(dir.at("disk/old"), "old segment");
  fs::create_symlink(dir.at("disk/old"), src + "/trash/" + wal_segment_filename(9));
  const std::vector<std::string> whole{"notes.txt", "manifest.tmp", "trash/notes", "a/" + snapshot_filename(1),
                                       "wal/hand/" + wal_segment_filename(2)};
  plant(whole);
  std::vector<std::string> all = beside;
  all.insert(all.end(), whole.begin(), whole.end());
  DbResult<BackupResult> offline = make_err(DbError::internal("not run"));
  EXPECT_EQ(warnings_of([&] { offline = create_offline_backup(src, dir.at("offline"), false); }), skipped(all));
  ASSERT_TRUE(offline.ok()) << err(offline);
  DbResult<std::string> restored = make_err(DbError::internal("not run"));
  EXPECT_EQ(warnings_of([&] { restored = restore_backup(src, dir.at("restored"), false); }), skipped(all));
  ASSERT_TRUE(restored.ok()) << err(restored);

  for (const std::string& copy : {dir.at("online"), dir.at("offline"), dir.at("restored")}) {
    no_secret(copy);
    for (size_t i = 0; i < own.size(); ++i) EXPECT_EQ(read_all(copy + "/" + own[i]), read_all(dir.at("disk/") + std::to_string(i)));
    holds_the_data(copy);
  }
  for (const std::string& copy : {dir.at("offline"), dir.at("restored")}) {
    EXPECT_EQ(read_all(copy + "/trash/" + wal_segment_filename(9)), "old segment");
  }
  EXPECT_EQ(read_all(dir.at("secret")), "SECRET");
}

// `snapshots/`, `wal/` or `trash/` kept elsewhere and linked back may lead to any folder: linked to
// a home directory, every copy takes from it only the layout's own files, never the private key
// beside them nor the folder that holds it, and names each thing left out in a warning.
TEST(DirectoryBackup, FollowedFolderLinksLendOnlyTheLayoutsFiles) {
  for (const std::string sub : {"wal", "snapshots", "trash"}) {
    SCOPED_TRACE(sub);
    TempDir dir;
    const std::string src = dir.at("m");
    ASSERT_NO_FATAL_FAILURE(make_folded_directory(src));
    const std::string home = dir.at("home");
    fs::create_directories(home + "/.ssh");
    write_file(home + "/.ssh/id", "PRIVATE KEY");
    fs::permissions(home + "/.ssh/id", fs::perms::owner_read | fs::perms::owner_write);
    write_file(home + "/notes.txt", "PRIVATE NOTES");
    // One more of the layout's own names there, the kind the linked directory holds.
    const std::string own = sub == "wal" ? wal_segment_filename(7) : snapshot_filename(7);
    write_file(home + "/" + own, "own file");
    if (fs::exists(src + "/" + sub)) {
      for (const auto& e : fs::directory_iterator(src + "/" + sub)) {
        fs::rename(e.path(), home + "/" + e.path().filename().string());
      }
      fs::remove(src + "/" + sub);
    }
    fs::create_directory_symlink(home, src + "/" + sub);

    const std::vector<std::string> warned{
        "Warning: Skipped " + src + "/" + sub + "/.ssh (a directory inside a directory reached through a symbolic link)",
        "Warning: Skipped " + src + "/" + sub +
            "/notes.txt (not one of the database's own files, in a directory reached through a symbolic link)",
    };
    {
      auto db = MultiFileDb::open(src, MultiFileOpenOptions{});
      ASSERT_TRUE(db.ok()) << err(db);
      DbResult<BackupResult> made = make_err(DbError::internal("not run"));
      // The online copy never reads the trash.
      EXPECT_EQ(warnings_of([&] { made = create_backup(**db, dir.at("online"), BackupConfig{}); }),
                sub == "trash" ? std::vector<std::string>{} : warned);
      ASSERT_TRUE(made.ok()) << err(made);
      ASSERT_TRUE((*db)->close().ok());
    }
    DbResult<BackupResult> offline = make_err(DbError::internal("not run"));
    EXPECT_EQ(warnings_of([&] { offline = create_offline_backup(src, dir.at("offline"), false); }), warned);
    ASSERT_TRUE(offline.ok()) << err(offline);
    DbResult<std::string> restored = make_err(DbError::internal("not run"));
    EXPECT_EQ(warnings_of([&] { restored = restore_backup(src, dir.at("restored"), false); }), warned);
    ASSERT_TRUE(restored.ok()) << err(restored);

    for (const std::string& copy : {dir.at("online"), dir.at("offline"), dir.at("restored")}) {
      for (const std::string& line : listing(copy)) {
        EXPECT_EQ(line.find("PRIVATE"), std::string::npos) << copy << ": " << line;
        EXPECT_EQ(line.find(".ssh"), std::string::npos) << copy << ": " << line;
      }
      auto db = MultiFileDb::open(copy, MultiFileOpenOptions{});
      ASSERT_TRUE(db.ok()) << copy << ": " << err(db);
      EXPECT_EQ((*db)->count_nodes(), 2u) << copy;
      EXPECT_TRUE((*db)->get_node_by_key("folded").has_value()) << copy;
      EXPECT_TRUE((*db)->get_node_by_key("in the log").has_value()) << copy;
      ASSERT_TRUE((*db)->close().ok());
      if (copy != dir.at("online") || sub != "trash") {
        EXPECT_EQ(read_all(copy + "/" + sub + "/" + own), "own file") << copy;
      }
      auto info = get_backup_info(copy);
      ASSERT_TRUE(info.ok());
      if (copy != dir.at("online")) {
        EXPECT_EQ(info->size, offline->size) << copy;
      }
    }
    EXPECT_EQ(read_all(home + "/.ssh/id"), "PRIVATE KEY");
  }
}

MultiFileOpenOptions with_mvcc(bool mvcc) {
  MultiFileOpenOptions o;
  o.mvcc = mvcc;
  return o;
}

// A closed single-file database g.tovik and a closed directory database m, both with data.
void make_sources(const TempDir& dir) {
  {
    auto db = open_db(dir.at("g.tovik"));
    fill(*db);
    ASSERT_TRUE(db->close().ok());
  }
  fs::create_directories(dir.at("m"));
  auto m = MultiFileDb::open(dir.at("m"), MultiFileOpenOptions{});
  ASSERT_TRUE(m.ok()) << err(m);
  auto tx = (*m)->begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->create_node("k").ok());
  ASSERT_TRUE((*m)->commit(*tx).ok());
  ASSERT_TRUE((*m)->close().ok());
}

// What a copy with `overwrite` finds to replace at `path`: a database directory with a manifest, a
// WAL segment of its own and the lock file every open leaves.
void make_old_database_directory(const std::string& path) {
  fs::create_directories(path + "/wal");
  write_file(path + "/manifest.gdm", "old manifest");
  write_file(path + "/lock.gdl", "");
  write_file(path + "/wal/" + wal_segment_filename(1), "old segment");
}

// What an online backup of a directory leaves at `path`: a database directory without the lock
// file, which a copy replacing it makes to hold its lock.
void make_old_backup_directory(const std::string& path) {
  fs::create_directories(path + "/wal");
  write_file(path + "/manifest.gdm", "old manifest");
  write_file(path + "/wal/" + wal_segment_filename(1), "old segment");
}

// Every copy that takes `overwrite`, onto `target`, each reporting the path it wrote.
std::vector<std::pair<const char*, std::function<DbResult<std::string>(const std::string&)>>> copies(
    const TempDir& dir) {
  auto path_of = [](DbResult<BackupResult> r) -> DbResult<std::string> {
    if (!r.ok()) return make_err(r.error());
    return r->path;
  };
  return {
      {"online single-file",
       [&dir, path_of](const std::string& target) {
         auto db = open_db(dir.at("g.tovik"));
         return path_of(create_backup(*db, target, BackupConfig{false, true}));
       }},
      {"online directory",
       [&dir, path_of](const std::string& target) {
         auto db = MultiFileDb::open(dir.at("m"), MultiFileOpenOptions{});
         if (!db.ok()) return DbResult<std::string>(make_err(db.error()));
         return path_of(create_backup(**db, target, BackupConfig{false, true}));
       }},
      {"online mvcc directory",
       [&dir, path_of](const std::string& target) {
         auto db = MultiFileDb::open(dir.at("m"), with_mvcc(true));
         if (!db.ok()) return DbResult<std::string>(make_err(db.error()));
         return path_of(create_backup(**db, target, BackupConfig{false, true}));
       }},
      {"offline single-file",
       [&dir, path_of](const std::string& target) { return path_of(create_offline_backup(dir.at("g.tovik"), target, true)); }},
      {"offline directory",
       [&dir, path_of](const std::string& target) { return path_of(create_offline_backup(dir.at("m"), target, true)); }},
      {"restore single-file", [&dir](const std::string& target) { return restore_backup(dir.at("g.tovik"), target, true); }},
      {"restore directory", [&dir](const std::string& target) { return restore_backup(dir.at("m"), target, true); }},
  };
}

TEST(Overwrite, ReplacesOnlyRegularFilesAndDatabaseDirectories) {
  TempDir dir;
  make_sources(dir);
  fs::create_directories(dir.at("home/.ssh"));
  write_file(dir.at("home/.ssh/id"), "private key");
  const std::string t = dir.at("t.tovik");
  // Someone's own things at the target: none of them may be removed or changed.
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"home-like tree",
       [&] {
         fs::create_directories(t + "/.ssh");
         write_file(t + "/.ssh/id", "key");
         write_file(t + "/notes.txt", "notes");
       }},
      {"manifest among other things",
       [&] {
         fs::create_directories(t + "/wal");
         write_file(t + "/manifest.gdm", "m");
         write_file(t + "/notes.txt", "notes");
       }},
      {"a database's entries without a manifest",
       [&] {
         fs::create_directories(t + "/wal");
         write_file(t + "/wal/mine", "data");
       }},
      {"link to a tree", [&] { fs::create_directory_symlink(dir.at("home"), t); }},
      {"link to a file", [&] { fs::create_symlink(dir.at("home/.ssh/id"), t); }},
      {"dangling link", [&] { fs::create_symlink(dir.at("nowhere"), t); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
  };
  // What is ours to replace.
  const std::vector<std::pair<const char*, std::function<void()>>> replaced = {
      {"regular file", [&] { write_file(t, "old"); }},
      {"database directory",
       [&] {
         for (const char* sub : {"/wal", "/snapshots", "/trash/old"}) fs::create_directories(t + sub);
         for (const char* f : {"/manifest.gdm", "/manifest.tmp", "/lock.gdl", "/wal/wal_0000000000000009.gdw"}) {
           write_file(t + f, "x");
         }
       }},
      {"empty directory", [&] { fs::create_directories(t); }},
  };
  const std::vector<std::string> sources = dir.names();
  for (const auto& [copy_name, copy] : copies(dir)) {
    for (const auto& [what, make] : refused) {
      SCOPED_TRACE(std::string(copy_name) + " onto " + what);
      make();
      const std::vector<std::string> before = listing(t);
      EXPECT_EQ(err(copy(t)), std::string("Internal error: ") + kTargetNotReplaceableMessage);
      EXPECT_EQ(listing(t), before);
      EXPECT_EQ(listing(dir.at("home")), (std::vector<std::string>{"./", ".ssh/", ".ssh/id = private key"}));
      ASSERT_TRUE(remove_tree(t).ok());
      EXPECT_EQ(dir.names(), sources);  // nothing temporary left beside it
    }
    for (const auto& [what, make] : replaced) {
      SCOPED_TRACE(std::string(copy_name) + " onto " + what);
      make();
      auto r = copy(t);
      ASSERT_TRUE(r.ok()) << err(r);
      EXPECT_EQ(*r, t);
      EXPECT_NE(read_all(t), "old");
      EXPECT_FALSE(fs::exists(t + "/trash"));
      ASSERT_TRUE(remove_tree(t).ok());
      EXPECT_EQ(dir.names(), sources);
    }
  }
}

// Once the new copy holds the target's name the call has done what it was asked: an old tree that
// cannot be removed then is left beside it, named in a warning with the reason, and the call
// succeeds.
TEST(Overwrite, OldTreeLeftBehindIsNamedInAWarning) {
  TempDir dir;
  make_sources(dir);
  const std::string t = dir.at("t.tovik");
  const std::vector<std::string> sources = dir.names();
  for (const auto& [copy_name, each] : copies(dir)) {
    SCOPED_TRACE(copy_name);
    const auto& copy = each;  // called in a lambda, which not every compiler lets capture a binding
    make_old_database_directory(t);
    const std::vector<std::string> old = listing(t);
    DbResult<std::string> made = make_err(DbError::internal("not run"));
    const std::vector<std::string> warned = warnings_of([&] {
      FaultInjection::fail_remove_countdown = 1;
      made = copy(t);
    });
    FaultInjection::reset();
    ASSERT_TRUE(made.ok()) << err(made);
    EXPECT_NE(listing(t), old);
    const std::vector<std::string> left = dir.leftovers(t, sources);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(t + ".tmp.", 0), 0u);
    EXPECT_EQ(warned, std::vector<std::string>{"Warning: Left " + left[0] + " behind (what " + t +
                                               " held before; removing it failed: IO error: Input/output error (os "
                                               "error 5))"});
    // What could be removed was: the one entry whose removal failed is left, in what is left of
    // the old tree.
    const std::vector<std::string> kept = listing(left[0]);
    EXPECT_GT(kept.size(), 1u);
    EXPECT_LT(kept.size(), old.size());
    EXPECT_TRUE(std::includes(old.begin(), old.end(), kept.begin(), kept.end()));
    ASSERT_TRUE(remove_tree(left[0]).ok());
    ASSERT_TRUE(remove_tree(t).ok());
  }
}

// Until the directory holding the target is synced after the new copy took its name, a crash may
// give the name back to the old entry, so nothing of that goes before the sync: when it fails, the
// call reports the failure and the old entry stays whole under its temporary name, named in a
// warning, nothing else left or removed. A sync failing before the copy holds the name leaves the
// target as it was and nothing beside it. Swept over every sync of every copy that takes
// `overwrite`, onto a database directory and onto a file, with the system's swap and without it
// (the old entry moved aside first).
TEST(Overwrite, FailedSyncOnceTheCopyIsInPlaceKeepsTheOldEntry) {
  TempDir dir;
  make_sources(dir);
  const std::string t = dir.at("t.tovik");
  const std::vector<std::pair<const char*, std::function<void()>>> olds = {
      {"database directory", [&] { make_old_database_directory(t); }},
      {"backup directory", [&] { make_old_backup_directory(t); }},
      {"regular file", [&] { write_file(t, "old backup"); }},
  };
  const std::vector<std::string> sources = dir.names();
  for (bool swap : {true, false}) {
    for (const auto& [copy_name, each] : copies(dir)) {
      const auto& copy = each;  // called in a lambda, which not every compiler lets capture a binding
      for (const auto& [old_name, make_old] : olds) {
        std::vector<std::vector<std::string>> placed;  // the target's listings where the copy held its name
        for (int k = 1;; ++k) {
          SCOPED_TRACE(std::string(copy_name) + " onto a " + old_name + (swap ? "" : ", no swap") + ", sync " +
                       std::to_string(k));
          ASSERT_LT(k, 100) << "the copy never finished";
          make_old();
          const std::vector<std::string> old = listing(t);
          DbResult<std::string> made = make_err(DbError::internal("not run"));
          const std::vector<std::string> warned = warnings_of([&] {
            FaultInjection::refuse_exchange = !swap;
            FaultInjection::fail_sync_countdown = k;
            made = copy(t);
            FaultInjection::reset();
          });
          const std::vector<std::string> left = dir.leftovers(t, sources);
          const std::vector<std::string> now = listing(t);
          const bool done = made.ok();
          if (!done) {
            EXPECT_EQ(err(made), "IO error: Input/output error (os error 5)");
          }
          if (done || now == old) {
            EXPECT_TRUE(left.empty());
            EXPECT_EQ(warned, std::vector<std::string>{});
            if (done) {
              for (const auto& earlier : placed) EXPECT_EQ(earlier, now);
            }
          } else {
            placed.push_back(now);
            if (fs::is_regular_file(fs::symlink_status(t)) && std::string(old_name) == "regular file") {
              // A file renamed over a file: the rename took the old one, whole or not at all.
              EXPECT_TRUE(left.empty());
              EXPECT_EQ(warned, std::vector<std::string>{});
            } else {
              ASSERT_EQ(left.size(), 1u);
              EXPECT_EQ(left[0].rfind(t + (swap ? ".tmp." : ".old."), 0), 0u) << left[0];
              EXPECT_EQ(listing(left[0]), old);
              EXPECT_EQ(warned, std::vector<std::string>{"Warning: Left " + left[0] + " behind (what " + t +
                                                         " held before; kept, as the swap may not be durable: IO "
                                                         "error: Input/output error (os error 5))"});
            }
          }
          for (const std::string& path : left) ASSERT_TRUE(remove_tree(path).ok());
          ASSERT_TRUE(remove_tree(t).ok());
          if (done) break;
        }
        EXPECT_FALSE(placed.empty());
      }
    }
  }
}

// Renames the directory `from` to `to` once, in the moment before a lock is taken on the lock file
// inside it.
class RenameAtLockFileLock : public testing::InstalledObserver {
 public:
  RenameAtLockFileLock(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  void locking(int fd) override {
    struct stat locked, named;
    if (renamed_ || ::fstat(fd, &locked) != 0 || ::lstat((from_ + "/lock.gdl").c_str(), &named) != 0 ||
        locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
      return;
    }
    renamed_ = ::rename(from_.c_str(), to_.c_str()) == 0;
  }
  bool renamed() const { return renamed_; }

 private:
  std::string from_, to_;
  bool renamed_ = false;
};

// A copy replacing a directory that has no lock file (a backup made online) makes one to hold the
// lock an open takes. Where the old directory stays, it is left as it was: here someone renames it
// away just as the copy locks it, so the copy finds the name free and takes it, and the old
// directory, wherever it went, holds no lock file of the copy's and keeps its modification time.
// (Where the swap is not durable the old directory kept holds none either: see
// FailedSyncOnceTheCopyIsInPlaceKeepsTheOldEntry.)
TEST(OverwriteRace, AnOldDirectoryThatStaysKeepsNoLockFileOfTheCopy) {
  TempDir dir;
  make_sources(dir);
  const std::string t = dir.at("t.tovik");
  const std::string moved = dir.at("moved");
  const std::vector<std::string> sources = dir.names();
  const struct timespec old_time[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  for (const auto& [copy_name, copy] : copies(dir)) {
    SCOPED_TRACE(copy_name);
    make_old_backup_directory(t);
    ASSERT_EQ(::utimensat(AT_FDCWD, t.c_str(), old_time, 0), 0);
    const std::vector<std::string> old = listing(t);
    DbResult<std::string> made = make_err(DbError::internal("not run"));
    bool renamed = false;
    {
      RenameAtLockFileLock at(t, moved);
      made = copy(t);
      renamed = at.renamed();
    }
    ASSERT_TRUE(renamed);
    ASSERT_TRUE(made.ok()) << err(made);
    EXPECT_EQ(listing(moved), old);
    struct stat st;
    ASSERT_EQ(::stat(moved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, old_time[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(dir.leftovers(t, sources), std::vector<std::string>{moved});
    ASSERT_TRUE(remove_tree(moved).ok());
    ASSERT_TRUE(remove_tree(t).ok());
  }
}

// Every walk of a copy holds on a tree of any depth, run on a small stack with few descriptors to
// spare (where a recursion or a descriptor per level crashes or fails): a backup's size counts
// each file of it once, however deep; a whole copy (restore, offline backup: one walk) copies a
// tree deeper than any path can name, every file of it; an overwrite removes an old target of any
// depth whole.
TEST(DeepTree, SizesCopiesAndOverwritesHoldOnAnyDepth) {
  TempDir dir;
  make_sources(dir);
  constexpr int kDepth = 3000;
  const std::string b = dir.at("b");
  ASSERT_TRUE(create_offline_backup(dir.at("m"), b, false).ok());
  const auto shallow = get_backup_info(b);
  ASSERT_TRUE(shallow.ok()) << err(shallow);
  // Three bytes at every hundredth level below wal/.
  ASSERT_TRUE(testing::make_deep_chain(b + "/wal", kDepth, [](int fd, int level) {
    return level % 100 != 0 || testing::put_file_at(fd, "f", "abc");
  }));
  const std::vector<std::string> sources = dir.names();
  EXPECT_EQ(testing::run_confined([&] {
              auto info = get_backup_info(b);
              return info.ok() && info->size == shallow->size + 3 * kDepth / 100;
            }),
            0);
  const std::string r = dir.at("r");
  EXPECT_EQ(testing::run_confined([&] {
              if (!restore_backup(b, r, false).ok()) return false;
              auto info = get_backup_info(r);
              return info.ok() && info->size == shallow->size + 3 * kDepth / 100;
            }),
            0);
  std::vector<std::string> with_r = sources;
  with_r.push_back("r");
  std::sort(with_r.begin(), with_r.end());
  EXPECT_EQ(dir.names(), with_r);

  const std::string t = dir.at("t.tovik");
  make_old_database_directory(t);
  ASSERT_TRUE(testing::make_deep_chain(t + "/wal", kDepth));
  EXPECT_EQ(testing::run_confined([&] { return create_offline_backup(dir.at("m"), t, true).ok(); }), 0);
  EXPECT_FALSE(fs::exists(t + "/wal/d"));
  EXPECT_EQ(dir.leftovers(t, with_r), std::vector<std::string>{});
  // Deep trees (`b`, `r`, and whatever a failed run left) are more than a path-based removal can reach.
  for (const std::string& path : dir.leftovers("", {})) ASSERT_TRUE(remove_tree(path).ok());
}

// Exchanges the entries `a` of the open directory `dir_a` and `b` of `dir_b` (renameat2 with
// RENAME_EXCHANGE) over and over on a thread of its own, as another process that may write there
// can at any moment, until stopped. Starts only once the first exchange is done, so the race is on
// before the caller goes on, however busy the machine.
class Exchanger {
 public:
  Exchanger(int dir_a, std::string a, int dir_b, std::string b)
      : thread_([this, dir_a, a = std::move(a), dir_b, b = std::move(b)] {
          while (!stop_.load()) {
            if (exchange(dir_a, a, dir_b, b)) swaps_.fetch_add(1);
            if (++tries_ == 1000 && swaps_.load() == 0) failed_ = true;  // nothing to exchange
          }
        }) {
    while (swaps_.load() == 0 && !failed_.load()) std::this_thread::yield();
  }
  ~Exchanger() { stop(); }
  // Stops the exchanges; returns how many there were.
  uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_.load();
  }
  static bool exchange(int dir_a, const std::string& a, int dir_b, const std::string& b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    return ::renameat2(dir_a, a.c_str(), dir_b, b.c_str(), RENAME_EXCHANGE) == 0;
#else
    return false;
#endif
  }
  // Whether this system and the file system under `dir` exchange entries.
  static bool supported(const std::string& dir) {
    fs::create_directories(dir + "/probe_a");
    write_file(dir + "/probe_b", "");
    const bool ok = exchange(AT_FDCWD, dir + "/probe_a", AT_FDCWD, dir + "/probe_b");
    fs::remove_all(dir + "/probe_a");
    fs::remove_all(dir + "/probe_b");
    return ok;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> swaps_{0};
  uint64_t tries_ = 0;
  std::thread thread_;  // last: it runs as soon as it is made
};

size_t entries_in(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// An overwrite removes the old target by the entries it opened, never by a path that someone may
// lead elsewhere meanwhile: while a folder of the old target (wal/x, thousands of files) is
// exchanged over and over with a link beside it to a folder outside holding files of the same
// names, no copy that takes `overwrite` removes any of those, and each either succeeds, with the
// new copy in place and whatever of the old tree it could not remove named in a warning, or fails.
TEST(OverwriteRace, OldTargetIsRemovedWithoutFollowingLinksSwappedIn) {
  TempDir dir;
  if (!Exchanger::supported(dir.path())) GTEST_SKIP() << "no exchange of entries here";
  make_sources(dir);
  constexpr int kFiles = 2000;
  const std::string outside = dir.at("outside");
  fs::create_directories(outside);
  auto file_name = [](int i) { return "f" + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) write_file(outside + "/" + file_name(i), "");
  const std::string t = dir.at("t.tovik");
  const std::vector<std::string> sources = dir.names();
  for (int round = 0; round < 3; ++round) {
    for (const auto& [copy_name, each] : copies(dir)) {
      SCOPED_TRACE(std::string(copy_name) + ", round " + std::to_string(round));
      const auto& copy = each;  // called in a lambda, which not every compiler lets capture a binding
      fs::create_directories(t + "/wal/x");
      write_file(t + "/manifest.gdm", "old manifest");
      for (int i = 0; i < kFiles; ++i) write_file(t + "/wal/x/" + file_name(i), "");
      fs::create_directory_symlink(outside, t + "/wal/l");
      // Held open, the old target's wal/ is where the exchanges go on after the new copy has
      // taken its name.
      UniqueFd wal(::open((t + "/wal").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(wal.valid());
      DbResult<std::string> made = make_err(DbError::internal("not run"));
      std::vector<std::string> warned;
      {
        Exchanger swapping(wal.get(), "x", wal.get(), "l");
        warned = warnings_of([&] { made = copy(t); });
      }
      ASSERT_EQ(entries_in(outside), static_cast<size_t>(kFiles));
      const std::vector<std::string> left = dir.leftovers(t, sources);
      if (made.ok()) {
        EXPECT_EQ(*made, t);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t)) || fs::exists(t + "/manifest.gdm"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(t + "/wal/x")));
        // Only what a warning names is left beside it.
        std::vector<std::string> named;
        for (const std::string& line : warned) {
          const std::string head = "Warning: Left " + t + ".tmp.";
          ASSERT_EQ(line.rfind(head, 0), 0u) << line;
          const size_t from = head.size() - (t + ".tmp.").size();
          const size_t end = line.find(" behind (what " + t + " held before; removing it failed: ");
          ASSERT_NE(end, std::string::npos) << line;
          named.push_back(line.substr(from, end - from));
        }
        std::sort(named.begin(), named.end());
        EXPECT_EQ(named, left);
      }
      for (const std::string& path : left) fs::remove_all(path);
      fs::remove_all(t);
    }
  }
  ASSERT_EQ(entries_in(outside), static_cast<size_t>(kFiles));
}

// An online backup decides on the folder it opened whether it reads it whole or, reached through a
// link, only the layout's own files: while the database's wal/ or snapshots/ (the database was
// optimised, so both hold its files) is exchanged over and over with a link to a folder outside,
// no copy ever holds what that folder holds.
TEST(OnlineBackupRace, FolderSwappedForALinkLendsNothingForeign) {
  for (bool mvcc : {false, true}) {
    for (const char* sub : {kWalDirName, kSnapshotsDirName}) {
      SCOPED_TRACE(std::string(mvcc ? "mvcc directory" : "directory") + ", " + sub);
      TempDir dir;
      if (!Exchanger::supported(dir.path())) GTEST_SKIP() << "no exchange of entries here";
      make_sources(dir);
      fs::create_directories(dir.at("home/.ssh"));
      write_file(dir.at("home/canary.txt"), "CANARY");
      write_file(dir.at("home/.ssh/id"), "CANARY");
      fs::create_directory_symlink(dir.at("home"), dir.at("link"));
      auto db = MultiFileDb::open(dir.at("m"), with_mvcc(mvcc));
      ASSERT_TRUE(db.ok()) << err(db);
      ASSERT_TRUE((*db)->optimize().ok());
      ASSERT_FALSE(fs::is_empty(dir.at("m/") + sub));
      {
        Exchanger swapping(AT_FDCWD, dir.at("m/") + sub, AT_FDCWD, dir.at("link"));
        for (int round = 0; round < 40; ++round) {
          SCOPED_TRACE(round);
          DbResult<BackupResult> made = make_err(DbError::internal("not run"));
          (void)warnings_of([&] { made = create_backup(**db, dir.at("b"), BackupConfig{false, true}); });
          ASSERT_TRUE(made.ok()) << err(made);
          for (const std::string& line : listing(dir.at("b"))) {
            ASSERT_EQ(line.find("CANARY"), std::string::npos) << line;
            ASSERT_EQ(line.find(".ssh"), std::string::npos) << line;
          }
        }
      }
      if (fs::is_symlink(dir.at("m/") + sub)) {
        ASSERT_TRUE(Exchanger::exchange(AT_FDCWD, dir.at("m/") + sub, AT_FDCWD, dir.at("link")));
      }
      ASSERT_TRUE((*db)->close().ok());
      EXPECT_EQ(read_all(dir.at("home/canary.txt")), "CANARY");
    }
  }
}

// Exchanges `wal` inside every copy being made in `parent` beside its target `target_name` (under
// its temporary name) with the entry `with`; whether one was exchanged.
bool swap_wal_of_copies(const std::string& parent, const std::string& target_name, const std::string& with) {
  const std::string prefix = target_name + ".tmp.";
  bool swapped = false;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0 &&
        Exchanger::exchange(AT_FDCWD, it->path().string() + "/wal", AT_FDCWD, with)) {
      swapped = true;
    }
  }
  return swapped;
}

std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A copy writes only into the folders it made: while `wal` inside a copy being made (under its
// temporary name beside the target) is exchanged over and over with a link to a folder outside,
// nothing lands in that folder, whichever copy runs; a copy that reports success stands whole at
// its target (unless the swap came after its last look), one that fails says so as an IO error.
TEST(CopyRace, AFolderOfTheCopySwappedForALinkTakesNothingOutside) {
  TempDir dir;
  if (!Exchanger::supported(dir.path())) GTEST_SKIP() << "no exchange of entries here";
  make_sources(dir);
  // Files enough in the source's wal/ that the copy spends a while in its own.
  const std::string b = dir.at("b");
  ASSERT_TRUE(create_offline_backup(dir.at("m"), b, false).ok());
  for (int i = 0; i < 300; ++i) write_file(b + "/wal/x" + std::to_string(i), "x");
  const std::string outside = dir.at("outside");
  fs::create_directories(outside);
  const std::string t = dir.at("t");
  const std::string link = dir.at("l");
  std::vector<std::pair<const char*, std::function<DbResult<std::string>()>>> runs = {
      {"restore", [&] { return restore_backup(b, t, true); }},
      {"offline",
       [&]() -> DbResult<std::string> {
         auto made = create_offline_backup(b, t, true);
         if (!made.ok()) return make_err(made.error());
         return made->path;
       }},
  };
  for (bool mvcc : {false, true}) {
    runs.emplace_back(mvcc ? "online mvcc" : "online", [&dir, &t, mvcc]() -> DbResult<std::string> {
      auto db = MultiFileDb::open(dir.at("m"), with_mvcc(mvcc));
      if (!db.ok()) return make_err(db.error());
      auto made = create_backup(**db, t, BackupConfig{false, true});
      if (!made.ok()) return make_err(made.error());
      return made->path;
    });
  }
  uint64_t swaps = 0;
  int whole = 0;
  for (const auto& [name, run] : runs) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round));
      fs::remove_all(link);
      fs::create_directory_symlink(outside, link);
      std::atomic<bool> stop{false};
      std::thread swapping([&] {
        while (!stop.load()) swaps += swap_wal_of_copies(dir.path(), "t", link);
      });
      DbResult<std::string> made = make_err(DbError::internal("not run"));
      (void)warnings_of([&] { made = run(); });
      stop = true;
      swapping.join();
      ASSERT_EQ(entries_in(outside), 0u);
      // A copy that succeeds holds every file it copied in the folders it made; what a swap in the
      // moment between its last look and its rename into place (or any moment after) does to the
      // target is the swapping process's doing.
      if (made.ok() && fs::is_directory(fs::symlink_status(t + "/wal"))) {
        ++whole;
        ASSERT_TRUE(fs::exists(t + "/manifest.gdm"));
        EXPECT_EQ(names_in(t + "/wal"), names_in(std::string(name).rfind("online", 0) == 0 ? dir.at("m/wal") : b + "/wal"));
      } else if (!made.ok()) {
        EXPECT_EQ(err(made).rfind("IO error: ", 0), 0u) << err(made);
      }
      for (const std::string& left : dir.leftovers(t, {"b", "g.tovik", "l", "m", "outside"})) fs::remove_all(left);
      fs::remove_all(t);
    }
  }
  EXPECT_GT(swaps, 0u);
  EXPECT_GT(whole, 0);
}

// Exchanges `wal` inside the copy being made beside `target` (its temporary name) with `with`,
// once, at the k-th sync of the process after it is installed.
class SwapAtSync : public testing::InstalledObserver {
 public:
  SwapAtSync(std::string parent, std::string target_name, std::string with, int k)
      : parent_(std::move(parent)), target_name_(std::move(target_name)), with_(std::move(with)), k_(k) {}
  void synced(int) override {
    if (++syncs_ == k_) swapped_ = swap_wal_of_copies(parent_, target_name_, with_);
  }
  int syncs() const { return syncs_; }
  bool swapped() const { return swapped_; }

 private:
  std::string parent_, target_name_, with_;
  int k_;
  int syncs_ = 0;
  bool swapped_ = false;
};

// The same swap at one moment, at every sync of each copy in turn: wherever it falls, the copy
// fails with an IO error, or it succeeds and its target's wal/ is the folder the copy made,
// holding every file; nothing is ever written outside.
TEST(CopyRace, AFolderSwappedAtAnySyncFailsTheCopyOrMissesIt) {
  TempDir dir;
  if (!Exchanger::supported(dir.path())) GTEST_SKIP() << "no exchange of entries here";
  make_sources(dir);
  const std::string b = dir.at("b");
  ASSERT_TRUE(create_offline_backup(dir.at("m"), b, false).ok());
  const std::string outside = dir.at("outside");
  fs::create_directories(outside);
  const std::string t = dir.at("t");
  const std::string link = dir.at("l");
  const auto path_of = [](DbResult<BackupResult> r) -> DbResult<std::string> {
    if (!r.ok()) return make_err(r.error());
    return r->path;
  };
  const std::vector<std::pair<const char*, std::function<DbResult<std::string>()>>> runs = {
      {"restore", [&] { return restore_backup(b, t, true); }},
      {"offline", [&] { return path_of(create_offline_backup(b, t, true)); }},
      {"online",
       [&]() -> DbResult<std::string> {
         auto db = MultiFileDb::open(dir.at("m"), MultiFileOpenOptions{});
         if (!db.ok()) return make_err(db.error());
         return path_of(create_backup(**db, t, BackupConfig{false, true}));
       }},
  };
  for (const auto& [name, run] : runs) {
    int swaps = 0;
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string(name) + ", swap at sync " + std::to_string(k));
      fs::remove_all(link);
      fs::create_directory_symlink(outside, link);
      DbResult<std::string> made = make_err(DbError::internal("not run"));
      int syncs = 0;
      bool swapped = false;
      {
        SwapAtSync swap(dir.path(), "t", link, k);
        (void)warnings_of([&] { made = run(); });
        syncs = swap.syncs();
        swapped = swap.swapped();
      }
      ASSERT_EQ(entries_in(outside), 0u);
      if (made.ok()) {
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(t + "/wal")));
        EXPECT_EQ(names_in(t + "/wal"), names_in(std::string(name) == "online" ? dir.at("m/wal") : b + "/wal"));
      } else {
        EXPECT_TRUE(swapped);
        EXPECT_EQ(err(made).rfind("IO error: ", 0), 0u) << err(made);
      }
      swaps += swapped;
      for (const std::string& left : dir.leftovers(t, {"b", "g.tovik", "l", "m", "outside"})) fs::remove_all(left);
      fs::remove_all(t);
      if (k > syncs) break;
    }
    EXPECT_GT(swaps, 1) << name;
  }
}

TEST(Restore, RefusedWhileTheBackupIsOpenForWriting) {
  // Under sync mode off the commit is only in the writer's memory: a copy of the file would lack
  // it, so the restore waits for the writer to close. A reader does not stop it.
  TempDir dir;
  auto db = open_db(dir.at("g.tovik"), SyncMode::Off);
  fill(*db);
  EXPECT_EQ(err(restore_backup(dir.at("g.tovik"), dir.at("r"), false)),
            std::string("Internal error: ") + kBackupInUseMessage);
  EXPECT_FALSE(fs::exists(dir.at("r.tovik")));
  const std::string expected = dump(*db);
  ASSERT_TRUE(db->close().ok());
  db.reset();
  auto reader = open_db(dir.at("g.tovik"), SyncMode::Full, true);
  auto restored = restore_backup(dir.at("g.tovik"), dir.at("r"), false);
  ASSERT_TRUE(restored.ok()) << err(restored);
  EXPECT_EQ(dump(*open_db(*restored)), expected);
}

// Runs `copy` (of `source` onto `target`) in a forked child that ends just before its k-th write,
// sync, rename or unlink, for every k until a child finishes. Wherever it stops, the target is
// whole (the old entry, or an exact copy of the source) and only temporary names are left beside
// it.
void crash_at_every_step(const std::function<void(const TempDir&)>& setup,
                         const std::function<bool(const TempDir&)>& copy, const std::string& source,
                         const std::string& target) {
  for (int k = 1;; ++k) {
    ASSERT_LT(k, 500) << "the copy never finished";
    SCOPED_TRACE(k);
    TempDir dir;
    setup(dir);
    const std::vector<std::string> before = dir.names();
    const std::vector<std::string> old_state = listing(dir.at(target));
    const int status = testing::run_in_child([&] {
      FaultInjection::crash_countdown = k;
      if (!copy(dir)) ::_exit(1);
    });
    ASSERT_TRUE(status == 0 || status == FaultInjection::kCrashExitCode) << status;
    const std::vector<std::string> new_state = listing(dir.at(source));
    ASSERT_NE(old_state, new_state);
    const std::vector<std::string> state = listing(dir.at(target));
    EXPECT_TRUE(state == old_state || state == new_state);
    for (const std::string& name : dir.names()) {
      if (std::find(before.begin(), before.end(), name) != before.end()) continue;
      // The copy's temporary names, and the file of its turn at the target's name.
      EXPECT_TRUE(name.rfind(target + ".tmp.", 0) == 0 || name.rfind(target + ".old.", 0) == 0 ||
                  name == target + ".turn")
          << name;
      EXPECT_NE(status, 0) << name;
    }
    if (status == 0) {
      EXPECT_EQ(state, new_state);
      break;
    }
  }
}

TEST(BackupCrash, TargetIsWholeWhereverTheCopyStops) {
  {
    // Swapping needs the system's atomic exchange; without it an old directory is moved aside
    // first, and a crash between the two renames leaves the target's name empty.
    TempDir probe;
    write_file(probe.at("a"), "a");
    fs::create_directories(probe.at("b"));
    auto swapped = exchange_paths(probe.at("a"), probe.at("b"));
    ASSERT_TRUE(swapped.ok()) << err(swapped);
    if (!*swapped) GTEST_SKIP() << "no atomic exchange of names here";
  }
  SCOPED_TRACE("a directory backup restored over a database directory");
  crash_at_every_step(
      [&](const TempDir& dir) {
        make_sources(dir);
        make_old_database_directory(dir.at("t"));
      },
      [](const TempDir& dir) { return restore_backup(dir.at("m"), dir.at("t"), true).ok(); }, "m", "t");
  SCOPED_TRACE("a file restored over a database directory");
  crash_at_every_step(
      [&](const TempDir& dir) {
        make_sources(dir);
        make_old_database_directory(dir.at("t.tovik"));
      },
      [](const TempDir& dir) { return restore_backup(dir.at("g.tovik"), dir.at("t.tovik"), true).ok(); },
      "g.tovik", "t.tovik");
  SCOPED_TRACE("an offline file copy over a file");
  crash_at_every_step(
      [&](const TempDir& dir) {
        make_sources(dir);
        write_file(dir.at("t"), "old backup");
      },
      [](const TempDir& dir) { return create_offline_backup(dir.at("g.tovik"), dir.at("t"), true).ok(); },
      "g.tovik", "t");
}

}  // namespace
}  // namespace tovik

namespace tovik {
namespace {

// Someone's folder beside the target, which another process may rename but not write into: a
// marker and a few files, found wherever the renames leave it.
constexpr int kSiblingFiles = 20;
void make_sibling(const std::string& path) {
  fs::create_directories(path);
  write_file(path + "/marker", "someone's");
  for (int i = 0; i < kSiblingFiles; ++i) write_file(path + "/f" + std::to_string(i), "data");
}
// The folders in `dir` holding the sibling's marker, with how many entries each holds.
std::vector<size_t> siblings_in(const std::string& dir) {
  std::vector<size_t> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (fs::is_directory(fs::symlink_status(e.path())) && read_all(e.path().string() + "/marker") == "someone's") {
      found.push_back(entries_in(e.path().string()));
    }
  }
  return found;
}

// Exchanges, once, at the k-th sync of the process, the sibling `with` with the first entry beside
// the target `target_name` in `parent` that one of `prefixes` begins (the target itself for "").
class SwapSiblingAtSync : public testing::InstalledObserver {
 public:
  SwapSiblingAtSync(std::string parent, std::vector<std::string> prefixes, std::string with, int k)
      : parent_(std::move(parent)), prefixes_(std::move(prefixes)), with_(std::move(with)), k_(k) {}
  void synced(int) override {
    if (++syncs_ != k_) return;
    std::error_code ec;
    for (fs::directory_iterator it(parent_, ec), end; !ec && it != end && !swapped_; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      for (const std::string& prefix : prefixes_) {
        if (name.rfind(prefix, 0) == 0 && it->path().string() != with_ &&
            Exchanger::exchange(AT_FDCWD, it->path().string(), AT_FDCWD, with_)) {
          swapped_ = true;
          break;
        }
      }
    }
  }
  int syncs() const { return syncs_; }

 private:
  std::string parent_;
  std::vector<std::string> prefixes_;
  std::string with_;
  int k_;
  int syncs_ = 0;
  bool swapped_ = false;
};

// Every temporary name of `target` left in `dir` (`<target>.tmp.*`, `<target>.old.*`).
std::vector<std::string> temporaries_left(const TempDir& dir, const std::string& target) {
  std::vector<std::string> out;
  for (const std::string& name : dir.names()) {
    const std::string path = dir.at(name);
    if (path.rfind(target + ".tmp.", 0) == 0 || path.rfind(target + ".old.", 0) == 0) out.push_back(path);
  }
  return out;
}

// Whether a warning line names `path` as left behind (or, when it holds someone else's entry, as
// left alone).
bool named_as_left(const std::vector<std::string>& warned, const std::string& path) {
  return std::any_of(warned.begin(), warned.end(), [&](const std::string& line) {
    return line.rfind("Warning: Left " + path + " behind (", 0) == 0 || line.rfind("Warning: Left " + path + " alone (", 0) == 0;
  });
}

// An overwrite removes only what it set aside. At every sync of every copy that takes `overwrite`
// onto an old database directory, another process that may rename in the target's folder
// exchanges someone's folder beside it with the copy's temporary name or the name the old target
// is set aside under, or with the target itself; with the system's swap and without it, and with
// the copy failing at the next sync (its cleanup then removes the copy by name). Whatever the
// moment, that folder keeps every file; the call succeeds, or fails with an IO error or the
// refusal of a target that is not ours; and every temporary name it leaves is named in a warning.
TEST(OverwriteRace, RemovesOnlyWhatItSetAside) {
  TempDir dir;
  if (!Exchanger::supported(dir.path())) GTEST_SKIP() << "no exchange of entries here";
  make_sources(dir);
  const std::string t = dir.at("t.tovik");
  const std::string sibling = dir.at("s");
  const std::vector<std::string> sources = dir.names();
  struct Swap {
    const char* what;
    std::vector<std::string> prefixes;
    bool fail_next;
  };
  const std::vector<Swap> swaps = {
      {"the temporary names", {"t.tovik.tmp.", "t.tovik.old."}, false},
      {"the temporary names, the copy failing next", {"t.tovik.tmp.", "t.tovik.old."}, true},
      {"the target", {"t.tovik"}, false},
  };
  int hit = 0;
  for (bool exchange : {true, false}) {
    for (const Swap& swap : swaps) {
      for (const auto& [copy_name, each] : copies(dir)) {
        const auto& copy = each;  // called in a lambda, which not every compiler lets capture a binding
        for (int k = 1;; ++k) {
          SCOPED_TRACE(std::string(copy_name) + ", " + swap.what + (exchange ? "" : ", no swap") + ", sync " +
                       std::to_string(k));
          ASSERT_LT(k, 100) << "the copy never finished";
          make_old_database_directory(t);
          make_sibling(sibling);
          DbResult<std::string> made = make_err(DbError::internal("not run"));
          int syncs = 0;
          std::vector<std::string> warned;
          {
            SwapSiblingAtSync at(dir.path(), swap.prefixes, sibling, k);
            warned = warnings_of([&] {
              FaultInjection::refuse_exchange = !exchange;
              if (swap.fail_next) FaultInjection::fail_sync_countdown = k + 1;
              made = copy(t);
              FaultInjection::reset();
            });
            syncs = at.syncs();
          }
          ASSERT_EQ(siblings_in(dir.path()), std::vector<size_t>{kSiblingFiles + 1});
          if (!made.ok()) {
            const std::string e = err(made);
            EXPECT_TRUE(e.rfind("IO error: ", 0) == 0 || e == std::string("Internal error: ") + kTargetNotReplaceableMessage)
                << e;
          }
          for (const std::string& left : temporaries_left(dir, t)) {
            EXPECT_TRUE(named_as_left(warned, left)) << left;
            ++hit;
          }
          for (const std::string& path : dir.leftovers("", sources)) fs::remove_all(path);
          if (k > syncs) break;
        }
      }
    }
  }
  EXPECT_GT(hit, 0);
}

// A copy that fails reports what ended it, and names in a warning the unfinished copy its cleanup
// could not remove: every sync of every copy (onto a new target) fails in turn, with the first
// removal of the cleanup failing too.
TEST(FailedCopy, ReportsItsCauseAndNamesWhatItLeaves) {
  TempDir dir;
  make_sources(dir);
  const std::string t = dir.at("t.tovik");
  const std::vector<std::string> sources = dir.names();
  int named = 0;
  for (const auto& [copy_name, each] : copies(dir)) {
    const auto& copy = each;  // called in a lambda, which not every compiler lets capture a binding
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string(copy_name) + ", sync " + std::to_string(k));
      ASSERT_LT(k, 100) << "the copy never finished";
      DbResult<std::string> made = make_err(DbError::internal("not run"));
      const std::vector<std::string> warned = warnings_of([&] {
        FaultInjection::fail_sync_countdown = k;
        FaultInjection::fail_remove_countdown = 1;
        made = copy(t);
        FaultInjection::reset();
      });
      const std::vector<std::string> left = temporaries_left(dir, t);
      for (const std::string& path : dir.leftovers("", sources)) fs::remove_all(path);
      if (made.ok()) break;
      EXPECT_EQ(err(made), "IO error: Input/output error (os error 5)");
      std::vector<std::string> expected;
      for (const std::string& path : left) {
        expected.push_back("Warning: Left " + path + " behind (an unfinished copy for " + t +
                           "; removing it failed: IO error: Input/output error (os error 5))");
      }
      EXPECT_EQ(warned, expected);
      named += static_cast<int>(left.size());
    }
  }
  EXPECT_GT(named, 0);
}


// Exchanges, once, the k-th directory a copy makes with the entry `with`, in the moment between
// its making and its opening: where another user who may write in that folder can put a folder
// of their own in its place.
class SwapMadeDirectory : public testing::InstalledObserver {
 public:
  SwapMadeDirectory(std::string with, int k) : with_(std::move(with)), k_(k) {}
  void made_directory(int dir_fd, const std::string& name) override {
    if (++made_ == k_) swapped_ = Exchanger::exchange(dir_fd, name, AT_FDCWD, with_);
  }
  bool swapped() const { return swapped_; }

 private:
  std::string with_;
  int k_;
  int made_ = 0;
  bool swapped_ = false;
};

// The directories under `root` (never following a link) that `uid` owns.
std::vector<std::string> directories_owned_by(const std::string& root, uid_t uid) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) out.push_back(e.path().string());
  }
  return out;
}

// A copy writes only into folders it made. Another user who may write where a copy makes a folder
// (beside its target, or inside the copy) can swap an empty folder of their own for it between its
// making and its opening, and would then own what the copy holds. At every folder every directory
// copy makes, the copy refuses such a folder: it fails as "a directory of the copy was moved while
// the copy was made", writes nothing into that folder nor removes it (it stays theirs and empty),
// puts nothing at the target, and names what it leaves in a warning: the folder under its
// temporary name left alone, or its unfinished copy holding that folder left behind.
TEST(CopyRace, AnotherUsersFolderSwappedInIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hand a folder to another user";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  if (!Exchanger::supported(dir.path())) GTEST_SKIP() << "no exchange of entries here";
  make_sources(dir);
  const std::vector<std::string> sources = dir.names();
  const std::string t = dir.at("t");
  const std::string foreign = dir.at("foreign");
  int refused = 0;
  for (const auto& [copy_name, copy] : copies(dir)) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string(copy_name) + ", folder " + std::to_string(k));
      ASSERT_LT(k, 100) << "the copy never finished";
      fs::create_directories(foreign);
      ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
      DbResult<std::string> made = make_err(DbError::internal("not run"));
      bool swapped = false;
      std::vector<std::string> warned;
      {
        SwapMadeDirectory at(foreign, k);
        warned = warnings_of([&] { made = copy(t); });
        swapped = at.swapped();
      }
      if (!swapped) {
        // Past the copy's last folder (a file copy makes none).
        ASSERT_TRUE(made.ok()) << err(made);
        for (const std::string& path : dir.leftovers("", sources)) fs::remove_all(path);
        break;
      }
      ++refused;
      EXPECT_EQ(err(made), "IO error: a directory of the copy was moved while the copy was made");
      EXPECT_FALSE(fs::exists(fs::symlink_status(t)));
      const std::vector<std::string> theirs = directories_owned_by(dir.path(), kNobody);
      ASSERT_EQ(theirs.size(), 1u);
      EXPECT_TRUE(fs::is_empty(theirs[0]));
      const std::vector<std::string> left = temporaries_left(dir, t);
      ASSERT_EQ(left.size(), 1u);
      const std::string expected =
          k == 1 ? "Warning: Left " + left[0] + " alone (not the folder made under that name for a copy to " + t +
                       ": someone moved that away, or put entries of their own into it, before the copy began; "
                       "nothing there was removed)"
                 : "Warning: Left " + left[0] + " behind (an unfinished copy for " + t +
                       "; not removed, as someone else moved or replaced a folder in it while the copy was made)";
      EXPECT_EQ(warned, std::vector<std::string>{expected});
      if (k == 1) {
        EXPECT_EQ(theirs[0], left[0]);
      }
      for (const std::string& path : dir.leftovers("", sources)) fs::remove_all(path);
    }
  }
  EXPECT_GT(refused, 4);
}

// The lowest descriptor number free now: what the next open takes.
int lowest_free_descriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// A copy that runs out of descriptors, at whichever step it opens one, reports that and names in
// a warning every temporary name it leaves: the limit on open descriptors is set so that each
// copy (the database it copies already open) can open k more, for every k until it succeeds.
TEST(FailedCopy, RunningOutOfDescriptorsNamesWhatItLeaves) {
  TempDir dir;
  make_sources(dir);
  const std::string t = dir.at("t.tovik");
  auto single = open_db(dir.at("g.tovik"));
  auto multi = MultiFileDb::open(dir.at("m"), MultiFileOpenOptions{});
  ASSERT_TRUE(multi.ok()) << err(multi);
  const auto path_of = [](DbResult<BackupResult> r) -> DbResult<std::string> {
    if (!r.ok()) return make_err(r.error());
    return r->path;
  };
  const std::vector<std::pair<const char*, std::function<DbResult<std::string>()>>> runs = {
      {"online single-file", [&] { return path_of(create_backup(*single, t, BackupConfig{false, true})); }},
      {"online directory", [&] { return path_of(create_backup(**multi, t, BackupConfig{false, true})); }},
      {"offline single-file", [&] { return path_of(create_offline_backup(dir.at("b.tovik"), t, true)); }},
      {"offline directory", [&] { return path_of(create_offline_backup(dir.at("bm"), t, true)); }},
      {"restore single-file", [&] { return restore_backup(dir.at("b.tovik"), t, true); }},
      {"restore directory", [&] { return restore_backup(dir.at("bm"), t, true); }},
  };
  // Closed copies for the offline copy and the restore (the sources are open here).
  ASSERT_TRUE(create_backup(*single, dir.at("b.tovik"), BackupConfig{false, false}).ok());
  ASSERT_TRUE(create_backup(**multi, dir.at("bm"), BackupConfig{false, false}).ok());
  const std::vector<std::string> kept = dir.names();
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  int named = 0;
  for (const auto& [name, run] : runs) {
    for (rlim_t k = 0;; ++k) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(k) + " descriptors to spare");
      ASSERT_LT(k, 100u) << "the copy never finished";
      DbResult<std::string> made = make_err(DbError::internal("not run"));
      const std::vector<std::string> warned = warnings_of([&] {
        struct rlimit tight = limit;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor()) + k;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        made = run();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
      });
      const std::vector<std::string> left = temporaries_left(dir, t);
      for (const std::string& path : left) {
        EXPECT_TRUE(named_as_left(warned, path)) << path;
        ++named;
      }
      for (const std::string& path : dir.leftovers("", kept)) fs::remove_all(path);
      if (made.ok()) break;
      EXPECT_EQ(err(made), "IO error: Too many open files (os error 24)");
    }
  }
  EXPECT_GT(named, 0);
}

// Exchanges, once, in the moment before the k-th rename of the process (a rename or exchange of
// entries), the sibling `with` with the first entry of `parent` that `prefix` begins.
class SwapSiblingAtRename : public testing::InstalledObserver {
 public:
  SwapSiblingAtRename(std::string parent, std::string prefix, std::string with, int k)
      : parent_(std::move(parent)), prefix_(std::move(prefix)), with_(std::move(with)), k_(k) {}
  void renaming(int, const std::string&, int, const std::string&) override {
    if (++renames_ != k_) return;
    for (const auto& e : fs::directory_iterator(parent_)) {
      if (e.path().filename().string().rfind(prefix_, 0) == 0 &&
          Exchanger::exchange(AT_FDCWD, e.path().string(), AT_FDCWD, with_)) {
        swapped_ = true;
        return;
      }
    }
  }
  int renames() const { return renames_; }
  bool swapped() const { return swapped_; }

 private:
  std::string parent_, prefix_, with_;
  int k_;
  int renames_ = 0;
  bool swapped_ = false;
};

// A single-file copy is put in place only as itself. Another process that may rename in the
// target's folder exchanges someone's file (or folder) beside it with the copy's temporary name in
// the moment before each rename of each single-file copy in turn, onto no target, an old file and
// an old database directory, with the system's swap and without it. Such a swap comes after the
// copy last found its temporary name holding it, so the rename would put the other entry in place:
// the call then fails with "the copy was moved before it was put in place" and names the target
// as left alone, and the other entry is kept whole. Without a swap the call succeeds and the
// target holds the copy. Every temporary name left is named in a warning.
TEST(OverwriteRace, SingleFileCopyTakesTheNameOnlyAsItself) {
  TempDir dir;
  if (!Exchanger::supported(dir.path())) GTEST_SKIP() << "no exchange of entries here";
  make_sources(dir);
  const std::string expected = dump(*open_db(dir.at("g.tovik"), SyncMode::Full, true));
  const std::string t = dir.at("t.tovik");
  const std::string sibling = dir.at("s");
  const std::vector<std::string> sources = dir.names();
  const std::vector<std::pair<const char*, std::function<void()>>> olds = {
      {"nothing", [] {}},
      {"an old file", [&] { write_file(t, "old backup"); }},
      {"an old database directory", [&] { make_old_database_directory(t); }},
  };
  const std::vector<std::pair<const char*, std::function<void()>>> siblings = {
      {"file", [&] { write_file(sibling, "someone's"); }},
      {"folder", [&] { make_sibling(sibling); }},
  };
  // Whether the sibling is whole, once, wherever the renames left it.
  const auto sibling_whole = [&](bool folder) {
    if (folder) return siblings_in(dir.path()) == std::vector<size_t>{kSiblingFiles + 1};
    int found = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      found += fs::is_regular_file(fs::symlink_status(e.path())) && read_all(e.path().string()) == "someone's";
    }
    return found == 1;
  };
  int failed = 0;
  for (bool exchange : {true, false}) {
    for (const auto& [copy_name, each] : copies(dir)) {
      if (std::string(copy_name).find("single-file") == std::string::npos) continue;
      const auto& copy = each;  // called in a lambda, which not every compiler lets capture a binding
      for (const auto& [old_name, make_old] : olds) {
        for (const auto& [sibling_name, make_sibling_here] : siblings) {
          const bool folder = std::string(sibling_name) == "folder";
          for (int k = 1;; ++k) {
            SCOPED_TRACE(std::string(copy_name) + " onto " + old_name + ", a sibling " + sibling_name +
                         (exchange ? "" : ", no swap") + ", rename " + std::to_string(k));
            ASSERT_LT(k, 100) << "the copy never finished";
            make_old();
            make_sibling_here();
            DbResult<std::string> made = make_err(DbError::internal("not run"));
            int renames = 0;
            bool swapped = false;
            std::vector<std::string> warned;
            {
              SwapSiblingAtRename at(dir.path(), "t.tovik.tmp.", sibling, k);
              warned = warnings_of([&] {
                FaultInjection::refuse_exchange = !exchange;
                made = copy(t);
                FaultInjection::reset();
              });
              renames = at.renames();
              swapped = at.swapped();
            }
            EXPECT_TRUE(sibling_whole(folder));
            EXPECT_EQ(made.ok(), !swapped) << err(made);
            if (made.ok()) {
              EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t)));
              if (fs::is_regular_file(fs::symlink_status(t))) {
                auto copied = open_db(t, SyncMode::Full, true);
                if (copied) {
                  EXPECT_EQ(dump(*copied), expected);
                }
              }
            } else if (!folder || std::string(old_name) != "an old file") {
              // (A folder swapped in cannot be renamed over an old file: that rename fails first.)
              ++failed;
              EXPECT_EQ(err(made), "IO error: the copy was moved before it was put in place");
              EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [&](const std::string& line) {
                return line.rfind("Warning: Left " + t + " alone (not the copy made for it: someone moved that away from " +
                                      t + ".tmp.",
                                  0) == 0 &&
                       line.find(" before it took the name; nothing there was removed)") != std::string::npos;
              })) << ::testing::PrintToString(warned);
            }
            for (const std::string& left : temporaries_left(dir, t)) EXPECT_TRUE(named_as_left(warned, left)) << left;
            for (const std::string& path : dir.leftovers("", sources)) fs::remove_all(path);
            if (k > renames) break;
          }
        }
      }
    }
  }
  EXPECT_GT(failed, 0);
}
}  // namespace
}  // namespace tovik
