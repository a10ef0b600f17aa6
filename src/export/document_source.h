// What the reading of a document shares with the opening of its sources: the checked re-reading
// of a regular file, which the reader uses for a document the source side checked.
#pragma once

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "export/document_reader.h"
#include "util/error.h"
#include "util/json.h"
#include "util/platform.h"

namespace tovik::detail_document {

// The error that ends an import whose file changed after the check read it.
DbError changed_file_error(const std::string& path);

// A regular file read again, from an offset, a whole block at a time: no byte of a block is handed
// on before the block's hash and length are found equal to what the check read there. A file
// grown, cut short or rewritten ends the reading with the changed-file error in `failed`.
class CheckedFileSource : public json::Source {
 public:
  CheckedFileSource(int fd, uint64_t offset, size_t block, const std::vector<uint64_t>& hashes, uint64_t size,
                    const std::string& path, std::optional<DbError>& failed)
      : fd_(fd), offset_(offset), block_(block), hashes_(hashes), size_(size), path_(path), failed_(failed),
        buf_(block) {}
  json::JsonResult<size_t> read(char* into, size_t capacity) override {
    const uint64_t index = offset_ / block_;
    if (!loaded_ || index != index_) TOVIK_TRY(load(index));
    const uint64_t start = index * block_;
    if (offset_ >= start + held_) return size_t{0};  // the end of the text
    const size_t at = static_cast<size_t>(offset_ - start);
    const size_t n = std::min(capacity, held_ - at);
    std::memcpy(into, buf_.data() + at, n);
    offset_ += n;
    return n;
  }

 private:
  json::JsonStatus load(uint64_t index) {
    size_t got = 0;
    if (Status st = pread_full(fd_, buf_.data(), block_, index * block_, &got); !st) {
      return make_err(json::JsonError{st.error().text()});
    }
    const uint64_t start = index * block_;
    const uint64_t expected = start < size_ ? std::min<uint64_t>(block_, size_ - start) : 0;
    if (got != expected || (got != 0 && XXH3_64bits(buf_.data(), got) != hashes_[static_cast<size_t>(index)])) {
      failed_ = changed_file_error(path_);
      return make_err(json::JsonError{"changed"});
    }
    loaded_ = true;
    index_ = index;
    held_ = got;
    return {};
  }

  int fd_;
  uint64_t offset_;
  size_t block_;
  const std::vector<uint64_t>& hashes_;
  uint64_t size_;
  const std::string& path_;
  std::optional<DbError>& failed_;
  std::vector<char> buf_;
  bool loaded_ = false;
  uint64_t index_ = 0;
  size_t held_ = 0;
};

}  // namespace tovik::detail_document
