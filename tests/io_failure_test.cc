// Every file call that Mixfade makes, failed in turn (through the faulty_io
// library loaded with LD_PRELOAD).  The sweep does not know the order of the
// calls: it fails the first, the second and so on to the last that a run
// makes, and holds each run to what any failure must leave.  A few exact
// cases beside it name the calls whose failure a user sees in a particular
// way.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/harness.h"
#include "tests/mounts.h"

namespace {

// How a run ended, as its standard output tells.
enum Ending {
  kUnknown,           // none of the shapes below: two messages, or none
  kOpenFailure,       // input not opened
  kEntryReadFailure,  // first entry not read, or input not rewound
  kCreateFailure,     // copy not created
  kRowReadFailure,    // a row not read
  kRowWriteFailure,   // no room, or a row, the copy or the table not written
  kNameFailure,       // the new copy written, but not given its name
  kFinished,          // the whole table written, "Done!" printed
  kSilent,            // nothing on either stream: both were silenced
};

// The status that goes with each ending, where standard output took it all.
int status_of(Ending ending) {
  switch (ending) {
    case kOpenFailure:
      return 2;
    case kCreateFailure:
    case kNameFailure:
      return 3;
    case kEntryReadFailure:
    case kRowReadFailure:
      return 4;
    case kRowWriteFailure:
    case kSilent:
      return 5;
    case kFinished:
      return 0;
    case kUnknown:
      break;
  }
  return -1;
}

struct Shape {
  Ending ending = kUnknown;
  int rows = 0;                // percentage lines shown
  bool stdout_failed = false;  // and the notice on standard error
};

constexpr int kOldBlend = 30;
constexpr int kNewBlend = 90;
const std::string kNewBlendText = std::to_string(kNewBlend);

class IoFailureTest : public MixfadeTest {
 protected:
  Outcome run_with(const std::vector<std::string>& args,
                   const std::string& failure, bool logged = false) {
    ChildSetup setup;
    setup.environment = {preload()};
    if (no_unnamed_files_) {
      setup.environment.push_back("FAULTY_IO_NO_TMPFILE=1");
    }
    if (!failure.empty()) {
      setup.environment.push_back("FAULTY_IO_FAIL=" + failure);
    }
    if (logged) {
      setup.environment.push_back("FAULTY_IO_LOG=" + log_path());
    }
    setup.may_write_stderr = true;  // checked case by case
    return run(args, setup);
  }

  // Removes the files of the last case, hidden ones too.
  bool empty_work_folder() const {
    return std::system(("rm -f '" + dir_ + "'/* '" + dir_ + "'/.M*").c_str()) ==
           0;
  }

  std::string log_path() const {
    return dir_ + ".calls";
  }

  // LD_PRELOAD for the interposer.  The loader splits the variable at
  // blanks and colons, which the build folder's path may hold, so the
  // library is preloaded from a copy beside the work folder.
  std::string preload() {
    const std::string copy = dir_ + ".faulty_io.so";
    std::string library;
    if (access(copy.c_str(), R_OK) != 0 &&
        (!read_whole(FAULTY_IO_LIBRARY, &library) ||
         !write_whole(copy, library))) {
      ADD_FAILURE() << "cannot copy " << FAULTY_IO_LIBRARY;
    }
    return "LD_PRELOAD=" + copy;
  }

  void TearDown() override {
    (void)unlink((dir_ + ".faulty_io.so").c_str());
    MixfadeTest::TearDown();
  }

  // The names in the work folder (or its folder sub), sorted, one blank
  // between them.
  std::string snapshot_names(const std::string& sub = "") const {
    std::vector<std::string> names;
    DIR* folder = opendir((sub.empty() ? dir_ : path(sub)).c_str());
    while (const dirent* entry = folder ? readdir(folder) : nullptr) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    if (folder != nullptr) {
      closedir(folder);
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) {
      joined += (joined.empty() ? "" : " ") + name;
    }
    return joined;
  }

  // The calls that an unfailed run with args makes, in order, and what it
  // prints.
  std::vector<std::string> calls_of(const std::vector<std::string>& args,
                                    std::string* out) {
    unlink(log_path().c_str());
    Outcome r = run_with(args, "", true);
    EXPECT_EQ(r.status, 0) << "the unfailed run";
    *out = r.out;
    std::string log;
    EXPECT_TRUE(read_whole(log_path(), &log));
    unlink(log_path().c_str());
    std::vector<std::string> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      calls.push_back(line);
    }
    return calls;
  }

  // What r shows; whole_out is what an unfailed run prints.  Standard output
  // that fails takes some beginning of the text, and the run goes on.
  static Shape shape_of(const Outcome& r, const std::string& announcement,
                        const std::string& whole_out) {
    const std::string& out = r.out;
    if (out.empty() && r.err.empty()) {
      return {kSilent, 0};
    }
    // Failed, or kept out of a file the run names (the table or the copy),
    // which a description that failed may be, or of its own, which at the
    // run's end cannot be told to stand at its end.
    const bool took_nothing =
        r.err == kStdoutNotice || r.err == kept_out_of("t.tab") ||
        r.err == kept_out_of("o.tab") || r.err == kKeptOffBytes;
    if (took_nothing && whole_out.compare(0, out.size(), out) == 0) {
      return {kFinished, kRowCount, true};
    }
    if (out == kBanner + "Cannot open input file: t.tab\n") {
      return {kOpenFailure, 0};
    }
    if (out == kBanner + kReadError) {
      return {kEntryReadFailure, 0};
    }
    if (out == kBanner + "Cannot create output file: o.tab\n") {
      return {kCreateFailure, 0};
    }
    const std::string head = kBanner + announcement;
    const std::pair<std::string, Ending> kEnds[] = {
        {kReadError, kRowReadFailure},
        {kWriteError, kRowWriteFailure},
        {"\nCannot create output file: o.tab\n", kNameFailure},
        {kDone, kFinished},
    };
    for (const auto& [tail, ending] : kEnds) {
      int rows = rows_shown(out, head, tail);
      const bool whole = ending == kFinished || ending == kNameFailure;
      if (rows >= 0 && (!whole || rows == kRowCount)) {
        return {ending, rows};
      }
    }
    return {};
  }

  // What every run with a failed call must show: one message, the status
  // that goes with it, and success only where the call's failure loses
  // nothing (the close of a stream that was only read from writes nothing,
  // and a question to /sys that the run did not need answered).
  // A file that the tool could not describe may be the table: a standard
  // stream is then silenced, or a copy refused, and the run never ends 0.
  static void expect_consistent(const Outcome& r, const Shape& shape,
                                const std::string& call) {
    ASSERT_NE(shape.ending, kUnknown) << "standard output:\n" << r.out;
    if (shape.stdout_failed) {
      EXPECT_EQ(r.status, 5);
    } else if (shape.ending == kSilent) {
      EXPECT_NE(r.status, 0);
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, call == "fstat" && shape.ending == kFinished
                              ? 5
                              : status_of(shape.ending));
    }
    if (r.status == 0) {
      EXPECT_TRUE(call == "fclose r" || call == "open sys")
          << "a run whose " << call << " failed ended in success";
    }
  }

  static bool pass_began(const Shape& shape) {
    return shape.ending == kRowReadFailure ||
           shape.ending == kRowWriteFailure || shape.ending == kFinished;
  }

  // Where the file system has no unnamed files, as FAT has none.
  bool no_unnamed_files_ = false;
};

TEST_F(IoFailureTest, InterposerIsInEffect) {
  write_file("t.tab", make_table(kTableBytes, kOldBlend));
  ASSERT_EQ(run_with({"t.tab"}, "fdopen:1").status, 2)
      << "faulty_io was not loaded";
}

