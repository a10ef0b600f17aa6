// DbError: the one error type of the storage core and both engines. Its rendered message is part of
// the public interface (Python sees it behind an operation prefix), so every text is fixed here. It
// sits with the helpers, below the platform layer that already returns it, so that no low layer has
// to include a higher one to report a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tovik {

class DbError {
 public:
  // Declaration order of the variants; no file format depends on these numbers.
  enum class Kind : uint8_t {
    Io,
    InvalidMagic,
    VersionMismatch,
    CrcMismatch,
    NodeNotFound,
    KeyNotFound,
    DuplicateKey,
    Conflict,
    WalBufferFull,
    ReadOnly,
    InvalidSnapshot,
    InvalidWal,
    Compression,
    NoTransaction,
    TransactionInProgress,
    Closed,
    LockFailed,
    InvalidSectionId,
    InvalidPropTag,
    InvalidWalRecordType,
    VectorDimensionMismatch,
    InvalidPath,
    CreateFailed,
    Serialization,
    Internal,
    InvalidSchema,
    // Not one of the format's errors: memory ran out where a step could no longer be undone.
    OutOfMemory,
  };

  DbError() = default;

  // Io from an operating-system error code: renders "<strerror> (os error N)". The text is made
  // when it is read, so that making, copying and keeping the error allocates nothing: it is what
  // a step reports when memory ran out (ENOMEM), and what a handle keeps once a write failed.
  static DbError io_errno(int os_error);
  // The same for the entry at `path`: renders "<path>: <strerror> (os error N)".
  static DbError io_errno_at(const std::string& path, int os_error);
  // Io from a platform facility's own text (no error code).
  static DbError io_text(std::string description);
  static DbError invalid_magic(uint32_t expected, uint32_t got) { return numbers(Kind::InvalidMagic, expected, got); }
  static DbError version_mismatch(uint32_t required, uint32_t supported) { return numbers(Kind::VersionMismatch, required, supported); }
  static DbError crc_mismatch(uint32_t stored, uint32_t computed) { return numbers(Kind::CrcMismatch, stored, computed); }
  static DbError node_not_found(uint64_t id) { return numbers(Kind::NodeNotFound, id, 0); }
  static DbError key_not_found(std::string key) { return text(Kind::KeyNotFound, std::move(key)); }
  static DbError duplicate_key(std::string key) { return text(Kind::DuplicateKey, std::move(key)); }
  static DbError conflict(std::vector<std::string> keys, uint64_t txid);
  static DbError wal_buffer_full() { return bare(Kind::WalBufferFull); }
  static DbError read_only() { return bare(Kind::ReadOnly); }
  static DbError invalid_snapshot(std::string d) { return text(Kind::InvalidSnapshot, std::move(d)); }
  static DbError invalid_wal(std::string d) { return text(Kind::InvalidWal, std::move(d)); }
  static DbError compression(std::string d) { return text(Kind::Compression, std::move(d)); }
  static DbError no_transaction() { return bare(Kind::NoTransaction); }
  static DbError transaction_in_progress() { return bare(Kind::TransactionInProgress); }
  static DbError closed() { return bare(Kind::Closed); }
  static DbError lock_failed(std::string d) { return text(Kind::LockFailed, std::move(d)); }
  static DbError invalid_section_id(uint32_t id) { return numbers(Kind::InvalidSectionId, id, 0); }
  static DbError invalid_prop_tag(uint8_t tag) { return numbers(Kind::InvalidPropTag, tag, 0); }
  static DbError invalid_wal_record_type(uint8_t t) { return numbers(Kind::InvalidWalRecordType, t, 0); }
  static DbError vector_dimension_mismatch(uint64_t expected, uint64_t got) { return numbers(Kind::VectorDimensionMismatch, expected, got); }
  static DbError invalid_path(std::string d) { return text(Kind::InvalidPath, std::move(d)); }
  static DbError create_failed(std::string d) { return text(Kind::CreateFailed, std::move(d)); }
  static DbError serialization(std::string d) { return text(Kind::Serialization, std::move(d)); }
  static DbError internal(std::string d) { return text(Kind::Internal, std::move(d)); }
  static DbError invalid_schema(std::string d) { return text(Kind::InvalidSchema, std::move(d)); }
  // Memory ran out after a transaction's log write was durable, or while a single file took back
  // a transaction its log no longer holds: the handle's memory holds part of it. What happened is
  // said by the kind of step (its text is made only when the message is rendered, so making,
  // copying and keeping this error allocates nothing, as it must where memory has run out).
  enum class Unfinished : uint8_t { CommitApplied, RollbackUndone };
  static DbError out_of_memory(Unfinished step, uint64_t txid) {
    return numbers(Kind::OutOfMemory, static_cast<uint64_t>(step), txid);
  }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // Whether this is the Io error of the platform's own text `description` (io_text); asked
  // without making anything, as a failure's handling may be where memory ran out.
  bool is_io_text(std::string_view description) const {
    return kind_ == Kind::Io && os_error_ < 0 && text_ == description;
  }
  // The rendered message, exactly as users see it.
  std::string message() const;
  // The same message handed to `put(context, piece)` in pieces, one after another, with nothing
  // made on the heap (but a conflict's list of keys): what a report writes where memory may have
  // run out.
  using PutPiece = void (*)(void* context, std::string_view piece);
  void write_message(PutPiece put, void* context) const;

  // Field access for callers that inspect an error (tests, the binding's error mapping).
  uint64_t first() const { return a_; }
  uint64_t second() const { return b_; }
  // The variant's text; an Io error from an errno's is "<strerror> (os error N)".
  std::string text() const;
  const std::vector<std::string>& keys() const { return keys_; }
  int os_error() const { return os_error_; }  // -1 unless an Io error from an errno

 private:
  static DbError bare(Kind k) {
    DbError e;
    e.kind_ = k;
    return e;
  }
  static DbError numbers(Kind k, uint64_t a, uint64_t b) {
    DbError e;
    e.kind_ = k;
    e.a_ = a;
    e.b_ = b;
    return e;
  }
  // The text of an Io error (text() for one) handed out as write_message hands out the message.
  void write_io_text(PutPiece put, void* context) const;
  static DbError text(Kind k, std::string t) {
    DbError e;
    e.kind_ = k;
    e.text_ = std::move(t);
    return e;
  }

  Kind kind_ = Kind::Internal;
  int os_error_ = -1;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  std::string text_;
  std::vector<std::string> keys_;
};

template <class T>
using DbResult = Result<T, DbError>;
using Status = Result<void, DbError>;

inline Err<DbError> db_err(DbError e) { return Err<DbError>{std::move(e)}; }

}  // namespace tovik
