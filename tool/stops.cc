#include "tool/stops.h"

#include <cstdio>

#include "tool/messages.h"

namespace {

// Prints a fixed text, or a format with path, and gives status.
ExitStatus fail(ExitStatus status, const char* format, const char* path) {
  std::printf(format, path);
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
      return fail(kCannotCreateOutput, kCopyNotNamedFormat, path);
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
