// A Windows program of the tests' own, standing for another program that
// keeps a file open: it opens the file it is given for writing, sharing
// nothing, says "held", and keeps it until its standard input ends.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 2) {
    return 2;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return 1;
  }
  if (std::puts("held") < 0 || std::fflush(stdout) != 0) {
    return 1;
  }
  char byte;
  DWORD count;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &count, nullptr) &&
         count == 1) {
  }
  return CloseHandle(file) ? 0 : 1;
}
