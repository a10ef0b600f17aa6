// The frame every Database member runs through, and the plain results its bodies return.
//
// A body runs with the Database lock held and must not touch Python: it returns an `Outcome`,
// either a plain C++ value (converted to Python by `to_python` after the lock is released) or a
// `Failure` (an exception class and its text, raised after the release). The one exception is the
// list of ids a batch makes before it commits a transaction of its own (batch_create_nodes).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/database.h"
#include "bindings/pacing.h"
#include "bindings/options/maintenance.h"
#include "bindings/pyclass/pyclass.h"
#include "bindings/stats/database.h"
#include "bindings/types/edges.h"
#include "bindings/types/nodes.h"
#include "bindings/types/values.h"
#include "engine/common/stats.h"
#include "query/values.h"
#include "storage/snapshot/check.h"

namespace tovik::py {

inline constexpr char DATABASE_CLOSED_MESSAGE[] = "Database is closed";
// A handle a forked child inherited: its engine's memory is a copy of the parent's at the fork, so
// a read answers from a state the parent has moved on from, and a write would put that state over
// what the parent writes.
inline constexpr char FORKED_HANDLE_MESSAGE[] =
    "Database was opened by another process and this handle was inherited through fork(): open the "
    "database again in this process";
inline constexpr char NO_ACTIVE_TRANSACTION_MESSAGE[] = "No active transaction";
inline constexpr char TRANSACTION_ALREADY_ACTIVE_MESSAGE[] = "Transaction already active";
// Setting a property: set_node_prop and set_node_prop_by_name.
inline constexpr char kSetPropPrefix[] = "Failed to set property: ";

// An error to raise once the lock is released.
struct Failure {
  PyObject* type;  // a built-in exception class (borrowed; lives for the process); none when raised already
  std::string message;
  // The report of a step memory ran out in after it could no longer be undone (the step and the
  // transaction of an OutOfMemory error): raised from the Database's reports made beforehand
  // (UnfinishedReports), with no message built here, where memory may be short for good.
  struct Unfinished {
    DbError::Unfinished step;
    uint64_t txid;
  };
  std::optional<Unfinished> unfinished = std::nullopt;
};

template <class T>
using Outcome = Result<T, Failure>;

// The result of a body that returns nothing to Python.
using Nothing = std::monostate;

// RuntimeError "<prefix><message of the error>".
inline Err<Failure> fail(const char* prefix, const DbError& e) {
  return Err<Failure>{Failure{PyExc_RuntimeError, std::string(prefix) + e.message()}};
}
// RuntimeError with a text of its own.
inline Err<Failure> fail_text(std::string message) {
  return Err<Failure>{Failure{PyExc_RuntimeError, std::move(message)}};
}
// A Status as an Outcome<Nothing> with the prefix on failure.
inline Outcome<Nothing> status_or(const char* prefix, const Status& s) {
  if (!s) return fail(prefix, s.error());
  return Nothing{};
}
// A DbResult as an Outcome with the prefix on failure.
template <class T>
Outcome<T> value_or(const char* prefix, DbResult<T> r) {
  if (!r) return fail(prefix, r.error());
  return std::move(r).value();
}

// A new reference, dropped with its holder unless given away.
class OwnedObject {
 public:
  OwnedObject() = default;
  explicit OwnedObject(PyObject* o) : o_(o) {}
  OwnedObject(OwnedObject&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  OwnedObject& operator=(OwnedObject&& other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  // A thread the interpreter ends in a wait, as it finalises, unwinds without the interpreter
  // lock: what it held is left (the process is exiting), never dropped beside the finaliser.
  ~OwnedObject() {
    if (o_ && interpreter_held()) Py_DECREF(o_);
  }
  explicit operator bool() const { return o_ != nullptr; }
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  PyObject* o_ = nullptr;
};

// What batch_create_nodes returns: the ids, or, where the batch commits a transaction of its own,
// the list of them made before that commit, so that nothing is left to allocate once it stands.
struct BatchIds {
  std::vector<NodeId> ids;
  OwnedObject list;
};

// A neighbour id paired with its key, as traverse_*_with_keys return them.
struct KeyedNode {
  NodeId id;
  std::optional<std::string> key;
};

// Plain result -> new Python object (null with an error set on failure).
template <class T>
PyObject* to_python(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Nothing>) {
    Py_RETURN_NONE;
  } else if constexpr (std::is_same_v<D, bool>) {
    return kind::Bool::to_py(v);
  } else if constexpr (std::is_same_v<D, uint64_t>) {
    return kind::SignedBits::to_py(v);  // node ids and counts: their 64 bits read as signed
  } else if constexpr (std::is_same_v<D, uint32_t>) {
    return kind::U32::to_py(v);
  } else if constexpr (std::is_same_v<D, float> || std::is_same_v<D, double>) {
    return PyFloat_FromDouble(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, int64_t>) {
    return kind::I64::to_py(v);
  } else if constexpr (std::is_same_v<D, std::string>) {
    return kind::Str::to_py(v);
  } else if constexpr (std::is_same_v<D, PropValue>) {
    return wrap(core_to_python_prop_value(v));
  } else if constexpr (std::is_same_v<D, EdgeRecord> || std::is_same_v<D, FullEdgeRecord> ||
                       std::is_same_v<D, NodePropRecord>) {
    return wrap(D(v));
  } else if constexpr (std::is_same_v<D, KeyedNode>) {
    PyObject* id = to_python(v.id);
    if (!id) return nullptr;
    PyObject* key = v.key ? to_python(*v.key) : (Py_INCREF(Py_None), Py_None);
    if (!key) {
      Py_DECREF(id);
      return nullptr;
    }
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
      Py_DECREF(id);
      Py_DECREF(key);
      return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, id);
    PyTuple_SET_ITEM(pair, 1, key);
    return pair;
  } else if constexpr (DeclaredClass<D>) {
    return wrap(D(v));  // a result record (statistics, check results)
  } else if constexpr (requires { typename D::value_type; v.has_value(); }) {
    if (!v) Py_RETURN_NONE;
    return to_python(*v);
  } else {
    return build_list(v, [](const auto& e) { return to_python(e); });
  }
}

// Raises a failure (its text decoded leniently: a key or name may hold any bytes); an unfinished
// step's report from `db`'s reports, when given.
void raise_failure(const Failure& f, DatabaseRecord* db = nullptr);

// Runs `body(handle)` on the handle `guard` holds: a poisoned lock, a closed handle and a handle
// inherited through fork() fail before the body runs, the last without touching the engine.
// `kAnyProcess` lets an inherited handle through, for a body that reads nothing of the database.
template <bool kAnyProcess = false, class Guard, class F>
auto run_guarded(Guard& guard, F&& body) -> decltype(body(std::declval<const DbHandle&>())) {
  if (!guard) return fail_text(kPoisonedLockMessage);
  const std::optional<DbHandle>& handle = **guard;
  if (!handle) return fail_text(DATABASE_CLOSED_MESSAGE);
  if constexpr (!kAnyProcess) {
    if (!handle->opened_by_this_process()) return fail_text(FORKED_HANDLE_MESSAGE);
  }
  return body(*handle);
}

// A failure whose Python exception is already set: a signal handler's, raised during a wait.
inline Err<Failure> fail_raised() { return Err<Failure>{Failure{nullptr, std::string()}}; }

// The Database lock, taken by `take(busy)` (its try_read or try_write). Every call holds it only
// while it holds the interpreter lock, so it is free whenever this thread has the interpreter
// lock, but beside a call that lets the interpreter go in a wait while it holds the Database lock
// (create_backup waiting for its turn): this waits then as every wait does, letting the
// interpreter go so that the holder can take it back and finish, and Ctrl-C ends the wait
// (`interrupted` set, the exception set, nothing taken).
template <class Take>
auto take_database_lock(Take&& take, bool& interrupted) {
  interrupted = false;
  bool busy = false;
  auto guard = take(busy);
  if (!busy) return guard;
  InterpreterPacing pacing;
  const Status waited = wait_paced(pacing, [&]() -> DbResult<bool> {
    auto taken = take(busy);
    if (taken) guard.emplace(std::move(*taken));
    return !busy;
  });
  interrupted = !waited.ok();
  return guard;
}
inline auto read_database_lock(DatabaseRecord& db, bool& interrupted) {
  return take_database_lock([&](bool& busy) { return db.inner.try_read(busy); }, interrupted);
}
inline auto write_database_lock(DatabaseRecord& db, bool& interrupted) {
  return take_database_lock([&](bool& busy) { return db.inner.try_write(busy); }, interrupted);
}

// Runs `body(handle)` with the Database lock held shared.
template <bool kAnyProcess = false, class F>
auto run_shared(DatabaseRecord& db, F&& body) -> decltype(body(std::declval<const DbHandle&>())) {
  bool interrupted = false;
  auto guard = read_database_lock(db, interrupted);
  if (interrupted) return fail_raised();
  return run_guarded<kAnyProcess>(guard, std::forward<F>(body));
}

// MemoryError, raised without a text.
inline Err<Failure> fail_out_of_memory() { return Err<Failure>{Failure{PyExc_MemoryError, std::string()}}; }

// The same with the lock held exclusively (optimize and vacuum rewrite the storage). Memory running
// out is an error of the call, not a fault inside it: the engines fold by building the new state
// beside the old and switching to it only when it is complete, so a failed allocation leaves the
// old state standing, and the lock is not poisoned by it (caught while the guard is held). Any
// other exception poisons it on its way out.
template <class F>
auto run_exclusive(DatabaseRecord& db, F&& body) -> decltype(body(std::declval<const DbHandle&>())) {
  bool interrupted = false;
  auto guard = write_database_lock(db, interrupted);
  if (interrupted) return fail_raised();
  try {
    return run_guarded(guard, std::forward<F>(body));
  } catch (const std::bad_alloc&) {
    return fail_out_of_memory();
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ended, not a failed body (see poison_on_failure)
  } catch (...) {
    if (guard) guard->poison();
    throw;
  }
}

// A transaction refusal as the member's failure: the engine's error under `prefix`; a refusal of
// the directory's transaction slot with its own text, without prefix.
inline Err<Failure> fail_tx(const char* prefix, const TxFailure& f) {
  if (const DbError* e = std::get_if<DbError>(&f)) return fail(prefix, *e);
  switch (std::get<SlotRefusal>(f)) {
    case SlotRefusal::NoTransaction:
      return fail_text(NO_ACTIVE_TRANSACTION_MESSAGE);
    case SlotRefusal::AlreadyActive:
      return fail_text(TRANSACTION_ALREADY_ACTIVE_MESSAGE);
    case SlotRefusal::Poisoned:
      break;
  }
  return fail_text(kPoisonedLockMessage);
}

// A refusal of a step that ends a transaction, or of a write: memory that ran out where the
// transaction could no longer be undone (a commit whose log write is made, a single file's taking
// back of a transaction) is reported as it is, without the prefix, since it tells what became of
// the whole transaction (a retry of a committed one would write it twice); anything else as
// fail_tx.
inline Err<Failure> fail_unfinished(const DbError& e) {
  const auto step = static_cast<DbError::Unfinished>(e.first());
  return Err<Failure>{Failure{PyExc_RuntimeError, std::string(), Failure::Unfinished{step, e.second()}}};
}
inline Err<Failure> fail_ending(const char* prefix, const TxFailure& f) {
  if (const DbError* e = std::get_if<DbError>(&f); e && e->is(DbError::Kind::OutOfMemory)) return fail_unfinished(*e);
  return fail_tx(prefix, f);
}

// A TxResult as the member's outcome (nothing for a void result); `fail` makes the failure.
template <class T, class Fail = decltype(&fail_tx)>
auto tx_outcome(const char* prefix, TxResult<T> r, Fail fail = &fail_tx)
    -> Outcome<std::conditional_t<std::is_void_v<T>, Nothing, T>> {
  if (!r) return fail(prefix, r.error());
  if constexpr (std::is_void_v<T>) {
    return Nothing{};
  } else {
    return std::move(r).value();
  }
}

// A write on the engine's current transaction (with_current): `op(tx)` returns the engine's
// Status or DbResult, which becomes the member's outcome with `prefix` on failure.
template <class F>
auto tx_write(const DbHandle& h, const char* prefix, F&& op) {
  return h.visit([&](auto& db) { return tx_outcome(prefix, db.with_current(op), &fail_ending); });
}

template <class T>
PyObject* finish(Outcome<T>&& outcome, DatabaseRecord* db = nullptr) {
  if (!outcome) {
    raise_failure(outcome.error(), db);
    return nullptr;
  }
  return to_python(*outcome);
}

// ---- Member entry points ---------------------------------------------------------------------

// The signature of the member whose body is `Body`, set when the class is declared.
template <auto Body>
inline Signature* g_member_signature = nullptr;

namespace detail_db {

template <class... Ks, class Tuple, size_t... I>
bool convert_params(const Signature& sig, PyObject* const* slots, Tuple& t, std::index_sequence<I...>) {
  return (convert_arg<Ks>(slots[I], sig.names[I].c_str(), std::get<I>(t)) && ...);
}

}  // namespace detail_db

// How a member holds the Database lock: shared for every member but those that rewrite the
// storage (optimize, vacuum), which hold it exclusively.
enum class LockMode { Shared, Exclusive };

// The plain conversion of a body's value into its Python result.
struct PlainResult {
  template <class T>
  static PyObject* convert(T& v) {
    return to_python(v);
  }
};

// batch_create_nodes' list: the one made before its commit, if any.
struct BatchResult {
  static PyObject* convert(BatchIds& v) { return v.list ? v.list.release() : to_python(v.ids); }
};

// What a member is to the transaction. A write's MemoryError, wherever in the call it arose
// (argument conversion, the engine, the result), ends the transaction, as the engine ends it for
// memory running out inside the write; so does one of a batch, where the batch joins the current
// transaction. A write also has the Database's reports of unfinished steps made (UnfinishedReports).
enum class TxRole { None, Write, Batch };

// Ends the current transaction after a MemoryError of a write (`batch`: of batch_create_nodes), as
// rollback() would: the MemoryError stays, unless taking the transaction back ran out of memory
// too, which its own report then says. With no MemoryError pending it does nothing.
void end_after_memory_error(PyObject* self, bool batch);

// The body of every member with arguments: `Body(const DbHandle&, Ks::type...)` returns an
// Outcome. Matching, the object borrow and the conversions all happen before the lock is taken;
// `Result::convert` builds the Python value after it is released.
template <auto Body, LockMode Mode, class Result, TxRole Role, class... Ks>
PyObject* member_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature& sig = *g_member_signature<Body>;
  PyObject* slots[kMaxParams];
  if (!match_args(sig, args, nargs, kwnames, slots)) return nullptr;
  PyObj<DatabaseRecord>* obj = as_obj<DatabaseRecord>(self);
  SharedBorrow<DatabaseRecord> borrow(obj);
  if (!borrow) return nullptr;
  if constexpr (Role != TxRole::None) {
    if (!obj->value.reports.make()) return nullptr;
  }
  std::tuple<typename Ks::type...> params{};
  if (!detail_db::convert_params<Ks...>(sig, slots, params, std::index_sequence_for<Ks...>{})) return nullptr;
  auto call = [&](const DbHandle& h) {
    return std::apply([&](auto&... p) { return Body(h, std::move(p)...); }, params);
  };
  auto outcome = Mode == LockMode::Shared ? run_shared(obj->value, call) : run_exclusive(obj->value, call);
  if (!outcome) {
    raise_failure(outcome.error(), &obj->value);
    return nullptr;
  }
  return Result::convert(*outcome);
}

// The frame of every member with arguments: member_call, with no C++ exception let through, and a
// write's transaction ended by a MemoryError (TxRole).
template <auto Body, LockMode Mode, class Result, TxRole Role, class... Ks>
PyObject* member_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* result =
      guarded<PyObject*>(nullptr, [&] { return member_call<Body, Mode, Result, Role, Ks...>(self, args, nargs, kwnames); });
  if constexpr (Role != TxRole::None) {
    if (!result) end_after_memory_error(self, Role == TxRole::Batch);
  }
  return result;
}

