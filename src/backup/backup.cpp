#include "backup/backup.h"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "backup/files.h"
#include "backup/locks.h"
#include "engine/multi_file/file_names.h"
#include "engine/single_file/db.h"
#include "metrics/metrics.h"
#include "util/platform.h"
#include "util/seeded_hash.h"
#include "util/warn.h"

namespace tovik {
namespace backup_files {

using Kind = PathInfo::Kind;

Err<DbError> refuse(const char* message) { return db_err(DbError::internal(message)); }

// Anything at the name, a dangling link included, counts: a name is never replaced without
// `overwrite` just because what it points to is gone.
static DbResult<bool> entry_exists(const std::string& path) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(path, false));
  return info.kind != Kind::Missing;
}

BackupResult make_result(std::string path, uint64_t size, const char* type, uint64_t time_ns) {
  BackupResult r = result_ahead(std::move(path), type);
  finish_result(r, size, time_ns);
  return r;
}

BackupResult result_ahead(std::string path, const char* type) {
  BackupResult r;
  r.path = std::move(path);
  r.type = type;
  return r;
}

void finish_result(BackupResult& result, uint64_t size, uint64_t time_ns) {
  result.size = static_cast<int64_t>(size);
  result.timestamp = millis_from_ns(time_ns);
}

// True when the two paths name the same entry or one lies inside the other.
DbResult<bool> overlaps(const std::string& a, const std::string& b) {
  TOVIK_ASSIGN_OR_RETURN(std::string ra, resolve_path(a));
  TOVIK_ASSIGN_OR_RETURN(std::string rb, resolve_path(b));
  if (path_within(ra, rb) || path_within(rb, ra)) return true;
  // Hard links and bind mounts reach one file under two names.
  TOVIK_ASSIGN_OR_RETURN(PathInfo ia, path_info(a, true));
  TOVIK_ASSIGN_OR_RETURN(PathInfo ib, path_info(b, true));
  return ia.kind != Kind::Missing && ib.kind != Kind::Missing && ia.dev == ib.dev && ia.ino == ib.ino;
}

// Refuses to replace a database that someone has open (any lock on it, shared or exclusive): the
// file itself, or a directory's lock file and the directory itself (what a copy reading it locks
// where it holds no lock file). Nothing there, or nothing that can be locked, refuses nothing.
static Status refuse_if_open(const std::string& target) {
  DbResult<UniqueFd> dir = open_directory(target, true);
  std::optional<UniqueFd> file;
  if (dir.ok()) {
    TOVIK_ASSIGN_OR_RETURN(file, open_lock_file_at(dir->get(), target, false));
    // A folder the file system lends no lock on (NFS) tells nothing.
    DbResult<bool> free = try_lock_file(dir->get(), true);
    if (free.ok() && !*free) return refuse(kTargetInUseMessage);
  } else if (const int e = dir.error().os_error(); e == ENOTDIR) {
    DbResult<UniqueFd> opened = open_regular_for_read(target, true);
    if (!opened.ok()) {
      // Gone, or not a file by now: the copy looks at it again in its turn.
      if (opened.error().os_error() == ENOENT || opened.error().os_error() < 0) return {};
      return make_err(std::move(opened).error());
    }
    file = std::move(opened).value();
  } else if (e != ENOENT) {
    return make_err(std::move(dir).error());
  }
  if (!file) return {};
  TOVIK_ASSIGN_OR_RETURN(bool locked, try_lock_file(file->get(), true));
  if (!locked) return refuse(kTargetInUseMessage);
  unlock_file(file->get());
  return {};
}

// Whether a top level holding `names` is one that `overwrite` may replace: one as the engine, a
// backup or a restore leaves it (a manifest, and nothing but a database directory's own entries;
// what lies inside `wal/` or `snapshots/` is not looked at), or an empty one, which holds nothing
// to lose. Someone's own tree fails this, however it is named.
static bool is_replaceable_listing(const std::vector<std::string>& names) {
  if (names.empty()) return true;
  bool manifest = false;
  for (const std::string& name : names) {
    if (!is_multi_file_entry_name(name)) return false;
    if (name == kManifestFileName) manifest = true;
  }
  return manifest;
}

static DbResult<bool> is_replaceable_directory(const std::string& dir) {
  TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(dir));
  return is_replaceable_listing(names);
}

Status check_replaceable(const std::string& target, const TargetRule& rule, WaitPacing* pacing) {
  // A free name needs no turn: nothing there to judge.
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(target, false));
  if (info.kind == Kind::Missing) return {};
  if (!rule.overwrite) return refuse(rule.exists_message);
  // In the copies' turn at the name: what another copy is putting in place there is looked at
  // before or after, and never taken for an open database by the lock it holds on it meanwhile.
  TOVIK_ASSIGN_OR_RETURN(NameTurn turn, NameTurn::take_beside(target, pacing));
  TOVIK_ASSIGN_OR_RETURN(info, path_info(target, false));
  switch (info.kind) {
    case Kind::Missing:
      return {};
    case Kind::File:
      break;
    case Kind::Directory: {
      TOVIK_ASSIGN_OR_RETURN(bool ours, is_replaceable_directory(target));
      if (!ours) return refuse(kTargetNotReplaceableMessage);
      break;
    }
    default:
      // A link is not replaced either: it may be how its owner reaches something else.
      return refuse(kTargetNotReplaceableMessage);
  }
  return refuse_if_open(target);
}

// What the target's name held when a copy about to put itself in place looked at it: held open,
// judged as held, and with the lock an open of it takes (check_held_replaceable). Nothing is held
// for a free name.
//
// A directory that had no lock file (a backup made online) is given one for that lock, so that an
// open of it meanwhile has a lock to wait for. Wherever the old entry stays (the copy refused or
// failed, or the old entry kept beside the target), that lock file is removed again as this is
// dropped, while still locked and only while its name still holds it, and the directory given back
// its modification time: what is not replaced is left as it was.
struct OldEntry {
  OldEntry() = default;
  explicit OldEntry(HeldEntry held) : entry(std::move(held)) {}
  OldEntry(OldEntry&& other) noexcept
      : entry(std::move(other.entry)),
        lock(std::move(other.lock)),
        directory_lock(std::move(other.directory_lock)),
        made_lock_file(std::exchange(other.made_lock_file, std::nullopt)),
        mtime_ns(other.mtime_ns) {}
  OldEntry& operator=(OldEntry&&) = delete;
  ~OldEntry() {
    if (!made_lock_file || !entry.held() || !lock.fd().valid()) return;
    try {
      DbResult<bool> removed = remove_file_if_at(entry.fd.get(), kLockFileName, *made_lock_file);
      // Only its owner may set the time back: in a folder of another user's it stays moved.
      if (removed.ok() && *removed) (void)set_modification_time(entry.fd.get(), mtime_ns);
    } catch (const std::bad_alloc&) {
      // Left as an open of it would have left it.
    }
  }

  HeldEntry entry;
  HeldLock lock;
  HeldLock directory_lock;
  // The lock file made for `lock` in a directory that had none, by identity, and the directory's
  // modification time before.
  std::optional<FileIdentity> made_lock_file;
  uint64_t mtime_ns = 0;
};

