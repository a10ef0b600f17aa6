// The file routines the backup functions share (backup.cpp): refusals, overlap tests, copies
// through temporary names and their installation. Used by the per-engine online backups, which
// live in files of their own so that a program using one engine links only that engine.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "backup/backup.h"
#include "util/error.h"
#include "util/platform.h"

namespace tovik::backup_files {

// DbError::Internal with one of the fixed refusal texts.
Err<DbError> refuse(const char* message);

// What a copy may do with an entry it finds under its target's name: replace it (`overwrite`), or
// nothing, the copy refused with `exists_message`, the call's own text for an existing target.
struct TargetRule {
  bool overwrite = false;
  const char* exists_message = nullptr;
};

// The first refusal of every copy onto `target`: an existing entry (a dangling link included)
// without `overwrite`.
Status check_target(const std::string& target, const TargetRule& rule);
// The refusal of a single file's copy onto a name that by its form names a directory (ending in
// "/"): the system's own "Not a directory" (ENOTDIR), which it gives a file under such a name.
// Without it the file would be written under the name without the slash, and the path the call
// returns would lead to nothing.
Status check_file_target(const std::string& target);
// What `overwrite` may replace at `target` (nothing there passes too): a regular file, or a
// directory that is recognisably a database or backup of ours. Anything else is refused, and so
// is a database there that someone holds open (any lock on the file, or on a directory's lock
// file or the directory itself): its owner would go on writing to a file no longer under that
// name. Something there is looked at in the copies' turn at the name (NameTurn, waited for as
// `pacing` says), so never while another copy replaces the entry. Without `overwrite` anything
// there is refused as check_target refuses it.
Status check_replaceable(const std::string& target, const TargetRule& rule, WaitPacing* pacing);

// True when the two paths name the same entry (also through hard links or other names) or one
// lies inside the other.
DbResult<bool> overlaps(const std::string& a, const std::string& b);

// Copies the open file `src_fd` to `target` (parent directories created first) through a
// temporary name; an entry already at `target` is replaced only once the copy is complete and
// durable (install, by `rule`, with `pacing`). Returns the copy's size. A copy that fails is removed through
// what it holds; one it cannot remove, or could not take hold of (out of descriptors), is named in
// a warning.
DbResult<uint64_t> copy_file_to(int src_fd, const std::string& target, const TargetRule& rule, WaitPacing* pacing);

// Copies the whole tree of the directory database `src`, open as `src_fd` and read through it
// whatever its name leads to meanwhile (offline backup, restore: the lock file,
// the trash, a manifest's temporary name and whatever else was put there too) into the existing,
// empty directory open as `dst_fd`. Every file of the copy is a regular file of its own holding
// the content of what it copies, so the copy shares no file with its source; nothing is written
// through a link. Of the symbolic links to files only those named as the database's own files
// (the manifest, snapshot files, WAL segments; in the trash too) are read through (a segment moved
// to another disk and linked back is copied, not linked again). Directories are recursed into by
// their own type, and of the links to directories only the database's own `snapshots`, `wal` and
// `trash` are followed; what such a link leads to may be any folder, so there only the layout's
// own files are read, by their names, and never a subdirectory. Anything else (any other link, a
// FIFO, a socket, a device) is skipped with a "Warning: " line naming it, and nothing is ever
// opened in a way that could wait or through a link not chosen so; the lost+found directory of a
// file system's root is left out silently. Every file and directory is synced; the copy's top and
// every directory made in it grant others no more than their sources do. Returns the sum of the
// files' sizes; `read_sum`, when given, gets the sum of what the copy read as it looked at each
// entry (see tree_fingerprint, backup.cpp).
DbResult<uint64_t> copy_database_directory(int src_fd, const std::string& src, int dst_fd,
                                           uint64_t* read_sum = nullptr);

// A folder of an open database as its open took it: the descriptor (-1: none held) and whether a
// link in its place was followed to it.
struct HeldFolder {
  int fd = -1;
  bool linked = false;
};
// What an online copy of an open directory database reads: the database directory, its
// `snapshots/` and `wal/` as the open took them, and the directory's path for messages.
struct OpenDatabaseFolders {
  std::string path;
  int dir = -1;
  HeldFolder snapshots;
  HeldFolder wal;
};
// The online copy of an open directory database into the existing, empty directory open as
// `dst_fd`: the manifest and every regular file directly inside `snapshots/` and `wal/` (what an
// open reads), read in the folders the open took, whatever their names (or the directory's) lead
// to now: a copy holds the database the handle holds. Links are read as copy_database_directory
// reads them, subfolders are skipped with a warning.
DbResult<uint64_t> copy_open_database(const OpenDatabaseFolders& src, int dst_fd);

// A copy being made beside its target: its temporary name (`path`, the entry `name` of the folder
// `parent` holding the target, held open) and what was made there, held from its making on. Every
// later step acts on what is held: the copy is removed, or set in the target's place, only while
// its name still holds it, whatever someone renames or swaps in that folder meanwhile.
struct TempCopy {
  std::string path;
  std::string name;
  UniqueFd parent;
  HeldEntry made;
};

// A new, empty directory under a fresh temporary name beside `target` (parents created first),
// proven to be the one made before it is held (make_directory_at). One that is not (someone put a
// folder of their own or a link under the name before it was opened) fails the copy as "a
// directory of the copy was moved while the copy was made" and is left alone, named in a
// "Warning: Left <temp> alone (...)" line; one made that cannot be held (out of descriptors) is
// named as "Warning: Left <temp> behind (an unfinished copy ...)".
DbResult<TempCopy> make_temp_dir(const std::string& target);
// The first half of copy_file_to: the copy of `src_fd` made beside `target` (its size in `size`),
// complete and synced, for install to put in place; one that fails is removed (or named) as
// copy_file_to says. For a caller that copies while it holds what must not be held while a copy
// waits for its turn.
DbResult<TempCopy> copy_file_beside(int src_fd, const std::string& target, uint64_t& size);
// Removes the unfinished copy `temp` of `target` while its name still holds it; when it cannot,
// the copy is left and named in a "Warning: Left <temp> behind (an unfinished copy for <target>;
// removing it failed: …)" line. The failure that ended the copy stays the one reported.
void discard(TempCopy& temp, const std::string& target);
// Puts the finished, synced copy `temp` (a file or a tree) in place of what is at `target`, which
// must still pass check_replaceable. Without `rule.overwrite` only a free name is taken: whatever
// took the name since the copy began (another copy's, or anyone's) discards `temp` and refuses the
// copy with `rule.exists_message`. With it, the old entry is held open (without following a link), judged
// as held and locked before anything is set aside, and looked at again once locked (the copy
// begins again with what the name holds when that is something else), all in the copies' turn at
// the target's name (NameTurn, waited for as `pacing` says). A failure before the copy holds the name discards
// `temp`. The copy must be under its temporary name just before the rename and under `target`
// just after (by device and inode); one swapped away in between fails the call as "the copy was
// moved before it was put in place", with "Warning: Left <target> alone (...)" naming what the
// rename put there instead and, where one was swapped out, the old entry kept and named too. Once it holds the name, the folder holding it is synced: should that fail, the old entry
// is kept whole under its temporary name (a crash may give the name back to it) and named in a
// warning, and the failure is reported. Otherwise the old entry is removed through what was held,
// only while its temporary name still holds it (remove_held_entry); what is not removed is named
// in a warning, and the call has succeeded. Memory running out before the copy holds the name
// discards `temp` and fails the call (std::bad_alloc goes on); nothing after needs any. Its wait
// for the turn at the target's name is paced by `pacing`.
Status install(TempCopy temp, const std::string& target, const TargetRule& rule, WaitPacing* pacing);

// What a directory copy that failed with `failure` leaves: discarded, unless the failure is that
// a folder the copy made in it was moved or replaced (someone else wrote in the copy's tree). Then
// what lies in the tree may be theirs, or what they moved in from elsewhere: the copy is left as
// it is, named in a "Warning: Left <temp> behind (an unfinished copy for <target>; not removed,
// ...)" line.
void abandon(TempCopy& temp, const std::string& target, const DbError& failure);

// What memory running out part way through a copy leaves: the unfinished copy `temp` of `target`
// removed (discard), or what the copy made but did not hold yet (`left`, when given) named in a
// warning, so that the copy fails as a whole, the target as it was and nothing of it left unnamed.
void discard_after_running_out(TempCopy& temp, const std::string& target, const LeftUnheld* left);

// `step()`, with discard_after_running_out should memory run out in it (std::bad_alloc goes on).
template <class Step>
auto discarding_on_bad_alloc(TempCopy& temp, const std::string& target, const LeftUnheld* left, Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::bad_alloc&) {
    discard_after_running_out(temp, target, left);
    throw;
  }
}

