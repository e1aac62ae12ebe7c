#include "tool/backing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tool/aliases.h"

namespace {

// A sysfs of the test's own, as the kernel lays one out: each device a
// directory under devices/ with its number in "dev", a partition inside its
// disk's with a "partition" file, a loop device's "loop/backing_file", a
// mapped device's "slaves/" linked to the devices it is made of, and
// dev/block/MAJOR:MINOR linked to each device's directory.
class BackingTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/backing.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    sysfs_ = root_ + "/sys";
    make_directory("sys");
    make_directory("sys/devices");
    make_directory("sys/dev");
    make_directory("sys/dev/block");
    make_directory("sys/fs");
    make_directory("sys/fs/btrfs");
    // The process's own mount table, so that the test's real files are on
    // mounts it knows, and the test's mounts after it.
    mountinfo_ = root_ + "/mountinfo";
    std::string table;
    ASSERT_TRUE(read_text("/proc/self/mountinfo", &table));
    write("mountinfo", table);
    mount_line(kExt4, "8:1", "ext4", "/dev/sda1", "rw");
  }

  void TearDown() override {
    const std::string command = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  void make_directory(const std::string& name) {
    ASSERT_EQ(mkdir((root_ + "/" + name).c_str(), 0755), 0) << name;
  }

  void write(const std::string& name, const std::string& text,
             const char* mode = "w") {
    std::FILE* file = std::fopen((root_ + "/" + name).c_str(), mode);
    ASSERT_NE(file, nullptr) << name;
    std::fputs(text.c_str(), file);
    ASSERT_EQ(std::fclose(file), 0);
  }

  static bool read_text(const std::string& path, std::string* text) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
      return false;
    }
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      text->append(chunk, n);
    }
    return std::fclose(file) == 0;
  }

  // A line of the mount table: mount id on device number (as "0:44"), of
  // type from source, with the file system's options.
  void mount_line(int id, const std::string& device, const std::string& type,
                  const std::string& source, const std::string& options) {
    write("mountinfo",
          std::to_string(id) + " 1 " + device + " / /mnt/" +
              std::to_string(id) + " rw,relatime shared:1 - " + type + " " +
              source + " " + options + "\n",
          "a");
  }

  // A btrfs of the test's, by its fsid, over the devices at paths.
  void btrfs(const std::string& fsid,
             std::initializer_list<std::string> paths) {
    make_directory("sys/fs/btrfs/" + fsid);
    make_directory("sys/fs/btrfs/" + fsid + "/devices");
    for (const std::string& path : paths) {
      const std::string name = path.substr(path.rfind('/') + 1);
      ASSERT_EQ(
          symlink(("../../../../devices/" + path).c_str(),
                  (sysfs_ + "/fs/btrfs/" + fsid + "/devices/" + name).c_str()),
          0);
    }
  }

  // The device at devices/path, numbered number, named in dev/block.
  void device(const std::string& path, dev_t number) {
    make_directory("sys/devices/" + path);
    write("sys/devices/" + path + "/dev", text_of(number) + "\n");
    ASSERT_EQ(symlink(("../../devices/" + path).c_str(),
                      (sysfs_ + "/dev/block/" + text_of(number)).c_str()),
              0);
  }

  void partition(const std::string& path, dev_t number) {
    device(path, number);
    write("sys/devices/" + path + "/partition", "1\n");
  }

  void loop(const std::string& path, dev_t number, const std::string& backing) {
    device(path, number);
    make_directory("sys/devices/" + path + "/loop");
    write("sys/devices/" + path + "/loop/backing_file", backing + "\n");
    fits(path, backing);
  }

  // The sizes of a loop device at devices/path that fit its file at
  // backing, as the kernel sets them up: all of it, no offset, no limit.
  void fits(const std::string& path, const std::string& backing) {
    struct stat st = {};
    (void)stat(backing.c_str(), &st);
    write("sys/devices/" + path + "/size",
          std::to_string(st.st_size / 512) + "\n");
    write("sys/devices/" + path + "/loop/offset", "0\n");
    write("sys/devices/" + path + "/loop/sizelimit", "0\n");
  }

  // A mapped device at path, made of the devices at slaves.
  void mapped(const std::string& path, dev_t number,
              std::initializer_list<std::string> slaves) {
    device(path, number);
    make_directory("sys/devices/" + path + "/slaves");
    for (const std::string& slave : slaves) {
      const std::string name = slave.substr(slave.rfind('/') + 1);
      ASSERT_EQ(
          symlink(("../../" + slave).c_str(),
                  (sysfs_ + "/devices/" + path + "/slaves/" + name).c_str()),
          0);
    }
  }

  static std::string text_of(dev_t number) {
    return std::to_string(major(number)) + ":" + std::to_string(minor(number));
  }

  // The backing of a description in words, as "disk 8:1 all, disk 8:0",
  // then " (unknown)" where some could not be found.  The first is the file
  // itself; the order of the rest is the order of a directory's entries,
  // and so they are sorted.
  static std::string backing_of(const FileStatus& d) {
    std::vector<std::string> backing;
    for (int i = 0; i < d.backing_count; ++i) {
      const FileIdentity& id = d.backing[i].identity;
      std::uint64_t number;
      std::memcpy(&number, id.number, sizeof number);
      std::string words = id.volume == ~std::uint64_t{0}
                              ? "disk " + text_of(static_cast<dev_t>(number))
                              : "file " +
                                    text_of(static_cast<dev_t>(id.volume)) +
                                    "/" + std::to_string(number);
      backing.push_back(words + (d.backing[i].holds_all ? " all" : "") +
                        (id.number_unsure ? " unsure" : ""));
    }
    return joined(backing) + (d.backing_known ? "" : " (unknown)");
  }

  // Backing as backing_of gives it, from words in any order but the first.
  static std::string joined(std::vector<std::string> backing) {
    if (!backing.empty()) {
      std::sort(backing.begin() + 1, backing.end());
    }
    std::string text;
    for (const std::string& entry : backing) {
      text += (text.empty() ? "" : ", ") + entry;
    }
    return text;
  }

  // The test's trees, its mount table read anew for each look: the cases
  // add their lines to it as they go.
  SystemFiles system() const {
    mounts_->held = false;
    return {sysfs_.c_str(), mountinfo_.c_str(), mounts_.get(), kinds_.data(),
            static_cast<int>(kinds_.size())};
  }

  // A file of kind on volume by its number, mounted as mount_id.
  std::string described(mode_t kind, dev_t volume, ino_t number,
                        dev_t device = 0, int mount_id = kExt4) const {
    struct stat st = {};
    st.st_mode = kind | 0644;
    st.st_dev = volume;
    st.st_ino = number;
    st.st_rdev = device;
    st.st_size = kind == S_IFREG ? 1228800 : 0;
    return backing_of(description_of(st, {mount_id, 0}, -1, system()));
  }

  // The test's mounts, numbered past any of the process's own.
  static constexpr int kExt4 = 1000000;  // sda1

  std::string root_;
  std::string sysfs_;
  std::string mountinfo_;
  std::vector<VolumeKind> kinds_;  // besides the walk's own
  std::unique_ptr<MountTable> mounts_ = std::make_unique<MountTable>();
};

