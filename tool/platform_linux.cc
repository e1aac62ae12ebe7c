// The platform layer for Linux: the primitives of platform.h (what holds a
// file is found by backing.cc).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/major.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/backing.h"
#include "tool/mounts.h"
#include "tool/platform.h"
#include "tool/space.h"

// Names are bytes, and a program gets them as they were given; a terminal
// shows the bytes it is sent, in the user's character set.
bool set_up_process(int* /*argc*/, char*** /*argv*/) {
  (void)std::signal(SIGHUP, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is fd, since the ones below it are open.
    int filler = open("/dev/null", O_RDONLY);
    if (filler != fd) {
      if (filler >= 0) {
        (void)close(filler);
      }
      return false;
    }
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  return true;
}

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

namespace {

// The asynchronous signals whose default ends a process, but for SIGHUP,
// SIGPIPE and SIGXFSZ, which the run ignores; and the real-time ones.
// SIGSEGV, SIGBUS and SIGABRT (a failed check of the stack) are never held.
constexpr int kStoppingSignals[] = {SIGINT,  SIGTERM, SIGQUIT,   SIGUSR1,
                                    SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                    SIGIO,   SIGPWR,  SIGXCPU};

// The signals that hold_stops blocked, and whether it did.
sigset_t held_stops;
bool holding_stops = false;
// Whether standard output was a terminal when they were held.
bool output_on_terminal = false;

// How long a wait on the terminal lasts between two looks for a stop.
constexpr int kTerminalLookMilliseconds = 10;

// Whether the process ignores sig: the run was started so (nohup, a
// background job), as it changes no disposition of these.
bool ignored(int sig) {
  struct sigaction now;
  return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// The first held signal that came since it was held, or 0.  A blocked
// signal comes even where it is ignored: such a one is taken and dropped,
// as it would have been unblocked, and asks no stop.  (glibc's
// sigisemptyset misses the real-time signals: each is looked at.)
int pending_stop() {
  sigset_t pending;
  if (sigpending(&pending) != 0) {
    return 0;
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&held_stops, sig) != 1 || sigismember(&pending, sig) != 1) {
      continue;
    }
    if (!ignored(sig)) {
      return sig;
    }
    sigset_t just;
    (void)sigemptyset(&just);
    (void)sigaddset(&just, sig);
    const struct timespec now = {0, 0};
    (void)sigtimedwait(&just, nullptr, &now);
  }
  return 0;
}

}  // namespace

void hold_stops() {
  if (holding_stops) {
    return;
  }
  sigset_t stops;
  (void)sigemptyset(&stops);
  for (int sig : kStoppingSignals) {
    (void)sigaddset(&stops, sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    (void)sigaddset(&stops, sig);
  }
  // Those blocked already are the starter's to let through, not the run's.
  sigset_t before;
  if (sigprocmask(SIG_BLOCK, &stops, &before) != 0) {
    return;
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&before, sig) == 1) {
      (void)sigdelset(&stops, sig);
    }
  }
  held_stops = stops;
  holding_stops = true;
  output_on_terminal = isatty(STDOUT_FILENO) == 1;
}

bool wait_for_terminal() {
  if (!holding_stops || !output_on_terminal) {
    return true;
  }
  // A terminal that tells it can be written has room for a line; a hung up
  // one is told too, and its write fails.
  for (;;) {
    struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, kTerminalLookMilliseconds) != 0) {
      return true;
    }
    if (stop_asked()) {
      return false;
    }
  }
}

bool stop_asked() {
  if (!holding_stops) {
    return false;
  }
  return pending_stop() != 0;
}

void end_by_stop() {
  if (!holding_stops) {
    return;
  }
  const int sig = pending_stop();
  if (sig == 0) {
    return;
  }
  (void)std::signal(sig, SIG_DFL);
  // The process ends here, by the first pending one.
  (void)sigprocmask(SIG_UNBLOCK, &held_stops, nullptr);
}

