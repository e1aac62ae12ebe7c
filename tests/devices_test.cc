// End-to-end runs of the built Mixfade binary on disks and file systems:
// loop devices, device nodes, and files of different file systems.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/harness.h"
#include "tests/mounts.h"

namespace {

// --- Telling files apart -------------------------------------------------

TEST_F(MixfadeTest, FilesOnTwoFileSystemsAreNotTheSameForSharingAnInode) {
  NEEDS_POSIX("mount namespaces");
  // Two fresh tmpfs mounts number their files alike, so the input and the
  // copy have one inode number on two devices.  Needs a mount namespace of
  // the test's own.
  if (!own_mount_namespace()) {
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

TEST_F(MixfadeTest, DiskIsOneFileByAnyNodeAndAsTheFileBehindIt) {
  NEEDS_LOOP_DEVICES();
  // A disk is a file like any other: every node of it is the one disk, and
  // a loop device is also the file it is backed by.  A copy onto the input's
  // disk is refused, a standard stream onto the copy's disk is silenced, and
  // a disk of less than a table is not converted; a copy onto another disk
  // is written into it, without emptying it.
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

  const std::map<std::string, std::string> kNames = {
      {"L", L}, {"T", T}, {"S", S}};
  struct Case {
    const char* command;  // after "Mixfade", as parse_command_line reads it
    const char* note = "";
    int status;
    std::string out = "";
    std::string err = "";
    std::string disk_after;  // what L holds afterwards
  };
  const Case kCases[] = {
      {.command = "t.tab L 9 >L",
       .status = 3,
       .err = kept_out_of(L),
       .disk_after = disk},
      {.command = "t.tab L 9 >alias",
       .note = "alias a node of L's own",
       .status = 3,
       .err = kept_out_of(L),
       .disk_after = disk},
      {.command = "t.tab L 9 >>disk.img",
       .status = 3,
       .err = kept_out_of(L),
       .disk_after = disk},
      // The usage text as well, which names no file.
      {.command = ">L",
       .note = "usage onto a disk",
       .status = 1,
       .err = kKeptOffBytes,
       .disk_after = disk},
      {.command = "L alias 23",
       .status = 3,
       .out = kBanner + "Cannot create output file: alias\n",
       .disk_after = disk},
      {.command = "t.tab T 64",
       .note = "T over t.tab",
       .status = 3,
       .out = kBanner + "Cannot create output file: " + T + "\n",
       .disk_after = disk},
      {.command = "T t.tab 64",
       .note = "T over t.tab",
       .status = 3,
       .out = kBanner + "Cannot create output file: t.tab\n",
       .disk_after = disk},
      {.command = "S 64",
       .note = "S half a table",
       .status = 4,
       .out = kBanner + in_place_message(S, 41, 64) + kReadError,
       .disk_after = disk},
      {.command = "S o.tab 64",
       .note = "S half a table",
       .status = 4,
       .out = kBanner + copy_message(S, 41, "o.tab", 64) + kReadError,
       .disk_after = disk},
      {.command = "t.tab alias 9",
       .status = 0,
       .out = whole_conversion(copy_message("t.tab", 3, "alias", 9)),
       .disk_after = kCopied},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.note);
    ChildSetup setup;
    setup.may_write_stderr = true;
    Outcome r = run_line(parse_command_line(c.command, kNames), setup);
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

TEST_F(MixfadeTest, StackedDevicesAreFollowedToTheFileBehindThem) {
  NEEDS_LOOP_DEVICES();
  // A loop device over a loop device over t.tab is t.tab too, with an
  // offset or without; two loop devices over one file are one.  A run knows
  // each of them by any node: a copy onto one of the input is refused, a
  // standard stream onto one is silenced, and one that the user may not open
  // is still known, by what the kernel shows of it to all.
  const std::string table = make_table(kTableBytes, 3, 15);
  const std::string disk = make_table(2 * kTableBytes, 40, 16);
  write_file("t.tab", table);
  write_file("disk.img", disk);
  write_file("gone.img", disk);
  const LoopDevice a(path("t.tab"));
  if (a.name.empty()) {
    GTEST_SKIP() << "no loop devices here (losetup --find)";
  }
  const LoopDevice b(a.name);
  const LoopDevice shifted(a.name, "--offset 2560");
  const LoopDevice x(path("disk.img"));
  const LoopDevice y(path("disk.img"));
  const LoopDevice gone(path("gone.img"));
  ASSERT_FALSE(b.name.empty() || shifted.name.empty() || x.name.empty() ||
               y.name.empty() || gone.name.empty());
  // Known to the device alone, by the file's number, once it has no name.
  ASSERT_EQ(unlink(path("gone.img").c_str()), 0);
  const std::string kCannotCreate = "Cannot create output file: ";
  const std::map<std::string, std::string> kNames = {
      {"A", a.name}, {"B", b.name}, {"C", shifted.name},
      {"X", x.name}, {"Y", y.name}, {"G", gone.name}};
  struct Case {
    const char* command;  // after "Mixfade", as parse_command_line reads it
    const char* note = "";
    bool unprivileged = false;
    int status;
    std::string out = "";
    std::string err = "";
    std::string table_after;
  };
  const Case kCases[] = {
      {.command = "t.tab B 64",
       .note = "B over A over t.tab",
       .status = 3,
       .out = kBanner + kCannotCreate + b.name + "\n",
       .table_after = table},
      {.command = "t.tab C 64",
       .note = "C over A at a row's offset",
       .status = 3,
       .out = kBanner + kCannotCreate + shifted.name + "\n",
       .table_after = table},
      {.command = "B t.tab 64",
       .status = 3,
       .out = kBanner + kCannotCreate + "t.tab\n",
       .table_after = table},
      {.command = "X Y 64",
       .note = "both over disk.img",
       .status = 3,
       .out = kBanner + kCannotCreate + y.name + "\n",
       .table_after = table},
      {.command = "t.tab 64 1<>B",
       .status = 5,
       .err = kept_out_of("t.tab"),
       .table_after = reblended(table, 64)},
      {.command = "A 64 >>t.tab",
       .note = "as a user who may not open A",
       .unprivileged = true,
       .status = 2,
       .err = kept_out_of(a.name),
       .table_after = table},
      // Neither the node nor the file behind it can be told: both streams,
      // files here, are silenced.
      {.command = "G 64 >>t.tab",
       .note = "as a user who may not open G",
       .unprivileged = true,
       .status = 2,
       .table_after = table},
      {.command = "t.tab G 5",
       .note = "G over a file since removed",
       .status = 0,
       .out = whole_conversion(copy_message("t.tab", 3, gone.name, 5)),
       .table_after = table},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.note);
    write_file("t.tab", table);
    ChildSetup setup;
    setup.drop_privileges = c.unprivileged;
    setup.may_write_stderr = true;
    Outcome r = run_line(parse_command_line(c.command, kNames), setup);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), c.table_after));
    EXPECT_TRUE(same_bytes(read_file("disk.img"), disk));
  }
  std::string on_gone;
  ASSERT_TRUE(read_whole(gone.name, &on_gone));
  EXPECT_TRUE(
      same_bytes(on_gone, reblended(table, 5) + disk.substr(kTableBytes)));
}

