// Running the built Mixfade binary as a child process, and what the tests
// expect of it: its fixed texts, tables to feed it and what they become.
#ifndef MIXFADE_TESTS_HARNESS_H_
#define MIXFADE_TESTS_HARNESS_H_

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/table_files.h"

// The banner's line with the version that the program was built as
// (CMakeLists.txt), 72 characters wide.  The tool prints its banner as fixed
// text (tool/messages.h), so that every run here fails if the two differ.
inline std::string banner_version_line() {
  std::string line = "                            M i x f a d e  ";
  line += MIXFADE_VERSION;
  line.resize(72, ' ');
  return line + "\n";
}

// clang-format off
inline const std::string kBanner =
    "        ----------------------------------------------------------------\n"
    "                  Q u o r v a n e                                       \n"
    "                                                                        \n" +
    banner_version_line() +
    "                                                                        \n"
    "                          Written by Quorvane                           \n"
    "                                                                        \n"
    "                        mixfade@quorvane.example                        \n"
    "                       https://quorvane.example/                        \n"
    "                   https://mixfade.quorvane.example/                    \n"
    "        ----------------------------------------------------------------\n"
    "\n";
// clang-format on

inline const std::string kUsage =
    "        Applies new blend characteristics to existing Ombrelux\n"
    "        tab files without the need to regenerate a new tab file\n\n"
    "Usage:  Mixfade infile.tab <outfile.tab> <[blend]>\n\n"
    "        If only infile.tab is specified, its blend is output\n\n"
    "        If infile.tab is specified with a blend, it is overwritten\n"
    "        with the updated blend characteristics\n\n"
    "        [blend] can be any value between 0 (no blending) to 127\n";

// The texts on standard error: standard output failed; it was kept out of
// a file the run names, which it may reach, or of its own, which it would
// write over; the run waited for another's lock.
inline const std::string kStdoutNotice =
    "Mixfade: cannot write to standard output\n";
inline std::string kept_out_of(const std::string& file) {
  return "Mixfade: standard output kept out of " + file +
         ", which it may reach\n";
}
inline const std::string kKeptOffBytes =
    "Mixfade: standard output kept out of its file, which it would write "
    "over\n";
inline std::string waiting_for(const std::string& file) {
  return "Mixfade: waiting for another run to finish with " + file + "\n";
}
inline const std::string kReadError =
    "\nError while reading input file: Incorrect file format?\n";
inline const std::string kWriteError =
    "\nError while writing to output file: Disk full?\n";
inline const std::string kIllegalBlend =
    "Illegal value of blend: Permitted values are between 0 and 127\n";
inline const std::string kDone = "100% completed. Done!";

// The percentage lines printed after rows 0 to rows - 1.
inline std::string progress(int rows) {
  std::string text;
  for (int k = 0; k < rows; ++k) {
    text += std::to_string(100 * k / 479) + "% completed\r";
  }
  return text;
}

inline std::string in_place_message(const std::string& path, int from, int to) {
  return "Converting " + path + " from blend of " + std::to_string(from) +
         " to a blend of " + std::to_string(to) + "...\n";
}

inline std::string copy_message(const std::string& path, int from,
                                const std::string& out, int to) {
  return "Converting " + path + " from blend of " + std::to_string(from) +
         " to " + out + " with blend of " + std::to_string(to) + "...\n";
}

// The whole output of a conversion that completes: the banner, its
// announcement, a percentage line for each row, and "Done!".
inline std::string whole_conversion(const std::string& announcement) {
  return kBanner + announcement + progress(kRowCount) + kDone;
}

// Compares two byte strings without printing a megabyte on failure.
inline testing::AssertionResult same_bytes(const std::string& actual,
                                           const std::string& expected) {
  if (actual == expected) {
    return testing::AssertionSuccess();
  }
  std::size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) {
    ++i;
  }
  return testing::AssertionFailure()
         << "lengths " << actual.size() << " and " << expected.size()
         << ", first difference at byte " << i;
}

