// End-to-end runs of the built Mixfade binary that must change nothing, and
// its standard streams: refused runs, console text that may never reach a
// table, buffering, terminals, and the surroundings a shell can leave.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/harness.h"

namespace {

// --- Runs that must change nothing --------------------------------------

// Every file and folder under root, by its path from root: its kind, its
// permissions and what it holds (a symlink, what it points to; a folder,
// when it last changed).
std::map<std::string, std::string> snapshot(const std::string& root,
                                            const std::string& under = "") {
  std::map<std::string, std::string> files;
  DIR* folder = opendir((root + "/" + under).c_str());
  if (folder == nullptr) {
    ADD_FAILURE() << "cannot list " << root << "/" << under;
    return files;
  }
  while (const dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    std::string relative = under.empty() ? name : under + "/" + name;
    std::string full = root + "/" + relative;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot stat " << full;
      continue;
    }
    std::string& what = files[relative];
    what = std::to_string(st.st_mode) + ":";
    if (S_ISDIR(st.st_mode)) {
      // A file made and removed again changes its folder's time.
      what += std::to_string(st.st_mtim.tv_sec) + "." +
              std::to_string(st.st_mtim.tv_nsec);
      std::map<std::string, std::string> inner = snapshot(root, relative);
      files.insert(inner.begin(), inner.end());
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t length = readlink(full.c_str(), target, sizeof target);
      what.append(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    } else if (S_ISREG(st.st_mode)) {
      std::string bytes;
      (void)read_whole(full, &bytes);
      what += bytes;
    }
  }
  closedir(folder);
  return files;
}

TEST_F(MixfadeTest, RefusedRunsLeaveEveryFileAsItWas) {
  // One folder of inputs and outputs that each refused run, and each
  // report, must leave exactly as it was: no file changed, made or removed.
  const std::string table = make_table(kTableBytes, 20);
  write_file("t.tab", table);
  write_file("ro.tab", table, 0444);
  write_file("o.tab", "an older copy");
  write_file("empty.tab", "");
  write_file("one.tab", "\x01");
  write_file("three.tab", std::string("\x01\x02\x03", 3));
  write_file("short.tab", table.substr(0, kTableBytes - 1));
  write_file("entry.tab", table.substr(0, kEntryBytes));
  for (const char* folder : {"folder.tab", "sub"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  }
  ASSERT_EQ(mkdir(path("locked").c_str(), 0555), 0);
  ASSERT_EQ(link(path("t.tab").c_str(), path("hard.tab").c_str()), 0);
  ASSERT_EQ(symlink("t.tab", path("soft.tab").c_str()), 0);
  ASSERT_EQ(symlink("made.tab", path("dangling.tab").c_str()), 0);
  if (!kWindowsProgram) {
    // A copy into it would wait for a reader: no run that stops before its
    // first row may open it (each has a short timeout).
    ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0644), 0);
  }