// The program under strace, which fails every look at sysfs's file named
// leaf about disk: what cannot be told of a disk may hold any file.
std::vector<std::string> sysfs_lookup_fails(dev_t disk, const char* leaf) {
  return under_strace({"-e", "trace=%%stat", "-e", "inject=%%stat:error=EIO",
                       "-P",
                       "/sys/dev/block/" + std::to_string(major(disk)) + ":" +
                           std::to_string(minor(disk)) + "/" + leaf});
}

TEST_F(MixfadeTest, FileSystemInAnImageIsThatImage) {
  NEEDS_POSIX("loop mounts");
  // The file system that holds the input, in an image behind a loop
  // device: a copy onto the image or the device would write over the input
  // and is refused, as is a copy into the file system from the image; two
  // files of it are two files.  Needs a mount namespace of the test's own.
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can mount a file system";
  }
  const LoopDevicesHeld held;
  if (!own_mount_namespace()) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  ASSERT_TRUE(shell("head -c 8M /dev/zero > '" + path("fs.img") + "'"));
  if (!shell("mke2fs -q -F '" + path("fs.img") + "' >/dev/null 2>&1")) {
    GTEST_SKIP() << "mke2fs cannot make a file system here";
  }
  const LoopDevice loop(path("fs.img"));
  if (loop.name.empty()) {
    GTEST_SKIP() << "no loop devices here (losetup --find)";
  }
  ASSERT_EQ(mkdir(path("mnt").c_str(), 0755), 0);
  ASSERT_EQ(mount(loop.name.c_str(), path("mnt").c_str(), "ext2", 0, nullptr),
            0)
      << std::strerror(errno);
  const std::string table = make_table(kTableBytes, 8, 17);
  write_file("mnt/t.tab", table);
  write_file("mnt/o.tab", "an older copy");
  ASSERT_TRUE(shell("sync"));
  std::string image;
  ASSERT_TRUE(read_whole(path("fs.img"), &image));
  const std::string kCannotCreate = "Cannot create output file: ";
  struct stat device;
  ASSERT_EQ(stat(loop.name.c_str(), &device), 0);
  const std::map<std::string, std::string> kNames = {{"L", loop.name}};
  const DeviceCase kCases[] = {
      {.command = "mnt/t.tab fs.img 64",
       .status = 3,
       .out = kBanner + kCannotCreate + "fs.img\n"},
      {.command = "mnt/t.tab fs.img 64",
       .status = 3,
       .out = kBanner + kCannotCreate + "fs.img\n",
       .runner = sysfs_lookup_fails(device.st_rdev, "loop")},
      {.command = "mnt/t.tab L 64",
       .status = 3,
       .out = kBanner + kCannotCreate + loop.name + "\n"},
      {.command = "fs.img mnt/n.tab 64",
       .status = 3,
       .out = kBanner + kCannotCreate + "mnt/n.tab\n"},
      {.command = "mnt/t.tab 64 >>fs.img",
       .status = 5,
       .err = kept_out_of("mnt/t.tab")},
  };
  expect_device_cases(kCases, kNames,
                      [this](const CommandLine& line, const ChildSetup& setup) {
                        return run_line(line, setup);
                      });
  EXPECT_TRUE(same_bytes(read_file("mnt/t.tab"), reblended(table, 64)));
  Outcome apart = run({"mnt/t.tab", "mnt/o.tab", "9"});
  EXPECT_EQ(apart.status, 0);
  EXPECT_TRUE(same_bytes(read_file("mnt/o.tab"), reblended(table, 9)));
  EXPECT_EQ(umount2(path("mnt").c_str(), MNT_DETACH), 0);
}

