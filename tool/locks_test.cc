#include "tool/locks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace {

// Other runs' turns, played on a clock of the test's own: flock's rules
// on a few files, each descriptor of the run on one of them, and other
// runs that hold a file exclusively from one time to another.
struct Holding {
  int file;
  std::int64_t from;  // milliseconds
  std::int64_t to;
};

constexpr int kDescriptors = 8;

struct Fake {
  int file_of[kDescriptors];  // -1: a descriptor no lock can be on
  LockKind held_kind[kDescriptors];
  bool held[kDescriptors];  // by the run, through that descriptor
  std::vector<Holding> others;
  std::int64_t now;
  bool lock_table;                  // the system's table of locks can be read
  bool described_as_one;            // the descriptions tell two of one file
  LockResult forced[kDescriptors];  // kLockTaken: as flock decides
  std::int64_t stop_at;             // the user asks the run to stop
  std::vector<std::string> said;
  std::vector<std::int64_t> said_at;
  bool paused_holding;  // a pause while the run held a lock
  int pauses;
};

Fake fake;

bool other_holds(int file) {
  for (const Holding& h : fake.others) {
    if (h.file == file && fake.now >= h.from && fake.now < h.to) {
      return true;
    }
  }
  return false;
}

LockResult fake_try_lock(int fd, LockKind kind) {
  if (fake.forced[fd] != kLockTaken) {
    return fake.forced[fd];
  }
  const int file = fake.file_of[fd];
  if (other_holds(file)) {
    return kLockHeldByOther;
  }
  for (int other = 0; other < kDescriptors; ++other) {
    if (other != fd && fake.held[other] && fake.file_of[other] == file &&
        (kind == kExclusiveLock || fake.held_kind[other] == kExclusiveLock)) {
      return kLockHeldByOther;
    }
  }
  fake.held[fd] = true;
  fake.held_kind[fd] = kind;
  return kLockTaken;
}

void fake_unlock(int fd) {
  fake.held[fd] = false;
}

bool fake_own_lock(LockedFile* file) {
  int found = 0;
  for (int fd = 0; fd < kDescriptors; ++fd) {
    if (fake.held[fd]) {
      ++found;
      file->device = 7;
      file->number = static_cast<std::uint64_t>(fake.file_of[fd]);
    }
  }
  return fake.lock_table && found == 1;
}

bool fake_one_file(int a, int b) {
  return fake.described_as_one && fake.file_of[a] == fake.file_of[b];
}

void fake_pause(int milliseconds) {
  for (bool held : fake.held) {
    fake.paused_holding = fake.paused_holding || held;
  }
  fake.now += milliseconds;
  ++fake.pauses;
}

bool fake_stop_asked() {
  return fake.now >= fake.stop_at;
}

void fake_say_waiting(const char* name) {
  fake.said.push_back(name);
  fake.said_at.push_back(fake.now);
}

std::int64_t fake_now() {
  return fake.now;
}

constexpr LockCalls kFakeCalls = {
    fake_try_lock, fake_unlock,     fake_own_lock,    fake_one_file,
    fake_pause,    fake_stop_asked, fake_say_waiting, fake_now,
};

// A holder that keeps one of files a and b locked at all times for
// milliseconds: it takes the other before it lets one go.
std::vector<Holding> swapping(int a, int b, std::int64_t milliseconds) {
  std::vector<Holding> turns;
  for (std::int64_t at = 0; at < milliseconds; at += 100) {
    turns.push_back({(at / 100) % 2 == 0 ? a : b, at, at + 110});
  }
  return turns;
}

struct LockCase {
  const char* what;
  int first_file;   // descriptor 3's
  int second_file;  // descriptor 4's; -1 for no second lock
  std::vector<Holding> others;
  LockOutcome outcome;
  std::vector<std::string> said;
  std::int64_t ends_after;   // milliseconds, at least
  std::int64_t ends_before;  // and less
  bool lock_table = true;
  bool described_as_one = false;
  LockResult first_forced = kLockTaken;
  LockResult second_forced = kLockTaken;
  std::int64_t stop_at = INT64_MAX;
  bool quiet = false;
};

