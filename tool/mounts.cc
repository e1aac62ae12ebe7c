// The mount table of a Linux process, and what the types of file systems
// say of them.
#include "tool/mounts.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Finds one mount by its id in a mountinfo table, and sorts file systems by type name, type number
// or source. find_mount reads the table into the caller's MountTable on first use, copies the
// matching line into the Mount and has it cut up there, so the table's text stays whole for later
// searches. The line is split at spaces before its escapes are undone, since an escaped space
// belongs to a path. The type tests and host_of need no table: they work on the strings or number
// handed to them.
void unescape(char* text) {
  char* to = text;
  for (const char* from = text; *from != '\0'; ++from) {
    // The tests run left to right and stop at the terminator, so a backslash near the end reads
    // nothing past it. A first digit of at most 3 keeps the value within a byte: "\040" gives 0 *
    // 64 + 4 * 8 + 0 = 32, a space. Anything else is copied as it stands.
    if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' &&
        from[2] <= '7' && from[3] >= '0' && from[3] <= '7') {
      *to++ = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 +
                                (from[3] - '0'));
      from += 3;
    } else {
      *to++ = *from;
    }
  }
  *to = '\0';
}

namespace {

// Cuts mount->line into its fields; false where it lacks one.
bool split_mount_line(Mount* mount) {
  char* fields[64];
  int count = 0;
  char* save = nullptr;
  for (char* field = strtok_r(mount->line, " ", &save); field != nullptr;
       field = strtok_r(nullptr, " ", &save)) {
    // A line of more than 64 fields is refused before the array would overflow.
    if (count == 64) {
      return false;
    }
    fields[count++] = field;
  }
  // The optional fields, after the sixth, end with "-"; then the type, the
  // source and the options.
  for (int i = 6; i < count; ++i) {
    if (std::strcmp(fields[i], "-") == 0) {
      // Exactly three fields must follow the "-": in "36 35 98:0 / /mnt rw master:1 - ext4
      // /dev/sda1 rw" it is field 7 of 11, and 7 + 4 = 11.
      if (i + 4 != count) {
        return false;
      }
      // These point into mount->line, so they last only as long as that line is left alone.
      mount->root = fields[3];
      mount->point = fields[4];
      unescape(mount->root);
      unescape(mount->point);
      mount->type = fields[i + 1];
      mount->source = fields[i + 2];
      mount->options = fields[i + 3];
      unescape(mount->source);
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// The mount table at mountinfo, whole, into table where it holds none;
// false where it cannot be read, or is longer than a MountTable holds.
bool read_mount_table(const char* mountinfo, MountTable* table) {
  // A held table is used again without looking at mountinfo, so later mounts do not show in it.
  if (table->held) {
    return true;
  }
  const int fd = open(mountinfo, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::size_t length = 0;
  ssize_t got;
  while ((got = read(fd, table->text + length, sizeof table->text - length)) >
             0 ||
         (got < 0 && errno == EINTR)) {
    length += got > 0 ? static_cast<std::size_t>(got) : 0;
    // A full buffer counts as too long: the next read would ask for 0 bytes, and its 0 would pass
    // for the end of the file.
    if (length == sizeof table->text) {
      got = -1;
      break;
    }
  }
  (void)close(fd);
  if (got < 0) {
    return false;
  }
  table->length = length;
  // Set only after a whole read, so that a failed one leaves the table to be read afresh.
  table->held = true;
  return true;
}

}  // namespace

// kAbsent means that the whole table was searched; a table that cannot be read, or a matching line
// that is too long or cannot be split, gives kUnknownPresence instead.
Presence find_mount(const char* mountinfo, MountTable* table, int mount_id,
                    Mount* mount) {
  if (mount_id < 0 || !read_mount_table(mountinfo, table)) {
    return kUnknownPresence;
  }
  // The space after the number keeps id 36 from matching the line of mount 360.
  char id[16];
  (void)std::snprintf(id, sizeof id, "%d ", mount_id);
  const std::size_t id_length = std::strlen(id);
  for (std::size_t at = 0; at < table->length;) {
    const char* line = table->text + at;
    const char* end =
        static_cast<const char*>(std::memchr(line, '\n', table->length - at));
    const std::size_t line_length = end != nullptr
                                        ? static_cast<std::size_t>(end - line)
                                        : table->length - at;
    at += line_length + 1;
    if (line_length < id_length || std::strncmp(line, id, id_length) != 0) {
      continue;
    }
    if (line_length >= sizeof mount->line) {
      return kUnknownPresence;
    }
    std::memcpy(mount->line, line, line_length);
    mount->line[line_length] = '\0';
    return split_mount_line(mount) ? kPresent : kUnknownPresence;
  }
  return kAbsent;
}

namespace {

// The list must end with nullptr, which is what stops the loop.
bool is_one_of(const char* type, const char* const* names) {
  for (; *names != nullptr; ++names) {
    if (std::strcmp(type, *names) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_fuse(const char* type) {
  return std::strcmp(type, "fuse") == 0 || std::strcmp(type, "fuseblk") == 0 ||
         std::strncmp(type, "fuse.", 5) == 0;
}

bool in_memory(const char* type) {
  static const char* const kTypes[] = {
      "tmpfs",    "ramfs",      "devtmpfs",    "proc",   "sysfs",
      "devpts",   "mqueue",     "hugetlbfs",   "cgroup", "cgroup2",
      "debugfs",  "tracefs",    "securityfs",  "pstore", "bpf",
      "configfs", "efivarfs",   "binfmt_misc", "autofs", "fusectl",
      "nsfs",     "rpc_pipefs", "selinuxfs",   "nfsd",   "pipefs",
      "sockfs",   nullptr};
  return is_one_of(type, kTypes);
}

bool of_the_network(const char* type) {
  static const char* const kTypes[] = {
      "nfs", "nfs4",      "cifs",   "smb3",  "smbfs", "ceph", "9p",
      "afs", "glusterfs", "lustre", "ncpfs", "coda",  nullptr};
  return is_one_of(type, kTypes);
}

bool fuse_of_a_disk_format(const char* type) {
  if (std::strcmp(type, "fuseblk") == 0) {
    return true;
  }
  static const char* const kFormats[] = {
      "ext2",     "ext3",       "ext4",          "fuse2fs",      "ntfs",
      "ntfs-3g",  "ntfs3",      "exfat",         "vfat",         "fat",
      "msdos",    "hfs",        "hfsplus",       "apfs",         "xfs",
      "btrfs",    "iso9660",    "udf",           "ufs",          "zfs",
      "squashfs", "squashfuse", "squashfuse_ll", "erofs",        "fuseiso",
      "fusefat",  "fuse-ext2",  "lklfuse",       "archivemount", "fuse-zip",
      "vdfuse",   nullptr};
  // The prefix test comes first, so that type + 5 stays inside the string: "fuse.ntfs-3g" is
  // looked up as "ntfs-3g", while a bare "fuse" is refused.
  return std::strncmp(type, "fuse.", 5) == 0 && is_one_of(type + 5, kFormats);
}

namespace {

// Whether host, as a source of the network names it, is this machine.
bool is_this_machine(const char* host, std::size_t length) {
  struct utsname names;
  // The host is a stretch of a longer string with no terminator of its own, hence the equal
  // lengths: "localhost.lan" is not "localhost".
  const auto is = [host, length](const char* name) {
    return std::strlen(name) == length && std::strncmp(host, name, length) == 0;
  };
  return is("localhost") || is("ip6-localhost") || is("::1") || is("[::1]") ||
         std::strncmp(host, "127.", 4) == 0 ||
         (uname(&names) == 0 && is(names.nodename));
}

}  // namespace

// Tells a network source by its form, "//host/share" or "host:path". "me@localhost:/srv" gives the
// host "localhost", the path "/srv" and kThisMachine. For this machine the path is either absolute
// or empty, and empty for the "//" form. *path may point into source, which must outlive it.
SourceHost host_of(const char* source, const char** path) {
  *path = source;
  const char* host;
  std::size_t length;
  if (std::strncmp(source, "//", 2) == 0) {
    host = source + 2;
    length = std::strcspn(host, "/");
    *path = "";
  } else {
    const char* colon = std::strchr(source, ':');
    // "[::1]:/x" has its colons inside brackets.
    if (source[0] == '[') {
      const char* close = std::strchr(source, ']');
      colon = close != nullptr ? std::strchr(close, ':') : nullptr;
    }
    // A slash before the colon makes the source a local path that merely contains a colon, as
    // "/data/a:b" does.
    if (colon == nullptr || source[0] == '/' ||
        std::memchr(source, '/', static_cast<std::size_t>(colon - source)) !=
            nullptr) {
      return kNotOfTheNetwork;
    }
    const char* at = static_cast<const char*>(
        std::memchr(source, '@', static_cast<std::size_t>(colon - source)));
    host = at != nullptr ? at + 1 : source;
    length = static_cast<std::size_t>(colon - host);
    *path = colon + 1;
  }
  if (!is_this_machine(host, length)) {
    return kOtherMachine;
  }
  if ((*path)[0] != '/') {
    *path = "";
  }
  return kThisMachine;
}

// The same question for a type number. The two lists are kept apart and do not match entry for
// entry: "autofs" is only among the names, SECRETMEM_MAGIC only here.
bool in_memory(std::uint32_t type) {
  static const std::uint32_t kTypes[] = {
      TMPFS_MAGIC,         RAMFS_MAGIC,    HUGETLBFS_MAGIC,
      PROC_SUPER_MAGIC,    SYSFS_MAGIC,    DEVPTS_SUPER_MAGIC,
      0x19800202,          BPF_FS_MAGIC,   CGROUP_SUPER_MAGIC,
      CGROUP2_SUPER_MAGIC, DEBUGFS_MAGIC,  TRACEFS_MAGIC,
      SECURITYFS_MAGIC,    PSTOREFS_MAGIC, EFIVARFS_MAGIC,
      ANON_INODE_FS_MAGIC, SOCKFS_MAGIC,   PIPEFS_MAGIC,
      NSFS_MAGIC,          BINFMTFS_MAGIC, SECRETMEM_MAGIC};
  for (const std::uint32_t known : kTypes) {
    if (type == known) {
      return true;
    }
  }
  return false;
}
