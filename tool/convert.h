// Giving a tab file a new blend: in place, or as a re-blended copy, one row at
// a time through a single row buffer, with a percentage line after each row.
#ifndef MIXFADE_TOOL_CONVERT_H_
#define MIXFADE_TOOL_CONVERT_H_

#include <cstdio>

#include "tabfile/tabfile.h"
#include "tool/exit_status.h"
#include "tool/platform.h"
#include "tool/stream_buffers.h"

enum ConvertForm {
  kInPlace,  // rewrite each row over itself in the input
  kCopy,     // write each row to a new output file
};

// Reads the leading decimal integer of text as strtol does in base 10
// (leading white space, an optional sign, digits up to the first non-digit;
// no digits read as 0).  Values beyond the range of int saturate, so that no
// long digit string can wrap into the range of blends.
int parse_blend(const char* text);

// Whether two identities name one file: the same number, on one volume or
// where either volume is unknown.  Every byte of the number counts (a
// Windows file id has 16).
bool same_file(const FileIdentity& a, const FileIdentity& b);

// Standard output or error may go to the table itself, under any name and
// in any mode ("Mixfade t.tab 64 1<>t.tab", or ">>t.tab"): console text
// would land in the table or past its end.  Such a stream is silenced before
// its first byte reaches the file, as if the process had been started
// without it, and *silenced is set: the run may finish the table but cannot
// end in success.  False if a stream could not be silenced; then nothing
// more may be done.
bool keep_console_text_out_of(std::FILE* table, bool* silenced);

// Validates blend_text, prepares the destination and rewrites the whole table.
// input is open at offset 0: for update in kInPlace form, for reading in
// kCopy form; it stays open, for the caller to close (in place, that close is
// the table's last write).  output_path is used in kCopy form only, and the
// copy is closed here; current_blend only in the announcement.  row is the
// caller's row buffer.
ExitStatus convert_table(ConvertForm form, std::FILE* input,
                         const char* input_path, const char* output_path,
                         const char* blend_text, int current_blend,
                         TableRow* row);

// The row pass: reads each of the kRowCount rows into row, gives every entry
// the blend and writes the row back over itself (kInPlace, output == input)
// or to output (kCopy), printing the percentage after each row.
ExitStatus rewrite_rows(ConvertForm form, std::FILE* input, std::FILE* output,
                        int blend, TableRow* row);

#endif  // MIXFADE_TOOL_CONVERT_H_
