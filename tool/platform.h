// What Mixfade needs of the operating system beyond the C library's streams:
// its arguments and standard streams, its signals, the console, opening a
// file by its exact name, and what an open file is.  Each system answers in a
// file of its own, chosen by the build (platform_posix.cc,
// platform_windows.cc); what the tool makes of the answers, such as which
// copies it refuses, is decided once, in the common code.
#ifndef MIXFADE_TOOL_PLATFORM_H_
#define MIXFADE_TOOL_PLATFORM_H_

#include <cstdint>
#include <cstdio>

// Fills each of standard input, output and error that the process was started
// without (as by "Mixfade t.tab 64 >&-") with the null device, opened so that
// writes to it fail.  Until that is done, the first file the tool opens would
// take the free descriptor and every print would land in the table.  False if
// a descriptor could not be filled.
bool fill_closed_standard_streams();

// The signals that would otherwise stop a pass halfway through a table: a
// reader leaving the pipe of standard output (SIGPIPE), a file-size limit
// (SIGXFSZ) and the loss of the terminal (SIGHUP).  Once ignored, each shows
// as a failed write, and the row pass or the final check of standard output
// reports it.  An interrupt and SIGTERM keep their defaults: the user asked
// to stop, and every row written by then is whole.
void ignore_stopping_signals();

// Replaces argc and argv by the arguments exactly as the user gave them, each
// in UTF-8, where the system hands a program something else (Windows gives
// narrow arguments in its code page, with look-alikes for what that lacks).
void use_exact_arguments(int* argc, char*** argv);

// Whether standard output is a terminal, where each print must show at once.
bool stdout_is_terminal();

// Shows the names in messages, which are UTF-8, as what they are on a
// console that would read them in another code page; put back at exit.
void show_utf8_on_console();

// Opens the file named by path (UTF-8 where names are not bytes) with an
// fopen mode, "rb" or "r+b", by exactly that name: no stream when the system
// cannot open it, or cannot name it.  A folder opened for reading reads as
// nothing, as it does through fopen on POSIX systems.  Unless wait is set, a
// FIFO opens at once, whether or not it has a writer (its reads then wait
// for one as usual); with wait, the open waits for a writer as any reader's
// does.
std::FILE* open_file(const char* path, const char* mode, bool wait);

// Opens path for writing a copy, creating the file if need be but leaving
// what it holds, so that nothing is lost before it is known to be a file the
// copy may replace.  *created tells whether this open made the file.
std::FILE* open_without_emptying(const char* path, bool* created);

// Empties a regular file opened by open_without_emptying.
bool empty_file(std::FILE* stream);

// Removes the file that path names.
bool remove_file(const char* path);

// Whether stream can be read again from its start, as a conversion must: a
// pipe or a terminal cannot.
bool can_reposition(std::FILE* stream);

enum FileKind {
  kRegularFile,  // a file on a disk
  kDisk,         // a disk, or a partition of one, as a device
  kDevice,       // shared by design: the null device, a terminal
  kPipe,         // a pipe, a socket, or anything else written in turn
};

// What names one file among all the files the system has open: two streams
// on the same file have equal identities, whatever names opened them.
struct FileIdentity {
  std::uint64_t volume;
  bool volume_known;         // false where the system cannot tell the volume
  unsigned char number[16];  // the file's number on its volume
};

struct FileDescription {
  FileKind kind;
  bool identified;  // false where the system gives this file no identity
  FileIdentity identity;
  // A disk that is a file of another (a loop device) is that file too.
  bool backed;
  FileIdentity backing;
  // The bytes a file or a disk holds, where the system tells them truly.
  bool size_known;
  std::uint64_t size;
};

// What stream is open on; false when the system cannot tell.
bool describe_file(std::FILE* stream, FileDescription* description);

// What path names, without opening it for reading or writing (so that a
// file the tool may not open can still be told); false when there is no
// such file, or the system cannot tell.
bool describe_path(const char* path, FileDescription* description);

// Points a standard stream at the null device, opened so that writes to it
// fail, as if the process had been started without it.  False if that
// cannot be done; the stream's descriptor is then closed, so that no byte
// can reach its file (nothing must be opened after that).
bool silence_standard_stream(std::FILE* stream);

#endif  // MIXFADE_TOOL_PLATFORM_H_