namespace {

// Whether snprintf's length says that a name fitted its kNameBytes; false,
// with ENAMETOOLONG, where it did not, as the system would refuse it too.
bool fitted(int length) {
  if (length < 0 || static_cast<std::size_t>(length) >= kNameBytes) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// The directory that path lies in.
bool directory_of(const char* path, char (&directory)[kNameBytes]) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    return fitted(std::snprintf(directory, sizeof directory, "."));
  }
  if (slash == path) {
    return fitted(std::snprintf(directory, sizeof directory, "/"));
  }
  return fitted(std::snprintf(directory, sizeof directory, "%.*s",
                              static_cast<int>(slash - path), path));
}

// The rule of the kernel's protections of shared directories, for the file
// of st that lies at path: the user or the directory's owner owns it, or the
// directory is not sticky and written by those of writers; false where the
// directory cannot be looked at.
bool shared_directory_lets(const char* path, const struct stat& st,
                           mode_t writers) {
  char directory_name[kNameBytes];
  struct stat directory;
  if (st.st_uid == geteuid()) {
    return true;
  }
  if (!directory_of(path, directory_name) ||
      stat(directory_name, &directory) != 0) {
    return false;
  }
  const bool shared =
      (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & writers) != 0;
  return !shared || directory.st_uid == st.st_uid;
}

// Whether the kernel would let a creating open write the existing file st
// at path: not a file or FIFO in a shared sticky directory (by others, or
// by a group) that neither the user nor the directory's owner owns
// (fs.protected_regular and fs.protected_fifos at their strictest, held
// whatever they are set to).
bool may_write_over(const char* path, const struct stat& st) {
  if (st.st_uid == geteuid() ||
      !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
    return true;
  }
  char real[PATH_MAX];
  return realpath(path, real) != nullptr &&
         shared_directory_lets(real, st, S_IWOTH | S_IWGRP);
}

// An existing file, opened to be written over: never made, never emptied,
// and only where the kernel's protections of shared directories let it be
// (the caller checks that it is the file it described).  A FIFO waits for
// its reader, as any writer does.
int open_to_write_over(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return -1;
  }
  if (!may_write_over(path, st)) {
    errno = EACCES;
    return -1;
  }
  return open(path, O_WRONLY | O_CLOEXEC);
}

// File systems that keep flock's locks as locks of byte ranges (NFS, SMB),
// where an exclusive one needs a descriptor that may write.
bool locks_by_ranges(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 &&
         (fs.f_type == NFS_SUPER_MAGIC || fs.f_type == SMB_SUPER_MAGIC ||
          static_cast<std::uint32_t>(fs.f_type) == 0xFF534D42 /* cifs */ ||
          static_cast<std::uint32_t>(fs.f_type) == 0xFE534D42 /* smb2 */);
}

// An existing file, for its lock: read, never as a terminal's controller
// or waiting for a FIFO's writer, so that nothing of it changes (an
// overlay copies a file up when it is opened to be written).  Where the
// user may not read it, or the lock needs it, opened to be written over.
int open_for_lock(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A file the user may write but not read (mode 0200).
    const bool write_only = errno == EACCES &&
                            faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0 &&
                            errno == EACCES;
    return write_only ? open_to_write_over(path) : -1;
  }
  if (!locks_by_ranges(fd)) {
    return fd;
  }
  (void)close(fd);
  return open_to_write_over(path);
}

}  // namespace

int open_descriptor(const char* path, FileAccess access) {
  switch (access) {
    case kReadAccess:
      return open(path, O_RDONLY | O_CLOEXEC);
    case kWriteOverAccess:
      return open_to_write_over(path);
    case kLockAccess:
      return open_for_lock(path);
    case kReadAccessNoWait:
    case kUpdateAccess:
      break;
  }
  // Without waiting for a FIFO's writer; its reads then wait as usual.
  const int mode = access == kUpdateAccess ? O_RDWR : O_RDONLY;
  int fd = open(path, mode | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && fcntl(fd, F_SETFL, mode) != 0) {
    (void)close(fd);
    fd = -1;
  }
  return fd;
}

int open_null_device() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::FILE* stream_of(int fd, const char* mode) {
  return fdopen(fd, mode);
}

int descriptor_of(std::FILE* stream) {
  return fileno(stream);
}

bool duplicate_onto(int fd, int target) {
  return dup2(fd, target) == target;
}

