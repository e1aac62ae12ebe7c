// The platform layer for POSIX systems (Linux and the like).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::FILE* open_without_emptying(const char* path) {
  // fdopen never truncates.
  return stream_on(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666), "wb");
}

bool empty_file(std::FILE* stream) {
  return ftruncate(fileno(stream), 0) == 0;
}

bool can_reposition(std::FILE* stream) {
  return lseek(fileno(stream), 0, SEEK_CUR) >= 0;
}

bool describe_file(std::FILE* stream, FileDescription* description) {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) {
    return false;
  }
  FileKind kind = kPipe;
  if (S_ISREG(st.st_mode)) {
    kind = kRegularFile;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    kind = kDevice;
  }
  *description = {
      kind, true, {static_cast<std::uint64_t>(st.st_dev), true, {}}};
  static_assert(sizeof st.st_ino <= sizeof description->identity.number);
  std::memcpy(description->identity.number, &st.st_ino, sizeof st.st_ino);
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
