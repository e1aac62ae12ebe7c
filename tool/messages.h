// Every text that Mixfade prints, byte for byte: scripts read them.
#ifndef MIXFADE_TOOL_MESSAGES_H_
#define MIXFADE_TOOL_MESSAGES_H_

// Eleven lines, each 72 characters wide before its line feed.
// clang-format off
inline constexpr const char* kBannerLines[] = {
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

inline constexpr const char* kUsageLines[] = {
    "        Applies new blend characteristics to existing Ombrelux\n",
    "        tab files without the need to regenerate a new tab file\n\n",
    "Usage:  Mixfade infile.tab <outfile.tab> <[blend]>\n\n",
    "        If only infile.tab is specified, its blend is output\n\n",
    "        If infile.tab is specified with a blend, it is overwritten\n",
    "        with the updated blend characteristics\n\n",
    "        [blend] can be any value between 0 (no blending) to 127\n",
};

// Each starts on a fresh line after the percentage line.
inline constexpr const char kReadErrorMessage[] =
    "\nError while reading input file: Incorrect file format?\n";

inline constexpr const char kWriteErrorMessage[] =
    "\nError while writing to output file: Disk full?\n";

inline constexpr const char kIllegalBlendMessage[] =
    "Illegal value of blend: Permitted values are between 0 and 127\n";

// The last text of a conversion, without a line feed.
inline constexpr const char kDoneMessage[] = "100% completed. Done!";

// The texts on standard error, about standard output and the run itself.
// Standard output did not take the run's text:
inline constexpr const char kStdoutErrorMessage[] =
    "Mixfade: cannot write to standard output\n";
// The run kept its text out of standard output's file, which may be a file
// the run names, or part of one, or which the text would write over.
inline constexpr const char kStdoutKeptOutFormat[] =
    "Mixfade: standard output kept out of %s, which it may reach\n";
inline constexpr const char kStdoutKeptOffBytesMessage[] =
    "Mixfade: standard output kept out of its file, which it would write "
    "over\n";
// Said once, after a second of waiting for another run's lock.
inline constexpr const char kWaitingFormat[] =
    "Mixfade: waiting for another run to finish with %s\n";

// The texts with a path or a figure in them, as printf formats.
inline constexpr const char kCannotOpenInputFormat[] =
    "Cannot open input file: %s\n";
inline constexpr const char kReportFormat[] = "File: %s has a blend of %d\n";
inline constexpr const char kCannotCreateOutputFormat[] =
    "Cannot create output file: %s\n";
inline constexpr const char kInPlaceFormat[] =
    "Converting %s from blend of %d to a blend of %d...\n";
inline constexpr const char kCopyFormat[] =
    "Converting %s from blend of %d to %s with blend of %d...\n";
// After each row k of 0 to 479, on one line that the next one overwrites.
inline constexpr const char kProgressFormat[] = "%d%% completed\r";

#endif  // MIXFADE_TOOL_MESSAGES_H_
