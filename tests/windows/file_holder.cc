// A Windows program of the tests' own, standing for another program that
// keeps or looks at a file:
//   file_holder FILE           opens it for writing, sharing nothing, says
//                              "held", and keeps it until its standard
//                              input ends;
//   file_holder /delete FILE   the same, opened for reading and deleting and
//                              sharing all, as a program that may remove it;
//   file_holder /lock FILE     the same, opened sharing all, with the lock
//                              that runs of the tool take to write it;
//   file_holder /read FILE     ends 0 where it can open the file to read it,
//                              sharing all, as any reader does;
//   file_holder /hidden FILE   ends 0 where the file is marked hidden;
//   file_holder /pipe NAME     serves the named pipe NAME (\\.\pipe\...),
//                              says "held", reads what its first client
//                              that writes writes until it closes the
//                              pipe, and ends 0 where that was a table's
//                              bytes;
//   file_holder /codepage      prints its console's output code page.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t* argv[]) {
  if (argc == 2 && std::wcscmp(argv[1], L"/codepage") == 0) {
    return std::printf("output code page %u\n", GetConsoleOutputCP()) > 0 ? 0
                                                                          : 1;
  }
  const wchar_t* option = argc == 3 ? argv[1] : L"";
  const wchar_t* name = argv[argc - 1];
  constexpr DWORD kShareAll =
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (argc != 2 && argc != 3) {
    return 2;
  }
  if (std::wcscmp(option, L"/read") == 0) {
    HANDLE file = CreateFileW(name, GENERIC_READ, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE || !CloseHandle(file) ? 1 : 0;
  }
  if (std::wcscmp(option, L"/hidden") == 0) {
    const DWORD attributes = GetFileAttributesW(name);
    return attributes != INVALID_FILE_ATTRIBUTES &&
                   (attributes & FILE_ATTRIBUTE_HIDDEN) != 0
               ? 0
               : 1;
  }
  if (std::wcscmp(option, L"/pipe") == 0) {
    // An instance for each client, as a pipe's server makes them: a look
    // at the pipe's name connects and goes, and the writer comes after.
    for (int client = 0; client < 16; ++client) {
      HANDLE pipe =
          CreateNamedPipeW(name, PIPE_ACCESS_INBOUND,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                           PIPE_UNLIMITED_INSTANCES, 0, 65536, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE ||
          (client == 0 &&
           (std::puts("held") < 0 || std::fflush(stdout) != 0)) ||
          (!ConnectNamedPipe(pipe, nullptr) &&
           GetLastError() != ERROR_PIPE_CONNECTED)) {
        return 1;
      }
      static char buffer[65536];
      unsigned long long bytes = 0;
      DWORD count;
      while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) &&
             count > 0) {
        bytes += count;
      }
      (void)CloseHandle(pipe);
      if (bytes != 0) {
        return bytes == 1228800 ? 0 : 3;
      }
    }
    return 3;
  }
  const bool deleting = std::wcscmp(option, L"/delete") == 0;
  const bool locking = std::wcscmp(option, L"/lock") == 0;
  if (argc == 3 && !deleting && !locking) {
    return 2;
  }
  HANDLE file =
      deleting ? CreateFileW(name, GENERIC_READ | DELETE, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
      : locking
          ? CreateFileW(name, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
          : CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return 1;
  }
  // The tool's lock: its one byte past the end of any table.
  OVERLAPPED place = {};
  place.Offset = 0xFFFFFFFE;
  place.OffsetHigh = 0x7FFFFFFF;
  if (locking && !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place)) {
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
