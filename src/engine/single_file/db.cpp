// Opening, creating and closing a single-file database, and the state every other operation shares.
#include "engine/single_file/db.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "engine/common/apply.h"
#include "engine/common/reopen.h"
#include "engine/common/vectors.h"
#include "engine/single_file/recovery.h"
#include "storage/wal/damage.h"
#include "util/warn.h"

namespace tovik {
namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

// The WAL area of a new file runs from page 1 and may not reach the page that holds the lock-byte
// range at 1 GiB (the page file never writes it), and it needs at least one page.
Status check_new_wal_size(uint64_t page_size, uint64_t wal_size) {
  if (wal_size < page_size) {
    return db_err(DbError::internal("WAL size " + dec(wal_size) + " is smaller than one page (" + dec(page_size) +
                                    " bytes)"));
  }
  const uint64_t pages = wal_size / page_size + (wal_size % page_size != 0);
  const uint64_t limit_pages = LOCK_BYTE_RANGE.begin / page_size - 1;  // pages 1 .. before the lock page
  if (pages > limit_pages) {
    return db_err(DbError::internal("WAL size " + dec(wal_size) + " would reach the reserved page at 1 GiB; at most " +
                                    dec(limit_pages * page_size) + " bytes fit with " + dec(page_size) +
                                    "-byte pages"));
  }
  return {};
}

// Unlinks `path` when it still names the file whose (device, inode) is `id`: the new file an open
// created and is giving up. Someone else's file put in its place meanwhile is left alone.
void remove_created_file(const DbResult<std::pair<uint64_t, uint64_t>>& id, const std::string& path) {
  if (!id.ok()) return;
  auto info = path_info(path, false);
  if (info.ok() && info->kind == PathInfo::Kind::File && info->dev == id->first && info->ino == id->second) {
    (void)remove_file(path);
  }
}

// Whether the try `attempt` of an open may create the database in place of a missing file: not
// when the first try found a database there, renamed away or removed while the open ran.
Status may_create(const std::string& path, const SingleFileOpenOptions& options, const OpenTry& attempt) {
  if (!options.create_if_missing || !attempt.may_make_database()) return db_err(missing_database(path));
  if (options.read_only) return db_err(DbError::read_only());
  return {};
}

// Page 0 of an existing file, parsed. It is read in the smallest page size: every field lies in
// its first 180 bytes, and the header's own page size then governs every later page. A file
// shorter than that reads as zeros after its end.
DbResult<DbHeader> read_header_page(int fd) {
  std::vector<uint8_t> first(kMinHeaderSize, 0);
  size_t got = 0;
  TOVIK_TRY(pread_full(fd, first.data(), first.size(), 0, &got));
  return DbHeader::parse(Bytes(first));
}

// Whether the file holds nothing but zero bytes, an empty file included: what a creation cut
// before its header reached the disk leaves (the file made, perhaps lengthened, never written).
// Only a file whose header was refused is read through, and any other byte ends the reading.
DbResult<bool> holds_only_zero_bytes(int fd) {
  TOVIK_ASSIGN_OR_RETURN(const uint64_t len, file_length(fd));
  constexpr size_t kChunk = size_t{1} << 16;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(len, kChunk)));
  for (uint64_t at = 0; at < len;) {
    size_t got = 0;
    TOVIK_TRY(pread_full(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(len - at, kChunk)), at, &got));
    if (got == 0) break;  // cut shorter meanwhile: what is left was read
    if (std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got), [](uint8_t b) { return b != 0; })) {
      return false;
    }
    at += got;
  }
  return true;
}

DbError lock_error(const std::string& path) {
  return DbError::lock_failed("the database is already open (" + path +
                              " is locked by another handle in this or another process)");
}

}  // namespace

SingleFileDb::~SingleFileDb() {
  // The owner lets the lock go explicitly: a forked child's copy of the descriptor would otherwise
  // keep the file locked after this handle is gone. A child's copy never unlocks, since the lock
  // is its parent's.
  if (holds_file_lock_ && pager_ && opened_by_this_process()) unlock_file(pager_->fd());
}

