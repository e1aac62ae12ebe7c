// End-to-end runs of the built Mixfade binary on file systems whose device
// number names no disk: btrfs over devices of its own, overlays, and FUSE
// file systems of a directory or an image; and the room a table needs on
// file systems that cannot set it aside, or that write anew what they
// write over.  Each is mounted by the test in a mount namespace of its own,
// so that only root runs them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/harness.h"
#include "tests/mounts.h"

namespace {

// Skips a test that mounts file systems where it cannot; else the test's
// process has a mount namespace of its own.
#define NEEDS_MOUNTS()                                             \
  NEEDS_POSIX("mounts");                                           \
  if (geteuid() != 0) {                                            \
    GTEST_SKIP() << "only root can mount a file system";           \
  }                                                                \
  if (!own_mount_namespace()) {                                    \
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno); \
  }

// Whether the program that a test needs to set up a file system is here.
bool installed(const std::string& program) {
  return shell("command -v " + program + " >/dev/null 2>&1");
}

// Whether two files hold the same bytes, as cmp reads them.
bool same_files(const std::string& a, const std::string& b) {
  return shell("cmp -s '" + a + "' '" + b + "'");
}

TEST_F(MixfadeTest, BtrfsIsHeldByEveryDeviceItSpans) {
  NEEDS_LOOP_DEVICES();
  // A btrfs that mirrors its data over two images, each behind a loop
  // device: a copy onto either image or either device would write over the
  // table, and is refused before a byte is written; a stream onto one is
  // silenced.  Two subvolumes, and a snapshot and its original, are files of
  // one file system, each its own.
  if (!installed("mkfs.btrfs")) {
    GTEST_SKIP() << "mkfs.btrfs is not installed (scripts/install-deps)";
  }
  if (!own_mount_namespace()) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  for (const char* image : {"a.img", "b.img"}) {
    write_file(image, "");
    ASSERT_EQ(truncate(path(image).c_str(), 128 << 20), 0);
  }
  if (!shell("mkfs.btrfs -q -f -d raid1 -m raid1 '" + path("a.img") + "' '" +
             path("b.img") + "' >/dev/null 2>&1")) {
    GTEST_SKIP() << "mkfs.btrfs cannot make a file system here";
  }
  const LoopDevice a(path("a.img"));
  const LoopDevice b(path("b.img"));
  if (a.name.empty() || b.name.empty()) {
    GTEST_SKIP() << "no loop devices here (losetup --find)";
  }
  ASSERT_EQ(mkdir(path("m").c_str(), 0755), 0);
  const std::string options = "device=" + a.name + ",device=" + b.name;
  ASSERT_EQ(mount(a.name.c_str(), path("m").c_str(), "btrfs", MS_NOATIME,
                  options.c_str()),
            0)
      << std::strerror(errno);
  const Unmounted unmounted{{path("m")}};
  const std::string table = make_table(kTableBytes, 7, 40);
  write_file("m/t.tab", table);
  ASSERT_TRUE(shell("btrfs subvolume create '" + path("m/sv") +
                    "' >/dev/null && btrfs subvolume snapshot '" + path("m") +
                    "' '" + path("m/snap") + "' >/dev/null && sync"));
  write_file("m/sv/u.tab", make_table(kTableBytes, 8, 41));
  ASSERT_TRUE(shell("sync && cp --sparse=always '" + path("a.img") + "' '" +
                    path("a.before") + "' && cp --sparse=always '" +
                    path("b.img") + "' '" + path("b.before") + "'"));
  const std::string kCannotCreate = "Cannot create output file: ";
  const std::map<std::string, std::string> kNames = {{"A", a.name},
                                                     {"B", b.name}};
  const DeviceCase kRefused[] = {
      {.command = "m/t.tab a.img 64",
       .status = 3,
       .out = kBanner + kCannotCreate + "a.img\n"},
      {.command = "m/t.tab b.img 64",
       .status = 3,
       .out = kBanner + kCannotCreate + "b.img\n"},
      {.command = "m/t.tab A 64",
       .status = 3,
       .out = kBanner + kCannotCreate + a.name + "\n"},
      {.command = "m/t.tab B 64",
       .status = 3,
       .out = kBanner + kCannotCreate + b.name + "\n"},
      {.command = "b.img m/n.tab 64",
       .status = 3,
       .out = kBanner + kCannotCreate + "m/n.tab\n"},
  };
  expect_device_cases(kRefused, kNames,
                      [this](const CommandLine& line, const ChildSetup& setup) {
                        return run_line(line, setup);
                      });
  ASSERT_TRUE(shell("sync"));
  EXPECT_TRUE(same_files(path("a.img"), path("a.before")));
  EXPECT_TRUE(same_files(path("b.img"), path("b.before")));
  EXPECT_TRUE(same_bytes(read_file("m/t.tab"), table));
  EXPECT_FALSE(exists("m/n.tab"));

  const DeviceCase kGoneOn[] = {
      {.command = "m/t.tab 64 >>b.img",
       .status = 5,
       .err = kept_out_of("m/t.tab")},
      {.command = "m/t.tab m/sv/u.tab 9",
       .status = 0,
       .out = whole_conversion(copy_message("m/t.tab", 64, "m/sv/u.tab", 9))},
      {.command = "m/snap/t.tab m/t.tab 5",
       .status = 0,
       .out = whole_conversion(copy_message("m/snap/t.tab", 7, "m/t.tab", 5))},
  };
  expect_device_cases(kGoneOn, kNames,
                      [this](const CommandLine& line, const ChildSetup& setup) {
                        return run_line(line, setup);
                      });
  EXPECT_TRUE(same_bytes(read_file("m/sv/u.tab"), reblended(table, 9)));
  EXPECT_TRUE(same_bytes(read_file("m/t.tab"), reblended(table, 5)));
  EXPECT_TRUE(same_bytes(read_file("m/snap/t.tab"), table));
  Outcome logged = run_line(parse_command_line("m/t.tab 6 >m/log.txt"));
  EXPECT_EQ(logged.status, 0);
  EXPECT_EQ(read_file("m/log.txt"),
            whole_conversion(in_place_message("m/t.tab", 5, 6)));
}

