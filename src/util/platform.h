// The platform layer: every file, sync and mapping call of the system goes through here, which also
// gives tests one place to inject I/O faults.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/binary.h"
#include "util/error.h"
#include "util/pacing.h"

namespace tovik {

// Forces a file's data and metadata to stable storage. Only EINTR is retried: after any other
// failure the kernel may already have dropped the dirty pages, so a retry could report success for
// data that is gone. (On macOS a durable flush needs F_FULLFSYNC; on Linux fsync is durable.)
Status full_sync(int fd);
// Forces a file's data (and the metadata needed to read it back) to stable storage.
Status data_sync(int fd);
// Makes a directory's entries (creations, renames, removals) durable.
Status sync_dir(const std::string& path);
// Asks the kernel to start writing the dirty pages of [offset, offset + length) of `fd` to the
// device, without waiting for them (Linux: sync_file_range with SYNC_FILE_RANGE_WRITE; elsewhere
// nothing). It makes nothing durable, a sync still does, and it is advice only: a failure is
// ignored, the sync that follows reports what went wrong. A large file written front to back and
// then synced waits far less in the sync when what lies behind the writer is already on its way,
// since the device works while the writer computes the rest.
void start_writeback(int fd, uint64_t offset, uint64_t length);
// What a writer going front to back through a large file hands to start_writeback: every
// `step` bytes (kStep unless given) it has passed since the last range.
class WritebackBehind {
 public:
  static constexpr uint64_t kStep = uint64_t{8} << 20;
  explicit WritebackBehind(uint64_t from = 0, uint64_t step = kStep) : from_(from), step_(step) {}
  // The writer has written everything before file offset `end`; `start(offset, length)` starts
  // the write-back of a range.
  void passed(uint64_t end, const auto& start) {
    if (end < from_ + step_) return;
    start(from_, end - from_);
    from_ = end;
  }
  void passed(int fd, uint64_t end) {
    passed(end, [fd](uint64_t offset, uint64_t length) { start_writeback(fd, offset, length); });
  }

 private:
  uint64_t from_;
  uint64_t step_;
};
// Whether `path` names an existing directory (symbolic links followed). A path that cannot be
// queried is not a directory.
bool is_directory(const std::string& path);

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) { reset(); fd_ = o.release(); }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset();

 private:
  int fd_ = -1;
};

// Refuses a path holding a NUL byte ("file name contained an unexpected NUL byte"): the system
// calls would read it only up to that byte and so act on another file.
Status check_path_text(const std::string& path);
// open(2) with O_CLOEXEC added; `mode` applies when O_CREAT is in `flags`.
DbResult<UniqueFd> open_file(const std::string& path, int flags, unsigned mode = 0666);
// The file's current size (fstat).
DbResult<uint64_t> file_length(int fd);
// Sets the file's length (ftruncate; EINTR retried). Lengths beyond a signed 64-bit offset fail
// with EFBIG rather than wrapping.
Status set_file_length(int fd, uint64_t length);
// Gives the storage behind `length` bytes at `offset` back to the file system (a hole punched with
// the file's length kept): the range reads as zeros afterwards. Only for ranges nothing reads any
// more. Returns false, changing nothing, when the system or the file system punches no holes.
// Crash and write faults are injected as for a write; the IoObserver is not told, since a disk may
// hold either the old bytes or zeros there and nothing reads them.
DbResult<bool> punch_hole(int fd, uint64_t offset, uint64_t length);

// Whether `path` names an existing file system entry. Only ENOENT (and ENOTDIR for a missing
// parent) count as missing; any other failure of the query is an error, so a transient fault is
// never mistaken for an absent file.
DbResult<bool> path_exists(const std::string& path);
// Takes an advisory whole-file lock (flock) without waiting: exclusive, or shared for readers.
// Returns false when another open file description holds a conflicting lock.
DbResult<bool> try_lock_file(int fd, bool exclusive);
// Drops the lock of try_lock_file. The lock belongs to the open file description, which a forked
// child shares through its copy of the descriptor; closing the owner's descriptor alone would
// leave the file locked for as long as any such copy lives. A failure changes nothing to act on
// and is ignored.
void unlock_file(int fd);
// Takes an advisory whole-file lock (flock), waiting until it is granted. Without `pacing` the
// wait is the system's own (EINTR retried). With it, a lock that is not free at once is asked for
// again in short slices, with `pacing` let go for the wait and checked at least every kWaitCheckMs
// and at once when a signal woke the thread; a failed check ends the wait with its error, the lock
// not taken.
Status lock_file_wait(int fd, bool exclusive, WaitPacing* pacing = nullptr);
// A file or directory by identity (device, inode), whatever path reaches it.
using FileIdentity = std::pair<uint64_t, uint64_t>;
// (device, inode) of an open file: identifies the file whatever path reached it.
DbResult<FileIdentity> file_identity(int fd);

