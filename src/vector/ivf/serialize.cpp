/*
 * Converts the two inverted-file index types to flat little-endian byte strings and back. Writing
 * takes two passes over the index: a size function adds up the exact length and rejects counts too
 * large for a u32, then a write function fills a buffer of that length through a cursor. Size
 * function, write function and deserializer describe one layout three times, so a change to a
 * section has to be made in all of them, in the same order. Loading checks the length before each
 * read, then tests whether the parts agree before an index is handed out. Failures in sizing and
 * loading are returned as IvfSerializeError values.
 */
#include "vector/ivf/serialize.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tovik {

namespace {

// Element counts are stored as u32, so 4294967295 is the largest that can be written. The size
// functions compare against this before the write functions narrow counts with a cast, which would
// otherwise drop the high bits silently.
constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();

// Pads to eight upper-case digits, so 0x2A becomes "0000002A". Eight digits and the terminator
// take 9 of the 16 bytes.
std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Appends into a buffer whose exact size was computed beforehand.
class Writer {
 public:
  // Holds raw pointers into the caller's buffer and owns nothing, so the buffer must outlive the
  // writer. Running past the end is caught by assertions alone, which is why the size functions
  // have to match the writes byte for byte.
  explicit Writer(MutBytes out) : p_(out.data()), end_(out.data() + out.size()) {}
  void u8(uint8_t v) { assert(end_ - p_ >= 1); *p_++ = v; }
  void u32(uint32_t v) { assert(end_ - p_ >= 4); store_u32_le(p_, v); p_ += 4; }
  void u64(uint64_t v) { assert(end_ - p_ >= 8); store_u64_le(p_, v); p_ += 8; }
  void f32s(const float* v, size_t n) {
    assert(static_cast<size_t>(end_ - p_) >= n * 4);
    // An empty vector may hand over a null pointer, which memcpy does not accept even for zero
    // bytes, hence the test on n.
    if (n) std::memcpy(p_, v, n * 4);  // little-endian host (checked in binary.h)
    p_ += n * 4;
  }
  void bytes(const uint8_t* v, size_t n) {
    assert(static_cast<size_t>(end_ - p_) >= n);
    if (n) std::memcpy(p_, v, n);
    p_ += n;
  }
  void zeros(size_t n) {
    assert(static_cast<size_t>(end_ - p_) >= n);
    std::memset(p_, 0, n);
    p_ += n;
  }
  // True only when the writes filled the buffer exactly; the write functions assert it last, which
  // also catches a size that was computed too large.
  bool done() const { return p_ == end_; }

 private:
  uint8_t* p_;
  uint8_t* end_;
};

// A one-pass cursor whose every shortfall is a BufferUnderflow naming the section being read, its
// start offset, the bytes it needs and the bytes left from there.
class Reader {
 public:
  // Keeps a view of the input, not a copy, so the bytes must stay alive while reading. The vectors
  // it returns are copies and may outlive them.
  explicit Reader(Bytes data) : data_(data) {}
  size_t pos() const { return pos_; }
  size_t size() const { return data_.size(); }
  size_t left() const { return data_.size() - pos_; }

