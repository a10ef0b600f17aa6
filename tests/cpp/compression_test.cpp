#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zstd.h>

#include <random>

#include "util/compression.h"

namespace tovik {
namespace {

std::vector<uint8_t> text_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>("graph snapshot section "[i % 23]);
  return v;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

CompressionOptions opts(CompressionType type, int32_t level = 3, uint64_t min_size = 64) {
  return CompressionOptions{true, type, min_size, level};
}

TEST(CompressionTest, EveryCodecRoundTripsAndShrinks) {
  const auto data = text_bytes(5000);
  for (auto type : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    SCOPED_TRACE(static_cast<int>(type));
    const CompressedSection c = compress(data, opts(type));
    ASSERT_EQ(c.type, type);
    EXPECT_LT(c.bytes.size(), data.size());
    const auto back = decompress(type, c.bytes, data.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
}

TEST(CompressionTest, WhenSectionsStayUncompressed) {
  const auto data = text_bytes(200);
  // Disabled: nothing is compressed whatever the other fields say.
  CompressionOptions off = opts(CompressionType::Zstd, 3, 0);
  off.enabled = false;
  EXPECT_EQ(compress(data, off).type, CompressionType::None);
  // min_size: one byte short stays, exactly min_size is compressed.
  EXPECT_EQ(compress(text_bytes(99), opts(CompressionType::Zstd, 3, 100)).type, CompressionType::None);
  EXPECT_EQ(compress(text_bytes(100), opts(CompressionType::Zstd, 3, 100)).type, CompressionType::Zstd);
  // Empty input, even with min_size 0.
  for (auto type : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    const auto c = compress({}, opts(type, 3, 0));
    EXPECT_EQ(c.type, CompressionType::None);
    EXPECT_TRUE(c.bytes.empty());
  }
  // Data that does not shrink comes back unchanged.
  const auto noise = random_bytes(4096, 7);
  for (auto type : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    const auto c = compress(noise, opts(type, 9, 0));
    EXPECT_EQ(c.type, CompressionType::None);
    EXPECT_EQ(c.bytes, noise);
  }
  // Type none with compression enabled.
  EXPECT_EQ(compress(data, opts(CompressionType::None, 3, 0)).bytes, data);
  // Level -5 clamps to 0 (stored blocks), which is never shorter.
  EXPECT_EQ(compress(data, opts(CompressionType::Gzip, -5, 0)).type, CompressionType::None);
  EXPECT_EQ(compress(data, opts(CompressionType::Deflate, -5, 0)).type, CompressionType::None);
}

// Sections that compress by only a few bytes: the codec's real output, made with ample room, decides
// the stored form. A codec given a buffer cut to "one byte shorter" refuses some of these and
// would leave them uncompressed although their compressed form is shorter.
TEST(CompressionTest, AnyStrictlyShorterFormIsKept) {
  struct Row {
    CompressionType type;
    int32_t level;
  };
  for (const Row row : {Row{CompressionType::Zstd, 3}, Row{CompressionType::Gzip, 6}, Row{CompressionType::Deflate, 6},
                        Row{CompressionType::Deflate, 1}}) {
    SCOPED_TRACE(static_cast<int>(row.type));
    std::mt19937 rng(11);
    int near_even = 0;
    for (size_t size = 40; size < 600; size += 3) {
      std::vector<uint8_t> data(size);
      const uint32_t alphabet = 100 + static_cast<uint32_t>(size % 157);
      for (auto& b : data) b = static_cast<uint8_t>(rng() % alphabet);
      size_t real = 0;
      if (row.type == CompressionType::Zstd) {
        std::vector<uint8_t> out(ZSTD_compressBound(size));
        real = ZSTD_compress(out.data(), out.size(), data.data(), size, row.level);
        ASSERT_FALSE(ZSTD_isError(real));
      } else {
        libdeflate_compressor* c = libdeflate_alloc_compressor(row.level);
        std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c, size));
        real = libdeflate_deflate_compress(c, data.data(), size, out.data(), out.size());
        libdeflate_free_compressor(c);
        if (row.type == CompressionType::Gzip) real += 18;
      }
      if (real < size && real + 10 > size) ++near_even;
      const CompressedSection got = compress(data, opts(row.type, row.level, 0));
      if (real < size) {
        EXPECT_EQ(got.type, row.type) << "size " << size << " compresses to " << real;
        EXPECT_LT(got.bytes.size(), size);
        EXPECT_EQ(*decompress(row.type, got.bytes, size), data);
      } else {
        EXPECT_EQ(got.type, CompressionType::None) << "size " << size << " compresses to " << real;
      }
    }
    EXPECT_GT(near_even, 0);  // the table does reach the break-even band
  }
}

TEST(CompressionTest, GzipHeaderIsOursAtEveryLevel) {
  const auto data = text_bytes(3000);
  struct Row {
    int32_t level;
    uint8_t xfl;
  };
  for (const Row& row : {Row{1, 4}, Row{6, 0}, Row{9, 2}, Row{42, 2}, Row{8, 0}, Row{2, 0}}) {
    SCOPED_TRACE(row.level);
    const auto c = compress(data, opts(CompressionType::Gzip, row.level, 0));
    ASSERT_EQ(c.type, CompressionType::Gzip);
    const std::vector<uint8_t> header(c.bytes.begin(), c.bytes.begin() + 10);
    EXPECT_EQ(header, (std::vector<uint8_t>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, row.xfl, 255}));
    // Trailer: CRC-32 and length of the uncompressed data.
    EXPECT_EQ(load_u32_le(c.bytes.data() + c.bytes.size() - 8), crc32(Bytes(data)));
    EXPECT_EQ(load_u32_le(c.bytes.data() + c.bytes.size() - 4), data.size());
    EXPECT_EQ(*decompress(CompressionType::Gzip, c.bytes, 0), data);
  }
}

TEST(CompressionTest, ZstdTakesTheLevelUnchanged) {
  const auto data = text_bytes(3000);
  for (int32_t level : {0, -3, 1, 19, 100}) {
    SCOPED_TRACE(level);
    const auto c = compress(data, opts(CompressionType::Zstd, level, 0));
    ASSERT_EQ(c.type, CompressionType::Zstd);
    EXPECT_EQ(*decompress(CompressionType::Zstd, c.bytes, 0), data);
  }
}

// Streams built by hand, so that a codec wrapper agreeing only with itself cannot pass.
TEST(CompressionTest, DecodesHandBuiltStreams) {
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  // DEFLATE: one final stored block: BFINAL=1 BTYPE=00, LEN=5, NLEN=~5.
  const std::vector<uint8_t> deflate = {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(*decompress(CompressionType::Deflate, deflate, 5), hello);
  // gzip: our header, the same block, CRC-32 of "hello" (0x3610A686) and length 5.
  std::vector<uint8_t> gzip = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 255};
  gzip.insert(gzip.end(), deflate.begin(), deflate.end());
  for (uint8_t b : {0x86, 0xA6, 0x10, 0x36, 5, 0, 0, 0}) gzip.push_back(b);
  EXPECT_EQ(*decompress(CompressionType::Gzip, gzip, 0), hello);
  // zstd: single-segment frame, content size 5, one last raw block of 5 bytes.
  const std::vector<uint8_t> zstd = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x05, 0x29, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(*decompress(CompressionType::Zstd, zstd, 5), hello);

  // The size hint only presizes: a wrong one still yields all decoded bytes.
  EXPECT_EQ(*decompress(CompressionType::Deflate, deflate, 1), hello);
  EXPECT_EQ(*decompress(CompressionType::Zstd, zstd, 1u << 20), hello);

  // Checksum, length and truncation faults.
  auto bad_crc = gzip;
  bad_crc[gzip.size() - 8] ^= 1;
  EXPECT_FALSE(decompress(CompressionType::Gzip, bad_crc, 5));
  auto bad_len = gzip;
  bad_len[gzip.size() - 4] = 6;
  EXPECT_FALSE(decompress(CompressionType::Gzip, bad_len, 5));
  auto bad_magic = gzip;
  bad_magic[1] = 0x8C;
  EXPECT_FALSE(decompress(CompressionType::Gzip, bad_magic, 5));
  EXPECT_FALSE(decompress(CompressionType::Deflate, Bytes(deflate).first(7), 5));
  EXPECT_FALSE(decompress(CompressionType::Zstd, Bytes(zstd).first(12), 5));
  EXPECT_FALSE(decompress(CompressionType::Zstd, {}, 5));
  EXPECT_FALSE(decompress(CompressionType::None, deflate, 5));
}

TEST(CompressionTest, DecodedOutputIsCapped) {
  // 64 MiB of zeros shrink to a few kilobytes: a bomb for a reader trusting the stream.
  const std::vector<uint8_t> zeros(64u << 20, 0);
  for (auto type : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    SCOPED_TRACE(static_cast<int>(type));
    const auto c = compress(zeros, opts(type, 6, 0));
    ASSERT_EQ(c.type, type);
    ASSERT_LT(c.bytes.size(), 1u << 20);
    // A cap below the real size refuses the stream; a tiny hint does not stop a legitimate decode.
    EXPECT_FALSE(decompress(type, c.bytes, 16, (1u << 20)));
    EXPECT_FALSE(decompress(type, c.bytes, 64u << 20, zeros.size() - 1));
    const auto full = decompress(type, c.bytes, 16, zeros.size());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), zeros.size());
  }
}

TEST(CompressionTest, CorruptStreamsNeverDecodeSilentlyWrong) {
  const auto data = text_bytes(2000);
  for (auto type : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    const auto c = compress(data, opts(type, 3, 0));
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      auto bad = c.bytes;
      bad[i] ^= 0x5A;
      // Raw DEFLATE has no checksum, so damage may decode to other bytes; it must never crash.
      const auto r = decompress(type, bad, data.size(), 1u << 20);
      if (type == CompressionType::Gzip && r) {
        EXPECT_EQ(*r, data);
      }
    }
  }
}

}  // namespace
}  // namespace tovik
