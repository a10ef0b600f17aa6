#include "engine/multi_file/mvcc/conflict.h"

#include <algorithm>
#include <new>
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
  const uint64_t start_ts = current_ts_;
  TxRecord rec;
  rec.txid = txid;
  rec.start_ts = start_ts;
  transactions_.insert_or_assign(txid, std::move(rec));
  ++active_count_;
  return {txid, start_ts};
}

void TxManager::record_write(TxId txid, const WriteKey& key) {
  auto it = transactions_.find(txid);
  if (it == transactions_.end() || it->second.status != TxStatus::Active) return;
  it->second.write_set.insert(key);
}

void TxManager::record_write(TxId txid, std::string key) {
  if (std::optional<WriteKey> k = parse_write_key(key)) return record_write(txid, *k);
  auto it = transactions_.find(txid);
  if (it == transactions_.end() || it->second.status != TxStatus::Active) return;
  auto [slot, added] = key_text_index_.try_emplace(key, key_texts_.size());
  if (added) key_texts_.push_back(std::move(key));
  it->second.write_set.insert(WriteKey{.node = slot->second, .kind = WriteKeyKind::Text});
}

void TxManager::record_writes(TxId txid, WriteSet&& keys) {
  auto it = transactions_.find(txid);
  if (it == transactions_.end() || it->second.status != TxStatus::Active) return;
  it->second.write_set.append(std::move(keys));
}

std::string TxManager::key_text(const WriteKey& key) const {
  if (key.kind == WriteKeyKind::Text) return key.node < key_texts_.size() ? key_texts_[key.node] : std::string();
  return write_key_text(key);
}

Status TxManager::check_conflicts(TxId txid) const {
  auto it = transactions_.find(txid);
  if (it == transactions_.end()) return db_err(DbError::internal("Transaction " + std::to_string(txid) + " not found"));
  const TxRecord& rec = it->second;
  if (rec.status != TxStatus::Active) {
    return db_err(DbError::internal("Transaction " + std::to_string(txid) + " is not active (status: " +
                                    tx_status_name(rec.status) + ")"));
  }
  // Every entry carries the timestamp of a commit before the clock's present value: with no commit
  // since this transaction began there is nothing to meet, however large the write set.
  std::vector<std::string> conflicts;
  if (current_ts_ > rec.start_ts && !committed_writes_.empty()) {
    struct Present {};
    DenseHashMap<WriteKey, Present, WriteKeyHash> listed;  // a repeated key is listed once
    for (const WriteKey& key : rec.write_set.recorded()) {
      auto c = committed_writes_.find(key);
      if (c != committed_writes_.end() && c->second >= rec.start_ts && listed.try_emplace(key).second) {
        conflicts.push_back(key_text(key));
      }
    }
  }
  if (!conflicts.empty()) return db_err(DbError::conflict(std::move(conflicts), txid));
  return {};
}

TxCommitResult TxManager::commit(TxId txid) { return finish_commit(txid, prepare_commit(txid)); }

TxManager::PreparedCommit TxManager::prepare_commit(TxId txid) {
  PreparedCommit prepared;
  prepared.commit_ts = current_ts_;
  auto it = transactions_.find(txid);
  if (it == transactions_.end()) return prepared;
  const TxRecord& rec = it->second;
  const std::vector<WriteKey>& keys = rec.write_set.recorded();
  const bool alone = active_count_ - (rec.status == TxStatus::Active && active_count_ > 0 ? 1 : 0) == 0;
  if (alone) prepared.alone = plan_alone(keys, prepared.commit_ts);
  // Room for the write set at once (a growing reservation: commit after commit it still doubles).
  // A refill enters its keys into the emptied table's own memory, whose entries have room for
  // them, but whose index a run of reservations may have left sized for fewer.
  if (!prepared.alone) committed_writes_.reserve(committed_writes_.size() + keys.size());
  else if (prepared.alone->refill) committed_writes_.reserve(prepared.alone->tail.size());
  // Last: the one change a reader could see, taken back by abandon_commit.
  commit_times_.try_emplace(prepared.commit_ts, 0);
  return prepared;
}

