// Metrics, MVCC statistics and health-check result classes.
#pragma once

#include "bindings/pyclass/pyclass.h"
#include "engine/common/stats.h"
#include "metrics/metrics.h"

namespace tovik::py {

// Each line pairs a C++ type with its Python name. The same name is given again in the type's
// declare() in metrics.cpp, so a rename has to change both places.
TOVIK_PYCLASS(tovik::MvccStats, "MvccStats");
TOVIK_PYCLASS(tovik::CacheLayerMetrics, "CacheLayerMetrics");
TOVIK_PYCLASS(tovik::CacheMetrics, "CacheMetrics");
TOVIK_PYCLASS(tovik::DataMetrics, "DataMetrics");
TOVIK_PYCLASS(tovik::MvccMetrics, "MvccMetrics");
TOVIK_PYCLASS(tovik::MemoryMetrics, "MemoryMetrics");
TOVIK_PYCLASS(tovik::DatabaseMetrics, "DatabaseMetrics");
TOVIK_PYCLASS(tovik::HealthCheckEntry, "HealthCheckEntry");
TOVIK_PYCLASS(tovik::HealthCheckResult, "HealthCheckResult");

}  // namespace tovik::py
