// The Database class: its declaration (every member, in the order the class lists them, group by
// group), construction, close, the three attributes and what happens when an open Database is
// dropped.
#include "bindings/database.h"

#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "bindings/database_frame.h"
#include "bindings/database_exchange.h"
#include "bindings/database_streaming.h"
#include "bindings/database_traversal.h"
#include "bindings/vector.h"
#include "util/warn.h"

namespace tovik::py {

// ---- Handle ---------------------------------------------------------------------------------

Status DbHandle::write_back() const {
  return visit([](auto& db) { return db.close(); });
}

DatabaseRecord::~DatabaseRecord() {
  // A poisoned lock guards state that an internal failure may have left half-changed: release
  // the engine without writing anything.
  auto guard = inner.write();
  if (!guard || !**guard) return;
  DbHandle& handle = ***guard;
  if (!handle.opened_by_this_process()) {
    handle.abandon();
    return;
  }
  // Commits made with sync mode off live only in memory until a checkpoint or close: write them
  // back as close() would. The engine itself writes nothing on a read-only or stopped handle.
  // Memory running out fails the write-back as it fails a close: the engine is released all the
  // same, and the files hold what a crash at that moment would leave. Nothing is thrown out of
  // here (that would end the process), and the warning is written without allocating, so that
  // memory running out while it is told does not hide what failed.
  const char* path = handle.visit([](auto& db) -> const char* { return db.path().c_str(); });
  try {
    Status st = handle.write_back();
    if (!st) {
      WarningLine() << "Failed to write back database " << path << " when it was dropped: " << st.error();
    }
  } catch (const std::bad_alloc&) {
    WarningLine() << "Failed to write back database " << path << " when it was dropped: out of memory";
  } catch (...) {
    WarningLine() << "Failed to write back database " << path << " when it was dropped: an internal error";
  }
}

// ---- Errors ---------------------------------------------------------------------------------

void raise_failure(const Failure& f, DatabaseRecord* db) {
  if (f.type == nullptr) return;  // raised already (fail_raised)
  if (f.type == PyExc_MemoryError) {
    PyErr_NoMemory();  // no text to build when memory has run out
    return;
  }
  if (f.unfinished) {
    const DbError e = DbError::out_of_memory(f.unfinished->step, f.unfinished->txid);
    if (db) {
      db->reports.raise(e);
    } else {
      UnfinishedReports::raise_now(e);
    }
    return;
  }
  PyObject* text = PyUnicode_DecodeUTF8(f.message.data(), static_cast<Py_ssize_t>(f.message.size()), "replace");
  if (!text) return;
  PyErr_SetObject(f.type, text);
  Py_DECREF(text);
}

void end_after_memory_error(PyObject* self, bool batch) {
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  // Set aside while the engine is called (nothing here allocates a Python object).
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObj<DatabaseRecord>* obj = as_obj<DatabaseRecord>(self);
  std::optional<DbError> unfinished;
  {
    SharedBorrow<DatabaseRecord> borrow(obj);
    if (!borrow) PyErr_Clear();
    try {
      // A closed, inherited or poisoned handle has no transaction to end.
      if (borrow) {
        (void)run_shared(obj->value, [&](const DbHandle& h) -> Outcome<Nothing> {
          h.visit([&](auto& db) {
            using E = std::remove_cvref_t<decltype(db)>;
            // A batch in a transaction of its own ended it already.
            if (batch && E::kBatchRule == BatchRule::OwnTransaction) return;
            auto open = db.has_current();
            if (!open || !*open) return;  // the write ended it, or there was none
            TxResult<void> ended = db.rollback_current();
            if (ended) return;
            const DbError* e = std::get_if<DbError>(&ended.error());
            if (e && e->is(DbError::Kind::OutOfMemory)) unfinished = *e;
          });
          return Nothing{};
        });
      }
    } catch (const std::bad_alloc&) {
      // The slot gave its transaction up before the end that ran out of memory.
    }
  }
  if (!unfinished) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  obj->value.reports.raise(*unfinished);
}

namespace {

constexpr char kCloseFailedPrefix[] = "Failed to close: ";

constexpr char kClassDoc[] =
    "Graph database handle (single-file or multi-file).\n"
    "\n"
    "Thread Safety and Concurrent Access\n"
    "-----------------------------------\n"
    "A Database may be shared between Python threads. Every call keeps the interpreter lock from\n"
    "start to end, so calls on one Database (or on different ones) never run at the same time;\n"
    "each call sees the effects of the calls that returned before it. Opening a directory that\n"
    "another process holds waits until that process closes it, without the interpreter lock:\n"
    "the other threads run on meanwhile. So does an import while it reads its document from a\n"
    "pipe, before it touches the database, and an export while it waits for its pipe's reader.\n"
    "A signal (Ctrl-C) ends each of those waits with KeyboardInterrupt, nothing changed.\n"
    "\n"
    "Inside, the handle is guarded by a reader-writer lock: close(), __exit__(), optimize() and\n"
    "vacuum() take it exclusively, every other method shares it. Writes are serialised by the\n"
    "engine's own locks. A single-file database has one transaction at a time for all threads:\n"
    "a write made by one thread inside begin()/commit() is visible to every reader at once and is\n"
    "undone by rollback(). A multi-file database keeps its one open transaction in the Database\n"
    "object: every thread's writes join it, and they reach readers only at commit(). Use one\n"
    "transaction per unit of work and do not interleave transactions of different threads on one\n"
    "Database.";

// ---- Open -----------------------------------------------------------------------------------

// Matches and converts (path, options) by `sig`, then opens. Null with an error set on failure.
std::optional<DbHandle> open_from_args(const Signature& sig, PyObject* const* slots) {
  std::string path;
  std::optional<OpenOptions> options;
  if (!convert_args<kind::Str, kind::Opt<kind::Obj<OpenOptions>>>(sig, slots, path, options)) return std::nullopt;
  auto opened = open_database_at_path(path, options);
  if (!opened) {
    if (opened.error()) raise_failure(Failure{PyExc_RuntimeError, std::move(*opened.error())});
    return std::nullopt;
  }
  return std::move(*opened);
}

// A new Database object of `type` holding `handle`.
PyObject* make_database(PyTypeObject* type, DbHandle handle) {
  PyObj<DatabaseRecord>* obj = detail::alloc_object<DatabaseRecord>(type);
  if (!obj) return nullptr;  // `handle` is dropped: nothing has been written yet
  auto guard = obj->value.inner.write();
  **guard = std::move(handle);
  return reinterpret_cast<PyObject*>(obj);
}

PyObject* database_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Signature& sig = constructor_signature<DatabaseRecord>();
    PyObject* slots[kMaxParams];
    if (!match_args_tuple(sig, args, kwargs, slots)) return nullptr;
    auto handle = open_from_args(sig, slots);
    if (!handle) return nullptr;
    return make_database(type, std::move(*handle));
  });
}