// check_replaceable of the old entry `old.entry`, held open (at `target`): what is judged is what
// will be set aside, whatever the name holds meanwhile. The lock an open of it takes (the file
// itself, or a directory's lock file, open_lock_file_at) is taken into `old.lock`, to be held until
// the new copy holds the name: an open that found the old entry by its name meanwhile fails or
// waits as it would beside an open database, and once it has the lock finds the name leading to
// the new copy, and opens that. A directory is locked itself too (`old.directory_lock`), since that
// is what a copy reading it locks when it holds no lock file: one being read is refused as open.
static Status check_held_replaceable(OldEntry& old, const std::string& target) {
  UniqueFd lock;
  if (old.entry.directory) {
    const int dir = old.entry.fd.get();
    TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory_fd(dir));
    if (!is_replaceable_listing(names)) return refuse(kTargetNotReplaceableMessage);
    TOVIK_ASSIGN_OR_RETURN(UniqueFd own, duplicate_fd(dir));
    // A folder the file system lends no lock on (NFS) is replaced as before, without it.
    DbResult<bool> free = try_lock_file(own.get(), true);
    if (free.ok() && !*free) return refuse(kTargetInUseMessage);
    if (free.ok()) old.directory_lock = HeldLock(std::move(own));
    TOVIK_ASSIGN_OR_RETURN(std::optional<UniqueFd> file, open_lock_file_at(dir, target, false));
    if (!file) {
      // None there to open: made now (where one can be), and taken out again where the old entry
      // stays.
      TOVIK_ASSIGN_OR_RETURN(const PathInfo before, descriptor_info(dir));
      TOVIK_ASSIGN_OR_RETURN(file, open_lock_file_at(dir, target, true));
      if (!file) return {};
      TOVIK_ASSIGN_OR_RETURN(const FileIdentity made, file_identity(file->get()));
      old.made_lock_file = made;
      old.mtime_ns = before.mtime_ns;
    }
    lock = std::move(*file);
  } else {
    TOVIK_ASSIGN_OR_RETURN(lock, duplicate_fd(old.entry.fd.get()));
  }
  TOVIK_ASSIGN_OR_RETURN(bool locked, try_lock_file(lock.get(), true));
  if (!locked) return refuse(kTargetInUseMessage);
  old.lock = HeldLock(std::move(lock));
  return {};
}

// A step of a copy that may come after memory ran out (removing what a failed copy made, or what
// the copy replaced), run so that memory running out in it is its failure like any other, the
// system's own ENOMEM: what follows it (a warning naming what is left, the call's result) is
// still told.
template <class Step>
static Status memory_as_failure(Step&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return db_err(DbError::io_errno(ENOMEM));
  }
}

// The warnings below name what a copy leaves where it may have run out of memory: each is told
// to a WarningLine, which needs none.

// Warns that `left`, what `target` held until the new copy took its place, stays beside it:
// `why`, then the message of `failure` when one is given.
static void warn_left_behind(const std::string& left, const std::string& target, std::string_view why,
                             const DbError* failure = nullptr) {
  WarningLine line;
  line << "Left " << left << " behind (what " << target << " held before; " << why;
  if (failure) line << *failure;
  line << ")";
}

// Warns that the unfinished copy at `path` for `target` stays there, as removing it failed with
// `failure`.
static void warn_unfinished_left(const std::string& path, const std::string& target, const DbError& failure) {
  WarningLine() << "Left " << path << " behind (an unfinished copy for " << target << "; removing it failed: "
                << failure << ")";
}

// What a failure before the copy held what it made under its temporary name `path` left there
// (LeftUnheld), named in a warning: the entry it made, which it cannot remove without holding it,
// or someone else's, which it leaves alone (the one it made went wherever they moved it).
static void warn_unheld(LeftUnheld left, const std::string& path, const std::string& target, const DbError& failure) {
  if (left == LeftUnheld::Made) {
    warn_unfinished_left(path, target, failure);
  } else if (left == LeftUnheld::Foreign) {
    WarningLine() << "Left " << path << " alone (not the folder made under that name for a copy to " << target
                  << ": someone moved that away, or put entries of their own into it, before the copy began; "
                     "nothing there was removed)";
  }
}

void discard(TempCopy& temp, const std::string& target) {
  if (!temp.made.held()) return;
  const Status s =
      memory_as_failure([&] { return remove_held_entry(temp.parent.get(), temp.name, std::move(temp.made)); });
  if (!s.ok()) warn_unfinished_left(temp.path, target, s.error());
}

constexpr char kCopyMovedBeforePlacedText[] = "the copy was moved before it was put in place";

// The new copy holds the name of `target` and `old`, held open, is what the name held before,
// set aside as the entry `aside` (at `aside_path`) of the folder `parent`: makes the swap durable,
// then removes `old.entry` through what is held, while `aside` still holds it. The copy is made
// and in place by then, so what is not removed (memory running out included) is left behind with a
// warning naming it and why, not reported as a failed copy. Until the swap is durable, though, a
// crash may give the name back to the old entry: when the folder cannot be synced the old entry
// is kept whole, named in a warning, and the failure is reported, since the copy may not outlast
// a crash. Nothing here needs memory but the removal.
static Status settle_swap(int parent, const std::string& aside, const std::string& aside_path, OldEntry& old,
                          const std::string& target) {
  if (Status s = full_sync(parent); !s.ok()) {
    warn_left_behind(aside_path, target, "kept, as the swap may not be durable: ", &s.error());
    return s;
  }
  const Status s = memory_as_failure([&] { return remove_held_entry(parent, aside, std::move(old.entry)); });
  if (!s.ok()) warn_left_behind(aside_path, target, "removing it failed: ", &s.error());
  return {};
}

// Warns that `target` holds what someone put under the copy's temporary name `temp_path` just
// before the copy took the name: the rename put that in place, not the copy, and it is left as it
// is.
static void warn_target_not_copy(const std::string& target, const std::string& temp_path) {
  WarningLine() << "Left " << target << " alone (not the copy made for it: someone moved that away from " << temp_path
                << " before it took the name; nothing there was removed)";
}

// How often a copy looks at its target's name again, each time because what it held and locked
// was no longer under the name by then, before it gives up: only someone who keeps replacing the
// target without taking the copies' turn gets it there.
constexpr int kTargetLooks = 100;

// Takes what the entry `name` of `parent` (at `target`) holds: holds it, judges it as held, takes
// its lock and then looks at the name again, as an open does once it holds its lock. When the name
// no longer holds it by then (someone replaced it meanwhile, and a writer may have opened what
// took its place), nothing is returned, and the copy looks again: it never sets aside an entry
// that is no longer what it locked. A refusal (not a database, open) is given only for an entry
// still under the name. Without `rule.overwrite` anything under the name refuses the copy.
static DbResult<std::optional<OldEntry>> take_old_entry(int parent, const std::string& name, const std::string& target,
                                                        const TargetRule& rule) {
  using Taken = std::optional<OldEntry>;
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, entry_info_at(parent, name, false));
  if (info.kind == Kind::Missing) return Taken(OldEntry{});
  // The name was free as the copy began; whoever took it since (another copy that came first,
  // or anyone by hand) keeps it.
  if (!rule.overwrite) return refuse(rule.exists_message);
  // A link is not replaced either: it may be how its owner reaches something else.
  if (info.kind != Kind::File && info.kind != Kind::Directory) return refuse(kTargetNotReplaceableMessage);
  DbResult<HeldEntry> held = hold_entry_at(parent, name);
  if (!held.ok()) {
    const int e = held.error().os_error();
    // Gone, or swapped for a link (ELOOP, ENOTDIR) or what is not a file (EINVAL, ENXIO), since
    // the look: the next look judges what is there.
    if (e == ENOENT || e == ELOOP || e == ENOTDIR || e == EINVAL || e == ENXIO) return Taken();
    return make_err(std::move(held).error());
  }
  OldEntry old(std::move(held).value());
  Status judged = check_held_replaceable(old, target);
  if (!name_holds(parent, name, old.entry)) return Taken();
  if (!judged.ok()) return make_err(std::move(judged).error());
  // A directory's lock file must still be the one locked, as the open checks too: an open through
  // a lock file made anew would not wait for this one.
  if (old.entry.directory && old.lock.fd().valid()) {
    TOVIK_ASSIGN_OR_RETURN(const FileIdentity locked, file_identity(old.lock.fd().get()));
    TOVIK_ASSIGN_OR_RETURN(const PathInfo named, entry_info_at(old.entry.fd.get(), kLockFileName, false));
    if (!named.is(Kind::File, locked)) return Taken();
  }
  return Taken(std::move(old));
}

