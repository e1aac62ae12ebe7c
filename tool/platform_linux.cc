// The platform layer for Linux, the process's part: its set-up, the
// signals that stop a run, the terminal and the clock.  Files are opened and
// locked in files_linux.cc, new copies made in new_file_linux.cc, room set
// aside in room_linux.cc and files described in describe_linux.cc (what
// holds a file is found by backing.cc).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "tool/platform.h"

// Names are bytes, and a program gets them as they were given; a terminal
// shows the bytes it is sent, in the user's character set.
bool set_up_process(int* /*argc*/, char*** /*argv*/) {
  (void)std::signal(SIGHUP, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is fd, since the ones below it are open.
    int filler = open("/dev/null", O_RDONLY);
    if (filler != fd) {
      if (filler >= 0) {
        (void)close(filler);
      }
      return false;
    }
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  return true;
}

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

namespace {

// The asynchronous signals whose default ends a process, but for SIGHUP,
// SIGPIPE and SIGXFSZ, which the run ignores; and the real-time ones.
// SIGSEGV, SIGBUS and SIGABRT (a failed check of the stack) are never held.
constexpr int kStoppingSignals[] = {SIGINT,  SIGTERM, SIGQUIT,   SIGUSR1,
                                    SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                    SIGIO,   SIGPWR,  SIGXCPU};

// The signals that hold_stops blocked, and whether it did.
sigset_t held_stops;
bool holding_stops = false;
// Whether standard output was a terminal when they were held.
bool output_on_terminal = false;

// How long a wait on the terminal lasts between two looks for a stop.
constexpr int kTerminalLookMilliseconds = 10;

// Whether the process ignores sig: the run was started so (nohup, a
// background job), as it changes no disposition of these.
bool ignored(int sig) {
  struct sigaction now;
  return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// The first held signal that came since it was held, or 0.  A blocked
// signal comes even where it is ignored: such a one is taken and dropped,
// as it would have been unblocked, and asks no stop.  (glibc's
// sigisemptyset misses the real-time signals: each is looked at.)
int pending_stop() {
  sigset_t pending;
  if (sigpending(&pending) != 0) {
    return 0;
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&held_stops, sig) != 1 || sigismember(&pending, sig) != 1) {
      continue;
    }
    if (!ignored(sig)) {
      return sig;
    }
    sigset_t just;
    (void)sigemptyset(&just);
    (void)sigaddset(&just, sig);
    const struct timespec now = {0, 0};
    (void)sigtimedwait(&just, nullptr, &now);
  }
  return 0;
}

}  // namespace

void hold_stops() {
  if (holding_stops) {
    return;
  }
  sigset_t stops;
  (void)sigemptyset(&stops);
  for (int sig : kStoppingSignals) {
    (void)sigaddset(&stops, sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    (void)sigaddset(&stops, sig);
  }
  // Those blocked already are the starter's to let through, not the run's.
  sigset_t before;
  if (sigprocmask(SIG_BLOCK, &stops, &before) != 0) {
    return;
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&before, sig) == 1) {
      (void)sigdelset(&stops, sig);
    }
  }
  held_stops = stops;
  holding_stops = true;
  output_on_terminal = isatty(STDOUT_FILENO) == 1;
}

bool wait_for_terminal() {
  if (!holding_stops || !output_on_terminal) {
    return true;
  }
  // A terminal that tells it can be written has room for a line; a hung up
  // one is told too, and its write fails.
  for (;;) {
    struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, kTerminalLookMilliseconds) != 0) {
      return true;
    }
    if (stop_asked()) {
      return false;
    }
  }
}

bool stop_asked() {
  if (!holding_stops) {
    return false;
  }
  return pending_stop() != 0;
}

void end_by_stop() {
  if (!holding_stops) {
    return;
  }
  const int sig = pending_stop();
  if (sig == 0) {
    return;
  }
  (void)std::signal(sig, SIG_DFL);
  // The process ends here, by the first pending one.
  (void)sigprocmask(SIG_UNBLOCK, &held_stops, nullptr);
}

std::int64_t monotonic_milliseconds() {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_milliseconds(int milliseconds) {
  struct timespec pause = {milliseconds / 1000,
                           static_cast<long>(milliseconds % 1000) * 1000000};
  (void)nanosleep(&pause, nullptr);
}
