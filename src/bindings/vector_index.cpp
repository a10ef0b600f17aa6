// The Python index classes `IvfIndex` and `IvfPqIndex`.
//
// Both follow one frame: the mechanism matches and converts the arguments first, then the body
// takes the object's lock (exclusive for the changing methods, shared for everything else),
// refuses a poisoned lock, calls the core index and converts the result. The two classes share
// that frame through `IndexOps`; only construction, the core calls' names and the texts differ.
#include <algorithm>
#include <new>
#include <stdexcept>

#include "bindings/vector.h"
#include "util/vector_growth.h"
#include "vector/distance.h"
#include "vector/ivf/serialize.h"

namespace tovik::py {

namespace {

constexpr char kAddTrainingPrefix[] = "Failed to add training vectors: ";
constexpr char kTrainPrefix[] = "Failed to train index: ";
constexpr char kInsertPrefix[] = "Failed to insert vector: ";
constexpr char kParseManifestPrefix[] = "Failed to parse manifest: ";
constexpr char kDeserializePrefix[] = "Failed to deserialize: ";
constexpr char kCreatePrefix[] = "Failed to create index: ";
// A query the trained index cannot compare (another length than its dimensions).
constexpr char kSearchPrefix[] = "Failed to search: ";

uint64_t widen(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// The lists a search probes: the options' n_probe or the index's, at most every cluster.
uint64_t probed_lists(const IvfIndex& index, const std::optional<SearchOptions>& o) {
  const uint64_t probes = o && o->n_probe ? *o->n_probe : index.config().n_probe;
  return std::min(probes, index.config().n_clusters);
}

// Per-class facts of the shared frame.
template <class Obj>
struct IndexTraits;

template <>
struct IndexTraits<IvfIndexObject> {
  using Index = IvfIndex;
  // The flat index reads every candidate's values: the whole manifest, resolved once.
  using Manifest = ManifestLookup;
  static constexpr const char* kReprName = "IvfIndex";
  static json::JsonResult<std::shared_ptr<const ManifestLookup>> parse(std::string_view text) {
    auto m = VectorManifest::from_json(text);
    if (!m.ok()) return Err(std::move(m).error());
    return std::make_shared<const ManifestLookup>(std::make_shared<const VectorManifest>(std::move(m).value()));
  }
  static bool trained(const IvfIndex& i) { return i.trained(); }
  static void changed(const IvfIndexObject& self) { self.lists->invalidate(); }
  // Through the list-ordered vectors once they pay for themselves, else through the lookup.
  static Result<std::vector<SearchResult>, IvfError> search(const IvfIndexObject& self, const IvfIndex& i,
                                                            const std::shared_ptr<const ManifestLookup>& m,
                                                            std::span<const float> q, uint64_t k,
                                                            const std::optional<SearchOptions>& o) {
    if (auto lists = self.lists->get(i, m, probed_lists(i, o))) return i.search(*lists, q, k, o);
    return i.search(*m, q, k, o);
  }
  static Result<std::vector<SearchResult>, IvfError> search_multi(const IvfIndexObject& self, const IvfIndex& i,
                                                                  const std::shared_ptr<const ManifestLookup>& m,
                                                                  const std::vector<std::vector<float>>& qs,
                                                                  int64_t k, std::string_view aggregation,
                                                                  const std::optional<SearchOptions>& o) {
    if (auto lists = self.lists->get(i, m, probed_lists(i, o) * qs.size())) {
      return i.search_multi(*lists, qs, k, aggregation, o);
    }
    return i.search_multi(*m, qs, k, aggregation, o);
  }
  static bool remove(IvfIndex& i, uint64_t id, std::span<const float> v) { return i.remove(id, v); }
  static SerializeResult<uint64_t> size(const IvfIndex& i) { return ivf_serialized_size(i); }
  static void write(const IvfIndex& i, MutBytes out) { write_ivf(i, out); }
  static SerializeResult<IvfIndex> read(Bytes b) { return deserialize_ivf(b); }
};

template <>
struct IndexTraits<IvfPqIndexObject> {
  using Index = IvfPqIndex;
  // IVF-PQ scores from its codes and looks up only the nodes of its results.
  using Manifest = VectorManifest;
  static constexpr const char* kReprName = "IvfPqIndex";
  static json::JsonResult<std::shared_ptr<const VectorManifest>> parse(std::string_view text) {
    auto m = VectorManifest::from_json(text, ManifestParts::NodeMap);
    if (!m.ok()) return Err(std::move(m).error());
    return std::make_shared<const VectorManifest>(std::move(m).value());
  }
  static bool trained(const IvfPqIndex& i) { return i.trained(); }
  // The core search skips a query of another length; from Python it is refused the way the IVF
  // index refuses it.
  static Result<void, IvfPqError> check_query(const IvfPqIndex& i, std::span<const float> q) {
    if (i.trained() && q.size() != i.dimensions()) return Err(IvfPqError::dimension_mismatch(i.dimensions(), q.size()));
    return {};
  }
  static void changed(const IvfPqIndexObject&) {}
  static Result<std::vector<SearchResult>, IvfPqError> search(const IvfPqIndexObject&, const IvfPqIndex& i,
                                                              const std::shared_ptr<const VectorManifest>& m,
                                                              std::span<const float> q, uint64_t k,
                                                              const std::optional<SearchOptions>& o) {
    TOVIK_TRY(check_query(i, q));
    return i.search(*m, q, k, o);
  }
  static Result<std::vector<SearchResult>, IvfPqError> search_multi(const IvfPqIndexObject&, const IvfPqIndex& i,
                                                                    const std::shared_ptr<const VectorManifest>& m,
                                                                    const std::vector<std::vector<float>>& qs,
                                                                    int64_t k, std::string_view aggregation,
                                                                    const std::optional<SearchOptions>& o) {
    for (const auto& q : qs) TOVIK_TRY(check_query(i, q));
    return i.search_multi(*m, qs, k, aggregation, o);
  }
  static bool remove(IvfPqIndex& i, uint64_t id, std::span<const float> v) { return i.remove(id, v); }
  static SerializeResult<uint64_t> size(const IvfPqIndex& i) { return ivf_pq_serialized_size(i); }
  static void write(const IvfPqIndex& i, MutBytes out) { write_ivf_pq(i, out); }
  static SerializeResult<IvfPqIndex> read(Bytes b) { return deserialize_ivf_pq(b); }
};

template <class Obj>
Obj make_object(typename IndexTraits<Obj>::Index index) {
  using Lock = typename decltype(Obj::lock)::element_type;
  Obj obj;
  obj.lock = std::make_shared<Lock>();
  // The lock is fresh and unshared: take it once to move the index in.
  auto guard = obj.lock->write();
  **guard = std::move(index);
  return obj;
}

// Whether the exception being handled says memory ran out: an allocation failed, or an array was
// asked to hold more than it can.
bool out_of_memory() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::length_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Runs `f(index)` with the lock held exclusively. Memory running out inside `f` raises MemoryError
// and leaves the lock as it was: every change of the core indexes is all or nothing under a failed
// allocation, so the index is what it was before the call and the next call works. Any other C++
// exception escaping `f` is an internal failure: it poisons the lock on its way out (the index may
// be half changed) and reaches Python as RuntimeError with the method's prefix.
template <class Obj, class F>
PyObject* with_write(const Obj& self, const char* prefix, F&& f) {
  try {
    auto guard = self.lock->write();
    if (!guard) {
      raise_poisoned_lock();
      return nullptr;
    }
    IndexTraits<Obj>::changed(self);
    try {
      return f(***guard);
    } catch (abi::__forced_unwind&) {
      throw;  // a thread ended (see poison_on_failure); out_of_memory() would end the process on it
    } catch (...) {
      if (!out_of_memory()) {
        guard->poison();
        throw;
      }
    }
    return PyErr_NoMemory();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_runtime(prefix, std::string("internal failure: ") + e.what());
  }
  return nullptr;
}

// Runs `f(index)` with the lock held shared. Memory running out raises MemoryError; a reader
// changes nothing, so the lock is never poisoned.
template <class Obj, class F>
PyObject* with_read(const Obj& self, F&& f) {
  auto guard = self.lock->read();
  if (!guard) {
    raise_poisoned_lock();
    return nullptr;
  }
  try {
    return f(***guard);
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ended; out_of_memory() would end the process on it
  } catch (...) {
    if (!out_of_memory()) throw;
  }
  return PyErr_NoMemory();
}

template <class E>
PyObject* results_to_list(const Result<std::vector<SearchResult>, E>& results) {
  if (!results.ok()) {
    raise_runtime(kSearchPrefix, results.error().message());
    return nullptr;
  }
  return build_list(results.value(), [](const SearchResult& r) { return SearchResultRecord::to_python(r); });
}

std::optional<SearchOptions> core_options(const std::optional<SearchOptionsRecord>& o) {
  if (!o) return std::nullopt;
  return o->to_core();
}

template <class Obj>
struct IndexOps {
  using T = IndexTraits<Obj>;
  using Index = typename T::Index;

  static PyObject* add_training_vectors(const Obj& self, F32Stacked vectors, Count num_vectors) {
    return with_write(self, kAddTrainingPrefix, [&](Index& index) -> PyObject* {
      auto r = index.add_training_vectors(vectors.values, num_vectors.value);
      if (!r.ok()) {
        raise_runtime(kAddTrainingPrefix, r.error().message());
        return nullptr;
      }
      Py_RETURN_NONE;
    });
  }

  static PyObject* train(const Obj& self) {
    return with_write(self, kTrainPrefix, [&](Index& index) -> PyObject* {
      auto r = index.train();
      if (!r.ok()) {
        raise_runtime(kTrainPrefix, r.error().message());
        return nullptr;
      }
      Py_RETURN_NONE;
    });
  }

  static PyObject* insert(const Obj& self, VectorIdArg vector_id, F32Vector vector) {
    return with_write(self, kInsertPrefix, [&](Index& index) -> PyObject* {
      auto r = index.insert(vector_id.value, vector.values);
      if (!r.ok()) {
        raise_runtime(kInsertPrefix, r.error().message());
        return nullptr;
      }
      Py_RETURN_NONE;
    });
  }

  static PyObject* remove(const Obj& self, VectorIdArg vector_id, F32Vector vector) {
    return with_write(self, "", [&](Index& index) -> PyObject* {
      return PyBool_FromLong(T::remove(index, vector_id.value, vector.values) ? 1 : 0);
    });
  }

  static PyObject* clear(const Obj& self) {
    return with_write(self, "", [&](Index& index) -> PyObject* {
      index.clear();
      Py_RETURN_NONE;
    });
  }

  // The manifest of a search, parsed under the index's lock as the search's first step (or kept
  // from the previous search with the same text); null with the parse error raised.
  static std::shared_ptr<const typename T::Manifest> manifest_of(const Obj& self, const ManifestText& text) {
    auto manifest = self.manifests->get(text, &T::parse);
    if (!manifest.ok()) {
      raise_runtime(kParseManifestPrefix, manifest.error().display());
      return nullptr;
    }
    return std::move(manifest).value();
  }

  static PyObject* search(const Obj& self, ManifestText manifest_json, F32Vector query, Count k,
                          std::optional<SearchOptionsRecord> options) {
    return with_read(self, [&](const Index& index) -> PyObject* {
      const auto manifest = manifest_of(self, manifest_json);
      if (!manifest) return nullptr;
      return results_to_list(T::search(self, index, manifest, query.values, k.value, core_options(options)));
    });
  }

  static PyObject* search_multi(const Obj& self, ManifestText manifest_json, F32Rows queries, Count k,
                                std::string aggregation, std::optional<SearchOptionsRecord> options) {
    return with_read(self, [&](const Index& index) -> PyObject* {
      const auto manifest = manifest_of(self, manifest_json);
      if (!manifest) return nullptr;
      std::vector<std::vector<float>> qs(queries.rows());
      for (size_t i = 0; i < queries.rows(); ++i) append_values(qs[i], queries.row(i).data(), queries.row(i).size());
      // k arrives sign-extended; the multi-query search takes it signed (negative keeps every result).
      return results_to_list(T::search_multi(self, index, manifest, qs, static_cast<int64_t>(k.value), aggregation,
                                             core_options(options)));
    });
  }

  static PyObject* stats(const Obj& self) {
    return with_read(self, [&](const Index& index) -> PyObject* { return IvfStatsRecord::to_python(index.stats()); });
  }

  static PyObject* serialize(const Obj& self) {
    return with_read(self, [&](const Index& index) -> PyObject* {
      auto size = T::size(index);
      if (!size.ok()) {
        raise_runtime("Failed to serialize: ", size.error().message());
        return nullptr;
      }
      // Written straight into the bytes object: one allocation, no copy.
      PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size.value()));
      if (!bytes) return nullptr;
      T::write(index, MutBytes(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes)), size.value()));
      return bytes;
    });
  }

  static PyObject* deserialize(BytesArg data) {
    Bytes b(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.object)),
            static_cast<size_t>(PyBytes_GET_SIZE(data.object)));
    auto index = T::read(b);
    if (!index.ok()) {
      raise_runtime(kDeserializePrefix, index.error().message());
      return nullptr;
    }
    return wrap(make_object<Obj>(std::move(index).value()));
  }

  static PyObject* get_dimensions(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      return with_read(as_obj<Obj>(self)->value, [&](const Index& index) -> PyObject* {
        return PyLong_FromLong(static_cast<int32_t>(static_cast<uint32_t>(index.dimensions())));
      });
    });
  }

  static PyObject* get_trained(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      return with_read(as_obj<Obj>(self)->value,
                       [&](const Index& index) -> PyObject* { return PyBool_FromLong(T::trained(index) ? 1 : 0); });
    });
  }

  static PyObject* repr(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      return with_read(as_obj<Obj>(self)->value, [&](const Index& index) -> PyObject* {
        std::string s = std::string(T::kReprName) + "(dimensions=" + std::to_string(index.dimensions()) +
                        ", trained=" + bool_text(T::trained(index)) + ")";
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
      });
    });
  }

  // The constructor's two roads (vectorcall and tp_new) meet here with the matched arguments.
  static PyObject* construct(PyObject* const* slots);

  static PyObject* new_vectorcall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      PyObject* slots[kMaxParams];
      if (!match_args(constructor_signature<Obj>(), args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
      return construct(slots);
    });
  }

  static PyObject* new_tuple(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      PyObject* slots[kMaxParams];
      if (!match_args_tuple(constructor_signature<Obj>(), args, kwargs, slots)) return nullptr;
      return construct(slots);
    });
  }

  static void declare(ClassBuilder<Obj>& c, const char* constructor_signature) {
    c.raw_constructor(constructor_signature, &new_tuple, &new_vectorcall)
        .raw_getter("dimensions", &get_dimensions, "Get the number of dimensions")
        .raw_getter("trained", &get_trained, "Check if the index is trained")
        .slot(Py_tp_repr, reinterpret_cast<void*>(&repr));
  }
};

