// What Mixfade needs of the operating system beyond the C library's streams:
// the primitives that differ from one system to the next, each answered in a
// file of its own (platform_posix.cc, platform_windows.cc).  What the tool
// makes of them is written once, in the common code.
#ifndef MIXFADE_TOOL_PLATFORM_H_
#define MIXFADE_TOOL_PLATFORM_H_

#include <cstdint>
#include <cstdio>

// Fills each closed standard stream with the null device, so that no file
// the tool opens can take its descriptor; false if one could not be filled.
bool fill_closed_standard_streams();

// Makes the signals of a gone reader, a file-size limit and a lost terminal
// show as failed writes instead of stopping the pass halfway.
void ignore_stopping_signals();

// Replaces argc and argv by the arguments exactly as given, in UTF-8.
void use_exact_arguments(int* argc, char*** argv);

bool stdout_is_terminal();

// Shows UTF-8 names as they are on a console of another code page.
void show_utf8_on_console();

enum FileAccess {
  kReadAccess,        // waits for a FIFO's writer, as any reader does
  kReadAccessNoWait,  // opens a FIFO at once
  kUpdateAccess,      // reads and writes, opens a FIFO at once
};

// A descriptor on the file that path (UTF-8) names, by exactly that name; a
// folder opens for reading, and reads as nothing.  -1 when it cannot.
int open_descriptor(const char* path, FileAccess access);

// The null device, opened so that writes to it fail; -1 when it cannot.
int open_null_device();

// A stream with an fopen mode on fd; none when the C library has none.
std::FILE* stream_of(int fd, const char* mode);

int descriptor_of(std::FILE* stream);

// Makes target a duplicate of fd.
bool duplicate_onto(int fd, int target);

void close_descriptor(int fd);

// Opens path for writing a copy, creating the file if need be but leaving
// what it holds.  *created tells whether this open made the file.
int open_without_emptying(const char* path, bool* created);

// Empties a regular file opened by open_without_emptying.
bool empty_file(std::FILE* stream);

bool remove_file(const char* path);

// Whether stream can be read again from its start: a pipe cannot.
bool can_reposition(std::FILE* stream);

enum FileKind {
  kUnknown,      // the system cannot tell what it is
  kRegularFile,  // a file on a disk
  kDisk,         // a disk, or a partition of one, as a device
  kDevice,       // shared by design: the null device, a terminal
  kPipe,         // a pipe, a socket, or anything else written in turn
};

// Two streams on the same file have equal identities, whatever their names.
struct FileIdentity {
  std::uint64_t volume;
  bool volume_known;         // false where the system cannot tell the volume
  unsigned char number[16];  // the file's number on its volume
};

struct FileDescription {
  FileKind kind;
  bool identified;  // false where the system gives this file no identity
  FileIdentity identity;
  bool backed;  // a disk that is a file of another (a loop device)
  FileIdentity backing;
  bool size_known;  // where the system tells it truly
  std::uint64_t size;
};

// What fd is open on; kind kUnknown when the system cannot tell.
FileDescription describe_descriptor(int fd);

// What path names, without opening it for reading or writing; kind kUnknown
// when there is no such file or the system cannot tell.
FileDescription describe_path(const char* path);

#endif  // MIXFADE_TOOL_PLATFORM_H_
