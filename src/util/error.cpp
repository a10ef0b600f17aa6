/*
 * Builds error values and renders them as text on demand. Rendering hands pieces in order to a
 * callback with an opaque context, so the same code can fill a string or another sink; numbers are
 * formatted in stack buffers, while a conflict's key list is built as a string first. The two
 * numeric fields have no fixed meaning: the error kind decides what each holds, so a factory and
 * its case in the message switch must agree.
 */
#include "util/error.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "util/debug_format.h"

namespace tovik {
namespace {

// A number's digits, made on the stack.
class Digits {
 public:
  // The largest 64-bit value has 20 digits, so the 24-byte buffer always suffices and the
  // conversion result needs no check. For 42 the end pointer lies two past the start, giving size
  // 2.
  static Digits decimal(uint64_t v) {
    Digits d;
    d.size_ = static_cast<size_t>(std::to_chars(d.buf_, d.buf_ + sizeof d.buf_, v).ptr - d.buf_);
    return d;
  }
  // Eight upper-case hex digits of the low 32 bits.
  static Digits hex8(uint64_t v) {
    Digits d;
    // The cast drops the upper half, so 0x1ABCDEF01 prints as ABCDEF01, and padding makes the
    // length exactly 8 whatever the value.
    std::snprintf(d.buf_, sizeof d.buf_, "%08X", static_cast<uint32_t>(v));
    d.size_ = 8;
    return d;
  }
  // The view points into this object, so it must not outlive it.
  std::string_view view() const { return {buf_, size_}; }

 private:
  char buf_[24] = {};
  size_t size_ = 0;
};

// `out` must be the address of a std::string, as text() and message() pass it.
void append_piece(void* out, std::string_view piece) { static_cast<std::string*>(out)->append(piece); }

}  // namespace

// Only the number is kept; its description is looked up when the text is read.
DbError DbError::io_errno(int os_error) {
  DbError e;
  e.kind_ = Kind::Io;
  e.os_error_ = os_error;
  return e;
}

// An Io error with a non-negative OS number has its text composed on each call; otherwise the
// stored text is returned as it is.
std::string DbError::text() const {
  if (kind_ != Kind::Io || os_error_ < 0) return text_;
  std::string out;
  write_io_text(&append_piece, &out);
  return out;
}

// Writes the stored prefix, the system's description and the number, in that order. On Linux,
// error 2 at path "db" gives "db: No such file or directory (os error 2)". A negative number means
// there is no OS error, and the stored text stands alone.
void DbError::write_io_text(PutPiece put, void* context) const {
  put(context, text_);
  if (os_error_ < 0) return;
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  put(context, strerror_r(os_error_, buf, sizeof buf));
  put(context, " (os error ");
  put(context, Digits::decimal(static_cast<uint64_t>(os_error_)).view());
  put(context, ")");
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

// The transaction number travels in a_, where the Conflict case of write_message reads it.
DbError DbError::conflict(std::vector<std::string> keys, uint64_t txid) {
  DbError e;
  e.kind_ = Kind::Conflict;
  e.keys_ = std::move(keys);
  e.a_ = txid;
  return e;
}

std::string DbError::message() const {
  std::string out;
  write_message(&append_piece, &out);
  return out;
}

// Calls `put` several times for most kinds, so the callback must append instead of replacing. It
// must also use each piece before returning, because the digits and the key list are temporaries
// that die at the end of their statement.
void DbError::write_message(PutPiece put, void* context) const {
  const auto say = [&](std::string_view piece) { put(context, piece); };
  const auto dec = [](uint64_t v) { return Digits::decimal(v); };
  const auto hex8 = [](uint64_t v) { return Digits::hex8(v); };
  switch (kind_) {
    case Kind::Io:
      say("IO error: ");
      return write_io_text(put, context);
    case Kind::InvalidMagic:
      say("Invalid magic number: expected 0x");
      say(hex8(a_).view());
      say(", got 0x");
      return say(hex8(b_).view());
    case Kind::VersionMismatch:
      say("Version mismatch: file requires version ");
      say(dec(a_).view());
      say(", we support ");
      return say(dec(b_).view());
    case Kind::CrcMismatch:
      say("CRC mismatch: stored 0x");
      say(hex8(a_).view());
      say(", computed 0x");
      return say(hex8(b_).view());
    case Kind::NodeNotFound:
      say("Node not found: ");
      return say(dec(a_).view());
    case Kind::KeyNotFound: say("Key not found: "); return say(text_);
    case Kind::DuplicateKey: say("Duplicate key: "); return say(text_);
    case Kind::Conflict:
      say("Transaction ");
      say(dec(a_).view());
      say(" conflict on keys: ");
      return say(debug_string_list(keys_));
    case Kind::WalBufferFull: return say("WAL buffer full: checkpoint required before continuing writes");
    case Kind::ReadOnly: return say("Database is read-only");
    case Kind::InvalidSnapshot: say("Invalid snapshot: "); return say(text_);
    case Kind::InvalidWal: say("Invalid WAL: "); return say(text_);
    case Kind::Compression: say("Compression error: "); return say(text_);
    case Kind::NoTransaction: return say("No active transaction");
    case Kind::TransactionInProgress: return say("Transaction already in progress");
    case Kind::Closed: return say("Database is closed");
    case Kind::LockFailed: say("Failed to acquire lock: "); return say(text_);
    case Kind::InvalidSectionId: say("Invalid section ID: "); return say(dec(a_).view());
    case Kind::InvalidPropTag: say("Invalid property value tag: "); return say(dec(a_).view());
    case Kind::InvalidWalRecordType: say("Invalid WAL record type: "); return say(dec(a_).view());
    case Kind::VectorDimensionMismatch:
      say("Vector dimension mismatch: expected ");
      say(dec(a_).view());
      say(", got ");
      return say(dec(b_).view());
    case Kind::InvalidPath: say("Invalid database path: "); return say(text_);
    case Kind::CreateFailed: say("Failed to create database: "); return say(text_);
    case Kind::Serialization: say("Serialization error: "); return say(text_);
    case Kind::Internal: say("Internal error: "); return say(text_);
    case Kind::InvalidSchema: say("Invalid schema: "); return say(text_);
    // Here b_ is the transaction number and a_ selects the outcome, unlike Conflict, where a_ is
    // the transaction. An a_ other than CommitApplied gives the second message.
    case Kind::OutOfMemory:
      say("Out of memory: transaction ");
      say(dec(b_).view());
      if (a_ == static_cast<uint64_t>(Unfinished::CommitApplied)) {
        return say(" is committed, but this handle could not take all of it in; reopen the database to read "
                   "all of it (until then it refuses writes)");
      }
      return say(" could not be taken back from this handle's memory (the database's files do not hold it); "
                 "reopen the database (until then it refuses writes)");
  }
  // Every case above returns, so this is reached only when kind_ matches none of them.
  say("Internal error: unknown error");
}

}  // namespace tovik
