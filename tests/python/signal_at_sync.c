// A Ctrl-C at a known point of a call, preloaded into a child interpreter (LD_PRELOAD) by the Python
// tests: once armed, the process sends itself SIGINT as its first fsync or fdatasync begins, then
// the sync is done by the C library's own function. A test reads how many syncs came while armed,
// so it knows the signal came in the middle of the call and the call went on after it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <unistd.h>

typedef int (*sync_fn)(int);

static sync_fn real_fsync, real_fdatasync;
static atomic_int armed;
static atomic_long syncs;

__attribute__((constructor)) static void start(void) {
  real_fsync = (sync_fn)dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = (sync_fn)dlsym(RTLD_NEXT, "fdatasync");
}

static void before_sync(void) {
  if (!atomic_load(&armed)) return;
  if (atomic_fetch_add(&syncs, 1) == 0) kill(getpid(), SIGINT);
}

int fsync(int fd) {
  before_sync();
  return real_fsync(fd);
}

int fdatasync(int fd) {
  before_sync();
  return real_fdatasync(fd);
}

// Sends SIGINT at the next sync; the syncs counted before are dropped.
void signal_at_sync_arm(void) {
  atomic_store(&syncs, 0);
  atomic_store(&armed, 1);
}

// Stops; returns how many syncs began while armed (the first of them sent the signal).
long signal_at_sync_disarm(void) {
  atomic_store(&armed, 0);
  return atomic_load(&syncs);
}