  const std::string kCannotOpen = "Cannot open input file: ";
  const std::string kCannotCreate = "Cannot create output file: ";
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string message;               // after the banner
    const char* posix_need = nullptr;  // what the case needs, where it does
    bool unprivileged = false;         // as uid 65534
    std::string stdout_path = "";      // instead of the test's pipe
  };
  std::vector<Refusal> refusals = {
      // Not one to three arguments.
      {{}, 1, kUsage},
      {{"t.tab", "o.tab", "5", "extra"}, 1, kUsage},
      {{"t.tab", "o.tab", "5", "extra", "more"}, 1, kUsage},
      // An input that cannot be opened, before the blend is looked at.
      {{"missing.tab"}, 2, kCannotOpen + "missing.tab\n"},
      {{"missing.tab", "5"}, 2, kCannotOpen + "missing.tab\n"},
      {{"missing.tab", "999"}, 2, kCannotOpen + "missing.tab\n"},
      {{"missing.tab", "o.tab", "-1"}, 2, kCannotOpen + "missing.tab\n"},
      {{"./no/such/dir.tab", "n.tab", "5"},
       2,
       kCannotOpen + "./no/such/dir.tab\n"},
      {{"ro.tab", "5"}, 2, kCannotOpen + "ro.tab\n", "users", true},
      // A folder reads as nothing, and cannot be opened for update.
      {{"folder.tab"}, 4, kReadError},
      {{"folder.tab", "n.tab", "5"}, 4, kReadError},
      {{"folder.tab", "5"}, 2, kCannotOpen + "folder.tab\n"},
      // A copy onto the input itself, by any name.
      {{"t.tab", "t.tab", "70"}, 3, kCannotCreate + "t.tab\n"},
      {{"t.tab", "./t.tab", "70"}, 3, kCannotCreate + "./t.tab\n"},
      {{"t.tab", "sub/../t.tab", "70"}, 3, kCannotCreate + "sub/../t.tab\n"},
      {{"t.tab", "hard.tab", "70"}, 3, kCannotCreate + "hard.tab\n"},
      {{"t.tab", "soft.tab", "70"}, 3, kCannotCreate + "soft.tab\n"},
      {{"soft.tab", "hard.tab", "70"}, 3, kCannotCreate + "hard.tab\n"},
      {{"t.tab", dir_ + "/t.tab", "70"}, 3, kCannotCreate + dir_ + "/t.tab\n"},
      // A copy that cannot be made, or would be mixed into the console text
      // ("Mixfade t.tab /dev/stdout 64 | next").
      {{"t.tab", "folder.tab", "5"}, 3, kCannotCreate + "folder.tab\n"},
      {{"t.tab", "no/such/dir/n.tab", "5"},
       3,
       kCannotCreate + "no/such/dir/n.tab\n"},
      {{"t.tab", "locked/n.tab", "5"},
       3,
       kCannotCreate + "locked/n.tab\n",
       "users",
       true},
      {{"t.tab", "/dev/stdout", "64"},
       3,
       kCannotCreate + "/dev/stdout\n",
       "/dev/stdout"},
      // Reports, which only read; a copy to a device is used as it is:
      // "Mixfade t.tab /dev/null 0 > /dev/null" checks that a table reads
      // whole.
      {{"t.tab"}, 0, "File: t.tab has a blend of 20\n"},
      {{"ro.tab"}, 0, "File: ro.tab has a blend of 20\n", "users", true},
      {{"t.tab", "/dev/null", "0"}, 0, "", nullptr, false, "/dev/null"},
  };
  // An input shorter than one entry, in every form.
  for (const char* name : {"empty.tab", "one.tab", "three.tab"}) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{name}, std::vector<std::string>{name, "5"},
          std::vector<std::string>{name, "n.tab", "5"},
          std::vector<std::string>{name, "o.tab", "500"}}) {
      refusals.push_back({args, 4, kReadError});
    }
  }
  // No copy is made, opened or followed by a run that stops before its
  // first row: not a new one, not through a symlink to nowhere, not a FIFO.
  for (const char* copy : {"n.tab", "dangling.tab", "out.fifo"}) {
    const char* need = std::string(copy) == "out.fifo" ? "FIFOs" : nullptr;
    const std::string c = copy;
    refusals.push_back(
        {{"missing.tab", c, "5"}, 2, kCannotOpen + "missing.tab\n", need});
    refusals.push_back({{"three.tab", c, "5"}, 4, kReadError, need});
    refusals.push_back({{"t.tab", c, "500"}, 6, kIllegalBlend, need});
    refusals.push_back({{"short.tab", c, "5"},
                        4,
                        copy_message("short.tab", 20, c, 5) + kReadError,
                        need});
  }
  // An input of less than a table: found by its size before any row is
  // rewritten or any copy emptied or made, after the blend and the copy's
  // own refusals.
  for (const char* name : {"short.tab", "entry.tab"}) {
    const std::string in = name;
    refusals.push_back(
        {{in, "5"}, 4, in_place_message(in, 20, 5) + kReadError});
    for (const char* copy : {"n.tab", "o.tab"}) {
      refusals.push_back(
          {{in, copy, "5"}, 4, copy_message(in, 20, copy, 5) + kReadError});
    }
    refusals.push_back({{in, "o.tab", "500"}, 6, kIllegalBlend});
    refusals.push_back(
        {{in, "folder.tab", "5"}, 3, kCannotCreate + "folder.tab\n"});
    refusals.push_back({{in, in, "5"}, 3, kCannotCreate + in + "\n"});
  }
  // A blend outside 0 to 127, however it is written, in both forms.
  for (const char* text : {"128", "-1", "300", "4294967338", "4294967296",
                           "-4294967254", "99999999999999999999999999"}) {
    refusals.push_back({{"t.tab", text}, 6, kIllegalBlend});
    refusals.push_back({{"t.tab", "n.tab", text}, 6, kIllegalBlend});
    refusals.push_back({{"t.tab", "o.tab", text}, 6, kIllegalBlend});
  }

  const std::map<std::string, std::string> before = snapshot(dir_);
  for (const Refusal& refusal : refusals) {
    std::string shell = "Mixfade";
    for (const std::string& arg : refusal.args) {
      shell += " " + arg;
    }
    SCOPED_TRACE(shell);
    if (kWindowsProgram && refusal.posix_need != nullptr) {
      skip_case(shell, std::string("Windows has no ") + refusal.posix_need);
      continue;
    }
    ChildSetup setup;
    setup.drop_privileges = refusal.unprivileged;
    setup.stdout_path = refusal.stdout_path;
    setup.timeout_seconds = 20;
    Outcome r = run(refusal.args, setup);
    EXPECT_EQ(r.status, refusal.status);
    EXPECT_EQ(r.out,
              refusal.stdout_path.empty() ? kBanner + refusal.message : "");
    EXPECT_TRUE(snapshot(dir_) == before) << "a file changed";
    if (HasFailure()) {
      break;  // the folder is no longer as the other cases expect
    }
  }
}

// --- Standard output -----------------------------------------------------

TEST_F(MixfadeTest, StandardOutputThatCannotBeWrittenIsNoSuccess) {
  NEEDS_POSIX("/dev/full");
  write_file("t.tab", make_table(kTableBytes, 4));
  ChildSetup full;
  full.stdout_path = "/dev/full";
  full.may_write_stderr = true;
  Outcome report = run({"t.tab"}, full);
  EXPECT_EQ(report.status, 5);
  EXPECT_EQ(report.err, kStdoutNotice);

  // The conversion itself still completes.
  Outcome convert = run({"t.tab", "o.tab", "9"}, full);
  EXPECT_EQ(convert.status, 5);
  EXPECT_TRUE(
      same_bytes(read_file("o.tab"), reblended(make_table(kTableBytes, 4), 9)));

  // A failure of its own keeps its status.
  Outcome usage = run({}, full);
  EXPECT_EQ(usage.status, 1);
}

TEST_F(MixfadeTest, ReaderGoingAwayDoesNotStopARewriteHalfway) {
  NEEDS_POSIX("SIGPIPE");
  // Mixfade's standard output is a pipe whose reader has already gone, as
  // with "Mixfade t.tab 64 | head -n 3" once head has its lines.
  const std::string table = make_table(kTableBytes, 6);
  write_file("t.tab", table);
  int closed[2];
  ASSERT_EQ(pipe(closed), 0);
  close(closed[0]);
  ChildSetup setup;
  setup.stdout_path = "/dev/fd/" + std::to_string(closed[1]);
  setup.may_write_stderr = true;
  Outcome r = run({"t.tab", "64"}, setup);
  close(closed[1]);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, kStdoutNotice);
  EXPECT_TRUE(same_bytes(read_file("t.tab"), reblended(table, 64)));
}

