#include "tool/convert.h"

#include <cerrno>
#include <cstdio>

#include "tool/aliases.h"
#include "tool/messages.h"
#include "tool/streams.h"

namespace {

char output_buffer[kCopyStreamBytes];

// Where the rows go: the input itself, or the copy's file.
struct Destination {
  std::FILE* stream;
  FileDescription file;
  bool is_new;  // made by this run, and named once it is whole
  NewFile made;
};

// Whether descriptions a and b are of one file: the same kind, and the same
// identity where there is one (a device or a pipe may have none).
bool described_alike(const FileDescription& a, const FileDescription& b) {
  if (a.kind != b.kind) {
    return false;
  }
  if (a.holder_count == 0 || b.holder_count == 0) {
    return a.kind == kCharacterDevice || a.kind == kPipe;
  }
  return same_file(a.holders[0].identity, b.holders[0].identity);
}

// Opens the copy's file without emptying it: an existing file is written
// over, and a new one made unseen.  A file that is not the one the plan
// described (put there meanwhile), or that cannot be described, is refused,
// left open for the caller to close, and any standard stream that may reach it
// silenced.
bool open_copy(const RunPlan& plan, Destination* copy) {
  int fd = plan.copy_fd;
  // Gone since it was described: made anew, as if it had never been.
  copy->is_new = plan.copy.kind == kMissing || plan.copy_gone;
  if (!copy->is_new && plan.copy.kind != kRegularFile) {
    fd = open_descriptor(plan.output_path, kWriteOverAccess);
    copy->is_new = fd < 0 && errno == ENOENT;
  }
  if (copy->is_new) {
    fd = make_new_file(plan.output_path, &copy->made) ? copy->made.fd : -1;
  }
  copy->stream = stream_on(fd, "wb");
  if (copy->stream == nullptr) {
    return false;
  }
  copy->file = describe_descriptor(descriptor_of(copy->stream));
  if (copy->is_new ? copy->file.kind == kRegularFile
                   : described_alike(copy->file, plan.copy)) {
    return true;
  }
  (void)silence_standard_streams(may_reach(plan.out, copy->file),
                                 may_reach(plan.err, copy->file),
                                 plan.output_path);
  return false;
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

// Whether the table's bytes can be written where the rows go before the
// first of them is: the file-size limit, and the space on the disk, holes
// included.
bool room_for_table(const Destination& to) {
  if (to.file.kind == kBlockDevice) {
    return !to.file.size_known || to.file.size >= kTableBytes;
  }
  if (to.file.kind != kRegularFile) {
    return true;
  }
  return size_limit_allows(kTableBytes) &&
         reserve_space(descriptor_of(to.stream), kTableBytes);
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

// After the last row: what lay past the table in an older copy is cut, and
// a new copy is closed and takes its name, only once all of it is written.
Stop finish_copy(Destination* copy) {
  if (std::fflush(copy->stream) != 0 || std::ferror(copy->stream)) {
    return kRowNotWritten;
  }
  if (copy->file.kind == kRegularFile && copy->file.size > kTableBytes &&
      !truncate_file(descriptor_of(copy->stream), kTableBytes)) {
    return kRowNotWritten;
  }
  if (!copy->is_new) {
    return kNoStop;
  }
  if (!name_open_file(&copy->made)) {
    return kCopyNotNamed;
  }
  std::FILE* stream = copy->stream;
  copy->stream = nullptr;
  if (!close_written(stream)) {
    return kRowNotWritten;
  }
  return name_closed_file(&copy->made) ? kNoStop : kCopyNotNamed;
}

// The row pass: reads each row into row, gives every entry the blend and
// writes the row back over itself (kInPlace, output == input) or to output
// (kCopy), printing the percentage after each row; where the user asks the
// run to stop, it stops before the next row.
Stop rewrite_rows(Form form, std::FILE* input, std::FILE* output, int blend,
                  TableRow* row) {
  for (int k = 0; k < kRowCount; ++k) {
    if (stop_asked()) {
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
  return kNoStop;
}

// The pass from the announcement to the last row written out.
Stop convert(const RunPlan& plan, Destination* to, TableRow* row) {
  announce(plan);
  if (plan.table_too_short) {
    return kTableTooShort;
  }
  if (!room_for_table(*to)) {
    return kNoRoom;
  }
  if (plan.form == kCopy) {
    (void)std::setvbuf(to->stream, output_buffer, _IOFBF, kCopyStreamBytes);
  }
  Stop stop = rewrite_rows(plan.form, plan.input, to->stream, plan.blend, row);
  if (stop == kNoStop && plan.form == kCopy) {
    stop = finish_copy(to);
  }
  return stop;
}

}  // namespace

Stop convert_table(const RunPlan& plan, TableRow* row) {
  Destination to = {};
  Stop stop = kNoStop;
  if (plan.form == kInPlace) {
    to.stream = plan.input;
    to.file = plan.input_file;
  } else if (!plan.table_too_short && !open_copy(plan, &to)) {
    stop = kCopyRefused;
  }
  if (stop == kNoStop) {
    stop = convert(plan, &to, row);
  }
  if (plan.form == kCopy) {
    // A copy's close is its last write; a refused one was written nothing.
    if (to.stream != nullptr && !close_written(to.stream) && stop == kNoStop) {
      stop = kRowNotWritten;
    }
    drop_new_file(&to.made);
  }
  return stop;
}