DbResult<std::unique_ptr<SingleFileDb>> SingleFileDb::open(const std::string& path, const SingleFileOpenOptions& options) {
  return open_where_named("the file at " + path,
                          [&](OpenTry& attempt) { return open_once(path, options, attempt); });
}

DbResult<std::unique_ptr<SingleFileDb>> SingleFileDb::open_once(const std::string& path,
                                                                const SingleFileOpenOptions& options, OpenTry& attempt) {
  TOVIK_TRY(check_page_size(options.page_size));
  // Opened as an existing file first (no look at the name before: a system call fewer); only a
  // file the open finds missing is made. Only a missing entry counts as missing (as in
  // path_exists): a transient failure is an error, never a reason to create anything.
  const int access = options.read_only ? O_RDONLY : O_RDWR;
  PathInfo opened;  // what an open of an existing file found it to be
  DbResult<UniqueFd> first = open_regular(path, access, 0666, &opened);
  const int open_error = first.ok() ? 0 : first.error().os_error();
  const bool exists = open_error != ENOENT && open_error != ENOTDIR;
  if (!exists) TOVIK_TRY(may_create(path, options, attempt));
  if (exists && !first.ok()) return make_err(std::move(first).error());

  std::unique_ptr<SingleFileDb> db(new SingleFileDb());
  db->path_ = path;
  db->owner_pid_ = current_process_id();
  db->checkpoint_threshold_ = options.checkpoint_threshold;
  db->read_only_ = options.read_only;
  db->auto_checkpoint_ = options.auto_checkpoint;
  db->background_checkpoint_ = options.background_checkpoint;
  db->sync_mode_ = options.sync_mode;

  bool made_here = false;  // the file did not exist: this open made it
  UniqueFd fd;
  if (exists) {
    fd = std::move(first).value();
  } else {
    TOVIK_TRY(check_new_wal_size(options.page_size, options.wal_size));
    auto made = open_file(path, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (made.ok()) {
      fd = std::move(made).value();
      made_here = true;
    } else if (made.error().os_error() != EEXIST) {
      return db_err(std::move(made).error());
    }
    // EEXIST: the file appeared since the first open; open it as an existing file.
    if (!made_here) {
      TOVIK_ASSIGN_OR_RETURN(fd, open_regular(path, access, 0666, &opened));
    }
  }
  if (options.lock_file) {
    // A file this open made and cannot lock stays: another open is making the database in it, or
    // it is still empty, which a later open takes for a missing file.
    TOVIK_ASSIGN_OR_RETURN(bool locked, try_lock_file(fd.get(), !options.read_only));
    if (!locked) return db_err(lock_error(path));
    db->holds_file_lock_ = true;
    // What the name held when it was opened may have been replaced before the lock was taken (a
    // restore holds the old file's lock until its copy has the name): a handle on that file would
    // commit into a file no open reads again.
    FileIdentity locked_id{opened.dev, opened.ino};
    if (made_here) {
      TOVIK_ASSIGN_OR_RETURN(locked_id, file_identity(fd.get()));
    }
    TOVIK_ASSIGN_OR_RETURN(const PathInfo named, path_info(path, true));
    if (!named.is(PathInfo::Kind::File, locked_id)) {
      unlock_file(fd.get());
      db->holds_file_lock_ = false;
      attempt.replaced = true;
      // What the open found, for the try that begins again: a file it did not make, holding more
      // than the zero bytes of a creation cut short, was a database (read where the file went:
      // its content stays with it). Should the look fail, it counts as one, and nothing is made.
      attempt.found.entry = !made_here;
      if (!made_here) {
        auto blank = holds_only_zero_bytes(fd.get());
        attempt.found.database = !blank.ok() || !*blank;
      }
      return db_err(DbError::lock_failed("the file at " + path + " was replaced while it was being opened"));
    }
  }

  bool create = made_here;
  DbResult<DbHeader> existing = DbHeader{};
  if (!made_here) {
    existing = read_header_page(fd.get());
    if (!existing.ok() && existing.error().is(DbError::Kind::InvalidMagic)) {
      // A file of nothing but zero bytes never held a commit: its creation was cut before the
      // header reached the disk. It is treated as the missing file it stands for.
      TOVIK_ASSIGN_OR_RETURN(const bool blank, holds_only_zero_bytes(fd.get()));
      if (blank) {
        TOVIK_TRY(may_create(path, options, attempt));
        TOVIK_TRY(check_new_wal_size(options.page_size, options.wal_size));
        create = true;
      }
    }
  }
  // The creation runs under the exclusive lock, also for an open that keeps no lock: two opens
  // that both found the file empty never both write a header, and neither overwrites a database
  // the other made meanwhile, which the look again under the lock finds.
  bool lock_for_creation = false;
  if (create) {
    if (!db->holds_file_lock_) {
      TOVIK_ASSIGN_OR_RETURN(bool locked, try_lock_file(fd.get(), true));
      if (!locked) return db_err(lock_error(path));
      lock_for_creation = true;
    }
    TOVIK_ASSIGN_OR_RETURN(const bool still_blank, holds_only_zero_bytes(fd.get()));
    if (!still_blank) {
      create = false;
      existing = read_header_page(fd.get());
      if (lock_for_creation) unlock_file(fd.get());
      lock_for_creation = false;
    }
  }

  if (create) {
    TOVIK_TRY(db->create_file(std::move(fd), options, made_here));
    if (lock_for_creation) unlock_file(db->pager_->fd());
  } else {
    TOVIK_ASSIGN_OR_RETURN(db->header_, std::move(existing));
    TOVIK_ASSIGN_OR_RETURN(uint64_t len, file_length(fd.get()));
    db->stop_if_cut_short(len);
    TOVIK_ASSIGN_OR_RETURN(Pager pager, Pager::create(std::move(fd), db->header_.page_size, len, path));
    db->pager_.emplace(std::move(pager));
  }
  const bool created = create;
  TOVIK_ASSIGN_OR_RETURN(WalBuffer wal, WalBuffer::create(db->header_));
  db->header_page_.reserve(db->header_.page_size);
  // A new file's WAL area was just allocated: nothing but zeros, and nothing to read.
  if (created) wal.assume_zeroed_area();
  db->wal_.emplace(std::move(wal));

  // A handle that will never write (read-only, or a file cut short) repairs nothing in the file.
  const bool repairs = !db->read_only_ && !db->write_blocker();
  const bool interrupted = db->header_.checkpoint_in_progress != 0;
  if (interrupted && repairs) TOVIK_TRY(db->repair_interrupted_checkpoint());
  if (!created && repairs) {
    TOVIK_TRY(db->finish_interrupted_creation());
    TOVIK_TRY(db->finish_ring_retirement());
  }

  // Node ids are never handed out twice: the header's counter covers nodes created and deleted
  // since the last checkpoint, the snapshot's covers everything folded into it.
  db->next_node_id_ = db->header_.max_node_id + 1;
  db->next_tx_id_ = db->header_.next_tx_id;
  TOVIK_TRY(db->load_snapshot_at_open());
  // The stores come before the replay, whose vector sets look at the vectors they replace.
  if (auto snap = db->snapshot_) db->vector_stores_ = load_vector_stores(*snap, &db->snapshot_values_);
  if (!created) TOVIK_TRY(db->recover_at_open(interrupted && !repairs));
  db->note_vectors_locked();
  db->apply_pending(db->take_pending_vectors());
  if (options.cache) {
    std::string error;
    auto cache = CacheManager::create(*options.cache, &error);
    if (!cache) return db_err(DbError::internal(error));
    db->cache_.emplace(std::move(*cache));
  }
  return db;
}

Status SingleFileDb::create_file(UniqueFd fd, const SingleFileOpenOptions& options, bool made_here) {
  const auto identity = file_identity(fd.get());
  auto make = [&]() -> Status {
    TOVIK_ASSIGN_OR_RETURN(DbHeader header, DbHeader::create(options.page_size, options.wal_size));
    // From length 0: the header's write sets the length to one page, which also drops the zero
    // pages of a longer empty file.
    TOVIK_ASSIGN_OR_RETURN(Pager pager, Pager::create(std::move(fd), options.page_size, 0, path_));
    pager_.emplace(std::move(pager));
    const std::vector<uint8_t> page0 = header.serialize();
    // Every field and the header's checksum lie in the page's first 512 bytes, the page's own
    // checksum in its last four. A cut write may keep any of its sectors: were the last one to
    // reach the disk alone, the file would be neither empty nor a database, and every later open
    // would refuse it. So the page goes first without that checksum, and gets it once the rest
    // is durable.
    std::vector<uint8_t> first = page0;
    std::fill(first.end() - 4, first.end(), uint8_t{0});
    TOVIK_TRY(pager_->write_page(0, Bytes(first)));
    TOVIK_TRY(pager_->allocate_pages(static_cast<uint32_t>(header.wal_page_count)));
    TOVIK_TRY(pager_->sync());
    TOVIK_TRY(pager_->write_page(0, Bytes(page0)));
    TOVIK_TRY(pager_->sync());
    header_ = header;
    return {};
  };
  Status s = make();
  if (!s.ok()) {
    // The file this open made goes again; an empty file it found becomes empty again. Either way
    // the next open creates the database afresh.
    if (made_here) {
      remove_created_file(identity, path_);
    } else if (pager_) {
      (void)pager_->set_file_len(0);
    }
    pager_.reset();
    return s;
  }
  // The new directory entry must survive a power loss as well as the file's bytes.
  return sync_dir(parent_directory(path_));
}

Status SingleFileDb::finish_interrupted_creation() {
  const uint64_t area_end = (header_.wal_start_page + header_.wal_page_count) * header_.page_size;
  if (pager_->file_len() >= area_end) return {};
  // Past the file's end the area reads as zeros, so lengthening the file changes nothing it reads.
  TOVIK_TRY(pager_->set_file_len(area_end));
  return pager_->sync();
}

Status SingleFileDb::repair_interrupted_checkpoint() {
  // A background checkpoint stopped half way: both regions hold live records. They are merged
  // into the primary region, the header is made to say so, and only then are the bytes the old
  // geometry used past the merged records zeroed, so no later ring generation can read them back.
  Pager& pager = *pager_;
  WalBuffer& wal = *wal_;
  const uint64_t old_primary_head = wal.primary_head();
  const uint64_t old_secondary_head = wal.secondary_head();
  // The merge keeps only what decodes: commits stranded behind damage in either region are saved
  // before it writes over them.
  TOVIK_TRY(keep_stranded_commits_of_regions());
  TOVIK_TRY(wal.scan_all(pager));
  TOVIK_TRY(wal.flush(pager));
  // The moved records are durable only where the old header names them. Were the new header to
  // reach the disk ahead of their new place, recovery would find zeros there and lose committed
  // transactions: they are synced first.
  TOVIK_TRY(pager.sync());
  header_.active_wal_region = 0;
  header_.checkpoint_in_progress = 0;
  wal.store_positions(header_);
  header_.change_counter += 1;
  const std::vector<uint8_t> page0 = header_.serialize();
  TOVIK_TRY(pager.write_page(0, Bytes(page0)));
  TOVIK_TRY(pager.sync());
  return clear_stale_wal_locked(old_primary_head, old_secondary_head);
}

Status SingleFileDb::keep_stranded_commits(uint64_t from, uint64_t to) {
  if (to <= from) return {};
  WalBuffer& wal = *wal_;
  const uint64_t file_offset = wal.wal_offset() + from;
  TOVIK_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, wal.read_bytes(file_offset, to - from, *pager_));
  TOVIK_ASSIGN_OR_RETURN(const uint64_t kept, preserve_damaged_wal(Bytes(bytes), file_offset,
                                                                   damaged_wal_path(path_, file_offset), read_only_));
  (void)kept;
  return {};
}