// Registers a member with arguments whose body is `Body`, whose parameters convert by `Ks`, that
// holds the lock by `Mode`, builds its result with `Result` and is to the transaction `Role`.
template <auto Body, LockMode Mode, class Result, TxRole Role, class... Ks>
void declare_member_in_role(ClassBuilder<DatabaseRecord>& c, const char* text_signature) {
  auto [name, params] = detail::split_text_signature(text_signature);
  g_member_signature<Body> = new Signature(Signature::parse("Database." + name + "()", params));
  c.raw_method(name.c_str(),
               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&member_frame<Body, Mode, Result, Role, Ks...>)),
               METH_FASTCALL | METH_KEYWORDS, text_signature, "");
}

// The same for a member that neither writes nor ends a transaction.
template <auto Body, LockMode Mode, class Result, class... Ks>
void declare_member(ClassBuilder<DatabaseRecord>& c, const char* text_signature) {
  declare_member_in_role<Body, Mode, Result, TxRole::None, Ks...>(c, text_signature);
}

// A member without arguments: `Body(const DbHandle&)`.
template <auto Body>
PyObject* member_noargs(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObj<DatabaseRecord>* obj = as_obj<DatabaseRecord>(self);
    SharedBorrow<DatabaseRecord> borrow(obj);
    if (!borrow) return nullptr;
    auto outcome = run_shared(obj->value, [&](const DbHandle& h) { return Body(h); });
    return finish(std::move(outcome), &obj->value);
  });
}

