#include "util/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <new>
#include <optional>

// Any header above has defined __GLIBC__ where the C library is glibc.
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tovik {

std::atomic<int64_t> FaultInjection::fail_write_countdown{0};
std::atomic<int64_t> FaultInjection::fail_sync_countdown{0};
std::atomic<int64_t> FaultInjection::fail_truncate_countdown{0};
std::atomic<int64_t> FaultInjection::fail_read_countdown{0};
std::atomic<int64_t> FaultInjection::fail_map_countdown{0};
std::atomic<int64_t> FaultInjection::fail_release_countdown{0};
std::atomic<int64_t> FaultInjection::fail_remove_countdown{0};
std::atomic<int64_t> FaultInjection::fail_lock_countdown{0};
std::atomic<int64_t> FaultInjection::crash_countdown{0};
std::atomic<int64_t> FaultInjection::fail_thread_countdown{0};
std::atomic<int64_t> FaultInjection::disk_full_countdown{0};
std::atomic<bool> FaultInjection::refuse_exchange{false};
std::atomic<bool> FaultInjection::refuse_watch{false};
std::atomic<IoObserver*> FaultInjection::io_observer{nullptr};

namespace {

// True when an injected fault fires for this call.
bool inject(std::atomic<int64_t>& countdown) {
  int64_t v = countdown.load(std::memory_order_relaxed);
  while (v > 0) {
    if (countdown.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return v == 1;
  }
  return false;
}

// Crash tests: the process ends here, before the write, sync, truncate, rename or unlink that
// would come next.
void maybe_crash() {
  if (inject(FaultInjection::crash_countdown)) ::_exit(FaultInjection::kCrashExitCode);
}

// unlinkat(2) behind the crash and removal-failure hooks.
int unlink_entry(int dir_fd, const char* name, int flags) {
  maybe_crash();
  if (inject(FaultInjection::fail_remove_countdown)) {
    errno = EIO;
    return -1;
  }
  return ::unlinkat(dir_fd, name, flags);
}

IoObserver* observer() { return FaultInjection::io_observer.load(std::memory_order_acquire); }

Status sync_with(int fd, int (*fn)(int)) {
  maybe_crash();
  if (inject(FaultInjection::fail_sync_countdown)) return db_err(DbError::io_errno(EIO));
  while (fn(fd) != 0) {
    if (errno != EINTR) return db_err(DbError::io_errno(errno));
  }
  if (IoObserver* o = observer()) o->synced(fd);
  return {};
}

// Reads up to `len` bytes through `step(p, n, done)` (one read or pread of n bytes into p, `done`
// bytes in), retrying interrupted calls and stopping at end of file.
template <class Step>
Status read_loop(void* buf, size_t len, size_t* bytes_read, Step&& step) {
  if (inject(FaultInjection::fail_read_countdown)) return db_err(DbError::io_errno(EIO));
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = step(p + done, len - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return db_err(DbError::io_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (bytes_read) *bytes_read = done;
  return {};
}

// How many of the `need` bytes a write must find room for the disk of
// FaultInjection::disk_full_countdown still takes (all of them while it is not set); what it
// takes is counted down.
size_t room_on_disk(size_t need) {
  std::atomic<int64_t>& countdown = FaultInjection::disk_full_countdown;
  int64_t v = countdown.load(std::memory_order_relaxed);
  while (v > 0) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(v - 1), need));
    if (countdown.compare_exchange_weak(v, v - static_cast<int64_t>(room), std::memory_order_relaxed)) return room;
  }
  return need;
}

// The bytes of [offset, offset + len) of `fd` that no block of the file holds yet (a hole, or
// past its end): what a write there needs room on the disk for. Only a full disk asks (tests);
// the file's offset is left where it was.
size_t unallocated_bytes(int fd, uint64_t offset, size_t len) {
  if (FaultInjection::disk_full_countdown.load(std::memory_order_relaxed) <= 0) return len;
  const off_t was = ::lseek(fd, 0, SEEK_CUR);
  const uint64_t end = offset + len;
  uint64_t pos = offset;
  size_t missing = 0;
  while (pos < end) {
    const off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) {  // no data from here on
      missing += static_cast<size_t>(end - pos);
      break;
    }
    if (static_cast<uint64_t>(data) > pos) {
      missing += static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(data), end) - pos);
      pos = static_cast<uint64_t>(data);
      continue;
    }
    const off_t hole = ::lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
    if (hole < 0) break;
    pos = static_cast<uint64_t>(hole);
  }
  if (was >= 0) (void)::lseek(fd, was, SEEK_SET);
  return missing;
}

// Writes all `len` bytes through `step(p, n, done)`, retrying interrupted calls; `need` of them
// take room on the disk.
template <class Step>
Status write_loop(const void* buf, size_t len, size_t need, Step&& step) {
  maybe_crash();
  if (inject(FaultInjection::fail_write_countdown)) return db_err(DbError::io_errno(EIO));
  // A full disk takes what fits, as a real one does, and then refuses.
  const size_t room = room_on_disk(need);
  const size_t writes = room < need ? room : len;
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < writes) {
    ssize_t n = step(p + done, writes - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return db_err(DbError::io_errno(errno));
    }
    // A write that makes no progress would otherwise spin forever.
    if (n == 0) return db_err(DbError::io_errno(EIO));
    done += static_cast<size_t>(n);
  }
  if (room < need) return db_err(DbError::io_errno(ENOSPC));
  return {};
}

}  // namespace

bool fault_fires(std::atomic<int64_t>& countdown) { return inject(countdown); }

Status full_sync(int fd) { return sync_with(fd, ::fsync); }
Status data_sync(int fd) { return sync_with(fd, ::fdatasync); }

void start_writeback(int fd, uint64_t offset, uint64_t length) {
#ifdef __linux__
  if (fd < 0 || length == 0) return;
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

Status sync_dir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return db_err(DbError::io_errno(errno));
  Status s = full_sync(fd);
  ::close(fd);
  return s;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

DbResult<UniqueFd> open_file(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return db_err(DbError::io_errno(errno));
  return UniqueFd(fd);
}

DbResult<uint64_t> file_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return db_err(DbError::io_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

Status set_file_length(int fd, uint64_t length) {
  maybe_crash();
  if (inject(FaultInjection::fail_truncate_countdown)) return db_err(DbError::io_errno(EIO));
  if (length > static_cast<uint64_t>(INT64_MAX)) return db_err(DbError::io_errno(EFBIG));
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return db_err(DbError::io_errno(errno));
  }
  if (IoObserver* o = observer()) o->resized(fd, length);
  return {};
}

DbResult<bool> punch_hole(int fd, uint64_t offset, uint64_t length) {
  maybe_crash();
  if (inject(FaultInjection::fail_write_countdown)) return db_err(DbError::io_errno(EIO));
  if (length == 0) return true;
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset) {
    return db_err(DbError::io_errno(EFBIG));
  }
#if defined(__linux__) && defined(FALLOC_FL_PUNCH_HOLE)
  while (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length)) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
    if (errno != EINTR) return db_err(DbError::io_errno(errno));
  }
  return true;
#else
  (void)fd;
  return false;
#endif
}

DbResult<bool> path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return db_err(DbError::io_errno(errno));
}

DbResult<bool> try_lock_file(int fd, bool exclusive) {
  if (IoObserver* o = observer()) o->locking(fd);
  if (inject(FaultInjection::fail_lock_countdown)) return db_err(DbError::io_errno(ENOLCK));
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return db_err(DbError::io_errno(errno));
  }
}

