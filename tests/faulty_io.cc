// A stand-in for the C library's file calls, loaded into Mixfade with
// LD_PRELOAD by the tests alone.  FAULTY_IO_FAIL=N makes the Nth of these
// calls, whichever it is, fail the way a failing disk or stream would, and
// FAULTY_IO_FAIL=NAME:N the Nth call of the function NAME; every other call
// goes through to the C library.  FAULTY_IO_LOG=PATH appends a line to PATH
// for each call, in order: its name and, for fflush and fclose, "r" or "w"
// for a stream that was only read from or could be written.
//
//   fopen, fdopen   return no stream          open     returns -1
//   fstat, ftruncate, fseek   return -1
//   fread, fwrite   read or write half, return that, and set the error flag
//   fflush   flushes nothing, returns EOF
//   fclose   closes the stream, returns EOF
//
// A build with 64-bit file offsets on a 32-bit system (and, for some calls,
// on a 64-bit one) calls fopen64, open64, fstat64 and ftruncate64 under those
// names, and a fortified build calls __open_2 or __open64_2 for an open whose
// flags are not known when it is compiled; each is replaced too and counted
// with its plain name.  This file is compiled with the plain declarations,
// so that each name it defines is the name it says.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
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

// Whether this call of name is the one to fail.
bool fails_now(const char* name, const char* detail = "") {
  log_call(name, detail);
  static const char* setting = std::getenv("FAULTY_IO_FAIL");
  static long calls = 0;
  static long named_calls = 0;
  ++calls;
  if (setting == nullptr) {
    return false;
  }
  const char* colon = std::strchr(setting, ':');
  if (colon == nullptr) {
    return calls == std::atol(setting);
  }
  std::size_t length = std::strlen(name);
  if (static_cast<std::size_t>(colon - setting) != length ||
      std::strncmp(setting, name, length) != 0) {
    return false;
  }
  return ++named_calls == std::atol(colon + 1);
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

// open or open64 (real), with the mode that follows flags in args.
int failing_open(const char* real, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    mode = static_cast<mode_t>(va_arg(args, int));
  }
  if (fails_now("open")) {
    errno = EACCES;
    return -1;
  }
  return next<int (*)(const char*, int, ...)>(real)(path, flags, mode);
}

}  // namespace

extern "C" {

FILE* fopen(const char* path, const char* mode) {
  if (fails_now("fopen")) {
    errno = EACCES;
    return nullptr;
  }
  return next<FILE* (*)(const char*, const char*)>("fopen")(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (fails_now("fopen")) {
    errno = EACCES;
    return nullptr;
  }
  return next<FILE* (*)(const char*, const char*)>("fopen64")(path, mode);
}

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
  if (fails_now("open")) {
    errno = EACCES;
    return -1;
  }
  return next<int (*)(const char*, int)>("__open_2")(path, flags);
}

int __open64_2(const char* path, int flags) {
  if (fails_now("open")) {
    errno = EACCES;
    return -1;
  }
  return next<int (*)(const char*, int)>("__open64_2")(path, flags);
}

int fstat(int fd, struct stat* st) {
  if (fails_now("fstat")) {
    errno = EIO;
    return -1;
  }
  return next<int (*)(int, struct stat*)>("fstat")(fd, st);
}

int fstat64(int fd, struct stat64* st) {
  if (fails_now("fstat")) {
    errno = EIO;
    return -1;
  }
  return next<int (*)(int, struct stat64*)>("fstat64")(fd, st);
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

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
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
