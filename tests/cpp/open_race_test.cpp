// An open finds a database by its name and locks it afterwards; a copy that replaces the database
// (a restore, an offline or online backup with `overwrite`) looks for a lock just before it puts
// its copy in place. Whatever the order of the two, an open never ends up holding the copy that
// was replaced, whose commits no later open would read: the copy holds the old target's lock from
// its look until its copy has the name, and an open that got its lock checks that the name still
// leads to what it locked, opening again when it does not. Both orders are driven here through the
// platform's hooks, in the moment before the open's lock and in the moment before the copy's
// rename, for every copy that replaces, on both layouts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup.h"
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

std::vector<std::pair<const char*, Copy>> copies(const Layout& layout) {
  const Layout src = layout;
  return {
      {"restore", [](const std::string& s, const std::string& t) { return status_of(restore_backup(s, t, true)); }},
      {"offline backup",
       [](const std::string& s, const std::string& t) { return status_of(create_offline_backup(s, t, true)); }},
      {"online backup",
       [src](const std::string& s, const std::string& t) -> Status {
         TOVIK_ASSIGN_OR_RETURN(Opened db, open_as(src, s));
         const BackupConfig config{false, true};
         if (db.file) return status_of(create_backup(*db.file, t, config));
         return status_of(create_backup(*db.dir, t, config));
       }},
  };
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
class AtLock : public testing::InstalledObserver {
 public:
  AtLock(std::string path, std::function<void()> action) : path_(std::move(path)), action_(std::move(action)) {}
  void locking(int fd) override {
    if (fired_ || !locks(fd, path_)) return;
    fired_ = true;
    action_();
  }
  bool fired() const { return fired_; }

 private:
  std::string path_;
  std::function<void()> action_;
  std::atomic<bool> fired_{false};
};

// Runs `action` once, in the moment before the first rename or exchange of the entry `name`.
class AtRename : public testing::InstalledObserver {
 public:
  AtRename(std::string name, std::function<void()> action) : name_(std::move(name)), action_(std::move(action)) {}
  void renaming(int, const std::string& from, int, const std::string& to) override {
    if (fired_ || (from != name_ && to != name_)) return;
    fired_ = true;
    action_();
  }
  void locking(int fd) override {
    if (on_lock_) on_lock_(fd);
  }
  std::function<void(int)> on_lock_;
  bool fired() const { return fired_; }

 private:
  std::string name_;
  std::function<void()> action_;
  bool fired_ = false;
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
      });
      while (!waiting.load()) std::this_thread::yield();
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

}  // namespace
}  // namespace tovik
