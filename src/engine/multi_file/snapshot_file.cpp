#include "engine/multi_file/snapshot_file.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "engine/multi_file/file_names.h"
#include "util/platform.h"
#include "util/utf8.h"

namespace tovik {
namespace {

std::atomic<uint64_t> temp_counter{0};

// The temporary names this writer uses: "." + a snapshot file name + "." + pid + "." + counter +
// ".tmp". Only a write that was cut short (the process ended before its rename or its cleanup)
// leaves one behind.
bool is_snapshot_temp_name(std::string_view name) {
  constexpr std::string_view kTail = ".tmp";
  if (name.size() < 1 + kTail.size() || name[0] != '.' || name.substr(name.size() - kTail.size()) != kTail) return false;
  name = name.substr(1, name.size() - 1 - kTail.size());
  // What remains: <snapshot file name>.<digits>.<digits>
  for (int part = 0; part < 2; ++part) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    for (char c : name.substr(dot + 1)) {
      if (c < '0' || c > '9') return false;
    }
    name = name.substr(0, dot);
  }
  return parse_snapshot_filename(name).has_value();
}

// Removes the temporary file of a failed write; one the system keeps is left to the caller, named
// in `left` (when given).
void drop_temp(int snap_dir, std::string& temp, std::string* left) noexcept {
  if (remove_if_there(snap_dir, temp) && left) left->swap(temp);
}

DbResult<std::string> write_snapshot_file(DatabaseFolders& folders, const SnapshotGraph& input, SnapshotGraph* owned,
                                          std::string* temp_left) {
  const uint64_t generation = input.generation;
  TOVIK_ASSIGN_OR_RETURN(const int snap_dir, folders.make_snapshots());
  const std::string name = snapshot_filename(generation);
  const std::string final_path = folders.snapshots_path(name);
  // Each interrupted write would otherwise leave a whole snapshot's worth of bytes behind for good.
  remove_snapshot_temp_files(snap_dir);

  // A fresh temporary name per attempt: a leftover of an earlier crash (or anything planted under
  // that name, a link included) makes the exclusive create fail, and the next name is tried.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(temp_counter++) + ".tmp";
    auto created_fd = create_exclusive_at(snap_dir, temp, 0666);
    if (created_fd.ok()) {
      fd = *created_fd;
    } else if (created_fd.error().os_error() != EEXIST || attempt == 15) {
      return make_err(std::move(created_fd).error());
    }
  }
  Status written;
  try {
    written = write_snapshot_and_close(fd, input, owned);
  } catch (...) {
    drop_temp(snap_dir, temp, temp_left);
    throw;
  }
  if (!written.ok()) {
    drop_temp(snap_dir, temp, temp_left);
    return make_err(std::move(written).error());
  }
  if (Status r = rename_entry_at(snap_dir, temp, snap_dir, name); !r.ok()) {
    drop_temp(snap_dir, temp, temp_left);
    return make_err(std::move(r).error());
  }
  // The rename is durable only once the directory is (a directory made just now was recorded in
  // its parent when it was made).
  TOVIK_TRY(full_sync(snap_dir));
  return utf8_lossy(final_path);
}

}  // namespace

void remove_snapshot_temp_files(const std::string& snap_dir) {
  auto dir = open_directory(snap_dir, true);
  if (dir.ok()) remove_snapshot_temp_files(dir->get());
}

void remove_snapshot_temp_files(int snap_dir_fd) {
  // Looked at and removed as entries of the directory held open, never through a name that may
  // lead elsewhere by the time of the removal.
  auto names = list_directory_fd(snap_dir_fd);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (!is_snapshot_temp_name(name)) continue;
    if (is_regular_file_at(snap_dir_fd, name)) (void)remove_entry_at(snap_dir_fd, name);
  }
}

DbResult<std::string> build_snapshot(const std::string& dir, const SnapshotBuildInput& input) {
  return build_snapshot(dir, to_snapshot_graph(input));
}

// The folders of a directory named by its path, made when missing.
static DbResult<DatabaseFolders> folders_of(const std::string& dir) {
  TOVIK_TRY(create_dirs(dir));
  return DatabaseFolders::open(dir);
}

DbResult<std::string> build_snapshot(const std::string& dir, const SnapshotGraph& input) {
  TOVIK_ASSIGN_OR_RETURN(DatabaseFolders folders, folders_of(dir));
  return write_snapshot_file(folders, input, nullptr, nullptr);
}

DbResult<std::string> build_snapshot(const std::string& dir, SnapshotGraph&& graph) {
  TOVIK_ASSIGN_OR_RETURN(DatabaseFolders folders, folders_of(dir));
  return write_snapshot_file(folders, graph, &graph, nullptr);
}

DbResult<std::string> build_snapshot(DatabaseFolders& folders, SnapshotGraph&& graph, std::string* temp_left) {
  return write_snapshot_file(folders, graph, &graph, temp_left);
}

}  // namespace tovik
