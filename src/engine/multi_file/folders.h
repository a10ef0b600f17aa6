// The folders of an open database directory, held by the descriptors its open took.
//
// The open follows the caller's path to the directory, and a link in place of `wal/`,
// `snapshots/` or `trash/` (a folder kept on another disk), as the layout allows; from then on
// every create, rename and removal of a segment, a snapshot file, the manifest and its temporary
// name, a side file or a file in `trash/` is made relative to these descriptors, never through the
// names again. A folder that someone swaps for a link to another folder after the open (another
// database's `wal/`, say) is then never written into nor emptied: segments and snapshot files
// carry nothing that ties them to their database, so housekeeping working through the names would
// delete that database's files as older ones of this. A folder missing at the open is made when
// first needed, inside the held directory, and opened without following a link.
//
// The names may still be changed under an open handle: wal/ renamed away and an empty one made in
// its place, say. What is then written into the held folders lies where the next open never looks,
// so before every durable step (a commit's log write, an optimise's files and its manifest) the
// engine asks check_names whether wal/ and snapshots/ still lead to the folders held (by device
// and inode, through a link followed); when one does not, nothing is written and the handle takes
// no more writes, until an optimise folds everything it holds where the names lead now (see
// take_named_folders) or the database is opened again. A commit of one edge costs a few
// microseconds where the sync is cheap, and a look at a name about one: so a handle that keeps
// writing watches the directory's entries (EntryChanges) after its first few durable steps, and
// looks at the names then only after an entry there was made, removed or renamed, or always for a
// name found leading through a link, at the open or at any look since (the folder it leads to may
// be moved wherever it lies, which the directory's notices do not tell). A handle that writes a
// few times, or never, holds no watch: its looks cost less than a watch's making and removal.
// trash/ holds nothing an open reads: what housekeeping moves there stays in the held folder,
// wherever its name went.
//
// Only the directory and wal/ (which every open reads) must open. snapshots/ and trash/ are held
// when they can be: one that cannot be opened at the open (a link that loops, a folder the user
// may not read) is not held, and only what needs it later hears why, with its path: the load of
// the snapshot the manifest names, or the optimise that makes one. Housekeeping passes over a
// trash/ it cannot hold, as it passes over a removal it cannot make.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/platform.h"

namespace tovik {

// Removes the entry `name` of the open folder `folder`: nothing when it is gone (or was never
// there), else why not (memory running out among the reasons).
std::optional<DbError> remove_if_there(int folder, const std::string& name) noexcept;

class DatabaseFolders {
 public:
  DatabaseFolders() = default;
  DatabaseFolders(DatabaseFolders&&) noexcept = default;
  DatabaseFolders& operator=(DatabaseFolders&&) noexcept = default;

  // Opens the directory `path` (links followed, as the caller names it) and the three folders in
  // it that are there (a link in place of one followed); a folder missing is left to be made. A
  // wal/ that cannot be opened fails the open with an error naming it.
  static DbResult<DatabaseFolders> open(const std::string& path);
  // The same for the directory already open as `dir` (at `path`): the engine's open holds the
  // directory to take its lock there, and looks for the folders only once it has the lock.
  static DbResult<DatabaseFolders> open(UniqueFd dir, const std::string& path);

  // Whether wal/ and snapshots/, those that are held, are still what their names lead to. Fails
  // with an error naming the first that is not (moved_folder_error; Io, no system error) or whose
  // name cannot be looked at (the system's error at its path). Called by one thread at a time (the
  // steps that call it are serialised).
  Status check_names();
  // What an optimise does to the folders is tentative from begin_tentative() on, until
  // keep_taken_folders() (the manifest names the new files) or put_back_folders() (the optimise
  // failed before): put back, each folder held before is held again, and each folder the optimise
  // made (take_named_folders, make_wal, make_snapshots) is removed when it is empty and its name
  // still leads to it, the directory synced, so that the failed optimise leaves nothing of its own
  // (someone who puts the old folder back under the name with `mv` then puts it there, not inside
  // the one made) and the handle is as before: a folder not held before is not held, and the next
  // optimise makes it again. An empty folder it took where someone had made it stays.
  void begin_tentative();
  // For an optimise, which writes everything the handle holds into new files: each of wal/ and
  // snapshots/ whose name no longer leads to the folder held is taken in its place where the name
  // leads nowhere (the folder is made, and the directory synced) or to an empty folder of the
  // directory itself, not a link; the optimise writes there. The folders held before are kept
  // aside until the optimise is kept or put back (see begin_tentative). Where a name leads to a
  // folder holding entries, through a link or to anything else, nothing is taken and the call
  // fails as check_names does. Returns whether a folder was taken.
  DbResult<bool> take_named_folders();
  void keep_taken_folders();
  // Allocates nothing unless a removal fails.
  void put_back_folders() noexcept;
  // Removes the file `name` that a failed optimise wrote into the held folder `folder` (wal() or
  // snapshots() as it was then, called `folder_name`), which no manifest names. Where the system
  // refuses, the file is named in a warning and removed again, through the same folder, when the
  // next optimise begins (before it looks at the names: a folder it took would otherwise not be
  // empty for that one); then it is forgotten, as that optimise may write a file of that name.
  // Allocates nothing unless a removal fails.
  void remove_written(int folder, const char* folder_name, const std::string& name) noexcept;
  // The removals remove_written and put_back_folders could not make, tried again (and warned of
  // again when refused).
  void remove_left_behind() noexcept;
  // What a step refuses with while the folder `name` is not what its name leads to.
  DbError moved_folder_error(const char* name) const;

