// Opening and closing a multi-file database, its name dictionaries, and the state every other
// operation shares. Open replays the active segment; what recovery needs beyond the shared replay
// is in recovery.cpp.
#include "engine/multi_file/db.h"

#include <cerrno>

#include "engine/common/apply.h"
#include "engine/common/reopen.h"
#include "engine/multi_file/file_names.h"
#include "engine/multi_file/recovery.h"
#include "engine/multi_file/wal_segment.h"
#include "storage/wal/damage.h"
#include "util/warn.h"

namespace tovik {
namespace {

// With a manifest that names no snapshot, the one snapshot file that may lie in snapshots/ is what
// a first optimisation left when it stopped before its manifest: generation 1, the log still the
// first segment (which holds everything). Any other is a snapshot the manifest has lost (a damaged
// or hand-made manifest); returns the path of the newest such file.
std::optional<std::string> snapshot_the_manifest_lost(const DatabaseFolders& folders, const Manifest& m) {
  if (m.active_snapshot_gen != 0 || folders.snapshots() < 0) return std::nullopt;
  auto names = list_directory_fd(folders.snapshots());
  if (!names.ok()) return std::nullopt;
  std::optional<uint64_t> newest;
  std::string found;
  for (const std::string& name : *names) {
    const auto gen = parse_snapshot_filename(name);
    if (!gen || (*gen == 1 && m.active_wal_seg == 1) || (newest && *newest >= *gen)) continue;
    if (!is_regular_file_at(folders.snapshots(), name)) continue;
    newest = gen;
    found = folders.snapshots_path(name);
  }
  if (!newest) return std::nullopt;
  return found;
}

// What writes are refused with, and what check() reports, when the open left a snapshot unread;
// it names the file, since the manifest may name none.
DbError unread_snapshot(const std::string& path, const std::string& why) {
  return DbError::invalid_snapshot("the database snapshot could not be read, so writes and checkpoints are refused (" +
                                   path + ": " + why + ")");
}

// A directory without a manifest becomes a database only when it holds nothing but this layout's
// own entries (an empty directory, or what an interrupted creation left) and perhaps the
// lost+found directory of a fresh file system's root: any other directory is someone else's, and
// nothing may be written into it, not even the lock file. Returns whether it holds a manifest.
DbResult<bool> refuse_foreign(int dir, const std::string& path) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo manifest, entry_info_at(dir, kManifestFileName, true));
  if (manifest.kind != PathInfo::Kind::Missing) return true;
  TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory_fd(dir));
  for (const std::string& name : names) {
    if (is_multi_file_entry_name(name)) continue;
    if (name == kLostAndFoundName) {
      TOVIK_ASSIGN_OR_RETURN(PathInfo info, entry_info_at(dir, name, false));
      if (info.kind == PathInfo::Kind::Directory) continue;
    }
    return db_err(DbError::invalid_path("Directory holds no database and is not empty: " + path));
  }
  return false;
}

// The open's pacing, noting whether a check ended the lock's wait: then the open ends there, with
// no look at what the name leads to and no try begun again.
class NotedPacing : public WaitPacing {
 public:
  explicit NotedPacing(WaitPacing& given) : given_(given) {}
  void let_go() override { given_.let_go(); }
  Status check() override {
    Status s = given_.check();
    stopped_ = !s.ok();
    return s;
  }
  void take_back() override { given_.take_back(); }
  bool stopped() const { return stopped_; }

 private:
  WaitPacing& given_;
  bool stopped_ = false;
};

}  // namespace

bool MultiFileDb::opened_by_this_process() const { return current_process_id() == owner_pid_; }

MultiFileDb::~MultiFileDb() {
  if (mvcc_) mvcc_->gc.stop();
}

DbResult<std::unique_ptr<MultiFileDb>> MultiFileDb::open(const std::string& path, const MultiFileOpenOptions& options) {
  return open_where_named("the directory at " + path,
                          [&](OpenTry& attempt) { return open_once(path, options, attempt); });
}