const dev_t kSda = makedev(8, 0);
const dev_t kSda1 = makedev(8, 1);
const dev_t kSda2 = makedev(8, 2);
const dev_t kSdb = makedev(8, 16);
const dev_t kLoop0 = makedev(7, 0);
const dev_t kDm0 = makedev(253, 0);

TEST_F(BackingTest, EachKindOfDeviceIsFollowedToWhatHoldsIt) {
  device("sda", kSda);
  partition("sda/sda1", kSda1);
  partition("sda/sda2", kSda2);
  device("sdb", kSdb);
  mapped("dm-0", kDm0, {"sda/sda2", "sdb"});
  // The loop device's file is a real one, on a volume the tree knows.
  const std::string backing = root_ + "/disk.img";
  write("disk.img", "");
  struct stat image;
  ASSERT_EQ(stat(backing.c_str(), &image), 0);
  if (major(image.st_dev) != 0) {
    device("backing", image.st_dev);
  }
  loop("loop0", kLoop0, backing);
  const std::string image_file =
      "file " + text_of(image.st_dev) + "/" + std::to_string(image.st_ino);
  std::vector<std::string> image_volume;
  if (major(image.st_dev) != 0) {
    image_volume.push_back("disk " + text_of(image.st_dev));
  }
  auto with = [](std::vector<std::string> first,
                 const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return joined(first);
  };
  struct Case {
    const char* what;
    std::string backing;
    std::string expected;
  };
  const Case kCases[] = {
      {"a file on a partition", described(S_IFREG, kSda1, 42),
       joined({"file 8:1/42 all", "disk 8:1", "disk 8:0"})},
      {"the partition", described(S_IFBLK, 0, 0, kSda1),
       "disk 8:1 all, disk 8:0"},
      {"the disk", described(S_IFBLK, 0, 0, kSda), "disk 8:0 all"},
      {"a file on the mapped device", described(S_IFREG, kDm0, 7),
       joined({"file 253:0/7 all", "disk 253:0", "disk 8:2", "disk 8:0",
               "disk 8:16"})},
      {"the mapped device", described(S_IFBLK, 0, 0, kDm0),
       joined({"disk 253:0 all", "disk 8:2 all", "disk 8:0", "disk 8:16 all"})},
      {"the loop device over a file", described(S_IFBLK, 0, 0, kLoop0),
       with({"disk 7:0 all", image_file + " all"}, image_volume)},
      {"a file in the loop device's file system", described(S_IFREG, kLoop0, 9),
       with({"file 7:0/9 all", "disk 7:0", image_file}, image_volume)},
      // A device node names the device, whichever node and volume it is.
      {"the partition by another node", described(S_IFBLK, kSda2, 99, kSda1),
       "disk 8:1 all, disk 8:0"},
      {"a file of a volume that no mount shows",
       described(S_IFREG, 3, 5, 0, -1), "file 0:3/5 all unsure (unknown)"},
      {"a file on a disk sysfs does not show", described(S_IFREG, kSdb + 1, 5),
       "file 8:17/5 all, disk 8:17 (unknown)"},
      {"a terminal", described(S_IFCHR, kSda1, 11, makedev(4, 1)),
       "file 8:1/11 all"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.backing, c.expected) << c.what;
  }
}

