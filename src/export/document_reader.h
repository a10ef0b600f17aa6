// Reading an export document: whole, for a quick look, or checked whole and then read again
// record by record for the import, from a regular file, a pipe or a text in memory. The byte
// form is described in export/document.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "export/document.h"
#include "storage/types.h"
#include "util/error.h"
#include "util/json.h"
#include "util/pacing.h"
#include "util/platform.h"
#include "util/seeded_hash.h"

namespace tovik {

// The import's nesting limit: 128 nested containers, the outermost counting as the first, are
// refused with "recursion limit exceeded".
inline constexpr size_t kImportMaxDepth = 127;

// Parses one document from `text` (nothing but whitespace may follow it).
json::JsonResult<ExportedDatabase> parse_export_document(std::string_view text);

// Reading a document from a pipe waits for its writer and for each piece of text under a
// WaitPacing (util/pacing.h): a pipe whose writer never comes, or never stops, neither freezes the
// process nor ignores Ctrl-C.

// Reads and parses the file at `path` whole: Io when it cannot be opened, Serialization
// ("Serialization error: " + the reader's message with its position) when it cannot be read or
// parsed. Reads what `check_export_document` reads; the import itself uses that one.
DbResult<ExportedDatabase> read_export_json(const std::string& path, WaitPacing* pacing = nullptr);

// Names of the document -> the target database's ids for them.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(seeded_string_hash(s)); }
};
using NameIds = std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>>;

// One node of a document as the import takes it: the properties whose names it maps, converted.
struct ImportNode {
  uint64_t id = 0;
  std::optional<std::string> key;
  std::vector<std::pair<PropKeyId, PropValue>> props;  // one per key: a repeated name keeps its last value
};
struct ImportEdge {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t etype = 0;
  std::optional<std::string> etype_name;
};

// How a document is read. `quick`: its records in the forms the export writes are read by
// json::Scanner, and only a record that it does not read whole goes to the exact reader (the
// import's way; the result is the same, errors included); off, every record is read by the exact
// reader. `piece`: a text in memory is streamed in pieces of at most that many bytes, as a pipe
// may deliver it (0: read whole). `quick_records`, when given, counts the records that the quick
// reading took whole. The choices exist so that tests and the fuzz target can compare the ways of
// reading.
struct DocumentReading {
  bool quick = true;
  size_t piece = 0;
  uint64_t* quick_records = nullptr;
  size_t check_block = 0;  // 0: kImportCheckBlock (see CheckedDocument)
};

// The size of the blocks in which a regular file's second reading is compared with its first.
inline constexpr size_t kImportCheckBlock = size_t{64} << 10;

// What the check keeps of a document: its schema, where its node and edge arrays begin, its
// nodes' count and largest id.
struct DocumentOutline {
  ExportedSchema schema;
  uint64_t node_count = 0;
  uint64_t max_node_id = 0;
  json::Position nodes_at;
  json::Position edges_at;
};

// A document checked whole and read again part by part, so that neither its text nor its records
// are ever all in memory. The check reads the whole text with the reader rules (every error the
// parse of the whole document gives, at the same position) and notes where the node and edge
// arrays begin; the import then reads the nodes, then the edges, from there, one record at a time.
// A regular file is read twice through a small window; a pipe, which cannot be read twice, keeps
// its text in memory without the whitespace outside strings (it checks as it arrives, so a writer
// that sends no document is refused on what it sent).
//
// The second reading of a file takes only bytes the first one checked. The check notes the file's
// identity, size and times (as the system gave them when it opened the file) and a hash of each
// block of kImportCheckBlock bytes it read; `unchanged()` compares the first before the import
// writes anything, and the second reading reads a whole block, compares its hash (and length),
// and hands on none of its bytes before they match. Another process that rewrites the file, even
// in place and to the same length, therefore ends the import with "IO error: <path> changed while
// it was being imported" either before the first write or before any record read from a changed
// block reaches a batch: what the import commits is always part of the document it checked. What
// it keeps for this is 8 bytes per block.
class CheckedDocument {
 public:
  const ExportedSchema& schema() const { return outline_.schema; }
  uint64_t node_count() const { return outline_.node_count; }
  uint64_t max_node_id() const { return outline_.max_node_id; }
  // The path the document was read from ("" for a text in memory).
  const std::string& path() const { return path_; }
  // Whether a regular file still has the identity (device, inode), size and modification and change
  // times it had when the check opened it; the changed-file error when not. Nothing to compare for a
  // pipe or a text in memory.
  Status unchanged() const;
  // Reads the nodes in document order and hands each to `f`; properties whose name `propkeys`
  // does not map are skipped unread. A failure of `f` ends the reading with its error.
  Status for_each_node(const NameIds& propkeys, const std::function<Status(ImportNode&)>& f);
  // The same for the edges (their properties are skipped).
  Status for_each_edge(const std::function<Status(const ImportEdge&)>& f);

 private:
  friend DbResult<CheckedDocument> check_export_document(const std::string& path, WaitPacing* pacing,
                                                         DocumentReading how);
  friend DbResult<CheckedDocument> check_export_text(std::string text, DocumentReading how);
  CheckedDocument() = default;
  // Runs `read(decoder)` over the text in memory from `at`.
  template <class Read>
  auto read_text(const json::Position& at, Read&& read) -> decltype(read(std::declval<json::Decoder&>()));
  // Reads the array at `at`: `read_record(decoder)` each element, then `deliver()` it.
  template <class Read, class Deliver>
  Status read_array(const json::Position& at, Read&& read_record, Deliver&& deliver);

  DocumentOutline outline_;
  DocumentReading how_;
  std::string path_;
  UniqueFd file_;     // a regular file: read again at the positions above
  std::string text_;  // a pipe: its text, positions counted in it
  // A regular file as the check found it: what the system said when it was opened, and what the
  // check read (its length, and a hash per block of `block_` bytes).
  PathInfo opened_;
  uint64_t checked_size_ = 0;
  size_t block_ = kImportCheckBlock;
  std::vector<uint64_t> block_hashes_;
};

// Opens and checks the document at `path` (a regular file or a pipe; anything else is refused
// before a byte is read). Errors as for read_export_json; the database is not touched.
DbResult<CheckedDocument> check_export_document(const std::string& path, WaitPacing* pacing = nullptr,
                                                DocumentReading how = {});
// The same over a text in memory.
DbResult<CheckedDocument> check_export_text(std::string text, DocumentReading how = {});

DbError json_error_to_db_error(const json::JsonError& e);

// The readings the check of a file shares with the reading of its sources.
namespace detail_document {
// The whole document in memory.
json::JsonResult<ExportedDatabase> read_whole_document(json::Decoder& d);
// The check's reading of a whole document: every rule, and what it keeps.
json::JsonResult<DocumentOutline> outline_document(json::Decoder& d, const DocumentReading& how);
}  // namespace detail_document

}  // namespace tovik
