// A recorder of the copies, fills and allocations a process asks the C library for, preloaded into
// a child interpreter (LD_PRELOAD) by the Python tests: once armed, every memcpy, memmove, mempcpy
// and memset call (and their fortified forms) of at least a given size, from any thread, is noted
// with its destination, source and size, then done by the library's own function; so is every
// allocation of at least that size (malloc, calloc, realloc, the aligned forms; a calloc also as a
// fill of its block), with the block it returned. The tests read the notes to tell how a call
// copied a row: whether the library copied it at all, into how many blocks of its size, whether
// the memory it went to was filled first.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <errno.h>
#include <stdint.h>

typedef void* (*copy_fn)(void*, const void*, size_t);
typedef void* (*fill_fn)(void*, int, size_t);

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

enum { kCopy = 0, kFill = 1, kAlloc = 2, kMaxNotes = 1 << 16 };

struct note {
  int kind;
  uintptr_t dst, src;
  size_t size;
};

static struct note notes[kMaxNotes];
static atomic_long note_count;
static atomic_int armed;
static size_t min_size;

static copy_fn real_memcpy, real_memmove, real_mempcpy;
static fill_fn real_memset;

// Until the library's functions are found (the loader may copy while looking them up): byte by byte,
// through volatile pointers so that the compiler cannot make the loops library calls again.
static void* slow_move(void* dst, const void* src, size_t n) {
  volatile unsigned char* d = dst;
  const volatile unsigned char* s = src;
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dst;
}

static void* slow_fill(void* dst, int c, size_t n) {
  volatile unsigned char* d = dst;
  for (size_t i = 0; i < n; ++i) d[i] = (unsigned char)c;
  return dst;
}

__attribute__((constructor)) static void start(void) {
  real_memcpy = (copy_fn)dlsym(RTLD_NEXT, "memcpy");
  real_memmove = (copy_fn)dlsym(RTLD_NEXT, "memmove");
  real_mempcpy = (copy_fn)dlsym(RTLD_NEXT, "mempcpy");
  real_memset = (fill_fn)dlsym(RTLD_NEXT, "memset");
}

static void note(int kind, const void* dst, const void* src, size_t n) {
  if (!atomic_load_explicit(&armed, memory_order_relaxed) || n < min_size) return;
  const long i = atomic_fetch_add(&note_count, 1);
  if (i >= kMaxNotes) return;
  notes[i].kind = kind;
  notes[i].dst = (uintptr_t)dst;
  notes[i].src = (uintptr_t)src;
  notes[i].size = n;
}

void* memcpy(void* dst, const void* src, size_t n) {
  note(kCopy, dst, src, n);
  return real_memcpy ? real_memcpy(dst, src, n) : slow_move(dst, src, n);
}

void* memmove(void* dst, const void* src, size_t n) {
  note(kCopy, dst, src, n);
  return real_memmove ? real_memmove(dst, src, n) : slow_move(dst, src, n);
}

void* mempcpy(void* dst, const void* src, size_t n) {
  note(kCopy, dst, src, n);
  if (real_mempcpy) return real_mempcpy(dst, src, n);
  slow_move(dst, src, n);
  return (unsigned char*)dst + n;
}

void* memset(void* dst, int c, size_t n) {
  note(kFill, dst, NULL, n);
  return real_memset ? real_memset(dst, c, n) : slow_fill(dst, c, n);
}

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  if (p) note(kAlloc, p, NULL, n);
  return p;
}

void* calloc(size_t count, size_t n) {
  void* p = __libc_calloc(count, n);
  if (p) {
    note(kAlloc, p, NULL, count * n);
    note(kFill, p, NULL, count * n);
  }
  return p;
}

void* realloc(void* old, size_t n) {
  void* p = __libc_realloc(old, n);
  if (p) note(kAlloc, p, NULL, n);
  return p;
}

void* memalign(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  if (p) note(kAlloc, p, NULL, n);
  return p;
}

void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* __memcpy_chk(void* dst, const void* src, size_t n, size_t dst_len) {
  (void)dst_len;
  return memcpy(dst, src, n);
}

void* __memmove_chk(void* dst, const void* src, size_t n, size_t dst_len) {
  (void)dst_len;
  return memmove(dst, src, n);
}

void* __memset_chk(void* dst, int c, size_t n, size_t dst_len) {
  (void)dst_len;
  return memset(dst, c, n);
}

// Starts noting calls of at least `size` bytes, the notes of before dropped.
void copy_recorder_arm(size_t size) {
  min_size = size;
  atomic_store(&note_count, 0);
  atomic_store(&armed, 1);
}

// Stops noting; returns how many calls were noted (more than kMaxNotes: some were lost).
long copy_recorder_disarm(void) {
  atomic_store(&armed, 0);
  return atomic_load(&note_count);
}

// Note `i` of the last armed stretch: 1 and its fields, or 0 when there is no such note.
int copy_recorder_note(long i, int* kind, uintptr_t* dst, uintptr_t* src, size_t* size) {
  if (i < 0 || i >= atomic_load(&note_count) || i >= kMaxNotes) return 0;
  *kind = notes[i].kind;
  *dst = notes[i].dst;
  *src = notes[i].src;
  *size = notes[i].size;
  return 1;
}