TEST_F(BackingTest, ChainsAndBackingPastTheLimitsAreNotAllKnown) {
  // Mapped devices each over the next, ten deep; and one over more disks
  // than a description holds.
  device("sda", kSda);
  for (int level = 9; level >= 0; --level) {
    const dev_t number = makedev(253, static_cast<unsigned>(level));
    if (level == 9) {
      mapped("dm-9", number, {"sda"});
    } else {
      mapped("dm-" + std::to_string(level), number,
             {"dm-" + std::to_string(level + 1)});
    }
  }
  for (int k = 0; k < kMaxBacking + 2; ++k) {
    device("disk" + std::to_string(k), makedev(65, static_cast<unsigned>(k)));
  }
  mapped("wide", makedev(253, 100),
         {"disk0", "disk1", "disk2", "disk3", "disk4", "disk5", "disk6",
          "disk7", "disk8", "disk9", "disk10", "disk11", "disk12", "disk13",
          "disk14", "disk15", "disk16", "disk17"});
  const std::string deep = described(S_IFBLK, 0, 0, makedev(253, 0));
  EXPECT_NE(deep.find("(unknown)"), std::string::npos) << deep;
  const std::string shallow = described(S_IFBLK, 0, 0, makedev(253, 5));
  EXPECT_EQ(shallow,
            joined({"disk 253:5 all", "disk 253:6 all", "disk 253:7 all",
                    "disk 253:8 all", "disk 253:9 all", "disk 8:0 all"}));
  const std::string wide = described(S_IFBLK, 0, 0, makedev(253, 100));
  EXPECT_NE(wide.find("(unknown)"), std::string::npos) << wide;
  EXPECT_EQ(std::count(wide.begin(), wide.end(), ','), kMaxBacking - 1);
}

