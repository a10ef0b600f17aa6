// Optimise of the multi-file engine: snapshot, delta and vector stores folded by the collector
// both engines share (engine/common/fold.h) into a new snapshot file, then the housekeeping of
// housekeeping.h.
//
// Everything that can fail is done before the manifest names the new files: the snapshot file is
// written and mapped, the next segment created. Once the manifest is renamed into place the engine
// switches to the new snapshot, segment and empty delta without any step that can fail, so the
// engine never appends to a segment the manifest no longer names. An optimise that fails before
// the manifest (memory, the system, a full disk, a refusal) removes the files it wrote, and a
// folder it made: nothing of it is left where the next open looks, nor in a folder it took, so
// that the same optimise tried again once the cause is gone does what the first would have done,
// and a folder that was renamed away can be put back under its name.
//
// The fold writes everything the handle holds (snapshot and change set, in memory) into new files,
// so it need not write them where the open found wal/ and snapshots/: where a name leads nowhere
// now, or to an empty folder made in place of the one held (a folder removed, or renamed away and
// made again), the optimise takes that folder and writes there, which is where the next open
// reads. Writes refused since a name was found leading elsewhere then go on.
//
// The arrays the writer leaves (tens of milliseconds to free per hundred MiB of snapshot) are
// freed on a thread of their own while this one syncs the segment and the manifest, and the old
// change set on another while this one removes the files the new manifest no longer names; the
// optimise waits for both and trims the heap before it returns. The files housekeeping removes are
// deleted on this thread: freeing their storage after the return kept the process busy for up to
// seconds at ten million nodes, work a caller would meet in whatever it does next.
#include <cerrno>
#include <new>
#include <optional>
#include <thread>

#include "engine/common/fold.h"
#include "engine/common/snap_access.h"
#include "engine/multi_file/db.h"
#include "engine/multi_file/file_names.h"
#include "engine/multi_file/housekeeping.h"
#include "engine/multi_file/snapshot_file.h"
#include "engine/multi_file/wal_segment.h"
#include "util/platform.h"
#include "util/thread_pool.h"

namespace tovik {

CollectedGraph MultiFileDb::collect_optimize_data() const {
  std::shared_lock delta_lock(delta_mu_);
  return collect_locked(nullptr);
}

CollectedGraph MultiFileDb::collect_locked(std::vector<NodePropKey>* vector_slots) const {
  const CollectVectors vectors{vector_stores_, deleted_vectors_, vectors_mu_};
  return compact(CollectSources{snapshot_.get(), delta_, dicts_.labels, dicts_.etypes, dicts_.propkeys, &vectors}, vector_slots);
}

namespace {

// Until the manifest names the new files, an optimise that fails (whatever failed: memory, the
// system, a refusal) removes those it wrote, through the folders that hold them, then the folders
// it made, and gives back the place of the folders it took (DatabaseFolders::begin_tentative). An
// empty folder someone made, which it took, stays for the next optimise to take. The names are
// made before anything is written, so that the removal itself allocates nothing; what the system
// refuses to remove is named in a warning (DatabaseFolders::remove_written).
struct FoldUndo {
  FoldUndo(DatabaseFolders& f, const Manifest& next)
      : folders(f),
        snapshot(snapshot_filename(next.active_snapshot_gen)),
        segment(wal_segment_filename(next.active_wal_seg)) {
    folders.begin_tentative();
  }
  FoldUndo(const FoldUndo&) = delete;
  FoldUndo& operator=(const FoldUndo&) = delete;
  DatabaseFolders& folders;
  const std::string snapshot;
  const std::string segment;
  std::string snapshot_temp;  // a temporary file of the snapshot's writer that it could not remove
  // Set as each write begins: its file may be there from then on.
  bool snapshot_begun = false;
  bool segment_begun = false;
  bool armed = true;

