// The platform layer for Windows, built with MinGW-w64.  Names go to and
// from the system in UTF-16, through the wide calls, never through a code
// page that would put a look-alike in a character's place; inside the tool
// a name is UTF-8 (doc/platforms.md says why).
// For rand_s, the C runtime's numbers from the system's generator.
#define _CRT_RAND_S
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "tool/platform.h"
#include "tool/space.h"

namespace {

// The longest name Windows takes, in UTF-16 units, its end included.
constexpr DWORD kLongNameUnits = 32768;

// A name in UTF-16, in a buffer of its own.
using WideName = wchar_t[kLongNameUnits];

// Appends the UTF-8 bytes of c at *out, which has room for them.
void append_utf8(std::uint32_t c, char** out) {
  if (c < 0x80) {
    *(*out)++ = static_cast<char>(c);
    return;
  }
  int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
  static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  *(*out)++ = static_cast<char>(kLead[tail] | (c >> (6 * tail)));
  for (int i = tail - 1; i >= 0; --i) {
    *(*out)++ = static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
  }
}

// Writes name in UTF-8, ended, at out, which has room for three bytes a
// unit and the end; half a surrogate pair is spelt as three bytes (WTF-8),
// which shows the name and which to_utf16 refuses.  Gives the byte after
// the end.
char* to_utf8(const wchar_t* name, char* out) {
  for (const wchar_t* p = name; *p != 0; ++p) {
    std::uint32_t c = static_cast<std::uint16_t>(*p);
    std::uint32_t next = static_cast<std::uint16_t>(p[1]);
    if (c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
      ++p;
    }
    append_utf8(c, &out);
  }
  *out++ = '\0';
  return out;
}

// A UTF-8 name as Windows takes it; false for bytes that are not UTF-8,
// among them a surrogate half spelt out by to_utf8, and for a name longer
// than Windows takes.
bool to_utf16(const char* name, WideName& out) {
  for (const char* p = name; *p != 0; ++p) {
    if (static_cast<unsigned char>(p[0]) == 0xED &&
        (static_cast<unsigned char>(p[1]) & 0xE0) == 0xA0) {
      return false;
    }
  }
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, out,
                             static_cast<int>(kLongNameUnits)) > 0;
}

// A handle on the file or directory that path names, with access, that lets
// every other handle read, write and delete it as before.
HANDLE open_existing(const wchar_t* path, DWORD access) {
  return CreateFileW(
      path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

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

// The name the system gives the file of handle, in a buffer the next call
// reuses; none where it cannot tell it.
const wchar_t* final_name_of(HANDLE handle) {
  static wchar_t name[kLongNameUnits];
  const DWORD length =
      GetFinalPathNameByHandleW(handle, name, kLongNameUnits, 0);
  return length == 0 || length >= kLongNameUnits ? nullptr : name;
}

UINT console_code_page_before = 0;

void put_back_console_code_page() {
  (void)SetConsoleOutputCP(console_code_page_before);
}

}  // namespace

namespace {

// The command line split as the C runtime splits it, from its wide form; no
// arguments (the usage) when it cannot be had, never the narrow ones.
// The command line is at most kLongNameUnits units, so its arguments take
// at most three bytes a unit and an end each.
void use_exact_arguments(int* argc, char*** argv) {
  static char bytes[4 * kLongNameUnits];
  static char* pointers[kLongNameUnits + 1];
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count < 0 ||
      static_cast<DWORD>(count) > kLongNameUnits) {
    count = 0;
  }
  char* next = bytes;
  for (int i = 0; i < count; ++i) {
    pointers[i] = next;
    next = to_utf8(wide[i], next);
  }
  pointers[count] = nullptr;
  if (wide != nullptr) {
    (void)LocalFree(wide);
  }
  *argc = count;
  *argv = pointers;
}

}  // namespace

// A console, not any character device: the C runtime's isatty is also true
// of the null device.
bool stdout_is_terminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

namespace {

void show_utf8_on_console() {
  if (!stdout_is_terminal()) {
    return;
  }
  UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    console_code_page_before = before;
    (void)std::atexit(put_back_console_code_page);
  }
}

}  // namespace

