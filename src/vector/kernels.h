// The vector kernels behind every distance, and the run-time choice of how wide they compute.
//
// Exactness first. Every sum the kernels form is the sum a plain loop forms, term by term in the
// same order, rounded after every product and every addition (the build forbids contraction into
// fused multiply-add, here as everywhere). Width comes from computing several independent sums at
// once, one per lane or register, never from splitting one sum across lanes:
//   - row kernels keep one vector's eight partial sums in one 8-lane register and run several
//     vectors side by side;
//   - packed kernels lay a fixed set of vectors out member-per-lane (`PackedVectors`), so one
//     register holds the same partial sum of 4, 8 or 16 different members.
// So every path gives bit-identical results, and a search, a k-means run or a code does not depend
// on the processor it ran on.
//
// Paths: Portable (4-lane vectors that every target compiles: SSE2 on x86-64, NEON on ARM), and on
// x86-64 AVX2 and AVX-512 (F, BW, DQ, VL). The wider paths are compiled into the same binary with
// per-function target attributes and chosen once at run time from what the processor and the
// operating system support, so one build runs on every x86-64 processor and loading it never needs
// a newer one. TOVIK_VECTOR_KERNELS=portable|avx2|avx512|auto in the environment chooses by hand
// (a path the processor cannot run falls back to the best it can); `force_kernel_path` does the same
// for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik {

enum class KernelPath : uint8_t { Portable = 0, Avx2 = 1, Avx512 = 2 };

// Every path this processor can run, Portable first.
std::vector<KernelPath> supported_kernel_paths();
// The path in use.
KernelPath active_kernel_path();
// "portable", "avx2", "avx512".
std::string_view kernel_path_name(KernelPath path);
// Makes `path` the one in use; false (and nothing changed) when the processor cannot run it.
bool force_kernel_path(KernelPath path);
// Back to the choice made from the environment and the processor.
void reset_kernel_path();

// The term a sum adds for one position: a·b, or (a − b)² with the difference rounded first.
enum class SumOp : uint8_t { Dot, SquaredDiff };
// How the terms are added: the eight-lane order of the distance functions (term 8k+j into partial
// sum j, the n mod 8 last terms into partial sum 0, then ((((((s0+s1)+s2)+s3)+s4)+s5)+s6)+s7), or
// one running sum from the first term to the last (product-quantisation distances).
enum class SumOrder : uint8_t { EightLane, Sequential };

// What turns a sum into a distance: 1 − s (cosine), √s (Euclidean) or −s (dot product); each is
// one correctly rounded operation, so every path gives the same bits.
enum class Finish : uint8_t { OneMinus, Sqrt, Negate };

// The functions of one path.
struct KernelTable {
  KernelPath path;
  // out[i] = eight-lane sum of the terms of q against rows[i], over n positions.
  void (*row_sums)(SumOp op, const float* q, const float* const* rows, size_t count, size_t n, float* out);
  // The same over rows at base + i·stride.
  void (*block_sums)(SumOp op, const float* q, const float* base, size_t stride, size_t count, size_t n, float* out);
  // Members per group of a packed set.
  size_t pack_width;
  // out[i] = sum of the terms of x against member i of a packed set of `count` members of n values.
  void (*packed_sums)(SumOp op, SumOrder order, const float* x, const float* packed, size_t count, size_t n,
                      float* out);
  // Adds to out[i], in subspace order, the table entries of subspaces first .. first + subspaces − 1
  // that code i selects, table[m·nc + codes[i][m]]: ((out[i] + t_first) + t_first+1) + ..., so a sum
  // starts from zeros and may be carried on over the next subspaces by a later call.
  //
  // A sum may stop once it can no longer come out below `bound` (+infinity: never): the table's
  // entries are squared distances, never negative, so every partial sum is at most the whole sum,
  // rounding included. Then out[i] is a partial sum that is not below `bound`, and only a sum below
  // `bound` is certain to be exact. A search passes the worst distance its full candidate heap
  // holds, since a candidate that does not beat it is refused anyway.
  void (*code_sums)(const float* table, const uint8_t* const* codes, size_t count, size_t first, size_t subspaces,
                    size_t nc, float bound, float* out);
  // out[i], for every member i of a packed set of `count` members of n values, = the first of
  // `rows_count` rows (row-major) with the strictly smallest running sum of squared differences
  // (member − row, position by position), NaN never chosen, 0 when none is below +infinity.
  void (*nearest_rows)(const float* packed, size_t count, size_t n, const float* rows, size_t rows_count,
                       uint32_t* out);
  // out[i] = finish(out[i]) for i < count.
  void (*finish)(Finish f, float* out, size_t count);
  // The position of the first value strictly smaller than every earlier one and +infinity, which is
  // what a scan keeping `best` with `d < best` finds: the first smallest number, NaN never chosen,
  // and 0 when no value is below +infinity.
  size_t (*first_minimum)(const float* d, size_t n);
};

// The table of the path in use.
const KernelTable& kernels();

// (position, value) of the first minimum of d[0..n) as `KernelTable::first_minimum` finds it;
// (0, +infinity) when no value is below +infinity.
inline std::pair<size_t, float> first_minimum(const float* d, size_t n) {
  const size_t i = kernels().first_minimum(d, n);
  const float inf = __builtin_inff();
  return {i, n != 0 && d[i] < inf ? d[i] : inf};
}

// A fixed set of vectors laid out member-per-lane for the path in use when it was packed: groups of
// `pack_width` members, each group holding position 0 of its members, then position 1, and so on
// (members past the end of the set are zeros). It keeps the table it was packed for, so a set packed
// before the path changes still computes with the layout it has.
class PackedVectors {
 public:
  PackedVectors() = default;
  // `count` vectors of `dim` values, vector i at rows + i·dim.
  PackedVectors(const float* rows, size_t count, size_t dim);

  size_t size() const { return count_; }
  size_t dim() const { return dim_; }
  bool empty() const { return count_ == 0; }
  // out[i], for every member i, = the sum of the terms of x (dim values) against member i.
  void sums(SumOp op, SumOrder order, const float* x, float* out) const {
    if (count_ != 0) table_->packed_sums(op, order, x, data_.data(), count_, dim_, out);
  }
  // out[i], for every member i, = the nearest of `rows_count` rows of dim values by the running sum of
  // squared differences (see `KernelTable::nearest_rows`).
  void nearest_rows(const float* rows, size_t rows_count, uint32_t* out) const {
    if (count_ != 0) table_->nearest_rows(data_.data(), count_, dim_, rows, rows_count, out);
  }

 private:
  const KernelTable* table_ = nullptr;
  size_t count_ = 0;
  size_t dim_ = 0;
  std::vector<float> data_;
};

namespace kernel_detail {
// Defined by the x86-64 kernels; null where a path is not compiled in.
const KernelTable* avx2_table();
const KernelTable* avx512_table();
}  // namespace kernel_detail

}  // namespace tovik