// put_in_place once the old entry is taken; `again` tells that the name was found taken when the
// copy went to take it free, and must be looked at again. Whatever needs memory is made before the
// copy takes the name (the names of what is set aside, the error of a copy moved meanwhile): from
// then on the copy is in place, and memory running out must not tell otherwise.
static Status put_over(TempCopy& temp, OldEntry& taken, const std::string& target, bool& placed, bool& again) {
  const int parent = temp.parent.get();
  const std::string name = last_component(target);
  HeldEntry& old = taken.entry;
  DbError moved = DbError::io_text(kCopyMovedBeforePlacedText);
  // The copy is the file or folder made for it; anything else under its name was put there since.
  // That look and the rename after it are two steps, though: someone may swap another entry in
  // between, and the rename then puts theirs in place. So once renamed, the target's name is looked
  // at again (by device and inode) and must hold the copy.
  if (!name_holds(parent, temp.name, temp.made)) return db_err(std::move(moved));
  if (!old.held() || (!old.directory && !temp.made.directory)) {
    // One rename: onto a free name, where the system can, one that replaces nothing (what someone
    // put there meanwhile is taken as the target's entry, and looked at again); over a file, one
    // that takes the old file with it, which a crash either keeps or undoes whole. No file is ever
    // removed by its name, which someone could swap for one of theirs between the look at it and
    // the removal.
    bool renamed = false;
    if (!old.held()) {
      DbResult<bool> fresh = rename_new_entry_at(parent, temp.name, parent, name);
      // Something took the free name since the look: it is looked at as anything found there.
      if (!fresh.ok() && fresh.error().os_error() == EEXIST) {
        again = true;
        return {};
      }
      if (!fresh.ok()) return make_err(std::move(fresh).error());
      renamed = *fresh;
    }
    if (!renamed) TOVIK_TRY(rename_entry_at(parent, temp.name, parent, name));
    placed = true;
    if (!name_holds(parent, name, temp.made)) {
      warn_target_not_copy(target, temp.path);
      return db_err(std::move(moved));
    }
    return full_sync(parent);
  }
  // Where the old entry goes: the copy's temporary name when the two are swapped, else a name of
  // its own (found only where the system cannot swap).
  std::string aside = temp.name;
  std::string aside_path = temp.path;
  TOVIK_ASSIGN_OR_RETURN(bool swapped, exchange_entries_at(parent, temp.name, parent, name));
  if (!swapped) {
    TOVIK_ASSIGN_OR_RETURN(aside_path, sibling_temp_name(target, "old"));
    aside = last_component(aside_path);
    TOVIK_TRY(rename_entry_at(parent, name, parent, aside));
    if (Status s = rename_entry_at(parent, temp.name, parent, name); !s.ok()) {
      if (Status back = rename_entry_at(parent, aside, parent, name); !back.ok()) {
        warn_left_behind(aside_path, target, "moving it back failed: ", &back.error());
      }
      return s;
    }
  }
  placed = true;
  // Someone swapped another entry for the copy just before it took the name: what the name holds
  // now is not the copy, and nothing is removed.
  if (!name_holds(parent, name, temp.made)) {
    warn_left_behind(aside_path, target, "kept, as the copy was moved before it took the name");
    warn_target_not_copy(target, temp.path);
    return db_err(std::move(moved));
  }
  return settle_swap(parent, aside, aside_path, taken, target);
}

// install's steps; `placed` tells that the new copy holds the name of `target`, whatever failed
// after that: until then `temp` is still the new copy. Taken in the copies' turn at the target's
// name (NameTurn), held until what the name held before is removed.
static Status put_in_place(TempCopy& temp, const std::string& target, const TargetRule& rule, bool& placed,
                           WaitPacing* pacing) {
  const std::string name = last_component(target);
  TOVIK_ASSIGN_OR_RETURN(NameTurn turn, NameTurn::take(temp.parent.get(), target, pacing));
  for (int looks = 1;; ++looks) {
    TOVIK_ASSIGN_OR_RETURN(std::optional<OldEntry> taken, take_old_entry(temp.parent.get(), name, target, rule));
    if (taken) {
      bool again = false;
      Status s = put_over(temp, *taken, target, placed, again);
      if (!again) return s;
    }
    if (looks == kTargetLooks) {
      return db_err(DbError::io_text(target + " was replaced " + std::to_string(looks) +
                                     " times while the copy was put in place"));
    }
  }
}

// Puts the finished copy `temp` (a file or a directory tree, already synced) in place of
// `target`. A free name is taken by a rename that replaces nothing (where the system has one), and
// a file replaces a file in one rename. An existing directory cannot be renamed over, nor can a
// directory take the place of a file, so in those cases the two entries are swapped in one step
// and the old one, now under the temporary name, removed once the swap is durable. Where the
// system has no such swap the old entry is moved aside first and removed only once the new copy
// holds the name durably (if that rename fails it is moved back). Whichever way, the copy must be
// found under the target's name after the rename, or the call fails.
Status install(TempCopy temp, const std::string& target, const TargetRule& rule, WaitPacing* pacing) {
  bool placed = false;
  try {
    Status s = put_in_place(temp, target, rule, placed, pacing);
    if (!placed) discard(temp, target);
    return s;
  } catch (const std::bad_alloc&) {
    // Only what comes before the copy takes the name needs memory (put_over).
    if (!placed) discard(temp, target);
    throw;
  } catch (abi::__forced_unwind&) {
    // The thread is ended in its wait for the turn (a daemon thread as the interpreter exits),
    // its stack unwound: the unfinished copy goes with it, as with any failure before the name.
    if (!placed) discard(temp, target);
    throw;
  }
}

void discard_after_running_out(TempCopy& temp, const std::string& target, const LeftUnheld* left) {
  if (temp.made.held()) {
    discard(temp, target);
  } else if (left) {
    warn_unheld(*left, temp.path, target, DbError::io_errno(ENOMEM));
  }
}

constexpr char kCopyMovedText[] = "a directory of the copy was moved while the copy was made";
static auto copy_moved() { return db_err(DbError::io_text(kCopyMovedText)); }

void abandon(TempCopy& temp, const std::string& target, const DbError& failure) {
  if (!temp.made.held()) return;
  if (failure.is_io_text(kCopyMovedText)) {
    WarningLine() << "Left " << temp.path << " behind (an unfinished copy for " << target
                  << "; not removed, as someone else moved or replaced a folder in it while the copy was made)";
    return;
  }
  discard(temp, target);
}