  // The directory's path as the caller gave it, and paths under it, for messages.
  const std::string& path() const { return path_; }
  std::string wal_path(const std::string& name) const;
  std::string snapshots_path(const std::string& name) const;

  int dir() const { return dir_.get(); }
  // The held folder; -1 while it was neither there at the open nor made since.
  int wal() const { return wal_.fd.get(); }
  int snapshots() const { return snapshots_.fd.get(); }
  int trash() const { return trash_.get(); }
  // Whether the held folder was reached through a link in its place at the open: it may then be
  // any folder (one kept on another disk), so a copy reads only the layout's own files there.
  bool wal_linked() const { return wal_.linked; }
  bool snapshots_linked() const { return snapshots_.linked; }
  // Why snapshots/ is not held when the open could not open it (its path and the system's reason);
  // nothing when it was held or missing.
  const std::optional<DbError>& snapshots_error() const { return snapshots_error_; }
  // The folder, made in the directory (and the directory synced, so that the folder outlasts a
  // crash) when it is not held yet; `created` tells whether this call made it. The error of a
  // folder the open could not open names it.
  DbResult<int> make_wal();
  DbResult<int> make_snapshots(bool* created = nullptr);
  DbResult<int> make_trash();

 private:
  // A folder check_names looks at.
  struct Checked {
    UniqueFd fd;
    FileIdentity id{};
    bool linked = false;  // see wal_linked()
    // Its name was found leading through a link (at the open or at a look since): the name is
    // looked at before every durable step.
    bool look_always = false;
    // Made by the optimise under way (see begin_tentative).
    bool made = false;
  };
  // `checked`: the folder check_names looks at (its identity noted, and whether an optimise made
  // it), else null.
  DbResult<int> make(UniqueFd& held, Checked* checked, const char* name, bool* created, bool unopenable);
  // The folders check_names looks at, with their names.
  std::array<std::pair<Checked*, const char*>, 2> checked();
  // Notes the identity of each checked folder held.
  Status note_identities();
  // take_named_folders for the folder checked()[i]: whether it was taken.
  DbResult<bool> take_named_folder(size_t i);
  // Removes the folder checked()[i] that the optimise under way made, when it is empty and its
  // name still leads to it: whether it did. One not removed is tried again by remove_left_behind
  // (its entries may be files remove_written could not remove); where the system refused for
  // another reason than its entries, the folder is named in a warning.
  bool remove_made(size_t i) noexcept;

  std::string path_;
  UniqueFd dir_;
  Checked wal_;
  Checked snapshots_;
  UniqueFd trash_;
  // What take_named_folders() took the place of, in the order of checked(); an invalid descriptor
  // where it took nothing.
  std::array<Checked, 2> aside_;
  bool tentative_ = false;  // between begin_tentative() and its end
  // Notices of the directory's entries since the names were last found leading to the folders;
  // begun once check_names has looked kLooksBeforeWatch times.
  EntryChanges changes_;
  int looks_ = 0;  // check_names calls so far, counted up to one past kLooksBeforeWatch
  // The last look found every checked name leading to its folder: until the notices tell of a
  // change, nothing need be looked at.
  bool names_held_ = false;
  std::optional<DbError> snapshots_error_;
  // What remove_written could not remove, for remove_left_behind.
  struct LeftBehind {
    UniqueFd folder;
    const char* folder_name;
    std::string name;
  };
  std::vector<LeftBehind> left_behind_;
  // A folder an optimise made that put_back_folders could not remove (its files left behind, or
  // the system refused), in the order of checked(): tried again by remove_left_behind, once those
  // are gone, unless it is held by then.
  struct MadeLeft {
    const char* name = nullptr;
    FileIdentity id{};
  };
  std::array<MadeLeft, 2> made_left_;
};

}  // namespace tovik
