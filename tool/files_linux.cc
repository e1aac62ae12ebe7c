// The platform layer for Linux: files opened, locked and asked how they
// are written.
#include "tool/files_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/backing.h"
#include "tool/platform.h"

// Whether snprintf's length says that a name fitted its kNameBytes; false,
// with ENAMETOOLONG, where it did not, as the system would refuse it too.
bool fitted(int length) {
  if (length < 0 || static_cast<std::size_t>(length) >= kNameBytes) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// The directory that path lies in.
bool directory_of(const char* path, char (&directory)[kNameBytes]) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    return fitted(std::snprintf(directory, sizeof directory, "."));
  }
  if (slash == path) {
    return fitted(std::snprintf(directory, sizeof directory, "/"));
  }
  return fitted(std::snprintf(directory, sizeof directory, "%.*s",
                              static_cast<int>(slash - path), path));
}

// The rule of the kernel's protections of shared directories, for the file
// of st that lies at path: the user or the directory's owner owns it, or the
// directory is not sticky and written by those of writers; false where the
// directory cannot be looked at.
bool shared_directory_lets(const char* path, const struct stat& st,
                           mode_t writers) {
  char directory_name[kNameBytes];
  struct stat directory;
  if (st.st_uid == geteuid()) {
    return true;
  }
  if (!directory_of(path, directory_name) ||
      stat(directory_name, &directory) != 0) {
    return false;
  }
  const bool shared =
      (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & writers) != 0;
  return !shared || directory.st_uid == st.st_uid;
}
namespace {

// Whether the kernel would let a creating open write the existing file st
// at path: not a file or FIFO in a shared sticky directory (by others, or
// by a group) that neither the user nor the directory's owner owns
// (fs.protected_regular and fs.protected_fifos at their strictest, held
// whatever they are set to).
bool may_write_over(const char* path, const struct stat& st) {
  if (st.st_uid == geteuid() ||
      !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
    return true;
  }
  char real[PATH_MAX];
  return realpath(path, real) != nullptr &&
         shared_directory_lets(real, st, S_IWOTH | S_IWGRP);
}

// An existing file, opened to be written over: never made, never emptied,
// and only where the kernel's protections of shared directories let it be
// (the caller checks that it is the file it described).  A FIFO waits for
// its reader, as any writer does.
int open_to_write_over(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return -1;
  }
  if (!may_write_over(path, st)) {
    errno = EACCES;
    return -1;
  }
  return open(path, O_WRONLY | O_CLOEXEC);
}

// File systems that keep flock's locks as locks of byte ranges (NFS, SMB),
// where an exclusive one needs a descriptor that may write.
bool locks_by_ranges(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 &&
         (fs.f_type == NFS_SUPER_MAGIC || fs.f_type == SMB_SUPER_MAGIC ||
          static_cast<std::uint32_t>(fs.f_type) == 0xFF534D42 /* cifs */ ||
          static_cast<std::uint32_t>(fs.f_type) == 0xFE534D42 /* smb2 */);
}

// An existing file, for its lock: read, never as a terminal's controller
// or waiting for a FIFO's writer, so that nothing of it changes (an
// overlay copies a file up when it is opened to be written).  Where the
// user may not read it, or the lock needs it, opened to be written over.
int open_for_lock(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A file the user may write but not read (mode 0200).
    const bool write_only = errno == EACCES &&
                            faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0 &&
                            errno == EACCES;
    return write_only ? open_to_write_over(path) : -1;
  }
  if (!locks_by_ranges(fd)) {
    return fd;
  }
  (void)close(fd);
  return open_to_write_over(path);
}

}  // namespace

int open_descriptor(const char* path, FileAccess access) {
  switch (access) {
    case kReadAccess:
      return open(path, O_RDONLY | O_CLOEXEC);
    case kWriteOverAccess:
      return open_to_write_over(path);
    case kLockAccess:
      return open_for_lock(path);
    case kReadAccessNoWait:
    case kUpdateAccess:
      break;
  }
  // Without waiting for a FIFO's writer; its reads then wait as usual.
  const int mode = access == kUpdateAccess ? O_RDWR : O_RDONLY;
  int fd = open(path, mode | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && fcntl(fd, F_SETFL, mode) != 0) {
    (void)close(fd);
    fd = -1;
  }
  return fd;
}

