// What a run settles before it does anything: it opens the files that its
// form needs, reads the table's blend and the new one, tells the input, the
// copy and the standard streams apart, and decides where the run must stop
// and which standard streams must be silenced.  Nothing is printed here and
// no file is written or emptied, so that a run that stops has changed
// nothing; what the system tells of its files (tool/platform.h) is only
// weighed here, the same way on every system.
#ifndef MIXFADE_TOOL_PLAN_H_
#define MIXFADE_TOOL_PLAN_H_

#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/platform.h"

enum Form {
  kReport,   // Mixfade infile.tab: print the table's blend
  kInPlace,  // Mixfade infile.tab blend: rewrite each row over itself
  kCopy,     // Mixfade infile.tab outfile.tab blend: write each row to a copy
};

// Where a run stops short.  The checks are made in this order, which is the
// order in which a run meets them, so that a run with several faults ends
// with the status of the first.
enum Stop {
  kNoStop,           // the form is carried out
  kInputNotOpened,   // status 2
  kNoFirstEntry,     // status 4: no whole entry, or a conversion's input
                     // cannot be read again from its start (a pipe)
  kBlendOutOfRange,  // status 6
  kCopyRefused,      // status 3: not created, or it would be the input or
                     // the file that standard output or error goes to
  kTableTooShort,    // status 4, after the conversion's announcement: the
                     // input is a file or a disk of less than a table
};

struct RunPlan {
  Form form;
  const char* input_path;
  const char* output_path;  // kCopy only
  Stop stop;
  std::FILE* input;     // open unless kInputNotOpened; the caller closes it
  std::FILE* output;    // kCopy without a stop: the copy's file, which the
                        // caller closes
  bool output_is_file;  // a regular file, emptied before its first row
  int current_blend;    // the first entry's, once read
  int blend;            // the new one, once read
  bool silence_stdout;  // it goes to the table or to the refused copy, or
  bool silence_stderr;  // cannot be told from them
};

// Settles the run of form with argv as main receives it (the input path
// first, the blend text last).  The first entry is read into row and the
// input left at its start.
RunPlan plan_run(Form form, char* argv[], TableRow* row);

// Reads the leading decimal integer of text as strtol does in base 10
// (leading white space, an optional sign, digits up to the first non-digit;
// no digits read as 0).  Values beyond the range of int saturate, so that no
// long digit string can wrap into the range of blends.
int parse_blend(const char* text);

// Whether two identities name one file: the same number, on one volume or
// where either volume is unknown.  Every byte of the number counts (a
// Windows file id has 16).
bool same_file(const FileIdentity& a, const FileIdentity& b);

#endif  // MIXFADE_TOOL_PLAN_H_
