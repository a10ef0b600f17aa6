#include "vector/kernels.h"

namespace tovik {

std::vector<KernelPath> supported_kernel_paths() { return {KernelPath::Portable}; }
KernelPath active_kernel_path() { return KernelPath::Portable; }
std::string_view kernel_path_name(KernelPath path) {
  switch (path) {
    case KernelPath::Portable: return "portable";
    case KernelPath::Avx2: return "avx2";
    case KernelPath::Avx512: return "avx512";
  }
  return "portable";
}
bool force_kernel_path(KernelPath path) { return path == KernelPath::Portable; }
void reset_kernel_path() {}

}  // namespace tovik
