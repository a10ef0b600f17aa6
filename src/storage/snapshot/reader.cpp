/*
 * Opens a GDS1 image inside a mapped file and answers graph reads from its section bytes. The
 * three public parse functions lead to parse_region, which checks size, magic, reader version, id
 * limit and checksum, then records for each section whether it lies inside the region and can be
 * read in place. After that, const methods change only the decompression cache and the remembered
 * slot order, both atomics filled on first need. A section that is absent or cannot be decoded
 * reads as missing data, not as an error. Returned views point into the mapping or the cache, so
 * the snapshot must stay alive while they are used.
 */
#include "storage/snapshot/reader.h"

#include <algorithm>
#include <bit>

#include "util/compression.h"
#include "util/thread_pool.h"
#include "util/utf8.h"

namespace tovik {
namespace {

// Whole elements only: a section of 10 bytes counts as 2, and the trailing 2 bytes are never
// addressed through this count.
uint64_t u32_count(Bytes b) { return b.size() / 4; }
// There is no bounds check here or in u64_at; callers compare the index with the section's element
// count first.
uint32_t u32_at(Bytes b, uint64_t i) { return load_u32_le(b.data() + 4 * i); }
uint64_t u64_at(Bytes b, uint64_t i) { return load_u64_le(b.data() + 8 * i); }

// The checksum of the snapshot's first `length` bytes at `base` of the mapping. The pass reads
// every page, far more than anything reads soon after an open or a fold: kept resident, the whole
// snapshot would count against the process beside the heap a fold has just grown. So each run
// goes back to the page cache once it is summed; readers fault back the pages they touch. The
// runs are summed on the worker pool and their checksums joined in order (a page two runs share
// may be dropped while the other still reads it: it faults back from the file unchanged).
uint32_t checksum_and_release(const MappedFile& mapping, uint64_t base, uint64_t length) {
  const uint64_t run = parallel_grain().bytes;
  // `at` is relative to base, and the last run may be short: with length 10 and run 4 the runs
  // start at 0, 4 and 8 and cover 4, 4 and 2 bytes.
  auto sum = [&](uint64_t at) {
    const uint64_t n = std::min(run, length - at);
    const uint32_t crc = crc32(Bytes(mapping.data() + base + at, static_cast<size_t>(n)));
    (void)mapping.release_pages(static_cast<size_t>(base + at), static_cast<size_t>(n));
    return crc;
  };
  // A single run needs neither the pool nor a join, and a length of zero never touches the
  // mapping.
  if (length <= run) return length == 0 ? crc32(Bytes()) : sum(0);
  // Rounded up so that a partial last run gets its slot: length 10 with run 4 gives 2 + 1 = 3
  // checksums.
  std::vector<uint32_t> crcs(static_cast<size_t>(length / run + (length % run != 0)));
  // Each task writes only its own element, so the vector needs no lock, but it must keep its size
  // while the tasks run. The join depends on the index order, not on the order in which tasks
  // finish.
  ThreadPool::global().run(crcs.size(), [&](size_t r) { crcs[r] = sum(r * run); });
  return crc32_join(crcs, run, length);
}

}  // namespace

// The slots own the vectors that fetch_section allocated, and deleting an empty slot does nothing.
// Views into decompressed sections end here.
SnapshotData::~SnapshotData() {
  for (auto& slot : cache_) delete slot.load(std::memory_order_acquire);
}

// A null mapping counts as zero bytes, so it is refused as too small and never dereferenced.
DbResult<SnapshotData::Ptr> SnapshotData::parse(std::shared_ptr<const MappedFile> mapping) {
  const uint64_t size = mapping ? mapping->size() : 0;
  return parse_region(std::move(mapping), 0, size);
}

DbResult<SnapshotData::Ptr> SnapshotData::parse_at(std::shared_ptr<const MappedFile> mapping, uint64_t base) {
  const uint64_t size = mapping ? mapping->size() : 0;
  // A base equal to the size passes this test and is then refused by parse_region, because a
  // region of zero bytes cannot hold a header.
  if (base > size) {
    return db_err(DbError::invalid_snapshot("Snapshot position " + std::to_string(base) + " lies beyond the mapped " +
                                            std::to_string(size) + " bytes"));
  }
  return parse_region(std::move(mapping), base, size - base);
}

DbResult<SnapshotData::Ptr> SnapshotData::parse_range(std::shared_ptr<const MappedFile> mapping, uint64_t base,
                                                      uint64_t length) {
  const uint64_t size = mapping ? mapping->size() : 0;
  // Compared by subtraction because base + length could overflow; the first test keeps the
  // subtraction from wrapping. With size 150 and base 100, a length of 60 is refused since 60 >
  // 50.
  if (base > size || length > size - base) {
    return db_err(DbError::invalid_snapshot("Snapshot range " + std::to_string(base) + " + " + std::to_string(length) +
                                            " lies beyond the mapped " + std::to_string(size) + " bytes"));
  }
  return parse_region(std::move(mapping), base, length);
}

// The order of the checks decides which error a caller sees: a foreign file or a newer format is
// reported as such before the checksum is computed. `len` must already lie within the mapping,
// which the three callers ensure.
DbResult<SnapshotData::Ptr> SnapshotData::parse_region(std::shared_ptr<const MappedFile> mapping, uint64_t base,
                                                       uint64_t len) {
  // The mapping may be null when len is 0, so it is only dereferenced for a non-empty region.
  const Bytes region = len == 0 ? Bytes() : Bytes(mapping->data() + base, static_cast<size_t>(len));
  if (len < SNAPSHOT_HEADER_SIZE) {
    return db_err(DbError::invalid_snapshot("Snapshot too small: " + std::to_string(len) + " bytes"));
  }
  const uint8_t* h = region.data();
  const uint32_t magic = load_u32_le(h + kHeaderMagicOffset);
  if (magic != SNAPSHOT_MAGIC) return db_err(DbError::invalid_magic(SNAPSHOT_MAGIC, magic));
  const uint32_t min_reader = load_u32_le(h + kHeaderMinReaderVersion);
  // The minimum reader version decides, not the version field: a file of version 4 that still
  // names 3 as its minimum is opened and read with a 27-entry table.
  if (min_reader > kSnapshotReaderVersion) {
    return db_err(DbError::version_mismatch(min_reader, kSnapshotReaderVersion));
  }

  std::shared_ptr<SnapshotData> snap(new SnapshotData());
  SnapshotHeader& hd = snap->header_;
  hd.magic = magic;
  hd.version = load_u32_le(h + kHeaderVersion);
  hd.min_reader_version = min_reader;
  // Only the lowest byte of the little-endian field is read, then cut to bits 0-5: a stored 0x1F7
  // gives the byte 0xF7 and the flags 0x37.
  hd.flags = h[kHeaderFlags] & kSnapshotFlagMask;
  hd.generation = load_u64_le(h + kHeaderGeneration);
  hd.created_ns = load_u64_le(h + kHeaderCreatedNs);
  hd.num_nodes = load_u64_le(h + kHeaderNumNodes);
  hd.num_edges = load_u64_le(h + kHeaderNumEdges);
  hd.max_node_id = load_u64_le(h + kHeaderMaxNodeId);
  hd.num_labels = load_u64_le(h + kHeaderNumLabels);
  hd.num_etypes = load_u64_le(h + kHeaderNumEtypes);
  hd.num_propkeys = load_u64_le(h + kHeaderNumPropkeys);
  hd.num_strings = load_u64_le(h + kHeaderNumStrings);

  // Every later id comes after the highest one a snapshot holds: one past the ids any node can
  // have would hand out ids that callers read as negative.
  if (hd.max_node_id >= kNodeIdLimit) {
    return db_err(DbError::invalid_snapshot("Snapshot max node id " + std::to_string(hd.max_node_id) +
                                            " is not below 2^63"));
  }
  const uint32_t count = snapshot_section_count(hd.version);
  // Must come before the entries are decoded, since the table size depends on the version: 88 + 24
  // x 27 = 736 bytes for version 3, 640 for the oldest layout.
  if (len < SNAPSHOT_HEADER_SIZE + kSnapshotSectionEntrySize * count) {
    return db_err(DbError::invalid_snapshot("Snapshot too small for section table: " + std::to_string(len) + " bytes"));
  }
  snap->section_count_ = count;
  for (uint32_t i = 0; i < count; ++i) {
    snap->entries_[i] = decode_section_entry(h + SNAPSHOT_HEADER_SIZE + kSnapshotSectionEntrySize * i);
  }

  // The checksum sits where the table says the snapshot ends; a region too short for that (a
  // truncated file, or a table pointing past the end) is checked against its last four bytes,
  // which refuses it unless those happen to hold the right value.
  uint64_t crc_at = snapshot_checksum_position(snap->entries_.data(), count);
  // len is at least 640 here, so the subtraction cannot wrap. The UINT64_MAX that stands for an
  // overflowing table entry also ends up in this branch.
  if (crc_at > len - kSnapshotCrcSize) crc_at = len - kSnapshotCrcSize;
  const uint32_t stored = load_u32_le(h + crc_at);
  // Only the bytes before the checksum are summed. Whatever follows it in the region does not
  // matter, which lets parse_at take everything up to the end of a larger file.
  const uint32_t computed = checksum_and_release(*mapping, base, crc_at);
  if (stored != computed) return db_err(DbError::crc_mismatch(stored, computed));

  // A section that reaches past the region does not fail the parse: stored_ok_ is not set for it,
  // and fetch_section then reports it as missing. The checked addition keeps a huge offset from
  // wrapping round to a small end.
  for (uint32_t i = 0; i < count; ++i) {
    const SectionEntry& e = snap->entries_[i];
    uint64_t end;
    if (e.length != 0 && checked_add(e.offset, e.length, end) && end <= len) {
      snap->stored_[i] = region.subspan(static_cast<size_t>(e.offset), static_cast<size_t>(e.length));
      snap->stored_ok_[i] = true;
      // Codes 1 to 3 need decompression. A code above Deflate is unknown and its bytes are handed
      // out as stored, like uncompressed ones, so decompress only ever gets a code it has a name
      // for.
      snap->in_place_[i] = e.compression == static_cast<uint32_t>(CompressionType::None) ||
                           e.compression > static_cast<uint32_t>(CompressionType::Deflate);
    }
  }
  // The stored_ views point into the mapped bytes, so the snapshot keeps a share of the mapping.
  // Moving the pointer comes last because the checksum pass still used it.
  snap->mapping_ = std::move(mapping);
  snap->base_ = base;
  snap->length_ = len;
  return Ptr(std::move(snap));
}

void SnapshotData::release_pages() const {
  if (mapping_) (void)mapping_->release_pages(static_cast<size_t>(base_), static_cast<size_t>(length_));
}

// Releases everything before and after one section, so that its pages can stay resident while the
// rest goes.
void SnapshotData::release_pages_except(SectionId keep) const {
  if (!mapping_) return;
  // A compressed section is read from its decoded copy, not from the mapping, so there is nothing
  // in the mapping worth keeping and the whole range is released. The same holds for a missing
  // section.
  if (keep >= kSnapshotSectionCount || !in_place_[keep] || stored_[keep].empty()) return release_pages();
  // Positions in the mapping, not in the snapshot: with base_ 4096 and a section at offset 768,
  // begin is 4864 and the first release covers 4096 up to 4864.
  const uint64_t begin = static_cast<uint64_t>(stored_[keep].data() - mapping_->data());
  const uint64_t end = begin + stored_[keep].size();
  // The pages the kept section shares with its neighbours go too; they fault back on the next read.
  (void)mapping_->release_pages(static_cast<size_t>(base_), static_cast<size_t>(begin - base_));
  (void)mapping_->release_pages(static_cast<size_t>(end), static_cast<size_t>(base_ + length_ - end));
}

// An absent section with an id inside the table still yields its entry, with length 0; only ids
// beyond the table give nullopt.
std::optional<SectionEntry> SnapshotData::section_entry(SectionId id) const {
  if (id >= section_count_) return std::nullopt;
  return entries_[id];
}

// Sections readable in place return at once. The others are decoded on first request into a slot
// that is then kept until the destructor runs, so a view once handed out stays valid for the life
// of the snapshot.
std::optional<Bytes> SnapshotData::fetch_section(SectionId id) const {
  if (id >= section_count_ || !stored_ok_[id]) return std::nullopt;
  if (in_place_[id]) return stored_[id];
  const uint32_t code = entries_[id].compression;
  // The acquire pairs with the release in the exchange below, so a thread that sees the pointer
  // also sees the finished vector behind it.
  if (const auto* hit = cache_[id].load(std::memory_order_acquire)) return Bytes(hit->data(), hit->size());
  auto decoded = decompress(static_cast<CompressionType>(code), stored_[id], entries_[id].uncompressed_size);
  if (!decoded) return std::nullopt;  // not cached: the next request tries again
  auto* fresh = new std::vector<uint8_t>(std::move(*decoded));
  const std::vector<uint8_t>* expected = nullptr;
  // Several threads may decode the same section at once, but only one result is published. On
  // failure `expected` receives the winner's pointer, which is read through next, hence the
  // acquire order for that case too.
  if (!cache_[id].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    delete fresh;  // another thread filled the slot first with the same bytes; views point there
    return Bytes(expected->data(), expected->size());
  }
  return Bytes(fresh->data(), fresh->size());
}

// The header's count is capped by what the section holds, so loops up to it stay in bounds: a
// header saying 10 with a section of 64 bytes gives 8.
uint64_t SnapshotData::num_nodes() const {
  const auto s = section_bytes(SECTION_PHYS_TO_NODEID);
  return std::min<uint64_t>(header_.num_nodes, s ? s->size() / 8 : 0);
}

uint64_t SnapshotData::num_edges() const {
  const auto dst = section_bytes(SECTION_OUT_DST), et = section_bytes(SECTION_OUT_ETYPE);
  // An edge needs both a destination and a type, so the shorter array limits the count, and either
  // one missing means no edges.
  const uint64_t held = dst && et ? std::min(u32_count(*dst), u32_count(*et)) : 0;
  return std::min(header_.num_edges, held);
}

uint64_t SnapshotData::dictionary_count(uint64_t stored, SectionId names) const {
  const auto s = section_bytes(names);
  const uint64_t entries = s ? u32_count(*s) : 0;
  // Ids start at 1 and entry 0 is not counted, so 5 entries hold 4 names. The test for zero keeps
  // a missing section from wrapping to a huge count.
  return std::min(stored, entries == 0 ? 0 : entries - 1);
}

uint64_t SnapshotData::num_labels() const { return dictionary_count(header_.num_labels, SECTION_LABEL_NAMES); }
uint64_t SnapshotData::num_etypes() const { return dictionary_count(header_.num_etypes, SECTION_ETYPE_NAMES); }
uint64_t SnapshotData::num_propkeys() const { return dictionary_count(header_.num_propkeys, SECTION_PROPKEY_NAMES); }
uint64_t SnapshotData::num_strings() const {
  // string_offsets has one entry more than there are strings, like a name section.
  return dictionary_count(header_.num_strings, SECTION_STRING_OFFSETS);
}

std::optional<NodeId> SnapshotData::get_node_id(PhysId phys) const {
  const auto s = section_bytes(SECTION_PHYS_TO_NODEID);
  if (!s || phys >= s->size() / 8) return std::nullopt;
  return u64_at(*s, phys);
}

std::optional<PhysId> SnapshotData::get_phys_node(NodeId node_id) const {
  const auto s = section_bytes(SECTION_NODEID_TO_PHYS);
  if (!s || node_id >= u32_count(*s)) return std::nullopt;
  const uint32_t p = u32_at(*s, node_id);
  // Covers the written marker 0xFFFFFFFF and every other value from the limit up.
  if (p >= kPhysIdLimit) return std::nullopt;
  return p;
}

std::optional<std::string_view> SnapshotData::get_string_view(uint32_t id) const {
  // Id 0 is the empty string by definition and is answered without any section.
  if (id == 0) return std::string_view();
  const auto offs = section_bytes(SECTION_STRING_OFFSETS);
  const auto bytes = section_bytes(SECTION_STRING_BYTES);
  // Both entry id and entry id + 1 are read, so 5 offsets serve ids up to 3: 3 + 2 = 5 passes, 4 +
  // 2 = 6 does not. The widening to 64 bits keeps an id near 2^32 from wrapping.
  if (!offs || uint64_t{id} + 2 > u32_count(*offs)) return std::nullopt;
  const uint32_t start = u32_at(*offs, id), end = u32_at(*offs, uint64_t{id} + 1);
  // An empty text needs no bytes: a table of empty strings only has no bytes section at all.
  if (start == end) return std::string_view();
  if (!bytes || end > bytes->size() || start > end) return std::nullopt;
  const std::string_view text = as_string_view(bytes->subspan(start, end - start));
  // The text is validated on each call, and invalid UTF-8 counts as an absent string, so callers
  // can rely on the encoding of what they get.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The copy stays usable after the snapshot is gone, unlike the view.
std::optional<std::string> SnapshotData::get_string(uint32_t id) const {
  const auto v = get_string_view(id);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Returns the edge's position in the out-edge arrays, which is also the index get_edge_props
// takes. The search depends on the stored order; in an unsorted range it can miss an edge that is
// there.
std::optional<uint64_t> SnapshotData::find_edge_index(PhysId src, ETypeId etype, PhysId dst) const {
  const auto offs = section_bytes(SECTION_OUT_OFFSETS);
  const auto dsts = section_bytes(SECTION_OUT_DST);
  const auto types = section_bytes(SECTION_OUT_ETYPE);
  if (!offs || !dsts || !types) return std::nullopt;
  const auto range = owner_range(*offs, src, std::min(u32_count(*dsts), u32_count(*types)));
  if (!range) return std::nullopt;
  // For the range (1,4), (1,9), (2,3) and a search for (1,9): mid 1 is not below the target, so hi
  // becomes 1; mid 0 is below it, so lo becomes 1, the match. Among duplicates the first one is
  // found.
  uint64_t lo = range->first, hi = range->second;
  // Lower bound of (etype, dst) in the node's range, ordered by (etype, destination).
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint32_t t = u32_at(*types, mid), d = u32_at(*dsts, mid);
    if (t < etype || (t == etype && d < dst)) lo = mid + 1;
    else hi = mid;
  }
  // lo equals the end of the range when every edge sorts below the target, so that is tested
  // before the arrays are read.
  if (lo < range->second && u32_at(*types, lo) == etype && u32_at(*dsts, lo) == dst) return lo;
  return std::nullopt;
}

bool SnapshotData::has_edge(PhysId src, ETypeId etype, PhysId dst) const {
  return find_edge_index(src, etype, dst).has_value();
}

InEdgeIter SnapshotData::iter_in_edges(PhysId phys) const {
  InEdgeIter it;
  const CsrEdges r = in_csr().range(phys);
  if (r.begin == r.end) return it;
  // Without this section the in-edges can still be walked; only the link to the mirrored out-edge
  // is left unset.
  if (const auto idx = section_bytes(SECTION_IN_OUT_INDEX)) {
    it.out_index_ = idx->data();
    it.out_index_count_ = u32_count(*idx);
  }
  it.src_ = r.other;
  it.etype_ = r.etype;
  it.pos_ = r.begin;
  it.end_ = r.end;
  return it;
}

namespace {

// Each owner's edge range ascending by (edge type, other end).
bool ranges_ascending(uint64_t owners, const CsrEdgeArrays& csr) {
  for (uint64_t p = 0; p < owners; ++p) {
    const CsrEdges r = csr.range(p);
    // Starting at the second edge lets empty and single-edge ranges pass. Equal neighbours pass
    // too, so duplicate edges do not count as disorder.
    for (uint64_t j = r.begin + 1; j < r.end; ++j) {
      const ETypeId t0 = r.etype_at(j - 1), t1 = r.etype_at(j);
      if (t0 > t1 || (t0 == t1 && r.other_at(j - 1) > r.other_at(j))) return false;
    }
  }
  return true;
}

}  // namespace

// Tells whether PhysIds follow NodeId order, the two id maps are exact inverses and both edge
// arrays are sorted per node. The answer is computed once: 0 in slots_ordered_ means not yet
// known, 1 yes, 2 no. Threads that arrive together may each do the work, but they store the same
// value.
bool SnapshotData::slots_ordered() const {
  const uint8_t known = slots_ordered_.load(std::memory_order_acquire);
  if (known != 0) return known == 1;
  const uint64_t n = slot_count();
  // From this limit up get_phys_node takes a PhysId for "no node", so the maps could not agree.
  bool ok = n < kPhysIdLimit;
  if (ok && n > 0) {
    const auto ids = section_bytes(SECTION_PHYS_TO_NODEID);
    for (uint64_t p = 0; ok && p < n; ++p) {
      const NodeId id = u64_at(*ids, p);
      // Strictly greater, so a repeated NodeId fails as well; the test for p == 0 keeps p - 1 from
      // wrapping.
      ok = (p == 0 || id > u64_at(*ids, p - 1)) && get_phys_node(id) == static_cast<PhysId>(p);
    }
    // And nodeid_to_phys names no other ids, so every id it maps is one of these.
    if (ok) {
      // Present at this point, because get_phys_node has just found n > 0 ids in it.
      const auto phys = section_bytes(SECTION_NODEID_TO_PHYS);
      uint64_t mapped = 0;
      for (uint64_t id = 0; id < u32_count(*phys); ++id) mapped += u32_at(*phys, id) < kPhysIdLimit;
      // The loop above proved n different ids map back to their slots. With 3 nodes, a fourth id
      // that also leads to slot 0 makes the count 4 and fails the check.
      ok = mapped == n;
    }
    ok = ok && ranges_ascending(n, out_csr()) && ranges_ascending(n, in_csr());
  }
  slots_ordered_.store(ok ? 1 : 2, std::memory_order_release);
  return ok;
}

// Calls visit with the NodeId of each index entry that holds the key, in index order, until visit
// returns false. Several nodes may hold the same key, which is why the two lookups below differ in
// when they stop.
template <class Visit>
void SnapshotData::visit_key_holders(std::string_view key, Visit&& visit) const {
  const uint64_t h = xxh64(key);
  const auto entries = section_bytes(SECTION_KEY_ENTRIES);
  if (!entries || entries->size() < kKeyEntrySize) return;
  const uint64_t count = entries->size() / kKeyEntrySize;
  const auto hash_at = [&](uint64_t i) { return load_u64_le(entries->data() + i * kKeyEntrySize + kKeyEntryHash); };
  uint64_t start, end;
  const auto buckets = section_bytes(SECTION_KEY_BUCKETS);
  // Two bucket entries are the least that bound one bucket; with fewer, the modulus below would be
  // zero or wrap.
  if (buckets && buckets->size() >= 8) {
    // 17 stored values make 16 buckets: a hash of 35 falls in bucket 3, whose entries run from
    // value 3 up to value 4.
    const uint64_t b = h % (u32_count(*buckets) - 1);
    start = u32_at(*buckets, b);
    // Capped so that a bucket bound past the last entry is not followed; a start at or beyond the
    // end just visits nothing.
    end = std::min<uint64_t>(u32_at(*buckets, b + 1), count);
  } else {
    // Without buckets: the first entry whose hash is not below h, to the end.
    uint64_t lo = 0, hi = count;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (hash_at(mid) < h) lo = mid + 1;
      else hi = mid;
    }
    start = lo;
    end = count;
  }
  for (uint64_t i = start; i < end; ++i) {
    // A bucket can mix keys with different hashes, so others are skipped, not taken as the end.
    if (hash_at(i) != h) continue;
    const uint8_t* e = entries->data() + i * kKeyEntrySize;
    const auto text = get_string_view(load_u32_le(e + kKeyEntryStringId));
    // Different keys can share a hash, so the text decides. An entry whose string cannot be read
    // is passed over.
    if (text && *text == key && !visit(static_cast<NodeId>(load_u64_le(e + kKeyEntryNodeId)))) return;
  }
}

// Stops at the first holder, which by the index order is the one with the lowest NodeId among
// entries of the same string id.
std::optional<NodeId> SnapshotData::lookup_by_key(std::string_view key) const {
  std::optional<NodeId> found;
  visit_key_holders(key, [&](NodeId id) {
    found = id;
    return false;
  });
  return found;
}

// Has to visit all holders, since the highest NodeId comes last and may be rejected by `live`: for
// holders 4, 9 and 12 with 12 rejected the result is 9. `context` is passed to the filter
// untouched.
std::optional<NodeId> SnapshotData::lookup_newest_by_key(std::string_view key, KeyHolderFilter live,
                                                         const void* context) const {
  std::optional<NodeId> newest;
  visit_key_holders(key, [&](NodeId id) {
    // The id is compared first, so the filter is not called for an id that could not win.
    if ((!newest || id > *newest) && live(context, id)) newest = id;
    return true;
  });
  return newest;
}

std::optional<std::string> SnapshotData::get_node_key(PhysId phys) const {
  const auto key = get_node_key_view(phys);
  if (!key) return std::nullopt;
  return std::string(*key);
}

std::optional<std::string_view> SnapshotData::get_node_key_view(PhysId phys) const {
  const auto keys = section_bytes(SECTION_NODE_KEYS);
  if (!keys || phys >= u32_count(*keys)) return std::nullopt;
  const uint32_t id = u32_at(*keys, phys);
  // String id 0 means the node has no key. Passing it on would return the empty string and make a
  // keyless node look like one with the key "".
  if (id == 0) return std::nullopt;
  return get_string_view(id);
}

// Adds to `out` without clearing it. Missing label data and a node without labels both add
// nothing; get_node_labels tells the two apart.
void SnapshotData::append_node_labels(PhysId phys, std::vector<LabelId>& out) const {
  if (!(header_.flags & FLAG_NODE_LABELS)) return;
  const auto offs = section_bytes(SECTION_NODE_LABEL_OFFSETS);
  const auto ids = section_bytes(SECTION_NODE_LABEL_IDS);
  if (!offs || !ids) return;
  const auto range = owner_range(*offs, phys, u32_count(*ids));
  if (!range) return;
  for (uint64_t i = range->first; i < range->second; ++i) out.push_back(u32_at(*ids, i));
}

// nullopt means the snapshot cannot say, an empty vector that the node has no labels.
std::optional<std::vector<LabelId>> SnapshotData::get_node_labels(PhysId phys) const {
  if (!(header_.flags & FLAG_NODE_LABELS)) return std::nullopt;
  const auto offs = section_bytes(SECTION_NODE_LABEL_OFFSETS);
  const auto ids = section_bytes(SECTION_NODE_LABEL_IDS);
  if (!offs || !ids) return std::nullopt;
  const auto range = owner_range(*offs, phys, u32_count(*ids));
  if (!range) return std::nullopt;
  std::vector<LabelId> labels;
  labels.reserve(range->second - range->first);
  for (uint64_t i = range->first; i < range->second; ++i) labels.push_back(u32_at(*ids, i));
  return labels;
}

std::optional<PropValue> SnapshotData::read_value_record(Bytes values, uint64_t pos) const {
  // `pos` is a byte position; the subtraction form cannot overflow, and a record cut off at the
  // end of the section reads as absent.
  if (pos > values.size() || values.size() - pos < kValueRecordSize) return std::nullopt;
  const uint8_t tag = values[pos + kValueRecordTag];
  const uint64_t payload = load_u64_le(values.data() + pos + kValueRecordPayload);
  switch (tag) {
    // A stored null is a value of its own, distinct from the nullopt that means no readable
    // record.
    case 0: return PropValue::null();
    case 1: return PropValue::boolean(payload != 0);
    case 2: return PropValue::integer(static_cast<int64_t>(payload));
    case 3: return PropValue::floating(std::bit_cast<double>(payload));
    case 4: {
      // The cast keeps the low 32 bits, where the string id is stored.
      auto s = get_string(static_cast<uint32_t>(payload));
      if (!s) return std::nullopt;
      return PropValue::string(std::move(*s));
    }
    case 5: {
      // The payload is an index into the vector offsets, not a byte position. The components are
      // copied one by one, which also takes care of the stored byte order.
      const std::optional<Bytes> floats = vector_bytes(payload);
      if (!floats) return std::nullopt;
      std::vector<float> v(floats->size() / 4);
      for (size_t i = 0; i < v.size(); ++i) v[i] = load_f32_le(floats->data() + 4 * i);
      return PropValue::vector(std::move(v));
    }
    default: return std::nullopt;
  }
}

// Shared by node and edge properties, which differ only in their three sections and the owner
// index. False means the properties could not be read at all; true with no visits means the owner
// has none, or none that is readable.
template <class Visit>
bool SnapshotData::visit_props(SectionId offsets, SectionId keys, SectionId vals, uint64_t owner, Visit&& visit) const {
  if (!(header_.flags & FLAG_PROPERTIES)) return false;
  const auto offs = section_bytes(offsets);
  const auto ks = section_bytes(keys);
  const auto vs = section_bytes(vals);
  if (!offs || !ks || !vs) return false;
  // The range is bounded by the keys section only; read_value_record checks each record against
  // the values section itself.
  const auto range = owner_range(*offs, owner, u32_count(*ks));
  if (!range) return false;
  for (uint64_t k = range->first; k < range->second; ++k) {
    auto v = read_value_record(*vs, k * kValueRecordSize);
    // An unreadable value drops its own property and leaves the rest of the owner's properties
    // intact.
    if (v) visit(u32_at(*ks, k), std::move(*v));
  }
  return true;
}

std::optional<PropMap> SnapshotData::read_props(SectionId offsets, SectionId keys, SectionId vals, uint64_t owner) const {
  PropMap props;
  // Should a key occur twice for one owner, the later readable record replaces the earlier one.
  const bool found = visit_props(offsets, keys, vals, owner,
                                 [&props](PropKeyId key, PropValue&& value) { props.insert_or_assign(key, std::move(value)); });
  if (!found) return std::nullopt;
  return props;
}

// Appends in stored order and ignores whether properties were found, so a caller cannot tell an
// empty node from missing sections here.
void SnapshotData::append_node_props(PhysId phys, std::vector<PropEntry>& out) const {
  visit_props(SECTION_NODE_PROP_OFFSETS, SECTION_NODE_PROP_KEYS, SECTION_NODE_PROP_VALS, phys,
              [&out](PropKeyId key, PropValue&& value) { out.emplace_back(key, std::move(value)); });
}

std::optional<PropMap> SnapshotData::get_node_props(PhysId phys) const {
  return read_props(SECTION_NODE_PROP_OFFSETS, SECTION_NODE_PROP_KEYS, SECTION_NODE_PROP_VALS, phys);
}

// The index is the edge's position in the out-edge arrays. Coming from an in-edge, it is the
// mirrored out index that belongs here, not the in-edge position.
std::optional<PropMap> SnapshotData::get_edge_props(uint64_t edge_index) const {
  return read_props(SECTION_EDGE_PROP_OFFSETS, SECTION_EDGE_PROP_KEYS, SECTION_EDGE_PROP_VALS, edge_index);
}

std::optional<Bytes> SnapshotData::vector_bytes(uint64_t index) const {
  if (!(header_.flags & FLAG_VECTORS)) return std::nullopt;
  const auto offs = section_bytes(SECTION_VECTOR_OFFSETS);
  // 4 offsets describe 3 vectors, so the highest index is 4 - 2 = 2. Testing for fewer than 2
  // first keeps the subtraction from wrapping, and no sum is formed with an index that comes from
  // the file.
  if (!offs || offs->size() / 8 < 2 || index > offs->size() / 8 - 2) return std::nullopt;
  const uint64_t start = u64_at(*offs, index), end = u64_at(*offs, index + 1);
  // An empty vector needs no bytes, as an empty text needs none: when every vector is empty the
  // data section is empty, which the table stores as absent, and the vectors are all still there.
  // So an absent data section reads as one of no bytes.
  const auto data = section_bytes(SECTION_VECTOR_DATA);
  const uint64_t held = data ? data->size() : 0;
  // Offsets 0 and 12 give three floats; a length that is not a multiple of 4 cannot be whole
  // floats and is refused.
  if (end < start || end > held || (end - start) % 4 != 0) return std::nullopt;
  // Must return before `data` is dereferenced, since an absent section gets this far when start
  // and end are both 0.
  if (start == end) return Bytes();
  return Bytes(data->data() + start, end - start);
}

// Inline always: a point read of a property is a few dependent cache misses, and a call between
// finding the record and reading it, with the section handed back through memory, made
// get_node_prop a tenth to a fifth slower.
[[gnu::always_inline]] inline std::optional<uint64_t> SnapshotData::node_prop_record(PhysId phys, PropKeyId key,
                                                                                    Bytes& vals) const {
  // Yields the byte position of the first record with this key and sets `vals` only when it finds
  // one. The record itself is not checked against the values section; both callers do that.
  if (!(header_.flags & FLAG_PROPERTIES)) return std::nullopt;
  const auto offs = section_bytes(SECTION_NODE_PROP_OFFSETS);
  const auto ks = section_bytes(SECTION_NODE_PROP_KEYS);
  const auto vs = section_bytes(SECTION_NODE_PROP_VALS);
  if (!offs || !ks || !vs) return std::nullopt;
  const auto range = owner_range(*offs, phys, u32_count(*ks));
  if (!range) return std::nullopt;
  // A plain scan over the node's keys, so the result does not depend on their order.
  for (uint64_t k = range->first; k < range->second; ++k) {
    if (u32_at(*ks, k) == key) {
      vals = *vs;
      return k * kValueRecordSize;
    }
  }
  return std::nullopt;
}

std::optional<PropValue> SnapshotData::get_node_prop(PhysId phys, PropKeyId key) const {
  Bytes vals;
  const std::optional<uint64_t> pos = node_prop_record(phys, key, vals);
  if (!pos) return std::nullopt;
  return read_value_record(vals, *pos);
}

// Returns the stored little-endian components without copying them, where get_node_prop would
// build a vector. A property of another kind gives nullopt.
std::optional<Bytes> SnapshotData::get_node_vector_bytes(PhysId phys, PropKeyId key) const {
  Bytes vals;
  const std::optional<uint64_t> pos = node_prop_record(phys, key, vals);
  // Repeats the bounds test of read_value_record, because this path reads the tag and payload
  // directly.
  if (!pos || *pos > vals.size() || vals.size() - *pos < kValueRecordSize ||
      vals[*pos + kValueRecordTag] != static_cast<uint8_t>(PropValue::Kind::Vector)) {
    return std::nullopt;
  }
  return vector_bytes(load_u64_le(vals.data() + *pos + kValueRecordPayload));
}

std::optional<Bytes> SnapshotData::vector_data() const { return section_bytes(SECTION_VECTOR_DATA); }

std::optional<std::string> SnapshotData::name_of(SectionId names, uint32_t id) const {
  const auto s = section_bytes(names);
  if (!s || id >= u32_count(*s)) return std::nullopt;
  const uint32_t string_id = u32_at(*s, id);
  // String id 0 marks an id without a name; without this test it would come back as an empty name.
  if (string_id == 0) return std::nullopt;
  return get_string(string_id);
}

std::optional<std::string> SnapshotData::get_label_name(LabelId id) const { return name_of(SECTION_LABEL_NAMES, id); }
std::optional<std::string> SnapshotData::get_etype_name(ETypeId id) const { return name_of(SECTION_ETYPE_NAMES, id); }
std::optional<std::string> SnapshotData::get_propkey_name(PropKeyId id) const {
  return name_of(SECTION_PROPKEY_NAMES, id);
}

}  // namespace tovik
