// Checkpoints of the single-file engine: the blocking and background checkpoints, optimize, and
// the snapshot placement and page writing they share (see checkpoint.h for the placement rule and
// the order of durable steps). The graph they write is collected by engine/common/fold.h.
//
// Every checkpoint holds the transaction slot's lock from its transaction check to its end, so no
// transaction can begin, and no write can reach the ring or the delta, while it collects, writes
// and switches: the delta it clears is exactly the delta it collected.
#include "engine/single_file/checkpoint.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <optional>

#include "engine/single_file/db.h"
#include "util/thread_pool.h"

namespace tovik {
namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

uint64_t pages_for(uint64_t length, uint64_t page_size) { return length / page_size + (length % page_size != 0); }

void sleep_one_ms() {
  timespec req{0, 1000000};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0) req = rem;
}

// Runs `beside` on a thread of its own while this thread runs `here`, and returns once both have
// ended: a step that mostly waits for the device is not added to one that computes. Without a
// thread to be had, `beside` runs first and `here` after it, on this thread. What `beside` throws
// (memory running out) is thrown here once both have ended, unless `here` threw first.
template <class Beside, class Here>
void run_beside(Beside&& beside, Here&& here) {
  std::exception_ptr failed;
  auto job = [&]() noexcept {
    try {
      beside();
    } catch (...) {
      failed = std::current_exception();
    }
  };
  {
    const std::jthread thread = start_beside(job);
    here();
  }
  if (failed) std::rethrow_exception(failed);
}

// Streams an image into the file's pages from `start_page`, through the pager, whole pages a run
// at a time: the gaps between sections and the last page's tail are written as zeros, since these
// pages may still hold an older snapshot. The image's first page is held back until the end,
// when its head arrives. The pager's lock is taken for each write only. A large section's whole
// pages go from the writer's bytes straight to the file, so the image is not copied on the way:
// only the pages a section shares with its neighbours are assembled here.
class PagedSnapshotOutput final : public SnapshotOutput {
 public:
  PagedSnapshotOutput(Pager& pager, std::mutex& pager_mu, uint64_t start_page)
      : pager_(pager), pager_mu_(pager_mu), start_page_(start_page), page_size_(pager.page_size()) {
    pending_.reserve(kRunBytes);
  }

