// The directory's integrity check: the structural check of the current snapshot file. The delta
// is not examined.
#include <string>

#include "engine/multi_file/db.h"
#include "storage/snapshot/check.h"

namespace tovik {

CheckResult MultiFileDb::check() const {
  MultiFileView view = read();
  if (!view.snapshot()) {
    // A snapshot the open could not load, the one the manifest names or one lying beside a
    // manifest that names none (the handle refuses writes for it): its data is missing from every
    // read, and nothing to check is not the same as nothing wrong.
    if (const std::optional<DbError> unread = gate_.snapshot_failure()) {
      return CheckResult{false, {unread->message()}, {}};
    }
    if (manifest_.active_snapshot_gen != 0) {
      return CheckResult{false,
                         {"Invalid snapshot: snapshot generation " + std::to_string(manifest_.active_snapshot_gen) +
                          " is not loaded"},
                         {}};
    }
    return CheckResult{true, {}, {"No snapshot to check"}};
  }
  return check_snapshot(*view.snapshot());
}

}  // namespace tovik
