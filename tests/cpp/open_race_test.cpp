// An open finds a database by its name and locks it afterwards; a copy that replaces the database
// (a restore, an offline or online backup with `overwrite`) looks for a lock just before it puts
// its copy in place. Whatever the order of the two, an open never ends up holding the copy that
// was replaced, whose commits no later open would read: the copy holds the old target's lock from
// its look until its copy has the name, and an open that got its lock checks that the name still
// leads to what it locked, opening again when it does not. Both orders are driven here through the
// platform's hooks, in the moment before the open's lock and in the moment before the copy's
// rename, for every copy that replaces, on both layouts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "engine/multi_file/db.h"
#include "engine/multi_file/file_names.h"
#include "engine/single_file/db.h"
#include "checkpoint_fixture.h"
#include "installed_observer.h"
#include "temp_dir.h"
#include "util/platform.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

class TempDir : public tovik::testing::TempDir {
 public:
  ~TempDir() {
    FaultInjection::io_observer = nullptr;
    FaultInjection::reset();
  }
};

template <class R>
std::string err(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// A handle of either layout, reduced to what these tests ask of it.
struct Opened {
  std::unique_ptr<SingleFileDb> file;
  std::unique_ptr<MultiFileDb> dir;
  bool ok() const { return file || dir; }
  uint64_t count_nodes() const { return file ? file->count_nodes() : dir->count_nodes(); }
  bool has_key(const std::string& key) const {
    return (file ? file->get_node_by_key(key) : dir->get_node_by_key(key)).has_value();
  }
  Status commit_key(const std::string& key) {
    if (file) {
      TOVIK_TRY(file->begin(TxMode::ReadWrite));
      TOVIK_TRY(file->current_tx().create_node(key));
      return file->commit(file->current_tx());
    }
    TOVIK_ASSIGN_OR_RETURN(MultiFileTx tx, dir->begin());
    TOVIK_TRY(tx.create_node(key));
    return dir->commit(tx);
  }
  // Closes and lets the handle go (a single file keeps its lock until then).
  Status close() {
    Status s = file ? file->close() : dir->close();
    file.reset();
    dir.reset();
    return s;
  }
};

struct Layout {
  const char* name;
  bool directory;
  bool mvcc;
};
constexpr Layout kLayouts[] = {{"single file", false, false}, {"directory", true, false}, {"mvcc", true, true}};

// Opens `path` as `layout`; the error of the open otherwise.
DbResult<Opened> open_as(const Layout& layout, const std::string& path, bool read_only = false) {
  Opened o;
  if (layout.directory) {
    MultiFileOpenOptions options;
    options.mvcc = layout.mvcc;
    options.read_only = read_only;
    TOVIK_ASSIGN_OR_RETURN(o.dir, MultiFileDb::open(path, options));
  } else {
    SingleFileOpenOptions options;
    options.read_only = read_only;
    TOVIK_ASSIGN_OR_RETURN(o.file, SingleFileDb::open(path, options));
  }
  return o;
}

// A closed database at `path` holding the nodes `keys`.
void make_database(const Layout& layout, const std::string& path, const std::vector<std::string>& keys) {
  if (layout.directory) fs::create_directories(path);
  auto db = open_as(layout, path);
  ASSERT_TRUE(db.ok()) << err(db);
  for (const std::string& key : keys) ASSERT_TRUE(db->commit_key(key).ok());
  ASSERT_TRUE(db->close().ok());
}

// A copy that replaces `target` with the database at `source`.
using Copy = std::function<Status(const std::string& source, const std::string& target)>;

template <class T>
Status status_of(const DbResult<T>& r) {
  if (r.ok()) return {};
  return make_err(r.error());
}

// Set in the thread that opens beside a copy.
thread_local bool t_opener = false;

// The same with its waits paced by `pacing` (null: the system's own waits).
using PacedCopy = std::function<Status(const std::string& source, const std::string& target, WaitPacing* pacing)>;

std::vector<std::pair<const char*, PacedCopy>> paced_copies(const Layout& layout) {
  const Layout src = layout;
  return {
      {"restore",
       [](const std::string& s, const std::string& t, WaitPacing* p) {
         return status_of(restore_backup(s, t, true, p));
       }},
      {"offline backup",
       [](const std::string& s, const std::string& t, WaitPacing* p) {
         return status_of(create_offline_backup(s, t, true, p));
       }},
      {"online backup",
       [src](const std::string& s, const std::string& t, WaitPacing* p) -> Status {
         TOVIK_ASSIGN_OR_RETURN(Opened db, open_as(src, s));
         const BackupConfig config{false, true};
         if (db.file) return status_of(create_backup(*db.file, t, config, p));
         return status_of(create_backup(*db.dir, t, config, p));
       }},
  };
}

std::vector<std::pair<const char*, Copy>> copies(const Layout& layout) {
  std::vector<std::pair<const char*, Copy>> unpaced;
  for (auto& [name, copy] : paced_copies(layout)) {
    unpaced.emplace_back(name, [copy](const std::string& s, const std::string& t) { return copy(s, t, nullptr); });
  }
  return unpaced;
}

// The file an open of the database at `path` locks: the file itself, or a directory's lock file.
std::string lock_path(const Layout& layout, const std::string& path) {
  return layout.directory ? path + "/" + kLockFileName : path;
}

bool locks(int fd, const std::string& path) {
  auto id = file_identity(fd);
  auto at = path_info(path, false);
  return id.ok() && at.ok() && at->is(PathInfo::Kind::File, *id);
}

// Runs `action` once, in the moment before the first lock taken on the file `path` names then
// (the first match only; a lock the action takes itself is not matched again).
class AtLock : public testing::OnceObserver {
 public:
  AtLock(std::string path, std::function<void()> action) : OnceObserver(std::move(action)), path_(std::move(path)) {}
  void locking(int fd) override {
    if (!fired() && locks(fd, path_)) fire();
  }

 private:
  std::string path_;
};

// Runs `action` once, in the moment before the first rename or exchange of the entry `name`.
class AtRename : public testing::OnceObserver {
 public:
  AtRename(std::string name, std::function<void()> action) : OnceObserver(std::move(action)), name_(std::move(name)) {}
  void renaming(int, const std::string& from, int, const std::string& to) override {
    if (from == name_ || to == name_) fire();
  }
  void locking(int fd) override {
    if (on_lock_) on_lock_(fd);
  }
  std::function<void(int)> on_lock_;

 private:
  std::string name_;
};

std::string target_of(const TempDir& dir, const Layout& layout) {
  return layout.directory ? dir.at("t") : dir.at("t.tovik");
}

// The racing handle `db` reads the new copy, and what it commits is in the target's files: the
// reopened target holds the copy and that commit.
void expect_on_the_copy(const Layout& layout, const std::string& target, DbResult<Opened>& db) {
  ASSERT_TRUE(db.ok()) << err(db);
  EXPECT_TRUE(db->has_key("new1"));
  EXPECT_FALSE(db->has_key("old"));
  ASSERT_TRUE(db->commit_key("after").ok());
  ASSERT_TRUE(db->close().ok());
  auto back = open_as(layout, target);
  ASSERT_TRUE(back.ok()) << err(back);
  EXPECT_TRUE(back->has_key("new1"));
  EXPECT_FALSE(back->has_key("old"));
  EXPECT_TRUE(back->has_key("after"));
  EXPECT_EQ(back->count_nodes(), 3u);
}

// A race of an open with a copy: the layout, the copy, whether the system's swap is used, and the
// copy's source (holding "new1" and "new2") and target (holding "old").
using Race = std::function<void(const Layout&, const Copy&, bool swap, const std::string& source,
                                const std::string& target)>;

// Runs `race` for every layout, copy that replaces and way of swapping, each in a new folder.
void for_each_race(const Race& race) {
  for (const Layout& layout : kLayouts) {
    for (const auto& [copy_name, copy] : copies(layout)) {
      for (bool swap : {true, false}) {
        SCOPED_TRACE(std::string(layout.name) + ", " + copy_name + (swap ? "" : ", no swap"));
        TempDir dir;
        const std::string source = layout.directory ? dir.at("new") : dir.at("new.tovik");
        const std::string target = target_of(dir, layout);
        make_database(layout, source, {"new1", "new2"});
        make_database(layout, target, {"old"});
        race(layout, copy, swap, source, target);
      }
    }
  }
}

// The open found the old target and the copy replaced it before the open took its lock: the open,
// once it has the lock, finds the name leading to the copy and opens that, and what it commits is
// in the target's file.
TEST(OpenRace, AnOpenThatLocksAfterTheSwapOpensTheCopy) {
  for_each_race([](const Layout& layout, const Copy& copy, bool swap, const std::string& source,
                   const std::string& target) {
    Status copied = db_err(DbError::internal("not run"));
    DbResult<Opened> db = make_err(DbError::internal("not run"));
    {
      AtLock hook(lock_path(layout, target), [&] {
        FaultInjection::refuse_exchange = !swap;
        copied = copy(source, target);
        FaultInjection::refuse_exchange = false;
      });
      db = open_as(layout, target);
      EXPECT_TRUE(hook.fired());
    }
    ASSERT_TRUE(copied.ok()) << err(copied);
    expect_on_the_copy(layout, target, db);
  });
}

// The copy looked at the old target and is about to put its copy in place when an open finds the
// old target and locks it: the copy holds the old target's lock from its look on, so the open of a
// single file fails as beside any open handle, and the open of a directory waits, and once the
// copy has the name opens the copy. Either way no handle holds the replaced copy.
TEST(OpenRace, AnOpenWhileTheCopyIsPutInPlaceFailsOrWaitsForIt) {
  for_each_race([](const Layout& layout, const Copy& copy, bool swap, const std::string& source,
                   const std::string& target) {
    const std::string old_lock = lock_path(layout, target);
    DbResult<Opened> db = make_err(DbError::internal("not run"));
    std::thread opener;
    std::atomic<bool> waiting{false};
    Status copied;
    {
      AtRename hook(fs::path(target).filename().string(), [&] {
        if (!layout.directory) {
          db = open_as(layout, target);
          return;
        }
        // The directory's open waits for the lock: it runs beside, and the copy goes on once
        // the open is about to lock what it found.
        opener = std::thread([&] {
          t_opener = true;
          db = open_as(layout, target);
        });
        while (!waiting.load()) std::this_thread::yield();
      });
      hook.on_lock_ = [&](int fd) {
        if (t_opener && locks(fd, old_lock)) waiting = true;
      };
      FaultInjection::refuse_exchange = !swap;
      copied = copy(source, target);
      FaultInjection::refuse_exchange = false;
      EXPECT_TRUE(hook.fired());
      if (opener.joinable()) opener.join();
    }
    ASSERT_TRUE(copied.ok()) << err(copied);
    if (!layout.directory) {
      EXPECT_EQ(err(db), "Failed to acquire lock: the database is already open (" + target +
                             " is locked by another handle in this or another process)");
      db = open_as(layout, target);
    }
    expect_on_the_copy(layout, target, db);
  });
}

// The names beside `target` that a copy onto it leaves when it does not finish: its temporary
// names, `<target>.tmp.*` and `<target>.old.*`, and the file of its turn at the name.
std::vector<std::string> copy_leftovers(const std::string& target) {
  const fs::path at(target);
  const std::string name = at.filename().string();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(at.parent_path())) {
    const std::string n = e.path().filename().string();
    if (n.rfind(name + ".tmp.", 0) == 0 || n.rfind(name + ".old.", 0) == 0 || n == name + ".turn") left.push_back(n);
  }
  return left;
}

