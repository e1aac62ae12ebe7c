// Mixfade: reports the blend of a tab file, or gives it a new one.
//
//   Mixfade infile.tab                      print the table's blend
//   Mixfade infile.tab blend                rewrite infile.tab in place
//   Mixfade infile.tab outfile.tab blend    write a re-blended copy
//
// This file sets up the process around a run (tool/run.cc) and checks
// that standard output took all of it.
#include <cstdio>

#include "tool/console.h"
#include "tool/exit_status.h"
#include "tool/messages.h"
#include "tool/platform.h"
#include "tool/run.h"
#include "tool/streams.h"

namespace {

char console_buffer[kConsoleStreamBytes];

}  // namespace

int main(int argc, char* argv[]) {
  // Before anything is opened, so that no file takes a closed stream's place.
  if (!set_up_process(&argc, &argv)) {
    say_stdout_failed();
    return kWriteError;
  }

  // A terminal shows each print at once; elsewhere the run's output goes out
  // in one write at its end.
  if (stdout_is_terminal()) {
    (void)std::setvbuf(stdout, nullptr, _IONBF, 0);
  } else {
    (void)std::setvbuf(stdout, console_buffer, _IOFBF, sizeof console_buffer);
  }

  ExitStatus status = run_tool(argc, argv);

  // Console text is held until here: where others wrote to its file
  // meanwhile, it is kept out, as a stream that would write over bytes is
  // at the start.
  if (silence_overtaken_streams() && status == kSuccess) {
    status = kWriteError;
  }

  // A report or a "Done!" that never reached its reader is no success.
  if (!close_written(stdout)) {
    tell_why_stdout_failed();
    if (status == kSuccess) {
      status = kWriteError;
    }
  }
  // A stopped run's text is out, its files settled: the stop ends it.
  if (status == kStopped) {
    end_by_stop();
  }
  return status;
}
