// The locks of the copies (backup.cpp): the turn a copy takes at the name it puts its copy under,
// the lock it holds on a source while it reads it, and the lock file an open of a directory
// database takes.
//
// Every lock here stands on what belongs to one database or one copy, never on a folder that
// others share: a user who may merely read a folder can lock the folder itself (flock needs no
// more than a descriptor opened for reading), so a lock on it would let them stall every copy into
// it or out of it. A copy waits only for another copy onto its own target name, and every wait is
// paced (WaitPacing): the caller's other threads run meanwhile, and its wish to stop ends the wait
// with nothing changed.
#pragma once

#include <optional>
#include <string>

#include "util/error.h"
#include "util/pacing.h"
#include "util/platform.h"

namespace tovik::backup_files {

// A lock taken on an open file, let go (and the file closed) when dropped.
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(UniqueFd locked) : fd_(std::move(locked)) {}
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&& other) noexcept {
    release();
    fd_ = std::move(other.fd_);
    return *this;
  }
  ~HeldLock() { release(); }
  const UniqueFd& fd() const { return fd_; }

 private:
  void release() {
    if (fd_.valid()) unlock_file(fd_.get());
    fd_.reset();
  }
  UniqueFd fd_;
};

// The last component of `path` (trailing slashes ignored).
std::string last_component(const std::string& path);
// The folder holding `path` (trailing slashes ignored).
std::string folder_of(const std::string& path);

// The name of the turn file of copies onto `target`: its last component with ".turn" appended,
// cut short as a temporary name is (name_with_suffix), so it is a valid name whatever the target's.
std::string turn_file_name(const std::string& target);

// A copy's turn at its target's name. Copies that put an entry under one name take turns there,
// from their look at what the name holds until their copy holds the name and what it held before
// is removed: a copy racing another onto one path waits for the other's swap to end, then finds
// the other's copy under the name and replaces it in turn; it never looks at an old entry in the
// middle of its removal, nor takes the lock the other holds on it for that moment for an open
// database's, nor swaps the other's copy out between its rename and its look at the name. Copies
// onto different names never wait for each other.
//
// The turn is an exclusive lock on a file of the name's own beside it, turn_file_name(target):
// made when missing (mode 0600, so nobody else can open it to lock it), locked, and looked at again
// once locked (the holder before removed it as it let go: a lock on a removed file is no turn, and
// the copy begins again). It is removed at the turn's end, while still held and only while the
// name still leads to it. One left by a copy that was killed (an empty file of this user's) is
// taken by the next copy onto that name, closed to others first where its mode let them open it,
// and removed at the end of its turn. Anything else under that name (a link, a directory, a file
// of another user's, one that holds anything, one this process may not open) is no turn file and
// is left as it is: the copy goes on without a turn, named in a warning, rather than being held up
// by what it may not remove. So does a copy where the file system lends no lock (removing the
// file if it made it). A turn is held only for those moments, never while anything else is waited
// for, so two turns never wait for each other.
class NameTurn {
 public:
  NameTurn() = default;
  NameTurn(NameTurn&& other) noexcept;
  NameTurn& operator=(NameTurn&& other) noexcept;
  ~NameTurn() { release(); }

  // The turn at the name of `target` in the open folder `parent` (which must stay open while the
  // turn is held), waited for as `pacing` says (without, the system's own wait); none (held()
  // false) where the copy goes without one.
  static DbResult<NameTurn> take(int parent, const std::string& target, WaitPacing* pacing);
  // The same in the folder holding `target`, opened here, for a look at what the name holds
  // before the copy is made (which warns of nothing: take() does as the copy is put in place). No
  // turn is needed while that folder is missing (nothing stands under the name then).
  static DbResult<NameTurn> take_beside(const std::string& target, WaitPacing* pacing);

 private:
  static DbResult<NameTurn> take_in(int parent, const std::string& target, WaitPacing* pacing, bool warn);
  void release();
  UniqueFd folder_;  // the folder, when take_beside opened it
  int parent_ = -1;
  std::string name_;
  UniqueFd fd_;
  FileIdentity id_{};
};