void close_descriptor(int fd) {
  (void)close(fd);
}

LockResult try_lock(int fd, LockKind kind) {
  const int operation = (kind == kExclusiveLock ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int locked;
  do {
    locked = flock(fd, operation);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    return kLockTaken;
  }
  if (errno == EWOULDBLOCK) {
    return kLockHeldByOther;
  }
  return errno == ENOLCK || errno == EOPNOTSUPP ? kNoLocksHere : kLockFault;
}

void unlock_file(int fd) {
  (void)flock(fd, LOCK_UN);
}

namespace {

// One line of /proc/locks, "1: FLOCK  ADVISORY  WRITE 1234 fd:00:5678 0
// EOF": whether it is an flock lock that process holder holds (a waiter's
// line has "->" before its kind), and the file it lies on, its volume's
// major and minor in hex and its number, as the kernel keeps the lock.
bool parse_lock_line(char* line, long holder, LockedFile* file) {
  char* fields[6];
  int count = 0;
  char* save = nullptr;
  for (char* field = strtok_r(line, " \n", &save);
       field != nullptr && count < 6; field = strtok_r(nullptr, " \n", &save)) {
    fields[count++] = field;
  }
  if (count < 6 || std::strcmp(fields[1], "FLOCK") != 0) {
    return false;
  }
  char* end = nullptr;
  if (std::strtol(fields[4], &end, 10) != holder || *end != '\0') {
    return false;
  }
  const unsigned long major_number = std::strtoul(fields[5], &end, 16);
  if (*end != ':') {
    return false;
  }
  const unsigned long minor_number = std::strtoul(end + 1, &end, 16);
  if (*end != ':') {
    return false;
  }
  const unsigned long long number = std::strtoull(end + 1, &end, 10);
  if (*end != '\0') {
    return false;
  }
  file->device = makedev(major_number, minor_number);
  file->number = number;
  return true;
}

}  // namespace

bool own_lock(LockedFile* file) {
  std::FILE* table = std::fopen("/proc/locks", "re");
  if (table == nullptr) {
    return false;
  }
  const long self = static_cast<long>(getpid());
  int found = 0;
  char line[512];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    found += parse_lock_line(line, self, file) ? 1 : 0;
  }
  const bool read = !std::ferror(table);
  (void)std::fclose(table);
  return read && found == 1;
}