// Notice of the entries of one directory being made, removed or renamed (Linux: inotify on the
// directory itself, reached through its descriptor, so wherever it has been moved). Asking costs
// one read that does not wait, a fraction of a look at a name, for a step that must know whether
// a name may lead elsewhere before it writes: only when something happened need the names be
// looked at again. The notice is the system's, made as the change is made, so a change finished
// before the question is in its answer. Where no notice can be had (another system, the
// per-user limits of instances or watches reached, /proc not mounted) every question is answered
// "changed".
//
// A process holds one instance of the system's notices, whatever the number of watches: made at
// the first watch and never closed, since closing one waits for the kernel to retire it
// (milliseconds, longer on a busy machine), and each counts against a small per-user limit
// (128). A watch is a mark on the directory in that instance, taken off when the EntryChanges
// goes, which does not wait. Watches of one directory share the mark. A child made by fork()
// shares its parent's instance, whose notices it must never read (they would be the parent's no
// more): it makes its own at its first watch, and what it inherited answers "changed".
class EntryChanges {
 public:
  // Answers "changed" to every question.
  EntryChanges() = default;
  ~EntryChanges();
  EntryChanges(EntryChanges&& other) noexcept
      : notices_(std::exchange(other.notices_, nullptr)), slot_(other.slot_), seen_(other.seen_) {}
  EntryChanges& operator=(EntryChanges&& other) noexcept;
  EntryChanges(const EntryChanges&) = delete;
  EntryChanges& operator=(const EntryChanges&) = delete;

  // Watches the directory open as `dir_fd`; never fails (see above).
  static EntryChanges watch(int dir_fd);
  // Whether an entry of the directory may have been made, removed or renamed since the watch
  // began or this was last asked.
  bool since_last_asked();

  // The process's instance of the notices (platform.cpp).
  struct Notices;

 private:
  void release() noexcept;

  Notices* notices_ = nullptr;  // null: no watch, every question answered "changed"
  uint32_t slot_ = 0;           // the watch's record in the instance
  uint64_t seen_ = 0;           // the record's count of notices when last asked
};
// The names in a directory (without "." and ".."), in the order the system lists them.
DbResult<std::vector<std::string>> list_directory(const std::string& path);
// A second descriptor of what `fd` reads (F_DUPFD_CLOEXEC).
DbResult<UniqueFd> duplicate_fd(int fd);
// The current wall-clock time in nanoseconds since the Unix epoch (0 before the epoch).
uint64_t wall_clock_ns();
namespace detail {
// The process's id, noted when the library is loaded and again in every child fork() makes
// (pthread_atfork); 0 when the handler could not be registered.
extern std::atomic<pid_t> g_process_id;
}  // namespace detail
// The calling process's id without a system call: every call of a database handle asks whether it
// runs in the process that opened it. A child made without the fork handlers (a raw clone) keeps
// its parent's id here.
inline pid_t current_process_id() {
  const pid_t noted = detail::g_process_id.load(std::memory_order_relaxed);
  return noted != 0 ? noted : ::getpid();
}

// The directory part of a path ("." for a bare file name).
std::string parent_directory(const std::string& path);
// The process's effective user id, whose entries a file system gives what this process makes
// (unless it maps owners).
uint32_t effective_user();

// pread/pwrite loops that finish short transfers and retry EINTR. A read past the end of the file
// returns the bytes that exist; `bytes_read` tells how many.
Status pread_full(int fd, void* buf, size_t len, uint64_t offset, size_t* bytes_read);
Status pwrite_full(int fd, const void* buf, size_t len, uint64_t offset);
// read/write loops at the descriptor's own position, for what may be a pipe or a device, which
// has no offsets to pread or pwrite at. Same retries and fault hooks as the p-forms.
Status read_full(int fd, void* buf, size_t len, size_t* bytes_read);
// For a descriptor opened without blocking (a pipe): one read of what it holds now. The bytes read
// (0 at the end: no writer left), or nothing when none are there yet. EINTR is retried.
DbResult<std::optional<size_t>> read_available(int fd, void* buf, size_t len);
// Waits at most `timeout_ms` for `fd` to have something to read or to report its end; false when
// the time ran out or a signal came first. A FIFO that no writer has opened yet reports nothing.
DbResult<bool> wait_readable(int fd, int timeout_ms);
Status write_full(int fd, const void* buf, size_t len);
// For a descriptor opened without blocking (a pipe, a FIFO, a device): one write of what fits now.
// The bytes written, or nothing when there is no room yet. EINTR is retried. A pipe whose reader
// has gone fails with EPIPE and never raises SIGPIPE, whatever the process does with that signal
// (its default ends the process).
DbResult<std::optional<size_t>> write_available(int fd, const void* buf, size_t len);
// Waits at most `timeout_ms` for `fd` to take a write (or to report that its reader has gone);
// false when the time ran out or a signal came first.
DbResult<bool> wait_writable(int fd, int timeout_ms);
// Sets the permission bits of an open file (fchmod).
Status set_permissions(int fd, uint32_t mode);

