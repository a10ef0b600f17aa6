// Database members: export to a JSON document or a JSON Lines stream, import from a document.
//
// The bodies resolve the option objects, run the engine-neutral collection or import of
// src/export on the engine the handle holds, and hand back plain counts. Collection and writing
// both run under the shared Database lock, so close, optimize and vacuum wait for a whole file.
#include "bindings/database_exchange.h"

#include <optional>
#include <string>

#include "bindings/options/export.h"
#include "export/export.h"
#include "export/import.h"

namespace tovik::py {
namespace {

// An engine error as the exchange members raise it: its message alone.
Err<Failure> fail_plain(const DbError& e) { return fail("", e); }

ExportSwitches switches_of(const std::optional<ExportOptions>& o) {
  ExportSwitches s;
  if (o) {
    s.include_nodes = o->include_nodes.value_or(true);
    s.include_edges = o->include_edges.value_or(true);
    s.include_schema = o->include_schema.value_or(true);
  }
  return s;
}

enum class ExportForm { Document, Lines };

Outcome<ExportResult> run_export(const DbHandle& h, const std::string& path, const std::optional<ExportOptions>& o,
                                 ExportForm form) {
  const ExportSwitches switches = switches_of(o);
  const bool pretty = o && o->pretty.value_or(false);
  return h.visit([&](auto& db) -> Outcome<ExportResult> {
    if (Status st = check_export_target(db, path); !st) return fail_plain(st.error());
    ExportedDatabase doc = export_database(db, switches);
    auto written = form == ExportForm::Document ? write_export_json(doc, path, pretty) : write_export_jsonl(doc, path);
    if (!written) return fail_plain(written.error());
    return *written;
  });
}

Outcome<ExportResult> export_to_json(const DbHandle& h, std::string path, std::optional<ExportOptions> options) {
  return run_export(h, path, options, ExportForm::Document);
}

Outcome<ExportResult> export_to_jsonl(const DbHandle& h, std::string path, std::optional<ExportOptions> options) {
  return run_export(h, path, options, ExportForm::Lines);
}

// The import runs transactions of its own, never the Database transaction slot.
Outcome<ImportResult> import_json(const DbHandle& h, std::string path, std::optional<ImportOptions> options) {
  ImportSettings settings;
  if (options) {
    settings.skip_existing = options->skip_existing;
    settings.batch_size = options->batch_size;
  }
  return h.visit([&](auto& db) -> Outcome<ImportResult> {
    auto imported = import_from_json(db, path, settings);
    if (!imported) return fail_plain(imported.error());
    return *imported;
  });
}

template <auto Body, class... Ks>
void member(ClassBuilder<DatabaseRecord>& c, const char* text_signature) {
  declare_member<Body, LockMode::Shared, PlainResult, Ks...>(c, text_signature);
}

}  // namespace

void declare_exchange_members(ClassBuilder<DatabaseRecord>& c) {
  using Path = kind::Str;
  using ExportOpts = kind::Opt<kind::Obj<ExportOptions>>;
  using ImportOpts = kind::Opt<kind::Obj<ImportOptions>>;

  // Export and import
  member<&export_to_json, Path, ExportOpts>(c, "export_to_json($self, path, options=None)");
  member<&export_to_jsonl, Path, ExportOpts>(c, "export_to_jsonl($self, path, options=None)");
  member<&import_json, Path, ImportOpts>(c, "import_from_json($self, path, options=None)");
}

}  // namespace tovik::py