template <>
PyObject* IndexOps<IvfIndexObject>::construct(PyObject* const* slots) {
  const Signature& sig = constructor_signature<IvfIndexObject>();
  Count dimensions;
  std::optional<IvfConfigRecord> config;
  if (!convert_arg<kind::CountK>(slots[0], sig.names[0].c_str(), dimensions)) return nullptr;
  if (!convert_arg<kind::Opt<kind::Obj<IvfConfigRecord>>>(slots[1], sig.names[1].c_str(), config)) return nullptr;
  IvfConfig core;
  core.n_clusters = config && config->n_clusters ? widen(*config->n_clusters) : 100;
  core.n_probe = config && config->n_probe ? widen(*config->n_probe) : 10;
  core.metric = config && config->metric ? parse_distance_metric(*config->metric) : DistanceMetric::Cosine;
  auto index = IvfIndex::create(dimensions.value, core);
  if (!index.ok()) {
    raise_runtime(kCreatePrefix, index.error().message());
    return nullptr;
  }
  return wrap(make_object<IvfIndexObject>(std::move(index).value()));
}

template <>
PyObject* IndexOps<IvfPqIndexObject>::construct(PyObject* const* slots) {
  const Signature& sig = constructor_signature<IvfPqIndexObject>();
  Count dimensions;
  std::optional<IvfConfigRecord> ivf;
  std::optional<PqConfigRecord> pq;
  std::optional<bool> use_residuals;
  if (!convert_arg<kind::CountK>(slots[0], sig.names[0].c_str(), dimensions) ||
      !convert_arg<kind::Opt<kind::Obj<IvfConfigRecord>>>(slots[1], sig.names[1].c_str(), ivf) ||
      !convert_arg<kind::Opt<kind::Obj<PqConfigRecord>>>(slots[2], sig.names[2].c_str(), pq) ||
      !convert_arg<kind::Opt<kind::Bool>>(slots[3], sig.names[3].c_str(), use_residuals)) {
    return nullptr;
  }
  IvfPqConfig core;
  if (ivf && ivf->n_clusters) core.n_clusters = widen(*ivf->n_clusters);
  if (ivf && ivf->n_probe) core.n_probe = widen(*ivf->n_probe);
  if (ivf && ivf->metric) core.metric = parse_distance_metric(*ivf->metric);
  if (pq && pq->num_subspaces) core.num_subspaces = widen(*pq->num_subspaces);
  if (pq && pq->num_centroids) core.num_centroids = widen(*pq->num_centroids);
  if (pq && pq->max_iterations) core.max_iterations = widen(*pq->max_iterations);
  if (use_residuals) core.use_residuals = *use_residuals;
  // Every configuration check runs before anything is allocated.
  auto index = IvfPqIndex::create(dimensions.value, core);
  if (!index.ok()) {
    raise_runtime(kCreatePrefix, index.error().message());
    return nullptr;
  }
  return wrap(make_object<IvfPqIndexObject>(std::move(index).value()));
}

}  // namespace