TEST_F(MixfadeTest, OverlayFileIsTheFileOfItsLayer) {
  NEEDS_MOUNTS();
  // An overlay shows its upper layer's file, and its lower layer's until the
  // file is written, under numbers of their own on a volume of its own: a
  // copy between the two names is refused, and a stream onto the overlay's
  // name is silenced.  Once the layers are hidden from the run (as a
  // container's are), the overlay still takes copies and keeps its logs.
  for (const char* folder : {"layers", "layers/lower", "layers/upper",
                             "layers/work", "merged", "mem"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  }
  const std::string longer = make_table(1300000, 7, 42);
  const std::string lower = make_table(kTableBytes, 8, 43);
  write_file("layers/upper/A.tab", longer);
  write_file("layers/lower/B.tab", lower);
  const std::string options = "lowerdir=" + path("layers/lower") +
                              ",upperdir=" + path("layers/upper") +
                              ",workdir=" + path("layers/work");
  Unmounted unmounted;
  ASSERT_EQ(
      mount("overlay", path("merged").c_str(), "overlay", 0, options.c_str()),
      0)
      << std::strerror(errno);
  unmounted.at.push_back(path("merged"));
  const std::string kCannotCreate = "Cannot create output file: ";
  const DeviceCase kCases[] = {
      {.command = "layers/upper/A.tab merged/A.tab 20",
       .status = 3,
       .out = kBanner + kCannotCreate + "merged/A.tab\n"},
      {.command = "merged/A.tab layers/upper/A.tab 20",
       .status = 3,
       .out = kBanner + kCannotCreate + "layers/upper/A.tab\n"},
      {.command = "layers/lower/B.tab merged/B.tab 20",
       .status = 3,
       .out = kBanner + kCannotCreate + "merged/B.tab\n"},
      {.command = "layers/upper/A.tab 20 >>merged/A.tab",
       .status = 5,
       .err = kept_out_of("layers/upper/A.tab")},
      {.command = "merged/B.tab o.tab 9",
       .status = 0,
       .out = whole_conversion(copy_message("merged/B.tab", 8, "o.tab", 9))},
  };
  expect_device_cases(kCases, {},
                      [this](const CommandLine& line, const ChildSetup& setup) {
                        return run_line(line, setup);
                      });
  EXPECT_TRUE(
      same_bytes(read_file("layers/upper/A.tab"), reblended(longer, 20)));
  EXPECT_TRUE(same_bytes(read_file("layers/lower/B.tab"), lower));
  // The refused copy onto the lower file's merged name never opened it to
  // be written, which would have copied it up.
  EXPECT_FALSE(exists("layers/upper/B.tab"));
  EXPECT_TRUE(same_bytes(read_file("o.tab"), reblended(lower, 9)));

  // The layers out of sight, under a tmpfs, and a copy onto another mount.
  for (const char* folder : {"layers", "mem"}) {
    ASSERT_EQ(mount("none", path(folder).c_str(), "tmpfs", 0, nullptr), 0);
    unmounted.at.push_back(path(folder));
  }
  Outcome hidden = run({"merged/B.tab", "mem/o.tab", "9"});
  EXPECT_EQ(hidden.status, 0);
  EXPECT_EQ(hidden.out,
            whole_conversion(copy_message("merged/B.tab", 8, "mem/o.tab", 9)));
  EXPECT_TRUE(same_bytes(read_file("mem/o.tab"), reblended(lower, 9)));
  Outcome logged =
      run_line(parse_command_line("merged/A.tab 5 >merged/log.txt"));
  EXPECT_EQ(logged.status, 0);
  EXPECT_EQ(read_file("merged/log.txt"),
            whole_conversion(in_place_message("merged/A.tab", 20, 5)));
  EXPECT_TRUE(same_bytes(read_file("merged/A.tab"), reblended(longer, 5)));
}

TEST_F(MixfadeTest, OverlayFileIsTheLayerFileThatHoldsItsBytes) {
  NEEDS_MOUNTS();
  // A lower file copied up (opened to be written through the overlay) is
  // its upper file, which shows the lower file's number under the overlay;
  // a metacopy (a chmod through an overlay with metacopy=on) keeps its data
  // in its lower file, and a metacopy of a data-only layer in the file its
  // redirect names.  A copy between any of them and the overlay's name is
  // refused, and every byte of each is left as it was.
  for (const char* folder :
       {"layers", "layers/lower", "layers/upper", "layers/work", "merged",
        "only", "only/meta", "only/data", "reads"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  }
  const std::string longer = make_table(kTableBytes + 100, 7, 45);
  const std::string table = make_table(kTableBytes, 8, 46);
  write_file("layers/lower/x.tab", longer);
  write_file("layers/lower/d.tab", table);
  const std::string options = "metacopy=on,lowerdir=" + path("layers/lower") +
                              ",upperdir=" + path("layers/upper") +
                              ",workdir=" + path("layers/work");
  Unmounted unmounted;
  if (mount("overlay", path("merged").c_str(), "overlay", 0, options.c_str()) !=
      0) {
    GTEST_SKIP() << "no overlay with metacopy here: " << std::strerror(errno);
  }
  unmounted.at.push_back(path("merged"));
  const int up = open(path("merged/x.tab").c_str(), O_WRONLY);
  ASSERT_GE(up, 0);
  (void)close(up);
  ASSERT_TRUE(exists("layers/upper/x.tab")) << "not copied up";
  ASSERT_EQ(chmod(path("merged/d.tab").c_str(), 0600), 0);
  ASSERT_GE(getxattr(path("layers/upper/d.tab").c_str(),
                     "trusted.overlay.metacopy", nullptr, 0),
            0)
      << "not a metacopy";
  // A data-only layer under a metacopy of the test's own making.
  write_file("only/data/d.tab", table);
  write_file("only/meta/d.tab", "");
  ASSERT_EQ(truncate(path("only/meta/d.tab").c_str(), kTableBytes), 0);
  ASSERT_EQ(setxattr(path("only/meta/d.tab").c_str(),
                     "trusted.overlay.metacopy", "", 0, 0),
            0);
  ASSERT_EQ(setxattr(path("only/meta/d.tab").c_str(),
                     "trusted.overlay.redirect", "/d.tab", 6, 0),
            0);
  const std::string data_only =
      "metacopy=on,redirect_dir=on,lowerdir=" + path("only/meta") +
      "::" + path("only/data");
  const bool data_layers = mount("overlay", path("reads").c_str(), "overlay",
                                 MS_RDONLY, data_only.c_str()) == 0;
  if (data_layers) {
    unmounted.at.push_back(path("reads"));
  }
  const std::string kCannotCreate = "Cannot create output file: ";
  const DeviceCase kCases[] = {
      {.command = "layers/upper/x.tab merged/x.tab 10",
       .status = 3,
       .out = kBanner + kCannotCreate + "merged/x.tab\n"},
      {.command = "merged/x.tab layers/upper/x.tab 11",
       .status = 3,
       .out = kBanner + kCannotCreate + "layers/upper/x.tab\n"},
      {.command = "merged/d.tab layers/lower/d.tab 16",
       .status = 3,
       .out = kBanner + kCannotCreate + "layers/lower/d.tab\n"},
      {.command = "layers/lower/d.tab merged/d.tab 16",
       .status = 3,
       .out = kBanner + kCannotCreate + "merged/d.tab\n"},
      {.command = "merged/d.tab o.tab 9",
       .status = 0,
       .out = whole_conversion(copy_message("merged/d.tab", 8, "o.tab", 9))},
  };
  expect_device_cases(kCases, {},
                      [this](const CommandLine& line, const ChildSetup& setup) {
                        return run_line(line, setup);
                      });
  EXPECT_TRUE(same_bytes(read_file("layers/upper/x.tab"), longer));
  EXPECT_TRUE(same_bytes(read_file("layers/lower/d.tab"), table));
  EXPECT_TRUE(same_bytes(read_file("o.tab"), reblended(table, 9)));
  // The layers out of sight where the mount table names them, but seen
  // through another mount (as a container's are from the host): the
  // overlay's file is told by its size and times alone.
  ASSERT_EQ(mkdir(path("seen").c_str(), 0755), 0);
  ASSERT_EQ(mount(path("layers").c_str(), path("seen").c_str(), nullptr,
                  MS_BIND, nullptr),
            0);
  unmounted.at.push_back(path("seen"));
  ASSERT_EQ(mount("none", path("layers").c_str(), "tmpfs", 0, nullptr), 0);
  unmounted.at.push_back(path("layers"));
  Outcome hidden = run({"merged/x.tab", "seen/upper/x.tab", "12"});
  EXPECT_EQ(hidden.status, 3);
  EXPECT_EQ(hidden.out, kBanner + kCannotCreate + "seen/upper/x.tab\n");
  EXPECT_TRUE(same_bytes(read_file("seen/upper/x.tab"), longer));
  if (!data_layers) {
    GTEST_SKIP() << "no data-only layers here: " << std::strerror(errno);
  }
  const DeviceCase kDataOnly[] = {
      {.command = "reads/d.tab only/data/d.tab 16",
       .status = 3,
       .out = kBanner + kCannotCreate + "only/data/d.tab\n"},
      {.command = "reads/d.tab p.tab 9",
       .status = 0,
       .out = whole_conversion(copy_message("reads/d.tab", 8, "p.tab", 9))},
  };
  expect_device_cases(kDataOnly, {},
                      [this](const CommandLine& line, const ChildSetup& setup) {
                        return run_line(line, setup);
                      });
  EXPECT_TRUE(same_bytes(read_file("only/data/d.tab"), table));
  EXPECT_TRUE(same_bytes(read_file("p.tab"), reblended(table, 9)));
}

TEST_F(MixfadeTest, RunsThroughTwoViewsOfOneFileTakeTurns) {
  NEEDS_LOOP_DEVICES();
  // A program holds the lock of the file that holds a view's bytes, as a
  // run takes it: an overlay's upper file, an overlay's lower file, a loop
  // device's image, bindfs's source file, a partition's disk and the
  // disk's image.  A run through the view waits for it, says so, and ends
  // with a whole table once the program lets go.
  if (!own_mount_namespace()) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  for (const char* folder :
       {"layers", "layers/lower", "layers/upper", "layers/work", "merged"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  }
  const std::string table = make_table(kTableBytes, 5, 47);
  write_file("layers/lower/x.tab", table);
  write_file("layers/lower/y.tab", table);
  write_file("plain.img", make_table(kTableBytes, 6, 48));
  write_file("s.tab", table);
  const std::string options = "lowerdir=" + path("layers/lower") +
                              ",upperdir=" + path("layers/upper") +
                              ",workdir=" + path("layers/work");
  Unmounted unmounted;
  ASSERT_EQ(
      mount("overlay", path("merged").c_str(), "overlay", 0, options.c_str()),
      0)
      << std::strerror(errno);
  unmounted.at.push_back(path("merged"));
  const int up = open(path("merged/x.tab").c_str(), O_WRONLY);
  ASSERT_GE(up, 0);
  (void)close(up);
  const LoopDevice loop(path("plain.img"));
  if (loop.name.empty()) {
    GTEST_SKIP() << "no loop devices here (losetup --find)";
  }
  // Files the test's own by their names in its folder, devices by theirs.
  struct View {
    std::string held;
    std::vector<std::string> args;
    std::string named;    // the name the run waits for
    std::string written;  // where the table lands, at its start
    int blend;
    std::string out;
  };
  std::vector<View> views = {
      {path("layers/upper/x.tab"),
       {"merged/x.tab", "9"},
       "merged/x.tab",
       path("layers/upper/x.tab"),
       9,
       whole_conversion(in_place_message("merged/x.tab", 5, 9))},
      {path("layers/lower/y.tab"),
       {"merged/y.tab", "o.tab", "10"},
       "merged/y.tab",
       path("o.tab"),
       10,
       whole_conversion(copy_message("merged/y.tab", 5, "o.tab", 10))},
      {path("plain.img"),
       {"s.tab", loop.name, "11"},
       loop.name,
       path("plain.img"),
       11,
       whole_conversion(copy_message("s.tab", 5, loop.name, 11))},
  };
  // bindfs's file and its source's, where bindfs is here.
  if (installed("bindfs") && mkdir(path("src").c_str(), 0755) == 0 &&
      mkdir(path("bound").c_str(), 0755) == 0) {
    write_file("src/x.tab", table);
    if (shell("cd '" + dir_ + "' && bindfs src bound")) {
      unmounted.at.push_back(path("bound"));
      views.push_back(
          {path("src/x.tab"),
           {"bound/x.tab", "12"},
           "bound/x.tab",
           path("src/x.tab"),
           12,
           whole_conversion(in_place_message("bound/x.tab", 5, 12))});
    }
  }
  // A partition of a loop device (added as the kernel is told it): its
  // whole disk, and the disk's image.
  write_file("disk.img", std::string(8 << 20, '\0'));
  const LoopDevice disk(path("disk.img"), "--partscan");
  if (!disk.name.empty() && shell("addpart " + disk.name + " 1 2048 6144")) {
    const std::string part = disk.name + "p1";
    for (const std::string& held : {disk.name, path("disk.img")}) {
      views.push_back({held,
                       {"s.tab", part, "13"},
                       part,
                       part,
                       13,
                       whole_conversion(copy_message("s.tab", 5, part, 13))});
    }
  }
  for (const View& view : views) {
    SCOPED_TRACE(view.held);
    const LockHolder holder = hold_lock(view.held);
    ChildSetup setup;
    setup.stdout_path = path("out.txt");
    setup.may_write_stderr = true;
    const pid_t run_pid = start(view.args, setup);
    EXPECT_EQ(once_written(stderr_path(), 30), waiting_for(view.named));
    EXPECT_EQ(waitpid(run_pid, nullptr, WNOHANG), 0) << "the run did not wait";
    (void)close(holder.go);
    EXPECT_EQ(wait_for(holder.pid, 60), 0);
    EXPECT_EQ(wait_for(run_pid, 60), 0);
    EXPECT_EQ(read_file("out.txt"), view.out);
    std::string written;
    ASSERT_TRUE(read_whole(view.written, &written));
    EXPECT_TRUE(same_bytes(written.substr(0, kTableBytes),
                           reblended(table, view.blend)));
    (void)unlink(stderr_path().c_str());
  }
}

TEST_F(MixfadeTest, LoopDevicesFileIsTheOneItReportsNotTheOneNamed) {
  NEEDS_LOOP_DEVICES();
  // sysfs names a loop device's file by the path it was set up with; in a
  // mount namespace where that path names another file of the same size,
  // the image reached through an earlier bind mount is still the one that
  // holds the mounted file system, as the device itself tells.
  if (!installed("mke2fs")) {
    GTEST_SKIP() << "mke2fs is not installed (scripts/install-deps)";
  }
  if (!own_mount_namespace()) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  for (const char* folder : {"hide", "alias", "mnt"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  }
  ASSERT_TRUE(shell("mke2fs -q -F -t ext4 '" + path("hide/b1.img") +
                    "' 8M >/dev/null 2>&1"));
  const LoopDevice loop(path("hide/b1.img"));
  if (loop.name.empty()) {
    GTEST_SKIP() << "no loop devices here (losetup --find)";
  }
  Unmounted unmounted;
  ASSERT_EQ(mount(loop.name.c_str(), path("mnt").c_str(), "ext4", 0, nullptr),
            0)
      << std::strerror(errno);
  unmounted.at.push_back(path("mnt"));
  const std::string table = make_table(kTableBytes, 7, 49);
  write_file("mnt/a.tab", table);
  ASSERT_EQ(mount(path("hide").c_str(), path("alias").c_str(), nullptr, MS_BIND,
                  nullptr),
            0);
  unmounted.at.push_back(path("alias"));
  ASSERT_EQ(mount("none", path("hide").c_str(), "tmpfs", 0, nullptr), 0);
  unmounted.at.push_back(path("hide"));
  write_file("hide/b1.img", "");
  ASSERT_EQ(truncate(path("hide/b1.img").c_str(), 8 << 20), 0);
  Outcome r = run({"mnt/a.tab", "alias/b1.img", "6"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kBanner + "Cannot create output file: alias/b1.img\n");
  // The mounted file system writes its image as it likes: the image is
  // neither cut nor begun with the table.
  struct stat image;
  ASSERT_EQ(stat(path("alias/b1.img").c_str(), &image), 0);
  EXPECT_EQ(image.st_size, 8 << 20);
  EXPECT_NE(read_file("alias/b1.img").substr(0, kTableBytes),
            reblended(table, 6));
  EXPECT_TRUE(same_bytes(read_file("mnt/a.tab"), table));
}

TEST_F(MixfadeTest, BindfsOverTwoVolumesTellsTheirFilesApart) {
  NEEDS_LOOP_DEVICES();
  // bindfs over a folder that holds two ext4 volumes shows the first file
  // of each under one number on its one volume: each is followed to its
  // source's file, and the two are two files, while a copy between either
  // and its source's name is still refused.
  if (!installed("bindfs") || !installed("mke2fs")) {
    GTEST_SKIP() << "bindfs and mke2fs are not installed "
                    "(scripts/install-deps)";
  }
  if (!own_mount_namespace()) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  for (const char* folder : {"vols", "vols/a", "vols/b", "V"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  }
  ASSERT_TRUE(shell("cd '" + dir_ +
                    "' && mke2fs -q -F -t ext4 a.img 8M >/dev/null 2>&1 && "
                    "mke2fs -q -F -t ext4 b.img 8M >/dev/null 2>&1"));
  const LoopDevice a(path("a.img"));
  const LoopDevice b(path("b.img"));
  if (a.name.empty() || b.name.empty()) {
    GTEST_SKIP() << "no loop devices here (losetup --find)";
  }
  Unmounted unmounted;
  for (const auto& [device, folder] :
       {std::pair{a.name, "vols/a"}, std::pair{b.name, "vols/b"}}) {
    ASSERT_EQ(mount(device.c_str(), path(folder).c_str(), "ext4", 0, nullptr),
              0)
        << std::strerror(errno);
    unmounted.at.push_back(path(folder));
  }
  const std::string table = make_table(kTableBytes, 7, 50);
  write_file("vols/a/a.tab", table);
  write_file("vols/b/a.tab", make_table(kTableBytes, 8, 51));
  ASSERT_TRUE(shell("cd '" + dir_ + "' && bindfs vols V"))
      << "cannot mount bindfs here";
  unmounted.at.push_back(path("V"));
  struct stat first;
  struct stat second;
  ASSERT_EQ(stat(path("V/a/a.tab").c_str(), &first), 0);
  ASSERT_EQ(stat(path("V/b/a.tab").c_str(), &second), 0);
  if (first.st_ino != second.st_ino || first.st_dev != second.st_dev) {
    GTEST_SKIP() << "bindfs here shows the two files under two numbers";
  }
  const std::string kCannotCreate = "Cannot create output file: ";
  const DeviceCase kCases[] = {
      {.command = "V/a/a.tab V/b/a.tab 61",
       .status = 0,
       .out = whole_conversion(copy_message("V/a/a.tab", 7, "V/b/a.tab", 61))},
      {.command = "V/a/a.tab vols/a/a.tab 62",
       .status = 3,
       .out = kBanner + kCannotCreate + "vols/a/a.tab\n"},
  };
  expect_device_cases(kCases, {},
                      [this](const CommandLine& line, const ChildSetup& setup) {
                        return run_line(line, setup);
                      });
  EXPECT_TRUE(same_bytes(read_file("vols/a/a.tab"), table));
  EXPECT_TRUE(same_bytes(read_file("vols/b/a.tab"), reblended(table, 61)));
}

TEST_F(MixfadeTest, FuseFileSystemIsHeldByItsSource) {
  NEEDS_MOUNTS();
  // bindfs shows a directory's files under numbers of their own: a copy
  // between the two names is refused, a stream onto one silenced.  fuse2fs
  // reads a file system from an image, which holds every file of it; where
  // its source names the image only as it was typed (relative to a folder
  // the run cannot know), no file of it can be told from any other: an
  // existing file is refused as a copy, but a new copy is made, and logs
  // beside it keep their text.
  if (!installed("bindfs") || !installed("fuse2fs")) {
    GTEST_SKIP() << "bindfs and fuse2fs are not installed "
                    "(scripts/install-deps)";
  }
  for (const char* folder : {"src", "bound", "typed", "whole"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  }
  const std::string table = make_table(kTableBytes, 7, 44);
  write_file("src/t.tab", table);
  ASSERT_TRUE(shell("cd '" + dir_ +
                    "' && bindfs src bound && mke2fs -q -F -t ext4 e.img 8M "
                    ">/dev/null 2>&1 && cp e.img f.img && fuse2fs e.img typed "
                    ">/dev/null && fuse2fs '" +
                    path("f.img") + "' whole >/dev/null"))
      << "cannot mount bindfs and fuse2fs here";
  const Unmounted unmounted{{path("bound"), path("typed"), path("whole")}};
  write_file("typed/t.tab", table);
  write_file("whole/t.tab", table);
  ASSERT_TRUE(shell("sync"));
  const std::string kCannotCreate = "Cannot create output file: ";
  const DeviceCase kCases[] = {
      {.command = "src/t.tab bound/t.tab 20",
       .status = 3,
       .out = kBanner + kCannotCreate + "bound/t.tab\n"},
      {.command = "bound/t.tab src/t.tab 20",
       .status = 3,
       .out = kBanner + kCannotCreate + "src/t.tab\n"},
      {.command = "src/t.tab 20 >>bound/t.tab",
       .status = 5,
       .err = kept_out_of("src/t.tab")},
      {.command = "typed/t.tab e.img 64",
       .status = 3,
       .out = kBanner + kCannotCreate + "e.img\n"},
      // A new copy is none of the files there are, whatever holds the
      // input.
      {.command = "typed/t.tab n.tab 64",
       .status = 0,
       .out = whole_conversion(copy_message("typed/t.tab", 7, "n.tab", 64))},
      {.command = "whole/t.tab f.img 64",
       .status = 3,
       .out = kBanner + kCannotCreate + "f.img\n"},
      {.command = "whole/t.tab o.tab 9",
       .status = 0,
       .out = whole_conversion(copy_message("whole/t.tab", 7, "o.tab", 9))},
  };
  expect_device_cases(kCases, {},
                      [this](const CommandLine& line, const ChildSetup& setup) {
                        return run_line(line, setup);
                      });
  EXPECT_TRUE(same_bytes(read_file("src/t.tab"), reblended(table, 20)));
  EXPECT_TRUE(same_bytes(read_file("o.tab"), reblended(table, 9)));
  for (const char* image : {"e.img", "f.img"}) {
    struct stat st;
    ASSERT_EQ(stat(path(image).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8 << 20) << image;
  }
  EXPECT_TRUE(same_bytes(read_file("typed/t.tab"), table));
  EXPECT_TRUE(same_bytes(read_file("whole/t.tab"), table));
  EXPECT_TRUE(same_bytes(read_file("n.tab"), reblended(table, 64)));

  ChildSetup logged;
  logged.may_write_stderr = true;
  Outcome in_place =
      run_line(parse_command_line("typed/t.tab 35 >log.txt 2>err.txt"), logged);
  EXPECT_EQ(in_place.status, 0);
  EXPECT_EQ(read_file("log.txt"),
            whole_conversion(in_place_message("typed/t.tab", 7, 35)));
  EXPECT_EQ(read_file("err.txt"), "");
  EXPECT_TRUE(same_bytes(read_file("typed/t.tab"), reblended(table, 35)));
  // A folder holds no bytes that a log there could reach.
  ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
  Outcome folder =
      run_line(parse_command_line("folder >typed/folder.txt"), logged);
  EXPECT_EQ(folder.status, 4);
  EXPECT_EQ(read_file("typed/folder.txt"), kBanner + kReadError);
}

TEST_F(MixfadeTest, OrdinaryCopiesAmongFileSystemsGoOn) {
  NEEDS_LOOP_DEVICES();
  // A btrfs, an overlay and a tmpfs, a table on each: a copy from each onto
  // each other, and a run with its log beside its table, are ordinary work
  // and end 0.
  if (!installed("mkfs.btrfs")) {
    GTEST_SKIP() << "mkfs.btrfs is not installed (scripts/install-deps)";
  }
  if (!own_mount_namespace()) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  for (const char* folder :
       {"btrfs", "lower", "upper", "work", "overlay", "tmpfs"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  }
  write_file("fs.img", "");
  ASSERT_EQ(truncate(path("fs.img").c_str(), 128 << 20), 0);
  ASSERT_TRUE(
      shell("mkfs.btrfs -q -f '" + path("fs.img") + "' >/dev/null 2>&1"));
  const LoopDevice loop(path("fs.img"));
  ASSERT_FALSE(loop.name.empty()) << "no loop device for the image";
  Unmounted unmounted;
  const std::string layers = "lowerdir=" + path("lower") +
                             ",upperdir=" + path("upper") +
                             ",workdir=" + path("work");
  struct Mount {
    const char* source;
    const char* at;
    const char* type;
    std::string options;
  };
  const Mount kMounts[] = {
      {loop.name.c_str(), "btrfs", "btrfs", ""},
      {"overlay", "overlay", "overlay", layers},
      {"none", "tmpfs", "tmpfs", ""},
  };
  for (const Mount& m : kMounts) {
    ASSERT_EQ(mount(m.source, path(m.at).c_str(), m.type, 0,
                    m.options.empty() ? nullptr : m.options.c_str()),
              0)
        << m.type << ": " << std::strerror(errno);
    unmounted.at.push_back(path(m.at));
  }
  const std::string table = make_table(kTableBytes, 7, 57);
  for (const Mount& from : kMounts) {
    for (const Mount& to : kMounts) {
      const std::string input = std::string(from.at) + "/t.tab";
      const std::string copy = std::string(to.at) + "/c.tab";
      write_file(input, table);
      if (&from == &to) {
        const std::string line = input + " 5 >" + from.at + "/log.txt";
        SCOPED_TRACE(line);
        Outcome r = run_line(parse_command_line(line));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(std::string(from.at) + "/log.txt"),
                  whole_conversion(in_place_message(input, 7, 5)));
        continue;
      }
      SCOPED_TRACE(input + " onto " + copy);
      Outcome r = run({input, copy, "9"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, whole_conversion(copy_message(input, 7, copy, 9)));
      EXPECT_TRUE(same_bytes(read_file(copy), reblended(table, 9)));
    }
  }
}

// Writes bytes to a new file at path, leaving each block of block_bytes
// that is all zeros a hole.
bool write_with_holes(const std::string& path, const std::string& bytes,
                      std::size_t block_bytes) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written =
      fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  const std::string zeros(block_bytes, '\0');
  for (std::size_t at = 0; written && at < bytes.size(); at += block_bytes) {
    const std::string block = bytes.substr(at, block_bytes);
    written = zeros.compare(0, block.size(), block) == 0 ||
              pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) ==
                  static_cast<ssize_t>(block.size());
  }
  return fd >= 0 && close(fd) == 0 && written;
}

// Writes out the file system of dir, so that its free space is what it
// will be.
bool syncfs_of(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && syncfs(fd) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return synced;
}

// Grows or cuts a file at filler on the file system of dir until exactly
// blocks blocks are free there (to root, or to anyone where available); false
// where it cannot.
bool leave_free_blocks(const std::string& dir, const std::string& filler,
                       std::uint64_t blocks, bool available = false) {
  const int fd = open(filler.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  auto free_blocks = [&dir, available]() -> std::uint64_t {
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0) {
      return 0;
    }
    return available ? vfs.f_bavail : vfs.f_bfree;
  };
  struct stat st;
  bool done = fd >= 0 && fstat(fd, &st) == 0;
  off_t size = done ? st.st_size : 0;
  for (int step = 0; done && step < 10000 && free_blocks() != blocks; ++step) {
    const std::uint64_t now = free_blocks();
    if (now > blocks) {
      // Most of the way at once, then a kilobyte at a time: the blocks
      // that map the filler are taken as it grows.
      const std::string bytes(1024 * (1 + (now - blocks) * 9 / 10), 'f');
      done = pwrite(fd, bytes.data(), bytes.size(), size) ==
             static_cast<ssize_t>(bytes.size());
      size += static_cast<off_t>(bytes.size());
    } else {
      size -= 1024;
      done = size >= 0 && ftruncate(fd, size) == 0;
    }
    done = done && fsync(fd) == 0;
  }
  if (fd >= 0) {
    close(fd);
  }
  return done && free_blocks() == blocks;
}

TEST_F(MixfadeTest, RoomIsCountedAsTheFileSystemNeedsIt) {
  NEEDS_LOOP_DEVICES();
  // ext2 in 1 KiB blocks cannot set room aside: a table there needs its
  // 1,200 blocks and the 6 that map them, as cp finds, and an older copy
  // with a hole needs blocks for the hole alone, not for the bytes past the
  // table.  As an ordinary user, the blocks kept for root are not room.
  // btrfs writes anew what it writes over: a whole table there needs room
  // again.  Without the room, each run ends 5 before its first row.
  if (!installed("mkfs.btrfs")) {
    GTEST_SKIP() << "mkfs.btrfs is not installed (scripts/install-deps)";
  }
  if (!own_mount_namespace()) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  const std::string table = make_table(kTableBytes, 11, 52);
  write_file("t.tab", table);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // An older copy: 614,400 bytes of data, a hole to the table's end, then
  // 1,100,000 bytes more.
  const std::string head = make_table(614400, 3, 53);
  const std::string tail = make_table(1100000, 4, 54);
  const std::string older =
      head + std::string(kTableBytes - head.size(), '\0') + tail;
  // A shorter one, of data to the middle of a block, and one whose last
  // block alone is a hole.
  const std::string shorter = make_table(614500, 3, 56);
  const std::string last_hole =
      make_table(kTableBytes - 1024, 3, 57) + std::string(1024, '\0');
  const std::string copied = reblended(table, 64);
  struct Case {
    const char* what;
    const char* mkfs;  // its options, on a file of 4 MiB
    std::uint64_t free_blocks;
    bool available;            // free to anyone, not to root alone
    bool unprivileged;         // run as uid 65534
    const std::string* older;  // o.tab's bytes, its zero blocks holes;
                               // none when null
    std::vector<std::string> args;
    int status;
  };
  const Case kCases[] = {
      {"a new copy that fits as cp's",
       "-b 1024 -m 0",
       1206,
       false,
       false,
       nullptr,
       {"t.tab", "s/o.tab", "64"},
       0},
      {"a new copy a block short",
       "-b 1024 -m 0",
       1205,
       false,
       false,
       nullptr,
       {"t.tab", "s/o.tab", "64"},
       5},
      {"an older copy with a hole, a hole's room short",
       "-b 1024 -m 0",
       590,
       false,
       false,
       &older,
       {"t.tab", "s/o.tab", "64"},
       5},
      {"the same in place",
       "-b 1024 -m 0",
       590,
       false,
       false,
       &older,
       {"s/o.tab", "64"},
       5},
      {"an older copy with a hole, with its room",
       "-b 1024 -m 0",
       606,
       false,
       false,
       &older,
       {"t.tab", "s/o.tab", "64"},
       0},
      {"the same in place",
       "-b 1024 -m 0",
       606,
       false,
       false,
       &older,
       {"s/o.tab", "64"},
       0},
      // 601 blocks of data, the last in part: 599 blocks and their map.
      {"a shorter older copy, a block short",
       "-b 1024 -m 0",
       604,
       false,
       false,
       &shorter,
       {"t.tab", "s/o.tab", "64"},
       5},
      {"a shorter older copy, with its room",
       "-b 1024 -m 0",
       605,
       false,
       false,
       &shorter,
       {"t.tab", "s/o.tab", "64"},
       0},
      {"one block a hole, none free",
       "-b 1024 -m 0",
       0,
       false,
       false,
       &last_hole,
       {"t.tab", "s/o.tab", "64"},
       5},
      {"the same in place",
       "-b 1024 -m 0",
       0,
       false,
       false,
       &last_hole,
       {"s/o.tab", "64"},
       5},
      {"one block a hole, with its room",
       "-b 1024 -m 0",
       7,
       false,
       false,
       &last_hole,
       {"t.tab", "s/o.tab", "64"},
       0},
      {"a new copy in the blocks kept for root, as root",
       "-b 1024 -m 40",
       1000,
       true,
       false,
       nullptr,
       {"t.tab", "s/o.tab", "64"},
       0},
      {"the same as an ordinary user",
       "-b 1024 -m 40",
       1000,
       true,
       true,
       nullptr,
       {"t.tab", "s/o.tab", "64"},
       5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    (void)unlink(path("fs.img").c_str());
    ASSERT_TRUE(shell("truncate -s 4M '" + path("fs.img") +
                      "' && mke2fs -q -F " + c.mkfs + " '" + path("fs.img") +
                      "' >/dev/null 2>&1"));
    const LoopDevice loop(path("fs.img"));
    ASSERT_FALSE(loop.name.empty()) << "no loop device for the image";
    (void)mkdir(path("s").c_str(), 0755);
    ASSERT_EQ(mount(loop.name.c_str(), path("s").c_str(), "ext2", 0, nullptr),
              0)
        << std::strerror(errno);
    const Unmounted unmounted{{path("s")}};
    ASSERT_EQ(chmod(path("s").c_str(), 01777), 0);
    if (c.older != nullptr) {
      ASSERT_TRUE(write_with_holes(path("s/o.tab"), *c.older, 1024));
    }
    ASSERT_TRUE(leave_free_blocks(path("s"), path("s/filler"), c.free_blocks,
                                  c.available));
    ChildSetup setup;
    setup.drop_privileges = c.unprivileged;
    Outcome r = run(c.args, setup);
    EXPECT_EQ(r.status, c.status);
    const bool in_place = c.args.size() == 2;
    const std::string announcement =
        in_place ? in_place_message("s/o.tab", 3, 64)
                 : copy_message("t.tab", 11, "s/o.tab", 64);
    EXPECT_EQ(r.out, c.status == 0 ? whole_conversion(announcement)
                                   : kBanner + announcement + kWriteError);
    if (c.status != 0) {
      if (c.older != nullptr) {
        EXPECT_TRUE(same_bytes(read_file("s/o.tab"), *c.older));
      } else {
        EXPECT_FALSE(exists("s/o.tab"));
      }
    } else if (in_place) {
      EXPECT_TRUE(same_bytes(read_file("s/o.tab"), reblended(*c.older, 64)));
    } else {
      EXPECT_TRUE(same_bytes(read_file("s/o.tab"), copied));
    }
  }

  // A btrfs with less room than a table, and an older copy of a whole
  // table: written over, in place or by a copy, it needs a table's room.
  ASSERT_TRUE(shell("rm -f '" + path("fs.img") + "' && truncate -s 120M '" +
                    path("fs.img") + "' && mkfs.btrfs -q -f '" +
                    path("fs.img") + "' >/dev/null 2>&1"));
  const LoopDevice loop(path("fs.img"));
  ASSERT_FALSE(loop.name.empty()) << "no loop device for the image";
  ASSERT_EQ(mount(loop.name.c_str(), path("s").c_str(), "btrfs", 0, nullptr), 0)
      << std::strerror(errno);
  const Unmounted unmounted{{path("s")}};
  const std::string whole = make_table(kTableBytes, 3, 55);
  write_file("s/o.tab", whole);
  struct statvfs vfs;
  ASSERT_TRUE(shell("sync"));
  ASSERT_EQ(statvfs(path("s").c_str(), &vfs), 0);
  ASSERT_TRUE(shell("fallocate -l " +
                    std::to_string((vfs.f_bavail - 100) * vfs.f_frsize) + " '" +
                    path("s/filler") + "' && sync"));
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "btrfs, in place" : "btrfs, a copy");
    const std::vector<std::string> args =
        in_place ? std::vector<std::string>{"s/o.tab", "64"}
                 : std::vector<std::string>{"t.tab", "s/o.tab", "64"};
    Outcome r = run(args);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, kBanner +
                         (in_place ? in_place_message("s/o.tab", 3, 64)
                                   : copy_message("t.tab", 11, "s/o.tab", 64)) +
                         kWriteError);
    EXPECT_TRUE(same_bytes(read_file("s/o.tab"), whole));
  }
  // An older copy of 100 KiB of data and a hole to the table's end: the
  // data fits in what is free, the hole does not, and setting it aside
  // fails first.
  const std::string holed =
      make_table(102400, 3, 58) + std::string(kTableBytes - 102400, '\0');
  ASSERT_TRUE(write_with_holes(path("s/h.tab"), holed, 4096));
  ASSERT_TRUE(shell("sync"));
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "btrfs, a hole, in place"
                          : "btrfs, a hole, a copy");
    const std::vector<std::string> args =
        in_place ? std::vector<std::string>{"s/h.tab", "64"}
                 : std::vector<std::string>{"t.tab", "s/h.tab", "64"};
    Outcome r = run(args);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, kBanner +
                         (in_place ? in_place_message("s/h.tab", 3, 64)
                                   : copy_message("t.tab", 11, "s/h.tab", 64)) +
                         kWriteError);
    EXPECT_TRUE(same_bytes(read_file("s/h.tab"), holed));
  }
}

TEST_F(MixfadeTest, FileSystemThatTellsNoSizeTakesTheTable) {
  NEEDS_MOUNTS();
  // ramfs tells no blocks at all, nor sets any aside, and bindfs shows its
  // numbers as they are: neither is full, and a copy or a run in place
  // there goes on as on any other.
  ASSERT_EQ(mkdir(path("r").c_str(), 0755), 0);
  ASSERT_EQ(mount("none", path("r").c_str(), "ramfs", 0, nullptr), 0)
      << std::strerror(errno);
  Unmounted unmounted{{path("r")}};
  struct statvfs vfs;
  ASSERT_EQ(statvfs(path("r").c_str(), &vfs), 0);
  ASSERT_EQ(vfs.f_blocks, 0u) << "ramfs tells its size here";
  std::vector<std::string> folders = {"r"};
  if (installed("bindfs")) {
    ASSERT_EQ(mkdir(path("b").c_str(), 0755), 0);
    ASSERT_TRUE(shell("bindfs '" + path("r") + "' '" + path("b") + "'"));
    unmounted.at.push_back(path("b"));
    folders.emplace_back("b");
  } else {
    skip_case("bindfs over ramfs", "bindfs is not installed");
  }
  const std::string table = make_table(kTableBytes, 7, 63);
  write_file("t.tab", table);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const std::string copy = folder + "/o.tab";
    Outcome copied = run({"t.tab", copy, "9"});
    EXPECT_EQ(copied.status, 0);
    EXPECT_EQ(copied.out, whole_conversion(copy_message("t.tab", 7, copy, 9)));
    EXPECT_TRUE(same_bytes(read_file(copy), reblended(table, 9)));
    Outcome in_place = run({copy, "5"});
    EXPECT_EQ(in_place.status, 0);
    EXPECT_EQ(in_place.out, whole_conversion(in_place_message(copy, 9, 5)));
    EXPECT_TRUE(same_bytes(read_file(copy), reblended(table, 5)));
    ASSERT_EQ(unlink(path(copy).c_str()), 0);
  }
}

// Grows a file at filler on the file system of dir with fallocate, or cuts
// it, a block at a time once near, until exactly bytes are free to anyone
// there; false where it cannot.
bool leave_free_bytes(const std::string& dir, const std::string& filler,
                      std::uint64_t bytes) {
  const int fd = open(filler.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  auto free_bytes = [&dir](std::uint64_t* block) -> std::uint64_t {
    struct statvfs vfs;
    if (syncfs_of(dir) && statvfs(dir.c_str(), &vfs) == 0) {
      *block = vfs.f_frsize;
      return vfs.f_bavail * vfs.f_frsize;
    }
    *block = 0;
    return 0;
  };
  struct stat st;
  bool done = fd >= 0 && fstat(fd, &st) == 0;
  off_t size = done ? st.st_size : 0;
  std::uint64_t block = 0;
  for (int step = 0; done && step < 200; ++step) {
    const std::uint64_t now = free_bytes(&block);
    if (now == bytes || block == 0) {
      break;
    }
    if (now > bytes) {
      const auto more = static_cast<off_t>(
          (now - bytes) / block > 8 ? (now - bytes) / 2 / block * block
                                    : block);
      done = fallocate(fd, 0, size, more) == 0;
      size += more;
    } else {
      size -= static_cast<off_t>(block);
      done = size >= 0 && ftruncate(fd, size) == 0;
    }
  }
  if (fd >= 0) {
    close(fd);
  }
  std::uint64_t unused;
  return done && free_bytes(&unused) == bytes;
}

TEST_F(MixfadeTest, RoomOnXfsIsAskedOnlyForWhatTheTableLacks) {
  NEEDS_LOOP_DEVICES();
  // XFS sets aside every block it is asked for, written or not, and shares
  // blocks between files (reflink=1 by default).  An older copy written
  // whole is written over in place and needs no room, even on a full file
  // system, as dd conv=notrunc of the table over it finds.  Its holes, what
  // lies past its end, and the blocks it shares with another file (which a
  // write moves to blocks of its own) need room, and XFS a few blocks more
  // to map them: without it a run ends 5 before its first row, the copy as
  // it was.
  if (!installed("mkfs.xfs")) {
    GTEST_SKIP() << "mkfs.xfs is not installed (scripts/install-deps)";
  }
  if (!own_mount_namespace()) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  const std::string table = make_table(kTableBytes, 11, 60);
  write_file("t.tab", table);
  // mkfs.xfs makes a file system this small only for its own test suite.
  ASSERT_TRUE(shell("truncate -s 32M '" + path("fs.img") +
                    "' && TEST_DIR=/tmp TEST_DEV=fs.img QA_CHECK_FS=1 "
                    "mkfs.xfs -q -f '" +
                    path("fs.img") + "' >/dev/null 2>&1"));
  const LoopDevice loop(path("fs.img"));
  ASSERT_FALSE(loop.name.empty()) << "no loop device for the image";
  ASSERT_EQ(mkdir(path("s").c_str(), 0755), 0);
  ASSERT_EQ(mount(loop.name.c_str(), path("s").c_str(), "xfs", 0, nullptr), 0)
      << std::strerror(errno);
  const Unmounted unmounted{{path("s")}};
  const std::string whole = make_table(kTableBytes, 3, 61);
  write_file("s/shared.tab", whole);
  constexpr std::size_t kHalf = kTableBytes / 2;
  enum Older {
    kWhole,         // written whole, blocks of its own
    kReflinked,     // cp --reflink=always of another file
    kShort,         // half a table, and no more
    kHoleAtTheEnd,  // half a table, a hole to its end, data past it
  };
  struct Case {
    const char* what;
    Older older;
    std::uint64_t free;  // bytes, to anyone
    bool in_place;
    int status;
  };
  const Case kCases[] = {
      {"written whole, a full file system", kWhole, 20480, false, 0},
      {"written whole, 64 KiB free", kWhole, 65536, false, 0},
      {"written whole, a table free", kWhole, kTableBytes, false, 0},
      {"written whole, in place", kWhole, 20480, true, 0},
      {"a reflink, a full file system", kReflinked, 20480, false, 5},
      {"a reflink, in place", kReflinked, 20480, true, 5},
      {"a reflink, with its room", kReflinked, kTableBytes + 65536, false, 0},
      {"half a table, its end short", kShort, 20480, false, 5},
      {"half a table, with its room", kShort, kHalf + 65536, false, 0},
      {"a hole before data past the end", kHoleAtTheEnd, 20480, false, 5},
      {"the same in place", kHoleAtTheEnd, 20480, true, 5},
      {"a hole before data past the end, with its room", kHoleAtTheEnd,
       kHalf + 65536, true, 0},
  };
  const std::string head = whole.substr(0, kHalf);
  const std::string tail = make_table(100000, 4, 62);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    (void)unlink(path("s/o.tab").c_str());
    (void)unlink(path("s/filler").c_str());
    std::string older;
    switch (c.older) {
      case kWhole:
        older = whole;
        write_file("s/o.tab", older);
        break;
      case kReflinked:
        older = whole;
        ASSERT_TRUE(shell("cp --reflink=always '" + path("s/shared.tab") +
                          "' '" + path("s/o.tab") + "'"));
        break;
      case kShort:
        older = head;
        write_file("s/o.tab", older);
        break;
      case kHoleAtTheEnd: {
        older = head + std::string(kTableBytes - kHalf, '\0') + tail;
        write_file("s/o.tab", head);
        const int fd = open(path("s/o.tab").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), kTableBytes),
                  static_cast<ssize_t>(tail.size()));
        ASSERT_EQ(close(fd), 0);
        break;
      }
    }
    ASSERT_TRUE(leave_free_bytes(path("s"), path("s/filler"), c.free));
    const std::vector<std::string> args =
        c.in_place ? std::vector<std::string>{"s/o.tab", "64"}
                   : std::vector<std::string>{"t.tab", "s/o.tab", "64"};
    Outcome r = run(args);
    EXPECT_EQ(r.status, c.status);
    const std::string announcement =
        c.in_place ? in_place_message("s/o.tab", 3, 64)
                   : copy_message("t.tab", 11, "s/o.tab", 64);
    EXPECT_EQ(r.out, c.status == 0 ? whole_conversion(announcement)
                                   : kBanner + announcement + kWriteError);
    const std::string expected =
        c.status != 0 ? older
        : c.in_place  ? reblended(older, 64)
                      : reblended(table, 64) + (older.size() > kTableBytes
                                                    ? older.substr(kTableBytes)
                                                    : std::string());
    EXPECT_TRUE(same_bytes(read_file("s/o.tab"), expected));
  }
}

}  // namespace
