#include "tool/run.h"

#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/convert.h"
#include "tool/messages.h"
#include "tool/platform.h"

namespace {

char input_buffer[kCopyStreamBytes];

// The one row buffer, reused for every row; fixed, so it cannot fail to be
// had.
TableRow row_buffer;

template <std::size_t N>
void print_lines(const char* const (&lines)[N]) {
  for (const char* line : lines) {
    std::fputs(line, stdout);
  }
}

// Reads the first entry into row and rewinds input, so that a conversion
// reads the table from its first entry.  False when no whole entry can be
// read, or when a conversion's input cannot be read again from its start (a
// pipe): read shifted by one entry, its table would come out wrong, and in
// place, opened for update, it would wait forever on its own write end, so
// that is found before anything is read.
bool read_first_entry(std::FILE* input, bool converting, TableRow* row) {
  if (converting && !can_reposition(input)) {
    return false;
  }
  if (std::fread(&row->entries[0], kEntryBytes, 1, input) != 1) {
    return false;
  }
  bool rewound = std::fseek(input, 0, SEEK_SET) == 0;
  std::clearerr(input);
  return rewound || !converting;
}

// All that is done with the open input: the report, or the hand-over to the
// conversion.  The input is left open for the caller to close.
ExitStatus use_table(std::FILE* input, int argc, char* argv[], bool* silenced) {
  const bool report = argc == 2;
  const bool in_place = argc == 3;
  // Before a byte of the console text is written out (tool/stream_buffers.h).
  if (!keep_console_text_out_of(input, silenced)) {
    return kWriteError;
  }
  (void)std::setvbuf(
      input, input_buffer, _IOFBF,
      in_place || report ? kInPlaceStreamBytes : kCopyStreamBytes);

  TableRow* row = &row_buffer;
  if (!read_first_entry(input, !report, row)) {
    std::fputs(kReadErrorMessage, stdout);
    return kReadError;
  }
  int current_blend = entry_blend(row->entries[0]);

  if (report) {
    std::printf(kReportFormat, argv[1], current_blend);
    return kSuccess;
  }
  if (in_place) {
    return convert_table(kInPlace, input, argv[1], nullptr, argv[2],
                         current_blend, row);
  }
  return convert_table(kCopy, input, argv[1], argv[2], argv[3], current_blend,
                       row);
}

// One run, to its last message.  *silenced is set when standard output or
// error went to the table and was silenced: such a run never ends in
// success.
ExitStatus run_form(int argc, char* argv[], bool* silenced) {
  print_lines(kBannerLines);
  if (argc < 2 || argc > 4) {
    print_lines(kUsageLines);
    return kUsageError;
  }

  const char* input_path = argv[1];
  const bool report = argc == 2;
  const bool in_place = argc == 3;
  // A FIFO, which a conversion cannot read again from its start, is refused
  // at once below rather than waited on for a writer; a report waits for one
  // as any reader does.
  std::FILE* input = open_file(input_path, in_place ? "r+b" : "rb", report);
  if (input == nullptr) {
    std::printf(kCannotOpenInputFormat, input_path);
    return kCannotOpenInput;
  }
  ExitStatus status = use_table(input, argc, argv, silenced);

  // In place, the close is the table's last write, checked as standard
  // output's is (main.cc).  Otherwise the input was only read from.
  bool closed = std::fclose(input) == 0;
  if (in_place && status == kSuccess && !closed) {
    std::fputs(kWriteErrorMessage, stdout);
    status = kWriteError;
  }
  if (!report && status == kSuccess) {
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
