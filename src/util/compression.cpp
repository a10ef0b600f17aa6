#include "util/compression.h"

#include <libdeflate.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tovik {
namespace {

int32_t clamp_deflate_level(int32_t level) { return std::clamp(level, 0, 9); }

struct ZstdCCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct ZstdDCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct DeflateCompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DeflateDecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Each codec writes into a buffer of its worst-case bound and the caller compares the lengths:
// both libraries refuse an output buffer that is only just large enough (they want a few bytes of
// slack), so a buffer cut to "one byte shorter than the input" would turn away forms that are in
// fact shorter and store those sections uncompressed.

std::optional<std::vector<uint8_t>> zstd_compress(Bytes data, int32_t level) {
  std::unique_ptr<ZSTD_CCtx, ZstdCCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return std::nullopt;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level))) return std::nullopt;
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  const size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

// Raw DEFLATE of `data` at `offset` of `out`, which grows to hold the codec's bound; the stream
// length, or 0 on failure.
size_t deflate_into(Bytes data, int32_t clamped_level, std::vector<uint8_t>& out, size_t offset) {
  std::unique_ptr<libdeflate_compressor, DeflateCompressorDeleter> c(libdeflate_alloc_compressor(clamped_level));
  if (!c) return 0;
  out.resize(offset + libdeflate_deflate_compress_bound(c.get(), data.size()));
  return libdeflate_deflate_compress(c.get(), data.data(), data.size(), out.data() + offset, out.size() - offset);
}

std::optional<std::vector<uint8_t>> deflate_compress(Bytes data, int32_t level) {
  std::vector<uint8_t> out;
  const size_t n = deflate_into(data, clamp_deflate_level(level), out, 0);
  if (n == 0) return std::nullopt;
  out.resize(n);
  return out;
}

std::optional<std::vector<uint8_t>> gzip_compress(Bytes data, int32_t level) {
  const int32_t clamped = clamp_deflate_level(level);
  std::vector<uint8_t> out;
  const size_t n = deflate_into(data, clamped, out, kGzipHeaderSize);
  if (n == 0) return std::nullopt;
  const uint8_t header[kGzipHeaderSize] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, gzip_extra_flags(clamped), kGzipOsUnknown};
  std::memcpy(out.data(), header, kGzipHeaderSize);
  out.resize(kGzipHeaderSize + n + kGzipTrailerSize);
  uint8_t* trailer = out.data() + kGzipHeaderSize + n;
  store_u32_le(trailer, crc32(data));
  store_u32_le(trailer + 4, static_cast<uint32_t>(data.size()));
  return out;
}

std::optional<std::vector<uint8_t>> zstd_decompress(Bytes stored, size_t initial, uint64_t max_output) {
  if (stored.empty()) return std::nullopt;
  std::unique_ptr<ZSTD_DCtx, ZstdDCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return std::nullopt;
  // The buffer may grow one byte past max_output: output that reaches it proves the stream too long.
  const uint64_t hard_cap = max_output + 1;
  std::vector<uint8_t> out(std::max<size_t>(initial, 1));
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= hard_cap) return std::nullopt;
      out.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(out.size() * 2, 4096), hard_cap)));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const size_t r = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(r)) return std::nullopt;
    produced = ob.pos;
    if (produced > max_output) return std::nullopt;
    if (in.pos == in.size) {
      if (r == 0) break;  // the last frame is complete and flushed
      // Room left in the output means the decoder flushed everything and waits for input that
      // does not exist: the frame is truncated.
      if (ob.pos < ob.size) return std::nullopt;
    }
  }
  out.resize(produced);
  return out;
}

using DeflateDecodeFn = libdeflate_result (*)(libdeflate_decompressor*, const void*, size_t, void*, size_t, size_t*);

// libdeflate decodes in one call into a buffer of fixed size; when that is too small the stream is
// decoded again into a buffer twice as large, up to max_output.
std::optional<std::vector<uint8_t>> libdeflate_decode(DeflateDecodeFn fn, Bytes stored, size_t initial,
                                                      uint64_t max_output) {
  if (stored.empty()) return std::nullopt;
  std::unique_ptr<libdeflate_decompressor, DeflateDecompressorDeleter> d(libdeflate_alloc_decompressor());
  if (!d) return std::nullopt;
  uint64_t cap = std::min<uint64_t>(std::max<size_t>(initial, 256), max_output);
  std::vector<uint8_t> out;
  for (;;) {
    std::vector<uint8_t>().swap(out);  // the old contents are useless: release them before growing
    out.resize(static_cast<size_t>(cap));
    size_t actual = 0;
    const libdeflate_result r = fn(d.get(), stored.data(), stored.size(), out.data(), out.size(), &actual);
    if (r == LIBDEFLATE_SUCCESS) {
      out.resize(actual);
      return out;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || cap >= max_output) return std::nullopt;
    cap = std::min<uint64_t>(cap * 2, max_output);
  }
}

}  // namespace

uint8_t gzip_extra_flags(int32_t clamped_level) {
  if (clamped_level >= 9) return 2;
  if (clamped_level <= 1) return 4;
  return 0;
}

CompressedSection compress_view(Bytes data, const CompressionOptions& options) {
  // Nothing compresses below zero bytes; a section past the decoder's cap could never be read back.
  if (!options.enabled || data.size() < options.min_size || data.empty() || data.size() > kMaxDecodedSection) {
    return {{}, CompressionType::None};
  }
  std::optional<std::vector<uint8_t>> packed;
  switch (options.compression_type) {
    case CompressionType::Zstd: packed = zstd_compress(data, options.level); break;
    case CompressionType::Gzip: packed = gzip_compress(data, options.level); break;
    case CompressionType::Deflate: packed = deflate_compress(data, options.level); break;
    case CompressionType::None: break;
  }
  if (!packed || packed->size() >= data.size()) return {{}, CompressionType::None};
  return {std::move(*packed), options.compression_type};
}

CompressedSection compress(std::vector<uint8_t> data, const CompressionOptions& options) {
  CompressedSection c = compress_view(Bytes(data), options);
  if (c.type == CompressionType::None) c.bytes = std::move(data);
  return c;
}

std::optional<std::vector<uint8_t>> decompress(CompressionType type, Bytes stored, uint64_t size_hint,
                                               uint64_t max_output) {
  // The hint comes from the file; a stream this short cannot honestly claim much more (DEFLATE
  // expands at most 1032-fold), so a large claim over a few bytes reserves little. The buffer
  // still grows to whatever the stream really holds.
  const uint64_t plausible = std::max<uint64_t>(uint64_t{stored.size()} * 1032, 4096);
  const size_t initial = static_cast<size_t>(std::min({size_hint, kMaxDecodeReserve, max_output, plausible}));
  switch (type) {
    case CompressionType::Zstd: return zstd_decompress(stored, initial, max_output);
    case CompressionType::Gzip: return libdeflate_decode(&libdeflate_gzip_decompress, stored, initial, max_output);
    case CompressionType::Deflate:
      return libdeflate_decode(&libdeflate_deflate_decompress, stored, initial, max_output);
    case CompressionType::None: break;
  }
  return std::nullopt;
}

}  // namespace tovik
