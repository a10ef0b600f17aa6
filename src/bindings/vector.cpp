// Argument kinds of the vector classes, the option and result classes, and brute-force search.
#include "bindings/vector.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>
#include <type_traits>

#include "util/format_number.h"
#include "util/row_copy.h"
#include "util/vector_growth.h"
#include "vector/distance.h"

namespace tovik::py {

void raise_runtime(const std::string& prefix, const std::string& message) {
  std::string text = prefix + message;
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
}

// ---- Argument kinds ----------------------------------------------------------------------------

namespace {

// True when iterating an object of type `tp` gives exactly the numbers its buffer holds, so that
// reading the buffer gives what the element-by-element road gives: a NumPy array, an `array.array`
// or a memoryview, or a Python subclass of one in which no class defines `__getitem__`, `__iter__`
// or `__buffer__`. A subclass that does (a masked array turns masked items into NaN) and every other
// type are read element by element; their buffer is not even asked for, since asking may run
// Python code.
bool iterates_as_buffer(PyTypeObject* tp) {
  // The nearest type defined in C: Python classes are the only mutable types.
  PyTypeObject* base = tp;
  while (base != nullptr && !(PyType_GetFlags(base) & Py_TPFLAGS_IMMUTABLETYPE)) base = base->tp_base;
  if (base == nullptr) return false;
  const std::string_view name = base->tp_name;
  if (name != "numpy.ndarray" && name != "array.array" && name != "memoryview") return false;
  if (base == tp) return true;
  // The classes before the base in the method order: Python classes that define none of the three.
  // (Their item slot is never the base's own, even when they inherit `__getitem__` unchanged.)
  static PyObject* const kOverrides[] = {PyUnicode_InternFromString("__getitem__"),
                                         PyUnicode_InternFromString("__iter__"),
                                         PyUnicode_InternFromString("__buffer__")};
  PyObject* mro = tp->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (t == base) return true;
    if ((PyType_GetFlags(t) & Py_TPFLAGS_IMMUTABLETYPE) || t->tp_dict == nullptr) return false;
    for (PyObject* override_name : kOverrides) {
      if (override_name == nullptr) {
        PyErr_Clear();
        return false;
      }
      if (PyDict_GetItemWithError(t->tp_dict, override_name) != nullptr) return false;
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
    }
  }
  return false;
}

// A buffer of numbers of `ndim` dimensions in native byte order, held for the call: float32,
// float64 or integers of any width, one type character each, offered by an object whose iteration
// gives the same numbers (`iterates_as_buffer`). Other buffers (and bytes, which is a sequence of
// integers anyway) are refused without an error, for the element-by-element road.
class NumberBuffer {
 public:
  NumberBuffer() = default;
  NumberBuffer(const NumberBuffer&) = delete;
  NumberBuffer& operator=(const NumberBuffer&) = delete;
  ~NumberBuffer() { release(); }

  // False (and no error) when `o` offers no such buffer; integers only when `floats` is false.
  // `dimensions()` then tells how many the buffer has when it has some other number, and
  // `holds_complex()` whether its elements are complex numbers.
  bool open(PyObject* o, int ndim, bool floats) {
    if (!iterates_as_buffer(Py_TYPE(o)) || !PyObject_CheckBuffer(o)) return false;
    if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    dimensions_ = view_.ndim;
    const char* f = view_.format ? view_.format : "";
    if (*f == '<' || *f == '=' || *f == '@') ++f;  // native forms only
    type_ = f[0];
    complex_ = type_ == 'Z';  // Zf, Zd, Zg: complex of float, double, long double
    const Py_ssize_t size = element_size(type_, floats);
    if (view_.ndim != ndim || f[0] == '\0' || f[1] != '\0' || size == 0 || view_.itemsize != size) {
      release();
      return false;
    }
    return true;
  }
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }

  const Py_buffer& view() const { return view_; }
  char type() const { return type_; }
  // The dimensions of the last buffer offered (-1 when none was).
  int dimensions() const { return dimensions_; }
  // Whether the last buffer offered holds complex numbers.
  bool holds_complex() const { return complex_; }
  // f(T{}) for the element type T.
  template <class F>
  decltype(auto) with_type(F&& f) const {
    switch (type_) {
      case 'f': return f(float{});
      case 'd': return f(double{});
      case 'b': return f(static_cast<signed char>(0));
      case 'B': return f(static_cast<unsigned char>(0));
      case 'h': return f(short{});
      case 'H': return f(static_cast<unsigned short>(0));
      case 'i': return f(int{});
      case 'I': return f(0u);
      case 'l': return f(0L);
      case 'L': return f(0UL);
      case 'q': return f(0LL);
      default: return f(0ULL);  // 'Q': open() accepts nothing else
    }
  }