Status SingleFileDb::keep_stranded_commits_of_regions() {
  for (const uint8_t region : {WalBuffer::kPrimary, WalBuffer::kSecondary}) {
    const uint64_t end = region == WalBuffer::kPrimary ? wal_->primary_head() : wal_->secondary_head();
    TOVIK_ASSIGN_OR_RETURN(const RingScan scan, wal_->scan(region, *pager_));
    TOVIK_TRY(keep_stranded_commits(scan.stop, end));
  }
  return {};
}

Status SingleFileDb::end_ring_at(uint64_t stop) {
  WalBuffer& wal = *wal_;
  const uint64_t head = wal.head();
  TOVIK_TRY(keep_stranded_commits(stop, head));
  // A read-only handle writes nothing, and neither does one that refuses writes (its snapshot
  // could not be read): neither ever appends, and the next read-write open repairs the ring.
  if (read_only_ || write_blocker()) return {};
  // A ring this system wrote has its live records in the primary region from the tail on; any
  // other shape is left alone rather than guessed at.
  if (wal.active_region() != WalBuffer::kPrimary || stop < wal.tail() || stop > head) return {};
  // Appends after a recovery that stopped short of the head would land behind bytes every later
  // open stops at, and be lost. The head moves back to the stop: the bytes up to the old head are
  // zeroed and synced first, so a header still naming the old head finds the same stop, and then
  // the header that names the new one is written and synced.
  TOVIK_TRY(zero_wal_locked(stop, head));
  TOVIK_TRY(wal.flush(*pager_));
  TOVIK_TRY(pager_->sync());
  wal.rewind_to(stop);
  wal.store_positions(header_);
  header_.change_counter += 1;
  const std::vector<uint8_t> page0 = header_.serialize();
  TOVIK_TRY(pager_->write_page(0, Bytes(page0)));
  return pager_->sync();
}