std::shared_ptr<const ListVectors> IvfListCache::get(const IvfIndex& index,
                                                     const std::shared_ptr<const ManifestLookup>& manifest,
                                                     uint64_t probes) {
  std::lock_guard<std::mutex> guard(mu_);
  if (manifest_ != manifest) {
    manifest_ = manifest;
    probed_ = 0;
    lists_.reset();
  }
  if (lists_) return lists_;
  probed_ += probes;
  if (probed_ < index.config().n_clusters) return nullptr;
  lists_ = std::make_shared<const ListVectors>(index, manifest);
  return lists_;
}

void IvfListCache::invalidate() {
  std::lock_guard<std::mutex> guard(mu_);
  probed_ = 0;
  lists_.reset();
}

void PyClass<IvfIndexObject>::declare(ClassBuilder<IvfIndexObject>& c) {
  using Ops = IndexOps<IvfIndexObject>;
  c.name("IvfIndex").doc("IVF (Inverted File) index for approximate nearest neighbor search");
  Ops::declare(c, "(dimensions, config=None)");
  c.method<&Ops::add_training_vectors>("add_training_vectors($self, vectors, num_vectors)", "Add training vectors")
      .method<&Ops::train>("train($self)", "Train the index on added training vectors")
      .method<&Ops::insert>("insert($self, vector_id, vector)", "Insert a vector into the index")
      .method<&Ops::remove>("delete($self, vector_id, vector)", "Delete a vector from the index")
      .method<&Ops::clear>("clear($self)", "Clear all data from the index")
      .method<&Ops::search>("search($self, manifest_json, query, k, options=None)", "Search for k nearest neighbors")
      .method<&Ops::search_multi>("search_multi($self, manifest_json, queries, k, aggregation, options=None)",
                                  "Search with multiple query vectors")
      .method<&Ops::stats>("stats($self)", "Get index statistics")
      .method<&Ops::serialize>("serialize($self)", "Serialize the index to bytes")
      .static_method<&Ops::deserialize>("deserialize(data)", "Deserialize an index from bytes");
}