TEST_F(MixfadeTest, ReaderOfTheFirstLinesAloneSeesARunEndInSuccess) {
  NEEDS_POSIX("SIGPIPE");
  // "Mixfade t.tab 64 | head": head reads its ten lines and leaves.  The
  // whole output of a run, even with two names as long as a path can be,
  // goes out in one write at the end, so the reader leaves only after it,
  // and the run ends 0.
  std::string in = "t.tab";
  std::string out = "o.tab";
  // Each long name is PATH_MAX bytes with its terminating null (4,095),
  // which only a name relative to the work folder can be: its folders are
  // made one at a time, each in the one before.
  constexpr std::size_t kLongestName = 4095;
  const std::string table = make_table(kTableBytes, 6);
  for (std::string* name : {&in, &out}) {
    const char letter = name == &in ? 'a' : 'b';
    int at = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    std::string deep;
    while (deep.size() + name->size() < kLongestName) {
      const std::size_t left = kLongestName - deep.size() - name->size() - 1;
      const std::string folder(left > 255 ? 200 : left, letter);
      ASSERT_EQ(mkdirat(at, folder.c_str(), 0755), 0);
      const int next = openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY);
      close(at);
      at = next;
      ASSERT_GE(at, 0);
      deep += folder + "/";
    }
    if (name == &in) {
      const int fd = openat(at, name->c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(write(fd, table.data(), table.size()),
                static_cast<ssize_t>(table.size()));
      close(fd);
    }
    close(at);
    *name = deep + *name;
    ASSERT_EQ(name->size(), kLongestName);
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"in place", {"t.tab", "64"}},
      {"a copy", {"t.tab", "o.tab", "64"}},
      {"a copy, long names", {in, out, "64"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    write_file("t.tab", table);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ChildSetup setup;
    const pid_t pid = fork();
    if (pid == 0) {
      exec_child(c.args, setup, fds[1], fds[0]);
    }
    close(fds[1]);
    // As head does: whatever each read brings, until ten lines are in.
    long lines = 0;
    char chunk[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines < 10 && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {fds[0], POLLIN, 0};
      ssize_t n = poll(&p, 1, 100) > 0 ? read(fds[0], chunk, sizeof chunk) : 0;
      lines += std::count(chunk, chunk + std::max<ssize_t>(n, 0), '\n');
      if (n < 0 || (n == 0 && p.revents != 0)) {
        break;
      }
    }
    close(fds[0]);
    EXPECT_GE(lines, 10);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(take_stderr(), "");
  }
}

TEST_F(MixfadeTest, EachPercentageLineReachesATerminalAtOnce) {
  NEEDS_POSIX("pseudo-terminals");
  // The copy goes into a pipe that the test stops draining, so Mixfade is
  // held in the middle of its pass; the percentage lines printed so far must
  // already be on the terminal, although none ends in a line feed.  Whether
  // standard input is the terminal too, or "< /dev/null" as in a script run
  // from a terminal, is nothing to the console.
  const std::string table = make_table(kTableBytes, 10);
  write_file("t.tab", table);
  for (const char* stdin_path : {"", "/dev/null"}) {
    SCOPED_TRACE(*stdin_path != '\0' ? "stdin from /dev/null"
                                     : "stdin the terminal");
    (void)unlink(path("out.fifo").c_str());
    ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0644), 0);

    int master;
    int slave;
    ASSERT_TRUE(open_raw_terminal(&master, &slave));

    ChildSetup on_terminal;
    on_terminal.terminal = slave;
    on_terminal.stdin_path = stdin_path;
    pid_t pid = start({"t.tab", "out.fifo", "11"}, on_terminal);
    close(slave);

    std::string screen;
    std::string copy;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto read_into = [](int fd, std::string& text) {
      char chunk[65536];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
      }
      return n;
    };

    // Once there is a reader, Mixfade fills the pipe and waits.  By then,
    // every percentage line it printed must be on the terminal.
    int fifo = open(path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    EXPECT_TRUE(wait_until_asleep(pid));
    struct pollfd ready = {master, POLLIN, 0};
    while (poll(&ready, 1, 0) > 0 && read_into(master, screen) > 0) {
    }
    const std::string shown =
        kBanner + copy_message("t.tab", 10, "out.fifo", 11) + progress(6);
    EXPECT_EQ(screen.substr(0, shown.size()), shown);

    // Now drain both to the end.
    bool fifo_open = true;
    bool tty_open = true;
    while ((fifo_open || tty_open) &&
           std::chrono::steady_clock::now() < deadline) {
      struct pollfd p[2] = {{fifo_open ? fifo : -1, POLLIN, 0},
                            {tty_open ? master : -1, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) {
        continue;
      }
      if (p[0].revents != 0 && read_into(fifo, copy) == 0) {
        fifo_open = false;
      }
      if (p[1].revents != 0 && read_into(master, screen) <= 0) {
        tty_open = false;
      }
    }
    if (fifo_open || tty_open) {
      kill(pid, SIGKILL);
    }
    close(fifo);
    close(master);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(screen,
              whole_conversion(copy_message("t.tab", 10, "out.fifo", 11)));
    EXPECT_TRUE(same_bytes(copy, reblended(table, 11)));
  }
}