TEST_F(IoFailureTest, InPlaceFailureAtAnyCallKeepsEveryRowWhole) {
  const std::string table = make_table(kTableBytes + 100, kOldBlend, 21);
  const std::string converted = reblended(table, kNewBlend);
  const std::string announcement =
      in_place_message("t.tab", kOldBlend, kNewBlend);
  write_file("t.tab", table);
  std::string whole_out;
  const std::vector<std::string> calls =
      calls_of({"t.tab", kNewBlendText}, &whole_out);
  ASSERT_GT(calls.size(), 4u * kRowCount) << "each row is read, moved back "
                                             "to, written and flushed";

  for (std::size_t n = 1; n <= calls.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "call " << n << ", " << calls[n - 1]);
    write_file("t.tab", table);
    Outcome r = run_with({"t.tab", kNewBlendText}, std::to_string(n));
    Shape shape = shape_of(r, announcement, whole_out);
    expect_consistent(r, shape, calls[n - 1]);
    // The pass stops at the row whose call failed: it shows exactly the
    // rows that were flushed out before it.
    if (pass_began(shape) && shape.ending != kFinished) {
      const auto flushed = static_cast<int>(
          std::count(calls.begin(), calls.begin() + (n - 1), "fflush w"));
      EXPECT_EQ(shape.rows, std::min(flushed, kRowCount));
    }

    // Rows before the failing one carry the new blend, rows after it the
    // old one; the failing row may have either, entry by entry, and the
    // payload and the bytes past the table never change.
    std::string after = read_file("t.tab");
    ASSERT_EQ(after.size(), table.size());
    const auto failed_row = static_cast<std::size_t>(shape.rows);
    for (std::size_t start = 0; start < after.size(); start += kRowBytes) {
      const std::size_t row = start / kRowBytes;
      const std::size_t length = std::min(kRowBytes, after.size() - start);
      const bool may_be_new =
          shape.ending == kSilent || (pass_began(shape) && row <= failed_row);
      const bool may_be_old =
          shape.ending == kSilent || !pass_began(shape) || row >= failed_row;
      // A whole row as it may be; otherwise, byte by byte.
      if ((may_be_new &&
           after.compare(start, length, converted, start, length) == 0) ||
          (may_be_old &&
           after.compare(start, length, table, start, length) == 0)) {
        continue;
      }
      std::size_t i = start;
      while (i < start + length && ((may_be_new && after[i] == converted[i]) ||
                                    (may_be_old && after[i] == table[i]))) {
        ++i;
      }
      if (i < start + length) {
        ADD_FAILURE() << "byte " << i << " of row " << row << " is wrong";
        break;
      }
    }
    if (HasFailure()) {
      break;  // one failing call is enough to read
    }
  }
}

// The number (from 1) of the last call named one of names; 0 for none.
std::size_t last_call_of(const std::vector<std::string>& calls,
                         const std::vector<std::string>& names) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (std::find(names.begin(), names.end(), calls[i]) != names.end()) {
      last = i + 1;
    }
  }
  return last;
}

// Whether copy is stale with a beginning of converted written over it.
bool written_over(const std::string& copy, const std::string& stale,
                  const std::string& converted) {
  if (copy.size() > stale.size()) {
    return converted.compare(0, copy.size(), copy) == 0;
  }
  for (std::size_t n = 0; n <= stale.size(); ++n) {
    if (copy == converted.substr(0, n) + stale.substr(n)) {
      return true;
    }
  }
  return false;
}

TEST_F(IoFailureTest, CopyFailureAtAnyCallLeavesABeginningOfTheCopy) {
  // An older copy is written over, row by row, and cut only once the table
  // is whole; a new copy appears only whole, through an unnamed file or,
  // where the file system has none, a hidden one that is removed again.
  const std::string table = make_table(kTableBytes + 50, kOldBlend, 22);
  const std::string converted =
      reblended(table.substr(0, kTableBytes), kNewBlend);
  const std::string stale = "an older copy";
  const std::string announcement =
      copy_message("t.tab", kOldBlend, "o.tab", kNewBlend);
  const std::vector<std::string> args = {"t.tab", "o.tab", kNewBlendText};
  write_file("t.tab", table);
  struct Case {
    const char* what;
    bool older_copy;
    bool no_unnamed_files;
  };
  const Case kCases[] = {
      {"over an older copy", true, false},
      {"a new copy", false, false},
      {"a new copy, no unnamed files", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    no_unnamed_files_ = c.no_unnamed_files;
    auto prepare = [&] {
      if (c.older_copy) {
        write_file("o.tab", stale);
      } else {
        (void)unlink(path("o.tab").c_str());
      }
    };
    prepare();
    std::string whole_out;
    const std::vector<std::string> calls = calls_of(args, &whole_out);
    ASSERT_GT(calls.size(), 2u * kRowCount) << "each row is read and written";

    for (std::size_t n = 1; n <= calls.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "call " << n << ", " << calls[n - 1]);
      prepare();
      Outcome r = run_with(args, std::to_string(n));
      Shape shape = shape_of(r, announcement, whole_out);
      expect_consistent(r, shape, calls[n - 1]);
      EXPECT_TRUE(same_bytes(read_file("t.tab"), table)) << "the input";
      // A new copy is named once every byte of it is written out; only the
      // close after that can still fail.
      const bool named = n > last_call_of(calls, {"linkat", "renameat2"});
      EXPECT_EQ(snapshot_names(),
                c.older_copy || shape.ending == kFinished || named
                    ? "o.tab t.tab"
                    : "t.tab");
      if (!c.older_copy) {
        if (exists("o.tab")) {
          EXPECT_TRUE(same_bytes(read_file("o.tab"), converted));
        }
        continue;
      }
      // An older copy keeps what was written over it: exactly the rows read
      // when a read fails, a beginning of the table when a write fails.
      std::string copy = read_file("o.tab");
      switch (shape.ending) {
        case kRowReadFailure:
          EXPECT_TRUE(written_over(copy, stale, converted));
          EXPECT_GE(copy.size(), kRowBytes * shape.rows);
          EXPECT_EQ(copy.substr(0, kRowBytes * shape.rows),
                    converted.substr(0, kRowBytes * shape.rows));
          break;
        case kRowWriteFailure:
          EXPECT_TRUE(written_over(copy, stale, converted));
          break;
        case kFinished:
          EXPECT_TRUE(same_bytes(copy, converted));
          break;
        default:
          EXPECT_EQ(copy, stale);
          break;
      }
      if (HasFailure()) {
        break;
      }
    }
    if (HasFailure()) {
      break;
    }
  }
}

// Waits until the child pid stops (SIGSTOP); false if it ends, or is still
// running after seconds.
bool wait_until_stopped(pid_t pid, int seconds = 60) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int wstatus;
    pid_t done = waitpid(pid, &wstatus, WUNTRACED | WNOHANG);
    if (done == pid) {
      return WIFSTOPPED(wstatus);
    }
    if (done < 0) {
      return false;
    }
    usleep(2000);
  }
  return false;
}

// names without the hidden file of a new copy, which *hidden tells of.
std::string without_hidden(const std::string& names, bool* hidden) {
  const std::string kHidden = ".Mixfade-";
  *hidden = names.compare(0, kHidden.size(), kHidden) == 0;
  return *hidden ? names.substr(names.find(' ') + 1) : names;
}

TEST_F(IoFailureTest, NewCopyAppearsOnlyOnceWhole) {
  // The run is stopped at its tenth row, the new copy's file long made: no
  // program sees it yet.  Then the run goes on and names it; or another
  // program puts a file of its own under that name, which the copy never
  // replaces; or the run is killed, and leaves nothing.  Where the file
  // system has no unnamed files, the copy lies under a hidden name
  // meanwhile, which only a killed run leaves behind.
  const std::string table = make_table(kTableBytes, kOldBlend, 24);
  const std::string converted = reblended(table, kNewBlend);
  const std::string theirs = "another program's file";
  const std::string announcement =
      copy_message("t.tab", kOldBlend, "n.tab", kNewBlend);
  enum Then { kGoOn, kAnotherTakesTheName, kKill };
  struct Ending {
    const char* what;
    Then then;
    int status;
    std::string out;
    std::string names_after;  // but for the hidden file a killed run leaves
  };
  const Ending kEndings[] = {
      {"goes on", kGoOn, 0, whole_conversion(announcement),
       "n.tab out.txt t.tab"},
      {"name taken", kAnotherTakesTheName, 3,
       kBanner + announcement + progress(kRowCount) +
           "\nCannot create output file: n.tab\n",
       "n.tab out.txt t.tab"},
      {"killed", kKill, 128 + SIGKILL, "", "out.txt t.tab"},
  };
  // What the file system lacks: unnamed files, then RENAME_NOREPLACE, then
  // links too.
  struct FileSystem {
    const char* what;
    std::vector<std::string> lacks;
  };
  const std::string kNoTmpfile = "FAULTY_IO_NO_TMPFILE=1";
  const std::string kNoNoreplace = "FAULTY_IO_NO_NOREPLACE=1";
  const FileSystem kFileSystems[] = {
      {"", {}},
      {", hidden", {kNoTmpfile}},
      {", hidden, no RENAME_NOREPLACE", {kNoTmpfile, kNoNoreplace}},
      {", hidden, no links",
       {kNoTmpfile, kNoNoreplace, "FAULTY_IO_NO_LINKS=1"}},
  };
  for (const FileSystem& fs : kFileSystems) {
    const bool no_unnamed_files = !fs.lacks.empty();
    for (const Ending& c : kEndings) {
      SCOPED_TRACE(std::string(c.what) + fs.what);
      ASSERT_TRUE(empty_work_folder());
      write_file("t.tab", table);
      ChildSetup setup;
      setup.stdout_path = path("out.txt");
      setup.environment = {preload(), "FAULTY_IO_PAUSE=fwrite:10"};
      setup.environment.insert(setup.environment.end(), fs.lacks.begin(),
                               fs.lacks.end());
      const pid_t pid = start({"t.tab", "n.tab", kNewBlendText}, setup);
      ASSERT_TRUE(wait_until_stopped(pid)) << "the run never reached row 10";
      bool hidden = false;
      EXPECT_EQ(without_hidden(snapshot_names(), &hidden), "out.txt t.tab");
      EXPECT_EQ(hidden, no_unnamed_files);
      if (c.then == kAnotherTakesTheName) {
        write_file("theirs.tmp", theirs);
        ASSERT_EQ(rename(path("theirs.tmp").c_str(), path("n.tab").c_str()), 0);
      } else if (c.then == kKill) {
        EXPECT_EQ(kill(pid, SIGKILL), 0);
      }
      EXPECT_EQ(kill(pid, SIGCONT), 0);
      EXPECT_EQ(wait_for(pid), c.status);
      EXPECT_EQ(take_stderr(), "");
      EXPECT_EQ(read_file("out.txt"), c.out);
      EXPECT_EQ(without_hidden(snapshot_names(), &hidden), c.names_after);
      EXPECT_EQ(hidden, no_unnamed_files && c.then == kKill);
      if (c.then != kKill) {
        EXPECT_TRUE(
            same_bytes(read_file("n.tab"), c.status == 0 ? converted : theirs));
      }
      EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
    }
  }
}

