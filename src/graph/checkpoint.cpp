// Optimise of the multi-file engine: snapshot and delta folded into a new snapshot file, then the
// housekeeping of housekeeping.h.
//
// Everything that can fail is done before the manifest names the new files: the snapshot file is
// written and mapped, the next segment created. Once the manifest is renamed into place the engine
// switches to the new snapshot, segment and empty delta without any step that can fail, so the
// engine never appends to a segment the manifest no longer names.
#include <cerrno>

#include "constants/file_names.h"
#include "core/compactor.h"
#include "core/snapshot/writer.h"
#include "core/wal/reader.h"
#include "graph/db.h"
#include "graph/housekeeping.h"
#include "util/platform.h"

namespace tovik {
namespace {

// The snapshot writer names ids 1 .. entry count, so a dictionary with gaps (ids drawn by
// definitions that never committed) would lose the names above its first gap. Gap ids get the
// writer's no-name entry: they read back as ids without a name (the empty string is a name).
template <class Map>
Status fill_name_gaps(Map& names, const char* what) {
  if (names.empty()) return {};
  const uint64_t top = names.rbegin()->first;
  constexpr uint64_t kMaxGaps = uint64_t{1} << 20;
  if (top > names.size() + kMaxGaps) {
    return db_err(DbError::serialization(std::string("snapshot too large: ") + what + " ids up to " +
                                         std::to_string(top) + " for " + std::to_string(names.size()) + " names"));
  }
  for (uint64_t id = 1; id < top; ++id) names.try_emplace(static_cast<uint32_t>(id), kNoNameText);
  return {};
}

}  // namespace

Status MultiFileDb::optimize() {
  TOVIK_TRY(check_can_write());
  const Manifest old = manifest_;
  Manifest next = old;
  next.active_snapshot_gen = old.active_snapshot_gen + 1;
  next.prev_snapshot_gen = old.active_snapshot_gen;
  next.active_wal_seg = old.active_wal_seg + 1;

  const std::string snap_dir = join_path(path_, kSnapshotsDirName);
  const std::string wal_dir = join_path(path_, kWalDirName);
  SnapshotData::Ptr new_snap;
  std::string snap_path;
  // Node properties the new snapshot takes from the vector stores rather than from committed
  // property writes: a property chain of one of them would answer with an older value.
  std::vector<NodePropKey> vector_props;
  {
    // Held shared until the manifest names the new files: commits wait, so nothing reaches the
    // old segment that the new snapshot does not hold.
    std::shared_lock delta_lock(delta_mu_);
    CompactedGraph g = compact(snapshot_.get(), delta_);

    // Names entered by get-or-create are in neither snapshot nor delta; the dictionaries hold all.
    for (const auto& [id, name] : labels_.names()) g.label_names.try_emplace(id, name);
    for (const auto& [id, name] : etypes_.names()) g.etype_names.try_emplace(id, name);
    for (const auto& [id, name] : propkeys_.names()) g.propkey_names.try_emplace(id, name);
    // Node vectors live in the stores, which the next open rebuilds from the snapshot: write them
    // as vector-valued node properties so they survive the switch to a new segment.
    {
      std::shared_lock vg(vectors_mu_);
      std::unordered_map<NodeId, size_t, SeededHash> position;
      for (size_t i = 0; i < g.nodes.size(); ++i) position.emplace(g.nodes[i].id, i);
      // A vector deleted since the active snapshot was written is still a vector property there;
      // drop it unless the delta itself set that property (a vector set again is re-added below).
      for (const NodePropKey& slot : deleted_vectors_) {
        auto pos = position.find(slot.node);
        if (pos == position.end()) continue;
        const bool set_by_delta = delta_sets_prop(delta_.get_node_delta(slot.node), slot.key);
        if (drop_deleted_vector(g.nodes[pos->second].props, slot.key, set_by_delta)) vector_props.push_back(slot);
      }
      for (const auto& [key, store] : vector_stores_) {
        for (const auto& [node, vid] : store.manifest().node_to_vector) {
          auto pos = position.find(node);
          if (pos == position.end()) continue;
          if (store.write_as_property(node, key, g.nodes[pos->second].props)) {
            vector_props.push_back(NodePropKey{node, key});
          }
        }
      }
    }

    SnapshotBuildInput input;
    input.nodes = std::move(g.nodes);
    input.edges = std::move(g.edges);
    input.label_names.insert(g.label_names.begin(), g.label_names.end());
    input.etype_names.insert(g.etype_names.begin(), g.etype_names.end());
    input.propkey_names.insert(g.propkey_names.begin(), g.propkey_names.end());
    TOVIK_TRY(fill_name_gaps(input.label_names, "label"));
    TOVIK_TRY(fill_name_gaps(input.etype_names, "edge type"));
    TOVIK_TRY(fill_name_gaps(input.propkey_names, "property key"));
    input.generation = next.active_snapshot_gen;
    TOVIK_ASSIGN_OR_RETURN(snap_path, build_snapshot(path_, input));
    TOVIK_ASSIGN_OR_RETURN(std::shared_ptr<const MappedFile> mapping, MappedFile::map_path(snap_path));
    TOVIK_ASSIGN_OR_RETURN(new_snap, SnapshotData::parse(std::move(mapping)));
    // The stores are rebuilt from the new snapshot, as the next open rebuilds them: a vector-valued
    // node property it holds reads as the node's vector at once, not only after a reopen.
    VectorStoreMap new_stores = load_vector_stores(*new_snap);

    TOVIK_TRY(create_dirs_durable(wal_dir));
    const std::string seg_path = join_path(wal_dir, wal_segment_filename(next.active_wal_seg));
    // A segment of this id is named by no manifest (a failed earlier attempt): start it afresh.
    if (auto r = remove_file(seg_path); !r.ok() && r.error().os_error() != ENOENT) return r;
    TOVIK_ASSIGN_OR_RETURN(WalSegment seg, create_wal_segment(seg_path, next.active_wal_seg));

    bool renamed = false;
    Status written = write_manifest(path_, next, &renamed);
    if (!written.ok() && !renamed) return written;
    delta_lock.unlock();

    // From here the directory names the new files: switch to them whatever happens.
    {
      std::unique_lock dl(delta_mu_);
      delta_.clear();
    }
    {
      std::unique_lock sl(snapshot_mu_);
      snapshot_ = new_snap;
    }
    {
      std::unique_lock vg(vectors_mu_);
      vector_stores_ = std::move(new_stores);
      deleted_vectors_.clear();  // the new snapshot holds none of them
      note_vectors_locked();
    }
    if (mvcc_ && !vector_props.empty()) {
      std::lock_guard vs(mvcc_->version_store->mu);
      for (const NodePropKey& k : vector_props) mvcc_->version_store->value.remove_node_prop_chain(k.node, k.key);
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
  }
  remove_stale_snapshots(path_, next.active_snapshot_gen, old.active_snapshot_gen);
  (void)cleanup_snapshots(path_, manifest_);
  // Only now that the manifest naming the new segment is durable are the old segments never read
  // again; the one before the active segment stays, as the previous snapshot generation does.
  (void)remove_stale_segments(path_, manifest_.active_wal_seg);
  return {};
}

}  // namespace tovik
