// The sizes of the streams' buffers, and why they are what they are.
#ifndef MIXFADE_TOOL_STREAM_BUFFERS_H_
#define MIXFADE_TOOL_STREAM_BUFFERS_H_

#include <cstddef>

#include "tabfile/tabfile.h"

// The streams' buffers, fixed so that nothing is allocated for them.  In
// place, each row is read, written back over itself and flushed before the
// next one is read, so the input's buffer has no use for more than one row
// (a larger one would read ahead only to be thrown away at the move back); a
// report reads one entry.  A copy is read and written 16 rows at a time: a
// table then takes 30 system calls each way, and the two buffers stay small
// enough for the cache and for the tool's memory (larger ones save a few
// microseconds a table and cost their size in resident memory).
inline constexpr std::size_t kInPlaceStreamBytes = kRowBytes;
inline constexpr std::size_t kCopyStreamBytes = 16 * kRowBytes;  // 40,960

#endif  // MIXFADE_TOOL_STREAM_BUFFERS_H_