TEST_F(MixfadeTest, SpaceIsFoundBeforeTheFirstRow) {
  NEEDS_POSIX("tmpfs and ext2 mounts");
  // A file system with less room than a table: a copy that needs the room
  // ends 5 before its first row and leaves every file as it was, and so does
  // a rewrite in place of a table with holes; a copy over an older table
  // needs no new room, and with the room a new copy is made.  So on a file
  // system that reserves space (tmpfs), and on those that cannot, where the
  // free space is compared instead: ext2, and tmpfs with its fallocate
  // failed by strace.  Needs a mount namespace of the test's own.
  if (!own_mount_namespace()) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  const LoopDevicesHeld held;
  const std::string table = make_table(kTableBytes, 11, 18);
  write_file("t.tab", table);
  const std::vector<std::string> no_fallocate =
      under_strace({"-e", "inject=fallocate:error=EOPNOTSUPP"});
  struct FileSystem {
    const char* what;
    bool ext2;
    std::vector<std::string> command;  // the program alone when empty
  };
  const FileSystem kFileSystems[] = {
      {"tmpfs", false, {}},
      {"tmpfs without fallocate", false, no_fallocate},
      {"ext2", true, {}},
  };
  for (const FileSystem& fs : kFileSystems) {
    SCOPED_TRACE(fs.what);
    ASSERT_EQ(mkdir(path("small").c_str(), 0755), 0);
    std::unique_ptr<LoopDevice> loop;
    if (fs.ext2) {
      ASSERT_TRUE(shell("head -c 4M /dev/zero > '" + path("fs.img") + "'"));
      if (!shell("mke2fs -q -F '" + path("fs.img") + "' >/dev/null 2>&1")) {
        skip_case(fs.what, "mke2fs cannot make a file system here");
        ASSERT_EQ(rmdir(path("small").c_str()), 0);
        continue;
      }
      loop = std::make_unique<LoopDevice>(path("fs.img"));
      if (loop->name.empty()) {
        skip_case(fs.what, "no loop devices here (losetup --find)");
        ASSERT_EQ(rmdir(path("small").c_str()), 0);
        continue;
      }
      ASSERT_EQ(
          mount(loop->name.c_str(), path("small").c_str(), "ext2", 0, nullptr),
          0)
          << std::strerror(errno);
    } else {
      ASSERT_EQ(mount("none", path("small").c_str(), "tmpfs", 0, "size=2500k"),
                0)
          << std::strerror(errno);
    }
    write_file("small/full.tab", make_table(kTableBytes, 12, 19));
    write_file("small/o.tab", "an older copy");
    // A table with holes: its first entry, then nothing but its length.
    write_file("small/holes.tab", table.substr(0, kEntryBytes));
    ASSERT_EQ(truncate(path("small/holes.tab").c_str(), kTableBytes), 0);
    const std::string holes = read_file("small/holes.tab");
    // Room for about half a table, to root too.
    struct statvfs vfs;
    ASSERT_EQ(statvfs(path("small").c_str(), &vfs), 0);
    const std::uint64_t free = vfs.f_bfree * vfs.f_frsize;
    ASSERT_GT(free, kTableBytes / 2 + 65536);
    write_file("small/filler", std::string(free - kTableBytes / 2, 'f'));
    ChildSetup setup;
    setup.command = fs.command;
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string out;
    };
    const Case kCases[] = {
        {{"t.tab", "small/n.tab", "64"},
         5,
         kBanner + copy_message("t.tab", 11, "small/n.tab", 64) + kWriteError},
        {{"t.tab", "small/o.tab", "64"},
         5,
         kBanner + copy_message("t.tab", 11, "small/o.tab", 64) + kWriteError},
        {{"small/holes.tab", "64"},
         5,
         kBanner + in_place_message("small/holes.tab", 11, 64) + kWriteError},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1]);
      Outcome r = run(c.args, setup);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      EXPECT_FALSE(exists("small/n.tab"));
      EXPECT_EQ(read_file("small/o.tab"), "an older copy");
      EXPECT_TRUE(same_bytes(read_file("small/holes.tab"), holes));
    }
    Outcome over = run({"t.tab", "small/full.tab", "64"}, setup);
    EXPECT_EQ(over.status, 0);
    EXPECT_EQ(over.out, whole_conversion(
                            copy_message("t.tab", 11, "small/full.tab", 64)));
    EXPECT_TRUE(same_bytes(read_file("small/full.tab"), reblended(table, 64)));
    ASSERT_EQ(unlink(path("small/filler").c_str()), 0);
    Outcome made = run({"t.tab", "small/n.tab", "64"}, setup);
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.out,
              whole_conversion(copy_message("t.tab", 11, "small/n.tab", 64)));
    EXPECT_TRUE(same_bytes(read_file("small/n.tab"), reblended(table, 64)));
    EXPECT_EQ(umount2(path("small").c_str(), MNT_DETACH), 0);
    ASSERT_EQ(rmdir(path("small").c_str()), 0);
  }
}