std::int64_t monotonic_milliseconds() {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_milliseconds(int milliseconds) {
  struct timespec pause = {milliseconds / 1000,
                           static_cast<long>(milliseconds % 1000) * 1000000};
  (void)nanosleep(&pause, nullptr);
}

namespace {

// The block device node at name, where it is the node of device.
int open_node(const char* name, dev_t device) {
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 &&
      (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)) {
    (void)close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int open_lock_node(std::uint64_t device) {
  const dev_t number = static_cast<dev_t>(device);
  char name[kNameBytes];
  (void)std::snprintf(name, sizeof name, "/dev/block/%u:%u", major(number),
                      minor(number));
  int fd = open_node(name, number);
  if (fd >= 0) {
    return fd;
  }
  // Where udev keeps no links: the node named in the device's uevent.
  char uevent[kNameBytes];
  char device_name[kNameBytes];
  (void)std::snprintf(uevent, sizeof uevent, "/sys/dev/block/%u:%u/uevent",
                      major(number), minor(number));
  return read_kernel_field(uevent, "DEVNAME=", device_name,
                           sizeof device_name) &&
                 fitted(
                     std::snprintf(name, sizeof name, "/dev/%s", device_name))
             ? open_node(name, number)
             : -1;
}

bool can_reposition(std::FILE* stream) {
  return lseek(fileno(stream), 0, SEEK_CUR) >= 0;
}

bool writes_only_at_end(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1 && (flags & O_APPEND) != 0) {
    return true;
  }
  // The size first: another writer of the same open file can then only
  // move the place past it.
  struct stat st;
  if (flags == -1 || fstat(fd, &st) != 0) {
    return false;
  }
  const off_t at = lseek(fd, 0, SEEK_CUR);
  return at >= 0 && at >= st.st_size;
}

namespace {

// Whether the kernel would follow the symlink at path, st its status: not
// one in a sticky directory that others may write and that neither its
// follower nor the directory's owner owns (fs.protected_symlinks).
bool may_follow(const char* path, const struct stat& st) {
  return shared_directory_lets(path, st, S_IWOTH);
}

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

bool make_new_file(const char* path, NewFile* file) {
  file->hidden[0] = '\0';
  char directory[kNameBytes];
  if (!new_file_name(path, file->name) ||
      !directory_of(file->name, directory)) {
    return false;
  }
#ifdef O_TMPFILE
  // An unnamed file can be linked in later only through /proc.
  if (access("/proc/self/fd", X_OK) == 0) {
    file->fd = open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (file->fd >= 0 ||
        (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
      return file->fd >= 0;
    }
  }
#endif
  file->fd = make_hidden_file(directory, file);
  return file->fd >= 0;
}

// An unnamed file can only be linked in while it is open; local file
// systems, the only ones that have such files, report nothing at a close.
bool name_open_file(NewFile* file) {
  if (file->hidden[0] != '\0') {
    return true;
  }
  char self[kNameBytes];
  return fitted(
             std::snprintf(self, sizeof self, "/proc/self/fd/%d", file->fd)) &&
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

bool size_limit_allows(std::uint64_t bytes) {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
         (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes);
}

namespace {

// File systems that write anew what they write over, so that rewriting a
// file's data needs as much room again.
bool writes_anew(std::uint32_t type) {
  return type == BTRFS_SUPER_MAGIC || type == 0xca451a4e /* bcachefs */ ||
         type == 0x2fc12fc1 /* zfs */;
}

// File systems whose files may share blocks of data with other files
// (reflinks) and write over them in place once they are their own.
bool may_share(std::uint32_t type) {
  return type == XFS_SUPER_MAGIC || type == 0x7461636f /* ocfs2 */;
}

// Sets aside the blocks of bytes [from, to) of fd's file that it lacks,
// without a change to its length, while *reserving; *reserving goes false
// where the file system cannot set room aside.  False where it has no
// room for them.
bool reserve_range(int fd, off_t from, off_t to, bool* reserving) {
  if (!*reserving || to <= from) {
    return true;
  }
  int reserved;
  do {
    reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, from, to - from);
  } while (reserved != 0 && errno == EINTR);
  if (reserved != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    *reserving = false;
    return true;
  }
  return reserved == 0;
}

// What the first blocks of a file hold.
struct TableBlocks {
  std::uint64_t data;    // blocks that hold data, the rest holes
  bool holes_set_aside;  // every hole among them has been set aside
};

// Walks the data of the first bytes of fd's file, as SEEK_DATA and
// SEEK_HOLE find it, in blocks of block bytes: counts the blocks that hold
// data (a block partly data is data), no more than the file has at all, and
// sets aside the holes between where the file system can, asking nothing
// where there are none.  Where it does not tell where its holes lie, the
// whole range is set aside.  False where
// the file system has no room for a hole.  fd is left where it stood.
bool walk_table(int fd, std::uint64_t bytes, std::uint64_t block,
                const struct stat& st, TableBlocks* table) {
  const off_t here = lseek(fd, 0, SEEK_CUR);
  const off_t end = static_cast<off_t>(bytes);
  const std::uint64_t blocks = blocks_touched(0, bytes, block);
  bool reserving = true;
  bool room = true;
  bool told = true;
  table->data = 0;
  for (off_t at = 0; room && at < end;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    off_t hole = data >= 0 ? lseek(fd, data, SEEK_HOLE) : -1;
    if (data < 0 && errno == ENXIO) {
      data = end;  // no data past at: a hole to the end
      hole = end;
    } else if (data < 0 || hole < 0) {
      told = false;
      break;
    }
    const off_t start = data < end ? data : end;
    const off_t stop = hole < end ? hole : end;
    room = reserve_range(fd, at, start, &reserving);
    table->data += blocks_touched(static_cast<std::uint64_t>(start),
                                  static_cast<std::uint64_t>(stop), block);
    at = stop > start ? stop : end;
  }
  (void)lseek(fd, here, SEEK_SET);
  const std::uint64_t allocated =
      static_cast<std::uint64_t>(st.st_blocks) * 512 / block;
  if (!told || table->data > allocated) {
    // Holes that the file system does not tell, or tells as data: as many
    // as its blocks allow, anywhere.
    table->data = allocated < blocks ? allocated : blocks;
    room = reserve_range(fd, 0, end, &reserving);
  }
  table->holes_set_aside = reserving;
  return room;
}

// The blocks of block bytes among the first bytes of fd's file that it
// shares with other files, as FIEMAP tells them: a write over them moves
// them to blocks of the file's own.  0 where the file system does not tell.
std::uint64_t shared_blocks(int fd, std::uint64_t bytes, std::uint64_t block) {
  constexpr unsigned kExtents = 32;
  alignas(struct fiemap) unsigned char
      request[sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent)];
  auto* map = reinterpret_cast<struct fiemap*>(request);
  std::uint64_t shared = 0;
  for (std::uint64_t at = 0; at < bytes;) {
    std::memset(request, 0, sizeof request);
    map->fm_start = at;
    map->fm_length = bytes - at;
    map->fm_extent_count = kExtents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) {
      break;
    }
    const unsigned count = map->fm_mapped_extents;
    for (unsigned i = 0; i < count; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      const std::uint64_t from =
          extent.fe_logical > at ? extent.fe_logical : at;
      const std::uint64_t end = extent.fe_logical + extent.fe_length;
      const std::uint64_t to = end < bytes ? end : bytes;
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0 && to > from) {
        shared += blocks_touched(from, to, block);
      }
    }
    const struct fiemap_extent& last = map->fm_extents[count - 1];
    const std::uint64_t next = last.fe_logical + last.fe_length;
    if ((last.fe_flags & FIEMAP_EXTENT_LAST) != 0 || next <= at) {
      break;
    }
    at = next;
  }
  return shared;
}

}  // namespace

bool reserve_space(int fd, std::uint64_t bytes) {
  struct stat st;
  struct statfs fs;
  if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0) {
    return false;
  }
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  const std::uint64_t block = fs.f_frsize != 0
                                  ? static_cast<std::uint64_t>(fs.f_frsize)
                                  : static_cast<std::uint64_t>(fs.f_bsize);
  const std::uint64_t blocks = blocks_touched(0, bytes, block);
  TableBlocks table;
  if (!walk_table(fd, bytes, block, st, &table)) {
    return false;
  }
  // What the writes still need: the holes not set aside, and the blocks of
  // data that a write moves elsewhere (all of them where the file system
  // writes anew what it writes over, else those shared with other files).
  const std::uint64_t holes = table.holes_set_aside ? 0 : blocks - table.data;
  const std::uint64_t moved = writes_anew(type) ? table.data
                              : may_share(type)
                                  ? shared_blocks(fd, bytes, block)
                                  : 0;
  const std::uint64_t missing = holes + moved;
  if (missing == 0 || fs.f_blocks == 0) {
    return true;
  }
  // The ext file systems keep blocks for root, which root may use.
  const std::uint64_t free = geteuid() == 0 && type == EXT2_SUPER_MAGIC
                                 ? static_cast<std::uint64_t>(fs.f_bfree)
                                 : static_cast<std::uint64_t>(fs.f_bavail);
  return free >= blocks_needed(blocks, missing,
                               static_cast<std::uint64_t>(fs.f_bsize),
                               type == EXT2_SUPER_MAGIC ? kPointerBlocks
                                                        : kNoBlocksOfItsOwn);
}