// The failures that a user sees in a way of their own.
TEST_F(IoFailureTest, SomeFailuresEndInTheirOwnWay) {
  const std::string table = make_table(kTableBytes, kOldBlend, 23);
  const std::string report = kBanner + "File: t.tab has a blend of 30\n";
  const std::string in_place = kBanner +
                               in_place_message("t.tab", kOldBlend, kNewBlend) +
                               progress(kRowCount);
  const std::string copy =
      kBanner + copy_message("t.tab", kOldBlend, "o.tab", kNewBlend) +
      progress(kRowCount);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* failure;
    int status;
    std::string out;
    std::string err;
  };
  const Case kCases[] = {
      // Standard output's flush, and its close after the input's, which
      // some files fail although the flush went through.
      {"report, stdout flush", {"t.tab"}, "fflush:1", 5, report, kStdoutNotice},
      {"report, stdout close", {"t.tab"}, "fclose:2", 5, report, kStdoutNotice},
      // In place, the table's close is its last write.
      {"in place, table close",
       {"t.tab", kNewBlendText},
       "fclose:1",
       5,
       in_place + kWriteError,
       ""},
      // The copy's input was only read from.
      {"copy, input close",
       {"t.tab", "o.tab", kNewBlendText},
       "fclose:2",
       0,
       copy + kDone,
       ""},
      // Standard output's identity, asked for to keep console text out of
      // the table: unknown, it is taken for the table and silenced.
      {"in place, stdout fstat",
       {"t.tab", kNewBlendText},
       "fstat:1",
       5,
       "",
       kept_out_of("t.tab")},
      // A table that ends before the copy's buffer first fills fails on its
      // read alone: the copy's failed last write is no second error.
      {"copy to /dev/full, row 5 read",
       {"t.tab", "/dev/full", kNewBlendText},
       "fread:7",
       4,
       kBanner + copy_message("t.tab", kOldBlend, "/dev/full", kNewBlend) +
           progress(5) + kReadError,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    write_file("t.tab", table);
    Outcome r = run_with(c.args, c.failure);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(IoFailureTest, ExistingCopyIsTheFileItWasOrMadeAnew) {
  // The run opens the existing copy twice: to lock it and look at it,
  // without writing, and once every check has passed, to write it.  It is
  // stopped at the second: the copy is removed meanwhile, and made anew; or
  // another program puts a file of its own at the name, which the run
  // leaves as it is, with any console text that would go into it.
  const std::string table = make_table(kTableBytes, kOldBlend, 26);
  const std::string converted = reblended(table, kNewBlend);
  const std::string theirs = "another program's file\n";
  const std::string refused = kBanner + "Cannot create output file: o.tab\n";
  enum Then { kRemove, kReplace };
  struct Case {
    const char* what;
    Then then;
    bool stdout_to_theirs;  // ">> theirs.txt", which then becomes o.tab
    int status;
    std::string out;  // in out.txt
    std::string err;
    std::string names_after;
    std::string copy_after;
  };
  const Case kCases[] = {
      {"removed", kRemove, false, 0,
       whole_conversion(copy_message("t.tab", kOldBlend, "o.tab", kNewBlend)),
       "", "o.tab out.txt t.tab", converted},
      {"replaced", kReplace, false, 3, refused, "", "o.tab out.txt t.tab",
       theirs},
      {"replaced, stdout into it", kReplace, true, 3, "", kept_out_of("o.tab"),
       "o.tab out.txt t.tab", theirs},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(empty_work_folder());
    write_file("t.tab", table);
    write_file("o.tab", std::string(1000, 'o'));
    write_file("theirs.txt", theirs);
    write_file("out.txt", "");
    ChildSetup setup;
    setup.stdout_path = path("out.txt");
    if (c.stdout_to_theirs) {
      setup.redirects = {{1, "theirs.txt", O_WRONLY | O_APPEND}};
    }
    setup.environment = {preload(), "FAULTY_IO_PAUSE_OPEN=o.tab"};
    const pid_t pid = start({"t.tab", "o.tab", kNewBlendText}, setup);
    ASSERT_TRUE(wait_until_stopped(pid)) << "the copy was never opened";
    EXPECT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_TRUE(wait_until_stopped(pid))
        << "the copy was never opened to be written";
    if (c.then == kRemove) {
      EXPECT_EQ(unlink(path("o.tab").c_str()), 0);
      EXPECT_EQ(unlink(path("theirs.txt").c_str()), 0);
    } else {
      EXPECT_EQ(rename(path("theirs.txt").c_str(), path("o.tab").c_str()), 0);
    }
    EXPECT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_EQ(wait_for(pid), c.status);
    EXPECT_EQ(take_stderr(), c.err);
    EXPECT_EQ(read_file("out.txt"), c.out);
    EXPECT_EQ(snapshot_names(), c.names_after);
    EXPECT_TRUE(same_bytes(read_file("o.tab"), c.copy_after));
    EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
  }
}

TEST_F(IoFailureTest, NameTakenBeforeTheCopyIsMadeEndsAtOnce) {
  // The run is stopped where it opens its input, the new copy's name found
  // free: another program takes the name meanwhile.  The run finds it
  // before its first row, and leaves that file as it is.
  const std::string table = make_table(kTableBytes, kOldBlend, 35);
  const std::string theirs = "another program's file\n";
  for (const bool no_unnamed_files : {false, true}) {
    SCOPED_TRACE(no_unnamed_files ? "hidden file" : "unnamed file");
    ASSERT_TRUE(empty_work_folder());
    write_file("t.tab", table);
    ChildSetup setup;
    setup.stdout_path = path("out.txt");
    setup.environment = {preload(), "FAULTY_IO_PAUSE_OPEN=t.tab"};
    if (no_unnamed_files) {
      setup.environment.push_back("FAULTY_IO_NO_TMPFILE=1");
    }
    const pid_t pid = start({"t.tab", "n.tab", kNewBlendText}, setup);
    ASSERT_TRUE(wait_until_stopped(pid)) << "the input was never opened";
    write_file("n.tab", theirs);
    EXPECT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_EQ(wait_for(pid), 3);
    EXPECT_EQ(take_stderr(), "");
    EXPECT_EQ(read_file("out.txt"),
              kBanner + "Cannot create output file: n.tab\n");
    EXPECT_EQ(snapshot_names(), "n.tab out.txt t.tab");
    EXPECT_EQ(read_file("n.tab"), theirs);
  }
}

TEST_F(IoFailureTest, HiddenFileIsOnlyEverTheRunsOwn) {
  // Where there are no unnamed files, a new copy lies under a hidden name of
  // its own until it is whole and closed.  A name that is taken, by a file
  // or a symlink, is another program's: the run never writes through it nor
  // removes it.  The names are drawn at random; fixed here, so that the test
  // can take the one the run draws.
  const std::string table = make_table(kTableBytes, kOldBlend, 27);
  const std::string converted = reblended(table, kNewBlend);
  const std::string hidden = ".Mixfade-0000000000000000";
  const std::string theirs = "another program's file\n";
  const std::string announced =
      kBanner + copy_message("t.tab", kOldBlend, "n.tab", kNewBlend);
  const std::string not_created =
      kBanner + "Cannot create output file: n.tab\n";
  enum Before { kNothing, kFileAtHiddenName, kSymlinkAtHiddenName };
  // kClaimReplaced: on a file system without links nor a move that does not
  // replace, the name is claimed first; the claim is replaced by another's
  // file before the move onto it, which then fails.
  enum During { kRunsOn, kHiddenFileReplaced, kClaimReplaced };
  struct Case {
    const char* what;
    Before before;
    During during;
    const char* failure;
    int status;
    std::string out;
    std::string names_after;
    // The copy's mode, under the umask.
    mode_t umask = 022;
    mode_t mode = 0644;
    // How the file system refuses an unnamed file.
    const char* no_tmpfile = "1";
  };
  const std::string whole =
      whole_conversion(copy_message("t.tab", kOldBlend, "n.tab", kNewBlend));
  const Case kCases[] = {
      {"drawn name free", kNothing, kRunsOn, "", 0, whole,
       "n.tab out.txt t.tab"},
      {"drawn name free, umask 077", kNothing, kRunsOn, "", 0, whole,
       "n.tab out.txt t.tab", 077, 0600},
      {"unnamed files refused with EINVAL", kNothing, kRunsOn, "", 0, whole,
       "n.tab out.txt t.tab", 022, 0644, "EINVAL"},
      {"drawn name a file's", kFileAtHiddenName, kRunsOn, "", 3, not_created,
       hidden + " out.txt t.tab"},
      {"drawn name a symlink's", kSymlinkAtHiddenName, kRunsOn, "", 3,
       not_created, hidden + " out.txt t.tab victim.txt"},
      {"hidden file replaced", kNothing, kHiddenFileReplaced, "", 3,
       announced + progress(kRowCount) + "\nCannot create output file: n.tab\n",
       hidden + " moved.tab out.txt t.tab"},
      {"claim replaced, then the move fails", kNothing, kClaimReplaced,
       "rename:1", 3,
       announced + progress(kRowCount) + "\nCannot create output file: n.tab\n",
       "n.tab out.txt t.tab"},
      {"copy's close fails", kNothing, kRunsOn, "fclose:1", 5,
       announced + progress(kRowCount) + kWriteError, "out.txt t.tab"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(empty_work_folder());
    write_file("t.tab", table);
    if (c.before == kFileAtHiddenName) {
      write_file(hidden, theirs);
    } else if (c.before == kSymlinkAtHiddenName) {
      write_file("victim.txt", theirs);
      ASSERT_EQ(symlink("victim.txt", path(hidden).c_str()), 0);
    }
    ChildSetup setup;
    setup.stdout_path = path("out.txt");
    setup.umask = static_cast<int>(c.umask);
    setup.environment = {preload(),
                         std::string("FAULTY_IO_NO_TMPFILE=") + c.no_tmpfile,
                         "FAULTY_IO_FIXED_RANDOM=1"};
    if (c.during == kHiddenFileReplaced) {
      setup.environment.push_back("FAULTY_IO_PAUSE=fwrite:10");
    } else if (c.during == kClaimReplaced) {
      setup.environment.insert(
          setup.environment.end(),
          {"FAULTY_IO_NO_NOREPLACE=1", "FAULTY_IO_NO_LINKS=1",
           "FAULTY_IO_PAUSE=rename:1"});
    }
    if (*c.failure != '\0') {
      setup.environment.push_back(std::string("FAULTY_IO_FAIL=") + c.failure);
    }
    const pid_t pid = start({"t.tab", "n.tab", kNewBlendText}, setup);
    if (c.during == kHiddenFileReplaced) {
      ASSERT_TRUE(wait_until_stopped(pid)) << "the run never reached row 10";
      ASSERT_EQ(rename(path(hidden).c_str(), path("moved.tab").c_str()), 0);
      write_file(hidden, theirs);
      EXPECT_EQ(kill(pid, SIGCONT), 0);
    } else if (c.during == kClaimReplaced) {
      ASSERT_TRUE(wait_until_stopped(pid)) << "the run never moved its copy";
      // Made while the claim is there, so that it cannot take the claim's
      // number.
      write_file("theirs.tmp", theirs);
      ASSERT_EQ(rename(path("theirs.tmp").c_str(), path("n.tab").c_str()), 0);
      EXPECT_EQ(kill(pid, SIGCONT), 0);
    }
    EXPECT_EQ(wait_for(pid), c.status);
    EXPECT_EQ(take_stderr(), "");
    EXPECT_EQ(read_file("out.txt"), c.out);
    EXPECT_EQ(snapshot_names(), c.names_after);
    if (c.status == 0) {
      EXPECT_TRUE(same_bytes(read_file("n.tab"), converted));
      struct stat st;
      ASSERT_EQ(stat(path("n.tab").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    if (c.before == kSymlinkAtHiddenName) {
      EXPECT_EQ(read_file("victim.txt"), theirs);
    } else if (c.names_after.find(hidden) != std::string::npos) {
      EXPECT_EQ(read_file(hidden), theirs);
    } else if (c.during == kClaimReplaced) {
      EXPECT_EQ(read_file("n.tab"), theirs);
    }
    EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
  }
}

TEST_F(IoFailureTest, NewCopyEndsWithOneNameOnEveryFileSystem) {
  // A hidden file is moved to its name without replacing any: by
  // renameat2's RENAME_NOREPLACE; where there is none, by a link and the
  // hidden name's unlink; where there are no links either (FAT), onto a
  // claim of the name made first.  Each failure leaves no name at all, and
  // no file of the run's.  The system calls are failed by strace.
  const std::string table = make_table(kTableBytes, kOldBlend, 28);
  const std::string converted = reblended(table, kNewBlend);
  const std::string announcement =
      copy_message("t.tab", kOldBlend, "n.tab", kNewBlend);
  const std::string done = whole_conversion(announcement);
  const std::string not_named = kBanner + announcement + progress(kRowCount) +
                                "\nCannot create output file: n.tab\n";
  const std::string no_rename = "inject=renameat2:error=EINVAL";
  const std::string no_links = "inject=?link,?linkat:error=EPERM";
  struct Case {
    const char* what;
    std::vector<std::string> injections;
    int status;
    std::string out;
    std::string names_after;
  };
  const Case kCases[] = {
      {"no move without replacing",
       {no_rename},
       0,
       done,
       "n.tab out.txt t.tab"},
      {"hidden name not unlinked",
       {no_rename, "inject=?unlink,?unlinkat:error=EIO:when=1"},
       3,
       not_named,
       "out.txt t.tab"},
      {"no links", {no_rename, no_links}, 0, done, "n.tab out.txt t.tab"},
      {"no links, move onto the claim fails",
       {no_rename, no_links, "inject=?rename,?renameat:error=EIO"},
       3,
       not_named,
       "out.txt t.tab"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(empty_work_folder());
    write_file("t.tab", table);
    ChildSetup setup;
    setup.stdout_path = path("out.txt");
    setup.environment = {preload(), "FAULTY_IO_NO_TMPFILE=1"};
    std::vector<std::string> options;
    for (const std::string& injection : c.injections) {
      options.push_back("-e");
      options.push_back(injection);
    }
    setup.command = under_strace(options);
    Outcome r = run({"t.tab", "n.tab", kNewBlendText}, setup);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file("out.txt"), c.out);
    EXPECT_EQ(snapshot_names(), c.names_after);
    if (c.status == 0) {
      EXPECT_TRUE(same_bytes(read_file("n.tab"), converted));
    }
  }
}

// Whether what the test's children wrote to standard error is one of texts
// ("" for nothing).
bool one_of(const std::string& text, const std::vector<std::string>& texts) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(IoFailureTest, TwoRunsOnOneTableTakeTurns) {
  // Run A is stopped at row 200 of its pass; run B, on the same files, waits
  // for A's lock, says so on standard error after a second, naming the file,
  // and goes on once A has ended: the table is B's whole, and a copy reads
  // a whole table.  Two copies each way round take their locks in one
  // order, and neither waits for the other forever.  Its standard error on
  // the table, B says nothing; interrupted while it waits, B changes
  // nothing.
  const std::string x = make_table(kTableBytes, kOldBlend, 29);
  const std::string y = make_table(kTableBytes, 40, 30);
  const std::string zeros(kTableBytes, '\0');
  enum Then { kWaitsAndGoesOn, kEndsAtOnce, kInterrupted, kSilenced };
  struct Case {
    const char* what;
    std::vector<std::string> a;
    std::vector<std::string> b;
    std::string b_out;
    std::string x_after;
    std::string y_after;
    // What B says on standard error: one of these.
    std::vector<std::string> b_err = {waiting_for("x.tab")};
    Then then = kWaitsAndGoesOn;
  };
  const Case kCases[] = {
      {"in place twice",
       {"x.tab", kNewBlendText},
       {"x.tab", "9"},
       whole_conversion(in_place_message("x.tab", kNewBlend, 9)),
       reblended(x, 9),
       y},
      {"in place, then a copy of it",
       {"x.tab", kNewBlendText},
       {"x.tab", "y.tab", "9"},
       whole_conversion(copy_message("x.tab", kNewBlend, "y.tab", 9)),
       reblended(x, kNewBlend),
       reblended(x, 9)},
      {"copies each way round",
       {"x.tab", "y.tab", kNewBlendText},
       {"y.tab", "x.tab", "9"},
       whole_conversion(copy_message("y.tab", kNewBlend, "x.tab", 9)),
       reblended(x, 9),
       reblended(x, kNewBlend),
       {waiting_for("x.tab"), waiting_for("y.tab")}},
      // An input that is no file takes no lock, but the copy's is taken.
      {"in place, then a copy from the null device onto it",
       {"y.tab", kNewBlendText},
       {"/dev/zero", "y.tab", "9"},
       whole_conversion(copy_message("/dev/zero", 0, "y.tab", 9)),
       x,
       reblended(zeros, 9),
       {waiting_for("y.tab")}},
      // Runs that only read a table share it.
      {"two copies of one table",
       {"x.tab", "y.tab", kNewBlendText},
       {"x.tab", "z.tab", "9"},
       whole_conversion(copy_message("x.tab", kOldBlend, "z.tab", 9)),
       x,
       reblended(x, kNewBlend),
       {""},
       kEndsAtOnce},
      {"a copy, and a report of its table",
       {"x.tab", "y.tab", kNewBlendText},
       {"x.tab"},
       kBanner + "File: x.tab has a blend of 30\n",
       x,
       reblended(x, kNewBlend),
       {""},
       kEndsAtOnce},
      {"in place twice, the second interrupted while it waits",
       {"x.tab", kNewBlendText},
       {"x.tab", "9"},
       "",
       reblended(x, kNewBlend),
       y,
       {waiting_for("x.tab")},
       kInterrupted},
      {"in place twice, the second's standard error on the table",
       {"x.tab", kNewBlendText},
       {"x.tab", "9"},
       whole_conversion(in_place_message("x.tab", kNewBlend, 9)),
       reblended(x, 9),
       y,
       {""},
       kSilenced},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    write_file("x.tab", x);
    write_file("y.tab", y);
    ChildSetup first;
    first.stdout_path = path("a.txt");
    first.environment = {preload(), "FAULTY_IO_PAUSE=fwrite:200"};
    // Apart from B's standard error, which B writes while A is stopped.
    first.redirects = {{2, "/dev/null", O_WRONLY}};
    const pid_t a = start(c.a, first);
    ASSERT_TRUE(wait_until_stopped(a)) << "run A never reached row 200";
    ChildSetup second;
    second.stdout_path = path("b.txt");
    if (c.then == kSilenced) {
      second.redirects = {{2, path("x.tab"), O_WRONLY | O_APPEND}};
    }
    const pid_t b = start(c.b, second);
    if (c.then == kEndsAtOnce) {
      EXPECT_EQ(wait_for(b, 60), 0) << "run B waited for run A";
    } else {
      EXPECT_TRUE(wait_until_asleep(b)) << "run B did not wait for run A";
      // Past the second after which a run says that it waits.
      std::string said;
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (c.b_err.front().empty()
                 ? std::chrono::steady_clock::now() <
                       deadline - std::chrono::seconds(18)
                 : !one_of(said, c.b_err) &&
                       std::chrono::steady_clock::now() < deadline) {
        (void)read_whole(stderr_path(), &said);
        usleep(20000);
      }
      EXPECT_EQ(waitpid(b, nullptr, WNOHANG), 0) << "run B did not wait";
    }
    if (c.then == kInterrupted) {
      EXPECT_EQ(kill(b, SIGINT), 0);
      EXPECT_EQ(wait_for(b, 60), 128 + SIGINT);
    }
    EXPECT_EQ(kill(a, SIGCONT), 0);
    EXPECT_EQ(wait_for(a, 60), 0);
    if (c.then == kWaitsAndGoesOn || c.then == kSilenced) {
      EXPECT_EQ(wait_for(b, 60), c.then == kSilenced ? 5 : 0);
    }
    const std::string err = take_stderr();
    EXPECT_TRUE(one_of(err, c.b_err)) << err;
    EXPECT_EQ(read_file("b.txt"), c.b_out);
    EXPECT_TRUE(same_bytes(read_file("x.tab"), c.x_after));
    EXPECT_TRUE(same_bytes(read_file("y.tab"), c.y_after));
  }
}

TEST_F(IoFailureTest, RunsInAChainTakeTurns) {
  // Three runs, each holding what the next needs: run 1 rewrites B in place;
  // run 2 copies C onto A; run 3 copies A onto B, and so needs run 1's
  // table and run 2's copy at once.  Runs 1 and 2 are stopped mid-pass, and
  // run 3 starts second or last; however its locks fall, it waits for both
  // and copies the whole of run 2's A onto B.  A and B are named so that
  // the one order all runs share puts A first in one round and B in the
  // other: the tool orders files by their numbers' bytes.
  const std::string a = make_table(kTableBytes, 10, 46);
  const std::string b = make_table(kTableBytes, 11, 47);
  const std::string c = make_table(kTableBytes, 12, 48);
  for (const bool a_first : {true, false}) {
    for (const bool third_before_second : {false, true}) {
      SCOPED_TRACE(
          std::string(a_first ? "A ordered first" : "B ordered first") +
          (third_before_second ? ", run 3 started second" : ""));
      for (const char* name : {"A", "B", "C", "p", "q"}) {
        (void)unlink(path(name).c_str());
      }
      write_file("p", "");
      write_file("q", "");
      struct stat p_status;
      struct stat q_status;
      ASSERT_EQ(stat(path("p").c_str(), &p_status), 0);
      ASSERT_EQ(stat(path("q").c_str(), &q_status), 0);
      const bool p_first = std::memcmp(&p_status.st_ino, &q_status.st_ino,
                                       sizeof p_status.st_ino) < 0;
      ASSERT_EQ(rename(path("p").c_str(),
                       path(p_first == a_first ? "A" : "B").c_str()),
                0);
      ASSERT_EQ(rename(path("q").c_str(),
                       path(p_first == a_first ? "B" : "A").c_str()),
                0);
      write_file("A", a);
      write_file("B", b);
      write_file("C", c);
      auto started = [this](const std::vector<std::string>& args,
                            const char* out, const char* pause) {
        ChildSetup setup;
        setup.stdout_path = path(out);
        setup.environment = {preload()};
        // Only run 3 says anything, on the test's file.
        if (*pause != '\0') {
          setup.redirects = {{2, "/dev/null", O_WRONLY}};
        }
        if (*pause != '\0') {
          setup.environment.push_back(std::string("FAULTY_IO_PAUSE=") + pause);
        }
        return start(args, setup);
      };
      const pid_t first = started({"B", "40"}, "1.txt", "fwrite:200");
      ASSERT_TRUE(wait_until_stopped(first)) << "run 1 never reached row 200";
      pid_t second = -1;
      pid_t third = -1;
      if (third_before_second) {
        third = started({"A", "B", "20"}, "3.txt", "");
        EXPECT_TRUE(wait_until_asleep(third)) << "run 3 did not wait";
      }
      second = started({"C", "A", "50"}, "2.txt", "fwrite:100");
      ASSERT_TRUE(wait_until_stopped(second)) << "run 2 never reached row 100";
      if (!third_before_second) {
        third = started({"A", "B", "20"}, "3.txt", "");
        EXPECT_TRUE(wait_until_asleep(third)) << "run 3 did not wait";
      }
      EXPECT_EQ(kill(first, SIGCONT), 0);
      EXPECT_EQ(wait_for(first, 60), 0);
      EXPECT_TRUE(wait_until_asleep(third)) << "run 3 did not wait for run 2";
      EXPECT_EQ(kill(second, SIGCONT), 0);
      EXPECT_EQ(wait_for(second, 60), 0);
      EXPECT_EQ(wait_for(third, 60), 0);
      // Run 3 may have waited long enough to say so.
      const std::string err = take_stderr();
      EXPECT_TRUE(one_of(err, {"", waiting_for("A"), waiting_for("B")})) << err;
      EXPECT_EQ(read_file("3.txt"),
                whole_conversion(copy_message("A", 50, "B", 20)));
      EXPECT_TRUE(same_bytes(read_file("A"), reblended(c, 50)));
      EXPECT_TRUE(same_bytes(read_file("B"), reblended(c, 20)));
      EXPECT_TRUE(same_bytes(read_file("C"), c));
    }
  }
}

TEST_F(IoFailureTest, RunsOnOneBlockDeviceTakeTurnsByAnyNode) {
  NEEDS_LOOP_DEVICES();
  // Two copies onto one loop device, the second through a node of the
  // test's own: the second waits for the first, and the device ends with
  // the whole of the second's table.
  const std::string a = make_table(kTableBytes, 10, 49);
  const std::string c = make_table(kTableBytes, 12, 50);
  const std::string disk = make_table(2 * kTableBytes, 13, 51);
  write_file("A", a);
  write_file("C", c);
  write_file("disk.img", disk);
  const LoopDevice loop(path("disk.img"));
  if (loop.name.empty()) {
    GTEST_SKIP() << "no loop devices here (losetup --find)";
  }
  struct stat st;
  ASSERT_EQ(stat(loop.name.c_str(), &st), 0);
  ASSERT_EQ(mknod(path("alias").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
  for (const char* second_node : {"same", "alias"}) {
    SCOPED_TRACE(second_node);
    const std::string node =
        std::string(second_node) == "alias" ? path("alias") : loop.name;
    ChildSetup first;
    first.stdout_path = path("1.txt");
    first.environment = {preload(), "FAULTY_IO_PAUSE=fwrite:200"};
    first.redirects = {{2, "/dev/null", O_WRONLY}};
    const pid_t one = start({"A", loop.name, "20"}, first);
    ASSERT_TRUE(wait_until_stopped(one)) << "run 1 never reached row 200";
    ChildSetup second;
    second.stdout_path = path("2.txt");
    const pid_t two = start({"C", node, "30"}, second);
    EXPECT_TRUE(wait_until_asleep(two)) << "run 2 did not wait for run 1";
    EXPECT_EQ(kill(one, SIGCONT), 0);
    EXPECT_EQ(wait_for(one, 60), 0);
    EXPECT_EQ(wait_for(two, 60), 0);
    const std::string err = take_stderr();
    EXPECT_TRUE(one_of(err, {"", waiting_for(node)})) << err;
    EXPECT_EQ(read_file("2.txt"),
              whole_conversion(copy_message("C", 12, node, 30)));
    std::string on_disk;
    ASSERT_TRUE(read_whole(loop.name, &on_disk));
    EXPECT_TRUE(
        same_bytes(on_disk, reblended(c, 30) + disk.substr(kTableBytes)));
  }
}

TEST_F(IoFailureTest, ConsoleTextNeverLandsOnBytesOthersAppended) {
  // Standard output on a log file that another program appends to while the
  // run is stopped mid-pass: the run's text, held until its end, would
  // start where the log ended when the run began, over the other's bytes,
  // and is kept out (status 5).  Appending itself (">>"), it follows them.
  const std::string table = make_table(kTableBytes, kOldBlend, 56);
  const std::string theirs = "another program's line\n";
  const std::string ours =
      whole_conversion(in_place_message("t.tab", kOldBlend, kNewBlend));
  struct Case {
    const char* what;
    int flags;
    bool others_write;
    int status;
    std::string log_after;
    std::string err;
  };
  const Case kCases[] = {
      {"> log, others appending", O_WRONLY | O_CREAT | O_TRUNC, true, 5, theirs,
       kKeptOffBytes},
      {">> log, others appending", O_WRONLY | O_CREAT | O_APPEND, true, 0,
       theirs + ours, ""},
      {"> log alone", O_WRONLY | O_CREAT | O_TRUNC, false, 0, ours, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    write_file("t.tab", table);
    (void)unlink(path("log.txt").c_str());
    ChildSetup setup;
    setup.environment = {preload(), "FAULTY_IO_PAUSE=fwrite:200"};
    setup.stdout_path = path("log.txt");
    setup.redirects = {{1, path("log.txt"), c.flags}};
    const pid_t run = start({"t.tab", kNewBlendText}, setup);
    ASSERT_TRUE(wait_until_stopped(run)) << "the run never reached row 200";
    if (c.others_write) {
      const int log = open(path("log.txt").c_str(), O_WRONLY | O_APPEND);
      ASSERT_EQ(write(log, theirs.data(), theirs.size()),
                static_cast<ssize_t>(theirs.size()));
      ASSERT_EQ(close(log), 0);
    }
    EXPECT_EQ(kill(run, SIGCONT), 0);
    EXPECT_EQ(wait_for(run, 60), c.status);
    EXPECT_EQ(take_stderr(), c.err);
    EXPECT_EQ(read_file("log.txt"), c.log_after);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), reblended(table, kNewBlend)));
  }
}

TEST_F(IoFailureTest, NewCopyInAFolderThatCannotBeLookedAtIsRefused) {
  // The folder of a new copy, whose status fails for the disk's own fault:
  // what it lies on cannot be told, and it may be the input's disk, so the
  // copy is refused and nothing is made.
  const std::string table = make_table(kTableBytes, kOldBlend, 58);
  write_file("t.tab", table);
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ChildSetup setup;
  setup.environment = {preload(), "FAULTY_IO_STAT_FAILS=sub"};
  Outcome r = run({"t.tab", "sub/n.tab", kNewBlendText}, setup);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kBanner + "Cannot create output file: sub/n.tab\n");
  EXPECT_FALSE(exists("sub/n.tab"));
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
}

// The fwrite (the row, counted from 1) within which the stop tests send
// their signal, and how many rows a run may write after it before it takes
// the stop.
constexpr int kSignalledRow = 100;
constexpr int kRowsBeforeTheStop = 16;

// Whether a stopped run showed and left what a stop between two rows
// leaves: its text up to a row shortly after the signalled one, and
// written_as(rows) in the file.
testing::AssertionResult stopped_between_rows(
    const Outcome& r, const std::string& head, const std::string& file,
    const std::function<std::string(int)>& written_as) {
  const int rows = rows_shown(r.out, head, "");
  if (rows < kSignalledRow || rows > kSignalledRow + kRowsBeforeTheStop) {
    return testing::AssertionFailure()
           << "stopped after " << rows << " rows shown (-1: no such text)";
  }
  return same_bytes(file, written_as(rows)) << " with " << rows << " rows";
}

TEST_F(IoFailureTest, StopInsideARowWriteEndsBetweenTwoRows) {
  // Ctrl-C or a kill comes from within the write of a row, once half of it
  // is written out.  The run takes the stop between two rows, within a few
  // of them, and ends by its signal, as the shell shows with 128 plus its
  // number; its text is out up to the last row written.  In place and over
  // an existing copy, the rows written by then carry the new blend and the
  // rest is as it was; a new copy, unnamed or under a hidden name, leaves
  // nothing.  On the work folder's file system, and where root may mount
  // them, on tmpfs and on bindfs, a FUSE file system, which a signal would
  // cut in the midst of a write.
  const std::string table = make_table(kTableBytes, kOldBlend, 41);
  const std::string converted = reblended(table, kNewBlend);
  const std::string stale = make_table(kTableBytes, 5, 42);
  enum Form { kInPlace, kExistingCopy, kNewCopy, kNewHiddenCopy };
  struct Case {
    const char* what;
    Form form;
  };
  const Case kForms[] = {{"in place", kInPlace},
                         {"existing copy", kExistingCopy},
                         {"new copy", kNewCopy},
                         {"new copy, hidden", kNewHiddenCopy}};
  const bool mounts = geteuid() == 0 && own_mount_namespace();
  if (!mounts) {
    skip_case("tmpfs and bindfs", "only root can mount a file system here");
  }
  ASSERT_EQ(mkdir(path("src").c_str(), 0755), 0);
  for (const char* fs : {"work folder", "tmpfs", "bindfs"}) {
    SCOPED_TRACE(fs);
    const std::string name = fs;
    if (name != "work folder" && !mounts) {
      continue;
    }
    if (name == "bindfs" && !shell("command -v bindfs >/dev/null")) {
      skip_case(name, "bindfs is not installed (scripts/install-deps)");
      continue;
    }
    // Each file system's cases in a folder of its own.
    ASSERT_TRUE(
        shell("rm -rf '" + path("d") + "' && mkdir '" + path("d") + "'"));
    if (name == "tmpfs") {
      ASSERT_EQ(mount("none", path("d").c_str(), "tmpfs", 0, "mode=0755"), 0);
    } else if (name == "bindfs") {
      ASSERT_TRUE(shell("cd '" + dir_ + "' && bindfs src d"));
    }
    const Unmounted unmounted{name == "work folder"
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{path("d")}};
    for (const Case& c : kForms) {
      for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(sig));
        ASSERT_EQ(
            std::system(("rm -f '" + path("d") + "'/* '" + path("d") + "'/.M*")
                            .c_str()),
            0);
        write_file("d/t.tab", table);
        if (c.form == kExistingCopy) {
          write_file("d/o.tab", stale);
        }
        ChildSetup setup;
        setup.environment = {preload(), "FAULTY_IO_SIGNAL=fwrite:" +
                                            std::to_string(kSignalledRow) +
                                            ":" + std::to_string(sig)};
        if (c.form == kNewHiddenCopy) {
          setup.environment.push_back("FAULTY_IO_NO_TMPFILE=1");
        }
        const std::string copy =
            c.form == kExistingCopy ? "d/o.tab" : "d/n.tab";
        const std::vector<std::string> args =
            c.form == kInPlace
                ? std::vector<std::string>{"d/t.tab", kNewBlendText}
                : std::vector<std::string>{"d/t.tab", copy, kNewBlendText};
        const std::string head =
            kBanner +
            (c.form == kInPlace
                 ? in_place_message("d/t.tab", kOldBlend, kNewBlend)
                 : copy_message("d/t.tab", kOldBlend, copy, kNewBlend));
        const Outcome r = run(args, setup);
        EXPECT_EQ(r.status, 128 + sig);
        switch (c.form) {
          case kInPlace:
            EXPECT_TRUE(stopped_between_rows(
                r, head, read_file("d/t.tab"),
                [&](int rows) { return reblended(table, kNewBlend, rows); }));
            EXPECT_EQ(snapshot_names("d"), "t.tab");
            break;
          case kExistingCopy:
            EXPECT_TRUE(stopped_between_rows(
                r, head, read_file("d/o.tab"), [&](int rows) {
                  const std::size_t end = kRowBytes * rows;
                  return converted.substr(0, end) + stale.substr(end);
                }));
            EXPECT_EQ(snapshot_names("d"), "o.tab t.tab");
            break;
          case kNewCopy:
          case kNewHiddenCopy:
            EXPECT_TRUE(stopped_between_rows(
                r, head, "", [](int /*rows*/) { return std::string(); }));
            EXPECT_EQ(snapshot_names("d"), "t.tab");
            break;
        }
        if (c.form != kInPlace) {
          EXPECT_TRUE(same_bytes(read_file("d/t.tab"), table));
        }
      }
    }
  }
}

TEST_F(IoFailureTest, EverySignalThatEndsAProcessEndsTheRunBetweenRows) {
  // Each asynchronous signal whose default ends a process, sent from within
  // a row's write, ends the run by itself between two rows; those the run
  // ignores (a lost terminal, a gone reader, the file-size limit) do not
  // stop it at all.
  const std::string table = make_table(kTableBytes, kOldBlend, 43);
  const std::string head =
      kBanner + in_place_message("t.tab", kOldBlend, kNewBlend);
  // A core dump, where the signal makes one, goes nowhere.
  const struct rlimit no_core = {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  const int kEnding[] = {SIGINT,  SIGTERM,   SIGQUIT,      SIGUSR1, SIGUSR2,
                         SIGALRM, SIGVTALRM, SIGPROF,      SIGIO,   SIGPWR,
                         SIGXCPU, SIGRTMIN,  SIGRTMIN + 5, SIGRTMAX};
  const int kIgnored[] = {SIGHUP, SIGPIPE, SIGXFSZ};
  for (const bool ends : {true, false}) {
    for (const int sig :
         ends ? std::vector<int>(std::begin(kEnding), std::end(kEnding))
              : std::vector<int>(std::begin(kIgnored), std::end(kIgnored))) {
      SCOPED_TRACE("signal " + std::to_string(sig));
      write_file("t.tab", table);
      ChildSetup setup;
      setup.environment = {preload(), "FAULTY_IO_SIGNAL=fwrite:" +
                                          std::to_string(kSignalledRow) + ":" +
                                          std::to_string(sig)};
      const Outcome r = run({"t.tab", kNewBlendText}, setup);
      if (ends) {
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_TRUE(stopped_between_rows(
            r, head, read_file("t.tab"),
            [&](int rows) { return reblended(table, kNewBlend, rows); }));
      } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, whole_conversion(
                             in_place_message("t.tab", kOldBlend, kNewBlend)));
        EXPECT_TRUE(
            same_bytes(read_file("t.tab"), reblended(table, kNewBlend)));
      }
    }
  }
}

TEST_F(IoFailureTest, SignalsTheRunWasStartedWithoutAreNoStop) {
  // A run started with SIGINT ignored (in the background of a shell that
  // has no job control, under nohup) is not stopped by it, nor by a lost
  // terminal's SIGHUP at any point of the run: stopped at one of its
  // calls, sent the signal and let go, the run ends as if it had not come.
  // The earliest is the open that fills a closed standard input, the
  // run's first call of all.
  const std::string table = make_table(kTableBytes, kOldBlend, 44);
  const std::string whole =
      whole_conversion(in_place_message("t.tab", kOldBlend, kNewBlend));
  struct Case {
    const char* what;
    int sig;
    const char* pause;  // FAULTY_IO_PAUSE, or none for a signal mid-write
    bool stdin_closed;
    bool started_ignoring;
  };
  const Case kCases[] = {
      {"SIGINT, started ignored", SIGINT, nullptr, false, true},
      {"SIGHUP, as a closed input is filled", SIGHUP, "open:1", true, false},
      {"SIGHUP, as the table is described", SIGHUP, "fstat:1", false, false},
      {"SIGHUP, at the first row", SIGHUP, "fwrite:1", false, false},
      {"SIGHUP, at the last row", SIGHUP, "fwrite:480", false, false},
      {"SIGHUP, as the table is closed", SIGHUP, "fclose:1", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    write_file("t.tab", table);
    ChildSetup setup;
    setup.stdout_path = path("out.txt");
    if (c.stdin_closed) {
      setup.closed = {0};
    }
    if (c.started_ignoring) {
      // The shell ignores it before it becomes the program.
      setup.environment = {
          "FAULTY_IO_SIGNAL=fwrite:" + std::to_string(kSignalledRow) + ":" +
              std::to_string(c.sig),
          "PRELOADED=" + preload().substr(11)};
      setup.command = {"/bin/sh", "-c",
                       "trap '' INT && export LD_PRELOAD=\"$PRELOADED\" && "
                       "exec \"$@\"",
                       "sh"};
      for (const std::string& word : command_words()) {
        setup.command.push_back(word);
      }
      EXPECT_EQ(run({"t.tab", kNewBlendText}, setup).status, 0);
    } else {
      setup.environment = {preload(),
                           std::string("FAULTY_IO_PAUSE=") + c.pause};
      const pid_t pid = start({"t.tab", kNewBlendText}, setup);
      ASSERT_TRUE(wait_until_stopped(pid)) << "the run never paused";
      EXPECT_EQ(kill(pid, c.sig), 0);
      EXPECT_EQ(kill(pid, SIGCONT), 0);
      EXPECT_EQ(wait_for(pid), 0);
      EXPECT_EQ(take_stderr(), "");
    }
    EXPECT_EQ(read_file("out.txt"), whole);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), reblended(table, kNewBlend)));
  }
}

