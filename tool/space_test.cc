#include "tool/space.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(BlocksTouchedTest, APartBlockAtEitherEndIsAWholeOne) {
  struct Case {
    std::uint64_t start;
    std::uint64_t stop;
    std::uint64_t block_bytes;
    std::uint64_t expected;
  };
  const Case kCases[] = {
      {0, 0, 4096, 0},
      {4096, 4096, 4096, 0},
      {8192, 4096, 4096, 0},  // an empty range, not a negative one
      {0, 1, 4096, 1},
      {4095, 4097, 4096, 2},
      {0, 614500, 1024, 601},           // data to the middle of a block
      {614500, 1228800, 1024, 600},     // the hole after it, with that block
      {0, 1228800, 4096, 300},          // a table
      {0, 1228800, 32768, 38},          // in larger clusters, 37.5 of them
      {0, 1228800, 131072, 10},         // exFAT's on a large drive
      {1228800 - 1, 1228800, 1024, 1},  // the table's last byte alone
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(blocks_touched(c.start, c.stop, c.block_bytes), c.expected)
        << "[" << c.start << ", " << c.stop << ") in blocks of "
        << c.block_bytes;
  }
}

TEST(PointerBlocksTest, EachLevelOfPointersIsCounted) {
  struct Case {
    std::uint64_t blocks;
    std::uint64_t block_bytes;
    std::uint64_t expected;
  };
  // With 1 KiB blocks, 256 pointers a block: 12 blocks need no pointers,
  // the next 256 one block, the next 65,536 one block above up to 256.
  const Case kCases[] = {
      {0, 1024, 0},
      {12, 1024, 0},
      {13, 1024, 1},
      {12 + 256, 1024, 1},
      {12 + 256 + 1, 1024, 3},
      {1200, 1024, 6},  // a table: 1,228,800 bytes
      {12 + 256 + 65536, 1024, 1 + 1 + 256},
      {12 + 256 + 65536 + 1, 1024, 1 + 257 + 3},
      {300, 4096, 1},  // a table in 4 KiB blocks
      {12 + 1024 + 1, 4096, 3},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(pointer_blocks(c.blocks, c.block_bytes), c.expected)
        << c.blocks << " blocks of " << c.block_bytes;
  }
}

TEST(BlocksNeededTest, OnlyWhatIsMissingAndItsMapAreNeeded) {
  struct Case {
    const char* what;
    std::uint64_t missing;
    BlockMap map;
    std::uint64_t expected;
  };
  // A table in 1 KiB blocks: 1,200 of them.
  const Case kCases[] = {
      {"a new table on ext2", 1200, kPointerBlocks, 1206},
      {"a new table elsewhere", 1200, kNoBlocksOfItsOwn, 1200},
      {"half a table of holes on ext2", 600, kPointerBlocks, 606},
      {"a whole table on ext2", 0, kPointerBlocks, 0},
      {"a whole table elsewhere", 0, kNoBlocksOfItsOwn, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(blocks_needed(1200, c.missing, 1024, c.map), c.expected)
        << c.what;
  }
}

}  // namespace
