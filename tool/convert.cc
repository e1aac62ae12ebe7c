#include "tool/convert.h"

#include <cstdio>

#include "tool/messages.h"
#include "tool/streams.h"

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

void announce(const RunPlan& plan) {
  if (plan.form == kInPlace) {
    std::printf(kInPlaceFormat, plan.input_path, plan.current_blend,
                plan.blend);
  } else {
    std::printf(kCopyFormat, plan.input_path, plan.current_blend,
                plan.output_path, plan.blend);
  }
}

// The pass from the announcement to the last row written out; the table's
// close in place, and the copy's, are its last writes.
Stop convert(const RunPlan& plan, TableRow* row) {
  announce(plan);
  if (plan.table_too_short) {
    (void)std::fclose(plan.input);  // only read from
    return kTableTooShort;
  }
  std::FILE* output = plan.form == kCopy ? plan.output : plan.input;
  if (plan.form == kCopy) {
    (void)std::setvbuf(output, output_buffer, _IOFBF, kCopyStreamBytes);
  }
  const Stop stop =
      rewrite_rows(plan.form, plan.input, output, plan.blend, row);
  const bool written = close_written(output);
  if (plan.form == kCopy) {
    (void)std::fclose(plan.input);  // only read from
  }
  return stop == kNoStop && !written ? kRowNotWritten : stop;
}

}  // namespace

Stop rewrite_rows(Form form, std::FILE* input, std::FILE* output, int blend,
                  TableRow* row) {
  for (int k = 0; k < kRowCount; ++k) {
    if (std::fread(row->entries, kEntryBytes, kRowEntries, input) !=
        static_cast<std::size_t>(kRowEntries)) {
      return kRowNotRead;
    }
    for (TableEntry& entry : row->entries) {
      entry = entry_with_blend(entry, blend);
    }
    if (!write_row(form, output, row)) {
      return kRowNotWritten;
    }
    std::printf(kProgressFormat, 100 * k / (kRowCount - 1));
  }
  return kNoStop;
}

ExitStatus convert_table(const RunPlan& plan, TableRow* row) {
  // Emptying the copy's file is the first change the run makes.
  if (plan.form == kCopy && plan.output_is_file && !plan.table_too_short &&
      !empty_file(plan.output)) {
    (void)std::fclose(plan.output);  // nothing was written through it
    (void)std::fclose(plan.input);
    return report_stop(kCopyRefused, plan.output_path);
  }
  const Stop stop = convert(plan, row);
  if (stop != kNoStop) {
    return report_stop(stop, nullptr);
  }
  std::fputs(kDoneMessage, stdout);
  return kSuccess;
}