TEST_F(IoFailureTest, StopWhileTheTerminalHoldsThePassEndsItAtOnce) {
  // No one reads the terminal (a stuck connection), whose buffer is full
  // but for 2 KB, so that the run waits on it within its first rows, with
  // a new copy under its hidden name: Ctrl-C ends the run at once, by its
  // signal, while the terminal still holds it, and the hidden file is
  // removed.
  const std::string table = make_table(kTableBytes, kOldBlend, 46);
  write_file("t.tab", table);
  int master;
  int slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(fcntl(slave, F_SETFL, O_NONBLOCK), 0);
  const std::string filler(256, 'x');
  while (write(slave, filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(fcntl(slave, F_SETFL, 0), 0);
  char room[2048];
  ASSERT_EQ(read(master, room, sizeof room), sizeof room);
  ChildSetup held;
  held.terminal = slave;
  held.environment = {preload(), "FAULTY_IO_NO_TMPFILE=1"};
  const pid_t pid = start({"t.tab", "n.tab", kNewBlendText}, held);
  close(slave);
  bool hidden = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!hidden && std::chrono::steady_clock::now() < deadline) {
    (void)without_hidden(snapshot_names(), &hidden);
    usleep(2000);
  }
  EXPECT_TRUE(hidden) << "the copy's hidden file was never made";
  EXPECT_TRUE(wait_until_asleep(pid)) << "the run never waited";
  usleep(100000);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the run did not wait";
  EXPECT_EQ(kill(pid, SIGINT), 0);
  // Ended while the terminal still holds its output.
  siginfo_t info = {};
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0 && std::chrono::steady_clock::now() < deadline) {
    usleep(2000);
  }
  EXPECT_NE(info.si_pid, 0) << "the run waited on for its terminal";
  close(master);
  EXPECT_EQ(wait_for(pid, 30), 128 + SIGINT);
  EXPECT_EQ(take_stderr(), "");
  EXPECT_EQ(snapshot_names(), "t.tab");
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
}