void TxManager::abandon_commit(TxId txid, const PreparedCommit& prepared) {
  if (prepared.commit_ts == current_ts_) commit_times_.erase(prepared.commit_ts);
  remove(txid);
}

TxCommitResult TxManager::finish_commit(TxId txid, PreparedCommit&& prepared) {
  const uint64_t commit_ts = current_ts_++;
  auto it = transactions_.find(txid);
  bool bulk = false;
  if (it != transactions_.end()) {
    TxRecord& rec = it->second;
    if (rec.status == TxStatus::Active && active_count_ > 0) --active_count_;
    rec.status = TxStatus::Committed;
    rec.commit_ts = commit_ts;
    commit_times_[commit_ts] = wall_clock_ms();  // entered by prepare_commit: no allocation
    const std::vector<WriteKey>& keys = rec.write_set.recorded();
    // A commit larger than the table's limit grew the table for itself alone: once pruned, its
    // room goes back (see prune_committed_writes).
    bulk = keys.size() > kCommittedWritesLimit;
    if (prepared.alone) {
      PreparedCommit::Alone& a = *prepared.alone;
      if (a.refill) committed_writes_.clear();
      auto& into = a.refill ? committed_writes_ : a.kept;
      for (const uint32_t pos : a.tail) into.try_emplace(keys[pos], commit_ts);
      committed_writes_pruned_ += a.pruned;
      if (!a.refill) committed_writes_ = std::move(a.kept);
    } else {
      // The table is far larger than the cache: the slot of a key some keys ahead is asked for
      // now, so its miss overlaps the insertions in between.
      constexpr size_t kAhead = 16;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i + kAhead < keys.size()) committed_writes_.prefetch(keys[i + kAhead]);
        const WriteKey& key = keys[i];
        auto [slot, inserted] = committed_writes_.try_emplace(key, commit_ts);
        if (!inserted && slot->second < commit_ts) slot->second = commit_ts;
      }
    }
  }
  if (committed_writes_.size() > kCommittedWritesLimit) {
    // The pruning makes what it needs before it changes the table, and only gives memory back:
    // short of memory the table stays larger until a later commit prunes it.
    try {
      prune_committed_writes(bulk);
    } catch (const std::bad_alloc&) {
    }
  }
  TxCommitResult result{commit_ts, active_count_ != 0};
  if (active_count_ == 0) transactions_.erase(txid);
  return result;
}

namespace {

// The first occurrence of each key of a list, through an open-addressing index of (32-bit hash
// tag << 32 | position + 1) slots, at most half full: 16 to 32 bytes per key, the keys
// themselves staying where they are. Hashed as the committed-write table hashes them, so a run of
// keys of consecutive nodes shares a cache line of slots here too.
class FirstOccurrences {
 public:
  explicit FirstOccurrences(const std::vector<WriteKey>& keys) : keys_(keys) {
    size_t slots = 16;
    while (slots < 2 * keys.size()) slots *= 2;
    slots_.assign(slots, 0);
    mask_ = slots - 1;
  }

  static uint64_t tag_of(const WriteKey& key) { return static_cast<uint32_t>(WriteKeyHash{}(key)); }
  void prefetch(uint64_t tag) const { __builtin_prefetch(&slots_[static_cast<size_t>(tag) & mask_]); }

  // Enters keys[pos], whose tag is `tag`; true when no earlier position holds the same key.
  bool enter(size_t pos, uint64_t tag) {
    for (size_t slot = static_cast<size_t>(tag) & mask_;; slot = (slot + 1) & mask_) {
      const uint64_t s = slots_[slot];
      if (s == 0) {
        slots_[slot] = (tag << 32) | (pos + 1);
        return true;
      }
      if ((s >> 32) == tag && keys_[(s & 0xFFFFFFFFu) - 1] == keys_[pos]) return false;
    }
  }
  bool contains(const WriteKey& key) const {
    const uint64_t tag = tag_of(key);
    for (size_t slot = static_cast<size_t>(tag) & mask_;; slot = (slot + 1) & mask_) {
      const uint64_t s = slots_[slot];
      if (s == 0) return false;
      if ((s >> 32) == tag && keys_[(s & 0xFFFFFFFFu) - 1] == key) return true;
    }
  }

