// What Mixfade needs of the operating system beyond the C library's streams:
// the primitives that differ from one system to the next, each answered in a
// system's files (platform_linux.cc and the other *_linux.cc, with the walk
// of what holds a file in backing.cc and the mount table in mounts.cc, and
// platform_windows.cc and the other *_windows.cc).
// What the tool makes of them is written once, in the common code.
#ifndef MIXFADE_TOOL_PLATFORM_H_
#define MIXFADE_TOOL_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Sets up the process before anything is opened: a lost terminal's signal
// ignored first of all, so that the run outlives its terminal from its
// start; each closed standard stream filled with the null device, so that
// no file the tool opens can take its descriptor; the signals of a gone
// reader and a file-size limit made failed writes instead of stopping the
// pass halfway;
// argc and argv replaced by the arguments exactly as given, in UTF-8; and a
// console of another code page made to show UTF-8 names as they are.
// False, with nothing else done, if a closed stream could not be filled.
bool set_up_process(int* argc, char*** argv);

bool stdout_is_terminal();

// From here until the run ends, a stop the user asks waits for the run to
// take it between two rows: on Linux the signals whose default ends a
// process (SIGINT, SIGTERM, ..., but those the run was started with
// ignored or blocked) are blocked, never caught, so that none ends a write
// halfway or leaves a new copy's file behind.  Before it, they end the run
// at once, in any wait.  Windows holds its console's events from the start.
void hold_stops();

// Whether the user asked the run to stop: on Windows Ctrl-C, Ctrl-Break or
// a console closed, at any time; on Linux a signal that hold_stops holds
// back and that came meanwhile.
bool stop_asked();

// Waits, where stops are held and standard output is a terminal, until the
// terminal can take a line (one that holds its output back, with Ctrl-S or
// a stuck connection, would hold the run in its print); false, at once,
// where a stop is asked meanwhile.  True at once elsewhere.
bool wait_for_terminal();

// Ends the process by the stop that stop_asked saw, once the run has
// written out what it keeps and removed what it does not: on Linux by the
// signal itself, at its default, as the shell then shows it (128 plus its
// number).  Returns where there is none (Windows: the run then ends with
// kStopped).
void end_by_stop();

enum FileAccess {
  kReadAccess,        // waits for a FIFO's writer, as any reader does
  kReadAccessNoWait,  // opens a FIFO at once
  kUpdateAccess,      // reads and writes, opens a FIFO at once
  kWriteOverAccess,   // writes an existing file without emptying or
                      // making it, as a creating open of the kernel's
                      // would let it (fs.protected_regular and _fifos)
  kLockAccess,        // an existing file, for its lock before anything is
                      // decided: read where that holds a lock of either
                      // kind, never waiting for a FIFO's writer
};

// A descriptor on the file that path (UTF-8) names, by exactly that name; a
// directory opens for reading, and reads as nothing.  -1 when it cannot, with
// errno ENOENT where there is no such file.
int open_descriptor(const char* path, FileAccess access);

// The null device, opened so that writes to it fail; -1 when it cannot.
int open_null_device();

// A stream with an fopen mode on fd; none when the C library has none.
std::FILE* stream_of(int fd, const char* mode);

int descriptor_of(std::FILE* stream);

// Makes target a duplicate of fd.
bool duplicate_onto(int fd, int target);

void close_descriptor(int fd);

enum LockKind {
  kSharedLock,     // for a file that is only read
  kExclusiveLock,  // for a file that is written
};

enum LockResult {
  kLockTaken,
  kLockHeldByOther,  // another's lock keeps it from the run
  kNoLocksHere,      // the file system gives none: the run goes on without
  kLockFault,        // any other failure: fd cannot hold the lock
};

// Takes an advisory lock of kind on the file of fd without waiting, as
// other runs of the tool do, held until fd is closed or unlock_file.
LockResult try_lock(int fd, LockKind kind);

void unlock_file(int fd);

// A file as the system's table of locks names it.
struct LockedFile {
  bool known;
  std::uint64_t device;
  std::uint64_t number;
};

// The file that the one lock this process holds lies on, as the system's
// table of locks shows it: the file itself, whatever names or numbers its
// descriptions give.  False where the table cannot be read, or shows this
// process holding not exactly one lock.
bool own_lock(LockedFile* file);

// Milliseconds since some fixed time, never going back.
std::int64_t monotonic_milliseconds();

// Sleeps for milliseconds; on Windows a stop asked meanwhile ends it early.
void sleep_milliseconds(int milliseconds);

// A descriptor on the node that the system keeps for the block device of
// number device (Linux: /dev/block/MAJOR:MINOR, or the node sysfs names),
// which runs lock in its place whichever node they were given; -1 where
// there is none.
int open_lock_node(std::uint64_t device);

// Opens, read-only, the files besides the one fd is open on that hold all
// of its bytes (an overlay's layer file, a loop device's file), which a run
// locks with it so that runs through any two views of one file take turns;
// at most max, into holders.  Their count: 0 where there are none, or none
// that the run may open; -1 where the system cannot tell what fd is.
int open_holders(int fd, int* holders, int max);

// Whether stream can be read again from its start: a pipe cannot.
bool can_reposition(std::FILE* stream);

// Whether writes through fd can only extend its file: it is open for
// appending, or stands at or past the file's end.  False where the system
// cannot tell.
bool writes_only_at_end(int fd);

