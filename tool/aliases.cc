#include "tool/aliases.h"

#include <cstring>
#include <initializer_list>

namespace {

enum Overlap {
  kApart,     // writing one cannot change the other
  kOverlaps,  // one holds the other, or they share bytes
  kMayOverlap,
};

// How a and b lie to each other, by what they lie on: they overlap where
// one file or disk of their backing holds all of the bytes of either; parts
// of one that are files or partitions of their own are apart.
// Whether a and b are views followed to two files that hold their bytes:
// two views of one number on one volume whose numbers are unsure (bindfs
// over two volumes) are then two files.
bool followed_apart(const FileStatus& a, const FileStatus& b) {
  return a.held_by > 0 && b.held_by > 0 &&
         !same_file(a.backing[a.held_by].identity,
                    b.backing[b.held_by].identity);
}

Overlap overlap_of(const FileStatus& a, const FileStatus& b) {
  Overlap found = a.backing_known && b.backing_known ? kApart : kMayOverlap;
  const bool views_apart = followed_apart(a, b);
  for (int i = 0; i < a.backing_count; ++i) {
    for (int j = 0; j < b.backing_count; ++j) {
      const Backing& x = a.backing[i];
      const Backing& y = b.backing[j];
      if (i == 0 && j == 0 && views_apart) {
        continue;
      }
      if (same_file(x.identity, y.identity)) {
        if (x.holds_all || y.holds_all) {
          return kOverlaps;
        }
        found = kApart;  // parts of one volume or disk, each its own
      }
    }
  }
  return found;
}

// A terminal, a pipe, a directory or a missing file: no table lies in it.
bool holds_no_bytes(const FileStatus& file) {
  return file.kind == kCharacterDevice || file.kind == kPipe ||
         file.kind == kDirectory || file.kind == kMissing;
}

// Where the system cannot say what holds the file's bytes: it may be any.
bool backing_unknown(const FileStatus& file) {
  return file.kind == kUnknown ||
         (holds_bytes(file) && file.backing_count == 0);
}

}  // namespace

bool holds_bytes(const FileStatus& file) {
  return file.kind == kRegularFile || file.kind == kBlockDevice;
}

bool may_reach(const FileStatus& stream, const FileStatus& file,
               bool sizes_held) {
  if (holds_no_bytes(stream) || holds_no_bytes(file)) {
    return false;
  }
  const Overlap overlap = backing_unknown(stream) || backing_unknown(file)
                              ? kMayOverlap
                              : overlap_of(stream, file);
  if (overlap != kMayOverlap) {
    return overlap == kOverlaps;
  }
  // What holds file is unknown; a stream whose own holders are all known,
  // on a file of another size than file's (as the system gives it, even
  // where it tells nothing true), is another file, and what it writes lies
  // on none of file's bytes.
  const bool other_size = stream.kind == kRegularFile &&
                          file.kind == kRegularFile && stream.size != file.size;
  return !(sizes_held && stream.backing_known && other_size);
}

bool writes_over_bytes(const FileStatus& file, bool only_at_end) {
  switch (file.kind) {
    case kUnknown:
    case kBlockDevice:
      return true;
    case kRegularFile:
      return !only_at_end;
    case kMissing:
    case kDirectory:
    case kCharacterDevice:
    case kPipe:
      break;
  }
  return false;
}

bool copy_refused(const FileStatus& copy, const FileStatus& input,
                  const FileStatus& out, const FileStatus& err) {
  if (copy.kind == kCharacterDevice) {
    return false;
  }
  // A new copy is none of the files there are, and its blocks are no other
  // file's: it is refused only where its folder lies in what the input
  // holds (a file system in the input's image), or where what holds its
  // folder cannot be told, never for what cannot be told of the input.
  if (copy.kind == kMissing) {
    return !copy.backing_known || overlap_of(copy, input) == kOverlaps;
  }
  if (copy.kind == kUnknown || copy.kind == kDirectory ||
      backing_unknown(copy) || backing_unknown(input) ||
      overlap_of(copy, input) != kApart) {
    return true;
  }
  for (const FileStatus* stream : {&out, &err}) {
    if (stream->kind != kCharacterDevice &&
        overlap_of(*stream, copy) == kOverlaps) {
      return true;
    }
  }
  return false;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  const bool same_number =
      std::memcmp(a.number, b.number, sizeof a.number) == 0;
  const bool same_volume =
      a.volume == b.volume || !a.volume_known || !b.volume_known;
  // A look-alike: where either number may be another volume's file's, the
  // same number, size and times to the nanosecond are one file; where
  // either is made up, the same size and times alone.  A look-alike is one
  // file whatever the one names of the two (one folder under two drive
  // letters has two).
  const bool facts_agree = a.times_known && b.times_known && a.size == b.size &&
                           a.modified_ns == b.modified_ns &&
                           a.changed_ns == b.changed_ns;
  if ((a.number_made_up || b.number_made_up) && facts_agree) {
    return true;
  }
  if (same_number && (a.number_unsure || b.number_unsure) && facts_agree) {
    return true;
  }
  if (a.place != 0 && b.place != 0 && a.place != b.place) {
    return false;
  }
  return same_number && same_volume;
}