TEST(LockBothTest, WaitsAsLongAsOthersHoldAndNeverForItself) {
  const LockCase kCases[] = {
      {"free", 0, 1, {}, kAllLocked, {}, 0, 1},
      {"one lock", 0, -1, {}, kAllLocked, {}, 0, 1},
      {"the first held for half a second",
       0,
       1,
       {{0, 0, 500}},
       kAllLocked,
       {},
       500,
       520},
      {"the second held for three seconds",
       0,
       1,
       {{1, 0, 3000}},
       kAllLocked,
       {"b.tab"},
       3000,
       3030},
      {"quiet",
       0,
       1,
       {{1, 0, 3000}},
       kAllLocked,
       {},
       3000,
       3030,
       true,
       false,
       kLockTaken,
       kLockTaken,
       INT64_MAX,
       true},
      // No count of turns turns the wait into a refusal, and the second of
      // waiting is counted across them.
      {"a holder swapping the two for two minutes",
       0,
       1,
       swapping(0, 1, 120000),
       kAllLocked,
       {"b.tab"},
       120000,
       120100},
      {"one file under two names", 0, 0, {}, kLockedOneFile, {}, 0, 30},
      {"one file, told by the descriptions alone",
       0,
       0,
       {},
       kLockedOneFile,
       {},
       0,
       1,
       false,
       true},
      // Where nothing tells, the run waits until it is stopped.
      {"one file that nothing tells",
       0,
       0,
       {},
       kLockWaitStopped,
       {"b.tab"},
       5000,
       5030,
       false,
       false,
       kLockTaken,
       kLockTaken,
       5000},
      {"stopped while it waits",
       0,
       1,
       {{0, 0, 60000}},
       kLockWaitStopped,
       {"a.tab"},
       2000,
       2020,
       true,
       false,
       kLockTaken,
       kLockTaken,
       2000},
      {"the first's lock call fails",
       0,
       1,
       {},
       kLockFailed,
       {},
       0,
       1,
       true,
       false,
       kLockFault},
      {"the second's lock call fails",
       0,
       1,
       {},
       kLockFailed,
       {},
       0,
       1,
       true,
       false,
       kLockTaken,
       kLockFault},
      {"a file system without locks",
       0,
       1,
       {},
       kAllLocked,
       {},
       0,
       1,
       true,
       false,
       kNoLocksHere,
       kNoLocksHere},
  };
  for (const LockCase& c : kCases) {
    SCOPED_TRACE(c.what);
    fake = {};
    for (int& file : fake.file_of) {
      file = -1;
    }
    fake.file_of[3] = c.first_file;
    fake.file_of[4] = c.second_file;
    fake.others = c.others;
    fake.lock_table = c.lock_table;
    fake.described_as_one = c.described_as_one;
    fake.forced[3] = c.first_forced;
    fake.forced[4] = c.second_forced;
    fake.stop_at = c.stop_at;
    Lock first = {3, kSharedLock, "a.tab", {}, {}, 0};
    Lock second = {
        c.second_file >= 0 ? 4 : -1, kExclusiveLock, "b.tab", {}, {}, 0};
    const Lock* failed = nullptr;
    EXPECT_EQ(lock_both(&first, &second, c.quiet, kFakeCalls, &failed),
              c.outcome);
    EXPECT_EQ(fake.said, c.said);
    for (std::int64_t at : fake.said_at) {
      EXPECT_GE(at, kQuietWaitMilliseconds);
      EXPECT_LT(at, kQuietWaitMilliseconds + 50);
    }
    EXPECT_GE(fake.now, c.ends_after);
    EXPECT_LT(fake.now, c.ends_before);
    EXPECT_FALSE(fake.paused_holding) << "waited holding a lock";
    const int held = fake.held[3] + fake.held[4];
    switch (c.outcome) {
      case kAllLocked:
        EXPECT_EQ(held, c.second_file < 0 || c.first_forced != kLockTaken
                            ? (c.first_forced == kLockTaken ? 1 : 0)
                            : 2);
        break;
      case kLockedOneFile:
        EXPECT_EQ(held, 1);
        break;
      case kLockFailed:
        EXPECT_EQ(held, 0);
        EXPECT_EQ(failed, c.first_forced == kLockFault ? &first : &second);
        break;
      case kLockWaitStopped:
        EXPECT_EQ(held, 0);
        break;
    }
  }
}

