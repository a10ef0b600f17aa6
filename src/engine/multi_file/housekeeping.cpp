// Housekeeping of a multi-file database after an optimisation: snapshot files and WAL segments no
// longer needed are deleted, or moved into trash/ when they cannot be deleted.
#include "engine/multi_file/housekeeping.h"

#include <algorithm>
#include <unordered_set>

#include "engine/multi_file/file_names.h"
#include "util/platform.h"

namespace tovik {
namespace {

// A file of a database subdirectory named by a number: a snapshot file (by generation) or a WAL
// segment (by id).
struct NumberedFile {
  std::string path;
  uint64_t number;
  std::string name;
};

// The regular files of dir/`subdir` whose names `parse` accepts, in listing order.
std::vector<NumberedFile> list_numbered_files(const std::string& dir, const char* subdir,
                                              std::optional<uint64_t> (*parse)(std::string_view)) {
  std::vector<NumberedFile> out;
  const std::string sub = join_path(dir, subdir);
  auto names = list_directory(sub);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    auto number = parse(name);
    if (!number) continue;
    std::string path = join_path(sub, name);
    if (is_regular_file_entry(path)) out.push_back({std::move(path), *number, name});
  }
  return out;
}

std::vector<NumberedFile> list_snapshot_files(const std::string& dir) {
  return list_numbered_files(dir, kSnapshotsDirName, parse_snapshot_filename);
}

bool remove_or_trash(const std::string& dir, const NumberedFile& f) {
  if (remove_file(f.path).ok()) return true;
  const std::string trash = join_path(dir, kTrashDirName);
  (void)create_dirs(trash);
  return rename_path(f.path, join_path(trash, f.name)).ok();
}

}  // namespace

void remove_stale_snapshots(const std::string& dir, uint64_t keep_gen, uint64_t prev_gen) {
  for (const NumberedFile& f : list_snapshot_files(dir)) {
    if (f.number != keep_gen && f.number != prev_gen) (void)remove_or_trash(dir, f);
  }
}

uint64_t cleanup_snapshots(const std::string& dir, const Manifest& manifest) {
  auto files = list_snapshot_files(dir);
  if (files.empty()) return 0;
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.number > b.number; });
  std::unordered_set<uint64_t> keep;
  for (size_t i = 0; i < files.size() && i < 2; ++i) keep.insert(files[i].number);
  if (manifest.active_snapshot_gen != 0) keep.insert(manifest.active_snapshot_gen);
  if (manifest.prev_snapshot_gen != 0) keep.insert(manifest.prev_snapshot_gen);
  uint64_t removed = 0;
  for (const NumberedFile& f : files) {
    if (!keep.count(f.number) && remove_or_trash(dir, f)) ++removed;
  }
  return removed;
}

uint64_t remove_stale_segments(const std::string& dir, uint64_t active_seg) {
  uint64_t removed = 0;
  for (const NumberedFile& f : list_numbered_files(dir, kWalDirName, parse_wal_segment_filename)) {
    if (f.number + 1 < active_seg && remove_or_trash(dir, f)) ++removed;
  }
  return removed;
}

}  // namespace tovik
