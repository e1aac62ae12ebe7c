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
// After windows.h, which it needs.
#include <shellapi.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "tool/platform.h"

namespace {

void append_utf8(std::uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
    return;
  }
  int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
  static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  *out += static_cast<char>(kLead[tail] | (c >> (6 * tail)));
  for (int i = tail - 1; i >= 0; --i) {
    *out += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
  }
}

// A name in UTF-8; half a surrogate pair is spelt as three bytes (WTF-8),
// which shows the name and which to_utf16 refuses.
std::string to_utf8(const wchar_t* name) {
  std::string out;
  for (const wchar_t* p = name; *p != 0; ++p) {
    std::uint32_t c = static_cast<std::uint16_t>(*p);
    std::uint32_t next = static_cast<std::uint16_t>(p[1]);
    if (c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
      ++p;
    }
    append_utf8(c, &out);
  }
  return out;
}

// A UTF-8 name as Windows takes it; false for bytes that are not UTF-8,
// among them a surrogate half spelt out by to_utf8.
bool to_utf16(const char* name, std::wstring* out) {
  for (const char* p = name; *p != 0; ++p) {
    if (static_cast<unsigned char>(p[0]) == 0xED &&
        (static_cast<unsigned char>(p[1]) & 0xE0) == 0xA0) {
      return false;
    }
  }
  int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (length <= 0) {
    return false;
  }
  out->assign(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, out->data(),
                          length) != length) {
    return false;
  }
  out->pop_back();  // the terminating null
  return true;
}

// A handle on the file or directory that path names, with access, that lets
// every other handle read, write and delete it as before.
HANDLE open_existing(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

// A directory opens only as a handle of its own, whose reads fail: what open
// gives for a directory on POSIX systems, so a directory is no table alike on
// both.
int open_directory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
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

// The longest name Windows takes, in UTF-16 units, its end included.
constexpr DWORD kLongNameUnits = 32768;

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
void use_exact_arguments(int* argc, char*** argv) {
  static std::vector<std::string> arguments;
  static std::vector<char*> pointers;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    count = 0;
  }
  for (int i = 0; i < count; ++i) {
    arguments.push_back(to_utf8(wide[i]));
  }
  for (std::string& argument : arguments) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);
  if (wide != nullptr) {
    (void)LocalFree(wide);
  }
  *argc = count;
  *argv = pointers.data();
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

// The C runtime keeps descriptors 0 to 2 for the standard streams even when
// the process has no such handle, so no file can take their place, and
// Windows has neither SIGPIPE, SIGXFSZ nor SIGHUP: a failed write is
// reported as such.
bool set_up_process(int* argc, char*** argv) {
  use_exact_arguments(argc, argv);
  show_utf8_on_console();
  return true;
}

// Opening a pipe never waits for its other end on Windows.
int open_descriptor(const char* path, FileAccess access) {
  std::wstring wide_path;
  if (!to_utf16(path, &wide_path)) {
    return -1;
  }
  // An existing copy is opened as it is: Windows has no protections of
  // shared directories that only a creating open would meet.
  const int mode = access == kUpdateAccess      ? _O_RDWR
                   : access == kWriteOverAccess ? _O_WRONLY
                                                : _O_RDONLY;
  int fd = _wopen(wide_path.c_str(), mode | _O_BINARY | _O_NOINHERIT);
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

bool lock_file(int fd, LockKind kind, bool wait) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED place = lock_place();
  const DWORD flags = (kind == kExclusiveLock ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                      (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(handle, flags, 0, 1, 0, &place)) {
    return true;
  }
  return GetLastError() != ERROR_LOCK_VIOLATION;
}

void unlock_file(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED place = lock_place();
  (void)UnlockFileEx(handle, 0, 1, 0, &place);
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
std::size_t last_name_at(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator != std::wstring::npos) {
    return separator + 1;
  }
  return path.size() >= 2 && path[1] == L':' ? 2 : 0;
}

// Whether name, the last of a path, is one of the devices' (CON, CONOUT$,
// NUL, COM1, ...), with or without an extension, as Windows reads it.
bool is_device_name(const std::wstring& name) {
  std::wstring stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') {
    stem.pop_back();
  }
  for (wchar_t& c : stem) {
    c = c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
  }
  static const wchar_t* const kDevices[] = {L"CON", L"PRN",    L"AUX",
                                            L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* device : kDevices) {
    if (stem == device) {
      return true;
    }
  }
  const bool numbered = stem.size() == 4 && stem[3] >= L'1' && stem[3] <= L'9';
  return numbered &&
         (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0);
}

// Whether path holds a character that no name of a file may hold (past a
// leading "\\?\" or "\\.\"), so that it names no file at all.
bool never_a_file_name(const std::wstring& path) {
  const std::size_t from =
      path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0
          ? 4
          : 0;
  if (path.find_first_of(L"<>\"|?*", from) != std::wstring::npos) {
    return true;
  }
  for (wchar_t c : path) {
    if (c < 32) {
      return true;
    }
  }
  return false;
}

