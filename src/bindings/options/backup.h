// Backup and restore options and the backup result.
#pragma once

#include <optional>

#include "backup/backup.h"
#include "bindings/pyclass/pyclass.h"

namespace tovik::py {

struct BackupOptions {
  // Unset differs from false: create_backup reads an unset checkpoint as true, but an unset
  // overwrite as false. Without an options object, BackupConfig keeps its own defaults.
  std::optional<bool> checkpoint;
  std::optional<bool> overwrite;
};

struct RestoreOptions {
  std::optional<bool> overwrite;
};

struct OfflineBackupOptions {
  std::optional<bool> overwrite;
};

TOVIK_PYCLASS(BackupOptions, "BackupOptions");
TOVIK_PYCLASS(RestoreOptions, "RestoreOptions");
TOVIK_PYCLASS(OfflineBackupOptions, "OfflineBackupOptions");
TOVIK_PYCLASS(tovik::BackupResult, "BackupResult");

}  // namespace tovik::py