 private:
  static Py_ssize_t element_size(char type, bool floats) {
    switch (type) {
      case 'f': return floats ? sizeof(float) : 0;
      case 'd': return floats ? sizeof(double) : 0;
      case 'b': case 'B': return 1;
      case 'h': case 'H': return sizeof(short);
      case 'i': case 'I': return sizeof(int);
      case 'l': case 'L': return sizeof(long);
      case 'q': case 'Q': return sizeof(long long);
      default: return 0;
    }
  }

  Py_buffer view_{};
  bool held_ = false;
  char type_ = 0;
  int dimensions_ = -1;
  bool complex_ = false;
};

// Vectors from a buffer of numbers, each value taken as a Python number would be: to a 64-bit float
// (integers rounded to the nearest, as int.__float__ rounds), then, for f32 vectors, rounded to f32.
class FloatBuffer {
 public:
  // False (and no error) when `o` offers no suitable buffer.
  bool open(PyObject* o, int ndim) { return buf_.open(o, ndim, true); }
  // The dimensions of the buffer last offered, suitable or not (-1 when none was).
  int dimensions() const { return buf_.dimensions(); }
  // Whether the buffer last offered holds complex numbers (never suitable).
  bool holds_complex() const { return buf_.holds_complex(); }

  Py_ssize_t shape(int d) const { return buf_.view().shape[d]; }
  // Row i of a 2-D float32 buffer whose rows are contiguous and lie a whole number of floats apart,
  // in place; null otherwise.
  const float* row_in_place(Py_ssize_t i) const {
    const Py_buffer& v = buf_.view();
    if (buf_.type() != 'f' || v.ndim != 2 || v.strides[1] != 4 || v.strides[0] < 0 || v.strides[0] % 4 != 0) {
      return nullptr;
    }
    return reinterpret_cast<const float*>(static_cast<const char*>(v.buf) + i * v.strides[0]);
  }
  // The distance between the rows that `row_in_place` gives, in floats.
  size_t row_stride_in_floats() const { return static_cast<size_t>(buf_.view().strides[0] / 4); }
  // Appends row `i` of a 2-D buffer (or the whole of a 1-D one, i = 0) to f32 or f64 values, each
  // written once into memory not filled first. Contiguous rows of f32 or f64 go through the row
  // copy (util/row_copy.h), at one speed wherever the allocator put the values: as they are when
  // they hold the values' own type, widened or narrowed when they hold the other.
  template <class V>
  void append_row(Py_ssize_t i, std::vector<V>& out) const {
    static_assert(std::is_same_v<V, float> || std::is_same_v<V, double>);
    const Py_buffer& v = buf_.view();
    const int last = v.ndim - 1;
    const Py_ssize_t n = v.shape[last];
    const Py_ssize_t stride = v.strides[last];
    const char* p = static_cast<const char*>(v.buf) + (v.ndim == 2 ? i * v.strides[0] : 0);
    const char own = std::is_same_v<V, float> ? 'f' : 'd', other = std::is_same_v<V, float> ? 'd' : 'f';
    if (buf_.type() == own && stride == sizeof(V)) {
      append_values(out, p, static_cast<size_t>(n));
      return;
    }
    V* dst = grow_unwritten(out, static_cast<size_t>(n));
    if (buf_.type() == other && stride == static_cast<Py_ssize_t>(sizeof(V) == 4 ? 8 : 4)) {
      if constexpr (std::is_same_v<V, float>) {
        narrow_row(dst, p, static_cast<size_t>(n));
      } else {
        widen_row(dst, p, static_cast<size_t>(n));
      }
      return;
    }
    buf_.with_type([&](auto zero) {
      using T = decltype(zero);
      for (Py_ssize_t j = 0; j < n; ++j, p += stride) {
        T x;
        std::memcpy(&x, p, sizeof x);
        dst[j] = static_cast<V>(static_cast<double>(x));
      }
    });
  }

 private:
  NumberBuffer buf_;
};