  ~FoldUndo() {
    if (!armed) return;
    if (snapshot_begun) folders.remove_written(folders.snapshots(), kSnapshotsDirName, snapshot);
    if (!snapshot_temp.empty()) folders.remove_written(folders.snapshots(), kSnapshotsDirName, snapshot_temp);
    if (segment_begun) folders.remove_written(folders.wal(), kWalDirName, segment);
    folders.put_back_folders();
  }
};

}  // namespace

Status MultiFileDb::optimize(const OptimizeOptions&) {
  if (read_only_) return db_err(DbError::read_only());
  // A stop for a moved folder is ended by this optimise (see the top); no other.
  if (auto blocker = gate_.blocker_but_moved_folder()) return db_err(*blocker);
  const Manifest old = manifest_;
  Manifest next = old;
  next.active_snapshot_gen = old.active_snapshot_gen + 1;
  next.prev_snapshot_gen = old.active_snapshot_gen;
  next.active_wal_seg = old.active_wal_seg + 1;
  FoldUndo undo(folders_, next);
  // What an earlier optimise failed to remove goes first: in a folder it took, it would keep this
  // one from taking that folder again.
  folders_.remove_left_behind();
  if (!check_folder_names().ok()) {
    DbResult<bool> took = folders_.take_named_folders();
    if (!took.ok()) {
      // A name found leading elsewhere now is the refusal writes meet; a folder that could not be
      // made, synced or looked at leaves the refusal the names gave.
      if (took.error().os_error() < 0) gate_.stop_for_moved_folder(took.error());
      return make_err(std::move(took).error());
    }
  }

  SnapshotData::Ptr new_snap;
  std::string snap_path;
  // Node properties the new snapshot takes from the vector stores rather than from committed
  // property writes: a property chain of one of them would answer with an older value.
  std::vector<NodePropKey> vector_props;
  // What the writer leaves of the graph, and the change set the switch retires, each freed on a
  // thread of its own (declared after them, so joined before they go: before the heap is trimmed,
  // or on the way out of any return).
  std::optional<SnapshotGraph> leftover;
  auto free_leftover = [&leftover]() noexcept { leftover.reset(); };
  std::jthread leftovers_freed;
  std::optional<DeltaState> retired;
  // Past the switch nothing may fail: a retired change set whose emptying or comparing runs out of
  // memory is freed whole with `retired`, and the new delta keeps its own maps.
  auto empty_retired = [this, &retired]() noexcept {
    try {
      retired->clear();
      std::unique_lock dl(delta_mu_);
      if (delta_ == DeltaState()) delta_ = std::move(*retired);
    } catch (const std::bad_alloc&) {
    }
  };
  std::jthread retired_emptied;
  {
    // Held shared until the manifest names the new files: commits wait, so nothing reaches the
    // old segment that the new snapshot does not hold.
    std::shared_lock delta_lock(delta_mu_);
    TOVIK_ASSIGN_OR_RETURN(SnapshotGraph input,
                           to_build_input(collect_locked(&vector_props), std::nullopt, next.active_snapshot_gen));
    // The fold reads nothing more of the live snapshot: its pages, made resident by the
    // collection, need not stay in memory beside the new one (readers fault back what they touch).
    if (snapshot_) snapshot_->release_pages();
    undo.snapshot_begun = true;
    TOVIK_ASSIGN_OR_RETURN(snap_path, build_snapshot(folders_, std::move(input), &undo.snapshot_temp));
    // Mapped from the folder it was written into, whatever the folder's name leads to now.
    TOVIK_ASSIGN_OR_RETURN(UniqueFd snap_fd, open_regular_for_read_at(folders_.snapshots(), undo.snapshot, false,
                                                                      snap_path));
    TOVIK_ASSIGN_OR_RETURN(std::shared_ptr<const MappedFile> mapping, MappedFile::map_fd(snap_fd.get()));
    snap_fd.reset();
    TOVIK_ASSIGN_OR_RETURN(new_snap, SnapshotData::parse(std::move(mapping)));
    // What the writer leaves of the graph (it gives the large arrays back as it writes them out:
    // mostly the dictionaries remain) is freed while the steps below mostly wait for syncs; not
    // beside the parse, whose checksum pass keeps every processor busy.
    leftover.emplace(std::move(input));
    leftovers_freed = start_beside(free_leftover);
    // The stores are rebuilt from the new snapshot, as the next open rebuilds them: a vector-valued
    // node property it holds reads as the node's vector at once, not only after a reopen.
    VectorValueCounts new_values;
    VectorStoreMap new_stores = load_vector_stores(*new_snap, &new_values);

    TOVIK_ASSIGN_OR_RETURN(const int wal, folders_.make_wal());
    // A segment of this id is named by no manifest (a failed earlier attempt): start it afresh.
    if (auto r = remove_entry_at(wal, undo.segment); !r.ok() && r.error().os_error() != ENOENT) return r;
    undo.segment_begun = true;
    TOVIK_ASSIGN_OR_RETURN(WalSegment seg, create_wal_segment_at(wal, undo.segment, next.active_wal_seg));

    // What the switch drops of the versions has its room now: past the rename nothing may fail.
    if (mvcc_) {
      std::lock_guard vs(mvcc_->version_store->mu);
      mvcc_->version_store->value.make_room_to_forget();
    }

    // Looked at again last thing before the manifest: the files written above must be where it
    // says they are.
    TOVIK_TRY(check_folder_names());
    bool renamed = false;
    Status written = write_manifest(folders_.dir(), next, &renamed);
    if (!written.ok() && !renamed) return written;
    undo.armed = false;
    folders_.keep_taken_folders();
    delta_lock.unlock();

    // From here the directory names the new files: switch to them whatever happens. The delta and
    // the snapshot change under one hold of the delta's lock, which readers take first, so no reader
    // pairs the old snapshot with the emptied delta. The old delta is swapped out and emptied once
    // the lock is released: freeing a large one takes seconds (its node-based sets and maps go one
    // allocation at a time), for which readers and commits need not wait. Its maps, empty but
    // keeping the capacity they grew to, then take the place of the new delta if no commit has
    // written to that meanwhile. That is done on a thread of its own, beside the rest of the
    // switch and the housekeeping, whose removals mostly wait for the file system (one that
    // discards freed blocks takes about a millisecond per two MiB removed).
    {
      std::unique_lock dl(delta_mu_);
      retired.emplace(std::move(delta_));
      snapshot_values_ = std::move(new_values);
      committed_version_.fetch_add(1, std::memory_order_acq_rel);
      std::unique_lock sl(snapshot_mu_);
      snapshot_ = new_snap;
    }
    retired_emptied = start_beside(empty_retired);
    {
      std::unique_lock vg(vectors_mu_);
      committed_version_.fetch_add(1, std::memory_order_acq_rel);
      vector_stores_ = std::move(new_stores);
      deleted_vectors_.clear();  // the new snapshot holds none of them
      note_vectors_locked();
    }
    if (mvcc_) {
      // Versioned reads answer from a chain before the snapshot: what the fold changed (a vector
      // written into its property) or left out must not be answered from the versions of before.
      std::lock_guard vs(mvcc_->version_store->mu);
      VersionStore& versions = mvcc_->version_store->value;
      for (const NodePropKey& k : vector_props) versions.remove_node_prop_chain(k.node, k.key);
      const SnapshotData* snap = new_snap.get();
      versions.forget_unheld([snap](NodeId id) { return snap_phys(snap, id).has_value(); },
                             [snap](const EdgeTriple& e) { return snap_has_edge(snap, e.src, e.etype, e.dst); });
    }
    wal_file_ = std::move(seg.file);
    wal_write_offset_.store(seg.write_offset, std::memory_order_release);
    manifest_ = next;
    {
      std::lock_guard ng(names_mu_);
      unlogged_names_.clear();  // every name is in the new snapshot
    }
    if (!written.ok()) {
      // The rename happened but the directory sync failed: whether the switch survives a crash
      // is unknown, so nothing more is written through this handle.
      stop_writes(written.error());
      return written;
    }
    // Everything the handle holds is where the names lead.
    gate_.resume_after_moved_folder();
  }
  // The switch is done: what follows only removes files no manifest names. Memory running out
  // here leaves them for the next optimise to remove, and the optimise has still succeeded.
  try {
    remove_stale_snapshots(folders_, next.active_snapshot_gen, old.active_snapshot_gen);
    (void)cleanup_snapshots(folders_, manifest_);
    // Only now that the manifest naming the new segment is durable are the old segments never
    // read again; the one before the active segment stays, as the previous snapshot generation
    // does.
    (void)remove_stale_segments(folders_, manifest_.active_wal_seg);
  } catch (const std::bad_alloc&) {
  }
  // The collected graph, the writer's arrays and the old change set are all freed once the
  // writer's leftovers are.
  if (leftovers_freed.joinable()) leftovers_freed.join();
  if (retired_emptied.joinable()) retired_emptied.join();
  release_fold_memory(*new_snap);
  return {};
}

}  // namespace tovik