namespace {

// Set once the user asks the run to stop.
volatile LONG stop_requested = 0;
// Set with it, so that a sleep ends at once; none where it cannot be had,
// and a sleep is then a plain one.
HANDLE stop_event = nullptr;

// The console's Ctrl-C, Ctrl-Break, a closed window, a logoff or a
// shutdown: the run stops before its next row.  For the last three Windows
// ends the process once the handler returns, so the handler waits, while
// the run ends itself.
BOOL WINAPI on_console_event(DWORD event) {
  (void)InterlockedExchange(&stop_requested, 1);
  if (stop_event != nullptr) {
    (void)SetEvent(stop_event);
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    Sleep(10000);
  }
  return TRUE;
}

}  // namespace

// The C runtime keeps descriptors 0 to 2 for the standard streams even when
// the process has no such handle, so no file can take their place, and
// Windows has neither SIGPIPE, SIGXFSZ nor SIGHUP: a failed write is
// reported as such.
bool set_up_process(int* argc, char*** argv) {
  use_exact_arguments(argc, argv);
  show_utf8_on_console();
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  (void)SetConsoleCtrlHandler(on_console_event, TRUE);
  return true;
}

// The console's events are held from the start: the handler only marks
// them, and the run looks.
void hold_stops() {}

bool stop_asked() {
  return InterlockedCompareExchange(&stop_requested, 0, 0) != 0;
}

// A console print that waits lets the handler run meanwhile; the run looks
// for its stop once the print is done.
bool wait_for_terminal() {
  return true;
}

void end_by_stop() {}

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

namespace {

// The one byte that runs of the tool lock, past the end of any table, so
// that the lock keeps no other program from reading or writing the file.
OVERLAPPED lock_place() {
  OVERLAPPED place = {};
  place.Offset = 0xFFFFFFFE;
  place.OffsetHigh = 0x7FFFFFFF;
  return place;
}

}  // namespace

LockResult try_lock(int fd, LockKind kind) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  const DWORD flags = (kind == kExclusiveLock ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                      LOCKFILE_FAIL_IMMEDIATELY;
  OVERLAPPED place = lock_place();
  if (LockFileEx(handle, flags, 0, 1, 0, &place)) {
    return kLockTaken;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION) {
    return kLockHeldByOther;
  }
  // A device or a file system that keeps no locks.
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION
             ? kNoLocksHere
             : kLockFault;
}

// Windows shows no table of every process's locks.
bool own_lock(LockedFile* /*file*/) {
  return false;
}

std::int64_t monotonic_milliseconds() {
  return static_cast<std::int64_t>(GetTickCount64());
}

void unlock_file(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED place = lock_place();
  (void)UnlockFileEx(handle, 0, 1, 0, &place);
}

// Windows has no block devices to lock.
int open_lock_node(std::uint64_t /*device*/) {
  return -1;
}

// A Windows file is its own: no view here shows another's bytes.
int open_holders(int /*fd*/, int* /*holders*/, int /*max*/) {
  return 0;
}

