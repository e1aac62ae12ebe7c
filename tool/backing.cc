// What holds a file on Linux, as sysfs, the mount table and the loop devices
// tell it.
#include "tool/backing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/mounts.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

dev_t decoded_loop_device(std::uint64_t encoded) {
  return makedev(
      static_cast<unsigned>((encoded >> 8) & 0xfff),
      static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

bool parse_device(const char* text, dev_t* device) {
  char* colon = nullptr;
  char* end = nullptr;
  if (*text < '0' || *text > '9') {
    return false;
  }
  const unsigned long major_number = std::strtoul(text, &colon, 10);
  if (*colon != ':' || colon[1] < '0' || colon[1] > '9') {
    return false;
  }
  const unsigned long minor_number = std::strtoul(colon + 1, &end, 10);
  if (*end != '\0') {
    return false;
  }
  *device = makedev(static_cast<unsigned>(major_number),
                    static_cast<unsigned>(minor_number));
  return true;
}

bool read_kernel_field(const char* path, const char* key, char* value,
                       std::size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  char text[4096];
  const ssize_t length = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) {
    (void)close(fd);
  }
  text[length > 0 ? length : 0] = '\0';
  const std::size_t key_length = std::strlen(key);
  for (const char* line = text; *line != '\0';) {
    const std::size_t line_length = std::strcspn(line, "\n");
    if (std::strncmp(line, key, key_length) == 0) {
      const std::size_t value_length = line_length - key_length;
      if (value_length >= size) {
        return false;
      }
      std::memcpy(value, line + key_length, value_length);
      value[value_length] = '\0';
      return true;
    }
    line += line_length + (line[line_length] == '\n' ? 1 : 0);
  }
  return false;
}

namespace {

// The number of the mount that fd is open on, as /proc/self/fdinfo tells
// it, where statx does not (a kernel before 5.8, qemu-user); -1 where it
// cannot be had.
int mount_id_in_fdinfo(int fd) {
  char name[64];
  char field[32];
  (void)std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
  if (!read_kernel_field(name, "mnt_id:", field, sizeof field)) {
    return -1;
  }
  char* end = nullptr;
  const long id = std::strtol(field, &end, 10);
  return end != field && id > 0 && id <= INT_MAX ? static_cast<int>(id) : -1;
}

}  // namespace

bool status_of(int fd, const char* path, struct stat* st, Mounted* mounted) {
  struct statx sx = {};
  const bool of_fd = *path == '\0';
  const int flags = of_fd ? AT_EMPTY_PATH : 0;
  struct statfs fs;
  *mounted = {-1, 0};
  if (statx(fd, path, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    if (errno != ENOSYS) {
      return false;
    }
    // A kernel without statx: the status alone.
    if ((of_fd ? fstat(fd, st) : stat(path, st)) != 0) {
      return false;
    }
  } else {
    *st = {};
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = static_cast<ino_t>(sx.stx_ino);
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st->st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec),
                   static_cast<long>(sx.stx_mtime.tv_nsec)};
    st->st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec),
                   static_cast<long>(sx.stx_ctime.tv_nsec)};
    // qemu-user passes the mask on but leaves the number 0, which no mount
    // has.
    if ((sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id > 0 &&
        sx.stx_mnt_id <= INT_MAX) {
      mounted->id = static_cast<int>(sx.stx_mnt_id);
    }
  }
  // Only a regular file's volume is asked its type and mount: a device
  // node's or a FIFO's says nothing of what they are.
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
    return true;
  }
  if ((of_fd ? fstatfs(fd, &fs) : statfs(path, &fs)) == 0) {
    mounted->type = static_cast<std::uint32_t>(fs.f_type);
  }
  if (mounted->id < 0) {
    const int file = of_fd ? fd : open(path, O_PATH | O_CLOEXEC);
    mounted->id = file >= 0 ? mount_id_in_fdinfo(file) : -1;
    if (!of_fd && file >= 0) {
      (void)close(file);
    }
  }
  return true;
}