// The child's surroundings, beyond what a shell leaves by default: every
// signal at its default disposition, none blocked, standard input from
// /dev/null and standard output a pipe back to the test.
struct ChildSetup {
  bool drop_privileges = false;             // run as uid/gid 65534 when root
  rlim_t file_size_limit = RLIM_INFINITY;   // as "ulimit -f" sets it
  rlim_t open_files_limit = RLIM_INFINITY;  // as "ulimit -n" sets it
  std::string stdin_path;                   // "< path" instead of /dev/null
  std::string stdout_path;                  // "> path" instead of the pipe
  // A pty's slave: the controlling terminal, standard output, and standard
  // input unless stdin_path names another.
  int terminal = -1;
  std::vector<int> closed;               // "N>&-" for each of these
  std::vector<std::string> environment;  // NAME=value, added to the child's
  // What runs instead of the program, before the arguments: a shell, say.
  std::vector<std::string> command;
  int umask = -1;                 // the test's own when negative
  bool without_dev = false;       // an empty /dev (needs root)
  int timeout_seconds = 120;      // then the child is killed
  bool may_write_stderr = false;  // else it must leave stderr empty
  // "N<>path", "N>>path" and the like, in the work folder, after the rest.
  struct Redirect {
    int fd;
    std::string path;
    int flags;  // for open(2), with mode 0644
  };
  std::vector<Redirect> redirects;
};

// A command line as the user types it after the program's name, such as
// "t.tab 64 1<>t.tab" or "t.tab c.out 64 <&- >&- 2>&-": its words are the
// arguments but for "N<>f", "N>>f", "N>f" and "N<f" (N as a shell takes it
// when left out), which open f in the work folder onto N, and "N>&-" and
// "<&-", which close N.  A word, or a redirection's file, that is a key of
// names stands for its value (a device's name, a path too long to write).
struct CommandLine {
  std::vector<std::string> args;
  std::vector<ChildSetup::Redirect> redirects;
  std::vector<int> closed;
};

inline CommandLine parse_command_line(
    const std::string& line,
    const std::map<std::string, std::string>& names = {}) {
  struct Operator {
    const char* text;
    int fd;  // where the word names none
    int flags;
  };
  static const Operator kOperators[] = {
      {"<>", 0, O_RDWR | O_CREAT},
      {">>", 1, O_WRONLY | O_CREAT | O_APPEND},
      {">", 1, O_WRONLY | O_CREAT | O_TRUNC},
      {"<", 0, O_RDONLY},
  };
  auto named = [&names](const std::string& word) {
    auto found = names.find(word);
    return found == names.end() ? word : found->second;
  };
  CommandLine parsed;
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t end = line.find(' ', start);
    end = end == std::string::npos ? line.size() : end;
    const std::string word = line.substr(start, end - start);
    start = end + 1;
    if (word.empty()) {
      continue;
    }
    std::size_t digits = 0;
    while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9') {
      ++digits;
    }
    const Operator* op = nullptr;
    for (const Operator& candidate : kOperators) {
      if (word.compare(digits, std::strlen(candidate.text), candidate.text) ==
          0) {
        op = &candidate;
        break;
      }
    }
    if (op == nullptr) {
      parsed.args.push_back(named(word));
      continue;
    }
    const int fd = digits > 0 ? std::stoi(word.substr(0, digits)) : op->fd;
    const std::string target = word.substr(digits + std::strlen(op->text));
    if (target == "&-") {
      parsed.closed.push_back(fd);
    } else {
      parsed.redirects.push_back({fd, named(target), op->flags});
    }
  }
  return parsed;
}

// Console text as the program under test writes it, made comparable with
// the "\n" line ends of the expected texts.  A Windows program ends its lines
// in "\r\n": each line feed must follow a carriage return, which is then
// dropped, so that comparing the result is comparing the raw bytes with
// "\r\n" line ends.
inline std::string console_text(const std::string& raw) {
#ifdef MIXFADE_WINDOWS_PROGRAM
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n') {
      if (text.empty() || text.back() != '\r') {
        ADD_FAILURE() << "a line feed without a carriage return at byte " << i;
      } else {
        text.pop_back();
      }
    }
    text += raw[i];
  }
  return text;
#else
  return raw;
#endif
}

// Whether the program under test is Mixfade.exe, run under Wine, which
// lacks what only a POSIX system has (closed descriptors, signals, limits,
// FIFOs, terminals, other users).  The one way a test or a row of a table
// leaves out what the Windows program cannot do.
#ifdef MIXFADE_WINDOWS_PROGRAM
inline constexpr bool kWindowsProgram = true;
#else
inline constexpr bool kWindowsProgram = false;
#endif

