#include "export/export.h"

namespace tovik {

std::string export_timestamp() { return std::to_string(wall_clock_ns() / 1000000000ull); }

std::string fallback_name(const char* prefix, uint32_t id) { return prefix + std::to_string(id); }

}  // namespace tovik