void PyClass<IvfPqIndexObject>::declare(ClassBuilder<IvfPqIndexObject>& c) {
  using Ops = IndexOps<IvfPqIndexObject>;
  c.name("IvfPqIndex").doc("IVF-PQ combined index for memory-efficient approximate nearest neighbor search");
  Ops::declare(c, "(dimensions, ivf_config=None, pq_config=None, use_residuals=None)");
  c.method<&Ops::add_training_vectors>("add_training_vectors($self, vectors, num_vectors)", "Add training vectors")
      .method<&Ops::train>("train($self)", "Train the index")
      .method<&Ops::insert>("insert($self, vector_id, vector)", "Insert a vector")
      .method<&Ops::remove>("delete($self, vector_id, vector)", "Delete a vector")
      .method<&Ops::clear>("clear($self)", "Clear the index")
      .method<&Ops::search>("search($self, manifest_json, query, k, options=None)",
                            "Search for k nearest neighbors using PQ distance approximation")
      .method<&Ops::search_multi>("search_multi($self, manifest_json, queries, k, aggregation, options=None)",
                                  "Search with multiple query vectors")
      .method<&Ops::stats>("stats($self)", "Get index statistics")
      .method<&Ops::serialize>("serialize($self)", "Serialize the index to bytes")
      .static_method<&Ops::deserialize>("deserialize(data)", "Deserialize an index from bytes");
}

}  // namespace tovik::py
