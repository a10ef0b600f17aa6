#include "export/document_source.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "util/platform.h"

namespace tovik {

namespace detail_document {

DbError changed_file_error(const std::string& path) {
  return DbError::io_text(path + " changed while it was being imported");
}

}  // namespace detail_document

using detail_document::changed_file_error;
using detail_document::outline_document;
using detail_document::read_whole_document;

namespace {

// A hash of each block of `block` bytes of a text taken in sequence from its start, the last
// block as long as what is left of it.
class BlockHasher {
 public:
  BlockHasher(size_t block, std::vector<uint64_t>& hashes) : block_(block), hashes_(hashes), state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(state_.get());
  }
  void take(const char* p, size_t n) {
    while (n != 0) {
      const size_t part = std::min(n, block_ - in_block_);
      XXH3_64bits_update(state_.get(), p, part);
      in_block_ += part;
      size_ += part;
      p += part;
      n -= part;
      if (in_block_ == block_) close_block();
    }
  }
  // The text has ended.
  void end() {
    if (in_block_ != 0) close_block();
  }
  uint64_t size() const { return size_; }

 private:
  struct FreeState {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  void close_block() {
    hashes_.push_back(XXH3_64bits_digest(state_.get()));
    XXH3_64bits_reset(state_.get());
    in_block_ = 0;
  }

  size_t block_;
  std::vector<uint64_t>& hashes_;
  std::unique_ptr<XXH3_state_t, FreeState> state_;
  size_t in_block_ = 0;
  uint64_t size_ = 0;
};

// A regular file read in sequence from an offset; what it reads goes to `hasher` too, when given
// (which then must have seen everything before the offset).
class FileSource : public json::Source {
 public:
  FileSource(int fd, uint64_t offset, BlockHasher* hasher = nullptr) : fd_(fd), offset_(offset), hasher_(hasher) {}
  json::JsonResult<size_t> read(char* into, size_t capacity) override {
    size_t got = 0;
    if (Status st = pread_full(fd_, into, capacity, offset_, &got); !st) return make_err(json::JsonError{st.error().text()});
    offset_ += got;
    if (hasher_ != nullptr) hasher_->take(into, got);
    return got;
  }

 private:
  int fd_;
  uint64_t offset_;
  BlockHasher* hasher_;
};

// A pipe, opened without blocking: waits for the writer and for each piece of text in slices of
// kWaitCheckMs, asking `pacing` between them whether to go on, and asks it as often while the text
// keeps coming. What it reads is copied into `copy` (when given) without the whitespace outside
// strings: that copy reads as the same document, and whitespace, however much of it, is never kept.
class PipeSource : public json::Source {
 public:
  PipeSource(int fd, WaitPacing& pacing, std::string* copy) : fd_(fd), pacing_(pacing), copy_(copy) {}
  json::JsonResult<size_t> read(char* into, size_t capacity) override {
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_check_ >= std::chrono::milliseconds(kWaitCheckMs)) {
        last_check_ = now;
        if (Status st = pacing_.check(); !st) return make_err(json::JsonError{st.error().text()});
      }
      // Nothing is read before the pipe reports something: a pipe that no writer has opened yet
      // reads as ended, and reports nothing until one comes.
      auto ready = wait_readable(fd_, kWaitCheckMs);
      if (!ready) return make_err(json::JsonError{ready.error().text()});
      if (!*ready) continue;
      auto got = read_available(fd_, into, capacity);
      if (!got) return make_err(json::JsonError{got.error().text()});
      if (!*got) continue;  // woken, yet nothing to read after all
      keep(into, **got);
      return **got;
    }
  }

 private:
  void keep(const char* p, size_t n) {
    if (copy_ == nullptr) return;
    for (size_t i = 0; i < n; ++i) {
      const char c = p[i];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        continue;
      } else if (c == '"') {
        in_string_ = true;
      }
      copy_->push_back(c);
    }
  }

  int fd_;
  WaitPacing& pacing_;
  std::string* copy_;
  std::chrono::steady_clock::time_point last_check_{};
  bool in_string_ = false;
  bool escaped_ = false;
};

// The import reads a regular file and a FIFO or pipe. Anything else is refused before a byte is
// read: a directory has no text, and a device or a socket may never end (/dev/zero would be read
// until memory runs out). A missing file is left to the open to report.
Status check_import_source(const PathInfo& info) {
  const char* what = nullptr;
  switch (info.kind) {
    case PathInfo::Kind::Directory: return db_err(DbError::io_errno(EISDIR));
    case PathInfo::Kind::Other:
      switch (info.special) {
        case PathInfo::Special::Fifo: return {};
        case PathInfo::Special::CharDevice: what = "a character device"; break;
        case PathInfo::Special::BlockDevice: what = "a block device"; break;
        case PathInfo::Special::Socket: what = "a socket"; break;
        case PathInfo::Special::None: what = "a special file"; break;
      }
      return db_err(DbError::io_text(std::string("cannot import from ") + what +
                                     ": only regular files and pipes are read"));
    default: return {};
  }
}

