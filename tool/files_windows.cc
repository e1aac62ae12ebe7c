// The platform layer for Windows: files opened by their names, their
// descriptors and streams, and the file of a new copy, made hidden and
// named once it is written.
// For rand_s, the C runtime's numbers from the system's generator.
#define _CRT_RAND_S
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "tool/platform.h"
#include "tool/platform_windows.h"

// A handle on the file or directory that path names, with access, that lets
// every other handle read, write and delete it as before.
HANDLE open_existing(const wchar_t* path, DWORD access) {
  return CreateFileW(
      path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

namespace {

// A directory opens only as a handle of its own, whose reads fail: what open
// gives for a directory on POSIX systems, so a directory is no table alike on
// both.
int open_directory(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return -1;
  }
  HANDLE handle = open_existing(path, GENERIC_READ);
  if (handle == INVALID_HANDLE_VALUE) {
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle),
                           _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    (void)CloseHandle(handle);
  }
  return fd;
}

}  // namespace

// Opening a pipe never waits for its other end on Windows.
int open_descriptor(const char* path, FileAccess access) {
  WideName wide_path;
  if (!to_utf16(path, wide_path)) {
    return -1;
  }
  // An existing copy is opened as it is: Windows has no protections of
  // shared directories that only a creating open would meet.
  // A lock is held through a handle that may only read.
  const int mode = access == kUpdateAccess      ? _O_RDWR
                   : access == kWriteOverAccess ? _O_WRONLY
                                                : _O_RDONLY;
  int fd = _wopen(wide_path, mode | _O_BINARY | _O_NOINHERIT);
  if (fd < 0 && mode == _O_RDONLY) {
    fd = open_directory(wide_path);
  }
  return fd;
}

