#include "tool/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Devices are shared by design (the null device, a terminal); a regular file,
// a pipe or a socket written from two places is garbled.
bool is_device(const struct stat& st) {
  return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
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

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool can_reposition(std::FILE* stream) {
  return lseek(fileno(stream), 0, SEEK_CUR) >= 0;
}

std::FILE* open_copy(std::FILE* input, const char* path) {
  struct stat input_stat;
  if (fstat(fileno(input), &input_stat) != 0) {
    return nullptr;
  }
  // Opened before it is compared, so that nothing can swap the file in
  // between; not emptied yet.
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return nullptr;
  }
  struct stat output_stat;
  bool distinct =
      fstat(fd, &output_stat) == 0 && !same_file(output_stat, input_stat);
  struct stat stdout_stat;
  if (distinct && !is_device(output_stat) &&
      fstat(STDOUT_FILENO, &stdout_stat) == 0 &&
      same_file(output_stat, stdout_stat)) {
    distinct = false;
  }
  std::FILE* output = distinct ? fdopen(fd, "wb") : nullptr;
  if (output == nullptr) {
    (void)close(fd);  // nothing was written through it
    return nullptr;
  }
  if (S_ISREG(output_stat.st_mode) && ftruncate(fd, 0) != 0) {
    (void)std::fclose(output);
    return nullptr;
  }
  return output;
}
