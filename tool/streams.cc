#include "tool/streams.h"

#include "tool/messages.h"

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

namespace {

// Why standard output was silenced, where it was, for the message that
// says so: the file it may reach (the reason told first), or none where it
// would write over its own.
struct KeptOut {
  bool kept;
  const char* reaches;
};
KeptOut stdout_kept_out;

}  // namespace

bool silence_standard_streams(bool out, bool err, const char* out_reaches) {
  if (out && stdout_kept_out.reaches == nullptr) {
    stdout_kept_out = {true, out_reaches};
  }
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
  return silence_standard_streams(overtaken(stdout), overtaken(stderr),
                                  nullptr);
}

void tell_why_stdout_failed() {
  if (!stdout_kept_out.kept) {
    std::fputs(kStdoutErrorMessage, stderr);
  } else if (stdout_kept_out.reaches == nullptr) {
    std::fputs(kStdoutKeptOffBytesMessage, stderr);
  } else {
    std::fprintf(stderr, kStdoutKeptOutFormat, stdout_kept_out.reaches);
  }
}
