// Which of a run's files and standard streams may be one another: the rules
// that keep a copy off its input and console text off a table, whatever
// names the files go by.
#ifndef MIXFADE_TOOL_ALIASES_H_
#define MIXFADE_TOOL_ALIASES_H_

#include "tool/platform.h"

// A file or a disk, which holds bytes that a run may write over.
bool holds_bytes(const FileStatus& file);

// Whether console text through stream may land in file.  sizes_held: the
// two were described together while the run held file's lock, so that a
// stream on a file of another size is another file.
bool may_reach(const FileStatus& stream, const FileStatus& file,
               bool sizes_held);

// Whether console text through a stream on file may land on bytes that are
// there already; only_at_end where the stream can only extend its file.
bool writes_over_bytes(const FileStatus& file, bool only_at_end);

// Whether a copy onto copy is refused: it cannot be written, it may share
// bytes with the input, or it is the file of standard output or error (out,
// err).  A device is shared by design, and used as it is; a new copy (no
// file has its name) is none of the files there are, and is refused only
// where its folder lies in what the input holds.
bool copy_refused(const FileStatus& copy, const FileStatus& input,
                  const FileStatus& out, const FileStatus& err);

// Whether two identities name one file: the same number, on one volume or
// where either volume is unknown, or on two volumes where either number is
// unsure and the sizes and times agree, or of any numbers where either is
// made up and the sizes and times agree; else unless the one names of two
// files differ.
bool same_file(const FileIdentity& a, const FileIdentity& b);

#endif  // MIXFADE_TOOL_ALIASES_H_
