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

namespace {

// A stream with mode on fd, which is closed when there is none (nothing was
// written through it).
std::FILE* stream_on(int fd, const char* mode) {
  std::FILE* stream = fd >= 0 ? fdopen(fd, mode) : nullptr;
  if (stream == nullptr && fd >= 0) {
    (void)close(fd);
  }
  return stream;
}

}  // namespace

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

std::FILE* open_file(const char* path, const char* mode, bool wait) {
  if (wait) {
    return std::fopen(path, mode);
  }
  int access = std::strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY;
  int fd = open(path, access | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && fcntl(fd, F_SETFL, access) != 0) {
    (void)close(fd);
    fd = -1;
  }
  return stream_on(fd, mode);
}

std::FILE* open_without_emptying(const char* path, bool* created) {
  // fdopen never truncates.  An existing file is opened as it is; only a
  // name that names nothing yet is created, exclusively, so that the tool
  // knows the file is its own.  A symlink to nowhere is followed as a plain
  // open follows it, and the file it makes is not taken for the tool's.
  *created = false;
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    *created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
      fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    }
  }
  return stream_on(fd, "wb");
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

// What st says of the file that fd is open on (-1: none; what a path names
// is told by its status alone).
FileDescription description_of(const struct stat& st, int fd) {
  FileDescription description = {};
  description.identified = true;
  if (S_ISREG(st.st_mode)) {
    description.kind = kRegularFile;
    description.identity = identity_of(st.st_dev, st.st_ino);
    // The kernel's own files (under /proc) say they hold nothing, and are
    // read as they come.
    description.size_known = st.st_size > 0;
    description.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    // A disk is one file whichever node names it: its device number says
    // which, on a volume that no file system has.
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

bool describe_file(std::FILE* stream, FileDescription* description) {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) {
    return false;
  }
  *description = description_of(st, fileno(stream));
  return true;
}

bool describe_path(const char* path, FileDescription* description) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return false;
  }
  // A disk's status says which disk it is; what backs a loop device, and
  // its size, are asked of the device itself, opened only for that.
  int fd =
      S_ISBLK(st.st_mode) ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  *description = description_of(st, fd);
  if (fd >= 0) {
    (void)close(fd);
  }
  return true;
}

bool silence_standard_stream(std::FILE* stream) {
  int fd = fileno(stream);
  int filler = open("/dev/null", O_RDONLY | O_CLOEXEC);
  bool silenced = filler >= 0 && dup2(filler, fd) == fd;
  if (filler >= 0) {
    (void)close(filler);
  }
  if (!silenced) {
    (void)close(fd);
  }
  return silenced;
}