// Creates directory `path` and any missing parents (mode 0777, less the process umask). An existing
// directory is fine; an existing non-directory is ENOTDIR. `created`, when given, tells whether the
// last component was made by this call, so a caller knows its parent needs a directory sync.
Status create_dirs(const std::string& path, bool* created = nullptr);
// Creates a new file for writing and returns its descriptor. Fails with EEXIST when the name exists
// in any form, a symbolic link included: the name can never be redirected to another file.
DbResult<int> create_exclusive(const std::string& path, unsigned mode = 0666);
// create_exclusive of the entry `name` of the open directory `dir_fd`; `access` is O_WRONLY or
// O_RDWR (a file the caller goes on to read through the same descriptor).
DbResult<int> create_exclusive_at(int dir_fd, const std::string& name, unsigned mode = 0666, int access = O_WRONLY);
// Atomically replaces `to` (the entry itself, never the target of a link) with `from`.
Status rename_path(const std::string& from, const std::string& to);
Status remove_file(const std::string& path);
Status close_fd(int fd);

// ---- Whole files and trees (backups) ----

// What a path names. `follow` decides whether a symbolic link is looked through (stat) or
// reported as itself (lstat). Only ENOENT and ENOTDIR count as missing.
struct PathInfo {
  enum class Kind : uint8_t { Missing, File, Directory, Symlink, Other };
  // What an `Other` is.
  enum class Special : uint8_t { None, Fifo, CharDevice, BlockDevice, Socket };
  Kind kind = Kind::Missing;
  Special special = Special::None;
  uint64_t size = 0;
  uint64_t mtime_ns = 0;  // last modification, nanoseconds since the Unix epoch (0 before it)
  uint64_t ctime_ns = 0;  // last change of content or metadata (status change), the same way
  uint64_t dev = 0, ino = 0;
  uint32_t permissions = 0;  // the mode's permission bits (07777)
  uint32_t uid = 0;          // the owner
  // Whether this is an entry of that kind and that file, by device and inode.
  bool is(Kind k, const FileIdentity& id) const { return kind == k && dev == id.first && ino == id.second; }
};
DbResult<PathInfo> path_info(const std::string& path, bool follow);
// The same for an open descriptor (fstat): what the descriptor reads, whatever its path names now.
DbResult<PathInfo> descriptor_info(int fd);
// Sets the modification time of what the open descriptor `fd` reads (futimens; its access time
// is left as it is), in nanoseconds since the Unix epoch as PathInfo gives it: a folder given back
// its time once what a failed step made in it is removed again. Needs the owner's rights.
Status set_modification_time(int fd, uint64_t mtime_ns);
// What `info` describes, for messages: "a FIFO", "a directory", "a symbolic link", ...
const char* describe_kind(const PathInfo& info);

// open_file for a file the system itself reads or writes (a database file, a manifest, a segment,
// a snapshot, a lock file): never waits, whatever the path names. O_NONBLOCK keeps open() from
// blocking on a FIFO without a peer, fstat then refuses anything but a regular file with
// DbError::Io "<path> is a FIFO, not a regular file" (or "a directory", "a character device", ...),
// and the flag is cleared again. O_CREAT in `flags` creates a missing file as open_file does.
// `info`, when given, receives what that fstat found (identity, size, ...), which spares the
// caller one of its own.
DbResult<UniqueFd> open_regular(const std::string& path, int flags, unsigned mode = 0666, PathInfo* info = nullptr);
// open_regular of an existing file for reading, without following a link in the last component
// when `follow` is false (ELOOP for a link).
DbResult<UniqueFd> open_regular_for_read(const std::string& path, bool follow);
// The same for the entry `name` of the open directory `dir_fd` (openat); `path` names it in
// messages.
DbResult<UniqueFd> open_regular_for_read_at(int dir_fd, const std::string& name, bool follow,
                                            const std::string& path, PathInfo* info = nullptr);
// open_regular of the entry `name` of the open directory `dir_fd` with any `flags` (O_CREAT
// creates a missing file); `path` names it in messages. With O_NOFOLLOW a symbolic link there is
// refused with DbError::Io "<path> is a symbolic link, not a regular file", and O_CREAT never
// makes the file a link leads to. `info` as open_regular's.
DbResult<UniqueFd> open_regular_at(int dir_fd, const std::string& name, int flags, const std::string& path,
                                   unsigned mode = 0666, PathInfo* info = nullptr);
// The entry `name` of the open directory `dir_fd` opened for nothing but a lock on it (flock): for
// reading, never following a link, never waiting (a FIFO is opened without waiting and refused).
// `create` is 0, O_CREAT (made empty with `mode`, less the umask, when missing) or O_CREAT | O_EXCL
// (made here, or EEXIST), with O_RDWR added for a descriptor open for writing too: where locks
// are lent as byte ranges (NFS), an exclusive one is granted only on such a descriptor. Anything but a regular file fails as open_regular_at says (DbError::Io
// "<path> is a FIFO, not a regular file", a link "<path> is a symbolic link, not a regular file").
// No more than the open and one look at what it opened (given in `info`, when asked for).
DbResult<UniqueFd> open_for_lock_at(int dir_fd, const std::string& name, int create, unsigned mode,
                                    const std::string& path, PathInfo* info = nullptr);
