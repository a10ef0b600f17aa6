// Database members: stream_nodes, stream_nodes_with_props, stream_edges, stream_edges_with_props,
// get_nodes_page and get_edges_page.
//
// Each body reads through one engine read view held for the whole call, so the listing, the keys
// and properties attached to it and a page's total all come from one state of the database. The
// option checks (a negative batch_size or limit) are part of the argument conversion: they are
// made before the Database lock is taken, so they win over "Database is closed".
#include "bindings/database_streaming.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/types/results.h"
#include "query/batches.h"
#include "query/pagination.h"

namespace tovik::py {
namespace {

constexpr char kNegativeBatchSizeMessage[] = "batch_size must be non-negative";
constexpr char kNegativeLimitMessage[] = "limit must be non-negative";

// What the page methods take from their options: the limit as given (0 when unset) and the cursor.
struct PageRequest {
  uint64_t limit = 0;
  std::optional<std::string> cursor;
};

// `options` of the streaming methods: None or a StreamOptions, reduced to its batch size (0 when
// unset); a negative batch size is refused here.
struct StreamOptionsArg {
  using type = uint64_t;
  static bool from_py(PyObject* o, type& out) {
    if (o == Py_None) return true;
    StreamOptions options;
    if (!kind::Obj<StreamOptions>::from_py(o, options)) return false;
    const int64_t b = options.batch_size.value_or(0);
    if (b < 0) {
      PyErr_SetString(PyExc_RuntimeError, kNegativeBatchSizeMessage);
      return false;
    }
    out = static_cast<uint64_t>(b);
    return true;
  }
};

// `options` of the page methods: None or a PaginationOptions; a negative limit is refused here.
struct PaginationOptionsArg {
  using type = PageRequest;
  static bool from_py(PyObject* o, type& out) {
    if (o == Py_None) return true;
    PaginationOptions options;
    if (!kind::Obj<PaginationOptions>::from_py(o, options)) return false;
    const int64_t limit = options.limit.value_or(0);
    if (limit < 0) {
      PyErr_SetString(PyExc_RuntimeError, kNegativeLimitMessage);
      return false;
    }
    out.limit = static_cast<uint64_t>(limit);
    out.cursor = std::move(options.cursor);
    return true;
  }
};

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// ---- Bodies (run under the Database lock; no Python here) ------------------------------------

Outcome<NodeBatches> stream_nodes_body(const DbHandle& h, uint64_t batch_size) {
  return h.visit([&](auto& db) -> Outcome<NodeBatches> { return stream_nodes(db.read(), batch_size); });
}

Outcome<Batches<NodeWithPropsRecord>> stream_nodes_with_props_body(const DbHandle& h, uint64_t batch_size) {
  return h.visit([&](auto& db) -> Outcome<Batches<NodeWithPropsRecord>> {
    return stream_nodes_with_props(db.read(), batch_size);
  });
}

Outcome<EdgeBatches> stream_edges_body(const DbHandle& h, uint64_t batch_size) {
  return h.visit([&](auto& db) -> Outcome<EdgeBatches> { return stream_edges(db.read(), batch_size); });
}

Outcome<Batches<EdgeWithPropsRecord>> stream_edges_with_props_body(const DbHandle& h, uint64_t batch_size) {
  return h.visit([&](auto& db) -> Outcome<Batches<EdgeWithPropsRecord>> {
    return stream_edges_with_props(db.read(), batch_size);
  });
}

// A page whose cursor cannot be placed in the listing is an error, never an empty last page.
template <class Page>
Outcome<Page> page_outcome(DbResult<Page> page) {
  if (!page) return fail("", page.error());
  return std::move(*page);
}

Outcome<NodePageRecord> get_nodes_page_body(const DbHandle& h, PageRequest request) {
  return h.visit([&](auto& db) -> Outcome<NodePageRecord> {
    return page_outcome(nodes_page(db.read(), request.limit, view_of(request.cursor)));
  });
}

Outcome<EdgePageRecord> get_edges_page_body(const DbHandle& h, PageRequest request) {
  return h.visit([&](auto& db) -> Outcome<EdgePageRecord> {
    return page_outcome(edges_page(db.read(), request.limit, view_of(request.cursor)));
  });
}

// ---- Results (built after the lock is released) ----------------------------------------------

PyObject* full_edge(const EdgeTriple& e) { return wrap(FullEdgeRecord{e.src, e.etype, e.dst}); }

template <class T>
PyObject* result_to_python(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, EdgeBatches>) {
    return build_list(v, [](const std::vector<EdgeTriple>& batch) { return build_list(batch, full_edge); });
  } else if constexpr (std::is_same_v<D, Batches<NodeWithPropsRecord>> ||
                       std::is_same_v<D, Batches<EdgeWithPropsRecord>>) {
    using Record = typename D::value_type::value_type;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
      PyObject* batch = wrap_list<Record>(std::move(v[i]));
      if (!batch) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), batch);
    }
    return list;
  } else if constexpr (std::is_same_v<D, NodePageRecord> || std::is_same_v<D, EdgePageRecord>) {
    return wrap<D>(std::move(v));
  } else {
    return to_python(v);  // node id batches: lists of lists of int
  }
}

// Record results are moved into their classes; everything else converts plainly.
struct StreamingResults {
  template <class T>
  static PyObject* convert(T& v) {
    return result_to_python(std::move(v));
  }
};

template <auto Body, class... Ks>
void member(ClassBuilder<DatabaseRecord>& c, const char* text_signature) {
  declare_member<Body, LockMode::Shared, StreamingResults, Ks...>(c, text_signature);
}

}  // namespace

void declare_streaming_members(ClassBuilder<DatabaseRecord>& c) {
  // Streaming and pagination
  member<&stream_nodes_body, StreamOptionsArg>(c, "stream_nodes($self, options=None)");
  member<&stream_nodes_with_props_body, StreamOptionsArg>(c, "stream_nodes_with_props($self, options=None)");
  member<&stream_edges_body, StreamOptionsArg>(c, "stream_edges($self, options=None)");
  member<&stream_edges_with_props_body, StreamOptionsArg>(c, "stream_edges_with_props($self, options=None)");
  member<&get_nodes_page_body, PaginationOptionsArg>(c, "get_nodes_page($self, options=None)");
  member<&get_edges_page_body, PaginationOptionsArg>(c, "get_edges_page($self, options=None)");
}

}  // namespace tovik::py
