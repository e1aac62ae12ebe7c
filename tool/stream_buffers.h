// The sizes of the streams' buffers, and why they are what they are.
#ifndef MIXFADE_TOOL_STREAM_BUFFERS_H_
#define MIXFADE_TOOL_STREAM_BUFFERS_H_

#include <cstddef>

#include "tabfile/tabfile.h"

// The streams' buffers, fixed so that nothing is allocated for them (a
// stream whose setvbuf is refused keeps working with its own, so the result
// is not checked).  In place, each row is read, written back over itself and
// flushed before the next one is read, so the input's buffer has no use for
// more than one row (a larger one would read ahead only to be thrown away at
// the move back); a report reads one entry.  A copy is read and written 16
// rows at a time: a table then takes 30 system calls each way, and the two
// buffers stay small enough for the cache and for the tool's memory (larger
// ones save a few microseconds a table and cost their size in resident
// memory).
inline constexpr std::size_t kInPlaceStreamBytes = kRowBytes;
inline constexpr std::size_t kCopyStreamBytes = 16 * kRowBytes;  // 40,960

// Standard output into a pipe or a file: large enough to hold all that is
// printed before the input is open (the banner, a usage text or a message),
// so that none of it is written out before it is known whether standard
// output goes to the table itself; a conversion's text then goes out in a
// write or two.
inline constexpr std::size_t kConsoleStreamBytes = 8192;

#endif  // MIXFADE_TOOL_STREAM_BUFFERS_H_
