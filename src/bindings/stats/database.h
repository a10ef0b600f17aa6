// Statistics, integrity-check and cache-statistics result classes.
#pragma once

#include "bindings/pyclass/pyclass.h"
#include "bindings/stats/metrics.h"
#include "engine/common/stats.h"
#include "storage/snapshot/check.h"

namespace tovik::py {

TOVIK_PYCLASS(tovik::DbStats, "DbStats");
TOVIK_PYCLASS(tovik::CheckResult, "CheckResult");
TOVIK_PYCLASS(tovik::CacheStats, "CacheStats");

}  // namespace tovik::py
