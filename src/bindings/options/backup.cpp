/*
 * Describes the backup option classes and the backup result to Python. Each declare function gives
 * the ClassBuilder a name, a doc string, the fields and one of the repr functions above it. The
 * three option classes also get a constructor and take their fields through field_rw, while the
 * result uses field.
 */
#include "bindings/options/backup.h"

#include <string>

namespace tovik::py {
namespace {

// Shows both fields, in the order of the constructor's parameters.
std::string backup_options_repr(const BackupOptions& o) {
  std::string out = "BackupOptions(checkpoint=";
  append_opt_bool(out, o.checkpoint);
  out += ", overwrite=";
  append_opt_bool(out, o.overwrite);
  out += ")";
  return out;
}

std::string restore_options_repr(const RestoreOptions& o) {
  std::string out = "RestoreOptions(overwrite=";
  append_opt_bool(out, o.overwrite);
  out += ")";
  return out;
}

std::string offline_backup_options_repr(const OfflineBackupOptions& o) {
  std::string out = "OfflineBackupOptions(overwrite=";
  append_opt_bool(out, o.overwrite);
  out += ")";
  return out;
}

// Path and type are shown as they are, without escaping.
std::string backup_result_repr(const BackupResult& r) {
  // The timestamp is left out, though it is a field of the class. A path of a'b with size 10
  // starts as BackupResult(path='a'b', size=10.
  return "BackupResult(path='" + r.path + "', size=" + std::to_string(r.size) + ", type='" + r.type + "')";
}

}  // namespace

void PyClass<BackupOptions>::declare(ClassBuilder<BackupOptions>& c) {
  c.name("BackupOptions")
      .doc("Options for creating a backup")
      .constructor("(checkpoint=None, overwrite=None)")
      .field_rw<&BackupOptions::checkpoint>("checkpoint")
      .field_rw<&BackupOptions::overwrite>("overwrite")
      .repr<&backup_options_repr>();
}

void PyClass<RestoreOptions>::declare(ClassBuilder<RestoreOptions>& c) {
  c.name("RestoreOptions")
      .doc("Options for restoring a backup")
      .constructor("(overwrite=None)")
      .field_rw<&RestoreOptions::overwrite>("overwrite")
      .repr<&restore_options_repr>();
}

// create_offline_backup reads an unset overwrite as false, the same as when no options object is
// passed.
void PyClass<OfflineBackupOptions>::declare(ClassBuilder<OfflineBackupOptions>& c) {
  c.name("OfflineBackupOptions")
      .doc("Options for offline backup")
      .constructor("(overwrite=None)")
      .field_rw<&OfflineBackupOptions::overwrite>("overwrite")
      .repr<&offline_backup_options_repr>();
}

// No constructor is declared: create_backup and create_offline_backup make the object themselves
// and move the finished record into it.
void PyClass<BackupResult>::declare(ClassBuilder<BackupResult>& c) {
  c.name("BackupResult")
      .doc("Backup result information")
      .field<&BackupResult::path>("path")
      .field<&BackupResult::size>("size")
      .field<&BackupResult::timestamp>("timestamp")
      .field<&BackupResult::type>("type")
      .repr<&backup_result_repr>();
}

}  // namespace tovik::py