void unlock_file(int fd) {
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

#ifdef __linux__
// The process's one instance of the system's notices and the watches it holds. Its records are
// found by index from their EntryChanges and by watch descriptor from a notice: the system gives
// one descriptor to every watch of one directory within an instance, so a record counts its
// holders, and the mark is taken off when the last one goes. Each record counts the notices read
// for its directory; a holder remembers the count it last answered for, so each learns of every
// notice, whoever read it. One mutex serialises reading and the records: a read that finds
// nothing is all a commit pays for it.
struct EntryChanges::Notices {
  struct Watch {
    int wd = -1;
    uint32_t holders = 0;  // 0: a free record
    uint64_t notices = 0;
    // The system dropped the watch (the directory was removed, its file system unmounted): nothing
    // more will be told of it, so every question about it is answered "changed".
    bool gone = false;
  };

  explicit Notices(int descriptor) : fd(descriptor) {}

  // Reads every notice waiting into the records (under mu). False when the instance could not be
  // read: what happened is then unknown to every record.
  bool read_waiting() {
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
          const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
          take(*ev);
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      for (Watch& w : watches) ++w.notices;
      return false;
    }
  }

  void take(const struct inotify_event& ev) {
    // Notices were lost: any directory may have changed.
    if (ev.mask & IN_Q_OVERFLOW) {
      for (Watch& w : watches) ++w.notices;
      return;
    }
    for (Watch& w : watches) {
      if (w.holders == 0 || w.gone || w.wd != ev.wd) continue;
      ++w.notices;
      if (ev.mask & IN_IGNORED) {
        w.gone = true;
        w.wd = -1;  // a later watch given the same descriptor is another record's
      }
      return;
    }
  }

  // The record of a new watch given `wd`: the live one holding it, else a free one.
  uint32_t record_for(int wd) {
    std::optional<uint32_t> free;
    for (uint32_t i = 0; i < watches.size(); ++i) {
      Watch& w = watches[i];
      if (w.holders > 0 && !w.gone && w.wd == wd) {
        ++w.holders;
        return i;
      }
      if (w.holders == 0 && !free) free = i;
    }
    if (!free) {
      free = static_cast<uint32_t>(watches.size());
      watches.emplace_back();
    }
    watches[*free] = Watch{.wd = wd, .holders = 1};
    return *free;
  }

  const int fd;
  std::mutex mu;
  std::vector<Watch> watches;
  // In a child, the instances its forebears made before each fork (never used, never freed).
  Notices* forgotten_before = nullptr;
};

namespace {

// This process's instance: made at the first watch, never closed nor freed (see the header).
// Null in a child until its first watch: what the parent made is the parent's.
std::atomic<EntryChanges::Notices*> g_notices{nullptr};

EntryChanges::Notices* process_notices() {
  EntryChanges::Notices* n = g_notices.load(std::memory_order_acquire);
  if (n) return n;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* made = new (std::nothrow) EntryChanges::Notices(fd);
  if (!made) {
    ::close(fd);
    return nullptr;
  }
  if (g_notices.compare_exchange_strong(n, made, std::memory_order_acq_rel)) return made;
  // Another thread's came first; this one holds no watch.
  ::close(fd);
  delete made;
  return n;
}

// Kept reachable, so that no leak checker takes them for lost.
EntryChanges::Notices* g_forgotten = nullptr;

// In a child fork() made (its only thread): the parent's instance is left alone, its mutex
// included, which another thread of the parent may have held at the fork; the child's copy of its
// descriptor goes, so that the child holds only the instance it makes itself.
void forget_parent_notices() {
  if (EntryChanges::Notices* n = g_notices.exchange(nullptr)) {
    ::close(n->fd);
    n->forgotten_before = g_forgotten;
    g_forgotten = n;
  }
}

const bool g_notices_forget_forks = pthread_atfork(nullptr, nullptr, forget_parent_notices) == 0;

}  // namespace
#endif

EntryChanges EntryChanges::watch(int dir_fd) {
  EntryChanges w;
  if (FaultInjection::refuse_watch.load()) return w;
#ifdef __linux__
  // Without the fork handler a child would read its parent's notices.
  if (!g_notices_forget_forks) return w;
  Notices* n = process_notices();
  if (!n) return w;
  const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
  const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
  std::lock_guard g(n->mu);
  // Room for a record first: a watch the system made must get one.
  try {
    n->watches.reserve(n->watches.size() + 1);
  } catch (const std::bad_alloc&) {
    return w;
  }
  const int wd = ::inotify_add_watch(n->fd, self.c_str(), mask);
  if (wd < 0) return w;
  // A notice of this directory read before now is counted as a change too: harmless.
  w.slot_ = n->record_for(wd);
  w.seen_ = n->watches[w.slot_].notices;
  w.notices_ = n;
#else
  (void)dir_fd;
#endif
  return w;
}

bool EntryChanges::since_last_asked() {
#ifdef __linux__
  Notices* n = notices_;
  // Inherited through fork(): the parent's instance is never read here.
  if (!n || n != g_notices.load(std::memory_order_acquire)) return true;
  std::lock_guard g(n->mu);
  const bool read = n->read_waiting();
  const Notices::Watch& w = n->watches[slot_];
  const bool changed = !read || w.gone || w.notices != seen_;
  seen_ = w.notices;
  return changed;
#else
  return true;
#endif
}

void EntryChanges::release() noexcept {
#ifdef __linux__
  Notices* n = std::exchange(notices_, nullptr);
  if (!n || n != g_notices.load(std::memory_order_acquire)) return;
  std::lock_guard g(n->mu);
  Notices::Watch& w = n->watches[slot_];
  if (--w.holders == 0) {
    // Takes the mark off without waiting for the kernel to retire it.
    if (!w.gone) ::inotify_rm_watch(n->fd, w.wd);
    w = Notices::Watch{};
  }
#endif
}

EntryChanges::~EntryChanges() { release(); }

EntryChanges& EntryChanges::operator=(EntryChanges&& other) noexcept {
  if (this != &other) {
    release();
    notices_ = std::exchange(other.notices_, nullptr);
    slot_ = other.slot_;
    seen_ = other.seen_;
  }
  return *this;
}

