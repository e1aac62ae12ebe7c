// What holds a volume whose device number names no disk, by the kind its
// line of the mount table gives: btrfs's devices, an overlay's layers, a
// source's device, image or folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tool/backing.h"
#include "tool/backing_walk.h"
#include "tool/mounts.h"

namespace {

bool is_btrfs(const char* type) {
  return std::strcmp(type, "btrfs") == 0;
}

bool is_overlay(const char* type) {
  return std::strcmp(type, "overlay") == 0;
}

bool is_fuse_overlay(const char* type) {
  return std::strcmp(type, "fuse.fuse-overlayfs") == 0;
}

// The kinds of volume that no disk's number names, the first whose type
// fits taken: a new kind of file system is a row here.  An overlay's numbers
// are made up (the number its file was first given, which the file that
// holds its bytes need not have), a FUSE file system's may be its source's,
// a network file system's the server's; a FUSE file system that reads a
// disk's format (fuse2fs, ntfs-3g) is held by its image or device alone.
constexpr VolumeKind kVolumeKinds[] = {
    {in_memory, kHeldByNothing, kFileOfItsOwn, false, false, false},
    {is_btrfs, kHeldByBtrfsDevices, kFileOfItsOwn, false, false, false},
    {is_overlay, kHeldByOverlayLayers, kFileInALayer, false, true, true},
    {fuse_of_a_disk_format, kHeldBySourceHere, kFileOfItsOwn, true, true,
     false},
    {is_fuse_overlay, kHeldBySourceHere, kFileBelowItsSource, false, true,
     true},
    {is_fuse, kHeldBySourceHere, kFileBelowItsSource, false, true, false},
    {of_the_network, kHeldBySourceHere, kFileOfItsOwn, false, true, false},
};

// A type of no row: held by the device, image or folder its source names.
constexpr VolumeKind kOtherVolume = {nullptr, kHeldBySource, kFileOfItsOwn,
                                     false,   false,         false};

}  // namespace

const VolumeKind& kind_of_volume(const SystemFiles& system, const char* type) {
  for (int i = 0; i < system.kind_count; ++i) {
    if (system.kinds[i].is(type)) {
      return system.kinds[i];
    }
  }
  for (const VolumeKind& kind : kVolumeKinds) {
    if (kind.is(type)) {
      return kind;
    }
  }
  return kOtherVolume;
}

namespace {

// Adds what holds a file system whose source is path: a disk (a device), an
// image (a file), or the volume of a directory (bindfs).  kAbsent where
// path names nothing here, or names no path at all.
Presence add_source_backing(const SystemFiles& system, const char* path,
                            FileStatus* description, int depth) {
  struct stat st;
  Mounted mounted;
  if (path[0] != '/') {
    return kAbsent;
  }
  if (!status_of(AT_FDCWD, path, &st, &mounted)) {
    return errno == ENOENT || errno == ENOTDIR ? kAbsent : kUnknownPresence;
  }
  if (S_ISBLK(st.st_mode)) {
    add_backing(disk_identity(st.st_rdev), false, description);
    add_disk_backing(system, st.st_rdev, -1, false, description, depth + 1);
  } else if (S_ISREG(st.st_mode)) {
    add_file_backing(system, st, mounted, false, {-1, path}, description,
                     depth + 1);
  } else if (S_ISDIR(st.st_mode)) {
    add_volume_backing_at_depth(system, st.st_dev, mounted, description,
                                depth + 1);
  } else {
    return kAbsent;  // "/dev/fuse", say: no file system's bytes
  }
  return kPresent;
}

// The devices of a btrfs, as it lists them itself under
// /sys/fs/btrfs/<fsid>/devices: the file system that source (the device
// it was mounted from, as the mount table names it) is one of.
void add_btrfs_backing(const SystemFiles& system, const char* source,
                       FileStatus* description, int depth) {
  // The kernel's name of the device, which the list uses.
  char real[PATH_MAX];
  const char* device = realpath(source, real) != nullptr ? real : source;
  const char* slash = std::strrchr(device, '/');
  const char* kernel_name = slash != nullptr ? slash + 1 : device;
  Name filesystems;
  Name fsid;
  fsid[0] = '\0';
  bool known = make_name(filesystems, "%s/fs/btrfs", system.sysfs) &&
               kernel_name[0] != '\0';
  known =
      known && for_each_entry(filesystems, [&](const char* entry) {
                 Name listed;
                 if (!make_name(listed, "%s/%s/devices/%s", filesystems, entry,
                                kernel_name)) {
                   known = false;
                 } else if (presence_of(listed) == kPresent) {
                   (void)make_name(fsid, "%s/%s/devices", filesystems, entry);
                 }
               }) == kPresent;
  if (!known || fsid[0] == '\0') {
    description->backing_known = false;
    return;
  }
  const Presence listed = for_each_entry(fsid, [&](const char* entry) {
    Name name;
    SysfsLine line;
    dev_t disk;
    if (make_name(name, "%s/%s/dev", fsid, entry)) {
      read_first_line(name, line);
    } else {
      line[0] = '\0';
    }
    if (!parse_device(line, &disk)) {
      description->backing_known = false;
      return;
    }
    add_backing(disk_identity(disk), false, description);
    add_disk_backing(system, disk, -1, false, description, depth + 1);
  });
  if (listed != kPresent) {
    description->backing_known = false;
  }
}

}  // namespace

