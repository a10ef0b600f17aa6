#include "util/key_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik {
namespace {

// Keys of every length class: empty, one length byte, two length bytes, longer than a chunk shares.
std::vector<std::string> sample_keys() {
  std::vector<std::string> keys = {"", "n123456", std::string(127, 'a'), std::string(128, 'b'), std::string(300, 'c'),
                                   std::string(20'000, 'd'), std::string(200'000, 'e')};
  for (int i = 0; i < 5000; ++i) keys.push_back("key-" + std::to_string(i));  // several chunks' worth
  return keys;
}

TEST(KeyArenaTest, KeysReadBackAndViewsStayPut) {
  KeyArena arena;
  EXPECT_FALSE(KeyRef{});
  std::vector<std::pair<KeyRef, std::string_view>> held;
  const std::vector<std::string> keys = sample_keys();
  for (const std::string& k : keys) {
    const KeyRef ref = arena.append(k);
    ASSERT_TRUE(ref);
    held.emplace_back(ref, arena.view(ref));
  }
  KeyArena moved = std::move(arena);
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(moved.view(held[i].first), keys[i]);
    // A view taken before later appends and the move still reads the same bytes in place.
    ASSERT_EQ(held[i].second, keys[i]);
    ASSERT_EQ(held[i].second.data(), moved.view(held[i].first).data());
  }
}

// Truncating to a mark gives the bytes back and the next appends take the same places, so a loop of
// appends and truncations does not grow the arena; what came before the mark is untouched.
TEST(KeyArenaTest, TruncateGivesBackWhatCameAfterTheMark) {
  KeyArena arena;
  const KeyRef kept = arena.append("kept");
  const KeyArena::Mark mark = arena.mark();
  const size_t held_at_mark = arena.bytes_held();
  size_t held = 0;
  for (int round = 0; round < 50; ++round) {
    std::vector<KeyRef> refs;
    for (const std::string& k : sample_keys()) refs.push_back(arena.append(k));
    if (round == 0) held = arena.bytes_held();
    EXPECT_EQ(arena.bytes_held(), held) << "round " << round;
    arena.truncate(mark);
    ASSERT_EQ(arena.view(kept), "kept");
    EXPECT_EQ(arena.bytes_held(), held_at_mark);  // the chunks past the mark went back
  }
  const KeyRef again = arena.append("next");
  EXPECT_EQ(arena.view(again), "next");
  EXPECT_EQ(arena.view(kept), "kept");
  arena.clear();
  EXPECT_EQ(arena.view(arena.append("fresh")), "fresh");
}

// A copy is byte for byte, so handles read the same keys in it, and it is independent: changing
// either afterwards leaves the other's keys alone.
TEST(KeyArenaTest, CopyIsIndependent) {
  KeyArena a;
  std::vector<KeyRef> refs;
  const std::vector<std::string> keys = sample_keys();
  for (const std::string& k : keys) refs.push_back(a.append(k));
  KeyArena b = a;
  const KeyArena::Mark mark = a.mark();
  a.truncate(KeyArena::Mark{});
  a.clear();
  for (int i = 0; i < 6000; ++i) a.append("overwrite-" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(b.view(refs[i]), keys[i]);
  EXPECT_EQ(b.mark().chunks, mark.chunks);
  EXPECT_EQ(b.mark().used, mark.used);
  // Appends to the copy go after what it copied.
  const KeyRef extra = b.append("extra");
  EXPECT_EQ(b.view(extra), "extra");
  EXPECT_EQ(b.view(refs.back()), keys.back());
  KeyArena c;
  c.append("old");
  c = b;
  EXPECT_EQ(c.view(extra), "extra");
}

}  // namespace
}  // namespace tovik