// The longest name a new file can be given, its end included (Linux's
// PATH_MAX): the system refuses a longer one.
inline constexpr std::size_t kNameBytes = 4096;

// A copy whose file did not exist: made where no other program sees it, and
// given its name only once its last row is written, so that a run that
// fails or is killed leaves no file behind.
struct NewFile {
  char name[kNameBytes];    // where it is to appear: the path, or the file
                            // that a symlink to nowhere names
  char hidden[kNameBytes];  // where it lies meanwhile, where it has a name
  std::uint64_t volume;     // the hidden file's, so that only it is named or
  std::uint64_t number;     // removed, whatever may take its name meanwhile
};

// Makes the file of a new copy to be named path, and gives a descriptor
// that writes it; -1 when it cannot.
int make_new_file(const char* path, NewFile* file);

// Gives a new file whose last byte is written, open on fd, its name where
// that must be done while it is open (an unnamed file); true where it waits
// for the close.
bool name_open_file(NewFile* file, int fd);

// Gives a new file its name once it is closed, where name_open_file did not.
// No file that appeared there meanwhile loses the name, and the copy ends
// with one name; false when it cannot.
bool name_closed_file(NewFile* file);

// Removes what a new file left that was never named, if it is still the
// file this run made.
void drop_new_file(NewFile* file);

// Whether the file-size limit lets a regular file be written up to bytes.
bool size_limit_allows(std::uint64_t bytes);

// Whether a regular file has room for its first bytes before the first
// of them is written, without a change to what it holds or its length.
// What the writes need is what the file lacks among those bytes: its holes,
// and the blocks that a write over them moves elsewhere (those shared with
// other files, or all of them where the file system writes anew what it
// writes over, as btrfs does); blocks of its own are written over in place.
// The holes are set aside where the file system can, the rest held against
// its free space, and nothing is asked where nothing is lacking.  Windows:
// the holes, counted from the file's allocation, against the drive's free
// space; a sparse file whose holes cannot be counted has no room.  A file
// system that tells no size at all leaves it to the writes.
bool reserve_space(int fd, std::uint64_t bytes);

// Truncates a regular file to bytes.
bool truncate_file(int fd, std::uint64_t bytes);

enum FileKind {
  kUnknown,  // the system cannot tell what it is, or whether it is
  kMissing,  // no file has the name yet
  kDirectory,
  kRegularFile,      // a file on a disk
  kBlockDevice,      // a disk, or a partition of one, as a device
  kCharacterDevice,  // shared by design: the null device, a terminal
  kPipe,             // a pipe, a socket, or anything else written in turn
};

// Two streams on the same file have equal identities, whatever their names.
struct FileIdentity {
  std::uint64_t volume;
  bool volume_known;         // false where the system cannot tell the volume
  unsigned char number[16];  // the file's number on its volume
  // Windows: a hash of the one name of a file that has one link, which
  // tells apart files of one number where the volumes say nothing; else 0.
  std::uint64_t place;
  // The number may be another volume's file's too: an overlay shows its
  // upper or lower file's, a FUSE file system its source's, and Wine one
  // file under each drive letter with a volume of its own.  Such a file
  // and one of the same number, size and times is taken for one file.
  bool number_unsure;
  // The number is made up (an overlay's), and tells nothing: a file of the
  // same size and times, whatever its number, is taken for this one.
  bool number_made_up;
  bool times_known;  // size, modified_ns and changed_ns are the file's
  std::uint64_t size;
  std::int64_t modified_ns;
  std::int64_t changed_ns;
};

// A file or a disk that the bytes of a described file lie on: its backing,
// as a loop device's file is the device's.
struct Backing {
  FileIdentity identity;
  // All of the described file's bytes are in it; otherwise they are a part
  // of it beside other files' (a file on a volume, a partition on a disk).
  bool holds_all;
};

inline constexpr int kMaxBacking = 16;

struct FileStatus {
  FileKind kind;
  // The file itself first (but where it is missing), then what holds it: a
  // file's volume, a partition's disk, a loop device's file or disk, and on
  // down.
  int backing_count;
  Backing backing[kMaxBacking];
  bool backing_known;  // false where some of it could not be found
  // Where the file is a view of another that holds its bytes (bindfs's
  // file of its source's, an overlay's of its layer's), that file's place
  // in backing; 0 where none was found.
  int held_by;
  std::uint64_t device;  // a block device's number, by which it is locked
  bool size_known;       // where the system tells it truly
  std::uint64_t size;
};

// What fd is open on; kind kUnknown when the system cannot tell.
FileStatus describe_descriptor(int fd);

// What kind of file fd is open on, and no more; kUnknown when the system
// cannot tell.
FileKind kind_of(int fd);

// The size of the regular file that fd is open on, as it is now; false
// where the system cannot tell.
bool size_of(int fd, std::uint64_t* size);

// The number of the block device that fd is open on; 0 for any other
// kind of file.
std::uint64_t block_device_of(int fd);

// Lets go of what the system said of its volumes so far, so that the
// descriptions that follow tell what holds each file now: a run looks
// again once it holds its locks.
void look_afresh();

// What path names, without opening it for reading or writing; kMissing
// only where the system says that there is no such file, with the backing of
// the directory it would be made in.
FileStatus describe_path(const char* path);

#endif  // MIXFADE_TOOL_PLATFORM_H_
