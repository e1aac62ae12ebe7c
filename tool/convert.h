// Giving a tab file a new blend, in place or as a re-blended copy, one row at
// a time through a single row buffer, with a percentage line after each row.
#ifndef MIXFADE_TOOL_CONVERT_H_
#define MIXFADE_TOOL_CONVERT_H_

#include "tabfile/tabfile.h"
#include "tool/plan.h"

// Carries out a conversion that plan_files has settled without a stop, on
// the files it opened: announces the conversion, makes sure of the space,
// and rewrites the whole table through row, in place or to the copy's
// file.  It closes nothing: end_run writes out, names and closes the copy.
Stop convert_table(const SettledRun& run, const RunFiles& files, TableRow* row);

#endif  // MIXFADE_TOOL_CONVERT_H_