// Runs `action` once, in the moment before a copy onto `target` locks what the target's name
// leads to (`lock`) as it puts its copy in place: a temporary name of the copy stands beside the
// target then, so the copy's first look, before it made that, is passed over.
class AtInstallLock : public testing::OnceObserver {
 public:
  AtInstallLock(std::string target, std::string lock, std::function<void()> action)
      : OnceObserver(std::move(action)), target_(std::move(target)), lock_(std::move(lock)) {}
  void locking(int fd) override {
    if (fired() || !locks(fd, lock_)) return;
    const std::vector<std::string> beside = copy_leftovers(target_);
    const std::string turn = fs::path(target_).filename().string() + ".turn";
    if (std::any_of(beside.begin(), beside.end(), [&](const std::string& n) { return n != turn; })) fire();
  }

 private:
  std::string target_, lock_;
};

// A copy found the old target and is about to lock it when someone replaces the target by renames
// of their own (a script, a copy of an earlier build), and a writer opens what took its place and
// commits. The copy, once it holds the lock, finds the name leading elsewhere and looks again:
// beside the writer's handle it is refused as beside any open database, with nothing of it left,
// and every commit of the writer stays in the target; once the writer has closed, the copy
// replaces what is there. It never sets aside a database that a writer holds open.
TEST(OpenRace, ACopyLooksAgainAtATargetReplacedBeforeItsLock) {
  for (bool writer_stays : {true, false}) {
    SCOPED_TRACE(writer_stays ? "the writer keeps it open" : "the writer closed it");
    for_each_race([&](const Layout& layout, const Copy& copy, bool swap, const std::string& source,
                      const std::string& target) {
      const std::string other = fs::path(target).parent_path().string() + (layout.directory ? "/y" : "/y.tovik");
      const std::string aside = target + ".aside";
      make_database(layout, other, {"y1"});
      DbResult<Opened> writer = make_err(DbError::internal("not run"));
      Status copied = db_err(DbError::internal("not run"));
      {
        AtInstallLock hook(target, lock_path(layout, target), [&] {
          fs::rename(target, aside);
          fs::rename(other, target);
          writer = open_as(layout, target);
          if (!writer.ok() || !writer->commit_key("y2").ok() || writer_stays) return;
          (void)writer->close();
        });
        FaultInjection::refuse_exchange = !swap;
        copied = copy(source, target);
        FaultInjection::refuse_exchange = false;
        ASSERT_TRUE(hook.fired());
      }
      ASSERT_TRUE(writer.ok()) << err(writer);
      EXPECT_EQ(copy_leftovers(target), std::vector<std::string>{});
      auto kept = open_as(layout, aside, true);  // what the script set aside, left as it was
      ASSERT_TRUE(kept.ok()) << err(kept);
      EXPECT_TRUE(kept->has_key("old"));
      ASSERT_TRUE(kept->close().ok());
      if (!writer_stays) {
        ASSERT_TRUE(copied.ok()) << err(copied);
        auto back = open_as(layout, target);
        ASSERT_TRUE(back.ok()) << err(back);
        EXPECT_TRUE(back->has_key("new1"));
        EXPECT_FALSE(back->has_key("y1"));
        return;
      }
      EXPECT_EQ(err(copied), std::string("Internal error: ") + kTargetInUseMessage);
      ASSERT_TRUE(writer->commit_key("y3").ok());
      ASSERT_TRUE(writer->close().ok());
      auto back = open_as(layout, target);
      ASSERT_TRUE(back.ok()) << err(back);
      for (const char* key : {"y1", "y2", "y3"}) EXPECT_TRUE(back->has_key(key)) << key;
      EXPECT_FALSE(back->has_key("new1"));
    });
  }
}