TEST_F(IoFailureTest, StopAfterTheLastMessageLeavesItsStatus) {
  // Ctrl-C once the run's last message is printed, as standard output is
  // closed: the message's status stands, and so does all it did.
  const std::string table = make_table(kTableBytes, kOldBlend, 45);
  const std::string converted = reblended(table, kNewBlend);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* pause;  // standard output's close
    int status;
    std::string out;
    std::string table_after;
  };
  const Case kCases[] = {
      {"usage", {}, "fclose:1", 1, kBanner + kUsage, table},
      {"report",
       {"t.tab"},
       "fclose:2",
       0,
       kBanner + "File: t.tab has a blend of 30\n",
       table},
      {"blend refused",
       {"t.tab", "300"},
       "fclose:2",
       6,
       kBanner + kIllegalBlend,
       table},
      {"in place, done",
       {"t.tab", kNewBlendText},
       "fclose:2",
       0,
       whole_conversion(in_place_message("t.tab", kOldBlend, kNewBlend)),
       converted},
      {"new copy, done",
       {"t.tab", "n.tab", kNewBlendText},
       "fclose:3",
       0,
       whole_conversion(copy_message("t.tab", kOldBlend, "n.tab", kNewBlend)),
       table},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(empty_work_folder());
    write_file("t.tab", table);
    ChildSetup setup;
    setup.stdout_path = path("out.txt");
    setup.environment = {preload(), std::string("FAULTY_IO_PAUSE=") + c.pause};
    const pid_t pid = start(c.args, setup);
    ASSERT_TRUE(wait_until_stopped(pid)) << "the run never paused";
    EXPECT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_EQ(wait_for(pid), c.status);
    EXPECT_EQ(take_stderr(), "");
    EXPECT_EQ(read_file("out.txt"), c.out);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), c.table_after));
    if (c.args.size() == 3) {
      EXPECT_TRUE(same_bytes(read_file("n.tab"), converted));
    }
  }
}