Status lock_file_wait(int fd, bool exclusive, WaitPacing* pacing) {
  if (IoObserver* o = observer()) o->locking(fd);
  if (inject(FaultInjection::fail_lock_countdown)) return db_err(DbError::io_errno(ENOLCK));
  const int op = exclusive ? LOCK_EX : LOCK_SH;
  if (pacing == nullptr) {
    while (::flock(fd, op) != 0) {
      if (errno != EINTR) return db_err(DbError::io_errno(errno));
    }
    return {};
  }
  // Asked for without waiting; a blocked flock could be ended by a signal only when the signal
  // comes to this very thread after the wait began, so a paced wait never blocks in the system.
  auto try_once = [&]() -> DbResult<bool> {
    while (::flock(fd, op | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return db_err(DbError::io_errno(errno));
    }
    return true;
  };
  TOVIK_ASSIGN_OR_RETURN(const bool granted, try_once());
  if (granted) return {};
  return wait_paced(*pacing, try_once);
}

bool pause_slice(long ns) {
  struct timespec pause {0, ns};
  return ::nanosleep(&pause, nullptr) != 0 && errno == EINTR;
}

namespace {

// Whether `name` is "." or "..", which no listing gives.
bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The listing of a directory, read through a descriptor of its own (owned here) from its position.
// On Linux the system's entries are read straight into a buffer made on first need: a stream of
// the C library (fdopendir) would first ask three times more what the descriptor is, which a walk
// paid for every folder it listed.
class DirectoryListing {
 public:
  DirectoryListing() = default;
  explicit DirectoryListing(UniqueFd fd) : fd_(std::move(fd)) {}
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() {
    fd_.reset();
    drop();
  }
  // The next entry but "." and ".."; false at the end.
  DbResult<bool> next(ListedEntry& entry);
  // Lists again from the start.
  void rewind() {
    (void)::lseek(fd_.get(), 0, SEEK_SET);
    restart();
  }

 private:
#ifdef __linux__
  void restart() { len_ = pos_ = 0; }
  void drop() {
    restart();
    buf_.reset();
  }
  static constexpr size_t kBufferBytes = 32 * 1024;
  UniqueFd fd_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  size_t pos_ = 0;
#else
  struct CloseStream {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  void restart() {
    if (stream_) ::rewinddir(stream_.get());
  }
  void drop() { stream_.reset(); }
  UniqueFd fd_;
  std::unique_ptr<DIR, CloseStream> stream_;  // on the descriptor (a duplicate of it), once begun
#endif
};

#ifdef __linux__
DbResult<bool> DirectoryListing::next(ListedEntry& entry) {
  for (;;) {
    if (pos_ >= len_) {
      if (!buf_) buf_.reset(new char[kBufferBytes]);
      ssize_t n;
      do {
        n = ::getdents64(fd_.get(), buf_.get(), kBufferBytes);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return db_err(DbError::io_errno(errno));
      if (n == 0) return false;
      len_ = static_cast<size_t>(n);
      pos_ = 0;
    }
    const auto* e = reinterpret_cast<const struct dirent64*>(buf_.get() + pos_);
    pos_ += e->d_reclen;
    if (is_dot_entry(e->d_name)) continue;
    entry.name.assign(e->d_name);
    entry.type = e->d_type;
    return true;
  }
}
#else
DbResult<bool> DirectoryListing::next(ListedEntry& entry) {
  if (!stream_) {
    const int own = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) return db_err(DbError::io_errno(errno));
    DIR* opened = ::fdopendir(own);
    if (!opened) {
      const int e = errno;
      ::close(own);
      return db_err(DbError::io_errno(e));
    }
    stream_.reset(opened);
  }
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(stream_.get());
    if (!e) {
      if (errno != 0) return db_err(DbError::io_errno(errno));
      return false;
    }
    if (is_dot_entry(e->d_name)) continue;
    entry.name.assign(e->d_name);
    entry.type = e->d_type;
    return true;
  }
}
#endif

// The names a listing gives but "." and "..", to its end; a read that fails partway is an error,
// not a shorter list.
DbResult<std::vector<std::string>> read_all(DirectoryListing listing) {
  std::vector<std::string> names;
  ListedEntry entry;
  for (;;) {
    TOVIK_ASSIGN_OR_RETURN(const bool more, listing.next(entry));
    if (!more) return names;
    names.push_back(std::move(entry.name));
  }
}

}  // namespace

DbResult<FileIdentity> file_identity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return db_err(DbError::io_errno(errno));
  return std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

DbResult<std::vector<std::string>> list_directory(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return db_err(DbError::io_errno(errno));
  return read_all(DirectoryListing(UniqueFd(fd)));
}

namespace detail {
std::atomic<pid_t> g_process_id{0};
}  // namespace detail

namespace {

void note_process_id() { detail::g_process_id.store(::getpid(), std::memory_order_relaxed); }

// At load time, before any handle exists. Without the handler the id stays 0 and every asker
// goes to the system.
const bool g_watching_forks = [] {
  if (pthread_atfork(nullptr, nullptr, note_process_id) != 0) return false;
  note_process_id();
  return true;
}();

}  // namespace

DbResult<UniqueFd> duplicate_fd(int fd) {
  int second;
  do {
    second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  } while (second < 0 && errno == EINTR);
  if (second < 0) return db_err(DbError::io_errno(errno));
  return UniqueFd(second);
}

uint64_t wall_clock_ns() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::string parent_directory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status pread_full(int fd, void* buf, size_t len, uint64_t offset, size_t* bytes_read) {
  return read_loop(buf, len, bytes_read, [&](uint8_t* p, size_t n, size_t done) {
    return ::pread(fd, p, n, static_cast<off_t>(offset + done));
  });
}

Status pwrite_full(int fd, const void* buf, size_t len, uint64_t offset) {
  TOVIK_TRY(write_loop(buf, len, unallocated_bytes(fd, offset, len), [&](const uint8_t* p, size_t n, size_t done) {
    return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
  }));
  if (IoObserver* o = observer()) o->wrote(fd, offset, buf, len);
  return {};
}

Status check_path_text(const std::string& path) {
  if (path.find('\0') != std::string::npos) return db_err(DbError::io_text("file name contained an unexpected NUL byte"));
  return {};
}

Status read_full(int fd, void* buf, size_t len, size_t* bytes_read) {
  return read_loop(buf, len, bytes_read, [&](uint8_t* p, size_t n, size_t) { return ::read(fd, p, n); });
}

DbResult<std::optional<size_t>> read_available(int fd, void* buf, size_t len) {
  if (inject(FaultInjection::fail_read_countdown)) return db_err(DbError::io_errno(EIO));
  while (true) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return db_err(DbError::io_errno(errno));
  }
}

DbResult<bool> wait_readable(int fd, int timeout_ms) {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  const int n = ::poll(&p, 1, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return false;
    return db_err(DbError::io_errno(errno));
  }
  return n > 0;
}

Status write_full(int fd, const void* buf, size_t len) {
  return write_loop(buf, len, len, [&](const uint8_t* p, size_t n, size_t) { return ::write(fd, p, n); });
}

DbResult<std::optional<size_t>> write_available(int fd, const void* buf, size_t len) {
  maybe_crash();
  if (inject(FaultInjection::fail_write_countdown)) return db_err(DbError::io_errno(EIO));
  // The SIGPIPE of a write to a pipe without a reader goes to the writing thread: held back for
  // the write, and taken off again unless one was already waiting for the thread.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t before;
  if (int e = ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before); e != 0) return db_err(DbError::io_errno(e));
  sigset_t waiting;
  const bool was_waiting = ::sigpending(&waiting) == 0 && sigismember(&waiting, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_waiting) {
    const struct timespec none {0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // A write that takes nothing though there was room would otherwise be asked again for ever.
  if (n == 0 && len > 0) return db_err(DbError::io_errno(EIO));
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  if (error == EAGAIN || error == EWOULDBLOCK) return std::optional<size_t>();
  return db_err(DbError::io_errno(error));
}

DbResult<bool> wait_writable(int fd, int timeout_ms) {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLOUT;
  const int n = ::poll(&p, 1, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return false;
    return db_err(DbError::io_errno(errno));
  }
  return n > 0;
}

Status set_permissions(int fd, uint32_t mode) {
  while (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    if (errno != EINTR) return db_err(DbError::io_errno(errno));
  }
  return {};
}

Status create_dirs(const std::string& path, bool* created) {
  if (created) *created = false;
  if (path.empty()) return db_err(DbError::io_errno(ENOENT));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return db_err(DbError::io_errno(ENOTDIR));
    return {};
  }
  // Make the parents first. Trailing slashes name the same directory and are ignored here.
  const size_t last = path.find_last_not_of('/');
  const size_t slash = last == std::string::npos ? std::string::npos : path.rfind('/', last);
  if (slash != std::string::npos && slash > 0) TOVIK_TRY(create_dirs(path.substr(0, slash), nullptr));
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Someone else may have made it between the stat and here.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return db_err(DbError::io_errno(errno));
  }
  if (created) *created = true;
  return {};
}

DbResult<int> create_exclusive_at(int dir_fd, const std::string& name, unsigned mode, int access) {
  TOVIK_TRY(check_path_text(name));
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return db_err(DbError::io_errno(errno));
  return fd;
}

DbResult<int> create_exclusive(const std::string& path, unsigned mode) { return create_exclusive_at(AT_FDCWD, path, mode); }

Status rename_path(const std::string& from, const std::string& to) {
  maybe_crash();
  if (::rename(from.c_str(), to.c_str()) != 0) return db_err(DbError::io_errno(errno));
  return {};
}

Status remove_file(const std::string& path) {
  if (unlink_entry(AT_FDCWD, path.c_str(), 0) != 0) return db_err(DbError::io_errno(errno));
  return {};
}

Status close_fd(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return db_err(DbError::io_errno(errno));
  return {};
}

// ---- Whole files and trees ----

namespace {

PathInfo info_from_stat(const struct stat& st) {
  PathInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = PathInfo::Kind::File;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = PathInfo::Kind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = PathInfo::Kind::Symlink;
  } else {
    info.kind = PathInfo::Kind::Other;
    if (S_ISFIFO(st.st_mode)) {
      info.special = PathInfo::Special::Fifo;
    } else if (S_ISCHR(st.st_mode)) {
      info.special = PathInfo::Special::CharDevice;
    } else if (S_ISBLK(st.st_mode)) {
      info.special = PathInfo::Special::BlockDevice;
    } else if (S_ISSOCK(st.st_mode)) {
      info.special = PathInfo::Special::Socket;
    }
  }
  info.size = static_cast<uint64_t>(st.st_size);
#ifdef __APPLE__
  const struct timespec& mtime = st.st_mtimespec;
  const struct timespec& ctime = st.st_ctimespec;
#else
  const struct timespec& mtime = st.st_mtim;
  const struct timespec& ctime = st.st_ctim;
#endif
  auto ns = [](const struct timespec& t) -> uint64_t {
    if (t.tv_sec < 0) return 0;
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
  };
  info.mtime_ns = ns(mtime);
  info.ctime_ns = ns(ctime);
  info.dev = static_cast<uint64_t>(st.st_dev);
  info.ino = static_cast<uint64_t>(st.st_ino);
  info.permissions = static_cast<uint32_t>(st.st_mode & 07777);
  info.uid = static_cast<uint32_t>(st.st_uid);
  return info;
}