TEST_F(MixfadeTest, CopyFitsADiskOfExactlyATable) {
  NEEDS_LOOP_DEVICES();
  // A disk of exactly a table's bytes takes the copy; one a sector shorter
  // ends 5 before its first row, and keeps what it held.
  const std::string table = make_table(kTableBytes, 4, 34);
  write_file("t.tab", table);
  const std::string old_bytes(kTableBytes, 'o');
  write_file("exact.img", old_bytes);
  write_file("short.img", old_bytes.substr(0, kTableBytes - 512));
  const LoopDevice exact(path("exact.img"));
  const LoopDevice short_disk(path("short.img"));
  if (exact.name.empty() || short_disk.name.empty()) {
    GTEST_SKIP() << "no loop devices here (losetup --find)";
  }
  Outcome fits = run({"t.tab", exact.name, "64"});
  EXPECT_EQ(fits.status, 0);
  EXPECT_EQ(fits.out,
            whole_conversion(copy_message("t.tab", 4, exact.name, 64)));
  Outcome short_of = run({"t.tab", short_disk.name, "64"});
  EXPECT_EQ(short_of.status, 5);
  EXPECT_EQ(
      short_of.out,
      kBanner + copy_message("t.tab", 4, short_disk.name, 64) + kWriteError);
  ASSERT_TRUE(shell("sync"));
  EXPECT_TRUE(same_bytes(read_file("exact.img"), reblended(table, 64)));
  EXPECT_TRUE(same_bytes(read_file("short.img"),
                         old_bytes.substr(0, kTableBytes - 512)));
}

