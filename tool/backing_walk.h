// What the files of the walk of what holds a file share (backing.cc, the
// walk; backing_disks.cc, disks and loop devices as sysfs tells them;
// backing_kinds.cc, what holds each kind of volume; backing_views.cc, the
// file that holds an overlay's or a FUSE file system's file).
#ifndef MIXFADE_TOOL_BACKING_WALK_H_
#define MIXFADE_TOOL_BACKING_WALK_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool/backing.h"
#include "tool/mounts.h"
#include "tool/platform.h"

// How far the walk follows one thing held by another before it gives up.
constexpr int kMaxDepth = 8;

FileIdentity identity_of(dev_t volume, ino_t number);

// A disk is one file whichever node names it, on a volume no file system
// has.
FileIdentity disk_identity(dev_t disk);

// Adds a file or disk that holds the described file's bytes, once: a layer
// of an overlay and the file followed into it lie on one volume.
void add_backing(const FileIdentity& identity, bool holds_all,
                 FileStatus* description);

// A name of up to PATH_MAX bytes made as printf makes it; "" where it
// would not fit, which names nothing.
using Name = char[kNameBytes];

template <typename... Parts>
bool make_name(Name& name, const char* format, Parts... parts) {
  const int length = std::snprintf(name, sizeof name, format, parts...);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) {
    name[0] = '\0';
    return false;
  }
  return true;
}

// A line of sysfs: a name of up to PATH_MAX bytes, and " (deleted)".
using SysfsLine = char[kNameBytes + 16];

// The first line of a small file, such as sysfs keeps; "" when there is
// none.
void read_first_line(const char* path, SysfsLine& line);

// Whether the file at name is there; only ENOENT says that it is not.
Presence presence_of(const char* name);

// Calls visit with the name of each entry of the directory at path but "."
// and ".."; kAbsent where there is no such directory, kUnknownPresence
// where it cannot be read whole.
template <typename Visit>
Presence for_each_entry(const char* path, Visit visit) {
  const int directory =
      *path != '\0' ? open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (directory < 0) {
    return *path != '\0' && errno == ENOENT ? kAbsent : kUnknownPresence;
  }
  alignas(dirent64) char entries[4096];
  ssize_t length;
  while ((length = getdents64(directory, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") != 0 &&
          std::strcmp(entry->d_name, "..") != 0) {
        visit(entry->d_name);
      }
    }
  }
  (void)close(directory);
  return length < 0 ? kUnknownPresence : kPresent;
}

// Where a file is found: by a descriptor open on it (or -1), or by its name
// here (or "").
struct Found {
  int fd;
  const char* name;
};

// What holds the disk already added: the disk a partition is part of, the
// file or disk behind a loop device, the disks a mapped device (dm, md) is
// made of.  What sysfs cannot tell is left unknown.
void add_disk_backing(const SystemFiles& system, dev_t disk, int fd,
                      bool holds_all, FileStatus* description, int depth);

void add_volume_backing_at_depth(const SystemFiles& system, dev_t volume,
                                 const Mounted& mounted,
                                 FileStatus* description, int depth);

// The file of st, mounted as mounted, and what holds it.
void add_file_backing(const SystemFiles& system, const struct stat& st,
                      const Mounted& mounted, bool holds_all, Found found,
                      FileStatus* description, int depth);

// What holds a volume whose device number names no disk, as its line of
// the mount table says.
void add_mount_backing(const SystemFiles& system, Mount* mount,
                       FileStatus* description, int depth);

// An overlay's layer, as its mount's options name it.
enum LayerKind {
  kUpperLayer,
  kLowerLayer,
  kDataLayer,  // holds only the data of metacopies above it
};

struct Layer {
  const char* path;
  LayerKind kind;
};

inline constexpr int kMaxLayers = 128;

// The layers of an overlay, from its mount's options (cut and unescaped in
// place), in the order the overlay looks in them: the upper, the lower ones
// from the top, then the data-only ones.  -1 where there are more than
// kMaxLayers.
int overlay_layers(char* options, Layer* layers);

// Adds the layer file that holds the bytes of an overlay's file st, found
// by found, on the overlay of mount, and what holds it.
[[gnu::noinline]] void add_overlay_file(const SystemFiles& system,
                                        const struct stat& st, Found found,
                                        const Mount& mount, bool holds_all,
                                        FileStatus* description, int depth);

// Adds the file that a FUSE file system passing a folder of this machine
// through (bindfs) shows as its file st, found by found: the file of the
// same path below its source, taken only where its size and times agree
// (FUSE keeps a file's facts for a while after a write, so that facts
// that differ prove nothing).
[[gnu::noinline]] void add_passed_through_file(
    const SystemFiles& system, const struct stat& st, Found found,
    const Mount& mount, bool holds_all, FileStatus* description, int depth);

#endif  // MIXFADE_TOOL_BACKING_WALK_H_
