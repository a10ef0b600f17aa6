// Which vector kernels run: the portable ones, or wider ones chosen at run time.
#pragma once

#include <string_view>
#include <vector>

namespace tovik {

enum class KernelPath : unsigned char { Portable = 0, Avx2 = 1, Avx512 = 2 };

// Every path this processor can run, Portable first.
std::vector<KernelPath> supported_kernel_paths();
// The path in use.
KernelPath active_kernel_path();
// "portable", "avx2", "avx512".
std::string_view kernel_path_name(KernelPath path);
// Makes `path` the one in use; false (and nothing changed) when the processor cannot run it.
bool force_kernel_path(KernelPath path);
// Back to the automatic choice.
void reset_kernel_path();

}  // namespace tovik
