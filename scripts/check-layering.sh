#!/usr/bin/env bash
# Checks that includes in src/ point down the floors of the tree, never up, and never across between
# the two engines. From the ground up (a folder may always include its own files):
#
#   util                          the platform seam and helpers; includes nothing else
#   storage                       the formats both layouts read and write
#   vector                        vector stores, distances, indexes
#   engine/common                 what both engines share
#   engine/single_file            one engine each; never each other (the multi-file MVCC
#   engine/multi_file             subfolder, engine/multi_file/mvcc, sits below the rest of its engine)
#   engine/any_engine.h           either engine for the binding; included by bindings only
#   query, export, metrics        written once over the engines' read interface; an engine's own
#                                 headers only in the files listed in ENGINE_USERS
#   backup                        the above and metrics
#   bindings                      everything above, but of the engines only the holder
#                                 (engine/any_engine.h) and each engine's public header (db.h); an
#                                 engine's type names only in the one file that opens a database
#                                 (database_open.cpp)
#
# The change set's content changes on one road: only engine/common/apply.cpp (and engine/common/delta.h,
# which declares them) names the makers of its pass key.
# Prints every violation and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The files above the engines that name one of them: each instantiates generic code for both.
ENGINE_USERS="
src/backup/backup.cpp
src/backup/locks.cpp
src/backup/multi_file.cpp
src/backup/single_file.cpp
src/export/export.cpp
src/export/instances.cpp
src/metrics/engine_metrics.cpp
"
# The one binding file that names an engine type: it opens a database of either layout. Every
# other member reaches the engine through AnyEngine's one generic call.
BINDING_ENGINE_NAMES="
src/bindings/database_open.cpp
"
ENGINE_TYPES='\b(SingleFileDb|MultiFileDb|SingleFileTx|MultiFileTx|SingleFileView|MultiFileView)\b'

BELOW_ENGINES="engine/common/ vector/ storage/ util/"
ENGINES="engine/single_file/ engine/multi_file/"
# What the bindings see of the engines: the holder and each engine's public header.
ENGINE_FACES="engine/any_engine.h engine/single_file/db.h engine/multi_file/db.h"

# The floor a source file belongs to.
floor_of() {
  case "$1" in
    src/util/*) echo util ;;
    src/storage/*) echo storage ;;
    src/vector/*) echo vector ;;
    src/engine/common/*) echo common ;;
    src/engine/single_file/*) echo single_file ;;
    src/engine/multi_file/mvcc/*) echo mvcc ;;
    src/engine/multi_file/*) echo multi_file ;;
    src/engine/any_engine.h) echo any_engine ;;
    src/query/* | src/export/* | src/metrics/*) echo "${1#src/}" | cut -d/ -f1 ;;
    src/backup/*) echo backup ;;
    src/bindings/*) echo bindings ;;
    *) echo unknown ;;
  esac
}

# The include prefixes a floor may use.
allowed_for() {
  case "$1" in
    util) echo "util/" ;;
    storage) echo "storage/ util/" ;;
    vector) echo "vector/ storage/ util/" ;;
    common) echo "$BELOW_ENGINES" ;;
    single_file) echo "engine/single_file/ $BELOW_ENGINES" ;;
    mvcc) echo "engine/multi_file/mvcc/ $BELOW_ENGINES" ;;
    multi_file) echo "engine/multi_file/ $BELOW_ENGINES" ;;
    any_engine) echo "$ENGINES $BELOW_ENGINES" ;;
    query | export | metrics) echo "$1/ $BELOW_ENGINES" ;;
    backup) echo "backup/ metrics/ $BELOW_ENGINES" ;;
    bindings) echo "bindings/ backup/ query/ export/ metrics/ $ENGINE_FACES $BELOW_ENGINES" ;;
  esac
}

failed=0
report() {
  echo "layering: $*" >&2
  failed=1
}

while IFS= read -r file; do
  floor=$(floor_of "$file")
  [ "$floor" = unknown ] && { report "$file is on no known floor (add its folder to scripts/check-layering.sh)"; continue; }
  allowed=$(allowed_for "$floor")
  while IFS= read -r inc; do
    [ -n "$inc" ] || continue
    ok=0
    for prefix in $allowed; do
      case "$inc" in "$prefix"*) ok=1; break ;; esac
    done
    if [ $ok = 0 ]; then
      case "$floor:$inc" in
        query:engine/single_file/* | query:engine/multi_file/* | export:engine/single_file/* | \
        export:engine/multi_file/* | metrics:engine/single_file/* | metrics:engine/multi_file/* | \
        backup:engine/single_file/* | backup:engine/multi_file/*)
          case "$ENGINE_USERS" in *$'\n'"$file"$'\n'*) ok=1 ;; esac ;;
      esac
    fi
    [ $ok = 1 ] || report "$file includes \"$inc\" ($floor may include: $allowed)"
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.h' -o -name '*.cpp' | sort)

while IFS= read -r file; do
  case "$file" in
    src/bindings/*) ;;
    *) report "$file includes engine/any_engine.h (only the bindings may)" ;;
  esac
done < <(grep -rl '#include "engine/any_engine.h"' src | sort)

while IFS= read -r file; do
  case "$BINDING_ENGINE_NAMES" in
    *$'\n'"$file"$'\n'*) ;;
    *) report "$file names an engine type (only the files in BINDING_ENGINE_NAMES may)" ;;
  esac
done < <(grep -rlE "$ENGINE_TYPES" src/bindings | sort)

while IFS= read -r file; do
  case "$file" in
    src/engine/common/delta.h | src/engine/common/apply.cpp) ;;
    *) report "$file names a maker of the change set's pass key (only engine/common/apply.cpp may)" ;;
  esac
done < <(grep -rlE '\b(DeltaApplyAccess|DeltaTestAccess)\b' src | sort)

exit $failed
