// What the tests, the fuzz targets and the benchmark make for themselves:
// scratch folders, whole files read and written, and tables with what a
// conversion must make of them.
#ifndef MIXFADE_TESTS_TABLE_FILES_H_
#define MIXFADE_TESTS_TABLE_FILES_H_

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tabfile/tabfile.h"

// A new folder under $TMPDIR (or /tmp) whose name starts with prefix; "" if
// none could be made.
inline std::string make_scratch_folder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

// The whole file at path into bytes; false if it cannot be read.
inline bool read_whole(const std::string& path, std::string* bytes) {
  bytes->clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return false;
  }
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    bytes->append(chunk, n);
  }
  bool read = !std::ferror(f);
  return std::fclose(f) == 0 && read;
}

// Creates or empties the file at path and writes bytes to it.
inline bool write_whole(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

// length bytes of varied content; every entry's blend byte is blend, or
// varied too when blend is negative.
inline std::string make_table(std::size_t length, int blend,
                              std::uint32_t seed = 1) {
  std::string bytes(length, '\0');
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < length; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
    if (i % kEntryBytes == 3 && blend >= 0) {
      bytes[i] = static_cast<char>(blend);
    }
  }
  return bytes;
}

// bytes with the blend byte of every entry of its first rows set to blend:
// what a conversion makes of a file once it has written so many rows.
inline std::string reblended(std::string bytes, int blend,
                             int rows = kRowCount) {
  std::size_t end =
      std::min(bytes.size(), kRowBytes * static_cast<std::size_t>(rows));
  for (std::size_t i = 3; i < end; i += kEntryBytes) {
    bytes[i] = static_cast<char>(blend);
  }
  return bytes;
}

#endif  // MIXFADE_TESTS_TABLE_FILES_H_