// Two copies onto one path: the second arrives while the first is putting its copy in place (in
// the moment before its rename), and waits for its turn at the target's name, as an open waits
// for a holder; then it finds the first one's copy under the name and replaces it in turn. Both
// succeed, nothing of either is left beside the target (its turn file included), and the target
// holds the second's copy.
TEST(OpenRace, ACopyBesideAnotherOntoOnePathWaitsForItsTurn) {
  for_each_race([](const Layout& layout, const Copy& copy, bool swap, const std::string& source,
                   const std::string& target) {
    const std::string folder = fs::path(target).parent_path().string();
    const std::string other = folder + (layout.directory ? "/y" : "/y.tovik");
    make_database(layout, other, {"y1"});
    Status first = db_err(DbError::internal("not run"));
    Status second = db_err(DbError::internal("not run"));
    std::thread later;
    std::atomic<bool> at_turn{false};
    std::atomic<bool> done{false};
    {
      AtRename hook(fs::path(target).filename().string(), [&] {
        later = std::thread([&] {
          t_opener = true;
          second = copy(other, target);
          done = true;
        });
        while (!at_turn.load() && !done.load()) std::this_thread::yield();
      });
      hook.on_lock_ = [&](int fd) {
        if (t_opener && locks(fd, target + ".turn")) at_turn = true;
      };
      FaultInjection::refuse_exchange = !swap;
      first = copy(source, target);
      if (later.joinable()) later.join();
      FaultInjection::refuse_exchange = false;
      EXPECT_TRUE(hook.fired());
    }
    ASSERT_TRUE(first.ok()) << err(first);
    ASSERT_TRUE(second.ok()) << err(second);
    EXPECT_EQ(copy_leftovers(target), std::vector<std::string>{});
    auto back = open_as(layout, target);
    ASSERT_TRUE(back.ok()) << err(back);
    EXPECT_TRUE(back->has_key("y1"));
    EXPECT_FALSE(back->has_key("new1"));
  });
}