PyObject* database_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Signature& sig = constructor_signature<DatabaseRecord>();
    PyObject* slots[kMaxParams];
    if (!match_args(sig, args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
    auto handle = open_from_args(sig, slots);
    if (!handle) return nullptr;
    return make_database(reinterpret_cast<PyTypeObject*>(type), std::move(*handle));
  });
}

// ---- Close ----------------------------------------------------------------------------------

// Writes the engine's state back and releases it (descriptor, mapping and memory) before the
// outcome is reported. Memory running out while the state is written back fails the close, which
// still releases the engine: a later open of the database finds what the files hold.
std::optional<Failure> release_engine(DbHandle handle) {
  if (!handle.opened_by_this_process()) {
    // A forked child's copy of the parent's handle: writing it back would put a stale ring and
    // header over what the parent writes next.
    handle.abandon();
    return std::nullopt;
  }
  try {
    Status st = handle.write_back();
    if (!st) return Failure{PyExc_RuntimeError, kCloseFailedPrefix + st.error().message()};
  } catch (const std::bad_alloc&) {
    return Failure{PyExc_MemoryError, std::string()};
  }
  return std::nullopt;
}

// Takes the handle out under the exclusive lock (the Database is closed from then on, whatever
// follows), writes the engine's state back and releases it.
PyObject* close_database(PyObject* self) {
  PyObj<DatabaseRecord>* obj = as_obj<DatabaseRecord>(self);
  SharedBorrow<DatabaseRecord> borrow(obj);
  if (!borrow) return nullptr;
  std::optional<Failure> failure;
  {
    bool interrupted = false;
    auto guard = write_database_lock(obj->value, interrupted);
    if (interrupted) return nullptr;
    if (!guard) {
      raise_failure(Failure{PyExc_RuntimeError, kPoisonedLockMessage});
      return nullptr;
    }
    std::optional<DbHandle>& slot = **guard;
    if (slot) {
      DbHandle handle = std::move(*slot);
      slot.reset();
      failure = poison_on_failure(*guard, [&] { return release_engine(std::move(handle)); });
    }
  }
  if (failure) {
    raise_failure(*failure);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* m_close(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] { return close_database(self); });
}