// Copies every byte of `src` into `dst` (both from offset 0), `size` being what a look at `src`
// found. The buffer holds the whole file and a byte more, up to a chunk, and is left as the
// allocator gives it: filled by the reads only, never cleared first (clearing a chunk for every
// file, an empty one too, was most of what a copy of a database's few small files cost). A read
// that comes back short has met the end of the file, so a file that did not grow is read once,
// and one that grew since the look is read on to its end, chunk by chunk.
Status copy_bytes(int src, int dst, uint64_t size) {
  constexpr uint64_t kChunk = uint64_t{1} << 20;
  const size_t room = static_cast<size_t>(std::min(size + 1, kChunk));
  std::unique_ptr<uint8_t[]> buf(new uint8_t[room]);
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    TOVIK_TRY(pread_full(src, buf.get(), room, offset, &got));
    if (got == 0) return {};
    TOVIK_TRY(pwrite_full(dst, buf.get(), got, offset));
    offset += got;
    if (got < room) return {};
  }
}

}  // namespace

DbResult<PathInfo> path_info(const std::string& path, bool follow) {
  // The system would stop at a NUL byte and describe a different, shorter name.
  TOVIK_TRY(check_path_text(path));
  struct stat st;
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathInfo{};
    return db_err(DbError::io_errno(errno));
  }
  return info_from_stat(st);
}

DbResult<PathInfo> descriptor_info(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return db_err(DbError::io_errno(errno));
  return info_from_stat(st);
}

Status set_modification_time(int fd, uint64_t mtime_ns) {
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(mtime_ns / 1'000'000'000), static_cast<long>(mtime_ns % 1'000'000'000)},
  };
  if (::futimens(fd, times) != 0) return db_err(DbError::io_errno(errno));
  return {};
}

const char* describe_kind(const PathInfo& info) {
  switch (info.special) {
    case PathInfo::Special::Fifo: return "a FIFO";
    case PathInfo::Special::CharDevice: return "a character device";
    case PathInfo::Special::BlockDevice: return "a block device";
    case PathInfo::Special::Socket: return "a socket";
    case PathInfo::Special::None: break;
  }
  switch (info.kind) {
    case PathInfo::Kind::Missing: return "nothing";
    case PathInfo::Kind::File: return "a regular file";
    case PathInfo::Kind::Directory: return "a directory";
    case PathInfo::Kind::Symlink: return "a symbolic link";
    case PathInfo::Kind::Other: break;
  }
  return "something other than a regular file";
}

namespace {

// "<path> is a FIFO, not a regular file", and the like.
DbError not_regular_error(const std::string& path, const PathInfo& info) {
  return DbError::io_text(path + " is " + describe_kind(info) + ", not a regular file");
}

// What an open of `path` with `flags` and O_NONBLOCK gave, refused unless it is a regular file,
// and made blocking again: reads and writes of a regular file never block, the flag only kept
// open() from waiting on a FIFO. The status flags are set outright, without reading them first (a
// system call fewer in every open of a database's files): F_SETFL changes only O_APPEND,
// O_NONBLOCK, O_DIRECT, O_NOATIME and O_ASYNC, and of those the open set what `flags` asked for.
DbResult<UniqueFd> regular_only(UniqueFd fd, const std::string& path, int flags, PathInfo* described) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, descriptor_info(fd.get()));
  if (info.kind != PathInfo::Kind::File) return db_err(not_regular_error(path, info));
  if (described) *described = info;
  if (::fcntl(fd.get(), F_SETFL, flags & (O_APPEND | O_DIRECT | O_NOATIME)) != 0) {
    return db_err(DbError::io_errno(errno));
  }
  return fd;
}

}  // namespace

DbResult<UniqueFd> open_regular(const std::string& path, int flags, unsigned mode, PathInfo* info) {
  auto opened = open_file(path, flags | O_NONBLOCK, mode);
  if (!opened.ok()) {
    // A FIFO opened for writing alone has no reader to wait for, which a non-blocking open
    // reports as ENXIO: say what the entry is instead.
    if (opened.error().os_error() == ENXIO) {
      auto info = path_info(path, (flags & O_NOFOLLOW) == 0);
      if (info.ok() && info->kind != PathInfo::Kind::File && info->kind != PathInfo::Kind::Missing) {
        return db_err(not_regular_error(path, *info));
      }
    }
    return opened;
  }
  return regular_only(std::move(opened).value(), path, flags, info);
}

DbResult<UniqueFd> open_regular_for_read(const std::string& path, bool follow) {
  return open_regular(path, O_RDONLY | (follow ? 0 : O_NOFOLLOW));
}

namespace {

// openat(2) with O_CLOEXEC added, EINTR retried; `mode` for an entry that O_CREAT makes.
DbResult<UniqueFd> open_at(int dir_fd, const std::string& name, int flags, unsigned mode = 0) {
  TOVIK_TRY(check_path_text(name));
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return db_err(DbError::io_errno(errno));
  return UniqueFd(fd);
}

constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK;

}  // namespace

DbResult<UniqueFd> open_regular_for_read_at(int dir_fd, const std::string& name, bool follow,
                                            const std::string& path, PathInfo* info) {
  const int flags = O_RDONLY | (follow ? 0 : O_NOFOLLOW);
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_at(dir_fd, name, flags | O_NONBLOCK));
  return regular_only(std::move(fd), path, flags, info);
}

DbResult<UniqueFd> open_for_lock_at(int dir_fd, const std::string& name, int create, unsigned mode,
                                    const std::string& path, PathInfo* info) {
  // Never read or written, so O_NONBLOCK, which kept the open from waiting on a FIFO, may stay.
  const int access = (create & O_RDWR) ? O_RDWR : O_RDONLY;
  const int flags = access | O_NOFOLLOW | O_NONBLOCK | (create & (O_CREAT | O_EXCL));
  DbResult<UniqueFd> tried = open_at(dir_fd, name, flags, mode);
  if (!tried.ok()) {
    if (tried.error().os_error() == ELOOP) {
      auto there = entry_info_at(dir_fd, name, false);
      if (there.ok() && there->kind != PathInfo::Kind::File && there->kind != PathInfo::Kind::Missing) {
        return db_err(not_regular_error(path, *there));
      }
    }
    return tried;
  }
  UniqueFd opened = std::move(tried).value();
  TOVIK_ASSIGN_OR_RETURN(PathInfo found, descriptor_info(opened.get()));
  if (found.kind != PathInfo::Kind::File) return db_err(not_regular_error(path, found));
  if (info) *info = found;
  return opened;
}

DbResult<UniqueFd> open_regular_at(int dir_fd, const std::string& name, int flags, const std::string& path,
                                   unsigned mode, PathInfo* info) {
  DbResult<UniqueFd> opened = open_at(dir_fd, name, flags | O_NONBLOCK, mode);
  if (!opened.ok()) {
    const int e = opened.error().os_error();
    // A link opened without following (ELOOP), or a FIFO without a reader (ENXIO): say what the
    // entry is.
    if (e == ELOOP || e == ENXIO) {
      auto info = entry_info_at(dir_fd, name, (flags & O_NOFOLLOW) == 0);
      if (info.ok() && info->kind != PathInfo::Kind::File && info->kind != PathInfo::Kind::Missing) {
        return db_err(not_regular_error(path, *info));
      }
    }
    return opened;
  }
  return regular_only(std::move(opened).value(), path, flags, info);
}

DbResult<UniqueFd> open_directory(const std::string& path, bool follow) {
  TOVIK_TRY(check_path_text(path));
  return open_file(path, kDirectoryOpenFlags | (follow ? 0 : O_NOFOLLOW));
}