TEST_F(IoFailureTest, FailedReservationEndsBeforeTheFirstRow) {
  // fallocate failing for want of room, by quota or by limit, or for the
  // disk's own fault, ends the run 5 before its first row; only a file
  // system that cannot reserve at all leaves it to the free space, which is
  // ample here, where it can be had.  The calls are failed by strace.
  const std::string table = make_table(kTableBytes, kOldBlend, 31);
  struct Case {
    const char* error;
    int status;
    // Where the file system cannot reserve, its free space cannot be had
    // either (fstatfs failing too).
    bool no_free_space = false;
  };
  const Case kCases[] = {
      {"ENOSPC", 5}, {"EDQUOT", 5},     {"EFBIG", 5},
      {"EIO", 5},    {"EOPNOTSUPP", 0}, {"EOPNOTSUPP", 5, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.error) +
                 (c.no_free_space ? ", fstatfs failing" : ""));
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(in_place ? "in place" : "new copy");
      write_file("t.tab", table);
      // A table with holes, rewritten in place, needs the room too.
      if (in_place) {
        write_file("t.tab", table.substr(0, kEntryBytes));
        ASSERT_EQ(truncate(path("t.tab").c_str(), kTableBytes), 0);
      }
      const std::string before = read_file("t.tab");
      ChildSetup setup;
      std::vector<std::string> faults = {
          "-e", std::string("inject=fallocate:error=") + c.error};
      if (c.no_free_space) {
        faults.insert(faults.end(), {"-e", "inject=fstatfs:error=EIO"});
      }
      setup.command = under_strace(faults);
      const std::vector<std::string> args =
          in_place ? std::vector<std::string>{"t.tab", kNewBlendText}
                   : std::vector<std::string>{"t.tab", "n.tab", kNewBlendText};
      const std::string announcement =
          in_place ? in_place_message("t.tab", kOldBlend, kNewBlend)
                   : copy_message("t.tab", kOldBlend, "n.tab", kNewBlend);
      Outcome r = run(args, setup);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.status == 0 ? whole_conversion(announcement)
                                     : kBanner + announcement + kWriteError);
      if (c.status != 0) {
        EXPECT_FALSE(exists("n.tab"));
        EXPECT_TRUE(same_bytes(read_file("t.tab"), before));
      }
      (void)unlink(path("n.tab").c_str());
    }
  }
}

