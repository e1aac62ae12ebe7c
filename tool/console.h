// The standard streams of a run: what each goes to, and which of them the
// run keeps its text out of, so that console text never lands on a table's
// bytes; and all that the run says on standard error.  The rules are the
// streams' own: the run's files are described elsewhere (tool/plan.cc) and
// only handed in.
#ifndef MIXFADE_TOOL_CONSOLE_H_
#define MIXFADE_TOOL_CONSOLE_H_

#include "tool/platform.h"

struct ConsoleStreams {
  FileStatus out;  // standard output
  FileStatus err;  // standard error
  // Where a stream would write over bytes of its own file, as the run
  // found it first: silenced, whatever files the run names.
  bool out_writes_over;
  bool err_writes_over;
  bool silence_out;  // that, or it may reach a file the run names
  bool silence_err;
  // The file the run names that standard output may reach, where that is
  // why it is silenced; null where it would write over its own file.
  const char* out_reaches;
};

// Describes the standard streams, and marks for silencing each that would
// write over bytes of a file or a disk, whichever file it is: console text
// only ever extends a file.
ConsoleStreams describe_console();

// Marks for silencing each standard stream that may reach file, which the
// run names path; that it may reach a named file is the reason told first.
// sizes_held: file was described by what the run holds open, with its
// lock, after look_again.
void keep_out_of(const FileStatus& file, const char* path, bool sizes_held,
                 ConsoleStreams* console);

// Starts the marks for the files the run names anew, once the run holds
// their locks: the streams' sizes are taken as they are now, and each
// stream keeps the mark of its own rule.
void look_again(ConsoleStreams* console);

// Silences the streams marked, before the banner leaves its buffer: each
// is pointed at the null device, as if the process had been started
// without it, or, where that fails, closed, so that no byte reaches its
// file.  True if one was: the run may go on, but cannot end in success.
bool keep_console_text_out(const ConsoleStreams& console);

// Silences each standard stream on a regular file that no longer stands at
// or past the file's end: others wrote to it since the run decided that its
// text would only extend the file, and what it still holds would land on
// their bytes.  True if one was.
bool silence_overtaken_streams();

// Says on standard error that the run waits for another to finish with the
// file it names.
void say_waiting(const char* name);

// Says on standard error that standard output cannot be written.
void say_stdout_failed();

// Says on standard error why standard output took nothing of the run: it
// was kept out of a file, or it failed.
void tell_why_stdout_failed();

#endif  // MIXFADE_TOOL_CONSOLE_H_
