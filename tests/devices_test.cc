// End-to-end runs of the built Mixfade binary on disks and file systems:
// loop devices, device nodes, and files of different file systems.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/harness.h"

namespace {

// --- Telling files apart -------------------------------------------------

TEST_F(MixfadeTest, FilesOnTwoFileSystemsAreNotTheSameForSharingAnInode) {
  NEEDS_POSIX("mount namespaces");
  // Two fresh tmpfs mounts number their files alike, so the input and the
  // copy have one inode number on two devices.  Needs a mount namespace of
  // the test's own.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  for (const char* folder : {"a", "b"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    ASSERT_EQ(mount("none", path(folder).c_str(), "tmpfs", 0, nullptr), 0);
  }
  const std::string table = make_table(kTableBytes, 3);
  write_file("a/t.tab", table);
  write_file("b/o.tab", "an older copy");
  struct stat in;
  struct stat out;
  ASSERT_EQ(stat(path("a/t.tab").c_str(), &in), 0);
  ASSERT_EQ(stat(path("b/o.tab").c_str(), &out), 0);
  if (in.st_ino != out.st_ino || in.st_dev == out.st_dev) {
    (void)umount2(path("a").c_str(), MNT_DETACH);
    (void)umount2(path("b").c_str(), MNT_DETACH);
    GTEST_SKIP() << "these tmpfs mounts do not share inode numbers";
  }

  Outcome r = run({"a/t.tab", "b/o.tab", "4"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, whole_conversion(copy_message("a/t.tab", 3, "b/o.tab", 4)));
  EXPECT_TRUE(same_bytes(read_file("b/o.tab"), reblended(table, 4)));
  EXPECT_EQ(umount2(path("a").c_str(), MNT_DETACH), 0);
  EXPECT_EQ(umount2(path("b").c_str(), MNT_DETACH), 0);
}

struct LoopDevice {
  std::string name;  // "" when none could be set up
  explicit LoopDevice(const std::string& file) {
    std::string command = "losetup --find --show '" + file + "' 2>/dev/null";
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

TEST_F(MixfadeTest, DiskIsOneFileByAnyNodeAndAsTheFileBehindIt) {
  NEEDS_POSIX("loop devices");
  // A disk is a file like any other: every node of it is the one disk, and
  // a loop device is also the file it is backed by.  A copy onto the input's
  // disk is refused, a standard stream onto the copy's disk is silenced, and
  // a disk of less than a table is not converted; a copy onto another disk
  // is written into it, without emptying it.
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can set up a loop device";
  }
  const std::string table = make_table(kTableBytes, 3, 12);
  const std::string disk = make_table(2 * kTableBytes, 40, 13);
  const std::string small = make_table(kTableBytes / 2, 41, 14);
  write_file("t.tab", table);
  write_file("disk.img", disk);
  write_file("small.img", small);
  const LoopDevice over_disk(path("disk.img"));
  const LoopDevice over_table(path("t.tab"));
  const LoopDevice over_small(path("small.img"));
  if (over_disk.name.empty() || over_table.name.empty() ||
      over_small.name.empty()) {
    GTEST_SKIP() << "no loop devices here (losetup --find)";
  }
  struct stat st;
  ASSERT_EQ(stat(over_disk.name.c_str(), &st), 0);
  ASSERT_EQ(mknod(path("alias").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
  const std::string L = over_disk.name;
  const std::string T = over_table.name;
  const std::string S = over_small.name;
  const std::string kCopied = reblended(table, 9) + disk.substr(kTableBytes);

  struct Case {
    std::string shell;
    std::vector<std::string> args;
    std::string stdout_path = "";  // instead of the test's pipe
    std::vector<ChildSetup::Redirect> redirects = {};
    int status;
    std::string out = "";
    std::string err = "";
    std::string disk_after;  // what L holds afterwards
  };
  const Case kCases[] = {
      {.shell = "t.tab L 9 >L",
       .args = {"t.tab", L, "9"},
       .stdout_path = L,
       .status = 3,
       .err = kStdoutNotice,
       .disk_after = disk},
      {.shell = "t.tab L 9 >>disk.img",
       .args = {"t.tab", L, "9"},
       .redirects = {{1, "disk.img", O_WRONLY | O_APPEND}},
       .status = 3,
       .err = kStdoutNotice,
       .disk_after = disk},
      {.shell = "L alias 23",
       .args = {L, "alias", "23"},
       .status = 3,
       .out = kBanner + "Cannot create output file: alias\n",
       .disk_after = disk},
      {.shell = "t.tab T 64, T over t.tab",
       .args = {"t.tab", T, "64"},
       .status = 3,
       .out = kBanner + "Cannot create output file: " + T + "\n",
       .disk_after = disk},
      {.shell = "T t.tab 64, T over t.tab",
       .args = {T, "t.tab", "64"},
       .status = 3,
       .out = kBanner + "Cannot create output file: t.tab\n",
       .disk_after = disk},
      {.shell = "S 64, S half a table",
       .args = {S, "64"},
       .status = 4,
       .out = kBanner + in_place_message(S, 41, 64) + kReadError,
       .disk_after = disk},
      {.shell = "S o.tab 64, S half a table",
       .args = {S, "o.tab", "64"},
       .status = 4,
       .out = kBanner + copy_message(S, 41, "o.tab", 64) + kReadError,
       .disk_after = disk},
      {.shell = "t.tab alias 9",
       .args = {"t.tab", "alias", "9"},
       .status = 0,
       .out = whole_conversion(copy_message("t.tab", 3, "alias", 9)),
       .disk_after = kCopied},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shell);
    ChildSetup setup;
    setup.stdout_path = c.stdout_path;
    setup.redirects = c.redirects;
    setup.may_write_stderr = true;
    Outcome r = run(c.args, setup);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::string on_disk;
    ASSERT_TRUE(read_whole(L, &on_disk));
    EXPECT_TRUE(same_bytes(on_disk, c.disk_after));
    EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
    EXPECT_TRUE(same_bytes(read_file("small.img"), small));
    EXPECT_FALSE(exists("o.tab"));
  }
}

}  // namespace
