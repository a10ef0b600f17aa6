/*
 * Keeps at most one live vector per node in append-only storage: an insert adds the values to the
 * last row group of the active fragment, and replacing or removing a vector sets its deletion bit
 * while the values stay where they are. Three maps tie it together, node to vector id, id to node,
 * and id to fragment and local index; lookups follow them and bounds-check the location before
 * handing out a view. The same state is written to and read from JSON text. After mark_loaded()
 * the store also keeps notes of which loaded vectors later inserts replaced. The last functions
 * compare a stored vector with a property value and write it back where the two differ.
 */
#include "vector/store.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "util/binary.h"
#include "util/vector_growth.h"
#include "vector/distance.h"

namespace tovik {

std::string VectorError::message() const {
  if (kind_ == Kind::DimensionMismatch) {
    return "Vector dimension mismatch: expected " + std::to_string(expected_) + ", got " + std::to_string(got_);
  }
  return "Invalid vector: " + reason_;
}

// ---------------------------------------------------------------------------------------------
// Resolution of vector ids

std::optional<std::span<const float>> fragment_vector(const VectorStoreConfig& config, const Fragment& fragment,
                                                      uint64_t local_index) {
  // A location may come from a manifest read from text, so each step is checked: the group must
  // exist, the position must be below the group's count, and the data must really hold the values.
  // A row_group_size of zero is refused here because the next two lines divide by it.
  if (fragment.is_deleted(local_index) || config.row_group_size == 0) return std::nullopt;
  // With 4 vectors a group and 3 dimensions, local index 6 falls in group 1 at position 2, and its
  // values are data[6] up to but not including data[9].
  const uint64_t group = local_index / config.row_group_size;
  const uint64_t position = local_index % config.row_group_size;
  if (group >= fragment.row_groups.size()) return std::nullopt;
  const RowGroup& rg = fragment.row_groups[group];
  if (position >= rg.count) return std::nullopt;
  uint64_t start = 0, end = 0;
  if (!checked_mul(position, config.dimensions, start) || !checked_add(start, config.dimensions, end) ||
      end > rg.data.size()) {
    return std::nullopt;
  }
  // The view points into the row group's own array and owns nothing, so it lasts only as long as
  // that array stays in place.
  return std::span<const float>(rg.data.data() + start, config.dimensions);
}

// Searches by id instead of indexing, since a manifest read from text may carry ids that differ
// from positions. VectorStore's own methods index directly because the store keeps the two equal.
const Fragment* VectorManifest::find_fragment(uint64_t fragment_id) const {
  for (const Fragment& f : fragments) {
    if (f.id == fragment_id) return &f;
  }
  return nullptr;
}

// Goes from id to location to fragment to values, and a miss at any step gives nullopt. A deleted
// vector ends the same way, through the deletion bit tested in fragment_vector().
std::optional<std::span<const float>> VectorManifest::resolve(uint64_t vector_id) const {
  auto loc = vector_locations.find(vector_id);
  if (loc == vector_locations.end()) return std::nullopt;
  const Fragment* fragment = find_fragment(loc->second.fragment_id);
  if (fragment == nullptr) return std::nullopt;
  return fragment_vector(config, *fragment, loc->second.local_index);
}

std::optional<NodeId> VectorManifest::node_of(uint64_t vector_id) const {
  auto it = vector_to_node.find(vector_id);
  if (it == vector_to_node.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// VectorStore

namespace {
// Row groups reserve their full size up front so inserts never reallocate, but only up to this
// many values; a larger configuration grows its row groups as they fill.
constexpr uint64_t kMaxRowGroupReserve = uint64_t{1} << 26;

Fragment new_fragment(uint64_t id) {
  Fragment f;
  f.id = id;
  f.state = FragmentState::Active;
  return f;
}
}  // namespace

VectorStore::VectorStore(const VectorStoreConfig& config) {
  s_.config = config;
  // Local indices are divided by this size, so a zero is raised to one before any insert can use
  // it.
  if (s_.config.row_group_size == 0) s_.config.row_group_size = 1;
  s_.fragments.push_back(new_fragment(0));
}

// Returns the fragment the next insert goes to, opening a new one if the current is sealed or its
// id is out of range. The reference points into the fragments vector, so adding another fragment
// makes it invalid.
Fragment& VectorStore::active_fragment() {
  // The store keeps fragment ids equal to positions, and the active fragment last.
  if (s_.active_fragment_id >= s_.fragments.size() ||
      s_.fragments[s_.active_fragment_id].state == FragmentState::Sealed) {
    s_.active_fragment_id = s_.fragments.size();
    s_.fragments.push_back(new_fragment(s_.active_fragment_id));
  }
  return s_.fragments[s_.active_fragment_id];
}

// Estimates the bytes that `count` inserts may allocate, following the same rules as insert() for
// opening row groups and sealing fragments. `store` may be null, which stands for a store that has
// yet to be made. A change to how insert() grows its arrays or maps belongs here too.
size_t VectorStore::insert_room(const VectorStore* store, const VectorStoreConfig& config, uint64_t count) {
  const uint64_t group = std::max<uint64_t>(config.row_group_size, 1);
  // A target of zero acts as one: insert() seals the fragment after each vector in both cases.
  const uint64_t target = std::max<uint64_t>(config.fragment_target_size, 1);
  uint64_t reserve = 0;
  if (!checked_mul(group, config.dimensions, reserve) || reserve > kMaxRowGroupReserve) reserve = 0;
  // The row groups the inserts open: those the active one has no room for, and one more for each
  // fragment they seal (a new fragment starts a new row group).
  uint64_t left = 0;
  uint64_t placed = 0;
  // total_vectors counts deleted vectors too, which is right here because their places are not
  // reused and still bring the fragment closer to its target.
  if (store && !store->s_.fragments.empty()) {
    const Fragment& f = store->s_.fragments.back();
    placed = f.total_vectors;
    if (f.state == FragmentState::Active && !f.row_groups.empty() && f.row_groups.back().count < group) {
      left = group - f.row_groups.back().count;
    }
  }
  const uint64_t beyond = count > left ? count - left : 0;
  // Rounds up, so it may count one group too many. With groups of 4, a target of 6, 5 vectors
  // placed and 8 to come, 3 fit the open group; the other 5 need 2 groups and the 2 seals add 2,
  // giving 4 where the inserts open 3.
  const size_t groups = static_cast<size_t>((beyond + group - 1) / group + (placed + count) / target - placed / target);
  // A row group reserves its whole array when opened; past that reserve the values grow it.
  size_t room = groups * (reserve * sizeof(float) + sizeof(RowGroup));
  // Without a reserve the array grows by steps, so twice the size of the values is allowed for the
  // spare capacity.
  if (reserve == 0) room += static_cast<size_t>(count) * config.dimensions * sizeof(float) * 2;
  // Each vector: a node in each of the three maps, and its bit; a sealed fragment opens another.
  constexpr size_t kNode = 64;
  const size_t fragments = static_cast<size_t>((placed + count) / target - placed / target) + 1;
  room += static_cast<size_t>(count) * (3 * kNode + 1) + fragments * sizeof(Fragment);
  if (store) {
    const VectorManifest& m = store->s_;
    room += bucket_growth_bytes(m.node_to_vector, count) + bucket_growth_bytes(m.vector_to_node, count) +
            bucket_growth_bytes(m.vector_locations, count) + growth_bytes(m.fragments, fragments);
    if (!m.fragments.empty()) {
      const Fragment& f = m.fragments.back();
      room += growth_bytes(f.row_groups, groups) + growth_bytes(f.deletion_bitmap, count / 32 + 2);
    }
  } else {
    // A new store's maps and lists grow from nothing.
    room += 3 * 2 * static_cast<size_t>(count) * sizeof(void*) + 2 * fragments * sizeof(Fragment) +
            2 * (static_cast<size_t>(count) / 32 + 2) * sizeof(uint32_t) + 2 * groups * sizeof(RowGroup);
  }
  // A marked store notes, for each insert, the loaded vector it stands over, if any.
  if (store && store->marked_) {
    room += growth_bytes(store->note_of_, count) + growth_bytes(store->notes_, count);
  }
  // The allocator's own share, and the small blocks a first insert makes (the maps' first buckets).
  return room + room / 8 + 4096;
}

// Appends the vector under a fresh id and drops the node's earlier one. All checks come before the
// first change, so a refused vector leaves the store, and the node's present vector, as they were.
Result<uint64_t, VectorError> VectorStore::insert(NodeId node, std::span<const float> values, bool normalize_values) {
  const VectorStoreConfig& cfg = s_.config;
  if (values.size() != cfg.dimensions) return make_err(VectorError::dimension_mismatch(cfg.dimensions, values.size()));
  // Reached only when the store has zero dimensions, so such a store accepts no vector at all.
  if (values.empty()) return make_err(VectorError::invalid_vector("Vector is all zeros"));
  bool all_zero = true;
  for (float v : values) {
    if (std::isnan(v)) return make_err(VectorError::invalid_vector("Vector contains NaN"));
    if (std::isinf(v)) return make_err(VectorError::invalid_vector("Vector contains Infinity"));
    if (v != 0.0f) all_zero = false;
  }
  // Applies whatever the metric or normalize_on_insert says. A vector of negative zeros is refused
  // as well, since -0.0f compares equal to 0.0f.
  if (all_zero) return make_err(VectorError::invalid_vector("Vector is all zeros"));

  // The note of the loaded vector the new one stands over: made when it replaces a loaded vector,
  // carried from the vector it replaces, or taken back from a deleted one.
  uint32_t note = 0;
  if (auto old = s_.node_to_vector.find(node); old != s_.node_to_vector.end()) {
    if (marked_) {
      // A vector inserted since the mark hands on its own note, so a chain of replacements still
      // leads back to the one loaded vector at its start.
      if (!loaded(old->second)) note = note_of_[old->second - loaded_until_];
      else if (normalised_at_load(old->second)) note = note_replaced_loaded(old->second);
    }
    // Must follow the note, because a deleted vector's values no longer resolve, and must come
    // before the new id is mapped, because retire() erases the node's entry in node_to_vector.
    retire(old->second);
  } else if (marked_ && !unplaced_notes_.empty()) {
    if (const std::optional<uint32_t> taken = unplaced_notes_.take(node)) note = *taken;
  }

  Fragment& fragment = active_fragment();
  if (fragment.row_groups.empty() || fragment.row_groups.back().count >= cfg.row_group_size) {
    RowGroup rg;
    // The id equals the group's position in its fragment; the local index below is built from it
    // and fragment_vector() divides it back.
    rg.id = fragment.row_groups.size();
    uint64_t reserve = 0;
    // For 1024 vectors of 1536 values this reserves 1,572,864 floats. A product that overflows or
    // passes 2^26 values (256 MiB) reserves nothing, and insert_room() must apply the same limit.
    if (checked_mul(cfg.row_group_size, cfg.dimensions, reserve) && reserve <= kMaxRowGroupReserve) {
      rg.data.reserve(reserve);
    }
    fragment.row_groups.push_back(std::move(rg));
  }
  RowGroup& rg = fragment.row_groups.back();
  const uint64_t local_index = rg.id * cfg.row_group_size + rg.count;
  const size_t at = rg.data.size();
  rg.data.insert(rg.data.end(), values.begin(), values.end());
  if (cfg.normalize_on_insert) {
    // The span is taken after the append, which may have moved the array, and `at` is an offset
    // for the same reason.
    const std::span<float> stored(rg.data.data() + at, values.size());
    if (normalize_values) {
      normalize(stored);
    } else {
      // kept_ is indexed by vector id and grows only when a vector is stored as given. If it has 2
      // entries and the next id is 5, entries 2 to 4 are filled with false, and the push then
      // lands on entry 5.
      if (kept_.size() < s_.next_vector_id) kept_.resize(s_.next_vector_id, false);  // ids normalised in between
      kept_.push_back(true);
    }
  }
  ++rg.count;
  const uint64_t word = local_index / 32;
  // New words start as zero, so the vectors they cover count as live.
  if (fragment.deletion_bitmap.size() <= word) fragment.deletion_bitmap.resize(word + 1, 0);
  ++fragment.total_vectors;

  // Ids only go up and are not reused after a delete. On a marked store each new id must push
  // exactly one entry to note_of_, even a zero, since the entry for an id is found at id -
  // loaded_until_.
  const uint64_t id = s_.next_vector_id++;
  if (marked_) note_of_.push_back(note);
  s_.node_to_vector[node] = id;
  s_.vector_to_node[id] = node;
  s_.vector_locations[id] = VectorLocation{fragment.id, local_index};
  ++s_.total_vectors;

  // Sealing happens on the insert that reaches the target, even if the last row group has room
  // left: with groups of 4 and a target of 6 the fragment ends with groups of 4 and 2.
  if (fragment.total_vectors >= cfg.fragment_target_size) {
    fragment.state = FragmentState::Sealed;
    s_.active_fragment_id = s_.fragments.size();
    s_.fragments.push_back(new_fragment(s_.active_fragment_id));  // `fragment` is dangling from here on
  }
  return id;
}

// Settles the notes first, while the maps still know the vector, then deletes it. An unknown id
// changes nothing.
void VectorStore::remove(uint64_t vector_id) {
  if (marked_ && s_.vector_locations.count(vector_id)) {
    if (loaded(vector_id)) {
      // No new vector stands in for this loaded one at this point, so the store can no longer say
      // that the loaded vectors were only replaced.
      if (normalised_at_load(vector_id)) replaced_whole_ = false;
    } else if (const uint32_t note = note_of_[vector_id - loaded_until_]; note != 0) {
      // The node's next vector stands over the same loaded one.
      if (auto node = s_.vector_to_node.find(vector_id); node != s_.vector_to_node.end()) {
        unplaced_notes_.insert_or_assign(node->second, note);
      }
    }
  }
  retire(vector_id);
}

// Draws the line between loaded and later vectors at the next id and starts the notes afresh. It
// has to run once loading is done, as ids handed out before it get no entry in note_of_.
void VectorStore::mark_loaded() {
  loaded_until_ = s_.next_vector_id;
  marked_ = true;
  replaced_whole_ = true;
  note_of_ = {};
  notes_ = {};
  unplaced_notes_ = {};
}

// Records a few values by which the loaded vector can be known again, and returns the note's
// number counted from 1, because 0 in note_of_ means no note. The vector must not be retired yet,
// or its values cannot be read.
uint32_t VectorStore::note_replaced_loaded(uint64_t vector_id) {
  if (notes_.size() >= UINT32_MAX - 1) {
    replaced_whole_ = false;  // more notes than their numbers hold: the store stops telling
    return 0;
  }
  LoadedNote note;
  if (const auto loc = s_.vector_locations.find(vector_id); loc != s_.vector_locations.end() &&
                                                            loc->second.fragment_id < s_.fragments.size()) {
    if (const auto values = fragment_vector(s_.config, s_.fragments[loc->second.fragment_id], loc->second.local_index)) {
      int found = 0;
      // Takes the first two finite, nonzero values among the first eight, with their positions.
      // For {0, 0.6, 0, 0.8} these are positions 1 and 3. With fewer than two, both positions are
      // set to kNone.
      for (size_t i = 0; i < std::min<size_t>(values->size(), 8) && found < 2; ++i) {
        const float v = (*values)[i];
        if (v != 0.0f && std::isfinite(v)) {
          note.at[found] = static_cast<uint8_t>(i);
          note.value[found++] = v;
        }
      }
      if (found < 2) note.at[0] = note.at[1] = LoadedNote::kNone;
      if (!values->empty()) note.first = (*values)[0];
    }
  }
  notes_.push_back(note);
  return static_cast<uint32_t>(notes_.size());
}

// Deletes by setting a bit and erasing the map entries; the row group's data is not touched and
// total_vectors does not drop. A second call for the same id finds no location and returns, so
// total_deleted counts a vector once.
void VectorStore::retire(uint64_t vector_id) {
  auto loc = s_.vector_locations.find(vector_id);
  if (loc == s_.vector_locations.end()) return;
  const VectorLocation where = loc->second;
  if (where.fragment_id >= s_.fragments.size()) return;
  Fragment& fragment = s_.fragments[where.fragment_id];
  if (where.local_index >= fragment.total_vectors) return;
  if (fragment.is_deleted(where.local_index)) return;
  const uint64_t word = where.local_index / 32;
  if (fragment.deletion_bitmap.size() <= word) fragment.deletion_bitmap.resize(word + 1, 0);
  // Local index 37 is bit 5 of word 1.
  fragment.deletion_bitmap[word] |= uint32_t{1} << (where.local_index % 32);
  ++fragment.deleted_count;
  if (auto node = s_.vector_to_node.find(vector_id); node != s_.vector_to_node.end()) {
    // The node is read from the vector_to_node entry, so that entry has to be erased second.
    s_.node_to_vector.erase(node->second);
    s_.vector_to_node.erase(node);
  }
  s_.vector_locations.erase(loc);
  ++s_.total_deleted;
}

// The result views the store's own memory. A later insert may move it if the row group was too
// large to be reserved up front.
std::optional<std::span<const float>> VectorStore::get(NodeId node) const {
  auto id = s_.node_to_vector.find(node);
  if (id == s_.node_to_vector.end()) return std::nullopt;
  auto loc = s_.vector_locations.find(id->second);
  if (loc == s_.vector_locations.end() || loc->second.fragment_id >= s_.fragments.size()) return std::nullopt;
  return fragment_vector(s_.config, s_.fragments[loc->second.fragment_id], loc->second.local_index);
}

// Looks only at the maps and the deletion bit, and does not check, as get() does, that the row
// group holds the values.
bool VectorStore::has(NodeId node) const {
  auto id = s_.node_to_vector.find(node);
  if (id == s_.node_to_vector.end()) return false;
  auto loc = s_.vector_locations.find(id->second);
  if (loc == s_.vector_locations.end() || loc->second.fragment_id >= s_.fragments.size()) return false;
  return !s_.fragments[loc->second.fragment_id].is_deleted(loc->second.local_index);
}

// ---------------------------------------------------------------------------------------------
// Manifest reader

namespace {

using json::JsonStatus;

// to_json() spells out these same names by hand, so renaming a field means changing both places
// for written text to read back.
constexpr std::array<const char*, 9> kManifestFields = {
    "config", "fragments", "active_fragment_id", "total_vectors", "total_deleted",
    "next_vector_id", "node_to_vector", "vector_to_node", "vector_locations"};
constexpr std::array<const char*, 5> kConfigFields = {"dimensions", "metric", "row_group_size",
                                                      "fragment_target_size", "normalize_on_insert"};
constexpr std::array<const char*, 6> kFragmentFields = {"id", "state", "row_groups", "total_vectors",
                                                        "deletion_bitmap", "deleted_count"};
constexpr std::array<const char*, 3> kRowGroupFields = {"id", "count", "data"};
constexpr std::array<const char*, 2> kLocationFields = {"fragment_id", "local_index"};
constexpr std::array<const char*, 3> kMetricNames = {"Cosine", "Euclidean", "DotProduct"};
constexpr std::array<const char*, 2> kStateNames = {"Active", "Sealed"};

// Fills the records from one decoder that moves through the text once. Each callback gets the
// field's position in its name list, so the case numbers depend on the order of the arrays above.
class ManifestReader {
 public:
  // With `keep` NodeMap every value is still read and checked, so errors are those of a full read,
  // but only `config`, the counters and `vector_to_node` are stored.
  ManifestReader(std::string_view text, ManifestParts keep) : d_(text), all_(keep == ManifestParts::All) {}

  JsonStatus read(VectorManifest& m) {
    TOVIK_TRY(read_manifest(m));
    return d_.finish();
  }

 private:
  JsonStatus read_config(VectorStoreConfig& c) {
    return d_.read_record("VectorStoreConfig", kConfigFields, [&](size_t i) -> JsonStatus {
      switch (i) {
        case 0: return d_.read_u64(c.dimensions);
        case 1: {
          uint8_t v = 0;
          TOVIK_TRY(d_.read_enum(kMetricNames, "one of `Cosine`, `Euclidean`, `DotProduct`", v));
          // The position in kMetricNames becomes the enum's value, so that list must keep the
          // order of DistanceMetric. The fragment state works the same way.
          c.metric = static_cast<DistanceMetric>(v);
          return {};
        }
        case 2: return d_.read_u64(c.row_group_size);
        case 3: return d_.read_u64(c.fragment_target_size);
        default: return d_.read_bool(c.normalize_on_insert);
      }
    });
  }

  JsonStatus read_row_group(RowGroup& g) {
    return d_.read_record("RowGroup", kRowGroupFields, [&](size_t i) -> JsonStatus {
      switch (i) {
        case 0: return d_.read_u64(g.id);
        case 1: return d_.read_u64(g.count);
        default:
          g.data.clear();
          return d_.read_seq([&]() -> JsonStatus {
            float v = 0;
            TOVIK_TRY(d_.read_f32(v));
            if (all_) g.data.push_back(v);
            return {};
          });
      }
    });
  }

  JsonStatus read_fragment(Fragment& f) {
    return d_.read_record("Fragment", kFragmentFields, [&](size_t i) -> JsonStatus {
      switch (i) {
        case 0: return d_.read_u64(f.id);
        case 1: {
          uint8_t v = 0;
          TOVIK_TRY(d_.read_enum(kStateNames, "`Active` or `Sealed`", v));
          f.state = static_cast<FragmentState>(v);
          return {};
        }
        case 2:
          f.row_groups.clear();
          return d_.read_seq([&]() -> JsonStatus {
            RowGroup g;
            // The group is parsed in full even if it is then dropped, which keeps the decoder in
            // step and reports a bad value in either mode.
            TOVIK_TRY(read_row_group(g));
            if (all_) f.row_groups.push_back(std::move(g));
            return {};
          });
        case 3: return d_.read_u64(f.total_vectors);
        case 4:
          f.deletion_bitmap.clear();
          return d_.read_seq([&]() -> JsonStatus {
            uint32_t w = 0;
            TOVIK_TRY(d_.read_u32(w));
            if (all_) f.deletion_bitmap.push_back(w);
            return {};
          });
        default: return d_.read_u64(f.deleted_count);
      }
    });
  }

  JsonStatus read_location(VectorLocation& l) {
    return d_.read_record("VectorLocation", kLocationFields, [&](size_t i) -> JsonStatus {
      return i == 0 ? d_.read_u64(l.fragment_id) : d_.read_u64(l.local_index);
    });
  }

  JsonStatus read_manifest(VectorManifest& m) {
    return d_.read_record("VectorManifest", kManifestFields, [&](size_t i) -> JsonStatus {
      switch (i) {
        case 0: return read_config(m.config);
        case 1:
          m.fragments.clear();
          return d_.read_seq([&]() -> JsonStatus {
            Fragment f;
            TOVIK_TRY(read_fragment(f));
            if (all_) m.fragments.push_back(std::move(f));
            return {};
          });
        case 2: return d_.read_u64(m.active_fragment_id);
        case 3: return d_.read_u64(m.total_vectors);
        case 4: return d_.read_u64(m.total_deleted);
        case 5: return d_.read_u64(m.next_vector_id);
        case 6:
          m.node_to_vector.clear();
          return d_.read_map([&](uint64_t key) -> JsonStatus {
            uint64_t v = 0;
            TOVIK_TRY(d_.read_u64(v));
            if (all_) m.node_to_vector[key] = v;
            return {};
          });
        case 7:
          m.vector_to_node.clear();
          // Stored in both modes, since this map is what a NodeMap read is for.
          return d_.read_map([&](uint64_t key) -> JsonStatus { return d_.read_u64(m.vector_to_node[key]); });
        default:
          m.vector_locations.clear();
          return d_.read_map([&](uint64_t key) -> JsonStatus {
            VectorLocation l;
            TOVIK_TRY(read_location(l));
            if (all_) m.vector_locations[key] = l;
            return {};
          });
      }
    });
  }

  json::Decoder d_;
  bool all_;
};

// Map members in ascending key order, so equal records give equal text.
template <class Map, class F>
void write_map(json::Writer& w, const Map& map, F&& write_value) {
  std::vector<uint64_t> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  // Keys are sorted as numbers, so 9 comes before 10, which sorting their text would reverse.
  std::sort(keys.begin(), keys.end());
  w.begin_object();
  for (uint64_t k : keys) {
    w.key(std::to_string(k));
    write_value(map.at(k));
  }
  w.end_object();
}

// A finite float widens to a double without loss, so no digits are dropped before the number is
// written.
void write_f32(json::Writer& w, float v) {
  // JSON has no infinity; 1e39 reads back as one (through f64 into f32). NaN has no stand-in.
  if (std::isinf(v)) {
    w.float64(v > 0 ? 1e39 : -1e39);
  } else {
    w.float64(static_cast<double>(v));
  }
}

}  // namespace

// An error drops the half-filled manifest and returns only the error. After a NodeMap read
// node_of() answers as usual, but resolve() finds nothing because the locations were not stored.
json::JsonResult<VectorManifest> VectorManifest::from_json(std::string_view text, ManifestParts keep) {
  VectorManifest m;
  ManifestReader reader(text, keep);
  TOVIK_TRY(reader.read(m));
  return m;
}

// Writes the fields in the order of the reader's name lists. With the maps sorted by write_map(),
// the text does not depend on the maps' own iteration order.
std::string VectorManifest::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("config");
  w.begin_object();
  w.key("dimensions");
  w.uint(config.dimensions);
  w.key("metric");
  w.string(metric_name(config.metric));
  w.key("row_group_size");
  w.uint(config.row_group_size);
  w.key("fragment_target_size");
  w.uint(config.fragment_target_size);
  w.key("normalize_on_insert");
  w.boolean(config.normalize_on_insert);
  w.end_object();
  w.key("fragments");
  w.begin_array();
  for (const Fragment& f : fragments) {
    w.begin_object();
    w.key("id");
    w.uint(f.id);
    w.key("state");
    w.string(f.state == FragmentState::Active ? "Active" : "Sealed");
    w.key("row_groups");
    w.begin_array();
    for (const RowGroup& g : f.row_groups) {
      w.begin_object();
      w.key("id");
      w.uint(g.id);
      w.key("count");
      w.uint(g.count);
      w.key("data");
      w.begin_array();
      for (float v : g.data) write_f32(w, v);
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.key("total_vectors");
    w.uint(f.total_vectors);
    w.key("deletion_bitmap");
    w.begin_array();
    for (uint32_t word : f.deletion_bitmap) w.uint(word);
    w.end_array();
    w.key("deleted_count");
    w.uint(f.deleted_count);
    w.end_object();
  }
  w.end_array();
  w.key("active_fragment_id");
  w.uint(active_fragment_id);
  w.key("total_vectors");
  w.uint(total_vectors);
  w.key("total_deleted");
  w.uint(total_deleted);
  w.key("next_vector_id");
  w.uint(next_vector_id);
  w.key("node_to_vector");
  write_map(w, node_to_vector, [&](uint64_t v) { w.uint(v); });
  w.key("vector_to_node");
  write_map(w, vector_to_node, [&](uint64_t v) { w.uint(v); });
  w.key("vector_locations");
  write_map(w, vector_locations, [&](const VectorLocation& l) {
    w.begin_object();
    w.key("fragment_id");
    w.uint(l.fragment_id);
    w.key("local_index");
    w.uint(l.local_index);
    w.end_object();
  });
  w.end_object();
  return out;
}

// Avoids a copy where it can: without normalising it views the caller's array, and with a usable
// factor it keeps that view plus the factor. Only when no factor is given does it normalise a copy
// of its own and view that. In the first two cases the caller's array must outlive this object,
// and `squared`, if passed, must be the squared norm of `from`.
StoredForm::StoredForm(std::span<const float> from, bool normalizes, std::optional<float> squared) : from_(from) {
  if (!normalizes) return;
  if (const std::optional<float> factor = factor_of_squared_norm(squared ? *squared : squared_norm(from))) {
    factor_ = *factor;
    return;
  }
  copy_.assign(from.begin(), from.end());
  normalize(copy_);
  from_ = copy_;
}

bool is_unit_length(std::span<const float> v, float squared) {
  // `squared`, summed in floats in eight lanes, differs from the double sum by at most (n/8 + 16)
  // roundings of 2^-24 (about n/8 terms a lane, the lanes' seven additions, the squares): where it
  // lies clearly on one side of the bound it tells, and the double sum is taken only where it
  // cannot.
  const double off = std::fabs(double(squared) - 1.0);
  // With 768 dimensions and a sum near 1 the error is 112 * 2^-24 * 1.25, about 8.3e-6, so the
  // float sum decides alone when it is within about 1.7e-6 of 1 or more than about 1.8e-5 away.
  // From 952 dimensions on the error passes 1e-5, and a yes always takes the double sum.
  const double error = (double(v.size() / 8) + 16.0) * 0x1p-24 * std::max(1.0, double(squared)) * 1.25;
  if (std::isfinite(squared)) {
    if (off + error < 1e-5) return true;
    if (off - error > 1e-5) return false;
  }
  // Also the road for a float sum that overflowed. Each square of a float is exact in a double, so
  // only the additions round. A NaN among the values makes the comparison false.
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  return std::fabs(sum - 1.0) <= 1e-5;
}

bool loads_as(const PropValue& value, std::span<const float> stored, bool normalizes) {
  // The kind is tested first, so as_vector() is called only on a vector value.
  return value.kind() == PropValue::Kind::Vector && loads_as(std::span<const float>(value.as_vector()), stored, normalizes);
}

// Returns whether the property was written. A present value that would load as the stored vector
// is left alone, so one that differs from it only by normalising keeps its original numbers.
bool write_vector_property(PropMap& props, PropKeyId key, std::span<const float> stored, bool normalizes) {
  if (auto p = props.find(key); p != props.end() && loads_as(p->second, stored, normalizes)) return false;
  props.insert_or_assign(key, PropValue::vector(std::vector<float>(stored.begin(), stored.end())));
  return true;
}

// False means that nothing was written, either because the node has no live vector or because the
// property already matches.
bool VectorStore::write_as_property(NodeId node, PropKeyId key, PropMap& props) const {
  auto values = get(node);
  if (!values) return false;
  return write_vector_property(props, key, *values, config().normalize_on_insert);
}

}  // namespace tovik
