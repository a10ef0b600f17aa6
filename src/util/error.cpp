#include "util/error.h"

#include <cstdio>
#include <cstring>

#include "util/debug_format.h"

namespace tovik {
namespace {

std::string hex8(uint64_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<uint32_t>(v));
  return buf;
}

}  // namespace

DbError DbError::io_errno(int os_error) {
  DbError e;
  e.kind_ = Kind::Io;
  e.os_error_ = os_error;
  return e;
}

std::string DbError::text() const {
  if (kind_ != Kind::Io || os_error_ < 0) return text_;
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* desc = strerror_r(os_error_, buf, sizeof buf);
  return text_ + desc + " (os error " + std::to_string(os_error_) + ")";
}

DbError DbError::io_errno_at(const std::string& path, int os_error) {
  DbError e = io_errno(os_error);
  e.text_ = path + ": ";  // the prefix of the text made when it is read
  return e;
}

DbError DbError::io_text(std::string description) {
  DbError e;
  e.kind_ = Kind::Io;
  e.text_ = std::move(description);
  return e;
}

DbError DbError::conflict(std::vector<std::string> keys, uint64_t txid) {
  DbError e;
  e.kind_ = Kind::Conflict;
  e.keys_ = std::move(keys);
  e.a_ = txid;
  return e;
}

std::string DbError::message() const {
  const auto dec = [](uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case Kind::Io: return "IO error: " + text();
    case Kind::InvalidMagic: return "Invalid magic number: expected 0x" + hex8(a_) + ", got 0x" + hex8(b_);
    case Kind::VersionMismatch: return "Version mismatch: file requires version " + dec(a_) + ", we support " + dec(b_);
    case Kind::CrcMismatch: return "CRC mismatch: stored 0x" + hex8(a_) + ", computed 0x" + hex8(b_);
    case Kind::NodeNotFound: return "Node not found: " + dec(a_);
    case Kind::KeyNotFound: return "Key not found: " + text_;
    case Kind::DuplicateKey: return "Duplicate key: " + text_;
    case Kind::Conflict: return "Transaction " + dec(a_) + " conflict on keys: " + debug_string_list(keys_);
    case Kind::WalBufferFull: return "WAL buffer full: checkpoint required before continuing writes";
    case Kind::ReadOnly: return "Database is read-only";
    case Kind::InvalidSnapshot: return "Invalid snapshot: " + text_;
    case Kind::InvalidWal: return "Invalid WAL: " + text_;
    case Kind::Compression: return "Compression error: " + text_;
    case Kind::NoTransaction: return "No active transaction";
    case Kind::TransactionInProgress: return "Transaction already in progress";
    case Kind::Closed: return "Database is closed";
    case Kind::LockFailed: return "Failed to acquire lock: " + text_;
    case Kind::InvalidSectionId: return "Invalid section ID: " + dec(a_);
    case Kind::InvalidPropTag: return "Invalid property value tag: " + dec(a_);
    case Kind::InvalidWalRecordType: return "Invalid WAL record type: " + dec(a_);
    case Kind::VectorDimensionMismatch: return "Vector dimension mismatch: expected " + dec(a_) + ", got " + dec(b_);
    case Kind::InvalidPath: return "Invalid database path: " + text_;
    case Kind::CreateFailed: return "Failed to create database: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
    case Kind::Internal: return "Internal error: " + text_;
    case Kind::InvalidSchema: return "Invalid schema: " + text_;
    case Kind::OutOfMemory:
      if (a_ == static_cast<uint64_t>(Unfinished::CommitApplied)) {
        return "Out of memory: transaction " + dec(b_) +
               " is committed, but this handle could not take all of it in; reopen the database to read "
               "all of it (until then it refuses writes)";
      }
      return "Out of memory: transaction " + dec(b_) +
             " could not be taken back from this handle's memory (the database's files do not hold it); "
             "reopen the database (until then it refuses writes)";
  }
  return "Internal error: unknown error";
}

}  // namespace tovik