void sleep_milliseconds(int milliseconds) {
  if (stop_event == nullptr) {
    Sleep(static_cast<DWORD>(milliseconds));
    return;
  }
  (void)WaitForSingleObject(stop_event, static_cast<DWORD>(milliseconds));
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

// Where the last name of path begins: after its last separator, or after the
// drive of a name such as "C:x.tab".
const wchar_t* last_name_of(const wchar_t* path) {
  const wchar_t* last = path;
  for (const wchar_t* p = path; *p != 0; ++p) {
    if (*p == L'\\' || *p == L'/') {
      last = p + 1;
    }
  }
  if (last == path && path[0] != 0 && path[1] == L':') {
    last = path + 2;
  }
  return last;
}

// Whether name, the last of a path, is one of the devices' (CON, CONOUT$,
// NUL, COM1, ...), with or without an extension, as Windows reads it.
bool is_device_name(const wchar_t* name) {
  // The name before its first dot, in capitals, without blanks at its end;
  // no device's is longer than seven letters.
  wchar_t stem[9] = {};
  std::size_t length = 0;
  for (const wchar_t* p = name; *p != 0 && *p != L'.'; ++p) {
    if (length == 8) {
      return false;
    }
    const wchar_t c = *p;
    stem[length++] =
        c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
  }
  while (length > 0 && stem[length - 1] == L' ') {
    stem[--length] = 0;
  }
  static const wchar_t* const kDevices[] = {L"CON", L"PRN",    L"AUX",
                                            L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* device : kDevices) {
    if (std::wcscmp(stem, device) == 0) {
      return true;
    }
  }
  const bool numbered = length == 4 && stem[3] >= L'1' && stem[3] <= L'9';
  return numbered && (std::wcsncmp(stem, L"COM", 3) == 0 ||
                      std::wcsncmp(stem, L"LPT", 3) == 0);
}

// Whether path holds a character that no name of a file may hold (past a
// leading "\\?\" or "\\.\"), so that it names no file at all.
bool never_a_file_name(const wchar_t* path) {
  const bool prefixed = std::wcsncmp(path, L"\\\\?\\", 4) == 0 ||
                        std::wcsncmp(path, L"\\\\.\\", 4) == 0;
  for (const wchar_t* p = path + (prefixed ? 4 : 0); *p != 0; ++p) {
    if (*p < 32 || std::wcschr(L"<>\"|?*", *p) != nullptr) {
      return true;
    }
  }
  return false;
}

// Whether path is to be taken literally, as Windows takes a name under
// "\\?\": no dot or blank at its end dropped, no device's name.
bool literal_name(const wchar_t* path) {
  return std::wcsncmp(path, L"\\\\?\\", 4) == 0;
}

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
bool make_new_file(const char* path, NewFile* file) {
  WideName wide_path;
  static WideName full;
  if (!to_utf16(path, wide_path) || std::strlen(path) >= sizeof file->name) {
    return false;
  }
  const wchar_t* last = last_name_of(wide_path);
  const std::size_t length = units_as_named(wide_path, last);
  const DWORD full_units =
      GetFullPathNameW(wide_path, kLongNameUnits, full, nullptr);
  if (!takes_as_file_name(wide_path, last, length) || full_units == 0 ||
      full_units >= kLongNameUnits ||
      !path_length_taken(wide_path, full_units)) {
    return false;
  }
  std::memcpy(file->name, path, std::strlen(path) + 1);
  HANDLE handle =
      make_hidden_file(wide_path, static_cast<std::size_t>(last - wide_path));
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD longest_name = 0;
  if (GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, &longest_name,
                                    nullptr, nullptr, 0) &&
      length > longest_name) {
    (void)CloseHandle(handle);  // deleted at its close
    return false;
  }
  file->fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle),
                             _O_WRONLY | _O_BINARY);
  if (file->fd < 0) {
    (void)CloseHandle(handle);
  }
  return file->fd >= 0;
}

// Renamed through its own handle onto a name no file has, in its own
// directory; shown; and kept at its close.  A close that comes with the
// mark still set deletes the file, under whichever name.
bool name_open_file(NewFile* file) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file->fd));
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

// Windows has no file-size limit.
bool size_limit_allows(std::uint64_t /*bytes*/) {
  return true;
}

