// Giving a tab file a new blend, in place or as a re-blended copy, one row at
// a time through a single row buffer, with a percentage line after each row.
#ifndef MIXFADE_TOOL_CONVERT_H_
#define MIXFADE_TOOL_CONVERT_H_

#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/plan.h"

// Carries out a conversion that plan_run has settled without a stop, to its
// last row: opens the copy (its descriptor from the plan is the copy's from
// then on; where the table is short, the run's end closes it), announces the
// conversion, makes sure of the space, rewrites the whole table through row,
// and writes out, names and closes the copy.  The input is left open for the
// run's end.
Stop convert_table(const RunPlan& plan, TableRow* row);

#endif  // MIXFADE_TOOL_CONVERT_H_
