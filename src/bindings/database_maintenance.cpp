// Database members: checkpoints, optimize, vacuum, statistics, the integrity check and the caches.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "bindings/database_frame.h"

namespace tovik::py::ops {
namespace {

// Runs the maintenance calls of an open database through its handle. Each function enters
// DbHandle::visit, which hands the engine to a generic lambda, so one body compiles for every
// layout. Where an engine answers with the type NotOnThisLayout, the choice is made at compile
// time and the caller gets a neutral result instead of an error. Failures reported as a status get
// one of the prefixes below, while statistics, the integrity check and cache calls pass their
// answers on without one.
constexpr char kCheckpointPrefix[] = "Failed to checkpoint: ";
constexpr char kBackgroundCheckpointPrefix[] = "Failed to background checkpoint: ";
constexpr char kOptimizePrefix[] = "Failed to optimize: ";
constexpr char kVacuumPrefix[] = "Failed to vacuum: ";

// Keeps the 64-bit pattern and changes only the type, so a counter of 2^63 or more comes out
// negative: 2^64 - 1 becomes -1.
int64_t bits(uint64_t v) { return static_cast<int64_t>(v); }

// A member the layout may not have: its neutral result when it answers NotOnThisLayout, else its
// own (a Status under `prefix`, or a plain value).
template <class T>
Outcome<Nothing> neutral_or(const char* prefix, T&& answer) {
  // The test must be `if constexpr`: the branch not taken is never instantiated, so status_or need
  // not accept NotOnThisLayout.
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, NotOnThisLayout>) {
    return Nothing{};
  } else {
    return status_or(prefix, answer);
  }
}

// `op(caches)` on the engine's caches; `neutral` on a layout without any.
template <class T, class Op>
Outcome<T> with_caches(const DbHandle& h, T neutral, Op&& op) {
  return h.visit([&](auto& db) -> Outcome<T> {
    // Held in a named local because the operations take `auto&`, which cannot bind to a temporary.
    auto caches = db.caches();
    if constexpr (std::is_same_v<decltype(caches), NotOnThisLayout>) {
      return neutral;
    } else if constexpr (std::is_void_v<decltype(op(caches))>) {
      // A void operation has no value to forward, so success is Nothing; callers with such an
      // operation therefore use Nothing as T.
      op(caches);
      return Nothing{};
    } else {
      return op(caches);
    }
  });
}

}  // namespace

// ---- Checkpoints and maintenance -------------------------------------------------------------

Outcome<Nothing> checkpoint(const DbHandle& h) {
  return h.visit([](auto& db) { return neutral_or(kCheckpointPrefix, db.checkpoint()); });
}

Outcome<Nothing> background_checkpoint(const DbHandle& h) {
  return h.visit([](auto& db) { return neutral_or(kBackgroundCheckpointPrefix, db.background_checkpoint()); });
}

Outcome<bool> should_checkpoint(const DbHandle& h, Threshold threshold) {
  return h.visit([&](auto& db) -> Outcome<bool> {
    auto answer = db.should_checkpoint(threshold.value);
    if constexpr (std::is_same_v<decltype(answer), NotOnThisLayout>) {
      // A layout without this member reports that no checkpoint is due, so a caller polling before
      // checkpoint() simply goes on.
      return false;
    } else {
      return answer;
    }
  });
}

Outcome<Nothing> optimize(const DbHandle& h, std::optional<SingleFileOptimizeOptions> options) {
  // Stays empty both when no options are given and when the options carry no compression; the
  // engine sees the same request in either case.
  std::optional<CompressionRequest> request;
  if (options && options->compression) {
    const auto& given = *options->compression;
    request = CompressionRequest{given.enabled, given.compression_type, given.min_size, given.level};
  }
  return h.visit([&](auto& db) -> Outcome<Nothing> {
    // Called on the engine's type, not on the object, so each layout applies its own rules to the
    // request before optimize runs.
    auto resolved = std::remove_cvref_t<decltype(db)>::optimize_options(request);
    // Refused before anything is read, with its own text and no operation prefix.
    if (!resolved) return fail_text(std::move(resolved).error());
    // Uses status_or and not neutral_or: optimize has no neutral result, so every layout must
    // answer with a status.
    return status_or(kOptimizePrefix, db.optimize(*resolved));
  });
}

Outcome<Nothing> vacuum(const DbHandle& h, ShrinkWal shrink_wal, std::optional<uint64_t> min_wal_size) {
  return h.visit([&](auto& db) { return neutral_or(kVacuumPrefix, db.vacuum(shrink_wal.value, min_wal_size)); });
}

Outcome<DbStats> stats(const DbHandle& h) {
  // The spelled-out return type turns the engine's plain value into an Outcome, and no prefix is
  // involved.
  return h.visit([](auto& db) -> Outcome<DbStats> { return db.stats(); });
}

Outcome<CheckResult> check(const DbHandle& h) {
  return h.visit([](auto& db) -> Outcome<CheckResult> { return db.check(); });
}

// ---- Caches: no prefix, no transaction, no failure after the frame ---------------------------

Outcome<bool> cache_is_enabled(const DbHandle& h) {
  // False covers both caches that are switched off and a layout that has none.
  return with_caches(h, false, [](auto& c) { return c.is_enabled(); });
}

Outcome<Nothing> cache_invalidate_node(const DbHandle& h, NodeId id) {
  return with_caches(h, Nothing{}, [&](auto& c) { c.invalidate_node(id); });
}

Outcome<Nothing> cache_invalidate_edge(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst) {
  return with_caches(h, Nothing{}, [&](auto& c) { c.invalidate_edge(src, etype, dst); });
}

Outcome<Nothing> cache_invalidate_key(const DbHandle& h, std::string key) {
  return with_caches(h, Nothing{}, [&](auto& c) { c.invalidate_key(key); });
}

Outcome<Nothing> cache_clear(const DbHandle& h) {
  return with_caches(h, Nothing{}, [](auto& c) { c.clear(); });
}
Outcome<Nothing> cache_clear_query(const DbHandle& h) {
  return with_caches(h, Nothing{}, [](auto& c) { c.clear_query(); });
}
Outcome<Nothing> cache_clear_key(const DbHandle& h) {
  return with_caches(h, Nothing{}, [](auto& c) { c.clear_key(); });
}
Outcome<Nothing> cache_clear_property(const DbHandle& h) {
  return with_caches(h, Nothing{}, [](auto& c) { c.clear_property(); });
}
Outcome<Nothing> cache_clear_traversal(const DbHandle& h) {
  return with_caches(h, Nothing{}, [](auto& c) { c.clear_traversal(); });
}
Outcome<Nothing> cache_reset_stats(const DbHandle& h) {
  return with_caches(h, Nothing{}, [](auto& c) { c.reset_stats(); });
}

Outcome<std::optional<CacheStats>> cache_stats(const DbHandle& h) {
  // An empty result has two sources that the caller cannot tell apart: a layout without caches,
  // and caches that return no statistics.
  return with_caches(h, std::optional<CacheStats>(), [](auto& c) {
    const std::optional<CacheStatsRecord> s = c.stats();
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
    // Wrapped explicitly because the lambda's return type is deduced: this return and the empty
    // one above must have the same type.
    return std::optional<CacheStats>(out);
  });
}

}  // namespace tovik::py::ops
