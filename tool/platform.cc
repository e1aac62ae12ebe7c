#include "tool/platform.h"

// Two halves: Windows, then POSIX systems.
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstring>

namespace {

// A file's identity on Windows: its volume and its number on that volume.
// The C library's stat gives every file the inode 0, so it cannot tell.
struct FileId {
  ULONGLONG volume;
  FILE_ID_128 file;
};

bool is_disk_file(HANDLE handle) {
  return handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) == FILE_TYPE_DISK;
}

// The 128-bit identity where the file system has one (NTFS, ReFS; under Wine
// also the only one that a standard handle answers), else the older 64-bit
// index.  Two handles on one volume get the same kind, so they compare.
bool file_id(HANDLE handle, FileId* id) {
  if (!is_disk_file(handle)) {
    return false;
  }
  FILE_ID_INFO info;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
    *id = {info.VolumeSerialNumber, info.FileId};
    return true;
  }
  BY_HANDLE_FILE_INFORMATION old;
  if (!GetFileInformationByHandle(handle, &old)) {
    return false;
  }
  *id = {old.dwVolumeSerialNumber, {}};
  std::memcpy(id->file.Identifier, &old.nFileIndexLow, sizeof(DWORD));
  std::memcpy(id->file.Identifier + sizeof(DWORD), &old.nFileIndexHigh,
              sizeof(DWORD));
  return true;
}

// A volume of 0 is one that could not be told: Wine gives it for the
// standard handles it passes on.  Such a file is taken for the other when
// their numbers match, which at worst refuses a copy, never loses a table.
bool same_file(const FileId& a, const FileId& b) {
  return (a.volume == b.volume || a.volume == 0 || b.volume == 0) &&
         std::memcmp(a.file.Identifier, b.file.Identifier,
                     sizeof a.file.Identifier) == 0;
}

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

// The C runtime keeps descriptors 0 to 2 for the standard streams even when
// the process has no such handle, so no file can take their place.
bool fill_closed_standard_streams() {
  return true;
}

// Windows has neither SIGPIPE, SIGXFSZ nor SIGHUP: a failed write is
// reported as such, and nothing else needs to be ignored.
void ignore_stopping_signals() {}

// A console, not any character device: the C runtime's isatty is also true
// of the null device.
bool stdout_is_terminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool can_reposition(std::FILE* stream) {
  return _lseeki64(_fileno(stream), 0, SEEK_CUR) >= 0;
}

std::FILE* open_copy(std::FILE* input, const char* path) {
  FileId input_id;
  if (!file_id(handle_of(_fileno(input)), &input_id)) {
    return nullptr;
  }
  // Opened before it is compared, so that nothing can swap the file in
  // between; not emptied yet.
  int fd = _open(path, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    return nullptr;
  }
  HANDLE handle = handle_of(fd);
  const bool disk = is_disk_file(handle);
  bool distinct = true;
  FileId output_id;
  FileId stdout_id;
  if (disk) {
    distinct = file_id(handle, &output_id) && !same_file(output_id, input_id) &&
               !(file_id(handle_of(_fileno(stdout)), &stdout_id) &&
                 same_file(output_id, stdout_id));
  }
  std::FILE* output = distinct ? _fdopen(fd, "wb") : nullptr;
  if (output == nullptr) {
    (void)_close(fd);  // nothing was written through it
    return nullptr;
  }
  if (disk && _chsize_s(fd, 0) != 0) {
    (void)std::fclose(output);
    return nullptr;
  }
  return output;
}

#else  // POSIX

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

#endif