// Removes the entry `name` of the open directory `dir_fd` if it is still the regular file `id`
// (by device and inode), as the holder of a lock file of its own removes it while it holds the lock
// (whatever else took the name is left alone). False when it was not there any more. A crash is
// injected before the removal as before any; a failure of the removal is not injected.
DbResult<bool> remove_file_if_at(int dir_fd, const std::string& name, const FileIdentity& id);
// Removes the entry `name` of the open directory `dir_fd` if it is still the directory `id` (a link
// is not followed) and holds nothing (unlinkat with AT_REMOVEDIR, which removes no folder with
// entries). False when it is no longer there, is something else now, or holds entries. Crashes and
// failures of the removal are injected as for any removal.
DbResult<bool> remove_empty_directory_if_at(int dir_fd, const std::string& name, const FileIdentity& id);
// Whether `path` (links followed) names a regular file: false when nothing is there, the error of
// open_regular when it names anything else. For an entry whose absence has a meaning of its own.
DbResult<bool> regular_file_exists(const std::string& path);

// A tree walked by directory descriptors (a backup's source): each directory is opened through
// the descriptor of the one above it, so what is read is an entry of the directory that was looked
// at, whatever happens meanwhile to the names leading there. A symbolic link in the last component
// is followed only when `follow` is true; otherwise the open fails (ELOOP or ENOTDIR). The opens
// never wait: what is not a directory is refused before anything else happens to it.
DbResult<UniqueFd> open_directory(const std::string& path, bool follow);
DbResult<UniqueFd> open_directory_at(int dir_fd, const std::string& name, bool follow);
// The directory `name` of the open directory `dir_fd`, made there when missing (mode 0777 less the
// umask; `created` tells whether this call made it) and opened without following a link: what is
// there under that name, a link included, is opened only when it is a directory itself.
DbResult<UniqueFd> ensure_directory_at(int dir_fd, const std::string& name, bool* created = nullptr);
// list_directory of an open directory (the descriptor itself stays as it is).
DbResult<std::vector<std::string>> list_directory_fd(int dir_fd);
// path_info of the entry `name` of the open directory `dir_fd` (fstatat).
DbResult<PathInfo> entry_info_at(int dir_fd, const std::string& name, bool follow);
// Whether the entry `name` of the open directory `dir_fd` itself (a link is not followed) is a
// regular file. Housekeeping that deletes or moves files by name acts only on such entries: a
// directory, link or FIFO that happens to carry a file name of ours is not ours to touch.
bool is_regular_file_at(int dir_fd, const std::string& name);

// An entry of a directory listing: its name and the kind the listing gave (a DT_* value of
// <dirent.h>; DT_UNKNOWN when it said nothing).
struct ListedEntry {
  std::string name;
  unsigned char type = 0;
};

// The open directories of a walk down a tree, from its top to where the walk has got, each with
// its listing: what a walk keeps instead of recursing. Anyone who may write in a tree can make it
// deeper than any stack or path allows (mkdir relative to a directory descriptor never needs a
// long path), so neither the walk's memory on the stack nor its descriptors may grow with the
// depth. The top and the kHeldLevels deepest directories stay open; one further up is closed on
// the way down, the rest of its listing read ahead and its identity (device, inode) noted, and on
// the way back opened again as ".." of the directory below it, which must then be that very
// directory. One moved elsewhere meanwhile ends the walk with an error (the way up is lost), never
// leads it into another tree. A database's own tree is three levels deep, so only a tree made deep
// on purpose has a directory opened again.
class OpenDirectories {
 public:
  static constexpr size_t kHeldLevels = 16;
  explicit OpenDirectories(UniqueFd top);
  ~OpenDirectories();
  OpenDirectories(const OpenDirectories&) = delete;
  OpenDirectories& operator=(const OpenDirectories&) = delete;

  // How many directories the walk is down from the top, the top included; 0 once it was left.
  size_t depth() const;
  // The deepest directory.
  int fd() const;
  // The next entry of the deepest directory's listing, "." and ".." left out; false at its end.
  // The listing is the system's, read as the walk goes: what is added or removed meanwhile may or
  // may not be in it.
  DbResult<bool> next(ListedEntry& entry);
  // Lists the deepest directory again from its start.
  void rewind();
  // Goes down into `dir`, opened through fd().
  Status push(UniqueFd dir);
  // The directory above the deepest, opened again if it was closed. Needs depth() >= 2.
  DbResult<int> parent_fd();
  // Leaves the deepest directory; the one above (if any) is the deepest now, open again.
  Status pop();

