// The mount table of a Linux process (/proc/self/mountinfo, or a file a
// test writes), and what a mount's type and source say a file system is
// made of.
#ifndef MIXFADE_TOOL_MOUNTS_H_
#define MIXFADE_TOOL_MOUNTS_H_

#include <cstddef>
#include <cstdint>

// Whether the system shows a thing: only its saying that there is none is
// absence.
enum Presence {
  kPresent,
  kAbsent,  // the system says there is no such thing
  kUnknownPresence,
};

// The longest line of the mount table that is read; a longer one (an
// overlay of many layers) leaves its volume unknown.
inline constexpr std::size_t kMountLineBytes = 16384;

// One line of the mount table, as the kernel writes it:
// "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw",
// cut into its fields in place.
struct Mount {
  char line[kMountLineBytes];
  char* root;        // the folder of its file system it shows, and where it
  char* point;       // shows it, with the kernel's escapes undone
  const char* type;  // "ext4", "overlay", "fuse.sshfs"
  char* source;      // with the kernel's escapes undone
  char* options;     // the file system's own, escapes kept
};

// The text of a mount table, read whole at the first look for a mount in
// it and held until its holder sets held false: the kernel makes
// /proc/self/mountinfo anew at every read, at a cost of its own, and a run
// that describes its files once it holds their locks lets go of the table
// it read before.
struct MountTable {
  bool held;
  std::size_t length;
  char text[1 << 20];
};

// The line of the mount table at mountinfo, as table holds it or else read
// into it, for the mount numbered mount_id; kAbsent where the table has
// none, kUnknownPresence where it cannot be read whole or its line is
// longer than a Mount holds.
Presence find_mount(const char* mountinfo, MountTable* table, int mount_id,
                    Mount* mount);

// Undoes the kernel's escapes of a field of the mount table (a blank is
// "\040", a backslash "\134"), in place.
void unescape(char* text);

// A file system kept in memory, or the kernel's own, by the type the mount
// table gives (tmpfs), or by statfs's f_type: no disk holds it.
bool in_memory(const char* type);
bool in_memory(std::uint32_t f_type);

// A file system of another machine, reached through the network.
bool of_the_network(const char* type);

bool is_fuse(const char* type);

// A FUSE file system that reads a disk's format from an image or a device
// (fuse2fs's "fuse.ext4", ntfs-3g's "fuseblk", squashfuse): its source holds
// it, and without its source nothing can be told of it.
bool fuse_of_a_disk_format(const char* type);

enum SourceHost {
  kNotOfTheNetwork,  // a path, or a name of the file system's own
  kOtherMachine,
  kThisMachine,
};

// What the source of a network file system names: "host:path" (NFS,
// sshfs's "user@host:path") or "//host/share" (CIFS).  *path is where the
// source names a directory of this machine (kThisMachine; "" for a share,
// which names none), or source itself where it is no network's.
SourceHost host_of(const char* source, const char** path);

#endif  // MIXFADE_TOOL_MOUNTS_H_