// Whether Windows takes name as the last name of a new file: no character
// it refuses there, no end in a dot or a blank, and no device's name.
bool takes_as_file_name(const std::wstring& name) {
  return !name.empty() && name.back() != L'.' && name.back() != L' ' &&
         name.find(L':') == std::wstring::npos && !never_a_file_name(name) &&
         !is_device_name(name);
}

// A hidden file of the directory's own with a name no other program can
// guess, which no other handle may open, read, rename or delete, and which
// its close deletes until it is named.
HANDLE make_hidden_file(const std::wstring& directory) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned int high = 0;
    unsigned int low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) {
      return INVALID_HANDLE_VALUE;
    }
    wchar_t name[32];
    (void)std::swprintf(name, sizeof name / sizeof name[0],
                        L".Mixfade-%08x%08x", high, low);
    const std::wstring hidden = directory + name;
    HANDLE handle =
        CreateFileW(hidden.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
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
    (void)DeleteFileW(hidden.c_str());
    return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

bool make_new_file(const char* path, NewFile* file) {
  std::wstring wide_path;
  if (!to_utf16(path, &wide_path) || std::strlen(path) >= sizeof file->name) {
    return false;
  }
  const std::size_t at = last_name_at(wide_path);
  if (!takes_as_file_name(wide_path.substr(at))) {
    return false;
  }
  std::memcpy(file->name, path, std::strlen(path) + 1);
  HANDLE handle = make_hidden_file(wide_path.substr(0, at));
  if (handle == INVALID_HANDLE_VALUE) {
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
  std::wstring wide_path;
  if (!to_utf16(file->name, &wide_path)) {
    return false;
  }
  // The whole name, which the system takes whatever the directory.
  static wchar_t name[kLongNameUnits];
  const DWORD length =
      GetFullPathNameW(wide_path.c_str(), kLongNameUnits, name, nullptr);
  if (length == 0 || length >= kLongNameUnits) {
    return false;
  }
  const DWORD name_bytes = length * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = name_bytes;
  std::memcpy(rename->FileName, name, name_bytes + sizeof(wchar_t));
  FILE_BASIC_INFO shown = {};
  shown.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  FILE_DISPOSITION_INFO kept = {FALSE};
  return SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size())) &&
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

// Only a file shorter than bytes is given their allocation: a smaller one
// would cut it.
Reservation reserve_space(int fd, std::uint64_t bytes) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size) ||
      static_cast<std::uint64_t>(size.QuadPart) >= bytes) {
    return kUnreserved;
  }
  FILE_ALLOCATION_INFO allocation = {};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes);
  if (SetFileInformationByHandle(handle, FileAllocationInfo, &allocation,
                                 sizeof allocation)) {
    return kReserved;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
    return kNoRoomLeft;
  }
  // Where nothing can be reserved (Wine has no FileAllocationInfo): the
  // free space of the file's volume against what the file lacks.
  FILE_STANDARD_INFO standard;
  static wchar_t volume[kLongNameUnits];
  ULARGE_INTEGER free;
  const wchar_t* final_path = final_name_of(handle);
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                    sizeof standard) ||
      final_path == nullptr ||
      !GetVolumePathNameW(final_path, volume, kLongNameUnits) ||
      !GetDiskFreeSpaceExW(volume, &free, nullptr, nullptr)) {
    return kUnreserved;
  }
  const std::uint64_t allocated =
      standard.AllocationSize.QuadPart > 0
          ? static_cast<std::uint64_t>(standard.AllocationSize.QuadPart)
          : 0;
  return free_space_holds(free.QuadPart, allocated, bytes) ? kUnreserved
                                                           : kNoRoomLeft;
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
FileDescription describe_handle(HANDLE handle) {
  FileDescription description = {};
  if (handle == INVALID_HANDLE_VALUE) {
    return description;
  }
  DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    return description;
  }
  description.stores_told = true;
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
  description.stores[0] = {identity, true};
  description.store_count = 1;
  return description;
}

}  // namespace

FileDescription describe_descriptor(int fd) {
  return describe_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

// Opened for its attributes alone, which no other handle's sharing can
// refuse: the command shell opens the file of a redirect ("Mixfade t.tab 64
// >> t.tab" in a batch file) without letting others write it.
FileDescription describe_path(const char* path) {
  std::wstring wide_path;
  FileDescription description = {};
  if (!to_utf16(path, &wide_path)) {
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
      description.stores_told = true;
    } else if (is_device_name(wide_path.substr(last_name_at(wide_path)))) {
      description.kind = kCharacterDevice;
      description.stores_told = true;
    }
    return description;
  }
  description = describe_handle(handle);
  (void)CloseHandle(handle);
  return description;
}