PyObject* m_enter(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

Signature* g_exit_signature = nullptr;
Signature* g_begin_signature = nullptr;

// begin(read_only=None). A read-write transaction has the Database's reports of unfinished steps
// made before it begins (its commit may need one where memory is short for good); and one that
// has begun is not left open behind a MemoryError (its id's int): it ends then, as a write's does.
PyObject* m_begin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool begun = false;
  PyObject* result = guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!match_args(*g_begin_signature, args, nargs, kwnames, slots)) return nullptr;
    PyObj<DatabaseRecord>* obj = as_obj<DatabaseRecord>(self);
    SharedBorrow<DatabaseRecord> borrow(obj);
    if (!borrow) return nullptr;
    std::optional<bool> read_only;
    if (!convert_args<kind::Opt<kind::Bool>>(*g_begin_signature, slots, read_only)) return nullptr;
    if (!read_only.value_or(false) && !obj->value.reports.make()) return nullptr;
    auto txid = run_shared(obj->value, [&](const DbHandle& h) { return ops::begin(h, read_only); });
    if (!txid) {
      raise_failure(txid.error(), &obj->value);
      return nullptr;
    }
    begun = true;
    return to_python(*txid);
  });
  if (!result && begun) end_after_memory_error(self, false);
  return result;
}

PyObject* m_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!match_args(*g_exit_signature, args, nargs, kwnames, slots)) return nullptr;
    PyObject* done = close_database(self);
    if (!done) return nullptr;
    Py_DECREF(done);
    Py_RETURN_FALSE;  // an exception raised in the with-block propagates
  });
}

// ---- Attributes -----------------------------------------------------------------------------

// An attribute of the handle itself (its path, its mode): read in a forked child too, since it
// reads nothing of the database.
template <class F>
PyObject* read_attribute(PyObject* self, F&& get) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObj<DatabaseRecord>* obj = as_obj<DatabaseRecord>(self);
    SharedBorrow<DatabaseRecord> borrow(obj);
    if (!borrow) return nullptr;
    return finish(run_shared<true>(obj->value, get));
  });
}

PyObject* get_is_open(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObj<DatabaseRecord>* obj = as_obj<DatabaseRecord>(self);
    SharedBorrow<DatabaseRecord> borrow(obj);
    if (!borrow) return nullptr;
    bool interrupted = false;
    auto guard = read_database_lock(obj->value, interrupted);
    if (interrupted) return nullptr;
    if (!guard) {
      raise_failure(Failure{PyExc_RuntimeError, kPoisonedLockMessage});
      return nullptr;
    }
    const bool open = (*guard)->has_value();
    guard.reset();
    return PyBool_FromLong(open ? 1 : 0);
  });
}

PyObject* get_path(PyObject* self, void*) {
  return read_attribute(self, [](const DbHandle& h) -> Outcome<std::string> {
    return h.visit([](auto& db) { return db.path(); });
  });
}

PyObject* get_read_only(PyObject* self, void*) {
  return read_attribute(self, [](const DbHandle& h) -> Outcome<bool> {
    return h.visit([](auto& db) { return db.read_only(); });
  });
}

// ---- Declaration ----------------------------------------------------------------------------

template <auto Body, class... Ks>
void member(ClassBuilder<DatabaseRecord>& c, const char* text_signature) {
  declare_member<Body, LockMode::Shared, PlainResult, Ks...>(c, text_signature);
}

template <auto Body, class... Ks>
void member_exclusive(ClassBuilder<DatabaseRecord>& c, const char* text_signature) {
  declare_member<Body, LockMode::Exclusive, PlainResult, Ks...>(c, text_signature);
}

// A write (*write* in the docs): a MemoryError anywhere in it ends the transaction.
template <auto Body, class... Ks>
void write_member(ClassBuilder<DatabaseRecord>& c, const char* text_signature) {
  declare_member_in_role<Body, LockMode::Shared, PlainResult, TxRole::Write, Ks...>(c, text_signature);
}

template <auto Body>
void member_without_args(ClassBuilder<DatabaseRecord>& c, const char* text_signature) {
  auto [name, params] = detail::split_text_signature(text_signature);
  c.raw_method(name.c_str(), &member_noargs<Body>, METH_NOARGS, text_signature, "");
}

