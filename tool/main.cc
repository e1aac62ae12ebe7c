// Mixfade: reports the blend of a tab file, or gives it a new one.
//
//   Mixfade infile.tab                      print the table's blend
//   Mixfade infile.tab blend                rewrite infile.tab in place
//   Mixfade infile.tab outfile.tab blend    write a re-blended copy
//
// Everything is printed on standard output; the exit status tells how the
// run ended (tool/exit_status.h).
#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/convert.h"
#include "tool/exit_status.h"
#include "tool/platform.h"

namespace {

// The input's stream buffer.  A row is read with one call, and in place each
// row is written back and flushed before the next one is read, so a buffer
// of one row is all the pass can use; a report reads only the first entry.
// For a copy, a larger one saves system calls.
constexpr std::size_t kRowBufferBytes = kRowBytes;
constexpr std::size_t kCopyBufferBytes = 25 * kRowBytes;  // 64,000 bytes
char input_buffer[kCopyBufferBytes];

// The one message that goes to standard error, since it is about standard
// output itself.
constexpr const char* kStdoutErrorMessage =
    "Mixfade: cannot write to standard output\n";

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

// Everything from the banner on; main only adds the check that standard
// output took it all.
ExitStatus run(int argc, char* argv[]) {
  print_banner();
  if (argc < 2 || argc > 4) {
    print_usage();
    return kUsageError;
  }

  const char* input_path = argv[1];
  bool in_place = argc == 3;
  std::FILE* input = std::fopen(input_path, in_place ? "r+b" : "rb");
  if (input == nullptr) {
    std::printf("Cannot open input file: %s\n", input_path);
    return kCannotOpenInput;
  }
  // A stream keeps working with its own buffer if this one is refused.
  (void)std::setvbuf(input, input_buffer, _IOFBF,
                     argc == 4 ? kCopyBufferBytes : kRowBufferBytes);
  // A conversion reads the table again from its first entry, which a pipe
  // cannot do; in place, one opened for update would also wait forever on
  // its own write end.  Said at once, before anything is read.
  if (argc > 2 && !can_reposition(input)) {
    print_read_error();
    return kReadError;
  }

  TableRow* row = &row_buffer;
  if (std::fread(&row->entries[0], kEntryBytes, 1, input) != 1) {
    print_read_error();
    return kReadError;
  }
  // The conversion reads the table from its first entry.  An input that
  // cannot be moved back (a pipe) would be read shifted by one entry.
  bool rewound = std::fseek(input, 0, SEEK_SET) == 0;
  std::clearerr(input);
  int current_blend = entry_blend(row->entries[0]);

  if (argc == 2) {
    std::printf("File: %s has a blend of %d\n", input_path, current_blend);
    return kSuccess;
  }
  if (!rewound) {
    print_read_error();
    return kReadError;
  }
  if (in_place) {
    return convert_table(kInPlace, input, input_path, nullptr, argv[2],
                         current_blend, row);
  }
  return convert_table(kCopy, input, input_path, argv[2], argv[3],
                       current_blend, row);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before anything is opened: a file of the tool's must never stand in for
  // a standard stream that the process was started without.  If one cannot
  // be filled, nothing is done at all.
  if (!fill_closed_standard_streams()) {
    std::fputs(kStdoutErrorMessage, stderr);
    return kWriteError;
  }
  ignore_stopping_signals();

  // On a terminal every print shows at once, the percentage line included,
  // which ends in a carriage return.  Into a pipe or a file, output stays
  // fully buffered.
  if (stdout_is_terminal()) {
    (void)std::setvbuf(stdout, nullptr, _IONBF, 0);
  }

  ExitStatus status = run(argc, argv);

  // A report or a "Done!" that never reached its reader is no success; the
  // close is checked too, since some files report a failed write only then.
  bool printed = std::fflush(stdout) == 0 && !std::ferror(stdout);
  printed = std::fclose(stdout) == 0 && printed;
  if (!printed) {
    std::fputs(kStdoutErrorMessage, stderr);
    if (status == kSuccess) {
      status = kWriteError;
    }
  }
  return status;
}