// A copy onto one name stops in its turn (in the moment before its rename) while another copy goes
// onto another name of the same folder: the second never waits for the first, and finishes while
// the first is still held there. Both succeed.
TEST(OpenRace, CopiesOntoTwoNamesOfOneFolderDoNotWaitForEachOther) {
  for_each_race([](const Layout& layout, const Copy& copy, bool swap, const std::string& source,
                   const std::string& target) {
    const std::string folder = fs::path(target).parent_path().string();
    const std::string other = folder + (layout.directory ? "/y" : "/y.tovik");
    const std::string beside = folder + (layout.directory ? "/u" : "/u.tovik");
    make_database(layout, other, {"y1"});
    Status first = db_err(DbError::internal("not run"));
    std::promise<Status> second;
    std::future<Status> second_done = second.get_future();
    std::thread later;
    bool finished_beside = false;
    {
      AtRename hook(fs::path(target).filename().string(), [&] {
        later = std::thread([&] {
          t_opener = true;
          second.set_value(copy(other, beside));
        });
        // Held for as long as it takes: a copy that waited for this one would never be done here.
        finished_beside = second_done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      });
      FaultInjection::refuse_exchange = !swap;
      first = copy(source, target);
      if (later.joinable()) later.join();
      FaultInjection::refuse_exchange = false;
      ASSERT_TRUE(hook.fired());
    }
    EXPECT_TRUE(finished_beside);
    ASSERT_TRUE(first.ok()) << err(first);
    const Status s = second_done.get();
    ASSERT_TRUE(s.ok()) << err(s);
    for (const auto& [path, key] : {std::pair{target, "new1"}, std::pair{beside, "y1"}}) {
      auto back = open_as(layout, path, true);
      ASSERT_TRUE(back.ok()) << err(back);
      EXPECT_TRUE(back->has_key(key)) << path;
    }
    EXPECT_EQ(copy_leftovers(target), std::vector<std::string>{});
    EXPECT_EQ(copy_leftovers(beside), std::vector<std::string>{});
  });
}

// A restore from a backup that a copy is replacing just then: the copy holds the old backup's lock
// from its look until its rename, which the restore finds taken. A writer's lock would refuse the
// restore; this one is held in the copy's turn at the backup's name, so the restore tries again
// until the copy has put the new backup in place, and then copies that one, whole.
TEST(OpenRace, ARestoreOfABackupBeingReplacedWaitsForTheNewOne) {
  for_each_race([](const Layout& layout, const Copy& copy, bool swap, const std::string& source,
                   const std::string& backup) {
    const std::string folder = fs::path(backup).parent_path().string();
    const std::string restored = folder + "/r";
    const std::string old_lock = lock_path(layout, backup);
    DbResult<std::string> made = make_err(DbError::internal("not run"));
    std::thread restorer;
    std::atomic<int> tries{0};
    std::atomic<bool> done{false};
    // A restore that takes the lock for a writer's gives up after a few tries; one that tells the
    // copy's turn tries on for as long as the copy holds it.
    constexpr int kTries = 10;
    {
      AtRename hook(fs::path(backup).filename().string(), [&] {
        restorer = std::thread([&] {
          t_opener = true;
          made = restore_backup(backup, restored, false);
          done = true;
        });
        // Until the restore has found the old backup's lock taken again and again, or is done (on
        // a slow machine it may come only later: then it reads the new backup at once).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tries.load() < kTries && !done.load() && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
      });
      hook.on_lock_ = [&](int fd) {
        if (t_opener && locks(fd, old_lock)) ++tries;
      };
      FaultInjection::refuse_exchange = !swap;
      const Status replaced = copy(source, backup);
      if (restorer.joinable()) restorer.join();
      FaultInjection::refuse_exchange = false;
      ASSERT_TRUE(hook.fired());
      ASSERT_TRUE(replaced.ok()) << err(replaced);
    }
    ASSERT_TRUE(made.ok()) << err(made);
    auto back = open_as(layout, *made, true);
    ASSERT_TRUE(back.ok()) << err(back);
    EXPECT_TRUE(back->has_key("new1") && back->has_key("new2"));
    EXPECT_FALSE(back->has_key("old"));
  });
}

// Runs `action` once, when a copy makes the first of the layout's folders in what it builds: in
// the middle of its reading of the source.
class AtCopyFolder : public testing::OnceObserver {
 public:
  using OnceObserver::OnceObserver;
  void made_directory(int, const std::string& name) override {
    if (name == kSnapshotsDirName || name == kWalDirName) fire();
  }
};

