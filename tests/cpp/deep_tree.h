// Trees deeper than any path can name, and a way to run a walk of one where a recursion per level
// or a descriptor per level shows at once: for the walks that must hold on a tree of any depth.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace tovik::testing {

// Makes `depth` directories "d", each inside the one before, below the existing directory `root`,
// by descriptors, so the length of their paths never matters; `at_level(dir_fd, level)` then puts
// what it likes into each (level 1 the first), false when it could not. False when a step fails.
inline bool make_deep_chain(const std::string& root, int depth,
                            const std::function<bool(int, int)>& at_level = nullptr) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; fd >= 0 && level <= depth; ++level) {
    int below = ::mkdirat(fd, "d", 0700) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    if (below >= 0 && at_level && !at_level(below, level)) {
      ::close(below);
      below = -1;
    }
    fd = below;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Makes the file `name` holding `text` in the open directory `dir_fd`; false when that fails.
inline bool put_file_at(int dir_fd, const char* name, const std::string& text) {
  const int fd = ::openat(dir_fd, name, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// Runs `fn` in a forked child, on a thread whose stack holds `stack_kib` KiB, with at most
// `max_fds` descriptors open: a walk that recurses or holds a descriptor per level of a deep tree
// crashes or fails there. The child's exit status: 0 when `fn` returned true, 1 when false, 128 +
// the signal that ended it (SIGSEGV for an overflowed stack).
inline int run_confined(const std::function<bool()>& fn, size_t stack_kib = 256, rlim_t max_fds = 64) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit fds;
    if (::getrlimit(RLIMIT_NOFILE, &fds) != 0) ::_exit(2);
    fds.rlim_cur = max_fds;
    if (::setrlimit(RLIMIT_NOFILE, &fds) != 0) ::_exit(2);
    struct Call {
      const std::function<bool()>* fn;
      bool ok = false;
    } call{&fn};
    pthread_attr_t attr;
    pthread_t thread;
    if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, stack_kib << 10) != 0) ::_exit(2);
    auto body = [](void* arg) -> void* {
      auto* c = static_cast<Call*>(arg);
      c->ok = (*c->fn)();
      return nullptr;
    };
    if (::pthread_create(&thread, &attr, body, &call) != 0 || ::pthread_join(thread, nullptr) != 0) ::_exit(2);
    std::fflush(nullptr);
    ::_exit(call.ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tovik::testing