  Status write(uint64_t offset, Bytes bytes) override {
    if (offset < written_) {
      // The head, into the first page.
      if (offset + bytes.size() > first_page_.size()) return out_of_order(offset);
      std::copy(bytes.begin(), bytes.end(), first_page_.begin() + static_cast<std::ptrdiff_t>(offset));
      return {};
    }
    const uint64_t pending_end = written_ + pending_.size();
    if (offset < pending_end) {
      // Bytes still pending (the head of an image smaller than one run).
      const size_t over = static_cast<size_t>(std::min<uint64_t>(bytes.size(), pending_end - offset));
      std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(over),
                pending_.begin() + static_cast<std::ptrdiff_t>(offset - written_));
      bytes = bytes.subspan(over);
      offset += over;
    }
    if (bytes.empty()) return {};
    pending_.resize(static_cast<size_t>(offset - written_), 0);
    while (!bytes.empty()) {
      // The page being assembled completed from these bytes, then their whole pages written from
      // where they are, a run at a time; what is left of the last page waits here.
      if (written_ != 0 && bytes.size() >= 2 * page_size_) {
        const size_t fill = static_cast<size_t>((page_size_ - pending_.size() % page_size_) % page_size_);
        pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fill));
        bytes = bytes.subspan(fill);
        TOVIK_TRY(flush());
        while (bytes.size() >= page_size_) {
          const size_t run = static_cast<size_t>(std::min<uint64_t>(bytes.size(), kRunBytes) / page_size_ * page_size_);
          TOVIK_TRY(write_run(written_, bytes.first(run)));
          written_ += run;
          bytes = bytes.subspan(run);
        }
        if (bytes.empty()) break;
      }
      const size_t take = std::min<size_t>(bytes.size(), kRunBytes - std::min<size_t>(kRunBytes, pending_.size()));
      pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (pending_.size() >= kRunBytes) TOVIK_TRY(flush());
    }
    return {};
  }

  Status finish() override {
    pending_.resize(static_cast<size_t>(pages_for(pending_.size(), page_size_) * page_size_), 0);
    TOVIK_TRY(flush());
    if (first_page_.empty()) return {};
    std::lock_guard lock(pager_mu_);
    return pager_.write_pages(static_cast<uint32_t>(start_page_), Bytes(first_page_));
  }

 private:
  static constexpr size_t kRunBytes = size_t{1} << 20;

  // Writes the whole pages pending; the image's first page is kept aside instead.
  Status flush() {
    const size_t whole = static_cast<size_t>(pending_.size() / page_size_ * page_size_);
    if (whole == 0) return {};
    size_t from = 0;
    if (written_ == 0) {
      first_page_.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(page_size_));
      from = static_cast<size_t>(page_size_);
    }
    if (whole > from) TOVIK_TRY(write_run(written_ + from, Bytes(pending_.data() + from, whole - from)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    written_ += whole;
    return {};
  }

  // Whole pages at image offset `at` (a page boundary). The runs go front to back: what lies
  // behind them goes to the device while the rest is encoded.
  Status write_run(uint64_t at, Bytes pages) {
    std::lock_guard lock(pager_mu_);
    TOVIK_TRY(pager_.write_pages(static_cast<uint32_t>(start_page_ + at / page_size_), pages));
    behind_.passed(at + pages.size(), [this](uint64_t offset, uint64_t length) {
      pager_.start_writeback(static_cast<uint32_t>(start_page_ + offset / page_size_), length / page_size_);
    });
    return {};
  }

  static Status out_of_order(uint64_t offset) {
    return db_err(DbError::internal("snapshot bytes at " + dec(offset) + " arrived after their page was written"));
  }

  Pager& pager_;
  std::mutex& pager_mu_;
  uint64_t start_page_;
  WritebackBehind behind_;
  uint64_t page_size_;
  uint64_t written_ = 0;  // image bytes before pending_: written, or the first page kept aside
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> first_page_;
};

}  // namespace

// ---- Free helpers ----

DbResult<uint64_t> place_snapshot(const SnapshotPlacement& p) {
  const uint64_t n = p.new_pages;
  // A run that would cover the lock-byte page starts right after it.
  auto past_lock = [&](uint64_t s) { return (s + n <= p.lock_page_low || s >= p.lock_page_high) ? s : p.lock_page_high; };
  uint64_t live_end = 0;
  if (p.live_pages != 0 && !checked_add(p.live_start, p.live_pages, live_end)) live_end = UINT64_MAX;
  uint64_t start = 0;
  if (p.live_pages == 0) {
    start = past_lock(p.wal_end);
  } else if (p.wal_end <= p.live_start && n <= p.live_start - p.wal_end && past_lock(p.wal_end) == p.wal_end) {
    start = p.wal_end;
  } else {
    start = past_lock(live_end);
  }
  if (start >= kPageNumberLimit || n > kPageNumberLimit - start) {
    return db_err(DbError::internal("Cannot place a snapshot of " + dec(n) + " pages after page " + dec(start) +
                                    ": page numbers are 32-bit"));
  }
  return start;
}

