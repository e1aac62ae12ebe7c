// The platform layer for Linux: a copy made as a new file, unnamed or
// hidden until it is whole, then given its name.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tool/files_linux.h"
#include "tool/platform.h"

namespace {

// Whether the kernel would follow the symlink at path, st its status: not
// one in a sticky directory that others may write and that neither its
// follower nor the directory's owner owns (fs.protected_symlinks).
bool may_follow(const char* path, const struct stat& st) {
  return shared_directory_lets(path, st, S_IWOTH);
}
}  // namespace

// Where a new file named path is to appear: path itself, or the name that a
// symlink to nowhere (through any chain of them) leads to.  False where no
// new file can take that name.
bool new_file_name(const char* path, char (&name)[kNameBytes]) {
  if (!fitted(std::snprintf(name, sizeof name, "%s", path))) {
    return false;
  }
  for (int hops = 0; hops <= 40; ++hops) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || name[length - 1] == '/') {
      errno = EISDIR;
      return false;
    }
    struct stat st;
    if (lstat(name, &st) != 0) {
      return errno == ENOENT;
    }
    if (!S_ISLNK(st.st_mode)) {
      errno = EEXIST;
      return false;
    }
    char target[kNameBytes];
    const ssize_t target_length = readlink(name, target, sizeof target);
    if (!may_follow(name, st) || target_length <= 0 ||
        static_cast<std::size_t>(target_length) == sizeof target) {
      errno = EACCES;
      return false;
    }
    target[target_length] = '\0';
    char directory[kNameBytes];
    const bool followed =
        target[0] == '/'
            ? fitted(std::snprintf(name, sizeof name, "%s", target))
            : directory_of(name, directory) &&
                  fitted(std::snprintf(name, sizeof name, "%s/%s", directory,
                                       target));
    if (!followed) {
      return false;
    }
  }
  errno = ELOOP;
  return false;
}
namespace {

// Whether the file at name is the one of volume and number.
bool is_file(const char* name, std::uint64_t volume, std::uint64_t number) {
  struct stat st;
  return lstat(name, &st) == 0 && st.st_dev == volume && st.st_ino == number;
}

// A file of the directory's own with a name no other program can guess, on a
// file system that has no unnamed files; its name is set only once it is
// made.
int make_hidden_file(const char* directory, NewFile* file) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long random = 0;
    char name[kNameBytes];
    if (getrandom(&random, sizeof random, 0) != sizeof random ||
        !fitted(std::snprintf(name, sizeof name, "%s/.Mixfade-%016llx",
                              directory, random))) {
      return -1;
    }
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
      std::memcpy(file->hidden, name, sizeof name);
      file->volume = st.st_dev;
      file->number = st.st_ino;
      return fd;
    }
    if (fd >= 0) {
      (void)unlink(name);
      (void)close(fd);
      return -1;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  return -1;
}

// Takes name for the hidden file, where no atomic move without replacing
// exists: claimed first with a file of its own, then moved onto.
bool move_onto_claim(const NewFile& file) {
  const int claim =
      open(file.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  struct stat st;
  if (claim < 0) {
    return false;
  }
  const bool claimed = fstat(claim, &st) == 0;
  (void)close(claim);
  if (claimed && rename(file.hidden, file.name) == 0) {
    return true;
  }
  if (claimed && is_file(file.name, st.st_dev, st.st_ino)) {
    (void)unlink(file.name);
  }
  return false;
}

// Moves the hidden file to its name, unless a file has that name; the copy
// ends with that one name.
bool move_without_replacing(const NewFile& file) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, file.hidden, AT_FDCWD, file.name, RENAME_NOREPLACE) ==
      0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
#endif
  if (link(file.hidden, file.name) == 0) {
    if (unlink(file.hidden) == 0) {
      return true;
    }
    // Not two names: the one just made goes again.
    if (is_file(file.name, file.volume, file.number)) {
      (void)unlink(file.name);
    }
    return false;
  }
  // A file system without links (FAT).
  return (errno == EPERM || errno == EOPNOTSUPP) && move_onto_claim(file);
}

}  // namespace

int make_new_file(const char* path, NewFile* file) {
  file->hidden[0] = '\0';
  char directory[kNameBytes];
  if (!new_file_name(path, file->name) ||
      !directory_of(file->name, directory)) {
    return -1;
  }
#ifdef O_TMPFILE
  // An unnamed file can be linked in later only through /proc.
  if (access("/proc/self/fd", X_OK) == 0) {
    const int fd = open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0 ||
        (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
      return fd;
    }
  }
#endif
  return make_hidden_file(directory, file);
}

// An unnamed file can only be linked in while it is open; local file
// systems, the only ones that have such files, report nothing at a close.
bool name_open_file(NewFile* file, int fd) {
  if (file->hidden[0] != '\0') {
    return true;
  }
  char self[kNameBytes];
  return fitted(std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd)) &&
         linkat(AT_FDCWD, self, AT_FDCWD, file->name, AT_SYMLINK_FOLLOW) == 0;
}

bool name_closed_file(NewFile* file) {
  if (file->hidden[0] == '\0') {
    return true;
  }
  // A file put at the hidden name meanwhile is not this run's to name.
  if (!is_file(file->hidden, file->volume, file->number) ||
      !move_without_replacing(*file)) {
    return false;
  }
  file->hidden[0] = '\0';
  return true;
}

void drop_new_file(NewFile* file) {
  if (file->hidden[0] != '\0' &&
      is_file(file->hidden, file->volume, file->number)) {
    (void)unlink(file->hidden);
  }
  file->hidden[0] = '\0';
}
