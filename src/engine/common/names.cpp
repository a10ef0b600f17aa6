// The name dictionary: lock-free id draws, locked map updates (see names.h for the lock order);
// the names a snapshot records, entered at open.
#include "engine/common/names.h"

#include <mutex>

#include "storage/snapshot/reader.h"
#include "util/vector_growth.h"

namespace tovik {

// The look-up hashes the view itself through the transparent `Hash`, so a read builds no temporary
// string.
std::optional<uint32_t> NameDictionary::id_of(std::string_view name) const {
  std::shared_lock lock(ids_mu_);
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// Hands back a copy, since a reference into the map could be changed by a later insert once the
// lock is gone.
std::optional<std::string> NameDictionary::name_of(uint32_t id) const {
  std::shared_lock lock(names_mu_);
  auto it = names_.find(id);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void NameDictionary::insert(uint32_t id, std::string name) {
  std::unique_lock ids_lock(ids_mu_);
  std::unique_lock names_lock(names_mu_);
  insert_locked(id, std::move(name));
}

void NameDictionary::insert_locked(uint32_t id, std::string name) {
  // `name` is copied here because the reverse map takes the original below; if this throws,
  // neither map has changed.
  auto [it, inserted] = ids_.try_emplace(name, id);
  const uint32_t replaced = it->second;
  it->second = id;
  try {
    names_.insert_or_assign(id, std::move(name));
  } catch (const std::bad_alloc&) {
    // A new name leaves the forward map again, while one that was already there gets back the id
    // it had.
    if (inserted) ids_.erase(it);
    else it->second = replaced;
    throw;
  }
}

// Runs while an out-of-memory exception is being handled, so it must not allocate: the name is
// found by its view, then erased by iterator.
void NameDictionary::erase_locked(uint32_t id, std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) ids_.erase(it);
  names_.erase(id);
}

size_t NameDictionary::insert_room(size_t count, size_t bytes) const {
  std::shared_lock ids_lock(ids_mu_);
  std::shared_lock names_lock(names_mu_);
  // Each map: a node per name, holding a copy of its text, and the bucket array it may grow to.
  constexpr size_t kNode = sizeof(std::pair<const std::string, uint32_t>) + sizeof(void*) + 16;
  return bucket_growth_bytes(ids_, count) + bucket_growth_bytes(names_, count) + 2 * (count * kNode + bytes);
}

void NameDictionary::give_back(uint32_t id) {
  // With id 7 drawn, the counter goes from 8 back to 7; had another caller drawn 8 meanwhile, it
  // stands at 9, the exchange fails and 7 stays unused.
  uint32_t expected = id + 1;
  next_.compare_exchange_strong(expected, id, std::memory_order_relaxed);
}

void NameDictionary::raise_counter_past(uint32_t id) {
  const uint64_t want64 = static_cast<uint64_t>(id) + 1;
  if (want64 > UINT32_MAX) return;  // the id is the largest there is; nothing above it to protect
  const uint32_t want = static_cast<uint32_t>(want64);
  uint32_t cur = next_.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the loop ends as soon as another thread has raised the
  // counter far enough. For id 9, a counter of 5 becomes 10 and one of 12 stays.
  while (cur < want && !next_.compare_exchange_weak(cur, want, std::memory_order_relaxed)) {
  }
}

std::unordered_map<uint32_t, std::string> NameDictionary::names() const {
  std::shared_lock lock(names_mu_);
  return names_;
}

size_t NameDictionary::size() const {
  std::shared_lock lock(names_mu_);
  return names_.size();
}

void load_names(const SnapshotData& snap, NameDictionaries& names) {
  const uint32_t counts[3] = {static_cast<uint32_t>(snap.num_labels()), static_cast<uint32_t>(snap.num_etypes()),
                              static_cast<uint32_t>(snap.num_propkeys())};
  // `id != 0` ends the loop when a count of UINT32_MAX makes the increment wrap.
  for (uint32_t id = 1; id != 0 && id <= counts[0]; ++id) {
    if (auto n = snap.get_label_name(id)) names.labels.insert(id, std::move(*n));
  }
  for (uint32_t id = 1; id != 0 && id <= counts[1]; ++id) {
    if (auto n = snap.get_etype_name(id)) names.etypes.insert(id, std::move(*n));
  }
  for (uint32_t id = 1; id != 0 && id <= counts[2]; ++id) {
    if (auto n = snap.get_propkey_name(id)) names.propkeys.insert(id, std::move(*n));
  }
  // Counted from the snapshot's entries, not the names entered: with 5 labels and id 3 nameless,
  // the next id is 6. `insert` leaves the counter alone, so it must be set here.
  names.labels.set_counter(counts[0] + 1);
  names.etypes.set_counter(counts[1] + 1);
  names.propkeys.set_counter(counts[2] + 1);
}

}  // namespace tovik
