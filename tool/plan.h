// What a run settles after its banner and before it writes anything else:
// the files its form names and what they are, the table's blend and the new
// one, and where the run must stop, so that a run that stops has changed
// nothing.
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
  std::FILE* stream;  // none until then, and once end_run has closed it
  bool opened;        // and file describes what stream was open on
  FileStatus file;
  bool is_new;  // made by this run, and named once it is whole
  NewFile made;
};

// The files of a run, from their opening to their close: what each name
// shows, what the run holds open, and what its checks found.  plan_files
// opens every descriptor, each held in one field, and end_run alone closes
// them.
struct RunFiles {
  std::FILE* input;  // open where it could be
  // What the input's name shows, and once its lock is held, what input is
  // open on.
  FileStatus input_file;
  // kCopy: what the copy's name shows, and where a file has the name, what
  // copy_fd is open on once its lock is held.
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
  bool copy_is_input;    // the copy's lock was refused for the input's
  bool looked;           // described by what the run holds, locks held
  bool table_too_short;  // a file or disk of less than a table
};

// What a run settles before it writes: its form, the names it was given,
// the table's blend and the new one, and where it stops.
struct SettledRun {
  Form form;
  const char* input_path;
  const char* output_path;  // kCopy only
  int current_blend;        // the first entry's
  int blend;                // the new one
  Stop stop;  // the first fault found, in the order a run meets them
};

// What the names of run's files show, before any is opened, so that no
// standard stream reaches one of them whatever the run's first fault.
RunFiles name_files(const SettledRun& run);

// Settles run on its files and blend text (blend_text only where the form
// has one): opens its files without writing where the form allows (in
// place, the input for update), takes their locks (saying that it waits
// unless quiet), and only then describes them by what it holds open and
// makes every check, out and err being the standard streams; the copy's
// file is opened for writing once all have passed.  The first entry is
// read into row.  What it opens it leaves open in files, for end_run.
void plan_files(const char* blend_text, bool quiet, const FileStatus& out,
                const FileStatus& err, SettledRun* run, RunFiles* files,
                TableRow* row);

// Closes every file that plan_files opened, the one place a run's files
// are closed, and gives the run's stop: stop, or a fault of the closing.
// A copy whose every row was written (stop is kNoStop) is written out, cut
// to the table and, where it is new, named; any other is closed as it is,
// and a new one removed.  The input's close is, in place, the table's last
// write.
Stop end_run(Form form, RunFiles* files, Stop stop);

// The leading decimal integer of text, as strtol reads it in base 10 (no
// digits read as 0), saturated to the range of int.
int parse_blend(const char* text);

#endif  // MIXFADE_TOOL_PLAN_H_
