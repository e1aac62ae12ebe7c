#include "tool/run.h"

#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/convert.h"
#include "tool/platform.h"

namespace {

char input_buffer[kCopyStreamBytes];

// The one row buffer, reused for every row; fixed, so it cannot fail to be
// had.
TableRow row_buffer;

// Eleven lines, each 72 characters wide before its line feed.
// clang-format off
constexpr const char* kBannerLines[] = {
    "        ----------------------------------------------------------------\n",
    "                  Q u o r v a n e                                       \n",
    "                                                                        \n",
    "                            M i x f a d e  0.1alpha                     \n",
    "                                                                        \n",
    "                          Written by Quorvane                           \n",
    "                                                                        \n",
    "                        mixfade@quorvane.example                        \n",
    "                       https://quorvane.example/                        \n",
    "                   https://mixfade.quorvane.example/                    \n",
    "        ----------------------------------------------------------------\n\n",
};
// clang-format on

constexpr const char* kUsageLines[] = {
    "        Applies new blend characteristics to existing Ombrelux\n",
    "        tab files without the need to regenerate a new tab file\n\n",
    "Usage:  Mixfade infile.tab <outfile.tab> <[blend]>\n\n",
    "        If only infile.tab is specified, its blend is output\n\n",
    "        If infile.tab is specified with a blend, it is overwritten\n",
    "        with the updated blend characteristics\n\n",
    "        [blend] can be any value between 0 (no blending) to 127\n",
};

void print_banner() {
  for (const char* line : kBannerLines) {
    std::fputs(line, stdout);
  }
}

void print_usage() {
  for (const char* line : kUsageLines) {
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

// One run, to its last message.  *silenced is set when standard output or
// error went to the table and was silenced: such a run never ends in
// success.
ExitStatus run_form(int argc, char* argv[], bool* silenced) {
  print_banner();
  if (argc < 2 || argc > 4) {
    print_usage();
    return kUsageError;
  }

  const char* input_path = argv[1];
  const bool report = argc == 2;
  const bool in_place = argc == 3;
  // A conversion's input must be read again from its start, which a FIFO
  // cannot be: it is refused at once below rather than waited on for a
  // writer.  A report reads a FIFO as any reader does.
  std::FILE* input = open_file(input_path, in_place ? "r+b" : "rb", report);
  if (input == nullptr) {
    std::printf("Cannot open input file: %s\n", input_path);
    return kCannotOpenInput;
  }
  // Before a byte of the console text is written out: until now it is all
  // in standard output's buffer.
  if (!keep_console_text_out_of(input, silenced)) {
    (void)std::fclose(input);  // nothing was written to it
    return kWriteError;
  }
  // A stream keeps working with its own buffer if this one is refused.
  (void)std::setvbuf(
      input, input_buffer, _IOFBF,
      in_place || report ? kInPlaceStreamBytes : kCopyStreamBytes);

  TableRow* row = &row_buffer;
  if (!read_first_entry(input, !report, row)) {
    print_read_error();
    (void)std::fclose(input);  // nothing was written to it
    return kReadError;
  }
  int current_blend = entry_blend(row->entries[0]);

  if (report) {
    std::printf("File: %s has a blend of %d\n", input_path, current_blend);
    (void)std::fclose(input);  // only read from
    return kSuccess;
  }
  if (in_place) {
    return convert_table(kInPlace, input, input_path, nullptr, argv[2],
                         current_blend, row);
  }
  return convert_table(kCopy, input, input_path, argv[2], argv[3],
                       current_blend, row);
}

}  // namespace

ExitStatus run_tool(int argc, char* argv[]) {
  bool silenced = false;
  ExitStatus status = run_form(argc, argv, &silenced);
  return status == kSuccess && silenced ? kWriteError : status;
}