 private:
  struct Level;
  Status close_level(Level& level);
  std::vector<Level> levels_;
};

// An OpenDirectories with the walk's own state for each directory (`Level`, moved in on the way
// down and dropped on the way up).
template <class Level>
class TreeWalk {
 public:
  TreeWalk(UniqueFd top, Level level) : dirs_(std::move(top)) { levels_.push_back(std::move(level)); }
  bool done() const { return levels_.empty(); }
  size_t depth() const { return levels_.size(); }
  int fd() const { return dirs_.fd(); }
  // The deepest directory's state. A reference is good until the next enter() or leave().
  Level& level() { return levels_.back(); }
  DbResult<bool> next(ListedEntry& entry) { return dirs_.next(entry); }
  void rewind() { dirs_.rewind(); }
  DbResult<int> parent_fd() { return dirs_.parent_fd(); }
  Status enter(UniqueFd dir, Level level) {
    TOVIK_TRY(dirs_.push(std::move(dir)));
    levels_.push_back(std::move(level));
    return {};
  }
  Status leave() {
    TOVIK_TRY(dirs_.pop());
    levels_.pop_back();
    return {};
  }

 private:
  OpenDirectories dirs_;
  std::vector<Level> levels_;
};

// An entry held open where it stood, to be removed later by what it is rather than by whatever
// its name holds by then: its descriptor (opened without following a link, never waiting) and its
// identity.
struct HeldEntry {
  UniqueFd fd;
  uint64_t dev = 0, ino = 0;
  bool directory = false;
  bool held() const { return fd.valid(); }
};
// Copies all of `src_fd` (from offset 0) into a new file `to`, created exclusively (never through
// an existing name or link) readable and writable by its owner and by others only as far as the
// source is (less the process's umask), and forces it to disk before returning its size as read
// back from the copy. A failure removes the partial copy.
DbResult<uint64_t> copy_into_new_file(int src_fd, const std::string& to);
// What a call that makes a new entry by name and then takes hold of it left under that name when
// it failed before it held what it made: nothing of its making (`Nothing`); the entry it made,
// not held (`Made`: an open or a look after the making failed, out of descriptors say), which the
// caller can only name; or an entry that is not the one it made (`Foreign`: someone moved that
// away, or put entries of their own into it, before it was held), which is left alone.
enum class LeftUnheld : uint8_t { Nothing, Made, Foreign };
// copy_into_new_file with the new file the entry `name` of the open directory `dir_fd`, made there
// exclusively and never through a link. With `made`, the new file is held there from its creation
// on (by the descriptor it is written through), and a failed copy is left for the caller to remove
// through it (remove_held_entry); `left` then tells what a failure (or an exception: memory running
// out) before the hold left. Without, a failed copy is removed while its name still holds it.
// `src`, when given, is what a look at `src_fd` just found (its mode and size), which spares the
// copy a look of its own.
DbResult<uint64_t> copy_into_new_file_at(int src_fd, int dir_fd, const std::string& name, HeldEntry* made = nullptr,
                                         LeftUnheld* left = nullptr, const PathInfo* src = nullptr);
// A new directory `name` made in the open directory `dir_fd` (never one that exists), opened
// without following a link and proven to be the one made before it is returned: a directory of
// the owner this process's new entries get there (the effective user, unless the file system maps
// owners) and empty. What is written through the descriptor then lands in it, wherever it is
// moved meanwhile. Someone who may write in `dir_fd` can swap a folder of their own (an empty one,
// which they could change later) or a link for it between the making and the open: that is
// refused, and so is a folder filled meanwhile, each with `left` set to Foreign and the entry left
// as it is. Any other failure after the making, an exception (memory running out) included, leaves
// `left` Made.
DbResult<UniqueFd> make_directory_at(int dir_fd, const std::string& name, LeftUnheld* left = nullptr);
// The directory `path`, just made by the caller, opened without following a link and found empty.
DbResult<UniqueFd> open_empty_directory(const std::string& path);
// Takes from the directory open as `dir_fd` (just made by a copy) every permission bit for others
// (group and the rest) that the directory it copies, whose permission bits are `like`, does not
// grant: a copy is never more open to others than what it copies. The owner's bits stay as made.
Status narrow_permissions_of(int dir_fd, uint32_t like);

// Replaces `to` with a durable copy of `src_fd`: the bytes go to a fresh temporary name beside
// `to`, are synced, renamed over `to` (the entry itself, never a link's target) and the directory
// is synced. Readers of `to` see the old file or the whole new one, never a torn copy; a failure
// leaves `to` as it was. Returns the size of the copy.
DbResult<uint64_t> copy_file_durable(int src_fd, const std::string& to);

// A name beside `path` that did not exist when asked: "<path>.<tag>.<pid>.<n>", the last
// component of <path> cut short (name_with_suffix) where the whole would pass the 255 bytes a name
// may have. Callers still create it exclusively (O_EXCL, mkdir) so a name taken meanwhile is an
// error, never a reuse.
DbResult<std::string> sibling_temp_name(const std::string& path, const char* tag);
// The entry name `name` with `suffix` appended, `name` cut short (where a character begins) where
// the whole would pass the 255 bytes a name may have on the file systems this runs on.
std::string name_with_suffix(const std::string& name, const std::string& suffix);

