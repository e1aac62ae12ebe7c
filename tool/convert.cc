#include "tool/convert.h"

#include <cstdio>

#include "tool/aliases.h"
#include "tool/messages.h"
#include "tool/streams.h"

namespace {

char output_buffer[kCopyStreamBytes];

void announce(const SettledRun& run) {
  if (run.form == kInPlace) {
    std::printf(kInPlaceFormat, run.input_path, run.current_blend, run.blend);
  } else {
    std::printf(kCopyFormat, run.input_path, run.current_blend, run.output_path,
                run.blend);
  }
}

// Whether the table's bytes can be written where the rows go before the
// first of them is: the file-size limit, and the space on the disk, holes
// included.
bool room_for_table(std::FILE* stream, const FileStatus& file) {
  if (file.kind == kBlockDevice) {
    return !file.size_known || file.size >= kTableBytes;
  }
  if (file.kind != kRegularFile) {
    return true;
  }
  return size_limit_allows(kTableBytes) &&
         reserve_space(descriptor_of(stream), kTableBytes);
}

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

// How many rows the pass writes between two looks for a stop: as many as a
// copy writes a call, often enough that a stop ends the run within a
// fraction of a millisecond, seldom enough that the look (a system call on
// Linux) costs nothing to see.
constexpr int kRowsBetweenStopLooks = 16;

// The row pass: reads each row into row, gives every entry the blend and
// writes the row back over itself (kInPlace, output == input) or to output
// (kCopy), printing the percentage after each row; where the user asks the
// run to stop, it stops between two rows, at the latest before the copy is
// ended.
Stop rewrite_rows(Form form, std::FILE* input, std::FILE* output, int blend,
                  TableRow* row) {
  for (int k = 0; k < kRowCount; ++k) {
    if ((k % kRowsBetweenStopLooks == 0 && stop_asked()) ||
        !wait_for_terminal()) {
      return kStoppedByUser;
    }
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
  return stop_asked() ? kStoppedByUser : kNoStop;
}

}  // namespace

Stop convert_table(const SettledRun& run, const RunFiles& files,
                   TableRow* row) {
  // A new copy's stops are held since its file was made.
  if (!wait_for_terminal()) {
    return kStoppedByUser;
  }
  announce(run);
  if (files.table_too_short) {
    return kTableTooShort;
  }
  // In place, the rows go back to the input; a copy's to the file the plan
  // opened for them.
  std::FILE* output =
      run.form == kInPlace ? files.input : files.copy_file.stream;
  const FileStatus& file =
      run.form == kInPlace ? files.input_file : files.copy_file.file;
  if (!room_for_table(output, file)) {
    return kNoRoom;
  }
  if (run.form == kCopy) {
    (void)std::setvbuf(output, output_buffer, _IOFBF, kCopyStreamBytes);
  }
  // Rows land in a file's or a disk's bytes, where half a row would stay;
  // into a pipe or a device, a stop ends the run at once, as any wait on
  // its reader can.
  if (holds_bytes(file)) {
    hold_stops();
  }
  return rewrite_rows(run.form, files.input, output, run.blend, row);
}