namespace {

// The clusters of cluster bytes among the first bytes of the file of handle
// that hold data, as FSCTL_QUERY_ALLOCATED_RANGES tells them (a cluster
// partly allocated is had), through a handle of its own that may read where
// handle may not; false where it cannot tell (Wine has no such call).
bool allocated_clusters(HANDLE handle, std::uint64_t bytes,
                        std::uint64_t cluster, std::uint64_t* had) {
  HANDLE reader =
      ReOpenFile(handle, FILE_READ_DATA,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (reader == INVALID_HANDLE_VALUE) {
    reader = handle;
  }
  FILE_ALLOCATED_RANGE_BUFFER asked = {};
  FILE_ALLOCATED_RANGE_BUFFER ranges[64];
  asked.Length.QuadPart = static_cast<LONGLONG>(bytes);
  std::uint64_t allocated = 0;
  bool told = false;
  for (;;) {
    DWORD length = 0;
    const bool all = DeviceIoControl(reader, FSCTL_QUERY_ALLOCATED_RANGES,
                                     &asked, sizeof asked, ranges,
                                     sizeof ranges, &length, nullptr) != 0;
    if (!all && GetLastError() != ERROR_MORE_DATA) {
      break;
    }
    const DWORD count = length / sizeof ranges[0];
    for (DWORD i = 0; i < count; ++i) {
      const auto from =
          static_cast<std::uint64_t>(ranges[i].FileOffset.QuadPart);
      const std::uint64_t end =
          from + static_cast<std::uint64_t>(ranges[i].Length.QuadPart);
      allocated += blocks_touched(from, end < bytes ? end : bytes, cluster);
    }
    const std::uint64_t next =
        count == 0
            ? bytes
            : static_cast<std::uint64_t>(ranges[count - 1].FileOffset.QuadPart +
                                         ranges[count - 1].Length.QuadPart);
    if (all || count == 0 || next >= bytes) {
      told = true;
      break;
    }
    asked.FileOffset.QuadPart = static_cast<LONGLONG>(next);
    asked.Length.QuadPart = static_cast<LONGLONG>(bytes - next);
  }
  if (reader != handle) {
    (void)CloseHandle(reader);
  }
  if (told) {
    *had = allocated;
  }
  return told;
}

}  // namespace

// Only a file shorter than bytes is given their allocation: a smaller one
// would cut it.  Then the clusters that the first bytes lack, their holes
// and what lies past the end, are held against the volume's free space:
// counted by the allocated ranges of a sparse or compressed file (the only
// kinds with holes), and else by the file's allocation, which bounds its
// holes where the file is no longer than bytes; a longer file of another
// kind has none.  A sparse file whose holes cannot be counted has no room;
// a file that cannot be asked its size or volume leaves it to the writes.
bool reserve_space(int fd, std::uint64_t bytes) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) {
    return true;
  }
  if (static_cast<std::uint64_t>(size.QuadPart) < bytes) {
    FILE_ALLOCATION_INFO allocation = {};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes);
    if (!SetFileInformationByHandle(handle, FileAllocationInfo, &allocation,
                                    sizeof allocation)) {
      // Where nothing can be reserved (Wine has no FileAllocationInfo),
      // the count below tells.
      const DWORD error = GetLastError();
      if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
        return false;
      }
    }
  }
  FILE_STANDARD_INFO standard;
  FILE_BASIC_INFO basic;
  static wchar_t volume[kLongNameUnits];
  ULARGE_INTEGER free;
  DWORD sectors_per_cluster;
  DWORD bytes_per_sector;
  DWORD free_clusters;
  DWORD clusters;
  const wchar_t* final_path = final_name_of(handle);
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                    sizeof standard) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic) ||
      final_path == nullptr ||
      !GetVolumePathNameW(final_path, volume, kLongNameUnits) ||
      !GetDiskFreeSpaceExW(volume, &free, nullptr, nullptr)) {
    return true;
  }
  std::uint64_t cluster = 1;
  if (GetDiskFreeSpaceW(volume, &sectors_per_cluster, &bytes_per_sector,
                        &free_clusters, &clusters) &&
      sectors_per_cluster != 0 && bytes_per_sector != 0) {
    cluster = std::uint64_t{sectors_per_cluster} * bytes_per_sector;
  }
  const bool sparse = (basic.FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
  const bool compressed =
      (basic.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
  const std::uint64_t blocks = blocks_touched(0, bytes, cluster);
  std::uint64_t had = blocks;
  const bool counted = (sparse || compressed) &&
                       allocated_clusters(handle, bytes, cluster, &had);
  if (!counted && standard.EndOfFile.QuadPart >= 0 &&
      static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) <= bytes) {
    const std::uint64_t allocated =
        standard.AllocationSize.QuadPart > 0
            ? static_cast<std::uint64_t>(standard.AllocationSize.QuadPart)
            : 0;
    had = (allocated < bytes ? allocated : bytes) / cluster;
  } else if (!counted && sparse) {
    return false;
  }
  const std::uint64_t missing = had >= blocks ? 0 : blocks - had;
  return missing == 0 ||
         free.QuadPart / cluster >=
             blocks_needed(blocks, missing, cluster, kNoBlocksOfItsOwn);
}

bool truncate_file(int fd, std::uint64_t bytes) {
  return _chsize_s(fd, static_cast<long long>(bytes)) == 0;
}

namespace {

// A hash (FNV-1a) of the file's final name, for a file of one link; 0 where
// it cannot be had.
std::uint64_t place_of(HANDLE handle) {
  const wchar_t* name = final_name_of(handle);
  if (name == nullptr) {
    return 0;
  }
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const wchar_t* p = name; *p != 0; ++p) {
    hash = (hash ^ static_cast<std::uint16_t>(*p)) * 0x100000001b3;
  }
  return hash == 0 ? 1 : hash;
}