// The first statement of a test that needs what only a POSIX system has,
// which it names: the Windows program skips the test and says so.
#define NEEDS_POSIX(what) \
  if (!kWindowsProgram) { \
  } else                  \
    GTEST_SKIP() << "the Windows program has no " << what

// Whether the tests can run the program as another user (uid 65534):
// only root can drop to one.
inline bool can_run_as_another_user() {
  return geteuid() == 0;
}

// Says that one case of a table of cases was left out, and why (not in
// gtest's own words for a skipped test, which ctest would take for the
// whole test's); kept as a property of the test, which ctest is shown
// after the suite (tests/skip_reasons.cc).
inline void skip_case(const std::string& which, const std::string& why) {
  std::printf("case left out: %s: %s\n", which.c_str(), why.c_str());
  testing::Test::RecordProperty("case left out: " + which, why);
}

// In a mount namespace of the calling process's own, puts an empty file
// system over /dev, as in a bare chroot; false where that is not allowed.
inline bool hide_dev() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
}

// Whether hide_dev works here, tried in a child of its own.
inline bool can_hide_dev() {
  pid_t pid = fork();
  if (pid == 0) {
    _exit(hide_dev() ? 0 : 1);
  }
  int wstatus = 0;
  return pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) &&
         WEXITSTATUS(wstatus) == 0;
}

// The program under test, and what runs it (Wine, or qemu-user for another
// processor; "" for nothing): as the build compiled them in, or as
// MIXFADE_PROGRAM and MIXFADE_PROGRAM_RUNNER say, where the cross builds of
// Linux point one suite, built once for this machine, at their programs.
inline std::string program_under_test() {
  const char* program = std::getenv("MIXFADE_PROGRAM");
  return program != nullptr && *program != '\0' ? program : MIXFADE_BINARY;
}

inline std::string program_runner() {
  const char* runner = std::getenv("MIXFADE_PROGRAM_RUNNER");
  if (runner != nullptr) {
    return runner;
  }
#ifdef MIXFADE_RUNNER
  return MIXFADE_RUNNER;
#else
  return "";
#endif
}

// The command that runs the program under test, before its arguments: the
// runner first where it needs one, then the program.
inline std::vector<std::string> command_words() {
  if (program_runner().empty()) {
    return {program_under_test()};
  }
  return {program_runner(), program_under_test()};
}

// The program under strace, which injects the faults that options name
// ("-e", "inject=fallocate:error=EIO", ...) into its system calls and
// prints nothing of its own.  A sanitized build looks for leaks without
// ptrace, which strace holds.
inline std::vector<std::string> under_strace(
    const std::vector<std::string>& options) {
  std::vector<std::string> words = {"/usr/bin/strace",
                                    "-f",
                                    "--quiet=all",
                                    "-o",
                                    "/dev/null",
                                    "-E",
                                    "ASAN_OPTIONS=detect_leaks=0"};
  words.insert(words.end(), options.begin(), options.end());
  for (const std::string& word : command_words()) {
    words.push_back(word);
  }
  return words;
}

