// The manifest's encoding and durable replacement, and the directory's lock file.
#include "engine/multi_file/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <map>
#include <utility>

#include "util/platform.h"

namespace tovik {
namespace {

// The lock files this process holds, by (device, inode), with the number of shared holders (0
// for the one exclusive holder): flock locks belong to open file descriptions, so a second open of
// the same directory in this process that conflicts with a lock held here would wait forever for
// a lock that only this process can release.
std::mutex g_held_mu;
std::map<std::pair<uint64_t, uint64_t>, uint32_t> g_held;
pid_t g_held_pid = 0;

// g_held under g_held_mu. A forked child inherits the map but none of the locks it counts: its
// copies of the parent's handles never take or release them, so the child starts with none held
// and its own opens wait for the parent like any other process's.
std::map<std::pair<uint64_t, uint64_t>, uint32_t>& held_here() {
  if (g_held_pid != current_process_id()) {
    g_held.clear();
    g_held_pid = current_process_id();
  }
  return g_held;
}

std::string os_text(const DbError& e) { return e.text(); }

void forget_holder(const std::pair<uint64_t, uint64_t>& id) {
  std::lock_guard g(g_held_mu);
  auto& held = held_here();
  auto it = held.find(id);
  if (it == held.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    held.erase(it);
  }
}

}  // namespace

std::array<uint8_t, kManifestSize> encode_manifest(const Manifest& m) {
  std::array<uint8_t, kManifestSize> b{};
  store_u32_le(&b[0], m.magic);
  store_u32_le(&b[4], m.version);
  store_u32_le(&b[8], m.min_reader_version);
  store_u32_le(&b[12], m.reserved);
  store_u64_le(&b[16], m.active_snapshot_gen);
  store_u64_le(&b[24], m.prev_snapshot_gen);
  store_u64_le(&b[32], m.active_wal_seg);
  for (size_t i = 0; i < m.reserved_u64.size(); ++i) store_u64_le(&b[40 + 8 * i], m.reserved_u64[i]);
  store_u32_le(&b[kManifestCrcOffset], crc32(Bytes(b.data(), kManifestCrcOffset)));
  return b;
}

DbResult<Manifest> decode_manifest(Bytes bytes) {
  if (bytes.size() < kManifestSize) {
    return db_err(DbError::invalid_snapshot("Manifest too small: " + std::to_string(bytes.size()) + " < " +
                                            std::to_string(kManifestSize)));
  }
  Manifest m;
  m.magic = load_u32_le(bytes.data());
  if (m.magic != kManifestMagic) return db_err(DbError::invalid_magic(kManifestMagic, m.magic));
  m.version = load_u32_le(bytes.data() + 4);
  m.min_reader_version = load_u32_le(bytes.data() + 8);
  if (m.min_reader_version > kManifestReaderVersion) {
    return db_err(DbError::version_mismatch(m.min_reader_version, kManifestReaderVersion));
  }
  m.reserved = load_u32_le(bytes.data() + 12);
  m.active_snapshot_gen = load_u64_le(bytes.data() + 16);
  m.prev_snapshot_gen = load_u64_le(bytes.data() + 24);
  m.active_wal_seg = load_u64_le(bytes.data() + 32);
  for (size_t i = 0; i < m.reserved_u64.size(); ++i) m.reserved_u64[i] = load_u64_le(bytes.data() + 40 + 8 * i);
  m.crc = load_u32_le(bytes.data() + kManifestCrcOffset);
  const uint32_t computed = crc32(Bytes(bytes.data(), kManifestCrcOffset));
  if (m.crc != computed) return db_err(DbError::crc_mismatch(m.crc, computed));
  return m;
}

DbResult<Manifest> read_manifest(int dir_fd, const std::string& dir) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd,
                         open_regular_at(dir_fd, kManifestFileName, O_RDONLY, join_path(dir, kManifestFileName)));
  // Only the first 84 bytes matter; a huge file is never read whole.
  uint8_t buf[kManifestSize];
  size_t got = 0;
  TOVIK_TRY(pread_full(fd.get(), buf, sizeof buf, 0, &got));
  return decode_manifest(Bytes(buf, got));
}

