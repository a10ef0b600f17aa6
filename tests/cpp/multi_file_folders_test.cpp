// A directory database works in the folders its open found: what optimise and housekeeping create,
// rename and remove lands in those folders whatever their names lead to later, and the files it
// makes by name (the lock file above all) are never made through a symbolic link.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/multi_file/db.h"
#include "engine/multi_file/file_names.h"
#include "engine/multi_file/wal_segment.h"
#include "installed_observer.h"
#include "temp_dir.h"
#include "util/platform.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

class TempDir : public tovik::testing::TempDir {
 public:
  ~TempDir() { FaultInjection::reset(); }
};

MultiFileOpenOptions options(bool mvcc, bool read_only = false) {
  MultiFileOpenOptions o;
  o.mvcc = mvcc;
  o.read_only = read_only;
  return o;
}

template <class R>
std::string err(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry of `dir` with its contents (links by their text), sorted.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const fs::path& p = e.path();
    if (fs::is_symlink(fs::symlink_status(p))) {
      out.push_back(p.filename().string() + " -> " + fs::read_symlink(p).string());
    } else {
      out.push_back(p.filename().string() + " = " + read_all(p.string()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a step refuses with while the folder at `at` is not the one the handle holds.
std::string moved_text(const std::string& at) {
  return "IO error: " + at +
         ": no longer the folder this database opened (renamed, replaced or removed since); nothing was written, and "
         "writes are refused until the database is opened again, or until optimize() folds what this handle holds "
         "into the folder the name leads to now (made where nothing has the name, taken where an empty folder has it, never through a link)";
}

void commit_node(MultiFileDb& db, const std::string& key) {
  auto tx = db.begin();
  ASSERT_TRUE(tx.ok()) << err(tx);
  ASSERT_TRUE(tx->create_node(key).ok());
  Status committed = db.commit(*tx);
  ASSERT_TRUE(committed.ok()) << err(committed);
}

// `m` opened into `db`, with the node "a" folded into its snapshot and "b" in its log.
void open_folded_once(const std::string& m, bool mvcc, std::unique_ptr<MultiFileDb>& db) {
  auto opened = MultiFileDb::open(m, options(mvcc));
  ASSERT_TRUE(opened.ok()) << err(opened);
  db = std::move(opened).value();
  commit_node(*db, "a");
  ASSERT_TRUE(db->optimize().ok());
  commit_node(*db, "b");
}

// Closes `db` and opens the directory `m` again, which must hold `nodes` nodes.
void close_and_expect_nodes(std::unique_ptr<MultiFileDb>& db, const std::string& m, bool mvcc, uint64_t nodes) {
  ASSERT_TRUE(db->close().ok());
  db.reset();
  auto back = MultiFileDb::open(m, options(mvcc));
  ASSERT_TRUE(back.ok()) << err(back);
  EXPECT_EQ((*back)->count_nodes(), nodes);
}

// A folder of another database: files under every segment and snapshot name an optimise of ours
// would create, replace or remove next.
void fill_foreign_folder(const std::string& dir) {
  fs::create_directories(dir);
  for (uint64_t n = 1; n <= 6; ++n) {
    std::ofstream(dir + "/" + wal_segment_filename(n)) << "another database's segment " << n;
    std::ofstream(dir + "/" + snapshot_filename(n)) << "another database's snapshot " << n;
  }
}

// After the open, a process that may write inside the database swaps `wal/`, `snapshots/` or
// `trash/` for a link to another database's folder. The other folder is left exactly as it was.
// A commit or an optimise after a swap of wal/ or snapshots/ would write where the next open does
// not read: it fails naming the folder, writes nothing into the folders the open found either, and
// the handle takes no more writes. trash/ holds nothing an open reads: the optimise goes on, its
// housekeeping moving what it cannot remove into the trash/ the open found, now under another name.
// The same where the system gives no notice of the directory's changes (every name looked at).
TEST(Folders, SwappedFoldersStopWritesAndAreNeverWrittenInto) {
  for (bool mvcc : {false, true}) {
    for (const char* sub : {kWalDirName, kSnapshotsDirName, kTrashDirName}) {
      for (bool commit_first : {false, true}) {
        for (bool notices : {true, false}) {
          const bool trash = std::string(sub) == kTrashDirName;
          if (trash && commit_first) continue;
          SCOPED_TRACE(std::string(mvcc ? "mvcc, " : "") + sub + (commit_first ? ", a commit first" : ", optimise first") +
                       (notices ? "" : ", no notices"));
          TempDir dir;
          const std::string m = dir.at("m");
          fs::create_directories(m + "/trash");
          // The handle watches its directory once it has written a few times.
          FaultInjection::refuse_watch = !notices;
          auto db = MultiFileDb::open(m, options(mvcc));
          ASSERT_TRUE(db.ok()) << err(db);
          // Two generations and three segments: the next optimise removes generation 1 and segment 1.
          for (int i = 0; i < 2; ++i) {
            commit_node(**db, "k" + std::to_string(i));
            ASSERT_TRUE((*db)->optimize().ok());
        }
        // Enough durable steps for the handle to watch its directory, where the system can.
        for (int i = 0; i < 8; ++i) commit_node(**db, "w" + std::to_string(i));
        FaultInjection::refuse_watch = false;
        commit_node(**db, "last");
        const std::string other = dir.at("other");
        fill_foreign_folder(other);
        const std::vector<std::string> before = listing(other);
        const std::string moved = m + "/" + sub + ".moved";
        fs::rename(m + "/" + sub, moved);
        fs::create_directory_symlink(other, m + "/" + sub);
        const std::vector<std::string> held_before = listing(moved);
        if (trash) {
          // The third removal is the first of the housekeeping (after the leftover segment's and
          // the stale manifest.tmp's): failing it moves generation 1 into trash/.
          FaultInjection::fail_remove_countdown = 3;
          ASSERT_TRUE((*db)->optimize().ok());
          FaultInjection::reset();
          EXPECT_TRUE(fs::is_regular_file(m + "/wal/" + wal_segment_filename(4)));
          EXPECT_TRUE(fs::is_regular_file(m + "/snapshots/" + snapshot_filename(3)));
          EXPECT_TRUE(fs::is_regular_file(moved + "/" + snapshot_filename(1)));
          commit_node(**db, "after");
        } else {
          const std::string named = m + "/" + sub;
          Status refused;
          if (commit_first) {
            auto tx = (*db)->begin();
            ASSERT_TRUE(tx.ok()) << err(tx);
            ASSERT_TRUE(tx->create_node("lost").ok());
            refused = (*db)->commit(*tx);
          } else {
            refused = (*db)->optimize();
          }
          ASSERT_FALSE(refused.ok());
          EXPECT_EQ(refused.error().message(), moved_text(named));
          // Nothing more is taken: neither a commit nor an optimise (a link made since is never
          // taken in place of the folder).
          EXPECT_EQ(err((*db)->optimize()), refused.error().message());
          EXPECT_EQ(err((*db)->begin()), refused.error().message());
          EXPECT_EQ(listing(moved), held_before);
        }
        EXPECT_EQ(listing(other), before);
        ASSERT_TRUE((*db)->close().ok());
        db->reset();
        // Put back, the database opens with everything it acknowledged.
        fs::remove(m + "/" + sub);
        fs::rename(moved, m + "/" + sub);
        auto back = MultiFileDb::open(m, options(mvcc));
        ASSERT_TRUE(back.ok()) << err(back);
        EXPECT_EQ((*back)->count_nodes(), trash ? 12u : 11u);
        }
      }
    }
  }
}

// A folder reached through a link at the open may be moved wherever it lies, which the database
// directory never hears of: such a name is looked at before every durable step. The folder the
// link leads to, moved away and replaced by an empty one, stops the commit.
TEST(Folders, AFolderReachedThroughALinkIsLookedAtEveryTime) {
  for (const char* sub : {kWalDirName, kSnapshotsDirName}) {
    SCOPED_TRACE(sub);
    TempDir dir;
    const std::string m = dir.at("m");
    {
      auto db = MultiFileDb::open(m, options(false));
      ASSERT_TRUE(db.ok()) << err(db);
      commit_node(**db, "a");
      ASSERT_TRUE((*db)->optimize().ok());
      ASSERT_TRUE((*db)->close().ok());
    }
    const std::string disk = dir.at(std::string("disk_") + sub);
    fs::rename(m + "/" + sub, disk);
    fs::create_directory_symlink(disk, m + "/" + sub);
    auto db = MultiFileDb::open(m, options(false));
    ASSERT_TRUE(db.ok()) << err(db);
    commit_node(**db, "b");
    fs::rename(disk, disk + ".moved");
    fs::create_directory(disk);
    auto tx = (*db)->begin();
    ASSERT_TRUE(tx.ok()) << err(tx);
    ASSERT_TRUE(tx->create_node("lost").ok());
    EXPECT_EQ(err((*db)->commit(*tx)), moved_text(m + "/" + sub));
  }
}

// A folder moved elsewhere after the open with a link left at its name keeps taking commits (the
// link leads to the held folder), but the directory hears nothing of what happens to it where it
// lies now: once a look found the name leading through a link, the name is looked at before every
// durable step, as one that was a link at the open. The moved folder renamed away there and an
// empty one made in its place stops the next commit or optimise, and nothing acknowledged is lost.
TEST(Folders, ANameFoundLeadingThroughALinkIsLookedAtEveryTime) {
  for (bool mvcc : {false, true}) {
    for (const char* sub : {kWalDirName, kSnapshotsDirName}) {
      for (bool optimise : {false, true}) {
        SCOPED_TRACE(std::string(mvcc ? "mvcc, " : "") + sub + (optimise ? ", optimise" : ", commit"));
        TempDir dir;
        const std::string m = dir.at("m");
        const std::string named = m + "/" + sub;
        const std::string elsewhere = dir.at("elsewhere");
        auto db = MultiFileDb::open(m, options(mvcc));
        ASSERT_TRUE(db.ok()) << err(db);
        commit_node(**db, "a");
        ASSERT_TRUE((*db)->optimize().ok());
        fs::rename(named, elsewhere);
        fs::create_directory_symlink(elsewhere, named);
        commit_node(**db, "b");
        fs::rename(elsewhere, elsewhere + ".away");
        fs::create_directory(elsewhere);
        Status refused;
        if (optimise) {
          refused = (*db)->optimize();
        } else {
          auto tx = (*db)->begin();
          ASSERT_TRUE(tx.ok()) << err(tx);
          ASSERT_TRUE(tx->create_node("lost").ok());
          refused = (*db)->commit(*tx);
        }
        EXPECT_EQ(err(refused), moved_text(named));
        EXPECT_TRUE(fs::is_empty(elsewhere));
        ASSERT_TRUE((*db)->close().ok());
        db->reset();
        fs::remove(named);
        fs::rename(elsewhere + ".away", named);
        auto back = MultiFileDb::open(m, options(mvcc));
        ASSERT_TRUE(back.ok()) << err(back);
        EXPECT_EQ((*back)->count_nodes(), 2u);
      }
    }
  }
}

// Moves `named` away (to `named`.old) and makes an empty folder in its place the moment the
// optimise renames its new snapshot file into place: after its first look at the names, before
// its second.
class MovesAtTheSnapshotRename : public tovik::testing::InstalledObserver {
 public:
  MovesAtTheSnapshotRename(std::string named, std::string snapshot)
      : named_(std::move(named)), snapshot_(std::move(snapshot)) {}
  void renaming(int, const std::string&, int, const std::string& to) override {
    if (to != snapshot_ || done_) return;
    done_ = true;
    fs::rename(named_, named_ + ".old");
    fs::create_directory(named_);
  }

 private:
  std::string named_, snapshot_;
  bool done_ = false;
};

// An optimise refused at its second look, just before its manifest, says that nothing was written:
// the snapshot file and the segment it wrote are removed from the folders that hold them, and so is
// the other folder where the optimise made it (its name led nowhere: renamed away before), so that
// the folder renamed away can be put back under its name. The empty folder someone made in place
// of the one held stays; the next optimise takes it and loses nothing.
TEST(Folders, AnOptimiseRefusedBeforeItsManifestLeavesNothingOfItsOwn) {
  for (bool mvcc : {false, true}) {
    for (const char* sub : {kWalDirName, kSnapshotsDirName}) {
      for (bool other_made : {false, true}) {
        const char* other = std::string(sub) == kWalDirName ? kSnapshotsDirName : kWalDirName;
        SCOPED_TRACE(std::string(mvcc ? "mvcc, " : "") + sub + (other_made ? std::string(", ") + other + " made" : ""));
        TempDir dir;
        const std::string m = dir.at("m");
        const std::string named = m + "/" + sub;
        std::unique_ptr<MultiFileDb> db;
        ASSERT_NO_FATAL_FAILURE(open_folded_once(m, mvcc, db));
        if (other_made) fs::rename(m + "/" + other, m + "/" + other + ".away");
        {
          MovesAtTheSnapshotRename mover(named, snapshot_filename(2));
          EXPECT_EQ(err(db->optimize()), moved_text(named));
        }
        // Where the folder the handle held is now.
        const auto held = [&](const char* folder) {
          const std::string at = m + "/" + folder;
          return folder == sub ? at + ".old" : other_made ? at + ".away" : at;
        };
        EXPECT_FALSE(fs::exists(held(kSnapshotsDirName) + "/" + snapshot_filename(2)));
        EXPECT_TRUE(fs::exists(held(kSnapshotsDirName) + "/" + snapshot_filename(1)));
        EXPECT_FALSE(fs::exists(held(kWalDirName) + "/" + wal_segment_filename(3)));
        EXPECT_TRUE(fs::exists(held(kWalDirName) + "/" + wal_segment_filename(2)));
        EXPECT_TRUE(fs::is_empty(named));
        if (other_made) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(m + "/" + other)));
          fs::rename(held(other), m + "/" + other);
        }
        ASSERT_TRUE(db->optimize().ok());
        commit_node(*db, "c");
        close_and_expect_nodes(db, m, mvcc, 3u);
      }
    }
  }
}

// Fails the write of the manifest that comes once the optimise wrote its snapshot file and its
// segment (the segment's header is the last write before it), and the `removal`-th removal from
// there: the manifest's temporary file is removed before it is made and once its write failed,
// then the snapshot file and the segment.
class FailsTheManifest : public tovik::testing::InstalledObserver {
 public:
  explicit FailsTheManifest(int removal) : removal_(removal) {}
  void wrote(int, uint64_t offset, const void*, size_t len) override {
    if (offset != 0 || len != kWalSegmentHeaderSize || armed_) return;
    armed_ = true;
    FaultInjection::fail_write_countdown = 1;
    FaultInjection::fail_remove_countdown = removal_;
  }

 private:
  int removal_;
  bool armed_ = false;
};

// A failed optimise that cannot remove a file it wrote into a folder it made (where the name led
// nowhere) names the file in a warning and leaves the folder; the next optimise removes the file
// first, then that folder, and makes it again (so that, failing on its own, it leaves no folder
// either). Should the file's removal fail again, it names the file again and refuses, and once the
// file is deleted the optimise goes through. Nothing committed is lost on the way.
TEST(Folders, WhatAFailedOptimiseCouldNotRemoveIsNamedAndRemovedByTheNext) {
  struct Case {
    const char* sub;
    int removal;  // see FailsTheManifest
    std::string (*left)();
  };
  const Case cases[] = {
      {kSnapshotsDirName, 3, [] { return snapshot_filename(2); }},
      {kWalDirName, 4, [] { return wal_segment_filename(3); }},
  };
  for (const Case& c : cases) {
    for (const char* next : {"", "its removal failing twice", "the next optimise failing"}) {
      SCOPED_TRACE(std::string(c.sub) + ", " + next);
      TempDir dir;
      const std::string m = dir.at("m");
      const std::string named = m + "/" + c.sub;
      const std::string left = named + "/" + c.left();
      std::unique_ptr<MultiFileDb> db;
      ASSERT_NO_FATAL_FAILURE(open_folded_once(m, false, db));
      fs::rename(named, named + ".away");
      const std::string warning = "Warning: Left " + left +
                                  " behind (written by an optimize() that failed, and named by no manifest: delete it; "
                                  "removing it failed: IO error: Input/output error (os error 5))\n";
      ::testing::internal::CaptureStderr();
      {
        FailsTheManifest fails(c.removal);
        EXPECT_EQ(err(db->optimize()), "IO error: Input/output error (os error 5)");
      }
      FaultInjection::reset();
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
      EXPECT_EQ(listing(named), std::vector<std::string>{c.left() + " = " + read_all(left)});
      if (next == std::string("the next optimise failing")) {
        FaultInjection::fail_write_countdown = 1;
        EXPECT_EQ(err(db->optimize()), "IO error: Input/output error (os error 5)");
        FaultInjection::reset();
        EXPECT_FALSE(fs::exists(fs::symlink_status(named)));
      } else if (next == std::string("its removal failing twice")) {
        FaultInjection::fail_remove_countdown = 1;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(err(db->optimize()), moved_text(named));
        FaultInjection::reset();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
        EXPECT_EQ(err(db->optimize()), moved_text(named));
        fs::remove(left);
      }
      ASSERT_TRUE(db->optimize().ok());
      commit_node(*db, "c");
      close_and_expect_nodes(db, m, false, 3u);
    }
  }
}

// The snapshot writer's temporary file, which it could not remove once its write failed, is
// removed with the rest of what the optimise wrote, and so is the folder made in place of
// snapshots/: the next optimise makes it again.
TEST(Folders, ASnapshotWriterTemporaryFileGoesWithTheFailedOptimise) {
  TempDir dir;
  const std::string m = dir.at("m");
  const std::string named = m + "/" + kSnapshotsDirName;
  std::unique_ptr<MultiFileDb> db;
  ASSERT_NO_FATAL_FAILURE(open_folded_once(m, false, db));
  fs::rename(named, named + ".away");
  FaultInjection::fail_write_countdown = 1;  // the snapshot's first bytes
  FaultInjection::fail_remove_countdown = 1;  // the writer's removal of its temporary file
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(err(db->optimize()), "IO error: Input/output error (os error 5)");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  FaultInjection::reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(named)));
  ASSERT_TRUE(db->optimize().ok());
  commit_node(*db, "c");
  close_and_expect_nodes(db, m, false, 3u);
}

