// What holds a file on Linux: the disk of a regular file's volume, the disk
// a partition is part of, the file or disk behind a loop device (asked of
// the device where it is open), the disks a mapped device (dm, md) is made
// of, and on down, as sysfs tells it under the root sysfs ("/sys" for a
// run; a tree a test builds for its own).  What sysfs cannot say is left
// unknown: holders_known false.
#ifndef MIXFADE_TOOL_HOLDERS_H_
#define MIXFADE_TOOL_HOLDERS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "tool/platform.h"

// What st says of the file that fd (or -1) is open on, and what holds it.
FileDescription description_of(const struct stat& st, int fd,
                               const char* sysfs);

// Adds the holders of a file on the volume of device number volume: its disk,
// where it has one (a volume in memory or of the network has none), and
// what holds that.
void add_volume_holders(dev_t volume, FileDescription* description,
                        const char* sysfs);

// A device number as a loop device's status gives it (the kernel's 64-bit
// encoding of a major of 12 bits and a minor of 20).
dev_t decoded_loop_device(std::uint64_t encoded);

#endif  // MIXFADE_TOOL_HOLDERS_H_