Status write_snapshot_pages(Pager& pager, uint64_t start_page, Bytes bytes, uint64_t page_size) {
  const uint64_t n = pages_for(bytes.size(), page_size);
  if (start_page >= kPageNumberLimit || n > kPageNumberLimit - start_page) {
    return db_err(DbError::internal("Cannot write " + dec(n) + " pages from page " + dec(start_page) +
                                    ": page numbers are 32-bit"));
  }
  // The whole pages straight from the buffer; the last, partial one through a zero-filled copy
  // (padding the buffer itself could mean moving the whole snapshot).
  const uint64_t whole = bytes.size() / page_size;
  if (whole != 0) TOVIK_TRY(pager.write_pages(static_cast<uint32_t>(start_page), bytes.first(whole * page_size)));
  if (whole != n) {
    std::vector<uint8_t> last(page_size, 0);
    const Bytes tail = bytes.subspan(whole * page_size);
    std::copy(tail.begin(), tail.end(), last.begin());
    TOVIK_TRY(pager.write_pages(static_cast<uint32_t>(start_page + whole), Bytes(last)));
  }
  return pager.sync();
}

Result<CompressionOptions, std::string> resolve_compression(const CompressionRequest& request) {
  CompressionOptions c;
  c.enabled = request.enabled.value_or(false);
  c.compression_type = CompressionType::Zstd;
  if (request.compression_type) {
    std::string lower = *request.compression_type;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "none") c.compression_type = CompressionType::None;
    else if (lower == "zstd") c.compression_type = CompressionType::Zstd;
    else if (lower == "gzip") c.compression_type = CompressionType::Gzip;
    else if (lower == "deflate") c.compression_type = CompressionType::Deflate;
    else return make_err("Unknown compression_type: " + *request.compression_type);
  }
  c.min_size = request.min_size.value_or(64);
  c.level = request.level.value_or(3);
  return c;
}

// ---- Collection ----

CollectedGraph SingleFileDb::collect_checkpoint_data() const {
  std::shared_lock delta_lock(delta_mu_);
  const SnapshotData::Ptr snap = current_snapshot();
  const CollectVectors vectors{vector_stores_, deleted_vectors_, vectors_mu_};
  return compact(CollectSources{snap.get(), delta_, dicts_.labels, dicts_.etypes, dicts_.propkeys, &vectors});
}

void SingleFileDb::note_vector_deletions_locked(const PendingVectorList& pending) {
  for (const auto& [slot, vector] : pending) {
    if (!vector) deleted_vectors_.insert(slot);
  }
}

// ---- Shared steps ----

DbResult<SingleFileDb::PreparedSnapshot> SingleFileDb::write_prepared_snapshot(const std::vector<uint8_t>& bytes,
                                                                               uint64_t start_page, uint64_t generation,
                                                                               bool load_stores) {
  {
    std::lock_guard pager_lock(pager_mu_);
    TOVIK_TRY(write_snapshot_pages(*pager_, start_page, bytes, header().page_size));
  }
  return read_back_snapshot(start_page, bytes.size(), generation, load_stores);
}

DbResult<SingleFileDb::PreparedSnapshot> SingleFileDb::read_back_snapshot(uint64_t start_page, uint64_t length,
                                                                          uint64_t generation, bool load_stores) {
  TOVIK_ASSIGN_OR_RETURN(std::shared_ptr<const MappedFile> mapping, map_whole_file());
  return parse_prepared(std::move(mapping), start_page, length, generation, load_stores);
}

DbResult<SingleFileDb::PreparedSnapshot> SingleFileDb::sync_and_read_back(uint64_t start_page, uint64_t length,
                                                                          uint64_t generation,
                                                                          const std::function<void()>& release) {
  // Mapped before the sync starts: the sync holds the pager's lock while it waits. The parse reads
  // the pages the writer left in the page cache, whether or not they have reached the device yet.
  TOVIK_ASSIGN_OR_RETURN(std::shared_ptr<const MappedFile> mapping, map_whole_file());
  Status synced;
  std::optional<DbResult<PreparedSnapshot>> parsed;
  run_beside(
      [&] {
        std::lock_guard pager_lock(pager_mu_);
        synced = pager_->sync();
      },
      [&] {
        parsed.emplace(parse_prepared(std::move(mapping), start_page, length, generation, true));
        release();
      });
  TOVIK_TRY(synced);
  return std::move(*parsed);
}

