#include "engine/common/delta.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>
#include <variant>

#include "util/vector_growth.h"

namespace tovik {

enum class DeltaState::NodeMapId : uint8_t { Created, Modified };
enum class DeltaState::AdjMapId : uint8_t { OutAdd, OutDel, InAdd, InDel };
enum class DeltaState::NameMapId : uint8_t { Labels, ETypes, PropKeys };

// The record a node operation writes, and which map holds it.
struct DeltaState::WriteRef {
  NodeDelta* rec;
  NodeMapId map;
};

template <class F>
decltype(auto) DeltaState::with_node_map(NodeMapId which, F&& f) {
  if (which == NodeMapId::Created) return f(m_.created_nodes);
  return f(m_.modified_nodes);
}

// The undo journal: one entry per elementary change, each holding just what is needed to take that
// change back (the replaced value, or whether an element or entry was added). Rolling back applies
// the entries newest first, so each one meets exactly the state its change left behind.
struct DeltaState::UndoJournal {
  // A node record was made (prev null), replaced or erased (prev holds the old record).
  struct NodeSlot {
    NodeMapId map;
    NodeId id;
    std::unique_ptr<NodeDelta> prev;
  };
  enum class LabelSide : uint8_t { Added, Removed };
  enum class SetOp : uint8_t { SetCreated, Inserted, Erased };
  // A label set of a node record: made with its first element, or one element added or removed.
  struct NodeLabel {
    NodeMapId map;
    LabelSide side;
    SetOp op;
    NodeId id;
    LabelId label;
  };
  // One entry of a node record's property map; `props_created` means the map itself was made.
  struct NodeProp {
    NodeMapId map;
    bool props_created;
    PropKeyId key;
    NodeId id;
    // Null: the entry did not exist. Out of line, so the common entry (a property new to the
    // record) stays small and costs no allocation; only a replaced value pays one.
    std::unique_ptr<std::optional<PropValue>> prev;
  };
  // One element of an adjacency set; `entry_changed` means the change made or dropped the entry.
  struct AdjMember {
    AdjMapId map;
    bool inserted;
    bool entry_changed;
    NodeId at;
    EdgeEnd end;
  };
  // A whole adjacency entry was removed.
  struct AdjSlot {
    AdjMapId map;
    NodeId at;
    std::unique_ptr<EdgeEndSet> prev;
  };
  // One source kept apart (see Maps::incoming_extra), or, when `of_deleted`, one kept for a
  // deleted node (Maps::deleted_incoming); `entry_changed` means the change made or dropped the
  // entry.
  struct IncomingMember {
    bool inserted;
    bool entry_changed;
    bool of_deleted;
    NodeId dst;
    NodeId src;
  };
  // A node's entry of incoming_extra was taken out: `prev` is what it held, or, when `moved`, it
  // went whole to deleted_incoming, which had no entry for the node.
  struct IncomingSlot {
    NodeId dst;
    IncomingMap::mapped_type prev;
    bool moved = false;
  };
  struct EdgeProp {
    bool map_created;
    EdgeTriple edge;
    PropKeyId key;
    std::optional<std::optional<PropValue>> prev;
  };
  // An edge's whole entry replaced (prev: what it held; null: it had none).
  struct EdgePropSlot {
    EdgeTriple edge;
    std::unique_ptr<PropChanges> prev;
  };
  struct NameSlot {
    NameMapId map;
    uint32_t id;
    std::optional<std::string> prev;
  };
  // The key's text is named by a handle into the arena that was current when the change was made
  // (a rollback truncates the arena only after every entry is undone).
  struct KeyIndexSlot {
    KeyRef key;
    std::optional<NodeId> prev;
  };
  // A node pushed onto (`pushed`) or popped off the back of a key's shadowed holders.
  struct ShadowedHolder {
    bool pushed;
    std::string key;
    NodeId id;
  };
  // A node record was made where none was, and its key (if any) was new to key_index: undone by
  // erasing both. The common creation, journalled without copying the key.
  struct CreatedNode {
    NodeId id;
  };
  struct DeletedNode {  // the id was inserted, or erased when `erased`
    NodeId id;
    bool erased = false;
  };
  struct DeletedKey {
    bool inserted;
    std::string key;
  };
  struct PendingVector {
    NodePropKey at;
    std::optional<std::optional<std::vector<float>>> prev;
  };
  // A key's count changed: what it was (none, `had` false: the key had no entry). Held in line,
  // without an optional, since a bulk write of vector values journals one per write.
  struct VectorValue {
    PropKeyId key;
    bool had;
    bool made;
    int64_t count;
    uint64_t dims;
  };
  struct PendingVectors {  // the whole map was emptied
    std::unique_ptr<PendingVectorMap> prev;
  };
  struct WholeState {  // every map was replaced (clear, assignment)
    std::unique_ptr<Maps> prev;
  };

  // A rare kind held out of line, so that it does not set the size of every entry. Its box is
  // made before the change it takes back (see ready).
  template <class T>
  struct Boxed {
    explicit Boxed(std::unique_ptr<T> box) : p(std::move(box)) {}
    std::unique_ptr<T> p;
    static constexpr bool kBoxed = true;
  };

  // Every entry is as large as the largest kind, and a bulk transaction journals millions of them
  // (an added edge takes two), so the kinds that carry names, values or edge triples are boxed:
  // they come with writes that allocate anyway.
  using Entry = std::variant<NodeSlot, NodeLabel, NodeProp, AdjMember, AdjSlot, IncomingMember, IncomingSlot,
                             Boxed<EdgeProp>, Boxed<EdgePropSlot>, Boxed<NameSlot>, KeyIndexSlot, Boxed<ShadowedHolder>, CreatedNode,
                             DeletedNode, Boxed<DeletedKey>, Boxed<PendingVector>, VectorValue, PendingVectors, WholeState>;
  static_assert(sizeof(Entry) <= 40);
  std::vector<Entry> entries;
  // The keys whose count of vector values the journal holds as it was at begin_undo: the first
  // change of a key's count is journalled, and its undo puts the count back whatever came after.
  std::vector<PropKeyId> counted_keys;
  // The key arena's length at begin_undo: a rollback gives back what was appended since.
  KeyArena::Mark keys_mark;

  // A change that runs out of memory half way must leave every part it made in the journal, or a
  // rollback would keep that part (and a fold then write it, for a transaction that failed). So
  // each elementary change makes, before it changes anything, all it allocates: room for its
  // entries here (a capacity check on the common path) and the box of a boxed entry; the maps'
  // own insertions each either happen whole or throw having changed nothing. Its entries then go
  // in with add, which allocates nothing.
  [[gnu::always_inline]] void ready(size_t n) {
    if (entries.capacity() - entries.size() < n) grow(n);
  }
  [[gnu::noinline]] void grow(size_t n) { reserve_more(entries, n); }
  template <class E>
  void add(E&& entry) {
    assert(entries.size() < entries.capacity());
    entries.emplace_back(std::forward<E>(entry));
  }
  // The box of a boxed entry, made ahead of its change.
  template <class T, class... Args>
  static std::unique_ptr<T> box(Args&&... args) {
    return std::make_unique<T>(T{std::forward<Args>(args)...});
  }

