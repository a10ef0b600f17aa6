#include "engine/multi_file/mvcc/gc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

namespace tovik {
namespace {

// Horizon pass over linked chains (node or edge): a chain whose head is below the horizon goes
// whole (counted once); otherwise the chain is cut after its newest version below the horizon and
// each released version counts.
template <class Map>
uint64_t prune_linked(Map& chains, uint64_t horizon) {
  uint64_t count = 0;
  for (auto it = chains.begin(); it != chains.end();) {
    auto& head = it->second;
    if (head->commit_ts < horizon) {
      it = chains.erase(it);
      ++count;
      continue;
    }
    for (auto* v = head.get(); v && v->prev; v = v->prev.get()) {
      if (v->prev->commit_ts < horizon) {
        auto* keep = v->prev.get();
        auto rest = std::move(keep->prev);
        for (auto* r = rest.get(); r; r = r->prev.get()) ++count;
        rest.reset();
        break;
      }
    }
    ++it;
  }
  return count;
}

// Depth pass over linked chains: a chain longer than depth (any chain with depth 0) keeps its
// newest max(depth, 1) versions when every version to be dropped is at or above the threshold.
template <class Map>
uint64_t truncate_linked(Map& chains, uint64_t depth, uint64_t threshold) {
  uint64_t count = 0;
  const uint64_t keep_n = std::max<uint64_t>(depth, 1);
  for (auto& [key, head] : chains) {
    auto* last_kept = head.get();
    uint64_t n = 1;
    while (n < keep_n && last_kept->prev) {
      last_kept = last_kept->prev.get();
      ++n;
    }
    if (!last_kept->prev) {
      if (depth == 0) ++count;  // a one-version chain counts as cut with depth 0
      continue;
    }
    bool all_recent = true;
    for (auto* r = last_kept->prev.get(); r; r = r->prev.get()) {
      if (r->commit_ts < threshold) {
        all_recent = false;
        break;
      }
    }
    if (!all_recent) continue;
    last_kept->prev.reset();
    ++count;
  }
  return count;
}

void* gc_thread_main(void* arg);

struct ThreadArgs {
  std::shared_ptr<Guarded<GcState>> gc;
  std::shared_ptr<Guarded<TxManager>> txm;
  std::shared_ptr<Guarded<VersionStore>> store;
  GcHandle* handle;
  std::atomic<bool>* stop;
  std::mutex* wake_mu;
  std::condition_variable* wake;
};

void* gc_thread_main(void* arg) {
  std::unique_ptr<ThreadArgs> a(static_cast<ThreadArgs*>(arg));
  for (;;) {
    uint64_t interval;
    {
      std::lock_guard g(a->gc->mu);
      interval = a->gc->value.mvcc_gc_interval_ms;
    }
    {
      // Slept in pieces of at most a day: a longer interval handed to the clock whole would
      // overflow its arithmetic and wake at once, running passes back to back.
      constexpr uint64_t kMaxWaitMs = 86400000;
      std::unique_lock w(*a->wake_mu);
      for (uint64_t left = interval; left > 0;) {
        const uint64_t step = std::min(left, kMaxWaitMs);
        if (a->wake->wait_for(w, std::chrono::milliseconds(step), [&] { return a->stop->load(); })) break;
        left -= step;
      }
    }
    if (a->stop->load()) break;
    std::lock_guard t(a->txm->mu);
    std::lock_guard v(a->store->mu);
    std::lock_guard g(a->gc->mu);
    // A pass only gives memory back; one that cannot have what it needs waits for the next
    // interval rather than end the process.
    try {
      (void)run_gc_pass(a->gc->value, a->txm->value, a->store->value);
    } catch (const std::bad_alloc&) {
    }
  }
  return nullptr;
}

}  // namespace

GcPassResult run_gc_pass(GcState& gc, TxManager& txm, VersionStore& store) {
  return run_gc_pass(gc, txm, store, wall_clock_ms());
}

GcPassResult run_gc_pass(GcState& gc, TxManager& txm, VersionStore& store, uint64_t now_ms) {
  if (gc.running.exchange(true)) return GcPassResult{0, 0, 0, true};
  // A pass that throws (memory running out) must not leave every later one refused as running.
  struct Done {
    std::atomic<bool>& running;
    ~Done() { running.store(false, std::memory_order_release); }
  } done{gc.running};
  const uint64_t min_active = txm.min_active_ts();
  const uint64_t cutoff = now_ms > gc.mvcc_retention_ms ? now_ms - gc.mvcc_retention_ms : 0;
  uint64_t recent = txm.current_ts();
  for (const auto& [ts, wall] : txm.commit_times()) {
    if (wall >= cutoff && ts < recent) recent = ts;
  }
  const uint64_t horizon = std::min(min_active, recent);

  uint64_t versions = prune_linked(store.node_versions(), horizon);
  versions += prune_linked(store.edge_versions(), horizon);
  versions += store.node_prop_versions().prune_before(horizon);
  versions += store.edge_prop_versions().prune_before(horizon);

  const uint64_t depth = gc.mvcc_max_chain_depth;
  uint64_t cuts = truncate_linked(store.node_versions(), depth, min_active);
  cuts += truncate_linked(store.edge_versions(), depth, min_active);
  cuts += store.node_prop_versions().truncate_to_depth(depth, min_active);
  cuts += store.edge_prop_versions().truncate_to_depth(depth, min_active);

  uint64_t committed = 0;
  auto& txs = txm.transactions();
  for (auto it = txs.begin(); it != txs.end();) {
    const TxRecord& r = it->second;
    if (r.status == TxStatus::Committed && r.commit_ts && *r.commit_ts < horizon) {
      it = txs.erase(it);
      ++committed;
    } else {
      ++it;
    }
  }
  auto& times = txm.commit_times();
  for (auto it = times.begin(); it != times.end();) {
    it = it->first < horizon ? times.erase(it) : std::next(it);
  }

  gc.versions_pruned += versions;
  gc.depth_truncations += cuts;
  gc.gc_runs += 1;
  gc.last_gc_time = wall_clock_ms();
  gc.committed_records_pruned += committed;
  return GcPassResult{versions, cuts, committed, false};
}

void GcHandle::stop() {
  {
    std::lock_guard w(wake_mu_);
    stop_.store(true);
  }
  wake_.notify_all();
  std::lock_guard t(thread_mu_);
  if (!thread_) return;
  pthread_t th = *thread_;
  thread_.reset();
  // The thread's end status carries nothing; a join failure would mean a corrupted handle.
  if (pthread_join(th, nullptr) != 0) std::abort();
}

MvccState::MvccState(TxId next_tx_id, uint64_t current_ts, const Settings& s)
    : tx_manager(std::make_shared<Guarded<TxManager>>(next_tx_id, current_ts)),
      version_store(std::make_shared<Guarded<VersionStore>>()),
      gc_state(std::make_shared<Guarded<GcState>>()) {
  gc_state->value.mvcc_gc_interval_ms = s.gc_interval_ms;
  gc_state->value.mvcc_retention_ms = s.retention_ms;
  gc_state->value.mvcc_max_chain_depth = s.max_chain_depth;
}

Status MvccState::start_collector() {
  gc.stop_.store(false);
  {
    std::lock_guard t(tx_manager->mu);
    std::lock_guard v(version_store->mu);
    std::lock_guard g(gc_state->mu);
    (void)run_gc_pass(gc_state->value, tx_manager->value, version_store->value);
  }
  auto* args = new ThreadArgs{gc_state, tx_manager, version_store, &gc, &gc.stop_, &gc.wake_mu_, &gc.wake_};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2u << 20);
  pthread_t th;
  const int rc = pthread_create(&th, &attr, gc_thread_main, args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete args;
    return db_err(DbError::internal("Failed to start the MVCC garbage collector thread: " + std::string(std::strerror(rc))));
  }
  std::lock_guard t(gc.thread_mu_);
  gc.thread_ = th;
  return {};
}

}  // namespace tovik