// An optimise that fails (here its snapshot's first write) leaves the handle as it was before:
// a folder it made where the name led nowhere is removed, so that the folder renamed away goes
// back under its name with a plain rename and the handle, refusing writes until then as before,
// folds into it; a snapshots/ missing at the open (removed while it was empty) is missing again,
// and the next optimise makes it. An empty folder someone made in place of the one held stays for
// the next optimise to take.
TEST(Folders, AFailedOptimiseRemovesTheFolderItMadeAndKeepsOneItTook) {
  enum class Before { RenamedAway, RenamedAwayAndMadeEmpty, MissingAtTheOpen };
  struct Case {
    const char* name;
    const char* sub;
    Before before;
  };
  const Case cases[] = {
      {"snapshots/ renamed away", kSnapshotsDirName, Before::RenamedAway},
      {"wal/ renamed away", kWalDirName, Before::RenamedAway},
      {"snapshots/ renamed away, an empty one made", kSnapshotsDirName, Before::RenamedAwayAndMadeEmpty},
      {"wal/ renamed away, an empty one made", kWalDirName, Before::RenamedAwayAndMadeEmpty},
      {"snapshots/ missing at the open", kSnapshotsDirName, Before::MissingAtTheOpen},
  };
  for (bool mvcc : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mvcc ? "mvcc, " : "") + c.name);
      TempDir dir;
      const std::string m = dir.at("m");
      const std::string named = m + "/" + c.sub;
      if (c.before == Before::MissingAtTheOpen) {
        ASSERT_TRUE(MultiFileDb::open(m, options(mvcc)).ok());
        ASSERT_TRUE(fs::remove(named));
      }
      auto db = MultiFileDb::open(m, options(mvcc));
      ASSERT_TRUE(db.ok()) << err(db);
      commit_node(**db, "a");
      if (c.before != Before::MissingAtTheOpen) {
        ASSERT_TRUE((*db)->optimize().ok());
        commit_node(**db, "b");
        fs::rename(named, named + ".away");
        if (c.before == Before::RenamedAwayAndMadeEmpty) fs::create_directory(named);
      }
      FaultInjection::fail_write_countdown = 1;
      EXPECT_EQ(err((*db)->optimize()), "IO error: Input/output error (os error 5)");
      FaultInjection::reset();
      if (c.before == Before::RenamedAwayAndMadeEmpty) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(named)) && fs::is_empty(named));
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(named)));
      }
      if (c.before == Before::MissingAtTheOpen) {
        commit_node(**db, "c");
      } else {
        EXPECT_EQ(err((*db)->begin()), moved_text(named));
        if (c.before == Before::RenamedAway) fs::rename(named + ".away", named);
      }
      ASSERT_TRUE((*db)->optimize().ok());
      if (c.before != Before::MissingAtTheOpen) commit_node(**db, "c");
      close_and_expect_nodes(*db, m, mvcc, c.before == Before::MissingAtTheOpen ? 2u : 3u);
    }
  }
}

