// KeyArena: the texts of node keys, appended to chunks that never move, named by 8-byte handles.
//
// Every node a change set creates with a key needs the key twice: in its record and in the index
// that finds nodes by key. A string per record, copied again into the index, costs two string
// objects and, past the short-string size, two allocations per node. Here the bytes are written
// once, after a one-byte length for short keys, into chunks shared by thousands of keys; the
// record holds a KeyRef and the index a view of the same bytes.
//
// Appends only: bytes are never freed one key at a time. They go with the whole arena (clear) or
// with everything appended after a mark (truncate), which is how a rolled-back transaction gives
// back the keys it added. Chunks never move, so a view stays valid until its bytes are cleared or
// truncated away, across moves of the arena itself. A copy is byte for byte: handles into the
// original name the same keys in the copy (views must be taken again from the copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace tovik {

// A key in a KeyArena; the default handle names no key.
struct KeyRef {
  uint64_t bits = 0;  // (chunk index + 1) << 32 | offset of the length in the chunk; 0 for none
  explicit operator bool() const { return bits != 0; }
  friend bool operator==(KeyRef, KeyRef) = default;
};

class KeyArena {
 public:
  // Everything appended up to a point; truncate() goes back to it.
  struct Mark {
    size_t chunks = 0;
    uint32_t used = 0;
  };

  KeyArena() = default;
  KeyArena(const KeyArena& other) { *this = other; }
  KeyArena(KeyArena&&) noexcept = default;
  KeyArena& operator=(const KeyArena& other) {
    if (this == &other) return *this;
    chunks_.clear();
    chunks_.reserve(other.chunks_.size());
    for (size_t i = 0; i < other.chunks_.size(); ++i) {
      const Chunk& c = other.chunks_[i];
      // Only the used part of the last chunk is copied; the copy's later appends go after it.
      const uint32_t used = i + 1 == other.chunks_.size() ? other.used_ : c.size;
      Chunk copy{std::make_unique_for_overwrite<char[]>(c.size), c.size};
      std::memcpy(copy.bytes.get(), c.bytes.get(), used);
      chunks_.push_back(std::move(copy));
    }
    used_ = other.used_;
    return *this;
  }
  KeyArena& operator=(KeyArena&&) noexcept = default;

  KeyRef append(std::string_view key) {
    uint8_t len[5];
    size_t n = 0;
    for (uint64_t v = key.size(); ; v >>= 7) {
      len[n++] = static_cast<uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
      if (v < 0x80) break;
    }
    const size_t need = n + key.size();
    if (chunks_.empty() || chunks_.back().size - used_ < need) {
      // A key too long to share a chunk gets one of its own.
      add_chunk(need > kChunkBytes / 4 ? need : kChunkBytes);
    }
    char* at = chunks_.back().bytes.get() + used_;
    std::memcpy(at, len, n);
    std::memcpy(at + n, key.data(), key.size());
    const KeyRef ref{(static_cast<uint64_t>(chunks_.size()) << 32) | used_};
    used_ += static_cast<uint32_t>(need);
    return ref;
  }

  // At most what appending `keys` keys of `bytes` bytes in all allocates.
  static size_t growth_bytes(size_t keys, size_t bytes) {
    return keys == 0 ? 0 : bytes + 5 * keys + kChunkBytes + keys * sizeof(Chunk);
  }

  // The key `ref` names: a handle from this arena (or one it was copied from), not cleared or
  // truncated away since.
  std::string_view view(KeyRef ref) const {
    const char* p = chunks_[(ref.bits >> 32) - 1].bytes.get() + static_cast<uint32_t>(ref.bits);
    size_t len = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(*p++);
      len |= static_cast<size_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    return {p, len};
  }

  Mark mark() const { return {chunks_.size(), used_}; }
  // Drops everything appended after `m`, a mark of this arena taken since it was last cleared or
  // truncated below it. The chunks past the mark go back to the allocator.
  void truncate(Mark m) {
    if (m.chunks >= chunks_.size() && m.used >= used_) return;
    chunks_.resize(m.chunks);
    used_ = m.chunks == 0 ? 0 : m.used;
  }
  // Drops every key, keeping one chunk for the keys that come next.
  void clear() {
    if (!chunks_.empty() && chunks_[0].size == kChunkBytes) {
      chunks_.resize(1);
    } else {
      chunks_.clear();
    }
    used_ = 0;
  }

  // Bytes held, for the memory accounting.
  size_t bytes_held() const {
    size_t n = 0;
    for (const Chunk& c : chunks_) n += c.size;
    return n;
  }

 private:
  // Large enough that the per-chunk overhead vanishes per key; small enough that an arena holding
  // a few keys costs little.
  static constexpr uint32_t kChunkBytes = 64 * 1024;
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    uint32_t size = 0;
  };

  void add_chunk(size_t size) {
    if (size > UINT32_MAX || chunks_.size() >= UINT32_MAX - 1) {
      std::fprintf(stderr, "tovik: internal error: key arena past its limits\n");
      std::abort();
    }
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(size), static_cast<uint32_t>(size)});
    used_ = 0;
  }

  std::vector<Chunk> chunks_;
  uint32_t used_ = 0;  // bytes used in the last chunk
};

}  // namespace tovik
