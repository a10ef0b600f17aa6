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

// The regular files of dir/`subdir` whose names `parse` accepts, in listing order, with the
// subdirectory they were found in, open. That is the layout's own folder, or where a link in its
// place leads (one kept on another disk); every look and every removal after the open acts on an
// entry of this very directory, by name, so a folder swapped for a link to another meanwhile
// cannot lead a removal there.
struct NumberedFiles {
  UniqueFd dir;
  std::vector<NumberedFile> files;
};
NumberedFiles list_numbered_files(const std::string& dir, const char* subdir,
                                  std::optional<uint64_t> (*parse)(std::string_view)) {
  NumberedFiles out;
  auto opened = open_directory(join_path(dir, subdir), true);
  if (!opened.ok()) return out;
  auto names = list_directory_fd(opened->get());
  if (!names.ok()) return out;
  for (std::string& name : *names) {
    auto number = parse(name);
    if (!number) continue;
    if (is_regular_file_at(opened->get(), name)) out.files.push_back({*number, std::move(name)});
  }
  out.dir = std::move(opened).value();
  return out;
}

NumberedFiles list_snapshot_files(const std::string& dir) {
  return list_numbered_files(dir, kSnapshotsDirName, parse_snapshot_filename);
}

// Deletes the file `f` of the open subdirectory `sub_fd`, or moves it into trash/ when it cannot
// be deleted. An entry that turned into a directory since it was looked at is not ours to move.
bool remove_or_trash(const std::string& dir, int sub_fd, const NumberedFile& f) {
  Status removed = remove_entry_at(sub_fd, f.name);
  if (removed.ok()) return true;
  const int e = removed.error().os_error();
  if (e == EISDIR || e == ENOENT) return false;
  const std::string trash = join_path(dir, kTrashDirName);
  (void)create_dirs(trash);
  auto trash_fd = open_directory(trash, true);
  return trash_fd.ok() && rename_entry_at(sub_fd, f.name, trash_fd->get(), f.name).ok();
}

}  // namespace

void remove_stale_snapshots(const std::string& dir, uint64_t keep_gen, uint64_t prev_gen) {
  const NumberedFiles listed = list_snapshot_files(dir);
  for (const NumberedFile& f : listed.files) {
    if (f.number != keep_gen && f.number != prev_gen) (void)remove_or_trash(dir, listed.dir.get(), f);
  }
}

uint64_t cleanup_snapshots(const std::string& dir, const Manifest& manifest) {
  NumberedFiles listed = list_snapshot_files(dir);
  std::vector<NumberedFile>& files = listed.files;
  if (files.empty()) return 0;
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.number > b.number; });
  std::unordered_set<uint64_t> keep;
  for (size_t i = 0; i < files.size() && i < 2; ++i) keep.insert(files[i].number);
  if (manifest.active_snapshot_gen != 0) keep.insert(manifest.active_snapshot_gen);
  if (manifest.prev_snapshot_gen != 0) keep.insert(manifest.prev_snapshot_gen);
  uint64_t removed = 0;
  for (const NumberedFile& f : files) {
    if (!keep.count(f.number) && remove_or_trash(dir, listed.dir.get(), f)) ++removed;
  }
  return removed;
}

uint64_t remove_stale_segments(const std::string& dir, uint64_t active_seg) {
  uint64_t removed = 0;
  const NumberedFiles listed = list_numbered_files(dir, kWalDirName, parse_wal_segment_filename);
  for (const NumberedFile& f : listed.files) {
    if (f.number + 1 < active_seg && remove_or_trash(dir, listed.dir.get(), f)) ++removed;
  }
  return removed;
}

}  // namespace tovik