// A new, empty directory under a fresh temporary name beside `target` (its parent created first),
// held from its making on and proven its own before anything is written into it
// (make_directory_at). A target named with a trailing slash ("b/") is the entry "b" of its folder:
// that folder is the parent made, never "b" itself, which the copy is to become.
DbResult<TempCopy> make_temp_dir(const std::string& target) {
  TOVIK_TRY(create_dirs_durable(folder_of(target)));
  TempCopy temp;
  TOVIK_ASSIGN_OR_RETURN(temp.path, sibling_temp_name(target, "tmp"));
  temp.name = last_component(temp.path);
  TOVIK_ASSIGN_OR_RETURN(temp.parent, open_directory(parent_directory(temp.path), true));
  LeftUnheld left = LeftUnheld::Nothing;
  DbResult<UniqueFd> made =
      discarding_on_bad_alloc(temp, target, &left, [&] { return make_directory_at(temp.parent.get(), temp.name, &left); });
  if (!made.ok()) {
    warn_unheld(left, temp.path, target, made.error());
    // Not the folder just made: someone put another folder or a link under its name before it was
    // opened. That is the failure, not the check that found it.
    if (left == LeftUnheld::Foreign) return copy_moved();
    return make_err(std::move(made).error());
  }
  DbResult<HeldEntry> held = hold_descriptor(std::move(made).value());
  if (!held.ok()) {
    warn_unheld(LeftUnheld::Made, temp.path, target, held.error());
    return make_err(std::move(held).error());
  }
  temp.made = std::move(held).value();
  return temp;
}

static void warn_skipped(const std::string& path, std::string_view why) {
  warn_line("Skipped " + path + " (" + std::string(why) + ")");
}

// Where an entry of a database directory lies: the subdirectory of the database directory it is
// in ("" for the directory itself), or nothing below those.
using Place = std::optional<std::string_view>;

// Whether a symbolic link named `name` at `where` stands for one of the database's own files moved
// elsewhere and linked back, so that a copy reads through it: the manifest, a snapshot file or a
// WAL segment in its own directory (or in the trash, where housekeeping moves them). Any other
// link may lead anywhere, to a file its owner never meant to be copied, and is left out: nothing
// an open of the database reads is reached through it.
static bool is_own_file_link(Place where, std::string_view name) {
  if (!where) return false;
  if (where->empty()) return name == kManifestFileName;
  if (is_damaged_wal_filename(name)) return false;
  return layout_entry(*where, name) == LayoutEntry::File;
}

constexpr std::string_view kForeignLink = "a symbolic link that is not one of the database's own files";

// An entry of a directory being copied, looked at through the directory's descriptor: what it is
// itself, and what it leads to (the same unless it is a symbolic link).
struct Entry {
  PathInfo own;
  PathInfo target;
  bool link() const { return own.kind == Kind::Symlink; }
  bool dangling() const { return link() && target.kind == Kind::Missing; }
};
static DbResult<Entry> look_at(int dir_fd, const std::string& name) {
  Entry e;
  TOVIK_ASSIGN_OR_RETURN(e.own, entry_info_at(dir_fd, name, false));
  e.target = e.own;
  if (e.link()) {
    DbResult<PathInfo> target = entry_info_at(dir_fd, name, true);
    if (!target.ok() && target.error().os_error() == ELOOP) {
      // A loop of links leads nowhere, as a link to nothing does: it is left out the same way
      // rather than failing the whole copy.
      e.target = PathInfo{};
    } else if (!target.ok()) {
      return make_err(std::move(target).error());
    } else {
      e.target = *target;
    }
  }
  return e;
}

// Warns of an entry that is neither a regular file nor a directory where one leads (a link to
// nothing, a FIFO, a socket, a device); one that vanished since it was listed is passed over.
static void warn_unusable(const std::string& path, const Entry& e) {
  if (e.dangling()) {
    warn_skipped(path, "a symbolic link to nothing");
  } else if (e.target.kind != Kind::Missing) {
    warn_skipped(path, describe_kind(e.target));
  }
}

// Whether a copy reads the entry `name` (at `path`) of the directory that a link in place of the
// database's `sub` (`snapshots`, `wal` or `trash`) leads to. The link is followed because a user
// may keep that directory on another disk, but it may lead anywhere (a home directory), and a file
// found through it lies outside the database's tree just as a linked file does. So only the
// layout's own files are read there, by their names, and never a subdirectory; anything else is
// skipped with a warning. The file system's own lost+found (the link may lead to the root of
// another disk) is passed over silently, as at the top.
static bool reads_through_linked_dir(std::string_view sub, const std::string& name, const std::string& path,
                                     const Entry& e) {
  switch (e.target.kind) {
    case Kind::File:
      if (layout_entry(sub, name) == LayoutEntry::File) return true;
      warn_skipped(path, "not one of the database's own files, in a directory reached through a symbolic link");
      return false;
    case Kind::Directory:
      if (e.link()) {
        warn_skipped(path, "a symbolic link to a directory");
      } else if (name != kLostAndFoundName) {
        warn_skipped(path, "a directory inside a directory reached through a symbolic link");
      }
      return false;
    default:
      warn_unusable(path, e);
      return false;
  }
}

// Copies the entry `name` of the open directory `dir_fd` (at `path`), which `e` shows leads to a
// regular file, to a new file of the same name in the open directory `to_fd`, and returns the
// copy's size; or, when it is a link other than one of the database's own files (`where` places
// it), skips it with a warning and copies nothing. Only a link that was looked at as one of ours is read through: the
// open of anything else refuses a link, so an entry that turned into one since it was looked at
// fails the copy rather than bring in what it leads to. Nor does the open ever wait: should the
// entry have turned into a FIFO or a device, the copy fails as well.
static DbResult<uint64_t> copy_file_entry(int dir_fd, const std::string& name, const std::string& path, const Entry& e,
                                          Place where, int to_fd) {
  const bool follow = e.link();
  if (follow && !is_own_file_link(where, name)) {
    warn_skipped(path, kForeignLink);
    return uint64_t{0};
  }
  PathInfo info;
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_for_read_at(dir_fd, name, follow, path, &info));
  return copy_into_new_file_at(fd.get(), to_fd, name, nullptr, nullptr, &info);
}

// A directory by identity, whatever path reaches it.
using DirIdentity = std::pair<uint64_t, uint64_t>;

// A folder a copy made: its name in the folder it was made in, and its identity.
struct MadeFolder {
  std::string name;
  DirIdentity id;
};

// Whether the folder `made` still stands under its name in the open directory `dir_fd`: one moved
// or swapped for a link while the copy was made fails it, rather than leave the copy's files
// outside what is put in place.
static Status still_in_place(int dir_fd, const MadeFolder& made) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo named, entry_info_at(dir_fd, made.name, false));
  if (named.kind != Kind::Directory || DirIdentity{named.dev, named.ino} != made.id) return copy_moved();
  return {};
}

// make_directory_at with the folder's identity. What it leaves on a failure lies in the copy:
// its own folder goes with the copy, someone else's stays there with it (abandon).
static DbResult<std::pair<UniqueFd, MadeFolder>> make_folder(int dir_fd, const std::string& name) {
  LeftUnheld left = LeftUnheld::Nothing;
  DbResult<UniqueFd> made = make_directory_at(dir_fd, name, &left);
  if (!made.ok()) {
    // Not the folder just made: someone put another folder (one with files, or of their own) or a
    // link under its name before it was opened. That is the failure, not the check that found it.
    if (left == LeftUnheld::Foreign) return copy_moved();
    return make_err(std::move(made).error());
  }
  UniqueFd fd = std::move(made).value();
  TOVIK_ASSIGN_OR_RETURN(DirIdentity id, file_identity(fd.get()));
  return std::pair<UniqueFd, MadeFolder>{std::move(fd), MadeFolder{name, id}};
}