// optimize() takes in place of a held folder only one its name leads to that is missing or an
// empty folder of the directory itself: a folder holding entries may be anyone's (another
// database's log, put there by a restore script), and a link may lead anywhere. Everywhere else
// the refusal stays, for commits and optimise alike, and what is there is left as it was.
TEST(Folders, AnOptimiseTakesOnlyAMissingOrEmptyFolderOfItsOwn) {
  struct Case {
    const char* name;
    void (*replace)(const std::string& named, const std::string& scratch);
    bool linked_at_open;
  };
  const Case cases[] = {
      {"a folder holding a file",
       [](const std::string& named, const std::string&) {
         fs::create_directory(named);
         std::ofstream(named + "/notes.txt") << "someone's";
       },
       false},
      {"a link to an empty folder",
       [](const std::string& named, const std::string& scratch) {
         fs::create_directory(scratch);
         fs::create_directory_symlink(scratch, named);
       },
       false},
      {"a file", [](const std::string& named, const std::string&) { std::ofstream(named) << "x"; }, false},
      {"the folder a link leads to made again, empty",
       [](const std::string&, const std::string& scratch) { fs::create_directory(scratch); }, true},
  };
  for (const Case& c : cases) {
    for (const char* sub : {kWalDirName, kSnapshotsDirName}) {
      SCOPED_TRACE(std::string(c.name) + ", " + sub);
      TempDir dir;
      const std::string m = dir.at("m");
      const std::string named = m + "/" + sub;
      const std::string disk = dir.at("disk");
      {
        auto db = MultiFileDb::open(m, options(false));
        ASSERT_TRUE(db.ok()) << err(db);
        commit_node(**db, "a");
        ASSERT_TRUE((*db)->optimize().ok());
      }
      if (c.linked_at_open) {
        fs::rename(named, disk);
        fs::create_directory_symlink(disk, named);
      }
      auto db = MultiFileDb::open(m, options(false));
      ASSERT_TRUE(db.ok()) << err(db);
      commit_node(**db, "b");
      if (c.linked_at_open) {
        fs::rename(disk, disk + ".away");
      } else {
        fs::rename(named, named + ".away");
      }
      c.replace(named, disk);
      const std::vector<std::string> there = fs::is_directory(named) ? listing(named) : std::vector<std::string>{};
      EXPECT_EQ(err((*db)->optimize()), moved_text(named));
      EXPECT_EQ(err((*db)->begin()), moved_text(named));
      EXPECT_EQ(err((*db)->optimize()), moved_text(named));
      if (fs::is_directory(named)) {
        EXPECT_EQ(listing(named), there);
      }
    }
  }
}