namespace {

// How far the walk follows one thing held by another before it gives up.
constexpr int kMaxDepth = 8;

FileIdentity identity_of(dev_t volume, ino_t number) {
  FileIdentity identity = {};
  identity.volume = static_cast<std::uint64_t>(volume);
  identity.volume_known = true;
  static_assert(sizeof number <= sizeof identity.number);
  std::memcpy(identity.number, &number, sizeof number);
  return identity;
}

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

// A disk is one file whichever node names it, on a volume no file system
// has.
FileIdentity disk_identity(dev_t disk) {
  return identity_of(~dev_t{0}, static_cast<ino_t>(disk));
}

// Whether a and b are one identity, field by field.
bool identical(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.volume_known == b.volume_known &&
         std::memcmp(a.number, b.number, sizeof a.number) == 0 &&
         a.number_unsure == b.number_unsure &&
         a.number_made_up == b.number_made_up &&
         a.times_known == b.times_known && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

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
void read_first_line(const char* path, SysfsLine& line) {
  const int fd = *path != '\0' ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  const ssize_t length = fd >= 0 ? read(fd, line, sizeof line - 1) : -1;
  if (fd >= 0) {
    (void)close(fd);
  }
  line[length > 0 ? length : 0] = '\0';
  line[std::strcspn(line, "\n")] = '\0';
}

// The file of sysfs about disk named by the parts after its directory;
// "" where it cannot be named.
void sysfs_name(const char* sysfs, Name& name, dev_t disk, const char* part,
                const char* more = "", const char* last = "") {
  (void)make_name(name, "%s/dev/block/%u:%u%s%s%s", sysfs, major(disk),
                  minor(disk), part, more, last);
}

// Whether the file at name is there; only ENOENT says that it is not.
Presence presence_of(const char* name) {
  struct stat st;
  if (name[0] == '\0') {
    return kUnknownPresence;
  }
  if (lstat(name, &st) == 0) {
    return kPresent;
  }
  return errno == ENOENT ? kAbsent : kUnknownPresence;
}

// Whether sysfs has the file about disk named by part.
Presence sysfs_has(const char* sysfs, dev_t disk, const char* part) {
  Name name;
  sysfs_name(sysfs, name, disk, part);
  return presence_of(name);
}

// The first line of the file of sysfs about disk named by the parts.
void read_sysfs_line(const char* sysfs, SysfsLine& line, dev_t disk,
                     const char* part, const char* more = "",
                     const char* last = "") {
  Name name;
  sysfs_name(sysfs, name, disk, part, more, last);
  read_first_line(name, line);
}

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

void add_disk_backing(const SystemFiles& system, dev_t disk, int fd,
                      bool holds_all, FileStatus* description, int depth);
void add_volume_backing_at_depth(const SystemFiles& system, dev_t volume,
                                 const Mounted& mounted,
                                 FileStatus* description, int depth);
// Where a file is found: by a descriptor open on it (or -1), or by its name
// here (or "").
struct Found {
  int fd;
  const char* name;
};
void add_file_backing(const SystemFiles& system, const struct stat& st,
                      const Mounted& mounted, bool holds_all, Found found,
                      FileStatus* description, int depth);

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

// What holds a volume whose device number names no disk, as its line of
// the mount table says.
void add_mount_backing(const SystemFiles& system, Mount* mount,
                       FileStatus* description, int depth) {
  const char* type = mount->type;
  if (depth > kMaxDepth) {
    description->backing_known = false;
  } else if (in_memory(type)) {
    // Nothing of it lies on a disk.
  } else if (std::strcmp(type, "btrfs") == 0) {
    add_btrfs_backing(system, mount->source, description, depth);
  } else if (std::strcmp(type, "overlay") == 0) {
    add_overlay_backing(system, mount->options, description, depth);
  } else {
    const char* path = mount->source;
    const SourceHost host = of_the_network(type) || is_fuse(type)
                                ? host_of(mount->source, &path)
                                : kNotOfTheNetwork;
    if (host == kOtherMachine) {
      return;
    }
    const Presence found = add_source_backing(system, path, description, depth);
    // A disk's format whose image or device cannot be found, or a directory
    // of this machine's that cannot, may be any file here.
    if (found == kUnknownPresence ||
        (found == kAbsent &&
         (host == kThisMachine || fuse_of_a_disk_format(type)))) {
      description->backing_known = false;
    }
  }
}

// --- Volumes and disks ----------------------------------------------------

// Where mounted lies: kAbsent for a file system in memory, which its type
// tells whatever the mount table shows (a memory file's mount is in none);
// else its line of the mount table, or kUnknownPresence where the table
// does not show it.
Presence find_volume(const SystemFiles& system, const Mounted& mounted,
                     Mount* mount) {
  if (in_memory(mounted.type)) {
    return kAbsent;
  }
  return find_mount(system.mountinfo, mounted.id, mount) == kPresent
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

void add_volume_backing_at_depth(const SystemFiles& system, dev_t volume,
                                 const Mounted& mounted,
                                 FileStatus* description, int depth) {
  Mount mount;
  const Presence found =
      major(volume) != 0 ? kAbsent : find_volume(system, mounted, &mount);
  add_backing_of_volume(system, volume, &mount, found, description, depth);
}

// Whether two files agree in every fact an overlay shows of its file but
// its number.
bool facts_agree(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the options of a mount, as the table gives them, hold option.
bool has_option(const char* options, const char* option) {
  const std::size_t length = std::strlen(option);
  for (const char* at = options; *at != '\0';) {
    const std::size_t field = std::strcspn(at, ",");
    if (field == length && std::strncmp(at, option, length) == 0) {
      return true;
    }
    at += field + (at[field] == ',' ? 1 : 0);
  }
  return false;
}

// The name here of the file that found names, in name; false where it has
// none.
bool name_of(Found found, Name& name) {
  if (found.name[0] != '\0') {
    return make_name(name, "%s", found.name);
  }
  Name link;
  if (found.fd < 0 || !make_name(link, "/proc/self/fd/%d", found.fd)) {
    return false;
  }
  const ssize_t length = readlink(link, name, sizeof name - 1);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof name - 1) {
    return false;
  }
  name[length] = '\0';
  return name[0] == '/';
}

// Adds the file that holds the data of a metacopy: an overlay's layer file
// that holds the file's attributes alone (layer i's, named inside below the
// layer's root), whose data lie in a layer below, at the name its redirect
// gives or else its own.  Where it cannot be found, or where the layer file
// may be a metacopy but the overlay's attributes of it cannot be read (the
// overlay shows other blocks than its own; the attributes are root's but on
// a userxattr mount), what holds the file's bytes is unknown.
void add_metacopy_data(const SystemFiles& system, const struct stat& st,
                       const struct stat& upper, const Layer* layers, int count,
                       int i, const char* inside, const char* prefix,
                       bool holds_all, FileStatus* description, int depth) {
  Name path;
  Name attribute;
  if (!make_name(path, "%s%s", layers[i].path, inside) ||
      !make_name(attribute, "%smetacopy", prefix)) {
    description->backing_known = false;
    return;
  }
  const bool metacopy = getxattr(path, attribute, nullptr, 0) >= 0;
  if (!metacopy && upper.st_blocks == st.st_blocks) {
    return;  // its data are its own
  }
  struct stat layer;
  Mounted mounted;
  Name data;
  ssize_t length = -1;
  if (metacopy && make_name(attribute, "%sredirect", prefix)) {
    length = getxattr(path, attribute, data, sizeof data - 1);
  }
  if (length > 0) {
    data[length] = '\0';
  }
  if (!metacopy || (length < 0 && errno != ENODATA)) {
    // Data somewhere below, at a name that cannot be read: the file of the
    // same name is one that may hold them.
    description->backing_known = false;
    length = -1;
  }
  Name below;
  const char* slash = std::strrchr(inside, '/');
  const int folder = static_cast<int>(slash - inside);
  if (length <= 0      ? !make_name(below, "%s", inside)
      : data[0] == '/' ? !make_name(below, "%s", data)
                       : !make_name(below, "%.*s/%s", folder, inside, data)) {
    description->backing_known = false;
    return;
  }
  for (int j = i + 1; j < count; ++j) {
    if (!make_name(path, "%s%s", layers[j].path, below)) {
      break;
    }
    if (status_of(AT_FDCWD, path, &layer, &mounted)) {
      if (S_ISREG(layer.st_mode) && layer.st_size == st.st_size) {
        add_file_backing(system, layer, mounted, holds_all, {-1, path},
                         description, depth + 1);
        return;
      }
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      break;
    }
  }
  description->backing_known = false;
}

// Kept out of line, as the next: their frames are large, and a hardened
// build touches every page of a frame that a file on a disk would enter
// for nothing.
//
// Adds the layer file that holds the bytes of an overlay's file st, found
// by found, on the overlay of mount: the upper file where it was copied up
// (and for a metacopy the file below that holds its data), else the file
// of the first lower layer that has it, taken only where its facts agree
// with those the overlay shows: layers are plain names, and a file may
// have been renamed (its redirect then names its lower file).  Where none
// is found, the file is told by its look-alikes alone.
// Notes that the file added at place in description holds the bytes of the
// described file itself (found by its descriptor), once.
void note_held_by(Found found, int place, FileStatus* description) {
  if (found.fd >= 0 && description->held_by == 0 &&
      place < description->backing_count) {
    description->held_by = place;
  }
}

// The path of the file that found names, below the root of the file system
// of mount, in inside: its name here less the mount point, after the
// folder the mount shows; false where it cannot be told.
bool path_inside(Found found, const Mount& mount, Name& inside) {
  Name name;
  if (!name_of(found, name)) {
    return false;
  }
  const std::size_t point_length = std::strlen(mount.point);
  const char* below = name;
  if (std::strcmp(mount.point, "/") != 0) {
    if (std::strncmp(name, mount.point, point_length) != 0 ||
        name[point_length] != '/') {
      return false;
    }
    below = name + point_length;
  }
  return make_name(inside, "%s%s",
                   std::strcmp(mount.root, "/") == 0 ? "" : mount.root, below);
}

[[gnu::noinline]] void add_overlay_file(const SystemFiles& system,
                                        const struct stat& st, Found found,
                                        const Mount& mount, bool holds_all,
                                        FileStatus* description, int depth) {
  Name inside;
  if (depth > kMaxDepth || !path_inside(found, mount, inside)) {
    return;
  }
  char options[kMountLineBytes];
  const std::size_t options_length = std::strlen(mount.options);
  if (options_length >= sizeof options) {
    return;
  }
  std::memcpy(options, mount.options, options_length + 1);
  // A userxattr mount keeps its attributes where their owner reads them.
  const char* prefix = has_option(mount.options, "userxattr")
                           ? "user.overlay."
                           : "trusted.overlay.";
  Layer layers[kMaxLayers];
  const int count = overlay_layers(options, layers);
  for (int i = 0; i < count && layers[i].kind != kDataLayer; ++i) {
    Name path;
    struct stat layer;
    Mounted mounted;
    if (!make_name(path, "%s%s", layers[i].path, inside)) {
      return;
    }
    if (!status_of(AT_FDCWD, path, &layer, &mounted)) {
      if (errno == ENOENT || errno == ENOTDIR) {
        continue;
      }
      return;
    }
    if (S_ISREG(layer.st_mode) && facts_agree(st, layer)) {
      const int place = description->backing_count;
      add_file_backing(system, layer, mounted, holds_all, {-1, path},
                       description, depth + 1);
      note_held_by(found, place, description);
      add_metacopy_data(system, st, layer, layers, count, i, inside, prefix,
                        holds_all, description, depth);
    }
    return;
  }
}

// Where the walk notes the files it found by name that hold all of the
// described file's bytes, while holders_of asks for them.
struct HolderNotes {
  Holder* holders;
  int max;
  int count;
};
HolderNotes* holder_notes = nullptr;

// Adds the file that a FUSE file system passing a folder of this machine
// through (bindfs) shows as its file st, found by found: the file of the
// same path below its source, taken only where its size and times agree
// (FUSE keeps a file's facts for a while after a write, so that facts
// that differ prove nothing).
[[gnu::noinline]] void add_passed_through_file(
    const SystemFiles& system, const struct stat& st, Found found,
    const Mount& mount, bool holds_all, FileStatus* description, int depth) {
  const char* source = mount.source;
  Name inside;
  Name path;
  struct stat folder;
  struct stat file;
  Mounted mounted;
  if (depth > kMaxDepth || fuse_of_a_disk_format(mount.type) ||
      host_of(mount.source, &source) == kOtherMachine || source[0] != '/' ||
      !status_of(AT_FDCWD, source, &folder, &mounted) ||
      !S_ISDIR(folder.st_mode) || !path_inside(found, mount, inside) ||
      !make_name(path, "%s%s", source, inside) ||
      !status_of(AT_FDCWD, path, &file, &mounted) || !S_ISREG(file.st_mode) ||
      !facts_agree(st, file)) {
    return;
  }
  const int place = description->backing_count;
  add_file_backing(system, file, mounted, holds_all, {-1, path}, description,
                   depth + 1);
  note_held_by(found, place, description);
}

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
  const bool unsure =
      on_a_disk ? mounted.type == FUSE_SUPER_MAGIC
                : in_table == kUnknownPresence ||
                      (in_table == kPresent && numbers_unsure(mount.type));
  FileIdentity identity = file_identity(st, unsure);
  identity.number_made_up = in_table == kPresent && numbers_made_up(mount.type);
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
  if (in_table == kPresent && std::strcmp(mount.type, "overlay") == 0) {
    add_overlay_file(system, st, found, mount, holds_all, description, depth);
  } else if (in_table == kPresent && is_fuse(mount.type)) {
    add_passed_through_file(system, st, found, mount, holds_all, description,
                            depth);
  }
  add_backing_of_volume(system, st.st_dev, &mount, in_table, description,
                        depth);
}

// The file behind a loop device, by the name sysfs gives it, where it is
// still the file of volume and number; false where it is not.
bool backing_file_status(const SysfsLine& backing, dev_t volume, ino_t number,
                         struct stat* st, Mounted* mounted) {
  return backing[0] != '\0' && std::strstr(backing, " (deleted)") == nullptr &&
         status_of(AT_FDCWD, backing, st, mounted) && st->st_dev == volume &&
         st->st_ino == number;
}

// The node of the loop device disk, opened to be asked what lies behind
// it, where the system's own sysfs is read (a test's tree names devices
// of its own) and the user may open it; -1 where not.
int open_loop_node(const SystemFiles& system, dev_t disk) {
  Name name;
  Name uevent;
  char device_name[256];
  if (std::strcmp(system.sysfs, "/sys") != 0 ||
      !make_name(name, "/dev/block/%u:%u", major(disk), minor(disk))) {
    return -1;
  }
  // Where udev keeps no links: the node named in the device's uevent.
  if (access(name, F_OK) != 0 &&
      (!make_name(uevent, "/sys/dev/block/%u:%u/uevent", major(disk),
                  minor(disk)) ||
       !read_kernel_field(uevent, "DEVNAME=", device_name,
                          sizeof device_name) ||
       !make_name(name, "/dev/%s", device_name))) {
    return -1;
  }
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 &&
      (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != disk)) {
    (void)close(fd);
    return -1;
  }
  return fd;
}

// A number of sysfs's file about disk named by part; false where it has
// none.
bool read_sysfs_number(const char* sysfs, dev_t disk, const char* part,
                       std::uint64_t* number) {
  SysfsLine line;
  read_sysfs_line(sysfs, line, disk, part);
  char* end = nullptr;
  *number = std::strtoull(line, &end, 10);
  return line[0] >= '0' && line[0] <= '9' && *end == '\0';
}

// Whether the file of st, which sysfs names as the loop device disk's, is
// of the size the device has: the file less the device's offset, to its
// size limit, in whole sectors.  No proof that it is the file, but a file
// put in its place under its name seldom fits.
bool fits_loop(const char* sysfs, dev_t disk, const struct stat& st) {
  std::uint64_t sectors;
  std::uint64_t offset;
  std::uint64_t limit;
  if (!read_sysfs_number(sysfs, disk, "/size", &sectors) ||
      !read_sysfs_number(sysfs, disk, "/loop/offset", &offset) ||
      !read_sysfs_number(sysfs, disk, "/loop/sizelimit", &limit)) {
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t bytes = size > offset ? size - offset : 0;
  if (limit != 0 && limit < bytes) {
    bytes = limit;
  }
  return bytes / 512 == sectors;
}

// The file or disk behind the loop device disk, asked of the device (open
// on fd, or opened here where it may be): exact, even for a file since
// removed, and a file at the name sysfs gives is taken only where it is
// that file.  Where the device cannot be asked, the file of sysfs's name
// is taken where it fits the device; else nothing is known of it.
void add_loop_backing(const SystemFiles& system, dev_t disk, int fd,
                      bool holds_all, FileStatus* description, int depth) {
  SysfsLine backing;
  read_sysfs_line(system.sysfs, backing, disk, "/loop/backing_file");
  struct loop_info64 loop = {};
  struct stat st;
  Mounted mounted = {-1, 0};
  const int node = fd >= 0 ? -1 : open_loop_node(system, disk);
  const bool asked = (fd >= 0 || node >= 0) &&
                     ioctl(fd >= 0 ? fd : node, LOOP_GET_STATUS64, &loop) == 0;
  if (node >= 0) {
    (void)close(node);
  }
  if (asked) {
    if (loop.lo_rdevice != 0) {
      const dev_t device = decoded_loop_device(loop.lo_rdevice);
      add_backing(disk_identity(device), holds_all, description);
      add_disk_backing(system, device, -1, holds_all, description, depth + 1);
      return;
    }
    const dev_t volume = decoded_loop_device(loop.lo_device);
    const ino_t number = static_cast<ino_t>(loop.lo_inode);
    if (!backing_file_status(backing, volume, number, &st, &mounted)) {
      // Removed, or its name taken since: the file by its number alone, on
      // a volume that the file at the name says nothing of.
      add_backing(identity_of(volume, number), holds_all, description);
      add_volume_backing_at_depth(system, volume, {-1, 0}, description, depth);
      return;
    }
  } else if (backing[0] == '\0' ||
             std::strstr(backing, " (deleted)") != nullptr ||
             !status_of(AT_FDCWD, backing, &st, &mounted) ||
             (!S_ISBLK(st.st_mode) && !fits_loop(system.sysfs, disk, st))) {
    description->backing_known = false;
    return;
  }
  if (S_ISBLK(st.st_mode)) {
    add_backing(disk_identity(st.st_rdev), holds_all, description);
    add_disk_backing(system, st.st_rdev, -1, holds_all, description, depth + 1);
  } else {
    add_file_backing(system, st, mounted, holds_all, {-1, backing}, description,
                     depth);
  }
}

// What holds the disk already added: the disk a partition is part of, the
// file or disk behind a loop device, the disks a mapped device (dm, md) is
// made of.  What sysfs cannot tell is left unknown.
void add_disk_backing(const SystemFiles& system, dev_t disk, int fd,
                      bool holds_all, FileStatus* description, int depth) {
  const char* sysfs = system.sysfs;
  if (depth > kMaxDepth || sysfs_has(sysfs, disk, "") != kPresent) {
    description->backing_known = false;
    return;
  }
  const Presence partition = sysfs_has(sysfs, disk, "/partition");
  SysfsLine line;
  if (partition == kPresent) {
    dev_t parent;
    read_sysfs_line(sysfs, line, disk, "/../dev");
    if (!parse_device(line, &parent)) {
      description->backing_known = false;
      return;
    }
    add_backing(disk_identity(parent), false, description);
    add_disk_backing(system, parent, -1, false, description, depth + 1);
    return;
  }
  const Presence loop =
      partition == kAbsent ? sysfs_has(sysfs, disk, "/loop") : kUnknownPresence;
  if (loop == kPresent) {
    add_loop_backing(system, disk, fd, holds_all, description, depth);
    return;
  }
  if (loop == kUnknownPresence) {
    description->backing_known = false;
    return;
  }
  // What a mapped device is made of; a disk of its own has none.
  Name slaves;
  sysfs_name(sysfs, slaves, disk, "/slaves");
  const Presence listed = for_each_entry(slaves, [&](const char* entry) {
    dev_t slave;
    read_sysfs_line(sysfs, line, disk, "/slaves/", entry, "/dev");
    if (!parse_device(line, &slave)) {
      description->backing_known = false;
      return;
    }
    add_backing(disk_identity(slave), holds_all, description);
    add_disk_backing(system, slave, -1, holds_all, description, depth + 1);
  });
  if (listed == kUnknownPresence) {
    description->backing_known = false;
  }
}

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
