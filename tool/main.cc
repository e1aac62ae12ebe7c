// Mixfade: reports the blend of a tab file, or gives it a new one.
//
//   Mixfade infile.tab                      print the table's blend
//   Mixfade infile.tab blend                rewrite infile.tab in place
//   Mixfade infile.tab outfile.tab blend    write a re-blended copy
//
// Everything is printed on standard output but the notice that standard
// output itself failed; the exit status tells how the run ended
// (tool/exit_status.h).  The run itself is in tool/run.cc; this file sets up
// the process around it and checks that standard output took it all.
#include <cstdio>

#include "tool/exit_status.h"
#include "tool/messages.h"
#include "tool/platform.h"
#include "tool/run.h"
#include "tool/streams.h"

namespace {

char console_buffer[kConsoleStreamBytes];

}  // namespace

int main(int argc, char* argv[]) {
  // Before anything is opened: a file of the tool's must never stand in for
  // a standard stream that the process was started without.  If one cannot
  // be filled, nothing is done at all.
  if (!fill_closed_standard_streams()) {
    std::fputs(kStdoutErrorMessage, stderr);
    return kWriteError;
  }
  ignore_stopping_signals();
  use_exact_arguments(&argc, &argv);
  show_utf8_on_console();

  // On a terminal every print shows at once, the percentage line included,
  // which ends in a carriage return.  Into a pipe or a file, output stays
  // fully buffered, so that the streams are settled before a byte leaves.
  if (stdout_is_terminal()) {
    (void)std::setvbuf(stdout, nullptr, _IONBF, 0);
  } else {
    (void)std::setvbuf(stdout, console_buffer, _IOFBF, sizeof console_buffer);
  }

  ExitStatus status = run_tool(argc, argv);

  // A report or a "Done!" that never reached its reader is no success.
  if (!close_written(stdout)) {
    std::fputs(kStdoutErrorMessage, stderr);
    if (status == kSuccess) {
      status = kWriteError;
    }
  }
  return status;
}