  // Moves without a check. The target must not lie beyond the end, or the subtraction in left()
  // would wrap to a huge number and has() would accept reads outside the data. The deserializers
  // call it only after need() has covered the whole header.
  void skip_to(size_t pos) { pos_ = pos; }
  bool has(uint64_t n) const { return left() >= n; }
  // Reports the current position, so it must be called before the cursor moves past the section
  // that is short.
  IvfSerializeError underflow(std::string context, uint64_t n) const {
    return IvfSerializeError::buffer_underflow(std::move(context), pos_, n, left());
  }
  SerializeResult<void> need(const char* context, uint64_t n) const {
    if (!has(n)) return Err(underflow(context, n));
    return {};
  }
  // Unchecked reads after `need`.
  uint8_t u8() { return data_[pos_++]; }
  uint32_t u32() { uint32_t v = load_u32_le(data_.data() + pos_); pos_ += 4; return v; }
  uint64_t u64() { uint64_t v = load_u64_le(data_.data() + pos_); pos_ += 8; return v; }
  // The caller must have checked n * 4 bytes with has() first, which also keeps the allocation no
  // larger than the input that backs it.
  std::vector<float> f32s(size_t n) {
    std::vector<float> v(n);
    if (n) std::memcpy(v.data(), data_.data() + pos_, n * 4);
    pos_ += n * 4;
    return v;
  }
  // Copies the values as they lie in memory, so like f32s it relies on a little-endian host. The
  // memcpy also makes the alignment of the input irrelevant.
  std::vector<uint64_t> u64s(size_t n) {
    std::vector<uint64_t> v(n);
    if (n) std::memcpy(v.data(), data_.data() + pos_, n * 8);
    pos_ += n * 8;
    return v;
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return v;
  }

  // u32 count, then `count` f32 values.
  // The context texts are built only when a shortfall is reported: `name` + `count_suffix` or
  // `name` + `values_suffix`.
  SerializeResult<std::vector<float>> f32_section(std::string_view name, const char* count_suffix,
                                                  const char* values_suffix) {
    if (!has(4)) return Err(underflow(std::string(name) + count_suffix, 4));
    uint32_t n = u32();
    // The count is widened before multiplying because n * 4 can exceed 32 bits. The check comes
    // before the allocation, so a huge count in a short input yields an error and not a huge
    // vector. With a count of 3 at offset 32 and 8 bytes after it, the error says 12 bytes needed
    // at offset 36 and 8 available.
    if (!has(uint64_t{n} * 4)) return Err(underflow(std::string(name) + values_suffix, uint64_t{n} * 4));
    return f32s(n);
  }

