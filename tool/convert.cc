#include "tool/convert.h"

#include <cstdio>

#include "tool/close_written.h"
#include "tool/messages.h"
#include "tool/platform.h"
#include "tool/stream_buffers.h"

namespace {

char output_buffer[kCopyStreamBytes];

// Writes the re-blended row: to the copy, or in place back over itself and
// out to the file before the next read.  A failed move back writes nothing,
// since the row would land in the wrong place.
bool write_row(Form form, std::FILE* output, const TableRow* row) {
  if (form == kInPlace &&
      std::fseek(output, -static_cast<long>(kRowBytes), SEEK_CUR) != 0) {
    return false;
  }
  if (std::fwrite(row->entries, kEntryBytes, kRowEntries, output) !=
      static_cast<std::size_t>(kRowEntries)) {
    return false;
  }
  return form == kCopy || std::fflush(output) == 0;
}

}  // namespace

ExitStatus rewrite_rows(Form form, std::FILE* input, std::FILE* output,
                        int blend, TableRow* row) {
  for (int k = 0; k < kRowCount; ++k) {
    if (std::fread(row->entries, kEntryBytes, kRowEntries, input) !=
        static_cast<std::size_t>(kRowEntries)) {
      std::fputs(kReadErrorMessage, stdout);
      return kReadError;
    }
    for (TableEntry& entry : row->entries) {
      entry = entry_with_blend(entry, blend);
    }
    if (!write_row(form, output, row)) {
      std::fputs(kWriteErrorMessage, stdout);
      return kWriteError;
    }
    std::printf(kProgressFormat, 100 * k / (kRowCount - 1));
  }
  return kSuccess;
}

ExitStatus convert_table(const RunPlan& plan, TableRow* row) {
  if (plan.stop == kBlendOutOfRange) {
    std::fputs(kIllegalBlendMessage, stdout);
    return kIllegalBlend;
  }
  // Emptying the copy's file is the first change the run makes.
  std::FILE* output = plan.output;
  if (plan.stop == kCopyRefused ||
      (output != nullptr && plan.output_is_file && !empty_file(output))) {
    if (output != nullptr) {
      (void)std::fclose(output);  // nothing was written through it
    }
    std::printf(kCannotCreateOutputFormat, plan.output_path);
    return kCannotCreateOutput;
  }
  if (plan.form == kInPlace) {
    std::printf(kInPlaceFormat, plan.input_path, plan.current_blend,
                plan.blend);
  } else {
    std::printf(kCopyFormat, plan.input_path, plan.current_blend,
                plan.output_path, plan.blend);
  }
  if (plan.stop == kTableTooShort) {
    std::fputs(kReadErrorMessage, stdout);
    return kReadError;
  }
  if (plan.form == kInPlace) {
    return rewrite_rows(kInPlace, plan.input, plan.input, plan.blend, row);
  }

  (void)std::setvbuf(output, output_buffer, _IOFBF, kCopyStreamBytes);
  ExitStatus status = rewrite_rows(kCopy, plan.input, output, plan.blend, row);
  // The copy's last rows are still in its buffer, and its close, like the
  // table's in place (run.cc), is a write that can fail.  After a failure,
  // what was written so far is kept.
  if (!close_written(output) && status == kSuccess) {
    std::fputs(kWriteErrorMessage, stdout);
    status = kWriteError;
  }
  return status;
}