TEST_F(BackingTest, VolumesWithoutADiskAreFollowedByTheirMount) {
  // A btrfs over two devices, overlays, FUSE and network file systems and a
  // tmpfs, each a line of the test's mount table.  The test's own folder
  // stands for a directory that a layer or a source names; what holds it is
  // its volume's disk, known to the tree.
  struct stat own;
  ASSERT_EQ(stat(root_.c_str(), &own), 0);
  if (major(own.st_dev) == 0) {
    GTEST_SKIP() << "the test's folder lies on a volume without a disk, "
                    "which the layers' cases need";
  }
  device("own", own.st_dev);
  const std::string own_disk = "disk " + text_of(own.st_dev);
  device("sdx", makedev(65, 0));
  partition("sdx/sdx1", makedev(65, 1));
  device("sdy", makedev(65, 16));
  btrfs("0d5e1c6a-2f47-4c59-a9b0-4d2e8f1b7c31", {"sdx/sdx1", "sdy"});
  const std::string real = root_;
  write("image.img", "");
  struct stat image;
  ASSERT_EQ(stat((root_ + "/image.img").c_str(), &image), 0);
  const std::string image_file =
      "file " + text_of(image.st_dev) + "/" + std::to_string(image.st_ino);
  const std::string gone = root_ + "/not-in-this-namespace";
  // A layer whose name holds a blank, a colon and a comma, as the kernel
  // writes it in the table.
  make_directory("a b:c,d");
  const std::string escaped = root_ + "/a\\040b\\134:c\\134\\054d";
  struct Mount {
    const char* type;
    std::string source;
    std::string options;
  };
  struct Case {
    const char* what;
    Mount mount;
    std::string expected;
  };
  const Case kCases[] = {
      {"btrfs over two devices",
       {"btrfs", "/dev/sdx1", "rw,subvolid=5,subvol=/"},
       joined({"file 0:45/257 all", "disk 65:1", "disk 65:0", "disk 65:16"})},
      {"btrfs that no list of its own names",
       {"btrfs", "/dev/sdz9", "rw"},
       "file 0:45/257 all (unknown)"},
      {"an overlay's upper layer",
       {"overlay", "overlay",
        "rw,lowerdir=" + gone + ",upperdir=" + real + ",workdir=" + real},
       joined({"file 0:45/257 all unsure", own_disk})},
      {"an overlay's lower layers, the second of them",
       {"overlay", "overlay",
        "rw,lowerdir=" + gone + ":" + real + ",upperdir=" + gone},
       joined({"file 0:45/257 all unsure", own_disk})},
      {"an overlay's layer of a name with a blank, a colon and a comma",
       {"overlay", "overlay", "rw,lowerdir=" + gone + ":" + escaped},
       joined({"file 0:45/257 all unsure", own_disk})},
      {"an overlay whose layers this namespace cannot see",
       {"overlay", "overlay", "rw,lowerdir=" + gone + ",upperdir=" + gone},
       "file 0:45/257 all unsure"},
      {"a tmpfs", {"tmpfs", "tmpfs", "rw,size=4k"}, "file 0:45/257 all"},
      {"bindfs, of a directory",
       {"fuse", real, "rw,user_id=0"},
       joined({"file 0:45/257 all unsure", own_disk})},
      {"fuse2fs, of an image",
       {"fuse.ext4", root_ + "/image.img", "rw"},
       joined({"file 0:45/257 all unsure", image_file, own_disk})},
      {"fuse2fs, of an image named relative to some folder",
       {"fuse.ext4", "image.img", "rw"},
       "file 0:45/257 all unsure (unknown)"},
      {"sshfs, of another machine",
       {"fuse.sshfs", "user@far.example:/srv", "rw"},
       "file 0:45/257 all unsure"},
      {"NFS, of another machine",
       {"nfs4", "far.example:/export", "rw"},
       "file 0:45/257 all unsure"},
      {"CIFS, of another machine",
       {"cifs", "//far.example/share", "rw"},
       "file 0:45/257 all unsure"},
      {"NFS, of a directory of this machine",
       {"nfs4", "localhost:" + real, "rw"},
       joined({"file 0:45/257 all unsure", own_disk})},
      {"NFS, of a directory of this machine that cannot be found",
       {"nfs4", "127.0.0.1:" + gone, "rw"},
       "file 0:45/257 all unsure (unknown)"},
  };
  int id = kExt4;
  for (const Case& c : kCases) {
    ++id;
    mount_line(id, "0:44", c.mount.type, c.mount.source, c.mount.options);
    EXPECT_EQ(described(S_IFREG, makedev(0, 45), 257, 0, id), c.expected)
        << c.what;
  }
  // A mount that the table does not show, or whose line is cut short.
  EXPECT_EQ(described(S_IFREG, makedev(0, 45), 257, 0, id + 1),
            "file 0:45/257 all unsure (unknown)");
  mount_line(id + 2, "0:44", "overlay", "overlay",
             "rw,lowerdir=" + std::string(20000, 'x'));
  EXPECT_EQ(described(S_IFREG, makedev(0, 45), 257, 0, id + 2),
            "file 0:45/257 all unsure (unknown)");
}

bool is_made_up(const char* type) {
  return std::strcmp(type, "madeupfs") == 0;
}

