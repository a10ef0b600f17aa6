// The Python vector classes: the option and result classes (`IvfConfig`, `PqConfig`,
// `SearchOptions`, `SearchResult`, `IvfStats`, the unregistered `BruteForceResult`), the two index
// classes (`IvfIndex`, `IvfPqIndex`) and the module function `brute_force_search`.
//
// Python conventions shared by all of them: counts are Python ints taken as signed 32-bit values
// and widened to unsigned 64-bit by sign extension (-1 becomes 2^64 - 1); vector ids are signed
// 64-bit ints carrying the unsigned id's bits; vectors are sequences of numbers (never `str`), each
// read as a 64-bit float and rounded to f32 — a NumPy array, an `array.array` or a memoryview of
// float32, float64 or integers is read through its buffer, with the values its elements give, and a
// list or tuple element by element into one array, in time linear in its length. Where a list of
// vectors is taken, a buffer of two dimensions is one (its rows); where one vector is, one of one
// dimension; an array of any other number of dimensions is refused with a TypeError of this
// module's own, and complex numbers (which NumPy would cut to their real parts) as a Python complex
// is. The same reader serves `PropValue.vector`, whose values stay 64-bit floats (`F64VecK`). Each index object
// keeps its index behind a reader-writer lock that an internal failure in an exclusive section
// poisons, and the last manifest its searches parsed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/pyclass/pyclass.h"
#include "util/poison_lock.h"
#include "vector/ivf/index.h"
#include "vector/ivf_pq.h"

namespace tovik::py {

// ---- Argument kinds ----------------------------------------------------------------------------

// A count: signed 32-bit in Python, sign-extended to unsigned 64-bit.
struct Count {
  uint64_t value = 0;
};
// A vector id: a signed 64-bit int whose bits are the unsigned id.
struct VectorIdArg {
  uint64_t value = 0;
};
// One vector, already rounded to f32.
struct F32Vector {
  std::vector<float> values;
};
// One vector of 64-bit floats (the `PropValue.vector` argument).
struct F64Vector {
  std::vector<double> values;
};
// Vectors written out one after another, as training takes them: one sequence of all their values,
// or a buffer of two dimensions (a NumPy matrix) whose rows are the vectors.
struct F32Stacked {
  std::vector<float> values;
};
// A list of vectors of possibly different lengths, stored back to back.
struct F32Rows {
  std::vector<float> values;
  std::vector<size_t> starts;  // row i is values[starts[i] .. starts[i + 1]); one more entry than rows
  size_t rows() const { return starts.empty() ? 0 : starts.size() - 1; }
  std::span<const float> row(size_t i) const {
    return std::span<const float>(values.data() + starts[i], starts[i + 1] - starts[i]);
  }
};
// A `bytes` object (or a subclass), borrowed for the call.
struct BytesArg {
  PyObject* object = nullptr;
};
// Manifest text: a `str` (or a subclass) borrowed for the call, with its UTF-8 form, which the str
// object itself keeps (no copy is made).
struct ManifestText {
  PyObject* object = nullptr;
  std::string_view utf8;
};

namespace kind {
// A vector as a plain array of f32: a buffer of numbers is read in place (float32 rows copied as
// they are), a list or tuple element by element, any other sequence through a private list. A
// buffer is used only when the object's iteration gives the same numbers (a NumPy array, an
// `array.array`, a memoryview, or a Python subclass that defines none of `__getitem__`, `__iter__`
// and `__buffer__`).
struct F32ValuesK {
  using type = std::vector<float>;
  static bool from_py(PyObject* o, std::vector<float>& out);
};
struct CountK {
  using type = Count;
  static bool from_py(PyObject* o, Count& out);
};
struct VectorIdK {
  using type = VectorIdArg;
  static bool from_py(PyObject* o, VectorIdArg& out);
};
struct F32VecK {
  using type = F32Vector;
  static bool from_py(PyObject* o, F32Vector& out);
};
// The f64 form of F32VecK, with the same roads and errors; float64 buffers are copied as they are.
struct F64VecK {
  using type = F64Vector;
  static bool from_py(PyObject* o, F64Vector& out);
};
struct F32RowsK {
  using type = F32Rows;
  static bool from_py(PyObject* o, F32Rows& out);
};
// As F32VecK, and a buffer of two dimensions read row after row (float32 rows copied as they are).
struct F32StackedK {
  using type = F32Stacked;
  static bool from_py(PyObject* o, F32Stacked& out);
};
struct BytesK {
  using type = BytesArg;
  static bool from_py(PyObject* o, BytesArg& out);
};
// Refuses what the `str` kind refuses, with the same errors.
struct ManifestTextK {
  using type = ManifestText;
  static bool from_py(PyObject* o, ManifestText& out);
};
}  // namespace kind

template <>
struct DefaultKindOf<Count> : KindIs<kind::CountK> {};
template <>
struct DefaultKindOf<VectorIdArg> : KindIs<kind::VectorIdK> {};
template <>
struct DefaultKindOf<F32Vector> : KindIs<kind::F32VecK> {};
template <>
struct DefaultKindOf<F64Vector> : KindIs<kind::F64VecK> {};
template <>
struct DefaultKindOf<F32Stacked> : KindIs<kind::F32StackedK> {};
template <>
struct DefaultKindOf<F32Rows> : KindIs<kind::F32RowsK> {};
template <>
struct DefaultKindOf<BytesArg> : KindIs<kind::BytesK> {};
template <>
struct DefaultKindOf<ManifestText> : KindIs<kind::ManifestTextK> {};

// ---- Option and result records -----------------------------------------------------------------

struct IvfConfigRecord {
  std::optional<int32_t> n_clusters;
  std::optional<int32_t> n_probe;
  std::optional<std::string> metric;
};

struct PqConfigRecord {
  std::optional<int32_t> num_subspaces;
  std::optional<int32_t> num_centroids;
  std::optional<int32_t> max_iterations;
};

struct SearchOptionsRecord {
  std::optional<int32_t> n_probe;
  std::optional<double> threshold;