// A folder of the database, the entry `name` of the open directory `dir_fd`, opened for a copy to
// read. It is opened without following a link: what the descriptor reads is then that folder
// itself. Only where the layout lets the name be a link (`snapshots`, `wal` and `trash`, kept on
// another disk: `link_allowed`) is a link followed, and the folder is then `linked`: it may be any
// folder, so only the layout's own files are read there (reads_through_linked_dir). The decision
// rests on the open, not on an earlier look at the name, which someone may have swapped since: a
// folder exchanged for a link meanwhile is read as a linked one, or, where no link is allowed,
// fails the copy.
struct OpenedFolder {
  UniqueFd fd;
  bool linked = false;
};
static DbResult<OpenedFolder> open_folder(int dir_fd, const std::string& name, bool link_allowed) {
  DbResult<UniqueFd> own = open_directory_at(dir_fd, name, false);
  if (own.ok()) return OpenedFolder{std::move(own).value(), false};
  // A link opened without following is ENOTDIR (with O_DIRECTORY) or ELOOP.
  const int e = own.error().os_error();
  if (!link_allowed || (e != ENOTDIR && e != ELOOP)) return make_err(std::move(own).error());
  TOVIK_ASSIGN_OR_RETURN(UniqueFd followed, open_directory_at(dir_fd, name, true));
  return OpenedFolder{std::move(followed), true};
}

// An online copy's `snapshots/` or `wal/` (`sub`) of the open database directory held as `db_fd`
// at `db`: every regular file directly inside `held`, the folder the database's open took for it,
// copied into a new directory of the same name in the copy open as `dst_fd`, made here (`made`).
// That folder is read whatever the name leads to now. When the open followed a link in its place
// (one moved to another disk: `held.linked`), it may be any folder, and only the layout's own
// files are read there (reads_through_linked_dir). Files are read by the rule of copy_file_entry.
// Subdirectories hold nothing an open reads and are left out; they, links to directories and
// anything else that is not a regular file are skipped with a warning. No folder held gives an
// empty copy (a link to nothing or a file under the name is named in a warning).
static DbResult<uint64_t> copy_files_inside(int db_fd, const std::string& db, const char* sub, HeldFolder held,
                                            int dst_fd, MadeFolder& made) {
  const std::string from = join_path(db, sub);
  TOVIK_ASSIGN_OR_RETURN(auto made_here, make_folder(dst_fd, sub));
  UniqueFd to = std::move(made_here.first);
  made = std::move(made_here.second);
  if (held.fd < 0) {
    TOVIK_ASSIGN_OR_RETURN(Entry dir, look_at(db_fd, sub));
    TOVIK_ASSIGN_OR_RETURN(PathInfo top, descriptor_info(db_fd));
    TOVIK_TRY(narrow_permissions_of(to.get(), top.permissions));
    if (dir.dangling()) {
      warn_skipped(from, "a symbolic link to nothing");
    } else if (dir.target.kind != Kind::Missing && dir.target.kind != Kind::Directory) {
      warn_skipped(from, "not a directory");
    }
    TOVIK_TRY(full_sync(to.get()));
    return uint64_t{0};
  }
  const int from_fd = held.fd;
  TOVIK_ASSIGN_OR_RETURN(PathInfo from_info, descriptor_info(from_fd));
  TOVIK_TRY(narrow_permissions_of(to.get(), from_info.permissions));
  TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory_fd(from_fd));
  uint64_t total = 0;
  for (const std::string& name : names) {
    const std::string path = join_path(from, name);
    TOVIK_ASSIGN_OR_RETURN(Entry e, look_at(from_fd, name));
    if (held.linked && !reads_through_linked_dir(sub, name, path, e)) continue;
    if (e.target.kind == Kind::File) {
      TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_file_entry(from_fd, name, path, e, sub, to.get()));
      total += size;
    } else if (e.target.kind != Kind::Directory) {
      warn_unusable(path, e);
    } else if (e.link()) {
      warn_skipped(path, "a symbolic link to a directory");
    } else {
      // Nothing an open reads lies in a subfolder here; the caller hears that it was left out.
      warn_skipped(path, "a directory; an online backup copies only the files an open reads");
    }
  }
  TOVIK_TRY(full_sync(to.get()));
  return total;
}

// What a copy of a directory's tree reads, summed up entry by entry: every entry's name, depth,
// kind, identity, size and times, in every directory that is one itself, and through the links in
// place of the layout's own folders at the top, where only the layout's own files count (as a copy
// reads there). The copy sums up each entry as it looks at it (before it reads it), and
// tree_fingerprint sums up the tree again once the copy is done: two sums that differ tell that
// something the copy read was made, removed, renamed, replaced or written since the copy looked at
// it. Both walks take the same entries and go down into the same directories, by one rule
// (sums_entry, goes_down).
constexpr uint64_t kGone = 0x6F6E6521ull;  // an entry gone between its listing and its look

// An entry's part of the sum: `info` its own look (a link not followed).
static uint64_t entry_sum(const std::string& name, size_t depth, const PathInfo& info) {
  if (info.kind == Kind::Missing) return kGone;
  uint64_t h = seeded_string_hash(name);
  for (uint64_t field : {uint64_t{depth}, uint64_t(info.kind), info.dev, info.ino, info.size, info.mtime_ns,
                         info.ctime_ns}) {
    h = SeededHash::combine(h, field);
  }
  return mix64(h);
}

// Whether the entry `name` of a directory reached through a link in place of the layout's folder
// `linked_sub` (or of any other directory: `linked` false) counts in the sum.
static bool sums_entry(bool linked, std::string_view linked_sub, const std::string& name) {
  return !linked || layout_entry(linked_sub, name) == LayoutEntry::File;
}

// A directory of a tree being copied: its path, where it lies in the database's layout (the top,
// "", or the folder of the top it is; `placed` false below those), whether a followed link leads to
// it, its copy (`made` in the copy of its parent; no name at the top) and the identity of that
// parent's copy.
struct Copying {
  std::string from;
  std::string sub;
  bool placed = false;
  bool linked = false;
  MadeFolder made;
  DirIdentity parent_copy;
  Place where() const { return placed ? Place(sub) : Place(); }
};

// The copy of the parent of the directory being left, whose copy `at` is open as `fd`: reached
// through "..", and taken only when it is the directory the copy was made in and the copy still
// stands there under its name. One moved meanwhile fails the copy rather than leave it elsewhere.
static DbResult<UniqueFd> copy_of_parent(int fd, const Copying& at) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd up, open_directory_at(fd, "..", false));
  TOVIK_ASSIGN_OR_RETURN(DirIdentity up_id, file_identity(up.get()));
  if (up_id != at.parent_copy) return copy_moved();
  TOVIK_TRY(still_in_place(up.get(), at.made));
  return up;
}

