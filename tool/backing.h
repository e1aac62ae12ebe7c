// What holds a file on Linux: the disk of a regular file's volume, the disk
// a partition is part of, the file or disk behind a loop device (asked of
// the device where it is open), the disks a mapped device (dm, md) is made
// of, and on down, as sysfs tells it.  A volume whose device number names
// no disk (btrfs, an overlay, FUSE, a network or memory file system) is
// found in the mount table by its mount's number, and followed to what its
// type says it is made of: btrfs's devices, an overlay's layers, a FUSE or
// network file system's source.  What the system cannot say is left
// unknown: backing_known false.
#ifndef MIXFADE_TOOL_BACKING_H_
#define MIXFADE_TOOL_BACKING_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tool/mounts.h"
#include "tool/platform.h"

// What holds a kind of volume whose device number names no disk.
enum VolumeHolders {
  kHeldByNothing,        // kept in memory
  kHeldBySource,         // the device, image or folder its source names
  kHeldBySourceHere,     // the same, where its source ("host:path",
                         // "//host/share") names this machine; nothing of
                         // another machine's
  kHeldByBtrfsDevices,   // the devices its own list in sysfs names
  kHeldByOverlayLayers,  // the folders its options name as its layers
};

// Where the bytes of a file of a kind of volume lie besides what holds the
// volume.
enum FileHolder {
  kFileOfItsOwn,        // nowhere else
  kFileInALayer,        // in the layer file of its path (an overlay)
  kFileBelowItsSource,  // in the file of its path below its source, where
                        // that is a folder of this machine (bindfs)
};

// A kind of volume, by its type in the mount table: how what holds it is
// found, whether that is all of it, and whether its numbers are sure.  A
// type of no row is held by its source, numbers sure.
struct VolumeKind {
  bool (*is)(const char* type);  // whether a mount's type is of the kind
  VolumeHolders volume;
  FileHolder file;
  bool needs_its_source;  // where its source is not found, what holds it
                          // may be any file here
  bool numbers_unsure;    // its files' numbers may be another volume's
  bool numbers_made_up;   // a number tells nothing of which file it is
};

// Where the kernel tells what a file lies on: a run reads the system's own
// ("/sys" and "/proc/self/mountinfo", the table read again once the run
// holds its locks); a test, trees of its own, and may know kinds of volume
// besides the walk's own.
struct SystemFiles {
  const char* sysfs;
  const char* mountinfo;
  MountTable* mounts;       // mountinfo's text, read at the first look
  const VolumeKind* kinds;  // looked at before the walk's own; or nullptr
  int kind_count;
};

// The kind of volume of a mount of type, system's kinds first.
const VolumeKind& kind_of_volume(const SystemFiles& system, const char* type);

// Where a file is mounted: its mount's number in the mount table, and its
// file system's type as statfs gives it, which tells a file system in
// memory whose mount the table does not show (a memory file's).
struct Mounted {
  int id;              // -1 where the system does not tell it
  std::uint32_t type;  // f_type, 0 where the system does not tell it
};

// What st says of the file that fd (or -1) is open on, mounted as mounted,
// and what holds it.
FileStatus description_of(const struct stat& st, const Mounted& mounted, int fd,
                          const SystemFiles& system);

// A file found by its name to hold all of another's bytes: an overlay's
// layer file, a loop device's file.
inline constexpr int kMaxHolderNames = 4;

struct Holder {
  char name[kNameBytes];
  dev_t volume;
  ino_t number;
};

// The files besides the one of st (open on fd) that hold all of its bytes
// and were found by name, at most max of them, into holders; their count.
int holders_of(const struct stat& st, const Mounted& mounted, int fd,
               const SystemFiles& system, Holder* holders, int max);

// Adds what holds the files of the volume of device number volume, mounted
// as mounted: a directory's, for a file to be made in it.
void add_volume_backing(dev_t volume, const Mounted& mounted,
                        FileStatus* description, const SystemFiles& system);

// The status of the file that path names (symlinks followed), or with path
// "" that fd is open on, and where it is mounted.  False, errno set, where
// there is none.
bool status_of(int fd, const char* path, struct stat* st, Mounted* mounted);

// What a small file of the kernel's (sysfs, /proc) says after key at the
// start of one of its lines ("mnt_id:", "DEVNAME="), to the line's end, in
// value of size bytes; false where it says nothing of key, or more than
// value holds.
bool read_kernel_field(const char* path, const char* key, char* value,
                       std::size_t size);

// "8:1" as sysfs writes a device number: a major, a colon, a minor and
// nothing else.
bool parse_device(const char* text, dev_t* device);

// A device number as a loop device's status gives it (the kernel's 64-bit
// encoding of a major of 12 bits and a minor of 20).
dev_t decoded_loop_device(std::uint64_t encoded);

#endif  // MIXFADE_TOOL_BACKING_H_