// create_dirs, then syncs the parent of every directory it made, so the new entries survive a
// crash along with what is later written inside them.
Status create_dirs_durable(const std::string& path);

// The text a symbolic link holds (readlink), never followed.
DbResult<std::string> read_link(const std::string& path);
// Swaps the entries `a` and `b` (both must exist, of any kind) in one atomic step, so that no
// moment exists at which either name is missing. Returns false, changing nothing, when the system
// or the file system offers no such swap.
DbResult<bool> exchange_paths(const std::string& a, const std::string& b);
// exchange_paths of the entry `a` of the open directory `dir_a` and `b` of `dir_b`.
DbResult<bool> exchange_entries_at(int dir_a, const std::string& a, int dir_b, const std::string& b);

// Holds the entry `name` of the open directory `dir_fd`: a directory or a regular file, opened
// without following a link (ELOOP or ENOTDIR for one). Anything else fails with EINVAL.
DbResult<HeldEntry> hold_entry_at(int dir_fd, const std::string& name);
// Holds what the open descriptor `fd` reads (a directory or a regular file the caller made).
DbResult<HeldEntry> hold_descriptor(UniqueFd fd);
// Whether the entry `name` of the open directory `dir_fd` itself (not a link's target) is `held`,
// by device and inode.
bool name_holds(int dir_fd, const std::string& name, const HeldEntry& held);
// Removes `held`, which the entry `name` of the open directory `dir_fd` held when it was taken,
// only while the name still holds it: checked by device and inode first, a directory then emptied
// through its own descriptor (as remove_tree empties one, never following a link) and the name
// removed once checked again. Whatever the name holds instead is never touched: the call then
// fails with kEntryMovedText (nothing removed) or kEntryMovedWhileRemovedText (emptied, the
// directory itself left where it went). Otherwise it fails as remove_tree does.
Status remove_held_entry(int dir_fd, const std::string& name, HeldEntry held);
inline constexpr char kEntryMovedText[] = "it was no longer under its name, so nothing of it was removed";
inline constexpr char kEntryMovedWhileRemovedText[] =
    "it was moved away from its name while it was removed, so it was emptied but not removed";

// Removes `path`: a directory with its whole tree, anything else (a symbolic link included, whose
// target is left alone) by unlinking it. Links inside the tree are removed, never followed.
// Nothing there is not an error. Only the directory holding `path` is reached by its name; the
// rest is removed relative to directories opened without following links, each entry by its own
// name in the directory that was opened, so whatever is swapped for what meanwhile (a folder for a
// link to another), nothing outside the tree is touched. An entry that changes kind between the
// look and the act is taken up again as what it is now; a directory someone keeps adding to, or
// an entry swapped back and forth without end, is given up after a few rounds: the call fails
// then, what it could not remove still there. What can be removed is removed: the first failure
// does not stop the rest, and is the one reported. A tree of any depth is removed, walked with
// OpenDirectories.
Status remove_tree(const std::string& path);
// Removes the entry `name` of the open directory `dir_fd` (unlinkat): never a directory, and a
// link itself, not its target.
Status remove_entry_at(int dir_fd, const std::string& name);
// Renames the entry `from` of the open directory `from_dir_fd` to `to` in `to_dir_fd` (renameat):
// the entry itself, whatever it is, and replacing only an entry there, never a link's target.
Status rename_entry_at(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to);
// rename_entry_at that never replaces: fails with EEXIST when `to` names anything, a link
// included, at the moment of the rename. Returns false, changing nothing, when the system or the
// file system offers no such rename (as exchange_entries_at does, and like it while
// FaultInjection::refuse_exchange is set).
DbResult<bool> rename_new_entry_at(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to);

// The absolute, link-free form of `path`; a missing tail (the target of a copy to be made) is
// appended to the resolved deepest existing ancestor. A dangling link in the tail is followed to
// where it points, since whatever is made under it lands there (ELOOP past 40 links); a relative
// path whose working directory was removed is ENOENT.
DbResult<std::string> resolve_path(const std::string& path);
// True when `inner` is `outer` or lies inside it (both resolved, compared by whole components).
bool path_within(const std::string& inner, const std::string& outer);
// Whether `path`, resolved as resolve_path resolves it (links followed, a dangling one to where
// it points, a missing tail appended), is one of the directories `dirs` or lies inside one: each
// of its existing ancestors, and itself, compared by identity, so that no spelling of the path,
// no link and no rename of those directories since they were opened hides it.
DbResult<bool> within_directories(const std::string& path, const std::vector<FileIdentity>& dirs);
// Whether the directory open as `dir_fd` is the directory `outer` or lies below it: walked up
// through ".." from the directory itself, whatever path reached it.
DbResult<bool> directory_below(int dir_fd, FileIdentity outer);

