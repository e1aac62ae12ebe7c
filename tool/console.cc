#include "tool/console.h"

#include <cstdio>

#include "tool/aliases.h"
#include "tool/messages.h"

namespace {

// Marks for silencing each stream that would write over bytes of its own
// file.  Only a regular file is asked where its stream stands.
void mark_own_rule(ConsoleStreams* console) {
  console->out_writes_over = writes_over_bytes(
      console->out, console->out.kind == kRegularFile &&
                        writes_only_at_end(descriptor_of(stdout)));
  console->err_writes_over = writes_over_bytes(
      console->err, console->err.kind == kRegularFile &&
                        writes_only_at_end(descriptor_of(stderr)));
  console->silence_out = console->out_writes_over;
  console->silence_err = console->err_writes_over;
}

// Takes the size of the regular file that stream goes to as it is now into
// its description, which is else as the run found it first; where it
// cannot be had, nothing is known of the stream.
void resize(std::FILE* stream, FileStatus* file) {
  if (file->kind == kRegularFile &&
      !size_of(descriptor_of(stream), &file->size)) {
    *file = {};
  }
}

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

// Why standard output was silenced, where it was, for the message that
// says so: the file it may reach (the reason told first), or none where it
// would write over its own.
struct KeptOut {
  bool kept;
  const char* reaches;
};
KeptOut stdout_kept_out;

bool silence_streams(bool out, bool err, const char* out_reaches) {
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

// Where the file cannot be described now, it may be one.
bool overtaken(std::FILE* stream) {
  const int fd = descriptor_of(stream);
  const FileKind kind = kind_of(fd);
  return kind == kUnknown || (kind == kRegularFile && !writes_only_at_end(fd));
}

}  // namespace

ConsoleStreams describe_console() {
  ConsoleStreams console = {};
  console.out = describe_descriptor(descriptor_of(stdout));
  console.err = describe_descriptor(descriptor_of(stderr));
  mark_own_rule(&console);
  return console;
}

void keep_out_of(const FileStatus& file, const char* path, bool sizes_held,
                 ConsoleStreams* console) {
  if (console->out_reaches == nullptr &&
      may_reach(console->out, file, sizes_held)) {
    console->silence_out = true;
    console->out_reaches = path;
  }
  console->silence_err =
      console->silence_err || may_reach(console->err, file, sizes_held);
}

void look_again(ConsoleStreams* console) {
  resize(stdout, &console->out);
  resize(stderr, &console->err);
  console->out_reaches = nullptr;
  console->silence_out = console->out_writes_over;
  console->silence_err = console->err_writes_over;
}

bool keep_console_text_out(const ConsoleStreams& console) {
  return silence_streams(console.silence_out, console.silence_err,
                         console.out_reaches);
}

bool silence_overtaken_streams() {
  return silence_streams(overtaken(stdout), overtaken(stderr), nullptr);
}

void say_waiting(const char* name) {
  std::fprintf(stderr, kWaitingFormat, name);
}

void say_stdout_failed() {
  std::fputs(kStdoutErrorMessage, stderr);
}

void tell_why_stdout_failed() {
  if (!stdout_kept_out.kept) {
    say_stdout_failed();
  } else if (stdout_kept_out.reaches == nullptr) {
    std::fputs(kStdoutKeptOffBytesMessage, stderr);
  } else {
    std::fprintf(stderr, kStdoutKeptOutFormat, stdout_kept_out.reaches);
  }
}