// What the float conversion says of a Python complex. NumPy's complex numbers convert to float (the
// real part, with only a ComplexWarning), so a vector of them is refused here with the same error.
constexpr char kComplexMessage[] = "must be real number, not complex";

void refuse_complex() { PyErr_SetString(PyExc_TypeError, kComplexMessage); }

// A NumPy complex scalar: complex128 derives from Python's complex, the other widths do not. (A
// Python complex itself is left to the float conversion, which refuses it.)
bool is_numpy_complex(PyObject* o) {
  if (PyComplex_Check(o)) return !PyComplex_CheckExact(o);
  const std::string_view name = Py_TYPE(o)->tp_name;
  return name.starts_with("numpy.complex") || name == "numpy.clongdouble";
}

// Appends the numbers of a list or tuple. Exact floats are read directly; anything else goes
// through the float conversion, which may run Python code (`__float__`, `__index__`) that changes a
// list, so a list's size is read again at every step and each element is held while it converts.
template <class V>
bool append_sequence(PyObject* seq, std::vector<V>& out) {
  const bool is_list = PyList_CheckExact(seq);
  Py_ssize_t size = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
  reserve_more(out, static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
    double d;
    if (PyFloat_CheckExact(item)) {
      d = PyFloat_AS_DOUBLE(item);
    } else {
      if (is_numpy_complex(item)) {
        refuse_complex();
        return false;
      }
      Py_INCREF(item);
      const bool ok = kind::F64::from_py(item, d);
      Py_DECREF(item);
      if (!ok) return false;
      if (is_list) size = PyList_GET_SIZE(seq);
    }
    out.push_back(static_cast<V>(d));
  }
  return true;
}

}  // namespace

namespace kind {

bool CountK::from_py(PyObject* o, Count& out) {
  int32_t v = 0;
  if (!I32::from_py(o, v)) return false;
  out.value = static_cast<uint64_t>(static_cast<int64_t>(v));  // sign extension
  return true;
}

bool VectorIdK::from_py(PyObject* o, VectorIdArg& out) { return SignedBits::from_py(o, out.value); }

namespace {

// An array of the wrong number of dimensions: iterated element by element it would fail on NumPy's
// own terms ("only 0-dimensional arrays can be converted ..."), or on those of one of its rows,
// which names neither what was expected nor what was given.
void refuse_dimensions(int found, const char* expected) {
  PyErr_Format(PyExc_TypeError, "expected %s, got an array of %d dimension%s", expected, found, found == 1 ? "" : "s");
}

// Every road that takes one vector (search and node vectors, f32; `PropValue.vector`, f64) refuses
// an array of other dimensions than one with this module's message; any other object is read
// element by element, its errors those of its elements.
template <class V>
bool append_vector(PyObject* o, std::vector<V>& out) {
  {
    FloatBuffer buf;
    if (buf.open(o, 1)) {
      buf.append_row(0, out);
      return true;
    }
    if (buf.holds_complex()) {
      refuse_complex();
      return false;
    }
    if (buf.dimensions() >= 0 && buf.dimensions() != 1) {
      refuse_dimensions(buf.dimensions(), "one vector (an array of one dimension)");
      return false;
    }
  }
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, kStrToVecMessage);
    return false;
  }
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return append_sequence(o, out);
  if (!PySequence_Check(o)) {
    set_downcast_error(o, "Sequence");
    return false;
  }
  PyObject* list = PySequence_List(o);  // a private list: element conversions cannot change it
  if (!list) return false;
  const bool ok = append_sequence(list, out);
  Py_DECREF(list);
  return ok;
}

}  // namespace

bool F32ValuesK::from_py(PyObject* o, std::vector<float>& out) {
  out.clear();
  return append_vector(o, out);
}

bool F32VecK::from_py(PyObject* o, F32Vector& out) { return F32ValuesK::from_py(o, out.values); }

bool F64VecK::from_py(PyObject* o, F64Vector& out) {
  out.values.clear();
  return append_vector(o, out.values);
}

