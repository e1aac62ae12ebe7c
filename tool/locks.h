// How a run takes the locks of its files, so that runs on one table take
// turns: all of them or none while it waits, as long as others hold them,
// and never a wait on its own lock.  The calls it makes of the system are
// a record of their own, which the tests replace.
#ifndef MIXFADE_TOOL_LOCKS_H_
#define MIXFADE_TOOL_LOCKS_H_

#include <cstdint>

#include "tool/platform.h"

// What a run needs of the system to take its locks.
struct LockCalls {
  LockResult (*try_lock)(int fd, LockKind kind);
  void (*unlock)(int fd);
  // The file that the one lock the process holds lies on, as the system's
  // table of locks shows it; false where it cannot tell.
  bool (*own_lock)(LockedFile* file);
  // Whether descriptors a and b are open on one file, as far as their
  // descriptions tell.
  bool (*one_file)(int a, int b);
  void (*pause)(int milliseconds);
  bool (*stop_asked)();
  // Says that the run waits for another to finish with the file it names.
  void (*say_waiting)(const char* name);
  std::int64_t (*now)();  // milliseconds, from any start
};

// Whether the files that descriptors a and b are open on are one, as their
// descriptions tell: the system's one_file.
bool described_as_one(int a, int b);

// The system's own calls.
extern const LockCalls kSystemLockCalls;

// The most files that hold a named file's bytes, beside it, that a run
// locks with it: an overlay's layer file, a loop device's file.
inline constexpr int kMaxHolders = 2;

struct Lock {
  int fd;  // -1 for none
  LockKind kind;
  const char* name;  // the file's, as the run was given it
  // Where the system's table of locks showed it, once it was held alone.
  LockedFile file;
  // The files that hold its bytes, locked with it as one: the lock is held
  // where all of them are, and else none of them.
  int holders[kMaxHolders];
  int holder_count;
};

enum LockOutcome {
  kAllLocked,        // every lock held (or its file system has none)
  kLockedOneFile,    // the two are one file: one is held, and the other
                     // would wait for it for ever
  kLockFailed,       // a lock call failed otherwise than for another's
                     // lock; none is held
  kLockWaitStopped,  // the user asked the run to stop while it waited;
                     // none is held
};

// A run says that it waits once it has waited a second, across every turn.
inline constexpr int kQuietWaitMilliseconds = 1000;
inline constexpr int kWaitStepMilliseconds = 10;

// Takes both locks (a lock of fd -1 is none), holding both or none while
// it waits: it waits for first, takes second only where it is free, and
// else lets first go and waits for second, by turns, for as long as other
// runs hold them, so that runs in any chain take turns.  Once it has
// waited a second it says so, once, unless quiet.  Where second is
// refused for first alone, the two are one file: the system's table of
// locks shows the two, each held alone, on one file, or their
// descriptions say they are one.  A lock with holders is taken as one with
// them, all or none; where one of them is refused for the other lock, by
// their descriptions, the two share bytes and are taken for one file.
// *failed is the lock whose call failed (kLockFailed).
LockOutcome lock_both(Lock* first, Lock* second, bool quiet,
                      const LockCalls& calls, const Lock** failed);

#endif  // MIXFADE_TOOL_LOCKS_H_