TEST_F(BackingTest, NewKindOfVolumeIsARow) {
  // A made-up file system, reached as a network's is by "host:path", whose
  // source names an image of this machine: with its row, the image holds
  // the files of its mount, and a copy from one of them onto the image is
  // refused; without it, the source is a name the walk cannot follow.
  write("image.img", "");
  const std::string image = root_ + "/image.img";
  struct stat image_st;
  Mounted image_mounted;
  ASSERT_TRUE(status_of(AT_FDCWD, image.c_str(), &image_st, &image_mounted));
  // The image's volume, where a disk holds it, is a disk the tree knows.
  if (major(image_st.st_dev) != 0) {
    device("own", image_st.st_dev);
  }
  mount_line(kExt4 + 1, "0:44", "madeupfs", "localhost:" + image, "rw");
  struct stat st = {};
  st.st_mode = S_IFREG | 0644;
  st.st_dev = makedev(0, 45);
  st.st_ino = 257;
  st.st_size = 1228800;
  FileStatus terminal = {};
  terminal.kind = kCharacterDevice;
  const std::string image_file = "file " + text_of(image_st.st_dev) + "/" +
                                 std::to_string(image_st.st_ino);
  struct Case {
    const char* what;
    bool row;
    bool refused;
  };
  const Case kCases[] = {{"without its row", false, false},
                         {"with its row", true, true}};
  for (const Case& c : kCases) {
    kinds_.clear();
    if (c.row) {
      kinds_.push_back(
          {is_made_up, kHeldBySourceHere, kFileOfItsOwn, false, true, false});
    }
    const FileStatus input = description_of(st, {kExt4 + 1, 0}, -1, system());
    const FileStatus copy =
        description_of(image_st, image_mounted, -1, system());
    EXPECT_EQ(backing_of(input).find(image_file) != std::string::npos, c.row)
        << c.what << ": " << backing_of(input);
    EXPECT_TRUE(input.backing_known) << c.what;
    EXPECT_EQ(copy_refused(copy, input, terminal, terminal), c.refused)
        << c.what;
  }
}

TEST_F(BackingTest, WhatSysfsCannotTellIsNotKnown) {
  // Each a tree that says less than it must, or says it wrong: the backing
  // are then not all known, and never taken for a disk of its own.
  device("sda", kSda);
  partition("sda/sda1", kSda1);
  device("loop0", kLoop0);
  make_directory("sys/devices/loop0/loop");
  write("sys/devices/loop0/loop/backing_file",
        root_ + "/image.img (deleted)\n");
  // Another file, named as the kernel names the removed one, on a volume
  // the tree knows.
  write("image.img (deleted)", "");
  struct stat own;
  ASSERT_EQ(stat(root_.c_str(), &own), 0);
  if (major(own.st_dev) != 0) {
    device("own", own.st_dev);
  }
  // A loop device whose file at the name sysfs gives is of another size
  // than the device: a file put there in its place.
  write("decoy.img", std::string(4096, 'x'));
  loop("loop1", makedev(7, 1), root_ + "/decoy.img");
  write("sys/devices/loop1/size", "16\n");
  // A mapped device whose slaves/ is no directory, one with a slave that
  // tells no number, and one with a slave's number spelt wrong.
  device("dm-0", kDm0);
  write("sys/devices/dm-0/slaves", "");
  mapped("dm-1", makedev(253, 1), {"mute"});
  make_directory("sys/devices/mute");
  mapped("dm-2", makedev(253, 2), {"sda"});
  write("sys/devices/sda/dev", "8:0x\n");
  struct Case {
    const char* what;
    std::string backing;
  };
  const Case kCases[] = {
      {"a loop device over a file since removed",
       described(S_IFBLK, 0, 0, kLoop0)},
      {"a loop device whose file at its name does not fit it",
       described(S_IFBLK, 0, 0, makedev(7, 1))},
      {"a mapped device whose slaves cannot be listed",
       described(S_IFBLK, 0, 0, kDm0)},
      {"a slave that tells no number",
       described(S_IFBLK, 0, 0, makedev(253, 1))},
      {"a slave whose number is spelt wrong",
       described(S_IFBLK, 0, 0, makedev(253, 2))},
  };
  for (const Case& c : kCases) {
    EXPECT_NE(c.backing.find("(unknown)"), std::string::npos)
        << c.what << ": " << c.backing;
  }
}