// A link in place of wal/, snapshots/ or trash/ at the open is followed, as the layout allows (a
// folder kept on another disk): the optimise writes there.
TEST(Folders, LinkedFoldersAtTheOpenAreFollowed) {
  TempDir dir;
  const std::string m = dir.at("m");
  {
    auto db = MultiFileDb::open(m, options(false));
    ASSERT_TRUE(db.ok()) << err(db);
    commit_node(**db, "a");
    ASSERT_TRUE((*db)->optimize().ok());
    ASSERT_TRUE((*db)->close().ok());
  }
  for (const char* sub : {kWalDirName, kSnapshotsDirName}) {
    fs::rename(m + "/" + sub, dir.at(std::string("disk_") + sub));
    fs::create_directory_symlink(dir.at(std::string("disk_") + sub), m + "/" + sub);
  }
  auto db = MultiFileDb::open(m, options(false));
  ASSERT_TRUE(db.ok()) << err(db);
  commit_node(**db, "b");
  ASSERT_TRUE((*db)->optimize().ok());
  EXPECT_TRUE(fs::is_regular_file(dir.at("disk_wal/") + wal_segment_filename(3)));
  EXPECT_TRUE(fs::is_regular_file(dir.at("disk_snapshots/") + snapshot_filename(2)));
  EXPECT_EQ((*db)->count_nodes(), 2u);
}

