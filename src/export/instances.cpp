// The export and import exist once per engine.
#include "engine/multi_file/db.h"
#include "engine/single_file/db.h"
#include "export/export.h"
#include "export/import.h"

namespace tovik {

// Explicitly instantiates the export and import templates for both engines, so a caller that sees
// only their declarations can still link.
template ExportedDatabase export_database<SingleFileDb>(const SingleFileDb&, const ExportSwitches&);
template ExportedDatabase export_database<MultiFileDb>(const MultiFileDb&, const ExportSwitches&);
// This pulls in import_document and ImportSession for the engine too, so an engine lacking an
// operation they call fails to build here.
template DbResult<ImportResult> import_from_json<SingleFileDb>(SingleFileDb&, const std::string&, const ImportSettings&);
template DbResult<ImportResult> import_from_json<MultiFileDb>(MultiFileDb&, const std::string&, const ImportSettings&);

}  // namespace tovik
