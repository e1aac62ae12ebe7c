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

// The file the copy's rows go to, opened for writing once every check has
// passed: an existing file written over, or a new one made unseen.
struct CopyFile {
  std::FILE* stream;  // none until then
  FileStatus file;    // what stream is open on
  bool is_new;        // made by this run, and named once it is whole
  NewFile made;
};

struct RunPlan {
  Form form;
  const char* input_path;
  const char* output_path;  // kCopy only
  Stop stop;                // the first fault found, in the order a run meets
  std::FILE* input;         // open where it could be, for end_run to
                            // close
  // What input_path names: described by name, and by input once its lock
  // is held.
  FileStatus input_file;
  // kCopy: what output_path names: described by name, and where a file
  // has the name, by copy_fd once its lock is held.
  FileStatus copy;
  int copy_fd;           // an existing copy, open to be locked and looked
                         // at without writing; -1 for none
  bool copy_not_opened;  // an existing copy that could not be
  CopyFile copy_file;    // kCopy: the file the rows go to
  // Block devices: the nodes the system keeps for them, open for their
  // locks, or -1.
  int input_lock_fd;
  int copy_lock_fd;
  // The files that hold the input's and the copy's bytes besides them (an
  // overlay's layer file, a loop device's file), open for their locks.
  int holder_fds[4];
  int holder_count;
  bool copy_is_input;  // the copy's lock was refused for the input's
  FileStatus out;      // standard output and error
  FileStatus err;
  bool table_too_short;  // a file or disk of less than a table
  int current_blend;     // the first entry's
  int blend;             // the new one
  // Where a stream would write over bytes of its own file, as the run
  // found it first: silenced, whatever files the run names.
  bool stdout_writes_over;
  bool stderr_writes_over;
  bool silence_stdout;  // that, or it may reach the table or the copy
  bool silence_stderr;
  // The file the run names that standard output may reach, where that is
  // why it is silenced; null where it would write over its own file.
  const char* stdout_reaches;
};

// Describes the standard streams into plan, and marks for silencing each
// that would write over bytes of a file or a disk, whichever file it is:
// console text only ever extends a file.
void plan_streams(RunPlan* plan);

// Settles the run of form on its paths and blend text (output_path and
// blend_text only where the form has them): opens its files without
// writing where the form allows (in place, the input for update), takes
// their locks, and only then describes them by what it holds open and
// makes every check; the copy's file is opened for writing once all have
// passed.  The first entry is read into row.  What it opens (the input,
// the copy, the nodes of block devices for their locks) it leaves open,
// and end_run closes.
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
