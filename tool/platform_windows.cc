// The platform layer for Windows: the process set up, its console, the
// console's Ctrl-C and the other stops it asks, the clock and sleeps, and
// the locks that runs of the tool take on their files.
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "tool/platform.h"
#include "tool/platform_windows.h"

namespace {

UINT console_code_page_before = 0;

void put_back_console_code_page() {
  (void)SetConsoleOutputCP(console_code_page_before);
}

}  // namespace

// A console, not any character device: the C runtime's isatty is also true
// of the null device.
bool stdout_is_terminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

namespace {

void show_utf8_on_console() {
  if (!stdout_is_terminal()) {
    return;
  }
  UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    console_code_page_before = before;
    (void)std::atexit(put_back_console_code_page);
  }
}

// Set once the user asks the run to stop.
volatile LONG stop_requested = 0;
// Set with it, so that a sleep ends at once; none where it cannot be had,
// and a sleep is then a plain one.
HANDLE stop_event = nullptr;

// The console's Ctrl-C, Ctrl-Break, a closed window, a logoff or a
// shutdown: the run stops before its next row.  For the last three Windows
// ends the process once the handler returns, so the handler waits, while
// the run ends itself.
BOOL WINAPI on_console_event(DWORD event) {
  (void)InterlockedExchange(&stop_requested, 1);
  if (stop_event != nullptr) {
    (void)SetEvent(stop_event);
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    Sleep(10000);
  }
  return TRUE;
}

}  // namespace

// The C runtime keeps descriptors 0 to 2 for the standard streams even when
// the process has no such handle, so no file can take their place, and
// Windows has neither SIGPIPE, SIGXFSZ nor SIGHUP: a failed write is
// reported as such.
bool set_up_process(int* argc, char*** argv) {
  use_exact_arguments(argc, argv);
  show_utf8_on_console();
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  (void)SetConsoleCtrlHandler(on_console_event, TRUE);
  return true;
}

// The console's events are held from the start: the handler only marks
// them, and the run looks.
void hold_stops() {}

bool stop_asked() {
  return InterlockedCompareExchange(&stop_requested, 0, 0) != 0;
}

// A console print that waits lets the handler run meanwhile; the run looks
// for its stop once the print is done.
bool wait_for_terminal() {
  return true;
}

void end_by_stop() {}

std::int64_t monotonic_milliseconds() {
  return static_cast<std::int64_t>(GetTickCount64());
}

void sleep_milliseconds(int milliseconds) {
  if (stop_event == nullptr) {
    Sleep(static_cast<DWORD>(milliseconds));
    return;
  }
  (void)WaitForSingleObject(stop_event, static_cast<DWORD>(milliseconds));
}

namespace {

// The one byte that runs of the tool lock, past the end of any table, so
// that the lock keeps no other program from reading or writing the file.
OVERLAPPED lock_place() {
  OVERLAPPED place = {};
  place.Offset = 0xFFFFFFFE;
  place.OffsetHigh = 0x7FFFFFFF;
  return place;
}

}  // namespace

LockResult try_lock(int fd, LockKind kind) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  const DWORD flags = (kind == kExclusiveLock ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                      LOCKFILE_FAIL_IMMEDIATELY;
  OVERLAPPED place = lock_place();
  if (LockFileEx(handle, flags, 0, 1, 0, &place)) {
    return kLockTaken;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION) {
    return kLockHeldByOther;
  }
  // A device or a file system that keeps no locks.
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION
             ? kNoLocksHere
             : kLockFault;
}

// Windows shows no table of every process's locks.
bool own_lock(LockedFile* /*file*/) {
  return false;
}

void unlock_file(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED place = lock_place();
  (void)UnlockFileEx(handle, 0, 1, 0, &place);
}

// Windows has no block devices to lock.
int open_lock_node(std::uint64_t /*device*/) {
  return -1;
}

// A Windows file is its own: no view here shows another's bytes.
int open_holders(int /*fd*/, int* /*holders*/, int /*max*/) {
  return 0;
}