// ---- Bodies, one per member (database_*.cpp) -------------------------------------------------

namespace ops {

// Transactions.
Outcome<uint64_t> begin(const DbHandle& h, std::optional<bool> read_only);
Outcome<Nothing> commit(const DbHandle& h);
Outcome<Nothing> rollback(const DbHandle& h);
Outcome<bool> has_transaction(const DbHandle& h);

// Nodes.
Outcome<NodeId> create_node(const DbHandle& h, std::optional<std::string> key);
Outcome<Nothing> delete_node(const DbHandle& h, NodeId id);
Outcome<bool> node_exists(const DbHandle& h, NodeId id);
Outcome<std::optional<NodeId>> get_node_by_key(const DbHandle& h, std::string key);
Outcome<std::optional<std::string>> get_node_key(const DbHandle& h, NodeId id);
Outcome<std::vector<NodeId>> list_nodes(const DbHandle& h);
Outcome<uint64_t> count_nodes(const DbHandle& h);
Outcome<std::vector<NodeId>> list_nodes_with_prefix(const DbHandle& h, std::string prefix);
Outcome<uint64_t> count_nodes_with_prefix(const DbHandle& h, std::string prefix);

// Each entry of batch_create_nodes: a key and its properties, converted with the arguments.
Outcome<BatchIds> batch_create_nodes(const DbHandle& h, std::vector<NewNode> nodes);

// Edges.
Outcome<Nothing> add_edge(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst);
Outcome<Nothing> add_edge_by_name(const DbHandle& h, NodeId src, std::string etype_name, NodeId dst);
Outcome<Nothing> delete_edge(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst);
Outcome<bool> edge_exists(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst);
Outcome<std::vector<EdgeRecord>> get_out_edges(const DbHandle& h, NodeId id);
Outcome<std::vector<EdgeRecord>> get_in_edges(const DbHandle& h, NodeId id);
Outcome<uint64_t> get_out_degree(const DbHandle& h, NodeId id);
Outcome<uint64_t> get_in_degree(const DbHandle& h, NodeId id);
Outcome<uint64_t> count_edges(const DbHandle& h);
Outcome<uint64_t> count_edges_by_type(const DbHandle& h, ETypeId etype);
Outcome<std::vector<FullEdgeRecord>> list_edges(const DbHandle& h, std::optional<ETypeId> etype);

// Node properties.
Outcome<Nothing> set_node_prop(const DbHandle& h, NodeId id, PropKeyId key, PropValue value);
Outcome<Nothing> set_node_prop_by_name(const DbHandle& h, NodeId id, std::string key_name, PropValue value);
Outcome<std::optional<PropValue>> get_node_prop(const DbHandle& h, NodeId id, PropKeyId key);
Outcome<Nothing> delete_node_prop(const DbHandle& h, NodeId id, PropKeyId key);
Outcome<std::optional<std::vector<NodePropRecord>>> get_node_props(const DbHandle& h, NodeId id);
Outcome<std::optional<std::string>> get_node_prop_string(const DbHandle& h, NodeId id, PropKeyId key);
Outcome<std::optional<int64_t>> get_node_prop_int(const DbHandle& h, NodeId id, PropKeyId key);
Outcome<std::optional<double>> get_node_prop_float(const DbHandle& h, NodeId id, PropKeyId key);
Outcome<std::optional<bool>> get_node_prop_bool(const DbHandle& h, NodeId id, PropKeyId key);

// Edge properties.
Outcome<Nothing> set_edge_prop(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst, PropKeyId key,
                               PropValue value);
Outcome<Nothing> set_edge_prop_by_name(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst,
                                       std::string key_name, PropValue value);
Outcome<std::optional<PropValue>> get_edge_prop(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst,
                                                PropKeyId key);
Outcome<Nothing> delete_edge_prop(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst, PropKeyId key);
Outcome<std::optional<std::vector<NodePropRecord>>> get_edge_props(const DbHandle& h, NodeId src, ETypeId etype,
                                                                   NodeId dst);

// Name dictionaries.
Outcome<LabelId> get_or_create_label(const DbHandle& h, std::string name);
Outcome<std::optional<LabelId>> get_label_id(const DbHandle& h, std::string name);
Outcome<std::optional<std::string>> get_label_name(const DbHandle& h, LabelId id);
Outcome<ETypeId> get_or_create_etype(const DbHandle& h, std::string name);
Outcome<std::optional<ETypeId>> get_etype_id(const DbHandle& h, std::string name);
Outcome<std::optional<std::string>> get_etype_name(const DbHandle& h, ETypeId id);
Outcome<PropKeyId> get_or_create_propkey(const DbHandle& h, std::string name);
Outcome<std::optional<PropKeyId>> get_propkey_id(const DbHandle& h, std::string name);
Outcome<std::optional<std::string>> get_propkey_name(const DbHandle& h, PropKeyId id);

// Labels.
Outcome<LabelId> define_label(const DbHandle& h, std::string name);
Outcome<Nothing> add_node_label(const DbHandle& h, NodeId id, LabelId label);
Outcome<Nothing> add_node_label_by_name(const DbHandle& h, NodeId id, std::string label_name);
Outcome<Nothing> remove_node_label(const DbHandle& h, NodeId id, LabelId label);
Outcome<bool> node_has_label(const DbHandle& h, NodeId id, LabelId label);
Outcome<std::vector<LabelId>> get_node_labels(const DbHandle& h, NodeId id);

// Vectors.
Outcome<Nothing> set_node_vector(const DbHandle& h, NodeId id, PropKeyId key, std::vector<float> vector);
Outcome<std::optional<std::vector<float>>> get_node_vector(const DbHandle& h, NodeId id, PropKeyId key);
Outcome<Nothing> delete_node_vector(const DbHandle& h, NodeId id, PropKeyId key);
Outcome<bool> has_node_vector(const DbHandle& h, NodeId id, PropKeyId key);

// Neighbours.
Outcome<std::vector<NodeId>> traverse_out(const DbHandle& h, NodeId id, std::optional<ETypeId> etype);
Outcome<std::vector<KeyedNode>> traverse_out_with_keys(const DbHandle& h, NodeId id, std::optional<ETypeId> etype);
Outcome<uint64_t> traverse_out_count(const DbHandle& h, NodeId id, std::optional<ETypeId> etype);
Outcome<std::vector<NodeId>> traverse_in(const DbHandle& h, NodeId id, std::optional<ETypeId> etype);
Outcome<std::vector<KeyedNode>> traverse_in_with_keys(const DbHandle& h, NodeId id, std::optional<ETypeId> etype);
Outcome<uint64_t> traverse_in_count(const DbHandle& h, NodeId id, std::optional<ETypeId> etype);

// Checkpoints, maintenance and statistics (database_maintenance.cpp).
// Parameters with a default other than None: omitted means the default, None is refused.
struct Threshold {
  double value = 0.5;
};
struct ShrinkWal {
  bool value = true;
};
Outcome<Nothing> checkpoint(const DbHandle& h);
Outcome<Nothing> background_checkpoint(const DbHandle& h);
Outcome<bool> should_checkpoint(const DbHandle& h, Threshold threshold);
Outcome<Nothing> optimize(const DbHandle& h, std::optional<SingleFileOptimizeOptions> options);
Outcome<Nothing> vacuum(const DbHandle& h, ShrinkWal shrink_wal, std::optional<uint64_t> min_wal_size);
Outcome<DbStats> stats(const DbHandle& h);
Outcome<CheckResult> check(const DbHandle& h);

// Caches.
Outcome<bool> cache_is_enabled(const DbHandle& h);
Outcome<Nothing> cache_invalidate_node(const DbHandle& h, NodeId id);
Outcome<Nothing> cache_invalidate_edge(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst);
Outcome<Nothing> cache_invalidate_key(const DbHandle& h, std::string key);
Outcome<Nothing> cache_clear(const DbHandle& h);
Outcome<Nothing> cache_clear_query(const DbHandle& h);
Outcome<Nothing> cache_clear_key(const DbHandle& h);
Outcome<Nothing> cache_clear_property(const DbHandle& h);
Outcome<Nothing> cache_clear_traversal(const DbHandle& h);
Outcome<std::optional<CacheStats>> cache_stats(const DbHandle& h);
Outcome<Nothing> cache_reset_stats(const DbHandle& h);

}  // namespace ops
}  // namespace tovik::py
