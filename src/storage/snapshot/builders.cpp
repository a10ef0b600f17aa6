#include "storage/snapshot/builders.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "storage/snapshot/format.h"
#include "util/binary.h"
#include "util/thread_pool.h"

namespace tovik {

namespace {
constexpr size_t kMinSlots = 16;  // per shard
}  // namespace

size_t BuildSplit::grain() const { return std::max<size_t>(min_items == 0 ? parallel_grain().items : min_items, 1); }

size_t BuildSplit::tasks_for(size_t items) const {
  const size_t least = grain();
  // Below two ranges the pool is not even asked for its size.
  if (items / least < 2 || max_tasks == 1) return 1;
  size_t most = max_tasks;
  if (most == 0) most = ThreadPool::inside_task() ? 1 : 4 * ThreadPool::global().concurrency();
  return std::clamp<size_t>(items / least, 1, most);
}

void BuildSplit::run(size_t tasks, const std::function<void(size_t)>& fn) {
  if (tasks == 1) {
    fn(0);
    return;
  }
  ThreadPool::global().run(tasks, fn);
}

void fault_in_pages(void* at, size_t bytes) {
  // Below two grains the pool is not even asked for its size.
  if (bytes / parallel_grain().bytes < 2 || ThreadPool::inside_task()) return;
  const size_t tasks = std::min(bytes / parallel_grain().bytes, 4 * ThreadPool::global().concurrency());
  // The smallest page the platforms have: a larger one is written more than once, which is harmless.
  constexpr size_t kPage = 4096;
  auto* const first = static_cast<volatile uint8_t*>(at);
  BuildSplit::run(tasks, [&](size_t r) {
    const size_t end = BuildSplit::range_begin(bytes, tasks, r + 1);
    for (size_t i = BuildSplit::range_begin(bytes, tasks, r); i < end; i += kPage) first[i] = 0;
  });
}

StringTable::StringTable() : shards_(kShards) {
  for (Shard& t : shards_) grow(t, kMinSlots);
  const uint64_t hash = xxh64(std::string_view());
  hashes_.push_back(hash);
  Shard& t = shards_[shard_of(hash)];
  t.slots[find_slot(t, std::string_view(), hash)] = slot_of(hash, 0);
  t.used = 1;
}

void StringTable::reserve(uint64_t strings) {
  // The shards fill about evenly; a shard that takes more than its share grows alone.
  const uint64_t per_shard = strings / kShards + strings / (32 * kShards);
  for (Shard& t : shards_) make_room(t, per_shard > t.used ? per_shard - t.used : 0);
  hashes_.reserve(strings);
  starts_.reserve(strings + 1);
}

void StringTable::release_index() {
  std::vector<Shard>().swap(shards_);
  UnwrittenVector<uint64_t>().swap(hashes_);
}

void StringTable::release() {
  release_index();
  UnwrittenVector<uint8_t>().swap(bytes_);
  UnwrittenVector<uint64_t>().swap(starts_);
}

void StringTable::make_room(Shard& t, uint64_t more) {
  size_t want = std::max(t.slots.size(), kMinSlots);
  while (want / 2 < t.used + more) want *= 2;
  if (want > t.slots.size()) grow(t, want);
}

void StringTable::grow(Shard& t, size_t capacity) {
  std::vector<uint64_t> old(capacity, 0);
  old.swap(t.slots);
  t.mask = capacity - 1;
  for (const uint64_t slot : old) {
    if (slot == 0) continue;
    size_t i = hashes_[static_cast<uint32_t>(slot) - 1] & t.mask;
    while (t.slots[i] != 0) i = (i + 1) & t.mask;
    t.slots[i] = slot;
  }
}

size_t StringTable::find_slot(const Shard& t, std::string_view s, uint64_t hash) const {
  const uint64_t tag = hash & 0xFFFFFFFF00000000ull;
  size_t i = hash & t.mask;
  for (;;) {
    const uint64_t slot = t.slots[i];
    if (slot == 0) return i;
    if ((slot & 0xFFFFFFFF00000000ull) == tag && at(static_cast<uint32_t>(slot) - 1) == s) return i;
    i = (i + 1) & t.mask;
  }
}

uint32_t StringTable::intern(std::string_view s) { return intern(s, xxh64(s)); }

uint32_t StringTable::intern(std::string_view s, uint64_t hash) {
  Shard& t = shards_[shard_of(hash)];
  const size_t i = find_slot(t, s, hash);
  if (t.slots[i] != 0) return static_cast<uint32_t>(t.slots[i]) - 1;
  // Ids past 2^32 wrap here; the writer checks size() and refuses such a build before writing. The
  // index stops at the last id a slot can hold.
  const uint64_t next = hashes_.size();
  const auto id = static_cast<uint32_t>(next);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  if (!bytes_.empty() && p >= bytes_.data() && p < bytes_.data() + bytes_.size()) {
    // A view into the table itself would dangle once the bytes grow.
    const std::vector<uint8_t> copy(p, p + s.size());
    bytes_.insert(bytes_.end(), copy.begin(), copy.end());
  } else {
    bytes_.insert(bytes_.end(), p, p + s.size());
  }
  starts_.push_back(bytes_.size());
  hashes_.push_back(hash);
  if (next >= UINT32_MAX) return id;
  t.slots[i] = slot_of(hash, id);
  if (2 * ++t.used > t.slots.size()) grow(t, 2 * t.slots.size());
  return id;
}

size_t StringTable::place_batch(Batch& b, size_t ranges) {
  b.range_at.assign(ranges + 1, 0);
  for (size_t r = 0; r < ranges; ++r) {
    size_t strings = 0;
    for (size_t s = 0; s < kShards; ++s) strings += b.shard_parts[r * kShards + s];
    b.range_at[r + 1] = b.range_at[r] + strings;
  }
  b.shard_at.assign(kShards + 1, 0);
  size_t placed = 0;
  for (size_t s = 0; s < kShards; ++s) {
    b.shard_at[s] = placed;
    for (size_t r = 0; r < ranges; ++r) placed += std::exchange(b.shard_parts[r * kShards + s], placed);
  }
  b.shard_at[kShards] = placed;
  b.cursors = b.shard_parts;
  b.views.resize(placed);
  b.order.resize(placed);
  b.links.resize(placed);
  b.unsafe.assign(ranges, 0);
  return placed;
}

void StringTable::intern_batch(Batch& b, size_t ranges, const std::function<void(size_t)>& hand_back) {
  const uint64_t base = hashes_.size();
  // Each shard on its own, its strings in one stream: a string met before keeps its id, a new one
  // is entered under its place, and a repeat within the batch links to that first place. Each
  // range's part of the shard is walked in turn, counting the first occurrences it holds and their
  // bytes.
  b.new_slots.resize(kShards);
  b.first_counts.assign(kShards * ranges, 0);
  b.first_bytes.assign(kShards * ranges, 0);
  BuildSplit::run(kShards, [&](size_t s) {
    Shard& t = shards_[s];
    std::vector<size_t>& fresh = b.new_slots[s];
    fresh.clear();
    fresh.reserve(b.shard_at[s + 1] - b.shard_at[s]);
    make_room(t, b.shard_at[s + 1] - b.shard_at[s]);
    for (size_t r = 0; r < ranges; ++r) {
      const size_t part_end = r + 1 < ranges ? b.shard_parts[(r + 1) * kShards + s] : b.shard_at[s + 1];
      uint64_t firsts = 0, length = 0;
      for (size_t j = b.shard_parts[r * kShards + s]; j < part_end; ++j) {
        const Batch::Placed p = b.order[j];
        const uint64_t tag = p.hash & 0xFFFFFFFF00000000ull;
        for (size_t i = p.hash & t.mask;; i = (i + 1) & t.mask) {
          const uint64_t slot = t.slots[i];
          if (slot == 0) {
            t.slots[i] = tag | (base + j + 1);
            ++t.used;
            fresh.push_back(i);
            b.links[j] = kFirstAt + j;
            ++firsts;
            length += p.length;
            break;
          }
          if ((slot & 0xFFFFFFFF00000000ull) != tag) continue;
          const uint64_t id = static_cast<uint32_t>(slot) - 1;
          const std::string_view text = b.views[p.position];
          if (id < base) {
            if (at(static_cast<uint32_t>(id)) != text) continue;
            b.links[j] = id;
          } else {
            if (b.views[b.order[id - base].position] != text) continue;
            b.links[j] = kFirstAt + (id - base);
          }
          break;
        }
      }
      b.first_counts[s * ranges + r] = firsts;
      b.first_bytes[s * ranges + r] = length;
    }
  });

  // The first occurrences take the next ids in input order: each range's after those of the
  // ranges before it, its bytes likewise.
  std::vector<uint64_t> first_ids(ranges + 1, 0), first_ends(ranges + 1, bytes_.size());
  for (size_t r = 0; r < ranges; ++r) {
    uint64_t firsts = 0, length = 0;
    for (size_t s = 0; s < kShards; ++s) {
      firsts += b.first_counts[s * ranges + r];
      length += b.first_bytes[s * ranges + r];
    }
    first_ids[r + 1] = first_ids[r] + firsts;
    first_ends[r + 1] = first_ends[r] + length;
  }
  hashes_.resize(base + first_ids[ranges]);
  starts_.resize(base + first_ids[ranges] + 1);
  bytes_.resize(first_ends[ranges]);
  b.cursors = b.shard_parts;
  BuildSplit::run(ranges, [&](size_t r) {
    uint64_t id = base + first_ids[r], end = first_ends[r];
    b.walk(r, [&](size_t k, size_t j) {
      if (b.links[j] != kFirstAt + j) return;
      const std::string_view text = b.views[k];
      if (!text.empty()) std::memcpy(bytes_.data() + end, text.data(), text.size());
      end += text.size();
      hashes_[id] = b.order[j].hash;
      starts_[id + 1] = end;
      b.links[j] = id++;
    });
  });
  // The new slots take their ids while the items take theirs.
  b.cursors = b.shard_parts;
  BuildSplit::run(kShards + ranges, [&](size_t task) {
    if (task >= kShards) return hand_back(task - kShards);
    Shard& t = shards_[task];
    for (const size_t i : b.new_slots[task]) {
      const uint64_t slot = t.slots[i];
      const uint64_t j = static_cast<uint32_t>(slot) - 1 - base;
      t.slots[i] = (slot & 0xFFFFFFFF00000000ull) | (b.links[j] + 1);
    }
  });
}

uint32_t StringTable::empty_name_id() {
  if (empty_name_id_ != 0) return empty_name_id_;
  // Ids past 2^32 wrap like intern's; the writer refuses such a build.
  empty_name_id_ = static_cast<uint32_t>(hashes_.size());
  starts_.push_back(bytes_.size());
  hashes_.push_back(hashes_[0]);
  return empty_name_id_;
}

uint32_t StringTable::get(std::string_view s) const {
  const uint64_t hash = xxh64(s);
  const Shard& t = shards_[shard_of(hash)];
  const uint64_t slot = t.slots[find_slot(t, s, hash)];
  return slot == 0 ? 0 : static_cast<uint32_t>(slot) - 1;
}

ValueRecord encode_value_record(const PropValue& value, const StringTable& strings, VectorTable& vectors) {
  switch (value.kind()) {
    case PropValue::Kind::Null: return {0, 0};
    case PropValue::Kind::Bool: return {1, value.as_bool() ? 1u : 0u};
    case PropValue::Kind::Int: return {2, static_cast<uint64_t>(value.as_int())};
    case PropValue::Kind::Float: return {3, std::bit_cast<uint64_t>(value.as_float())};
    case PropValue::Kind::String: return {4, strings.get(value.as_string())};
    case PropValue::Kind::Vector: {
      const auto& v = value.as_vector();
      const uint64_t index = vectors.offsets.size() - 1;
      const size_t at = vectors.data.size();
      vectors.data.resize(at + v.size() * sizeof(float));
      for (size_t i = 0; i < v.size(); ++i) store_u32_le(vectors.data.data() + at + 4 * i, std::bit_cast<uint32_t>(v[i]));
      vectors.offsets.push_back(vectors.data.size());
      return {5, index};
    }
  }
  return {0, 0};
}

namespace {

// Sorts the slots first .. last of three parallel arrays by (key, value, tie) when they are not
// in that order already. The ties ascend within a group by construction (placement keeps the
// order slots arrive in, and they arrive by ascending tie), so the group is sorted exactly when
// its (key, value) pairs do not descend, which is what a fold meets almost always: one edge type,
// and ends that arrive in ascending order. Small groups are sorted in place; a large one through
// `scratch`. Without ties (null), slots of equal (key, value) are alike and any order of them will do.
struct SortSlot {
  uint32_t key, value, tie;
  bool operator<(const SortSlot& o) const {
    if (key != o.key) return key < o.key;
    if (value != o.value) return value < o.value;
    return tie < o.tie;
  }
};

void sort_slots(uint32_t* key, uint32_t* value, uint32_t* tie, uint32_t first, uint32_t last,
                std::vector<SortSlot>& scratch) {
  bool sorted = true;
  for (uint32_t i = first + 1; i < last && sorted; ++i) {
    sorted = key[i - 1] < key[i] || (key[i - 1] == key[i] && value[i - 1] <= value[i]);
  }
  if (sorted) return;
  auto slot_at = [&](uint32_t i) { return SortSlot{key[i], value[i], tie ? tie[i] : 0}; };
  auto put = [&](uint32_t i, const SortSlot& v) {
    key[i] = v.key;
    value[i] = v.value;
    if (tie) tie[i] = v.tie;
  };
  if (last - first <= 16) {
    for (uint32_t i = first + 1; i < last; ++i) {
      const SortSlot v = slot_at(i);
      uint32_t j = i;
      for (; j > first && v < slot_at(j - 1); --j) put(j, slot_at(j - 1));
      put(j, v);
    }
    return;
  }
  scratch.resize(last - first);
  for (uint32_t i = first; i < last; ++i) scratch[i - first] = slot_at(i);
  std::sort(scratch.begin(), scratch.end());
  for (uint32_t i = first; i < last; ++i) put(i, scratch[i - first]);
}

// A counting sort of items by group (0 .. groups - 1) that stays in the cache. The groups lie
// scattered over arrays larger than the cache, and counting or writing each item straight at its
// place would miss the cache once per array and item. So the items are first partitioned by block
// of groups (at most about a thousand streams, each written in order), then each block is counted
// and placed within its own small stretch of the output. Both passes keep the order items arrive
// in.
//
// `emit(begin, end, sink)` hands the items begin .. end - 1 of the input (count in all) to sink in
// order; it is called twice per range. `group_of(item)` names an item's group. `first[g]` receives
// the first position of group g; `place(position, item)` writes an item where it belongs;
// `done(g, begin, end, scratch)` then sees each group's range, with a sort buffer of its task.
//
// On the pool: the input is cut into ranges that count their items per block, and the prefix of
// those counts, block by block and range by range, gives each range its own stretch of every block,
// into which it writes its items in input order: the partition is the serial one. The blocks are
// then independent, each counted, placed and finished by one task.
template <class Item, class Emit, class GroupOf, class Place, class Done>
void place_by_group(uint64_t groups, int min_shift, size_t count, const BuildSplit& split, Emit emit, GroupOf group_of,
                    uint32_t* first, Place place, Done done) {
  int shift = min_shift;  // groups per block: 2^shift
  while ((groups >> shift) >= 1024) ++shift;
  const size_t blocks = static_cast<size_t>(groups >> shift) + 1;
  const size_t ranges = split.tasks_for(count);
  auto range_begin = [&](size_t r) { return BuildSplit::range_begin(count, ranges, r); };
  // Row r: range r's item count per block, then its first position in each block.
  std::vector<size_t> fill(ranges * blocks, 0);
  BuildSplit::run(ranges, [&](size_t r) {
    size_t* const counts = fill.data() + r * blocks;
    emit(range_begin(r), range_begin(r + 1), [&](const Item& item) { ++counts[group_of(item) >> shift]; });
  });
  std::vector<size_t> block_at(blocks + 1, 0);
  size_t at = 0;
  for (size_t b = 0; b < blocks; ++b) {
    block_at[b] = at;
    for (size_t r = 0; r < ranges; ++r) at += std::exchange(fill[r * blocks + b], at);
  }
  block_at[blocks] = at;
  // Every slot is written by the partition; a zero fill first would only cost time.
  std::unique_ptr<Item[]> parted(new Item[count]);
  BuildSplit::run(ranges, [&](size_t r) {
    size_t* const next = fill.data() + r * blocks;
    emit(range_begin(r), range_begin(r + 1), [&](const Item& item) { parted[next[group_of(item) >> shift]++] = item; });
  });
  std::vector<size_t>().swap(fill);

  auto finish_block = [&](size_t b, std::vector<uint32_t>& cursor, std::vector<SortSlot>& scratch) {
    const uint64_t lo = uint64_t{b} << shift;
    const uint64_t hi = std::min<uint64_t>(lo + cursor.size(), groups);
    if (lo >= hi) return;
    std::fill(cursor.begin(), cursor.end(), 0);
    for (size_t k = block_at[b]; k < block_at[b + 1]; ++k) ++cursor[group_of(parted[k]) - lo];
    auto pos = static_cast<uint32_t>(block_at[b]);
    for (uint64_t g = lo; g < hi; ++g) {
      first[g] = pos;
      pos += std::exchange(cursor[g - lo], pos);
    }
    for (size_t k = block_at[b]; k < block_at[b + 1]; ++k) place(cursor[group_of(parted[k]) - lo]++, parted[k]);
    for (uint64_t g = lo; g < hi; ++g) done(g, first[g], cursor[g - lo], scratch);
  };
  // Blocks differ in size (a group may hold a large share of the items), so there are more tasks
  // than threads, each a run of neighbouring blocks.
  const size_t block_tasks = std::min(blocks, ranges == 1 ? size_t{1} : 2 * ranges);
  BuildSplit::run(block_tasks, [&](size_t t) {
    std::vector<uint32_t> cursor(size_t{1} << shift);
    std::vector<SortSlot> scratch;
    for (size_t b = blocks * t / block_tasks; b < blocks * (t + 1) / block_tasks; ++b) finish_block(b, cursor, scratch);
  });
}

}  // namespace

CsrArrays build_out_csr(uint32_t num_nodes, std::span<const PhysEdge> edges, std::vector<uint32_t>* slot_inputs) {
  PhysEdgeColumns columns;
  columns.src.reserve(edges.size());
  columns.dst.reserve(edges.size());
  columns.etype.reserve(edges.size());
  for (const PhysEdge& e : edges) {
    columns.src.push_back(e.src);
    columns.dst.push_back(e.dst);
    columns.etype.push_back(e.etype);
  }
  return build_out_csr_columns(num_nodes, std::move(columns), slot_inputs);
}

CsrArrays build_out_csr_columns(uint32_t num_nodes, PhysEdgeColumns edges, std::vector<uint32_t>* slot_inputs,
                                const BuildSplit& split) {
  const size_t num_edges = edges.src.size();
  const size_t ranges = split.tasks_for(num_edges);
  auto range_begin = [&](size_t r) { return BuildSplit::range_begin(num_edges, ranges, r); };
  const uint32_t* const src = edges.src.data();

  // Whether the edges already come source by source, ascending: each range looks at its own, the
  // first against the edge before it.
  std::vector<uint8_t> ascending(ranges, 1);
  BuildSplit::run(ranges, [&](size_t r) {
    const size_t end = range_begin(r + 1);
    for (size_t i = std::max<size_t>(range_begin(r), 1); i < end; ++i) {
      if (src[i - 1] > src[i]) {
        ascending[r] = 0;
        return;
      }
    }
  });
  const bool by_source = std::find(ascending.begin(), ascending.end(), 0) == ascending.end();
  CsrArrays out;
  std::vector<uint32_t>* const inputs = slot_inputs;
  if (inputs) inputs->resize(num_edges);
  uint32_t* const ties = inputs ? inputs->data() : nullptr;
  out.offsets.resize(static_cast<size_t>(num_nodes) + 1);

  // Every source's slots in input order, then sorted by (etype, destination, input position):
  // equal pairs keep input order. Unless the caller asks for them, the input positions are not
  // tracked: slots with equal pairs are then alike, and their order does not show.
  if (!by_source) {
    // Edges out of source order (added between nodes a snapshot holds) are placed as the in-edges
    // are: by block of sources first, then each block within a stretch the cache holds.
    out.targets.resize(num_edges);
    out.etypes.resize(num_edges);
    struct Slot {
      uint32_t src, dst, etype, input;
    };
    place_by_group<Slot>(
        num_nodes, 12, num_edges, split,
        [&](size_t begin, size_t end, auto&& sink) {
          for (size_t i = begin; i < end; ++i) sink(Slot{src[i], edges.dst[i], edges.etype[i], static_cast<uint32_t>(i)});
        },
        [](const Slot& e) { return uint64_t{e.src}; }, out.offsets.data(),
        [&](uint32_t j, const Slot& e) {
          out.targets[j] = e.dst;
          out.etypes[j] = e.etype;
          if (ties) ties[j] = e.input;
        },
        [&](uint64_t, uint32_t begin, uint32_t end, std::vector<SortSlot>& scratch) {
          if (end - begin > 1) sort_slots(out.etypes.data(), out.targets.data(), ties, begin, end, scratch);
        });
    out.offsets[num_nodes] = static_cast<uint32_t>(num_edges);
    return out;
  }

  // Edges that come source by source hold their slots already: slot i is edge i. offsets[q] is the
  // first edge whose source is q or above; edge i gives it to the sources after its predecessor's
  // up to its own, so every entry has one writer; those past the last source get the edge count.
  uint32_t* const offsets = out.offsets.data();
  BuildSplit::run(ranges, [&](size_t r) {
    const size_t end = range_begin(r + 1);
    for (size_t i = range_begin(r); i < end; ++i) {
      for (uint64_t q = i == 0 ? 0 : uint64_t{src[i - 1]} + 1; q <= src[i]; ++q) offsets[q] = static_cast<uint32_t>(i);
      if (ties) ties[i] = static_cast<uint32_t>(i);
    }
  });
  for (uint64_t q = num_edges == 0 ? 0 : uint64_t{src[num_edges - 1]} + 1; q <= num_nodes; ++q) {
    offsets[q] = static_cast<uint32_t>(num_edges);
  }
  out.targets = std::move(edges.dst);
  out.etypes = std::move(edges.etype);
  edges = PhysEdgeColumns{};
  // The sources by ranges of about equal slot counts: a source belongs to the range its first slot
  // falls in.
  auto source_at = [&](size_t slot) {
    return static_cast<uint32_t>(std::lower_bound(out.offsets.begin(), out.offsets.end() - 1, slot) - out.offsets.begin());
  };
  BuildSplit::run(ranges, [&](size_t r) {
    std::vector<SortSlot> scratch;
    const uint32_t last = r + 1 == ranges ? num_nodes : source_at(range_begin(r + 1));
    for (uint32_t p = source_at(range_begin(r)); p < last; ++p) {
      if (out.offsets[p + 1] - out.offsets[p] > 1) {
        sort_slots(out.etypes.data(), out.targets.data(), ties, out.offsets[p], out.offsets[p + 1], scratch);
      }
    }
  });
  return out;
}

CsrArrays build_in_csr(uint32_t num_nodes, const CsrArrays& out, const BuildSplit& split) {
  const size_t num_edges = out.targets.size();
  CsrArrays in;
  in.offsets.resize(static_cast<size_t>(num_nodes) + 1);
  in.targets.resize(num_edges);
  in.etypes.resize(num_edges);
  in.out_index.resize(num_edges);

  // Walking the out slots in order places each group's entries by ascending source and out slot;
  // only the edge types can leave a group out of order.
  struct Slot {
    uint32_t dst, src, out_slot, etype;
  };
  place_by_group<Slot>(
      num_nodes, 12, num_edges, split,
      [&](size_t begin, size_t end, auto&& sink) {
        // The source of slot `begin`: the last node whose slots start at or before it.
        auto p = static_cast<uint32_t>(std::upper_bound(out.offsets.begin(), out.offsets.end(), begin) - out.offsets.begin());
        --p;
        for (size_t i = begin; i < end; ++i) {
          while (out.offsets[p + 1] <= i) ++p;
          sink(Slot{out.targets[i], p, static_cast<uint32_t>(i), out.etypes[i]});
        }
      },
      [](const Slot& s) { return uint64_t{s.dst}; }, in.offsets.data(),
      [&](uint32_t j, const Slot& s) {
        in.targets[j] = s.src;
        in.etypes[j] = s.etype;
        in.out_index[j] = s.out_slot;
      },
      [&](uint64_t, uint32_t begin, uint32_t end, std::vector<SortSlot>& scratch) {
        if (end - begin > 1) sort_slots(in.etypes.data(), in.targets.data(), in.out_index.data(), begin, end, scratch);
      });
  in.offsets[num_nodes] = static_cast<uint32_t>(num_edges);
  return in;
}

KeyIndex build_key_index(std::span<const SnapshotBuildNode* const> nodes, std::span<const uint32_t> key_string_ids) {
  std::vector<KeyIndexEntry> entries;
  for (size_t p = 0; p < nodes.size(); ++p) {
    const auto& key = nodes[p]->key;
    if (!key) continue;
    entries.push_back(KeyIndexEntry{xxh64(std::string_view(*key)), nodes[p]->id, key_string_ids[p]});
  }
  return build_key_index(entries);
}

namespace {

// The key index of `entries`, its entries written into `storage`: either a new array, or the one
// `entries` views, which is read whole before any entry is written back.
KeyIndex key_index_in(std::span<const KeyIndexEntry> entries, UnwrittenVector<KeyIndexEntry> storage,
                      const BuildSplit& split) {
  KeyIndex index;
  index.entries = std::move(storage);
  const size_t n = entries.size();
  const uint64_t bucket_count = std::max<uint64_t>(2 * n, kKeyIndexMinBuckets);
  // A counting sort by bucket, then each (small) bucket by (hash, string id, node id).
  struct Parted {
    uint64_t hash;
    uint32_t string_id;
    uint32_t bucket;
    NodeId node_id;
  };
  // Both arrays are written whole below: every bucket's first entry, then every place.
  index.buckets.resize(bucket_count + 1);
  index.entries.resize(n);  // no reallocation when it is the array `entries` views
  const auto before = [](const KeyIndexEntry& a, const KeyIndexEntry& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.string_id != b.string_id) return a.string_id < b.string_id;
    return a.node_id < b.node_id;
  };
  place_by_group<Parted>(
      bucket_count, 10, n, split,
      [&](size_t begin, size_t end, auto&& sink) {
        for (size_t i = begin; i < end; ++i) {
          const KeyIndexEntry& e = entries[i];
          sink(Parted{e.hash, e.string_id, static_cast<uint32_t>(e.hash % bucket_count), e.node_id});
        }
      },
      [](const Parted& e) { return uint64_t{e.bucket}; }, index.buckets.data(),
      [&](uint32_t j, const Parted& e) { index.entries[j] = KeyIndexEntry{e.hash, e.node_id, e.string_id}; },
      [&](uint64_t, uint32_t begin, uint32_t end, std::vector<SortSlot>&) {
        if (end - begin > 1) std::sort(index.entries.data() + begin, index.entries.data() + end, before);
      });
  index.buckets[bucket_count] = static_cast<uint32_t>(n);
  return index;
}

}  // namespace

KeyIndex build_key_index(std::span<const KeyIndexEntry> entries, const BuildSplit& split) {
  return key_index_in(entries, {}, split);
}

KeyIndex build_key_index(UnwrittenVector<KeyIndexEntry>&& entries, const BuildSplit& split) {
  const std::span<const KeyIndexEntry> in(entries);
  return key_index_in(in, std::move(entries), split);
}

}  // namespace tovik