TEST_F(MixfadeTest, SystemCallsStayFewOnTheTablesAndOnStandardOutput) {
  NEEDS_POSIX("Linux system calls for strace to count");
  // The stream buffers at work: in place, one read and one write of a row
  // for each row; a copy moved a stream buffer at a time; and the console
  // text into a file written a few kilobytes at a time, not line by line.
  ASSERT_EQ(access("/usr/bin/strace", X_OK), 0)
      << "strace is not installed (scripts/install-deps installs it)";
  // A copy moves 16 rows a call: 30 calls for the table, and the first
  // entry's read before the rewind.
  constexpr std::size_t kCopyCallBytes = 40960;
  constexpr int kCopyCalls = 30;
  // The whole output of a run goes out in one write at its end, two names
  // of PATH_MAX included: under 16 KB, in a buffer of 24 KB.
  constexpr std::size_t kConsoleStreamBytes = 24576;
  struct Bound {
    const char* call;
    const char* file;  // "#": the new copy, while it has no name
    int min_calls;
    int max_calls;
    std::size_t max_bytes;  // in one call
  };
  // Standard input on a terminal is nothing to standard output's buffer.
  int master;
  int slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string from_terminal = std::string(" < ") + ttyname(slave);
  struct Case {
    std::string args;
    std::string out;
    std::vector<Bound> bounds;
  };
  const Case kCases[] = {
      // A report reads one entry: four bytes, in one read.
      {"t.tab",
       kBanner + "File: t.tab has a blend of 10\n",
       {{"read", "t.tab", 1, 1, 4},
        {"write", "out.txt", 1, 1, kConsoleStreamBytes}}},
      {"t.tab 11" + from_terminal,
       whole_conversion(in_place_message("t.tab", 10, 11)),
       {{"write", "out.txt", 1, 8, kConsoleStreamBytes}}},
      {"t.tab 11",
       whole_conversion(in_place_message("t.tab", 10, 11)),
       {{"read", "t.tab", kRowCount + 1, kRowCount + 1, kRowBytes},
        {"write", "t.tab", kRowCount, kRowCount, kRowBytes},
        {"write", "out.txt", 1, 8, kConsoleStreamBytes}}},
      {"t.tab o.tab 11",
       whole_conversion(copy_message("t.tab", 10, "o.tab", 11)),
       {{"read", "t.tab", kCopyCalls, kCopyCalls + 2, kCopyCallBytes},
        {"write", "o.tab", kCopyCalls, kCopyCalls, kCopyCallBytes},
        {"write", "out.txt", 1, 8, kConsoleStreamBytes}}},
      {"t.tab n.tab 11",
       whole_conversion(copy_message("t.tab", 10, "n.tab", 11)),
       {{"read", "t.tab", kCopyCalls, kCopyCalls + 2, kCopyCallBytes},
        {"write", "#", kCopyCalls, kCopyCalls, kCopyCallBytes},
        {"write", "out.txt", 1, 8, kConsoleStreamBytes}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    write_file("t.tab", make_table(kTableBytes, 10));
    write_file("o.tab", "an older copy");
    (void)unlink(path("n.tab").c_str());
    const std::string command =
        strace_command(dir_, "read,write", c.args + " > out.txt 2>/dev/null");
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "strace cannot trace here: " << command;
    EXPECT_EQ(read_file("out.txt"), c.out);

    // Lines such as: read(3</tmp/mixfade.x/t.tab>, ""..., 2560) = 2560
    std::string trace = read_file("trace.txt");
    for (const Bound& bound : c.bounds) {
      SCOPED_TRACE(std::string(bound.call) + " on " + bound.file);
      const std::string head = std::string(bound.call) + "(";
      // An unnamed file shows as "dir/#1234 (deleted)".
      std::string tail = "/";
      tail.append(bound.file).append(*bound.file == '#' ? "" : ">,");
      int calls = 0;
      std::size_t most = 0;
      std::size_t start = 0;
      for (std::size_t end;
           (end = trace.find('\n', start)) != std::string::npos;
           start = end + 1) {
        std::string line = trace.substr(start, end - start);
        if (line.rfind(head, 0) != 0 || line.find(tail) == std::string::npos) {
          continue;
        }
        ++calls;
        std::size_t result = line.rfind("= ");
        most = std::max<std::size_t>(
            most, std::strtoul(line.c_str() + result + 2, nullptr, 10));
      }
      EXPECT_GE(calls, bound.min_calls);
      EXPECT_LE(calls, bound.max_calls);
      EXPECT_LE(most, bound.max_bytes);
    }
  }
  close(slave);
  close(master);
}

TEST_F(MixfadeTest, ConsoleTextIntoTheNullDeviceGoesOutInAFewWrites) {
  // The null device is a character device, as a terminal is, but no
  // console: what is printed into it is buffered as into a file, not
  // written out line by line.  Under a runner, the program's main thread is
  // the runner's, and only it is traced: Wine's helper processes outlive
  // the run.
  ASSERT_EQ(access("/usr/bin/strace", X_OK), 0)
      << "strace is not installed (scripts/install-deps installs it)";
  write_file("t.tab", make_table(kTableBytes, 10));
  const std::string command =
      strace_command(dir_, "write", "t.tab 11 > /dev/null 2>/dev/null");
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "strace cannot trace here: " << command;
  // Lines such as: 1234 write(1</dev/null>, ""..., 8192) = 8192
  std::string trace = read_file("trace.txt");
  int writes = 0;
  for (std::size_t at = 0;
       (at = trace.find("</dev/null>,", at)) != std::string::npos; ++at) {
    ++writes;
  }
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, 8);
}

// --- Surroundings a user's shell can leave -------------------------------

TEST_F(MixfadeTest, ClosedStreamThatCannotBeFilledStopsTheRunUntouched) {
  NEEDS_POSIX("closed descriptors to fill");
  // Without /dev/null (a bare chroot), a closed standard output cannot be
  // filled: the tool must do nothing at all rather than let the table take
  // its place.  With the standard streams open it does not need /dev/null.
  if (!can_hide_dev()) {
    GTEST_SKIP() << "cannot mount over /dev here";
  }
  const std::string table = make_table(kTableBytes, 33, 4);
  write_file("t.tab", table);
  ChildSetup bare;
  bare.without_dev = true;
  bare.closed = {1};
  bare.may_write_stderr = true;
  Outcome r = run({"t.tab", "64"}, bare);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, kStdoutNotice);
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table));

  bare.closed = {};
  bare.may_write_stderr = false;
  r = run({"t.tab", "64"}, bare);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, whole_conversion(in_place_message("t.tab", 33, 64)));
  EXPECT_TRUE(same_bytes(read_file("t.tab"), reblended(table, 64)));
}