DbResult<std::unique_ptr<MultiFileDb>> MultiFileDb::open_once(const std::string& path,
                                                              const MultiFileOpenOptions& options, OpenTry& attempt) {
  // 1. Directory. Only a missing entry counts as missing: a transient failure of the query is an
  // error, never a reason to create anything. Nor does a try begun again make the directory that
  // the first try found: it was renamed away or removed while the open waited.
  TOVIK_ASSIGN_OR_RETURN(bool exists, path_exists(path));
  attempt.found.entry = exists;
  if (!exists) {
    if (!options.create_if_missing || !attempt.may_make_entry()) return db_err(missing_database(path));
    TOVIK_TRY(create_dirs_durable(path));
    TOVIK_TRY(create_dirs(join_path(path, kSnapshotsDirName)));
    TOVIK_TRY(create_dirs(join_path(path, kWalDirName)));  // made durable by the manifest's directory sync
  }

  // Held from here on: every later step reads and writes in this directory, whatever its name
  // leads to later.
  TOVIK_ASSIGN_OR_RETURN(UniqueFd dir, open_directory(path, true));

  // A directory that is someone else's gets not even the lock file (see refuse_foreign): looked
  // at before the lock is made, and again once it is held. Nor does one without a manifest when
  // the first try found a database: the open is not one that makes a database.
  TOVIK_ASSIGN_OR_RETURN(attempt.found.database, refuse_foreign(dir.get(), path));
  if (!attempt.found.database && !attempt.may_make_database()) return db_err(missing_database(path));
  bool has_manifest = attempt.found.database;

  std::unique_ptr<MultiFileDb> db(new MultiFileDb());
  db->path_ = path;
  db->owner_pid_ = current_process_id();
  db->read_only_ = options.read_only;

  // 2. Lock. The lock file is never followed: a link there is refused. The lock may wait for
  // another process, which meanwhile may create the database, fold it, or replace the directory
  // under its name (a restore, or a copy that overwrites it): nothing looked at before the wait is
  // used after it but the directory itself, and that only while the name still leads to it and to
  // the lock file locked. Otherwise the open begins again, through the name.
  //
  // A wait ended by the open's pacing (Ctrl-C) leaves what it found: whatever this open made before
  // it (the directory and its folders where none was, the lock file where none was) is what the
  // holder it waited for locked and uses by now, so nothing is taken back.
  if (options.lock_file) {
    TOVIK_ASSIGN_OR_RETURN(const FileIdentity held, file_identity(dir.get()));
    // Whether the name leads elsewhere by now (and, with the lock, the lock file's name too).
    auto moved = [&](const LockFile* lock) -> DbResult<bool> {
      TOVIK_ASSIGN_OR_RETURN(const PathInfo named, path_info(path, true));
      if (!named.is(PathInfo::Kind::Directory, held)) return true;
      if (!lock) return false;
      TOVIK_ASSIGN_OR_RETURN(const PathInfo lock_named, entry_info_at(dir.get(), kLockFileName, false));
      return !lock_named.is(PathInfo::Kind::File, lock->identity());
    };
    std::optional<NotedPacing> pacing;
    if (options.pacing) pacing.emplace(*options.pacing);
    DbResult<LockFile> lf = LockFile::acquire(dir.get(), path, options.read_only, pacing ? &*pacing : nullptr);
    if (pacing && pacing->stopped()) return make_err(std::move(lf).error());
    if (lf.ok()) db->lock_.emplace(std::move(lf).value());
    // A directory removed before its lock file could be made in it fails the lock: its name, too,
    // may lead to its replacement by now.
    TOVIK_ASSIGN_OR_RETURN(attempt.replaced, moved(db->lock_ ? &*db->lock_ : nullptr));
    if (attempt.replaced) {
      return db_err(DbError::lock_failed("the directory at " + path + " was replaced while it was being opened"));
    }
    if (!lf.ok()) return make_err(std::move(lf).error());
    TOVIK_ASSIGN_OR_RETURN(has_manifest, refuse_foreign(dir.get(), path));
  }
  TOVIK_ASSIGN_OR_RETURN(DatabaseFolders folders, DatabaseFolders::open(std::move(dir), path));
  const int dir_fd = folders.dir();

  // 3. Manifest, as the last look above found it.
  if (has_manifest) {
    TOVIK_ASSIGN_OR_RETURN(db->manifest_, read_manifest(dir_fd, path));
  } else {
    if (!attempt.may_make_database()) return db_err(missing_database(path));
    if (options.read_only) return db_err(DbError::read_only());
    db->manifest_ = Manifest::fresh();
    TOVIK_TRY(write_manifest(dir_fd, db->manifest_));
  }

  // 4. Snapshot. A snapshot that cannot be loaded leaves the handle readable but refuses every
  // write and optimisation: new ids would collide with the unread ones, and the next optimise
  // would replace the unread snapshot with one built without it.
  uint64_t next_node_id = 1;
  if (db->manifest_.active_snapshot_gen != 0) {
    const std::string snap_name = snapshot_filename(db->manifest_.active_snapshot_gen);
    const std::string snap_path = folders.snapshots_path(snap_name);
    DbResult<SnapshotData::Ptr> parsed = db_err(folders.snapshots_error().value_or(DbError::io_errno(ENOENT)));
    if (folders.snapshots() >= 0) {
      auto mapping = [&]() -> DbResult<std::shared_ptr<const MappedFile>> {
        TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_for_read_at(folders.snapshots(), snap_name, true, snap_path));
        return MappedFile::map_fd(fd.get());
      }();
      if (mapping.ok()) {
        parsed = SnapshotData::parse(std::move(mapping).value());
      } else {
        parsed = db_err(std::move(mapping).error());
      }
    }
    if (parsed.ok()) {
      db->snapshot_ = std::move(parsed).value();
    } else {
      const std::string msg = parsed.error().message();
      warn_line("Failed to load snapshot " + snap_path + ": " + msg);
      db->gate_.stop_for_snapshot(unread_snapshot(snap_path, msg));
    }
  }

  // A manifest that names no snapshot while one lies there would open an empty database, and the
  // next optimise would delete the old snapshot with everything in it: the open goes on as for a
  // snapshot that cannot be loaded, refusing writes and optimisations, and the file stays.
  if (auto lost = snapshot_the_manifest_lost(folders, db->manifest_)) {
    const std::string msg =
        DbError::invalid_snapshot("the manifest names no snapshot (generation 0), yet this one is there").message();
    warn_line("Failed to load snapshot " + *lost + ": " + msg);
    db->gate_.stop_for_snapshot(unread_snapshot(*lost, msg));
  }

  // 5. Counters and names from the snapshot.
  if (const SnapshotData* snap = db->snapshot_.get()) {
    next_node_id = snap->max_node_id() + 1;
    load_names(*snap, db->dicts_);
  }

  // 6-7. The active segment: read and replay it, then (read-write) open it for appending.
  const std::string seg_name = wal_segment_filename(db->manifest_.active_wal_seg);
  const std::string seg_path = folders.wal_path(seg_name);
  // A segment that is not a regular file (a FIFO would block the read) fails the open, read-only
  // too: what it holds cannot be known, so an empty log is not a safe guess.
  UniqueFd seg_fd;
  if (folders.wal() >= 0) {
    auto opened = open_regular_for_read_at(folders.wal(), seg_name, true, seg_path);
    if (opened.ok()) {
      seg_fd = std::move(opened).value();
    } else if (opened.error().os_error() != ENOENT) {
      return make_err(std::move(opened).error());
    }
  }
  const bool seg_exists = seg_fd.valid();
  std::vector<CommittedTransaction> committed;
  TxId max_txid = 0;
  uint64_t valid_end = kWalSegmentHeaderSize;
  bool header_ok = false;
  if (seg_exists) {
    auto scan = read_wal_segment_fd(seg_fd.get());
    if (scan.ok()) {
      // Replay stops at the first record that does not decode. Behind it lies a torn last commit
      // (never acknowledged), or damage with acknowledged commits behind it: those are saved
      // beside the segment and named in a warning before a read-write open cuts the segment
      // there. When they cannot be saved, the open fails and the segment stays as it is.
      if (!scan->tail.empty()) {
        TOVIK_TRY(preserve_damaged_wal_at(Bytes(scan->tail.data(), scan->tail.size()), scan->valid_end,
                                          folders.wal(), damaged_wal_path(seg_name, scan->valid_end),
                                          damaged_wal_path(seg_path, scan->valid_end), options.read_only));
      }
      header_ok = true;
      valid_end = scan->valid_end;
      max_txid = scan->max_txid;
      committed = committed_transactions(std::move(scan->records));
    } else if (!options.read_only && !scan.error().is(DbError::Kind::InvalidWal)) {
      // A wrong magic or a newer format: appending behind it would write commits that no open
      // ever replays, so a read-write open refuses. (A header shorter than 96 bytes holds no
      // records; it is rewritten below.) A header-sized file with a wrong magic holds no records
      // either: a crash while its header was being written leaves one (records are appended
      // only behind a synced header), and it is rewritten too.
      auto length = file_length(seg_fd.get());
      const bool header_only = scan.error().is(DbError::Kind::InvalidMagic) && length.ok() &&
                               *length <= kWalSegmentHeaderSize;
      if (!header_only) return db_err(std::move(scan).error());
    }
  }
  seg_fd.reset();
  // The stores come before the replay, whose vector sets look at the vectors they replace; the
  // replayed vectors join them below.
  if (db->snapshot_) db->vector_stores_ = load_vector_stores(*db->snapshot_, &db->snapshot_values_);
  {
    const ApplyTarget target{.delta = db->delta_,
                             .snapshot = db->snapshot_.get(),
                             .labels = &db->dicts_.labels,
                             .etypes = &db->dicts_.etypes,
                             .propkeys = &db->dicts_.propkeys,
                             .next_node_id = &next_node_id,
                             .stores = &db->vector_stores_,
                             .snapshot_values = &db->snapshot_values_,
                             .batch_order = true};
    replay_transactions(committed, target);
  }
  db->next_node_id_.store(next_node_id);
  db->next_tx_id_.store(max_txid + 1);
  db->folders_ = std::move(folders);
  if (!options.read_only) {
    // Commits sync only the segment file: the folder holding it must already be durable.
    TOVIK_TRY(db->folders_.make_wal());
    TOVIK_TRY(db->open_segment_for_append(seg_exists ? valid_end : 0, header_ok));
  }

  // 9. Vector stores: the vectors kept in the snapshot (loaded above), then the replayed changes.
  {
    PendingVectorList pending = db->delta_.take_pending_vectors();
    for (const auto& [slot, vector] : pending) {
      if (!vector) db->deleted_vectors_.insert(slot);
    }
    apply_pending_vectors(db->vector_stores_, std::move(pending));
    db->note_vectors_locked();
  }

  // 10. MVCC.
  if (options.mvcc) {
    MvccState::Settings s;
    s.gc_interval_ms = options.mvcc_gc_interval_ms.value_or(5000);
    s.retention_ms = options.mvcc_retention_ms.value_or(60000);
    s.max_chain_depth = options.mvcc_max_chain_depth.value_or(10);
    db->mvcc_ = std::make_shared<MvccState>(db->next_tx_id_.load(), committed.size() + 1, s);
    {
      std::lock_guard g(db->mvcc_->version_store->mu);
      append_initial_versions(db->mvcc_->version_store->value, committed, db->delta_);
    }
    TOVIK_TRY(db->mvcc_->start_collector());
  }
  return db;
}

