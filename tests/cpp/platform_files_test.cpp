// The platform layer's whole-file and tree helpers: path resolution and containment, tree
// removal that never follows links, exclusive copies, reads that refuse special files, and holes
// punched into a file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "util/platform.h"
#include "deep_tree.h"
#include "proc_status.h"
#include "temp_dir.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

using tovik::testing::resident_file_kib;
using tovik::testing::TempDir;

TEST(PlatformPaths, ResolveAndContainment) {
  TempDir dir;
  fs::create_directories(dir.at("a/b"));
  fs::create_directory_symlink(dir.at("a/b"), dir.at("l"));
  EXPECT_EQ(*resolve_path(dir.at("a/b")), dir.at("a/b"));
  EXPECT_EQ(*resolve_path(dir.at("l/x/y")), dir.at("a/b/x/y"));      // missing tail kept
  EXPECT_EQ(*resolve_path(dir.at("a/missing/../b/./z")), dir.at("a/b/z"));
  EXPECT_EQ(*resolve_path(dir.at("a/b/")), dir.at("a/b"));

  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
  EXPECT_TRUE(path_within("/x", "/"));
}

TEST(PlatformPaths, ResolveFollowsDanglingLinks) {
  TempDir dir;
  fs::create_directories(dir.at("db"));
  // Whatever is made under a dangling link lands where the link points, so that is where it is.
  fs::create_symlink(dir.at("db/new.json"), dir.at("abs"));
  fs::create_symlink("db/missing", dir.at("rel"));
  fs::create_symlink("rel", dir.at("chain"));
  EXPECT_EQ(*resolve_path(dir.at("abs")), dir.at("db/new.json"));
  EXPECT_EQ(*resolve_path(dir.at("rel/x")), dir.at("db/missing/x"));
  EXPECT_EQ(*resolve_path(dir.at("chain")), dir.at("db/missing"));
  EXPECT_EQ(*resolve_path(dir.at("chain/../y")), dir.at("db/y"));
  fs::create_symlink("loop_b", dir.at("loop_a"));
  fs::create_symlink("loop_a", dir.at("loop_b"));
  auto loop = resolve_path(dir.at("loop_a"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(), "IO error: Too many levels of symbolic links (os error 40)");
}

TEST(PlatformPaths, ResolveFailsWithoutAWorkingDirectory) {
  TempDir dir;
  fs::create_directories(dir.at("gone"));
  // In a child, whose working directory can be removed without disturbing this process, and whose
  // memory is bounded: a climb without end fails there rather than filling the machine.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    struct rlimit limit = {1ull << 30, 1ull << 30};
    ::setrlimit(RLIMIT_AS, &limit);
    if (::chdir(dir.at("gone").c_str()) != 0 || ::rmdir(dir.at("gone").c_str()) != 0) ::_exit(3);
    // A relative name has nothing left to be resolved against: an error. The child never returns
    // into the test framework, whatever happens.
    try {
      auto relative = resolve_path("x.json");
      auto dotted = resolve_path("./a/../x");
      if (relative.ok() || dotted.ok()) ::_exit(1);
      ::_exit(relative.error().message() == "IO error: No such file or directory (os error 2)" ? 0 : 2);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PlatformPaths, TemporaryNamesOfLongTargetsAreValidNames) {
  TempDir dir;
  // Targets whose own names are at or near the 255-byte limit, one of them two-byte characters.
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "\xc3\xa9";
  for (const std::string& name : {std::string(255, 'a'), std::string(249, 'b'), accented, std::string("short")}) {
    auto temp = sibling_temp_name(dir.at(name), "export");
    ASSERT_TRUE(temp.ok());
    ASSERT_EQ(temp->rfind(dir.path() + "/", 0), 0u);
    const std::string own = temp->substr(dir.path().size() + 1);
    EXPECT_LE(own.size(), 255u) << own;
    EXPECT_NE(own.find(".export."), std::string::npos);
    EXPECT_EQ(own.compare(0, 3, name, 0, 3), 0);  // begins as the target's name does
    int fd = ::open(temp->c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_GE(fd, 0) << own;
    if (fd >= 0) ::close(fd);
    // Never cut inside a character.
    const size_t end = own.find(".export.");
    EXPECT_TRUE(end == 0 || (static_cast<unsigned char>(own[end - 1]) & 0xC0) != 0xC0);
  }
}

// A copy's folders are its own: made new, or found empty when just made, never reached through a
// link. What was under the name already (a folder, a link, a file) is refused and left as it was.
TEST(PlatformPaths, FoldersACopyMakesAreNewAndEmpty) {
  TempDir dir;
  fs::create_directories(dir.at("outside"));
  fs::create_directories(dir.at("full/x"));
  fs::create_directories(dir.at("empty"));
  fs::create_directory_symlink(dir.at("outside"), dir.at("link"));
  std::ofstream(dir.at("file")) << "f";
  UniqueFd top(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top.valid());
  for (const auto& [name, error] : std::vector<std::pair<std::string, int>>{
           {"full", EEXIST}, {"empty", EEXIST}, {"link", EEXIST}, {"file", EEXIST}}) {
    auto made = make_directory_at(top.get(), name);
    ASSERT_FALSE(made.ok()) << name;
    EXPECT_EQ(made.error().os_error(), error) << name;
  }
  auto made = make_directory_at(top.get(), "new");
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.at("new"))));
  for (const auto& [name, error] :
       std::vector<std::pair<std::string, int>>{{"full", ENOTEMPTY}, {"link", ENOTDIR}, {"file", ENOTDIR}}) {
    auto opened = open_empty_directory(dir.at(name));
    ASSERT_FALSE(opened.ok()) << name;
    EXPECT_EQ(opened.error().os_error(), error) << name;
  }
  EXPECT_TRUE(open_empty_directory(dir.at("empty")).ok());
  EXPECT_TRUE(fs::is_empty(dir.at("outside")));
  EXPECT_TRUE(fs::exists(dir.at("full/x")));
}