TEST_F(BackingTest, SysfsRootOfNamesTooLongToMakeIsNotRead) {
  // A root whose files' names pass PATH_MAX, though the device's own
  // directory fits: each name cut short names another file, or none, so
  // that the partition is not known for one.
  device("sda", kSda);
  partition("sda/sda1", kSda1);
  std::string long_root = sysfs_;
  while (long_root.size() + std::strlen("/dev/block/8:1") < 4094) {
    long_root += "/.";
  }
  const std::string sysfs = sysfs_;
  sysfs_ = long_root;
  const std::string backing = described(S_IFBLK, 0, 0, kSda1);
  sysfs_ = sysfs;
  EXPECT_NE(backing.find("(unknown)"), std::string::npos) << backing;
  EXPECT_EQ(described(S_IFBLK, 0, 0, kSda1), "disk 8:1 all, disk 8:0");
}

TEST_F(BackingTest, EachRootIsReadForItself) {
  // The same volume under a second root that does not know it: nothing
  // of the first answer is kept for the second.
  device("sda", kSda);
  partition("sda/sda1", kSda1);
  const std::string first = described(S_IFREG, kSda1, 42);
  EXPECT_EQ(first, joined({"file 8:1/42 all", "disk 8:1", "disk 8:0"}));
  const std::string sysfs = sysfs_;
  sysfs_ = root_ + "/empty";
  make_directory("empty");
  const std::string second = described(S_IFREG, kSda1, 42);
  sysfs_ = sysfs;
  EXPECT_EQ(second, "file 8:1/42 all, disk 8:1 (unknown)");
}

TEST_F(BackingTest, LoopDeviceOverADiskIsThatDisk) {
  // A loop device whose backing file is itself a device node: the disk it
  // names, not a file of the volume the node lies on.
  struct stat node = {};
  std::string found;
  for (const char* name : {"/dev/loop0", "/dev/loop1", "/dev/sda", "/dev/vda",
                           "/dev/nvme0n1", "/dev/ram0"}) {
    if (stat(name, &node) == 0 && S_ISBLK(node.st_mode)) {
      found = name;
      break;
    }
  }
  if (found.empty()) {
    GTEST_SKIP() << "this machine shows no block device to stand behind one";
  }
  // A loop device of the tree's own, numbered as no real one is.
  const dev_t loop = makedev(7, 1048575);
  device("backing", node.st_rdev);
  device("loop", loop);
  make_directory("sys/devices/loop/loop");
  write("sys/devices/loop/loop/backing_file", found + "\n");
  EXPECT_EQ(described(S_IFBLK, 0, 0, loop),
            "disk 7:1048575 all, disk " + text_of(node.st_rdev) + " all");
}

TEST(ParseDeviceTest, OnlyAMajorAColonAndAMinorAreANumber) {
  struct Case {
    const char* text;
    bool parsed;
    dev_t device;
  };
  const Case kCases[] = {
      {"8:1", true, makedev(8, 1)},
      {"259:65536", true, makedev(259, 65536)},
      {":1", false, 0},
      {"8:", false, 0},
      {"8:1x", false, 0},
      {"8:1 ", false, 0},
      {"x8:1", false, 0},
      {" 8:1", false, 0},
      {"8: 1", false, 0},
      {"-8:1", false, 0},
      {"8:-1", false, 0},
      {"", false, 0},
  };
  for (const Case& c : kCases) {
    dev_t device = 0;
    EXPECT_EQ(parse_device(c.text, &device), c.parsed) << '"' << c.text << '"';
    if (c.parsed) {
      EXPECT_EQ(device, c.device) << c.text;
    }
  }
}

TEST(LoopDeviceNumberTest, EveryBitOfMajorAndMinorIsDecoded) {
  // As the kernel encodes a device number for LOOP_GET_STATUS64.
  struct Number {
    unsigned major_number;
    unsigned minor_number;
  };
  const Number kNumbers[] = {
      {7, 0}, {8, 1}, {259, 5}, {8, 300}, {4095, 1048575}, {1, 256},
  };
  for (const Number& n : kNumbers) {
    const std::uint64_t encoded =
        (n.minor_number & 0xffu) | (std::uint64_t{n.major_number} << 8) |
        (std::uint64_t{n.minor_number & ~0xffu} << 12);
    EXPECT_EQ(decoded_loop_device(encoded),
              makedev(n.major_number, n.minor_number))
        << n.major_number << ":" << n.minor_number;
  }
}

}  // namespace
