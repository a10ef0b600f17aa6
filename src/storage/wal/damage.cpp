#include "storage/wal/damage.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "storage/wal/record.h"
#include "util/platform.h"

namespace tovik {
namespace {

// Where a side file goes: the entry `name` of the open directory `dir_fd`, at `path`.
struct SideFile {
  int dir_fd;
  std::string name;
  std::string path;
};

// Whether the regular file `f` holds exactly `bytes` (a missing or unreadable file does not).
bool holds_same_bytes(const SideFile& f, Bytes bytes) {
  auto fd = open_regular_for_read_at(f.dir_fd, f.name, false, f.path);
  if (!fd.ok()) return false;
  auto len = file_length(fd->get());
  if (!len.ok() || *len != bytes.size()) return false;
  std::vector<uint8_t> buf(bytes.size());
  size_t got = 0;
  if (!pread_full(fd->get(), buf.data(), buf.size(), 0, &got).ok() || got != buf.size()) return false;
  return bytes.empty() || std::memcmp(buf.data(), bytes.data(), bytes.size()) == 0;
}

// Writes `bytes` to the new file `f` (never through a link), synced with its directory; a partial
// file is removed.
Status write_new_file(const SideFile& f, Bytes bytes) {
  TOVIK_ASSIGN_OR_RETURN(int raw, create_exclusive_at(f.dir_fd, f.name, 0666));
  UniqueFd fd(raw);
  Status s = pwrite_full(fd.get(), bytes.data(), bytes.size(), 0);
  if (s.ok()) s = full_sync(fd.get());
  if (s.ok()) s = close_fd(fd.release());
  if (!s.ok()) {
    fd.reset();
    (void)remove_entry_at(f.dir_fd, f.name);
    return s;
  }
  return f.dir_fd == AT_FDCWD ? sync_dir(parent_directory(f.path)) : full_sync(f.dir_fd);
}

// Saves `bytes` as `out` or the first free "<out>.<n>"; returns the path used.
DbResult<std::string> save_side_file(Bytes bytes, const SideFile& out) {
  for (uint32_t n = 0; n < 1000; ++n) {
    const std::string tail = n == 0 ? std::string() : "." + std::to_string(n);
    const SideFile f{out.dir_fd, out.name + tail, out.path + tail};
    TOVIK_ASSIGN_OR_RETURN(PathInfo info, entry_info_at(f.dir_fd, f.name, false));
    if (info.kind == PathInfo::Kind::Missing) {
      Status s = write_new_file(f, bytes);
      // Taken between the look and the create: try the next name.
      if (!s.ok() && s.error().os_error() == EEXIST) continue;
      if (!s.ok()) return make_err(s.error());
      return f.path;
    }
    // An open that saved these bytes and stopped before its repair finished left this copy.
    if (info.kind == PathInfo::Kind::File && holds_same_bytes(f, bytes)) return f.path;
  }
  return db_err(DbError::io_errno(EEXIST));
}

DbResult<uint64_t> preserve_in(Bytes tail, uint64_t offset, const SideFile& out, bool read_only) {
  const uint64_t count = count_stranded_commits(tail);
  if (count == 0) return count;
  const std::string lead = "Warning: WAL damaged at offset " + std::to_string(offset) + ": " + std::to_string(count) +
                           " committed transaction(s) behind the damage cannot be replayed; ";
  std::string line;
  if (read_only) {
    line = lead + "nothing was saved (opened read-only; a read-write open saves them to " + out.path + ")";
  } else {
    TOVIK_ASSIGN_OR_RETURN(std::string saved, save_side_file(tail, out));
    line = lead + "the log from there on was saved to " + saved;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return count;
}

}  // namespace

std::optional<PayloadDamage::Cut> PayloadDamage::note(const WalRecord& r, uint64_t pos, size_t index) {
  switch (r.type()) {
    case WalRecordType::Begin:
      last_ = nullptr;
      open_[r.txid] = Open{Cut{pos, index}, false};
      return std::nullopt;
    case WalRecordType::Commit:
    case WalRecordType::Rollback: {
      last_ = nullptr;
      auto it = open_.find(r.txid);
      if (it == open_.end()) return std::nullopt;
      const Open o = it->second;
      open_.erase(it);
      if (r.type() == WalRecordType::Commit && o.malformed) return o.begin;
      return std::nullopt;
    }
    default: {
      if (!last_ || last_txid_ != r.txid) {
        auto it = open_.find(r.txid);
        if (it == open_.end()) return std::nullopt;  // dropped by the grouping: applies nothing
        last_txid_ = r.txid;
        last_ = &it->second;
      }
      if (!last_->malformed && !wal_payload_well_formed(r)) last_->malformed = true;
      return std::nullopt;
    }
  }
}

bool cut_at_payload_damage(std::vector<WalRecord>& records) {
  PayloadDamage payloads;
  for (size_t i = 0; i < records.size(); ++i) {
    if (auto cut = payloads.note(records[i], i, i)) {
      records.resize(cut->index);
      return true;
    }
  }
  return false;
}

uint64_t count_stranded_commits(Bytes tail) {
  // (txid, position) of every BEGIN and COMMIT record that decodes, in tail order.
  std::vector<std::pair<TxId, size_t>> begins;
  std::vector<std::pair<TxId, size_t>> commits;
  // Checking a record costs its length, and damaged or crafted bytes can make every aligned
  // position look like the start of a long record: the bytes spent on checks that fail are
  // capped at a few times the tail's size, after which only records of a COMMIT's size are tried.
  // A record that decodes costs what it moves the position on, so the whole search stays linear.
  uint64_t budget = 4 * uint64_t{tail.size()} + 4096;
  size_t pos = 0;
  while (pos + kWalRecordOverhead <= tail.size()) {
    const uint64_t len = load_u32_le(tail.data() + pos);
    const uint64_t padded = wal_padded_length(len);
    if (len == kWalRecordOverhead || padded <= budget) {
      auto decoded = WalRecord::decode_checked(tail, pos);
      if (decoded.ok()) {
        const WalRecordType type = decoded->record.type();
        if (type == WalRecordType::Begin) begins.emplace_back(decoded->record.txid, pos);
        if (type == WalRecordType::Commit) commits.emplace_back(decoded->record.txid, pos);
        pos = decoded->next_offset;
        continue;
      }
      // Charged what the check may have cost (the checksum over the record) whenever the record's
      // frame lay inside the tail; a frame running past it, or shorter than a record, costs nothing.
      if (decoded.error() != WalDecodeError::Torn && len >= kWalRecordOverhead) budget -= std::min(budget, padded);
    }
    pos += kWalRecordAlign;
  }
  // A transaction is whole behind the stop when a BEGIN of its txid lies ahead of a COMMIT of it
  // there: sorted by txid and position, the txid's first BEGIN is compared with its last COMMIT.
  std::sort(begins.begin(), begins.end());
  std::sort(commits.begin(), commits.end());
  bool whole = false;
  uint64_t distinct = 0;
  auto b = begins.begin();
  for (size_t i = 0; i < commits.size();) {
    const TxId txid = commits[i].first;
    while (i < commits.size() && commits[i].first == txid) ++i;
    ++distinct;
    while (b != begins.end() && b->first < txid) ++b;
    if (b != begins.end() && b->first == txid && b->second < commits[i - 1].second) whole = true;
  }
  return distinct >= 2 || whole ? distinct : 0;
}

std::string damaged_wal_path(const std::string& log_path, uint64_t offset) {
  return log_path + kDamagedWalInfix + std::to_string(offset);
}

DbResult<uint64_t> preserve_damaged_wal(Bytes tail, uint64_t offset, const std::string& out_path, bool read_only) {
  return preserve_in(tail, offset, SideFile{AT_FDCWD, out_path, out_path}, read_only);
}

DbResult<uint64_t> preserve_damaged_wal_at(Bytes tail, uint64_t offset, int dir_fd, const std::string& out_name,
                                           const std::string& out_path, bool read_only) {
  return preserve_in(tail, offset, SideFile{dir_fd, out_name, out_path}, read_only);
}

}  // namespace tovik