// Copies the tree of the open directory `top` (at `from`) into the open, empty directory `to`:
// directories (by their own type) made again and walked, regular files copied with their content,
// links to files by the rule of copy_file_entry. At the top of a database directory, the
// snapshot, WAL and trash directories are also followed when they are links (one moved to another
// disk), and in what such a link (`linked`) leads to only the layout's own files are read
// (reads_through_linked_dir); any other link to a directory is skipped with a warning, and so is
// what is neither file nor directory. `avoid` holds the copy's own root and the source directory:
// a directory that is one of them or of those being copied (reached through a link or a mount)
// would copy the copy into itself or never end, and is skipped with a warning. Both sides are
// reached through descriptors only, the copy's one level at a time: what it writes lands in the
// directories it made, whatever is renamed or swapped for a link meanwhile, and the walk keeps
// its place on the heap (TreeWalk), however deep the tree.
static DbResult<uint64_t> copy_tree_into(UniqueFd top, const std::string& from, UniqueFd to,
                                         std::vector<DirIdentity> avoid, uint64_t& read_sum) {
  TOVIK_ASSIGN_OR_RETURN(DirIdentity to_id, file_identity(to.get()));
  TreeWalk<Copying> walk(std::move(top), Copying{from, "", true, false, MadeFolder{"", to_id}, {}});
  UniqueFd to_fd = std::move(to);  // the copy of the directory being walked
  // The folders made at the top, looked at again once the walk's last sync is done: each was where
  // it belongs when the walk left it, and a folder swapped since would take the copy's files out of
  // what is put in place.
  std::vector<MadeFolder> made_at_top;
  uint64_t total = 0;
  ListedEntry listed;
  while (!walk.done()) {
    TOVIK_ASSIGN_OR_RETURN(bool more, walk.next(listed));
    const Copying& at = walk.level();
    if (!more) {
      TOVIK_TRY(full_sync(to_fd.get()));
      if (walk.depth() == 1) {
        for (const MadeFolder& made : made_at_top) TOVIK_TRY(still_in_place(to_fd.get(), made));
      } else {
        avoid.pop_back();
        TOVIK_ASSIGN_OR_RETURN(to_fd, copy_of_parent(to_fd.get(), at));
      }
      TOVIK_TRY(walk.leave());
      continue;
    }
    const std::string& name = listed.name;
    const Place where = at.where();
    const bool at_top = where && where->empty();
    const std::string path = join_path(at.from, name);
    TOVIK_ASSIGN_OR_RETURN(Entry e, look_at(walk.fd(), name));
    if (sums_entry(at.linked, at.sub, name)) read_sum += entry_sum(name, walk.depth(), e.own);
    if (at.linked && !reads_through_linked_dir(*where, name, path, e)) continue;
    if (e.target.kind == Kind::File) {
      TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_file_entry(walk.fd(), name, path, e, where, to_fd.get()));
      total += size;
      continue;
    }
    if (e.target.kind != Kind::Directory) {
      warn_unusable(path, e);
      continue;
    }
    const bool layout_folder = at_top && layout_entry("", name) == LayoutEntry::Directory;
    if (!e.link()) {
      // The file system's own directory in the root of a fresh mount: a database made there
      // leaves it alone, and so does a copy of one.
      if (at_top && name == kLostAndFoundName) continue;
    } else if (!layout_folder) {
      warn_skipped(path, "a symbolic link to a directory");
      continue;
    }
    // Opened through this directory without following anything but a link the layout allows: any
    // other directory swapped for a link meanwhile fails the copy instead of leading elsewhere.
    TOVIK_ASSIGN_OR_RETURN(OpenedFolder folder, open_folder(walk.fd(), name, layout_folder));
    TOVIK_ASSIGN_OR_RETURN(PathInfo sub, descriptor_info(folder.fd.get()));
    const DirIdentity id{sub.dev, sub.ino};
    if (std::find(avoid.begin(), avoid.end(), id) != avoid.end()) {
      warn_skipped(path, "leads back into the copy or a directory being copied");
      continue;
    }
    TOVIK_ASSIGN_OR_RETURN(auto made, make_folder(to_fd.get(), name));
    TOVIK_TRY(narrow_permissions_of(made.first.get(), sub.permissions));
    avoid.push_back(id);
    if (at_top) made_at_top.push_back(made.second);
    Copying below{path, at_top ? name : std::string(), at_top, folder.linked, std::move(made.second), at.made.id};
    TOVIK_TRY(walk.enter(std::move(folder.fd), std::move(below)));
    to_fd = std::move(made.first);
  }
  return total;
}

DbResult<uint64_t> copy_database_directory(int src, const std::string& src_path, int dst, uint64_t* read_sum) {
  // Read through an open of its own: the walk lists it, and a listing moves the descriptor.
  TOVIK_ASSIGN_OR_RETURN(UniqueFd src_fd, open_directory_at(src, ".", false));
  TOVIK_ASSIGN_OR_RETURN(PathInfo from, descriptor_info(src_fd.get()));
  // The copy is written through descriptors only: the folder made for it and what is made inside.
  TOVIK_ASSIGN_OR_RETURN(UniqueFd dst_fd, duplicate_fd(dst));
  TOVIK_TRY(narrow_permissions_of(dst_fd.get(), from.permissions));
  TOVIK_ASSIGN_OR_RETURN(PathInfo to, descriptor_info(dst_fd.get()));
  uint64_t own = 0;
  uint64_t& sum = read_sum ? *read_sum : own;
  sum = 0;
  return copy_tree_into(std::move(src_fd), src_path, std::move(dst_fd), {{to.dev, to.ino}, {from.dev, from.ino}},
                        sum);
}

// A directory of a source's tree summed up by tree_fingerprint: the layout's folder of the top it
// is reached as through a link in its place, if it is.
struct Summing {
  std::string linked_sub;
  bool linked = false;
};

// The sum of the tree under the open directory `top` that a copy of it reading it now would make
// (entry_sum), taking the entries it takes and going down where it goes (copy_tree_into): not
// into a directory among `avoid` (the copy's own top and the source's, then each directory the
// walk is in), nor into the file system's lost+found at the top.
static DbResult<uint64_t> tree_fingerprint(int top, std::vector<DirIdentity> avoid) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd own, open_directory_at(top, ".", false));
  TreeWalk<Summing> walk(std::move(own), Summing{});
  uint64_t sum = 0;
  ListedEntry listed;
  while (!walk.done()) {
    TOVIK_ASSIGN_OR_RETURN(bool more, walk.next(listed));
    if (!more) {
      if (walk.depth() > 1) avoid.pop_back();
      TOVIK_TRY(walk.leave());
      continue;
    }
    const Summing& at = walk.level();
    if (!sums_entry(at.linked, at.linked_sub, listed.name)) continue;
    DbResult<PathInfo> looked = entry_info_at(walk.fd(), listed.name, false);
    if (!looked.ok() && looked.error().os_error() != ENOENT) return make_err(std::move(looked).error());
    const PathInfo info = looked.ok() ? *looked : PathInfo{};
    sum += entry_sum(listed.name, walk.depth(), info);
    if (at.linked) continue;
    const bool at_top = walk.depth() == 1;
    const bool layout_link =
        at_top && info.kind == Kind::Symlink && layout_entry("", listed.name) == LayoutEntry::Directory;
    if (info.kind != Kind::Directory && !layout_link) continue;
    if (at_top && !layout_link && listed.name == kLostAndFoundName) continue;
    DbResult<UniqueFd> sub = open_directory_at(walk.fd(), listed.name, layout_link);
    if (!sub.ok()) {
      // Gone since the look, or a link in a layout folder's place that leads to no folder, which
      // a copy does not go into either.
      const int e = sub.error().os_error();
      if (e != ENOENT && e != ENOTDIR && e != ELOOP) return make_err(std::move(sub).error());
      continue;
    }
    DirIdentity id{info.dev, info.ino};
    if (layout_link) {
      TOVIK_ASSIGN_OR_RETURN(id, file_identity(sub->get()));
    }
    if (std::find(avoid.begin(), avoid.end(), id) != avoid.end()) continue;
    avoid.push_back(id);
    TOVIK_TRY(walk.enter(std::move(sub).value(), Summing{layout_link ? listed.name : std::string(), layout_link}));
  }
  return sum;
}

