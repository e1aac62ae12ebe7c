// What the tests of disks and file systems set up for themselves: loop
// devices, mounts in a namespace of the test's own, and runs onto them.
#ifndef MIXFADE_TESTS_MOUNTS_H_
#define MIXFADE_TESTS_MOUNTS_H_

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/harness.h"

// Puts the test's process in a mount namespace of its own, whose mounts
// nothing else sees and which go with it; false (errno set) where that is
// not allowed.
inline bool own_mount_namespace() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// One test at a time sets up loop devices, whose free numbers two tests
// would otherwise race for; held while the test lives.
struct LoopDevicesHeld {
  int fd = -1;
  LoopDevicesHeld() {
    // Beside the program under test, in the build: the suite leaves
    // nothing outside it.
    const std::string program = program_under_test();
    const std::string lock =
        program.substr(0, program.rfind('/') + 1) + "loop-devices.lock";
    fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      usleep(10000);
    }
  }
  ~LoopDevicesHeld() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// Skips a test where it cannot set up loop devices; else holds them for
// the test's life.
#define NEEDS_LOOP_DEVICES()                             \
  NEEDS_POSIX("loop devices");                           \
  if (geteuid() != 0) {                                  \
    GTEST_SKIP() << "only root can set up loop devices"; \
  }                                                      \
  const LoopDevicesHeld held

// A loop device over a file of the test's, detached when it goes.
struct LoopDevice {
  std::string name;  // "" when none could be set up
  // options: as losetup takes them ("--offset 2560").
  explicit LoopDevice(const std::string& file,
                      const std::string& options = "") {
    std::string command =
        "losetup --find --show " + options + " '" + file + "' 2>/dev/null";
    std::FILE* losetup = popen(command.c_str(), "r");
    char line[256] = {};
    bool named = losetup != nullptr && std::fgets(line, sizeof line, losetup);
    if (losetup != nullptr && pclose(losetup) == 0 && named) {
      name = line;
      name.erase(name.find_last_not_of('\n') + 1);
    }
  }
  ~LoopDevice() {
    if (!name.empty()) {
      EXPECT_EQ(std::system(("losetup -d '" + name + "'").c_str()), 0);
    }
  }
};

// Runs command (sh) and tells whether it ended 0.
inline bool shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// A run onto a device, an image or a file of it, under a runner where one
// is given (a lookup in sysfs failing).
struct DeviceCase {
  const char* command;  // after "Mixfade", as parse_command_line reads it
  int status;
  std::string out = "";
  std::string err = "";
  std::vector<std::string> runner = {};  // the program alone when empty
};

// Runs each case through run_line, names standing for devices in commands.
template <std::size_t N, typename RunLine>
void expect_device_cases(const DeviceCase (&cases)[N],
                         const std::map<std::string, std::string>& names,
                         RunLine run_line) {
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.command + std::string(c.runner.empty()
                                             ? ""
                                             : ", a lookup in sysfs failing"));
    ChildSetup setup;
    setup.command = c.runner;
    setup.may_write_stderr = true;
    Outcome r = run_line(parse_command_line(c.command, names), setup);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Mount points of a test, each detached when it goes, the last first, so
// that the test's folder can be removed whatever failed.
struct Unmounted {
  std::vector<std::string> at;
  ~Unmounted() {
    for (auto point = at.rbegin(); point != at.rend(); ++point) {
      (void)umount2(point->c_str(), MNT_DETACH);
    }
  }
};

#endif  // MIXFADE_TESTS_MOUNTS_H_
