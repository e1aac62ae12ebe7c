// The process exit statuses: every way a run can end has one of its own.
#ifndef MIXFADE_TOOL_EXIT_STATUS_H_
#define MIXFADE_TOOL_EXIT_STATUS_H_

enum ExitStatus : int {
  kSuccess = 0,             // blend reported, or conversion complete
  kUsageError = 1,          // wrong number of arguments
  kCannotOpenInput = 2,     // input tab file cannot be opened
  kCannotCreateOutput = 3,  // copy cannot be created, or would be the input
  kReadError = 4,           // input ended before a whole entry or row
  kWriteError = 5,          // a row, or the end of the copy, not written
  kIllegalBlend = 6,        // blend argument outside 0 to 127
};

#endif  // MIXFADE_TOOL_EXIT_STATUS_H_
