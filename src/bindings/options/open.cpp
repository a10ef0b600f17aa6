/*
 * Tells Python about the sync mode and the option records for opening, streaming and pagination,
 * and builds their repr texts. Each declare function is run by type_object when the Python type is
 * first needed; it fills a ClassBuilder, from which build() makes the type. From then on the
 * interpreter creates and reads the records through the generated slots, and the repr functions
 * run under a shared borrow and just read the record. Nothing here applies defaults or checks
 * ranges: an option that was not given stays absent.
 */
#include "bindings/options/open.h"

#include <string>

namespace tovik::py {
namespace {

// The three factories return the record by value, and result_to_py moves it into a fresh Python
// object. As SyncMode declares no equality, two results of full() are different objects that
// compare unequal.
SyncMode sync_full() { return SyncMode{kSyncFull}; }
SyncMode sync_normal() { return SyncMode{kSyncNormal}; }
SyncMode sync_off() { return SyncMode{kSyncOff}; }

// Gives the Python call that makes the same mode. The default branch covers kSyncOff and also any
// value outside 0 to 2, so every path returns a text.
std::string sync_mode_repr(const SyncMode& m) {
  switch (m.mode) {
    case kSyncFull: return "SyncMode.full()";
    case kSyncNormal: return "SyncMode.normal()";
    default: return "SyncMode.off()";
  }
}

// Shows three of the fields, so two records with the same text may still differ, for example in
// page_size or sync_mode. With just read_only=True given, the result is
// "OpenOptions(read_only=Some(true), create_if_missing=None, cache_enabled=None)".
std::string open_options_repr(const OpenOptions& o) {
  std::string out = "OpenOptions(read_only=";
  append_opt_bool(out, o.read_only);
  out += ", create_if_missing=";
  append_opt_bool(out, o.create_if_missing);
  out += ", cache_enabled=";
  append_opt_bool(out, o.cache_enabled);
  out += ")";
  return out;
}

// The number is printed as stored, without a range check: -5 gives
// "StreamOptions(batch_size=Some(-5))".
std::string stream_options_repr(const StreamOptions& o) {
  std::string out = "StreamOptions(batch_size=";
  append_opt_int(out, o.batch_size);
  out += ")";
  return out;
}

// The cursor is quoted, so an absent one (None) differs from one whose text is "None". A limit of
// 10 without a cursor gives "PaginationOptions(limit=Some(10), cursor=None)".
std::string pagination_options_repr(const PaginationOptions& o) {
  std::string out = "PaginationOptions(limit=";
  append_opt_int(out, o.limit);
  out += ", cursor=";
  append_opt_quoted(out, o.cursor);
  out += ")";
  return out;
}

}  // namespace

// With no constructor declared, build() installs no_constructor_new, so calling SyncMode() raises
// a TypeError and Python code uses the static methods. No field is declared either, so the mode
// number is not an attribute.
void PyClass<SyncMode>::declare(ClassBuilder<SyncMode>& c) {
  c.name("SyncMode")
      .doc("Synchronization mode for WAL writes\n\n"
           "Controls the durability vs performance trade-off for commits.\n"
           "- \"full\": Fsync on every commit (durable to OS, slowest)\n"
           "- \"normal\": Fsync only on checkpoint (~1000x faster, safe from app crash)\n"
           "- \"off\": No fsync (fastest, data may be lost on any crash)")
      .static_method<&sync_full>("full()", "Full durability: fsync on every commit")
      .static_method<&sync_normal>("normal()",
                                   "Normal: fsync on checkpoint only (~1000x faster)\n"
                                   "Safe from application crashes, but not OS crashes.")
      .static_method<&sync_off>("off()", "No fsync (fastest, for testing only)")
      .repr<&sync_mode_repr>();
}

// The signature and the field calls must keep the same order, because argument i is stored through
// field entry i. build() compares just the counts (21 names, 21 fields): swapping two names of the
// same kind would silently fill the wrong fields. A new option needs an entry in both places,
// within kMaxParams.
void PyClass<OpenOptions>::declare(ClassBuilder<OpenOptions>& c) {
  using O = OpenOptions;
  c.name("OpenOptions")
      .doc("Options for opening a database")
      .constructor(
          "(read_only=None, create_if_missing=None, lock_file=None, require_locking=None, mvcc=None, "
          "mvcc_gc_interval_ms=None, mvcc_retention_ms=None, mvcc_max_chain_depth=None, page_size=None, "
          "wal_size=None, auto_checkpoint=None, checkpoint_threshold=None, background_checkpoint=None, "
          "cache_snapshot=None, cache_enabled=None, cache_max_node_props=None, cache_max_edge_props=None, "
          "cache_max_traversal_entries=None, cache_max_query_entries=None, cache_query_ttl_ms=None, "
          "sync_mode=None)")
      .field_rw<&O::read_only>("read_only", "Open in read-only mode")
      .field_rw<&O::create_if_missing>("create_if_missing", "Create database if it doesn't exist")
      .field_rw<&O::lock_file>("lock_file", "Acquire file lock (multi-file only)")
      .field_rw<&O::require_locking>("require_locking", "Require locking support (multi-file only)")
      .field_rw<&O::mvcc>("mvcc", "Enable MVCC (multi-file only)")
      .field_rw<&O::mvcc_gc_interval_ms>("mvcc_gc_interval_ms", "MVCC GC interval in ms (multi-file only)")
      .field_rw<&O::mvcc_retention_ms>("mvcc_retention_ms", "MVCC retention in ms (multi-file only)")
      .field_rw<&O::mvcc_max_chain_depth>("mvcc_max_chain_depth", "MVCC max version chain depth (multi-file only)")
      .field_rw<&O::page_size>("page_size", "Page size in bytes (default 4096)")
      .field_rw<&O::wal_size>("wal_size", "WAL size in bytes (default 1MB)")
      .field_rw<&O::auto_checkpoint>("auto_checkpoint", "Enable auto-checkpoint when WAL usage exceeds threshold")
      .field_rw<&O::checkpoint_threshold>("checkpoint_threshold",
                                         "WAL usage threshold (0.0-1.0) to trigger auto-checkpoint")
      .field_rw<&O::background_checkpoint>("background_checkpoint", "Use background (non-blocking) checkpoint")
      .field_rw<&O::cache_snapshot>("cache_snapshot", "Cache parsed snapshot in memory (single-file only)")
      .field_rw<&O::cache_enabled>("cache_enabled", "Enable caching")
      .field_rw<&O::cache_max_node_props>("cache_max_node_props", "Max node properties in cache")
      .field_rw<&O::cache_max_edge_props>("cache_max_edge_props", "Max edge properties in cache")
      .field_rw<&O::cache_max_traversal_entries>("cache_max_traversal_entries", "Max traversal cache entries")
      .field_rw<&O::cache_max_query_entries>("cache_max_query_entries", "Max query cache entries")
      .field_rw<&O::cache_query_ttl_ms>("cache_query_ttl_ms", "Query cache TTL in milliseconds")
      .field_hidden<&O::sync_mode>("sync_mode")
      .repr<&open_options_repr>();
}

// The field converts as an optional I64: None leaves it absent, True is taken as 1, and 2.5 raises
// a TypeError that starts with "argument 'batch_size': ".
void PyClass<StreamOptions>::declare(ClassBuilder<StreamOptions>& c) {
  c.name("StreamOptions")
      .doc("Options for streaming node/edge batches")
      .constructor("(batch_size=None)")
      .field_rw<&StreamOptions::batch_size>("batch_size")
      .repr<&stream_options_repr>();
}

// PaginationOptions(10, "abc") gives one positional value per field, so construct_vectorcall
// stores both without match_args; any other call shape is matched by name first.
void PyClass<PaginationOptions>::declare(ClassBuilder<PaginationOptions>& c) {
  c.name("PaginationOptions")
      .doc("Options for cursor-based pagination")
      .constructor("(limit=None, cursor=None)")
      .field_rw<&PaginationOptions::limit>("limit")
      .field_rw<&PaginationOptions::cursor>("cursor")
      .repr<&pagination_options_repr>();
}

}  // namespace tovik::py
