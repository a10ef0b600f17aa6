/*
 * Keeps committed versions in two forms. Property versions sit in parallel arrays and are linked
 * by slot number, while node and edge versions are heap objects owned through their prev pointers.
 * New versions go in at the head, and the pop calls undo them from the same end. The horizon and
 * depth passes cut chains from the old end and hand the slots to the free list, which append
 * drains before it grows the arrays. Property reads return a copied chain, whereas node and edge
 * reads lend a pointer into the store.
 */
#include "engine/multi_file/mvcc/version_chain.h"

#include <new>
#include <unordered_set>

#include "util/vector_growth.h"

namespace tovik {

void VersionChain::append(const ChainKey& key, std::optional<PropValue> value, uint64_t txid, uint64_t commit_ts) {
  // What may allocate comes first, so that memory running out leaves the chains as they were: a
  // commit appends its versions before its log write, and takes them back if it does not go ahead.
  if (free_slots_.empty()) {
    // All five arrays grow together because a slot number indexes each of them. With this room
    // made, the push_back calls below cannot throw after heads_ has gained its entry. A listed
    // free slot needs no growth.
    reserve_more(values_, 1);
    reserve_more(txids_, 1);
    reserve_more(commit_ts_, 1);
    reserve_more(next_, 1);
    reserve_more(deleted_, 1);
  }
  // A key without a chain starts at kNoSlot, which then becomes the new version's next link and so
  // marks the chain's end.
  auto [h, fresh] = heads_.try_emplace(key, kNoSlot);
  const uint32_t head = h->second;
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
    values_[slot] = std::move(value);
    txids_[slot] = txid;
    commit_ts_[slot] = commit_ts;
    next_[slot] = head;
    deleted_[slot] = 0;
  } else {
    slot = static_cast<uint32_t>(txids_.size());
    values_.push_back(std::move(value));
    txids_.push_back(txid);
    commit_ts_.push_back(commit_ts);
    next_.push_back(head);
    deleted_.push_back(0);
  }
  h->second = slot;
}

void VersionChain::pop(const ChainKey& key, uint64_t txid) {
  auto h = heads_.find(key);
  if (h == heads_.end()) return;
  uint32_t s = h->second;
  // Stops at the first version of another transaction. With txid 7 and a chain stamped 7, 7, 4,
  // two slots are freed and the slot stamped 4 becomes the head.
  while (s != kNoSlot && s < txids_.size() && txids_[s] == txid && txid != 0) {
    const uint32_t next = next_[s];
    values_[s].reset();
    // A slot that cannot be listed as free for lack of memory stays unused.
    try {
      free_slots_.push_back(s);
    } catch (const std::bad_alloc&) {
    }
    s = next;
  }
  // The entry goes with its last version, so that a key in heads_ has a real head slot:
  // prune_before indexes commit_ts_ with it unchecked.
  if (s == kNoSlot) {
    heads_.erase(h);
  } else {
    h->second = s;
  }
}

std::optional<VersionChain::SlotView> VersionChain::get(uint32_t slot) const {
  // The end marker gives nothing as well, which is how copy_from's walk stops. The view points
  // into values_, so it must not be held across an append that may move that array.
  if (slot == kNoSlot || slot >= txids_.size()) return std::nullopt;
  return SlotView{&values_[slot], txids_[slot], commit_ts_[slot], next_[slot], deleted_[slot] != 0};
}

