// A failing allocator for the Python tests, preloaded into a child interpreter (LD_PRELOAD, with
// PYTHONMALLOC=malloc so that Python's own objects come from malloc too): once armed, the k-th
// allocation made inside a call of the extension module fails, alone or with every one after it
// (memory that stays exhausted). An allocation counts when the module is on the stack of the
// thread that armed it: its argument conversion, the engine, the Python objects it builds for its
// result or error. What the interpreter allocates around the call (frames, tracebacks, the test's
// own objects) never fails, so whatever is raised is the module's own report.
//
// malloc, calloc, realloc, the aligned forms and anonymous mmap count; free does not.
//
// It also tells whether the threads the module starts had the C++ runtime's thread-local block in
// place by the time they ended (failing_alloc_started_without_runtime_block).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);
static mmap_fn real_mmap;

enum { kMaxRanges = 16, kMaxFrames = 256 };
static uintptr_t range_lo[kMaxRanges], range_hi[kMaxRanges];
static int range_count;

// The flags of failing_alloc_arm's `mode`.
enum { kFromThenOn = 1, kStartedThreads = 2 };

static atomic_int armed;
static pthread_t armed_thread;
static int count_started;        // the module's threads count too
static atomic_long countdown;    // counted allocations left until one fails
static int keep_failing;         // fail every allocation from that one on
static atomic_int failing;       // the first one has failed and keep_failing is set
static atomic_long counted;      // allocations counted since arming
static atomic_long failed;       // allocations failed since arming
static __thread int in_hook;
static __thread int module_thread;  // started by the module

typedef int (*pthread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static pthread_create_fn real_pthread_create;

__attribute__((constructor)) static void start(void) {
  real_mmap = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
  real_pthread_create = (pthread_create_fn)dlsym(RTLD_NEXT, "pthread_create");
  // The unwinder loads on first use, and allocates as it does: done here, before anything is armed.
  void* frames[4];
  backtrace(frames, 4);
}

static int inside_module(void) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  for (int i = 0; i < n; ++i) {
    const uintptr_t pc = (uintptr_t)frames[i];
    for (int r = 0; r < range_count; ++r) {
      if (pc >= range_lo[r] && pc < range_hi[r]) return 1;
    }
  }
  return 0;
}

// Whether this allocation fails.
static int should_fail(void) {
  if (!atomic_load_explicit(&armed, memory_order_relaxed) || in_hook) return 0;
  if (!pthread_equal(pthread_self(), armed_thread) && !(count_started && module_thread)) return 0;
  in_hook = 1;
  const int inside = inside_module();
  in_hook = 0;
  if (!inside) return 0;
  atomic_fetch_add(&counted, 1);
  if (atomic_load(&failing) || atomic_fetch_sub(&countdown, 1) == 1) {
    atomic_store(&failing, keep_failing);
    atomic_fetch_add(&failed, 1);
    return 1;
  }
  return 0;
}

void* malloc(size_t n) {
  if (should_fail()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(n);
}

void* calloc(size_t count, size_t n) {
  if (should_fail()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, n);
}

void* realloc(void* p, size_t n) {
  if (n != 0 && should_fail()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(p, n);
}

void* memalign(size_t alignment, size_t n) {
  if (should_fail()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (should_fail()) return ENOMEM;
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) && should_fail()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  if (!real_mmap) real_mmap = (mmap_fn)dlsym(RTLD_NEXT, "mmap");  // called before start()
  return real_mmap(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}

// A thread the module starts runs its routine through this, marked as the module's.
struct started {
  void* (*routine)(void*);
  void* arg;
};

// The module's threads that ended, and those of them that ended without their own block of the
// C++ runtime's thread-local storage (never touched on the thread, where the block is dynamic).
static atomic_long started_ended, started_without_runtime_block;

static int runtime_block(struct dl_phdr_info* info, size_t size, void* in_place) {
  (void)size;
  if (info->dlpi_tls_modid && info->dlpi_name && strstr(info->dlpi_name, "libstdc++")) {
    *(int*)in_place = info->dlpi_tls_data != NULL;
  }
  return 0;
}

static void* run_started(void* p) {
  struct started s = *(struct started*)p;
  free(p);
  module_thread = 1;
  void* result = s.routine(s.arg);
  int in_place = 1;  // a runtime without thread-local storage has nothing to allocate
  dl_iterate_phdr(runtime_block, &in_place);
  atomic_fetch_add(&started_ended, 1);
  if (!in_place) atomic_fetch_add(&started_without_runtime_block, 1);
  return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  if (!real_pthread_create) real_pthread_create = (pthread_create_fn)dlsym(RTLD_NEXT, "pthread_create");
  in_hook = 1;
  const int by_module = range_count > 0 && inside_module();
  in_hook = 0;
  if (!by_module) return real_pthread_create(thread, attr, routine, arg);
  struct started* s = __libc_malloc(sizeof *s);
  if (!s) return EAGAIN;
  s->routine = routine;
  s->arg = arg;
  const int rc = real_pthread_create(thread, attr, run_started, s);
  if (rc != 0) free(s);
  return rc;
}

static int find_ranges(struct dl_phdr_info* info, size_t size, void* name) {
  (void)size;
  if (!info->dlpi_name || !strstr(info->dlpi_name, (const char*)name)) return 0;
  for (int i = 0; i < info->dlpi_phnum && range_count < kMaxRanges; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD || !(ph->p_flags & PF_X)) continue;
    range_lo[range_count] = info->dlpi_addr + ph->p_vaddr;
    range_hi[range_count] = range_lo[range_count] + ph->p_memsz;
    ++range_count;
  }
  return 0;
}

// Names the module: the loaded object whose file name contains `module`. From then on the threads
// it starts are known as its own. Returns how many code ranges of it were found.
int failing_alloc_watch(const char* module) {
  if (range_count == 0) dl_iterate_phdr(find_ranges, (void*)module);
  return range_count;
}

// Arms the allocator for the calling thread: the k-th allocation (k >= 1) inside the module (see
// failing_alloc_watch) fails; with kFromThenOn in `mode` every one after it too, and with
// kStartedThreads the allocations of the module's threads count as well. Returns how many code
// ranges of the module were found (0: nothing will fail).
int failing_alloc_arm(const char* module, long k, int mode) {
  failing_alloc_watch(module);
  armed_thread = pthread_self();
  count_started = (mode & kStartedThreads) != 0;
  atomic_store(&countdown, k);
  keep_failing = (mode & kFromThenOn) != 0;
  atomic_store(&failing, 0);
  atomic_store(&counted, 0);
  atomic_store(&failed, 0);
  atomic_store(&armed, 1);
  return range_count;
}

// Disarms it; returns how many allocations failed since it was armed.
long failing_alloc_disarm(void) {
  atomic_store(&armed, 0);
  return atomic_load(&failed);
}

// How many allocations counted since it was last armed.
long failing_alloc_counted(void) { return atomic_load(&counted); }

// How many of the threads the module started (since failing_alloc_watch named it) have ended, and
// of those how many without the C++ runtime's thread-local block in place when they did.
long failing_alloc_started_ended(void) { return atomic_load(&started_ended); }
long failing_alloc_started_without_runtime_block(void) { return atomic_load(&started_without_runtime_block); }
