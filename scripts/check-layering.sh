#!/usr/bin/env bash
# Checks that includes in src/ point down the layers, never up or across between the engines:
#
#   util                          nothing but util
#   constants                     util
#   core storage (header, pager, delta, records, types, snapshot/, wal/)
#                                 util, constants
#   check, cache, mvcc            core storage, util, constants
#   vector                        util, core/types.h
#   core/engine, core/compactor   core storage, core/engine, vector, util, constants
#   core/engine/any_engine.h      the above and both engines; included by bindings only
#   core/single_file              the above, core/compactor, cache; never src/graph
#   graph                         the above, core/compactor, mvcc, check; never core/single_file
#   api, streaming, export, metrics
#                                 each other and everything below the engines; an engine's own
#                                 headers only in the files listed in ENGINE_USERS
#   bindings                      everything; an engine's type names only in the one file that
#                                 opens a database (database_open.cpp)
#
# A folder may always include its own files. The delta's content changes on one road: only
# core/engine/apply.cpp (and core/delta.h, which declares them) names the makers of its pass key.
# Prints every violation and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The files outside the engines that name one of them: each instantiates generic code for both.
ENGINE_USERS="
src/export/export.cpp
src/export/instances.cpp
src/metrics/engine_metrics.cpp
src/metrics/multi_file_backup.cpp
src/metrics/single_file_backup.cpp
src/streaming/batches.cpp
"
# The one binding file that names an engine type: it opens a database of either layout. Every
# other member reaches the engine through AnyEngine's one generic call.
BINDING_ENGINE_NAMES="
src/bindings/database_open.cpp
"
ENGINE_TYPES='\b(SingleFileDb|MultiFileDb|SingleFileTx|MultiFileTx|SingleFileView|MultiFileView)\b'

STORAGE="core/header.h core/pager.h core/delta.h core/records.h core/types.h core/snapshot/ core/wal/"
BELOW_ENGINES="$STORAGE core/engine/ core/compactor.h vector/ util/ constants/"

# The folder a source file belongs to, as the rules above name it.
layer_of() {
  case "$1" in
    src/util/*) echo util ;;
    src/constants/*) echo constants ;;
    src/core/engine/any_engine.h) echo any_engine ;;
    src/core/engine/*) echo engine ;;
    src/core/compactor.*) echo engine ;;
    src/core/single_file/*) echo single_file ;;
    src/core/*) echo storage ;;
    src/check/* | src/cache/* | src/mvcc/*) echo "${1#src/}" | cut -d/ -f1 ;;
    src/vector/*) echo vector ;;
    src/graph/*) echo graph ;;
    src/api/* | src/streaming/* | src/export/* | src/metrics/*) echo users ;;
    src/bindings/*) echo bindings ;;
    *) echo unknown ;;
  esac
}

# The include prefixes a layer may use (its own folder aside).
allowed_for() {
  case "$1" in
    util) echo "util/" ;;
    constants) echo "constants/ util/" ;;
    storage) echo "$STORAGE util/ constants/" ;;
    check | cache | mvcc) echo "$1/ $STORAGE util/ constants/" ;;
    vector) echo "vector/ util/ core/types.h" ;;
    engine) echo "$BELOW_ENGINES" ;;
    any_engine) echo "core/single_file/ graph/ $BELOW_ENGINES" ;;
    single_file) echo "core/single_file/ cache/ $BELOW_ENGINES" ;;
    graph) echo "graph/ mvcc/ check/ $BELOW_ENGINES" ;;
    users) echo "api/ streaming/ export/ metrics/ check/ cache/ $BELOW_ENGINES" ;;
    bindings) echo "" ;;
  esac
}

failed=0
report() {
  echo "layering: $*" >&2
  failed=1
}

while IFS= read -r file; do
  layer=$(layer_of "$file")
  [ "$layer" = bindings ] && continue
  [ "$layer" = unknown ] && { report "$file is in no known layer (add its folder to scripts/check-layering.sh)"; continue; }
  allowed=$(allowed_for "$layer")
  while IFS= read -r inc; do
    [ -n "$inc" ] || continue
    ok=0
    for prefix in $allowed; do
      case "$inc" in "$prefix"*) ok=1; break ;; esac
    done
    if [ $ok = 0 ] && [ "$layer" = users ]; then
      case "$inc" in
        core/single_file/* | graph/*)
          case "$ENGINE_USERS" in *$'\n'"$file"$'\n'*) ok=1 ;; esac ;;
      esac
    fi
    [ $ok = 1 ] || report "$file includes \"$inc\" ($layer may include: $allowed)"
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.h' -o -name '*.cpp' | sort)

while IFS= read -r file; do
  case "$file" in
    src/bindings/*) ;;
    *) report "$file includes core/engine/any_engine.h (only the bindings may)" ;;
  esac
done < <(grep -rl '#include "core/engine/any_engine.h"' src | sort)

while IFS= read -r file; do
  case "$BINDING_ENGINE_NAMES" in
    *$'\n'"$file"$'\n'*) ;;
    *) report "$file names an engine type (only the files in BINDING_ENGINE_NAMES may)" ;;
  esac
done < <(grep -rlE "$ENGINE_TYPES" src/bindings | sort)

while IFS= read -r file; do
  case "$file" in
    src/core/delta.h | src/core/engine/apply.cpp) ;;
    *) report "$file names a maker of the delta's pass key (only core/engine/apply.cpp may)" ;;
  esac
done < <(grep -rlE '\b(DeltaApplyAccess|DeltaTestAccess)\b' src | sort)

exit $failed
