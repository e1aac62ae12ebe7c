// End-to-end runs of the built Mixfade binary beside other programs that
// lock its files as runs do: a run waits for as long as they hold them,
// says so once, and then judges its files as they are when its turn comes;
// and many runs that share one log keep all their text in it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/harness.h"

namespace {

TEST_F(MixfadeTest, WaitingRunJudgesTheTableAsItIsWhenItsTurnComes) {
  NEEDS_POSIX("flock");
  // A file of 100 bytes, locked by a program that makes it a whole table
  // before it lets go: the waiting run finds the whole table, not the 100
  // bytes it would have seen before its turn.
  const std::string table = make_table(kTableBytes, 5, 61);
  write_file("short.tab", table.substr(0, 100));
  LockHolder holder = hold_lock(path("short.tab"), table);
  ChildSetup setup;
  setup.stdout_path = path("out.txt");
  setup.may_write_stderr = true;
  const pid_t run_pid = start({"short.tab", "7"}, setup);
  EXPECT_EQ(once_written(stderr_path(), 30), waiting_for("short.tab"));
  EXPECT_EQ(waitpid(run_pid, nullptr, WNOHANG), 0) << "the run did not wait";
  (void)close(holder.go);
  EXPECT_EQ(wait_for(holder.pid, 60), 0);
  EXPECT_EQ(wait_for(run_pid, 60), 0);
  EXPECT_EQ(read_file("out.txt"),
            whole_conversion(in_place_message("short.tab", 5, 7)));
  EXPECT_TRUE(same_bytes(read_file("short.tab"), reblended(table, 7)));
}

TEST_F(MixfadeTest, RunWaitsForAsLongAsAnotherHoldsOneOfItsFiles) {
  NEEDS_POSIX("flock");
  // A program that keeps one of the copy's two files locked at all times,
  // taking the other before it lets one go, as a script that locks a
  // folder's files by turns does: the run waits for as long as it goes on,
  // says so within two seconds, once, and copies once it stops.
  const int seconds = program_runner().empty() ? 15 : 4;
  const std::string a = make_table(kTableBytes, 8, 62);
  write_file("A.tab", a);
  write_file("B.tab", make_table(kTableBytes, 9, 63));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t swapper = fork();
  if (swapper == 0) {
    (void)close(ready[0]);
    const int fd_a = open(path("A.tab").c_str(), O_RDONLY);
    const int fd_b = open(path("B.tab").c_str(), O_RDONLY);
    if (fd_a < 0 || fd_b < 0 || flock(fd_b, LOCK_EX) != 0 ||
        write(ready[1], "x", 1) != 1) {
      _exit(1);
    }
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (flock(fd_a, LOCK_EX) != 0 || flock(fd_b, LOCK_UN) != 0) {
        _exit(1);
      }
      usleep(20000);
      if (flock(fd_b, LOCK_EX) != 0 || flock(fd_a, LOCK_UN) != 0) {
        _exit(1);
      }
      usleep(20000);
    }
    _exit(0);
  }
  (void)close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the swapper never held a lock";
  (void)close(ready[0]);
  const auto started = std::chrono::steady_clock::now();
  ChildSetup setup;
  setup.stdout_path = path("out.txt");
  setup.may_write_stderr = true;
  const pid_t run_pid = start({"A.tab", "B.tab", "9"}, setup);
  const std::string said = once_written(stderr_path(), 30);
  const auto said_after = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(said == waiting_for("A.tab") || said == waiting_for("B.tab"))
      << said;
  if (program_runner().empty()) {
    EXPECT_LT(said_after, std::chrono::seconds(2));
  }
  EXPECT_EQ(wait_for(swapper, seconds + 60), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(seconds));
  EXPECT_EQ(wait_for(run_pid, 60), 0);
  EXPECT_EQ(take_stderr(), said) << "said more than once";
  EXPECT_EQ(read_file("out.txt"),
            whole_conversion(copy_message("A.tab", 8, "B.tab", 9)));
  EXPECT_TRUE(same_bytes(read_file("B.tab"), reblended(a, 9)));
}

TEST_F(MixfadeTest, RunsThatShareOneLogKeepAllTheirText) {
  NEEDS_POSIX("an open file shared by processes");
  // "( Mixfade S.tab O1.tab 5 & ... ; wait ) > log 2>&1", a thousand runs,
  // twelve at a time: all of them share the log's one place, and each
  // run's text is in it whole.
  const int runs = program_runner().empty() ? 1000 : 120;
  constexpr int kBatch = 12;
  const std::string table = make_table(kTableBytes, 10, 64);
  write_file("S.tab", table);
  const int log = open(path("log.txt").c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(log, 0);
  int failed = 0;
  for (int first = 0; first < runs; first += kBatch) {
    std::vector<pid_t> batch;
    for (int k = 0; k < kBatch && first + k < runs; ++k) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (chdir(dir_.c_str()) != 0 || dup2(log, 1) != 1 ||
            dup2(log, 2) != 2) {
          _exit(121);
        }
        for (int sig = 1; sig < NSIG; ++sig) {
          signal(sig, SIG_DFL);
        }
        std::vector<std::string> words = command_words();
        words.insert(words.end(),
                     {"S.tab", "O" + std::to_string(k) + ".tab", "5"});
        exec_words(words);
      }
      batch.push_back(pid);
    }
    for (pid_t pid : batch) {
      failed += wait_for(pid, 120) != 0 ? 1 : 0;
    }
  }
  (void)close(log);
  EXPECT_EQ(failed, 0);
  const std::string text = read_file("log.txt");
  std::size_t expected_size = 0;
  for (int k = 0; k < kBatch; ++k) {
    const std::string whole = whole_conversion(
        copy_message("S.tab", 10, "O" + std::to_string(k) + ".tab", 5));
    int found = 0;
    for (std::size_t at = text.find(whole); at != std::string::npos;
         at = text.find(whole, at + whole.size())) {
      ++found;
    }
    const int ran = runs / kBatch + (k < runs % kBatch ? 1 : 0);
    EXPECT_EQ(found, ran) << "O" << k << ".tab";
    expected_size += static_cast<std::size_t>(ran) * whole.size();
  }
  EXPECT_EQ(text.size(), expected_size);
}

}  // namespace
