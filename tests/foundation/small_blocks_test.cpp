#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/foundation/host.hpp"
#include "core/foundation/small_blocks.hpp"

using namespace vurn_core;

namespace {

// Each test starts and ends with this thread's lists empty.
class SmallBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    keep_small_blocks();
    give_back_blocks_here();
  }
  void TearDown() override { give_back_blocks_here(); }
};

}  // namespace

TEST_F(SmallBlocks, AFreedBlockServesTheNextAllocationOfItsSizeWhole) {
  struct Case {
    std::size_t freed, asked;
    bool kept, same;
  };
  const Case cases[] = {
      {1, 24, true, true},         // the least block
      {25, 40, true, true},        // one 16-byte step holds both
      {40, 41, true, false},       // the next step
      {500, 504, true, true},      //
      {4088, 4088, true, true},    // the largest kept
      {4089, 4089, false, false},  // past it: the C library's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.freed << " then " << c.asked);
    void* first = allocate_block(c.freed);
    std::memset(first, 0x5a, c.freed);
    free_block(first, c.freed);
    EXPECT_EQ(blocks_kept_here().blocks, c.kept ? 1u : 0u);
    void* second = allocate_block(c.asked);
    if (c.kept) EXPECT_EQ(second == first, c.same);
    // All of what was asked is the block's (the sanitizers' build sees an overrun).
    std::memset(second, 0x5a, c.asked);
    free_block(second, c.asked);
    give_back_blocks_here();
  }
}

// A job that gives back its memory (writing Codex's catalog again) ends with its thread's lists
// empty: what it freed goes back to the C library, which can then give its pages back, each time
// a job on the thread ends, also one inside another.
TEST_F(SmallBlocks, AJobThatGivesBackMemoryEndsWithItsThreadsListsEmpty) {
  const auto keep_some = [] {
    std::vector<void*> blocks;
    for (std::size_t size = 24; size <= kLargestBlockKept; size += 200) blocks.push_back(allocate_block(size));
    for (std::size_t i = 0; i < blocks.size(); ++i) free_block(blocks[i], 24 + i * 200);
    return blocks_kept_here().blocks;
  };
  {
    const GivingBackMemory outer;
    {
      const GivingBackMemory inner;
      EXPECT_GT(keep_some(), 0u);
    }
    EXPECT_EQ(blocks_kept_here().blocks, 0u) << "the inner job's end";
    EXPECT_GT(keep_some(), 0u);
  }
  EXPECT_EQ(blocks_kept_here().blocks, 0u) << "the outer job's end";
  EXPECT_GT(keep_some(), 0u) << "the lists keep blocks again after it";
}

TEST_F(SmallBlocks, ABlockOfUnknownSizeGoesToTheListItFillsWhole) {
  // malloc's block of 30 bytes holds at least 24 (40 under the C library's own allocator).
  void* block = std::malloc(30);
  free_block(block);
  const BlocksKept kept = blocks_kept_here();
  EXPECT_EQ(kept.blocks, 1u);
  EXPECT_LE(kept.bytes, 40u);
  EXPECT_GE(kept.bytes, 24u);
  void* again = allocate_block(kept.bytes);
  EXPECT_EQ(again, block);
  std::memset(again, 0x5a, kept.bytes);
  free_block(again, kept.bytes);
  free_block(nullptr);
  free_block(nullptr, 8);
}

TEST_F(SmallBlocks, TheListsHoldABoundedAmountAndStartAfreshWhenFull) {
  // A thread that frees more than it takes (a receiver of another thread's messages) keeps no
  // more than the bound; once full, the next block finds the lists emptied and is kept.
  constexpr std::size_t kSize = 1000;
  std::vector<void*> blocks(2 * kMostBytesKept / kSize);
  for (void*& b : blocks) b = std::malloc(kSize);
  std::size_t most = 0;
  for (void* b : blocks) {
    free_block(b, kSize);
    const BlocksKept kept = blocks_kept_here();
    EXPECT_LE(kept.bytes, kMostBytesKept);
    EXPECT_GE(kept.blocks, 1u);
    most = std::max(most, kept.bytes);
  }
  EXPECT_GT(most, kMostBytesKept - 2 * kSize);
  // A size of its own still finds room.
  void* small = allocate_block(16);
  free_block(small, 16);
  EXPECT_EQ(allocate_block(16), small);
  free_block(small, 16);
}

TEST_F(SmallBlocks, BlocksFreedOnAnotherThreadServeThatThread) {
  std::vector<void*> made(100);
  for (void*& b : made) b = allocate_block(200);
  std::vector<void*> reused;
  reused.reserve(made.size());
  std::thread other([&] {
    for (void* b : made) free_block(b, 200);
    EXPECT_EQ(blocks_kept_here().blocks, made.size());
    for (std::size_t i = 0; i < made.size(); ++i) reused.push_back(allocate_block(190));
    EXPECT_EQ(blocks_kept_here().blocks, 0u);
    for (void* b : reused) free_block(b, 190);
    // The thread's end gives its blocks back.
  });
  other.join();
  std::sort(made.begin(), made.end());
  std::sort(reused.begin(), reused.end());
  EXPECT_EQ(made, reused);
  EXPECT_EQ(blocks_kept_here().blocks, 0u);
}
