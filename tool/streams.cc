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
  return std::fclose(stream) == 0 && written;
}

namespace {

void silence(std::FILE* stream) {
  const int fd = descriptor_of(stream);
  const int null = open_null_device();
  const bool silenced = null >= 0 && duplicate_onto(null, fd);
  if (null >= 0) {
    close_descriptor(null);
  }
  if (!silenced) {
    close_descriptor(fd);
  }
}

}  // namespace

bool silence_standard_streams(bool out, bool err) {
  if (out) {
    silence(stdout);
  }
  if (err) {
    silence(stderr);
  }
  return out || err;
}

namespace {

// Where the file cannot be described now, it may be one.
bool overtaken(std::FILE* stream) {
  const int fd = descriptor_of(stream);
  const FileKind kind = kind_of(fd);
  return kind == kUnknown || (kind == kRegularFile && !writes_only_at_end(fd));
}

}  // namespace

bool silence_overtaken_streams() {
  return silence_standard_streams(overtaken(stdout), overtaken(stderr));
}
