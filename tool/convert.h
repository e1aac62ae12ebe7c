// Giving a tab file a new blend, in place or as a re-blended copy, one row at
// a time through a single row buffer, with a percentage line after each row.
#ifndef MIXFADE_TOOL_CONVERT_H_
#define MIXFADE_TOOL_CONVERT_H_

#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/exit_status.h"
#include "tool/plan.h"

// Carries out a conversion that plan_run has settled without a stop, to its
// last byte: opens the copy, announces the conversion, makes sure of the
// space, rewrites the whole table through row, prints "Done!" and closes
// the input and the copy.
ExitStatus convert_table(const RunPlan& plan, TableRow* row);

// The row pass: reads each row into row, gives every entry the blend and
// writes the row back over itself (kInPlace, output == input) or to output
// (kCopy), printing the percentage after each row.
Stop rewrite_rows(Form form, std::FILE* input, std::FILE* output, int blend,
                  TableRow* row);

#endif  // MIXFADE_TOOL_CONVERT_H_
