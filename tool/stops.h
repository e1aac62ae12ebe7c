// Every way a run can stop short, and the one place that reports each.
#ifndef MIXFADE_TOOL_STOPS_H_
#define MIXFADE_TOOL_STOPS_H_

#include "tool/exit_status.h"

enum Stop {
  kNoStop,
  kInputNotOpened,   // 2
  kNoFirstEntry,     // 4: no whole entry, or a conversion from a pipe
  kBlendOutOfRange,  // 6
  kCopyRefused,      // 3: not made, or it would be the input or a stream
  kTableTooShort,    // 4, after the announcement
  kRowNotRead,       // 4
  kNoRoom,           // 5, before the first row: no space, or the limit
  kRowNotWritten,    // 5: a row, the copy or the table not written out
  kCopyNotNamed,     // 3, after the last row: a file took the copy's name
  kStoppedByUser,    // a stop the user asked: before the run's first
                     // message after the banner, or between two rows
};

// Prints the message of stop (path is the file it names, where it names
// one) and gives its exit status.
ExitStatus report_stop(Stop stop, const char* path);

#endif  // MIXFADE_TOOL_STOPS_H_
