// Importing an export document into an open database, once for every engine.
//
// The import maps the document's names onto the target's dictionaries, gives every node it
// creates a new id, by default reuses a node whose key the target already holds, and writes
// through the engine's ordinary transactions in batches: one transaction for the names, then
// node transactions and edge transactions of at most `batch_size` created nodes or added edges.
// Every write is an ordinary engine write (WAL record, delta entry, cache invalidation); nothing
// here touches the WAL or the delta itself, and the import never checkpoints on its own.
//
// The document is checked whole before the first write (a document that breaks a rule changes
// nothing) and then read again record by record (CheckedDocument), so neither its text nor its
// records are ever all in memory: what the import keeps is the schema's names and the map from
// exported node ids to new ones. A file that another process changes after the check fails the
// import before the first write, or else before a record from a changed part of it reaches a
// batch: the open batch is rolled back, the batches committed before stay.
//
// Node labels are not part of the document (the schema's labels are defined, attached to no
// node) and edge properties are not imported.
//
// What a failed import reports must be true however memory runs short: a failure means the import
// did not write all of the document, the batch it was writing is not in the database and the
// batches committed before it are. So a transaction is committed only when the next write needs
// one of its own (a full batch, or one of an earlier phase: the names, the nodes) or once the
// document is read to its end: the import's last commit is its last step, and nothing it still
// has to read can fail after it. A commit that runs out of memory after its log write says so
// with its own error (the batch is committed), and so does a single file's taking back of a batch
// that runs out of memory too.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/engine.h"
#include "export/document_reader.h"
#include "util/dense_hash_map.h"
#include "util/error.h"
#include "util/seeded_hash.h"

namespace tovik {

struct ImportResult {
  int64_t node_count = 0;
  int64_t edge_count = 0;
  int64_t skipped = 0;
};

inline constexpr uint64_t kDefaultImportBatchSize = 1000;

// Test hook: told of each step of an import, with the path it reads from: `committed` is 0 just
// before the first write (after the check) and then the number of transactions committed so far,
// the one of the names included. A test changes the file there as another process could. Called in
// the importing thread; production code never sets it.
struct ImportInjection {
  using Step = void (*)(const std::string& path, uint64_t committed);
  static inline std::atomic<Step> step{nullptr};
  static void told(const std::string& path, uint64_t committed) {
    if (Step f = step.load(std::memory_order_acquire)) f(path, committed);
  }
};

struct ImportSettings {
  std::optional<bool> skip_existing;  // absent: on
  std::optional<int64_t> batch_size;  // absent, 0 or negative: kDefaultImportBatchSize
};

// The engine operations the import uses, as one transaction at a time: a handle of the engine's
// own transactions (begin, commit, rollback of E::Tx). A session is open between a successful
// `begin` and the `commit` or `rollback` that ends it. Whether get_node_by_key sees the open
// transaction's nodes is the engine's own read rule: single-file writes reach readers at once, a
// directory's only with their commit.
template <class E>
class ImportSession {
 public:
  ImportSession(E& db, const std::string& path) : db_(db), path_(path) {}
  ~ImportSession() {
    if (tx_ && !tx_->finished()) (void)db_.rollback(*tx_);
  }
  ImportSession(const ImportSession&) = delete;
  ImportSession& operator=(const ImportSession&) = delete;

  bool is_open() const { return tx_.has_value(); }
  Status begin() {
    TOVIK_ASSIGN_OR_RETURN(typename E::Tx tx, db_.begin(TxMode::ReadWrite));
    tx_.emplace(std::move(tx));
    if (reserve_ != 0) tx_->reserve_created_nodes(std::exchange(reserve_, 0));
    return {};
  }
  Status commit() {
    open_keys_.reset();
    Status st = db_.commit(*tx_);
    // A commit refused before it ended the transaction (a conflict, a stopped handle) must not
    // leave it registered as the database's current one.
    if (!tx_->finished()) (void)db_.rollback(*tx_);
    tx_.reset();
    if (st) ImportInjection::told(path_, ++committed_);
    return st;
  }
  Status rollback() {
    open_keys_.reset();
    Status st = db_.rollback(*tx_);
    tx_.reset();
    return st;
  }
  // The node a read finds under `key` once the open transaction is committed, where that is one
  // the open transaction created and a read does not see it before (a directory's transaction
  // holds its writes until its commit; a single file's reads see them at once: nothing here).
  // The first look builds an index of the transaction's keys, kept until it ends.
  std::optional<NodeId> created_by_open(std::string_view key) {
    if constexpr (requires(const typename E::Tx& t) { t.for_each_created_key([](NodeId, std::string_view) {}); }) {
      if (!tx_) return std::nullopt;
      if (!open_keys_) {
        open_keys_.emplace();
        open_keys_->reserve(tx_->created_nodes().size());
        // Of two nodes created under one key, a read finds the later one.
        tx_->for_each_created_key([this](NodeId id, std::string_view k) {
          auto [it, added] = open_keys_->try_emplace(k, id);
          if (!added) it->second = std::max(it->second, id);
        });
      }
      auto it = open_keys_->find(key);
      if (it == open_keys_->end()) return std::nullopt;
      return it->second;
    } else {
      (void)key;
      return std::nullopt;
    }
  }
  // The node and its properties as create_node and then set_node_prop for each property would
  // leave them. The values are moved out. A failure, the node's or a property's, ends the import's
  // batch, which is rolled back whole.
  DbResult<NodeId> create_node(std::optional<std::string_view> key, std::vector<std::pair<PropKeyId, PropValue>>& props) {
    CreationResult created = tx_->create_node(key, std::span(props));
    if (!created) return db_err(std::move(created).error().error);
    return *created;
  }
  // Capacity for `count` created nodes, asked of the next transaction this session begins.
  void reserve_created_nodes(size_t count) { reserve_ = count; }
  Status add_edge(NodeId src, ETypeId etype, NodeId dst) { return tx_->add_edge(src, etype, dst); }
  std::optional<NodeId> get_node_by_key(std::string_view key) const { return db_.get_node_by_key(key); }
  std::optional<LabelId> get_label_id(std::string_view n) const { return db_.get_label_id(n); }
  std::optional<ETypeId> get_etype_id(std::string_view n) const { return db_.get_etype_id(n); }
  std::optional<PropKeyId> get_propkey_id(std::string_view n) const { return db_.get_propkey_id(n); }
  DbResult<LabelId> define_label(std::string_view n) { return tx_->define_label(n); }
  DbResult<ETypeId> define_etype(std::string_view n) { return tx_->define_etype(n); }
  DbResult<PropKeyId> define_propkey(std::string_view n) { return tx_->define_propkey(n); }