  // The core form: n_probe sign-extended, threshold rounded to f32.
  SearchOptions to_core() const;
};

struct SearchResultRecord {
  int64_t vector_id = 0;
  int64_t node_id = 0;
  double distance = 0;
  double similarity = 0;

  static SearchResultRecord from_core(const SearchResult& r);
  // A new Python object; null with an error set on failure.
  static PyObject* to_python(const SearchResult& r);
};

struct IvfStatsRecord {
  bool trained = false;
  int32_t n_clusters = 0;
  int64_t total_vectors = 0;
  double avg_vectors_per_cluster = 0;
  int32_t empty_cluster_count = 0;
  int32_t min_cluster_size = 0;
  int32_t max_cluster_size = 0;

  static IvfStatsRecord from_core(const IvfStats& s);
  static PyObject* to_python(const IvfStats& s);
};

struct BruteForceResultRecord {
  int64_t node_id = 0;
  double distance = 0;
  double similarity = 0;

  static PyObject* to_python(const BruteForceResultRecord& r);
};

// ---- Index objects -------------------------------------------------------------------------------

// The last manifest an index object searched with, parsed, with the text object it came from. A
// search that passes the same text again (the same str object, or an equal one) reuses it instead
// of parsing tens of megabytes of JSON per call; the parse is a function of the text alone, so the
// results and errors are those of parsing again. A text that does not parse is not kept.
//
// The kept str is held by a strong reference, so its identity cannot pass to another object; the
// reference is dropped with the cache, which lives in the index object and so dies under the
// interpreter lock. Lookups take the cache's own mutex, apart from the index's lock.
template <class Parsed>
class ManifestCache {
 public:
  ManifestCache() = default;
  ManifestCache(const ManifestCache&) = delete;
  ManifestCache& operator=(const ManifestCache&) = delete;
  ~ManifestCache() { Py_XDECREF(text_); }

