// The open of either layout finds its database by name and locks it afterwards; whatever replaces
// the database under its name in between (a restore) is noticed once the lock is held, and the
// open begins again through the name. Each new try follows a replacement that happened while the
// open ran, so a bound only stops an open that someone keeps replacing.
//
// A try begun again takes only what the open would have taken had it come first: it makes no
// database where the first try found one (the file with its header, the directory with its
// manifest), and no directory where the first try found one. A database renamed away while the
// open waited leaves nothing to open, and the open then fails as an open of a missing database
// does, rather than make a new, empty one under the old name.
#pragma once

#include <string>

#include "util/error.h"

namespace tovik {

inline constexpr int kOpenTries = 100;

// What a try of an open found under the name before it took the lock.
struct FoundAtOpen {
  bool entry = false;     // the file, or the directory, was there
  bool database = false;  // and held a database: a file with a header, a directory with a manifest
};

// One try of an open: what it is allowed to make, and what it tells the next one.
struct OpenTry {
  // What the first try found; null on the first try itself.
  const FoundAtOpen* first = nullptr;
  // Set by the try: what it found, and whether the name led elsewhere once the lock was held.
  FoundAtOpen found;
  bool replaced = false;

  // Whether the try may make the database's file or directory where none is.
  bool may_make_entry() const { return !first || !first->entry; }
  // Whether the try may make a new database (a header, a manifest) where none is.
  bool may_make_database() const { return !first || !first->database; }
};

// The refusal of a try that may not make the database it did not find.
inline DbError missing_database(const std::string& path) {
  return DbError::invalid_path("Database does not exist at " + path);
}

// Calls `open_once(OpenTry&)` until a try leaves `replaced` false, and returns what that call
// returned; after kOpenTries replacements, fails naming `what` (the file or directory at its path).
template <class OpenOnce>
auto open_where_named(const std::string& what, OpenOnce&& open_once) {
  FoundAtOpen first;
  for (int tries = 1;; ++tries) {
    OpenTry attempt;
    if (tries > 1) attempt.first = &first;
    auto db = open_once(attempt);
    if (!attempt.replaced) return db;
    if (tries == 1) first = attempt.found;
    if (tries == kOpenTries) {
      return decltype(db)(db_err(DbError::lock_failed(what + " was replaced " + std::to_string(tries) +
                                                       " times while it was being opened")));
    }
  }
}

}  // namespace tovik