TEST_F(MixfadeTest, CopyAtTheTopOfTheRootIsMadeThere) {
  NEEDS_POSIX("a root directory of the test's own");
  // "/x.tab" is made in the root directory, not in the current one, which
  // here is another file system: as an unnamed file linked in through /proc
  // where /proc is mounted, and under a hidden name where it is not.  The
  // program runs in a root of tmpfs, its current directory another tmpfs in
  // it.  Needs a mount namespace of the test's own, and a program that
  // starts alone there (a static one).
  if (command_words().size() > 1) {
    GTEST_SKIP() << "the runner is not in the root of the test's own";
  }
  if (!own_mount_namespace()) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  Unmounted unmounted{{path("root")}};
  ASSERT_EQ(mkdir(path("root").c_str(), 0755), 0);
  ASSERT_EQ(mount("none", path("root").c_str(), "tmpfs", 0, "size=8m"), 0);
  ASSERT_EQ(mkdir(path("root/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("root/proc").c_str(), 0755), 0);
  ASSERT_EQ(mount("none", path("root/sub").c_str(), "tmpfs", 0, "size=4m"), 0);
  unmounted.at.push_back(path("root/sub"));
  std::string program;
  ASSERT_TRUE(read_whole(command_words().front(), &program));
  write_file("root/Mixfade", program, 0755);
  const std::string table = make_table(kTableBytes, 3, 36);
  write_file("root/sub/t.tab", table);
  ChildSetup setup;
  setup.command = {"/usr/bin/unshare", "--root=" + path("root"), "--wd=/sub",
                   "/Mixfade"};
  // Standard error on the tmpfs too: a file on a disk would need /sys to
  // be told apart from the table, and would be silenced.
  setup.redirects = {{2, "root/sub/err.txt", O_WRONLY | O_CREAT | O_TRUNC}};
  for (const bool with_proc : {false, true}) {
    SCOPED_TRACE(with_proc ? "/proc mounted" : "no /proc");
    if (with_proc) {
      ASSERT_EQ(mount("proc", path("root/proc").c_str(), "proc", 0, nullptr), 0)
          << std::strerror(errno);
      unmounted.at.push_back(path("root/proc"));
    }
    (void)unlink(path("root/x.tab").c_str());
    Outcome r = run({"t.tab", "/x.tab", "5"}, setup);
    if (r.status == 127) {
      GTEST_SKIP() << "the program does not start alone: "
                   << read_file("root/sub/err.txt");
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("root/sub/err.txt"), "");
    EXPECT_EQ(r.out, whole_conversion(copy_message("t.tab", 3, "/x.tab", 5)));
    EXPECT_TRUE(same_bytes(read_file("root/x.tab"), reblended(table, 5)));
    EXPECT_FALSE(exists("root/sub/x.tab"));
  }
}

TEST_F(MixfadeTest, PartitionIsAPartOfItsDisk) {
  NEEDS_LOOP_DEVICES();
  // Two partitions of a loop device (added as the kernel is told them, so
  // that no partition table format need be known): the disk holds each, and
  // the image file holds the disk, but the two partitions are apart.
  constexpr std::size_t kSector = 512;
  constexpr std::size_t kFirst = 2048 * kSector;   // at 1 MiB, 3 MiB long
  constexpr std::size_t kSecond = 8192 * kSector;  // at 4 MiB, 3 MiB long
  const std::string table = make_table(kTableBytes, 21, 22);
  std::string image = make_table(8 << 20, -1, 23);
  image.replace(kFirst, kTableBytes, table);
  write_file("disk.img", image);
  const LoopDevice disk(path("disk.img"), "--partscan");
  if (disk.name.empty()) {
    GTEST_SKIP() << "no loop devices here (losetup --find)";
  }
  if (!shell("addpart " + disk.name + " 1 2048 6144 && addpart " + disk.name +
             " 2 8192 6144")) {
    GTEST_SKIP() << "cannot add partitions here (addpart)";
  }
  const std::string p1 = disk.name + "p1";
  const std::string p2 = disk.name + "p2";
  const std::string kCannotCreate = "Cannot create output file: ";
  struct stat first;
  ASSERT_EQ(stat(p1.c_str(), &first), 0);
  const std::map<std::string, std::string> kNames = {
      {"D", disk.name}, {"P1", p1}, {"P2", p2}};
  const DeviceCase kCases[] = {
      {.command = "P1 D 64",
       .status = 3,
       .out = kBanner + kCannotCreate + disk.name + "\n"},
      {.command = "D P1 64",
       .status = 3,
       .out = kBanner + kCannotCreate + p1 + "\n"},
      {.command = "P1 disk.img 64",
       .status = 3,
       .out = kBanner + kCannotCreate + "disk.img\n"},
      {.command = "P1 disk.img 64",
       .status = 3,
       .out = kBanner + kCannotCreate + "disk.img\n",
       .runner = sysfs_lookup_fails(first.st_rdev, "partition")},
      {.command = "P1 5 >>disk.img", .status = 5, .err = kept_out_of(p1)},
      {.command = "P1 P2 9",
       .status = 0,
       .out = whole_conversion(copy_message(p1, 5, p2, 9))},
  };
  expect_device_cases(kCases, kNames,
                      [this](const CommandLine& line, const ChildSetup& setup) {
                        return run_line(line, setup);
                      });
  std::string after;
  ASSERT_TRUE(read_whole(disk.name, &after));
  std::string expected = image;
  expected.replace(kFirst, kTableBytes, reblended(table, 5));
  expected.replace(kSecond, kTableBytes, reblended(table, 9));
  EXPECT_TRUE(same_bytes(after, expected));
}

}  // namespace
