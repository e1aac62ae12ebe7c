#include "tool/run.h"

#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/convert.h"
#include "tool/messages.h"
#include "tool/plan.h"
#include "tool/platform.h"
#include "tool/streams.h"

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

// Silences the standard streams that the plan found may reach a table,
// before the banner leaves its buffer.  True if one was: the run may go on,
// but cannot end in success.
bool keep_console_text_out(const RunPlan& plan) {
  return silence_standard_streams(plan.silence_stdout, plan.silence_stderr,
                                  plan.stdout_reaches);
}

ExitStatus run_form(int argc, char* argv[], bool* silenced) {
  print_lines(kBannerLines);
  if (argc < 2 || argc > 4) {
    RunPlan streams = {};
    plan_streams(&streams);
    *silenced = keep_console_text_out(streams);
    if (stop_asked()) {
      return report_stop(kStoppedByUser, nullptr);
    }
    hold_stops();
    print_lines(kUsageLines);
    return kUsageError;
  }
  const Form form = argc == 2 ? kReport : argc == 3 ? kInPlace : kCopy;
  RunPlan plan = plan_run(form, argv[1], form == kCopy ? argv[2] : nullptr,
                          argv[argc - 1], &row_buffer);
  *silenced = keep_console_text_out(plan);
  // A stop asked before the run's first message after the banner ends it,
  // whatever the plan found; once a message is out, its status stands.
  Stop stop = stop_asked() ? kStoppedByUser : plan.stop;
  if (stop == kNoStop && form != kReport) {
    stop = convert_table(plan, &row_buffer);
  }
  stop = end_run(&plan, stop);
  // The run's last message is printed from here, and its status stands.
  hold_stops();
  if (stop != kNoStop) {
    const bool of_copy = stop == kCopyRefused || stop == kCopyNotNamed;
    return report_stop(stop, of_copy ? plan.output_path : plan.input_path);
  }
  if (form == kReport) {
    std::printf(kReportFormat, plan.input_path, plan.current_blend);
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
