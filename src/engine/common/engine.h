// What an engine is: the members both layouts offer with one signature each, so that code above
// the engines (the Python binding, the import, the metrics) is written once and instantiated for
// each. The single-file engine is src/engine/single_file, the directory engine src/engine/multi_file;
// each states `static_assert(Engine<...>)` where it is defined, so an engine that drifts from this shape
// stops compiling there. A member a layout does not have answers `NotOnThisLayout`, decided at
// compile time; where the layouts differ in what a member does, the difference is written once in
// the engine, next to the member, with its reason.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/names.h"
#include "engine/common/delta.h"
#include "engine/common/stats.h"
#include "storage/snapshot/check.h"
#include "storage/types.h"
#include "util/error.h"

namespace tovik {

enum class TxMode : uint8_t { ReadWrite, ReadOnly };

// The answer of a member this layout does not have (a directory has no WAL ring to checkpoint or
// vacuum, no background checkpoint and no caches). Never an error: the Python member turns it into
// its neutral result (None, False).
struct NotOnThisLayout {};
template <class T, class... U>
concept OneOf = (std::same_as<T, U> || ...);

// Why the handle's transaction slot refused a call before the engine saw it. Only the directory
// keeps its transaction in such a slot; the single file reports the same conditions as its own
// DbError (NoTransaction, TransactionInProgress).
enum class SlotRefusal : uint8_t { NoTransaction, AlreadyActive, Poisoned };
// The refusal first: a TxResult<void> that succeeded holds a default failure, which is then a
// plain enum rather than an error with its strings.
using TxFailure = std::variant<SlotRefusal, DbError>;
template <class T>
using TxResult = Result<T, TxFailure>;

// The value type of a DbResult<T> (void for a Status).
template <class R>
struct ResultValue;
template <class T, class E>
struct ResultValue<Result<T, E>> {
  using type = T;
};
template <class R>
using result_value_t = typename ResultValue<std::remove_cvref_t<R>>::type;

// A failed answer as a TxResult, out of line: moving a DbError is what kept as_tx_result from
// being inlined into every write's call.
template <class T>
[[gnu::noinline, gnu::cold]] TxResult<T> as_tx_failure(DbError&& e) {
  return make_err(TxFailure(std::move(e)));
}

// An engine's answer as a TxResult.
template <class T>
TxResult<T> as_tx_result(DbResult<T> r) {
  if (!r) [[unlikely]] return as_tx_failure<T>(std::move(r).error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// One entry of a batch creation, its values already converted.
struct NewNode {
  std::string key;
  std::vector<std::pair<PropKeyId, PropValue>> props;
};
// Entry: an entry's node was not created; Property: one of its properties was refused, the node
// and the properties before it made.
enum class BatchStage : uint8_t { Begin, Entry, Property, Commit };
// How batch_create_nodes (engine/common/batch.h) runs on an engine: in a transaction of its own,
// begun and committed by the batch, or inside the caller's current transaction.
enum class BatchRule : uint8_t { OwnTransaction, JoinCurrent };
struct BatchFailure {
  BatchStage stage;
  TxFailure error;
};

// A creation with properties that failed: the error, and whether a property's write failed (the
// node was created, and it and the properties before that one were written).
struct CreationFailure {
  DbError error;
  bool at_property = false;
};
using CreationResult = Result<NodeId, CreationFailure>;

// (edge type, neighbour): the destination for out-edges, the source for in-edges.
using NeighbourList = std::vector<std::pair<ETypeId, NodeId>>;

// The compression options of `Database.optimize` as the caller gave them (absent = not given).
// Each engine turns them into its own optimise options (`optimize_options`).
struct CompressionRequest {
  std::optional<bool> enabled;
  std::optional<std::string> compression_type;
  std::optional<uint32_t> min_size;
  std::optional<int32_t> level;
};

template <class V>
concept EngineView = requires(const V& v, NodeId n, ETypeId t, PropKeyId k, LabelId l, std::string_view s,
                              std::optional<ETypeId> ot, NameKind kind, std::vector<NodeId>& nodes,
                              std::vector<EdgeTriple>& edges) {
  { v.node_exists(n) } -> std::same_as<bool>;
  { v.edge_exists(n, t, n) } -> std::same_as<bool>;
  { v.get_node_key(n) } -> std::same_as<std::optional<std::string>>;
  { v.get_node_by_key(s) } -> std::same_as<std::optional<NodeId>>;
  { v.get_node_prop(n, k) } -> std::same_as<std::optional<PropValue>>;
  { v.get_node_props(n) } -> std::same_as<std::optional<PropMap>>;
  { v.get_edge_prop(n, t, n, k) } -> std::same_as<std::optional<PropValue>>;
  { v.get_edge_props(n, t, n) } -> std::same_as<std::optional<PropMap>>;
  { v.get_out_edges(n) } -> std::same_as<NeighbourList>;
  { v.get_in_edges(n) } -> std::same_as<NeighbourList>;
  { v.node_has_label(n, l) } -> std::same_as<bool>;
  { v.get_node_labels(n) } -> std::same_as<std::vector<LabelId>>;
  { v.get_node_vector(n, k) } -> std::same_as<std::optional<std::vector<float>>>;
  { v.has_node_vector(n, k) } -> std::same_as<bool>;
  { v.list_nodes() } -> std::same_as<std::vector<NodeId>>;
  { v.list_nodes_after(std::optional<NodeId>{}, uint64_t{}, nodes) } -> std::same_as<bool>;
  { v.count_nodes() } -> std::same_as<uint64_t>;
  { v.list_edges(ot) } -> std::same_as<std::vector<EdgeTriple>>;
  { v.list_edges_after(std::optional<EdgeTriple>{}, uint64_t{}, edges) } -> std::same_as<bool>;
  { v.count_edges(ot) } -> std::same_as<uint64_t>;
  { v.get_label_name(l) } -> std::same_as<std::optional<std::string>>;
  { v.get_etype_name(t) } -> std::same_as<std::optional<std::string>>;
  { v.get_propkey_name(k) } -> std::same_as<std::optional<std::string>>;
  { v.names(kind) } -> std::same_as<std::unordered_map<uint32_t, std::string>>;
  { v.slot_count() } -> std::same_as<uint32_t>;
  // find_edges(number, id, outgoing) and read_edges(lookup, fn), the walks' neighbour lists: checked
  // by use.
};

template <class T>
concept EngineTx = requires(T& tx, const T& ctx, NodeId n, ETypeId t, PropKeyId k, LabelId l, std::string_view s,
                            std::optional<std::string_view> key, std::span<std::pair<PropKeyId, PropValue>> props,
                            PropValue v, std::vector<float> vec) {
  { tx.create_node(key) } -> std::same_as<DbResult<NodeId>>;
  { tx.create_node(key, props) } -> std::same_as<CreationResult>;
  { tx.reserve_created_nodes(size_t{}) } -> std::same_as<void>;
  { tx.prefetch_created_keys(std::span<const NewNode>{}) } -> std::same_as<void>;
  { tx.delete_node(n) } -> std::same_as<Status>;
  { tx.add_edge(n, t, n) } -> std::same_as<Status>;
  { tx.delete_edge(n, t, n) } -> std::same_as<Status>;
  { tx.set_node_prop(n, k, v) } -> std::same_as<Status>;
  { tx.delete_node_prop(n, k) } -> std::same_as<Status>;
  { tx.set_edge_prop(n, t, n, k, v) } -> std::same_as<Status>;
  { tx.delete_edge_prop(n, t, n, k) } -> std::same_as<Status>;
  { tx.add_node_label(n, l) } -> std::same_as<Status>;
  { tx.remove_node_label(n, l) } -> std::same_as<Status>;
  { tx.set_node_vector(n, k, vec) } -> std::same_as<Status>;
  { tx.delete_node_vector(n, k) } -> std::same_as<Status>;
  { tx.define_label(s) } -> std::same_as<DbResult<LabelId>>;
  { tx.define_etype(s) } -> std::same_as<DbResult<ETypeId>>;
  { tx.define_propkey(s) } -> std::same_as<DbResult<PropKeyId>>;
  { ctx.txid() } -> std::same_as<TxId>;
  { ctx.read_only() } -> std::same_as<bool>;
  { ctx.finished() } -> std::same_as<bool>;
};

template <class E>
concept Engine = requires(E& e, const E& ce, typename E::Tx& tx, TxMode mode, std::string_view s, double threshold,
                          bool shrink, std::optional<uint64_t> min_wal, const typename E::OptimizeOptions& opt) {
  requires EngineView<typename E::View>;
  requires EngineTx<typename E::Tx>;
  { E::kBatchRule } -> std::convertible_to<BatchRule>;
  // lifecycle
  { e.close() } -> std::same_as<Status>;
  { ce.path() } -> std::same_as<const std::string&>;
  { ce.read_only() } -> std::same_as<bool>;
  { ce.opened_by_this_process() } -> std::same_as<bool>;
  { ce.write_blocker() } -> std::same_as<std::optional<DbError>>;
  // reads: a view, plus the same-named one-call reads
  { ce.read() } -> std::same_as<typename E::View>;
  // transactions: handles, the one way to write (every write is a member of E::Tx)
  { e.begin(mode) } -> std::same_as<DbResult<typename E::Tx>>;
  { e.commit(tx) } -> std::same_as<Status>;
  { e.rollback(tx) } -> std::same_as<Status>;
  // the database handle's own transaction (what Database.begin opens): a handle the engine keeps
  // for the binding; writes join it through with_current(fn), fn(typename E::Tx&) -> DbResult<T>
  // or Status, which returns TxResult<T>
  { e.begin_current(mode) } -> std::same_as<TxResult<TxId>>;
  { e.commit_current() } -> std::same_as<TxResult<void>>;
  { e.rollback_current() } -> std::same_as<TxResult<void>>;
  { ce.has_current() } -> std::same_as<TxResult<bool>>;
  // names
  // (a new name is refused with the handle's error while it refuses writes: no commit would log it)
  { e.get_or_create_label(s) } -> std::same_as<DbResult<LabelId>>;
  { e.get_or_create_etype(s) } -> std::same_as<DbResult<ETypeId>>;
  { e.get_or_create_propkey(s) } -> std::same_as<DbResult<PropKeyId>>;
  { ce.get_label_id(s) } -> std::same_as<std::optional<LabelId>>;
  { ce.get_etype_id(s) } -> std::same_as<std::optional<ETypeId>>;
  { ce.get_propkey_id(s) } -> std::same_as<std::optional<PropKeyId>>;
  { ce.unlogged_name_count() } -> std::same_as<size_t>;
  // maintenance
  {
    E::optimize_options(std::optional<CompressionRequest>{})
  } -> std::same_as<Result<typename E::OptimizeOptions, std::string>>;
  { e.optimize(opt) } -> std::same_as<Status>;
  // everything into a snapshot, so that later writes are changes over it (the single file's
  // checkpoint, the directory's optimise with its default options)
  { e.fold() } -> std::same_as<Status>;
  { e.checkpoint() } -> OneOf<Status, NotOnThisLayout>;
  { e.background_checkpoint() } -> OneOf<Status, NotOnThisLayout>;
  { ce.should_checkpoint(threshold) } -> OneOf<bool, NotOnThisLayout>;
  { e.vacuum(shrink, min_wal) } -> OneOf<Status, NotOnThisLayout>;
  // the caches: the engine's own cache control, or NotOnThisLayout
  e.caches();
  // statistics and the integrity check
  { ce.stats() } -> std::same_as<DbStats>;
  { ce.mvcc_stats() } -> std::same_as<std::optional<MvccStats>>;
  { ce.check() } -> std::same_as<CheckResult>;
};

}  // namespace tovik