int open_null_device() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::FILE* stream_of(int fd, const char* mode) {
  return fdopen(fd, mode);
}

int descriptor_of(std::FILE* stream) {
  return fileno(stream);
}

bool duplicate_onto(int fd, int target) {
  return dup2(fd, target) == target;
}

void close_descriptor(int fd) {
  (void)close(fd);
}

LockResult try_lock(int fd, LockKind kind) {
  const int operation = (kind == kExclusiveLock ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int locked;
  do {
    locked = flock(fd, operation);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    return kLockTaken;
  }
  if (errno == EWOULDBLOCK) {
    return kLockHeldByOther;
  }
  return errno == ENOLCK || errno == EOPNOTSUPP ? kNoLocksHere : kLockFault;
}

void unlock_file(int fd) {
  (void)flock(fd, LOCK_UN);
}

namespace {

// One line of /proc/locks, "1: FLOCK  ADVISORY  WRITE 1234 fd:00:5678 0
// EOF": whether it is an flock lock that process holder holds (a waiter's
// line has "->" before its kind), and the file it lies on, its volume's
// major and minor in hex and its number, as the kernel keeps the lock.
bool parse_lock_line(char* line, long holder, LockedFile* file) {
  char* fields[6];
  int count = 0;
  char* save = nullptr;
  for (char* field = strtok_r(line, " \n", &save);
       field != nullptr && count < 6; field = strtok_r(nullptr, " \n", &save)) {
    fields[count++] = field;
  }
  if (count < 6 || std::strcmp(fields[1], "FLOCK") != 0) {
    return false;
  }
  char* end = nullptr;
  if (std::strtol(fields[4], &end, 10) != holder || *end != '\0') {
    return false;
  }
  const unsigned long major_number = std::strtoul(fields[5], &end, 16);
  if (*end != ':') {
    return false;
  }
  const unsigned long minor_number = std::strtoul(end + 1, &end, 16);
  if (*end != ':') {
    return false;
  }
  const unsigned long long number = std::strtoull(end + 1, &end, 10);
  if (*end != '\0') {
    return false;
  }
  file->device = makedev(major_number, minor_number);
  file->number = number;
  return true;
}

}  // namespace

bool own_lock(LockedFile* file) {
  std::FILE* table = std::fopen("/proc/locks", "re");
  if (table == nullptr) {
    return false;
  }
  const long self = static_cast<long>(getpid());
  int found = 0;
  char line[512];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    found += parse_lock_line(line, self, file) ? 1 : 0;
  }
  const bool read = !std::ferror(table);
  (void)std::fclose(table);
  return read && found == 1;
}

namespace {

// The block device node at name, where it is the node of device.
int open_node(const char* name, dev_t device) {
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 &&
      (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)) {
    (void)close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int open_lock_node(std::uint64_t device) {
  const dev_t number = static_cast<dev_t>(device);
  char name[kNameBytes];
  (void)std::snprintf(name, sizeof name, "/dev/block/%u:%u", major(number),
                      minor(number));
  int fd = open_node(name, number);
  if (fd >= 0) {
    return fd;
  }
  // Where udev keeps no links: the node named in the device's uevent.
  char uevent[kNameBytes];
  char device_name[kNameBytes];
  (void)std::snprintf(uevent, sizeof uevent, "/sys/dev/block/%u:%u/uevent",
                      major(number), minor(number));
  return read_kernel_field(uevent, "DEVNAME=", device_name,
                           sizeof device_name) &&
                 fitted(
                     std::snprintf(name, sizeof name, "/dev/%s", device_name))
             ? open_node(name, number)
             : -1;
}

bool can_reposition(std::FILE* stream) {
  return lseek(fileno(stream), 0, SEEK_CUR) >= 0;
}

bool writes_only_at_end(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1 && (flags & O_APPEND) != 0) {
    return true;
  }
  // The size first: another writer of the same open file can then only
  // move the place past it.
  struct stat st;
  if (flags == -1 || fstat(fd, &st) != 0) {
    return false;
  }
  const off_t at = lseek(fd, 0, SEEK_CUR);
  return at >= 0 && at >= st.st_size;
}
