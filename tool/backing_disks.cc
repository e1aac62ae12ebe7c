// What holds a disk on Linux, as sysfs and the loop devices tell it, and
// the status of a file as the kernel gives it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/loop.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/backing.h"
#include "tool/backing_walk.h"
#include "tool/mounts.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

dev_t decoded_loop_device(std::uint64_t encoded) {
  return makedev(
      static_cast<unsigned>((encoded >> 8) & 0xfff),
      static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

bool parse_device(const char* text, dev_t* device) {
  char* colon = nullptr;
  char* end = nullptr;
  if (*text < '0' || *text > '9') {
    return false;
  }
  const unsigned long major_number = std::strtoul(text, &colon, 10);
  if (*colon != ':' || colon[1] < '0' || colon[1] > '9') {
    return false;
  }
  const unsigned long minor_number = std::strtoul(colon + 1, &end, 10);
  if (*end != '\0') {
    return false;
  }
  *device = makedev(static_cast<unsigned>(major_number),
                    static_cast<unsigned>(minor_number));
  return true;
}

bool read_kernel_field(const char* path, const char* key, char* value,
                       std::size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  char text[4096];
  const ssize_t length = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) {
    (void)close(fd);
  }
  text[length > 0 ? length : 0] = '\0';
  const std::size_t key_length = std::strlen(key);
  for (const char* line = text; *line != '\0';) {
    const std::size_t line_length = std::strcspn(line, "\n");
    if (std::strncmp(line, key, key_length) == 0) {
      const std::size_t value_length = line_length - key_length;
      if (value_length >= size) {
        return false;
      }
      std::memcpy(value, line + key_length, value_length);
      value[value_length] = '\0';
      return true;
    }
    line += line_length + (line[line_length] == '\n' ? 1 : 0);
  }
  return false;
}

namespace {

// The number of the mount that fd is open on, as /proc/self/fdinfo tells
// it, where statx does not (a kernel before 5.8, qemu-user); -1 where it
// cannot be had.
int mount_id_in_fdinfo(int fd) {
  char name[64];
  char field[32];
  (void)std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
  if (!read_kernel_field(name, "mnt_id:", field, sizeof field)) {
    return -1;
  }
  char* end = nullptr;
  const long id = std::strtol(field, &end, 10);
  return end != field && id > 0 && id <= INT_MAX ? static_cast<int>(id) : -1;
}

}  // namespace

bool status_of(int fd, const char* path, struct stat* st, Mounted* mounted) {
  struct statx sx = {};
  const bool of_fd = *path == '\0';
  const int flags = of_fd ? AT_EMPTY_PATH : 0;
  struct statfs fs;
  *mounted = {-1, 0};
  if (statx(fd, path, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    if (errno != ENOSYS) {
      return false;
    }
    // A kernel without statx: the status alone.
    if ((of_fd ? fstat(fd, st) : stat(path, st)) != 0) {
      return false;
    }
  } else {
    *st = {};
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = static_cast<ino_t>(sx.stx_ino);
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st->st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec),
                   static_cast<long>(sx.stx_mtime.tv_nsec)};
    st->st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec),
                   static_cast<long>(sx.stx_ctime.tv_nsec)};
    // qemu-user passes the mask on but leaves the number 0, which no mount
    // has.
    if ((sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id > 0 &&
        sx.stx_mnt_id <= INT_MAX) {
      mounted->id = static_cast<int>(sx.stx_mnt_id);
    }
  }
  // Only a regular file's volume is asked its type and mount: a device
  // node's or a FIFO's says nothing of what they are.
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
    return true;
  }
  if ((of_fd ? fstatfs(fd, &fs) : statfs(path, &fs)) == 0) {
    mounted->type = static_cast<std::uint32_t>(fs.f_type);
  }
  if (mounted->id < 0) {
    const int file = of_fd ? fd : open(path, O_PATH | O_CLOEXEC);
    mounted->id = file >= 0 ? mount_id_in_fdinfo(file) : -1;
    if (!of_fd && file >= 0) {
      (void)close(file);
    }
  }
  return true;
}