bool F32StackedK::from_py(PyObject* o, F32Stacked& out) {
  out.values.clear();
  int found = -1;
  {
    FloatBuffer buf;
    if (buf.open(o, 2)) {
      const Py_ssize_t rows = buf.shape(0);
      out.values.reserve(static_cast<size_t>(rows * buf.shape(1)));
      for (Py_ssize_t i = 0; i < rows; ++i) buf.append_row(i, out.values);
      return true;
    }
    if (buf.holds_complex()) {
      refuse_complex();
      return false;
    }
    found = buf.dimensions();
  }
  if (found < 0 || found == 1) return append_vector(o, out.values);
  if (found != 2) {
    refuse_dimensions(found, "vectors as an array of one or two dimensions");
    return false;
  }
  // A matrix of numbers the buffer road does not read (float16, say): row by row.
  PyObject* rows = PySequence_List(o);
  if (!rows) return false;
  bool ok = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows) && ok; ++i) ok = append_vector(PyList_GET_ITEM(rows, i), out.values);
  Py_DECREF(rows);
  return ok;
}

bool F32RowsK::from_py(PyObject* o, F32Rows& out) {
  out.values.clear();
  out.starts.assign(1, 0);
  {
    FloatBuffer buf;
    if (buf.open(o, 2)) {
      const Py_ssize_t rows = buf.shape(0), cols = buf.shape(1);
      out.values.reserve(static_cast<size_t>(rows * cols));
      out.starts.reserve(static_cast<size_t>(rows) + 1);
      for (Py_ssize_t i = 0; i < rows; ++i) {
        buf.append_row(i, out.values);
        out.starts.push_back(out.values.size());
      }
      return true;
    }
    if (buf.holds_complex()) {
      refuse_complex();
      return false;
    }
    // Another number of dimensions: taken row by row, its rows would be refused for what they
    // are, not the whole for what it is.
    if (buf.dimensions() >= 0 && buf.dimensions() != 2) {
      refuse_dimensions(buf.dimensions(), "vectors (an array of two dimensions, one vector per row)");
      return false;
    }
  }
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, kStrToVecMessage);
    return false;
  }
  if (!PySequence_Check(o)) {
    set_downcast_error(o, "Sequence");
    return false;
  }
  PyObject* list = PySequence_List(o);  // a private list: element conversions cannot change it
  if (!list) return false;
  bool ok = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list) && ok; ++i) {
    ok = append_vector(PyList_GET_ITEM(list, i), out.values);
    if (ok) out.starts.push_back(out.values.size());
  }
  Py_DECREF(list);
  return ok;
}

bool ManifestTextK::from_py(PyObject* o, ManifestText& out) {
  if (!kind::Str::utf8(o, out.utf8)) return false;
  out.object = o;
  return true;
}

bool BytesK::from_py(PyObject* o, BytesArg& out) {
  if (!PyBytes_Check(o)) {
    set_downcast_error(o, "PyBytes");
    return false;
  }
  out.object = o;
  return true;
}

}  // namespace kind

// ---- Option classes ----------------------------------------------------------------------------

namespace {

std::string ivf_config_repr(const IvfConfigRecord& r) {
  std::string s = "IvfConfig(n_clusters=";
  append_opt_int(s, r.n_clusters);
  s += ", n_probe=";
  append_opt_int(s, r.n_probe);
  s += ", metric=";
  append_opt_quoted(s, r.metric);
  s += ")";
  return s;
}

std::string pq_config_repr(const PqConfigRecord& r) {
  std::string s = "PqConfig(num_subspaces=";
  append_opt_int(s, r.num_subspaces);
  s += ", num_centroids=";
  append_opt_int(s, r.num_centroids);
  s += ")";
  return s;
}

std::string search_options_repr(const SearchOptionsRecord& r) {
  std::string s = "SearchOptions(n_probe=";
  append_opt_int(s, r.n_probe);
  s += ", threshold=";
  if (r.threshold) {
    s += "Some(";
    append_float_debug(s, *r.threshold);
    s += ")";
  } else {
    s += "None";
  }
  s += ")";
  return s;
}

std::string search_result_repr(const SearchResultRecord& r) {
  return "SearchResult(node_id=" + std::to_string(r.node_id) + ", distance=" + format_fixed(r.distance, 4) +
         ", similarity=" + format_fixed(r.similarity, 4) + ")";
}

std::string ivf_stats_repr(const IvfStatsRecord& r) {
  return std::string("IvfStats(trained=") + bool_text(r.trained) + ", n_clusters=" + std::to_string(r.n_clusters) +
         ", total_vectors=" + std::to_string(r.total_vectors) + ")";
}

std::string brute_force_result_repr(const BruteForceResultRecord& r) {
  return "BruteForceResult(node_id=" + std::to_string(r.node_id) + ", distance=" + format_fixed(r.distance, 4) +
         ", similarity=" + format_fixed(r.similarity, 4) + ")";
}

}  // namespace

