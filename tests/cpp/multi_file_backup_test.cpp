// Backups of multi-file databases: the online layout (manifest, snapshot and WAL files only), a
// round trip that reopens with the same contents, and the offline copy refused while the
// directory is open for writing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backup/backup.h"
#include "engine/multi_file/db.h"
#include "temp_dir.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

using tovik::testing::TempDir;

std::unique_ptr<MultiFileDb> open_db(const std::string& path, bool read_only = false) {
  fs::create_directories(path);
  MultiFileOpenOptions o;
  o.read_only = read_only;
  auto r = MultiFileDb::open(path, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : nullptr;
}

template <class R>
std::string err(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t files_size(const std::string& root) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

std::string dump(const MultiFileDb& db) {
  std::string out;
  std::vector<NodeId> ids = db.list_nodes();
  std::sort(ids.begin(), ids.end());
  for (NodeId id : ids) {
    out += std::to_string(id) + ":" + db.get_node_key(id).value_or("-");
    for (const auto& [t, d] : db.get_out_edges(id)) out += " ->" + std::to_string(t) + "/" + std::to_string(d);
    out += ";";
  }
  return out;
}

void fill(MultiFileDb& db, const char* key) {
  auto tx = db.begin();
  ASSERT_TRUE(tx.ok());
  const NodeId a = *tx->create_node(key);
  const NodeId b = *tx->create_node(std::nullopt);
  ASSERT_TRUE(tx->add_edge(a, 2, b).ok());
  ASSERT_TRUE(db.commit(*tx).ok());
}

TEST(MultiFileBackup, OnlineLayoutAndRoundTrip) {
  TempDir dir;
  const std::string db_dir = dir.at("db");
  auto db = open_db(db_dir);
  fill(*db, "a");
  fs::create_directories(db_dir + "/wal/extra");
  std::ofstream(db_dir + "/wal/extra/stray") << "x";

  auto made = create_backup(*db, dir.at("bk"), BackupConfig{});
  ASSERT_TRUE(made.ok()) << err(made);
  EXPECT_EQ(made->type, "multi-file");
  EXPECT_EQ(made->path, dir.at("bk"));
  // Never optimised: manifest and WAL segment, an empty snapshots directory; no lock file.
  EXPECT_EQ(tree(dir.at("bk")), (std::vector<std::string>{"manifest.gdm", "snapshots", "wal", "wal/wal_0000000000000001.gdw"}));
  EXPECT_EQ(static_cast<uint64_t>(made->size), files_size(dir.at("bk")));
  EXPECT_EQ(err(create_backup(*db, dir.at("bk"), BackupConfig{})),
            "Internal error: Backup already exists at path (use overwrite: true)");
  EXPECT_EQ(err(create_backup(*db, db_dir + "/inside", BackupConfig{true, true})),
            "Internal error: Backup path overlaps the database path");

  // After an optimise the snapshot file is part of the copy.
  ASSERT_TRUE(db->optimize().ok());
  fill(*db, "c");
  auto again = create_backup(*db, dir.at("bk"), BackupConfig{true, true});
  ASSERT_TRUE(again.ok()) << err(again);
  EXPECT_FALSE(fs::is_empty(dir.at("bk/snapshots")));

  auto restored = restore_backup(dir.at("bk"), dir.at("restored"), false);
  ASSERT_TRUE(restored.ok()) << err(restored);
  EXPECT_EQ(*restored, dir.at("restored"));
  auto back = open_db(dir.at("restored"));
  EXPECT_EQ(dump(*back), dump(*db));
  EXPECT_EQ(back->count_nodes(), 4u);
  // The restored database is open: it is not replaced under its owner.
  EXPECT_EQ(err(restore_backup(dir.at("bk"), dir.at("restored"), true)),
            "Internal error: Target path holds a database that is open (close it before replacing it)");
}

// An online backup copies the database the handle holds, from the folders its open took, never
// through the paths again: the directory moved while open (with nothing at its old path, or
// another database made there), or its wal/ or snapshots/ swapped for a link to another
// database's folder after the open, the copy holds what the handle reads (its snapshot and the
// commits in its log), with and without MVCC. A target inside the moved directory is still
// refused.
TEST(MultiFileBackup, CopiesTheDatabaseTheHandleHolds) {
  for (bool mvcc : {false, true}) {
    for (const char* change : {"moved", "moved, another database at the old path", "wal", "snapshots"}) {
      SCOPED_TRACE(std::string(mvcc ? "mvcc, " : "") + change);
      TempDir dir;
      const std::string me = dir.at("me");
      const std::string other = dir.at("other");
      MultiFileOpenOptions o;
      o.mvcc = mvcc;
      {
        fs::create_directories(other);
        auto r = MultiFileDb::open(other, o);
        ASSERT_TRUE(r.ok()) << err(r);
        fill(**r, "someone else's");
        ASSERT_TRUE((*r)->optimize().ok());
        fill(**r, "someone else's too");
        ASSERT_TRUE((*r)->close().ok());
      }
      fs::create_directories(me);
      auto r = MultiFileDb::open(me, o);
      ASSERT_TRUE(r.ok()) << err(r);
      MultiFileDb& db = **r;
      fill(db, "folded");
      ASSERT_TRUE(db.optimize().ok());
      fill(db, "in the log");
      const std::string expected = dump(db);
      std::string at = me;
      if (std::string(change).rfind("moved", 0) == 0) {
        at = dir.at("moved");
        fs::rename(me, at);
        if (std::string(change) != "moved") fs::rename(other, me);
      } else {
        fs::rename(me + "/" + change, me + "/" + change + ".moved");
        fs::create_directory_symlink(other + "/" + change, me + "/" + change);
      }
      auto made = create_backup(db, dir.at("bk"), BackupConfig{});
      ASSERT_TRUE(made.ok()) << err(made);
      auto back = open_db(dir.at("bk"));
      EXPECT_EQ(dump(*back), expected);
      EXPECT_EQ(err(create_backup(db, at + "/inside", BackupConfig{true, true})),
                "Internal error: Backup path overlaps the database path");
    }
  }
}

TEST(MultiFileBackup, OfflineCopyWaitsForTheWriterToClose) {
  TempDir dir;
  const std::string db_dir = dir.at("db");
  auto db = open_db(db_dir);
  fill(*db, "a");
  EXPECT_EQ(err(create_offline_backup(db_dir, dir.at("off"), false)),
            "Internal error: Database is open for writing elsewhere (close it before an offline backup)");
  EXPECT_FALSE(fs::exists(dir.at("off")));
  const std::string expected = dump(*db);
  ASSERT_TRUE(db->close().ok());
  db.reset();
  fs::create_directories(db_dir + "/wal/extra");
  std::ofstream(db_dir + "/wal/extra/stray") << "x";

  auto made = create_offline_backup(db_dir, dir.at("off"), false);
  ASSERT_TRUE(made.ok()) << err(made);
  EXPECT_EQ(made->type, "multi-file");
  // The whole tree, as it lies: the lock file, and what was put into wal/ by hand, which an
  // online backup leaves out.
  EXPECT_TRUE(fs::exists(dir.at("off/lock.gdl")));
  EXPECT_TRUE(fs::exists(dir.at("off/wal/extra/stray")));
  EXPECT_EQ(static_cast<uint64_t>(made->size), files_size(dir.at("off")));
  auto info = get_backup_info(dir.at("off"));
  ASSERT_TRUE(info.ok()) << err(info);
  EXPECT_EQ(info->size, made->size);
  auto back = open_db(dir.at("off"));
  EXPECT_EQ(dump(*back), expected);
}

}  // namespace
}  // namespace tovik