Status MultiFileDb::close() {
  Status result;
  // A name made by get-or-create is logged by the next read-write commit. Those made since the
  // last one would leave with the handle: the reopened database would not know them and would hand
  // their ids to other names. An empty commit logs them; it is synced with the segment below.
  // Without MVCC the handle's open transaction (whose writes close drops) holds the writer's place
  // and nothing is committed; a stopped handle writes nothing.
  if (!read_only_ && unlogged_name_count() > 0 && !write_blocker() && wal_file_.valid()) {
    if (auto tx = begin(TxMode::ReadWrite); tx.ok()) result = commit(*tx);
  }
  if (wal_file_.valid()) {
    if (Status synced = full_sync(wal_file_.get()); result.ok()) result = synced;
    wal_file_.reset();
  }
  if (mvcc_) mvcc_->gc.stop();
  if (lock_) {
    lock_->release();
    lock_.reset();
  }
  return result;
}

Status MultiFileDb::check_can_write() const {
  if (read_only_) return db_err(DbError::read_only());
  if (auto b = write_blocker()) return db_err(*b);
  return {};
}

// A commit's batch goes to the held segment, an optimise's files to the held folders; the next
// open reads what the names lead to. While the two differ nothing may be reported durable.
Status MultiFileDb::check_folder_names() {
  Status named = folders_.check_names();
  if (!named.ok()) gate_.stop_for_moved_folder(named.error());
  return named;
}