DbResult<UniqueFd> open_directory_at(int dir_fd, const std::string& name, bool follow) {
  return open_at(dir_fd, name, kDirectoryOpenFlags | (follow ? 0 : O_NOFOLLOW));
}

DbResult<UniqueFd> ensure_directory_at(int dir_fd, const std::string& name, bool* created) {
  TOVIK_TRY(check_path_text(name));
  if (created) *created = false;
  if (::mkdirat(dir_fd, name.c_str(), 0777) == 0) {
    if (created) *created = true;
  } else if (errno != EEXIST) {
    return db_err(DbError::io_errno(errno));
  }
  return open_directory_at(dir_fd, name, false);
}

DbResult<std::vector<std::string>> list_directory_fd(int dir_fd) {
  // A listing reads from its descriptor's position and moves it: a descriptor of its own, from the
  // start.
  int own;
  do {
    own = ::openat(dir_fd, ".", kDirectoryOpenFlags | O_CLOEXEC);
  } while (own < 0 && errno == EINTR);
  if (own < 0) return db_err(DbError::io_errno(errno));
  return read_all(DirectoryListing(UniqueFd(own)));
}

DbResult<PathInfo> entry_info_at(int dir_fd, const std::string& name, bool follow) {
  TOVIK_TRY(check_path_text(name));
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathInfo{};
    return db_err(DbError::io_errno(errno));
  }
  return info_from_stat(st);
}

bool is_regular_file_at(int dir_fd, const std::string& name) {
  auto info = entry_info_at(dir_fd, name, false);
  return info.ok() && info->kind == PathInfo::Kind::File;
}

DbResult<bool> regular_file_exists(const std::string& path) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(path, true));
  if (info.kind == PathInfo::Kind::Missing) return false;
  if (info.kind != PathInfo::Kind::File) return db_err(not_regular_error(path, info));
  return true;
}

namespace {

// Fails unless the open directory `fd` holds nothing.
Status check_empty(int fd) {
  TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory_fd(fd));
  if (!names.empty()) return db_err(DbError::io_errno(ENOTEMPTY));
  return {};
}

// The mode of a copy of a source with the permission bits `permissions`: it grants others no more
// than its source does, so a private database stays private in its backups; its owner can always
// read and write it (a backup kept read-only restores writable).
mode_t copy_mode(uint32_t permissions) { return static_cast<mode_t>(0666 & (permissions | 0600)); }

// All of `src_fd` (`size` bytes when looked at) into the new, empty file `dst`, synced; its size as
// read back.
DbResult<uint64_t> fill_new_file(int src_fd, uint64_t size, int dst) {
  TOVIK_TRY(copy_bytes(src_fd, dst, size));
  TOVIK_TRY(full_sync(dst));
  return file_length(dst);
}

}  // namespace

DbResult<uint64_t> copy_into_new_file(int src_fd, const std::string& to) {
  return copy_into_new_file_at(src_fd, AT_FDCWD, to);
}

DbResult<uint64_t> copy_into_new_file_at(int src_fd, int dir_fd, const std::string& name, HeldEntry* made,
                                         LeftUnheld* left, const PathInfo* src) {
  if (left) *left = LeftUnheld::Nothing;
  TOVIK_TRY(check_path_text(name));
  PathInfo looked;
  if (!src) {
    TOVIK_ASSIGN_OR_RETURN(looked, descriptor_info(src_fd));
    src = &looked;
  }
  const uint64_t size = src->size;
  TOVIK_ASSIGN_OR_RETURN(int raw, create_exclusive_at(dir_fd, name, copy_mode(src->permissions)));
  UniqueFd dst(raw);
  if (made) {
    // Made and not held yet: what `left` tells should anything fail, or throw, before the hold.
    if (left) *left = LeftUnheld::Made;
    // Held by the descriptor it was made with: no further descriptor is needed, so running out
    // of them cannot leave the new file without a hold.
    DbResult<HeldEntry> held = hold_descriptor(std::move(dst));
    if (!held.ok()) return make_err(std::move(held).error());
    *made = std::move(held).value();
    if (left) *left = LeftUnheld::Nothing;
    return fill_new_file(src_fd, size, made->fd.get());
  }
  DbResult<uint64_t> copied = fill_new_file(src_fd, size, dst.get());
  if (!copied.ok()) {
    // Held by the descriptor it was written through: whatever took its name since is left alone.
    if (auto own = hold_descriptor(std::move(dst)); own.ok()) (void)remove_held_entry(dir_fd, name, std::move(own).value());
  }
  return copied;
}

DbResult<UniqueFd> open_empty_directory(const std::string& path) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_directory(path, false));
  TOVIK_TRY(check_empty(fd.get()));
  return fd;
}

namespace {

// The owner that a new entry made in the open directory `dir_fd` by this process gets: the
// effective user, unless the file system gives new entries an owner of its own (root on NFS with
// root_squash, a FAT disk mounted for one user). Asked only when a directory just made shows
// another owner: a file is made beside it under `name` with ".owner" appended (exclusively, so
// the descriptor is that very file), looked at and removed through its hold.
DbResult<uid_t> new_entry_owner(int dir_fd, const std::string& name) {
  const std::string probe = name.substr(0, 240) + ".owner";
  TOVIK_ASSIGN_OR_RETURN(int raw, create_exclusive_at(dir_fd, probe, 0600));
  UniqueFd fd(raw);
  struct stat st;
  const int got = ::fstat(fd.get(), &st);
  const int e = errno;
  TOVIK_ASSIGN_OR_RETURN(HeldEntry held, hold_descriptor(std::move(fd)));
  if (Status removed = remove_held_entry(dir_fd, probe, std::move(held)); !removed.ok()) {
    return db_err(DbError::io_text(probe + " could not be removed: " + removed.error().text()));
  }
  if (got != 0) return db_err(DbError::io_errno(e));
  return st.st_uid;
}

}  // namespace

DbResult<UniqueFd> make_directory_at(int dir_fd, const std::string& name, LeftUnheld* left) {
  LeftUnheld ignored;
  LeftUnheld& what = left ? *left : ignored;
  what = LeftUnheld::Nothing;
  TOVIK_TRY(check_path_text(name));
  if (::mkdirat(dir_fd, name.c_str(), 0777) != 0) return db_err(DbError::io_errno(errno));
  // Made and not proven yet: what `left` tells should anything throw (memory running out) before
  // the directory is returned; each failure below says what it leaves.
  what = LeftUnheld::Made;
  if (IoObserver* o = observer()) o->made_directory(dir_fd, name);
  // What the name holds from here on is proven to be the directory made before anything is
  // written into it: opened without following a link (a link put there since is refused, ELOOP or
  // ENOTDIR), a directory of the owner new entries get and empty. Whatever fails that is someone
  // else's, and is left as it is.
  DbResult<UniqueFd> opened = open_directory_at(dir_fd, name, false);
  if (!opened.ok()) {
    // A folder is there that this process could not open: the one made (the process is out of
    // descriptors, say), unless it is a link or a file, or a folder of another owner that refuses
    // it (which the file system may have given the one made, but then no failure tells it apart).
    const int e = opened.error().os_error();
    struct stat st;
    const bool folder = e != ELOOP && e != ENOTDIR &&
                        ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    const bool own = folder && (st.st_uid == ::geteuid() || (e != EACCES && e != EPERM));
    what = own ? LeftUnheld::Made : LeftUnheld::Foreign;
    return opened;
  }
  UniqueFd fd = std::move(opened).value();
  DbResult<PathInfo> info = descriptor_info(fd.get());
  if (!info.ok()) {
    what = LeftUnheld::Made;
    return make_err(std::move(info).error());
  }
  if (info->uid != ::geteuid()) {
    // Nobody else can make a folder owned by this user: one owned by anyone else was put here by
    // its owner, who could change at will what is written into it, unless every new entry here
    // gets that owner.
    DbResult<uid_t> owner = new_entry_owner(dir_fd, name);
    if (!owner.ok()) {
      what = LeftUnheld::Made;
      return make_err(std::move(owner).error());
    }
    if (info->uid != *owner) {
      what = LeftUnheld::Foreign;
      return db_err(DbError::io_errno(EPERM));
    }
  }
  DbResult<std::vector<std::string>> names = list_directory_fd(fd.get());
  if (!names.ok()) {
    what = LeftUnheld::Made;
    return make_err(std::move(names).error());
  }
  if (!names->empty()) {
    what = LeftUnheld::Foreign;
    return db_err(DbError::io_errno(ENOTEMPTY));
  }
  what = LeftUnheld::Nothing;
  return fd;
}