Status SingleFileDb::clear_stale_wal_locked(uint64_t old_primary_end, uint64_t old_secondary_end) {
  WalBuffer& wal = *wal_;
  TOVIK_TRY(zero_wal_locked(wal.primary_head(), old_primary_end));
  TOVIK_TRY(zero_wal_locked(wal.secondary_head(), old_secondary_end));
  TOVIK_TRY(wal.flush(*pager_));
  return pager_->sync();
}

Status SingleFileDb::zero_wal_locked(uint64_t from, uint64_t to) {
  if (to <= from) return {};
  return wal_->zero_bytes(wal_->wal_offset() + from, to - from, *pager_);
}

void SingleFileDb::stop_if_cut_short(uint64_t file_len) {
  const uint64_t needed = header_.required_file_length();
  if (needed <= file_len) return;
  // The end of the log or of the snapshot is gone (a copy or a transfer cut short, a truncation):
  // the open reads what is left, and the handle never writes, so the file stays as it was found
  // until it is replaced. A checkpoint from here would fold the part that was read into a snapshot
  // and make the loss permanent.
  const uint64_t short_by = needed - file_len;
  const std::string missing = dec(short_by) + (short_by == 1 ? " byte missing" : " bytes missing");
  warn_line("Database file cut short: " + path_ + " holds " + dec(file_len) + " bytes, its header names " +
            dec(needed) + " (" + missing + ")");
  gate_.stop_for_snapshot(DbError::invalid_snapshot(
      "the database file is cut short, so writes and checkpoints are refused (" + path_ + ": " + missing + ")"));
}

