// Feeds arbitrary text to the export document reader: every input must end in a document or an
// error, never in a crash. What parses must convert every property value, write back to text that
// parses to the same text again, and collapse to the same document once re-read. The same text
// streamed in small pieces (as a pipe delivers it) must read as the whole text reads: the same
// value, or the same error at the same position. The import's own reading, which takes the usual
// records quickly and leaves the rest to the exact reader, must read what the exact reader alone
// reads, whole and in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/cpp/import_reading.h"
#include "export/document.h"
#include "export/document_reader.h"

using namespace tovik;

namespace {

std::string outcome(json::Reader& r) {
  auto v = json::read_value(r);
  if (!v.ok()) return v.error().display();
  auto end = r.finish();
  if (!end.ok()) return end.error().display();
  return json::to_string(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    json::Reader whole(text, kImportMaxDepth);
    json::TextPieces pieces(text, size == 0 ? 1 : data[size / 2] % 7 + 1);
    json::Reader streamed(pieces, kImportMaxDepth);
    if (outcome(whole) != outcome(streamed)) std::abort();
  }
  {
    const std::string exact = testing::import_reading(std::string(text), {.quick = false});
    if (testing::import_reading(std::string(text), {.quick = true}) != exact) std::abort();
    const size_t piece = size == 0 ? 1 : data[0] % 7 + 1;
    if (testing::import_reading(std::string(text), {.quick = true, .piece = piece}) != exact) std::abort();
  }
  auto doc = parse_export_document(text);
  if (!doc.ok()) {
    (void)json_error_to_db_error(doc.error()).message();
    return 0;
  }
  for (const ExportedNode& n : doc->nodes) {
    for (const auto& [name, v] : n.props) (void)exported_to_prop_value(v);
  }
  for (bool pretty : {false, true}) {
    const std::string written = export_document_text(*doc, pretty);
    auto again = parse_export_document(written);
    if (!again.ok()) std::abort();
    if (export_document_text(*again, pretty) != written) std::abort();
  }
  return 0;
}
