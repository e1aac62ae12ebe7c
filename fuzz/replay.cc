// Runs a fuzz target's check on every file of the folders or files named,
// as libFuzzer would on each input, so that the plain test build replays
// the seeds and every input that once made a target fail.  Ends 0 when
// each input passed (a failing check aborts), 1 when an input cannot be
// read or nothing was named.
#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/table_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size);
// A target's own set-up, where it has one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc,
                                                          char*** argv);

namespace {

// The files of a folder, in name order; a name that is not a folder's.
std::vector<std::string> inputs_of(const std::string& name) {
  DIR* dir = opendir(name.c_str());
  if (dir == nullptr) {
    return {name};
  }
  std::vector<std::string> files;
  while (const dirent* entry = readdir(dir)) {
    std::string file = entry->d_name;
    if (file != "." && file != "..") {
      files.push_back(name + "/" + file);
    }
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::string& input : inputs_of(argv[i])) {
      std::string bytes;
      if (!read_whole(input, &bytes)) {
        std::fprintf(stderr, "cannot read %s\n", input.c_str());
        return 1;
      }
      LLVMFuzzerTestOneInput(
          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  std::fprintf(stderr, "%d inputs replayed\n", replayed);
  return replayed > 0 ? 0 : 1;
}
