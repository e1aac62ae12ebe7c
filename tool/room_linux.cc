// The platform layer for Linux: the room a copy needs, set aside before
// its first row.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tool/platform.h"
#include "tool/space.h"

bool size_limit_allows(std::uint64_t bytes) {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
         (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes);
}

namespace {

// File systems that write anew what they write over, so that rewriting a
// file's data needs as much room again.
bool writes_anew(std::uint32_t type) {
  return type == BTRFS_SUPER_MAGIC || type == 0xca451a4e /* bcachefs */ ||
         type == 0x2fc12fc1 /* zfs */;
}

// File systems whose files may share blocks of data with other files
// (reflinks) and write over them in place once they are their own.
bool may_share(std::uint32_t type) {
  return type == XFS_SUPER_MAGIC || type == 0x7461636f /* ocfs2 */;
}

// Sets aside the blocks of bytes [from, to) of fd's file that it lacks,
// without a change to its length, while *reserving; *reserving goes false
// where the file system cannot set room aside.  False where it has no
// room for them.
bool reserve_range(int fd, off_t from, off_t to, bool* reserving) {
  if (!*reserving || to <= from) {
    return true;
  }
  int reserved;
  do {
    reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, from, to - from);
  } while (reserved != 0 && errno == EINTR);
  if (reserved != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    *reserving = false;
    return true;
  }
  return reserved == 0;
}

// What the first blocks of a file hold.
struct TableBlocks {
  std::uint64_t data;    // blocks that hold data, the rest holes
  bool holes_set_aside;  // every hole among them has been set aside
};

// Walks the data of the first bytes of fd's file, as SEEK_DATA and
// SEEK_HOLE find it, in blocks of block bytes: counts the blocks that hold
// data (a block partly data is data), no more than the file has at all, and
// sets aside the holes between where the file system can, asking nothing
// where there are none.  Where it does not tell where its holes lie, the
// whole range is set aside.  False where
// the file system has no room for a hole.  fd is left where it stood.
bool walk_table(int fd, std::uint64_t bytes, std::uint64_t block,
                const struct stat& st, TableBlocks* table) {
  const off_t here = lseek(fd, 0, SEEK_CUR);
  const off_t end = static_cast<off_t>(bytes);
  const std::uint64_t blocks = blocks_touched(0, bytes, block);
  bool reserving = true;
  bool room = true;
  bool told = true;
  table->data = 0;
  for (off_t at = 0; room && at < end;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    off_t hole = data >= 0 ? lseek(fd, data, SEEK_HOLE) : -1;
    if (data < 0 && errno == ENXIO) {
      data = end;  // no data past at: a hole to the end
      hole = end;
    } else if (data < 0 || hole < 0) {
      told = false;
      break;
    }
    const off_t start = data < end ? data : end;
    const off_t stop = hole < end ? hole : end;
    room = reserve_range(fd, at, start, &reserving);
    table->data += blocks_touched(static_cast<std::uint64_t>(start),
                                  static_cast<std::uint64_t>(stop), block);
    at = stop > start ? stop : end;
  }
  (void)lseek(fd, here, SEEK_SET);
  const std::uint64_t allocated =
      static_cast<std::uint64_t>(st.st_blocks) * 512 / block;
  if (!told || table->data > allocated) {
    // Holes that the file system does not tell, or tells as data: as many
    // as its blocks allow, anywhere.
    table->data = allocated < blocks ? allocated : blocks;
    room = reserve_range(fd, 0, end, &reserving);
  }
  table->holes_set_aside = reserving;
  return room;
}

// The blocks of block bytes among the first bytes of fd's file that it
// shares with other files, as FIEMAP tells them: a write over them moves
// them to blocks of the file's own.  0 where the file system does not tell.
std::uint64_t shared_blocks(int fd, std::uint64_t bytes, std::uint64_t block) {
  constexpr unsigned kExtents = 32;
  alignas(struct fiemap) unsigned char
      request[sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent)];
  auto* map = reinterpret_cast<struct fiemap*>(request);
  std::uint64_t shared = 0;
  for (std::uint64_t at = 0; at < bytes;) {
    std::memset(request, 0, sizeof request);
    map->fm_start = at;
    map->fm_length = bytes - at;
    map->fm_extent_count = kExtents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) {
      break;
    }
    const unsigned count = map->fm_mapped_extents;
    for (unsigned i = 0; i < count; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      const std::uint64_t from =
          extent.fe_logical > at ? extent.fe_logical : at;
      const std::uint64_t end = extent.fe_logical + extent.fe_length;
      const std::uint64_t to = end < bytes ? end : bytes;
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0 && to > from) {
        shared += blocks_touched(from, to, block);
      }
    }
    const struct fiemap_extent& last = map->fm_extents[count - 1];
    const std::uint64_t next = last.fe_logical + last.fe_length;
    if ((last.fe_flags & FIEMAP_EXTENT_LAST) != 0 || next <= at) {
      break;
    }
    at = next;
  }
  return shared;
}

}  // namespace

bool reserve_space(int fd, std::uint64_t bytes) {
  struct stat st;
  struct statfs fs;
  if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0) {
    return false;
  }
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  const std::uint64_t block = fs.f_frsize != 0
                                  ? static_cast<std::uint64_t>(fs.f_frsize)
                                  : static_cast<std::uint64_t>(fs.f_bsize);
  const std::uint64_t blocks = blocks_touched(0, bytes, block);
  TableBlocks table;
  if (!walk_table(fd, bytes, block, st, &table)) {
    return false;
  }
  // What the writes still need: the holes not set aside, and the blocks of
  // data that a write moves elsewhere (all of them where the file system
  // writes anew what it writes over, else those shared with other files).
  const std::uint64_t holes = table.holes_set_aside ? 0 : blocks - table.data;
  const std::uint64_t moved = writes_anew(type) ? table.data
                              : may_share(type)
                                  ? shared_blocks(fd, bytes, block)
                                  : 0;
  const std::uint64_t missing = holes + moved;
  if (missing == 0 || fs.f_blocks == 0) {
    return true;
  }
  // The ext file systems keep blocks for root, which root may use.
  const std::uint64_t free = geteuid() == 0 && type == EXT2_SUPER_MAGIC
                                 ? static_cast<std::uint64_t>(fs.f_bfree)
                                 : static_cast<std::uint64_t>(fs.f_bavail);
  return free >= blocks_needed(blocks, missing,
                               static_cast<std::uint64_t>(fs.f_bsize),
                               type == EXT2_SUPER_MAGIC ? kPointerBlocks
                                                        : kNoBlocksOfItsOwn);
}

bool truncate_file(int fd, std::uint64_t bytes) {
  return ftruncate(fd, static_cast<off_t>(bytes)) == 0;
}