Status SingleFileDb::load_snapshot_at_open() {
  if (header_.snapshot_page_count == 0) return {};
  // A failure to map the file is an I/O error of the open; a snapshot that does not parse is not.
  TOVIK_ASSIGN_OR_RETURN(std::shared_ptr<const MappedFile> mapping, MappedFile::map_fd(pager_->fd()));
  uint64_t offset = 0;
  DbResult<SnapshotData::Ptr> parsed = db_err(DbError::invalid_snapshot("snapshot start page lies beyond the file"));
  if (checked_mul(header_.snapshot_start_page, header_.page_size, offset)) {
    parsed = SnapshotData::parse_at(mapping, offset);
  }
  if (!parsed.ok()) {
    const std::string msg = parsed.error().message();
    warn_line("Failed to parse snapshot: " + msg);
    // The data the header names cannot be read, so nothing may be written: a checkpoint from this
    // handle would replace the unread snapshot with an empty one.
    gate_.stop_for_snapshot(DbError::invalid_snapshot(
        "the database snapshot could not be read, so writes and checkpoints are refused (" + msg + ")"));
    return {};
  }
  SnapshotData::Ptr snap = std::move(parsed).value();
  load_names(*snap, dicts_);
  const uint64_t seed = std::max(header_.max_node_id, snap->max_node_id()) + 1;
  next_node_id_ = seed;
  snapshot_ = std::move(snap);
  return {};
}