// should_checkpoint's threshold: a float, 0.5 when omitted.
struct ThresholdKind {
  using type = ops::Threshold;
  static bool from_py(PyObject* o, type& out) { return kind::F64::from_py(o, out.value); }
};

// vacuum's shrink_wal: a bool, True when omitted.
struct ShrinkWalKind {
  using type = ops::ShrinkWal;
  static bool from_py(PyObject* o, type& out) { return kind::Bool::from_py(o, out.value); }
};

// Exactly a 2-tuple; another length is a ValueError (not wrapped with the argument name).
bool unpack_pair(PyObject* o, PyObject*& first, PyObject*& second) {
  if (!PyTuple_Check(o)) {
    set_downcast_error(o, "PyTuple");
    return false;
  }
  if (PyTuple_GET_SIZE(o) != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(o));
    return false;
  }
  first = PyTuple_GET_ITEM(o, 0);
  second = PyTuple_GET_ITEM(o, 1);
  return true;
}

// (key id, PropValue): the value converted here, before the lock is taken, so the engine
// receives its own values and no per-node buffer is copied.
struct BatchProp {
  using type = std::pair<PropKeyId, PropValue>;
  static bool from_py(PyObject* o, type& out) {
    PyObject *key, *value;
    if (!unpack_pair(o, key, value)) return false;
    return kind::U32::from_py(key, out.first) && kind::CorePropValue::from_py(value, out.second);
  }
};

// (key, [(key id, PropValue), ...])
struct BatchNodeKind {
  using type = NewNode;
  static bool from_py(PyObject* o, type& out) {
    PyObject *key, *props;
    if (!unpack_pair(o, key, props)) return false;
    return kind::Str::from_py(key, out.key) && kind::List<BatchProp>::from_py(props, out.props);
  }
};

}  // namespace

