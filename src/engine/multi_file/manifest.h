// The database directory of a multi-file database: its lock file and its manifest.
//
// Directory layout:
//   lock.gdl       empty; exists only to carry the advisory lock
//   manifest.gdm   the manifest below: which snapshot file and which WAL segment are current
//   manifest.tmp   the next manifest while it is written; renamed over manifest.gdm
//   snapshots/     snap_<generation, 16 digits>.gds (GDS1 snapshots)
//   wal/           wal_<segment id, 16 digits>.gdw (WAL segments, engine/multi_file/wal_segment.h)
//   trash/         snapshot files and WAL segments no longer needed that could not be deleted
//
// Manifest file (84 bytes, little-endian; bytes past 84 are ignored):
//   offset  width  field
//   0       4      magic "GDBM" (u32 0x4D424447)
//   4       4      version, written as 1; not checked
//   8       4      min_reader_version, written as 1; a value above 1 is refused
//   12      4      reserved, written as 0
//   16      8      active_snapshot_gen (0 = no snapshot)
//   24      8      prev_snapshot_gen (in use before the last optimisation; 0 until the first)
//   32      8      active_wal_seg (1 in a new database)
//   40      40     five reserved u64, 0 in a new database
//   80      4      CRC-32 of bytes [0, 80)
//
// The manifest is replaced as a whole: written under manifest.tmp, synced, renamed over
// manifest.gdm and the directory synced, so after a crash the directory holds the old or the new
// manifest, never a mixture.
#pragma once

#include <array>
#include <string_view>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/multi_file/file_names.h"
#include "util/binary.h"
#include "util/error.h"
#include "util/platform.h"

namespace tovik {

inline constexpr uint32_t kManifestMagic = 0x4D424447;  // "GDBM"
inline constexpr uint32_t kManifestVersion = 1;
inline constexpr uint32_t kManifestReaderVersion = 1;
inline constexpr size_t kManifestSize = 84;
inline constexpr size_t kManifestCrcOffset = 80;

struct Manifest {
  uint64_t active_snapshot_gen = 0;
  uint64_t prev_snapshot_gen = 0;
  uint64_t active_wal_seg = 1;
  std::array<uint64_t, 5> reserved_u64{};
  uint32_t magic = kManifestMagic;
  uint32_t version = kManifestVersion;
  uint32_t min_reader_version = kManifestReaderVersion;
  uint32_t reserved = 0;
  uint32_t crc = 0;  // as read; the encoder computes the stored CRC afresh

  // The manifest of a new database: no snapshot, segment 1.
  static Manifest fresh() { return Manifest{}; }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The 84 bytes of the manifest, CRC included.
std::array<uint8_t, kManifestSize> encode_manifest(const Manifest& m);
// Checks in order: size ("Manifest too small: N < 84", InvalidSnapshot), magic, reader version,
// CRC. Bytes past 84 are ignored.
DbResult<Manifest> decode_manifest(Bytes bytes);

// manifest.gdm of the directory open as `dir_fd` (at `dir`), read whole and checked. A link in
// its place is read through, as the layout allows.
DbResult<Manifest> read_manifest(int dir_fd, const std::string& dir);
DbResult<Manifest> read_manifest(const std::string& dir);
// Durably replaces manifest.gdm of the directory open as `dir_fd`: a stale manifest.tmp is
// removed, the new one created exclusively (never through a link), written, synced, renamed into
// place (the entry itself, a link there included) and the directory synced, all in that
// directory, whatever its path leads to meanwhile. A failure before the rename leaves the old
// manifest in force; `renamed` (when given) tells the caller whether the new manifest may already
// be the one the directory names.
Status write_manifest(int dir_fd, const Manifest& m, bool* renamed = nullptr);
Status write_manifest(const std::string& dir, const Manifest& m, bool* renamed = nullptr);

// The held advisory lock on dir/lock.gdl: exclusive for a read-write opener, shared for readers.
class LockFile {
 public:
  enum class Mode : uint8_t { Shared = 0, Exclusive = 1 };

  // Opens (creating, never truncating) lock.gdl in the directory open as `dir_fd` (at `dir`) and
  // locks it, waiting while another process holds a conflicting lock. The name is never followed:
  // a symbolic link there (to a file that would be created wherever it leads) is refused with
  // "Failed to open lock file: <dir>/lock.gdl is a symbolic link, not a regular file", as is
  // anything else that is not a regular file. Within this process any number of read-only holders
  // share the directory; a writer beside any other holder of this process would wait for a lock
  // that is never released while it waits, so that case fails at once instead. With `pacing`
  // the wait is paced (lock_file_wait): a failed check ends it, the lock not taken.
  static DbResult<LockFile> acquire(int dir_fd, const std::string& dir, bool read_only,
                                    WaitPacing* pacing = nullptr);
  static DbResult<LockFile> acquire(const std::string& dir, bool read_only);

  LockFile(LockFile&& o) noexcept;
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  // Unlocks and closes; never fails. A second call does nothing.
  void release();
  Mode mode() const { return mode_; }
  // The locked file, by device and inode.
  FileIdentity identity() const { return {dev_, ino_}; }

 private:
  LockFile() = default;
  int fd_ = -1;
  Mode mode_ = Mode::Shared;
  uint64_t dev_ = 0, ino_ = 0;
};

}  // namespace tovik
