// The platform layer for Linux: what a file is and what holds it, as
// backing.cc finds it, and the files that hold another's bytes, opened to
// be locked.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/magic.h>
#include <linux/major.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "tool/backing.h"
#include "tool/files_linux.h"
#include "tool/mounts.h"
#include "tool/platform.h"

namespace {

// The mount table of this process, read at the first look for a mount, and
// again at the first after look_afresh.
MountTable mount_table;

// Where the kernel shows what holds a disk, and the mounts of this process.
constexpr SystemFiles kSystemFiles = {"/sys", "/proc/self/mountinfo",
                                      &mount_table, nullptr, 0};

// A name that names nothing yet, described by the directory it would be made
// in.
FileStatus missing_file(const char* path) {
  FileStatus description = {};
  description.kind = kMissing;
  char name[kNameBytes];
  char directory_name[kNameBytes];
  struct stat directory;
  Mounted mounted;
  if (!new_file_name(path, name) || !directory_of(name, directory_name)) {
    description.backing_known = false;
  } else if (status_of(AT_FDCWD, directory_name, &directory, &mounted)) {
    description.backing_known = true;
    add_volume_backing(directory.st_dev, mounted, &description, kSystemFiles);
  } else {
    // Nothing can be made where no directory is.
    description.backing_known = errno == ENOENT || errno == ENOTDIR;
  }
  return description;
}

}  // namespace

FileStatus describe_descriptor(int fd) {
  struct stat st;
  Mounted mounted;
  if (!status_of(fd, "", &st, &mounted)) {
    return {};
  }
  return description_of(st, mounted, fd, kSystemFiles);
}

FileKind kind_of(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return kUnknown;
  }
  return S_ISREG(st.st_mode)   ? kRegularFile
         : S_ISBLK(st.st_mode) ? kBlockDevice
         : S_ISDIR(st.st_mode) ? kDirectory
         : S_ISCHR(st.st_mode) ? kCharacterDevice
                               : kPipe;
}

void look_afresh() {
  mount_table.held = false;
}

bool size_of(int fd, std::uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return false;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

std::uint64_t block_device_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
}

FileStatus describe_path(const char* path) {
  struct stat st;
  Mounted mounted;
  if (!status_of(AT_FDCWD, path, &st, &mounted)) {
    return errno == ENOENT ? missing_file(path) : FileStatus{};
  }
  // A disk is asked what it is where it opens; sysfs tells the rest.
  int fd =
      S_ISBLK(st.st_mode) ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  FileStatus description = description_of(st, mounted, fd, kSystemFiles);
  if (fd >= 0) {
    (void)close(fd);
  }
  return description;
}

namespace {

// The whole disk that the partition of device number device is part of, as
// sysfs tells it; false where device is no partition, or sysfs cannot say.
bool whole_disk_of(dev_t device, dev_t* disk) {
  char name[kNameBytes];
  char line[64];
  (void)std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/partition",
                      major(device), minor(device));
  if (access(name, F_OK) != 0) {
    return false;
  }
  (void)std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/../dev",
                      major(device), minor(device));
  return read_kernel_field(name, "", line, sizeof line) &&
         parse_device(line, disk);
}

}  // namespace

int open_holders(int fd, int* holders, int max) {
  struct stat st;
  struct statfs fs;
  Mounted mounted = {-1, 0};
  // Only a partition, a loop device, an overlay's file and a FUSE file are
  // followed here: a file on a disk of its own holds its bytes itself.  A
  // file whose volume's type cannot be had is followed as the mount table
  // tells it.
  if (fstat(fd, &st) != 0) {
    return -1;
  }
  int opened = 0;
  int asked = fd;  // open on the file whose holders are looked for
  if (S_ISBLK(st.st_mode)) {
    // A partition's whole disk, by the node runs lock it through; and on,
    // where that is a loop device.
    dev_t disk;
    if (max > 0 && whole_disk_of(st.st_rdev, &disk)) {
      const int node = open_lock_node(disk);
      if (node >= 0) {
        holders[opened++] = node;
        asked = node;
        st.st_rdev = disk;
      }
    }
    if (major(st.st_rdev) != LOOP_MAJOR) {
      return opened;
    }
  } else if (!S_ISREG(st.st_mode) ||
             (fstatfs(fd, &fs) == 0 && fs.f_type != OVERLAYFS_SUPER_MAGIC &&
              fs.f_type != FUSE_SUPER_MAGIC)) {
    return 0;
  } else if (!status_of(fd, "", &st, &mounted)) {
    return -1;
  }
  // Kept out of the stack, whose every page a hardened build touches.
  static Holder found[kMaxHolderNames];
  const int count =
      holders_of(st, mounted, asked, kSystemFiles, found, kMaxHolderNames);
  for (int i = 0; i < count && opened < max; ++i) {
    const int holder =
        open(found[i].name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat held;
    if (holder >= 0 && fstat(holder, &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_dev == found[i].volume && held.st_ino == found[i].number) {
      holders[opened++] = holder;
    } else if (holder >= 0) {
      (void)close(holder);
    }
  }
  return opened;
}