// Only a file on a disk has a number: the 128-bit id where the file system
// has one, else the 64-bit index.  Wine gives standard handles volume 0,
// which tells nothing.
FileStatus describe_handle(HANDLE handle) {
  FileStatus description = {};
  if (handle == INVALID_HANDLE_VALUE) {
    return description;
  }
  DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    return description;
  }
  description.backing_known = true;
  description.kind = kPipe;
  if (type == FILE_TYPE_DISK) {
    description.kind = kRegularFile;
  } else if (type == FILE_TYPE_CHAR) {
    description.kind = kCharacterDevice;
  }
  if (description.kind != kRegularFile) {
    return description;
  }
  LARGE_INTEGER size;
  if (GetFileSizeEx(handle, &size) && size.QuadPart >= 0) {
    description.size_known = true;
    description.size = static_cast<std::uint64_t>(size.QuadPart);
  }
  FileIdentity identity = {};
  FILE_ID_INFO info;
  BY_HANDLE_FILE_INFORMATION old;
  const bool has_old = GetFileInformationByHandle(handle, &old) != 0;
  if (has_old && (old.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    description.kind = kDirectory;
  }
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
    identity.volume = info.VolumeSerialNumber;
    static_assert(sizeof info.FileId.Identifier == sizeof identity.number);
    std::memcpy(identity.number, info.FileId.Identifier,
                sizeof identity.number);
  } else if (has_old) {
    identity.volume = old.dwVolumeSerialNumber;
    std::memcpy(identity.number, &old.nFileIndexLow, sizeof(DWORD));
    std::memcpy(identity.number + sizeof(DWORD), &old.nFileIndexHigh,
                sizeof(DWORD));
  } else {
    return description;
  }
  identity.volume_known = identity.volume != 0;
  identity.place = has_old && old.nNumberOfLinks == 1 ? place_of(handle) : 0;
  // Wine gives one file a volume under each drive letter, so its number
  // may name it on another volume too: the size and the times tell.
  identity.number_unsure = true;
  FILE_BASIC_INFO times;
  if (description.size_known &&
      GetFileInformationByHandleEx(handle, FileBasicInfo, &times,
                                   sizeof times)) {
    identity.times_known = true;
    identity.size = description.size;
    identity.modified_ns = times.LastWriteTime.QuadPart * 100;
    identity.changed_ns = times.ChangeTime.QuadPart * 100;
  }
  description.backing[0] = {identity, true};
  description.backing_count = 1;
  return description;
}

}  // namespace

FileStatus describe_descriptor(int fd) {
  return describe_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

FileKind kind_of(int fd) {
  return describe_descriptor(fd).kind;
}

bool size_of(int fd, std::uint64_t* size) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &length) ||
      length.QuadPart < 0) {
    return false;
  }
  *size = static_cast<std::uint64_t>(length.QuadPart);
  return true;
}

// Each description asks Windows afresh.
void look_afresh() {}

// Windows has no block devices that the tool opens as such.
std::uint64_t block_device_of(int /*fd*/) {
  return 0;
}

// Opened for its attributes alone, which no other handle's sharing can
// refuse: the command shell opens the file of a redirect ("Mixfade t.tab 64
// >> t.tab" in a batch file) without letting others write it.
FileStatus describe_path(const char* path) {
  WideName wide_path;
  FileStatus description = {};
  if (!to_utf16(path, wide_path)) {
    return description;
  }
  HANDLE handle = open_existing(wide_path, FILE_READ_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A name that no file can have (a wildcard, a "<", a "|") names none;
    // a device's name that opens nothing (CONOUT$ without a console) is
    // that device, and no file either.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        ((error == ERROR_INVALID_NAME || error == ERROR_BAD_PATHNAME) &&
         never_a_file_name(wide_path))) {
      description.kind = kMissing;
      description.backing_known = true;
    } else if (!literal_name(wide_path) &&
               is_device_name(last_name_of(wide_path))) {
      description.kind = kCharacterDevice;
      description.backing_known = true;
    }
    return description;
  }
  description = describe_handle(handle);
  (void)CloseHandle(handle);
  return description;
}