// The first line of a small file, such as sysfs keeps; "" when there is
// none.
void read_first_line(const char* path, SysfsLine& line) {
  const int fd = *path != '\0' ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  const ssize_t length = fd >= 0 ? read(fd, line, sizeof line - 1) : -1;
  if (fd >= 0) {
    (void)close(fd);
  }
  line[length > 0 ? length : 0] = '\0';
  line[std::strcspn(line, "\n")] = '\0';
}

namespace {

// The file of sysfs about disk named by the parts after its directory;
// "" where it cannot be named.
void sysfs_name(const char* sysfs, Name& name, dev_t disk, const char* part,
                const char* more = "", const char* last = "") {
  (void)make_name(name, "%s/dev/block/%u:%u%s%s%s", sysfs, major(disk),
                  minor(disk), part, more, last);
}

}  // namespace

// Whether the file at name is there; only ENOENT says that it is not.
Presence presence_of(const char* name) {
  struct stat st;
  if (name[0] == '\0') {
    return kUnknownPresence;
  }
  if (lstat(name, &st) == 0) {
    return kPresent;
  }
  return errno == ENOENT ? kAbsent : kUnknownPresence;
}

namespace {

// Whether sysfs has the file about disk named by part.
Presence sysfs_has(const char* sysfs, dev_t disk, const char* part) {
  Name name;
  sysfs_name(sysfs, name, disk, part);
  return presence_of(name);
}

// The first line of the file of sysfs about disk named by the parts.
void read_sysfs_line(const char* sysfs, SysfsLine& line, dev_t disk,
                     const char* part, const char* more = "",
                     const char* last = "") {
  Name name;
  sysfs_name(sysfs, name, disk, part, more, last);
  read_first_line(name, line);
}

// The file behind a loop device, by the name sysfs gives it, where it is
// still the file of volume and number; false where it is not.
bool backing_file_status(const SysfsLine& backing, dev_t volume, ino_t number,
                         struct stat* st, Mounted* mounted) {
  return backing[0] != '\0' && std::strstr(backing, " (deleted)") == nullptr &&
         status_of(AT_FDCWD, backing, st, mounted) && st->st_dev == volume &&
         st->st_ino == number;
}

// The node of the loop device disk, opened to be asked what lies behind
// it, where the system's own sysfs is read (a test's tree names devices
// of its own) and the user may open it; -1 where not.
int open_loop_node(const SystemFiles& system, dev_t disk) {
  return std::strcmp(system.sysfs, "/sys") == 0 ? open_lock_node(disk) : -1;
}

// A number of sysfs's file about disk named by part; false where it has
// none.
bool read_sysfs_number(const char* sysfs, dev_t disk, const char* part,
                       std::uint64_t* number) {
  SysfsLine line;
  read_sysfs_line(sysfs, line, disk, part);
  char* end = nullptr;
  *number = std::strtoull(line, &end, 10);
  return line[0] >= '0' && line[0] <= '9' && *end == '\0';
}

// Whether the file of st, which sysfs names as the loop device disk's, is
// of the size the device has: the file less the device's offset, to its
// size limit, in whole sectors.  No proof that it is the file, but a file
// put in its place under its name seldom fits.
bool fits_loop(const char* sysfs, dev_t disk, const struct stat& st) {
  std::uint64_t sectors;
  std::uint64_t offset;
  std::uint64_t limit;
  if (!read_sysfs_number(sysfs, disk, "/size", &sectors) ||
      !read_sysfs_number(sysfs, disk, "/loop/offset", &offset) ||
      !read_sysfs_number(sysfs, disk, "/loop/sizelimit", &limit)) {
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t bytes = size > offset ? size - offset : 0;
  if (limit != 0 && limit < bytes) {
    bytes = limit;
  }
  return bytes / 512 == sectors;
}

// The file or disk behind the loop device disk, asked of the device (open
// on fd, or opened here where it may be): exact, even for a file since
// removed, and a file at the name sysfs gives is taken only where it is
// that file.  Where the device cannot be asked, the file of sysfs's name
// is taken where it fits the device; else nothing is known of it.
void add_loop_backing(const SystemFiles& system, dev_t disk, int fd,
                      bool holds_all, FileStatus* description, int depth) {
  SysfsLine backing;
  read_sysfs_line(system.sysfs, backing, disk, "/loop/backing_file");
  struct loop_info64 loop = {};
  struct stat st;
  Mounted mounted = {-1, 0};
  const int node = fd >= 0 ? -1 : open_loop_node(system, disk);
  const bool asked = (fd >= 0 || node >= 0) &&
                     ioctl(fd >= 0 ? fd : node, LOOP_GET_STATUS64, &loop) == 0;
  if (node >= 0) {
    (void)close(node);
  }
  if (asked) {
    if (loop.lo_rdevice != 0) {
      const dev_t device = decoded_loop_device(loop.lo_rdevice);
      add_backing(disk_identity(device), holds_all, description);
      add_disk_backing(system, device, -1, holds_all, description, depth + 1);
      return;
    }
    const dev_t volume = decoded_loop_device(loop.lo_device);
    const ino_t number = static_cast<ino_t>(loop.lo_inode);
    if (!backing_file_status(backing, volume, number, &st, &mounted)) {
      // Removed, or its name taken since: the file by its number alone, on
      // a volume that the file at the name says nothing of.
      add_backing(identity_of(volume, number), holds_all, description);
      add_volume_backing_at_depth(system, volume, {-1, 0}, description, depth);
      return;
    }
  } else if (backing[0] == '\0' ||
             std::strstr(backing, " (deleted)") != nullptr ||
             !status_of(AT_FDCWD, backing, &st, &mounted) ||
             (!S_ISBLK(st.st_mode) && !fits_loop(system.sysfs, disk, st))) {
    description->backing_known = false;
    return;
  }
  if (S_ISBLK(st.st_mode)) {
    add_backing(disk_identity(st.st_rdev), holds_all, description);
    add_disk_backing(system, st.st_rdev, -1, holds_all, description, depth + 1);
  } else {
    add_file_backing(system, st, mounted, holds_all, {-1, backing}, description,
                     depth);
  }
}

}  // namespace

// What holds the disk already added: the disk a partition is part of, the
// file or disk behind a loop device, the disks a mapped device (dm, md) is
// made of.  What sysfs cannot tell is left unknown.
void add_disk_backing(const SystemFiles& system, dev_t disk, int fd,
                      bool holds_all, FileStatus* description, int depth) {
  const char* sysfs = system.sysfs;
  if (depth > kMaxDepth || sysfs_has(sysfs, disk, "") != kPresent) {
    description->backing_known = false;
    return;
  }
  const Presence partition = sysfs_has(sysfs, disk, "/partition");
  SysfsLine line;
  if (partition == kPresent) {
    dev_t parent;
    read_sysfs_line(sysfs, line, disk, "/../dev");
    if (!parse_device(line, &parent)) {
      description->backing_known = false;
      return;
    }
    add_backing(disk_identity(parent), false, description);
    add_disk_backing(system, parent, -1, false, description, depth + 1);
    return;
  }
  const Presence loop =
      partition == kAbsent ? sysfs_has(sysfs, disk, "/loop") : kUnknownPresence;
  if (loop == kPresent) {
    add_loop_backing(system, disk, fd, holds_all, description, depth);
    return;
  }
  if (loop == kUnknownPresence) {
    description->backing_known = false;
    return;
  }
  // What a mapped device is made of; a disk of its own has none.
  Name slaves;
  sysfs_name(sysfs, slaves, disk, "/slaves");
  const Presence listed = for_each_entry(slaves, [&](const char* entry) {
    dev_t slave;
    read_sysfs_line(sysfs, line, disk, "/slaves/", entry, "/dev");
    if (!parse_device(line, &slave)) {
      description->backing_known = false;
      return;
    }
    add_backing(disk_identity(slave), holds_all, description);
    add_disk_backing(system, slave, -1, holds_all, description, depth + 1);
  });
  if (listed == kUnknownPresence) {
    description->backing_known = false;
  }
}