DbResult<std::shared_ptr<const MappedFile>> SingleFileDb::map_whole_file() {
  std::lock_guard pager_lock(pager_mu_);
  return MappedFile::map_fd(pager_->fd());
}

DbResult<SingleFileDb::PreparedSnapshot> SingleFileDb::parse_prepared(std::shared_ptr<const MappedFile> mapping,
                                                                      uint64_t start_page, uint64_t length,
                                                                      uint64_t generation, bool load_stores) {
  const uint64_t page_size = header().page_size;
  PreparedSnapshot out;
  out.start_page = start_page;
  out.page_count = pages_for(length, page_size);
  out.generation = generation;
  // Parsed (and its stores built) before any header names it: a snapshot that cannot be read back
  // fails the checkpoint while the live one is still named and intact.
  TOVIK_ASSIGN_OR_RETURN(out.snapshot, SnapshotData::parse_range(std::move(mapping), start_page * page_size, length));
  if (load_stores) out.stores = load_vector_stores(*out.snapshot, &out.values);
  return out;
}

DbResult<SingleFileDb::PreparedSnapshot> SingleFileDb::prepare_checkpoint(std::optional<CompressionOptions> compression) {
  // Noted first: every name unlogged now is in the dictionaries the collection copies.
  std::vector<std::pair<NameKind, uint32_t>> names = unlogged_names();
  CollectedGraph graph = collect_checkpoint_data();
  // The fold reads nothing more of the live snapshot: its pages, made resident by the collection,
  // need not stay in memory beside the new one (readers fault back what they touch).
  if (const SnapshotData::Ptr live = current_snapshot()) live->release_pages();
  const DbHeader h = header();
  auto place = [&h](uint64_t length) {
    SnapshotPlacement p;
    p.wal_end = h.wal_start_page + h.wal_page_count;
    p.live_start = h.snapshot_start_page;
    p.live_pages = h.snapshot_page_count;
    p.new_pages = pages_for(length, h.page_size);
    p.lock_page_low = LOCK_BYTE_RANGE.begin / h.page_size;
    p.lock_page_high = pages_for(LOCK_BYTE_RANGE.end, h.page_size);
    return place_snapshot(p);
  };
  TOVIK_ASSIGN_OR_RETURN(SnapshotGraph input, to_build_input(std::move(graph), compression, h.snapshot_gen + 1));
  if (input.compression && input.compression->enabled) {
    // A compressed image's length, which its place depends on, is known only once it is made.
    TOVIK_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, build_snapshot_to_memory(std::move(input)));
    TOVIK_ASSIGN_OR_RETURN(const uint64_t start, place(bytes.size()));
    TOVIK_ASSIGN_OR_RETURN(PreparedSnapshot prepared, write_prepared_snapshot(bytes, start, h.snapshot_gen + 1, true));
    prepared.names = std::move(names);
    return prepared;
  }
  // Placed by its exact length, then written section by section as the writer makes them.
  std::optional<PagedSnapshotOutput> output;
  uint64_t start = 0;
  const OpenSnapshotOutput open = [&](std::optional<uint64_t> length) -> DbResult<SnapshotOutput*> {
    if (!length) return db_err(DbError::internal("an uncompressed snapshot came without its length"));
    TOVIK_ASSIGN_OR_RETURN(start, place(*length));
    return &output.emplace(*pager_, pager_mu_, start);
  };
  TOVIK_ASSIGN_OR_RETURN(const uint64_t length, stream_snapshot(std::move(input), open));
  // What the writer leaves is freed beside the sync, the output's buffer last: it lies above the
  // graph's arrays in the heap, and freeing it lets the allocator hand them all back at once.
  TOVIK_ASSIGN_OR_RETURN(PreparedSnapshot prepared, sync_and_read_back(start, length, h.snapshot_gen + 1, [&] {
                           input = SnapshotGraph();
                           output.reset();
                         }));
  prepared.names = std::move(names);
  return prepared;
}