DbResult<uint64_t> copy_open_database(const OpenDatabaseFolders& src, int dst_fd) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo from, descriptor_info(src.dir));
  TOVIK_TRY(narrow_permissions_of(dst_fd, from.permissions));
  uint64_t total = 0;
  const std::string manifest = join_path(src.path, kManifestFileName);
  TOVIK_ASSIGN_OR_RETURN(Entry m, look_at(src.dir, kManifestFileName));
  if (m.target.kind == Kind::File) {
    TOVIK_ASSIGN_OR_RETURN(total, copy_file_entry(src.dir, kManifestFileName, manifest, m, Place(""), dst_fd));
  } else {
    warn_unusable(manifest, m);
  }
  MadeFolder made[2];
  const char* subs[2] = {kSnapshotsDirName, kWalDirName};
  const HeldFolder held[2] = {src.snapshots, src.wal};
  for (size_t i = 0; i < 2; ++i) {
    TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_files_inside(src.dir, src.path, subs[i], held[i], dst_fd, made[i]));
    total += size;
  }
  TOVIK_TRY(full_sync(dst_fd));
  // Its last write done, the copy looks at its folders once more.
  for (const MadeFolder& folder : made) TOVIK_TRY(still_in_place(dst_fd, folder));
  return total;
}

// Copies one open file beside `target` (parent directories created first) under a temporary name.
DbResult<TempCopy> copy_file_beside(int src_fd, const std::string& target, uint64_t& size) {
  TOVIK_TRY(create_dirs_durable(parent_directory(target)));
  TempCopy temp;
  TOVIK_ASSIGN_OR_RETURN(temp.path, sibling_temp_name(target, "tmp"));
  temp.name = last_component(temp.path);
  TOVIK_ASSIGN_OR_RETURN(temp.parent, open_directory(parent_directory(temp.path), true));
  LeftUnheld left = LeftUnheld::Nothing;
  DbResult<uint64_t> copied = discarding_on_bad_alloc(temp, target, &left, [&] {
    return copy_into_new_file_at(src_fd, temp.parent.get(), temp.name, &temp.made, &left);
  });
  if (!copied.ok()) {
    warn_unheld(left, temp.path, target, copied.error());
    discard(temp, target);
    return make_err(std::move(copied).error());
  }
  size = *copied;
  return temp;
}

// Copies one open file to `target` through a temporary name.
DbResult<uint64_t> copy_file_to(int src_fd, const std::string& target, const TargetRule& rule, WaitPacing* pacing) {
  uint64_t size = 0;
  TOVIK_ASSIGN_OR_RETURN(TempCopy temp, copy_file_beside(src_fd, target, size));
  TOVIK_TRY(install(std::move(temp), target, rule, pacing));
  return size;
}

Status check_file_target(const std::string& target) {
  if (!target.empty() && target.back() == '/') return db_err(DbError::io_errno(ENOTDIR));
  return {};
}

// The refusal shared by every copy onto `target`: an existing entry without overwrite.
Status check_target(const std::string& target, const TargetRule& rule) {
  TOVIK_ASSIGN_OR_RETURN(bool exists, entry_exists(target));
  if (exists && !rule.overwrite) return refuse(rule.exists_message);
  return {};
}

// Bytes under the open directory `top`: every entry that is itself a directory (a link to one is
// not) adds its own tree, every other entry its own size. Directories are opened without
// following, so nothing outside the tree is ever looked at: one swapped for a link meanwhile adds
// nothing. The walk keeps its place on the heap (OpenDirectories), however deep the tree.
static DbResult<uint64_t> tree_size(UniqueFd top) {
  OpenDirectories dirs(std::move(top));
  uint64_t total = 0;
  ListedEntry listed;
  while (dirs.depth() > 0) {
    TOVIK_ASSIGN_OR_RETURN(bool more, dirs.next(listed));
    if (!more) {
      TOVIK_TRY(dirs.pop());
      continue;
    }
    TOVIK_ASSIGN_OR_RETURN(PathInfo info, entry_info_at(dirs.fd(), listed.name, false));
    if (info.kind != Kind::Directory) {
      total += info.size;
      continue;
    }
    DbResult<UniqueFd> sub = open_directory_at(dirs.fd(), listed.name, false);
    if (!sub.ok()) {
      const int e = sub.error().os_error();
      if (e == ENOENT || e == ENOTDIR || e == ELOOP) continue;
      return make_err(std::move(sub).error());
    }
    TOVIK_TRY(dirs.push(std::move(sub).value()));
  }
  return total;
}

}  // namespace backup_files

using namespace backup_files;

std::string with_backup_suffix(const std::string& path) {
  const std::string suffix = kSingleFileSuffix;
  if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return path;
  }
  return path + suffix;
}

// How often a copy of a directory is made again because its source changed while it was read
// (copy_directory_whole) before the copy gives up.
constexpr int kSourceCopies = 10;
constexpr char kSourceChangedText[] = "the source changed while it was copied";

// Copies the directory database or backup at `src` to `target` (build_directory), whole and as one
// version of it. The source is held and locked (SourceLock, which keeps writers and other copies'
// removals out) and read through what was held; the copy sums up each entry of its tree as it
// looks at it, the tree is summed up again once the copy is done, and when the two differ
// (someone who takes no such lock wrote, renamed or removed something in it meanwhile: a script, a
// copy of an earlier build, a writer without the lock), or when the name no longer leads to it by
// then, or its manifest is gone (what was emptied before the copy looked at it sums up alike
// twice), or a lock file was made in a directory that had none as it was locked (an open of it
// meanwhile, which its lock does not keep out), the copy is dropped and made again from what the
// source is then. So a copy never holds a source removed under it, or one part of one version and
// another of the next: each entry was as the copy read it from its look until the copy was done,
// so the whole copy is the source as it was at the copy's last look. A copy that failed because of
// such a change is made again too. The refusals are the caller's: `in_use` of a source a writer
// holds open, `missing` of one gone by the time it is locked, `not_a_directory` of one that is
// neither a file nor a directory then; one that is a file by then sets `now_a_file` and fails, for
// the caller to look at the source again.
struct SourceRefusals {
  const char* in_use;
  const char* missing;
  const char* not_a_directory;
};
static DbResult<uint64_t> copy_directory_whole(const std::string& src, const std::string& target,
                                               const TargetRule& rule, const SourceRefusals& refusals,
                                               bool& now_a_file, WaitPacing* pacing) {
  // A source found holding a manifest is a database or backup from then on: one that holds none
  // at a later look is being removed or replaced by someone who takes no lock (`rm -r` of the old
  // one halfway through), never a version of it to copy.
  bool was_database = false;
  for (int copies = 1;; ++copies) {
    TOVIK_ASSIGN_OR_RETURN(SourceLock lock, SourceLock::take(src, refusals.in_use, pacing));
    if (lock.missing()) return refuse(refusals.missing);
    const int dir = lock.directory();
    now_a_file = lock.file() != nullptr;
    if (dir < 0) return refuse(refusals.not_a_directory);
    was_database = was_database || lock.had_manifest();
    TOVIK_ASSIGN_OR_RETURN(const FileIdentity held, file_identity(dir));
    // Whether the source, as the copy ends, is still what it read: under its name, a database
    // where it was one, and, where it had no lock file the copy could lock, with what stood in its
    // place then (nothing, or a lock file left unused). The sums alone tell only of what changed
    // after the copy looked.
    auto still_the_source = [&]() -> DbResult<bool> {
      TOVIK_ASSIGN_OR_RETURN(const PathInfo named, path_info(src, true));
      if (!named.is(Kind::Directory, held)) return false;
      if (lock.without_lock_file()) {
        TOVIK_ASSIGN_OR_RETURN(const PathInfo lock_file, entry_info_at(dir, kLockFileName, false));
        if (!lock.lock_file_as_locked(lock_file)) return false;
      }
      if (!was_database) return true;
      TOVIK_ASSIGN_OR_RETURN(const PathInfo manifest, entry_info_at(dir, kManifestFileName, true));
      return manifest.kind == Kind::File;
    };
    bool changed = false;
    auto fill = [&](int dst_fd) -> DbResult<uint64_t> {
      uint64_t read = 0;
      DbResult<uint64_t> total = copy_database_directory(dir, src, dst_fd, &read);
      // Someone else's doing in the copy's own tree: the copy is left as it is (abandon).
      if (!total.ok() && total.error().is_io_text(kCopyMovedText)) return total;
      // A source removed as a whole is no longer what was read. A look that fails otherwise (out
      // of descriptors) tells nothing of the source: what ended the copy is reported, or that.
      DbResult<FileIdentity> copy_id = file_identity(dst_fd);
      if (!copy_id.ok()) return total.ok() ? make_err(std::move(copy_id).error()) : total;
      DbResult<uint64_t> after = tree_fingerprint(dir, {*copy_id, held});
      if (!after.ok() && after.error().os_error() != ENOENT) {
        if (!total.ok()) return total;
        return make_err(std::move(after).error());
      }
      // An entry of the source that the copy found gone is a change too, whatever the sums say.
      changed = !after.ok() || (total.ok() && *after != read) || (!total.ok() && total.error().os_error() == ENOENT);
      if (!changed) {
        DbResult<bool> same = still_the_source();
        if (!same.ok() && same.error().os_error() != ENOENT && same.error().os_error() != ENOTDIR) {
          if (!total.ok()) return total;
          return make_err(std::move(same).error());
        }
        changed = !same.ok() || !*same;
      }
      if (changed) return db_err(DbError::io_text(kSourceChangedText));
      return total;
    };
    DbResult<uint64_t> total = build_directory(target, rule, fill, pacing);
    if (total.ok() || !changed) return total;
    if (copies == kSourceCopies) {
      return db_err(DbError::io_text(src + " changed while it was copied, each of " + std::to_string(copies) +
                                     " times it was copied"));
    }
  }
}