Status narrow_permissions_of(int dir_fd, uint32_t like) {
  struct stat made;
  if (::fstat(dir_fd, &made) != 0) return db_err(DbError::io_errno(errno));
  const mode_t mode = made.st_mode & (static_cast<mode_t>(like) | 0700) & 0777;
  if (mode == (made.st_mode & 0777)) return {};
  return set_permissions(dir_fd, mode);
}

DbResult<uint64_t> copy_file_durable(int src_fd, const std::string& to) {
  TOVIK_ASSIGN_OR_RETURN(std::string temp, sibling_temp_name(to, "tmp"));
  TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_into_new_file(src_fd, temp));
  if (Status s = rename_path(temp, to); !s.ok()) {
    ::unlink(temp.c_str());
    return make_err(s.error());
  }
  TOVIK_TRY(sync_dir(parent_directory(to)));
  return size;
}

uint32_t effective_user() { return static_cast<uint32_t>(::geteuid()); }

std::string name_with_suffix(const std::string& name, const std::string& suffix) {
  // The longest name one directory entry may have on the file systems this runs on.
  constexpr size_t kMaxNameBytes = 255;
  // A name near the limit is a valid name: what is made beside it keeps as much of it as leaves
  // room for the suffix, cut where a character begins.
  size_t end = name.size();
  if (end + suffix.size() > kMaxNameBytes) {
    end = kMaxNameBytes > suffix.size() ? kMaxNameBytes - suffix.size() : 0;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  }
  return name.substr(0, end) + suffix;
}

DbResult<std::string> sibling_temp_name(const std::string& path, const char* tag) {
  static std::atomic<uint64_t> counter{0};
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const size_t slash = base.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string suffix = std::string(".") + tag + "." + std::to_string(::getpid()) + "." +
                               std::to_string(counter.fetch_add(1));
    std::string name = base.substr(0, start) + name_with_suffix(base.substr(start), suffix);
    TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(name, false));
    if (info.kind == PathInfo::Kind::Missing) return name;
  }
  return db_err(DbError::io_errno(EEXIST));
}

Status create_dirs_durable(const std::string& path) {
  // The missing ancestors, innermost first.
  std::vector<std::string> missing;
  std::string p = path;
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(p, true));
    if (info.kind != PathInfo::Kind::Missing) break;
    missing.push_back(p);
    const std::string parent = parent_directory(p);
    if (parent == p) break;
    p = parent;
  }
  TOVIK_TRY(create_dirs(path));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) TOVIK_TRY(sync_dir(parent_directory(*it)));
  return {};
}

// A directory of the walk: its descriptor and listing. One that left the held levels is closed
// (its listing not valid then) with what was left of its listing in `ahead` (`read_ahead`), which
// is all its listing gives until it is listed again from the start.
struct OpenDirectories::Level {
  DirectoryListing listing;
  bool read_ahead = false;
  std::vector<ListedEntry> ahead;
  size_t ahead_next = 0;
  Status ahead_error;  // what ended the read ahead, given once `ahead` is used up
  std::pair<uint64_t, uint64_t> identity{};

  explicit Level(UniqueFd dir) : listing(std::move(dir)) {}
  bool open() const { return listing.valid(); }
  int descriptor() const { return listing.fd(); }
};

OpenDirectories::OpenDirectories(UniqueFd top) { levels_.emplace_back(std::move(top)); }
OpenDirectories::~OpenDirectories() = default;

size_t OpenDirectories::depth() const { return levels_.size(); }
int OpenDirectories::fd() const { return levels_.back().descriptor(); }

DbResult<bool> OpenDirectories::next(ListedEntry& entry) {
  Level& at = levels_.back();
  if (at.read_ahead) {
    if (at.ahead_next < at.ahead.size()) {
      entry = std::move(at.ahead[at.ahead_next++]);
      return true;
    }
    if (!at.ahead_error.ok()) return make_err(at.ahead_error.error());
    return false;
  }
  return at.listing.next(entry);
}

void OpenDirectories::rewind() {
  Level& at = levels_.back();
  at.read_ahead = false;
  at.ahead.clear();
  at.ahead_next = 0;
  at.ahead_error = {};
  at.listing.rewind();
}

Status OpenDirectories::close_level(Level& level) {
  if (!level.open()) return {};
  TOVIK_ASSIGN_OR_RETURN(level.identity, file_identity(level.descriptor()));
  if (!level.read_ahead) {
    // What the listing has still to give is read now: a directory opened again later is listed
    // from its start, and what was given already must not come twice.
    level.read_ahead = true;
    ListedEntry entry;
    for (;;) {
      DbResult<bool> more = level.listing.next(entry);
      if (!more.ok()) {
        level.ahead_error = make_err(std::move(more).error());
        break;
      }
      if (!*more) break;
      level.ahead.push_back(std::move(entry));
    }
  }
  level.listing.close();
  return {};
}

Status OpenDirectories::push(UniqueFd dir) {
  // The directory that leaves the deepest kHeldLevels is closed, the top never.
  const size_t n = levels_.size();
  if (n > kHeldLevels) TOVIK_TRY(close_level(levels_[n - kHeldLevels]));
  levels_.emplace_back(std::move(dir));
  return {};
}

DbResult<int> OpenDirectories::parent_fd() {
  Level& parent = levels_[levels_.size() - 2];
  if (!parent.open()) {
    TOVIK_ASSIGN_OR_RETURN(UniqueFd up, open_at(fd(), "..", kDirectoryOpenFlags | O_NOFOLLOW));
    TOVIK_ASSIGN_OR_RETURN(auto identity, file_identity(up.get()));
    if (identity != parent.identity) {
      return db_err(DbError::io_text("a directory was moved out of the tree while the tree was walked"));
    }
    parent.listing = DirectoryListing(std::move(up));
  }
  return parent.descriptor();
}

Status OpenDirectories::pop() {
  if (levels_.size() >= 2) TOVIK_TRY(parent_fd());
  levels_.pop_back();
  return {};
}

namespace {

// How often a directory still holding entries after it was emptied is emptied again before its
// removal is given up: a listing need not show what was added meanwhile, and something may keep
// adding.
constexpr int kEmptyingPasses = 8;
// How often an entry that changes kind between the look and the act (a directory swapped for a
// link and back) is taken up again before its removal is given up.
constexpr int kKindChanges = 16;

// A directory of the tree being emptied: the entry `name` of the one above, taken up for the
// `attempt`-th time (its kind changed before), in its `pass`-th emptying, with the first failure
// below it. The directory holding the tree's top is one as well, never listed nor removed.
struct Emptying {
  std::string name;
  int attempt = 1;
  int pass = 1;
  Status first;
  // For a held tree's top (remove_held_entry): the identity its name must still show when the
  // directory is removed by it.
  std::optional<std::pair<uint64_t, uint64_t>> held;
};

// Whether the entry `name` of `dir_fd` itself is the directory or file (`directory`) of identity
// `id`.
bool entry_is(int dir_fd, const char* name, std::pair<uint64_t, uint64_t> id, bool directory) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return static_cast<uint64_t>(st.st_dev) == id.first && static_cast<uint64_t>(st.st_ino) == id.second;
}

void note_failure(Status& first, Status s) {
  if (!s.ok() && first.ok()) first = std::move(s);
}

