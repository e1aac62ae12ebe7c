#include "tool/convert.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tool/messages.h"
#include "tool/platform.h"

namespace {

char output_buffer[kCopyStreamBytes];

// Whether stream is open on the file that file describes.  A stream that
// cannot be told is taken for another file.
bool goes_to(std::FILE* stream, const FileDescription& file) {
  FileDescription other;
  return file.identified && describe_file(stream, &other) && other.identified &&
         same_file(other.identity, file.identity);
}

// Opens path for the copy of the table that input reads, creating the file
// or emptying it; no stream when it cannot be opened, or when it is the input
// itself (emptying that would destroy the table before a row of it is read),
// or the file or pipe that standard output or error goes to (the console
// text would be mixed into the copy).  A device (the null device, a terminal)
// is shared by design and used as it is.  A file that the system cannot tell
// apart from the others is refused: at worst a copy is refused, never a table
// lost.
//
// The file is opened before it is compared, so that nothing can swap it in
// between, and emptied only once it is known to be another one, so that it
// is kept whole when any step fails.
std::FILE* open_copy(std::FILE* input, const char* path) {
  FileDescription in;
  if (!describe_file(input, &in) || !in.identified) {
    return nullptr;
  }
  std::FILE* output = open_without_emptying(path);
  if (output == nullptr) {
    return nullptr;
  }
  FileDescription out;
  bool distinct = describe_file(output, &out) &&
                  !(out.identified && same_file(out.identity, in.identity));
  if (distinct && out.kind != kDevice) {
    distinct = out.identified && !goes_to(stdout, out) && !goes_to(stderr, out);
  }
  if (!distinct || (out.kind == kRegularFile && !empty_file(output))) {
    (void)std::fclose(output);  // nothing was written through it
    return nullptr;
  }
  return output;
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

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  bool same_volume = a.volume == b.volume || !a.volume_known || !b.volume_known;
  return same_volume && std::memcmp(a.number, b.number, sizeof a.number) == 0;
}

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

bool keep_console_text_out_of(std::FILE* table, bool* silenced) {
  FileDescription file;
  if (!describe_file(table, &file)) {
    return true;  // nothing to compare with
  }
  for (std::FILE* console : {stdout, stderr}) {
    if (goes_to(console, file)) {
      *silenced = true;
      if (!silence_standard_stream(console)) {
        return false;
      }
    }
  }
  return true;
}

ExitStatus rewrite_rows(ConvertForm form, std::FILE* input, std::FILE* output,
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

ExitStatus convert_table(ConvertForm form, std::FILE* input,
                         const char* input_path, const char* output_path,
                         const char* blend_text, int current_blend,
                         TableRow* row) {
  int blend = parse_blend(blend_text);
  if (blend < 0 || blend > kMaxBlend) {
    std::fputs(kIllegalBlendMessage, stdout);
    return kIllegalBlend;
  }
  if (form == kInPlace) {
    std::printf(kInPlaceFormat, input_path, current_blend, blend);
    return rewrite_rows(kInPlace, input, input, blend, row);
  }

  std::FILE* output = open_copy(input, output_path);
  if (output == nullptr) {
    std::printf(kCannotCreateOutputFormat, output_path);
    return kCannotCreateOutput;
  }
  (void)std::setvbuf(output, output_buffer, _IOFBF, kCopyStreamBytes);
  std::printf(kCopyFormat, input_path, current_blend, output_path, blend);
  ExitStatus status = rewrite_rows(kCopy, input, output, blend, row);

  // The copy's last rows are still in its buffer, and its close, like the
  // table's in place (run.cc), is a write that can fail.  After a failure,
  // what was written so far is kept.
  if (std::fclose(output) != 0 && status == kSuccess) {
    std::fputs(kWriteErrorMessage, stdout);
    status = kWriteError;
  }
  return status;
}
