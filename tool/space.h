// How much room a file system needs to write the first bytes of a file:
// the rule, apart from the calls that ask a file system for its numbers.
#ifndef MIXFADE_TOOL_SPACE_H_
#define MIXFADE_TOOL_SPACE_H_

#include <cstdint>

// The blocks of block_bytes that bytes [start, stop) of a file lie in, a
// block partly in them included.
inline std::uint64_t blocks_touched(std::uint64_t start, std::uint64_t stop,
                                    std::uint64_t block_bytes) {
  if (stop <= start) {
    return 0;
  }
  return (stop + block_bytes - 1) / block_bytes - start / block_bytes;
}

// How a file system maps a file's blocks, beyond the blocks themselves.
enum BlockMap {
  // ext2 and ext3: twelve blocks mapped in the file's own record, then a
  // block of pointers for each block_bytes / 4 blocks, in up to three
  // levels.
  kPointerBlocks,
  // Extents kept in the file's record, a map kept apart (FAT), or a map
  // that the file system does not tell (FUSE, network file systems).
  kNoBlocksOfItsOwn,
};

// The blocks of pointers that map a file of blocks blocks of block_bytes
// each, on a file system of kPointerBlocks.
inline std::uint64_t pointer_blocks(std::uint64_t blocks,
                                    std::uint64_t block_bytes) {
  const std::uint64_t per_block = block_bytes / 4;
  if (blocks <= 12 || per_block == 0) {
    return 0;
  }
  std::uint64_t rest = blocks - 12;
  if (rest <= per_block) {
    return 1;
  }
  rest -= per_block;
  const std::uint64_t per_double = per_block * per_block;
  if (rest <= per_double) {
    return 1 + 1 + (rest + per_block - 1) / per_block;
  }
  rest -= per_double;
  return 1 + (1 + per_block) + 1 + (rest + per_double - 1) / per_double +
         (rest + per_block - 1) / per_block;
}

// The blocks that writing the first blocks of a file needs, where missing
// of them are yet to be had (holes, or on a file system that writes anew
// what it writes over, the blocks of data too): those, and where any is
// missing, every block that maps the first blocks, which the file may have
// some of already.
inline std::uint64_t blocks_needed(std::uint64_t blocks, std::uint64_t missing,
                                   std::uint64_t block_bytes, BlockMap map) {
  if (missing == 0) {
    return 0;
  }
  return missing +
         (map == kPointerBlocks ? pointer_blocks(blocks, block_bytes) : 0);
}

#endif  // MIXFADE_TOOL_SPACE_H_
