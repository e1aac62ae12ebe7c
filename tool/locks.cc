#include "tool/locks.h"

#include <cstdio>

#include "tool/aliases.h"
#include "tool/console.h"

namespace {

// A run's wait: since when another run's lock has kept it waiting, and
// whether it has said so.
struct Wait {
  bool quiet;
  bool begun;
  std::int64_t since;
  bool told;
};

// Notes that lock was refused for another's: from a second after the
// first refusal on, whatever the turns between, the run says that it
// waits, once.
void refused(const Lock& lock, const LockCalls& calls, Wait* wait) {
  const std::int64_t now = calls.now();
  if (!wait->begun) {
    wait->begun = true;
    wait->since = now;
  } else if (!wait->told && !wait->quiet &&
             now - wait->since >= kQuietWaitMilliseconds) {
    calls.say_waiting(lock.name);
    wait->told = true;
  }
}

// The descriptors of lock: its file's, then its holders'.
int descriptor_count(const Lock& lock) {
  return lock.fd >= 0 ? 1 + lock.holder_count : 0;
}

int descriptor(const Lock& lock, int i) {
  return i == 0 ? lock.fd : lock.holders[i - 1];
}

void unlock_all(const Lock& lock, int count, const LockCalls& calls) {
  for (int i = 0; i < count; ++i) {
    calls.unlock(descriptor(lock, i));
  }
}

// Tries lock's file and its holders, keeping all or none: the first that
// is not had gives the result, in *refused its descriptor.
LockResult try_all(const Lock& lock, const LockCalls& calls, int* refused) {
  const int count = descriptor_count(lock);
  for (int i = 0; i < count; ++i) {
    const LockResult result = calls.try_lock(descriptor(lock, i), lock.kind);
    if (result == kLockHeldByOther || result == kLockFault) {
      unlock_all(lock, i, calls);
      *refused = descriptor(lock, i);
      return result;
    }
  }
  *refused = -1;
  return kLockTaken;
}

// Waits for lock, holding no other, until it is had, trying it again after
// each pause; false where the user asks the run to stop meanwhile.  A lock
// that the file system does not give is had.
bool wait_for(const Lock& lock, const LockCalls& calls, Wait* wait,
              LockResult* result) {
  for (;;) {
    int refused_fd;
    *result = try_all(lock, calls, &refused_fd);
    if (*result != kLockHeldByOther) {
      return true;
    }
    refused(lock, calls, wait);
    if (calls.stop_asked()) {
      return false;
    }
    calls.pause(kWaitStepMilliseconds);
  }
}

// Whether held, which the process holds alone, and refused, which a lock
// keeps from it, are one file: where the table of locks showed each held
// alone, by what it showed; else by their descriptions.
// A lock with holders is never held alone: its files are told one by their
// descriptions, the refused one (refused_fd) against each held.
bool one_file(Lock* held, const Lock& refused_lock, int refused_fd,
              const LockCalls& calls) {
  if (held->holder_count > 0 || refused_fd != refused_lock.fd) {
    for (int i = 0; i < descriptor_count(*held); ++i) {
      if (calls.one_file(descriptor(*held, i), refused_fd)) {
        return true;
      }
    }
    return false;
  }
  if (!held->file.known) {
    held->file.known = calls.own_lock(&held->file);
  }
  if (held->file.known && refused_lock.file.known) {
    return held->file.device == refused_lock.file.device &&
           held->file.number == refused_lock.file.number;
  }
  return calls.one_file(held->fd, refused_lock.fd);
}

}  // namespace

bool described_as_one(int a, int b) {
  const FileStatus x = describe_descriptor(a);
  const FileStatus y = describe_descriptor(b);
  return x.backing_count > 0 && y.backing_count > 0 &&
         same_file(x.backing[0].identity, y.backing[0].identity);
}

const LockCalls kSystemLockCalls = {
    try_lock,           unlock_file, own_lock,    described_as_one,
    sleep_milliseconds, stop_asked,  say_waiting, monotonic_milliseconds,
};

LockOutcome lock_both(Lock* first, Lock* second, bool quiet,
                      const LockCalls& calls, const Lock** failed) {
  Lock* waited_for = first->fd >= 0 ? first : second;
  Lock* other = first->fd >= 0 && second->fd >= 0 ? second : nullptr;
  if (waited_for->fd < 0) {
    return kAllLocked;
  }
  Wait wait = {quiet, false, 0, false};
  for (;;) {
    LockResult result;
    if (!wait_for(*waited_for, calls, &wait, &result)) {
      return kLockWaitStopped;
    }
    if (result == kLockFault) {
      *failed = waited_for;
      return kLockFailed;
    }
    if (other == nullptr) {
      return kAllLocked;
    }
    int refused_fd;
    result = try_all(*other, calls, &refused_fd);
    if (result == kLockTaken || result == kNoLocksHere) {
      return kAllLocked;
    }
    if (result == kLockFault) {
      unlock_all(*waited_for, descriptor_count(*waited_for), calls);
      *failed = other;
      return kLockFailed;
    }
    if (one_file(waited_for, *other, refused_fd, calls)) {
      return kLockedOneFile;
    }
    // Held by another: let this one go, and wait for that one, after a
    // pause with none held, so that turns never spin.
    refused(*other, calls, &wait);
    unlock_all(*waited_for, descriptor_count(*waited_for), calls);
    if (calls.stop_asked()) {
      return kLockWaitStopped;
    }
    calls.pause(kWaitStepMilliseconds);
    Lock* const next = other;
    other = waited_for;
    waited_for = next;
  }
}
