// The directory's integrity check: the structural check of the current snapshot file. The delta
// is not examined.
#include <string>

#include "engine/multi_file/db.h"
#include "storage/snapshot/check.h"

namespace tovik {

CheckResult MultiFileDb::check() const {
  MultiFileView view = read();
  if (!view.snapshot()) {
    // The manifest names a snapshot the open could not load (the handle refuses writes for it):
    // nothing to check is not the same as nothing wrong.
    if (manifest_.active_snapshot_gen != 0) {
      const std::optional<DbError> blocker = write_blocker();
      return CheckResult{false,
                         {blocker ? blocker->message()
                                  : "Invalid snapshot: snapshot generation " +
                                        std::to_string(manifest_.active_snapshot_gen) + " is not loaded"},
                         {}};
    }
    return CheckResult{true, {}, {"No snapshot to check"}};
  }
  return check_snapshot(*view.snapshot());
}

}  // namespace tovik