// A restore from a directory backup (one made online, which holds no lock file) while the backup
// is replaced. Overwritten by another copy: the restore holds the backup's lock while it reads (a
// lock file made for it), so the overwrite is refused as beside an open database until the
// restore is done, and the restore is the old backup, whole. Replaced by someone who takes no
// lock (renamed away, another put in its place, the old one removed): the restore finds the
// backup it read changed, and makes its copy again from what the name leads to then. Either way
// it is a whole copy of one backup, and nothing else of it is left.
TEST(OpenRace, ARestoreIsAWholeCopyOfItsSourceWhileTheSourceIsReplaced) {
  for (const Layout& layout : kLayouts) {
    if (!layout.directory) continue;  // a file is copied from the locked file itself
    for (bool by_copy : {true, false}) {
      SCOPED_TRACE(std::string(layout.name) + (by_copy ? ", overwritten by a backup" : ", replaced by hand"));
      TempDir dir;
      const std::string backup = dir.at("b");
      const std::string target = dir.at("t");
      make_database(layout, dir.at("a"), {"a1", "a2"});
      make_database(layout, dir.at("c"), {"c1"});
      // An online backup of the database at `from` made at `to`.
      const auto back_up = [&](const std::string& from, const std::string& to, bool overwrite) -> Status {
        TOVIK_ASSIGN_OR_RETURN(Opened db, open_as(layout, from, true));
        return status_of(create_backup(*db.dir, to, BackupConfig{false, overwrite}));
      };
      ASSERT_TRUE(back_up(dir.at("a"), backup, false).ok());
      ASSERT_FALSE(fs::exists(backup + "/" + kLockFileName));
      Status overwritten = db_err(DbError::internal("not run"));
      DbResult<std::string> restored = make_err(DbError::internal("not run"));
      {
        AtCopyFolder hook([&] {
          if (by_copy) {
            overwritten = back_up(dir.at("c"), backup, true);
            return;
          }
          fs::rename(backup, backup + ".old");
          overwritten = back_up(dir.at("c"), backup, false);
          fs::remove_all(backup + ".old");
        });
        restored = restore_backup(backup, target, false);
        ASSERT_TRUE(hook.fired());
      }
      ASSERT_TRUE(restored.ok()) << err(restored);
      EXPECT_EQ(copy_leftovers(target), std::vector<std::string>{});
      auto db = open_as(layout, target, true);
      ASSERT_TRUE(db.ok()) << err(db);
      if (by_copy) {
        EXPECT_EQ(err(overwritten), std::string("Internal error: ") + kTargetInUseMessage);
        EXPECT_TRUE(db->has_key("a1") && db->has_key("a2"));
        EXPECT_EQ(db->count_nodes(), 2u);
        // Once the restore is done, the backup is overwritten.
        EXPECT_TRUE(back_up(dir.at("c"), backup, true).ok());
      } else {
        ASSERT_TRUE(overwritten.ok()) << err(overwritten);
        EXPECT_TRUE(db->has_key("c1"));
        EXPECT_EQ(db->count_nodes(), 1u);
      }
    }
  }
}

// Runs `action` once, in the moment before the first lock taken while it is installed.
class AtFirstLock : public testing::OnceObserver {
 public:
  using OnceObserver::OnceObserver;
  void locking(int) override { fire(); }
};

// A source replaced by one of the other kind (a directory backup by a single-file one, or the other
// way round) between the copy's look at its name and its lock: the copy begins again and copies
// what the name leads to then, whole and as what it is (a directory's lock file is never copied as
// a single-file database), rather than refusing a file or a directory as neither.
TEST(OpenRace, ACopyOfASourceThatChangedKindBeforeItsLockBeginsAgain) {
  using CopyOf = std::function<DbResult<std::string>(const std::string& source, const std::string& target)>;
  const std::vector<std::pair<const char*, CopyOf>> kinds = {
      {"restore", [](const std::string& s, const std::string& t) { return restore_backup(s, t, false); }},
      {"offline backup",
       [](const std::string& s, const std::string& t) -> DbResult<std::string> {
         TOVIK_ASSIGN_OR_RETURN(BackupResult made, create_offline_backup(s, t, false));
         return made.path;
       }},
  };
  for (const auto& [kind, copy] : kinds) {
    for (bool to_file : {true, false}) {
      SCOPED_TRACE(std::string(kind) + (to_file ? ", a directory replaced by a file" : ", a file replaced by a directory"));
      TempDir dir;
      const std::string source = dir.at("s");
      // The source as it is looked at, and what takes its name before the lock, made beside it.
      const Layout& first = to_file ? kLayouts[1] : kLayouts[0];
      const Layout& then = to_file ? kLayouts[0] : kLayouts[1];
      make_database(first, first.directory ? source : dir.at("first.tovik"), {"first"});
      if (!first.directory) fs::rename(dir.at("first.tovik"), source);
      make_database(then, then.directory ? dir.at("then") : dir.at("then.tovik"), {"then1", "then2"});
      DbResult<std::string> copied = make_err(DbError::internal("not run"));
      {
        AtFirstLock hook([&] {
          fs::remove_all(source);
          fs::rename(then.directory ? dir.at("then") : dir.at("then.tovik"), source);
        });
        copied = copy(source, dir.at("t"));
        ASSERT_TRUE(hook.fired());
      }
      ASSERT_TRUE(copied.ok()) << err(copied);
      EXPECT_EQ(copy_leftovers(dir.at("t")), std::vector<std::string>{});
      auto db = open_as(then, *copied, true);
      ASSERT_TRUE(db.ok()) << err(db);
      EXPECT_TRUE(db->has_key("then1") && db->has_key("then2"));
      EXPECT_EQ(db->count_nodes(), 2u);
    }
  }
}