// A read-only memory mapping of a whole file, shared by reference count: every view holds a
// reference, so no view outlives the mapping it points into.
class MappedFile {
 public:
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the whole file open on `fd` (the descriptor may be closed afterwards). A zero-length file
  // gives an empty mapping.
  static DbResult<std::shared_ptr<const MappedFile>> map_fd(int fd);
  static DbResult<std::shared_ptr<const MappedFile>> map_path(const std::string& path);
  // Maps `length` bytes at `offset` (which need not be page-aligned).
  static DbResult<std::shared_ptr<const MappedFile>> map_range(int fd, uint64_t offset, size_t length);
  // A mapping over bytes held in memory: lets an image that was just built, or one a test or fuzzer
  // made, be read through the same interfaces as a mapped file.
  static std::shared_ptr<const MappedFile> from_bytes(std::vector<uint8_t> bytes);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  Bytes bytes() const { return Bytes(data_, size_); }

  // Tells the system that the mapped pages holding bytes [offset, offset + length) are not needed
  // for now (madvise MADV_DONTNEED), so they leave this process's resident set. The bytes stay in
  // the file and the page cache: a later read faults them back in unchanged, since the mapping is
  // shared and never written. Whole pages are dropped, so bytes just outside the range may go too;
  // the range is clamped to the mapping. Advice only: callers may ignore a failure, which changes
  // nothing. An in-memory image (from_bytes) is left alone: dropping its pages would zero them.
  Status release_pages(size_t offset, size_t length) const;