  void rollback(DeltaState& d);
  // Empties the journal at the end of a transaction. The buffer is kept for the next one, which
  // spares small transactions an allocation each, unless a large transaction grew it past
  // kKeptEntries: every entry is as large as the largest kind (40 bytes), so a bulk load's batch
  // of a hundred thousand writes would otherwise keep 4 MB resident for as long as the database
  // stays open, as much as its nodes' own records. A batch that large allocates its journal
  // afresh at a cost far below its writes'.
  void finish() {
    if (entries.capacity() > kKeptEntries) {
      std::vector<Entry>().swap(entries);
    } else {
      entries.clear();
    }
    counted_keys.clear();
  }
  static constexpr size_t kKeptEntries = size_t{1} << 13;
};

[[gnu::always_inline]] inline DeltaState::UndoJournal* DeltaState::journal_with_room(size_t n) {
  if (!recording_) return nullptr;
  journal_->ready(n);
  return journal_.get();
}

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

template <class Map, class Key, class Value>
void restore_slot(Map& map, const Key& key, std::optional<Value>& prev) {
  if (prev) map.insert_or_assign(key, std::move(*prev));
  else map.erase(key);
}

}  // namespace


void DeltaState::UndoJournal::rollback(DeltaState& d) {
  Maps& m = d.m_;
  // A record the journal names was present when the change was made, and every later change to it
  // has been taken back already, so it is present again; a miss here is a bug, not bad input.
  auto record = [&](NodeMapId map, NodeId id) -> NodeDelta& {
    return d.with_node_map(map, [&](auto& nodes) -> NodeDelta& {
      auto it = nodes.find(id);
      assert(it != nodes.end());
      return it->second;
    });
  };
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    std::visit(
        [&](auto& entry) {
          Overload undo{
            [&](CreatedNode& s) {
              auto it = m.created_nodes.find(s.id);
              assert(it != m.created_nodes.end());
              if (it->second.key) m.key_index.erase(m.keys.view(it->second.key), m.key_of());
              m.created_nodes.erase(it);
            },
            [&](NodeSlot& s) {
              d.with_node_map(s.map, [&](auto& nodes) {
                if (s.prev) nodes.insert_or_assign(s.id, std::move(*s.prev));
                else nodes.erase(s.id);
              });
            },
            [&](NodeLabel& s) {
              NodeDelta& rec = record(s.map, s.id);
              auto& set = s.side == LabelSide::Added ? rec.labels.added_for_write() : rec.labels.removed_for_write();
              assert(set);
              switch (s.op) {
                case SetOp::SetCreated: set.reset(); break;
                case SetOp::Inserted: set->erase(s.label); break;
                case SetOp::Erased: set->insert(s.label); break;
              }
            },
            [&](NodeProp& s) {
              NodeDelta& rec = record(s.map, s.id);
              assert(rec.props);
              if (s.props_created) {
                rec.props.reset();
              } else if (s.prev) {
                rec.props->insert_or_assign(s.key, std::move(*s.prev));
              } else {
                rec.props->erase(s.key);
              }
            },
            [&](AdjMember& s) {
              auto& map = d.adj_map(s.map);
              uint64_t& ends = m.edge_ends[static_cast<size_t>(s.map)];
              if (s.inserted) {
                auto it = map.find(s.at);
                assert(it != map.end());
                it->second.erase(s.end, &m.runs);
                --ends;
                if (s.entry_changed) {
                  map.erase(it);
                  d.edge_entry_changed(s.map, s.at, nullptr);
                } else {
                  d.edge_entry_changed(s.map, s.at, &it->second);
                }
              } else {
                auto it = map.try_emplace(s.at).first;
                it->second.insert(s.end, &m.runs);
                ++ends;
                d.edge_entry_changed(s.map, s.at, &it->second);
              }
            },
            [&](AdjSlot& s) {
              auto& map = d.adj_map(s.map);
              uint64_t& ends = m.edge_ends[static_cast<size_t>(s.map)];
              if (auto it = map.find(s.at); it != map.end()) ends -= it->second.size();
              ends += s.prev->size();
              map.insert_or_assign(s.at, std::move(*s.prev));
              d.edge_entry_changed(s.map, s.at);
            },
            [&](IncomingMember& s) {
              IncomingMap& map = s.of_deleted ? m.deleted_incoming : m.incoming_extra;
              if (!s.inserted) {
                map.try_emplace(s.dst).first->second.insert(s.src);
                return;
              }
              auto it = map.find(s.dst);
              assert(it != map.end());
              if (s.entry_changed) map.erase(it);
              else it->second.erase(s.src);
            },
            [&](IncomingSlot& s) {
              if (s.moved) {
                std::optional<IncomingMap::mapped_type> sources = m.deleted_incoming.take(s.dst);
                assert(sources);
                m.incoming_extra.insert_or_assign(s.dst, std::move(*sources));
                return;
              }
              m.incoming_extra.insert_or_assign(s.dst, std::move(s.prev));
            },
            [&](EdgeProp& s) {
              auto it = m.edge_props.find(s.edge);
              assert(it != m.edge_props.end());
              if (s.map_created) m.edge_props.erase(it);
              else restore_slot(it->second, s.key, s.prev);
            },
            [&](EdgePropSlot& s) {
              if (s.prev) m.edge_props.insert_or_assign(s.edge, std::move(*s.prev));
              else m.edge_props.erase(s.edge);
            },
            [&](NameSlot& s) { restore_slot(d.name_map(s.map), s.id, s.prev); },
            [&](KeyIndexSlot& s) {
              const std::string_view key = m.keys.view(s.key);
              if (s.prev) m.key_index.assign(key, *s.prev, m.key_of());
              else m.key_index.erase(key, m.key_of());
            },
            [&](ShadowedHolder& s) {
              if (!s.pushed) {
                m.shadowed_keys[s.key].push_back(s.id);
                return;
              }
              // The holder went in at its place in id order: the last one of its id is the one.
              auto it = m.shadowed_keys.find(s.key);
              assert(it != m.shadowed_keys.end() && !it->second.empty());
              std::vector<NodeId>& older = it->second;
              const auto at = std::find(older.rbegin(), older.rend(), s.id);
              assert(at != older.rend());
              older.erase(std::next(at).base());
              if (older.empty()) m.shadowed_keys.erase(it);
            },
            [&](DeletedNode& s) {
              if (s.erased) m.deleted_nodes.insert(s.id);
              else m.deleted_nodes.erase(s.id);
            },
            [&](DeletedKey& s) {
              if (s.inserted) m.deleted_keys.erase(s.key);
              else m.deleted_keys.insert(std::move(s.key));
            },
            [&](PendingVector& s) { restore_slot(m.pending_vectors, s.at, s.prev); },
            [&](PendingVectors& s) { m.pending_vectors = std::move(*s.prev); },
            [&](VectorValue& s) {
              if (s.had) m.vector_values.insert_or_assign(s.key, VectorValueChange{s.count, s.dims, s.made});
              else m.vector_values.erase(s.key);
            },
            [&](WholeState& s) {
              m = std::move(*s.prev);
              d.rebuild_edge_index();
            },
          };
          if constexpr (requires { std::decay_t<decltype(entry)>::kBoxed; }) undo(*entry.p);
          else undo(entry);
        },
        *e);
  }
  m.keys.truncate(keys_mark);
  finish();
}

// ---- Construction, copies ----

DeltaState::DeltaState() = default;
DeltaState::~DeltaState() = default;

