#include "tool/plan.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tool/aliases.h"
#include "tool/messages.h"
#include "tool/streams.h"

namespace {

char input_buffer[kCopyStreamBytes];

// Marks for silencing each standard stream that may reach file, which the
// run names path; that it may reach a named file is the reason told first.
void silence_toward(const FileStatus& file, const char* path, RunPlan* plan) {
  if (plan->stdout_reaches == nullptr && may_reach(plan->out, file)) {
    plan->silence_stdout = true;
    plan->stdout_reaches = path;
  }
  plan->silence_stderr = plan->silence_stderr || may_reach(plan->err, file);
}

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

// Whether the files that descriptors a and b are open on are one: the
// second of a run's locks was refused, and the run may hold the first.
bool one_file(int a, int b) {
  const FileStatus x = describe_descriptor(a);
  const FileStatus y = describe_descriptor(b);
  return x.backing_count > 0 && y.backing_count > 0 &&
         same_file(x.backing[0].identity, y.backing[0].identity);
}

struct Lock {
  int fd;  // -1 for none
  LockKind kind;
  const char* name;  // the file's, as the run was given it
};

// How long a run waits for a lock before it says that it waits.
constexpr int kQuietWaitMilliseconds = 1000;
constexpr int kWaitStepMilliseconds = 10;

// Waits for lock, holding no other: where it is not had within a second,
// says so on standard error, once a run, unless standard error is to be
// silenced.
void wait_for(const Lock& lock, RunPlan* plan) {
  for (int waited = 0; waited < kQuietWaitMilliseconds;
       waited += kWaitStepMilliseconds) {
    if (lock_file(lock.fd, lock.kind, false)) {
      return;
    }
    sleep_milliseconds(kWaitStepMilliseconds);
    if (stop_asked()) {
      return;  // Windows: the run stops before its first message
    }
  }
  if (!plan->told_wait && !plan->silence_stderr) {
    std::fprintf(stderr, kWaitingFormat, lock.name);
    plan->told_wait = true;
  }
  (void)lock_file(lock.fd, lock.kind, true);
}

// How often a run lets one lock go to wait for the other before it takes
// the two for one file that no identity shows: each turn waits for
// another run's pass, so no two runs take this many turns on one pair.
constexpr int kMaxLockTurns = 1000;

// Takes both locks, holding every lock it asked for or none while it
// waits: it waits for first, then takes second only if it is free, else
// lets first go and waits for second, and so on by turns, so that runs in
// any chain take turns without waiting on each other.  False, with first
// held, where second is refused for first alone: the two are one file.
bool lock_both(Lock first, Lock second, RunPlan* plan) {
  if (first.fd < 0) {
    first = second;
    second.fd = -1;
  }
  if (first.fd < 0) {
    return true;
  }
  for (int turn = 0;; ++turn) {
    wait_for(first, plan);
    if (second.fd < 0 || lock_file(second.fd, second.kind, false)) {
      return true;
    }
    if (turn == kMaxLockTurns || one_file(first.fd, second.fd)) {
      return false;
    }
    unlock_file(first.fd);
    const Lock waited = first;
    first = second;
    second = waited;
  }
}

// Locks the files of a run before its first read, so that runs on one
// table take turns: shared where the run only reads, exclusive where it
// writes, the first by identity tried first, as every run does.  A block
// device is locked through the node the system keeps for it, whichever
// node the run was given.
void take_locks(RunPlan* plan) {
  const int input_fd = plan->input_lock_fd >= 0 ? plan->input_lock_fd
                       : holds_bytes(plan->input_file)
                           ? descriptor_of(plan->input)
                           : -1;
  Lock first = {input_fd, plan->form == kInPlace ? kExclusiveLock : kSharedLock,
                plan->input_path};
  Lock second = {
      plan->copy_file.fd >= 0 ? plan->copy_file.fd : plan->copy_lock_fd,
      kExclusiveLock, plan->output_path};
  if (plan->copy.backing_count > 0 && plan->input_file.backing_count > 0 &&
      comes_before(plan->copy.backing[0].identity,
                   plan->input_file.backing[0].identity)) {
    const Lock input = first;
    first = second;
    second = input;
  }
  plan->copy_is_input = !lock_both(first, second, plan);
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
// is written over, and a new one made unseen.  A device or a FIFO is opened
// only here, after every check that does not need it open.  A file that is
// not the one described by its name (put there meanwhile), or that cannot
// be described, is refused, and each standard stream that may reach it is
// to be silenced.
bool open_copy(RunPlan* plan) {
  CopyFile* copy = &plan->copy_file;
  int fd = copy->fd;
  copy->fd = -1;
  // Gone since it was described: made anew, as if it had never been.
  copy->is_new = plan->copy.kind == kMissing || copy->gone;
  if (!copy->is_new && plan->copy.kind != kRegularFile) {
    fd = open_descriptor(plan->output_path, kWriteOverAccess);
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
                   : described_alike(copy->file, plan->copy)) {
    return true;
  }
  silence_toward(copy->file, plan->output_path, plan);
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

// Opens the input (and an existing copy), locks them, reads the first
// entry and makes every check that can stop the run before it writes.
Stop check_run(const char* blend_text, TableRow* row, RunPlan* plan) {
  const Form form = plan->form;
  // A report waits for a FIFO's writer as any reader does; a conversion
  // refuses a FIFO at once below.
  plan->input = open_stream(plan->input_path,
                            form == kInPlace  ? kUpdateAccess
                            : form == kReport ? kReadAccess
                                              : kReadAccessNoWait,
                            form == kInPlace ? "r+b" : "rb");
  if (plan->input == nullptr) {
    return kInputNotOpened;
  }
  (void)std::setvbuf(plan->input, input_buffer, _IOFBF,
                     form == kCopy      ? kCopyStreamBytes
                     : form == kInPlace ? kInPlaceStreamBytes
                                        : kReportStreamBytes);
  plan->input_file = described(plan->input);
  const FileStatus& input = plan->input_file;
  silence_toward(input, plan->input_path, plan);
  // An existing copy is opened to be written over here, before the first
  // read, so that its lock is taken with the input's.
  if (form == kCopy && plan->copy.kind == kRegularFile) {
    plan->copy_file.fd = open_descriptor(plan->output_path, kWriteOverAccess);
    plan->copy_file.gone = plan->copy_file.fd < 0 && errno == ENOENT;
  }
  if (input.kind == kBlockDevice) {
    plan->input_lock_fd = open_lock_node(input.device);
  }
  if (form == kCopy && plan->copy.kind == kBlockDevice) {
    plan->copy_lock_fd = open_lock_node(plan->copy.device);
  }
  take_locks(plan);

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
      (plan->copy_is_input ||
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
  if (copy->stream == nullptr) {
    if (copy->fd >= 0) {
      close_descriptor(copy->fd);
    }
  } else {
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
  copy->fd = -1;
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
  // Only a regular file is asked where its stream stands.
  plan->silence_stdout = writes_over_bytes(
      plan->out, plan->out.kind == kRegularFile &&
                     writes_only_at_end(descriptor_of(stdout)));
  plan->silence_stderr = writes_over_bytes(
      plan->err, plan->err.kind == kRegularFile &&
                     writes_only_at_end(descriptor_of(stderr)));
}

RunPlan plan_run(Form form, const char* input_path, const char* output_path,
                 const char* blend_text, TableRow* row) {
  RunPlan plan = {};
  plan.form = form;
  plan.input_path = input_path;
  plan.output_path = output_path;
  plan.copy_file.fd = -1;
  plan.input_lock_fd = -1;
  plan.copy_lock_fd = -1;
  // Every file the run names is described before any is opened, so that no
  // standard stream reaches one of them whatever the run's first fault.
  plan_streams(&plan);
  silence_toward(describe_path(input_path), input_path, &plan);
  if (form == kCopy) {
    plan.copy = describe_path(output_path);
    silence_toward(plan.copy, output_path, &plan);
  }
  plan.stop = check_run(blend_text, row, &plan);
  return plan;
}

Stop end_run(RunPlan* plan, Stop stop) {
  if (plan->form == kCopy) {
    stop = end_copy(&plan->copy_file, stop);
  }
  for (int* lock : {&plan->input_lock_fd, &plan->copy_lock_fd}) {
    if (*lock >= 0) {
      close_descriptor(*lock);
      *lock = -1;
    }
  }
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