bool truncate_file(int fd, std::uint64_t bytes) {
  return ftruncate(fd, static_cast<off_t>(bytes)) == 0;
}

namespace {

// Where the kernel shows what holds a disk, and the mounts of this process.
constexpr SystemFiles kSystemFiles = {"/sys", "/proc/self/mountinfo"};

// A name that names nothing yet, described by the directory it would be made
// in.
FileStatus missing_file(const char* path) {
  FileStatus description = {};
  description.kind = kMissing;
  char name[kNameBytes];
  char directory_name[kNameBytes];
  struct stat directory;
  Mounted mounted;
  if (!new_file_name(path, name) || !directory_of(name, directory_name)) {
    description.backing_known = false;
  } else if (status_of(AT_FDCWD, directory_name, &directory, &mounted)) {
    description.backing_known = true;
    add_volume_backing(directory.st_dev, mounted, &description, kSystemFiles);
  } else {
    // Nothing can be made where no directory is.
    description.backing_known = errno == ENOENT || errno == ENOTDIR;
  }
  return description;
}

}  // namespace

FileStatus describe_descriptor(int fd) {
  struct stat st;
  Mounted mounted;
  if (!status_of(fd, "", &st, &mounted)) {
    return {};
  }
  return description_of(st, mounted, fd, kSystemFiles);
}

