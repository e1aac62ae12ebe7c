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

// Marks for silencing each standard stream that may reach file, which the
// run names path; that it may reach a named file is the reason told first.
// sizes_held: described by what the run holds open, with its lock.
void silence_toward(const FileStatus& file, const char* path, bool sizes_held,
                    RunPlan* plan) {
  if (plan->stdout_reaches == nullptr &&
      may_reach(plan->out, file, sizes_held)) {
    plan->silence_stdout = true;
    plan->stdout_reaches = path;
  }
  plan->silence_stderr =
      plan->silence_stderr || may_reach(plan->err, file, sizes_held);
}

FileStatus described(std::FILE* stream) {
  return describe_descriptor(descriptor_of(stream));
}

// Marks for silencing each standard stream that would write over bytes of
// a file or a disk, whichever file it is: console text only ever extends a
// file.  Only a regular file is asked where its stream stands.
void mark_streams(RunPlan* plan) {
  plan->stdout_writes_over = writes_over_bytes(
      plan->out, plan->out.kind == kRegularFile &&
                     writes_only_at_end(descriptor_of(stdout)));
  plan->stderr_writes_over = writes_over_bytes(
      plan->err, plan->err.kind == kRegularFile &&
                     writes_only_at_end(descriptor_of(stderr)));
  plan->silence_stdout = plan->stdout_writes_over;
  plan->silence_stderr = plan->stderr_writes_over;
}

