// Damage inside a write-ahead log: telling it from a torn tail, and keeping what lies behind it.
//
// Both layouts read their log until the first record that does not decode. After a crash or a
// power loss that point is usually a torn tail: the last transaction's bytes reached the disk only
// in part, and that transaction was never acknowledged, since its commit waits for the sync. A torn
// write can leave later records of that one transaction behind the stop point, its COMMIT among
// them, but never its BEGIN: when every commit is synced, the stop lies inside the bytes the last
// sync had not yet made durable, and those begin with that transaction's BEGIN (a rolled-back
// transaction leaves nothing in the log, so none of its records come first). A whole transaction
// behind the stop (its BEGIN and its COMMIT), or the COMMIT records of several, mean the log was
// damaged in place (a flipped bit, a bad sector) ahead of transactions that were acknowledged.
// Replay cannot use them, but they must not vanish either. Before an engine repairs its log (moves its end back to the stop point and zeroes
// or cuts what follows), it hands the bytes from the stop point to the end of the log to
// preserve_damaged_wal, which copies them to a side file, syncs it and names it in a warning.
//
// The side file is a plain copy of those bytes: records as storage/wal/record.h encodes them,
// starting with the one that failed to decode, 8-byte aligned from the file's start.
//
// A record can also pass every check of the decoder, its CRC included, and still hold a payload the
// formats rule out (wal_payload_well_formed, storage/wal/record.h), which no writer following them
// makes: written by hand, or by a faulty writer that checksummed what it got wrong. Skipping that
// record alone would apply the rest of its transaction, a state no commit ever produced.
// PayloadDamage finds the first transaction that commits holding such a record, and the scans end
// the log at that transaction's BEGIN: none of it is applied, nothing behind it either (later
// transactions may build on it), and since the bytes from there hold its BEGIN and its COMMIT,
// preserve_damaged_wal counts it, saves it and names it in its warning like any other damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/wal/record.h"
#include "util/binary.h"
#include "util/error.h"

namespace tovik {

// Follows a log's records in log order and their transactions as the replay groups them
// (committed_transactions, storage/wal/record.h): BEGIN opens a transaction (replacing an open one
// of the same txid), ROLLBACK drops it, a change record joins its txid's open transaction or is
// dropped. A transaction that is not well formed and never commits, or that rolls back, is never
// applied and ends nothing.
class PayloadDamage {
 public:
  // Where the log is to end: the BEGIN of the transaction, at position `pos` of the log and the
  // `index`-th of the records kept before it.
  struct Cut {
    uint64_t pos = 0;
    size_t index = 0;
  };

  // `r`, found at `pos`, would become the `index`-th record of the scan's list. Returns the cut
  // when `r` is the COMMIT of an open transaction holding a record that is not well formed.
  std::optional<Cut> note(const WalRecord& r, uint64_t pos, size_t index);

 private:
  struct Open {
    Cut begin;
    bool malformed = false;
  };
  std::unordered_map<TxId, Open> open_;
  // The transaction the last change record joined: records of one transaction come together.
  TxId last_txid_ = 0;
  Open* last_ = nullptr;
};

// The number of transactions whose COMMIT record decodes in `tail`: the bytes of a log from the
// point where reading stopped to the end of the log, records 8-byte aligned from `tail`'s start.
// Every aligned position is tried and a record that decodes is stepped over whole, so the bytes of
// one record are never read as another; the work stays linear in the tail's size whatever it
// holds. Zero when every such COMMIT belongs to one transaction whose BEGIN is not there (what a
// torn write can leave); otherwise every distinct transaction counts.
uint64_t count_stranded_commits(Bytes tail);

inline constexpr char kDamagedWalInfix[] = ".damaged-wal-";

// "<log path>.damaged-wal-<offset>": the side file of a log whose reading stopped at byte `offset`
// of the file at `log_path`.
std::string damaged_wal_path(const std::string& log_path, uint64_t offset);

// Cuts `records` (a log's records in log order) at the BEGIN of the first transaction that commits
// holding a record the formats rule out, for logs read where nothing can be saved or repaired;
// returns whether it cut.
bool cut_at_payload_damage(std::vector<WalRecord>& records);

// Does nothing and returns 0 when count_stranded_commits(tail) is 0. Otherwise, `offset` being
// where `tail` starts in its log's file:
//   - read-write (`read_only` false): writes `tail` to a new file at `out_path` (never through an
//     existing name: a file already there with the same bytes is an earlier save of this damage
//     and is kept as it is; one with other bytes is kept too, and the first free
//     "<out_path>.<n>", n = 1, 2, ..., is used), syncs it and its directory, and prints
//       "Warning: WAL damaged at offset <offset>: <n> committed transaction(s) behind the damage
//        cannot be replayed; the log from there on was saved to <file>"
//     as one line on standard error;
//   - read-only: writes nothing and prints
//       "Warning: WAL damaged at offset <offset>: <n> committed transaction(s) behind the damage
//        cannot be replayed; nothing was saved (opened read-only; a read-write open saves them to
//        <out_path>)".
// Returns the count. A failure to write the side file is returned as the error, and then the
// caller must leave its log as it is.
DbResult<uint64_t> preserve_damaged_wal(Bytes tail, uint64_t offset, const std::string& out_path, bool read_only);
// The same with the side file the entry `out_name` of the open directory `dir_fd` (at `out_path`,
// the name the warning gives), written and synced there whatever that directory's path leads to.
DbResult<uint64_t> preserve_damaged_wal_at(Bytes tail, uint64_t offset, int dir_fd, const std::string& out_name,
                                           const std::string& out_path, bool read_only);

}  // namespace tovik