TEST_F(MixfadeTest, ConversionFromAPipeIsRefusedAtOnce) {
  NEEDS_POSIX("FIFOs");
  // A conversion must read its input again from the start, which a pipe
  // cannot be: it is refused at once, with a writer or none, in both forms.
  // (Opened for update, a pipe would give the tool a write end of its own,
  // and a copy's open would wait for a writer.)  Each case runs under a
  // short timeout.
  ASSERT_EQ(mkfifo(path("pipe.tab").c_str(), 0644), 0);
  int gone[2];
  ASSERT_EQ(pipe(gone), 0);
  close(gone[1]);  // as in "true | Mixfade /dev/stdin 64"
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string stdin_path;
    int writer_bytes;  // a writer that sends so many bytes; -1: none
  };
  const Case kCases[] = {
      {"FIFO with no writer", {"pipe.tab", "64"}, "", -1},
      {"FIFO with a 2-byte writer", {"pipe.tab", "64"}, "", 2},
      {"FIFO with an 8-byte writer", {"pipe.tab", "64"}, "", 8},
      {"standard input from a finished pipe",
       {"/dev/stdin", "64"},
       "/dev/fd/" + std::to_string(gone[0]),
       -1},
      {"FIFO with no writer, copied", {"pipe.tab", "o.tab", "64"}, "", -1},
      {"FIFO with a 2-byte writer, copied", {"pipe.tab", "o.tab", "64"}, "", 2},
      {"standard input from a finished pipe, copied",
       {"/dev/stdin", "o.tab", "64"},
       "/dev/fd/" + std::to_string(gone[0]),
       -1},
  };
  const std::string table = make_table(kTableBytes, 5);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    pid_t writer = -1;
    if (c.writer_bytes >= 0) {
      // Few enough bytes for the pipe to hold them: the writer never waits
      // for a reader to take them.
      writer = start_fifo_writer(
          path("pipe.tab"),
          table.substr(0, static_cast<std::size_t>(c.writer_bytes)));
    }
    ChildSetup setup;
    setup.stdin_path = c.stdin_path;
    setup.timeout_seconds = 10;
    Outcome r = run(c.args, setup);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, kBanner + kReadError);
    EXPECT_FALSE(exists("o.tab"));
    if (writer > 0) {
      // A writer still waiting for a reader is let through.
      int release = open(path("pipe.tab").c_str(), O_RDONLY | O_NONBLOCK);
      wait_for(writer);
      close(release);
    }
  }
  close(gone[0]);
}

