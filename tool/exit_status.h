// The process exit statuses: every way a run can end has one of its own.
#ifndef MIXFADE_TOOL_EXIT_STATUS_H_
#define MIXFADE_TOOL_EXIT_STATUS_H_

enum ExitStatus : int {
  // The blend was reported, or the conversion is complete, and standard
  // output took every byte of it.
  kSuccess = 0,
  // Not one to three arguments; the usage text was printed.
  kUsageError = 1,
  // The input cannot be opened: it does not exist, may not be read, or, in
  // place, cannot be opened for update (read-only, or a directory).
  kCannotOpenInput = 2,
  // The copy cannot be created, or it would be the input itself or the file
  // or pipe that standard output or error goes to.
  kCannotCreateOutput = 3,
  // The input ends before a whole entry, or cannot be read at all; or, for a
  // conversion, it cannot be read again from its start (a pipe), it is a
  // file or a disk of less than a table, or it ends before a whole row.
  kReadError = 4,
  // A row, the end of the copy or the close of the table was not written;
  // or, after work that succeeded, standard output could not be written or
  // closed, or a standard stream went to a table and was silenced (or a
  // closed standard stream could not be filled).
  kWriteError = 5,
  // The blend argument is outside 0 to 127.
  kIllegalBlend = 6,
};

#endif  // MIXFADE_TOOL_EXIT_STATUS_H_