 private:
  MappedFile() = default;
  void* base_ = nullptr;      // what munmap receives
  std::vector<uint8_t> owned_;  // the bytes of an in-memory image (from_bytes)
  size_t map_len_ = 0;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Zero-filled memory mapped straight from the kernel and given back whole when dropped. For bulk
// buffers that are freed all at once: from the allocator's heap they would leave holes between
// the small allocations made meanwhile, which stay resident. Throws std::bad_alloc when the system
// has no memory, as an allocation from the heap would.
class AnonymousMemory {
 public:
  AnonymousMemory() = default;
  explicit AnonymousMemory(size_t length);
  ~AnonymousMemory();
  AnonymousMemory(AnonymousMemory&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  AnonymousMemory& operator=(AnonymousMemory&& other) noexcept;
  AnonymousMemory(const AnonymousMemory&) = delete;
  AnonymousMemory& operator=(const AnonymousMemory&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Asks the system to back the mapping with huge pages (madvise MADV_HUGEPAGE) where it offers
  // them, for a buffer scanned end to end. Advice only, given before the memory is first written;
  // where it is refused or unknown nothing changes.
  void advise_huge_pages() const;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Memory held for allocations still to come and handed back when dropped: address space (and,
// where the system accounts memory strictly, its commit charge) never touched, so it costs no
// resident memory. A step that must not run out of memory once it has begun (a commit's apply,
// once its log write is durable) holds the room its allocations take before it begins, and drops
// it where they start. A large room is mapped from the system; a small one, the room of a small
// commit (a mapping per commit would cost more than such a commit's apply), is a block of the
// heap the apply allocates from. Throws std::bad_alloc when the room cannot be had, as an
// allocation of that size would.
class MemoryRoom {
 public:
  static constexpr size_t kMapped = size_t{64} << 10;   // from this size on, mapped
  static constexpr size_t kHeapMin = size_t{16} << 10;  // the least block a heap room takes

  MemoryRoom() = default;
  explicit MemoryRoom(size_t bytes);
  ~MemoryRoom() { release(); }
  MemoryRoom(MemoryRoom&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        heap_(std::exchange(other.heap_, false)) {}
  MemoryRoom& operator=(MemoryRoom&& other) noexcept;
  MemoryRoom(const MemoryRoom&) = delete;
  MemoryRoom& operator=(const MemoryRoom&) = delete;

  // Hands the room back.
  void release() noexcept;
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  bool heap_ = false;
};

// Asks the allocator to hand the free memory of its heaps back to the system (glibc: malloc_trim;
// elsewhere nothing). For the end of a fold, which frees far more than it keeps: glibc raises its
// trim threshold to twice the largest block it has given back, so the memory a fold freed would
// otherwise stay in the heap and count as resident until something reuses it.
void release_free_heap();

// How large an operation must be for release_free_heap to be worth its cost, in entries: the
// nodes, edges and property or label changes it wrote or built (a transaction's changes, a batch's
// nodes, a fold's nodes and edges). Trimming walks the whole heap, the host process's included
// (milliseconds in a large one), and what a smaller operation frees the next one of its size
// takes again: at one trim per 50k-edge transaction a bulk load ran 14 % slower.
inline constexpr uint64_t kHeapTrimEntries = uint64_t{1} << 16;

// release_free_heap() after an operation of `entries` entries, when it reaches kHeapTrimEntries.
void release_free_heap_after(uint64_t entries);

// A byte range that co-owns the mapping it points into.
class MappedView {
 public:
  MappedView() = default;
  MappedView(std::shared_ptr<const MappedFile> file, size_t offset, size_t length)
      : file_(std::move(file)), data_(file_ ? file_->data() + offset : nullptr), size_(length) {}
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  Bytes bytes() const { return Bytes(data_, size_); }
  const std::shared_ptr<const MappedFile>& file() const { return file_; }

 private:
  std::shared_ptr<const MappedFile> file_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Test hook: sees every positioned write (pwrite_full), length change (set_file_length) and sync
// (full_sync, data_sync) that succeeded, in the order they happened, with the descriptor it went
// to. A power-loss test rebuilds from them what a disk could hold after a cut: what the last sync
// of a file made durable, plus any part of what came after. It also sees every directory a copy
// makes, in the moment before it is opened, every rename of an entry in the moment before it is
// made, and every lock in the moment before it is taken, where a race test acts. Called in the
// writing thread.
class IoObserver {
 public:
  virtual void wrote(int fd, uint64_t offset, const void* data, size_t len) = 0;
  virtual void resized(int fd, uint64_t length) = 0;
  virtual void synced(int fd) = 0;
  // A directory was just made as the entry `name` of the open directory `dir_fd`
  // (make_directory_at), before it is opened.
  virtual void made_directory(int /*dir_fd*/, const std::string& /*name*/) {}
  // The entry `from` of the open directory `from_dir_fd` is about to be renamed to, or exchanged
  // with, `to` in `to_dir_fd` (rename_entry_at, rename_new_entry_at, exchange_entries_at).
  virtual void renaming(int /*from_dir_fd*/, const std::string& /*from*/, int /*to_dir_fd*/,
                        const std::string& /*to*/) {}
  // A lock is about to be taken on the open file `fd` (try_lock_file, lock_file_wait).
  virtual void locking(int /*fd*/) {}

 protected:
  ~IoObserver() = default;
};

// Test hook: make the k-th following write, sync, truncate, read, mapping, page release
// (MappedFile::release_pages) or removal of an entry (an unlink or rmdir of remove_file,
// remove_entry_at, remove_tree, remove_held_entry) fail with EIO (0 = never), or end the process with
// _exit(kCrashExitCode) just before the k-th following write, sync, truncate, rename or unlink
// (crash tests run the code under test in a forked child). Counted across the whole process;
// production code never sets it. `io_observer` (null: none) is told of every write,
// length change and sync that succeeded. `fail_thread_countdown` makes the k-th following start
// of a thread (a pool worker, a thread started beside) fail as a system without threads or memory
// to spare fails it. `refuse_exchange` makes exchange_paths (and rename_new_entry_at) answer as a
// system without the swap does, so that what takes its place there runs. `refuse_watch` makes
// EntryChanges::watch answer as a system without notices of changes does. `disk_full_countdown`
// k > 0 makes the disk full once k - 1 more bytes take room on it (a write into blocks a file
// holds already takes none): the write that passes that point writes what fits and fails with
// ENOSPC, as does every later one that needs room, until the countdown is reset (removals, syncs
// and reads go on). `fail_lock_countdown` makes the k-th following lock (try_lock_file,
// lock_file_wait) fail with ENOLCK, as on a file system that lends no locks.
struct FaultInjection {
  static constexpr int kCrashExitCode = 86;
  static std::atomic<int64_t> fail_write_countdown;
  static std::atomic<int64_t> fail_sync_countdown;
  static std::atomic<int64_t> fail_truncate_countdown;
  static std::atomic<int64_t> fail_read_countdown;
  static std::atomic<int64_t> fail_map_countdown;
  static std::atomic<int64_t> fail_release_countdown;
  static std::atomic<int64_t> fail_remove_countdown;
  static std::atomic<int64_t> fail_lock_countdown;
  static std::atomic<int64_t> crash_countdown;
  static std::atomic<int64_t> fail_thread_countdown;
  static std::atomic<int64_t> disk_full_countdown;
  static std::atomic<bool> refuse_exchange;
  static std::atomic<bool> refuse_watch;
  static std::atomic<IoObserver*> io_observer;
  static void reset() {
    fail_write_countdown = 0;
    fail_sync_countdown = 0;
    fail_truncate_countdown = 0;
    fail_read_countdown = 0;
    fail_map_countdown = 0;
    fail_release_countdown = 0;
    fail_remove_countdown = 0;
    fail_lock_countdown = 0;
    crash_countdown = 0;
    fail_thread_countdown = 0;
    disk_full_countdown = 0;
    refuse_exchange = false;
    refuse_watch = false;
  }
};

// True when the injected fault of `countdown` (one of FaultInjection's) fires for this call, which
// counts it down; for the code outside this file that has a fault to inject.
bool fault_fires(std::atomic<int64_t>& countdown);

}  // namespace tovik
