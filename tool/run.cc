#include "tool/run.h"

#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/close_written.h"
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

// Standard output or error may go to the table itself, or to the copy's
// file, under any name and in any mode ("Mixfade t.tab 64 1<>t.tab", or
// ">>t.tab"): console text would land in the file or past its end.  Such a
// stream is silenced before its first byte reaches the file (until then the
// banner waits in its buffer, tool/stream_buffers.h), as if the process had
// been started without it.  True if a stream was silenced: the run may go
// on, but cannot end in success.  A stream that cannot be silenced is
// closed instead, so that no byte reaches its file; nothing is opened after
// this.
bool keep_console_text_out(const RunPlan& plan) {
  if (plan.silence_stdout) {
    (void)silence_standard_stream(stdout);
  }
  if (plan.silence_stderr) {
    (void)silence_standard_stream(stderr);
  }
  return plan.silence_stdout || plan.silence_stderr;
}

// All that a settled run does: its message, the report, or the conversion.
ExitStatus carry_out(const RunPlan& plan) {
  if (plan.stop == kInputNotOpened) {
    std::printf(kCannotOpenInputFormat, plan.input_path);
    return kCannotOpenInput;
  }
  if (plan.stop == kNoFirstEntry) {
    std::fputs(kReadErrorMessage, stdout);
    return kReadError;
  }
  if (plan.form == kReport) {
    std::printf(kReportFormat, plan.input_path, plan.current_blend);
    return kSuccess;
  }
  return convert_table(plan, &row_buffer);
}

// One run, to its last message.  *silenced is set when standard output or
// error went to a table and was silenced: such a run never ends in success.
ExitStatus run_form(int argc, char* argv[], bool* silenced) {
  print_lines(kBannerLines);
  if (argc < 2 || argc > 4) {
    print_lines(kUsageLines);
    return kUsageError;
  }
  const Form form = argc == 2 ? kReport : argc == 3 ? kInPlace : kCopy;
  const RunPlan plan = plan_run(form, argv, &row_buffer);
  *silenced = keep_console_text_out(plan);
  ExitStatus status = carry_out(plan);
  if (plan.input == nullptr) {
    return status;
  }

  // In place, the close is the table's last write.  Otherwise the input was
  // only read from, and its close loses nothing.
  bool closed = form == kInPlace ? close_written(plan.input)
                                 : std::fclose(plan.input) == 0;
  if (form == kInPlace && status == kSuccess && !closed) {
    std::fputs(kWriteErrorMessage, stdout);
    status = kWriteError;
  }
  if (form != kReport && status == kSuccess) {
    std::fputs(kDoneMessage, stdout);
  }
  return status;
}

}  // namespace

ExitStatus run_tool(int argc, char* argv[]) {
  bool silenced = false;
  ExitStatus status = run_form(argc, argv, &silenced);
  return status == kSuccess && silenced ? kWriteError : status;
}
