// The MVCC garbage collector: removes versions no reader can need any more (below a horizon set
// by the oldest active transaction and the retention window), versions beyond the configured chain
// depth, committed transaction records below the horizon and their commit times. One pass runs at
// open; then a background thread of the database runs a pass every interval until stopped.
//
// MvccState bundles the shared parts: the transaction manager, the version store and the collector
// state, each behind its own mutex. Whoever holds more than one takes them in the order
// TxManager, VersionStore, GcState.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/multi_file/mvcc/conflict.h"
#include "engine/multi_file/mvcc/version_chain.h"

namespace tovik {

struct GcState {
  uint64_t mvcc_gc_interval_ms = 5000;
  uint64_t mvcc_retention_ms = 60000;
  uint64_t mvcc_max_chain_depth = 10;
  uint64_t versions_pruned = 0;
  uint64_t depth_truncations = 0;
  uint64_t gc_runs = 0;
  uint64_t last_gc_time = 0;  // wall ms at the end of the last pass
  uint64_t committed_records_pruned = 0;
  std::atomic<bool> running{false};
};

struct GcPassResult {
  uint64_t versions_removed = 0;
  uint64_t chains_cut = 0;
  uint64_t committed_removed = 0;
  bool skipped = false;
};

// One pass; the caller holds the three mutexes. `now_ms` is the wall clock (a parameter so that
// tests can place commits inside or outside the retention window).
GcPassResult run_gc_pass(GcState& gc, TxManager& txm, VersionStore& store, uint64_t now_ms);
GcPassResult run_gc_pass(GcState& gc, TxManager& txm, VersionStore& store);

template <class T>
struct Guarded {
  std::mutex mu;
  T value;
  template <class... A>
  explicit Guarded(A&&... args) : value(std::forward<A>(args)...) {}
};

// The collector thread's handle. The stop flag is also a wake-up: stop() interrupts the sleep,
// so closing a database does not wait for the rest of an interval.
class GcHandle {
 public:
  GcHandle() = default;
  GcHandle(const GcHandle&) = delete;
  GcHandle& operator=(const GcHandle&) = delete;
  ~GcHandle() { stop(); }

  // Sets the stop flag, wakes the thread and joins it. A second call finds no thread and returns.
  void stop();
  bool stopped() const { return stop_.load(); }

 private:
  friend class MvccState;
  std::atomic<bool> stop_{false};
  std::mutex wake_mu_;
  std::condition_variable wake_;
  std::mutex thread_mu_;
  std::optional<pthread_t> thread_;
};

class MvccState {
 public:
  struct Settings {
    uint64_t gc_interval_ms = 5000;
    uint64_t retention_ms = 60000;
    uint64_t max_chain_depth = 10;
  };

  MvccState(TxId next_tx_id, uint64_t current_ts, const Settings& s);
  ~MvccState() { gc.stop(); }

  // Runs the first pass under the three mutexes, then starts the collector thread (2 MiB stack).
  Status start_collector();

  std::shared_ptr<Guarded<TxManager>> tx_manager;
  std::shared_ptr<Guarded<VersionStore>> version_store;
  std::shared_ptr<Guarded<GcState>> gc_state;
  GcHandle gc;
};

}  // namespace tovik