// Opens the document's file for reading without waiting (a FIFO's open would wait for a writer);
// `opened` tells what was opened, before a byte of it is read.
DbResult<UniqueFd> open_source(const std::string& path, PathInfo& opened) {
  TOVIK_TRY(check_path_text(path));
  TOVIK_ASSIGN_OR_RETURN(PathInfo named, path_info(path, true));
  TOVIK_TRY(check_import_source(named));
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY | O_NONBLOCK));
  // Asked again of what was opened: the name may have been pointed elsewhere meanwhile.
  TOVIK_ASSIGN_OR_RETURN(opened, descriptor_info(fd.get()));
  TOVIK_TRY(check_import_source(opened));
  return fd;
}

// Runs `read(decoder)` over the document at `path`: a regular file streamed (and, when `hasher` is
// given, hashed to its end), a pipe streamed under `pacing` with its text copied into `copy` (when
// given).
template <class T, class Read>
DbResult<T> read_source(const std::string& path, WaitPacing* pacing, UniqueFd& fd, PathInfo& opened,
                        std::string* copy, BlockHasher* hasher, Read&& read) {
  TOVIK_ASSIGN_OR_RETURN(fd, open_source(path, opened));
  auto run = [&](json::Source& source) -> DbResult<T> {
    json::Decoder d(source, kImportMaxDepth);
    auto r = read(d);
    if (!r) return db_err(json_error_to_db_error(r.error()));
    return std::move(*r);
  };
  if (opened.kind == PathInfo::Kind::File) {
    FileSource source(fd.get(), 0, hasher);
    DbResult<T> r = run(source);
    if (r && hasher != nullptr) {
      // The reader stops at the end of the document's trailing whitespace, which is the end of the
      // file; whatever it did not ask for is hashed too, so the blocks cover the whole file.
      char rest[4096];
      while (true) {
        auto got = source.read(rest, sizeof rest);
        if (!got) return db_err(json_error_to_db_error(got.error()));
        if (*got == 0) break;
      }
      hasher->end();
    }
    return r;
  }
  WaitPacing no_pacing;
  WaitPacing& p = pacing ? *pacing : no_pacing;
  PacingScope scope(p);
  PipeSource source(fd.get(), p, copy);
  return run(source);
}

}  // namespace

DbResult<ExportedDatabase> read_export_json(const std::string& path, WaitPacing* pacing) {
  UniqueFd fd;
  PathInfo opened;
  return read_source<ExportedDatabase>(path, pacing, fd, opened, nullptr, nullptr,
                                       [](json::Decoder& d) { return read_whole_document(d); });
}

DbResult<CheckedDocument> check_export_document(const std::string& path, WaitPacing* pacing, DocumentReading how) {
  CheckedDocument doc;
  doc.how_ = how;
  doc.path_ = path;
  if (how.check_block != 0) doc.block_ = how.check_block;
  BlockHasher hasher(doc.block_, doc.block_hashes_);
  TOVIK_ASSIGN_OR_RETURN(
      doc.outline_, read_source<DocumentOutline>(path, pacing, doc.file_, doc.opened_, &doc.text_, &hasher,
                                            [&](json::Decoder& d) { return outline_document(d, how); }));
  doc.checked_size_ = hasher.size();
  if (doc.opened_.kind != PathInfo::Kind::File) {
    // Positions in the copy, which lacks the whitespace: outlined again, in memory.
    doc.file_ = UniqueFd();
    doc.how_.piece = 0;
    json::Decoder d(doc.text_, kImportMaxDepth);
    auto again = outline_document(d, how);
    if (!again) return db_err(json_error_to_db_error(again.error()));
    doc.outline_ = std::move(*again);
  } else {
    doc.text_.clear();
  }
  return doc;
}

Status CheckedDocument::unchanged() const {
  if (!file_.valid()) return {};
  TOVIK_ASSIGN_OR_RETURN(PathInfo now, descriptor_info(file_.get()));
  if (now.dev != opened_.dev || now.ino != opened_.ino || now.size != opened_.size || now.size != checked_size_ ||
      now.mtime_ns != opened_.mtime_ns || now.ctime_ns != opened_.ctime_ns) {
    return db_err(changed_file_error(path_));
  }
  return {};
}

}  // namespace tovik
