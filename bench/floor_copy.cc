// The floor of a copy: the same work as "Mixfade in out blend" done with the
// fewest system calls and nothing else, one read of the whole table, byte 3
// of every entry set, one write.  No checks beyond the calls' results, no
// console text.
//
//   floor_copy in out blend
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "tabfile/tabfile.h"

namespace {

unsigned char table[kTableBytes];

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    return 2;
  }
  int in = open(argv[1], O_RDONLY);
  if (in < 0 ||
      read(in, table, kTableBytes) != static_cast<ssize_t>(kTableBytes)) {
    return 1;
  }
  auto blend = static_cast<unsigned char>(std::atoi(argv[3]));
  for (std::size_t i = 3; i < kTableBytes; i += kEntryBytes) {
    table[i] = blend;
  }
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0 ||
      write(out, table, kTableBytes) != static_cast<ssize_t>(kTableBytes)) {
    return 1;
  }
  return close(out) == 0 ? 0 : 1;
}