TEST(LockBothTest, HoldersAreLockedWithTheirFileAllOrNone) {
  // The second lock's file has a holder (descriptor 5): it is held with
  // the file or not at all, waited for as the file is, and where it is the
  // first lock's file the two are one.
  struct HolderCase {
    const char* what;
    int holder_file;
    std::vector<Holding> others;
    bool described_as_one;
    LockResult holder_forced;
    LockOutcome outcome;
    std::vector<std::string> said;
    std::int64_t ends_after;
    std::int64_t ends_before;
  };
  const HolderCase kCases[] = {
      {"free", 2, {}, false, kLockTaken, kAllLocked, {}, 0, 1},
      {"the holder held for three seconds",
       2,
       {{2, 0, 3000}},
       false,
       kLockTaken,
       kAllLocked,
       {"b.tab"},
       3000,
       3030},
      {"the holder is the first's file",
       0,
       {},
       true,
       kLockTaken,
       kLockedOneFile,
       {},
       0,
       1},
      {"the holder's lock call fails",
       2,
       {},
       false,
       kLockFault,
       kLockFailed,
       {},
       0,
       1},
  };
  for (const HolderCase& c : kCases) {
    SCOPED_TRACE(c.what);
    fake = {};
    for (int& file : fake.file_of) {
      file = -1;
    }
    fake.file_of[3] = 0;
    fake.file_of[4] = 1;
    fake.file_of[5] = c.holder_file;
    fake.others = c.others;
    fake.lock_table = true;
    fake.described_as_one = c.described_as_one;
    fake.forced[5] = c.holder_forced;
    fake.stop_at = 5000;
    Lock first = {3, kSharedLock, "a.tab", {}, {}, 0};
    Lock second = {4, kExclusiveLock, "b.tab", {}, {5}, 1};
    const Lock* failed = nullptr;
    EXPECT_EQ(lock_both(&first, &second, false, kFakeCalls, &failed),
              c.outcome);
    EXPECT_EQ(fake.said, c.said);
    EXPECT_GE(fake.now, c.ends_after);
    EXPECT_LT(fake.now, c.ends_before);
    EXPECT_FALSE(fake.paused_holding) << "waited holding a lock";
    const int held = fake.held[3] + fake.held[4] + fake.held[5];
    EXPECT_EQ(held, c.outcome == kAllLocked       ? 3
                    : c.outcome == kLockedOneFile ? 1
                                                  : 0);
    if (c.outcome == kLockFailed) {
      EXPECT_EQ(failed, &second);
    }
  }
}

#ifndef _WIN32

std::vector<std::string> said_here;

void say_here(const char* name) {
  said_here.push_back(name);
}

bool descriptions_tell_nothing(int /*a*/, int /*b*/) {
  return false;
}

// A scratch file of the test's own, and its name.
std::string scratch_file(const char* what) {
  const char* tmp = std::getenv("TMPDIR");
  std::string name =
      std::string(tmp != nullptr ? tmp : "/tmp") + "/mixfade-lock-XXXXXX";
  const int fd = mkstemp(name.data());
  EXPECT_GE(fd, 0) << what;
  (void)close(fd);
  return name;
}

// Holds an exclusive lock on the file at name for milliseconds in a child
// of its own, and returns once it holds it.
pid_t hold_for(const std::string& name, int milliseconds) {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) {
      _exit(1);
    }
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
    _exit(0);
  }
  char byte;
  (void)close(ready[1]);
  EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the holder never held its lock";
  (void)close(ready[0]);
  return pid;
}

TEST(LockBothTest, TheSameOnTheSystemsOwnCalls) {
  // As the fake plays them: the descriptions kept from telling, so that
  // one file under two descriptors is found by the table of locks alone.
  LockCalls calls = kSystemLockCalls;
  calls.one_file = descriptions_tell_nothing;
  calls.say_waiting = say_here;
  const std::string a = scratch_file("a");
  const std::string b = scratch_file("b");
  struct Case {
    const char* what;
    bool one_file;
    int held_ms;  // by another process, on b; 0 for none
    LockOutcome outcome;
    std::vector<std::string> said;
  };
  const Case kCases[] = {
      {"free", false, 0, kAllLocked, {}},
      {"one file under two descriptors", true, 0, kLockedOneFile, {}},
      {"the second held for 0.3 s", false, 300, kAllLocked, {}},
      {"the second held for 1.5 s", false, 1500, kAllLocked, {"b.tab"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    said_here.clear();
    const int fd_a = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int fd_b =
        open(c.one_file ? a.c_str() : b.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_a, 0);
    ASSERT_GE(fd_b, 0);
    const pid_t holder = c.held_ms > 0 ? hold_for(b, c.held_ms) : -1;
    Lock first = {fd_a, kSharedLock, "a.tab", {}, {}, 0};
    Lock second = {fd_b, kExclusiveLock, "b.tab", {}, {}, 0};
    const Lock* failed = nullptr;
    EXPECT_EQ(lock_both(&first, &second, false, calls, &failed), c.outcome);
    EXPECT_EQ(said_here, c.said);
    if (holder > 0) {
      int status = 0;
      EXPECT_EQ(waitpid(holder, &status, 0), holder);
      EXPECT_EQ(status, 0);
    }
    (void)close(fd_a);
    (void)close(fd_b);
  }
  // A descriptor that cannot hold a lock is a fault, not "no locks here".
  const int path_only = open(a.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(path_only, 0);
  EXPECT_EQ(try_lock(path_only, kSharedLock), kLockFault);
  (void)close(path_only);
  (void)unlink(a.c_str());
  (void)unlink(b.c_str());
}

#endif

}  // namespace
