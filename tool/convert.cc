#include "tool/convert.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "tool/platform.h"

namespace {

char output_buffer[kCopyStreamBytes];

void print_write_error() {
  std::printf("\nError while writing to output file: Disk full?\n");
}

// Writes the re-blended row: to the copy, or in place back over itself and
// out to the file before the next read.  A failed move back writes nothing,
// since the row would land in the wrong place.
bool write_row(ConvertForm form, std::FILE* output, const TableRow* row) {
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

int parse_blend(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

void print_read_error() {
  std::printf("\nError while reading input file: Incorrect file format?\n");
}

ExitStatus rewrite_rows(ConvertForm form, std::FILE* input, std::FILE* output,
                        int blend, TableRow* row) {
  for (int k = 0; k < kRowCount; ++k) {
    if (std::fread(row->entries, kEntryBytes, kRowEntries, input) !=
        static_cast<std::size_t>(kRowEntries)) {
      print_read_error();
      return kReadError;
    }
    for (TableEntry& entry : row->entries) {
      entry = entry_with_blend(entry, blend);
    }
    if (!write_row(form, output, row)) {
      print_write_error();
      return kWriteError;
    }
    std::printf("%d%% completed\r", 100 * k / (kRowCount - 1));
  }
  return kSuccess;
}

ExitStatus convert_table(ConvertForm form, std::FILE* input,
                         const char* input_path, const char* output_path,
                         const char* blend_text, int current_blend,
                         TableRow* row) {
  int blend = parse_blend(blend_text);
  if (blend < 0 || blend > kMaxBlend) {
    std::printf(
        "Illegal value of blend: Permitted values are between 0 and 127\n");
    (void)std::fclose(input);  // nothing was written to it
    return kIllegalBlend;
  }

  std::FILE* output = input;
  if (form == kInPlace) {
    std::printf("Converting %s from blend of %d to a blend of %d...\n",
                input_path, current_blend, blend);
  } else {
    output = open_copy(input, output_path);
    if (output == nullptr) {
      std::printf("Cannot create output file: %s\n", output_path);
      (void)std::fclose(input);  // nothing was written to it
      return kCannotCreateOutput;
    }
    // A stream keeps working with its own buffer if this one is refused.
    (void)std::setvbuf(output, output_buffer, _IOFBF, kCopyStreamBytes);
    std::printf("Converting %s from blend of %d to %s with blend of %d...\n",
                input_path, current_blend, output_path, blend);
  }

  ExitStatus status = rewrite_rows(form, input, output, blend, row);

  // The table is written only once its file is closed: the copy's last rows
  // are still in its buffer, and a file system may report a failed write
  // only at the close (network file systems do).  In place, each row has
  // been flushed already.  After a failure, what was written so far is kept.
  bool written = form == kInPlace || std::fflush(output) == 0;
  written = std::fclose(output) == 0 && written;
  if (status == kSuccess && !written) {
    print_write_error();
    status = kWriteError;
  }
  if (form == kCopy) {
    (void)std::fclose(input);  // only read from
  }
  if (status == kSuccess) {
    std::printf("%d%% completed. Done!", 100);
  }
  return status;
}
