// The platform layer for POSIX systems (Linux and the like).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <linux/loop.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>

#include "tool/platform.h"

bool fill_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is fd, since the ones below it are open.
    int filler = open("/dev/null", O_RDONLY);
    if (filler != fd) {
      if (filler >= 0) {
        (void)close(filler);
      }
      return false;
    }
  }
  return true;
}

void ignore_stopping_signals() {
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  (void)std::signal(SIGHUP, SIG_IGN);
}

// Names are bytes, and a program gets them as they were given.
void use_exact_arguments(int* /*argc*/, char*** /*argv*/) {}

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

// A terminal shows the bytes it is sent; its character set is the user's.
void show_utf8_on_console() {}

int open_descriptor(const char* path, FileAccess access) {
  if (access == kReadAccess) {
    return open(path, O_RDONLY | O_CLOEXEC);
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

int open_without_emptying(const char* path, bool* created) {
  // An existing file is opened as it is; only a name that names nothing yet
  // is created, exclusively, so that the tool knows the file is its own.  A
  // symlink to nowhere is followed, and the file it makes is not the tool's.
  *created = false;
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    *created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
      fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    }
  }
  return fd;
}

bool empty_file(std::FILE* stream) {
  return ftruncate(fileno(stream), 0) == 0;
}

bool remove_file(const char* path) {
  return unlink(path) == 0;
}

bool can_reposition(std::FILE* stream) {
  return lseek(fileno(stream), 0, SEEK_CUR) >= 0;
}

namespace {

FileIdentity identity_of(dev_t volume, ino_t number) {
  FileIdentity identity = {static_cast<std::uint64_t>(volume), true, {}};
  static_assert(sizeof number <= sizeof identity.number);
  std::memcpy(identity.number, &number, sizeof number);
  return identity;
}

// What st says of the file that fd (or -1) is open on.
FileDescription description_of(const struct stat& st, int fd) {
  FileDescription description = {};
  description.identified = true;
  if (S_ISREG(st.st_mode)) {
    description.kind = kRegularFile;
    description.identity = identity_of(st.st_dev, st.st_ino);
    // The kernel's own files (under /proc) say they hold nothing.
    description.size_known = st.st_size > 0;
    description.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    // One disk whichever node names it, on a volume no file system has.
    description.kind = kDisk;
    description.identity = identity_of(~dev_t{0}, st.st_rdev);
#ifdef __linux__
    std::uint64_t bytes = 0;
    description.size_known = fd >= 0 && ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    description.size = bytes;
    struct loop_info64 loop = {};
    if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
      description.backed = true;
      description.backing = identity_of(static_cast<dev_t>(loop.lo_device),
                                        static_cast<ino_t>(loop.lo_inode));
    }
#endif
  } else {
    description.kind = S_ISCHR(st.st_mode) ? kDevice : kPipe;
    description.identity = identity_of(st.st_dev, st.st_ino);
  }
  return description;
}

}  // namespace

FileDescription describe_descriptor(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return {};
  }
  return description_of(st, fd);
}

FileDescription describe_path(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return {};
  }
  // A loop device's backing and a disk's size are asked of the device.
  int fd =
      S_ISBLK(st.st_mode) ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  FileDescription description = description_of(st, fd);
  if (fd >= 0) {
    (void)close(fd);
  }
  return description;
}