TEST_F(IoFailureTest, ARunFindsItsOwnLockWhateverNumbersItsFilesShow) {
  // A file system that shows one file under two numbers (the interposer
  // gives the copy's name and what it opens another number): a copy onto a
  // hard link of its input would wait for its own lock.  It is found as the
  // input, by where its locks lie, and refused at once, in either order of
  // the two locks.
  const std::string table = make_table(kTableBytes, kOldBlend, 37);
  for (const char* input : {"t.tab", "l.tab"}) {
    SCOPED_TRACE(input);
    ASSERT_TRUE(empty_work_folder());
    write_file("t.tab", table);
    ASSERT_EQ(link(path("t.tab").c_str(), path("l.tab").c_str()), 0);
    const std::string copy = std::string(input) == "t.tab" ? "l.tab" : "t.tab";
    ChildSetup setup;
    setup.environment = {preload(), "FAULTY_IO_OTHER_NUMBER=" + copy};
    setup.timeout_seconds = 30;
    Outcome r = run({input, copy, kNewBlendText}, setup);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, kBanner + "Cannot create output file: " + copy + "\n");
    EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
  }
}

TEST_F(IoFailureTest, AnotherWriterOfTheSameOpenLogOvertakesNothing) {
  // Runs that share one "> log 2>&1" share its place in the file: another
  // one's write between the run's look at the log's size and at its own
  // place (played by the interposer, which writes to standard output after
  // each) moves the place past the size, and keeps the run's text in.
  const std::string table = make_table(kTableBytes, kOldBlend, 38);
  write_file("t.tab", table);
  write_file("log.txt", "");
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "report");
    ChildSetup setup;
    setup.stdout_path = path("log.txt");
    setup.environment = {preload(), "FAULTY_IO_SHARER=1"};
    const std::vector<std::string> args =
        in_place ? std::vector<std::string>{"t.tab", kNewBlendText}
                 : std::vector<std::string>{"t.tab"};
    Outcome r = run(args, setup);
    EXPECT_EQ(r.status, 0);
    const std::string text =
        in_place
            ? whole_conversion(in_place_message("t.tab", kOldBlend, kNewBlend))
            : kBanner + "File: t.tab has a blend of 30\n";
    const std::string log = read_file("log.txt");
    EXPECT_GT(log.size(), text.size());
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), text.size())), text)
        << "the run's text is not at the end of the log";
    write_file("t.tab", table);
  }
}

TEST_F(IoFailureTest, LockCallsFailOnlyAsTheSystemSays) {
  // flock failing otherwise than for another's lock is a fault of the
  // file, which the run cannot hold as it must: in place, the input cannot
  // be opened for the run; a file system without locks lets the run go on
  // without one.  The calls are failed by strace.
  const std::string table = make_table(kTableBytes, kOldBlend, 39);
  const std::string converted =
      whole_conversion(in_place_message("t.tab", kOldBlend, kNewBlend));
  struct Case {
    const char* error;
    int status;
    std::string out;
  };
  const Case kCases[] = {
      {"EBADF", 2, kBanner + "Cannot open input file: t.tab\n"},
      {"EINVAL", 2, kBanner + "Cannot open input file: t.tab\n"},
      {"ENOLCK", 0, converted},
      {"EOPNOTSUPP", 0, converted},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    write_file("t.tab", table);
    ChildSetup setup;
    setup.command =
        under_strace({"-e", std::string("inject=flock:error=") + c.error});
    setup.timeout_seconds = 60;
    Outcome r = run({"t.tab", kNewBlendText}, setup);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), c.status == 0
                                                   ? reblended(table, kNewBlend)
                                                   : table));
  }
}

}  // namespace
