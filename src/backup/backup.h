// Backups: copies of a database that can be opened again after a restore.
//
// A single-file backup is a byte copy of the database file; a multi-file backup is a directory.
// Every copy is built under a fresh temporary name beside its target, forced to disk and only then
// put in place (the directory synced after), so a backup reported as made survives a crash, a
// failed or interrupted copy never leaves a torn backup under the target's name, and an existing
// target replaced with `overwrite` stays intact until its replacement is complete. A directory
// taking the place of another entry (or a file that of a directory) is swapped in atomically where
// the system can; the leftovers of an interrupted copy are `<target>.tmp.<pid>.<n>` (the new copy,
// or after a swap the old one) and `<target>.old.<pid>.<n>` (an old entry moved aside).
//
// Paths are the caller's; these routines refuse copies whose source and target overlap (the same
// entry, or one inside the other), since the copy would destroy or recurse into its own source.
// `overwrite` replaces only what is recognisably ours: a regular file, or a directory holding a
// manifest and nothing at its top level but a database directory's own entries. Anything else at
// the target (someone's own tree, a symbolic link, a device) is refused before it is touched.
// Without `overwrite` a copy takes only a free name: the name is looked at again as the copy is
// put there, and whatever took it meanwhile is kept and the copy refused.
//
// A copy shares no file with its source: every file of it is a regular file of its own, written
// without following a link, holding the content of what it copies. A single file's copy is its
// content. An online backup of a directory takes the manifest and the regular files directly
// inside `snapshots/` and `wal/`; an offline backup and a restore take the whole tree. An online
// backup reads what the handle holds (the file it has open; the directory and the folders its open
// found), never the database's path again, which may lead elsewhere by then. Either
// reads through the symbolic links that stand for the database's own files, by their names: the
// manifest, snapshot files and WAL segments (a segment moved to another disk and linked back is
// copied, not linked again, so the copy never writes into its source); of the links to
// directories only a database's own `snapshots`, `wal` and `trash` are followed, and through them
// only the layout's own files are read by their names (snapshot files, segments and their side
// files), never a subdirectory: such a link may lead to any folder, a home directory with its
// private keys. Any other link may lead to a file its owner never meant to be copied: it is
// skipped with a "Warning: " line naming it, as is whatever a followed directory link holds
// besides the layout's files and what is neither file nor directory (a FIFO, a device), and never
// opened. The source is walked by directory descriptors and nothing else is opened through a link:
// whether a folder is read whole or, reached through a link, only for the layout's files is
// decided on the folder as it was opened, and any other entry turned into a link while the copy
// runs fails it rather than bring in a foreign file. Every folder a copy makes is proven to be the
// one it made (not a link, owned as this process's new entries are, empty) before anything is
// written into it; one that someone else put under its name fails the copy and is left alone. An
// old target replaced by `overwrite` is removed without following any link in it, however deep its
// tree, once the new copy holds the name and the directory holding it is synced; what of it cannot
// be removed then is left beside it and named in a "Warning: Left <leftover> behind (...)" line. Should that sync fail, a crash could
// give the name back to the old target: it is kept whole, named the same way, and the call fails. A
// copy of a database that is not open here (offline backup, restore) holds a shared lock on its
// source (the file, a directory's lock file, or a directory without one itself: reading a source
// makes or changes nothing in it) while it copies, and refuses a source that a writer holds open;
// a directory source is summed up as it is read and again after, and copied again when someone
// who takes no lock changed it meanwhile, so the copy is of one version of it, whole. A copy that
// replaces an entry holds the lock an open of that entry takes, and looks at the target's name
// again once it has it, beginning again when the name leads elsewhere by then, as an open does;
// copies onto one name take turns at that (a lock file of the name's own beside it, locks.h), so
// a copy racing another onto one path waits for the other's swap and then replaces what it put
// there. Every wait of a copy (its turn, a source held for a moment by a copy replacing it) is
// paced by the caller's WaitPacing, which may end it: the copy then fails with the pacing's error,
// its unfinished copy removed and the target as it was.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/pacing.h"

namespace tovik {

struct BackupResult {
  std::string path;
  int64_t size = 0;       // bytes
  int64_t timestamp = 0;  // milliseconds since the Unix epoch, 0 before it
  std::string type;       // "single-file" or "multi-file"
};

class SingleFileDb;
class MultiFileDb;

inline constexpr char kBackupTypeSingleFile[] = "single-file";
inline constexpr char kBackupTypeMultiFile[] = "multi-file";

inline constexpr char kBackupExistsMessage[] = "Backup already exists at path (use overwrite: true)";
inline constexpr char kBackupNotFoundMessage[] = "Backup not found at path";
inline constexpr char kRestoreExistsMessage[] = "Database already exists at restore path (use overwrite: true)";
inline constexpr char kBackupNotFileOrDirMessage[] = "Backup path is not a file or directory";
inline constexpr char kDatabaseNotFoundMessage[] = "Database not found at path";
inline constexpr char kDatabaseNotFileOrDirMessage[] = "Database path is not a file or directory";
inline constexpr char kBackupOverlapsMessage[] = "Backup path overlaps the database path";
inline constexpr char kRestoreOverlapsMessage[] = "Restore path overlaps the backup path";
inline constexpr char kDatabaseInUseMessage[] = "Database is open for writing elsewhere (close it before an offline backup)";
inline constexpr char kTargetInUseMessage[] = "Target path holds a database that is open (close it before replacing it)";
inline constexpr char kBackupInUseMessage[] = "Backup is open for writing elsewhere (close it before restoring it)";
inline constexpr char kTargetNotReplaceableMessage[] =
    "Target path is not a database or backup (overwrite replaces only a regular file or a database directory)";

struct BackupConfig {
  bool checkpoint = true;  // single-file: fold the WAL into the snapshot first (not on read-only)
  bool overwrite = false;
};

// Single-file backups and restores carry the database extension: `path` unchanged when its text
// ends with ".tovik" (exact, case-sensitive), else with it appended.
std::string with_backup_suffix(const std::string& path);

// Online backups of an open database. The caller keeps every other call of the database out
// while this runs (but for what only reads it, while this waits). A single file's copy waits with
// none of the engine's locks held.
DbResult<BackupResult> create_backup(SingleFileDb& db, const std::string& backup_path, const BackupConfig& config,
                                     WaitPacing* pacing = nullptr);
DbResult<BackupResult> create_backup(const MultiFileDb& db, const std::string& backup_path, const BackupConfig& config,
                                     WaitPacing* pacing = nullptr);

// Copies a backup (a file or a directory) to where it can be opened; returns the path written. A
// backup that is itself open for writing somewhere is refused: its file may lack commits still
// held by that writer.
DbResult<std::string> restore_backup(const std::string& backup_path, const std::string& restore_path, bool overwrite,
                                     WaitPacing* pacing = nullptr);

// Describes an existing backup: its size (a directory's whole tree) and modification time.
DbResult<BackupResult> get_backup_info(const std::string& backup_path);

// A copy of a database that is not open for writing, as it lies on disk (no suffix added).
DbResult<BackupResult> create_offline_backup(const std::string& db_path, const std::string& backup_path,
                                             bool overwrite, WaitPacing* pacing = nullptr);

}  // namespace tovik