  // The parsed form of `text`, from `parse(utf8)` (a JsonResult<std::shared_ptr<const Parsed>>)
  // unless the text is the one kept.
  template <class Parse>
  json::JsonResult<std::shared_ptr<const Parsed>> get(const ManifestText& text, Parse&& parse) {
    std::lock_guard<std::mutex> guard(mu_);
    if (parsed_ && text.object == text_) return parsed_;
    if (parsed_ && text.utf8 == utf8_) {
      // An equal text in a new object (compared at memory speed): keep the parse, and keep the new
      // object, which the caller is likely to pass again.
      adopt(text);
      return parsed_;
    }
    auto fresh = parse(text.utf8);
    if (!fresh.ok()) return fresh;
    adopt(text);
    parsed_ = fresh.value();
    return parsed_;
  }

 private:
  void adopt(const ManifestText& text) {
    Py_INCREF(text.object);
    Py_XDECREF(text_);
    text_ = text.object;
    utf8_ = text.utf8;
  }

  std::mutex mu_;
  PyObject* text_ = nullptr;  // strong reference
  std::string_view utf8_;     // kept alive by text_
  std::shared_ptr<const Parsed> parsed_;
};

// The lists of an IVF index object laid out with the vectors of the manifest it searches
// (`ListVectors`): a copy of every listed vector, which makes a probed list one block to scan. Making
// it costs about what scanning every list once costs, so it is made only once searches of one
// manifest and one index state have probed as many lists as the index has (then it has paid for
// itself at most twice over, whatever comes next). Any change of the index drops it.
class IvfListCache {
 public:
  // The lists for `manifest` and the index as it is, or null while they are not worth making; a
  // search that goes without them counts the lists it probes.
  std::shared_ptr<const ListVectors> get(const IvfIndex& index, const std::shared_ptr<const ManifestLookup>& manifest,
                                         uint64_t probes);
  // The index changed.
  void invalidate();

 private:
  std::mutex mu_;
  std::shared_ptr<const ManifestLookup> manifest_;  // what the count and the lists are for
  uint64_t probed_ = 0;
  std::shared_ptr<const ListVectors> lists_;
};

// The record of an `IvfIndex` object: the index behind its own poisonable reader-writer lock, and
// the manifest its searches last read (resolved for the flat index, only the node map for IVF-PQ).
struct IvfIndexObject {
  std::shared_ptr<PoisonRwLock<std::optional<IvfIndex>>> lock;
  std::shared_ptr<ManifestCache<ManifestLookup>> manifests = std::make_shared<ManifestCache<ManifestLookup>>();
  std::shared_ptr<IvfListCache> lists = std::make_shared<IvfListCache>();
};
struct IvfPqIndexObject {
  std::shared_ptr<PoisonRwLock<std::optional<IvfPqIndex>>> lock;
  std::shared_ptr<ManifestCache<VectorManifest>> manifests = std::make_shared<ManifestCache<VectorManifest>>();
};

TOVIK_PYCLASS(IvfConfigRecord, "IvfConfig");
TOVIK_PYCLASS(PqConfigRecord, "PqConfig");
TOVIK_PYCLASS(SearchOptionsRecord, "SearchOptions");
TOVIK_PYCLASS(SearchResultRecord, "SearchResult");
TOVIK_PYCLASS(IvfStatsRecord, "IvfStats");
TOVIK_PYCLASS(BruteForceResultRecord, "BruteForceResult");
TOVIK_PYCLASS(IvfIndexObject, "IvfIndex");
TOVIK_PYCLASS(IvfPqIndexObject, "IvfPqIndex");

// The module function `brute_force_search(vectors, node_ids, query, k, metric=None)`.
PyObject* brute_force_search(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Raises RuntimeError `prefix` + `message`.
void raise_runtime(const std::string& prefix, const std::string& message);

}  // namespace tovik::py