// trash/ and snapshots/ are held when the open can open them, and one it cannot open (a link that
// leads back to itself, or a loop of two) fails no open, read-only or not, that would not fail
// without it: trash/ is needed only by a housekeeping whose removal failed, which then passes over
// it; snapshots/ only for the snapshot the manifest names, whose load then fails with
// a warning naming the folder (writes refused, as for any snapshot that cannot be read), or by the
// optimise that writes one, which then fails with an error naming the folder.
TEST(Folders, UnopenableTrashOrSnapshotsFailsNoOpen) {
  for (bool mvcc : {false, true}) {
    for (const char* sub : {kTrashDirName, kSnapshotsDirName}) {
      for (bool loop_of_two : {false, true}) {
        for (bool folded : {false, true}) {
          SCOPED_TRACE(std::string(mvcc ? "mvcc, " : "") + sub + (loop_of_two ? ", a loop of two" : ", a link to itself") +
                       (folded ? ", a snapshot named" : ""));
          TempDir dir;
          const std::string m = dir.at("m");
          {
            auto db = MultiFileDb::open(m, options(mvcc));
            ASSERT_TRUE(db.ok()) << err(db);
            commit_node(**db, "a");
            if (folded) {
              ASSERT_TRUE((*db)->optimize().ok());
              commit_node(**db, "b");
              ASSERT_TRUE((*db)->optimize().ok());
            }
            ASSERT_TRUE((*db)->close().ok());
          }
          const std::string entry = m + "/" + sub;
          if (fs::exists(fs::symlink_status(entry))) fs::rename(entry, m + "/kept");
          if (loop_of_two) {
            fs::create_symlink(m + "/loop", entry);
            fs::create_symlink(entry, m + "/loop");
          } else {
            fs::create_symlink(entry, entry);
          }
          const bool unread = folded && std::string(sub) == kSnapshotsDirName;
          for (bool read_only : {true, false}) {
            SCOPED_TRACE(read_only ? "read-only" : "read-write");
            ::testing::internal::CaptureStderr();
            auto db = MultiFileDb::open(m, options(mvcc, read_only));
            const std::string warned = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(db.ok()) << err(db);
            EXPECT_EQ((*db)->count_nodes(), unread ? 0u : folded ? 2u : 1u);
            if (unread) {
              const std::string snap = entry + "/" + snapshot_filename(2);
              const std::string why = "IO error: " + entry + ": Too many levels of symbolic links (os error 40)";
              EXPECT_EQ(warned, "Warning: Failed to load snapshot " + snap + ": " + why + "\n");
              if (!read_only) {
                EXPECT_EQ(err((*db)->begin()), "Invalid snapshot: the database snapshot could not be read, so writes and "
                                               "checkpoints are refused (" + snap + ": " + why + ")");
              }
            } else {
              EXPECT_EQ(warned, "");
            }
            if (read_only || unread) continue;
            commit_node(**db, "c");
            if (std::string(sub) == kSnapshotsDirName) {
              EXPECT_EQ(err((*db)->optimize()), "IO error: " + entry + ": Not a directory (os error 20)");
            } else {
              // The first removal of the housekeeping fails, so it looks for trash/: the optimise
              // succeeds all the same, and the link stays as it was.
              FaultInjection::fail_remove_countdown = folded ? 3 : 0;
              EXPECT_TRUE((*db)->optimize().ok());
              FaultInjection::reset();
              EXPECT_EQ(fs::read_symlink(entry).string(), loop_of_two ? m + "/loop" : entry);
            }
            ASSERT_TRUE((*db)->close().ok());
            db->reset();
            auto back = MultiFileDb::open(m, options(mvcc, true));
            ASSERT_TRUE(back.ok()) << err(back);
            EXPECT_EQ((*back)->count_nodes(), folded ? 3u : 2u);
          }
        }
      }
    }
  }
}