Status SingleFileDb::write_header_locked(const DbHeader& next) {
  next.serialize_into(header_page_);
  Status s = pager_->write_page(0, Bytes(header_page_));
  if (s.ok()) s = pager_->sync();
  // Which header the disk holds is now unknown, and a retried sync could report success for a
  // page the kernel dropped: nothing more is written through this handle.
  if (!s.ok()) stop_writes(s.error());
  return s;
}

Status SingleFileDb::retire_wal_locked(uint64_t old_primary_end, uint64_t old_secondary_end) {
  Status s;
  try {
    s = clear_stale_wal_locked(old_primary_end, old_secondary_end);
  } catch (const std::bad_alloc&) {
    // Runs beside the switch, on a thread an exception must not leave: memory running out here
    // fails the step as an error of the system would.
    s = db_err(DbError::io_errno(ENOMEM));
  }
  // Appending over stale records that might later be read back is what this step prevents.
  if (!s.ok()) {
    wal_->discard_dirty_pages();
    stop_writes(s.error());
  }
  return s;
}

void SingleFileDb::install_snapshot(PreparedSnapshot prepared, bool clear_delta) {
  // The delta is swapped out under the locks and emptied once they are released: freeing a large
  // one takes seconds (its node-based sets and maps go one allocation at a time), for which readers
  // need not wait. Its maps, empty but keeping the capacity they grew to, then take the place of
  // the new delta; no write can reach it meanwhile, since the caller holds the transaction slot.
  std::optional<DeltaState> retired;
  const std::shared_ptr<const SnapshotData> installed = prepared.snapshot;
  {
    std::unique_lock delta_lock(delta_mu_);
    std::unique_lock snapshot_lock(snapshot_mu_);
    snapshot_ = std::move(prepared.snapshot);
    if (clear_delta) {
      retired.emplace(std::move(delta_));
      pending_dims_.clear();
      snapshot_values_ = std::move(prepared.values);
    }
  }
  if (retired) {
    retired->clear();
    std::unique_lock delta_lock(delta_mu_);
    delta_ = std::move(*retired);
  }
  if (clear_delta) {
    note_item_removal();  // a fold drops values of ids no node holds
    std::unique_lock vectors_lock(vectors_mu_);
    vector_stores_ = std::move(prepared.stores);
    deleted_vectors_.clear();
    note_vectors_locked();
  }
  // The snapshot holds every name that was unlogged when the collection began.
  if (clear_delta) names_checkpointed(prepared.names);
  // The collected graph, the writer's arrays and the old change set are all freed by now.
  if (clear_delta && installed) release_fold_memory(*installed);
}

Status SingleFileDb::finish_ring_retirement() {
  std::lock_guard pager_lock(pager_mu_);
  std::lock_guard wal_lock(wal_mu_);
  WalBuffer& wal = *wal_;
  // An empty region's first bytes are zero once its previous generation was retired; a record
  // length there means the retirement never ran.
  auto stale_at = [&](uint64_t pos, uint64_t region_size) -> DbResult<bool> {
    if (region_size < 8) return false;
    TOVIK_ASSIGN_OR_RETURN(std::vector<uint8_t> first, wal.read_bytes(wal.wal_offset() + pos, 8, *pager_));
    return std::any_of(first.begin(), first.end(), [](uint8_t b) { return b != 0; });
  };
  bool primary = false;
  bool secondary = false;
  if (wal.active_region() == WalBuffer::kPrimary && wal.primary_head() == 0 && wal.tail() == 0) {
    TOVIK_ASSIGN_OR_RETURN(primary, stale_at(0, wal.primary_size()));
  }
  if (wal.secondary_head() == wal.secondary_start()) {
    TOVIK_ASSIGN_OR_RETURN(secondary, stale_at(wal.secondary_start(), wal.secondary_size()));
  }
  if (!primary && !secondary) return {};
  TOVIK_TRY(zero_wal_locked(0, primary ? wal.primary_size() : 0));
  TOVIK_TRY(zero_wal_locked(wal.secondary_start(), secondary ? wal.wal_size() : 0));
  TOVIK_TRY(wal.flush(*pager_));
  return pager_->sync();
}

