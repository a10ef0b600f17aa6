// Notices of a directory's entries (EntryChanges): each watch hears of its own directory's changes
// whoever read them from the process's one instance of the system's notices, watches of one
// directory share its mark, and a child made by fork() never reads its parent's notices.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "util/platform.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

using tovik::testing::TempDir;

// The instances of the system's notices this process holds open.
int notice_instances() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

UniqueFd open_dir(const std::string& path) {
  auto fd = open_directory(path, true);
  EXPECT_TRUE(fd.ok());
  return fd.ok() ? std::move(fd).value() : UniqueFd();
}

TEST(EntryChanges, EachWatchHearsOfItsOwnDirectory) {
  TempDir dir;
  fs::create_directories(dir.at("a"));
  fs::create_directories(dir.at("b"));
  UniqueFd a = open_dir(dir.at("a"));
  UniqueFd b = open_dir(dir.at("b"));
  EntryChanges on_a = EntryChanges::watch(a.get());
  EntryChanges on_b = EntryChanges::watch(b.get());
  EntryChanges on_a_too = EntryChanges::watch(a.get());
  EXPECT_FALSE(on_a.since_last_asked());
  EXPECT_FALSE(on_b.since_last_asked());
  EXPECT_FALSE(on_a_too.since_last_asked());

  // Read by on_b's question, told to both watches of a, and to each once.
  fs::create_directory(dir.at("a/x"));
  EXPECT_FALSE(on_b.since_last_asked());
  EXPECT_TRUE(on_a.since_last_asked());
  EXPECT_FALSE(on_a.since_last_asked());
  EXPECT_TRUE(on_a_too.since_last_asked());
  EXPECT_FALSE(on_a_too.since_last_asked());

  // Renames and removals too, wherever the directory itself has gone meanwhile.
  fs::rename(dir.at("a"), dir.at("a_moved"));
  fs::rename(dir.at("a_moved/x"), dir.at("a_moved/y"));
  EXPECT_TRUE(on_a.since_last_asked());
  fs::remove(dir.at("a_moved/y"));
  EXPECT_TRUE(on_a.since_last_asked());
  EXPECT_FALSE(on_b.since_last_asked());

  // One watch of a directory going leaves the other's mark in place.
  on_a_too = EntryChanges();
  EXPECT_FALSE(on_a.since_last_asked());
  fs::create_directory(dir.at("a_moved/z"));
  EXPECT_TRUE(on_a.since_last_asked());

  // A directory removed tells nothing more: every later question is answered "changed".
  b.reset();
  fs::remove(dir.at("b"));
  EXPECT_TRUE(on_b.since_last_asked());
  EXPECT_TRUE(on_b.since_last_asked());
  EXPECT_FALSE(on_a.since_last_asked());

  // Where no notice can be had, every question is answered "changed".
  FaultInjection::refuse_watch = true;
  EntryChanges refused = EntryChanges::watch(a.get());
  FaultInjection::refuse_watch = false;
  EXPECT_TRUE(refused.since_last_asked());
  EXPECT_TRUE(refused.since_last_asked());
}

// Each instance counts against a small per-user limit (128), and closing one waits for the kernel
// to retire it: the process holds one, whatever the number of watches, and never closes it.
TEST(EntryChanges, OneInstanceForEveryWatch) {
  TempDir dir;
  std::vector<UniqueFd> dirs;
  std::vector<EntryChanges> watches;
  for (int i = 0; i < 200; ++i) {
    const std::string d = dir.at("d" + std::to_string(i));
    fs::create_directory(d);
    dirs.push_back(open_dir(d));
    watches.push_back(EntryChanges::watch(dirs.back().get()));
    EXPECT_FALSE(watches.back().since_last_asked());
  }
  EXPECT_EQ(notice_instances(), 1);
  fs::create_directory(dir.at("d150/x"));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(watches[i].since_last_asked(), i == 150) << i;
  watches.clear();
  EXPECT_EQ(notice_instances(), 1);
}

// The child shares its parent's instance (the same open file): a notice it read would be gone for
// the parent. What it inherited answers "changed" without reading; its own watches have an
// instance of its own, and the parent still hears of the change the child made.
TEST(EntryChanges, AForkedChildNeverReadsItsParentsNotices) {
  TempDir dir;
  fs::create_directories(dir.at("parent"));
  fs::create_directories(dir.at("child"));
  UniqueFd parent_dir = open_dir(dir.at("parent"));
  EntryChanges parents = EntryChanges::watch(parent_dir.get());
  ASSERT_FALSE(parents.since_last_asked());
  ASSERT_EQ(notice_instances(), 1);
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    int failed = 0;
    try {
      fs::create_directory(dir.at("parent/made_by_the_child"));
      if (!parents.since_last_asked()) failed |= 1;
      if (notice_instances() != 0) failed |= 2;
      UniqueFd child_dir = open_dir(dir.at("child"));
      EntryChanges own = EntryChanges::watch(child_dir.get());
      if (own.since_last_asked()) failed |= 4;
      fs::create_directory(dir.at("child/x"));
      if (!own.since_last_asked()) failed |= 8;
      if (notice_instances() != 1) failed |= 16;
      parents = EntryChanges();  // takes nothing off the parent's instance
    } catch (...) {
      failed |= 32;
    }
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(parents.since_last_asked());
  EXPECT_FALSE(parents.since_last_asked());
  fs::create_directory(dir.at("parent/again"));
  EXPECT_TRUE(parents.since_last_asked());
}

// A fork may come while another thread of the parent reads the notices under their lock: the
// child, whose copy of that lock stays taken, never needs it. Each child watches and asks at
// once; one that hangs would be killed and fail the test.
TEST(EntryChanges, AForkBesideAThreadReadingTheNoticesNeverHangsTheChild) {
  TempDir dir;
  fs::create_directories(dir.at("parent"));
  fs::create_directories(dir.at("child"));
  UniqueFd parent_dir = open_dir(dir.at("parent"));
  EntryChanges parents = EntryChanges::watch(parent_dir.get());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) (void)parents.since_last_asked();
  });
  int hung = 0, failed = 0;
  for (int i = 0; i < 50; ++i) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      UniqueFd child_dir = open_dir(dir.at("child"));
      EntryChanges own = EntryChanges::watch(child_dir.get());
      ::_exit(own.since_last_asked() ? 1 : 0);
    }
    int status = 0;
    pid_t done_pid = 0;
    for (int waited = 0; waited < 6000 && done_pid == 0; ++waited) {
      done_pid = ::waitpid(pid, &status, WNOHANG);
      if (done_pid == 0) ::usleep(10000);
    }
    if (done_pid == 0) {
      ++hung;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace tovik
