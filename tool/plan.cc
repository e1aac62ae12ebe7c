#include "tool/plan.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tool/aliases.h"
#include "tool/locks.h"
#include "tool/messages.h"
#include "tool/streams.h"

namespace {

char input_buffer[kCopyStreamBytes];

FileStatus described(std::FILE* stream) {
  return describe_descriptor(descriptor_of(stream));
}

// Whether identity a comes before b in the one order all runs share.
bool comes_before(const FileIdentity& a, const FileIdentity& b) {
  if (a.volume != b.volume) {
    return a.volume < b.volume;
  }
  return std::memcmp(a.number, b.number, sizeof a.number) < 0;
}

// The descriptor that holds the lock of the file that fd is open on, in
// *lock: a block device's is the node the system keeps for it (in *node,
// for end_run to close), whichever node the run was given, or else its
// own; a regular file's its own; none (-1) for what holds no bytes.
// False where what fd is open on cannot be told.
bool lock_descriptor(int fd, int* lock, int* node) {
  const FileKind kind = kind_of(fd);
  if (kind == kBlockDevice) {
    *node = open_lock_node(block_device_of(fd));
    *lock = *node >= 0 ? *node : fd;
  } else {
    *lock = kind == kRegularFile ? fd : -1;
  }
  return kind != kUnknown;
}

// Locks once, as the copy's, a file that holds bytes of both the input and
// the copy (the whole disk of two partitions), which would else be refused
// for the run's own lock.
void drop_shared_holders(Lock* input, const Lock& copy) {
  for (int i = 0; i < input->holder_count;) {
    bool shared = false;
    for (int j = 0; j < copy.holder_count; ++j) {
      shared = shared || described_as_one(input->holders[i], copy.holders[j]);
    }
    if (shared) {
      input->holders[i] = input->holders[--input->holder_count];
    } else {
      ++i;
    }
  }
}

// Takes the locks of the run's files, so that runs on one table take
// turns: shared where the run only reads, exclusive where it writes, the
// first by identity tried first, as every run does.  It waits for as long
// as another run holds one; while it waits, standard error says so unless
// quiet.
Stop take_locks(const SettledRun& run, bool quiet, RunFiles* files) {
  Lock input = {-1,
                run.form == kInPlace ? kExclusiveLock : kSharedLock,
                run.input_path,
                {},
                {},
                0};
  Lock copy = {-1, kExclusiveLock, run.output_path, {}, {}, 0};
  if (!lock_descriptor(descriptor_of(files->input), &input.fd,
                       &files->input_lock_fd)) {
    return kInputNotOpened;
  }
  if (files->copy_fd >= 0 &&
      !lock_descriptor(files->copy_fd, &copy.fd, &files->copy_lock_fd)) {
    return kCopyRefused;
  }
  // Runs through any two views of one file take turns on what holds it.
  static_assert(sizeof(RunFiles::holder_fds) / sizeof(int) >=
                static_cast<std::size_t>(kMaxHolders) * 2);
  for (Lock* lock : {&input, &copy}) {
    const int named =
        lock == &input ? descriptor_of(files->input) : files->copy_fd;
    if (named >= 0) {
      lock->holder_count = open_holders(
          named, files->holder_fds + files->holder_count, kMaxHolders);
      if (lock->holder_count < 0) {
        return lock == &input ? kInputNotOpened : kCopyRefused;
      }
      for (int i = 0; i < lock->holder_count; ++i) {
        lock->holders[i] = files->holder_fds[files->holder_count++];
      }
    }
  }
  drop_shared_holders(&input, copy);
  const bool copy_first = files->copy.backing_count > 0 &&
                          files->input_file.backing_count > 0 &&
                          comes_before(files->copy.backing[0].identity,
                                       files->input_file.backing[0].identity);
  const Lock* failed = nullptr;
  switch (lock_both(copy_first ? &copy : &input, copy_first ? &input : &copy,
                    quiet, kSystemLockCalls, &failed)) {
    case kAllLocked:
      break;
    case kLockedOneFile:
      files->copy_is_input = true;
      break;
    case kLockFailed:
      return failed == &input ? kInputNotOpened : kCopyRefused;
    case kLockWaitStopped:
      return kStoppedByUser;
  }
  return kNoStop;
}

// Describes the run's files by what it holds open, once it holds their
// locks.
void look_at_files(RunFiles* files) {
  look_afresh();
  files->input_file = described(files->input);
  if (files->copy_fd >= 0) {
    files->copy = describe_descriptor(files->copy_fd);
  }
  files->looked = true;
}

// Whether descriptions a and b are of one file: the same kind, and the same
// identity where there is one (a device or a pipe may have none).
bool described_alike(const FileStatus& a, const FileStatus& b) {
  if (a.kind != b.kind) {
    return false;
  }
  if (a.backing_count == 0 || b.backing_count == 0) {
    return a.kind == kCharacterDevice || a.kind == kPipe;
  }
  return same_file(a.backing[0].identity, b.backing[0].identity);
}

// Opens the copy's file for the rows, without emptying it: an existing file
// is written over, and a new one made unseen.  A file that is not the one
// described and locked (put there meanwhile), that cannot be described,
// or that the opening made what the checks refuse (an overlay copies a
// file up when it is opened to be written), is refused.
bool open_copy(const char* output_path, const FileStatus& out,
               const FileStatus& err, RunFiles* files) {
  CopyFile* copy = &files->copy_file;
  copy->is_new = files->copy.kind == kMissing;
  int fd = -1;
  if (!copy->is_new) {
    fd = open_descriptor(output_path, kWriteOverAccess);
    // Gone since it was described: made anew, as if it had never been.
    copy->is_new = fd < 0 && errno == ENOENT;
  }
  if (copy->is_new) {
    hold_stops();  // a stop from here on removes the new file
    fd = make_new_file(output_path, &copy->made);
  }
  copy->stream = stream_on(fd, "wb");
  if (copy->stream == nullptr) {
    return false;
  }
  copy->file = described(copy->stream);
  copy->opened = true;
  return copy->is_new
             ? copy->file.kind == kRegularFile
             : described_alike(copy->file, files->copy) &&
                   !copy_refused(copy->file, files->input_file, out, err);
}

// After the last row, before the copy is closed: it is written out, what
// lay past the table in an older copy is cut, and a new copy that must be
// named while it is open is named.
Stop write_out(CopyFile* copy) {
  if (std::fflush(copy->stream) != 0 || std::ferror(copy->stream)) {
    return kRowNotWritten;
  }
  if (copy->file.kind == kRegularFile && copy->file.size > kTableBytes &&
      !truncate_file(descriptor_of(copy->stream), kTableBytes)) {
    return kRowNotWritten;
  }
  if (copy->is_new &&
      !name_open_file(&copy->made, descriptor_of(copy->stream))) {
    return kCopyNotNamed;
  }
  return kNoStop;
}

// Reads the first entry into row and rewinds input.  A conversion's input
// must also be readable again from its start: a pipe is refused before it
// is read (opened for update, it would wait forever on its own write end).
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

// Opens the input, and an existing copy to be locked without writing;
// false where the input cannot be opened.  A file that holds no bytes (a
// FIFO, a terminal) is not opened as a copy here, where it would be read.
bool open_files(const SettledRun& run, RunFiles* files) {
  const Form form = run.form;
  // A report waits for a FIFO's writer as any reader does; a conversion
  // refuses a FIFO at once below.
  files->input = open_stream(run.input_path,
                             form == kInPlace  ? kUpdateAccess
                             : form == kReport ? kReadAccess
                                               : kReadAccessNoWait,
                             form == kInPlace ? "r+b" : "rb");
  if (files->input == nullptr) {
    return false;
  }
  (void)std::setvbuf(files->input, input_buffer, _IOFBF,
                     form == kCopy      ? kCopyStreamBytes
                     : form == kInPlace ? kInPlaceStreamBytes
                                        : kReportStreamBytes);
  const FileKind named = files->copy.kind;
  if (form != kCopy || named == kMissing || named == kPipe ||
      named == kCharacterDevice) {
    return true;
  }
  files->copy_fd = open_descriptor(run.output_path, kLockAccess);
  if (files->copy_fd < 0) {
    // Gone since it was described: a new copy; else it cannot be opened,
    // or is back under its name unlocked, and cannot be written.
    files->copy_not_opened = errno != ENOENT;
    if (!files->copy_not_opened) {
      files->copy = describe_path(run.output_path);
      files->copy_not_opened = files->copy.kind != kMissing;
    }
    return true;
  }
  const FileKind kind = kind_of(files->copy_fd);
  if (kind == kUnknown) {
    close_descriptor(files->copy_fd);
    files->copy_fd = -1;
    files->copy_not_opened = true;
  } else if (kind == kPipe || kind == kCharacterDevice) {
    // Put there meanwhile: it holds no bytes, and is opened to be written
    // as such.
    files->copy = describe_descriptor(files->copy_fd);
    close_descriptor(files->copy_fd);
    files->copy_fd = -1;
  }
  return true;
}

// Opens the run's files, locks them, looks at them, reads the first entry
// and makes every check that can stop the run before it writes.
Stop check_run(const char* blend_text, bool quiet, const FileStatus& out,
               const FileStatus& err, SettledRun* run, RunFiles* files,
               TableRow* row) {
  const Form form = run->form;
  if (!open_files(*run, files)) {
    return kInputNotOpened;
  }
  const Stop locked = take_locks(*run, quiet, files);
  if (locked != kNoStop) {
    return locked;
  }
  look_at_files(files);
  const FileStatus& input = files->input_file;

  if (!read_first_entry(files->input, form != kReport, row)) {
    return kNoFirstEntry;
  }
  run->current_blend = entry_blend(row->entries[0]);
  if (form == kReport) {
    return kNoStop;
  }
  run->blend = parse_blend(blend_text);
  if (run->blend < 0 || run->blend > kMaxBlend) {
    return kBlendOutOfRange;
  }
  if (form == kCopy && (files->copy_is_input || files->copy_not_opened ||
                        copy_refused(files->copy, input, out, err))) {
    return kCopyRefused;
  }
  // Other inputs than files and disks tell no size, and are read as they
  // come.
  files->table_too_short =
      holds_bytes(input) && input.size_known && input.size < kTableBytes;
  if (form == kCopy && !files->table_too_short &&
      !open_copy(run->output_path, out, err, files)) {
    return kCopyRefused;
  }
  return kNoStop;
}

// Ends the copy, the one place its file is closed: where every row was
// written (stop is kNoStop), writes it out, cuts what lay past the table in
// an older copy, and names a new copy only once all of it is written;
// closes it in any case, and removes what a new copy left that was never
// named.
Stop end_copy(CopyFile* copy, Stop stop) {
  if (copy->stream != nullptr) {
    if (stop == kNoStop) {
      stop = write_out(copy);
    }
    std::FILE* stream = copy->stream;
    copy->stream = nullptr;
    // A copy's close is its last write; a refused one was written nothing.
    if (!close_written(stream) && stop == kNoStop) {
      stop = kRowNotWritten;
    }
    if (stop == kNoStop && copy->is_new && !name_closed_file(&copy->made)) {
      stop = kCopyNotNamed;
    }
  }
  drop_new_file(&copy->made);
  return stop;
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

RunFiles name_files(const SettledRun& run) {
  RunFiles files = {};
  files.copy_fd = -1;
  files.input_lock_fd = -1;
  files.copy_lock_fd = -1;
  files.input_file = describe_path(run.input_path);
  if (run.form == kCopy) {
    files.copy = describe_path(run.output_path);
  }
  return files;
}

void plan_files(const char* blend_text, bool quiet, const FileStatus& out,
                const FileStatus& err, SettledRun* run, RunFiles* files,
                TableRow* row) {
  run->stop = check_run(blend_text, quiet, out, err, run, files, row);
}

Stop end_run(Form form, RunFiles* files, Stop stop) {
  if (form == kCopy) {
    stop = end_copy(&files->copy_file, stop);
  }
  for (int* fd :
       {&files->copy_fd, &files->input_lock_fd, &files->copy_lock_fd}) {
    if (*fd >= 0) {
      close_descriptor(*fd);
      *fd = -1;
    }
  }
  for (int i = 0; i < files->holder_count; ++i) {
    close_descriptor(files->holder_fds[i]);
  }
  files->holder_count = 0;
  std::FILE* input = files->input;
  files->input = nullptr;
  if (input == nullptr) {
    return stop;
  }
  if (form != kInPlace) {
    (void)std::fclose(input);
    return stop;
  }
  return !close_written(input) && stop == kNoStop ? kRowNotWritten : stop;
}