// Starts a process that opens the FIFO at fifo for writing, which waits for
// a reader as any writer does, writes bytes into it (as far as a reader
// takes them) and ends; wait_for collects it.
inline pid_t start_fifo_writer(const std::string& fifo,
                               const std::string& bytes, int open_after_ms = 0,
                               int write_after_ms = 0) {
  pid_t writer = fork();
  if (writer == 0) {
    signal(SIGPIPE, SIG_IGN);
    usleep(static_cast<useconds_t>(open_after_ms) * 1000);
    int fd = open(fifo.c_str(), O_WRONLY);
    usleep(static_cast<useconds_t>(write_after_ms) * 1000);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  return writer;
}

// A shell command that runs the program under test in dir under strace,
// which writes the calls named in calls (as "read,write") to dir's
// trace.txt; words (the arguments and the redirects) follow the program.
// Under a runner, its main thread is the program's.
inline std::string strace_command(const std::string& dir,
                                  const std::string& calls,
                                  const std::string& words) {
  std::string command = "cd '" + dir +
                        "' && ASAN_OPTIONS=detect_leaks=0 strace -qq -y -s 0 "
                        "-e trace=" +
                        calls + " -e signal=none -o trace.txt";
  for (const std::string& word : command_words()) {
    command += " '" + word + "'";
  }
  return command + " " + words;
}

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// In a child: becomes the program of the first of words, with words as its
// arguments; ends 124 where it cannot.
[[noreturn]] inline void exec_words(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(124);
}

// A terminal whose bytes pass as they are (raw mode), its master and its
// slave; false where none can be had.
inline bool open_raw_terminal(int* master, int* slave) {
  struct termios raw;
  if (openpty(master, slave, nullptr, nullptr, nullptr) != 0) {
    return false;
  }
  return tcgetattr(*slave, &raw) == 0 && (cfmakeraw(&raw), true) &&
         tcsetattr(*slave, TCSANOW, &raw) == 0;
}

class MixfadeTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_folder("mixfade");
    ASSERT_NE(dir_, "");
    // Reachable by the unprivileged user of the permission tests.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }

  void TearDown() override {
    if (dir_.empty()) {
      return;  // skipped before it had a folder
    }
    // What a child started and never collected wrote to standard error.
    (void)unlink(stderr_path().c_str());
    std::string command = "chmod -R u+rwx '" + dir_ +
                          "' && rm -rf --one-file-system '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "cannot remove " << dir_;
    }
  }

  std::string path(const std::string& name) const {
    return dir_ + "/" + name;
  }

  void write_file(const std::string& name, const std::string& bytes,
                  mode_t mode = 0644) {
    ASSERT_TRUE(write_whole(path(name), bytes)) << "cannot write " << name;
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
  }

  std::string read_file(const std::string& name) const {
    std::string bytes;
    if (!read_whole(path(name), &bytes)) {
      ADD_FAILURE() << "cannot read " << name;
    }
    return bytes;
  }

  bool exists(const std::string& name) const {
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0;
  }

  // Runs Mixfade with args in the work folder and collects what it printed.
  // A child that outlives its timeout is killed, and its status then tells.
  // Mixfade prints its banner on the pipe before anything else, so a run
  // of Mixfade.exe that failed without a byte there is Wine's failure to
  // start it (seen under load): it is run once more, and a second such
  // failure is reported as Wine's, not as the program's status.  Where its
  // standard output goes elsewhere, a failed run that left nothing on
  // standard error either may be Wine's too (seen under load: status 1,
  // nothing written, where the program says why it fails): it is run once
  // more, and the second run is the one the test judges.
  Outcome run(const std::vector<std::string>& args,
              const ChildSetup& setup = {}) {
    Outcome result = run_once(args, setup);
    if (kWindowsProgram && wine_did_not_start(result, setup)) {
      std::fprintf(stderr,
                   "no sign that Wine started Mixfade.exe (status %d): %s\n",
                   result.status, result.err.c_str());
      result = run_once(args, setup);
      if (prints_on_pipe(setup) && wine_did_not_start(result, setup)) {
        ADD_FAILURE() << "Wine did not start Mixfade.exe, twice (status "
                      << result.status << "): " << result.err;
        return result;
      }
    }
    if (!setup.may_write_stderr) {
      EXPECT_EQ(result.err, "") << "on standard error";
    }
    return result;
  }

  // Whether the program's standard output is run()'s pipe.
  static bool prints_on_pipe(const ChildSetup& setup) {
    if (!setup.command.empty() || !setup.stdout_path.empty()) {
      return false;
    }
    for (int fd : setup.closed) {
      if (fd == 1) {
        return false;
      }
    }
    for (const ChildSetup::Redirect& redirect : setup.redirects) {
      if (redirect.fd == 1) {
        return false;
      }
    }
    return true;
  }

  // A run of the program itself (no command of the test's own) that
  // failed, and was not killed, without a byte on its pipe, and, where its
  // standard output goes elsewhere, without one on standard error.
  static bool wine_did_not_start(const Outcome& result,
                                 const ChildSetup& setup) {
    return setup.command.empty() && result.status != 0 &&
           result.status != 128 + SIGKILL && result.out.empty() &&
           (prints_on_pipe(setup) || result.err.empty());
  }

  // A child's time limit as the run's setup gives it, made three times as
  // long for Mixfade.exe: every process Wine starts goes through its
  // server, which a loaded machine slows most, and a command shell's batch
  // starts several.
  static int time_limit(const ChildSetup& setup) {
    return kWindowsProgram ? 3 * setup.timeout_seconds : setup.timeout_seconds;
  }

  // One run, as run() describes it.
  Outcome run_once(const std::vector<std::string>& args,
                   const ChildSetup& setup) {
    Outcome result;
    int out_pipe[2];
    if (pipe(out_pipe) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
      exec_child(args, setup, out_pipe[1], out_pipe[0]);
    }
    close(out_pipe[1]);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::seconds(time_limit(setup));
    char chunk[4096];
    ssize_t n;
    for (;;) {
      struct pollfd p = {out_pipe[0], POLLIN, 0};
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "Mixfade still running after " << time_limit(setup)
                      << " s";
        kill(pid, SIGKILL);
        break;
      }
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      n = read(out_pipe[0], chunk, sizeof chunk);
      if (n > 0) {
        result.out.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(out_pipe[0]);
    result.status = wait_for(pid);
    result.out = console_text(result.out);
    result.err = console_text(take_stderr());
    return result;
  }

  // Runs Mixfade on a parsed command line, its redirections and closed
  // descriptors added to setup's.
  Outcome run_line(const CommandLine& line, ChildSetup setup = {}) {
    setup.redirects.insert(setup.redirects.end(), line.redirects.begin(),
                           line.redirects.end());
    setup.closed.insert(setup.closed.end(), line.closed.begin(),
                        line.closed.end());
    return run(line.args, setup);
  }

  // Starts Mixfade as run() does, on setup.terminal, and leaves it running.
  pid_t start(const std::vector<std::string>& args, const ChildSetup& setup) {
    pid_t pid = fork();
    if (pid == 0) {
      exec_child(args, setup, setup.terminal, -1);
    }
    return pid;
  }

  // What the last child wrote to its standard error.
  std::string take_stderr() const {
    std::string err;
    (void)read_whole(stderr_path(), &err);
    unlink(stderr_path().c_str());
    return err;
  }

  std::string stderr_path() const {
    return dir_ + ".stderr";
  }

  // The child's exit status, or 128 + the signal that ended it; a child
  // still running after timeout_seconds is killed.
  static int wait_for(pid_t pid, int timeout_seconds = 120) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::seconds(timeout_seconds);
    int wstatus;
    pid_t done;
    // A child that has just closed its pipe ends within microseconds: the
    // pauses start short and grow, so that thousands of runs wait no more
    // than they must.
    useconds_t pause = 50;
    while ((done = waitpid(pid, &wstatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      usleep(pause);
      pause = std::min<useconds_t>(pause * 2, 2000);
    }
    if (done == 0) {
      ADD_FAILURE() << "still running after " << timeout_seconds << " s";
      kill(pid, SIGKILL);
      done = waitpid(pid, &wstatus, 0);
    }
    if (done != pid) {
      return -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  // In the child: set up its surroundings and become Mixfade.
  // out is its standard output unless setup names another; spare, when not
  // negative, is the test's end of the pipe, closed here.
  [[noreturn]] void exec_child(const std::vector<std::string>& args,
                               const ChildSetup& setup, int out, int spare) {
    if (spare >= 0) {
      close(spare);
    }
    int in = -1;
    if (setup.terminal >= 0) {
      // A session of its own, with the terminal as its controlling one.
      if (setsid() < 0 || ioctl(setup.terminal, TIOCSCTTY, 0) != 0) {
        _exit(121);
      }
    }
    if (setup.terminal >= 0 && setup.stdin_path.empty()) {
      in = setup.terminal;
    } else {
      in = open(
          setup.stdin_path.empty() ? "/dev/null" : setup.stdin_path.c_str(),
          O_RDONLY);
    }
    if (!setup.stdout_path.empty()) {
      out = open(setup.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    int err = open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0 || chdir(dir_.c_str()) != 0) {
      _exit(121);
    }
    for (const ChildSetup::Redirect& redirect : setup.redirects) {
      int fd = open(redirect.path.c_str(), redirect.flags, 0644);
      if (fd < 0 || dup2(fd, redirect.fd) < 0) {
        _exit(126);
      }
      close(fd);
    }
    // Nothing of the test's own, as from a shell: a pty's master left open
    // here, say, would keep the terminal from ever hanging up.
    close_range(3, ~0U, 0);
    if (setup.without_dev && !hide_dev()) {
      _exit(125);
    }
    for (int fd : setup.closed) {
      close(fd);
    }
    // As a shell starts a command: no signal ignored or blocked.
    for (int sig = 1; sig < NSIG; ++sig) {
      signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setup.umask >= 0) {
      ::umask(static_cast<mode_t>(setup.umask));
    }
    if (setup.file_size_limit != RLIM_INFINITY) {
      struct rlimit limit = {setup.file_size_limit, setup.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(122);
      }
    }
    if (setup.open_files_limit != RLIM_INFINITY) {
      struct rlimit limit = {setup.open_files_limit, setup.open_files_limit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        _exit(122);
      }
    }
    if (setup.drop_privileges && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
         setuid(65534) != 0)) {
      _exit(123);
    }
    for (const std::string& setting : setup.environment) {
      std::size_t equals = setting.find('=');
      setenv(setting.substr(0, equals).c_str(),
             setting.substr(equals + 1).c_str(), 1);
    }
    std::vector<std::string> words =
        setup.command.empty() ? command_words() : setup.command;
    words.insert(words.end(), args.begin(), args.end());
    exec_words(words);
  }

  std::string dir_;
};

// Waits until the process pid, once it runs Mixfade, is asleep (Mixfade only
// ever is when a file or terminal holds its output back); false if it is not
// within seconds.
inline bool wait_until_asleep(pid_t pid, int seconds = 30) {
  // The process bears the name of what it executed, the runner where there
  // is one; the kernel keeps the first 15 characters of it.
  const std::string program = command_words().front();
  std::string name = program.substr(program.rfind('/') + 1).substr(0, 15);
  std::string asleep = "(" + name + ") S";
  std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string stat;
    if (read_whole(stat_path, &stat) &&
        stat.find(asleep) != std::string::npos) {
      return true;
    }
    usleep(2000);
  }
  return false;
}

// What fd, opened without waiting (O_NONBLOCK), carries until its writer
// closes it; what came by then if that takes longer than seconds.
inline std::string read_until_closed(int fd, int seconds = 60) {
  std::string bytes;
  char chunk[65536];
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      continue;
    }
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      return bytes;
    }
  }
  ADD_FAILURE() << "still open after " << seconds << " s";
  return bytes;
}