// Takes up the entry `name` of the deepest directory of `walk`, whatever it is; `type` is what
// the listing said it is. Every step acts on the entry itself: a link is unlinked, never followed,
// and a directory is opened without following and entered, to be emptied and removed when the
// walk comes back up (finish_directory), so what is removed below lies in that very directory.
// The look and the act may disagree, as someone may swap the entry meanwhile: a non-directory
// that unlink finds to be a directory is entered, and whatever took the place of a directory when
// it is opened is taken up again as what it is now. A failure is noted in the deepest directory's
// state.
void take_up(TreeWalk<Emptying>& walk, const std::string& name, unsigned char type, int attempt) {
  const int dir_fd = walk.fd();
  for (;; ++attempt) {
    if (type != DT_DIR) {
      if (unlink_entry(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return;
      const int e = errno;
      // Linux says EISDIR for a directory, others EPERM, which may also be a refusal.
      bool directory = e == EISDIR;
      if (e == EPERM) {
        struct stat st;
        directory = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!directory) return note_failure(walk.level().first, db_err(DbError::io_errno(e)));
    }
    int fd;
    do {
      fd = ::openat(dir_fd, name.c_str(), kDirectoryOpenFlags | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return note_failure(walk.level().first, walk.enter(UniqueFd(fd), Emptying{name, attempt, 1, {}, std::nullopt}));
    const int e = errno;
    if (e == ENOENT) return;
    // No directory there (any more): a link (ELOOP, or ENOTDIR with O_DIRECTORY) or a file.
    if ((e != ENOTDIR && e != ELOOP) || attempt == kKindChanges) {
      return note_failure(walk.level().first, db_err(DbError::io_errno(e)));
    }
    type = DT_UNKNOWN;
  }
}

// The deepest directory of `walk` has been emptied as far as its listing went: removes it from
// the one above and goes up. One that still holds entries (added meanwhile) is emptied again, and
// one whose name no longer holds a directory (someone put something else there: what was emptied
// now lies elsewhere) is taken up again as what is there now. Returns false when the walk cannot
// go on (the way up is lost), with the failure in `lost`.
bool finish_directory(TreeWalk<Emptying>& walk, Status& lost) {
  Emptying& done = walk.level();
  DbResult<int> parent = walk.parent_fd();
  if (!parent.ok()) {
    note_failure(done.first, make_err(std::move(parent).error()));
    lost = std::move(done.first);
    return false;
  }
  Status s;
  bool replaced = false;
  if (done.held && !entry_is(*parent, done.name.c_str(), *done.held, true)) {
    // Someone put something else under the name: that is left alone, and what was emptied stays
    // wherever it was moved.
    s = db_err(DbError::io_text(kEntryMovedWhileRemovedText));
  } else if (unlink_entry(*parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    const int e = errno;
    replaced = e == ENOTDIR;
    if (!done.first.ok()) {
      s = std::move(done.first);
    } else if ((e == ENOTEMPTY || e == EEXIST) && done.pass < kEmptyingPasses) {
      ++done.pass;
      walk.rewind();
      return true;
    } else {
      s = db_err(DbError::io_errno(e));
    }
  }
  const std::string name = std::move(done.name);
  const int attempt = done.attempt;
  if (Status up = walk.leave(); !up.ok()) {
    lost = std::move(up);
    return false;
  }
  if (replaced && attempt < kKindChanges) {
    take_up(walk, name, DT_UNKNOWN, attempt + 1);
  } else {
    note_failure(walk.level().first, std::move(s));
  }
  return true;
}

// Empties and removes every directory `walk` holds below its top, as far as it can; the first
// failure.
Status empty_all(TreeWalk<Emptying>& walk) {
  ListedEntry listed;
  while (walk.depth() > 1) {
    DbResult<bool> more = walk.next(listed);
    if (more.ok() && *more) {
      take_up(walk, listed.name, listed.type, 1);
      continue;
    }
    if (!more.ok()) note_failure(walk.level().first, make_err(std::move(more).error()));
    if (Status lost; !finish_directory(walk, lost)) return lost;
  }
  return std::move(walk.level().first);
}

}  // namespace

Status remove_tree(const std::string& path) {
  TOVIK_TRY(check_path_text(path));
  std::string entry = path;
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  const size_t slash = entry.find_last_of('/');
  const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return db_err(DbError::io_errno(EINVAL));
  // The directory holding the entry is the caller's, reached as its path says; everything below
  // it is reached through descriptors only.
  auto parent = open_file(parent_directory(entry), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!parent.ok()) {
    const int e = parent.error().os_error();
    if (e == ENOENT || e == ENOTDIR) return {};
    return make_err(std::move(parent).error());
  }
  // Depth first, one entry at a time: each directory is entered as it is met and removed once
  // emptied, its place in the walk held on the heap.
  TreeWalk<Emptying> walk(std::move(parent).value(), Emptying{});
  take_up(walk, name, DT_UNKNOWN, 1);
  return empty_all(walk);
}

bool name_holds(int dir_fd, const std::string& name, const HeldEntry& held) {
  return held.held() && entry_is(dir_fd, name.c_str(), {held.dev, held.ino}, held.directory);
}

DbResult<HeldEntry> hold_descriptor(UniqueFd fd) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, descriptor_info(fd.get()));
  if (info.kind != PathInfo::Kind::Directory && info.kind != PathInfo::Kind::File) {
    return db_err(DbError::io_errno(EINVAL));
  }
  HeldEntry held;
  held.fd = std::move(fd);
  held.dev = info.dev;
  held.ino = info.ino;
  held.directory = info.kind == PathInfo::Kind::Directory;
  return held;
}

DbResult<HeldEntry> hold_entry_at(int dir_fd, const std::string& name) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_at(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  return hold_descriptor(std::move(fd));
}

Status remove_held_entry(int dir_fd, const std::string& name, HeldEntry held) {
  TOVIK_TRY(check_path_text(name));
  if (!name_holds(dir_fd, name, held)) return db_err(DbError::io_text(kEntryMovedText));
  if (!held.directory) {
    if (unlink_entry(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return db_err(DbError::io_errno(errno));
    return {};
  }
  TOVIK_ASSIGN_OR_RETURN(UniqueFd top, duplicate_fd(dir_fd));
  TreeWalk<Emptying> walk{std::move(top), Emptying{}};
  // Entered as held, never taken up again by its name: what the name holds otherwise is not ours.
  const std::pair<uint64_t, uint64_t> id{held.dev, held.ino};
  TOVIK_TRY(walk.enter(std::move(held.fd), Emptying{name, kKindChanges, 1, {}, id}));
  return empty_all(walk);
}

DbResult<bool> remove_file_if_at(int dir_fd, const std::string& name, const FileIdentity& id) {
  TOVIK_TRY(check_path_text(name));
  if (!entry_is(dir_fd, name.c_str(), id, false)) return false;
  maybe_crash();
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return db_err(DbError::io_errno(errno));
}

DbResult<bool> remove_empty_directory_if_at(int dir_fd, const std::string& name, const FileIdentity& id) {
  TOVIK_TRY(check_path_text(name));
  if (!entry_is(dir_fd, name.c_str(), id, true)) return false;
  if (unlink_entry(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) return true;
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return false;
  return db_err(DbError::io_errno(errno));
}

Status remove_entry_at(int dir_fd, const std::string& name) {
  TOVIK_TRY(check_path_text(name));
  if (unlink_entry(dir_fd, name.c_str(), 0) != 0) return db_err(DbError::io_errno(errno));
  return {};
}

Status rename_entry_at(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to) {
  TOVIK_TRY(check_path_text(from));
  TOVIK_TRY(check_path_text(to));
  maybe_crash();
  if (IoObserver* o = observer()) o->renaming(from_dir_fd, from, to_dir_fd, to);
  if (::renameat(from_dir_fd, from.c_str(), to_dir_fd, to.c_str()) != 0) return db_err(DbError::io_errno(errno));
  return {};
}

DbResult<bool> rename_new_entry_at(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to) {
  TOVIK_TRY(check_path_text(from));
  TOVIK_TRY(check_path_text(to));
  if (FaultInjection::refuse_exchange.load(std::memory_order_relaxed)) return false;
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  maybe_crash();
  if (IoObserver* o = observer()) o->renaming(from_dir_fd, from, to_dir_fd, to);
  if (::renameat2(from_dir_fd, from.c_str(), to_dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Kernels and file systems without it say so with these; nothing was changed.
  if (errno == ENOSYS || errno == EINVAL || errno == ENOTSUP) return false;
  return db_err(DbError::io_errno(errno));
#else
  (void)from_dir_fd;
  (void)to_dir_fd;
  return false;
#endif
}

DbResult<std::string> read_link(const std::string& path) {
  TOVIK_TRY(check_path_text(path));
  std::string out(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
    if (n < 0) return db_err(DbError::io_errno(errno));
    // A result that fills the buffer may have been cut short: try again with more room.
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

DbResult<bool> exchange_paths(const std::string& a, const std::string& b) {
  return exchange_entries_at(AT_FDCWD, a, AT_FDCWD, b);
}

DbResult<bool> exchange_entries_at(int dir_a, const std::string& a, int dir_b, const std::string& b) {
  TOVIK_TRY(check_path_text(a));
  TOVIK_TRY(check_path_text(b));
  if (FaultInjection::refuse_exchange.load(std::memory_order_relaxed)) return false;
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  maybe_crash();
  if (IoObserver* o = observer()) o->renaming(dir_a, a, dir_b, b);
  if (::renameat2(dir_a, a.c_str(), dir_b, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  // Kernels and file systems without the swap say so with these; nothing was changed.
  if (errno == ENOSYS || errno == EINVAL || errno == ENOTSUP) return false;
  return db_err(DbError::io_errno(errno));
#else
  (void)dir_a;
  (void)dir_b;
  return false;
#endif
}

DbResult<std::string> resolve_path(const std::string& path) {
  if (path.empty()) return db_err(DbError::io_errno(ENOENT));
  // As many links as the system itself follows in one lookup before giving up with ELOOP.
  constexpr int kMaxLinkHops = 40;
  int hops = 0;
  std::string head = path;
  std::vector<std::string> tail;  // missing components, innermost first
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) {
      std::string out = buf;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
        if (*it == "..") {
          const size_t slash = out.find_last_of('/');
          out = slash == 0 ? "/" : out.substr(0, slash);
        } else if (!it->empty() && *it != ".") {
          if (out.back() != '/') out += '/';
          out += *it;
        }
      }
      return out;
    }
    if (errno != ENOENT) return db_err(DbError::io_errno(errno));
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    // A dangling link is not a missing name: whatever is made under it lands where it points.
    struct stat st;
    if (::lstat(head.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return db_err(DbError::io_errno(ELOOP));
      DbResult<std::string> link = read_link(head);
      if (!link) return db_err(link.error());
      if (link->empty()) return db_err(DbError::io_errno(ENOENT));
      // A relative link text names a path from the directory that holds the link.
      const size_t slash = head.find_last_of('/');
      const bool relative = link->front() != '/';
      head = relative && slash != std::string::npos ? head.substr(0, slash + 1) + *link : *link;
      continue;
    }
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) {
      // "." itself missing: the working directory was removed, and nothing is left to climb to.
      if (head == ".") return db_err(DbError::io_errno(ENOENT));
      tail.push_back(head);
      head = ".";
    } else {
      tail.push_back(head.substr(slash + 1));
      head = slash == 0 ? "/" : head.substr(0, slash);
    }
  }
}

bool path_within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  if (outer == "/") return true;
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

DbResult<bool> within_directories(const std::string& path, const std::vector<FileIdentity>& dirs) {
  // The resolved path holds no link, so its ancestors are the directories an entry made under it
  // would land in.
  TOVIK_ASSIGN_OR_RETURN(std::string resolved, resolve_path(path));
  for (std::string p = resolved;;) {
    TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(p, true));
    if (info.kind != PathInfo::Kind::Missing &&
        std::find(dirs.begin(), dirs.end(), FileIdentity{info.dev, info.ino}) != dirs.end()) {
      return true;
    }
    std::string parent = parent_directory(p);
    if (parent == p) return false;
    p = std::move(parent);
  }
}

DbResult<bool> directory_below(int dir_fd, FileIdentity outer) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd at, duplicate_fd(dir_fd));
  TOVIK_ASSIGN_OR_RETURN(FileIdentity id, file_identity(at.get()));
  for (;;) {
    if (id == outer) return true;
    TOVIK_ASSIGN_OR_RETURN(UniqueFd up, open_directory_at(at.get(), "..", false));
    TOVIK_ASSIGN_OR_RETURN(FileIdentity up_id, file_identity(up.get()));
    // The root is its own parent.
    if (up_id == id) return false;
    at = std::move(up);
    id = up_id;
  }
}

std::shared_ptr<const MappedFile> MappedFile::from_bytes(std::vector<uint8_t> bytes) {
  std::shared_ptr<MappedFile> m(new MappedFile());
  m->owned_ = std::move(bytes);
  m->data_ = m->owned_.data();
  m->size_ = m->owned_.size();
  return m;
}

MappedFile::~MappedFile() {
  if (base_ && map_len_) ::munmap(base_, map_len_);
}

AnonymousMemory::AnonymousMemory(size_t length) {
  if (length == 0) return;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  size_ = length;
}

AnonymousMemory::~AnonymousMemory() {
  if (data_) ::munmap(data_, size_);
}

AnonymousMemory& AnonymousMemory::operator=(AnonymousMemory&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MemoryRoom::MemoryRoom(size_t bytes) {
  if (bytes == 0) return;
  if (bytes < kMapped) {
    // A small room comes from the heap, where the allocations it is held for come from too: a
    // block freed there serves them. At least kHeapMin, so that the freed block is one the
    // allocator splits for any smaller request (it keeps freed small blocks for their own size).
    size_ = std::max(bytes, kHeapMin);
    data_ = std::malloc(size_);
    if (!data_) throw std::bad_alloc();
    heap_ = true;
    return;
  }
  // MAP_NORESERVE: where the system overcommits, the room (never touched) is not weighed as if it
  // were to be filled; where it accounts memory strictly the flag is ignored and the room holds
  // its commit charge, which is what it is for. Its address space counts either way.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = p;
  size_ = bytes;
}

MemoryRoom& MemoryRoom::operator=(MemoryRoom&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    heap_ = std::exchange(other.heap_, false);
  }
  return *this;
}

void MemoryRoom::release() noexcept {
  if (heap_) {
    std::free(data_);
  } else if (data_) {
    ::munmap(data_, size_);
  }
  data_ = nullptr;
  size_ = 0;
  heap_ = false;
}

void AnonymousMemory::advise_huge_pages() const {
#ifdef MADV_HUGEPAGE
  if (data_) (void)::madvise(data_, size_, MADV_HUGEPAGE);
#endif
}

void release_free_heap() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void release_free_heap_after(uint64_t entries) {
  if (entries >= kHeapTrimEntries) release_free_heap();
}

DbResult<std::shared_ptr<const MappedFile>> MappedFile::map_range(int fd, uint64_t offset, size_t length) {
  std::shared_ptr<MappedFile> m(new MappedFile());
  if (length == 0) return std::shared_ptr<const MappedFile>(std::move(m));
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t aligned = offset - offset % page;
  const size_t lead = static_cast<size_t>(offset - aligned);
  if (inject(FaultInjection::fail_map_countdown)) return db_err(DbError::io_errno(EIO));
  void* p = ::mmap(nullptr, length + lead, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(aligned));
  if (p == MAP_FAILED) return db_err(DbError::io_errno(errno));
  m->base_ = p;
  m->map_len_ = length + lead;
  m->data_ = static_cast<const uint8_t*>(p) + lead;
  m->size_ = length;
  return std::shared_ptr<const MappedFile>(std::move(m));
}

Status MappedFile::release_pages(size_t offset, size_t length) const {
  if (!base_ || offset >= size_ || length == 0) return {};
  length = std::min(length, size_ - offset);
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t map_begin = reinterpret_cast<uintptr_t>(base_);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data_ + offset) / page * page;
  const uintptr_t end = std::min(map_begin + map_len_, (reinterpret_cast<uintptr_t>(data_ + offset) + length + page - 1) / page * page);
  if (inject(FaultInjection::fail_release_countdown)) return db_err(DbError::io_errno(EIO));
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return db_err(DbError::io_errno(errno));
  return {};
}

DbResult<std::shared_ptr<const MappedFile>> MappedFile::map_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return db_err(DbError::io_errno(errno));
  return map_range(fd, 0, static_cast<size_t>(st.st_size));
}

DbResult<std::shared_ptr<const MappedFile>> MappedFile::map_path(const std::string& path) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_regular(path, O_RDONLY));
  return map_fd(fd.get());
}

}  // namespace tovik