 private:
  const std::vector<WriteKey>& keys_;
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
};

}  // namespace

std::optional<TxManager::PreparedCommit::Alone> TxManager::plan_alone(const std::vector<WriteKey>& keys,
                                                                      uint64_t commit_ts) const {
  // With no transaction Active the horizon is past every entry, so the pruning that follows a
  // commit of more distinct keys than the target leaves only keys of this commit: the last
  // kCommittedWritesPruneTarget of them in the table's order, which is the keys the table already
  // held (in their places), then the new ones in first-recorded order (see
  // prune_committed_writes). A bulk load's batch would otherwise grow the table by every key it
  // wrote, only to drop nearly all of them again. A list no longer than the target cannot hold
  // more distinct keys.
  constexpr size_t kTarget = kCommittedWritesPruneTarget;
  if (!commit_shortcut_ || keys.size() <= kTarget || keys.size() >= 0xFFFFFFFFu) return std::nullopt;
  FirstOccurrences seen(keys);
  std::vector<uint32_t> firsts;  // positions of first occurrences, in order
  firsts.reserve(keys.size());
  {
    // Each key hashed once, some keys ahead of its entry, so its slot's miss overlaps the entries
    // in between (the index is larger than the cache).
    constexpr size_t kAhead = 16;
    uint64_t tags[kAhead];
    const size_t lead = std::min(kAhead, keys.size());
    for (size_t i = 0; i < lead; ++i) {
      tags[i] = FirstOccurrences::tag_of(keys[i]);
      seen.prefetch(tags[i]);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint64_t tag = tags[i % kAhead];
      if (i + kAhead < keys.size()) {
        tags[i % kAhead] = FirstOccurrences::tag_of(keys[i + kAhead]);
        seen.prefetch(tags[i % kAhead]);
      }
      if (seen.enter(i, tag)) firsts.push_back(static_cast<uint32_t>(i));
    }
  }
  // The table's keys this commit wrote again: one look-up per entry of the table, which a bulk
  // load keeps at the target, fewer than the keys of such a commit.
  size_t again = 0;
  for (const auto& entry : committed_writes_) again += seen.contains(entry.first) ? 1 : 0;
  const size_t fresh = firsts.size() - again;
  const size_t total = committed_writes_.size() + fresh;
  if (firsts.size() <= kTarget || total <= kCommittedWritesLimit) return std::nullopt;

  PreparedCommit::Alone a;
  a.pruned = total - kTarget;
  // The last new keys, gathered from the end (none is in the table when no key was written again).
  const size_t fresh_kept = std::min(fresh, kTarget);
  a.tail.reserve(fresh_kept);
  for (size_t j = firsts.size(); j > 0 && a.tail.size() < fresh_kept; --j) {
    const uint32_t pos = firsts[j - 1];
    if (again == 0 || !committed_writes_.contains(keys[pos])) a.tail.push_back(pos);
  }
  // When nothing the table holds stays, the next batch of a bulk load refills the memory the last
  // one left, where a new table would be fresh memory, a page fault per 4 KiB. (A table grown
  // larger is let go, as the pruning gives back the room of a large commit.)
  a.refill =
      fresh_kept == kTarget && committed_writes_.capacity() >= kTarget && committed_writes_.capacity() <= 2 * kTarget;
  if (!a.refill) {
    a.kept.reserve(kTarget);
    if (fresh_kept < kTarget) {
      size_t skip = again - (kTarget - fresh_kept);
      for (const auto& [key, ts] : committed_writes_) {
        if (!seen.contains(key)) continue;
        if (skip > 0) {
          --skip;
          continue;
        }
        a.kept.try_emplace(key, commit_ts);
      }
    }
  }
  // The tail is entered last first, as the kept keys of the table came before it.
  std::reverse(a.tail.begin(), a.tail.end());
  return a;
}