// A program that holds the file at path locked as a run that writes it
// does (flock, exclusive), from when hold_lock returns until the test
// closes go; then it writes then_bytes, if any, at the file's start, and
// lets go as it ends.  wait_for collects it.
struct LockHolder {
  pid_t pid = -1;
  int go = -1;
};

inline LockHolder hold_lock(const std::string& path,
                            const std::string& then_bytes = "") {
  int ready[2];
  int go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    (void)close(ready[0]);
    (void)close(go[1]);
    const int fd = open(path.c_str(), then_bytes.empty() ? O_RDONLY : O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) {
      _exit(1);
    }
    char byte;
    (void)!read(go[0], &byte, 1);
    const bool written = then_bytes.empty() ||
                         pwrite(fd, then_bytes.data(), then_bytes.size(), 0) ==
                             static_cast<ssize_t>(then_bytes.size());
    _exit(written ? 0 : 1);
  }
  (void)close(ready[1]);
  (void)close(go[0]);
  char byte;
  if (read(ready[0], &byte, 1) != 1) {
    ADD_FAILURE() << "the holder never held its lock on " << path;
  }
  (void)close(ready[0]);
  return {pid, go[1]};
}

// What the file at name holds once it holds anything, or "" at the
// deadline.
inline std::string once_written(const std::string& name, int seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string said;
  while (said.empty() && std::chrono::steady_clock::now() < deadline) {
    (void)read_whole(name, &said);
    usleep(10000);
  }
  return said;
}

// Splits out into what must come first, the percentage lines of the rows
// that were written, and what follows them; returns the number of rows shown
// or -1 when out does not have that shape.
inline int rows_shown(const std::string& out, const std::string& head,
                      const std::string& tail) {
  for (int rows = 0; rows <= 480; ++rows) {
    if (out == head + progress(rows) + tail) {
      return rows;
    }
  }
  return -1;
}

#endif  // MIXFADE_TESTS_HARNESS_H_