std::optional<uint32_t> VersionChain::head(const ChainKey& key) const {
  auto it = heads_.find(key);
  if (it == heads_.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<PropVersion> VersionChain::copy_from(const SlotView& view) const {
  std::unique_ptr<PropVersion> head;
  // Points at the link the next copied version goes into, so the list is built in chain order
  // without walking it again.
  std::unique_ptr<PropVersion>* tail = &head;
  std::optional<SlotView> cur = view;
  // A chain is acyclic by construction; the step bound only guards against a broken link.
  for (size_t steps = 0; cur && steps <= txids_.size(); ++steps) {
    auto v = std::make_unique<PropVersion>();
    v->value = *cur->value;
    v->txid = cur->txid;
    v->commit_ts = cur->commit_ts;
    v->deleted = cur->deleted;
    *tail = std::move(v);
    tail = &(*tail)->prev;
    cur = get(cur->next);
  }
  return head;
}

void VersionChain::remove_chain(const ChainKey& key) {
  auto h = heads_.find(key);
  if (h == heads_.end()) return;
  room_to_free_every_slot();
  free_chain_from(h->second);
  heads_.erase(h);
}

void VersionChain::free_chain_from(uint32_t head) {
  size_t steps = 0;
  // Listing a slot as free leaves its next_ link untouched, so the walk can still step on from it.
  for (uint32_t s = head; s != kNoSlot && s < txids_.size() && steps <= txids_.size(); s = next_[s], ++steps) {
    free_slots_.push_back(s);
  }
}

uint64_t VersionChain::prune_before(uint64_t horizon) {
  room_to_free_every_slot();
  uint64_t freed = 0;
  for (auto it = heads_.begin(); it != heads_.end();) {
    const uint32_t head = it->second;
    uint32_t first_old = kNoSlot;
    bool has_recent = false;
    size_t steps = 0;
    // With horizon 10 and commits at 15, 12, 8 and 5, the first two stay, 8 is remembered as
    // first_old and stays too, and 5 is freed. The version at 8 is kept because a reader at 10
    // still sees it.
    for (uint32_t s = head; s != kNoSlot && s < txids_.size() && steps <= txids_.size(); s = next_[s], ++steps) {
      if (commit_ts_[s] >= horizon) {
        has_recent = true;
      } else if (first_old == kNoSlot) {
        first_old = s;
      } else {
        free_slots_.push_back(s);
        ++freed;
      }
    }
    // A head below the horizon was taken as first_old, so the loop did not free it. It is listed
    // here, once, after the older versions of its chain.
    if (commit_ts_[head] < horizon) {
      free_slots_.push_back(head);
      ++freed;
      it = heads_.erase(it);
      continue;
    }
    // Ends the chain at the last kept version. Left linked, it would run on into freed slots,
    // which append may give to another key.
    if (has_recent && first_old != kNoSlot) next_[first_old] = kNoSlot;
    ++it;
  }
  return freed;
}

void VersionChain::room_to_free_every_slot() {
  // A slot is listed as free at most once: room for them all is room for any pass.
  free_slots_.reserve(txids_.size());
}

uint64_t VersionChain::truncate_to_depth(uint64_t depth, uint64_t threshold) {
  if (depth == 0) return 0;
  room_to_free_every_slot();
  uint64_t cut = 0;
  for (auto& [key, head] : heads_) {
    uint32_t keep = kNoSlot;
    uint32_t s = head;
    uint64_t walked = 0;
    while (s != kNoSlot && s < txids_.size() && walked < depth) {
      // Remembers the oldest version at or above the threshold within the first depth versions.
      // With depth 2, threshold 8 and commits at 9, 7, 5 and 3, that is 9, and the other three are
      // freed.
      if (commit_ts_[s] >= threshold) keep = s;
      s = next_[s];
      ++walked;
    }
    // Reaching the end means the chain is no longer than depth. Without a version at or above the
    // threshold there is no place to cut, and the chain stays whole.
    if (s == kNoSlot || s >= txids_.size() || keep == kNoSlot) continue;
    uint32_t after = next_[keep];
    next_[keep] = kNoSlot;
    size_t steps = 0;
    while (after != kNoSlot && after < txids_.size() && steps++ <= txids_.size()) {
      free_slots_.push_back(after);
      after = next_[after];
    }
    ++cut;
  }
  return cut;
}

void VersionStore::append_node_version(NodeId node, NodeDelta data, uint64_t txid, uint64_t commit_ts) {
  // Allocated before the map is touched: if this throws, no entry with a null head is left behind.
  // Once the entry exists, only pointer moves remain.
  auto v = std::make_unique<NodeVersion>();
  v->node = node;
  v->data = std::move(data);
  // The key's handle named a text in the writer's arena, which this version outlives; a version
  // is read for its existence, never for its key.
  v->data.key = KeyRef{};
  v->txid = txid;
  v->commit_ts = commit_ts;
  auto& slot = node_versions_[node];
  v->prev = std::move(slot);
  slot = std::move(v);
}

// The deletion is a version of its own at the head, with default data, so older versions stay
// reachable through prev for earlier read timestamps.
void VersionStore::append_node_deletion(NodeId node, uint64_t txid, uint64_t commit_ts) {
  auto v = std::make_unique<NodeVersion>();
  v->node = node;
  v->txid = txid;
  v->commit_ts = commit_ts;
  v->deleted = true;
  auto& slot = node_versions_[node];
  v->prev = std::move(slot);
  slot = std::move(v);
}

void VersionStore::append_edge_version(NodeId src, ETypeId etype, NodeId dst, bool added, uint64_t txid,
                                       uint64_t commit_ts) {
  auto v = std::make_unique<EdgeVersion>();
  v->txid = txid;
  v->commit_ts = commit_ts;
  v->src = src;
  v->dst = dst;
  v->etype = etype;
  v->added = added;
  // Additions and removals of one edge share this chain, since added is not part of the key.
  auto& slot = edge_versions_[EdgeTriple{src, etype, dst}];
  v->prev = std::move(slot);
  slot = std::move(v);
}

void VersionStore::append_node_prop(NodeId node, PropKeyId key, std::optional<PropValue> value, uint64_t txid,
                                    uint64_t commit_ts) {
  node_prop_versions_.append(node_prop_chain_key(node, key), std::move(value), txid, commit_ts);
}

void VersionStore::append_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key,
                                    std::optional<PropValue> value, uint64_t txid, uint64_t commit_ts) {
  edge_prop_versions_.append(edge_prop_chain_key(src, etype, dst, key), std::move(value), txid, commit_ts);
}

namespace {

// Takes `txid`'s versions off the head of the chain in `map` at `key`; an emptied chain goes.
template <class Map, class Key>
void pop_versions(Map& map, const Key& key, uint64_t txid) {
  auto it = map.find(key);
  if (it == map.end()) return;
  // Moving prev out empties it before the old head is destroyed, so that head's destructor finds
  // nothing to unlink and the older versions live on.
  auto& head = it->second;
  while (head && head->txid == txid) head = std::move(head->prev);
  if (!head) map.erase(it);
}

}  // namespace

void VersionStore::pop_node_versions(NodeId node, uint64_t txid) { pop_versions(node_versions_, node, txid); }

void VersionStore::pop_edge_versions(NodeId src, ETypeId etype, NodeId dst, uint64_t txid) {
  pop_versions(edge_versions_, EdgeTriple{src, etype, dst}, txid);
}

void VersionStore::pop_node_prop_versions(NodeId node, PropKeyId key, uint64_t txid) {
  node_prop_versions_.pop(node_prop_chain_key(node, key), txid);
}

void VersionStore::pop_edge_prop_versions(NodeId src, ETypeId etype, NodeId dst, PropKeyId key, uint64_t txid) {
  edge_prop_versions_.pop(edge_prop_chain_key(src, etype, dst, key), txid);
}

namespace {
// The result owns its versions, so later appends or reused slots do not affect it. A key without a
// chain gives null.
std::unique_ptr<PropVersion> read_chain(const VersionChain& chain, const ChainKey& key) {
  auto head = chain.head(key);
  if (!head) return nullptr;
  auto view = chain.get(*head);
  if (!view) return nullptr;
  return chain.copy_from(*view);
}
}  // namespace

std::unique_ptr<PropVersion> VersionStore::read_node_prop(NodeId node, PropKeyId key) const {
  return read_chain(node_prop_versions_, node_prop_chain_key(node, key));
}

std::unique_ptr<PropVersion> VersionStore::read_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) const {
  return read_chain(edge_prop_versions_, edge_prop_chain_key(src, etype, dst, key));
}

// The store keeps ownership. A later append moves the version behind a new head without relocating
// it, but popping it or dropping the chain destroys it.
const NodeVersion* VersionStore::node_chain(NodeId node) const {
  auto it = node_versions_.find(node);
  return it == node_versions_.end() ? nullptr : it->second.get();
}

const EdgeVersion* VersionStore::edge_chain(NodeId src, ETypeId etype, NodeId dst) const {
  auto it = edge_versions_.find(EdgeTriple{src, etype, dst});
  return it == edge_versions_.end() ? nullptr : it->second.get();
}

}  // namespace tovik