// Takes the size of the regular file that stream goes to as it is now into
// its description, which is else as the run found it first; where it
// cannot be had, nothing is known of the stream.
void resize(std::FILE* stream, FileStatus* file) {
  if (file->kind == kRegularFile &&
      !size_of(descriptor_of(stream), &file->size)) {
    *file = {};
  }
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

// Whether descriptors a and b are open on one file, as their descriptions
// tell.
bool open_on_one_file(int a, int b) {
  const FileStatus x = describe_descriptor(a);
  const FileStatus y = describe_descriptor(b);
  return x.backing_count > 0 && y.backing_count > 0 &&
         same_file(x.backing[0].identity, y.backing[0].identity);
}

// Locks once, as the copy's, a file that holds bytes of both the input and
// the copy (the whole disk of two partitions), which would else be refused
// for the run's own lock.
void drop_shared_holders(Lock* input, const Lock& copy) {
  for (int i = 0; i < input->holder_count;) {
    bool shared = false;
    for (int j = 0; j < copy.holder_count; ++j) {
      shared = shared || open_on_one_file(input->holders[i], copy.holders[j]);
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
// it is to be silenced.
Stop take_locks(RunPlan* plan) {
  Lock input = {-1,
                plan->form == kInPlace ? kExclusiveLock : kSharedLock,
                plan->input_path,
                {},
                {},
                0};
  Lock copy = {-1, kExclusiveLock, plan->output_path, {}, {}, 0};
  if (!lock_descriptor(descriptor_of(plan->input), &input.fd,
                       &plan->input_lock_fd)) {
    return kInputNotOpened;
  }
  if (plan->copy_fd >= 0 &&
      !lock_descriptor(plan->copy_fd, &copy.fd, &plan->copy_lock_fd)) {
    return kCopyRefused;
  }
  // Runs through any two views of one file take turns on what holds it.
  static_assert(sizeof(RunPlan::holder_fds) / sizeof(int) >=
                static_cast<std::size_t>(kMaxHolders) * 2);
  for (Lock* lock : {&input, &copy}) {
    const int named =
        lock == &input ? descriptor_of(plan->input) : plan->copy_fd;
    if (named >= 0) {
      lock->holder_count = open_holders(
          named, plan->holder_fds + plan->holder_count, kMaxHolders);
      if (lock->holder_count < 0) {
        return lock == &input ? kInputNotOpened : kCopyRefused;
      }
      for (int i = 0; i < lock->holder_count; ++i) {
        lock->holders[i] = plan->holder_fds[plan->holder_count++];
      }
    }
  }
  drop_shared_holders(&input, copy);
  const bool copy_first = plan->copy.backing_count > 0 &&
                          plan->input_file.backing_count > 0 &&
                          comes_before(plan->copy.backing[0].identity,
                                       plan->input_file.backing[0].identity);
  const Lock* failed = nullptr;
  switch (lock_both(copy_first ? &copy : &input, copy_first ? &input : &copy,
                    plan->silence_stderr, kSystemLockCalls, &failed)) {
    case kAllLocked:
      break;
    case kLockedOneFile:
      plan->copy_is_input = true;
      break;
    case kLockFailed:
      return failed == &input ? kInputNotOpened : kCopyRefused;
    case kLockWaitStopped:
      return kStoppedByUser;
  }
  return kNoStop;
}

// Describes the run's files by what it holds open, once it holds their
// locks, and marks anew each standard stream that may reach one of them:
// the sizes compared are the files' as they are while the run holds them.
void look_at_files(RunPlan* plan) {
  look_afresh();
  plan->input_file = described(plan->input);
  if (plan->copy_fd >= 0) {
    plan->copy = describe_descriptor(plan->copy_fd);
  }
  resize(stdout, &plan->out);
  resize(stderr, &plan->err);
  plan->stdout_reaches = nullptr;
  plan->silence_stdout = plan->stdout_writes_over;
  plan->silence_stderr = plan->stderr_writes_over;
  silence_toward(plan->input_file, plan->input_path, true, plan);
  if (plan->form == kCopy) {
    silence_toward(plan->copy, plan->output_path, plan->copy_fd >= 0, plan);
  }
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
// file up when it is opened to be written), is refused, and each standard
// stream that may reach it is to be silenced.
bool open_copy(RunPlan* plan) {
  CopyFile* copy = &plan->copy_file;
  copy->is_new = plan->copy.kind == kMissing;
  int fd = -1;
  if (!copy->is_new) {
    fd = open_descriptor(plan->output_path, kWriteOverAccess);
    // Gone since it was described: made anew, as if it had never been.
    copy->is_new = fd < 0 && errno == ENOENT;
  }
  if (copy->is_new) {
    hold_stops();  // a stop from here on removes the new file
    fd = make_new_file(plan->output_path, &copy->made) ? copy->made.fd : -1;
  }
  copy->stream = stream_on(fd, "wb");
  if (copy->stream == nullptr) {
    return false;
  }
  copy->file = described(copy->stream);
  if (copy->is_new ? copy->file.kind == kRegularFile
                   : described_alike(copy->file, plan->copy) &&
                         !copy_refused(copy->file, plan->input_file, plan->out,
                                       plan->err)) {
    return true;
  }
  silence_toward(copy->file, plan->output_path, true, plan);
  return false;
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
  if (copy->is_new && !name_open_file(&copy->made)) {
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
bool open_files(RunPlan* plan) {
  const Form form = plan->form;
  // A report waits for a FIFO's writer as any reader does; a conversion
  // refuses a FIFO at once below.
  plan->input = open_stream(plan->input_path,
                            form == kInPlace  ? kUpdateAccess
                            : form == kReport ? kReadAccess
                                              : kReadAccessNoWait,
                            form == kInPlace ? "r+b" : "rb");
  if (plan->input == nullptr) {
    return false;
  }
  (void)std::setvbuf(plan->input, input_buffer, _IOFBF,
                     form == kCopy      ? kCopyStreamBytes
                     : form == kInPlace ? kInPlaceStreamBytes
                                        : kReportStreamBytes);
  const FileKind named = plan->copy.kind;
  if (form != kCopy || named == kMissing || named == kPipe ||
      named == kCharacterDevice) {
    return true;
  }
  plan->copy_fd = open_descriptor(plan->output_path, kLockAccess);
  if (plan->copy_fd < 0) {
    // Gone since it was described: a new copy; else it cannot be opened,
    // or is back under its name unlocked, and cannot be written.
    plan->copy_not_opened = errno != ENOENT;
    if (!plan->copy_not_opened) {
      plan->copy = describe_path(plan->output_path);
      plan->copy_not_opened = plan->copy.kind != kMissing;
    }
    return true;
  }
  const FileKind kind = kind_of(plan->copy_fd);
  if (kind == kUnknown) {
    close_descriptor(plan->copy_fd);
    plan->copy_fd = -1;
    plan->copy_not_opened = true;
  } else if (kind == kPipe || kind == kCharacterDevice) {
    // Put there meanwhile: it holds no bytes, and is opened to be written
    // as such.
    plan->copy = describe_descriptor(plan->copy_fd);
    close_descriptor(plan->copy_fd);
    plan->copy_fd = -1;
  }
  return true;
}

// Opens the run's files, locks them, looks at them, reads the first entry
// and makes every check that can stop the run before it writes.
Stop check_run(const char* blend_text, TableRow* row, RunPlan* plan) {
  const Form form = plan->form;
  if (!open_files(plan)) {
    return kInputNotOpened;
  }
  const Stop locked = take_locks(plan);
  if (locked != kNoStop) {
    return locked;
  }
  look_at_files(plan);
  const FileStatus& input = plan->input_file;

  if (!read_first_entry(plan->input, form != kReport, row)) {
    return kNoFirstEntry;
  }
  plan->current_blend = entry_blend(row->entries[0]);
  if (form == kReport) {
    return kNoStop;
  }
  plan->blend = parse_blend(blend_text);
  if (plan->blend < 0 || plan->blend > kMaxBlend) {
    return kBlendOutOfRange;
  }
  if (form == kCopy &&
      (plan->copy_is_input || plan->copy_not_opened ||
       copy_refused(plan->copy, input, plan->out, plan->err))) {
    return kCopyRefused;
  }
  // Other inputs than files and disks tell no size, and are read as they
  // come.
  plan->table_too_short =
      holds_bytes(input) && input.size_known && input.size < kTableBytes;
  if (form == kCopy && !plan->table_too_short && !open_copy(plan)) {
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

void plan_streams(RunPlan* plan) {
  plan->out = described(stdout);
  plan->err = described(stderr);
  mark_streams(plan);
}

RunPlan plan_run(Form form, const char* input_path, const char* output_path,
                 const char* blend_text, TableRow* row) {
  RunPlan plan = {};
  plan.form = form;
  plan.input_path = input_path;
  plan.output_path = output_path;
  plan.copy_fd = -1;
  plan.input_lock_fd = -1;
  plan.copy_lock_fd = -1;
  // Every file the run names is described by name before any is opened,
  // so that no standard stream reaches one of them whatever the run's first
  // fault; once the run holds its files' locks, it looks again.
  plan_streams(&plan);
  plan.input_file = describe_path(input_path);
  silence_toward(plan.input_file, input_path, false, &plan);
  if (form == kCopy) {
    plan.copy = describe_path(output_path);
    silence_toward(plan.copy, output_path, false, &plan);
  }
  plan.stop = check_run(blend_text, row, &plan);
  return plan;
}

Stop end_run(RunPlan* plan, Stop stop) {
  if (plan->form == kCopy) {
    stop = end_copy(&plan->copy_file, stop);
  }
  for (int* fd : {&plan->copy_fd, &plan->input_lock_fd, &plan->copy_lock_fd}) {
    if (*fd >= 0) {
      close_descriptor(*fd);
      *fd = -1;
    }
  }
  for (int i = 0; i < plan->holder_count; ++i) {
    close_descriptor(plan->holder_fds[i]);
  }
  plan->holder_count = 0;
  std::FILE* input = plan->input;
  plan->input = nullptr;
  if (input == nullptr) {
    return stop;
  }
  if (plan->form != kInPlace) {
    (void)std::fclose(input);
    return stop;
  }
  return !close_written(input) && stop == kNoStop ? kRowNotWritten : stop;
}
