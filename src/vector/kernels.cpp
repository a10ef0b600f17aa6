/*
 * Binds the shared kernel bodies to 4-lane vectors as the portable table, and keeps one
 * process-wide pointer to the table in use. The first call to `kernels()` fills that pointer from
 * the processor and the environment; forcing or resetting a path replaces it later, and nothing
 * sets it back to null. `PackedVectors` takes its table through the same call and lays its data
 * out to that table's group width.
 */
#include "vector/kernels.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "vector/kernels_impl.h"

namespace tovik {

namespace {

using namespace kernel_detail;

// The portable path: 4-lane packed groups, and the 8-lane row registers split by the compiler into
// the widest vectors the baseline target has.
void portable_row_sums(SumOp op, const float* q, const float* const* rows, size_t count, size_t n, float* out) {
  row_sums(op, q, RowPointers{rows}, count, n, out);
}

void portable_block_sums(SumOp op, const float* q, const float* base, size_t stride, size_t count, size_t n,
                         float* out) {
  row_sums(op, q, RowStride{base, stride}, count, n, out);
}

void portable_packed_sums(SumOp op, SumOrder order, const float* x, const float* packed, size_t count, size_t n,
                          float* out) {
  packed_sums<v4f, 4>(op, order, x, packed, count, n, out);
}

void portable_code_sums(const float* table, const uint8_t* const* codes, size_t count, size_t first,
                        size_t subspaces, size_t nc, float bound, float* out) {
  code_sums_scalar(table, codes, count, first, subspaces, nc, bound, out);
}

void portable_nearest_rows(const float* packed, size_t count, size_t n, const float* rows, size_t rows_count,
                           uint32_t* out) {
  nearest_rows<v4f, v4i, 4>(packed, count, n, rows, rows_count, out);
}

// The portable path leaves the square root to the library, one value at a time.
void portable_finish(Finish f, float* out, size_t count) {
  finish_sums<v4f, 4>(f, out, count, [](v4f& v) {
    for (int l = 0; l < 4; ++l) v[l] = __builtin_sqrtf(v[l]);
  });
}

size_t portable_first_minimum(const float* d, size_t n) { return first_minimum<v4f, 4>(d, n); }

// The initialisers are positional, so they must follow the field order of `KernelTable`. The 4 is
// the lane count the packed and nearest-row wrappers are instantiated with; if they differed,
// those kernels would misread the packed data.
constexpr KernelTable kPortable = {KernelPath::Portable,  portable_row_sums,   portable_block_sums,
                                   4,                    portable_packed_sums, portable_code_sums,
                                   portable_nearest_rows, portable_finish,   portable_first_minimum};

const KernelTable* table_of(KernelPath path) {
  switch (path) {
    case KernelPath::Portable: return &kPortable;
    case KernelPath::Avx2: return avx2_table();
    case KernelPath::Avx512: return avx512_table();
  }
  return nullptr;
}

// The best path the processor runs, unless TOVIK_VECTOR_KERNELS names another it runs.
const KernelTable* automatic_table() {
  const KernelTable* best = &kPortable;
  // Narrow to wide, so the last table found wins.
  for (KernelPath p : {KernelPath::Avx2, KernelPath::Avx512}) {
    if (const KernelTable* t = table_of(p)) best = t;
  }
  const char* env = std::getenv("TOVIK_VECTOR_KERNELS");
  if (env == nullptr) return best;
  const std::string wanted(env);
  for (KernelPath p : {KernelPath::Portable, KernelPath::Avx2, KernelPath::Avx512}) {
    if (wanted == kernel_path_name(p)) {
      const KernelTable* t = table_of(p);
      // A known name whose table is null falls back to `best`. A name that matches none, such as
      // "auto", leaves the loop and gets `best` too.
      return t ? t : best;
    }
  }
  return best;
}

std::atomic<const KernelTable*> g_active{nullptr};

}  // namespace

const KernelTable& kernels() {
  const KernelTable* t = g_active.load(std::memory_order_acquire);
  if (t == nullptr) {
    // Every thread that gets here computes the same answer; whichever stores first wins.
    const KernelTable* chosen = automatic_table();
    // If the exchange fails, it loads the pointer already stored into `t`, so `t` is non-null
    // either way.
    if (g_active.compare_exchange_strong(t, chosen, std::memory_order_acq_rel)) t = chosen;
  }
  return *t;
}

std::vector<KernelPath> supported_kernel_paths() {
  std::vector<KernelPath> out;
  for (KernelPath p : {KernelPath::Portable, KernelPath::Avx2, KernelPath::Avx512}) {
    if (table_of(p)) out.push_back(p);
  }
  return out;
}

KernelPath active_kernel_path() { return kernels().path; }

std::string_view kernel_path_name(KernelPath path) {
  switch (path) {
    case KernelPath::Portable: return "portable";
    case KernelPath::Avx2: return "avx2";
    case KernelPath::Avx512: return "avx512";
  }
  return "portable";
}

bool force_kernel_path(KernelPath path) {
  const KernelTable* t = table_of(path);
  if (t == nullptr) return false;
  g_active.store(t, std::memory_order_release);
  return true;
}

// Reads the environment again, so a changed variable takes effect here.
void reset_kernel_path() { g_active.store(automatic_table(), std::memory_order_release); }

PackedVectors::PackedVectors(const float* rows, size_t count, size_t dim)
    : table_(&kernels()), count_(count), dim_(dim) {
  // Taken from the stored table, not a second `kernels()` call, so the layout matches the
  // functions later run on it even if the path changes meanwhile.
  const size_t w = table_->pack_width;
  // Rounds up: 6 members at width 4 need 2 groups, the last with two zero lanes.
  const size_t groups = (count + w - 1) / w;
  data_.assign(groups * dim * w, 0.0f);
  for (size_t i = 0; i < count; ++i) {
    float* group = data_.data() + (i / w) * dim * w;
    const size_t lane = i % w;
    const float* v = rows + i * dim;
    // With w = 4 and dim = 3, value 2 of member 5 goes to group 1 (offset 12), lane 1: 12 + 2·4 +
    // 1 = 21.
    for (size_t e = 0; e < dim; ++e) group[e * w + lane] = v[e];
  }
}

}  // namespace tovik
