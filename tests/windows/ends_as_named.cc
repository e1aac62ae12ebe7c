// A Windows program of the tests' own, standing for Mixfade.exe in a test
// of the batch file that tells how each run ended: it ends with the status
// that its first argument begins with ("4.tab" ends 4, "-1073741510.tab"
// as a stopped run ends).
#include <cwchar>

int wmain(int argc, wchar_t* argv[]) {
  return argc > 1 ? static_cast<int>(std::wcstol(argv[1], nullptr, 10)) : 0;
}