  // u32 count, then entries of { u32 cluster, u32 n, n × u64 }.
  SerializeResult<std::unordered_map<uint64_t, std::vector<uint64_t>>> lists(const std::string& prefix) {
    if (!has(4)) return Err(underflow(prefix + " inverted list count", 4));
    uint32_t count = u32();
    std::unordered_map<uint64_t, std::vector<uint64_t>> out;
    // Nothing is reserved from count, which is still just a number from the input. Every entry
    // takes at least 8 bytes, so an overstated count ends in an underflow once the data runs out.
    for (uint32_t i = 0; i < count; ++i) {
      auto entry = [&](const char* suffix) { return prefix + " inverted list " + std::to_string(i) + suffix; };
      if (!has(8)) return Err(underflow(entry(" header"), 8));
      uint32_t cluster = u32();
      uint32_t n = u32();
      if (!has(uint64_t{n} * 8)) return Err(underflow(entry(" data"), uint64_t{n} * 8));
      // If a cluster number occurs twice, the later list replaces the earlier one.
      out[cluster] = u64s(n);
    }
    return out;
  }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

// Adds the bytes write_lists will produce to total. Two lists with 3 and 0 ids add 4 + (8 + 24) +
// (8 + 0) = 44. On false, section and bad_count describe the count that does not fit, and total
// may be only partly advanced, so the caller must discard it. On true those two are left
// untouched.
bool lists_size(const std::unordered_map<uint64_t, std::vector<uint64_t>>& lists, uint64_t& total,
                std::string& section, uint64_t& bad_count) {
  if (lists.size() > kMaxCount) {
    section = "inverted lists";
    bad_count = lists.size();
    return false;
  }
  total += 4;
  for (const auto& [cluster, ids] : lists) {
    if (ids.size() > kMaxCount) {
      section = "inverted list " + std::to_string(cluster);
      bad_count = ids.size();
      return false;
    }
    total += 8 + 8 * uint64_t{ids.size()};
  }
  return true;
}

// Entries come out in the map's iteration order, which is unspecified, so indexes with equal
// contents can give different bytes. Readers must go by the stored cluster number and not by
// position.
void write_lists(Writer& w, const std::unordered_map<uint64_t, std::vector<uint64_t>>& lists) {
  w.u32(static_cast<uint32_t>(lists.size()));
  for (const auto& [cluster, ids] : lists) {
    w.u32(static_cast<uint32_t>(cluster));
    w.u32(static_cast<uint32_t>(ids.size()));
    for (uint64_t id : ids) w.u64(id);
  }
}

// The range test has to precede the cast, since a byte above 2 would become an enum value that
// matches no metric. The numbers are part of the format, so the enum's existing values cannot be
// renumbered without changing what stored indexes mean.
SerializeResult<DistanceMetric> metric_from_byte(uint8_t b) {
  if (b > 2) return Err(IvfSerializeError::invalid_metric(b));
  return static_cast<DistanceMetric>(b);
}

// Ties the two passes together: a size error returns before anything is allocated, and otherwise
// the writer gets a string of exactly that size. The index must not change between the two calls,
// or the writes no longer fit the buffer.
template <class T>
SerializeResult<std::string> serialize_with(const T& index, SerializeResult<uint64_t> (*size_fn)(const T&),
                                           void (*write_fn)(const T&, MutBytes)) {
  TOVIK_ASSIGN_OR_RETURN(uint64_t size, size_fn(index));
  std::string out(size, '\0');
  write_fn(index, MutBytes(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  return out;
}

}  // namespace

// The numeric fields are shared between kinds: needed_ is a byte count for an underflow but an
// element count for TooLarge. context_ names a section in those two and the index type for
// InvalidIndex.
std::string IvfSerializeError::message() const {
  switch (kind_) {
    case Kind::InvalidMagic:
      return "Invalid magic: expected 0x" + hex8(expected_) + ", got 0x" + hex8(got_);
    case Kind::BufferUnderflow:
      return "Buffer underflow in " + context_ + ": need " + std::to_string(needed_) + " bytes at offset " +
             std::to_string(offset_) + ", but only " + std::to_string(available_) + " available";
    case Kind::InvalidMetric:
      return "Invalid metric value: " + std::to_string(metric_) + ". Expected 0 (cosine), 1 (euclidean), or 2 (dot)";
    case Kind::TooLarge:
      return "Section " + context_ + " holds " + std::to_string(needed_) + " elements, more than a u32 count can carry";
    case Kind::InvalidIndex:
      return "Invalid " + context_ + " index: " + text_;
  }
  return {};
}

// ---- IVF ----------------------------------------------------------------------------------------

SerializeResult<uint64_t> ivf_serialized_size(const IvfIndex& index) {
  // The extra 4 bytes are the centroid count. An index with no centroids and no lists therefore
  // takes the header, 4 bytes here and 4 for the list count: 32 + 4 + 4 = 40.
  uint64_t total = kIvfHeaderSize + 4;
  if (index.centroids().size() > kMaxCount) return Err(IvfSerializeError::too_large("centroids", index.centroids().size()));
  total += 4 * uint64_t{index.centroids().size()};
  std::string section;
  uint64_t bad = 0;
  if (!lists_size(index.inverted_lists(), total, section, bad)) return Err(IvfSerializeError::too_large(section, bad));
  return total;
}

void write_ivf(const IvfIndex& index, MutBytes out) {
  Writer w(out);
  const IvfConfig& config = index.config();
  w.u32(IVF_MAGIC);
  w.u32(static_cast<uint32_t>(config.n_clusters));
  w.u32(static_cast<uint32_t>(index.dimensions()));
  w.u32(static_cast<uint32_t>(config.n_probe));
  // This byte falls at offset 16, followed by an unused zero at 17 and the metric at 18.
  // deserialize_ivf reads these by fixed offset, so the order here cannot change on its own.
  w.u8(index.trained() ? 1 : 0);
  w.u8(0);
  w.u8(static_cast<uint8_t>(config.metric));
  // Fills offsets 19 to 31, bringing the header to 32 bytes.
  w.zeros(13);
  w.u32(static_cast<uint32_t>(index.centroids().size()));
  w.f32s(index.centroids().data(), index.centroids().size());
  write_lists(w, index.inverted_lists());
  assert(w.done());
}

SerializeResult<std::string> serialize_ivf(const IvfIndex& index) {
  return serialize_with<IvfIndex>(index, ivf_serialized_size, write_ivf);
}

SerializeResult<IvfIndex> deserialize_ivf(Bytes data) {
  Reader r(data);
  TOVIK_TRY(r.need("IVF header", kIvfHeaderSize));
  // Header fields are loaded by absolute offset, which is allowed because need() has covered the
  // whole header. The cursor stays at 0 meanwhile and must be moved by skip_to before the first
  // section is read.
  uint32_t magic = load_u32_le(data.data());
  if (magic != IVF_MAGIC) return Err(IvfSerializeError::invalid_magic(IVF_MAGIC, magic));
  TOVIK_ASSIGN_OR_RETURN(DistanceMetric metric, metric_from_byte(data[18]));
  IvfConfig config;
  config.n_clusters = load_u32_le(data.data() + 4);
  uint64_t dimensions = load_u32_le(data.data() + 8);
  config.n_probe = load_u32_le(data.data() + 12);
  // Any byte other than 1 counts as untrained.
  bool trained = data[16] == 1;
  config.metric = metric;
  r.skip_to(kIvfHeaderSize);

  TOVIK_ASSIGN_OR_RETURN(std::vector<float> centroids, r.f32_section("IVF", " centroid count", " centroids"));
  TOVIK_ASSIGN_OR_RETURN(auto lists, r.lists("IVF"));

  // Searches, inserts and deletes read n_clusters centroids of `dimensions` values and look lists up
  // by cluster number, so the parts must agree with the header before the index is built. Counts
  // are taken as earlier builds' constructors took them: any n_probe (0 finds nothing unless a
  // search gives its own), and 0 dimensions or clusters in an untrained index, which then cannot
  // be trained. Centroids are taken as they are, NaN or infinite included: earlier builds trained
  // such centroids from data holding NaN, and they rank after every number.
  auto refuse = [](std::string what) { return Err(IvfSerializeError::invalid_index("IVF", std::move(what))); };
  // Training needs a cluster and a dimension. A trained index without clusters would file every
  // insert under a cluster it does not have, and its own serialisation would then no longer load.
  if (trained && config.n_clusters == 0) return refuse("trained with 0 clusters");
  if (trained && dimensions == 0) return refuse("trained with 0 dimensions");
  uint64_t centroid_values = 0;
  const bool sized = checked_mul(config.n_clusters, dimensions, centroid_values);
  // An untrained index may come without centroids, so the comparison is left out only for that
  // case. For 4 clusters of 3 dimensions, 12 values pass and 11 are refused, trained or not.
  if ((trained || !centroids.empty()) && (!sized || centroids.size() != centroid_values)) {
    return refuse(std::to_string(centroids.size()) + " centroid values for " + std::to_string(config.n_clusters) +
                  " clusters of " + std::to_string(dimensions) + " dimensions");
  }
  for (const auto& [cluster, ids] : lists) {
    // Cluster numbers start at 0, so with 4 clusters a list for cluster 4 is refused. With 0
    // clusters any list is refused, even an empty one.
    if (cluster >= config.n_clusters) {
      return refuse("inverted list for cluster " + std::to_string(cluster) + " of " + std::to_string(config.n_clusters));
    }
  }
  return IvfIndex::restore(dimensions, config, std::move(centroids), std::move(lists), std::nullopt, 0, trained);
}

// ---- IVF-PQ -------------------------------------------------------------------------------------

SerializeResult<uint64_t> ivf_pq_serialized_size(const IvfPqIndex& index) {
  uint64_t total = kIvfPqHeaderSize + 4;
  if (index.centroids().size() > kMaxCount) return Err(IvfSerializeError::too_large("centroids", index.centroids().size()));
  total += 4 * uint64_t{index.centroids().size()};
  std::string section;
  uint64_t bad = 0;
  if (!lists_size(index.inverted_lists(), total, section, bad)) return Err(IvfSerializeError::too_large(section, bad));
  total += 4;
  if (index.codebooks().size() > kMaxCount) return Err(IvfSerializeError::too_large("codebooks", index.codebooks().size()));
  for (const auto& book : index.codebooks()) {
    if (book.size() > kMaxCount) return Err(IvfSerializeError::too_large("codebook", book.size()));
    total += 4 + 4 * uint64_t{book.size()};
  }
  total += 4;
  if (index.codes().size() > kMaxCount) return Err(IvfSerializeError::too_large("codes", index.codes().size()));
  // Each code is stored as a u64 id, a u32 length and the code itself, so 10 codes of 8 bytes add
  // 10 * (12 + 8) = 200.
  total += index.codes().size() * (12 + uint64_t{index.codes().code_size()});
  // The presence flag for the centroid distances is written even when there are none.
  total += 1;
  if (const auto& cd = index.centroid_distances()) {
    if (cd->size() > kMaxCount) return Err(IvfSerializeError::too_large("centroid distances", cd->size()));
    total += 4 + 4 * uint64_t{cd->size()};
  }
  return total;
}

void write_ivf_pq(const IvfPqIndex& index, MutBytes out) {
  Writer w(out);
  const IvfPqConfig& config = index.config();
  w.u32(IVF_PQ_MAGIC);
  w.u32(static_cast<uint32_t>(index.dimensions()));
  w.u32(static_cast<uint32_t>(config.n_clusters));
  w.u32(static_cast<uint32_t>(config.n_probe));
  w.u32(static_cast<uint32_t>(config.num_subspaces));
  w.u32(static_cast<uint32_t>(config.num_centroids));
  w.u32(static_cast<uint32_t>(config.max_iterations));
  w.u8(static_cast<uint8_t>(config.metric));
  w.u8(index.trained() ? 1 : 0);
  w.u8(config.use_residuals ? 1 : 0);
  // Fills offsets 31 to 47 after the single bytes at 28, 29 and 30, making a header of 48 bytes.
  w.zeros(17);
  w.u32(static_cast<uint32_t>(index.centroids().size()));
  w.f32s(index.centroids().data(), index.centroids().size());
  write_lists(w, index.inverted_lists());
  w.u32(static_cast<uint32_t>(index.codebooks().size()));
  for (const auto& book : index.codebooks()) {
    w.u32(static_cast<uint32_t>(book.size()));
    w.f32s(book.data(), book.size());
  }
  const size_t code_size = index.codes().code_size();
  w.u32(static_cast<uint32_t>(index.codes().size()));
  index.codes().for_each([&](uint64_t id, const uint8_t* code) {
    w.u64(id);
    // The length is the same for all codes of an index, yet it is repeated per entry because the
    // reader takes each code's length from its own header.
    w.u32(static_cast<uint32_t>(code_size));
    w.bytes(code, code_size);
  });
  if (const auto& cd = index.centroid_distances()) {
    w.u8(1);
    w.u32(static_cast<uint32_t>(cd->size()));
    w.f32s(cd->data(), cd->size());
  } else {
    w.u8(0);
  }
  assert(w.done());
}

SerializeResult<std::string> serialize_ivf_pq(const IvfPqIndex& index) {
  return serialize_with<IvfPqIndex>(index, ivf_pq_serialized_size, write_ivf_pq);
}

SerializeResult<IvfPqIndex> deserialize_ivf_pq(Bytes data) {
  Reader r(data);
  TOVIK_TRY(r.need("IVF-PQ header", kIvfPqHeaderSize));
  uint32_t magic = load_u32_le(data.data());
  if (magic != IVF_PQ_MAGIC) return Err(IvfSerializeError::invalid_magic(IVF_PQ_MAGIC, magic));
  TOVIK_ASSIGN_OR_RETURN(DistanceMetric metric, metric_from_byte(data[28]));
  IvfPqConfig config;
  uint64_t dimensions = load_u32_le(data.data() + 4);
  config.n_clusters = load_u32_le(data.data() + 8);
  config.n_probe = load_u32_le(data.data() + 12);
  config.num_subspaces = load_u32_le(data.data() + 16);
  config.num_centroids = load_u32_le(data.data() + 20);
  config.max_iterations = load_u32_le(data.data() + 24);
  config.metric = metric;
  bool trained = data[29] == 1;
  config.use_residuals = data[30] == 1;
  r.skip_to(kIvfPqHeaderSize);

  TOVIK_ASSIGN_OR_RETURN(std::vector<float> centroids, r.f32_section("IVF-PQ", " centroid count", " IVF centroids"));
  TOVIK_ASSIGN_OR_RETURN(auto lists, r.lists("IVF-PQ"));

  TOVIK_TRY(r.need("IVF-PQ PQ subspace count", 4));
  uint32_t subspaces = r.u32();
  std::vector<std::vector<float>> codebooks;
  // Each codebook carries its own count and needs at least those 4 bytes, so an overstated
  // subspace count stops with an underflow that names the subspace. Whether the codebooks fit the
  // configuration is left to from_parts.
  for (uint32_t j = 0; j < subspaces; ++j) {
    std::string sub = "IVF-PQ PQ subspace " + std::to_string(j);
    TOVIK_ASSIGN_OR_RETURN(std::vector<float> book, r.f32_section(sub, " centroid count", " centroids"));
    codebooks.push_back(std::move(book));
  }

  TOVIK_TRY(r.need("IVF-PQ PQ codes count", 4));
  uint32_t code_count = r.u32();
  IvfPqIndex::Codes codes;
  for (uint32_t k = 0; k < code_count; ++k) {
    auto entry = [&](const char* suffix) { return "IVF-PQ PQ code " + std::to_string(k) + suffix; };
    if (!r.has(12)) return Err(r.underflow(entry(" header"), 12));
    uint64_t id = r.u64();
    uint32_t b = r.u32();
    if (!r.has(b)) return Err(r.underflow(entry(" data"), b));
    // A repeated id keeps the last code read. Lengths may differ between entries at this point, as
    // nothing here compares them with each other or with num_subspaces.
    codes[id] = r.bytes(b);
  }

  TOVIK_TRY(r.need("IVF-PQ centroid distances flag", 1));
  std::optional<std::vector<float>> centroid_distances;
  // Any flag other than 1 means no distances, and the optional stays empty. That differs from a
  // flag of 1 with a count of 0, which gives a present but empty vector.
  if (r.u8() == 1) {
    TOVIK_ASSIGN_OR_RETURN(std::vector<float> cd, r.f32_section("IVF-PQ centroid distances", " count", ""));
    centroid_distances = std::move(cd);
  }

  // Unlike deserialize_ivf, no cross-checks between the sections are made here: from_parts
  // receives them all and its refusal is translated below. The containers are moved from, so they
  // must not be used after this call.
  auto built = IvfPqIndex::from_parts(config, std::move(centroids), std::move(lists), std::move(codes),
                                      std::move(codebooks), std::move(centroid_distances), dimensions, trained);
  if (!built.ok()) {
    // A num_subspaces that does not divide dimensions has a fixed report, an underflow of nothing
    // in the construction; every other refusal says what is wrong and nothing more.
    if (built.error().kind() == IvfPqError::Kind::InvalidConfig) {
      return Err(IvfSerializeError::buffer_underflow("IVF-PQ index construction: " + built.error().message(), 0, 0, 0));
    }
    return Err(IvfSerializeError::invalid_index("IVF-PQ", built.error().message()));
  }
  return std::move(built).value();
}

}  // namespace tovik
