// The process exit statuses, one for each way a run can end (the manual
// page and the README say what each means to a user).
#ifndef MIXFADE_TOOL_EXIT_STATUS_H_
#define MIXFADE_TOOL_EXIT_STATUS_H_

enum ExitStatus : int {
  kSuccess = 0,             // reported, or converted, and all of it printed
  kUsageError = 1,          // not one to three arguments
  kCannotOpenInput = 2,     // the input cannot be opened (in place: updated)
  kCannotCreateOutput = 3,  // the copy cannot be made, or would alias
  kReadError = 4,           // no entry, no whole table, or a pipe converted
  kWriteError = 5,          // a write or a standard stream failed
  kIllegalBlend = 6,        // the blend is outside 0 to 127
  // Windows: stopped by Ctrl-C, Ctrl-Break or a closed console before its
  // first message after the banner, or between two rows
  // (STATUS_CONTROL_C_EXIT, as Windows ends a program on Ctrl-C); on Linux
  // such a run ends by its signal.
  kStopped = static_cast<int>(0xC000013AU),
};

#endif  // MIXFADE_TOOL_EXIT_STATUS_H_
