#include "tool/plan.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "tool/stream_buffers.h"

namespace {

char input_buffer[kCopyStreamBytes];

// What a stream or a path is open on or names, where the system can tell.
struct Seen {
  bool known;
  FileDescription file;
};

Seen seen_stream(std::FILE* stream) {
  Seen seen = {};
  seen.known = describe_file(stream, &seen.file);
  return seen;
}

// What path names, told without opening it for reading or writing: where a
// file would not open, the shell may still hold it open for the console
// text.
Seen seen_path(const char* path) {
  Seen seen = {};
  seen.known = describe_path(path, &seen.file);
  return seen;
}

bool holds_bytes(const Seen& seen) {
  return seen.file.kind == kRegularFile || seen.file.kind == kDisk;
}

// Whether the system cannot tell which file this is, so that it may be any
// file.  A pipe, and a device such as a terminal, is no file of a table's.
bool untold(const Seen& seen) {
  return !seen.known || (holds_bytes(seen) && !seen.file.identified);
}

bool shared_device(const Seen& seen) {
  return seen.known && seen.file.kind == kDevice;
}

// Whether a and b are known to be one file: by their identities, which for
// a disk is the same whichever node names it, or as a loop device and the
// file behind it.  A shared device is never one with anything.
bool known_same(const Seen& a, const Seen& b) {
  if (!a.known || !b.known || !a.file.identified || !b.file.identified ||
      shared_device(a) || shared_device(b)) {
    return false;
  }
  const FileDescription& x = a.file;
  const FileDescription& y = b.file;
  return same_file(x.identity, y.identity) ||
         (x.backed && same_file(x.backing, y.identity)) ||
         (y.backed && same_file(y.backing, x.identity)) ||
         (x.backed && y.backed && same_file(x.backing, y.backing));
}

// Whether console text through stream could land in file: it is known to,
// or either cannot be told.
bool may_reach(const Seen& stream, const Seen& file) {
  if (shared_device(stream) || shared_device(file)) {
    return false;
  }
  return untold(stream) || untold(file) || known_same(stream, file);
}

struct Streams {
  Seen out;
  Seen err;
};

void silence_toward(const Streams& streams, const Seen& file, RunPlan* plan) {
  plan->silence_stdout = plan->silence_stdout || may_reach(streams.out, file);
  plan->silence_stderr = plan->silence_stderr || may_reach(streams.err, file);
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

// Closes a copy's file that the run will not write, and removes it if the
// run made it, as long as its name still names that file.
void drop_copy(std::FILE* output, const Seen& opened, bool created,
               const char* path) {
  (void)std::fclose(output);  // nothing was written through it
  if (created && known_same(seen_path(path), opened)) {
    (void)remove_file(path);
  }
}

// Opens the copy's file, without emptying it, unless it is refused: when it
// cannot be opened, when it is the input itself (emptying it would destroy
// the table before a row of it is read), or when standard output or error
// goes to it (the console text would be mixed into the copy; where it is a
// file, that stream is silenced too, so that the file takes none of it).  A
// device (the null device, a terminal) is shared by design and used as it
// is; a disk is a file like any other.  A file that the system cannot tell
// apart from the others is refused: at worst a copy is refused, never a
// table lost.  The file is opened before it is compared, so that nothing can
// swap it in between.  A copy that is not refused but that the run will not
// write (keep false) is left as it was.
bool open_copy(const Seen& input, const Streams& streams, bool keep,
               RunPlan* plan) {
  if (untold(input)) {
    return false;
  }
  bool created = false;
  std::FILE* output = open_without_emptying(plan->output_path, &created);
  if (output == nullptr) {
    // The file may be there all the same, opened by the shell for the
    // console text where the tool may not open it: its name tells it.
    const Seen named = seen_path(plan->output_path);
    if (named.known && holds_bytes(named)) {
      silence_toward(streams, named, plan);
    }
    return false;
  }
  Seen out = seen_stream(output);
  bool refused = untold(out) || known_same(input, out) ||
                 known_same(streams.out, out) || known_same(streams.err, out);
  if (!out.known || holds_bytes(out)) {
    silence_toward(streams, out, plan);
  }
  if (refused || !keep) {
    drop_copy(output, out, created, plan->output_path);
    return !refused;
  }
  plan->output = output;
  plan->output_is_file = out.file.kind == kRegularFile;
  return true;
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

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  bool same_volume = a.volume == b.volume || !a.volume_known || !b.volume_known;
  return same_volume && std::memcmp(a.number, b.number, sizeof a.number) == 0;
}

RunPlan plan_run(Form form, char* argv[], TableRow* row) {
  RunPlan plan = {};
  plan.form = form;
  plan.input_path = argv[1];
  plan.output_path = form == kCopy ? argv[2] : nullptr;
  const char* blend_text = form == kCopy ? argv[3] : argv[2];
  // Standard output and error are told before anything is opened.
  const Streams streams = {seen_stream(stdout), seen_stream(stderr)};

  // A FIFO, which a conversion cannot read again from its start, is refused
  // at once below rather than waited on for a writer; a report waits for one
  // as any reader does.
  plan.input = open_file(plan.input_path, form == kInPlace ? "r+b" : "rb",
                         form == kReport);
  if (plan.input == nullptr) {
    // The file may be there all the same, opened by the shell for the
    // console text ("Mixfade t.tab 64 >>t.tab" where the tool may not write
    // t.tab): then its name tells it.
    plan.stop = kInputNotOpened;
    const Seen named = seen_path(plan.input_path);
    if (named.known) {
      silence_toward(streams, named, &plan);
    }
    return plan;
  }
  (void)std::setvbuf(plan.input, input_buffer, _IOFBF,
                     form == kCopy ? kCopyStreamBytes : kInPlaceStreamBytes);
  const Seen input = seen_stream(plan.input);
  silence_toward(streams, input, &plan);

  if (!read_first_entry(plan.input, form != kReport, row)) {
    plan.stop = kNoFirstEntry;
    return plan;
  }
  plan.current_blend = entry_blend(row->entries[0]);
  if (form == kReport) {
    return plan;
  }
  plan.blend = parse_blend(blend_text);
  if (plan.blend < 0 || plan.blend > kMaxBlend) {
    plan.stop = kBlendOutOfRange;
    return plan;
  }
  // A file or a disk tells its size: one of less than a table would fail at
  // its last row, with the rows before it rewritten or the copy's old
  // contents gone.  Other inputs are read as they come.
  const bool too_short = input.known && holds_bytes(input) &&
                         input.file.size_known && input.file.size < kTableBytes;
  if (form == kCopy && !open_copy(input, streams, !too_short, &plan)) {
    plan.stop = kCopyRefused;
  } else if (too_short) {
    plan.stop = kTableTooShort;
  }
  return plan;
}
