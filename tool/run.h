// One run of Mixfade, from the banner to its last message.
#ifndef MIXFADE_TOOL_RUN_H_
#define MIXFADE_TOOL_RUN_H_

#include "tool/exit_status.h"

// Runs the form that argc and argv (as main receives them) select and returns
// how it ended.  Every stream it opens is closed when it returns; standard
// output is left to the caller.
ExitStatus run_tool(int argc, char* argv[]);

#endif  // MIXFADE_TOOL_RUN_H_