SingleFileDb::FileGrowthUndo::FileGrowthUndo(SingleFileDb& db) : db_(db) {
  std::lock_guard pager_lock(db_.pager_mu_);
  length_ = db_.pager_->file_len();
}

SingleFileDb::FileGrowthUndo::~FileGrowthUndo() {
  try {
    if (db_.write_blocker()) return;
    std::lock_guard pager_lock(db_.pager_mu_);
    const DbHeader h = db_.header();
    const uint64_t keep = std::max(length_, h.total_pages * h.page_size);
    if (db_.pager_->file_len() > keep) (void)db_.pager_->set_file_len(keep);
  } catch (const std::bad_alloc&) {
    // The file stays longer; nothing names what lies past its old end.
  }
}

// ---- Blocking checkpoint and optimize ----

Status SingleFileDb::checkpoint() {
  TOVIK_TRY(check_writable());
  std::unique_lock tx_lock(tx_mu_);
  if (tx_) return db_err(DbError::transaction_in_progress());
  return run_checkpoint(std::nullopt);
}

Result<SingleFileDb::OptimizeOptions, std::string> SingleFileDb::optimize_options(
    const std::optional<CompressionRequest>& given) {
  if (!given) return OptimizeOptions();
  TOVIK_ASSIGN_OR_RETURN(CompressionOptions resolved, resolve_compression(*given));
  return OptimizeOptions(resolved);
}

Status SingleFileDb::optimize(const OptimizeOptions& compression) {
  TOVIK_TRY(check_writable());
  if (has_transaction()) return db_err(DbError::transaction_in_progress());
  while (is_checkpoint_running()) sleep_one_ms();
  std::unique_lock tx_lock(tx_mu_);
  if (tx_) return db_err(DbError::transaction_in_progress());
  return run_checkpoint(compression);
}

Status SingleFileDb::run_checkpoint(std::optional<CompressionOptions> compression) {
  const FileGrowthUndo growth(*this);
  TOVIK_ASSIGN_OR_RETURN(PreparedSnapshot prepared, prepare_checkpoint(compression));
  uint64_t old_primary = 0;
  uint64_t old_secondary = 0;
  {
    std::lock_guard pager_lock(pager_mu_);
    std::lock_guard wal_lock(wal_mu_);
    std::unique_lock header_lock(header_mu_);
    if (auto blocker = write_blocker()) return db_err(std::move(*blocker));
    DbHeader next = header_;
    next.change_counter += 1;
    next.snapshot_start_page = prepared.start_page;
    next.snapshot_page_count = prepared.page_count;
    next.total_pages = prepared.start_page + prepared.page_count;
    next.snapshot_gen = prepared.generation;
    next.wal_head = 0;
    next.wal_tail = 0;
    const uint64_t node_counter = next_node_id_.load();
    next.max_node_id = node_counter == 0 ? 0 : node_counter - 1;
    next.next_tx_id = next_tx_id_.load();
    next.wal_primary_head = 0;
    next.wal_secondary_head = wal_->secondary_start();
    next.active_wal_region = 0;
    TOVIK_TRY(write_header_locked(next));
    header_ = next;
    old_primary = wal_->primary_head();
    old_secondary = wal_->secondary_head();
    // The ring's records are all in the new snapshot, written or not.
    wal_->discard_dirty_pages();
    wal_->reset();
  }
  // The old ring is zeroed and synced while the new snapshot goes in and the old change set is
  // freed: the one waits for the device, the other only computes. Nothing can append to the ring
  // meanwhile (this thread holds the transaction slot), and readers need nothing of it.
  Status retired;
  run_beside(
      [&] {
        std::lock_guard pager_lock(pager_mu_);
        std::lock_guard wal_lock(wal_mu_);
        retired = retire_wal_locked(old_primary, old_secondary);
      },
      [&] { install_snapshot(std::move(prepared), true); });
  return retired;
}

