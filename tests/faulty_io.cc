// A stand-in for the C library's file calls, loaded into Mixfade with
// LD_PRELOAD by the tests alone.  FAULTY_IO_FAIL=N makes the Nth of these
// calls, whichever it is, fail the way a failing disk or stream would, and
// FAULTY_IO_FAIL=NAME:N the Nth call of the function NAME; every other call
// goes through to the C library.  FAULTY_IO_LOG=PATH appends a line to PATH
// for each call, in order: its name and, for fflush and fclose, "r" or "w"
// for a stream that was only read from or could be written, and for open,
// "sys" for a file under /sys or /proc.
// FAULTY_IO_PAUSE=NAME:N stops the process (SIGSTOP) at the Nth call of
// NAME, before it is made, so that a test can look at it mid-run.
// FAULTY_IO_PAUSE_OPEN=PATH stops it at each open of PATH.
// FAULTY_IO_SIGNAL=fwrite:N:SIG sends the process signal number SIG from
// within the Nth fwrite, once half of it is written out to the file: a
// signal that ended the process there would leave half of what it writes.
// FAULTY_IO_NO_TMPFILE=1 makes every open of an unnamed file (O_TMPFILE)
// fail as on a file system that has none, without counting it (with
// EOPNOTSUPP, or EINVAL where it is set to that, as some fail).
// FAULTY_IO_STAT_FAILS=PATH makes every statx of the name PATH fail with
// EIO, as a disk's fault would, without counting it.
// FAULTY_IO_FIXED_RANDOM=1 makes getrandom give zeros, so that a test knows
// the names the program draws.
// FAULTY_IO_NO_NOREPLACE=1 makes renameat2 fail with EINVAL, as where a file
// system has no RENAME_NOREPLACE, and FAULTY_IO_NO_LINKS=1 makes link fail
// with EPERM, as on FAT; neither is counted.
// FAULTY_IO_SHARER=1 writes "sharer\n" to descriptor 1 after each fstat of
// it and each lseek that asks where it stands, as another process that
// shares its open file would between two such calls.
// FAULTY_IO_OTHER_NUMBER=PATH gives the file opened by the name PATH, and
// the name itself, another file number than the system's in every status
// asked of it, as a file system that shows one file under two numbers.
//
//   fdopen   returns no stream                open     returns -1
//   fstat (statx of a descriptor too), ftruncate, fseek   return -1
//   fallocate   returns -1 with ENOSPC, as a full disk does
//   linkat, renameat2   return -1 with EEXIST, as if a file took the name
//   rename   returns -1 with ENOENT
//   fread, fwrite   read or write half, return that, and set the error flag
//   fflush   flushes nothing, returns EOF
//   fclose   closes the stream, returns EOF
//
// A build with 64-bit file offsets on a 32-bit system (and, for some calls,
// on a 64-bit one) calls open64, fstat64, ftruncate64 and
// fallocate64 under those names, and a fortified build calls __open_2 or
// __open64_2 for an open whose flags are not known when it is compiled; each is
// replaced too and counted with its plain name.  This file is compiled with the
// plain declarations, so that each name it defines is the name it says.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Appends "name detail" to the log, if there is one.  Opened at the first
// call, once the program has filled any closed standard stream.
void log_call(const char* name, const char* detail) {
  static int log = -2;
  if (log == -2) {
    const char* path = std::getenv("FAULTY_IO_LOG");
    log = path == nullptr
              ? -1
              : next<int (*)(const char*, int, ...)>("open")(
                    path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (log >= 0) {
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s%s%s\n", name,
                               *detail != '\0' ? " " : "", detail);
    (void)!write(log, line, static_cast<std::size_t>(length));
  }
}

// Whether setting ("NAME:N") names the function name.
bool names(const char* setting, const char* name) {
  std::size_t length = std::strlen(name);
  return std::strncmp(setting, name, length) == 0 && setting[length] == ':';
}

// The N of a setting "NAME:N", or of "N".
long number_in(const char* setting) {
  const char* colon = std::strchr(setting, ':');
  return std::atol(colon == nullptr ? setting : colon + 1);
}

// Stops the process at the call that FAULTY_IO_PAUSE names.
void pause_if_asked(const char* name) {
  static const char* setting = std::getenv("FAULTY_IO_PAUSE");
  static long calls = 0;
  if (setting != nullptr && names(setting, name) &&
      ++calls == number_in(setting)) {
    (void)raise(SIGSTOP);
  }
}

// Whether this call of name is the one to fail.
bool fails_now(const char* name, const char* detail = "") {
  log_call(name, detail);
  pause_if_asked(name);
  static const char* setting = std::getenv("FAULTY_IO_FAIL");
  static long calls = 0;
  static long named_calls = 0;
  ++calls;
  if (setting == nullptr) {
    return false;
  }
  if (std::strchr(setting, ':') == nullptr) {
    return calls == number_in(setting);
  }
  return names(setting, name) && ++named_calls == number_in(setting);
}

// Sets the stream's error indicator, as a failed read or write of the C
// library's own does (glibc's FILE has it as a flag).
void mark_failed(FILE* stream) {
  stream->_flags |= _IO_ERR_SEEN;
}

// "w" for a stream that can be written, "r" for one that is only read.
const char* access_of(FILE* stream) {
  int flags = fcntl(fileno(stream), F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY ? "r" : "w";
}

// "sys" for a file of the kernel's under /sys or /proc, which the tool only
// asks what holds a file: its failure can only make the tool more careful.
const char* sysfs_detail(const char* path) {
  return std::strncmp(path, "/sys/", 5) == 0 ||
                 std::strncmp(path, "/proc/", 6) == 0
             ? "sys"
             : "";
}

// Stops the process at an open of the path that FAULTY_IO_PAUSE_OPEN names.
void pause_at_open(const char* path) {
  const char* pause_at = std::getenv("FAULTY_IO_PAUSE_OPEN");
  if (pause_at != nullptr && std::strcmp(path, pause_at) == 0) {
    (void)raise(SIGSTOP);
  }
}

// The descriptors open on the file of FAULTY_IO_OTHER_NUMBER.
constexpr int kTrackedDescriptors = 1024;
bool other_number[kTrackedDescriptors];

void note_open(const char* path, int fd) {
  const char* renumbered = std::getenv("FAULTY_IO_OTHER_NUMBER");
  if (fd >= 0 && fd < kTrackedDescriptors) {
    other_number[fd] =
        renumbered != nullptr && std::strcmp(path, renumbered) == 0;
  }
}

bool renumbered_descriptor(int fd) {
  return fd >= 0 && fd < kTrackedDescriptors && other_number[fd];
}

bool renumbered_name(const char* path) {
  const char* renumbered = std::getenv("FAULTY_IO_OTHER_NUMBER");
  return renumbered != nullptr && std::strcmp(path, renumbered) == 0;
}

constexpr unsigned long long kOtherNumber = 0x40000000;

// Another process's write to the open file of descriptor 1.
void share_stdout(int fd) {
  if (fd == 1 && std::getenv("FAULTY_IO_SHARER") != nullptr) {
    (void)!write(1, "sharer\n", 7);
  }
}

// Whether this open of path is to fail (with EACCES), once the process has
// paused at it where it is asked to.
bool open_fails(const char* path) {
  pause_at_open(path);
  if (fails_now("open", sysfs_detail(path))) {
    errno = EACCES;
    return true;
  }
  return false;
}

// open or open64 (real), with the mode that follows flags in args.
int failing_open(const char* real, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  const bool unnamed = (flags & __O_TMPFILE) == __O_TMPFILE;
  if ((flags & O_CREAT) != 0 || unnamed) {
    mode = static_cast<mode_t>(va_arg(args, int));
  }
  const char* no_tmpfile = std::getenv("FAULTY_IO_NO_TMPFILE");
  if (unnamed && no_tmpfile != nullptr) {
    errno = std::strcmp(no_tmpfile, "EINVAL") == 0 ? EINVAL : EOPNOTSUPP;
    return -1;
  }
  if (open_fails(path)) {
    return -1;
  }
  const int fd = next<int (*)(const char*, int, ...)>(real)(path, flags, mode);
  note_open(path, fd);
  return fd;
}

}  // namespace

extern "C" {

FILE* fdopen(int fd, const char* mode) {
  if (fails_now("fdopen")) {
    errno = ENOMEM;
    return nullptr;
  }
  return next<FILE* (*)(int, const char*)>("fdopen")(fd, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = failing_open("open", path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = failing_open("open64", path, flags, args);
  va_end(args);
  return fd;
}

int __open_2(const char* path, int flags) {
  if (open_fails(path)) {
    return -1;
  }
  const int fd = next<int (*)(const char*, int)>("__open_2")(path, flags);
  note_open(path, fd);
  return fd;
}

int __open64_2(const char* path, int flags) {
  if (open_fails(path)) {
    return -1;
  }
  const int fd = next<int (*)(const char*, int)>("__open64_2")(path, flags);
  note_open(path, fd);
  return fd;
}

int fstat(int fd, struct stat* st) {
  if (fails_now("fstat")) {
    errno = EIO;
    return -1;
  }
  const int done = next<int (*)(int, struct stat*)>("fstat")(fd, st);
  if (done == 0 && renumbered_descriptor(fd)) {
    st->st_ino ^= kOtherNumber;
  }
  share_stdout(fd);
  return done;
}

// The status of a descriptor, asked with statx as the tool asks it, is
// an fstat too; of a name, it goes through uncounted.
int statx(int dirfd, const char* path, int flags, unsigned int mask,
          struct statx* st) {
  if (*path == '\0' && (flags & AT_EMPTY_PATH) != 0 && fails_now("fstat")) {
    errno = EIO;
    return -1;
  }
  const char* failing = std::getenv("FAULTY_IO_STAT_FAILS");
  if (failing != nullptr && std::strcmp(path, failing) == 0) {
    errno = EIO;
    return -1;
  }
  const bool of_descriptor = *path == '\0' && (flags & AT_EMPTY_PATH) != 0;
  const int done =
      next<int (*)(int, const char*, int, unsigned int, struct statx*)>(
          "statx")(dirfd, path, flags, mask, st);
  if (done == 0 &&
      (of_descriptor ? renumbered_descriptor(dirfd) : renumbered_name(path))) {
    st->stx_ino ^= kOtherNumber;
  }
  if (of_descriptor) {
    share_stdout(dirfd);
  }
  return done;
}

int fstat64(int fd, struct stat64* st) {
  if (fails_now("fstat")) {
    errno = EIO;
    return -1;
  }
  const int done = next<int (*)(int, struct stat64*)>("fstat64")(fd, st);
  if (done == 0 && renumbered_descriptor(fd)) {
    st->st_ino ^= kOtherNumber;
  }
  share_stdout(fd);
  return done;
}

off_t lseek(int fd, off_t offset, int whence) {
  const off_t at =
      next<off_t (*)(int, off_t, int)>("lseek")(fd, offset, whence);
  if (offset == 0 && whence == SEEK_CUR) {
    share_stdout(fd);
  }
  return at;
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  const off64_t at =
      next<off64_t (*)(int, off64_t, int)>("lseek64")(fd, offset, whence);
  if (offset == 0 && whence == SEEK_CUR) {
    share_stdout(fd);
  }
  return at;
}

int ftruncate(int fd, off_t length) {
  if (fails_now("ftruncate")) {
    errno = EIO;
    return -1;
  }
  return next<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  if (fails_now("ftruncate")) {
    errno = EIO;
    return -1;
  }
  return next<int (*)(int, off64_t)>("ftruncate64")(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (fails_now("fallocate")) {
    errno = ENOSPC;
    return -1;
  }
  return next<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, offset,
                                                            length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  if (fails_now("fallocate")) {
    errno = ENOSPC;
    return -1;
  }
  return next<int (*)(int, int, off64_t, off64_t)>("fallocate64")(
      fd, mode, offset, length);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to,
           int flags) {
  if (fails_now("linkat")) {
    errno = EEXIST;
    return -1;
  }
  return next<int (*)(int, const char*, int, const char*, int)>("linkat")(
      from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  if (std::getenv("FAULTY_IO_NO_LINKS") != nullptr) {
    errno = EPERM;
    return -1;
  }
  return next<int (*)(const char*, const char*)>("link")(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned flags) {
  if (std::getenv("FAULTY_IO_NO_NOREPLACE") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (fails_now("renameat2")) {
    errno = EEXIST;
    return -1;
  }
  return next<int (*)(int, const char*, int, const char*, unsigned)>(
      "renameat2")(from_dir, from, to_dir, to, flags);
}

// Only the move onto a claimed name calls rename; it fails as if the
// claim had gone.
int rename(const char* from, const char* to) {
  if (fails_now("rename")) {
    errno = ENOENT;
    return -1;
  }
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

ssize_t getrandom(void* buffer, size_t length, unsigned flags) {
  if (std::getenv("FAULTY_IO_FIXED_RANDOM") != nullptr) {
    std::memset(buffer, 0, length);
    return static_cast<ssize_t>(length);
  }
  return next<ssize_t (*)(void*, size_t, unsigned)>("getrandom")(buffer, length,
                                                                 flags);
}

int fseek(FILE* stream, long offset, int whence) {
  if (fails_now("fseek")) {
    errno = ESPIPE;
    return -1;
  }
  return next<int (*)(FILE*, long, int)>("fseek")(stream, offset, whence);
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  auto real = next<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
  if (fails_now("fread")) {
    size_t read = real(buffer, size, count / 2, stream);
    mark_failed(stream);
    errno = EIO;
    return read;
  }
  return real(buffer, size, count, stream);
}

// Whether this fwrite is the one that FAULTY_IO_SIGNAL names; its signal in
// *sig.
bool signals_now(int* sig) {
  static const char* setting = std::getenv("FAULTY_IO_SIGNAL");
  static long calls = 0;
  if (setting == nullptr || !names(setting, "fwrite") ||
      ++calls != number_in(setting)) {
    return false;
  }
  const char* second = std::strchr(std::strchr(setting, ':') + 1, ':');
  *sig = second == nullptr ? 0 : std::atoi(second + 1);
  return *sig > 0;
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  int sig = 0;
  if (count > 1 && signals_now(&sig)) {
    const size_t half = count / 2;
    const size_t first = real(buffer, size, half, stream);
    (void)next<int (*)(FILE*)>("fflush")(stream);
    (void)kill(getpid(), sig);
    if (first != half) {
      return first;
    }
    return first + real(static_cast<const char*>(buffer) + half * size, size,
                        count - half, stream);
  }
  if (fails_now("fwrite")) {
    size_t written = real(buffer, size, count / 2, stream);
    mark_failed(stream);
    errno = ENOSPC;
    return written;
  }
  return real(buffer, size, count, stream);
}

int fflush(FILE* stream) {
  if (fails_now("fflush", stream == nullptr ? "" : access_of(stream))) {
    if (stream != nullptr) {
      mark_failed(stream);
    }
    errno = EIO;
    return EOF;
  }
  return next<int (*)(FILE*)>("fflush")(stream);
}

int fclose(FILE* stream) {
  bool fails = fails_now("fclose", access_of(stream));
  int closed = next<int (*)(FILE*)>("fclose")(stream);
  if (fails) {
    errno = EIO;
    return EOF;
  }
  return closed;
}

}  // extern "C"