// Every entry under `root` (never following a link) with its kind, for before-and-after checks.
std::vector<std::string> entries_under(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const fs::file_status st = e.symlink_status();
    out.push_back(fs::relative(e.path(), root).string() +
                  (fs::is_symlink(st) ? " -> " + fs::read_symlink(e.path()).string() : fs::is_directory(st) ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every entry is removed as what it is itself: a link, to a directory, a file, nothing or itself,
// is unlinked and what it leads to stays, below as at the top (a trailing slash included), and a
// FIFO is unlinked without being opened.
TEST(PlatformFiles, RemoveTreeLeavesLinkTargetsAlone) {
  TempDir dir;
  fs::create_directories(dir.at("keep/sub"));
  std::ofstream(dir.at("keep/file")) << "k";
  std::ofstream(dir.at("keep/sub/file")) << "k";
  const std::vector<std::string> kept = entries_under(dir.at("keep"));
  fs::create_directories(dir.at("gone/a/b/c"));
  for (const char* f : {"gone/file", "gone/a/file", "gone/a/b/c/file"}) std::ofstream(dir.at(f)) << "x";
  fs::create_directory_symlink(dir.at("keep"), dir.at("gone/a/to_dir"));
  fs::create_directory_symlink("../../../keep/sub", dir.at("gone/a/b/relative"));
  fs::create_symlink(dir.at("keep/file"), dir.at("gone/a/b/c/to_file"));
  fs::create_symlink(dir.at("nowhere"), dir.at("gone/dangling"));
  fs::create_symlink("loop", dir.at("gone/loop"));
  ASSERT_EQ(::mkfifo(dir.at("gone/a/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(remove_tree(dir.at("gone")).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.at("gone"))));
  EXPECT_EQ(entries_under(dir.at("keep")), kept);
  // Links given directly are removed themselves.
  fs::create_directory_symlink(dir.at("keep"), dir.at("top"));
  fs::create_symlink(dir.at("keep/file"), dir.at("top_file"));
  for (const std::string& top : {dir.at("top") + "/", dir.at("top_file")}) {
    ASSERT_TRUE(remove_tree(top).ok()) << top;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.at("top"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.at("top_file"))));
  EXPECT_EQ(entries_under(dir.at("keep")), kept);
  EXPECT_TRUE(remove_tree(dir.at("nothing")).ok());
  EXPECT_TRUE(remove_tree(dir.at("nothing/below")).ok());
  EXPECT_TRUE(remove_tree(dir.at("keep/file/below")).ok());
}

// What cannot be removed is reported, by its first failure, and does not stop the rest; nor does
// a directory that someone keeps adding to keep the removal going without end.
TEST(PlatformFiles, RemoveTreeReportsWhatItCouldNotRemove) {
  TempDir dir;
  struct Reset {
    ~Reset() { FaultInjection::reset(); }
  } reset;
  for (const char* sub : {"gone/a", "gone/b"}) {
    fs::create_directories(dir.at(sub));
    for (int i = 0; i < 3; ++i) std::ofstream(dir.at(sub) + "/f" + std::to_string(i)) << "x";
  }
  // The top's own unlink, the first file below, then the second one fails.
  FaultInjection::fail_remove_countdown = 3;
  Status s = remove_tree(dir.at("gone"));
  FaultInjection::reset();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "IO error: Input/output error (os error 5)");
  std::vector<std::string> left = entries_under(dir.at("gone"));
  ASSERT_EQ(left.size(), 2u);  // that file and the directory holding it
  EXPECT_EQ(left[0].back(), '/');
  EXPECT_EQ(left[1].rfind(left[0], 0), 0u);
  ASSERT_TRUE(remove_tree(dir.at("gone")).ok());
  EXPECT_FALSE(fs::exists(dir.at("gone")));

  fs::create_directories(dir.at("busy"));
  UniqueFd busy(::open(dir.at("busy").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(busy.valid());
  std::atomic<bool> stop{false};
  std::thread adder([&] {
    // Adds files until the directory is gone or the removal has returned.
    for (uint64_t i = 0; !stop.load(); ++i) {
      const int fd = ::openat(busy.get(), ("n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
  });
  Status busy_removed = remove_tree(dir.at("busy"));
  stop = true;
  adder.join();
  if (!busy_removed.ok()) {
    EXPECT_EQ(busy_removed.error().os_error(), ENOTEMPTY);
  }
}

// A tree of any depth is removed whole, never following a link in it, by a walk that needs neither
// stack nor descriptors in proportion to the depth: run on a small stack with few descriptors to
// spare, where a recursion or a descriptor per level crashes or fails.
TEST(PlatformFiles, RemoveTreeOfAnyDepth) {
  TempDir dir;
  const std::string outside = dir.at("outside");
  fs::create_directories(outside);
  std::ofstream(outside + "/file") << "k";
  const std::vector<std::string> kept = entries_under(outside);
  const std::string deep = dir.at("deep");
  fs::create_directories(deep);
  // Each level holds a file and a link to the folder outside beside the next level.
  ASSERT_TRUE(testing::make_deep_chain(deep, 3000, [&](int fd, int) {
    return testing::put_file_at(fd, "f", "x") && ::symlinkat(outside.c_str(), fd, "l") == 0;
  }));
  EXPECT_EQ(testing::run_confined([&] { return remove_tree(deep).ok(); }), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(deep)));
  EXPECT_EQ(entries_under(outside), kept);
  (void)remove_tree(deep);  // whatever a failed run left, which a path-based removal cannot reach
}

// A walk down a tree deeper than the directories it holds open lists every entry once, those of a
// directory it closed on the way down included, holds no more descriptors than it says, and on
// the way back up opens a closed directory again only as the very one it left: a directory moved
// elsewhere meanwhile ends the walk there instead of leading it into what now lies above.
TEST(PlatformFiles, DeepWalkListsEveryEntryOnceAndKeepsItsWayBack) {
  TempDir dir;
  constexpr int kDepth = 3 * static_cast<int>(OpenDirectories::kHeldLevels) + 5;
  fs::create_directories(dir.at("top"));
  ASSERT_TRUE(testing::make_deep_chain(dir.at("top"), kDepth, [](int fd, int) {
    return testing::put_file_at(fd, "a", "") && testing::put_file_at(fd, "b", "") && testing::put_file_at(fd, "c", "");
  }));
  std::vector<std::string> expected;
  for (int depth = 1; depth <= kDepth + 1; ++depth) {
    for (const char* name : {"a", "b", "c", "d"}) {
      if ((depth == 1 && name[0] != 'd') || (depth == kDepth + 1 && name[0] == 'd')) continue;
      expected.push_back(std::to_string(depth) + "/" + name);
    }
  }
  std::sort(expected.begin(), expected.end());
  auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  const auto fds_before = open_fds();

  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "a directory moved out meanwhile" : "left alone");
    auto top = open_directory(dir.at("top"), false);
    ASSERT_TRUE(top.ok());
    OpenDirectories dirs(std::move(top).value());
    std::vector<std::string> seen;
    ListedEntry entry;
    bool down = true;
    Status way_up;
    while (dirs.depth() > 0) {
      auto more = dirs.next(entry);
      ASSERT_TRUE(more.ok()) << more.error().message();
      if (*more) {
        seen.push_back(std::to_string(dirs.depth()) + "/" + entry.name);
        if (entry.name == "d") {
          auto below = open_directory_at(dirs.fd(), "d", false);
          ASSERT_TRUE(below.ok());
          ASSERT_TRUE(dirs.push(std::move(below).value()).ok());
          EXPECT_LE(open_fds(), fds_before + static_cast<long>(OpenDirectories::kHeldLevels) + 1);
        }
        continue;
      }
      if (down && move) {
        // The fifth level and all below it go elsewhere while the walk is at the bottom.
        ASSERT_EQ(::rename(dir.at("top/d/d/d/d/d").c_str(), dir.at("moved").c_str()), 0);
      }
      down = false;
      if (way_up = dirs.pop(); !way_up.ok()) break;
    }
    std::sort(seen.begin(), seen.end());
    if (move) {
      // What was listed before the way up was lost, each once, all of it from the tree.
      EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
      EXPECT_TRUE(std::includes(expected.begin(), expected.end(), seen.begin(), seen.end()));
      EXPECT_EQ(dirs.depth(), 6u);
      EXPECT_EQ(way_up.error().message(), "IO error: a directory was moved out of the tree while the tree was walked");
      ASSERT_EQ(::rename(dir.at("moved").c_str(), dir.at("top/d/d/d/d/d").c_str()), 0);
    } else {
      EXPECT_TRUE(way_up.ok());
      EXPECT_EQ(seen, expected);
    }
  }
  ASSERT_TRUE(remove_tree(dir.at("top")).ok());
}

TEST(PlatformFiles, CopiesAreExclusiveAndReadsRefuseSpecialFiles) {
  TempDir dir;
  std::ofstream(dir.at("src")) << "payload";
  std::ofstream(dir.at("victim")) << "untouched";
  auto src = open_regular_for_read(dir.at("src"), false);
  ASSERT_TRUE(src.ok());
  // A name that exists, or a link planted there, is never written through.
  fs::create_symlink(dir.at("victim"), dir.at("planted"));
  EXPECT_FALSE(copy_into_new_file(src->get(), dir.at("planted")).ok());
  EXPECT_FALSE(copy_into_new_file(src->get(), dir.at("victim")).ok());
  std::ifstream in(dir.at("victim"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "untouched");

  auto size = copy_file_durable(src->get(), dir.at("planted"));  // replaces the link entry itself
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 7u);
  EXPECT_FALSE(fs::is_symlink(dir.at("planted")));

  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(open_regular_for_read(dir.at("fifo"), true).ok());  // returns at once, no reader wait
  EXPECT_FALSE(open_regular_for_read(dir.at(""), true).ok());           // a directory
  fs::create_symlink(dir.at("src"), dir.at("to_src"));
  EXPECT_FALSE(open_regular_for_read(dir.at("to_src"), false).ok());    // a link, not followed
  EXPECT_TRUE(open_regular_for_read(dir.at("to_src"), true).ok());
}

// A tree walked by descriptors reads the directory that was opened, whatever its name leads to
// afterwards, and follows a link only where the caller asks: a directory swapped for a link to
// somewhere else mid-walk brings nothing of that place in.
TEST(PlatformFiles, DescriptorWalkStaysInTheDirectoryItOpened) {
  TempDir dir;
  fs::create_directories(dir.at("db/sub"));
  fs::create_directories(dir.at("elsewhere"));
  std::ofstream(dir.at("db/own")) << "own";
  std::ofstream(dir.at("elsewhere/own")) << "foreign";
  fs::create_symlink(dir.at("elsewhere/own"), dir.at("db/link"));
  fs::create_directory_symlink(dir.at("elsewhere"), dir.at("db/dirlink"));
  ASSERT_EQ(::mkfifo(dir.at("db/fifo").c_str(), 0600), 0);

  auto db = open_directory(dir.at("db"), false);
  ASSERT_TRUE(db.ok()) << db.error().message();
  // The name now leads elsewhere; the descriptor still reads the directory it opened.
  fs::rename(dir.at("db"), dir.at("db.moved"));
  fs::create_directory_symlink(dir.at("elsewhere"), dir.at("db"));
  for (int twice = 0; twice < 2; ++twice) {  // listing leaves the descriptor as it was
    auto names = list_directory_fd(db->get());
    ASSERT_TRUE(names.ok());
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"dirlink", "fifo", "link", "own", "sub"}));
  }
  auto own = open_regular_for_read_at(db->get(), "own", false, "db/own");
  ASSERT_TRUE(own.ok());
  char buf[8] = {};
  EXPECT_EQ(::pread(own->get(), buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf), "own");

  EXPECT_EQ(entry_info_at(db->get(), "link", false)->kind, PathInfo::Kind::Symlink);
  EXPECT_EQ(entry_info_at(db->get(), "link", true)->kind, PathInfo::Kind::File);
  EXPECT_EQ(entry_info_at(db->get(), "gone", false)->kind, PathInfo::Kind::Missing);
  EXPECT_FALSE(open_regular_for_read_at(db->get(), "link", false, "db/link").ok());  // a link, not followed
  EXPECT_TRUE(open_regular_for_read_at(db->get(), "link", true, "db/link").ok());
  EXPECT_EQ(open_regular_for_read_at(db->get(), "fifo", true, "db/fifo").error().message(),
            "IO error: db/fifo is a FIFO, not a regular file");  // at once, no writer awaited
  EXPECT_TRUE(open_directory_at(db->get(), "sub", false).ok());
  EXPECT_FALSE(open_directory_at(db->get(), "dirlink", false).ok());
  EXPECT_TRUE(open_directory_at(db->get(), "dirlink", true).ok());
  EXPECT_FALSE(open_directory_at(db->get(), "fifo", true).ok());  // never waits either
  EXPECT_FALSE(open_directory(dir.at("db"), false).ok());
  EXPECT_TRUE(open_directory(dir.at("db"), true).ok());
}

// Files the system reads or writes itself are opened without ever waiting: anything but a regular
// file is refused at once, by name and kind, whichever way it is opened.
TEST(PlatformFiles, OpenRegularRefusesEveryOtherKindWithoutWaiting) {
  TempDir dir;
  std::ofstream(dir.at("file")) << "payload";
  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir.at("device"));
  fs::create_directory(dir.at("dir"));
  struct Case {
    const char* name;
    int flags;
    const char* want;  // the error's text after the path, or nothing for an open file
  };
  const Case cases[] = {
      {"file", O_RDONLY, nullptr},
      {"file", O_RDWR, nullptr},
      {"new", O_RDWR | O_CREAT, nullptr},
      {"fifo", O_RDONLY, " is a FIFO, not a regular file"},  // would wait for a writer
      {"fifo", O_RDWR, " is a FIFO, not a regular file"},
      {"fifo", O_WRONLY, " is a FIFO, not a regular file"},  // no reader: ENXIO, named all the same
      {"fifo", O_RDWR | O_CREAT, " is a FIFO, not a regular file"},
      {"device", O_RDWR, " is a character device, not a regular file"},
      {"dir", O_RDONLY, " is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    auto fd = open_regular(dir.at(c.name), c.flags);
    if (!c.want) {
      ASSERT_TRUE(fd.ok()) << fd.error().message();
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);  // reads and writes wait as usual
      continue;
    }
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(), "IO error: " + dir.at(c.name) + c.want);
  }
  EXPECT_EQ(open_regular(dir.at("missing"), O_RDONLY).error().message(),
            "IO error: No such file or directory (os error 2)");
  auto file = regular_file_exists(dir.at("file"));
  auto missing = regular_file_exists(dir.at("missing"));
  ASSERT_TRUE(file.ok() && missing.ok());
  EXPECT_TRUE(*file);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(regular_file_exists(dir.at("fifo")).error().message(),
            "IO error: " + dir.at("fifo") + " is a FIFO, not a regular file");
  // A mapping goes through the same open.
  EXPECT_EQ(MappedFile::map_path(dir.at("fifo")).error().message(),
            "IO error: " + dir.at("fifo") + " is a FIFO, not a regular file");
}

// Bytes of storage the file system holds for an open file.
uint64_t allocated_bytes(int fd) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

TEST(PlatformFiles, PunchedHoleReadsAsZerosAndFreesItsBlocks) {
  TempDir dir;
  auto fd = open_file(dir.at("f"), O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  constexpr uint64_t kMiB = 1 << 20;
  const std::vector<uint8_t> data(4 * kMiB, 0xAB);
  ASSERT_TRUE(pwrite_full(fd->get(), data.data(), data.size(), 0).ok());
  ASSERT_TRUE(full_sync(fd->get()).ok());
  const uint64_t before = allocated_bytes(fd->get());
  ASSERT_GE(before, 4 * kMiB);

  // A failure injected as for a write changes nothing.
  FaultInjection::fail_write_countdown = 1;
  EXPECT_EQ(punch_hole(fd->get(), kMiB, 2 * kMiB).error().message(), "IO error: Input/output error (os error 5)");
  FaultInjection::reset();
  EXPECT_EQ(allocated_bytes(fd->get()), before);

  auto punched = punch_hole(fd->get(), kMiB, 2 * kMiB);
  ASSERT_TRUE(punched.ok()) << punched.error().message();
  if (!*punched) GTEST_SKIP() << "the file system punches no holes";
  EXPECT_LE(allocated_bytes(fd->get()), before - 2 * kMiB);
  EXPECT_EQ(*file_length(fd->get()), 4 * kMiB);  // the length is kept
  std::vector<uint8_t> back(data.size());
  size_t got = 0;
  ASSERT_TRUE(pread_full(fd->get(), back.data(), back.size(), 0, &got).ok());
  ASSERT_EQ(got, back.size());
  for (uint64_t i : {uint64_t{0}, kMiB - 1, 3 * kMiB, 4 * kMiB - 1}) EXPECT_EQ(back[i], 0xAB) << i;
  for (uint64_t i : {kMiB, 2 * kMiB, 3 * kMiB - 1}) EXPECT_EQ(back[i], 0) << i;
  EXPECT_TRUE(*punch_hole(fd->get(), 0, 0));  // nothing to release
}

// Write-back started behind a writer is advice: it covers what the writer has passed, in
// contiguous ranges of at least a step, changes no byte, and a bad descriptor is ignored.
TEST(PlatformFiles, WritebackBehindAWriterCoversWhatItPassedAndChangesNothing) {
  constexpr uint64_t kStep = WritebackBehind::kStep;
  for (const uint64_t step : {kStep, uint64_t{1} << 20}) {
    std::vector<std::pair<uint64_t, uint64_t>> started;
    auto record = [&](uint64_t offset, uint64_t length) { started.emplace_back(offset, length); };
    WritebackBehind behind(4096, step);
    for (uint64_t end = 4096; end <= 4096 + 3 * step + step / 2; end += step / 3) behind.passed(end, record);
    ASSERT_FALSE(started.empty()) << step;
    uint64_t next = 4096;
    for (const auto& [offset, length] : started) {
      EXPECT_EQ(offset, next) << step;
      EXPECT_GE(length, step);
      EXPECT_LT(length, 2 * step);
      next = offset + length;
    }
    EXPECT_GT(next, 4096 + 2 * step) << step;
  }

  TempDir dir;
  auto fd = open_file(dir.at("f"), O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  std::vector<uint8_t> data(2 * kStep + 12345);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  WritebackBehind file_behind;
  for (uint64_t at = 0; at < data.size(); at += 1 << 20) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(1 << 20, data.size() - at));
    ASSERT_TRUE(pwrite_full(fd->get(), data.data() + at, n, at).ok());
    file_behind.passed(fd->get(), at + n);
  }
  start_writeback(-1, 0, 4096);
  start_writeback(fd->get(), 0, 0);
  start_writeback(fd->get(), data.size(), 1 << 20);  // past the end
  ASSERT_TRUE(full_sync(fd->get()).ok());
  std::vector<uint8_t> back(data.size());
  size_t got = 0;
  ASSERT_TRUE(pread_full(fd->get(), back.data(), back.size(), 0, &got).ok());
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(back, data);
}

TEST(PlatformFiles, ReleasedMappedPagesLeaveMemoryAndReadBackUnchanged) {
  TempDir dir;
  auto fd = open_file(dir.at("f"), O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  constexpr uint64_t kMiB = 1 << 20;
  std::vector<uint8_t> data(16 * kMiB);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 % 251);
  ASSERT_TRUE(pwrite_full(fd->get(), data.data(), data.size(), 0).ok());
  // Mapped from an unaligned offset, so the release has to find the pages around its range.
  auto mapped = MappedFile::map_range(fd->get(), 100, data.size() - 100);
  ASSERT_TRUE(mapped.ok());
  const MappedFile& m = **mapped;
  auto same_as_file = [&] { return std::equal(m.data(), m.data() + m.size(), data.begin() + 100); };
  ASSERT_TRUE(same_as_file());  // every page resident now
  const uint64_t touched = resident_file_kib();

  ASSERT_TRUE(m.release_pages(kMiB + 3, 8 * kMiB).ok());
  if (touched != 0) {
    EXPECT_LE(resident_file_kib() + 6 * 1024, touched);
  }
  EXPECT_TRUE(same_as_file());

  // Advice that fails, or that names nothing, changes nothing.
  FaultInjection::fail_release_countdown = 1;
  EXPECT_EQ(m.release_pages(0, m.size()).error().message(), "IO error: Input/output error (os error 5)");
  FaultInjection::reset();
  EXPECT_TRUE(m.release_pages(m.size(), kMiB).ok());
  EXPECT_TRUE(m.release_pages(0, 0).ok());
  EXPECT_TRUE(m.release_pages(m.size() - 1, 100 * kMiB).ok());  // clamped to the mapping
  EXPECT_TRUE(same_as_file());

  // An image held in memory has no file behind it: its bytes must survive the advice.
  auto image = MappedFile::from_bytes(data);
  ASSERT_TRUE(image->release_pages(0, image->size()).ok());
  EXPECT_TRUE(std::equal(image->data(), image->data() + image->size(), data.begin()));
}

// A paced lock wait lets its pacing go for the wait and asks it between slices: it ends with the
// pacing's error, holding nothing, when the pacing says so, and takes the lock once its holder lets
// go. A free lock is had at once, without a wait.
TEST(PlatformFiles, APacedLockWaitEndsWhenItsPacingSaysSoAndHoldsNothing) {
  struct Counting : WaitPacing {
    void let_go() override { ++let_go_calls; }
    Status check() override {
      if (++checks < stop_at) return {};
      return db_err(DbError::io_text("stop"));
    }
    void take_back() override { ++take_back_calls; }
    int stop_at = 3;
    int let_go_calls = 0, checks = 0, take_back_calls = 0;
  };
  TempDir dir;
  const std::string path = dir.file("lock");
  std::ofstream(path) << "";
  auto holder = open_regular_for_read(path, true);
  auto waiter = open_regular_for_read(path, true);
  ASSERT_TRUE(holder.ok() && waiter.ok());

  Counting free_lock;
  ASSERT_TRUE(lock_file_wait(waiter->get(), true, &free_lock).ok());
  EXPECT_EQ(free_lock.let_go_calls + free_lock.checks + free_lock.take_back_calls, 0);
  unlock_file(waiter->get());

  ASSERT_TRUE(*try_lock_file(holder->get(), false));
  Counting stopping;
  const Status stopped = lock_file_wait(waiter->get(), true, &stopping);
  EXPECT_EQ(stopped.error().message(), "IO error: stop");
  EXPECT_EQ(stopping.let_go_calls, 1);
  EXPECT_EQ(stopping.checks, 3);
  EXPECT_EQ(stopping.take_back_calls, 1);
  // Nothing was taken: the holder's shared lock can still become exclusive.
  EXPECT_TRUE(*try_lock_file(holder->get(), true));

  Counting patient;
  patient.stop_at = 1 << 30;
  std::thread letting_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    unlock_file(holder->get());
  });
  const Status waited = lock_file_wait(waiter->get(), false, &patient);
  letting_go.join();
  ASSERT_TRUE(waited.ok());
  EXPECT_GE(patient.checks, 1);  // at least one check in the 120 ms
  EXPECT_EQ(patient.take_back_calls, 1);
  EXPECT_FALSE(*try_lock_file(holder->get(), true));
}

}  // namespace
}  // namespace tovik