// A directory source emptied by someone who takes no lock (a script's `rm -r`, or a replacement by
// hand) in the moment the copy locks it, before the copy reads it: the copy never reports an empty
// folder as the source's copy. With nothing under the name by the time it looks again it fails as
// for a missing source; with another database put there it copies that one, whole; emptied where
// it lies it fails as for a source that kept changing. Either way nothing of it is left.
TEST(OpenRace, ASourceEmptiedAsItIsLockedIsNeverCopiedAsEmpty) {
  enum class Emptied { AwayNothingThere, AwayAnotherThere, InPlace };
  for (const Layout& layout : kLayouts) {
    if (!layout.directory) continue;  // a file is copied from the locked file itself
    for (bool restore : {true, false}) {
      for (Emptied how : {Emptied::AwayNothingThere, Emptied::AwayAnotherThere, Emptied::InPlace}) {
        SCOPED_TRACE(std::string(layout.name) + (restore ? ", restore" : ", offline backup") + ", case " +
                     std::to_string(static_cast<int>(how)));
        TempDir dir;
        const std::string source = dir.at("s");
        const std::string target = dir.at("t");
        make_database(layout, source, {"s1", "s2"});
        make_database(layout, dir.at("c"), {"c1"});
        DbResult<std::string> copied = make_err(DbError::internal("not run"));
        {
          AtLock hook(source + "/" + kLockFileName, [&] {
            const std::string emptied = how == Emptied::InPlace ? source : source + ".away";
            if (how != Emptied::InPlace) fs::rename(source, emptied);
            for (const auto& entry : fs::directory_iterator(emptied)) fs::remove_all(entry.path());
            if (how == Emptied::AwayAnotherThere) fs::rename(dir.at("c"), source);
          });
          if (restore) {
            copied = restore_backup(source, target, false);
          } else {
            auto made = create_offline_backup(source, target, false);
            copied = made.ok() ? DbResult<std::string>(made->path) : make_err(made.error());
          }
          ASSERT_TRUE(hook.fired());
        }
        EXPECT_EQ(copy_leftovers(target), std::vector<std::string>{});
        if (how == Emptied::AwayAnotherThere) {
          ASSERT_TRUE(copied.ok()) << err(copied);
          auto db = open_as(layout, target, true);
          ASSERT_TRUE(db.ok()) << err(db);
          EXPECT_TRUE(db->has_key("c1"));
          EXPECT_EQ(db->count_nodes(), 1u);
          continue;
        }
        EXPECT_FALSE(fs::exists(target));
        if (how == Emptied::AwayNothingThere) {
          EXPECT_EQ(err(copied), std::string("Internal error: ") +
                                     (restore ? kBackupNotFoundMessage : kDatabaseNotFoundMessage));
        } else {
          EXPECT_NE(err(copied).find("changed while it was copied"), std::string::npos) << err(copied);
        }
      }
    }
  }
}

// What the open found, renamed away in the moment before its lock, and what was put under the
// name in its place: the try that begins again takes only what the open would have taken had it
// come first. Where it found a database, it makes none: with nothing left under the name, or an
// empty folder or file, it fails as the open of a missing database does and makes nothing (not
// the directory, its folders, the lock file, the manifest or a header). Where it found an empty
// folder or file it would have made a database in, it makes one in what took its place.
TEST(OpenRace, AnOpenBegunAgainMakesNoDatabaseItDidNotFind) {
  struct Case {
    const char* name;
    bool found_database;  // else an empty folder (an empty file on a single file)
    bool empty_left;      // else nothing is left under the name
    bool read_only;
    bool opens;
  };
  const Case cases[] = {
      {"database renamed away", true, false, false, false},
      {"database renamed away, read-only", true, false, true, false},
      {"database swapped for an empty entry", true, true, false, false},
      {"database swapped for an empty entry, read-only", true, true, true, false},
      {"empty entry swapped for another", false, true, false, true},
  };
  for (const Layout& layout : kLayouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(layout.name) + ", " + c.name);
      TempDir dir;
      const std::string target = target_of(dir, layout);
      const auto make_empty = [&] {
        if (layout.directory) {
          fs::create_directory(target);
        } else {
          std::ofstream(target).flush();
        }
      };
      if (c.found_database) {
        make_database(layout, target, {"old"});
      } else {
        make_empty();
      }
      DbResult<Opened> db = make_err(DbError::internal("not run"));
      {
        AtLock hook(lock_path(layout, target), [&] {
          fs::rename(target, dir.at("aside"));
          if (c.empty_left) make_empty();
        });
        db = open_as(layout, target, c.read_only);
        EXPECT_TRUE(hook.fired());
      }
      if (c.opens) {
        ASSERT_TRUE(db.ok()) << err(db);
        EXPECT_EQ(db->count_nodes(), 0u);
        ASSERT_TRUE(db->commit_key("new").ok());
        ASSERT_TRUE(db->close().ok());
        auto back = open_as(layout, target);
        ASSERT_TRUE(back.ok()) << err(back);
        EXPECT_TRUE(back->has_key("new"));
        continue;
      }
      EXPECT_EQ(err(db), "Invalid database path: Database does not exist at " + target);
      if (!c.empty_left) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      } else if (layout.directory) {
        EXPECT_TRUE(fs::is_empty(target));
      } else {
        EXPECT_EQ(fs::file_size(target), 0u);
      }
      // The database lies where it was moved, as it was.
      auto moved = open_as(layout, dir.at("aside"), true);
      ASSERT_TRUE(moved.ok()) << err(moved);
      EXPECT_TRUE(moved->has_key("old"));
      EXPECT_EQ(moved->count_nodes(), 1u);
    }
  }
}

