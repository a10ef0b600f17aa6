// The Python vector classes: the option and result classes (`IvfConfig`, `PqConfig`,
// `SearchOptions`, `SearchResult`, `IvfStats`, the unregistered `BruteForceResult`), the two index
// classes (`IvfIndex`, `IvfPqIndex`) and the module function `brute_force_search`.
//
// Python conventions shared by all of them: counts are Python ints taken as signed 32-bit values
// and widened to unsigned 64-bit by sign extension (-1 becomes 2^64 - 1); vector ids are signed
// 64-bit ints carrying the unsigned id's bits; vectors are sequences of numbers (never `str`), each
// read as a 64-bit float and rounded to f32 — an object exposing a float64 or float32 buffer (a
// NumPy array) is read through the buffer, with the same values. Each index object keeps its index
// behind a reader-writer lock that an internal failure in an exclusive section poisons.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bindings/poison_lock.h"
#include "bindings/pyclass.h"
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

namespace kind {
// A vector as a plain array of f32: a buffer of numbers is read in place (float32 rows copied as
// they are), a list or tuple element by element, any other sequence through a private list.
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
struct F32RowsK {
  using type = F32Rows;
  static bool from_py(PyObject* o, F32Rows& out);
};
struct BytesK {
  using type = BytesArg;
  static bool from_py(PyObject* o, BytesArg& out);
};
}  // namespace kind

template <>
struct DefaultKindOf<Count> {
  using type = kind::CountK;
};
template <>
struct DefaultKindOf<VectorIdArg> {
  using type = kind::VectorIdK;
};
template <>
struct DefaultKindOf<F32Vector> {
  using type = kind::F32VecK;
};
template <>
struct DefaultKindOf<F32Rows> {
  using type = kind::F32RowsK;
};
template <>
struct DefaultKindOf<BytesArg> {
  using type = kind::BytesK;
};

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

// The record of an `IvfIndex` object: the index behind its own poisonable reader-writer lock.
struct IvfIndexObject {
  std::shared_ptr<PoisonRwLock<std::optional<IvfIndex>>> lock;
};
struct IvfPqIndexObject {
  std::shared_ptr<PoisonRwLock<std::optional<IvfPqIndex>>> lock;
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