namespace {

// Records equal in their content, their keys compared as text in their own arenas.
template <class Map>
bool same_records(const Map& a, const KeyArena& a_keys, const Map& b, const KeyArena& b_keys) {
  if (a.size() != b.size()) return false;
  for (const auto& [id, ra] : a) {
    auto it = b.find(id);
    if (it == b.end()) return false;
    const NodeDelta& rb = it->second;
    if (static_cast<bool>(ra.key) != static_cast<bool>(rb.key)) return false;
    if (ra.key && a_keys.view(ra.key) != b_keys.view(rb.key)) return false;
    if (!(ra.labels == rb.labels && ra.props == rb.props)) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// The same keys naming the same nodes, each index read through its own records.
template <class Maps>
bool same_key_index(const Maps& a, const Maps& b) {
  if (a.key_index.size() != b.key_index.size()) return false;
  for (size_t pos = 0; pos < a.key_index.slot_count(); ++pos) {
    const std::optional<NodeId> id = a.key_index.id_at(pos);
    if (!id) continue;
    const std::optional<std::string_view> key = a.key_of()(*id);
    if (!key || b.key_index.find(*key, b.key_of()) != id) return false;
  }
  return true;
}

}  // namespace

bool DeltaState::Maps::operator==(const Maps& b) const {
  const Maps& a = *this;
  return same_records(a.created_nodes, a.keys, b.created_nodes, b.keys) && a.deleted_nodes == b.deleted_nodes &&
         same_records(a.modified_nodes, a.keys, b.modified_nodes, b.keys) && a.out_add == b.out_add &&
         a.out_del == b.out_del && a.in_add == b.in_add && a.in_del == b.in_del && a.edge_props == b.edge_props &&
         a.new_labels == b.new_labels && a.new_etypes == b.new_etypes && a.new_propkeys == b.new_propkeys &&
         same_key_index(a, b) && a.shadowed_keys == b.shadowed_keys && a.deleted_keys == b.deleted_keys &&
         a.incoming_extra == b.incoming_extra && a.deleted_incoming == b.deleted_incoming &&
         a.pending_vectors == b.pending_vectors && a.vector_values == b.vector_values;
}

DeltaState::DeltaState(const DeltaState& other) : m_(Maps(other.m_)) { rebuild_edge_index(); }

DeltaState::DeltaState(DeltaState&& other) noexcept
    : m_(std::move(other.m_)),
      edge_index_(std::move(other.edge_index_)),
      journal_(std::move(other.journal_)),
      recording_(other.recording_) {
  // The sets' arrays stay where they were: the moved index still points at them.
  other.m_ = Maps{};
  for (auto& ix : other.edge_index_) ix.clear();
  other.compact_ = {};
  other.compact_declined_ = {};
  other.recording_ = false;
  other.node_sets_changed();
}

void DeltaState::replace_maps(Maps&& next, std::array<AdjacencyIndex<EdgeEnd>, 4>* index) {
  node_sets_changed();
  if (auto* j = journal_with_room(1)) {
    // The box is made before the maps move into it.
    j->add(UndoJournal::WholeState{std::make_unique<Maps>(std::move(m_))});
  }
  m_ = std::move(next);
  if (index) {
    edge_index_ = std::move(*index);
    for (auto& ix : *index) ix.clear();
    compact_ = {};
    compact_declined_ = {};
  } else {
    rebuild_edge_index();
  }
}

DeltaState& DeltaState::operator=(const DeltaState& other) {
  if (this != &other) replace_maps(Maps(other.m_));
  return *this;
}

DeltaState& DeltaState::operator=(DeltaState&& other) noexcept {
  if (this != &other) {
    // The sets' arrays move along with their maps, so the other's index still points at them.
    replace_maps(std::move(other.m_), &other.edge_index_);
    other.m_ = Maps{};
    other.commit_undo();
  }
  return *this;
}

// ---- Map selection ----


AdjacencyMap& DeltaState::adj_map(AdjMapId which) {
  // added_edge_count and deleted_edge_count read these two slots of Maps::edge_ends.
  static_assert(static_cast<int>(AdjMapId::OutAdd) == 0 && static_cast<int>(AdjMapId::OutDel) == 1);
  // added_out, deleted_out, added_in and deleted_in read edge_index_ by these numbers.
  static_assert(static_cast<int>(AdjMapId::InAdd) == 2 && static_cast<int>(AdjMapId::InDel) == 3);
  switch (which) {
    case AdjMapId::OutAdd: return m_.out_add;
    case AdjMapId::OutDel: return m_.out_del;
    case AdjMapId::InAdd: return m_.in_add;
    case AdjMapId::InDel: break;
  }
  return m_.in_del;
}

NameMap& DeltaState::name_map(NameMapId which) {
  switch (which) {
    case NameMapId::Labels: return m_.new_labels;
    case NameMapId::ETypes: return m_.new_etypes;
    case NameMapId::PropKeys: break;
  }
  return m_.new_propkeys;
}

// ---- The derived edge index ----

void DeltaState::edge_entry_changed(AdjMapId which, NodeId at, const EdgeEndSet* set) {
  const auto w = static_cast<size_t>(which);
  edge_index_[w].update(at, set, adj_map(which), m_.edge_ends[w]);
  if (which == AdjMapId::OutAdd || which == AdjMapId::InAdd) {
    const size_t side = which == AdjMapId::OutAdd ? 0 : 1;
    if (CompactAdjacency* c = compact_[side].get()) c->touch(at);
    ++changes_since_declined_[side];
  }
}

std::shared_ptr<const CompactAdjacency> DeltaState::compact_added(bool outgoing) const {
  std::lock_guard lock(compact_mu_);
  const size_t side = outgoing ? 0 : 1;
  std::shared_ptr<CompactAdjacency>& c = compact_[side];
  if (c && !c->stale()) return c;
  const AdjacencyMap& map = outgoing ? m_.out_add : m_.in_add;
  if (compact_declined_[side] && changes_since_declined_[side] <= map.size() / 8 + 256) return nullptr;
  c = CompactAdjacency::make(map);
  compact_declined_[side] = !c;
  // Reset by readers under compact_mu_; the writer, which counts, runs with no reader about.
  changes_since_declined_[side] = 0;
  return c;
}

void DeltaState::edge_entry_changed(AdjMapId which, NodeId at) {
  const AdjacencyMap& map = adj_map(which);
  auto it = map.find(at);
  edge_entry_changed(which, at, it == map.end() ? nullptr : &it->second);
}

void DeltaState::rebuild_edge_index() {
  compact_ = {};
  compact_declined_ = {};
  for (AdjMapId which : {AdjMapId::OutAdd, AdjMapId::OutDel, AdjMapId::InAdd, AdjMapId::InDel}) {
    const auto w = static_cast<size_t>(which);
    edge_index_[w].rebuild(adj_map(which), m_.edge_ends[w]);
  }
}

// ---- Elementary journaled changes ----

bool DeltaState::adj_insert(AdjMapId which, NodeId at, EdgeEnd end) {
  UndoJournal* j = journal_with_room(1);
  // A new entry's set takes its first end into its handle, allocating nothing: the entry is
  // never left empty.
  auto [it, created] = adj_map(which).try_emplace(at);
  if (!it->second.insert(end, &m_.runs)) return false;
  ++m_.edge_ends[static_cast<size_t>(which)];
  edge_entry_changed(which, at, &it->second);
  if (which == AdjMapId::OutAdd) m_.added_source_bound = std::max(m_.added_source_bound, at);
  if (j) j->add(UndoJournal::AdjMember{which, true, created, at, end});
  return true;
}

// Removes one element and drops the entry if that emptied it. False when the element was absent.
bool DeltaState::adj_erase(AdjMapId which, NodeId at, EdgeEnd end) {
  auto& map = adj_map(which);
  auto it = map.find(at);
  if (it == map.end()) return false;
  UndoJournal* j = journal_with_room(1);
  if (!it->second.erase(end, &m_.runs)) return false;
  --m_.edge_ends[static_cast<size_t>(which)];
  const bool emptied = it->second.empty();
  if (emptied) map.erase(it);
  edge_entry_changed(which, at, emptied ? nullptr : &it->second);
  if (j) j->add(UndoJournal::AdjMember{which, false, emptied, at, end});
  return true;
}

// Removes the whole entry of `at` and returns its set (null when there was none). The set lives in
// the journal when recording, else in `scratch`; either way it outlives the caller's use of it.
const EdgeEndSet* DeltaState::adj_take(AdjMapId which, NodeId at, EdgeEndSet& scratch) {
  auto& map = adj_map(which);
  auto it = map.find(at);
  if (it == map.end()) return nullptr;
  UndoJournal* j = journal_with_room(1);
  // Boxed when recording: the journal's entry vector may move before the caller is done with the
  // set. The box is made before the entry leaves the map.
  std::unique_ptr<EdgeEndSet> kept = j ? std::make_unique<EdgeEndSet>() : nullptr;
  EdgeEndSet* set = kept ? kept.get() : &scratch;
  *set = std::move(it->second);
  map.erase(it);
  m_.edge_ends[static_cast<size_t>(which)] -= set->size();
  edge_entry_changed(which, at, nullptr);
  if (j) j->add(UndoJournal::AdjSlot{which, at, std::move(kept)});
  return set;
}

void DeltaState::key_index_set(KeyRef key, NodeId id) {
  UndoJournal* j = journal_with_room(1);
  const std::string_view text = m_.keys.view(key);
  const std::optional<NodeId> prev = m_.key_index.assign(text, id, m_.key_of());
  if (prev == id) return;
  if (j) j->add(UndoJournal::KeyIndexSlot{key, prev});
  if (prev) shadow_key_holder(text, *prev);
}

void DeltaState::shadow_key_holder(std::string_view key, NodeId id) {
  UndoJournal* j = journal_with_room(1);
  auto undo = j ? UndoJournal::box<UndoJournal::ShadowedHolder>(true, std::string(key), id) : nullptr;
  // In id order, so the holder passed on to next is always the newest (nearly always an append).
  // A key's first holder comes with its list: an entry is never left without one.
  std::string text(key);
  if (auto it = m_.shadowed_keys.find(text); it != m_.shadowed_keys.end()) {
    std::vector<NodeId>& older = it->second;
    older.insert(std::upper_bound(older.begin(), older.end(), id), id);
  } else {
    m_.shadowed_keys.emplace(std::move(text), std::vector<NodeId>{id});
  }
  if (j) j->add(UndoJournal::Boxed(std::move(undo)));
}

// Duplicate keys are allowed, so a key may have moved on to another node since `id` took it; only
// an entry that still names `id` belongs to it. The key passes to the newest older holder still
// alive with it (holders deleted meanwhile are dropped from the list on the way). The record of
// `id` must still hold the key: the index reads its text there.
void DeltaState::key_index_erase_if(KeyRef key_ref, NodeId id) {
  const std::string_view key = m_.keys.view(key_ref);
  if (m_.key_index.find(key, m_.key_of()) != id) return;
  // Journalled first: its undo names `id` again, whatever of what follows was done.
  if (auto* j = journal_with_room(1)) j->add(UndoJournal::KeyIndexSlot{key_ref, id});
  if (m_.shadowed_keys.empty()) {
    m_.key_index.erase(key, m_.key_of());
    return;
  }
  if (auto sh = m_.shadowed_keys.find(std::string(key)); sh != m_.shadowed_keys.end()) {
    std::vector<NodeId>& older = sh->second;
    while (!older.empty()) {
      const NodeId next = older.back();
      UndoJournal* j = journal_with_room(1);
      auto undo = j ? UndoJournal::box<UndoJournal::ShadowedHolder>(false, std::string(key), next) : nullptr;
      older.pop_back();
      if (j) j->add(UndoJournal::Boxed(std::move(undo)));
      auto c = m_.created_nodes.find(next);
      if (c != m_.created_nodes.end() && c->second.key && m_.keys.view(c->second.key) == key) {
        if (older.empty()) m_.shadowed_keys.erase(sh);
        m_.key_index.assign(key, next, m_.key_of());
        return;
      }
    }
    m_.shadowed_keys.erase(sh);
  }
  m_.key_index.erase(key, m_.key_of());
}

DeltaState::WriteRef DeltaState::record_for_write(NodeId id) {
  if (NodeDelta* c = m_.created_nodes.get(id)) return {c, NodeMapId::Created};
  UndoJournal* j = journal_with_room(1);
  auto [it, inserted] = m_.modified_nodes.try_emplace(id);
  if (inserted && j) j->add(UndoJournal::NodeSlot{NodeMapId::Modified, id, nullptr});
  return {&it->second, NodeMapId::Modified};
}

// ---- Nodes ----

void DeltaState::create_node(Key, NodeId id, std::optional<std::string_view> key) { create_node_record(id, key); }

// GCC 12 warns that moving a value into its change may read an uninitialized alternative of its
// variant: a false positive of its variant move (every value is constructed).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void DeltaState::create_node(Key, NodeId id, std::optional<std::string_view> key,
                             std::span<std::pair<PropKeyId, PropValue>> props) {
  NodeDelta& rec = create_node_record(id, key);
  if (props.empty()) return;
  // The record is new or replaced whole, and its undo puts back what was there before, whatever
  // the record holds by then: the properties need no undo steps of their own.
  rec.props.emplace();
  rec.props->reserve(props.size());
  for (auto& [k, v] : props) rec.props->insert_or_assign(k, PropChange(std::move(v)));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void DeltaState::reserve_created_nodes(size_t count) {
  m_.created_nodes.reserve(m_.created_nodes.size() + count);
  key_room_wanted_ = count;
  if (auto* j = journal()) reserve_more(j->entries, count);
}

NodeDelta& DeltaState::create_node_record(NodeId id, std::optional<std::string_view> key) {
  // What the creation allocates comes first: its journal entries (the record, and the key index
  // slot it replaces), the key's bytes (a rollback truncates the arena) and its room in the key
  // index. Past the record's insertion nothing allocates until it is journalled.
  UndoJournal* j = journal_with_room(2);
  KeyRef ref;
  if (key) {
    m_.key_index.reserve(m_.key_index.size() + std::max<size_t>(1, std::exchange(key_room_wanted_, 0)));
    ref = m_.keys.append(*key);
  }
  auto [it, inserted] = m_.created_nodes.try_emplace(id);
  if (inserted) {
    node_sets_changed();
    // The usual case: a fresh id. When the key is new to key_index too, one journal entry undoes
    // both (the key is read back from the record).
    if (!key) {
      if (j) j->add(UndoJournal::CreatedNode{id});
      return it->second;
    }
    it->second.key = ref;
    const std::optional<NodeId> older = m_.key_index.assign(m_.keys.view(ref), id, m_.key_of());
    if (!older) {
      if (j) j->add(UndoJournal::CreatedNode{id});
      return it->second;
    }
    if (j) j->add(UndoJournal::NodeSlot{NodeMapId::Created, id, nullptr});
    if (*older > id) {
      // A newer node holds the key already: a directory transaction's creations need not arrive in
      // id order, nor do those of transactions that commit in another order than they began. The
      // newest node keeps the key, as a snapshot's look-up names the newest holder, and this one
      // waits behind it in id order.
      m_.key_index.assign(m_.keys.view(ref), *older, m_.key_of());
      shadow_key_holder(m_.keys.view(ref), id);
    } else if (*older != id) {
      // Another node held the key: it moved to this one, and the other waits behind it.
      if (j) j->add(UndoJournal::KeyIndexSlot{ref, older});
      shadow_key_holder(m_.keys.view(ref), *older);
    }
    return it->second;
  }
  // A record is replaced whole; its key may still name this node in key_index. The index reads a
  // key's text from its holder's record, so the old key leaves the index while the old record
  // still holds it.
  NodeDelta& rec = it->second;
  const KeyRef replaced_key = rec.key;
  if (replaced_key && (!ref || m_.keys.view(replaced_key) != m_.keys.view(ref))) {
    key_index_erase_if(replaced_key, id);
  }
  j = journal_with_room(1);
  // The box is made before the record moves into it.
  auto old = std::make_unique<NodeDelta>(std::move(rec));
  rec = NodeDelta{};
  rec.key = ref;
  if (j) j->add(UndoJournal::NodeSlot{NodeMapId::Created, id, std::move(old)});
  if (ref) key_index_set(ref, id);
  return rec;
}

void DeltaState::drop_modified_record(NodeId id) {
  auto it = m_.modified_nodes.find(id);
  if (it == m_.modified_nodes.end()) return;
  UndoJournal* j = journal_with_room(1);
  // The box is made before the record moves into it.
  auto prev = j ? std::make_unique<NodeDelta>(std::move(it->second)) : nullptr;
  m_.modified_nodes.erase(it);
  if (j) j->add(UndoJournal::NodeSlot{NodeMapId::Modified, id, std::move(prev)});
}

void DeltaState::delete_node(Key, NodeId id) {
  // The node's key leaves the index while its record still holds it (the index reads it there).
  if (const NodeDelta* c = m_.created_nodes.get(id); c && c->key) key_index_erase_if(c->key, id);
  NodeDelta* created = m_.created_nodes.get(id);
  node_sets_changed();
  if (!created) {
    UndoJournal* j = journal_with_room(1);
    if (m_.deleted_nodes.insert(id).second && j) j->add(UndoJournal::DeletedNode{id});
    if (!m_.modified_nodes.empty()) drop_modified_record(id);
    return;
  }

  // A node created in the delta vanishes from it with every added edge that touches it.
  {
    UndoJournal* j = journal_with_room(1);
    auto prev = j ? std::make_unique<NodeDelta>(std::move(*created)) : nullptr;
    m_.created_nodes.erase(id);
    if (j) j->add(UndoJournal::NodeSlot{NodeMapId::Created, id, std::move(prev)});
  }

  // Added edges are mirrored: (t, d) in out_add[id] exactly when (t, id) in in_add[d], and
  // (t, s) in in_add[id] exactly when (t, id) in out_add[s]. So the node's own two entries name
  // every far-side element to drop, without scanning other nodes' sets.
  EdgeEndSet scratch;
  // The far ends keep the node as a former source.
  if (const EdgeEndSet* outs = adj_take(AdjMapId::OutAdd, id, scratch)) {
    for (const EdgeEnd& e : *outs) {
      adj_erase(AdjMapId::InAdd, e.node, EdgeEnd{e.etype, id});
      keep_source(e.node, id);
    }
  }
  // The node's own sources leave incoming_added with it, yet stay known (names_source) in
  // deleted_incoming: those kept apart, then those of its added in-edges.
  keep_sources_of_deleted(id);
  EdgeEndSet scratch_in;
  if (const EdgeEndSet* ins = adj_take(AdjMapId::InAdd, id, scratch_in)) {
    for (const EdgeEnd& e : *ins) {
      adj_erase(AdjMapId::OutAdd, e.node, EdgeEnd{e.etype, id});
      add_source(true, id, e.node);
    }
  }
}

void DeltaState::keep_sources_of_deleted(NodeId id) {
  if (m_.incoming_extra.empty()) return;
  auto from = m_.incoming_extra.find(id);
  if (from == m_.incoming_extra.end()) return;
  UndoJournal* j = journal_with_room(1);
  auto [to, made] = m_.deleted_incoming.try_emplace(id);
  if (made) {
    // The usual case: the set moves whole, its handle only.
    to->second = std::move(from->second);
    m_.incoming_extra.erase(from);
    if (j) j->add(UndoJournal::IncomingSlot{id, {}, true});
    return;
  }
  // The id was deleted before: a node created under it again since (the change set does not
  // forbid it) had edges added into it as well.
  for (NodeId src : from->second) add_source(true, id, src);
  j = journal_with_room(1);
  std::optional<IncomingMap::mapped_type> incoming = m_.incoming_extra.take(id);
  if (j) j->add(UndoJournal::IncomingSlot{id, std::move(*incoming)});
}

void DeltaState::forget_node(Key, NodeId id) {
  if (!m_.deleted_nodes.empty()) {
    UndoJournal* j = journal_with_room(1);
    if (m_.deleted_nodes.erase(id) != 0) {
      node_sets_changed();
      if (j) j->add(UndoJournal::DeletedNode{id, true});
    }
  }
  if (!m_.modified_nodes.empty()) drop_modified_record(id);
}

// ---- Edges ----

void DeltaState::compact_runs_if_wasteful() {
  RunPool& runs = m_.runs;
  static constexpr size_t kMinWaste = size_t{256} << 10;
  if (recording_ || runs.bytes_given_back() < kMinWaste || runs.bytes_given_back() < runs.bytes_in_use() / 4) return;
  // The copy costs a pass over the arrays in use; waiting for a quarter of them in waste keeps it a
  // constant share of the work that made the waste.
  RunPool fresh;
  // Every slab mapped before the first array moves: running out of memory half way would leave the
  // moved arrays in slabs unmapped as the exception leaves.
  try {
    fresh.reserve(runs.bytes_in_use());
  } catch (const std::bad_alloc&) {
    return;
  }
  for (AdjacencyMap* map : {&m_.out_add, &m_.out_del, &m_.in_add, &m_.in_del}) {
    for (auto& [at, set] : *map) set.move_to_pool(fresh);
  }
  runs = std::move(fresh);
  rebuild_edge_index();
}

void DeltaState::add_edge(Key, NodeId src, ETypeId etype, NodeId dst) {
  compact_runs_if_wasteful();
  if (!adj_erase(AdjMapId::OutDel, src, EdgeEnd{etype, dst})) adj_insert(AdjMapId::OutAdd, src, EdgeEnd{etype, dst});
  if (adj_erase(AdjMapId::InDel, dst, EdgeEnd{etype, src})) {
    keep_source(dst, src);  // a cancelled deletion adds no end, yet names a source
  } else if (adj_insert(AdjMapId::InAdd, dst, EdgeEnd{etype, src})) {
    source_named_by_in_add(dst, src);
  }
}

void DeltaState::delete_edge(Key, NodeId src, ETypeId etype, NodeId dst) {
  compact_runs_if_wasteful();
  if (adj_erase(AdjMapId::OutAdd, src, EdgeEnd{etype, dst})) {
    adj_erase(AdjMapId::InAdd, dst, EdgeEnd{etype, src});
    keep_source(dst, src);
    return;
  }
  adj_insert(AdjMapId::OutDel, src, EdgeEnd{etype, dst});
  adj_insert(AdjMapId::InDel, dst, EdgeEnd{etype, src});
}

// ---- Sources of added edges ----

bool DeltaState::in_add_names(NodeId dst, NodeId src) const {
  auto it = m_.in_add.find(dst);
  if (it == m_.in_add.end()) return false;
  // Ends order by type, then node: one search per type the set holds, however many ends it has.
  const EdgeEndSet& ends = it->second;
  for (auto at = ends.begin(); at != ends.end();) {
    const ETypeId etype = at->etype;
    at = ends.lower_bound(EdgeEnd{etype, src});
    if (at == ends.end()) return false;
    if (at->etype == etype && at->node == src) return true;
    if (at->etype == etype) {
      if (etype == std::numeric_limits<ETypeId>::max()) return false;
      at = ends.lower_bound(EdgeEnd{static_cast<ETypeId>(etype + 1), 0});
    }
  }
  return false;
}

// `src` stays among the sources into `dst` though `in_add` may no longer name it.
void DeltaState::keep_source(NodeId dst, NodeId src) {
  if (in_add_names(dst, src)) return;
  add_source(false, dst, src);
}

void DeltaState::add_source(bool of_deleted, NodeId dst, NodeId src) {
  IncomingMap& map = of_deleted ? m_.deleted_incoming : m_.incoming_extra;
  UndoJournal* j = journal_with_room(1);
  // A new entry's set takes its first source into its handle, allocating nothing.
  auto [it, created] = map.try_emplace(dst);
  if (it->second.insert(src) && j) j->add(UndoJournal::IncomingMember{true, created, of_deleted, dst, src});
}

// `in_add` now names `src` as a source into `dst`: it need not be kept apart any more.
void DeltaState::source_named_by_in_add(NodeId dst, NodeId src) {
  if (m_.incoming_extra.empty()) return;
  UndoJournal* j = journal_with_room(1);
  auto it = m_.incoming_extra.find(dst);
  if (it == m_.incoming_extra.end() || !it->second.erase(src)) return;
  const bool emptied = it->second.empty();
  if (emptied) m_.incoming_extra.erase(it);
  if (j) j->add(UndoJournal::IncomingMember{false, emptied, false, dst, src});
}

bool DeltaState::names_source(NodeId dst, NodeId src) const {
  if (in_add_names(dst, src)) return true;
  for (const IncomingMap* kept : {&m_.incoming_extra, &m_.deleted_incoming}) {
    auto it = kept->find(dst);
    if (it != kept->end() && it->second.contains(src)) return true;
  }
  return false;
}

IncomingMap DeltaState::incoming_added() const {
  IncomingMap out;
  for (const auto& [dst, ends] : m_.in_add) {
    SortedRunSet<NodeId>& sources = out.try_emplace(dst).first->second;
    for (const EdgeEnd& e : ends) sources.insert(e.node);
  }
  for (const auto& [dst, sources] : m_.incoming_extra) {
    SortedRunSet<NodeId>& all = out.try_emplace(dst).first->second;
    for (NodeId src : sources) all.insert(src);
  }
  return out;
}

namespace {
bool holds(const AdjacencyMap& map, NodeId at, EdgeEnd end) {
  auto it = map.find(at);
  return it != map.end() && it->second.count(end) != 0;
}
}  // namespace

bool DeltaState::is_edge_added(NodeId src, ETypeId etype, NodeId dst) const {
  return holds(m_.out_add, src, EdgeEnd{etype, dst});
}

bool DeltaState::is_edge_deleted(NodeId src, ETypeId etype, NodeId dst) const {
  return holds(m_.out_del, src, EdgeEnd{etype, dst});
}

// ---- Node properties and labels ----

void DeltaState::set_node_prop_entry(NodeId node, PropKeyId key, std::optional<PropValue> value,
                                     PropBefore* before) {
  WriteRef w = record_for_write(node);
  UndoJournal* j = journal_with_room(1);
  if (before) *before = PropBefore{.created = w.map == NodeMapId::Created};
  if (!w.rec->props) {
    // Journalled before its first entry goes in (an empty map allocates nothing): the undo drops
    // the whole map, so one left empty by an insertion that runs out of memory goes with it.
    w.rec->props.emplace();
    if (j) j->add(UndoJournal::NodeProp{w.map, true, key, node, nullptr});
    w.rec->props->try_emplace(key).first->second = std::move(value);
    return;
  }
  auto [it, inserted] = w.rec->props->try_emplace(key);
  if (before && !inserted) {
    before->had = true;
    before->vector = it->second && it->second->kind() == PropValue::Kind::Vector;
  }
  std::unique_ptr<std::optional<PropValue>> prev;
  // The box is made before the value moves into it.
  if (j && !inserted) prev = std::make_unique<std::optional<PropValue>>(std::move(it->second));
  it->second = std::move(value);
  if (j) j->add(UndoJournal::NodeProp{w.map, false, key, node, std::move(prev)});
}

void DeltaState::set_node_prop(Key, NodeId node, PropKeyId key, PropValue value, PropBefore* before) {
  set_node_prop_entry(node, key, std::move(value), before);
}

void DeltaState::delete_node_prop(Key, NodeId node, PropKeyId key, PropBefore* before) {
  set_node_prop_entry(node, key, std::nullopt, before);
}

namespace {

// Puts `label` into `set`, made here (empty, which allocates nothing) when absent; journal(made)
// records the insertion. A set made here is journalled before its first label goes in: its undo
// drops the set whole, so one left empty by an insertion that runs out of memory goes with it.
template <class Journal>
void insert_label(BoxedOptional<LabelSet>& set, LabelId label, Journal&& journal) {
  if (!set) {
    set.emplace();
    journal(true);
    set->insert(label);
    return;
  }
  if (set->insert(label).second) journal(false);
}

}  // namespace

void DeltaState::add_node_label(Key, NodeId node, LabelId label) {
  WriteRef w = record_for_write(node);
  using J = UndoJournal;
  UndoJournal* j = journal_with_room(2);
  if (w.rec->labels_removed() && w.rec->labels.removed_for_write()->erase(label) != 0) {
    if (j) j->add(J::NodeLabel{w.map, J::LabelSide::Removed, J::SetOp::Erased, node, label});
  }
  insert_label(w.rec->labels.added_for_write(), label, [&](bool made) {
    if (j) j->add(J::NodeLabel{w.map, J::LabelSide::Added, made ? J::SetOp::SetCreated : J::SetOp::Inserted, node, label});
  });
}

void DeltaState::remove_node_label(Key, NodeId node, LabelId label) {
  WriteRef w = record_for_write(node);
  using J = UndoJournal;
  UndoJournal* j = journal_with_room(2);
  if (w.rec->labels_added() && w.rec->labels.added_for_write()->erase(label) != 0) {
    if (j) j->add(J::NodeLabel{w.map, J::LabelSide::Added, J::SetOp::Erased, node, label});
  }
  if (w.map == NodeMapId::Created) return;
  insert_label(w.rec->labels.removed_for_write(), label, [&](bool made) {
    if (j) j->add(J::NodeLabel{w.map, J::LabelSide::Removed, made ? J::SetOp::SetCreated : J::SetOp::Inserted, node, label});
  });
}

const NodeDelta* DeltaState::get_node_delta(NodeId node) const {
  bool created = false;
  return get_node_delta(node, created);
}

const NodeDelta* DeltaState::get_node_delta(NodeId node, bool& created) const {
  created = false;
  if (const NodeDelta* c = m_.created_nodes.get(node)) {
    created = true;
    return c;
  }
  if (auto it = m_.modified_nodes.find(node); it != m_.modified_nodes.end()) return &it->second;
  return nullptr;
}

const LabelSet* DeltaState::added_labels(NodeId node) const {
  const NodeDelta* rec = get_node_delta(node);
  return rec && rec->labels_added() ? &*rec->labels_added() : nullptr;
}

bool DeltaState::is_label_added(NodeId node, LabelId label) const {
  const LabelSet* set = added_labels(node);
  return set && set->count(label) != 0;
}

// ---- Edge properties ----

void DeltaState::set_edge_prop_entry(const EdgeTriple& edge, PropKeyId key, std::optional<PropValue> value) {
  UndoJournal* j = journal_with_room(1);
  auto undo = j ? UndoJournal::box<UndoJournal::EdgeProp>(false, edge, key, std::nullopt) : nullptr;
  auto [mit, map_created] = m_.edge_props.try_emplace(edge);
  if (map_created) {
    // Journalled before its first entry goes in: the undo drops the edge's whole entry, so an
    // entry left empty by an insertion that runs out of memory goes with it.
    if (j) {
      undo->map_created = true;
      j->add(UndoJournal::Boxed(std::move(undo)));
    }
    mit->second.try_emplace(key, std::move(value));
    return;
  }
  auto [it, inserted] = mit->second.try_emplace(key);
  if (!inserted && j) undo->prev.emplace(std::move(it->second));
  it->second = std::move(value);
  if (j) j->add(UndoJournal::Boxed(std::move(undo)));
}

void DeltaState::set_edge_prop(Key, NodeId src, ETypeId etype, NodeId dst, PropKeyId key, PropValue value) {
  set_edge_prop_entry(EdgeTriple{src, etype, dst}, key, std::move(value));
}

void DeltaState::delete_edge_prop(Key, NodeId src, ETypeId etype, NodeId dst, PropKeyId key) {
  set_edge_prop_entry(EdgeTriple{src, etype, dst}, key, std::nullopt);
}

bool DeltaState::delete_recorded_edge_prop(Key, const EdgeTriple& edge, PropKeyId key) {
  auto mit = m_.edge_props.find(edge);
  if (mit == m_.edge_props.end()) return false;
  UndoJournal* j = journal_with_room(1);
  auto undo = j ? UndoJournal::box<UndoJournal::EdgeProp>(false, edge, key, std::nullopt) : nullptr;
  auto [it, inserted] = mit->second.try_emplace(key);
  if (!inserted && j) undo->prev.emplace(std::move(it->second));
  it->second = std::nullopt;
  if (j) j->add(UndoJournal::Boxed(std::move(undo)));
  return true;
}

void DeltaState::drop_edge_props(Key, const EdgeTriple& edge, std::span<const PropKeyId> snapshot_keys) {
  auto it = m_.edge_props.find(edge);
  if (it == m_.edge_props.end() && snapshot_keys.empty()) return;
  // The entry's new content and the box of the old one are made before the entry changes.
  UndoJournal* j = journal_with_room(1);
  auto undo = j ? UndoJournal::box<UndoJournal::EdgePropSlot>(edge, nullptr) : nullptr;
  if (j && it != m_.edge_props.end()) undo->prev = std::make_unique<PropChanges>();
  PropChanges deleted;
  deleted.reserve(snapshot_keys.size());
  for (PropKeyId key : snapshot_keys) deleted.insert_or_assign(key, std::nullopt);
  if (it == m_.edge_props.end()) {
    m_.edge_props.emplace(edge, std::move(deleted));
  } else {
    if (j) *undo->prev = std::move(it->second);
    if (snapshot_keys.empty()) {
      m_.edge_props.erase(it);
    } else {
      it->second = std::move(deleted);
    }
  }
  if (j) j->add(UndoJournal::Boxed(std::move(undo)));
}

// ---- Engine-filled maps ----

void DeltaState::define_name(NameMapId which, uint32_t id, std::string name) {
  auto& map = name_map(which);
  auto found = map.find(id);
  if (found != map.end() && found->second == name) return;
  UndoJournal* j = journal_with_room(1);
  auto undo = j ? UndoJournal::box<UndoJournal::NameSlot>(which, id, std::nullopt) : nullptr;
  auto [it, inserted] = map.try_emplace(id);
  if (!inserted && j) undo->prev = std::move(it->second);
  it->second = std::move(name);
  if (j) j->add(UndoJournal::Boxed(std::move(undo)));
}

void DeltaState::define_label(Key, LabelId id, std::string name) { define_name(NameMapId::Labels, id, std::move(name)); }
void DeltaState::define_etype(Key, ETypeId id, std::string name) { define_name(NameMapId::ETypes, id, std::move(name)); }
void DeltaState::define_propkey(Key, PropKeyId id, std::string name) {
  define_name(NameMapId::PropKeys, id, std::move(name));
}

void DeltaState::add_deleted_key(Key, std::string key) {
  if (m_.deleted_keys.count(key)) return;
  UndoJournal* j = journal_with_room(1);
  auto undo = j ? UndoJournal::box<UndoJournal::DeletedKey>(true, key) : nullptr;
  m_.deleted_keys.insert(std::move(key));
  if (j) j->add(UndoJournal::Boxed(std::move(undo)));
}

void DeltaState::remove_deleted_key(Key, const std::string& key) {
  if (!m_.deleted_keys.count(key)) return;
  UndoJournal* j = journal_with_room(1);
  auto undo = j ? UndoJournal::box<UndoJournal::DeletedKey>(false, std::string()) : nullptr;
  auto node = m_.deleted_keys.extract(key);
  if (j) {
    undo->key = std::move(node.value());
    j->add(UndoJournal::Boxed(std::move(undo)));
  }
}

void DeltaState::set_pending_vector(Key, NodeId node, PropKeyId key, std::optional<std::vector<float>> vector) {
  const NodePropKey at{node, key};
  UndoJournal* j = journal_with_room(1);
  auto undo = j ? UndoJournal::box<UndoJournal::PendingVector>(at, std::nullopt) : nullptr;
  auto [it, inserted] = m_.pending_vectors.try_emplace(at);
  if (!inserted && j) undo->prev.emplace(std::move(it->second));
  it->second = std::move(vector);
  if (j) j->add(UndoJournal::Boxed(std::move(undo)));
}

void DeltaState::count_vector_value(Key, PropKeyId key, int64_t change, std::optional<uint64_t> dims) {
  UndoJournal* j = journal_with_room(1);
  if (j && std::find(j->counted_keys.begin(), j->counted_keys.end(), key) != j->counted_keys.end()) j = nullptr;
  if (j) reserve_more(j->counted_keys, 1);
  auto [it, inserted] = m_.vector_values.try_emplace(key);
  VectorValueChange& c = it->second;
  if (j) {
    j->add(UndoJournal::VectorValue{key, !inserted, c.made, c.count, c.dims});
    j->counted_keys.push_back(key);
  }
  c.count += change;
  if (dims) {
    c.dims = *dims;
    c.made = true;
  }
}

void DeltaState::clear_pending_vectors() {
  if (m_.pending_vectors.empty()) return;
  if (auto* j = journal_with_room(1)) {
    // The box is made before the map moves into it.
    j->add(UndoJournal::PendingVectors{std::make_unique<PendingVectorMap>(std::move(m_.pending_vectors))});
    m_.pending_vectors = PendingVectorMap{};
    return;
  }
  m_.pending_vectors.clear();
}

std::vector<std::pair<NodePropKey, std::optional<std::vector<float>>>> DeltaState::take_pending_vectors() {
  std::vector<std::pair<NodePropKey, std::optional<std::vector<float>>>> out;
  if (m_.pending_vectors.empty()) return out;
  out.reserve(m_.pending_vectors.size());
  if (journal()) {
    for (const auto& [at, v] : m_.pending_vectors) out.emplace_back(at, v);
    clear_pending_vectors();
    return out;
  }
  for (auto& [at, v] : m_.pending_vectors) out.emplace_back(at, std::move(v));
  m_.pending_vectors.clear();
  return out;
}

void DeltaState::clear() {
  node_sets_changed();
  if (journal()) {
    replace_maps(Maps{});
    return;
  }
  m_.created_nodes.clear();
  m_.deleted_nodes.clear();
  m_.modified_nodes.clear();
  // The edge maps grow with every edge, not with the nodes a load keeps creating: their storage
  // goes back rather than hold the largest change set's size for good. Their small arrays go with
  // the pool's slabs, a few frees instead of one per node.
  m_.out_add = AdjacencyMap{};
  m_.out_del = AdjacencyMap{};
  m_.in_add = AdjacencyMap{};
  m_.in_del = AdjacencyMap{};
  m_.edge_ends = {};
  m_.added_source_bound = 0;
  m_.runs.release();
  for (auto& ix : edge_index_) ix.clear();
  compact_ = {};
  compact_declined_ = {};
  m_.edge_props.clear();
  m_.new_labels.clear();
  m_.new_etypes.clear();
  m_.new_propkeys.clear();
  m_.key_index.clear();
  m_.keys.clear();
  m_.shadowed_keys.clear();
  m_.deleted_keys.clear();
  m_.incoming_extra = IncomingMap{};
  m_.deleted_incoming = IncomingMap{};
  m_.pending_vectors.clear();
  m_.vector_values = VectorValueChanges{};
}

// ---- Room ----

namespace {
// At most the pooled bytes `ends` new edge ends take: an end's array grows by half from the
// smallest sets up, and the blocks it leaves serve only their own size.
constexpr size_t pooled_bound(uint64_t ends) { return ends * 4 * sizeof(EdgeEnd); }
}  // namespace

void DeltaState::ready_edge_pool(uint64_t edges) { m_.runs.ready(pooled_bound(2 * edges)); }

size_t DeltaState::apply_room(const DeltaGrowth& g) const {
  // Bounds, not exact sums: each term is what the larger shapes of its change allocate, so that a
  // commit that holds this much before its log write does not run out applying it after. The
  // maps' own arrays first: a map that must grow moves to a new array while the old one is held.
  const uint64_t cancelled = std::min(g.added_edges, m_.edge_ends[1]) + g.deleted_edges;
  size_t room = m_.created_nodes.growth_bytes(g.created) + m_.key_index.growth_bytes(g.created) +
                KeyArena::growth_bytes(g.created, g.key_bytes) + m_.modified_nodes.growth_bytes(g.records) +
                bucket_growth_bytes(m_.deleted_nodes, g.deleted) + m_.out_add.growth_bytes(g.added_sources) +
                m_.in_add.growth_bytes(g.added_edges) + m_.out_del.growth_bytes(g.deleted_edges) +
                m_.in_del.growth_bytes(g.deleted_edges) + m_.incoming_extra.growth_bytes(cancelled) +
                m_.deleted_incoming.growth_bytes(g.deleted) +
                bucket_growth_bytes(m_.edge_props, g.edge_props) + bucket_growth_bytes(m_.new_labels, g.names) +
                bucket_growth_bytes(m_.new_etypes, g.names) + bucket_growth_bytes(m_.new_propkeys, g.names);
  // What each change makes of its own. A node record's boxed property and label sets (one per
  // record that gets either, a created one included); a property its share of its set's array,
  // which grows by half; a label the same in a label set.
  constexpr size_t kHeap = 16;  // an allocation's header and rounding
  constexpr size_t kPropEntry = sizeof(std::pair<PropKeyId, PropChange>);
  room += (g.records + std::min(g.created, g.node_props + g.labels)) * 2 * (sizeof(void*) + kHeap);
  room += g.node_props * (kPropEntry + kPropEntry / 2 + kHeap);
  room += g.labels * (sizeof(LabelSet) + 2 * sizeof(LabelId) + 2 * kHeap);
  // An edge end: its share of the arrays its node's set grows through, from the pool's slabs (the
  // slabs the pool must add for them) or, for a large set, the heap; and for a cancelled addition
  // or deletion, or an edge into a created node its deletion takes, the source kept apart. Both
  // ends of each edge. (The derived index's pages are not counted: the index refuses a page it
  // cannot allocate.)
  const uint64_t ends = 2 * (g.added_edges + g.deleted_edges);
  room += m_.runs.growth_bytes(pooled_bound(ends)) + ends * 2 * sizeof(EdgeEnd) +
          cancelled * (sizeof(NodeId) + kHeap);
  // A node deletion: its place in the deleted set and the list of the edges it takes.
  room += g.deleted * (2 * sizeof(void*) + sizeof(NodeId) + kHeap) + g.deleted_edges * sizeof(EdgeTriple);
  // An edge property: the edge's node in the map and its set's array.
  constexpr size_t kEdgePropNode = sizeof(std::pair<const EdgeTriple, PropChanges>) + 2 * sizeof(void*) + kHeap;
  room += g.edge_props * (kEdgePropNode + kPropEntry + kPropEntry / 2 + 2 * kHeap);
  // A name: its map node, and its text beyond the string's own room.
  room += g.names * (sizeof(std::pair<const uint32_t, std::string>) + sizeof(void*) + kHeap) + g.name_bytes;
  // A vector change is handed on in a list the commit makes.
  room += 2 * g.vectors * sizeof(std::pair<NodePropKey, std::optional<std::vector<float>>>);
  // The allocator's own share (headers, rounding, the blocks it keeps for their size).
  return room + room / 4;
}

// ---- Undo journal ----

void DeltaState::begin_undo() {
  if (!journal_) journal_ = std::make_unique<UndoJournal>();
  journal_->finish();
  journal_->keys_mark = m_.keys.mark();
  recording_ = true;
}

void DeltaState::commit_undo() {
  if (journal_) journal_->finish();
  recording_ = false;
  // A commit closes its journal after its COMMIT record: the compaction does without the move
  // when memory for it is short.
  compact_runs_if_wasteful();
}

void DeltaState::rollback_undo() {
  if (!recording_) return;
  node_sets_changed();
  recording_ = false;  // the inverse steps must not journal themselves
  journal_->rollback(*this);
}

size_t DeltaState::undo_size() const { return journal_ && recording_ ? journal_->entries.size() : 0; }

size_t DeltaState::undo_capacity() const { return journal_ ? journal_->entries.capacity() : 0; }

}  // namespace tovik
