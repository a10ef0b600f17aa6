// The serialised forms of the IVF and IVF-PQ indexes: self-contained byte strings that a caller
// stores and transports. Little-endian throughout; floats are IEEE 754 binary32 written bit for bit.
// Configuration values, `dimensions` and cluster numbers are written as their low 32 bits; vector
// ids in full. Every count that frames a section is u32.
//
// IVF index (total 40 + 4·C + Σ(8 + 8·n)):
//   header, 32 bytes
//     0  u32  magic 0x49564631 (bytes 31 46 56 49)
//     4  u32  n_clusters
//     8  u32  dimensions
//    12  u32  n_probe
//    16  u8   trained (exactly 1 = trained)
//    17  u8   reserved, 0
//    18  u8   metric (0 cosine, 1 euclidean, 2 dot product)
//    19  13   reserved, 0
//   body
//     u32 C, then C × f32 centroids (row-major, n_clusters × dimensions when trained)
//     u32 L, then L × { u32 cluster, u32 n, n × u64 vector id }
//
// IVF-PQ index (total 65 + 4·C + Σ(8 + 8·n) + Σ(4 + 4·m) + Σ(12 + b) [+ 4 + 4·D]):
//   header, 48 bytes
//     0  u32  magic 0x49565051 (bytes 51 50 56 49)
//     4  u32  dimensions
//     8  u32  n_clusters
//    12  u32  n_probe
//    16  u32  num_subspaces
//    20  u32  num_centroids
//    24  u32  max_iterations
//    28  u8   metric
//    29  u8   trained (exactly 1 = trained)
//    30  u8   use_residuals (exactly 1 = residuals)
//    31  17   reserved, 0
//   body
//     u32 C, C × f32                          coarse centroids
//     u32 L, L × { u32 cluster, u32 n, n × u64 }   inverted lists
//     u32 S, S × { u32 m, m × f32 }            codebooks in subspace order (codeword k at k·subspace_dim)
//     u32 K, K × { u64 vector id, u32 b, b bytes }  codes (one byte per subspace)
//     u8 flag (exactly 1 = present), then if present u32 D, D × f32   centroid distances
//
// Lists and codes are written in the maps' iteration order; a reader puts them back into maps, and
// a later entry with the same key replaces an earlier one. Bytes after the last section are ignored.
#pragma once

#include <cstdint>
#include <string>

#include "util/binary.h"
#include "util/result.h"
#include "vector/ivf/index.h"
#include "vector/ivf_pq.h"

namespace tovik {

inline constexpr uint32_t IVF_MAGIC = 0x49564631;
inline constexpr uint32_t IVF_PQ_MAGIC = 0x49565051;
inline constexpr size_t kIvfHeaderSize = 32;
inline constexpr size_t kIvfPqHeaderSize = 48;

class IvfSerializeError {
 public:
  enum class Kind : uint8_t { InvalidMagic, BufferUnderflow, InvalidMetric, TooLarge, InvalidIndex };

  static IvfSerializeError invalid_magic(uint32_t expected, uint32_t got) {
    IvfSerializeError e(Kind::InvalidMagic);
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  static IvfSerializeError buffer_underflow(std::string context, uint64_t offset, uint64_t needed, uint64_t available) {
    IvfSerializeError e(Kind::BufferUnderflow);
    e.context_ = std::move(context);
    e.offset_ = offset;
    e.needed_ = needed;
    e.available_ = available;
    return e;
  }
  static IvfSerializeError invalid_metric(uint8_t metric) {
    IvfSerializeError e(Kind::InvalidMetric);
    e.metric_ = metric;
    return e;
  }
  // Bytes that are whole but hold no index the form can stand for: parts that disagree with the
  // header, or counts no index is made with. `form` is "IVF" or "IVF-PQ"; `what` says what is wrong.
  static IvfSerializeError invalid_index(std::string form, std::string what) {
    IvfSerializeError e(Kind::InvalidIndex);
    e.context_ = std::move(form);
    e.text_ = std::move(what);
    return e;
  }
  // The writer's only failure: a section with more elements than its u32 count can carry.
  static IvfSerializeError too_large(std::string section, uint64_t count) {
    IvfSerializeError e(Kind::TooLarge);
    e.context_ = std::move(section);
    e.needed_ = count;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& context() const { return context_; }
  uint64_t offset() const { return offset_; }
  uint64_t needed() const { return needed_; }
  uint64_t available() const { return available_; }
  std::string message() const;

  IvfSerializeError() = default;

 private:
  explicit IvfSerializeError(Kind k) : kind_(k) {}
  Kind kind_ = Kind::BufferUnderflow;
  uint32_t expected_ = 0;
  uint32_t got_ = 0;
  uint8_t metric_ = 0;
  std::string context_;
  std::string text_;
  uint64_t offset_ = 0;
  uint64_t needed_ = 0;
  uint64_t available_ = 0;
};

template <class T>
using SerializeResult = Result<T, IvfSerializeError>;

// Exact length of the serialised form, or TooLarge when a section does not fit its count field.
SerializeResult<uint64_t> ivf_serialized_size(const IvfIndex& index);
SerializeResult<uint64_t> ivf_pq_serialized_size(const IvfPqIndex& index);
// Write the serialised form into `out`, whose size is exactly the size computed above.
void write_ivf(const IvfIndex& index, MutBytes out);
void write_ivf_pq(const IvfPqIndex& index, MutBytes out);
// Size, allocate once, write.
SerializeResult<std::string> serialize_ivf(const IvfIndex& index);
SerializeResult<std::string> serialize_ivf_pq(const IvfPqIndex& index);

// Readers: one pass, each section copied once; every shortfall reported with the section it was
// reading. A restored index is checked against its own configuration before it is handed out (the
// sizes of its parts, list cluster numbers, code lengths and values), so that no later call reads
// outside its arrays. What is refused beyond that is what no build's constructor or training ever
// made, so bytes an earlier build wrote load as they were: an n_probe of 0 (a search without its
// own n_probe then probes nothing), zero dimensions or clusters in an untrained IVF index, and
// centroids and codewords that training on data holding NaN or infinity left non-finite. Whole
// bytes that hold no index are InvalidIndex, except an IVF-PQ num_subspaces that does not divide
// dimensions, which is the BufferUnderflow of "IVF-PQ index construction: " and the IvfPqError text
// with offset, need and available 0. There is no checksum, so damage the structure allows (a
// changed value, a flipped id) loads.
SerializeResult<IvfIndex> deserialize_ivf(Bytes data);
SerializeResult<IvfPqIndex> deserialize_ivf_pq(Bytes data);

}  // namespace tovik
