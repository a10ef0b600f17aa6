// Built with TLS descriptors on x86-64 where the compiler has the option (AArch64 uses them by
// default, ppc64le and s390x have none): see the header.
#include "util/runtime_tls.h"

#include <mutex>

namespace tovik {

void* settle_runtime_thread_storage() { return &std::__once_callable; }

}  // namespace tovik