SnapshotData::Ptr MultiFileDb::current_snapshot() const {
  std::shared_lock g(snapshot_mu_);
  return snapshot_;
}

// Once the database is open, names enter a dictionary only under `names_mu_` (here and in
// commit), so a miss seen under that lock stays a miss until it is released.
DbResult<uint32_t> MultiFileDb::get_or_create_name(NameKind kind, std::string_view name) {
  NameDictionary& dict = dictionary(kind);
  if (auto known = dict.id_of(name)) return *known;
  // A new name is kept by the next commit, which a handle that refuses writes never makes: the
  // name would be gone at the next open, its id perhaps another name's.
  if (!read_only_) {
    if (auto blocker = write_blocker()) return db_err(std::move(*blocker));
  }
  std::lock_guard g(names_mu_);
  // A name enters the dictionary with its place among the names the next commit logs, or, when
  // memory runs out, not at all.
  PendingNames& pending = pending_names(kind);
  if (auto it = pending.find(name); it != pending.end()) {
    // Defined by an open transaction: the name keeps that id, and enters the dictionary now as any
    // get-or-create name does, so a rollback of the transaction does not take it away.
    const uint32_t id = it->second.id;
    const bool noted = !read_only_ && unlogged_names_.emplace(kind, id).second;
    try {
      dict.insert(id, std::string(name));
    } catch (const std::bad_alloc&) {
      if (noted) unlogged_names_.erase({kind, id});
      throw;
    }
    pending.erase(it);
    return id;
  }
  return dict.get_or_create(name, [&](uint32_t id) {
    if (!read_only_) unlogged_names_.emplace(kind, id);
  });
}