// A directory whose lock file is missing (an online backup holds none) still has one for an open
// to wait for: the copy makes it in the old directory and locks it before it puts its copy in
// place, and an open that found the old directory meanwhile waits for that very lock.
TEST(OpenRace, ADirectoryWithoutLockFileGetsOneToWaitFor) {
  const Layout layout = kLayouts[1];
  TempDir dir;
  const std::string source = dir.at("new");
  const std::string target = dir.at("t");
  const std::string old_lock = target + "/" + kLockFileName;
  make_database(layout, source, {"new1", "new2"});
  make_database(layout, dir.at("old"), {"old"});
  {
    auto old = open_as(layout, dir.at("old"));
    ASSERT_TRUE(old.ok()) << err(old);
    ASSERT_TRUE(create_backup(*old->dir, target, BackupConfig{false, false}).ok());
  }
  ASSERT_FALSE(fs::exists(old_lock));
  std::thread opener;
  std::atomic<bool> waiting{false};
  std::atomic<bool> opened{false};
  FileIdentity held{};          // the lock file the copy holds as it puts its copy in place
  FileIdentity opener_locks{};  // the file the open is about to lock then
  DbResult<Opened> db = make_err(DbError::internal("not run"));
  {
    AtRename hook("t", [&] {
      // The copy made the lock file in the old directory and holds it: no other lock is granted.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(old_lock)));
      auto probe = open_regular_for_read(old_lock, false);
      ASSERT_TRUE(probe.ok()) << err(probe);
      auto free = try_lock_file(probe->get(), false);
      ASSERT_TRUE(free.ok()) << err(free);
      EXPECT_FALSE(*free);
      held = file_identity(probe->get()).value();
      opener = std::thread([&] {
        t_opener = true;
        db = open_as(layout, target);
        opened = true;
      });
      // Until the open asks for the lock (or ends without asking, which the checks below report).
      while (!waiting.load() && !opened.load()) std::this_thread::yield();
    });
    hook.on_lock_ = [&](int fd) {
      if (!t_opener || waiting) return;
      opener_locks = file_identity(fd).value();
      waiting = true;
    };
    EXPECT_TRUE(restore_backup(source, target, true).ok());
    if (opener.joinable()) opener.join();
  }
  // The open asked for the lock the copy held, while the copy held it: it waited for the copy.
  EXPECT_EQ(opener_locks, held);
  expect_on_the_copy(layout, target, db);
}

// Every copy kind onto a target there or not, on every layout: `check` gets the layout, the copy,
// the source (holding "new1") and the target (holding "old" when there).
void for_each_copy(const std::function<void(const Layout&, const PacedCopy&, const std::string& source,
                                            const std::string& target, bool target_there)>& check) {
  for (const Layout& layout : kLayouts) {
    for (const auto& [copy_name, copy] : paced_copies(layout)) {
      for (bool there : {true, false}) {
        SCOPED_TRACE(std::string(layout.name) + ", " + copy_name + (there ? ", target there" : ", no target"));
        TempDir dir;
        const std::string source = layout.directory ? dir.at("new") : dir.at("new.tovik");
        const std::string target = target_of(dir, layout);
        make_database(layout, source, {"new1"});
        if (there) make_database(layout, target, {"old"});
        check(layout, copy, source, target, there);
      }
    }
  }
}

// Every lock on the turn file `turn` fails as on a file system that lends no lock (NFS without
// its lock service, where an exclusive flock is emulated with byte ranges).
class NoLockOnTurnFile : public testing::InstalledObserver {
 public:
  explicit NoLockOnTurnFile(std::string turn) : turn_(std::move(turn)) {}
  void locking(int fd) override {
    if (!locks(fd, turn_)) return;
    FaultInjection::fail_lock_countdown = 1;
    ++refused;
  }
  std::atomic<int> refused{0};

 private:
  std::string turn_;
};

// Where the turn file cannot be locked, a copy goes on without a turn, as copies did where the
// file system lends no lock on a folder: it succeeds, and the turn file it made is gone.
TEST(CopyTurn, ACopyGoesWithoutATurnWhereItsFileCannotBeLocked) {
  for_each_copy([](const Layout& layout, const PacedCopy& copy, const std::string& source, const std::string& target,
                   bool) {
    Status copied;
    {
      NoLockOnTurnFile hook(target + ".turn");
      copied = copy(source, target, nullptr);
      EXPECT_GT(hook.refused.load(), 0);
    }
    ASSERT_TRUE(copied.ok()) << err(copied);
    EXPECT_EQ(copy_leftovers(target), std::vector<std::string>{});
    auto back = open_as(layout, target, true);
    ASSERT_TRUE(back.ok()) << err(back);
    EXPECT_TRUE(back->has_key("new1"));
    EXPECT_FALSE(back->has_key("old"));
  });
}

// A pacing that, checked during a wait, runs `on_check` and ends the wait, as Ctrl-C does.
class StopAtCheck : public WaitPacing {
 public:
  explicit StopAtCheck(std::function<void()> on_check) : on_check_(std::move(on_check)) {}
  Status check() override {
    on_check_();
    return db_err(DbError::io_text("stopped"));
  }

 private:
  std::function<void()> on_check_;
};

