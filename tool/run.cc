#include "tool/run.h"

#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/console.h"
#include "tool/convert.h"
#include "tool/messages.h"
#include "tool/plan.h"
#include "tool/platform.h"

namespace {

// The one row buffer, reused for every row; fixed, so it cannot fail to be
// had.
TableRow row_buffer;

template <std::size_t N>
void print_lines(const char* const (&lines)[N]) {
  for (const char* line : lines) {
    std::fputs(line, stdout);
  }
}

// Marks each standard stream that may reach one of the run's files: by
// their names, where the run stopped before it held their locks, and else
// by what it holds open, their sizes as they are while it holds them.
void keep_console_out_of(const SettledRun& run, const RunFiles& files,
                         ConsoleStreams* console) {
  const bool held = files.looked;
  if (held) {
    look_again(console);
  }
  keep_out_of(files.input_file, run.input_path, held, console);
  if (run.form != kCopy) {
    return;
  }
  keep_out_of(files.copy, run.output_path, held && files.copy_fd >= 0, console);
  // A file put at the copy's name meanwhile, opened and refused.
  if (files.copy_file.opened && run.stop == kCopyRefused) {
    keep_out_of(files.copy_file.file, run.output_path, true, console);
  }
}

ExitStatus run_form(int argc, char* argv[], bool* silenced) {
  print_lines(kBannerLines);
  ConsoleStreams console = describe_console();
  if (argc < 2 || argc > 4) {
    *silenced = keep_console_text_out(console);
    if (stop_asked()) {
      return report_stop(kStoppedByUser, nullptr);
    }
    hold_stops();
    print_lines(kUsageLines);
    return kUsageError;
  }
  const Form form = argc == 2 ? kReport : argc == 3 ? kInPlace : kCopy;
  SettledRun run = {form, argv[1], form == kCopy ? argv[2] : nullptr,
                    0,    0,       kNoStop};
  // The files' names first, so that no standard stream reaches one of them
  // whatever the run's first fault; once the run holds their locks, it
  // looks again.
  RunFiles files = name_files(run);
  keep_console_out_of(run, files, &console);
  plan_files(argv[argc - 1], console.silence_err, console.out, console.err,
             &run, &files, &row_buffer);
  keep_console_out_of(run, files, &console);
  *silenced = keep_console_text_out(console);
  // A stop asked before the run's first message after the banner ends it,
  // whatever the plan found; once a message is out, its status stands.
  Stop stop = stop_asked() ? kStoppedByUser : run.stop;
  if (stop == kNoStop && form != kReport) {
    stop = convert_table(run, files, &row_buffer);
  }
  stop = end_run(form, &files, stop);
  // The run's last message is printed from here, and its status stands.
  hold_stops();
  if (stop != kNoStop) {
    const bool of_copy = stop == kCopyRefused || stop == kCopyNotNamed;
    return report_stop(stop, of_copy ? run.output_path : run.input_path);
  }
  if (form == kReport) {
    std::printf(kReportFormat, run.input_path, run.current_blend);
  } else {
    std::fputs(kDoneMessage, stdout);
  }
  return kSuccess;
}

}  // namespace

ExitStatus run_tool(int argc, char* argv[]) {
  bool silenced = false;
  const ExitStatus status = run_form(argc, argv, &silenced);
  return status == kSuccess && silenced ? kWriteError : status;
}
