// What a run settles after its banner and before it writes anything else:
// the files its form names and what they are, the table's blend and the new
// one, where the run must stop and which standard streams must be silenced,
// so that a run that stops has changed nothing.
#ifndef MIXFADE_TOOL_PLAN_H_
#define MIXFADE_TOOL_PLAN_H_

#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/platform.h"
#include "tool/stops.h"

enum Form {
  kReport,   // Mixfade infile.tab
  kInPlace,  // Mixfade infile.tab blend
  kCopy,     // Mixfade infile.tab outfile.tab blend
};

// The copy's file, from its opening to its close: an existing file is
// opened to be written over before the first read (fd), for its lock; once
// every check has passed, the file the rows go to is open as stream, and
// fd is stream's.
struct CopyFile {
  int fd;     // -1 for none
  bool gone;  // the existing file had gone when it was to be opened
  std::FILE* stream;
  FileStatus file;  // what stream is open on
  bool is_new;      // made by this run, and named once it is whole
  NewFile made;
};

struct RunPlan {
  Form form;
  const char* input_path;
  const char* output_path;  // kCopy only
  Stop stop;                // the first fault found, in the order a run meets
  std::FILE* input;         // open where it could be, for end_run to
                            // close
  FileStatus input_file;
  FileStatus copy;     // kCopy: what output_path named
  CopyFile copy_file;  // kCopy: the file the rows go to
  // Block devices: the nodes the system keeps for them, open for their
  // locks, or -1.
  int input_lock_fd;
  int copy_lock_fd;
  bool copy_is_input;  // the copy's lock was refused for the input's
  FileStatus out;      // standard output and error
  FileStatus err;
  bool table_too_short;  // a file or disk of less than a table
  int current_blend;     // the first entry's
  int blend;             // the new one
  bool silence_stdout;   // it may reach the table or the copy
  bool silence_stderr;
  // The file the run names that standard output may reach, where that is
  // why it is silenced; null where it would write over its own file.
  const char* stdout_reaches;
  bool told_wait;  // the wait for another run's lock was said
};

// Describes the standard streams into plan, and marks for silencing each
// that would write over bytes of a file or a disk, whichever file it is:
// console text only ever extends a file.
void plan_streams(RunPlan* plan);

// Settles the run of form on its paths and blend text (output_path and
// blend_text only where the form has them).  The first entry is read into
// row.  What it opens (the input, the copy's file, the nodes of block
// devices for their locks) it leaves open, and end_run closes.
RunPlan plan_run(Form form, const char* input_path, const char* output_path,
                 const char* blend_text, TableRow* row);

// Closes every file that plan_run opened, the one place a run's files are
// closed, and gives the run's stop: stop, or a fault of the closing.  A
// copy whose every row was written (stop is kNoStop) is written out, cut to
// the table and, where it is new, named; any other is closed as it is, and
// a new one removed.  The input's close is, in place, the table's last
// write.
Stop end_run(RunPlan* plan, Stop stop);

// The leading decimal integer of text, as strtol reads it in base 10 (no
// digits read as 0), saturated to the range of int.
int parse_blend(const char* text);

#endif  // MIXFADE_TOOL_PLAN_H_
