#include "util/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <time.h>

#include <cerrno>

namespace tovik {

std::atomic<int64_t> FaultInjection::fail_write_countdown{0};
std::atomic<int64_t> FaultInjection::fail_sync_countdown{0};
std::atomic<int64_t> FaultInjection::fail_truncate_countdown{0};
std::atomic<int64_t> FaultInjection::fail_read_countdown{0};
std::atomic<int64_t> FaultInjection::fail_map_countdown{0};
std::atomic<int64_t> FaultInjection::crash_countdown{0};

namespace {

// True when an injected fault fires for this call.
bool inject(std::atomic<int64_t>& countdown) {
  int64_t v = countdown.load(std::memory_order_relaxed);
  while (v > 0) {
    if (countdown.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return v == 1;
  }
  return false;
}

// Crash tests: the process ends here, before the write, sync or truncate that would come next.
void maybe_crash() {
  if (inject(FaultInjection::crash_countdown)) ::_exit(FaultInjection::kCrashExitCode);
}

Status sync_with(int fd, int (*fn)(int)) {
  maybe_crash();
  if (inject(FaultInjection::fail_sync_countdown)) return db_err(DbError::io_errno(EIO));
  while (fn(fd) != 0) {
    if (errno != EINTR) return db_err(DbError::io_errno(errno));
  }
  return {};
}

}  // namespace

Status full_sync(int fd) { return sync_with(fd, ::fsync); }
Status data_sync(int fd) { return sync_with(fd, ::fdatasync); }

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
  return {};
}

DbResult<bool> path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return db_err(DbError::io_errno(errno));
}

DbResult<bool> try_lock_file(int fd, bool exclusive) {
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

Status lock_file_wait(int fd, bool exclusive) {
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return db_err(DbError::io_errno(errno));
  }
  return {};
}

DbResult<std::pair<uint64_t, uint64_t>> file_identity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return db_err(DbError::io_errno(errno));
  return std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

DbResult<std::vector<std::string>> list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return db_err(DbError::io_errno(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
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
  if (inject(FaultInjection::fail_read_countdown)) return db_err(DbError::io_errno(EIO));
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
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

Status pwrite_full(int fd, const void* buf, size_t len, uint64_t offset) {
  maybe_crash();
  if (inject(FaultInjection::fail_write_countdown)) return db_err(DbError::io_errno(EIO));
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return db_err(DbError::io_errno(errno));
    }
    // A write that makes no progress would otherwise spin forever.
    if (n == 0) return db_err(DbError::io_errno(EIO));
    done += static_cast<size_t>(n);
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

DbResult<int> create_exclusive(const std::string& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return db_err(DbError::io_errno(errno));
  return fd;
}

Status rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return db_err(DbError::io_errno(errno));
  return {};
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return db_err(DbError::io_errno(errno));
  return {};
}

Status close_fd(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return db_err(DbError::io_errno(errno));
  return {};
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

DbResult<std::shared_ptr<const MappedFile>> MappedFile::map_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return db_err(DbError::io_errno(errno));
  return map_range(fd, 0, static_cast<size_t>(st.st_size));
}

DbResult<std::shared_ptr<const MappedFile>> MappedFile::map_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return db_err(DbError::io_errno(errno));
  auto r = map_fd(fd);
  ::close(fd);
  return r;
}

}  // namespace tovik