// lock.gdl as a link (to nothing outside the database, or to a file there) is refused by every
// open, read-only too, with an error naming it; the open creates and changes nothing through it.
TEST(Folders, LockFileLinkIsRefusedNotFollowed) {
  for (bool mvcc : {false, true}) {
    for (bool read_only : {false, true}) {
      for (bool dangling : {true, false}) {
        SCOPED_TRACE(std::string(mvcc ? "mvcc" : "directory") + (read_only ? ", read-only" : "") +
                     (dangling ? ", to nothing" : ", to a file"));
        TempDir dir;
        const std::string m = dir.at("m");
        {
          auto db = MultiFileDb::open(m, options(mvcc));
          ASSERT_TRUE(db.ok()) << err(db);
          commit_node(**db, "a");
          ASSERT_TRUE((*db)->close().ok());
        }
        const std::string outside = dir.at("outside");
        if (!dangling) std::ofstream(outside) << "someone's file";
        fs::remove(m + "/lock.gdl");
        fs::create_symlink(outside, m + "/lock.gdl");
        auto db = MultiFileDb::open(m, options(mvcc, read_only));
        EXPECT_EQ(err(db), "Failed to acquire lock: Failed to open lock file: " + m +
                               "/lock.gdl is a symbolic link, not a regular file");
        EXPECT_EQ(fs::exists(outside), !dangling);
        if (!dangling) {
          EXPECT_EQ(read_all(outside), "someone's file");
        }
        EXPECT_TRUE(fs::is_symlink(m + "/lock.gdl"));
        // Without the lock file the database opens as before.
        MultiFileOpenOptions unlocked = options(mvcc, read_only);
        unlocked.lock_file = false;
        auto opened = MultiFileDb::open(m, unlocked);
        ASSERT_TRUE(opened.ok()) << err(opened);
        EXPECT_EQ((*opened)->count_nodes(), 1u);
      }
    }
  }
}

