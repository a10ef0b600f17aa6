// One name dictionary of an engine (each engine keeps three: labels, edge types, property keys):
// names mapped to small ids and back.
//
// The forward (name -> id) and reverse (id -> name) maps sit behind reader-writer locks of their
// own, always taken forward first; the next-id counter is atomic, so an id is handed out before
// any write lock is taken and two callers that both miss a name receive different ids (the loser
// of the re-check returns the winner's id and its drawn id is never issued).
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "storage/types.h"
#include "storage/wal/record.h"

namespace tovik {

class SnapshotData;

// Which dictionary; also selects the WAL record type that defines a name of the kind.
enum class NameKind : uint8_t { Label = 0, EdgeType = 1, PropKey = 2 };

// The WAL record that defines a name of the kind (DefineLabel, DefineEtype, DefinePropkey).
inline WalRecordType define_record_type(NameKind kind) {
  switch (kind) {
    case NameKind::Label: return WalRecordType::DefineLabel;
    case NameKind::EdgeType: return WalRecordType::DefineEtype;
    case NameKind::PropKey: break;
  }
  return WalRecordType::DefinePropkey;
}

class NameDictionary {
 public:
  NameDictionary() = default;
  NameDictionary(const NameDictionary&) = delete;
  NameDictionary& operator=(const NameDictionary&) = delete;

  // The id of `name`, creating it with the next counter value when it is missing. When this call
  // enters the name, `entered(id)` runs under the dictionary's locks, before any reader can find
  // it, for what its owner keeps beside the name: should that (or the entry itself) run out of
  // memory, the name leaves again, its id goes back and the exception goes on, so a name is in
  // the dictionary with all its owner keeps of it or not at all.
  template <class Entered>
  uint32_t get_or_create(std::string_view name, Entered&& entered);
  uint32_t get_or_create(std::string_view name) {
    return get_or_create(name, [](uint32_t) {});
  }
  std::optional<uint32_t> id_of(std::string_view name) const;
  std::optional<std::string> name_of(uint32_t id) const;

  // Draws the next id (fetch-and-add; wraps without a check like any 32-bit counter).
  uint32_t take_id() { return next_.fetch_add(1, std::memory_order_relaxed); }
  // Returns an id drawn by take_id that will not be used, when no later id has been drawn. The
  // ids of a dictionary must stay free of gaps: a snapshot records names for ids 1 up to the
  // number of names, so a gap would cost the last name its id at the next checkpoint.
  void give_back(uint32_t id);
  // Enters name <-> id in both maps, each insert replacing an earlier entry of the same key: in
  // both or, when memory runs out, in neither.
  void insert(uint32_t id, std::string name);
  // At most what inserting `count` names of `bytes` bytes in all allocates.
  size_t insert_room(size_t count, size_t bytes) const;
  // Raises the counter so that it stays above `id`.
  void raise_counter_past(uint32_t id);
  void set_counter(uint32_t next) { next_.store(next, std::memory_order_relaxed); }
  uint32_t counter() const { return next_.load(std::memory_order_relaxed); }

  // A copy of the id -> name map (the checkpoint writes it into the snapshot).
  std::unordered_map<uint32_t, std::string> names() const;
  size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // insert's work, under both locks held exclusively.
  void insert_locked(uint32_t id, std::string name);
  // Takes back what insert_locked entered for a new name.
  void erase_locked(uint32_t id, std::string_view name);

  mutable std::shared_mutex ids_mu_;    // forward map; taken first
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
  mutable std::shared_mutex names_mu_;  // reverse map
  std::unordered_map<uint32_t, std::string> names_;
  std::atomic<uint32_t> next_{1};
};

template <class Entered>
uint32_t NameDictionary::get_or_create(std::string_view name, Entered&& entered) {
  {
    std::shared_lock lock(ids_mu_);
    auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
  }
  const uint32_t id = take_id();
  std::unique_lock ids_lock(ids_mu_);
  std::unique_lock names_lock(names_mu_);
  auto it = ids_.find(name);
  if (it != ids_.end()) {
    give_back(id);
    return it->second;  // another caller entered it meanwhile
  }
  try {
    insert_locked(id, std::string(name));
  } catch (const std::bad_alloc&) {
    give_back(id);
    throw;
  }
  try {
    entered(id);
  } catch (const std::bad_alloc&) {
    erase_locked(id, name);
    give_back(id);
    throw;
  }
  return id;
}

// The three dictionaries of an engine, one per kind.
struct NameDictionaries {
  NameDictionary labels;
  NameDictionary etypes;
  NameDictionary propkeys;

  NameDictionary& operator[](NameKind kind) {
    switch (kind) {
      case NameKind::Label: return labels;
      case NameKind::EdgeType: return etypes;
      case NameKind::PropKey: break;
    }
    return propkeys;
  }
  const NameDictionary& operator[](NameKind kind) const { return const_cast<NameDictionaries&>(*this)[kind]; }
};

// The name look-ups of an engine, answered the same way by both straight from its dictionaries
// (each takes the dictionary's lock shared for the one look-up). Entering a name is the engine's
// own: each logs it its own way.
class NameLookups {
 public:
  std::optional<LabelId> get_label_id(std::string_view name) const { return dicts_.labels.id_of(name); }
  std::optional<ETypeId> get_etype_id(std::string_view name) const { return dicts_.etypes.id_of(name); }
  std::optional<PropKeyId> get_propkey_id(std::string_view name) const { return dicts_.propkeys.id_of(name); }
  std::optional<std::string> get_label_name(LabelId id) const { return dicts_.labels.name_of(id); }
  std::optional<std::string> get_etype_name(ETypeId id) const { return dicts_.etypes.name_of(id); }
  std::optional<std::string> get_propkey_name(PropKeyId id) const { return dicts_.propkeys.name_of(id); }

 protected:
  NameDictionaries dicts_;
};

// Enters the names a snapshot records (ids 1 up to its count of each kind) and sets each counter
// past them, as an open does before it replays the log.
void load_names(const SnapshotData& snap, NameDictionaries& names);

}  // namespace tovik