// The layers of an overlay, from its mount's options (cut and unescaped in
// place), in the order the overlay looks in them: the upper, the lower ones
// from the top, then the data-only ones.  -1 where there are more than
// kMaxLayers.
int overlay_layers(char* options, Layer* layers) {
  struct Key {
    const char* text;
    LayerKind kind;
  };
  static const Key kKeys[] = {{"lowerdir=", kLowerLayer},
                              {"lowerdir+=", kLowerLayer},
                              {"upperdir=", kUpperLayer},
                              {"datadir+=", kDataLayer}};
  int count = 0;
  bool full = false;
  const auto add = [&](const char* path, LayerKind kind) {
    if (count == kMaxLayers) {
      full = true;
      return;
    }
    // The upper layer first, the rest in the order given.
    int at = count++;
    for (; kind == kUpperLayer && at > 0; --at) {
      layers[at] = layers[at - 1];
    }
    layers[at] = {path, kind};
  };
  char* save = nullptr;
  for (char* option = strtok_r(options, ",", &save); option != nullptr;
       option = strtok_r(nullptr, ",", &save)) {
    const Key* key = nullptr;
    for (const Key& k : kKeys) {
      if (std::strncmp(option, k.text, std::strlen(k.text)) == 0) {
        key = &k;
      }
    }
    if (key == nullptr) {
      continue;
    }
    char* text = option + std::strlen(key->text);
    unescape(text);
    // Layers are parted by ":", which a name holds as "\:"; those after
    // "::" hold data only.
    LayerKind kind = key->kind;
    for (char* layer = text; *layer != '\0';) {
      char* to = layer;
      char* from = layer;
      for (; *from != '\0' && *from != ':'; ++from) {
        if (from[0] == '\\' && from[1] != '\0') {
          ++from;
        }
        *to++ = *from;
      }
      const bool last = *from == '\0';
      *to = '\0';
      if (*layer == '\0') {
        kind = kDataLayer;
      } else {
        add(layer, kind);
      }
      if (last) {
        break;
      }
      layer = from + 1;
    }
  }
  return full ? -1 : count;
}

namespace {

// An overlay's layers, each a directory held by what holds its volume.  A
// layer that this mount namespace cannot see (a container's, named by the
// host) holds nothing that a run here could name.
void add_overlay_backing(const SystemFiles& system, char* options,
                         FileStatus* description, int depth) {
  Layer layers[kMaxLayers];
  const int count = overlay_layers(options, layers);
  if (count < 0) {
    description->backing_known = false;
    return;
  }
  for (int i = 0; i < count; ++i) {
    struct stat st;
    Mounted mounted;
    if (status_of(AT_FDCWD, layers[i].path, &st, &mounted)) {
      add_volume_backing_at_depth(system, st.st_dev, mounted, description,
                                  depth + 1);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      description->backing_known = false;
    }
  }
}

}  // namespace

// What holds a volume whose device number names no disk, as its line of
// the mount table says.
void add_mount_backing(const SystemFiles& system, Mount* mount,
                       FileStatus* description, int depth) {
  const VolumeKind& kind = kind_of_volume(system, mount->type);
  if (depth > kMaxDepth) {
    description->backing_known = false;
  } else if (kind.volume == kHeldByNothing) {
    // Nothing of it lies on a disk.
  } else if (kind.volume == kHeldByBtrfsDevices) {
    add_btrfs_backing(system, mount->source, description, depth);
  } else if (kind.volume == kHeldByOverlayLayers) {
    add_overlay_backing(system, mount->options, description, depth);
  } else {
    const char* path = mount->source;
    const SourceHost host = kind.volume == kHeldBySourceHere
                                ? host_of(mount->source, &path)
                                : kNotOfTheNetwork;
    if (host == kOtherMachine) {
      return;
    }
    const Presence found = add_source_backing(system, path, description, depth);
    // A disk's format whose image or device cannot be found, or a directory
    // of this machine's that cannot, may be any file here.
    if (found == kUnknownPresence ||
        (found == kAbsent && (host == kThisMachine || kind.needs_its_source))) {
      description->backing_known = false;
    }
  }
}
