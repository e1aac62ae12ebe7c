#include "tool/stops.h"

#include <cstdio>

#include "tool/messages.h"

namespace {

// Prints format with its one argument (a path, or a whole fixed text) and
// gives status.
ExitStatus fail(ExitStatus status, const char* format, const char* argument) {
  std::printf(format, argument);
  return status;
}

}  // namespace

ExitStatus report_stop(Stop stop, const char* path) {
  switch (stop) {
    case kNoStop:
      break;
    case kInputNotOpened:
      return fail(kCannotOpenInput, kCannotOpenInputFormat, path);
    case kCopyRefused:
      return fail(kCannotCreateOutput, kCannotCreateOutputFormat, path);
    case kNoFirstEntry:
    case kTableTooShort:
    case kRowNotRead:
      return fail(kReadError, "%s", kReadErrorMessage);
    case kCopyNotNamed:
      // After the percentage line: the copy was written, but could not take
      // its name.
      std::putchar('\n');
      return fail(kCannotCreateOutput, kCannotCreateOutputFormat, path);
    case kNoRoom:
    case kRowNotWritten:
      return fail(kWriteError, "%s", kWriteErrorMessage);
    case kBlendOutOfRange:
      return fail(kIllegalBlend, "%s", kIllegalBlendMessage);
    case kStoppedByUser:
      // As a signal stops a run on Linux, without a word.
      return kStopped;
  }
  return kSuccess;
}