// A copy made its turn file, and someone took the lock on it before the copy did (another copy
// that opened the file meanwhile), then let go just as the copy's wait was ended. The copy
// removes the file it made, as nobody holds it: nothing of the copy is left beside the target,
// which is as it was.
TEST(CopyTurn, ACopyEndedBeforeItHeldItsTurnRemovesTheFileItMade) {
  for_each_copy([](const Layout& layout, const PacedCopy& copy, const std::string& source, const std::string& target,
                   bool there) {
    const std::string turn = target + ".turn";
    int holder = -1;
    StopAtCheck pacing([&] {
      if (holder < 0) return;
      ::flock(holder, LOCK_UN);
      ::close(holder);
      holder = -1;
    });
    Status copied;
    {
      AtLock hook(turn, [&] {
        holder = ::open(turn.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
      });
      copied = copy(source, target, &pacing);
      EXPECT_TRUE(hook.fired());
    }
    EXPECT_EQ(err(copied), "IO error: stopped");
    EXPECT_LT(holder, 0);
    EXPECT_EQ(copy_leftovers(target), std::vector<std::string>{});
    if (!there) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      return;
    }
    auto back = open_as(layout, target, true);
    ASSERT_TRUE(back.ok()) << err(back);
    EXPECT_TRUE(back->has_key("old"));
    EXPECT_FALSE(back->has_key("new1"));
  });
}

// A turn file of root's (0600) at the names of a copy's target and of another copy's source, in a
// sticky folder every user writes to, where user nobody can neither open nor remove them. nobody's
// copy onto the target goes without a turn rather than being held up for good, and its restore of
// a backup a writer holds open is refused at once: a file it cannot open is no turn it waits for.
TEST(CopyTurn, AnotherUsersTurnFileHoldsUpNoCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to copy as another user";
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    auto name = [&](const char* n) { return layout.directory ? dir.at(n) : dir.at(std::string(n) + ".tovik"); };
    const std::string source = name("new"), target = name("t"), held = name("held"), refused_target = name("r");
    make_database(layout, source, {"new1"});
    make_database(layout, held, {"h1"});
    std::vector<FileIdentity> planted;
    for (const std::string& at : {target, held}) {
      const int fd = ::open((at + ".turn").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      planted.push_back(file_identity(fd).value());
      ::close(fd);
    }
    auto writer = open_as(layout, held);
    ASSERT_TRUE(writer.ok()) << err(writer);
    const int status = testing::run_in_child([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      if (!restore_backup(source, target, false).ok()) ::_exit(11);
      const auto start = std::chrono::steady_clock::now();
      auto refused = restore_backup(held, refused_target, false);
      if (err(refused) != std::string("Internal error: ") + kBackupInUseMessage) ::_exit(12);
      // Far below the bound of a wait for a copy replacing the source.
      if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(5)) ::_exit(13);
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(writer->close().ok());
    for (size_t i = 0; i < planted.size(); ++i) {
      auto there = path_info((i == 0 ? target : held) + ".turn", false);
      ASSERT_TRUE(there.ok());
      EXPECT_TRUE(there->is(PathInfo::Kind::File, planted[i]));
    }
    auto back = open_as(layout, target, true);
    ASSERT_TRUE(back.ok()) << err(back);
    EXPECT_TRUE(back->has_key("new1"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(refused_target)));
  }
}

// A copy's source, held open by a writer, is swapped with another held database again and again
// while a turn at its name is held (as by a copy stopped in its swap): each swap sends the copy
// back to open the source again, and however often, the wait ends within one bound, refused as
// beside a writer. The layouts wait side by side.
TEST(CopyTurn, ASourceReplacedAgainAndAgainIsWaitedForWithinOneBound) {
  std::vector<std::thread> runs;
  std::vector<std::string> outcomes(std::size(kLayouts));
  for (size_t i = 0; i < std::size(kLayouts); ++i) {
    runs.emplace_back([&, i] {
      const Layout& layout = kLayouts[i];
      tovik::testing::TempDir dir;
      auto name = [&](const char* n) { return layout.directory ? dir.at(n) : dir.at(std::string(n) + ".tovik"); };
      const std::string source = name("source"), other = name("other");
      make_database(layout, source, {"s1"});
      make_database(layout, other, {"o1"});
      auto writer = open_as(layout, source);
      auto other_writer = open_as(layout, other);
      const int turn = ::open((source + ".turn").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (!writer.ok() || !other_writer.ok() || turn < 0 || ::flock(turn, LOCK_EX) != 0) {
        outcomes[i] = "set-up failed";
        return;
      }
      std::atomic<bool> done{false};
      std::thread swapper([&] {
        while (!done.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          (void)exchange_paths(source, other);
        }
      });
      const auto start = std::chrono::steady_clock::now();
      auto restored = restore_backup(source, name("t"), false);
      const auto waited = std::chrono::steady_clock::now() - start;
      done = true;
      swapper.join();
      ::close(turn);
      outcomes[i] = err(restored);
      // 10 s, plus room for a busy machine; each open waiting its own bound anew took 50 s.
      if (waited >= std::chrono::seconds(30)) outcomes[i] += " after " + std::to_string(waited.count() / 1000000000) + " s";
    });
  }
  for (std::thread& run : runs) run.join();
  for (size_t i = 0; i < std::size(kLayouts); ++i) {
    EXPECT_EQ(outcomes[i], std::string("Internal error: ") + kBackupInUseMessage) << kLayouts[i].name;
  }
}

}  // namespace
}  // namespace tovik
