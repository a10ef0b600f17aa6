// The C++ runtime's block of thread-local storage: the exceptions in flight and std::call_once's
// state, which every throw reaches.
//
// The module is loaded at run time, and the C++ runtime with it, so by default the system allocates
// that block on a thread's first touch, which is the thread's first throw: a bad_alloc thrown
// because memory ran out, with memory still short, would end the process there instead of being
// caught ("cannot allocate memory for thread-local data"). `settle_runtime_thread_storage` names a
// variable of the block through a TLS descriptor where the compiler offers them (x86-64 asks for
// them by option, AArch64 uses them by default; ppc64le and s390x have none), which lets the loader
// give the whole block a place in the static thread-local area, set up for every thread as it
// starts, when the module loads: then no thread allocates it. The loader does so only while the
// area has room to spare and no thread has had the block allocated yet (another module of the
// process that threw before this one loaded); otherwise, and without descriptors, the block stays
// dynamic, and each call allocates it on the calling thread: the import's on its thread, and each
// thread the code starts right after it found room for its first steps (thread_can_run), both
// while memory is there.
#pragma once

namespace tovik {

// Called as the module loads, and first thing on each thread the code starts. Returns the address
// of a variable of the block (of no use but to keep the reference).
void* settle_runtime_thread_storage();

}  // namespace tovik
