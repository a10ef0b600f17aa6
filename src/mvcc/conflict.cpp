/*
 * Tracks transactions and detects write conflicts by comparing logical timestamps. A transaction
 * takes its start timestamp in begin, collects keys through record_write, and is tested by
 * check_conflicts against the latest commit timestamp of each key. commit does not repeat that
 * test, so the check has to come first. Committed keys are pruned once there are too many, but
 * only those no active transaction could still conflict with.
 */
#include "mvcc/conflict.h"

#include <algorithm>
#include <vector>

#include "util/platform.h"

namespace tovik {

const char* tx_status_name(TxStatus s) {
  switch (s) {
    case TxStatus::Active: return "Active";
    case TxStatus::Committed: return "Committed";
    case TxStatus::Aborted: break;
  }
  return "Aborted";
}

uint64_t wall_clock_ms() { return wall_clock_ns() / 1000000; }

std::pair<TxId, uint64_t> TxManager::begin() {
  const TxId txid = next_tx_id_++;
  // The clock is read but not advanced, so transactions begun between two commits share a start
  // timestamp.
  const uint64_t start_ts = current_ts_;
  TxRecord rec;
  rec.txid = txid;
  rec.start_ts = start_ts;
  transactions_.insert_or_assign(txid, std::move(rec));
  ++active_count_;
  return {txid, start_ts};
}

void TxManager::record_write(TxId txid, std::string key) {
  auto it = transactions_.find(txid);
  if (it == transactions_.end() || it->second.status != TxStatus::Active) return;
  // The set drops repeated keys while write_order keeps first-write order. The insert copies the
  // key, which leaves it intact for the move.
  if (it->second.write_set.insert(key).second) it->second.write_order.push_back(std::move(key));
}

Status TxManager::check_conflicts(TxId txid) const {
  auto it = transactions_.find(txid);
  if (it == transactions_.end()) return db_err(DbError::internal("Transaction " + std::to_string(txid) + " not found"));
  const TxRecord& rec = it->second;
  if (rec.status != TxStatus::Active) {
    return db_err(DbError::internal("Transaction " + std::to_string(txid) + " is not active (status: " +
                                    tx_status_name(rec.status) + ")"));
  }
  std::vector<std::string> conflicts;
  for (const std::string& key : rec.write_order) {
    auto c = committed_writes_.find(key);
    // Equality counts as a conflict: if A and B both start at 5 and A commits at 5, B must see A's
    // keys as conflicting. A transaction begun afterwards starts at 6 and does not.
    if (c != committed_writes_.end() && c->second >= rec.start_ts) conflicts.push_back(key);
  }
  if (!conflicts.empty()) return db_err(DbError::conflict(std::move(conflicts), txid));
  return {};
}

TxCommitResult TxManager::commit(TxId txid) {
  const uint64_t commit_ts = current_ts_++;
  auto it = transactions_.find(txid);
  if (it != transactions_.end()) {
    TxRecord& rec = it->second;
    if (rec.status == TxStatus::Active && active_count_ > 0) --active_count_;
    rec.status = TxStatus::Committed;
    rec.commit_ts = commit_ts;
    commit_times_[commit_ts] = wall_clock_ms();
    for (const std::string& key : rec.write_order) {
      auto [slot, inserted] = committed_writes_.try_emplace(key, commit_ts);
      if (!inserted && slot->second < commit_ts) slot->second = commit_ts;
    }
  }
  if (committed_writes_.size() > kCommittedWritesLimit) prune_committed_writes();
  TxCommitResult result{commit_ts, active_count_ != 0};
  // While others are active the record stays, marked Committed; the flag in the result tells the
  // caller which case applied.
  if (active_count_ == 0) transactions_.erase(txid);
  return result;
}

void TxManager::prune_committed_writes() {
  const uint64_t horizon = min_active_ts();
  std::vector<std::pair<uint64_t, const std::string*>> entries;
  entries.reserve(committed_writes_.size());
  for (const auto& [key, ts] : committed_writes_) entries.emplace_back(ts, &key);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> doomed;
  size_t remaining = committed_writes_.size();
  for (const auto& [ts, key] : entries) {
    // Entries are sorted oldest first, so the first one at or past the horizon ends the search: it
    // and all later ones may still conflict with an active transaction.
    if (remaining <= kCommittedWritesPruneTarget || ts >= horizon) break;
    // Copies the key, since `entries` points into the map that is about to be erased from.
    doomed.push_back(*key);
    --remaining;
  }
  for (const std::string& k : doomed) committed_writes_.erase(k);
  committed_writes_pruned_ += doomed.size();
}

void TxManager::remove(TxId txid) {
  auto it = transactions_.find(txid);
  if (it == transactions_.end()) return;
  // A transaction that has already committed was taken off the count then, so it is not subtracted
  // twice.
  if (it->second.status == TxStatus::Active && active_count_ > 0) --active_count_;
  it->second.status = TxStatus::Aborted;
  transactions_.erase(it);
}

uint64_t TxManager::min_active_ts() const {
  // With no active transaction the result is the current timestamp, which is above every commit
  // timestamp handed out.
  uint64_t m = current_ts_;
  for (const auto& [id, rec] : transactions_) {
    if (rec.status == TxStatus::Active && rec.start_ts < m) m = rec.start_ts;
  }
  return m;
}

}  // namespace tovik
