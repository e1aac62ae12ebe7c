// The tool's streams: their buffers, and opening and closing them on top of
// the platform's descriptors.
#ifndef MIXFADE_TOOL_STREAMS_H_
#define MIXFADE_TOOL_STREAMS_H_

#include <cstddef>
#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/platform.h"

// A report reads the first entry alone.
inline constexpr std::size_t kReportStreamBytes = kEntryBytes;
// In place, each row is read, written back and flushed before the next is
// read, so a larger buffer would only read ahead to be thrown away.
inline constexpr std::size_t kInPlaceStreamBytes = kRowBytes;
// A copy moves 16 rows a call: 30 calls each way for a table.
inline constexpr std::size_t kCopyStreamBytes = 16 * kRowBytes;  // 40,960
// Holds the whole output of a run, names of PATH_MAX included (19,847 bytes
// at the most: a copy from a table of blend -128 that cannot take its name
// prints three names), so that it goes out in one write at the end:
// none of it reaches a file before the streams are settled, and a reader
// that leaves after its first lines ("| head") has had it all.
inline constexpr std::size_t kConsoleStreamBytes = 24576;

// A stream with an fopen mode on fd, which is closed when there is none.
std::FILE* stream_on(int fd, const char* mode);

// A stream with an fopen mode on the file that path names; none when it
// cannot be opened.
std::FILE* open_stream(const char* path, FileAccess access, const char* mode);

// Closes a stream that was written through; true if all of it reached its
// file (a file system may report a failed write only at the close).
bool close_written(std::FILE* stream);

#endif  // MIXFADE_TOOL_STREAMS_H_