// How often a copy looks at its source again because the name led to an entry of another kind (a
// file where a directory was, or the other way round) by the time the source was locked.
constexpr int kSourceLooks = 100;

// restore_backup once; `other_kind` tells that the backup was of another kind when it was locked
// than when it was looked at, and the restore must begin again.
static DbResult<std::string> restore_backup_once(const std::string& backup_path, const std::string& restore_path,
                                                 bool overwrite, WaitPacing* pacing, bool& other_kind) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(backup_path, true));
  if (info.kind == Kind::Missing) return refuse(kBackupNotFoundMessage);
  const TargetRule rule{overwrite, kRestoreExistsMessage};
  TOVIK_TRY(check_target(restore_path, rule));
  if (info.kind == Kind::File) {
    TOVIK_TRY(check_file_target(restore_path));
    std::string target = with_backup_suffix(restore_path);
    if (target != restore_path) TOVIK_TRY(check_target(target, rule));
    TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(target, backup_path));
    if (overlap) return refuse(kRestoreOverlapsMessage);
    TOVIK_TRY(check_replaceable(target, rule, pacing));
    TOVIK_ASSIGN_OR_RETURN(SourceLock lock, SourceLock::take(backup_path, kBackupInUseMessage, pacing));
    if (lock.missing()) return refuse(kBackupNotFoundMessage);
    // The name changed kind since it was looked at: nothing of it is copied.
    other_kind = lock.directory() >= 0;
    if (!lock.file()) return refuse(kBackupNotFileOrDirMessage);
    TOVIK_TRY(copy_file_to(lock.file()->get(), target, rule, pacing));
    return target;
  }
  if (info.kind == Kind::Directory) {
    TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(restore_path, backup_path));
    if (overlap) return refuse(kRestoreOverlapsMessage);
    TOVIK_TRY(check_replaceable(restore_path, rule, pacing));
    // What the call returns, made before the copy takes the name (result_ahead).
    std::string written = restore_path;
    TOVIK_TRY(copy_directory_whole(backup_path, restore_path, rule,
                                   {kBackupInUseMessage, kBackupNotFoundMessage, kBackupNotFileOrDirMessage},
                                   other_kind, pacing));
    return written;
  }
  return refuse(kBackupNotFileOrDirMessage);
}

DbResult<std::string> restore_backup(const std::string& backup_path, const std::string& restore_path, bool overwrite,
                                     WaitPacing* pacing) {
  for (int looks = 1;; ++looks) {
    bool other_kind = false;
    DbResult<std::string> restored = restore_backup_once(backup_path, restore_path, overwrite, pacing, other_kind);
    if (!other_kind || looks == kSourceLooks) return restored;
  }
}

DbResult<BackupResult> get_backup_info(const std::string& backup_path) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(backup_path, true));
  if (info.kind == Kind::Missing) return refuse(kBackupNotFoundMessage);
  if (info.kind == Kind::File) return make_result(backup_path, info.size, kBackupTypeSingleFile, info.mtime_ns);
  if (info.kind != Kind::Directory) return refuse(kBackupNotFileOrDirMessage);
  TOVIK_ASSIGN_OR_RETURN(UniqueFd dir, open_directory(backup_path, true));
  TOVIK_ASSIGN_OR_RETURN(uint64_t size, tree_size(std::move(dir)));
  return make_result(backup_path, size, kBackupTypeMultiFile, info.mtime_ns);
}

// create_offline_backup once; `other_kind` as for restore_backup_once.
static DbResult<BackupResult> create_offline_backup_once(const std::string& db_path, const std::string& backup_path,
                                                         bool overwrite, WaitPacing* pacing, bool& other_kind) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(db_path, true));
  if (info.kind == Kind::Missing) return refuse(kDatabaseNotFoundMessage);
  const TargetRule rule{overwrite, kBackupExistsMessage};
  TOVIK_TRY(check_target(backup_path, rule));
  if (info.kind != Kind::File && info.kind != Kind::Directory) return refuse(kDatabaseNotFileOrDirMessage);
  if (info.kind == Kind::File) TOVIK_TRY(check_file_target(backup_path));
  TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(backup_path, db_path));
  if (overlap) return refuse(kBackupOverlapsMessage);
  TOVIK_TRY(check_replaceable(backup_path, rule, pacing));
  uint64_t size = 0;
  BackupResult result;
  if (info.kind == Kind::File) {
    TOVIK_ASSIGN_OR_RETURN(SourceLock lock, SourceLock::take(db_path, kDatabaseInUseMessage, pacing));
    if (lock.missing()) return refuse(kDatabaseNotFoundMessage);
    other_kind = lock.directory() >= 0;
    if (!lock.file()) return refuse(kDatabaseNotFileOrDirMessage);
    result = result_ahead(backup_path, kBackupTypeSingleFile);
    TOVIK_ASSIGN_OR_RETURN(size, copy_file_to(lock.file()->get(), backup_path, rule, pacing));
  } else {
    result = result_ahead(backup_path, kBackupTypeMultiFile);
    TOVIK_ASSIGN_OR_RETURN(size, copy_directory_whole(db_path, backup_path, rule,
                                                      {kDatabaseInUseMessage, kDatabaseNotFoundMessage,
                                                       kDatabaseNotFileOrDirMessage},
                                                      other_kind, pacing));
  }
  finish_result(result, size, wall_clock_ns());
  return result;
}

DbResult<BackupResult> create_offline_backup(const std::string& db_path, const std::string& backup_path,
                                             bool overwrite, WaitPacing* pacing) {
  for (int looks = 1;; ++looks) {
    bool other_kind = false;
    DbResult<BackupResult> made = create_offline_backup_once(db_path, backup_path, overwrite, pacing, other_kind);
    if (!other_kind || looks == kSourceLooks) return made;
  }
}

}  // namespace tovik
