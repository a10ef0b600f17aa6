// Little-endian integer access to byte buffers, CRC-32 and the XXH64 key hash.
//
// Every file format of the system stores integers and floats little-endian. The readers here are
// bounds-checked: callers establish bounds first (a record's length against its buffer), and an
// access that would still pass the end is a programming fault that aborts rather than touching
// memory outside the buffer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovik {

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

namespace binary_detail {
[[noreturn]] void out_of_bounds(size_t offset, size_t width, size_t length);
inline void check(size_t offset, size_t width, size_t length) {
  if (offset > length || length - offset < width) out_of_bounds(offset, width, length);
}
}  // namespace binary_detail

// Unchecked loads for hot paths whose bounds are already established.
inline uint16_t load_u16_le(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t load_u32_le(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t load_u64_le(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline float load_f32_le(const uint8_t* p) { float v; std::memcpy(&v, p, 4); return v; }
inline double load_f64_le(const uint8_t* p) { double v; std::memcpy(&v, p, 8); return v; }
inline void store_u16_le(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_u32_le(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_u64_le(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the formats are little-endian; add byte swaps for big-endian hosts");

inline uint32_t read_u32_le(Bytes buf, size_t offset) {
  binary_detail::check(offset, 4, buf.size());
  return load_u32_le(buf.data() + offset);
}
inline uint64_t read_u64_le(Bytes buf, size_t offset) {
  binary_detail::check(offset, 8, buf.size());
  return load_u64_le(buf.data() + offset);
}
inline void write_u32_le(MutBytes buf, size_t offset, uint32_t v) {
  binary_detail::check(offset, 4, buf.size());
  store_u32_le(buf.data() + offset, v);
}
inline void write_u64_le(MutBytes buf, size_t offset, uint64_t v) {
  binary_detail::check(offset, 8, buf.size());
  store_u64_le(buf.data() + offset, v);
}

// Appending writers for building byte strings.
inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u16(std::string& out, uint16_t v) { char b[2]; std::memcpy(b, &v, 2); out.append(b, 2); }
inline void put_u32(std::string& out, uint32_t v) { char b[4]; std::memcpy(b, &v, 4); out.append(b, 4); }
inline void put_u64(std::string& out, uint64_t v) { char b[8]; std::memcpy(b, &v, 8); out.append(b, 8); }
inline void put_f32(std::string& out, float v) { char b[4]; std::memcpy(b, &v, 4); out.append(b, 4); }
inline void put_f64(std::string& out, double v) { char b[8]; std::memcpy(b, &v, 8); out.append(b, 8); }

// A forward cursor over a byte buffer whose reads fail (return false) instead of passing the end.
class ByteReader {
 public:
  explicit ByteReader(Bytes buf) : buf_(buf) {}
  size_t position() const { return pos_; }
  size_t remaining() const { return buf_.size() - pos_; }
  bool u8(uint8_t& v) { if (remaining() < 1) return false; v = buf_[pos_++]; return true; }
  bool u32(uint32_t& v) { if (remaining() < 4) return false; v = load_u32_le(buf_.data() + pos_); pos_ += 4; return true; }
  bool u64(uint64_t& v) { if (remaining() < 8) return false; v = load_u64_le(buf_.data() + pos_); pos_ += 8; return true; }
  bool f32(float& v) { if (remaining() < 4) return false; v = load_f32_le(buf_.data() + pos_); pos_ += 4; return true; }
  bool f64(double& v) { if (remaining() < 8) return false; v = load_f64_le(buf_.data() + pos_); pos_ += 8; return true; }
  // A view of the next n bytes.
  bool bytes(size_t n, Bytes& v) { if (remaining() < n) return false; v = buf_.subspan(pos_, n); pos_ += n; return true; }
  bool skip(size_t n) { if (remaining() < n) return false; pos_ += n; return true; }

 private:
  Bytes buf_;
  size_t pos_ = 0;
};

inline Bytes as_bytes(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline std::string_view as_string_view(Bytes b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }

// CRC-32/ISO-HDLC (zlib, gzip, PNG). `crc32_update` continues a running value: crc32(a+b) ==
// crc32_update(crc32(a), b).
uint32_t crc32(Bytes data);
uint32_t crc32_update(uint32_t crc, Bytes data);
inline uint32_t crc32(std::string_view s) { return crc32(as_bytes(s)); }
// crc32(a+b) from crc32(a), crc32(b) and b's length, without b's bytes: a checksum whose first
// bytes are known last (a header in front of what was streamed out) is finished without reading
// anything back.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

// crc32(data) computed in chunks of `chunk_bytes` (0: the process's parallel grain) on the worker
// pool and joined in order; data of one chunk or less is summed on the calling thread.
uint32_t crc32_parallel(Bytes data, size_t chunk_bytes = 0);
// The checksum of consecutive chunks from theirs: every chunk but the last is `chunk_bytes` long,
// all of them together `total_bytes`.
uint32_t crc32_join(std::span<const uint32_t> chunk_crcs, uint64_t chunk_bytes, uint64_t total_bytes);

// XXH64 with seed 0: the snapshot key index hash of a node key's UTF-8 bytes.
uint64_t xxh64(Bytes data);
inline uint64_t xxh64(std::string_view s) { return xxh64(as_bytes(s)); }

// Checked size arithmetic for bounds computed from file data: false on overflow.
inline bool checked_add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
// Wrapping signed arithmetic without undefined behaviour (counts that a damaged file can make huge).
inline int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace tovik
