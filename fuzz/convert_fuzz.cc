// A whole run of the tool, as main runs it, on any file contents and length
// (from empty to past one table) and any blend text, in both conversion
// forms.
//
// The input is: one byte of flags (bit 0: copy rather than in place; bit 1: a
// length near that of a table), one byte giving the length of the blend text,
// the blend text, three bytes of file length, and a pattern of bytes that is
// repeated to fill the file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/reference_blend.h"
#include "tabfile/tabfile.h"
#include "tests/table_files.h"
#include "tool/run.h"

namespace {

std::string input_path;
std::string output_path;

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

std::string read_back(const std::string& path) {
  std::string bytes;
  check(read_whole(path, &bytes));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The console text is of no interest here.
  check(std::freopen("/dev/null", "w", stdout) != nullptr);
  std::string dir = make_scratch_folder("mixfade-fuzz");
  check(!dir.empty());
  input_path = dir + "/in.tab";
  output_path = dir + "/out.tab";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const bool copy = (data[0] & 1) != 0;
  const bool near_table = (data[0] & 2) != 0;
  std::size_t text_length = data[1] % 24;
  std::size_t at = 2;
  if (size < at + text_length + 3) {
    return 0;
  }
  // As a command line holds it: up to the first NUL.
  const std::string blend_text(
      std::string(reinterpret_cast<const char*>(data + at), text_length)
          .c_str());
  at += text_length;
  std::size_t raw_length = data[at] | data[at + 1] << 8 | data[at + 2] << 16;
  at += 3;
  std::size_t length = near_table ? kTableBytes - 8 + raw_length % 16
                                  : raw_length % (kTableBytes + 2 * kRowBytes);
  std::string table(length, '\0');
  if (at < size) {
    for (std::size_t i = 0; i < length; ++i) {
      table[i] = static_cast<char>(data[at + i % (size - at)]);
    }
  }
  check(write_whole(input_path, table));
  unlink(output_path.c_str());

  std::vector<std::string> args = {"Mixfade", input_path};
  if (copy) {
    args.push_back(output_path);
  }
  args.push_back(blend_text);
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  // A run holds the signals that would stop it (tool/platform.h) until its
  // process ends; the fuzzer's own, its timeout's SIGALRM and Ctrl-C, are
  // let through again after it.
  sigset_t before;
  check(sigprocmask(SIG_SETMASK, nullptr, &before) == 0);
  ExitStatus status = run_tool(static_cast<int>(args.size()), argv.data());
  check(sigprocmask(SIG_SETMASK, &before, nullptr) == 0);

  int blend = reference_blend(blend_text.c_str());
  struct stat st;
  bool output_exists = stat(output_path.c_str(), &st) == 0;
  if (length < kEntryBytes) {
    check(status == kReadError);
    check(!output_exists);
    check(read_back(input_path) == table);
    return 0;
  }
  if (blend < 0 || blend > kMaxBlend) {
    check(status == kIllegalBlend);
    check(!output_exists);
    check(read_back(input_path) == table);
    return 0;
  }
  // A file of less than a table is found by its size: nothing is written,
  // and no copy made.
  if (length < kTableBytes) {
    check(status == kReadError);
    check(!output_exists);
    check(read_back(input_path) == table);
    return 0;
  }
  check(status == kSuccess);
  if (copy) {
    check(output_exists);
    check(read_back(output_path) ==
          reblended(table.substr(0, kTableBytes), blend));
    check(read_back(input_path) == table);
  } else {
    check(!output_exists);
    // Payload and the bytes past the table unchanged, every row re-blended.
    check(read_back(input_path) == reblended(table, blend));
  }
  return 0;
}
