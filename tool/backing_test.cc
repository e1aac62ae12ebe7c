#include "tool/backing.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/backing_fixture.h"

namespace {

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
