// The open routine behind Database(path, options) and open_database(path, options): option
// defaults, the path rule, and the choice of layout.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/database.h"
#include "bindings/pacing.h"
#include "util/platform.h"
#include "util/thread_pool.h"

namespace tovik::py {
namespace {

constexpr char kOpenPrefix[] = "Failed to open database: ";

// Defaults of the settings the caller left unset (page size, WAL size and checkpoint threshold:
// the engine's kDefault* constants).
constexpr uint64_t kDefaultCacheEntries = 10000;  // node and edge properties each
constexpr uint64_t kDefaultTraversalEntries = 5000;
constexpr uint64_t kDefaultQueryEntries = 1000;

// A signed setting that only makes sense as a count or a duration: a negative value would reach
// the engine as a number near 2^64 (a cache reserving that many entries, a collector sleeping
// for ages), so it is refused at the door.
std::optional<std::string> refuse_negative(const char* field, const std::optional<int64_t>& value) {
  if (!value || *value >= 0) return std::nullopt;
  return std::string(kOpenPrefix) + "Invalid option: " + field + " must not be negative (got " +
         std::to_string(*value) + ")";
}

// Lets the other threads of the interpreter run while this one works outside it; the interpreter
// lock is taken back on every way out, an exception included. A wait inside the stretch is paced
// on the state saved here (InterpreterPacing), which its checks keep up to date.
class InterpreterReleased {
 public:
  InterpreterReleased() : state_(PyEval_SaveThread()) {}
  // Taking the lock back may end the thread instead (see PacingScope); a check that ended it
  // already has forgotten the state.
  ~InterpreterReleased() noexcept(false) {
    if (state_) PyEval_RestoreThread(state_);
  }
  InterpreterReleased(const InterpreterReleased&) = delete;
  InterpreterReleased& operator=(const InterpreterReleased&) = delete;
  PyThreadState** state() { return &state_; }

 private:
  PyThreadState* state_;
};

// The extension of the last component: after its last dot, unless the component has no dot,
// starts with its only dot (".tovik"), or is "..".
std::optional<std::string_view> extension_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::string single_file_path(const std::string& path) {
  if (extension_of(path) == kSingleFileExtension) return path;
  return path + kSingleFileSuffix;
}

Result<DbHandle, std::optional<std::string>> open_database_at_path(const std::string& path,
                                                                   const std::optional<OpenOptions>& given) {
  const OpenOptions options = given.value_or(OpenOptions{});
  const bool read_only = options.read_only.value_or(false);
  const bool create_if_missing = options.create_if_missing.value_or(true);
  const bool lock_file = options.lock_file.value_or(true);

  // The system's calls stop at a NUL byte: such a path would open or create a different, shorter
  // name than the one given.
  if (auto text = check_path_text(path); !text.ok()) return make_err(std::string(kOpenPrefix) + text.error().message());

  // The workers a fold runs on are started now, while memory is likely plentiful, rather than by
  // the first fold, which may meet memory running short and have to do without them.
  ThreadPool::warm_up();

  if (is_directory(path)) {
    // The directory layout. The MVCC numbers are read only with MVCC on; the engine supplies
    // its own defaults for those left unset.
    if (options.mvcc.value_or(false)) {
      for (auto refusal : {refuse_negative("mvcc_gc_interval_ms", options.mvcc_gc_interval_ms),
                           refuse_negative("mvcc_retention_ms", options.mvcc_retention_ms)}) {
        if (refusal) return make_err(*refusal);
      }
    }
    MultiFileOpenOptions mf;
    if (options.mvcc_gc_interval_ms) mf.mvcc_gc_interval_ms = static_cast<uint64_t>(*options.mvcc_gc_interval_ms);
    if (options.mvcc_retention_ms) mf.mvcc_retention_ms = static_cast<uint64_t>(*options.mvcc_retention_ms);
    mf.mvcc_max_chain_depth = options.mvcc_max_chain_depth;
    mf.read_only = read_only;
    mf.create_if_missing = create_if_missing;
    mf.lock_file = lock_file;
    mf.mvcc = options.mvcc.value_or(false);
    // The open waits for as long as another process holds the directory's lock; the other
    // threads of this interpreter must not stop meanwhile, and Ctrl-C ends the wait with
    // KeyboardInterrupt. The engine's open touches no Python object but through the pacing's
    // checks (a lock held by this process itself fails at once, so nothing here waits for a
    // thread that needs the interpreter).
    bool interrupted = false;
    auto engine = [&] {
      InterpreterReleased released;
      InterpreterPacing pacing(released.state());
      mf.pacing = &pacing;
      auto opened = MultiFileDb::open(path, mf);
      interrupted = pacing.raised();
      return opened;
    }();
    if (interrupted) return make_err(std::nullopt);
    if (!engine) return make_err(std::string(kOpenPrefix) + engine.error().message());
    return DbHandle(AnyEngine(std::move(*engine)));
  }

  SingleFileOpenOptions sf;
  sf.page_size = options.page_size.value_or(kDefaultPageSize);
  sf.wal_size = options.wal_size.value_or(kDefaultWalSize);
  double threshold = options.checkpoint_threshold.value_or(kDefaultCheckpointThreshold);
  if (threshold < 0.0) threshold = 0.0;  // NaN compares false both ways and stays NaN
  if (threshold > 1.0) threshold = 1.0;
  sf.checkpoint_threshold = threshold;
  sf.read_only = read_only;
  sf.create_if_missing = create_if_missing;
  sf.auto_checkpoint = options.auto_checkpoint.value_or(false);
  sf.background_checkpoint = options.background_checkpoint.value_or(true);
  sf.sync_mode = static_cast<tovik::SyncMode>(options.sync_mode ? options.sync_mode->mode : kSyncFull);
  sf.lock_file = lock_file;
  // The caches are read only with cache_enabled. A limit bounds a table's entries; nothing is
  // reserved for it up front.
  if (options.cache_enabled.value_or(false)) {
    const std::pair<const char*, std::optional<int64_t>> sizes[] = {
        {"cache_max_node_props", options.cache_max_node_props},
        {"cache_max_edge_props", options.cache_max_edge_props},
        {"cache_max_traversal_entries", options.cache_max_traversal_entries},
        {"cache_max_query_entries", options.cache_max_query_entries},
        {"cache_query_ttl_ms", options.cache_query_ttl_ms},
    };
    for (const auto& [field, value] : sizes) {
      if (auto refusal = refuse_negative(field, value)) return make_err(*refusal);
    }
    auto size = [](const std::optional<int64_t>& v, uint64_t fallback) {
      return v ? static_cast<uint64_t>(*v) : fallback;
    };
    std::optional<uint64_t> ttl;
    if (options.cache_query_ttl_ms) ttl = static_cast<uint64_t>(*options.cache_query_ttl_ms);
    sf.cache = CacheConfig::with_limits(size(options.cache_max_node_props, kDefaultCacheEntries),
                                        size(options.cache_max_edge_props, kDefaultCacheEntries),
                                        size(options.cache_max_traversal_entries, kDefaultTraversalEntries),
                                        size(options.cache_max_query_entries, kDefaultQueryEntries), ttl);
    // The limit rule's own text, without the engine's error wrapping.
    if (auto refusal = sf.cache->validate()) return make_err(std::string(kOpenPrefix) + *refusal);
  }

  auto engine = SingleFileDb::open(single_file_path(path), sf);
  if (!engine) return make_err(std::string(kOpenPrefix) + engine.error().message());
  return DbHandle(AnyEngine(std::move(*engine)));
}

}  // namespace tovik::py