TEST_F(MixfadeTest, StandardStreamsNeverCarryConsoleTextIntoATable) {
  // Started without a standard stream, the tool must not let the table (or
  // the copy) take its descriptor.  Standard output or error that goes to
  // the table, to a copy's file that is refused, or to an input that cannot
  // be opened, under any name and in any mode, may write nothing into that
  // file, and the run may not end in 0; a run that fails for a reason of its
  // own keeps its status.  Whatever the tool may still do, it does exactly.
  const std::string table = make_table(kTableBytes, 17, 6);
  const std::string converted = reblended(table, 64);
  const std::string other = make_table(kTableBytes, 3, 7);
  const std::string kFull = whole_conversion(in_place_message("t.tab", 17, 64));
  write_file("t.tab", table);
  write_file("o.tab", other);
  ASSERT_EQ(link(path("t.tab").c_str(), path("hard.tab").c_str()), 0);
  ASSERT_EQ(link(path("o.tab").c_str(), path("hard_o.tab").c_str()), 0);
  ASSERT_EQ(symlink("o.tab", path("soft_o.tab").c_str()), 0);
  ASSERT_EQ(symlink("t.tab", path("link.tab").c_str()), 0);
  write_file("two.tab", "\x01\x02");
  // Names that cannot be looked up, though the shell may open their file:
  // past PATH_MAX, 41 symlinks deep, a folder the tool may not search.
  std::string too_long;
  while (too_long.size() <= 4096) {
    too_long += "./";
  }
  too_long += "t.tab";
  for (int i = 1; i <= 41; ++i) {
    std::string name = "l";
    std::string next = "l";
    name += std::to_string(i);
    next += std::to_string(i + 1);
    ASSERT_EQ(symlink(i == 41 ? "t.tab" : next.c_str(), path(name).c_str()), 0);
  }
  ASSERT_EQ(mkdir(path("locked").c_str(), 0700), 0);
  if (!kWindowsProgram) {
    ASSERT_EQ(mkfifo(path("p.fifo").c_str(), 0644), 0);
  }
  struct Case {
    const char* command;    // after "Mixfade", as parse_command_line reads it
    const char* note = "";  // what the files are, for the trace
    int status;
    std::string out = "";  // on the test's pipe, where standard output is left
    std::string err = "";  // on the test's file, where standard error is left
    std::string table_after;  // t.tab
    // Another file, and what it holds before the run and after it, by their
    // names in kContents below; none before it when nullptr.
    const char* file = "";
    const char* file_before = nullptr;
    const char* file_after = nullptr;  // unchanged, or empty where made anew
    bool unprivileged = false;  // as uid 65534, which may not write t.tab
    rlim_t open_files = RLIM_INFINITY;  // as "ulimit -n" sets it
    bool posix = false;  // FIFOs and symlinks, which only POSIX systems have
  };
  const Case kCases[] = {
      // Onto the table, in place or in a report.
      {.command = "t.tab 64 1<>t.tab",
       .status = 5,
       .err = kept_out_of("t.tab"),
       .table_after = converted},
      {.command = "t.tab 64 >>t.tab",
       .status = 5,
       .err = kept_out_of("t.tab"),
       .table_after = converted},
      {.command = "t.tab 64 1<>hard.tab",
       .status = 5,
       .err = kept_out_of("t.tab"),
       .table_after = converted},
      {.command = "t.tab >>t.tab",
       .status = 5,
       .err = kept_out_of("t.tab"),
       .table_after = table},
      {.command = "t.tab 64 2<>t.tab",
       .status = 5,
       .out = kFull,
       .table_after = converted},
      {.command = "t.tab 2>>hard.tab",
       .status = 5,
       .out = kBanner + "File: t.tab has a blend of 17\n",
       .table_after = table},
      {.command = "t.tab c.out 64 1<>t.tab",
       .status = 5,
       .err = kept_out_of("t.tab"),
       .table_after = table,
       .file = "c.out",
       .file_after = "converted"},
      // Onto any file at a place before its end: whichever file it is, the
      // text would lie over its bytes.
      {.command = "t.tab 64 1<>other.bin",
       .status = 5,
       .err = kKeptOffBytes,
       .table_after = converted,
       .file = "other.bin",
       .file_before = "other"},
      {.command = "t.tab 2<>other.bin",
       .status = 5,
       .out = kBanner + "File: t.tab has a blend of 17\n",
       .table_after = table,
       .file = "other.bin",
       .file_before = "other"},
      {.command = "1<>other.bin",
       .status = 1,
       .err = kKeptOffBytes,
       .table_after = table,
       .file = "other.bin",
       .file_before = "other"},
      // At its end, a file only grows: the text is kept.
      {.command = "t.tab 64 1<>log.txt",
       .note = "log.txt new",
       .status = 0,
       .table_after = converted,
       .file = "log.txt",
       .file_after = "full",
       .posix = true},  // the Windows file holds CR LF line ends
      {.command = "t.tab 64 >>log.txt",
       .note = "log.txt holding a table",
       .status = 0,
       .table_after = converted,
       .file = "log.txt",
       .file_before = "other",
       .file_after = "other+full",
       .posix = true},
      // A silenced run that fails for a reason of its own keeps its status.
      {.command = "s.tab 64 1<>s.tab",
       .note = "s.tab a row short",
       .status = 4,
       .err = kept_out_of("s.tab"),
       .table_after = table,
       .file = "s.tab",
       .file_before = "short"},
      // Onto a copy's file, which is refused: it is left as it was.
      {.command = "t.tab o.tab 64 1<>o.tab",
       .status = 3,
       .err = kept_out_of("o.tab"),
       .table_after = table,
       .file = "o.tab",
       .file_before = "other"},
      {.command = "t.tab hard_o.tab 64 >>o.tab",
       .status = 3,
       .err = kept_out_of("hard_o.tab"),
       .table_after = table,
       .file = "o.tab",
       .file_before = "other"},
      {.command = "t.tab soft_o.tab 64 >/dev/full 2>>o.tab",
       .status = 3,
       .table_after = table,
       .file = "o.tab",
       .file_before = "other"},
      {.command = "t.tab d.out 64 >/dev/full 2>d.out",
       .status = 3,
       .table_after = table,
       .file = "d.out"},
      {.command = "t.tab c.out 64 >c.out",
       .status = 3,
       .err = kept_out_of("c.out"),
       .table_after = table,
       .file = "c.out"},
      {.command = "t.tab c.out 64 2>>c.out",
       .status = 3,
       .out = kBanner + "Cannot create output file: c.out\n",
       .table_after = table,
       .file = "c.out"},
      // Onto a copy's file, when the run stops before the copy is looked
      // at: every path the run names is told first.
      {.command = "missing.tab o.tab 64 >>o.tab",
       .status = 2,
       .err = kept_out_of("o.tab"),
       .table_after = table,
       .file = "o.tab",
       .file_before = "other"},
      {.command = "t.tab o.tab 200 >>o.tab",
       .status = 6,
       .err = kept_out_of("o.tab"),
       .table_after = table,
       .file = "o.tab",
       .file_before = "other"},
      {.command = "two.tab o.tab 64 2>>o.tab",
       .status = 4,
       .out = kBanner + kReadError,
       .table_after = table,
       .file = "o.tab",
       .file_before = "other"},
      {.command = "p.fifo o.tab 64 >>o.tab",
       .status = 4,
       .err = kept_out_of("o.tab"),
       .table_after = table,
       .file = "o.tab",
       .file_before = "other",
       .posix = true},
      // Onto an input whose name cannot be looked up: it may be any file,
      // so that both streams, which go to files here, are silenced.
      {.command = "t.tab/ 64 >>t.tab", .status = 2, .table_after = table},
      {.command = "$long 64 >>t.tab",
       .status = 2,
       .table_after = table,
       .posix = true},
      {.command = "l1 64 >>t.tab",
       .note = "l1 to l41 a chain of symlinks to t.tab",
       .status = 2,
       .table_after = table,
       .posix = true},
      {.command = "locked/t.tab 64 >>locked/t.tab",
       .note = "as a user who may not search",
       .status = 2,
       .table_after = table,
       .file = "locked/t.tab",
       .file_before = "other",
       .unprivileged = true},
      // Onto an input that the tool may not open: its name tells it.
      {.command = "link.tab 64 >>t.tab",
       .note = "link.tab to t.tab, as a user who may not write t.tab",
       .status = 2,
       .err = kept_out_of("link.tab"),
       .table_after = table,
       .unprivileged = true},
      {.command = "t.tab 64 >>t.tab",
       .note = "as a user who may not write t.tab",
       .status = 2,
       .err = kept_out_of("t.tab"),
       .table_after = table,
       .unprivileged = true},
      {.command = "t.tab 64 2>>hard.tab",
       .note = "as a user who may not write t.tab",
       .status = 2,
       .out = kBanner + "Cannot open input file: t.tab\n",
       .table_after = table,
       .unprivileged = true},
      {.command = "t.tab 64 1<>t.tab",
       .status = 2,
       .err = kept_out_of("t.tab"),
       .table_after = table,
       .open_files = 3},
      {.command = "t.tab o.tab 64 1<>o.tab",
       .status = 3,
       .err = kept_out_of("o.tab"),
       .table_after = table,
       .file = "o.tab",
       .file_before = "other",
       .open_files = 4},
      // Started without standard output, error or input.
      {.command = "t.tab 64 >&-",
       .status = 5,
       .err = kStdoutNotice,
       .table_after = converted},
      {.command = "t.tab 999 >&-",
       .status = 6,
       .err = kStdoutNotice,
       .table_after = table},
      {.command = "t.tab >&-",
       .status = 5,
       .err = kStdoutNotice,
       .table_after = table},
      {.command = "t.tab c.out 64 <&- >&-",
       .status = 5,
       .err = kStdoutNotice,
       .table_after = table,
       .file = "c.out",
       .file_after = "converted"},
      {.command = "t.tab 64 2>&- >/dev/full",
       .status = 5,
       .table_after = converted},
      {.command = "t.tab c.out 64 <&- >&- 2>&-",
       .status = 5,
       .table_after = table,
       .file = "c.out",
       .file_after = "converted"},
      // Standard error is the null device then, and a copy onto it is one
      // onto the null device; were the table on descriptor 2, the copy
      // would be refused as the input itself.
      {.command = "t.tab /dev/stderr 64 2>&-",
       .status = 0,
       .out = whole_conversion(copy_message("t.tab", 17, "/dev/stderr", 64)),
       .table_after = table},
      // Ordinary redirects stay as they are.
      {.command = "t.tab c.out 64 2>>log.txt",
       .status = 0,
       .out = whole_conversion(copy_message("t.tab", 17, "c.out", 64)),
       .table_after = table,
       .file = "c.out",
       .file_after = "converted"},
  };
  const std::map<std::string, std::string> kNames = {{"$long", too_long}};
  const std::map<std::string, std::string> kContents = {
      {"", ""},         {"converted", converted},
      {"other", other}, {"short", table.substr(0, kTableBytes - kRowBytes)},
      {"full", kFull},  {"other+full", other + kFull},
  };
  // A program linked dynamically, or started by a runner (qemu-user, Wine),
  // needs descriptors of its own to start at all, and then cannot be held
  // to so few: the runner's own failure may even end 1, as the usage does.
  bool starts_with_three_descriptors = false;
  if (!kWindowsProgram) {
    ChildSetup three_descriptors;
    three_descriptors.open_files_limit = 3;
    three_descriptors.may_write_stderr = true;
    const Outcome probe = run({}, three_descriptors);
    starts_with_three_descriptors =
        probe.status == 1 && probe.out == kBanner + kUsage;
  }
  for (const Case& c : kCases) {
    const CommandLine line = parse_command_line(c.command, kNames);
    std::string trace = std::string("Mixfade ") + c.command;
    trace += *c.note != '\0' ? std::string(", ") + c.note : "";
    if (c.open_files != RLIM_INFINITY) {
      trace += ", ulimit -n " + std::to_string(c.open_files);
    }
    SCOPED_TRACE(trace);
    if (c.unprivileged && !kWindowsProgram && !can_run_as_another_user()) {
      skip_case(trace, "only root can run it as another user");
      continue;
    }
    if (kWindowsProgram && (!line.closed.empty() || c.unprivileged ||
                            c.open_files != RLIM_INFINITY || c.posix)) {
      skip_case(trace,
                "the Windows program has no such descriptors, users or limits");
      continue;
    }
    if (c.open_files != RLIM_INFINITY && !starts_with_three_descriptors) {
      skip_case(trace,
                "the program cannot start with three descriptors here (a "
                "runner or a dynamic link needs more)");
      continue;
    }
    write_file("t.tab", table);
    if (*c.file != '\0') {
      if (c.file_before != nullptr) {
        write_file(c.file, kContents.at(c.file_before));
      } else {
        (void)unlink(path(c.file).c_str());
      }
    }
    ChildSetup setup;
    setup.drop_privileges = c.unprivileged;
    setup.open_files_limit = c.open_files;
    setup.may_write_stderr = true;
    setup.timeout_seconds = 20;
    Outcome r = run_line(line, setup);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), c.table_after));
    if (*c.file != '\0') {
      const char* after = c.file_after != nullptr    ? c.file_after
                          : c.file_before != nullptr ? c.file_before
                                                     : "";
      EXPECT_TRUE(same_bytes(read_file(c.file), kContents.at(after)));
    }
  }
}

