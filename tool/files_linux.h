// What the Linux platform's files share: the names of files, as the
// kernel would take or refuse them.
#ifndef MIXFADE_TOOL_FILES_LINUX_H_
#define MIXFADE_TOOL_FILES_LINUX_H_

#include <sys/stat.h>
#include <sys/types.h>

#include "tool/platform.h"

// Whether snprintf's length says that a name fitted its kNameBytes; false,
// with ENAMETOOLONG, where it did not, as the system would refuse it too.
bool fitted(int length);

// The directory that path lies in.
bool directory_of(const char* path, char (&directory)[kNameBytes]);

// The rule of the kernel's protections of shared directories, for the file
// of st that lies at path: the user or the directory's owner owns it, or the
// directory is not sticky and written by those of writers; false where the
// directory cannot be looked at.
bool shared_directory_lets(const char* path, const struct stat& st,
                           mode_t writers);

// Where a new file named path is to appear: path itself, or the name that a
// symlink to nowhere (through any chain of them) leads to.  False where no
// new file can take that name.
bool new_file_name(const char* path, char (&name)[kNameBytes]);

#endif  // MIXFADE_TOOL_FILES_LINUX_H_
