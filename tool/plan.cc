#include "tool/plan.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "tool/streams.h"

namespace {

char input_buffer[kCopyStreamBytes];

bool holds_bytes(const FileDescription& file) {
  return file.kind == kRegularFile || file.kind == kDisk;
}

// Whether the system cannot tell which file this is, so that it may be any
// file.  A pipe, and a device such as a terminal, is no file of a table's.
bool untold(const FileDescription& file) {
  return file.kind == kUnknown || (holds_bytes(file) && !file.identified);
}

// Whether a and b are known to be one file: by their identities (for a disk,
// whichever node names it), or as a loop device and the file behind it.  A
// shared device is never one with anything.
bool known_same(const FileDescription& a, const FileDescription& b) {
  if (untold(a) || untold(b) || !a.identified || !b.identified ||
      a.kind == kDevice || b.kind == kDevice) {
    return false;
  }
  return same_file(a.identity, b.identity) ||
         (a.backed && same_file(a.backing, b.identity)) ||
         (b.backed && same_file(b.backing, a.identity)) ||
         (a.backed && b.backed && same_file(a.backing, b.backing));
}

// Whether console text through stream could land in file: it is known to,
// or either cannot be told.
bool may_reach(const FileDescription& stream, const FileDescription& file) {
  if (stream.kind == kDevice || file.kind == kDevice) {
    return false;
  }
  return untold(stream) || untold(file) || known_same(stream, file);
}

struct Streams {
  FileDescription out;
  FileDescription err;
};

void silence_toward(const Streams& streams, const FileDescription& file,
                    RunPlan* plan) {
  plan->silence_stdout = plan->silence_stdout || may_reach(streams.out, file);
  plan->silence_stderr = plan->silence_stderr || may_reach(streams.err, file);
}

FileDescription described(std::FILE* stream) {
  return describe_descriptor(descriptor_of(stream));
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

// Closes a copy's file that the run will not write, and removes it if the
// run made it, as long as its name still names that file.
void drop_copy(std::FILE* output, const FileDescription& opened, bool created,
               const char* path) {
  (void)std::fclose(output);  // nothing was written through it
  if (created && known_same(describe_path(path), opened)) {
    (void)remove_file(path);
  }
}

// Opens the copy's file without emptying it, unless it is refused: it
// cannot be opened, or it is the input or a standard stream's file, or the
// system cannot tell it apart from them.  A device is used as it is.  A copy
// that is not refused but will not be written (keep false) is left as it
// was.
bool open_copy(const FileDescription& input, const Streams& streams, bool keep,
               RunPlan* plan) {
  if (untold(input)) {
    return false;
  }
  bool created = false;
  std::FILE* output =
      stream_on(open_without_emptying(plan->output_path, &created), "wb");
  if (output == nullptr) {
    // The shell may hold it open where the tool may not.
    const FileDescription named = describe_path(plan->output_path);
    if (holds_bytes(named)) {
      silence_toward(streams, named, plan);
    }
    return false;
  }
  const FileDescription out = described(output);
  const bool refused = untold(out) || known_same(input, out) ||
                       known_same(streams.out, out) ||
                       known_same(streams.err, out);
  if (out.kind == kUnknown || holds_bytes(out)) {
    silence_toward(streams, out, plan);
  }
  if (refused || !keep) {
    drop_copy(output, out, created, plan->output_path);
    return !refused;
  }
  plan->output = output;
  plan->output_is_file = out.kind == kRegularFile;
  return true;
}

// Settles everything but which streams are silenced, which is decided
// along the way.
Stop settle(const Streams& streams, const char* blend_text, TableRow* row,
            RunPlan* plan) {
  const Form form = plan->form;
  // A report waits for a FIFO's writer as any reader does; a conversion
  // refuses a FIFO at once below.
  plan->input = open_stream(plan->input_path,
                            form == kInPlace  ? kUpdateAccess
                            : form == kReport ? kReadAccess
                                              : kReadAccessNoWait,
                            form == kInPlace ? "r+b" : "rb");
  if (plan->input == nullptr) {
    // The shell may hold it open for the console text where the tool may
    // not open it ("Mixfade t.tab 64 >>t.tab" where t.tab is read-only).
    const FileDescription named = describe_path(plan->input_path);
    if (named.kind != kUnknown) {
      silence_toward(streams, named, plan);
    }
    return kInputNotOpened;
  }
  (void)std::setvbuf(plan->input, input_buffer, _IOFBF,
                     form == kCopy ? kCopyStreamBytes : kInPlaceStreamBytes);
  const FileDescription input = described(plan->input);
  silence_toward(streams, input, plan);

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
  // Other inputs than files and disks tell no size, and are read as they
  // come.
  plan->table_too_short =
      holds_bytes(input) && input.size_known && input.size < kTableBytes;
  if (form == kCopy &&
      !open_copy(input, streams, !plan->table_too_short, plan)) {
    return kCopyRefused;
  }
  return kNoStop;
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

RunPlan plan_run(Form form, const char* input_path, const char* output_path,
                 const char* blend_text, TableRow* row) {
  RunPlan plan = {};
  plan.form = form;
  plan.input_path = input_path;
  plan.output_path = output_path;
  // Standard output and error are told before anything is opened.
  const Streams streams = {described(stdout), described(stderr)};
  plan.stop = settle(streams, blend_text, row, &plan);
  // Only a conversion reads on; the input was only read from so far.
  if (plan.input != nullptr && (plan.stop != kNoStop || form == kReport)) {
    (void)std::fclose(plan.input);
    plan.input = nullptr;
  }
  return plan;
}
