// Feeds arbitrary text to the export document reader: every input must end in a document or an
// error, never in a crash. What parses must convert every property value, write back to text that
// parses to the same text again, and collapse to the same document once re-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "export/document.h"

using namespace tovik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
