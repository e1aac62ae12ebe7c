// The whole conversion, as the entry point runs it, on any file contents and
// length (from empty to past one table) and any blend text, in both forms.
//
// The input is: one byte of flags (bit 0: copy rather than in place; bit 1: a
// length near that of a table), one byte giving the length of the blend text,
// the blend text, three bytes of file length, and a pattern of bytes that is
// repeated to fill the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/reference_blend.h"
#include "tabfile/tabfile.h"
#include "tool/convert.h"

namespace {

std::string input_path;
std::string output_path;
TableRow row;

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

std::string read_whole(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  check(f != nullptr);
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    bytes.append(chunk, n);
  }
  std::fclose(f);
  return bytes;
}

void write_whole(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  check(std::fclose(f) == 0);
}

std::string reblended(std::string bytes, int blend, std::size_t rows) {
  for (std::size_t i = 3; i < rows * kRowBytes; i += 4) {
    bytes[i] = static_cast<char>(blend);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The percentage lines are of no interest here.
  check(std::freopen("/dev/null", "w", stdout) != nullptr);
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/mixfade-fuzz.XXXXXX";
  check(mkdtemp(dir.data()) != nullptr);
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
  const std::string blend_text(reinterpret_cast<const char*>(data + at),
                               text_length);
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
  write_whole(input_path, table);
  unlink(output_path.c_str());

  // As the entry point does: open, read the first entry, rewind, convert.
  std::FILE* input = std::fopen(input_path.c_str(), copy ? "rb" : "r+b");
  check(input != nullptr);
  if (std::fread(&row.entries[0], kEntryBytes, 1, input) != 1) {
    check(length < kEntryBytes);
    std::fclose(input);
    return 0;
  }
  check(std::fseek(input, 0, SEEK_SET) == 0);
  ExitStatus status = convert_table(
      copy ? kCopy : kInPlace, input, input_path.c_str(), output_path.c_str(),
      blend_text.c_str(), entry_blend(row.entries[0]), &row);
  // convert_table has closed input.

  int blend = reference_blend(blend_text.c_str());
  struct stat st;
  bool output_exists = stat(output_path.c_str(), &st) == 0;
  if (blend < 0 || blend > kMaxBlend) {
    check(status == kIllegalBlend);
    check(!output_exists);
    check(read_whole(input_path) == table);
    return 0;
  }
  std::size_t rows = std::min<std::size_t>(length / kRowBytes, kRowCount);
  check(status == (rows == kRowCount ? kSuccess : kReadError));
  if (copy) {
    check(output_exists);
    check(read_whole(output_path) ==
          reblended(table.substr(0, rows * kRowBytes), blend, rows));
    check(read_whole(input_path) == table);
  } else {
    check(!output_exists);
    // Payload and the bytes past the table unchanged, the rows read
    // re-blended.
    check(read_whole(input_path) == reblended(table, blend, rows));
  }
  return 0;
}
