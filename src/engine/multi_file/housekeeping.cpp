// Housekeeping of a multi-file database after an optimisation: snapshot files and WAL segments no
// longer needed are deleted, or moved into trash/ when they cannot be deleted.
#include "engine/multi_file/housekeeping.h"

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "engine/multi_file/file_names.h"
#include "util/platform.h"

namespace tovik {
namespace {

// A file of a database subdirectory named by a number: a snapshot file (by generation) or a WAL
// segment (by id).
struct NumberedFile {
  uint64_t number;
  std::string name;
};

// The regular files of the held folder `dir_fd` whose names `parse` accepts, in listing order.
// That folder is the layout's own, or where a link in its place led at the open (one kept on
// another disk); every look and every removal acts on an entry of this very folder, by name, so a
// folder swapped for a link to another since cannot lead a removal there.
std::vector<NumberedFile> list_numbered_files(int dir_fd, std::optional<uint64_t> (*parse)(std::string_view)) {
  std::vector<NumberedFile> out;
  if (dir_fd < 0) return out;
  auto names = list_directory_fd(dir_fd);
  if (!names.ok()) return out;
  for (std::string& name : *names) {
    auto number = parse(name);
    if (!number) continue;
    if (is_regular_file_at(dir_fd, name)) out.push_back({*number, std::move(name)});
  }
  return out;
}

// Deletes the file `f` of the held folder `sub_fd`, or moves it into trash/ when it cannot be
// deleted. An entry that turned into a directory since it was looked at is not ours to move.
bool remove_or_trash(DatabaseFolders& folders, int sub_fd, const NumberedFile& f) {
  Status removed = remove_entry_at(sub_fd, f.name);
  if (removed.ok()) return true;
  const int e = removed.error().os_error();
  if (e == EISDIR || e == ENOENT) return false;
  auto trash_fd = folders.make_trash();
  return trash_fd.ok() && rename_entry_at(sub_fd, f.name, *trash_fd, f.name).ok();
}

}  // namespace

void remove_stale_snapshots(DatabaseFolders& folders, uint64_t keep_gen, uint64_t prev_gen) {
  const int snaps = folders.snapshots();
  for (const NumberedFile& f : list_numbered_files(snaps, parse_snapshot_filename)) {
    if (f.number != keep_gen && f.number != prev_gen) (void)remove_or_trash(folders, snaps, f);
  }
}

uint64_t cleanup_snapshots(DatabaseFolders& folders, const Manifest& manifest) {
  const int snaps = folders.snapshots();
  std::vector<NumberedFile> files = list_numbered_files(snaps, parse_snapshot_filename);
  if (files.empty()) return 0;
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.number > b.number; });
  std::unordered_set<uint64_t> keep;
  for (size_t i = 0; i < files.size() && i < 2; ++i) keep.insert(files[i].number);
  if (manifest.active_snapshot_gen != 0) keep.insert(manifest.active_snapshot_gen);
  if (manifest.prev_snapshot_gen != 0) keep.insert(manifest.prev_snapshot_gen);
  uint64_t removed = 0;
  for (const NumberedFile& f : files) {
    if (!keep.count(f.number) && remove_or_trash(folders, snaps, f)) ++removed;
  }
  return removed;
}

uint64_t remove_stale_segments(DatabaseFolders& folders, uint64_t active_seg) {
  uint64_t removed = 0;
  const int wal = folders.wal();
  for (const NumberedFile& f : list_numbered_files(wal, parse_wal_segment_filename)) {
    if (f.number + 1 < active_seg && remove_or_trash(folders, wal, f)) ++removed;
  }
  return removed;
}

void remove_stale_snapshots(const std::string& dir, uint64_t keep_gen, uint64_t prev_gen) {
  if (auto folders = DatabaseFolders::open(dir); folders.ok()) remove_stale_snapshots(*folders, keep_gen, prev_gen);
}

uint64_t cleanup_snapshots(const std::string& dir, const Manifest& manifest) {
  auto folders = DatabaseFolders::open(dir);
  return folders.ok() ? cleanup_snapshots(*folders, manifest) : 0;
}

uint64_t remove_stale_segments(const std::string& dir, uint64_t active_seg) {
  auto folders = DatabaseFolders::open(dir);
  return folders.ok() ? remove_stale_segments(*folders, active_seg) : 0;
}

}  // namespace tovik
