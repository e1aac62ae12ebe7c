// What holds a file on Linux: the walk from a file to its volume, and from
// a volume to what holds it (disks in backing_disks.cc, the kinds of volume
// in backing_kinds.cc, the views of other files in backing_views.cc).
#include "tool/backing.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <linux/fs.h>
#include <linux/magic.h>

#include <cstdint>
#include <cstring>

#include "tool/backing_walk.h"
#include "tool/mounts.h"

FileIdentity identity_of(dev_t volume, ino_t number) {
  FileIdentity identity = {};
  identity.volume = static_cast<std::uint64_t>(volume);
  identity.volume_known = true;
  static_assert(sizeof number <= sizeof identity.number);
  std::memcpy(identity.number, &number, sizeof number);
  return identity;
}

namespace {

// A file with what its status says besides its number, by which a
// look-alike is told where the number is unsure.
FileIdentity file_identity(const struct stat& st, bool number_unsure) {
  FileIdentity identity = identity_of(st.st_dev, st.st_ino);
  identity.number_unsure = number_unsure;
  identity.times_known = true;
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.modified_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
      st.st_mtim.tv_nsec;
  identity.changed_ns =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 +
      st.st_ctim.tv_nsec;
  return identity;
}

}  // namespace

// A disk is one file whichever node names it, on a volume no file system
// has.
FileIdentity disk_identity(dev_t disk) {
  return identity_of(~dev_t{0}, static_cast<ino_t>(disk));
}