void PyClass<IvfConfigRecord>::declare(ClassBuilder<IvfConfigRecord>& c) {
  c.name("IvfConfig")
      .doc("Configuration for IVF index")
      .constructor("(n_clusters=None, n_probe=None, metric=None)")
      .field_rw<&IvfConfigRecord::n_clusters>("n_clusters", "Number of clusters (default: 100)")
      .field_rw<&IvfConfigRecord::n_probe>("n_probe", "Number of clusters to probe during search (default: 10)")
      .field_rw<&IvfConfigRecord::metric>("metric", "Distance metric (\"cosine\", \"euclidean\", \"dot_product\")")
      .repr<&ivf_config_repr>();
}

void PyClass<PqConfigRecord>::declare(ClassBuilder<PqConfigRecord>& c) {
  c.name("PqConfig")
      .doc("Configuration for Product Quantization")
      .constructor("(num_subspaces=None, num_centroids=None, max_iterations=None)")
      .field_rw<&PqConfigRecord::num_subspaces>("num_subspaces", "Number of subspaces (must divide dimensions evenly)")
      .field_rw<&PqConfigRecord::num_centroids>("num_centroids", "Number of centroids per subspace (default: 256)")
      .field_rw<&PqConfigRecord::max_iterations>("max_iterations")
      .repr<&pq_config_repr>();
}

SearchOptions SearchOptionsRecord::to_core() const {
  SearchOptions o;
  if (n_probe) o.n_probe = static_cast<uint64_t>(static_cast<int64_t>(*n_probe));
  if (threshold) o.threshold = static_cast<float>(*threshold);
  return o;
}

void PyClass<SearchOptionsRecord>::declare(ClassBuilder<SearchOptionsRecord>& c) {
  c.name("SearchOptions")
      .doc("Options for vector search")
      .constructor("(n_probe=None, threshold=None)")
      .field_rw<&SearchOptionsRecord::n_probe>("n_probe", "Number of clusters to probe (overrides index default)")
      .field_rw<&SearchOptionsRecord::threshold>("threshold", "Minimum similarity threshold (0-1)")
      .repr<&search_options_repr>();
}

// ---- Result classes ----------------------------------------------------------------------------

SearchResultRecord SearchResultRecord::from_core(const SearchResult& r) {
  return {static_cast<int64_t>(r.vector_id), static_cast<int64_t>(r.node_id), static_cast<double>(r.distance),
          static_cast<double>(r.similarity)};
}

PyObject* SearchResultRecord::to_python(const SearchResult& r) { return wrap(from_core(r)); }

void PyClass<SearchResultRecord>::declare(ClassBuilder<SearchResultRecord>& c) {
  c.name("SearchResult")
      .doc("Result of a vector search")
      .field<&SearchResultRecord::vector_id>("vector_id", "Vector ID")
      .field<&SearchResultRecord::node_id>("node_id", "Associated node ID")
      .field<&SearchResultRecord::distance>("distance", "Distance from query")
      .field<&SearchResultRecord::similarity>("similarity", "Similarity score (0-1, higher is more similar)")
      .repr<&search_result_repr>();
}

