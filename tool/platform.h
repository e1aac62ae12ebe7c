// What Mixfade needs of the operating system beyond the C library's streams:
// its standard descriptors, its signals, whether standard output is a
// terminal, and the identity of the files it writes.  Everything that differs
// from one system to another is kept here; platform.cc has a half for POSIX
// systems and one for Windows.
#ifndef MIXFADE_TOOL_PLATFORM_H_
#define MIXFADE_TOOL_PLATFORM_H_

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

// Whether standard output is a terminal, where each print must show at once.
bool stdout_is_terminal();

// Whether stream can be read again from its start, as a conversion must: a
// pipe or a terminal cannot.  In place, a pipe opened for update holds a
// write end of its own and would never reach its end.
bool can_reposition(std::FILE* stream);

// Opens path for writing a copy of the table that input reads, creating the
// file or emptying it, and returns its stream; no stream when it cannot be
// opened, or when it is the input itself (emptying that would destroy the
// table before a row of it is read) or the file or pipe that standard output
// goes to (the console text would be mixed into the copy).  Devices such as
// the null device are used as they are.  An existing file is emptied only
// once it is known to be another one, so that it is kept whole when any step
// fails.
std::FILE* open_copy(std::FILE* input, const char* path);

#endif  // MIXFADE_TOOL_PLATFORM_H_
