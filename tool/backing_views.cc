// The file that holds the bytes of a file of a view of other files: an
// overlay's layer file, the file below a FUSE file system's source.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool/backing.h"
#include "tool/backing_walk.h"
#include "tool/mounts.h"

namespace {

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

}  // namespace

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
  if (depth > kMaxDepth || host_of(mount.source, &source) == kOtherMachine ||
      source[0] != '/' || !status_of(AT_FDCWD, source, &folder, &mounted) ||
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
