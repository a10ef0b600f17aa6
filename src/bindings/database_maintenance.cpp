// Database members: checkpoints, optimize, vacuum, statistics, the integrity check and the caches.
#include <optional>
#include <string>
#include <utility>

#include "bindings/database_frame.h"
#include "check/snapshot_check.h"
#include "core/single_file/checkpoint.h"

namespace tovik::py::ops {
namespace {

constexpr char kCheckpointPrefix[] = "Failed to checkpoint: ";
constexpr char kBackgroundCheckpointPrefix[] = "Failed to background checkpoint: ";
constexpr char kOptimizePrefix[] = "Failed to optimize: ";
constexpr char kVacuumPrefix[] = "Failed to vacuum: ";

int64_t bits(uint64_t v) { return static_cast<int64_t>(v); }

constexpr char kNoSnapshotToCheck[] = "No snapshot to check";

// What a multi-file database answers to the members that concern only the single-file log and
// caches: nothing is flushed, written or cleared.
constexpr auto nothing_to_do = [](MultiFileDb&) -> Outcome<Nothing> { return Nothing{}; };

}  // namespace

// ---- Checkpoints and maintenance -------------------------------------------------------------

Outcome<Nothing> checkpoint(const DbHandle& h) {
  return h.visit([](SingleFileDb& db) { return status_or(kCheckpointPrefix, db.checkpoint()); }, nothing_to_do);
}

Outcome<Nothing> background_checkpoint(const DbHandle& h) {
  return h.visit([](SingleFileDb& db) { return status_or(kBackgroundCheckpointPrefix, db.background_checkpoint()); },
                 nothing_to_do);
}

Outcome<bool> should_checkpoint(const DbHandle& h, Threshold threshold) {
  return h.visit([&](SingleFileDb& db) -> Outcome<bool> { return db.should_checkpoint(threshold.value); },
                 [](MultiFileDb&) -> Outcome<bool> { return false; });
}

Outcome<Nothing> optimize(const DbHandle& h, std::optional<SingleFileOptimizeOptions> options) {
  return h.visit(
      [&](SingleFileDb& db) -> Outcome<Nothing> {
        std::optional<tovik::CompressionOptions> compression;
        if (options && options->compression) {
          const auto& given = *options->compression;
          auto resolved = resolve_compression(
              CompressionRequest{given.enabled, given.compression_type, given.min_size, given.level});
          // Refused before anything is read, with its own text and no operation prefix.
          if (!resolved) return fail_text(std::move(resolved).error());
          compression = *resolved;
        }
        return status_or(kOptimizePrefix, db.optimize(compression));
      },
      // The options name a single-file compression; the directory layout's pipeline takes none.
      [](MultiFileDb& db) { return status_or(kOptimizePrefix, db.optimize()); });
}

Outcome<Nothing> vacuum(const DbHandle& h, ShrinkWal shrink_wal, std::optional<uint64_t> min_wal_size) {
  return h.visit(
      [&](SingleFileDb& db) { return status_or(kVacuumPrefix, db.vacuum(shrink_wal.value, min_wal_size)); },
      nothing_to_do);
}

Outcome<DbStats> stats(const DbHandle& h) {
  return h.visit(
      [](SingleFileDb& db) -> Outcome<DbStats> {
        const SingleFileStats s = db.stats();
        DbStats out;
        out.snapshot_gen = bits(s.snapshot_gen);
        out.snapshot_nodes = bits(s.snapshot_nodes);
        out.snapshot_edges = bits(s.snapshot_edges);
        out.snapshot_max_node_id = bits(s.snapshot_max_node_id);
        out.delta_nodes_created = bits(s.delta_nodes_created);
        out.delta_nodes_deleted = bits(s.delta_nodes_deleted);
        out.delta_edges_added = bits(s.delta_edges_added);
        out.delta_edges_deleted = bits(s.delta_edges_deleted);
        out.wal_segment = bits(s.wal_segment);
        out.wal_bytes = bits(s.wal_bytes);
        out.recommend_compact = s.recommend_compact;
        out.current_nodes = bits(s.current_nodes);
        out.current_edges = bits(s.current_edges);
        return out;
      },
      [](MultiFileDb& db) -> Outcome<DbStats> { return db.stats(); });
}

Outcome<CheckResult> check(const DbHandle& h) {
  return h.visit(
      [](SingleFileDb& db) -> Outcome<CheckResult> {
        SingleFileDb::CheckReport r = db.check();
        CheckResult out;
        out.valid = r.valid;
        out.errors = std::move(r.errors);
        out.warnings = std::move(r.warnings);
        return out;
      },
      // The structural check of the current snapshot file; the delta is not examined.
      [](MultiFileDb& db) -> Outcome<CheckResult> {
        MultiFileView view = db.read();
        if (!view.snapshot()) {
          // The manifest names a snapshot the open could not load (the handle refuses writes for
          // it): nothing to check is not the same as nothing wrong.
          if (db.manifest().active_snapshot_gen != 0) {
            const std::optional<DbError> blocker = db.write_blocker();
            return CheckResult{false,
                               {blocker ? blocker->message()
                                        : "Invalid snapshot: snapshot generation " +
                                              std::to_string(db.manifest().active_snapshot_gen) + " is not loaded"},
                               {}};
          }
          return CheckResult{true, {}, {kNoSnapshotToCheck}};
        }
        return check_snapshot(*view.snapshot());
      });
}

// ---- Caches: no prefix, no transaction, no failure after the frame ---------------------------

Outcome<bool> cache_is_enabled(const DbHandle& h) {
  return h.visit([](SingleFileDb& db) -> Outcome<bool> { return db.cache_is_enabled(); },
                 [](MultiFileDb&) -> Outcome<bool> { return false; });
}

Outcome<Nothing> cache_invalidate_node(const DbHandle& h, NodeId id) {
  return h.visit(
      [&](SingleFileDb& db) -> Outcome<Nothing> {
        db.cache_invalidate_node(id);
        return Nothing{};
      },
      nothing_to_do);
}

Outcome<Nothing> cache_invalidate_edge(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst) {
  return h.visit(
      [&](SingleFileDb& db) -> Outcome<Nothing> {
        db.cache_invalidate_edge(src, etype, dst);
        return Nothing{};
      },
      nothing_to_do);
}

Outcome<Nothing> cache_invalidate_key(const DbHandle& h, std::string key) {
  return h.visit(
      [&](SingleFileDb& db) -> Outcome<Nothing> {
        db.cache_invalidate_key(key);
        return Nothing{};
      },
      nothing_to_do);
}

namespace {
template <void (SingleFileDb::*Op)()>
Outcome<Nothing> cache_op(const DbHandle& h) {
  return h.visit(
      [](SingleFileDb& db) -> Outcome<Nothing> {
        (db.*Op)();
        return Nothing{};
      },
      nothing_to_do);
}
}  // namespace

Outcome<Nothing> cache_clear(const DbHandle& h) { return cache_op<&SingleFileDb::cache_clear>(h); }
Outcome<Nothing> cache_clear_query(const DbHandle& h) { return cache_op<&SingleFileDb::cache_clear_query>(h); }
Outcome<Nothing> cache_clear_key(const DbHandle& h) { return cache_op<&SingleFileDb::cache_clear_key>(h); }
Outcome<Nothing> cache_clear_property(const DbHandle& h) { return cache_op<&SingleFileDb::cache_clear_property>(h); }
Outcome<Nothing> cache_clear_traversal(const DbHandle& h) { return cache_op<&SingleFileDb::cache_clear_traversal>(h); }
Outcome<Nothing> cache_reset_stats(const DbHandle& h) { return cache_op<&SingleFileDb::cache_reset_stats>(h); }

Outcome<std::optional<CacheStats>> cache_stats(const DbHandle& h) {
  return h.visit(
      [](SingleFileDb& db) -> Outcome<std::optional<CacheStats>> {
        const std::optional<CacheStatsRecord> s = db.cache_stats();
        if (!s) return std::optional<CacheStats>();
        CacheStats out;
        out.property_cache_hits = bits(s->property_cache_hits);
        out.property_cache_misses = bits(s->property_cache_misses);
        out.property_cache_size = bits(s->property_cache_size);
        out.traversal_cache_hits = bits(s->traversal_cache_hits);
        out.traversal_cache_misses = bits(s->traversal_cache_misses);
        out.traversal_cache_size = bits(s->traversal_cache_size);
        out.query_cache_hits = bits(s->query_cache_hits);
        out.query_cache_misses = bits(s->query_cache_misses);
        out.query_cache_size = bits(s->query_cache_size);
        return std::optional<CacheStats>(out);
      },
      [](MultiFileDb&) -> Outcome<std::optional<CacheStats>> { return std::optional<CacheStats>(); });
}

}  // namespace tovik::py::ops
