// Open, close, dictionaries, statistics, begin and rollback of the multi-file engine.
#include "graph/db.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "constants/file_names.h"
#include "core/single_file/recovery.h"
#include "core/wal/damage.h"
#include "core/wal/reader.h"

namespace tovik {
namespace {

void warn(const std::string& line) {
  std::fprintf(stderr, "Warning: %s\n", line.c_str());
  std::fflush(stderr);
}

// Versions of the replayed transactions: the i-th committed one (from 1) gets commit timestamp i.
void append_initial_versions(VersionStore& vs, const std::vector<CommittedTransaction>& txs, const DeltaState& delta) {
  uint64_t ts = 0;
  for (const CommittedTransaction& tx : txs) {
    ++ts;
    for (const WalRecord& r : tx.records) {
      const Bytes p = payload_bytes(r);
      switch (r.type()) {
        case WalRecordType::CreateNode:
          if (auto c = parse_create_node_payload(p)) {
            auto it = delta.created_nodes().find(c->node);
            if (it != delta.created_nodes().end()) vs.append_node_version(c->node, it->second, tx.txid, ts);
          }
          break;
        case WalRecordType::DeleteNode:
          if (auto d = parse_delete_node_payload(p)) vs.append_node_deletion(*d, tx.txid, ts);
          break;
        case WalRecordType::AddEdge:
        case WalRecordType::DeleteEdge:
          if (auto e = parse_edge_payload(p)) {
            vs.append_edge_version(e->src, e->etype, e->dst, r.type() == WalRecordType::AddEdge, tx.txid, ts);
          }
          break;
        case WalRecordType::SetNodeProp:
          if (auto s = parse_set_node_prop_payload(p)) vs.append_node_prop(s->node, s->key, std::move(s->value), tx.txid, ts);
          break;
        case WalRecordType::DelNodeProp:
          if (auto s = parse_node_prop_key_payload(p)) vs.append_node_prop(s->node, s->key, std::nullopt, tx.txid, ts);
          break;
        case WalRecordType::SetEdgeProp:
          if (auto s = parse_set_edge_prop_payload(p)) {
            vs.append_edge_prop(s->src, s->etype, s->dst, s->key, std::move(s->value), tx.txid, ts);
          }
          break;
        case WalRecordType::DelEdgeProp:
          if (auto s = parse_del_edge_prop_payload(p)) {
            vs.append_edge_prop(s->src, s->etype, s->dst, s->key, std::nullopt, tx.txid, ts);
          }
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace

MultiFileDb::~MultiFileDb() {
  if (mvcc_) mvcc_->gc.stop();
}

DbResult<std::unique_ptr<MultiFileDb>> MultiFileDb::open(const std::string& path, const MultiFileOpenOptions& options) {
  // 1. Directory. Only a missing entry counts as missing: a transient failure of the query is an
  // error, never a reason to create anything.
  TOVIK_ASSIGN_OR_RETURN(bool exists, path_exists(path));
  if (!exists) {
    if (!options.create_if_missing) return db_err(DbError::invalid_path("Database does not exist at " + path));
    TOVIK_TRY(create_dirs_durable(path));
    TOVIK_TRY(create_dirs(join_path(path, kSnapshotsDirName)));
    TOVIK_TRY(create_dirs(join_path(path, kWalDirName)));  // made durable by the manifest's directory sync
  }

  // A directory without a manifest becomes a database only when it holds nothing but this
  // layout's own entries (an empty directory, or what an interrupted creation left): any other
  // directory is someone else's, and nothing may be written into it, not even the lock file.
  if (exists) {
    TOVIK_ASSIGN_OR_RETURN(bool has_manifest, path_exists(join_path(path, kManifestFileName)));
    if (!has_manifest) {
      TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(path));
      for (const std::string& name : names) {
        if (!is_multi_file_entry_name(name)) {
          return db_err(DbError::invalid_path("Directory holds no database and is not empty: " + path));
        }
      }
    }
  }

  std::unique_ptr<MultiFileDb> db(new MultiFileDb());
  db->path_ = path;
  db->read_only_ = options.read_only;

  // 2. Lock.
  if (options.lock_file) {
    TOVIK_ASSIGN_OR_RETURN(LockFile lf, LockFile::acquire(path, options.read_only));
    db->lock_.emplace(std::move(lf));
  }

  // 3. Manifest.
  TOVIK_ASSIGN_OR_RETURN(bool has_manifest, path_exists(join_path(path, kManifestFileName)));
  if (has_manifest) {
    TOVIK_ASSIGN_OR_RETURN(db->manifest_, read_manifest(path));
  } else {
    if (options.read_only) return db_err(DbError::read_only());
    db->manifest_ = Manifest::fresh();
    TOVIK_TRY(write_manifest(path, db->manifest_));
  }

  // 4. Snapshot. A snapshot that cannot be loaded leaves the handle readable but refuses every
  // write and optimisation: new ids would collide with the unread ones, and the next optimise
  // would replace the unread snapshot with one built without it.
  uint64_t next_node_id = 1;
  if (db->manifest_.active_snapshot_gen != 0) {
    const std::string snap_path =
        join_path(join_path(path, kSnapshotsDirName), snapshot_filename(db->manifest_.active_snapshot_gen));
    DbResult<SnapshotData::Ptr> parsed = db_err(DbError::internal("unreachable"));
    auto mapping = MappedFile::map_path(snap_path);
    if (mapping.ok()) {
      parsed = SnapshotData::parse(std::move(mapping).value());
    } else {
      parsed = db_err(std::move(mapping).error());
    }
    if (parsed.ok()) {
      db->snapshot_ = std::move(parsed).value();
    } else {
      const std::string msg = parsed.error().message();
      warn("Failed to load snapshot " + snap_path + ": " + msg);
      db->write_blocker_ = DbError::invalid_snapshot(
          "the database snapshot could not be read, so writes and checkpoints are refused (" + msg + ")");
    }
  }

  // 5. Counters and names from the snapshot.
  if (const SnapshotData* snap = db->snapshot_.get()) {
    next_node_id = snap->max_node_id() + 1;
    const uint32_t counts[3] = {static_cast<uint32_t>(snap->num_labels()), static_cast<uint32_t>(snap->num_etypes()),
                                static_cast<uint32_t>(snap->num_propkeys())};
    db->labels_.set_counter(counts[0] + 1);
    db->etypes_.set_counter(counts[1] + 1);
    db->propkeys_.set_counter(counts[2] + 1);
    for (uint32_t id = 1; id != 0 && id <= counts[0]; ++id) {
      if (auto n = snap->get_label_name(id)) db->labels_.insert(id, std::move(*n));
    }
    for (uint32_t id = 1; id != 0 && id <= counts[1]; ++id) {
      if (auto n = snap->get_etype_name(id)) db->etypes_.insert(id, std::move(*n));
    }
    for (uint32_t id = 1; id != 0 && id <= counts[2]; ++id) {
      if (auto n = snap->get_propkey_name(id)) db->propkeys_.insert(id, std::move(*n));
    }
  }

  // 6-7. The active segment: read and replay it, then (read-write) open it for appending.
  const std::string wal_dir = join_path(path, kWalDirName);
  const std::string seg_path = join_path(wal_dir, wal_segment_filename(db->manifest_.active_wal_seg));
  TOVIK_ASSIGN_OR_RETURN(bool seg_exists, path_exists(seg_path));
  std::vector<CommittedTransaction> committed;
  TxId max_txid = 0;
  uint64_t valid_end = kWalSegmentHeaderSize;
  bool header_ok = false;
  if (seg_exists) {
    auto scan = read_wal_segment(seg_path);
    if (scan.ok()) {
      // Replay stops at the first record that does not decode. Behind it lies a torn last commit
      // (never acknowledged), or damage with acknowledged commits behind it: those are saved
      // beside the segment and named in a warning before a read-write open cuts the segment
      // there. When they cannot be saved, the open fails and the segment stays as it is.
      if (!scan->tail.empty()) {
        TOVIK_TRY(preserve_damaged_wal(Bytes(scan->tail.data(), scan->tail.size()), scan->valid_end,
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
      auto info = path_info(seg_path, true);
      const bool header_only = scan.error().is(DbError::Kind::InvalidMagic) && info.ok() &&
                               info->kind == PathInfo::Kind::File && info->size <= kWalSegmentHeaderSize;
      if (!header_only) return db_err(std::move(scan).error());
    }
  }
  {
    ReplayTarget target{db->delta_, db->snapshot_.get(), db->labels_, db->etypes_, db->propkeys_, next_node_id};
    replay_transactions(committed, target);
  }
  db->next_node_id_.store(next_node_id);
  db->next_tx_id_.store(max_txid + 1);
  if (!options.read_only) {
    // Commits sync only the segment file: the directory holding it must already be durable.
    if (!is_directory(wal_dir)) TOVIK_TRY(create_dirs_durable(wal_dir));
    TOVIK_TRY(db->open_segment_for_append(seg_exists ? valid_end : 0, header_ok));
  }

  // 9. Vector stores: the vectors kept in the snapshot, then the replayed changes.
  if (db->snapshot_) db->vector_stores_ = load_vector_stores(*db->snapshot_);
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

Status MultiFileDb::open_segment_for_append(uint64_t valid_end, bool header_ok) {
  const std::string seg_path = join_path(join_path(path_, kWalDirName), wal_segment_filename(manifest_.active_wal_seg));
  if (valid_end != 0 && !header_ok) {
    // A segment too short to hold its header holds no records either: start it afresh.
    TOVIK_TRY(remove_file(seg_path));
    valid_end = 0;
  }
  if (valid_end == 0) {
    TOVIK_ASSIGN_OR_RETURN(WalSegment seg, create_wal_segment(seg_path, manifest_.active_wal_seg));
    wal_file_ = std::move(seg.file);
    wal_write_offset_.store(seg.write_offset);
    return {};
  }
  TOVIK_ASSIGN_OR_RETURN(wal_file_, open_file(seg_path, O_RDWR));
  TOVIK_ASSIGN_OR_RETURN(uint64_t len, file_length(wal_file_.get()));
  if (len > valid_end) {
    // A torn or damaged tail: replay stops in front of it, so commits appended behind it would
    // never be replayed. Cut it off (durably) before the first append.
    TOVIK_TRY(set_file_length(wal_file_.get(), valid_end));
    TOVIK_TRY(full_sync(wal_file_.get()));
  }
  wal_write_offset_.store(valid_end);
  return {};
}

Status MultiFileDb::close() {
  Status result;
  if (wal_file_.valid()) {
    result = full_sync(wal_file_.get());
    wal_file_.reset();
  }
  if (mvcc_) mvcc_->gc.stop();
  if (lock_) {
    lock_->release();
    lock_.reset();
  }
  return result;
}

std::optional<DbError> MultiFileDb::write_blocker() const {
  std::lock_guard g(status_mu_);
  return write_blocker_;
}

void MultiFileDb::stop_writes(const DbError& error) {
  std::lock_guard g(status_mu_);
  if (!write_blocker_) write_blocker_ = error;
}

Status MultiFileDb::check_can_write() const {
  if (read_only_) return db_err(DbError::read_only());
  if (auto b = write_blocker()) return db_err(*b);
  return {};
}

SnapshotData::Ptr MultiFileDb::current_snapshot() const {
  std::shared_lock g(snapshot_mu_);
  return snapshot_;
}

NameDictionary& MultiFileDb::dictionary(NameKind kind) {
  switch (kind) {
    case NameKind::Label: return labels_;
    case NameKind::EdgeType: return etypes_;
    case NameKind::PropKey: break;
  }
  return propkeys_;
}

const NameDictionary& MultiFileDb::dictionary(NameKind kind) const {
  return const_cast<MultiFileDb*>(this)->dictionary(kind);
}

// Once the database is open, names enter a dictionary only under `names_mu_` (here and in
// commit), so a miss seen under that lock stays a miss until it is released.
uint32_t MultiFileDb::get_or_create_name(NameKind kind, std::string_view name) {
  NameDictionary& dict = dictionary(kind);
  if (auto known = dict.id_of(name)) return *known;
  std::lock_guard g(names_mu_);
  uint32_t id = 0;
  PendingNames& pending = pending_names(kind);
  if (auto it = pending.find(name); it != pending.end()) {
    // Defined by an open transaction: the name keeps that id, and enters the dictionary now as any
    // get-or-create name does, so a rollback of the transaction does not take it away.
    id = it->second.id;
    pending.erase(it);
    dict.insert(id, std::string(name));
  } else {
    bool created = false;
    id = dict.get_or_create(name, &created);
    if (!created) return id;
  }
  if (!read_only_) unlogged_names_.emplace(kind, id);
  return id;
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

LabelId MultiFileDb::get_or_create_label(std::string_view name) { return get_or_create_name(NameKind::Label, name); }
ETypeId MultiFileDb::get_or_create_etype(std::string_view name) { return get_or_create_name(NameKind::EdgeType, name); }
PropKeyId MultiFileDb::get_or_create_propkey(std::string_view name) { return get_or_create_name(NameKind::PropKey, name); }

size_t MultiFileDb::unlogged_name_count() const {
  std::lock_guard g(names_mu_);
  return unlogged_names_.size();
}

std::optional<MvccStats> MultiFileDb::mvcc_stats() const {
  if (!mvcc_) return std::nullopt;
  MvccStats s;
  std::lock_guard t(mvcc_->tx_manager->mu);
  std::lock_guard g(mvcc_->gc_state->mu);
  const TxManager& txm = mvcc_->tx_manager->value;
  const GcState& gc = mvcc_->gc_state->value;
  s.active_transactions = static_cast<int64_t>(txm.active_count());
  s.min_active_ts = static_cast<int64_t>(txm.min_active_ts());
  s.versions_pruned = static_cast<int64_t>(gc.versions_pruned);
  s.gc_runs = static_cast<int64_t>(gc.gc_runs);
  s.last_gc_time = static_cast<int64_t>(gc.last_gc_time);
  s.committed_writes_size = static_cast<int64_t>(txm.committed_writes().size());
  s.committed_writes_pruned = static_cast<int64_t>(txm.committed_writes_pruned());
  return s;
}

DbStats MultiFileDb::stats() const {
  DbStats s;
  {
    MultiFileView v = read();
    if (const SnapshotData* snap = v.snapshot()) {
      s.snapshot_gen = static_cast<int64_t>(snap->generation());
      s.snapshot_nodes = static_cast<int64_t>(snap->num_nodes());
      s.snapshot_edges = static_cast<int64_t>(snap->num_edges());
      s.snapshot_max_node_id = static_cast<int64_t>(snap->max_node_id());
    }
    const DeltaState& d = v.delta();
    uint64_t added = 0, removed = 0;
    for (const auto& [n, set] : d.out_add()) added += set.size();
    for (const auto& [n, set] : d.out_del()) removed += set.size();
    s.delta_nodes_created = static_cast<int64_t>(d.created_nodes().size());
    s.delta_nodes_deleted = static_cast<int64_t>(d.deleted_nodes().size());
    s.delta_edges_added = static_cast<int64_t>(added);
    s.delta_edges_deleted = static_cast<int64_t>(removed);
    s.current_nodes = static_cast<int64_t>(v.count_nodes());
    s.current_edges = static_cast<int64_t>(v.count_edges());
    const uint64_t changes = d.created_nodes().size() + d.deleted_nodes().size() + added + removed;
    s.recommend_compact = changes > 10000;
  }
  s.wal_segment = static_cast<int64_t>(manifest_.active_wal_seg);
  s.wal_bytes = static_cast<int64_t>(wal_write_offset_.load());
  s.mvcc_stats = mvcc_stats();
  return s;
}

// ---- Begin and rollback ----

DbResult<MultiFileTx> MultiFileDb::begin() {
  TOVIK_TRY(check_can_write());
  if (mvcc_) {
    std::lock_guard g(mvcc_->tx_manager->mu);
    auto [txid, start_ts] = mvcc_->tx_manager->value.begin();
    return MultiFileTx(this, txid, start_ts, false);
  }
  std::lock_guard g(tx_slot_mu_);
  if (current_tx_) return db_err(DbError::transaction_in_progress());
  const TxId txid = next_tx_id_.fetch_add(1);
  current_tx_ = txid;
  return MultiFileTx(this, txid, 0, false);
}

MultiFileTx MultiFileDb::begin_read_only() {
  if (mvcc_) {
    std::lock_guard g(mvcc_->tx_manager->mu);
    auto [txid, start_ts] = mvcc_->tx_manager->value.begin();
    return MultiFileTx(this, txid, start_ts, true);
  }
  return MultiFileTx(this, next_tx_id_.fetch_add(1), 0, true);
}

Status MultiFileDb::rollback(MultiFileTx& tx) {
  if (tx.finished_ || tx.db_ != this) return db_err(DbError::no_transaction());
  if (mvcc_) {
    std::lock_guard g(mvcc_->tx_manager->mu);
    mvcc_->tx_manager->value.remove(tx.txid_);
  } else if (!tx.read_only_) {
    std::lock_guard g(tx_slot_mu_);
    current_tx_.reset();
  }
  release_pending_names(tx);
  tx.finished_ = true;
  return {};
}

void MultiFileDb::end_failed(MultiFileTx& tx) {
  // A commit that fails ends its transaction: the caller drops the handle, and an Active record
  // or a set marker left behind would hold back the collector or refuse every later begin.
  if (mvcc_) {
    std::lock_guard g(mvcc_->tx_manager->mu);
    auto& txs = mvcc_->tx_manager->value.transactions();
    auto it = txs.find(tx.txid_);
    if (it != txs.end() && it->second.status == TxStatus::Active) mvcc_->tx_manager->value.remove(tx.txid_);
  } else if (!tx.read_only_) {
    std::lock_guard g(tx_slot_mu_);
    if (current_tx_ == tx.txid_) current_tx_.reset();
  }
  release_pending_names(tx);
  tx.finished_ = true;
}

}  // namespace tovik
