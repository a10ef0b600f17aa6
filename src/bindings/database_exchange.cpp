// Database members: export to a JSON document or a JSON Lines stream, import from a document.
//
// The bodies resolve the option objects, run the engine-neutral collection or import of
// src/export on the engine the handle holds, and hand back plain counts. Collection and writing
// both run under the shared Database lock, so close, optimize and vacuum wait for a whole file.
// Writing into a pipe or a FIFO may wait for its reader: that wait lets the interpreter go (a
// thread that then wants the Database lock waits for it the same way, so neither stops the other)
// and Ctrl-C ends it with KeyboardInterrupt.
// The import checks its document before it takes the lock: reading a pipe may wait for its writer
// for ever, and it waits without the interpreter lock, which must not leave a thread that wants to
// close the Database waiting, with the interpreter lock, for the Database lock.
#include "bindings/database_exchange.h"

#include <optional>
#include <string>

#include "bindings/options/export.h"
#include "bindings/pacing.h"
#include "export/export.h"
#include "export/import.h"

namespace tovik::py {
namespace {

// An engine error as the exchange members raise it: its message alone. Memory that ran out where
// an import's batch could no longer be undone is reported as a transaction's end reports it
// (fail_ending): its text made beforehand, since memory may be short for good by then.
Err<Failure> fail_plain(const DbError& e) {
  if (e.is(DbError::Kind::OutOfMemory)) return fail_unfinished(e);
  return fail("", e);
}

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
    InterpreterPacing pacing;
    auto written = form == ExportForm::Document ? write_export_json(doc, path, pretty, &pacing)
                                                : write_export_jsonl(doc, path, &pacing);
    if (pacing.raised()) return fail_raised();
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

Signature* g_import_signature = nullptr;

// import_from_json(path, options=None). A closed Database fails before the document is opened; the
// document is then checked whole without the Database lock (the database is not touched), and
// imported under it. The import runs transactions of its own, never the Database transaction slot.
//
// Its last commit is the import's last step, so that what it raises tells what the files hold
// however short memory is: the result is made before the import begins (and filled in after), the
// report of a batch committed though memory ran out after its log write is one the Database made
// beforehand (UnfinishedReports), and any other failure means the batch being written is not in
// the database.
PyObject* import_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!match_args(*g_import_signature, args, nargs, kwnames, slots)) return nullptr;
    PyObj<DatabaseRecord>* obj = as_obj<DatabaseRecord>(self);
    SharedBorrow<DatabaseRecord> borrow(obj);
    if (!borrow) return nullptr;
    if (!obj->value.reports.make()) return nullptr;
    OwnedObject result(wrap<ImportResult>(ImportResult{}));
    if (!result) return nullptr;
    std::string path;
    std::optional<ImportOptions> options;
    if (!convert_args<kind::Str, kind::Opt<kind::Obj<ImportOptions>>>(*g_import_signature, slots, path, options)) {
      return nullptr;
    }
    ImportSettings settings;
    if (options) {
      settings.skip_existing = options->skip_existing;
      settings.batch_size = options->batch_size;
    }
    auto open = run_shared(obj->value, [](const DbHandle&) -> Outcome<Nothing> { return Nothing{}; });
    if (!open) return finish(std::move(open));
    InterpreterPacing pacing;
    auto checked = check_export_document(path, &pacing);
    if (pacing.raised()) return nullptr;
    if (!checked) return finish(Outcome<Nothing>(fail_plain(checked.error())));
    auto imported = run_shared(obj->value, [&](const DbHandle& h) {
      return h.visit([&](auto& db) -> Outcome<ImportResult> {
        auto done = import_document(db, *checked, settings);
        if (!done) return fail_plain(done.error());
        return *done;
      });
    });
    if (!imported) {
      raise_failure(imported.error(), &obj->value);
      return nullptr;
    }
    PyObject* out = result.release();
    as_obj<ImportResult>(out)->value = *imported;
    return out;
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

  // Export and import
  member<&export_to_json, Path, ExportOpts>(c, "export_to_json($self, path, options=None)");
  member<&export_to_jsonl, Path, ExportOpts>(c, "export_to_jsonl($self, path, options=None)");
  g_import_signature = new Signature(Signature::parse("Database.import_from_json()", "(path, options=None)"));
  c.raw_method("import_from_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&import_json)),
               METH_FASTCALL | METH_KEYWORDS, "import_from_json($self, path, options=None)", "");
}

}  // namespace tovik::py