IvfStatsRecord IvfStatsRecord::from_core(const IvfStats& s) {
  // The 32-bit attributes hold the low 32 bits of their counts, read as signed.
  auto low = [](uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
  IvfStatsRecord r;
  r.trained = s.trained;
  r.n_clusters = low(s.n_clusters);
  r.total_vectors = static_cast<int64_t>(s.total_vectors);
  r.avg_vectors_per_cluster = s.avg_vectors_per_cluster;
  r.empty_cluster_count = low(s.empty_cluster_count);
  r.min_cluster_size = low(s.min_cluster_size);
  r.max_cluster_size = low(s.max_cluster_size);
  return r;
}

PyObject* IvfStatsRecord::to_python(const IvfStats& s) { return wrap(from_core(s)); }

void PyClass<IvfStatsRecord>::declare(ClassBuilder<IvfStatsRecord>& c) {
  c.name("IvfStats")
      .doc("Statistics for IVF index")
      .field<&IvfStatsRecord::trained>("trained", "Whether the index is trained")
      .field<&IvfStatsRecord::n_clusters>("n_clusters", "Number of clusters")
      .field<&IvfStatsRecord::total_vectors>("total_vectors", "Total vectors in the index")
      .field<&IvfStatsRecord::avg_vectors_per_cluster>("avg_vectors_per_cluster", "Average vectors per cluster")
      .field<&IvfStatsRecord::empty_cluster_count>("empty_cluster_count", "Number of empty clusters")
      .field<&IvfStatsRecord::min_cluster_size>("min_cluster_size", "Minimum cluster size")
      .field<&IvfStatsRecord::max_cluster_size>("max_cluster_size", "Maximum cluster size")
      .repr<&ivf_stats_repr>();
}

PyObject* BruteForceResultRecord::to_python(const BruteForceResultRecord& r) { return wrap(r); }

void PyClass<BruteForceResultRecord>::declare(ClassBuilder<BruteForceResultRecord>& c) {
  c.name("BruteForceResult")
      .doc("Brute force search result")
      .field<&BruteForceResultRecord::node_id>("node_id")
      .field<&BruteForceResultRecord::distance>("distance")
      .field<&BruteForceResultRecord::similarity>("similarity")
      .repr<&brute_force_result_repr>();
}

// ---- Brute-force search --------------------------------------------------------------------------

namespace {

// Vectors per block: their distances are computed together and then offered to the selection.
constexpr size_t kBruteBlock = 1024;

// Distances from the query to `count` vectors given by pointer and length. Vectors at least as long
// as the query go through the batched kernel (bit-identical to one call each) in runs; a shorter
// vector is compared over its own length, never read past its end.
void brute_force_distances(DistanceMetric metric, std::span<const float> q, const float* const* rows,
                           const size_t* lengths, size_t count, float* out) {
  size_t i = 0;
  while (i < count) {
    size_t run = i;
    while (run < count && lengths[run] >= q.size()) ++run;
    if (run > i) distances_to_rows(metric, q, rows + i, run - i, out + i);
    if (run < count) out[run] = distance(metric, q, std::span<const float>(rows[run], lengths[run]));
    i = run + 1;
  }
}

struct Hit {
  float distance;
  size_t index;
};

// The order of the result: ascending distance with NaN after every number, equal distances in
// input order (what a stable sort by distance gives).
bool hit_before(const Hit& a, const Hit& b) {
  if (distance_less(a.distance, b.distance)) return true;
  if (distance_less(b.distance, a.distance)) return false;
  return a.index < b.index;
}

// The first `keep` hits in result order, from hits offered in input order. A small `keep` is a
// bounded max-heap (a later hit enters only when strictly nearer than the worst kept, since an equal
// one comes later in input order); a large one keeps everything and sorts once.
class Selection {
 public:
  Selection(size_t keep, size_t n) : keep_(keep), all_(keep > n / 16) {
    hits_.reserve(all_ ? n : keep);
  }
  void offer(const float* d, size_t first, size_t count) {
    if (keep_ == 0) return;
    for (size_t j = 0; j < count; ++j) {
      const Hit h{d[j], first + j};
      if (all_ || hits_.size() < keep_) {
        hits_.push_back(h);
        if (!all_) std::push_heap(hits_.begin(), hits_.end(), hit_before);
      } else if (distance_less(h.distance, hits_.front().distance)) {
        std::pop_heap(hits_.begin(), hits_.end(), hit_before);
        hits_.back() = h;
        std::push_heap(hits_.begin(), hits_.end(), hit_before);
      }
    }
  }
  std::vector<Hit> take() {
    std::sort(hits_.begin(), hits_.end(), hit_before);
    if (hits_.size() > keep_) hits_.resize(keep_);
    return std::move(hits_);
  }

 private:
  size_t keep_;
  bool all_;
  std::vector<Hit> hits_;
};

// Node ids: a 1-D buffer of integers (a NumPy id array) is read in place, and only the ids of the
// results are ever read from it; anything else, or a buffer holding an unsigned value beyond the
// signed 64-bit range, converts element by element with the errors of that road.
class NodeIds {
 public:
  bool convert(PyObject* o) {
    if (open_buffer(o)) return true;
    return convert_arg<kind::List<kind::I64>>(o, "node_ids", list_);
  }
  size_t size() const { return in_buffer_ ? static_cast<size_t>(buf_.view().shape[0]) : list_.size(); }
  int64_t operator[](size_t i) const {
    if (!in_buffer_) return list_[i];
    const char* p = static_cast<const char*>(buf_.view().buf) + static_cast<Py_ssize_t>(i) * buf_.view().strides[0];
    return buf_.with_type([&](auto zero) {
      decltype(zero) v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<int64_t>(v);
    });
  }

 private:
  bool open_buffer(PyObject* o) {
    if (!buf_.open(o, 1, false)) return false;
    in_buffer_ = true;
    if (buf_.type() == 'Q' || (buf_.type() == 'L' && sizeof(long) == 8)) {
      for (size_t i = 0; i < size(); ++i) {
        if ((*this)[i] < 0) {  // beyond the signed 64-bit range: the element road raises
          buf_.release();
          in_buffer_ = false;
          return false;
        }
      }
    }
    return true;
  }

  NumberBuffer buf_;
  bool in_buffer_ = false;
  std::vector<int64_t> list_;
};

}  // namespace

PyObject* brute_force_search(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature sig =
        Signature::parse("brute_force_search()", "(vectors, node_ids, query, k, metric=None)");
    PyObject* slots[kMaxParams];
    if (!match_args(sig, args, nargs, kwnames, slots)) return nullptr;

    // `vectors`: a 2-D buffer of numbers (a NumPy matrix) is read in place when it holds contiguous
    // float32 rows, else converted a block at a time, so a large matrix is never copied whole;
    // anything else is converted element by element.
    FloatBuffer matrix;
    F32Rows vectors;
    const bool in_buffer = matrix.open(slots[0], 2);
    if (!in_buffer && !convert_arg<kind::F32RowsK>(slots[0], "vectors", vectors)) return nullptr;
    NodeIds node_ids;
    F32Vector query;
    int32_t k = 0;
    std::optional<std::string> metric_name;
    if (!node_ids.convert(slots[1]) || !convert_arg<kind::F32VecK>(slots[2], "query", query) ||
        !convert_arg<kind::I32>(slots[3], "k", k) ||
        !convert_arg<kind::Opt<kind::Str>>(slots[4], "metric", metric_name)) {
      return nullptr;
    }
    const size_t n = in_buffer ? static_cast<size_t>(matrix.shape(0)) : vectors.rows();
    if (n != node_ids.size()) {
      PyErr_SetString(PyExc_RuntimeError, "vectors and node_ids must have same length");
      return nullptr;
    }
    const DistanceMetric metric = parse_distance_metric(metric_name ? *metric_name : "cosine");
    const std::span<const float> q(query.values);

    // k is sign-extended, so a negative k keeps all n.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(static_cast<int64_t>(k))));
    Selection selection(keep, n);
    float dist[kBruteBlock];
    const float* rows[kBruteBlock];
    size_t lengths[kBruteBlock];
    std::vector<float> scratch;
    for (size_t b = 0; b < n; b += kBruteBlock) {
      const size_t count = std::min(kBruteBlock, n - b);
      if (in_buffer) {
        const size_t cols = static_cast<size_t>(matrix.shape(1));
        const float* first = matrix.row_in_place(static_cast<Py_ssize_t>(b));
        size_t stride = matrix.row_stride_in_floats();
        if (first == nullptr) {
          scratch.clear();
          for (size_t i = 0; i < count; ++i) matrix.append_row(static_cast<Py_ssize_t>(b + i), scratch);
          first = scratch.data();
          stride = cols;
        }
        if (cols >= q.size()) {
          distances_to_strided(metric, q, first, stride, count, dist);
        } else {
          for (size_t i = 0; i < count; ++i) dist[i] = distance(metric, q, std::span<const float>(first + i * stride, cols));
        }
      } else {
        for (size_t i = 0; i < count; ++i) {
          std::span<const float> v = vectors.row(b + i);
          rows[i] = v.data();
          lengths[i] = v.size();
        }
        brute_force_distances(metric, q, rows, lengths, count, dist);
      }
      selection.offer(dist, b, count);
    }
    return build_list(selection.take(), [&](const Hit& h) {
      BruteForceResultRecord r{node_ids[h.index], static_cast<double>(h.distance),
                               static_cast<double>(similarity(metric, h.distance))};
      return BruteForceResultRecord::to_python(r);
    });
  });
}

}  // namespace tovik::py