// ---- Background checkpoint ----

bool SingleFileDb::is_checkpoint_running() const {
  std::lock_guard lock(checkpoint_state_mu_);
  return checkpoint_state_ != 0;
}

bool SingleFileDb::should_checkpoint(double threshold) const {
  uint64_t used = 0;
  uint64_t capacity = 0;
  {
    std::lock_guard wal_lock(wal_mu_);
    used = wal_->used_bytes();
    capacity = wal_->wal_size();
  }
  return static_cast<double>(used) / static_cast<double>(capacity) >= threshold;
}

Status SingleFileDb::background_checkpoint() {
  TOVIK_TRY(check_writable());
  std::unique_lock tx_lock(tx_mu_);
  if (tx_) return db_err(DbError::transaction_in_progress());
  {
    std::lock_guard lock(checkpoint_state_mu_);
    if (checkpoint_state_ != 0) return {};
    checkpoint_state_ = 1;
  }
  auto set_state = [this](uint8_t s) {
    std::lock_guard lock(checkpoint_state_mu_);
    checkpoint_state_ = s;
  };
  // Puts the ring back on the primary region and clears the header's flags. The live snapshot was
  // never touched, so nothing else needs undoing; after a failed header write the handle writes
  // nothing more, and the flag left on disk makes the next read-write open repair the ring.
  auto undo = [&](DbError error) -> Status {
    {
      std::lock_guard pager_lock(pager_mu_);
      std::lock_guard wal_lock(wal_mu_);
      std::unique_lock header_lock(header_mu_);
      if (wal_->active_region() == WalBuffer::kSecondary) wal_->switch_to_primary();
      DbHeader next = header_;
      next.active_wal_region = 0;
      next.checkpoint_in_progress = 0;
      try {
        if (!write_blocker()) (void)write_header_locked(next);
      } catch (const std::bad_alloc&) {
        stop_writes(DbError::io_errno(ENOMEM));  // the flag stays on disk, for the next open
      }
      header_ = next;
    }
    set_state(0);
    return db_err(std::move(error));
  };

  const FileGrowthUndo growth(*this);
  // Memory running out anywhere from here must still end the checkpoint: left marked as running,
  // it would keep the ring on its second region and every later checkpoint waiting. Before the
  // completion names the new snapshot it is undone; past that point the handle stops writing, as
  // after a failed write there.
  DbResult<PreparedSnapshot> prepared = db_err(DbError::internal({}));  // set before it is read
  Status s;
  Status retired;
  bool undo_possible = true;
  try {
    // Switch: appends go to the secondary region, and the header on disk says a checkpoint is under
    // way, so that a stop from here to completion is repaired at the next read-write open.
    {
      std::lock_guard pager_lock(pager_mu_);
      std::lock_guard wal_lock(wal_mu_);
      std::unique_lock header_lock(header_mu_);
      // Under sync mode off, committed records may exist only in memory; the header written here
      // names them, so they reach the file first.
      Status s = wal_->flush(*pager_);
      if (!s.ok()) stop_writes(s.error());
      if (s.ok()) {
        if (wal_->active_region() != WalBuffer::kSecondary) wal_->switch_to_secondary();
        DbHeader next = header_;
        next.active_wal_region = 1;
        next.checkpoint_in_progress = 1;
        next.wal_primary_head = wal_->primary_head();
        next.wal_secondary_head = wal_->secondary_head();
        next.change_counter += 1;
        s = write_header_locked(next);
        if (s.ok()) header_ = next;
      }
      if (!s.ok()) {
        // Nothing more can be written through this handle; the ring goes back where it was.
        if (wal_->active_region() == WalBuffer::kSecondary) wal_->switch_to_primary();
        set_state(0);
        return s;
      }
    }

    prepared = prepare_checkpoint(std::nullopt);
    if (!prepared.ok()) return undo(std::move(prepared).error());
    set_state(2);

    // Completion. Records that reached the secondary region while the checkpoint ran (none can while
    // it holds the transaction slot, but the ring is read rather than assumed empty) are copied to
    // the start of the primary region.
    std::vector<WalRecord> secondary;
    {
      std::lock_guard pager_lock(pager_mu_);
      std::lock_guard wal_lock(wal_mu_);
      if (wal_->secondary_head() > wal_->secondary_start()) {
        auto scanned = wal_->scan_region(WalBuffer::kSecondary, *pager_);
        if (scanned.ok()) secondary = std::move(scanned).value();
        else prepared = db_err(std::move(scanned).error());
      }
    }
    if (!prepared.ok()) return undo(std::move(prepared).error());
    uint64_t copied = 0;
    for (const WalRecord& r : secondary) copied += r.encoded_size();

    {
      std::lock_guard pager_lock(pager_mu_);
      std::lock_guard wal_lock(wal_mu_);
      std::unique_lock header_lock(header_mu_);
      if (copied > wal_->primary_size()) s = db_err(DbError::wal_buffer_full());
      const uint64_t old_primary = wal_->primary_head();
      const uint64_t old_secondary = wal_->secondary_head();
      const uint64_t node_counter = next_node_id_.load();
      DbHeader next = header_;
      next.snapshot_gen = prepared->generation;
      next.snapshot_start_page = prepared->start_page;
      next.snapshot_page_count = prepared->page_count;
      next.total_pages = prepared->start_page + prepared->page_count;
      next.max_node_id = node_counter == 0 ? 0 : node_counter - 1;
      next.next_tx_id = next_tx_id_.load();
      if (s.ok() && !secondary.empty()) {
        // The header first names the new snapshot with an empty primary region and the records still
        // in the secondary one (a stop here is repaired at open by moving them down); only then are
        // they copied over the primary region, whose old records the new snapshot holds.
        DbHeader interim = next;
        interim.change_counter += 1;
        interim.wal_head = 0;
        interim.wal_tail = 0;
        interim.wal_primary_head = 0;
        interim.wal_secondary_head = old_secondary;
        interim.active_wal_region = 1;
        interim.checkpoint_in_progress = 1;
        undo_possible = false;
        // The records must be in the file before a header names them there.
        s = wal_->flush(*pager_);
        if (!s.ok()) stop_writes(s.error());
        if (s.ok()) s = write_header_locked(interim);
        if (s.ok()) next = interim;
      }
      if (s.ok()) {
        undo_possible = false;
        wal_->discard_dirty_pages();
        wal_->reset();
        s = wal_->rewrite_into_primary(secondary, *pager_);
        if (s.ok()) s = wal_->flush(*pager_);
        if (!s.ok()) stop_writes(s.error());
      }
      if (s.ok()) {
        next.change_counter += 1;
        wal_->store_positions(next);
        next.active_wal_region = 0;
        next.checkpoint_in_progress = 0;
        s = write_header_locked(next);
      }
      if (s.ok()) {
        header_ = next;
        retired = retire_wal_locked(old_primary, old_secondary);
      }
      if (!s.ok() && !undo_possible) {
        // The handle is stopped (every failure past the undo point is a failed write or sync). The
        // delta and the live snapshot still hold everything, so reads stay right; the disk holds a
        // header from which the next open recovers every committed change.
        set_state(0);
        return s;
      }
    }
  } catch (const std::bad_alloc&) {
    s = db_err(DbError::io_errno(ENOMEM));
    if (!undo_possible) {
      stop_writes(s.error());
      set_state(0);
      return s;
    }
  }
  if (!s.ok()) return undo(s.error());
  install_snapshot(std::move(prepared).value(), true);
  set_state(0);
  return retired;
}

}  // namespace tovik
