#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/common/write_gate.h"

namespace tovik {
namespace {

std::string text(const std::optional<DbError>& e) { return e ? e->message() : "(none)"; }

const DbError kSnapshot = DbError::invalid_snapshot("unreadable");
const DbError kWrite = DbError::io_text("disk full");
const DbError kLaterWrite = DbError::io_text("sync failed");

// What a gate answers after a sequence of stops: the refusal of every write, and the two kinds
// apart (a close after an unreadable snapshot writes nothing and succeeds; after a failed write
// it fails with that write's error).
TEST(WriteGateTest, AnswersAfterEachSequenceOfStops) {
  struct Case {
    const char* name;
    bool snapshot;
    int writes;  // failed writes after the snapshot stop (kWrite, then kLaterWrite)
    std::string blocker, failed_write, snapshot_failure;
  };
  const std::string none = "(none)";
  const Case cases[] = {
      {"open gate", false, 0, none, none, none},
      {"unreadable snapshot", true, 0, kSnapshot.message(), none, kSnapshot.message()},
      {"failed write", false, 1, kWrite.message(), kWrite.message(), none},
      {"first failed write kept", false, 2, kWrite.message(), kWrite.message(), none},
      {"failed write answers first", true, 1, kWrite.message(), kWrite.message(), kSnapshot.message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteGate gate;
    if (c.snapshot) gate.stop_for_snapshot(kSnapshot);
    if (c.writes >= 1) gate.stop_for_failed_write(kWrite);
    if (c.writes >= 2) gate.stop_for_failed_write(kLaterWrite);
    EXPECT_EQ(text(gate.blocker()), c.blocker);
    EXPECT_EQ(text(gate.failed_write()), c.failed_write);
    EXPECT_EQ(text(gate.snapshot_failure()), c.snapshot_failure);
  }
}

// A folder whose name leads elsewhere stops writes until a fold wrote everything where the names
// lead: that stop alone ends, and a fold looks past it, never past the others.
TEST(WriteGateTest, AMovedFolderStopsWritesUntilAFoldEndsIt) {
  const DbError moved = DbError::io_text("wal: no longer the folder");
  const DbError moved_again = DbError::io_text("snapshots: no longer the folder");
  WriteGate gate;
  gate.stop_for_moved_folder(moved);
  gate.stop_for_moved_folder(moved_again);
  EXPECT_EQ(text(gate.blocker()), moved_again.message());  // the latest: what the names lead to now
  EXPECT_EQ(text(gate.blocker_but_moved_folder()), "(none)");
  gate.resume_after_moved_folder();
  EXPECT_EQ(text(gate.blocker()), "(none)");

  gate.stop_for_moved_folder(moved);
  gate.stop_for_snapshot(kSnapshot);
  EXPECT_EQ(text(gate.blocker()), moved.message());
  EXPECT_EQ(text(gate.blocker_but_moved_folder()), kSnapshot.message());
  gate.stop_for_failed_write(kWrite);
  EXPECT_EQ(text(gate.blocker()), kWrite.message());
  gate.resume_after_moved_folder();
  EXPECT_EQ(text(gate.blocker()), kWrite.message());
  EXPECT_EQ(text(gate.snapshot_failure()), kSnapshot.message());
}

}  // namespace
}  // namespace tovik