uint32_t MultiFileDb::define_name(NameKind kind, std::string_view name, NameMap& own) {
  NameDictionary& dict = dictionary(kind);
  if (auto known = dict.id_of(name)) return *known;
  std::lock_guard g(names_mu_);
  if (auto known = dict.id_of(name)) return *known;
  PendingNames& pending = pending_names(kind);
  auto it = pending.find(name);
  if (it == pending.end()) it = pending.emplace(std::string(name), PendingName{dict.take_id(), 0}).first;
  if (own.emplace(it->second.id, it->first).second) ++it->second.holders;
  return it->second.id;
}

void MultiFileDb::release_pending_names(const MultiFileTx& tx) {
  std::lock_guard g(names_mu_);
  for (NameKind kind : {NameKind::Label, NameKind::EdgeType, NameKind::PropKey}) {
    PendingNames& pending = pending_names(kind);
    for (const auto& [id, name] : tx.pending_names(kind)) {
      auto it = pending.find(name);
      if (it != pending.end() && it->second.id == id && --it->second.holders == 0) pending.erase(it);
    }
  }
}

DbResult<LabelId> MultiFileDb::get_or_create_label(std::string_view name) {
  return get_or_create_name(NameKind::Label, name);
}
DbResult<ETypeId> MultiFileDb::get_or_create_etype(std::string_view name) {
  return get_or_create_name(NameKind::EdgeType, name);
}
DbResult<PropKeyId> MultiFileDb::get_or_create_propkey(std::string_view name) {
  return get_or_create_name(NameKind::PropKey, name);
}

size_t MultiFileDb::unlogged_name_count() const {
  std::lock_guard g(names_mu_);
  return unlogged_names_.size();
}

// A directory database drifting from the shape every engine shares stops compiling here.
static_assert(Engine<MultiFileDb>);

}  // namespace tovik
