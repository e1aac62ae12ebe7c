// Closing a stream that was written through.
#ifndef MIXFADE_TOOL_CLOSE_WRITTEN_H_
#define MIXFADE_TOOL_CLOSE_WRITTEN_H_

#include <cstdio>

// Closes stream, which was written through, and tells whether all that was
// written reached its file: the last writes wait in the buffer until the
// flush, an earlier one may have failed, and a file system may report a
// failed write only at the close (network file systems do).  The stream is
// closed either way.
inline bool close_written(std::FILE* stream) {
  bool written = std::fflush(stream) == 0 && !std::ferror(stream);
  return std::fclose(stream) == 0 && written;
}

#endif  // MIXFADE_TOOL_CLOSE_WRITTEN_H_
