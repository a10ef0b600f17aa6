// The open of either layout finds its database by name and locks it afterwards; whatever replaces
// the database under its name in between (a restore) is noticed once the lock is held, and the
// open begins again through the name. Each new try follows a replacement that happened while the
// open ran, so a bound only stops an open that someone keeps replacing.
#pragma once

#include <string>

#include "util/error.h"

namespace tovik {

inline constexpr int kOpenTries = 100;

// Calls `open_once(replaced)` until it leaves `replaced` false, and returns what that call
// returned; after kOpenTries replacements, fails naming `what` (the file or directory at its path).
template <class OpenOnce>
auto open_where_named(const std::string& what, OpenOnce&& open_once) {
  for (int tries = 1;; ++tries) {
    bool replaced = false;
    auto db = open_once(replaced);
    if (!replaced) return db;
    if (tries == kOpenTries) {
      return decltype(db)(db_err(DbError::lock_failed(what + " was replaced " + std::to_string(tries) +
                                                       " times while it was being opened")));
    }
  }
}

}  // namespace tovik
