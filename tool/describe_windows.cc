// The platform layer for Windows: what a file is, as its handle tells it
// (its kind, size and identity), and the room its volume has for a table.
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <winioctl.h>

#include <cstdint>
#include <cstring>

#include "tool/platform.h"
#include "tool/platform_windows.h"
#include "tool/space.h"

namespace {

// The name the system gives the file of handle, in a buffer the next call
// reuses; none where it cannot tell it.
const wchar_t* final_name_of(HANDLE handle) {
  static wchar_t name[kLongNameUnits];
  const DWORD length =
      GetFinalPathNameByHandleW(handle, name, kLongNameUnits, 0);
  return length == 0 || length >= kLongNameUnits ? nullptr : name;
}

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
