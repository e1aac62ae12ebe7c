// What holds a file on Linux, as sysfs and the loop devices tell it.
#include "tool/holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/fs.h>
#include <linux/loop.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

dev_t decoded_loop_device(std::uint64_t encoded) {
  return makedev(
      static_cast<unsigned>((encoded >> 8) & 0xfff),
      static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

namespace {

FileIdentity identity_of(dev_t volume, ino_t number) {
  FileIdentity identity = {};
  identity.volume = static_cast<std::uint64_t>(volume);
  identity.volume_known = true;
  static_assert(sizeof number <= sizeof identity.number);
  std::memcpy(identity.number, &number, sizeof number);
  return identity;
}

// A disk is one file whichever node names it, on a volume no file system
// has.
FileIdentity disk_identity(dev_t disk) {
  return identity_of(~dev_t{0}, static_cast<ino_t>(disk));
}

void add_holder(const FileIdentity& identity, bool holds_all,
                FileDescription* description) {
  if (description->holder_count == kMaxHolders) {
    description->holders_known = false;
    return;
  }
  description->holders[description->holder_count++] = {identity, holds_all};
}

// A line of sysfs: a name of up to PATH_MAX bytes, and " (deleted)".
using SysfsLine = char[kNameBytes + 16];

// The first line of a small file, such as sysfs keeps; "" when there is
// none.
void read_first_line(const char* path, SysfsLine& line) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  const ssize_t length = fd >= 0 ? read(fd, line, sizeof line - 1) : -1;
  if (fd >= 0) {
    (void)close(fd);
  }
  line[length > 0 ? length : 0] = '\0';
  line[std::strcspn(line, "\n")] = '\0';
}

// The file of sysfs about disk named by the parts after its directory;
// "" where it cannot be named.
void sysfs_name(const char* sysfs, char (&name)[kNameBytes], dev_t disk,
                const char* part, const char* more = "",
                const char* last = "") {
  const int length =
      std::snprintf(name, sizeof name, "%s/dev/block/%u:%u%s%s%s", sysfs,
                    major(disk), minor(disk), part, more, last);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) {
    name[0] = '\0';
  }
}

enum Presence {
  kPresent,
  kAbsent,  // the system says there is no such file
  kUnknownPresence,
};

// Whether sysfs has the file about disk named by part; only ENOENT says
// that it has not.
Presence sysfs_has(const char* sysfs, dev_t disk, const char* part) {
  char name[kNameBytes];
  sysfs_name(sysfs, name, disk, part);
  struct stat st;
  if (name[0] == '\0') {
    return kUnknownPresence;
  }
  if (stat(name, &st) == 0) {
    return kPresent;
  }
  return errno == ENOENT ? kAbsent : kUnknownPresence;
}

// The first line of the file of sysfs about disk named by the parts.
void read_sysfs_line(const char* sysfs, SysfsLine& line, dev_t disk,
                     const char* part, const char* more = "",
                     const char* last = "") {
  char name[kNameBytes];
  sysfs_name(sysfs, name, disk, part, more, last);
  read_first_line(name, line);
}

// "8:1" as sysfs writes a device number.
bool parse_device(const char* text, dev_t* device) {
  char* colon = nullptr;
  char* end = nullptr;
  const unsigned long major_number = std::strtoul(text, &colon, 10);
  if (colon == text || *colon != ':') {
    return false;
  }
  const unsigned long minor_number = std::strtoul(colon + 1, &end, 10);
  if (end == colon + 1 || *end != '\0') {
    return false;
  }
  *device = makedev(static_cast<unsigned>(major_number),
                    static_cast<unsigned>(minor_number));
  return true;
}

void add_disk_holders(const char* sysfs, dev_t disk, int fd, bool holds_all,
                      FileDescription* description, int depth);

// The holders of the volume last described, which most runs ask for again:
// their files lie on one.
struct VolumeHolders {
  bool valid;
  char sysfs[kNameBytes];  // the root they were read under
  dev_t volume;
  FileDescription holders;
};
VolumeHolders last_volume;

// The holders of a file on volume: its disk, where it has one (a
// volume in memory or of the network has none), and what holds that.
void add_volume_holders_at_depth(const char* sysfs, dev_t volume,
                                 FileDescription* description, int depth) {
  if (major(volume) == 0) {
    return;
  }
  FileDescription found = {};
  if (last_volume.valid && last_volume.volume == volume &&
      std::strcmp(last_volume.sysfs, sysfs) == 0) {
    found = last_volume.holders;
  } else {
    found.holders_known = true;
    add_holder(disk_identity(volume), false, &found);
    add_disk_holders(sysfs, volume, -1, false, &found, depth + 1);
    const int length =
        std::snprintf(last_volume.sysfs, sizeof last_volume.sysfs, "%s", sysfs);
    last_volume.valid =
        length >= 0 && static_cast<std::size_t>(length) < kNameBytes;
    last_volume.volume = volume;
    last_volume.holders = found;
  }
  for (int i = 0; i < found.holder_count; ++i) {
    add_holder(found.holders[i].identity, found.holders[i].holds_all,
               description);
  }
  description->holders_known =
      description->holders_known && found.holders_known;
}

// The file or disk behind the loop device disk, asked of the device where
// it is open (exact, even for a file since removed), else of sysfs by the
// file's name.
void add_loop_holders(const char* sysfs, dev_t disk, int fd, bool holds_all,
                      FileDescription* description, int depth) {
  struct loop_info64 loop = {};
  if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
    if (loop.lo_rdevice != 0) {
      add_holder(disk_identity(decoded_loop_device(loop.lo_rdevice)), holds_all,
                 description);
      add_disk_holders(sysfs, decoded_loop_device(loop.lo_rdevice), -1,
                       holds_all, description, depth + 1);
    } else {
      add_holder(identity_of(decoded_loop_device(loop.lo_device),
                             static_cast<ino_t>(loop.lo_inode)),
                 holds_all, description);
      add_volume_holders_at_depth(sysfs, decoded_loop_device(loop.lo_device),
                                  description, depth);
    }
    return;
  }
  SysfsLine backing;
  read_sysfs_line(sysfs, backing, disk, "/loop/backing_file");
  struct stat st;
  if (backing[0] == '\0' || std::strstr(backing, " (deleted)") != nullptr ||
      stat(backing, &st) != 0) {
    description->holders_known = false;
  } else if (S_ISBLK(st.st_mode)) {
    add_holder(disk_identity(st.st_rdev), holds_all, description);
    add_disk_holders(sysfs, st.st_rdev, -1, holds_all, description, depth + 1);
  } else {
    add_holder(identity_of(st.st_dev, st.st_ino), holds_all, description);
    add_volume_holders_at_depth(sysfs, st.st_dev, description, depth);
  }
}