namespace {

// Whether a and b are one identity, field by field.
bool identical(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.volume_known == b.volume_known &&
         std::memcmp(a.number, b.number, sizeof a.number) == 0 &&
         a.number_unsure == b.number_unsure &&
         a.number_made_up == b.number_made_up &&
         a.times_known == b.times_known && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

}  // namespace

// Adds a file or disk that holds the described file's bytes, once: a layer
// of an overlay and the file followed into it lie on one volume.
void add_backing(const FileIdentity& identity, bool holds_all,
                 FileStatus* description) {
  for (int i = 0; i < description->backing_count; ++i) {
    const Backing& known = description->backing[i];
    if (known.holds_all == holds_all && identical(known.identity, identity)) {
      return;
    }
  }
  if (description->backing_count == kMaxBacking) {
    description->backing_known = false;
    return;
  }
  description->backing[description->backing_count++] = {identity, holds_all};
}

namespace {

// Where mounted lies: kAbsent for a file system in memory, which its type
// tells whatever the mount table shows (a memory file's mount is in none);
// else its line of the mount table, or kUnknownPresence where the table
// does not show it.
Presence find_volume(const SystemFiles& system, const Mounted& mounted,
                     Mount* mount) {
  if (in_memory(mounted.type)) {
    return kAbsent;
  }
  return find_mount(system.mountinfo, system.mounts, mounted.id, mount) ==
                 kPresent
             ? kPresent
             : kUnknownPresence;
}

// What holds the disk of a volume, as sysfs told it last: a run describes
// each of its files, and most of them lie on one volume.  Kept for the
// sysfs root it was read under, and for depth 0 alone.
struct VolumeDisk {
  bool held;
  char sysfs[kNameBytes];
  dev_t disk;
  FileStatus backing;
};

VolumeDisk last_volume_disk;

// Adds the disk of volume, and what holds it, to description.
void add_volume_disk(const SystemFiles& system, dev_t volume,
                     FileStatus* description, int depth) {
  if (depth != 0) {
    add_backing(disk_identity(volume), false, description);
    add_disk_backing(system, volume, -1, false, description, depth + 1);
    return;
  }
  VolumeDisk& last = last_volume_disk;
  if (!last.held || last.disk != volume ||
      std::strcmp(last.sysfs, system.sysfs) != 0) {
    last.backing = {};
    last.backing.backing_known = true;
    add_backing(disk_identity(volume), false, &last.backing);
    add_disk_backing(system, volume, -1, false, &last.backing, 1);
    last.disk = volume;
    last.held = std::strlen(system.sysfs) < sizeof last.sysfs;
    if (last.held) {
      std::memcpy(last.sysfs, system.sysfs, std::strlen(system.sysfs) + 1);
    }
  }
  for (int i = 0; i < last.backing.backing_count; ++i) {
    add_backing(last.backing.backing[i].identity,
                last.backing.backing[i].holds_all, description);
  }
  description->backing_known =
      description->backing_known && last.backing.backing_known;
}

// The backing of a file on volume, whose line of the mount table is mount
// where found is kPresent.
void add_backing_of_volume(const SystemFiles& system, dev_t volume,
                           Mount* mount, Presence found,
                           FileStatus* description, int depth) {
  if (major(volume) != 0) {
    add_volume_disk(system, volume, description, depth);
  } else if (found == kPresent) {
    add_mount_backing(system, mount, description, depth);
  } else if (found == kUnknownPresence) {
    description->backing_known = false;
  }
}

}  // namespace

void add_volume_backing_at_depth(const SystemFiles& system, dev_t volume,
                                 const Mounted& mounted,
                                 FileStatus* description, int depth) {
  Mount mount;
  const Presence found =
      major(volume) != 0 ? kAbsent : find_volume(system, mounted, &mount);
  add_backing_of_volume(system, volume, &mount, found, description, depth);
}

namespace {

// Where the walk notes the files it found by name that hold all of the
// described file's bytes, while holders_of asks for them.
struct HolderNotes {
  Holder* holders;
  int max;
  int count;
};

HolderNotes* holder_notes = nullptr;

}  // namespace

// The file of st, mounted as mounted, and what holds it.
void add_file_backing(const SystemFiles& system, const struct stat& st,
                      const Mounted& mounted, bool holds_all, Found found,
                      FileStatus* description, int depth) {
  Mount mount;
  // A volume on a disk needs no line of the mount table where its type is
  // known: of those, only FUSE's (fuseblk) numbers may be another's.
  const bool on_a_disk = major(st.st_dev) != 0 && mounted.type != 0;
  const Presence in_table =
      on_a_disk ? kAbsent : find_volume(system, mounted, &mount);
  // Where the mount table cannot say what the volume is, its numbers may
  // be any volume's.
  const VolumeKind* kind =
      in_table == kPresent ? &kind_of_volume(system, mount.type) : nullptr;
  const bool unsure = on_a_disk ? mounted.type == FUSE_SUPER_MAGIC
                                : in_table == kUnknownPresence ||
                                      (kind != nullptr && kind->numbers_unsure);
  FileIdentity identity = file_identity(st, unsure);
  identity.number_made_up = kind != nullptr && kind->numbers_made_up;
  add_backing(identity, holds_all, description);
  HolderNotes* notes = holder_notes;
  if (holds_all && found.fd < 0 && notes != nullptr &&
      notes->count < notes->max) {
    Holder& holder = notes->holders[notes->count];
    const std::size_t length = std::strlen(found.name);
    if (length > 0 && length < sizeof holder.name) {
      std::memcpy(holder.name, found.name, length + 1);
      holder.volume = st.st_dev;
      holder.number = st.st_ino;
      ++notes->count;
    }
  }
  if (kind != nullptr && kind->file == kFileInALayer) {
    add_overlay_file(system, st, found, mount, holds_all, description, depth);
  } else if (kind != nullptr && kind->file == kFileBelowItsSource) {
    add_passed_through_file(system, st, found, mount, holds_all, description,
                            depth);
  }
  add_backing_of_volume(system, st.st_dev, &mount, in_table, description,
                        depth);
}

namespace {

// The bytes of the disk that fd is open on; none for -1, since a run
// decides only by the size of a disk it has open.
bool disk_size(int fd, std::uint64_t* bytes) {
  return fd >= 0 && ioctl(fd, BLKGETSIZE64, bytes) == 0;
}

}  // namespace

FileStatus description_of(const struct stat& st, const Mounted& mounted, int fd,
                          const SystemFiles& system) {
  FileStatus description = {};
  description.backing_known = true;
  if (S_ISBLK(st.st_mode)) {
    description.kind = kBlockDevice;
    description.device = static_cast<std::uint64_t>(st.st_rdev);
    description.size_known = disk_size(fd, &description.size);
    add_backing(disk_identity(st.st_rdev), true, &description);
    add_disk_backing(system, st.st_rdev, fd, true, &description, 0);
    return description;
  }
  if (S_ISREG(st.st_mode)) {
    description.kind = kRegularFile;
    // The kernel's own files (under /proc) say they hold nothing.
    description.size_known = st.st_size > 0;
    description.size = static_cast<std::uint64_t>(st.st_size);
    add_file_backing(system, st, mounted, true, {fd, ""}, &description, 0);
    return description;
  }
  add_backing(identity_of(st.st_dev, st.st_ino), true, &description);
  if (S_ISDIR(st.st_mode)) {
    description.kind = kDirectory;
  } else {
    description.kind = S_ISCHR(st.st_mode) ? kCharacterDevice : kPipe;
  }
  return description;
}

void add_volume_backing(dev_t volume, const Mounted& mounted,
                        FileStatus* description, const SystemFiles& system) {
  add_volume_backing_at_depth(system, volume, mounted, description, 0);
}

int holders_of(const struct stat& st, const Mounted& mounted, int fd,
               const SystemFiles& system, Holder* holders, int max) {
  HolderNotes notes = {holders, max, 0};
  holder_notes = &notes;
  (void)description_of(st, mounted, fd, system);
  holder_notes = nullptr;
  return notes.count;
}
