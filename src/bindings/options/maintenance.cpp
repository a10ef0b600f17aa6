/*
 * Describes the compression, optimize and vacuum options to Python. Each declare function gives
 * the ClassBuilder a constructor whose parameters default to None, read-write fields and a repr
 * function. SingleFileOptimizeOptions holds its compression settings as an optional value.
 */
#include "bindings/options/maintenance.h"

#include <string>

namespace tovik::py {
namespace {

// min_size is not shown, and compression_type appears under the shorter label `type`.
std::string compression_options_repr(const CompressionOptions& o) {
  std::string out = "CompressionOptions(enabled=";
  append_opt_bool(out, o.enabled);
  out += ", type=";
  append_opt_quoted(out, o.compression_type);
  out += ", level=";
  // Rebuilt as an optional int64_t for append_opt_int. The test comes first because an empty
  // optional must not be dereferenced.
  append_opt_int(out, o.level ? std::optional<int64_t>(*o.level) : std::nullopt);
  out += ")";
  return out;
}

std::string optimize_options_repr(const SingleFileOptimizeOptions& o) {
  // Tells only whether compression settings are present: settings with enabled set to false still
  // count as present.
  return std::string("SingleFileOptimizeOptions(compression=") + bool_text(o.compression.has_value()) + ")";
}

std::string vacuum_options_repr(const VacuumOptions& o) {
  std::string out = "VacuumOptions(shrink_wal=";
  append_opt_bool(out, o.shrink_wal);
  out += ", min_wal_size=";
  append_opt_uint(out, o.min_wal_size);
  out += ")";
  return out;
}

}  // namespace

void PyClass<CompressionOptions>::declare(ClassBuilder<CompressionOptions>& c) {
  using O = CompressionOptions;
  c.name("CompressionOptions")
      .doc("Compression options for database optimization")
      .constructor("(enabled=None, compression_type=None, min_size=None, level=None)")
      .field_rw<&O::enabled>("enabled")
      .field_rw<&O::compression_type>("compression_type")
      .field_rw<&O::min_size>("min_size")
      .field_rw<&O::level>("level")
      .repr<&compression_options_repr>();
}

void PyClass<SingleFileOptimizeOptions>::declare(ClassBuilder<SingleFileOptimizeOptions>& c) {
  c.name("SingleFileOptimizeOptions")
      .doc("Options for optimizing a single-file database")
      .constructor("(compression=None)")
      .field_rw<&SingleFileOptimizeOptions::compression>("compression")
      .repr<&optimize_options_repr>();
}

// Both fields are optional and both are shown in the repr, min_wal_size through the unsigned
// helper.
void PyClass<VacuumOptions>::declare(ClassBuilder<VacuumOptions>& c) {
  c.name("VacuumOptions")
      .doc("Options for vacuuming a single-file database")
      .constructor("(shrink_wal=None, min_wal_size=None)")
      .field_rw<&VacuumOptions::shrink_wal>("shrink_wal")
      .field_rw<&VacuumOptions::min_wal_size>("min_wal_size")
      .repr<&vacuum_options_repr>();
}

}  // namespace tovik::py