DbResult<Manifest> read_manifest(const std::string& dir) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd dir_fd, open_directory(dir, true));
  return read_manifest(dir_fd.get(), dir);
}

Status write_manifest(int dir_fd, const Manifest& m, bool* renamed) {
  if (renamed) *renamed = false;
  const auto bytes = encode_manifest(m);
  // A manifest.tmp left by an interrupted write is garbage: the live manifest is manifest.gdm.
  if (auto r = remove_entry_at(dir_fd, kManifestTempName); !r.ok() && r.error().os_error() != ENOENT) return r;
  TOVIK_ASSIGN_OR_RETURN(int raw, create_exclusive_at(dir_fd, kManifestTempName));
  UniqueFd fd(raw);
  Status s = pwrite_full(fd.get(), bytes.data(), bytes.size(), 0);
  if (s.ok()) s = full_sync(fd.get());
  fd.reset();
  if (!s.ok()) {
    (void)remove_entry_at(dir_fd, kManifestTempName);
    return s;
  }
  if (Status r = rename_entry_at(dir_fd, kManifestTempName, dir_fd, kManifestFileName); !r.ok()) {
    (void)remove_entry_at(dir_fd, kManifestTempName);
    return r;
  }
  if (renamed) *renamed = true;
  // Until the directory is synced the rename may not survive a power loss; a failure here is
  // reported, since the caller must not believe the switch durable.
  return full_sync(dir_fd);
}

Status write_manifest(const std::string& dir, const Manifest& m, bool* renamed) {
  if (renamed) *renamed = false;
  TOVIK_ASSIGN_OR_RETURN(UniqueFd dir_fd, open_directory(dir, true));
  return write_manifest(dir_fd.get(), m, renamed);
}

DbResult<LockFile> LockFile::acquire(const std::string& dir, bool read_only) {
  auto dir_fd = open_directory(dir, true);
  if (!dir_fd.ok()) return db_err(DbError::lock_failed("Failed to open lock file: " + os_text(dir_fd.error())));
  return acquire(dir_fd->get(), dir, read_only);
}

DbResult<LockFile> LockFile::acquire(int dir_fd, const std::string& dir, bool read_only, WaitPacing* pacing) {
  PathInfo info;
  auto opened =
      open_regular_at(dir_fd, kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW, join_path(dir, kLockFileName), 0666, &info);
  if (!opened.ok()) return db_err(DbError::lock_failed("Failed to open lock file: " + os_text(opened.error())));
  UniqueFd fd = std::move(opened).value();
  const char* what = read_only ? "Failed to acquire shared lock: " : "Failed to acquire exclusive lock: ";
  const FileIdentity id{info.dev, info.ino};
  {
    std::lock_guard g(g_held_mu);
    auto& held = held_here();
    // Read-only handles share the directory, as readers in other processes do. A writer beside
    // any other handle of this process is refused: a read-only handle would not see its commits,
    // and two writers would replay and append to the same segment separately.
    auto it = held.find(id);
    if (it != held.end() && (!read_only || it->second == 0)) {
      return db_err(DbError::lock_failed(std::string(what) + "the database is already open in this process (" +
                                         dir + ")"));
    }
    if (read_only) {
      ++held[id];
    } else {
      held.emplace(id, 0);
    }
  }
  if (auto s = lock_file_wait(fd.get(), !read_only, pacing); !s.ok()) {
    forget_holder(id);
    return db_err(DbError::lock_failed(std::string(what) + os_text(s.error())));
  }
  LockFile lf;
  lf.fd_ = fd.release();
  lf.mode_ = read_only ? Mode::Shared : Mode::Exclusive;
  lf.dev_ = id.first;
  lf.ino_ = id.second;
  return lf;
}

LockFile::LockFile(LockFile&& o) noexcept : fd_(o.fd_), mode_(o.mode_), dev_(o.dev_), ino_(o.ino_) { o.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    mode_ = o.mode_;
    dev_ = o.dev_;
    ino_ = o.ino_;
    o.fd_ = -1;
  }
  return *this;
}

void LockFile::release() {
  if (fd_ < 0) return;
  unlock_file(fd_);
  (void)close_fd(fd_);
  fd_ = -1;
  forget_holder({dev_, ino_});
}

}  // namespace tovik