// Whether a copy onto `path` holds its turn now: its turn file is there and locked (one that this
// process may not open is none its copies take turns by, and counts as free).
bool turn_held_beside(const std::string& path);

// The lock file of the database directory open as `dir_fd` (at `dir`), opened without following a
// link (the engine never opens one that is a link, so nobody holds such a database open) and,
// with `make`, made when it is missing, so that an open of the directory meanwhile has a lock to
// wait for. One made here grants no more than the directory's manifest does (a private database
// stays private). Nothing when there is none that can be: none there (without `make`), not a
// regular file there, or a folder this process may not write to (where no open can make one
// either), or a directory removed meanwhile.
DbResult<std::optional<UniqueFd>> open_lock_file_at(int dir_fd, const std::string& dir, bool make);

// A shared lock on the database a copy reads, held until the copy is done: a writer that has it
// open is refused, and one that tries to open it meanwhile waits or fails, so the copy is never
// torn by a write nor short of commits the writer still holds in memory. A copy that would replace
// the source meanwhile (a backup overwritten while it is restored) is refused as beside any open
// database, so a copy's source is never removed under it.
//
// What is locked is the source's own: the file of a single-file database, the lock file of a
// directory that has one, and otherwise (a backup made online holds none) the directory itself,
// which a copy replacing it tries to lock as well. Reading a source makes or changes nothing in
// it. An open of such a directory meanwhile makes a lock file that this lock does not keep out:
// the copy tells (without_lock_file()) and looks whether one appeared by the time it is done.
//
// A copy replacing the source holds the old entry's lock for the moment between its look and its
// rename, always in its turn at that name; a lock found taken is therefore tried again while a
// turn at the source's name is held beside it, and the source looked at again once the name leads
// elsewhere (to the copy put in its place). Taken with no turn held, the lock is a writer's.
class SourceLock {
 public:
  SourceLock(SourceLock&& other) noexcept;
  SourceLock& operator=(SourceLock&& other) noexcept;
  ~SourceLock() { release(); }

  // Opens the source at `path` and locks it, waiting as `pacing` says for a copy replacing it; a
  // writer's lock is refused with `in_use_message`.
  static DbResult<SourceLock> take(const std::string& path, const char* in_use_message, WaitPacing* pacing);
  // The locked file itself when the source is a file (copying from it, the name cannot be swapped
  // in between); nothing for a directory, whose lock file is no database.
  const UniqueFd* file() const { return database_file_ ? &file_ : nullptr; }
  // The directory locked when the source is one, held: the copy reads it, whatever its name leads
  // to by then; -1 for a file.
  int directory() const { return dir_.get(); }
  // Whether nothing was found at the path.
  bool missing() const { return missing_; }
  // Whether the directory held a manifest as it was locked.
  bool had_manifest() const { return had_manifest_; }
  // Whether the directory held no lock file that this lock could take as it was locked (its own
  // lock, where the system lends one on a folder, stands for it then).
  bool without_lock_file() const { return without_lock_file_; }
  // Whether `now`, the directory's lock file entry as looked at later (not followed), is what stood
  // there as the directory was locked: nothing then and now, or that very entry. A lock file made
  // since (an open's meanwhile) or one put in place of the entry is not. Told of the lock file that
  // stood there unused too (one this process may not open, a link): that one it keeps.
  bool lock_file_as_locked(const PathInfo& now) const;

 private:
  SourceLock() = default;
  void release();
  UniqueFd dir_;
  UniqueFd file_;    // the database file, or the directory's lock file
  int locked_ = -1;  // the descriptor holding the lock: file_'s or dir_'s
  bool database_file_ = false;
  bool missing_ = false;
  bool had_manifest_ = false;
  bool without_lock_file_ = false;
  PathInfo lock_entry_;  // the lock file's entry as the directory was locked (Missing: none)
};

}  // namespace tovik::backup_files