// A loop device over a file of the test's, detached when it goes.
TEST_F(MixfadeTest, RunHeldOnItsTerminalEndsAsTheUserEndsIt) {
  NEEDS_POSIX("pseudo-terminals or POSIX signals");
  // The tool's controlling terminal holds its output back (flow control, as
  // a slow or stuck connection does), so the tool waits in its first print.
  // Then the terminal goes away, as when an ssh connection drops: a rewrite
  // still finishes the table, and every run ends telling that its output
  // failed, a report too, although each of its prints fails without a trace
  // in the stream's buffer.  Or the user stops it, with Ctrl-C or a kill:
  // the tool ends by that signal, as the shell shows with 128 plus its
  // number.
  const std::string table = make_table(kTableBytes, 10);
  enum Action { kHangUp, kControlC, kTerminate };
  struct Case {
    const char* what;
    Action action;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string table_after;
  };
  const Case kCases[] = {
      {"hang-up, in place",
       kHangUp,
       {"t.tab", "64"},
       5,
       kStdoutNotice,
       reblended(table, 64)},
      {"hang-up, report", kHangUp, {"t.tab"}, 5, kStdoutNotice, table},
      {"Ctrl-C", kControlC, {"t.tab", "64"}, 128 + SIGINT, "", table},
      {"kill", kTerminate, {"t.tab", "64"}, 128 + SIGTERM, "", table},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    write_file("t.tab", table);
    int master;
    int slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    ChildSetup on_terminal;
    on_terminal.terminal = slave;
    pid_t pid = start(c.args, on_terminal);
    close(slave);

    // Only the tool itself, not the test's child before its exec, may see
    // what the user does.
    EXPECT_TRUE(wait_until_asleep(pid))
        << "the tool never waited on its terminal";
    if (c.action == kControlC) {
      EXPECT_EQ(write(master, "\x03", 1), 1);  // the terminal's interrupt
    } else if (c.action == kTerminate) {
      EXPECT_EQ(kill(pid, SIGTERM), 0);
    }
    // A stopped tool ends at once; one that lived on would go on waiting,
    // until the terminal goes.
    if (c.action != kHangUp) {
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(10);
      siginfo_t info = {};
      while (waitid(P_PID, static_cast<id_t>(pid), &info,
                    WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(2000);
      }
    }
    close(master);

    EXPECT_EQ(wait_for(pid, 30), c.status);
    EXPECT_EQ(take_stderr(), c.err);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), c.table_after));
  }
}

