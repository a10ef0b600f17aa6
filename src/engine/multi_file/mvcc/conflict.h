// The MVCC transaction manager: the table of transactions, the logical clock that gives start and
// commit timestamps, and the committed-write table against which each commit is tested for
// write-write conflicts (first committer wins).
//
// Write sets and the committed-write table hold compact keys (write_key.h), flat and hashed from
// their integers: a commit of n writes costs n look-ups and n insertions of fixed-size values, and
// the key texts are made only for a conflict's message.
//
// Not thread-safe: its owner (MvccState) guards it with one mutex, held across a whole operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/multi_file/mvcc/write_key.h"
#include "storage/types.h"
#include "util/dense_hash_map.h"
#include "util/error.h"
#include "util/seeded_hash.h"

namespace tovik {

enum class TxStatus : uint8_t { Active = 0, Committed = 1, Aborted = 2 };
const char* tx_status_name(TxStatus s);

struct TxRecord {
  std::optional<uint64_t> commit_ts;
  WriteSet write_set;  // iterated in first-recorded order (a conflict lists its keys so)
  TxId txid = 0;
  uint64_t start_ts = 0;
  TxStatus status = TxStatus::Active;
};

struct TxCommitResult {
  uint64_t commit_ts = 0;
  bool others_active = false;
};

// Above this many entries a commit prunes the committed-write table down to kPruneTarget, as far
// as the oldest active transaction allows.
inline constexpr size_t kCommittedWritesLimit = 100000;
inline constexpr size_t kCommittedWritesPruneTarget = 50000;
// Entries the committed-write table keeps room for after a pruning that follows commits within the
// limit (see prune_committed_writes).
inline constexpr size_t kCommittedWritesRoomKept = 4 * kCommittedWritesLimit;

class TxManager {
 public:
  TxManager(TxId next_tx_id, uint64_t current_ts) : next_tx_id_(next_tx_id), current_ts_(current_ts) {}

  // (txid, start_ts); the clock does not advance.
  std::pair<TxId, uint64_t> begin();
  // Ignored for a transaction that is unknown or not Active.
  void record_write(TxId txid, const WriteKey& key);
  // The same for a key named by its text; a text that is no canonical key is kept as text.
  void record_write(TxId txid, std::string key);
  // Records every key of `keys` (in its order) as record_write would one by one. A transaction
  // handle gathers its keys without the manager's mutex and hands them over once, at commit:
  // until its commit nothing reads an Active transaction's write set.
  void record_writes(TxId txid, WriteSet&& keys);
  // Internal for an unknown or non-Active transaction; Conflict listing every written key that a
  // transaction committed at or after this one's start. Changes nothing.
  Status check_conflicts(TxId txid) const;
  // After a passed check, in the same hold of the mutex: prepare_commit then finish_commit.
  TxCommitResult commit(TxId txid);
  // The two halves of commit, for a caller that writes its log between them and must not fail
  // once that write is durable. prepare_commit makes every allocation the commit needs (room in
  // the committed-write table, or the table that replaces it, and the entry of the commit's time)
  // and changes nothing else; finish_commit, in the same hold of the mutex, allocates nothing but
  // what its pruning may (which it skips when memory runs out: the pruning only gives memory
  // back). A commit that does not go ahead hands its preparation to abandon_commit, which takes
  // the entry back and removes the transaction.
  struct PreparedCommit {
    uint64_t commit_ts = 0;
    // With no other transaction Active, the table the commit leaves (see plan_alone); none when
    // its keys go into the table as any commit's do.
    struct Alone {
      // Refill: the table is emptied and takes the kept keys in its own memory; else it is
      // replaced by `kept`.
      bool refill = false;
      std::vector<uint32_t> tail;  // positions of the kept new keys, in the order they go in
      DenseHashMap<WriteKey, CommitStamp, WriteKeyHash> kept;
      size_t pruned = 0;
    };
    std::optional<Alone> alone;
  };
  PreparedCommit prepare_commit(TxId txid);
  TxCommitResult finish_commit(TxId txid, PreparedCommit&& prepared);
  void abandon_commit(TxId txid, const PreparedCommit& prepared);
  void remove(TxId txid);

  // The smallest of current_ts and the start of every Active transaction.
  uint64_t min_active_ts() const;

  uint64_t current_ts() const { return current_ts_; }
  TxId next_tx_id() const { return next_tx_id_; }
  uint64_t active_count() const { return active_count_; }
  uint64_t committed_writes_pruned() const { return committed_writes_pruned_; }
  std::unordered_map<TxId, TxRecord, SeededHash>& transactions() { return transactions_; }
  const std::unordered_map<TxId, TxRecord, SeededHash>& transactions() const { return transactions_; }
  const DenseHashMap<WriteKey, CommitStamp, WriteKeyHash>& committed_writes() const { return committed_writes_; }
  // The key's text form, as a conflict message shows it.
  std::string key_text(const WriteKey& key) const;
  std::unordered_map<uint64_t, uint64_t, SeededHash>& commit_times() { return commit_times_; }
  const std::unordered_map<uint64_t, uint64_t, SeededHash>& commit_times() const { return commit_times_; }

  // Off: every commit enters its keys and prunes as any other, the road plan_alone must match.
  void set_commit_shortcut_for_testing(bool on) { commit_shortcut_ = on; }

 private:
  // The table a commit with no other transaction Active leaves when its pruning keeps none but its
  // own keys, made from those keys alone, and how many entries that prunes; none when the commit
  // is not such a one. Changes nothing.
  std::optional<PreparedCommit::Alone> plan_alone(const std::vector<WriteKey>& keys, uint64_t commit_ts) const;
  // Gives the room back whenever `give_room_back`, else when it passes kCommittedWritesRoomKept.
  void prune_committed_writes(bool give_room_back);

  std::unordered_map<TxId, TxRecord, SeededHash> transactions_;
  DenseHashMap<WriteKey, CommitStamp, WriteKeyHash> committed_writes_;
  // Texts of the Text keys, by the index a Text key carries. Only callers that name keys by text
  // reach them (the engine's writes never do); they live as long as the manager.
  std::vector<std::string> key_texts_;
  DenseHashMap<std::string, uint64_t, SeededHash> key_text_index_;
  std::unordered_map<uint64_t, uint64_t, SeededHash> commit_times_;  // commit_ts -> wall ms
  TxId next_tx_id_ = 1;
  uint64_t current_ts_ = 1;
  uint64_t active_count_ = 0;
  uint64_t committed_writes_pruned_ = 0;
  bool commit_shortcut_ = true;
};

// Wall-clock milliseconds since the Unix epoch (0 before it).
uint64_t wall_clock_ms();

}  // namespace tovik