// Builds a directory copy beside `target` with `fill(dst_fd)` -> DbResult<uint64_t>, `dst_fd` the
// new, empty directory, then installs it (by `rule`, with `pacing`); a copy that fails is
// abandoned, one that runs out of memory discarded.
template <class Fill>
DbResult<uint64_t> build_directory(const std::string& target, const TargetRule& rule, Fill&& fill,
                                   WaitPacing* pacing) {
  TOVIK_ASSIGN_OR_RETURN(TempCopy temp, make_temp_dir(target));
  DbResult<uint64_t> total =
      discarding_on_bad_alloc(temp, target, nullptr, [&] { return std::forward<Fill>(fill)(temp.made.fd.get()); });
  if (!total.ok()) {
    abandon(temp, target, total.error());
    return total;
  }
  TOVIK_TRY(install(std::move(temp), target, rule, pacing));
  return total;
}

BackupResult make_result(std::string path, uint64_t size, const char* type, uint64_t time_ns);
// The result of a copy onto `path` of the kind `type`, made before the copy begins, so that what
// it needs of memory is had then: once the copy holds its name, memory running out must not turn
// its success into a failure. finish_result then sets its size and time, which needs none.
BackupResult result_ahead(std::string path, const char* type);
void finish_result(BackupResult& result, uint64_t size, uint64_t time_ns);

}  // namespace tovik::backup_files