// Sets a sysctl under /proc/sys for the test's time, and puts it back.
TEST_F(MixfadeTest, CopyNameTheSystemWouldRefuseMakesNoFile) {
  NEEDS_POSIX("PATH_MAX and names ending in a slash");
  // A name of a directory, or one of PATH_MAX bytes with its end (given, or
  // read through a link), names no file the system would make: nothing is made,
  // not even under a name cut short.  A directory's name is no file either, so
  // the message goes to the log that standard output is; a name too long to
  // look up may be any file, and both streams, which go to files here, are
  // silenced.
  write_file("t.tab", make_table(kTableBytes, 9, 32));
  std::string too_long;
  while (too_long.size() + 6 < 4096) {
    too_long += "./";
  }
  too_long += "x.tabb";  // 4,096 bytes; cut by one, "x.tab"
  ASSERT_EQ(too_long.size(), 4096u);
  // A link whose target, read from the link's directory, is as long.
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink(too_long.substr(2).c_str(), path("d/l.tab").c_str()), 0);
  struct Case {
    const char* what;
    std::string name;
    std::string log;
    std::string err;
  };
  const Case kCases[] = {
      {"new/", "new/", kBanner + "Cannot create output file: new/\n", ""},
      {"4,096 bytes", too_long, "", ""},
      {"4,096 bytes through a link", "d/l.tab",
       kBanner + "Cannot create output file: d/l.tab\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ChildSetup setup;
    setup.stdout_path = path("log.txt");
    setup.may_write_stderr = true;
    Outcome r = run({"t.tab", c.name, "5"}, setup);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file("log.txt"), c.log);
    EXPECT_FALSE(exists("new"));
    EXPECT_FALSE(exists("x.tab"));
    EXPECT_FALSE(exists("x.tabb"));
    EXPECT_FALSE(exists("d/x.tab"));
    EXPECT_FALSE(exists("d/x.tabb"));
  }
}

TEST_F(MixfadeTest, SymlinkToANewCopyIsFollowedWhereTheKernelWould) {
  NEEDS_POSIX("fs.protected_symlinks");
  // A link that another user owns, to where a new copy is to appear: the
  // kernel follows it in a sticky directory that that user owns, and in a
  // directory anyone may write that is not sticky, but not in a sticky one
  // of root's that anyone may write, and neither does the tool.  A link
  // that the user owns is followed anywhere, in another user's sticky
  // directory too.
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can give a symlink to another user";
  }
  const std::string table = make_table(kTableBytes, 9, 33);
  write_file("t.tab", table);
  struct Case {
    const char* directory;
    mode_t mode;
    uid_t owner;
    int status;
    uid_t link_owner = 65534;
  };
  const Case kCases[] = {
      {"theirs", 01777, 65534, 0},
      {"open", 0777, 0, 0},
      {"shared", 01777, 0, 3},
      {"own", 01777, 65534, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.directory);
    const std::string link = std::string(c.directory) + "/to_new.tab";
    ASSERT_EQ(mkdir(path(c.directory).c_str(), 0755), 0);
    ASSERT_EQ(chmod(path(c.directory).c_str(), c.mode), 0);
    ASSERT_EQ(chown(path(c.directory).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(symlink("new.tab", path(link).c_str()), 0);
    ASSERT_EQ(lchown(path(link).c_str(), c.link_owner, c.link_owner), 0);
    Outcome r = run({"t.tab", link, "5"});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out, whole_conversion(copy_message("t.tab", 9, link, 5)));
      EXPECT_TRUE(same_bytes(read_file(std::string(c.directory) + "/new.tab"),
                             reblended(table, 5)));
    } else {
      EXPECT_EQ(r.out, kBanner + "Cannot create output file: " + link + "\n");
      EXPECT_FALSE(exists(std::string(c.directory) + "/new.tab"));
    }
  }
}

TEST_F(MixfadeTest, KernelProtectionsOfSharedFoldersHold) {
  NEEDS_POSIX("fs.protected_regular and fs.protected_fifos");
  // An existing copy is written only where the kernel's strictest
  // protections would let a creating open write it, whatever
  // fs.protected_regular and fs.protected_fifos are set to on this machine:
  // a file or a FIFO that another user put in a sticky directory that others
  // or a group may write is refused even root, and is neither written into
  // nor waited on; one in a sticky directory that only its owner may write,
  // or that the directory's owner owns, is written.
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can give files to another user";
  }
  const std::string table = make_table(kTableBytes, 5, 20);
  const std::string older = "an older copy";
  write_file("t.tab", table);
  struct Directory {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  const Directory kDirectories[] = {
      {"shared", 01777, 0},
      {"group", 01770, 0},
      {"owners", 01755, 0},
      {"theirs", 01777, 65534},
  };
  for (const Directory& d : kDirectories) {
    ASSERT_EQ(mkdir(path(d.name).c_str(), 0755), 0);
    ASSERT_EQ(chmod(path(d.name).c_str(), d.mode), 0);
    ASSERT_EQ(chown(path(d.name).c_str(), d.owner, d.owner), 0);
  }
  struct Case {
    const char* copy;
    bool fifo;
    int status;
  };
  const Case kCases[] = {
      {"shared/o.tab", false, 3}, {"shared/o.fifo", true, 3},
      {"group/o.tab", false, 3},  {"group/o.fifo", true, 3},
      {"owners/o.tab", false, 0}, {"theirs/o.tab", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.copy);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(path(c.copy).c_str(), 0666), 0);
    } else {
      write_file(c.copy, older);
    }
    ASSERT_EQ(chown(path(c.copy).c_str(), 65534, 65534), 0);
    ChildSetup setup;
    setup.timeout_seconds = 20;
    Outcome r = run({"t.tab", c.copy, "64"}, setup);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out, whole_conversion(copy_message("t.tab", 5, c.copy, 64)));
      EXPECT_TRUE(same_bytes(read_file(c.copy), reblended(table, 64)));
    } else {
      EXPECT_EQ(r.out, kBanner + "Cannot create output file: " + c.copy + "\n");
    }
    if (!c.fifo && c.status != 0) {
      EXPECT_EQ(read_file(c.copy), older);
    }
  }
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
}

}  // namespace