int open_null_device() {
  return _open("NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

std::FILE* stream_of(int fd, const char* mode) {
  return _fdopen(fd, mode);
}

int descriptor_of(std::FILE* stream) {
  return _fileno(stream);
}

bool duplicate_onto(int fd, int target) {
  return _dup2(fd, target) == 0;
}

void close_descriptor(int fd) {
  (void)_close(fd);
}

bool can_reposition(std::FILE* stream) {
  return _lseeki64(_fileno(stream), 0, SEEK_CUR) >= 0;
}

// The command shell's ">>" moves to the end of its file before the tool
// starts, so the position alone tells.
bool writes_only_at_end(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER at;
  LARGE_INTEGER size;
  const LARGE_INTEGER here = {};
  return SetFilePointerEx(handle, here, &at, FILE_CURRENT) &&
         GetFileSizeEx(handle, &size) && at.QuadPart >= size.QuadPart;
}

namespace {

// The units of the last name of path as Windows names the file: without
// the dots and blanks at its end, but where the name is literal.
std::size_t units_as_named(const wchar_t* path, const wchar_t* last) {
  std::size_t length = std::wcslen(last);
  while (!literal_name(path) && length > 0 &&
         (last[length - 1] == L'.' || last[length - 1] == L' ')) {
    --length;
  }
  return length;
}

// Whether Windows takes the last name of path, its first length units, as
// the name of a new file: no character it refuses there (":" makes a stream
// of another file), and no device's name where the name is not literal.
bool takes_as_file_name(const wchar_t* path, const wchar_t* last,
                        std::size_t length) {
  wchar_t name[kLongNameUnits];
  std::wmemcpy(name, last, length);
  name[length] = L'\0';
  return length > 0 && std::wcschr(name, L':') == nullptr &&
         !never_a_file_name(name) &&
         (literal_name(path) || !is_device_name(name));
}

// Whether Windows lets a path as long as full (its full name, in units) be
// a file's name: where it says that long paths are off (Windows 10 1607 and
// later), a name from MAX_PATH up needs "\\?\"; older systems and Wine do
// not say.
bool path_length_taken(const wchar_t* path, DWORD full) {
  using Enabled = BOOLEAN(WINAPI*)();
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto enabled =
      ntdll == nullptr ? nullptr
                       : reinterpret_cast<Enabled>(reinterpret_cast<void*>(
                             GetProcAddress(ntdll, "RtlAreLongPathsEnabled")));
  return literal_name(path) || full < MAX_PATH || enabled == nullptr ||
         enabled() != FALSE;
}

// A hidden file with a name no other program can guess, in the directory
// that the first directory_units units of path name, which no other handle
// may open, read, rename or delete, and which its close deletes until it
// is named.
HANDLE make_hidden_file(const wchar_t* path, std::size_t directory_units) {
  WideName hidden;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned int high = 0;
    unsigned int low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) {
      return INVALID_HANDLE_VALUE;
    }
    const int length =
        std::swprintf(hidden, kLongNameUnits, L"%.*ls.Mixfade-%08x%08x",
                      static_cast<int>(directory_units), path, high, low);
    if (length < 0) {
      return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = CreateFileW(hidden, GENERIC_WRITE | DELETE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        continue;
      }
      return INVALID_HANDLE_VALUE;
    }
    FILE_DISPOSITION_INFO doomed = {TRUE};
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &doomed,
                                   sizeof doomed)) {
      return handle;
    }
    // Not deleted at its close: made plain, and removed by its own name.
    (void)CloseHandle(handle);
    (void)DeleteFileW(hidden);
    return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

// Every check of the name that the copy will take is made here, before the
// first row: the characters, the devices, the length of its last name on
// its volume and of the whole path.
int make_new_file(const char* path, NewFile* file) {
  WideName wide_path;
  static WideName full;
  if (!to_utf16(path, wide_path) || std::strlen(path) >= sizeof file->name) {
    return -1;
  }
  const wchar_t* last = last_name_of(wide_path);
  const std::size_t length = units_as_named(wide_path, last);
  const DWORD full_units =
      GetFullPathNameW(wide_path, kLongNameUnits, full, nullptr);
  if (!takes_as_file_name(wide_path, last, length) || full_units == 0 ||
      full_units >= kLongNameUnits ||
      !path_length_taken(wide_path, full_units)) {
    return -1;
  }
  std::memcpy(file->name, path, std::strlen(path) + 1);
  HANDLE handle =
      make_hidden_file(wide_path, static_cast<std::size_t>(last - wide_path));
  if (handle == INVALID_HANDLE_VALUE) {
    return -1;
  }
  DWORD longest_name = 0;
  if (GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, &longest_name,
                                    nullptr, nullptr, 0) &&
      length > longest_name) {
    (void)CloseHandle(handle);  // deleted at its close
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle),
                                 _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    (void)CloseHandle(handle);
  }
  return fd;
}

// Renamed through its own handle onto a name no file has, in its own
// directory; shown; and kept at its close.  A close that comes with the
// mark still set deletes the file, under whichever name.
bool name_open_file(NewFile* file, int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  WideName wide_path;
  if (!to_utf16(file->name, wide_path)) {
    return false;
  }
  // The whole name, which the system takes whatever the directory, after
  // the record's fixed part.
  static union {
    FILE_RENAME_INFO info;
    unsigned char bytes[sizeof(FILE_RENAME_INFO) + sizeof(WideName)];
  } rename;
  const DWORD length = GetFullPathNameW(wide_path, kLongNameUnits,
                                        rename.info.FileName, nullptr);
  if (length == 0 || length >= kLongNameUnits) {
    return false;
  }
  rename.info.ReplaceIfExists = FALSE;
  rename.info.RootDirectory = nullptr;
  rename.info.FileNameLength = length * sizeof(wchar_t);
  FILE_BASIC_INFO shown = {};
  shown.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  FILE_DISPOSITION_INFO kept = {FALSE};
  return SetFileInformationByHandle(handle, FileRenameInfo, &rename.info,
                                    sizeof rename) &&
         SetFileInformationByHandle(handle, FileBasicInfo, &shown,
                                    sizeof shown) &&
         SetFileInformationByHandle(handle, FileDispositionInfo, &kept,
                                    sizeof kept);
}

bool name_closed_file(NewFile* /*file*/) {
  return true;
}

void drop_new_file(NewFile* /*file*/) {}
