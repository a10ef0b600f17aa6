/*
 * Pins the exact text of database errors and the way a result carries a value or an error through
 * nested calls. Errors built by the factory functions are rendered and compared with literal
 * strings, so a change of wording, padding or escaping fails here. Errors made from an errno are
 * also checked for the code they keep beside the text. Two small helpers, one calling the other,
 * then show a value and an error reaching the outer caller.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "util/error.h"

namespace tovik {
namespace {

struct Case {
  DbError error;
  const char* message;
};

TEST(DbErrorTest, EveryVariantRendersItsText) {
  const Case cases[] = {
      {DbError::io_text("disk on fire"), "IO error: disk on fire"},
      {DbError::invalid_magic(0x12AB, 0), "Invalid magic number: expected 0x000012AB, got 0x00000000"},
      {DbError::version_mismatch(3, 1), "Version mismatch: file requires version 3, we support 1"},
      {DbError::crc_mismatch(0xAB, 0xCD), "CRC mismatch: stored 0x000000AB, computed 0x000000CD"},
      {DbError::crc_mismatch(0xDEADBEEF, 0xFFFFFFFF), "CRC mismatch: stored 0xDEADBEEF, computed 0xFFFFFFFF"},
      {DbError::node_not_found(18446744073709551615ULL), "Node not found: 18446744073709551615"},
      {DbError::key_not_found("alice"), "Key not found: alice"},
      {DbError::duplicate_key("a\"b"), "Duplicate key: a\"b"},
      {DbError::conflict({"node:1", "a\"b"}, 7), "Transaction 7 conflict on keys: [\"node:1\", \"a\\\"b\"]"},
      {DbError::conflict({}, 0), "Transaction 0 conflict on keys: []"},
      {DbError::conflict({std::string("t\tr\rn\nz\0\x1b\\", 10)}, 1),
       "Transaction 1 conflict on keys: [\"t\\tr\\rn\\nz\\0\\u{1b}\\\\\"]"},
      {DbError::conflict({"h\xC3\xA9llo \xE2\x80\x8B"}, 2), "Transaction 2 conflict on keys: [\"h\xC3\xA9llo \\u{200b}\"]"},
      {DbError::wal_buffer_full(), "WAL buffer full: checkpoint required before continuing writes"},
      {DbError::read_only(), "Database is read-only"},
      {DbError::invalid_snapshot("Header too small: 3 bytes"), "Invalid snapshot: Header too small: 3 bytes"},
      {DbError::invalid_wal(""), "Invalid WAL: "},
      {DbError::compression("bad"), "Compression error: bad"},
      {DbError::no_transaction(), "No active transaction"},
      {DbError::transaction_in_progress(), "Transaction already in progress"},
      {DbError::closed(), "Database is closed"},
      {DbError::lock_failed("busy"), "Failed to acquire lock: busy"},
      {DbError::invalid_section_id(27), "Invalid section ID: 27"},
      {DbError::invalid_prop_tag(255), "Invalid property value tag: 255"},
      {DbError::invalid_wal_record_type(99), "Invalid WAL record type: 99"},
      {DbError::vector_dimension_mismatch(3, 4), "Vector dimension mismatch: expected 3, got 4"},
      {DbError::invalid_path("Database does not exist at /x"), "Invalid database path: Database does not exist at /x"},
      {DbError::create_failed("no"), "Failed to create database: no"},
      {DbError::serialization("s"), "Serialization error: s"},
      {DbError::internal("Must allocate at least 1 page"), "Internal error: Must allocate at least 1 page"},
      {DbError::invalid_schema("x"), "Invalid schema: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(DbErrorTest, IoFromErrnoCarriesOsCode) {
  // The expected texts hold Linux's numbers and wording: ENOENT is 2 and ELOOP is 40.
  DbError e = DbError::io_errno(ENOENT);
  EXPECT_EQ(e.message(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(e.os_error(), ENOENT);
  EXPECT_TRUE(e.is(DbError::Kind::Io));
  DbError at = DbError::io_errno_at("/db/wal", ELOOP);
  EXPECT_EQ(at.message(), "IO error: /db/wal: Too many levels of symbolic links (os error 40)");
  // text() leaves out the "IO error: " that message() puts in front, but keeps the path.
  EXPECT_EQ(at.text(), "/db/wal: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(at.os_error(), ELOOP);
}

DbResult<int> half(int v) {
  if (v % 2) return db_err(DbError::internal("odd"));
  return v / 2;
}
DbResult<int> quarter(int v) {
  // A failed half() returns its error from here; otherwise h holds the value.
  TOVIK_ASSIGN_OR_RETURN(int h, half(v));
  return half(h);
}

TEST(ResultTest, PropagatesErrors) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, which is odd, so the error comes from the second half() call.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Internal error: odd");
}

}  // namespace
}  // namespace tovik