void TxManager::prune_committed_writes(bool give_room_back) {
  // Oldest first, down to the target, never an entry at or above the horizon. Entries of one
  // timestamp may go in any order (the table's order is no contract), so this needs no sort: the
  // r-th smallest timestamp below the horizon is the cut, everything older goes, and of the
  // entries at the cut as many as make up r.
  const uint64_t horizon = min_active_ts();
  // One counting pass first: how many entries lie below the horizon, and how many of those carry
  // the newest such timestamp. When the cut falls among those newest entries (a bulk load that
  // prunes at every commit: all older entries go, and some of the last commit's), it is found
  // without gathering and selecting every timestamp.
  size_t below_count = 0;
  size_t at_newest = 0;
  uint64_t newest = 0;
  for (const auto& [key, ts] : committed_writes_) {
    if (ts >= horizon) continue;
    ++below_count;
    if (ts > newest || below_count == 1) {
      newest = ts;
      at_newest = 0;
    }
    if (ts == newest) ++at_newest;
  }
  const size_t removed = std::min(committed_writes_.size() - kCommittedWritesPruneTarget, below_count);
  if (removed == 0) return;
  uint64_t cut = horizon;  // everything below goes; no entry sits at the cut
  size_t at_cut = 0;
  if (removed < below_count && removed > below_count - at_newest) {
    cut = newest;
    at_cut = removed - (below_count - at_newest);
  } else if (removed < below_count) {
    std::vector<uint64_t> below;
    below.reserve(below_count);
    for (const auto& [key, ts] : committed_writes_) {
      if (ts < horizon) below.push_back(ts);
    }
    std::nth_element(below.begin(), below.begin() + static_cast<std::ptrdiff_t>(removed - 1), below.end());
    cut = below[removed - 1];
    const size_t older = static_cast<size_t>(
        std::count_if(below.begin(), below.begin() + static_cast<std::ptrdiff_t>(removed), [&](uint64_t t) { return t < cut; }));
    at_cut = removed - older;
  }
  // In place: a bulk load prunes at nearly every commit, and a table made anew each time was fresh
  // memory (a page fault per 4 KiB) to grow again at the next commit.
  committed_writes_.retain([&](const std::pair<WriteKey, CommitStamp>& entry) {
    const uint64_t ts = entry.second;
    if (ts < cut) return false;
    if (ts == cut && at_cut > 0) {
      --at_cut;
      return false;
    }
    return true;
  });
  // The room a very large commit needed is given back rather than kept for good: a commit past
  // the limit would otherwise leave a table sized for it (some 60 bytes per key it wrote) beside
  // the few entries the pruning keeps, and the next such commit needs a larger one anyway.
  if (give_room_back || committed_writes_.capacity() > kCommittedWritesRoomKept) {
    DenseHashMap<WriteKey, CommitStamp, WriteKeyHash> smaller;
    smaller.reserve(committed_writes_.size());
    for (const auto& [key, ts] : committed_writes_) smaller.try_emplace(key, ts);
    committed_writes_ = std::move(smaller);
  }
  committed_writes_pruned_ += removed;
}

void TxManager::remove(TxId txid) {
  auto it = transactions_.find(txid);
  if (it == transactions_.end()) return;
  if (it->second.status == TxStatus::Active && active_count_ > 0) --active_count_;
  it->second.status = TxStatus::Aborted;
  transactions_.erase(it);
}

uint64_t TxManager::min_active_ts() const {
  uint64_t m = current_ts_;
  for (const auto& [id, rec] : transactions_) {
    if (rec.status == TxStatus::Active && rec.start_ts < m) m = rec.start_ts;
  }
  return m;
}

}  // namespace tovik
