// Section compression for snapshots: every section is stored as it is or as one stream of zstd,
// gzip or raw DEFLATE, decided per section. Compression never fails a write (a section that does
// not shrink, or that a codec refuses, is stored as it is), and decoding never reports an error (a
// section that cannot be decoded is simply not there).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/binary.h"

namespace tovik {

// The code stored in a section table entry's `compression` field.
enum class CompressionType : uint32_t { None = 0, Zstd = 1, Gzip = 2, Deflate = 3 };

// Selects compression for one snapshot build.
struct CompressionOptions {
  bool enabled = false;  // false: every section is stored uncompressed, whatever the rest says
  CompressionType compression_type = CompressionType::Zstd;
  uint64_t min_size = 64;  // sections shorter than this are stored uncompressed
  int32_t level = 3;       // zstd: passed on unchanged; gzip and deflate: clamped to 0..9
};

struct CompressedSection {
  std::vector<uint8_t> bytes;  // the stored form
  CompressionType type = CompressionType::None;  // the code actually used: the requested one or None
};

// The gzip member header we write ourselves rather than take from a library, so the bytes do not
// depend on the library version: ID1 ID2, CM = 8 (DEFLATE), FLG = 0, MTIME = 0 (4 bytes), XFL, OS.
inline constexpr size_t kGzipHeaderSize = 10;
inline constexpr uint8_t kGzipOsUnknown = 255;
// XFL: 2 when the clamped level is 9 (slowest), 4 when it is 0 or 1 (fastest), else 0.
uint8_t gzip_extra_flags(int32_t clamped_level);
// Trailer: CRC-32 of the uncompressed data, then its length mod 2^32, each u32 little-endian.
inline constexpr size_t kGzipTrailerSize = 8;

// Decoded sections larger than this cannot be described by the 32-bit uncompressed-size field; a
// stream that decodes past it is treated as corrupt (this also stops decompression bombs).
inline constexpr uint64_t kMaxDecodedSection = uint64_t{1} << 32;
// The most a decoder reserves up front from a size the file claims; beyond it the output grows
// only as real output arrives.
inline constexpr uint64_t kMaxDecodeReserve = uint64_t{64} << 20;

// Compresses one section. Takes the bytes by value so that a section stored as it is costs no copy.
CompressedSection compress(std::vector<uint8_t> data, const CompressionOptions& options);
// The same over bytes the caller keeps: a section to be stored as it is comes back with type None
// and no bytes (the caller stores its own), so nothing is copied either way.
CompressedSection compress_view(Bytes data, const CompressionOptions& options);

// Decodes the stored form of a section of codec `type` (Zstd, Gzip or Deflate). `size_hint` (the
// entry's uncompressed size) only presizes the output, capped at kMaxDecodeReserve and at what the
// stored bytes could plausibly expand to; the decoded length may differ from it. Nothing when the stream is corrupt, truncated, fails its checksum,
// or decodes to more than `max_output` bytes.
std::optional<std::vector<uint8_t>> decompress(CompressionType type, Bytes stored, uint64_t size_hint,
                                               uint64_t max_output = kMaxDecodedSection);

}  // namespace tovik