Status SingleFileDb::recover_at_open(bool merge_regions_in_memory) {
  std::vector<WalRecord> records;
  uint64_t stop = header_.wal_head;
  if (merge_regions_in_memory) {
    // A read-only handle writes nothing: an interrupted background checkpoint's two regions are
    // read in log order and replayed as they stand; the next read-write open repairs the file.
    TOVIK_TRY(keep_stranded_commits_of_regions());
    TOVIK_ASSIGN_OR_RETURN(records, wal_->scan_region(WalBuffer::kPrimary, *pager_));
    TOVIK_ASSIGN_OR_RETURN(std::vector<WalRecord> secondary, wal_->scan_region(WalBuffer::kSecondary, *pager_));
    for (WalRecord& r : secondary) records.push_back(std::move(r));
    // Region scans take every record that decodes; a transaction holding one the formats rule out
    // must not apply in part here either (the read-write open that repairs the file saves it).
    (void)cut_at_payload_damage(records);
  } else {
    if (header_.wal_head == 0) return {};
    TOVIK_ASSIGN_OR_RETURN(RingScan scan, scan_wal_area(*pager_, header_));
    records = std::move(scan.records);
    stop = scan.stop;
  }
  uint64_t next_node = next_node_id_.load();
  const ApplyTarget target{.delta = delta_,
                           .snapshot = snapshot_.get(),
                           .labels = &dicts_.labels,
                           .etypes = &dicts_.etypes,
                           .propkeys = &dicts_.propkeys,
                           .next_node_id = &next_node,
                           .stores = &vector_stores_,
                           .snapshot_values = &snapshot_values_};
  replay_transactions(committed_transactions(std::move(records)), target);
  next_node_id_ = next_node;
  if (stop < header_.wal_head) TOVIK_TRY(end_ring_at(stop));
  return {};
}

Status SingleFileDb::close() {
  if (read_only_) return {};
  // A name made by get-or-create is logged by the next read-write commit. Those made since the
  // last one would leave with the handle: the reopened database would not know them and would hand
  // their ids to other names. An empty commit logs them, as a best effort: beside an open
  // transaction (whose writes close drops), on a stopped handle or in a full ring the names stay
  // unlogged, as before, and the close goes on; a failed write shows in the write-back below.
  if (unlogged_name_count() > 0 && !has_transaction() && !write_blocker()) {
    if (begin_slot(false).ok()) (void)commit_slot();
  }
  std::lock_guard pager_lock(pager_mu_);
  std::lock_guard wal_lock(wal_mu_);
  return write_back_locked(true);
}

Status SingleFileDb::with_settled_file(const std::function<Status(int fd)>& copy) {
  // Every page write of the engine (WAL appends and flushes, snapshot pages, header pages, the
  // zeroing of a retired ring, vacuum's moves and truncation) holds the pager lock, and those that
  // touch the ring or the header hold the WAL lock after it: holding both, in that order, settles
  // the file. `copy` takes no engine lock, so nothing waiting on these two can hold up the copy.
  std::lock_guard pager_lock(pager_mu_);
  std::lock_guard wal_lock(wal_mu_);
  if (!read_only_) TOVIK_TRY(write_back_locked(false));
  if (!pager_) return db_err(DbError::closed());
  return copy(pager_->fd());
}

