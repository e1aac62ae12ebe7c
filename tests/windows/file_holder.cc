// A Windows program of the tests' own, standing for another program that
// keeps a file open: it opens the file it is given, says "held", and keeps
// it until its standard input ends.  "file_holder FILE" opens it for
// writing, sharing nothing; "file_holder /delete FILE" opens it for reading
// and deleting, sharing all, as a program that may remove it does.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t* argv[]) {
  const bool deleting = argc == 3 && std::wcscmp(argv[1], L"/delete") == 0;
  if (argc != 2 && !deleting) {
    return 2;
  }
  HANDLE file =
      deleting
          ? CreateFileW(argv[2], GENERIC_READ | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
          : CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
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