// Every other file a database makes by name is made new, never through a link: a dangling link
// planted under the name of the manifest's temporary file, of the next segment, of the next
// snapshot file or of a new database's first segment leads nowhere once the open and the
// optimise are done, and what the database wrote is its own file under that name.
TEST(Folders, FilesMadeByNameNeverFollowALink) {
  for (bool mvcc : {false, true}) {
    SCOPED_TRACE(mvcc ? "mvcc" : "directory");
    TempDir dir;
    const std::string m = dir.at("m");
    fs::create_directories(m + "/wal");
    fs::create_directories(m + "/snapshots");
    const std::vector<std::string> planted = {"manifest.tmp", "wal/" + wal_segment_filename(1),
                                              "wal/" + wal_segment_filename(2), "snapshots/" + snapshot_filename(1)};
    for (size_t i = 0; i < planted.size(); ++i) {
      fs::create_symlink(dir.at("outside" + std::to_string(i)), m + "/" + planted[i]);
    }
    // A new database's first segment: the open refuses what it cannot know to be empty, or makes
    // its own file; either way nothing appears outside.
    auto db = MultiFileDb::open(m, options(mvcc));
    if (db.ok()) {
      commit_node(**db, "a");
      ASSERT_TRUE((*db)->optimize().ok());
      ASSERT_TRUE((*db)->close().ok());
    } else {
      fs::remove(m + "/" + planted[1]);
      db = MultiFileDb::open(m, options(mvcc));
      ASSERT_TRUE(db.ok()) << err(db);
      commit_node(**db, "a");
      ASSERT_TRUE((*db)->optimize().ok());
      ASSERT_TRUE((*db)->close().ok());
    }
    for (size_t i = 0; i < planted.size(); ++i) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.at("outside" + std::to_string(i))))) << planted[i];
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(m + "/manifest.tmp")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m + "/wal/" + wal_segment_filename(2))));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m + "/snapshots/" + snapshot_filename(1))));
    auto back = MultiFileDb::open(m, options(mvcc));
    ASSERT_TRUE(back.ok()) << err(back);
    EXPECT_EQ((*back)->count_nodes(), 1u);
  }
}

}  // namespace
}  // namespace tovik