Status SingleFileDb::write_back_locked(bool sync) {
  if (read_only_) return {};
  if (auto failed = gate_.failed_write()) return db_err(std::move(*failed));
  if (gate_.snapshot_failure()) return {};  // no write was ever accepted
  Status s = wal_->flush(*pager_);
  if (s.ok()) {
    std::unique_lock header_lock(header_mu_);
    wal_->store_positions(header_);
    const uint64_t next = next_node_id_.load();
    header_.max_node_id = next == 0 ? 0 : next - 1;
    header_.next_tx_id = next_tx_id_.load();
    const std::vector<uint8_t> page0 = header_.serialize();
    s = pager_->write_page(0, Bytes(page0));
    if (s.ok() && sync) s = pager_->sync();
  }
  if (!s.ok()) {
    stop_writes(s.error());
    return s;
  }
  return {};
}

// ---- Status of the handle ----

bool SingleFileDb::opened_by_this_process() const { return current_process_id() == owner_pid_; }

DbResult<std::pair<uint64_t, uint64_t>> SingleFileDb::open_file_identity() const {
  std::lock_guard pager_lock(pager_mu_);
  if (!pager_) return db_err(DbError::closed());
  return tovik::file_identity(pager_->fd());
}

Status SingleFileDb::check_writable() const {
  if (read_only_) return db_err(DbError::read_only());
  if (auto e = write_blocker()) return db_err(std::move(*e));
  return {};
}

DbHeader SingleFileDb::header() const {
  std::shared_lock lock(header_mu_);
  return header_;
}

std::shared_ptr<const SnapshotData> SingleFileDb::current_snapshot() const {
  std::shared_lock lock(snapshot_mu_);
  return snapshot_;
}

uint64_t SingleFileDb::wal_used_bytes() const {
  std::lock_guard lock(wal_mu_);
  return wal_->used_bytes();
}

uint64_t SingleFileDb::wal_capacity() const {
  std::lock_guard lock(wal_mu_);
  return wal_->wal_size();
}

// ---- Name dictionaries ----

DbResult<uint32_t> SingleFileDb::get_or_create_name(NameKind kind, std::string_view name) {
  // Nothing logs the name now (that would need a transaction of its own and consume a transaction
  // id); the next read-write commit logs it ahead of its COMMIT record. A read-only handle never
  // writes, so there the name lives in memory only. A handle that refuses writes makes no such
  // commit: a new name is refused with its error. The name enters the dictionary with its place
  // among the names to log, or not at all.
  NameDictionary& dict = dictionary(kind);
  if (!read_only_) {
    if (auto known = dict.id_of(name)) return *known;
    if (auto blocker = write_blocker()) return db_err(std::move(*blocker));
  }
  return dict.get_or_create(name, [&](uint32_t id) {
    if (read_only_) return;
    std::lock_guard lock(names_mu_);
    unlogged_names_.insert({kind, id});
  });
}

DbResult<LabelId> SingleFileDb::get_or_create_label(std::string_view name) {
  return get_or_create_name(NameKind::Label, name);
}
DbResult<ETypeId> SingleFileDb::get_or_create_etype(std::string_view name) {
  return get_or_create_name(NameKind::EdgeType, name);
}
DbResult<PropKeyId> SingleFileDb::get_or_create_propkey(std::string_view name) {
  return get_or_create_name(NameKind::PropKey, name);
}

size_t SingleFileDb::unlogged_name_count() const {
  std::lock_guard lock(names_mu_);
  return unlogged_names_.size();
}

std::vector<std::pair<NameKind, uint32_t>> SingleFileDb::unlogged_names() const {
  std::lock_guard lock(names_mu_);
  return {unlogged_names_.begin(), unlogged_names_.end()};
}

void SingleFileDb::names_checkpointed(const std::vector<std::pair<NameKind, uint32_t>>& names) {
  std::lock_guard lock(names_mu_);
  for (const auto& name : names) unlogged_names_.erase(name);
}

// A single-file database drifting from the shape every engine shares stops compiling here.
static_assert(Engine<SingleFileDb>);

}  // namespace tovik