// What holds the disk already added: the disk a partition is part of, the
// file or disk behind a loop device, the disks a mapped device (dm, md) is
// made of.  What sysfs cannot tell is left unknown.
void add_disk_holders(const char* sysfs, dev_t disk, int fd, bool holds_all,
                      FileDescription* description, int depth) {
  if (depth > 8 || sysfs_has(sysfs, disk, "") != kPresent) {
    description->holders_known = false;
    return;
  }
  const Presence partition = sysfs_has(sysfs, disk, "/partition");
  SysfsLine line;
  if (partition == kPresent) {
    dev_t parent;
    read_sysfs_line(sysfs, line, disk, "/../dev");
    if (!parse_device(line, &parent)) {
      description->holders_known = false;
      return;
    }
    add_holder(disk_identity(parent), false, description);
    add_disk_holders(sysfs, parent, -1, false, description, depth + 1);
    return;
  }
  const Presence loop =
      partition == kAbsent ? sysfs_has(sysfs, disk, "/loop") : kUnknownPresence;
  if (loop == kPresent) {
    add_loop_holders(sysfs, disk, fd, holds_all, description, depth);
    return;
  }
  if (loop == kUnknownPresence) {
    description->holders_known = false;
    return;
  }
  char slaves_name[kNameBytes];
  sysfs_name(sysfs, slaves_name, disk, "/slaves");
  const int slaves = open(slaves_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (slaves < 0) {
    // No slaves: a disk of its own.  What was unknown before stays so.
    if (errno != ENOENT) {
      description->holders_known = false;
    }
    return;
  }
  alignas(dirent64) char entries[4096];
  ssize_t length;
  while ((length = getdents64(slaves, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      dev_t slave;
      if (entry->d_name[0] == '.') {
        continue;
      }
      read_sysfs_line(sysfs, line, disk, "/slaves/", entry->d_name, "/dev");
      if (!parse_device(line, &slave)) {
        description->holders_known = false;
        continue;
      }
      add_holder(disk_identity(slave), holds_all, description);
      add_disk_holders(sysfs, slave, -1, holds_all, description, depth + 1);
    }
  }
  if (length < 0) {
    description->holders_known = false;
  }
  (void)close(slaves);
}

// The bytes of the disk that fd is open on; none for -1, since a run
// decides only by the size of a disk it has open.
bool disk_size(int fd, std::uint64_t* bytes) {
  return fd >= 0 && ioctl(fd, BLKGETSIZE64, bytes) == 0;
}

}  // namespace

FileDescription description_of(const struct stat& st, int fd,
                               const char* sysfs) {
  FileDescription description = {};
  description.holders_known = true;
  if (S_ISBLK(st.st_mode)) {
    description.kind = kBlockDevice;
    description.size_known = disk_size(fd, &description.size);
    add_holder(disk_identity(st.st_rdev), true, &description);
    add_disk_holders(sysfs, st.st_rdev, fd, true, &description, 0);
    return description;
  }
  add_holder(identity_of(st.st_dev, st.st_ino), true, &description);
  if (S_ISREG(st.st_mode)) {
    description.kind = kRegularFile;
    // The kernel's own files (under /proc) say they hold nothing.
    description.size_known = st.st_size > 0;
    description.size = static_cast<std::uint64_t>(st.st_size);
    add_volume_holders_at_depth(sysfs, st.st_dev, &description, 0);
  } else if (S_ISDIR(st.st_mode)) {
    description.kind = kDirectory;
  } else {
    description.kind = S_ISCHR(st.st_mode) ? kCharacterDevice : kPipe;
  }
  return description;
}

void add_volume_holders(dev_t volume, FileDescription* description,
                        const char* sysfs) {
  add_volume_holders_at_depth(sysfs, volume, description, 0);
}