 private:
  E& db_;
  const std::string& path_;
  std::optional<typename E::Tx> tx_;
  // The keys of the nodes the open transaction created (created_by_open), views of its own copies.
  std::optional<DenseHashMap<std::string_view, NodeId, SeededHash>> open_keys_;
  size_t reserve_ = 0;
  uint64_t committed_ = 0;
};

namespace detail_import {

// Exported node id -> the id the node has (or was found under) in the target. An export numbers
// its nodes with the source's ids, which are dense, so a table indexed by the exported id serves
// them with one memory access; ids spread much wider than the document's nodes (a document made
// by hand) go to a hash map instead.
class NodeIdMap {
 public:
  // For `count` nodes whose largest exported id is `max_id`.
  NodeIdMap(uint64_t count, uint64_t max_id) {
    if (count != 0 && max_id < 2 * count + 1024) {
      table_.assign(static_cast<size_t>(max_id) + 1, kNone);
    } else {
      hashed_.reserve(static_cast<size_t>(count));
    }
  }
  // A later node with the same exported id replaces the entry.
  void set(uint64_t exported, NodeId target) {
    if (!table_.empty()) {
      table_[static_cast<size_t>(exported)] = target;  // every exported id was seen by the constructor
    } else {
      hashed_.insert_or_assign(exported, target);
    }
  }
  std::optional<NodeId> find(uint64_t exported) const {
    if (!table_.empty()) {
      if (exported >= table_.size() || table_[static_cast<size_t>(exported)] == kNone) return std::nullopt;
      return table_[static_cast<size_t>(exported)];
    }
    auto it = hashed_.find(exported);
    if (it == hashed_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr NodeId kNone = ~NodeId{0};  // never drawn: engines count ids up from 1
  std::vector<NodeId> table_;
  DenseHashMap<uint64_t, NodeId, SeededHash> hashed_;
};

// Ends the open transaction after a failed write: the write's error, or the rollback's when that
// fails too.
template <class Session>
Err<DbError> abandon(Session& s, DbError error) {
  if (s.is_open()) {
    Status st = s.rollback();
    if (!st) return db_err(std::move(st).error());
  }
  return db_err(std::move(error));
}

// Batches of at most `limit` operations, each in a transaction of its own. A transaction is begun
// before the first operation of a batch and committed when the next write needs a transaction of
// its own (this one is full, or of an earlier phase) or at the end of the document (finish), so
// no empty transaction is committed and nothing is read after the last commit.
template <class Session>
class Batcher {
 public:
  Batcher(Session& s, uint64_t limit) : s_(s), limit_(limit) {}
  // Before a write: a transaction that takes no more is committed, and one begun if none is open.
  Status before_write() {
    if (s_.is_open() && room_ == 0) TOVIK_TRY(s_.commit());
    if (!s_.is_open()) {
      TOVIK_TRY(s_.begin());
      room_ = limit_;
    }
    return {};
  }
  void after_write() { --room_; }
  // Whether the open transaction takes no more writes: a read then answers as after its commit.
  bool closed() const { return s_.is_open() && room_ == 0; }
  // The writes that follow belong to the next phase: none joins the open transaction.
  void next_phase() { room_ = 0; }
  // The document is read: the open transaction is committed.
  Status finish() {
    if (s_.is_open()) return s_.commit();
    return {};
  }

 private:
  Session& s_;
  uint64_t limit_;
  uint64_t room_ = 0;
};

// The import itself (import_document runs it and ends the open batch when memory runs out).
template <class Session>
DbResult<ImportResult> import_in(Session& s, CheckedDocument& doc, const ImportSettings& settings) {
  const uint64_t batch_size = settings.batch_size && *settings.batch_size > 0
                                  ? static_cast<uint64_t>(*settings.batch_size)
                                  : kDefaultImportBatchSize;
  const bool skip_existing = settings.skip_existing.value_or(true);

  // Nothing is written from a file that changed since its check began.
  ImportInjection::told(doc.path(), 0);
  TOVIK_TRY(doc.unchanged());

  // Names. The document's ids are never used: each name gets the target's id for it.
  const ExportedSchema& schema = doc.schema();
  NameIds propkey_ids;
  NameIds etype_ids;
  TOVIK_TRY(s.begin());
  for (const auto& [id, name] : schema.prop_keys) {
    std::optional<PropKeyId> known = s.get_propkey_id(name);
    if (!known) {
      auto defined = s.define_propkey(name);
      if (!defined) return abandon(s, std::move(defined).error());
      known = *defined;
    }
    propkey_ids.insert_or_assign(name, *known);
  }
  for (const auto& [id, name] : schema.etypes) {
    std::optional<ETypeId> known = s.get_etype_id(name);
    if (!known) {
      auto defined = s.define_etype(name);
      if (!defined) return abandon(s, std::move(defined).error());
      known = *defined;
    }
    etype_ids.insert_or_assign(name, *known);
  }
  for (const auto& [id, name] : schema.labels) {
    if (s.get_label_id(name)) continue;
    // A label that cannot be defined fails the import like any other write: going on would
    // report success for a document that was not fully imported.
    auto defined = s.define_label(name);
    if (!defined) return abandon(s, std::move(defined).error());
  }
  // The names' transaction is committed before the first node is written.
  Batcher<Session> batches(s, batch_size);
  batches.next_phase();

  ImportResult result;
  NodeIdMap node_ids(doc.node_count(), doc.max_node_id());
  s.reserve_created_nodes(static_cast<size_t>(doc.node_count()));

  // A failure in the middle of a batch (a write, or the second reading of the document, which also
  // fails on bytes other than those the check read) rolls the open batch back; the batches
  // committed before stay.
  Status read = doc.for_each_node(propkey_ids, [&](ImportNode& n) -> Status {
    if (skip_existing && n.key) {
      // A full batch not yet committed counts as committed: a read would find its nodes.
      std::optional<NodeId> existing = batches.closed() ? s.created_by_open(*n.key) : std::nullopt;
      if (!existing) existing = s.get_node_by_key(*n.key);
      if (existing) {
        node_ids.set(n.id, *existing);
        ++result.skipped;
        return {};
      }
    }
    TOVIK_TRY(batches.before_write());
    std::optional<std::string_view> key;
    if (n.key) key = std::string_view(*n.key);
    auto created = s.create_node(key, n.props);
    if (!created) return abandon(s, std::move(created).error());
    node_ids.set(n.id, *created);
    ++result.node_count;
    batches.after_write();
    return {};
  });
  if (!read) return abandon(s, std::move(read).error());

  batches.next_phase();
  read = doc.for_each_edge([&](const ImportEdge& e) -> Status {
    const std::optional<NodeId> src = node_ids.find(e.src);
    const std::optional<NodeId> dst = node_ids.find(e.dst);
    if (!src || !dst) return {};  // an endpoint the document lacks
    ETypeId etype = e.etype;
    if (e.etype_name) {
      auto it = etype_ids.find(*e.etype_name);
      if (it != etype_ids.end()) etype = it->second;
    }
    TOVIK_TRY(batches.before_write());
    Status st = s.add_edge(*src, etype, *dst);
    if (!st) return abandon(s, std::move(st).error());
    ++result.edge_count;
    batches.after_write();
    return {};
  });
  if (!read) return abandon(s, std::move(read).error());
  TOVIK_TRY(batches.finish());
  return result;
}

}  // namespace detail_import

// Imports a checked document, reading its nodes and then its edges from it record by record.
template <class Db>
DbResult<ImportResult> import_document(Db& db, CheckedDocument& doc, const ImportSettings& settings) {
  ImportSession<Db> s(db, doc.path());
  try {
    return detail_import::import_in(s, doc, settings);
  } catch (const std::bad_alloc&) {
    // The open batch goes, as after any failure; a single file whose taking back runs out of
    // memory too says so (its handle then refuses writes), rather than the bare failure.
    if (s.is_open()) {
      if (Status undone = s.rollback(); !undone && undone.error().is(DbError::Kind::OutOfMemory)) {
        return db_err(std::move(undone).error());
      }
    }
    throw;
  }
}

// Checks the document whole, then imports it; a file that cannot be read or is not a valid
// document leaves the database untouched.
template <class Db>
DbResult<ImportResult> import_from_json(Db& db, const std::string& path, const ImportSettings& settings) {
  TOVIK_ASSIGN_OR_RETURN(CheckedDocument doc, check_export_document(path));
  return import_document(db, doc, settings);
}

}  // namespace tovik