void PyClass<DatabaseRecord>::declare(ClassBuilder<DatabaseRecord>& c) {
  using NodeK = kind::NodeId;
  using U32 = kind::U32;
  using Str = kind::Str;
  using OptU32 = kind::Opt<kind::U32>;
  using Value = kind::CorePropValue;

  c.name("Database").doc(kClassDoc).raw_constructor("(path, options=None)", &database_new, &database_vectorcall);

  // Open and close
  c.raw_method("close", &m_close, METH_NOARGS, "close($self)", "");
  c.raw_method("__enter__", &m_enter, METH_NOARGS, "__enter__($self)", "");
  const char* exit_sig = "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)";
  g_exit_signature = new Signature(Signature::parse("Database.__exit__()", detail::split_text_signature(exit_sig).second));
  c.raw_method("__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_exit)),
               METH_FASTCALL | METH_KEYWORDS, exit_sig, "");
  c.raw_getter("is_open", &get_is_open);
  c.raw_getter("path", &get_path);
  c.raw_getter("read_only", &get_read_only);

  // Transactions
  const char* begin_sig = "begin($self, read_only=None)";
  g_begin_signature = new Signature(Signature::parse("Database.begin()", detail::split_text_signature(begin_sig).second));
  c.raw_method("begin", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_begin)),
               METH_FASTCALL | METH_KEYWORDS, begin_sig, "");
  member_without_args<&ops::commit>(c, "commit($self)");
  member_without_args<&ops::rollback>(c, "rollback($self)");
  member_without_args<&ops::has_transaction>(c, "has_transaction($self)");

  // Nodes
  write_member<&ops::create_node, kind::Opt<Str>>(c, "create_node($self, key=None)");
  write_member<&ops::delete_node, NodeK>(c, "delete_node($self, node_id)");
  member<&ops::node_exists, NodeK>(c, "node_exists($self, node_id)");
  member<&ops::get_node_by_key, Str>(c, "get_node_by_key($self, key)");
  member<&ops::get_node_key, NodeK>(c, "get_node_key($self, node_id)");
  member_without_args<&ops::list_nodes>(c, "list_nodes($self)");
  member_without_args<&ops::count_nodes>(c, "count_nodes($self)");
  member<&ops::list_nodes_with_prefix, Str>(c, "list_nodes_with_prefix($self, prefix)");
  member<&ops::count_nodes_with_prefix, Str>(c, "count_nodes_with_prefix($self, prefix)");
  // Where the batch joins the current transaction, a write of it; where it runs its own, it ends
  // that one itself.
  declare_member_in_role<&ops::batch_create_nodes, LockMode::Shared, BatchResult, TxRole::Batch,
                         kind::List<BatchNodeKind>>(c, "batch_create_nodes($self, input_nodes)");

  // Edges
  write_member<&ops::add_edge, NodeK, U32, NodeK>(c, "add_edge($self, src, etype, dst)");
  write_member<&ops::add_edge_by_name, NodeK, Str, NodeK>(c, "add_edge_by_name($self, src, etype_name, dst)");
  write_member<&ops::delete_edge, NodeK, U32, NodeK>(c, "delete_edge($self, src, etype, dst)");
  member<&ops::edge_exists, NodeK, U32, NodeK>(c, "edge_exists($self, src, etype, dst)");
  member<&ops::get_out_edges, NodeK>(c, "get_out_edges($self, node_id)");
  member<&ops::get_in_edges, NodeK>(c, "get_in_edges($self, node_id)");
  member<&ops::get_out_degree, NodeK>(c, "get_out_degree($self, node_id)");
  member<&ops::get_in_degree, NodeK>(c, "get_in_degree($self, node_id)");
  member_without_args<&ops::count_edges>(c, "count_edges($self)");
  member<&ops::count_edges_by_type, U32>(c, "count_edges_by_type($self, etype)");
  member<&ops::list_edges, OptU32>(c, "list_edges($self, etype=None)");

  // Node and edge properties
  write_member<&ops::set_node_prop, NodeK, U32, Value>(c, "set_node_prop($self, node_id, key_id, value)");
  write_member<&ops::set_node_prop_by_name, NodeK, Str, Value>(c, "set_node_prop_by_name($self, node_id, key_name, value)");
  member<&ops::get_node_prop, NodeK, U32>(c, "get_node_prop($self, node_id, key_id)");
  write_member<&ops::delete_node_prop, NodeK, U32>(c, "delete_node_prop($self, node_id, key_id)");
  member<&ops::get_node_props, NodeK>(c, "get_node_props($self, node_id)");
  write_member<&ops::set_edge_prop, NodeK, U32, NodeK, U32, Value>(c, "set_edge_prop($self, src, etype, dst, key_id, value)");
  write_member<&ops::set_edge_prop_by_name, NodeK, U32, NodeK, Str, Value>(
      c, "set_edge_prop_by_name($self, src, etype, dst, key_name, value)");
  member<&ops::get_edge_prop, NodeK, U32, NodeK, U32>(c, "get_edge_prop($self, src, etype, dst, key_id)");
  write_member<&ops::delete_edge_prop, NodeK, U32, NodeK, U32>(c, "delete_edge_prop($self, src, etype, dst, key_id)");
  member<&ops::get_edge_props, NodeK, U32, NodeK>(c, "get_edge_props($self, src, etype, dst)");
  member<&ops::get_node_prop_string, NodeK, U32>(c, "get_node_prop_string($self, node_id, key_id)");
  member<&ops::get_node_prop_int, NodeK, U32>(c, "get_node_prop_int($self, node_id, key_id)");
  member<&ops::get_node_prop_float, NodeK, U32>(c, "get_node_prop_float($self, node_id, key_id)");
  member<&ops::get_node_prop_bool, NodeK, U32>(c, "get_node_prop_bool($self, node_id, key_id)");

  // Name dictionaries
  member<&ops::get_or_create_label, Str>(c, "get_or_create_label($self, name)");
  member<&ops::get_label_id, Str>(c, "get_label_id($self, name)");
  member<&ops::get_label_name, U32>(c, "get_label_name($self, id)");
  member<&ops::get_or_create_etype, Str>(c, "get_or_create_etype($self, name)");
  member<&ops::get_etype_id, Str>(c, "get_etype_id($self, name)");
  member<&ops::get_etype_name, U32>(c, "get_etype_name($self, id)");
  member<&ops::get_or_create_propkey, Str>(c, "get_or_create_propkey($self, name)");
  member<&ops::get_propkey_id, Str>(c, "get_propkey_id($self, name)");
  member<&ops::get_propkey_name, U32>(c, "get_propkey_name($self, id)");

  // Labels
  write_member<&ops::define_label, Str>(c, "define_label($self, name)");
  write_member<&ops::add_node_label, NodeK, U32>(c, "add_node_label($self, node_id, label_id)");
  write_member<&ops::add_node_label_by_name, NodeK, Str>(c, "add_node_label_by_name($self, node_id, label_name)");
  write_member<&ops::remove_node_label, NodeK, U32>(c, "remove_node_label($self, node_id, label_id)");
  member<&ops::node_has_label, NodeK, U32>(c, "node_has_label($self, node_id, label_id)");
  member<&ops::get_node_labels, NodeK>(c, "get_node_labels($self, node_id)");

  // Vectors
  // Vectors convert as every vector argument does (a NumPy row through its buffer), before any lock.
  write_member<&ops::set_node_vector, NodeK, U32, kind::F32ValuesK>(c, "set_node_vector($self, node_id, prop_key_id, vector)");
  member<&ops::get_node_vector, NodeK, U32>(c, "get_node_vector($self, node_id, prop_key_id)");
  write_member<&ops::delete_node_vector, NodeK, U32>(c, "delete_node_vector($self, node_id, prop_key_id)");
  member<&ops::has_node_vector, NodeK, U32>(c, "has_node_vector($self, node_id, prop_key_id)");

  // Neighbours
  member<&ops::traverse_out, NodeK, OptU32>(c, "traverse_out($self, node_id, etype=None)");
  member<&ops::traverse_out_with_keys, NodeK, OptU32>(c, "traverse_out_with_keys($self, node_id, etype=None)");
  member<&ops::traverse_out_count, NodeK, OptU32>(c, "traverse_out_count($self, node_id, etype=None)");
  member<&ops::traverse_in, NodeK, OptU32>(c, "traverse_in($self, node_id, etype=None)");
  member<&ops::traverse_in_with_keys, NodeK, OptU32>(c, "traverse_in_with_keys($self, node_id, etype=None)");
  member<&ops::traverse_in_count, NodeK, OptU32>(c, "traverse_in_count($self, node_id, etype=None)");

  // Traversal and paths
  declare_traversal_members(c);

  // Checkpoints, maintenance and statistics
  member_without_args<&ops::checkpoint>(c, "checkpoint($self)");
  member_without_args<&ops::background_checkpoint>(c, "background_checkpoint($self)");
  member<&ops::should_checkpoint, ThresholdKind>(c, "should_checkpoint($self, threshold=0.5)");
  member_exclusive<&ops::optimize, kind::Opt<kind::Obj<SingleFileOptimizeOptions>>>(c, "optimize($self, options=None)");
  member_exclusive<&ops::vacuum, ShrinkWalKind, kind::Opt<kind::U64>>(
      c, "vacuum($self, shrink_wal=True, min_wal_size=None)");
  member_without_args<&ops::stats>(c, "stats($self)");
  member_without_args<&ops::check>(c, "check($self)");

  // Caches
  member_without_args<&ops::cache_is_enabled>(c, "cache_is_enabled($self)");
  member<&ops::cache_invalidate_node, NodeK>(c, "cache_invalidate_node($self, node_id)");
  member<&ops::cache_invalidate_edge, NodeK, U32, NodeK>(c, "cache_invalidate_edge($self, src, etype, dst)");
  member<&ops::cache_invalidate_key, Str>(c, "cache_invalidate_key($self, key)");
  member_without_args<&ops::cache_clear>(c, "cache_clear($self)");
  member_without_args<&ops::cache_clear_query>(c, "cache_clear_query($self)");
  member_without_args<&ops::cache_clear_key>(c, "cache_clear_key($self)");
  member_without_args<&ops::cache_clear_property>(c, "cache_clear_property($self)");
  member_without_args<&ops::cache_clear_traversal>(c, "cache_clear_traversal($self)");
  member_without_args<&ops::cache_stats>(c, "cache_stats($self)");
  member_without_args<&ops::cache_reset_stats>(c, "cache_reset_stats($self)");

  declare_streaming_members(c);  // streaming and pagination
  declare_exchange_members(c);   // export and import
}

// ---- Module function ------------------------------------------------------------------------

PyObject* open_database_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature* sig = new Signature(Signature::parse("open_database()", "(path, options=None)"));
    PyObject* slots[kMaxParams];
    if (!match_args(*sig, args, nargs, kwnames, slots)) return nullptr;
    auto handle = open_from_args(*sig, slots);
    if (!handle) return nullptr;
    PyTypeObject* type = type_object<DatabaseRecord>();
    if (!type) return nullptr;
    PyObject* db = make_database(type, std::move(*handle));
    if (!db) throw std::runtime_error("could not allocate a Database object");
    return db;
  });
}

}  // namespace tovik::py