FileKind kind_of(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return kUnknown;
  }
  return S_ISREG(st.st_mode)   ? kRegularFile
         : S_ISBLK(st.st_mode) ? kBlockDevice
         : S_ISDIR(st.st_mode) ? kDirectory
         : S_ISCHR(st.st_mode) ? kCharacterDevice
                               : kPipe;
}

void look_afresh() {
  forget_mount_table();
}

bool size_of(int fd, std::uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return false;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

std::uint64_t block_device_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
}

FileStatus describe_path(const char* path) {
  struct stat st;
  Mounted mounted;
  if (!status_of(AT_FDCWD, path, &st, &mounted)) {
    return errno == ENOENT ? missing_file(path) : FileStatus{};
  }
  // A disk is asked what it is where it opens; sysfs tells the rest.
  int fd =
      S_ISBLK(st.st_mode) ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  FileStatus description = description_of(st, mounted, fd, kSystemFiles);
  if (fd >= 0) {
    (void)close(fd);
  }
  return description;
}

namespace {

// The whole disk that the partition of device number device is part of, as
// sysfs tells it; false where device is no partition, or sysfs cannot say.
bool whole_disk_of(dev_t device, dev_t* disk) {
  char name[kNameBytes];
  char line[64];
  (void)std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/partition",
                      major(device), minor(device));
  if (access(name, F_OK) != 0) {
    return false;
  }
  (void)std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/../dev",
                      major(device), minor(device));
  return read_kernel_field(name, "", line, sizeof line) &&
         parse_device(line, disk);
}

}  // namespace

int open_holders(int fd, int* holders, int max) {
  struct stat st;
  struct statfs fs;
  Mounted mounted = {-1, 0};
  // Only a partition, a loop device, an overlay's file and a FUSE file are
  // followed here: a file on a disk of its own holds its bytes itself.  A
  // file whose volume's type cannot be had is followed as the mount table
  // tells it.
  if (fstat(fd, &st) != 0) {
    return -1;
  }
  int opened = 0;
  int asked = fd;  // open on the file whose holders are looked for
  if (S_ISBLK(st.st_mode)) {
    // A partition's whole disk, by the node runs lock it through; and on,
    // where that is a loop device.
    dev_t disk;
    if (max > 0 && whole_disk_of(st.st_rdev, &disk)) {
      const int node = open_lock_node(disk);
      if (node >= 0) {
        holders[opened++] = node;
        asked = node;
        st.st_rdev = disk;
      }
    }
    if (major(st.st_rdev) != LOOP_MAJOR) {
      return opened;
    }
  } else if (!S_ISREG(st.st_mode) ||
             (fstatfs(fd, &fs) == 0 && fs.f_type != OVERLAYFS_SUPER_MAGIC &&
              fs.f_type != FUSE_SUPER_MAGIC)) {
    return 0;
  } else if (!status_of(fd, "", &st, &mounted)) {
    return -1;
  }
  // Kept out of the stack, whose every page a hardened build touches.
  static Holder found[kMaxHolderNames];
  const int count =
      holders_of(st, mounted, asked, kSystemFiles, found, kMaxHolderNames);
  for (int i = 0; i < count && opened < max; ++i) {
    const int holder =
        open(found[i].name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat held;
    if (holder >= 0 && fstat(holder, &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_dev == found[i].volume && held.st_ino == found[i].number) {
      holders[opened++] = holder;
    } else if (holder >= 0) {
      (void)close(holder);
    }
  }
  return opened;
}
