/*
 * Puts C streams on platform descriptors; a negative descriptor passes through as a null stream.
 */
#include "tool/streams.h"

std::FILE* stream_on(int fd, const char* mode) {
  std::FILE* stream = fd >= 0 ? stream_of(fd, mode) : nullptr;
  if (stream == nullptr && fd >= 0) {
    close_descriptor(fd);
  }
  return stream;
}

std::FILE* open_stream(const char* path, FileAccess access, const char* mode) {
  return stream_on(open_descriptor(path, access), mode);
}

bool close_written(std::FILE* stream) {
  bool written = std::fflush(stream) == 0 && !std::ferror(stream);
  // fclose stands left of &&, so a failed flush still closes the stream.
  return std::fclose(stream) == 0 && written;
}
