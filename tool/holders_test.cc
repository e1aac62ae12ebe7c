#include "tool/holders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A sysfs of the test's own, as the kernel lays one out: each device a
// directory under devices/ with its number in "dev", a partition inside its
// disk's with a "partition" file, a loop device's "loop/backing_file", a
// mapped device's "slaves/" linked to the devices it is made of, and
// dev/block/MAJOR:MINOR linked to each device's directory.
class HoldersTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/holders.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    sysfs_ = root_ + "/sys";
    make_directory("sys");
    make_directory("sys/devices");
    make_directory("sys/dev");
    make_directory("sys/dev/block");
  }

  void TearDown() override {
    const std::string command = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  void make_directory(const std::string& name) {
    ASSERT_EQ(mkdir((root_ + "/" + name).c_str(), 0755), 0) << name;
  }

  void write(const std::string& name, const std::string& text) {
    std::FILE* file = std::fopen((root_ + "/" + name).c_str(), "w");
    ASSERT_NE(file, nullptr) << name;
    std::fputs(text.c_str(), file);
    ASSERT_EQ(std::fclose(file), 0);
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

  // The holders of a description in words, as "disk 8:1 all, disk 8:0",
  // then " (unknown)" where some could not be found.  The first is the file
  // itself; the order of the rest is the order of a directory's entries,
  // and so they are sorted.
  static std::string holders_of(const FileDescription& d) {
    std::vector<std::string> holders;
    for (int i = 0; i < d.holder_count; ++i) {
      const FileIdentity& id = d.holders[i].identity;
      std::uint64_t number;
      std::memcpy(&number, id.number, sizeof number);
      std::string words = id.volume == ~std::uint64_t{0}
                              ? "disk " + text_of(static_cast<dev_t>(number))
                              : "file " +
                                    text_of(static_cast<dev_t>(id.volume)) +
                                    "/" + std::to_string(number);
      holders.push_back(words + (d.holders[i].holds_all ? " all" : ""));
    }
    return joined(holders) + (d.holders_known ? "" : " (unknown)");
  }

  // Holders as holders_of gives them, from words in any order but the first.
  static std::string joined(std::vector<std::string> holders) {
    if (!holders.empty()) {
      std::sort(holders.begin() + 1, holders.end());
    }
    std::string text;
    for (const std::string& holder : holders) {
      text += (text.empty() ? "" : ", ") + holder;
    }
    return text;
  }

  std::string described(mode_t kind, dev_t volume, ino_t number,
                        dev_t device = 0) const {
    struct stat st = {};
    st.st_mode = kind | 0644;
    st.st_dev = volume;
    st.st_ino = number;
    st.st_rdev = device;
    st.st_size = kind == S_IFREG ? 1228800 : 0;
    return holders_of(description_of(st, -1, sysfs_.c_str()));
  }

  std::string root_;
  std::string sysfs_;
};

const dev_t kSda = makedev(8, 0);
const dev_t kSda1 = makedev(8, 1);
const dev_t kSda2 = makedev(8, 2);
const dev_t kSdb = makedev(8, 16);
const dev_t kLoop0 = makedev(7, 0);
const dev_t kDm0 = makedev(253, 0);

TEST_F(HoldersTest, EachKindOfDeviceIsFollowedToWhatHoldsIt) {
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
    std::string holders;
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
      {"a file of a volume sysfs does not know", described(S_IFREG, 3, 5),
       "file 0:3/5 all"},
      {"a file on a disk sysfs does not show", described(S_IFREG, kSdb + 1, 5),
       "file 8:17/5 all, disk 8:17 (unknown)"},
      {"a terminal", described(S_IFCHR, kSda1, 11, makedev(4, 1)),
       "file 8:1/11 all"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.holders, c.expected) << c.what;
  }
}

TEST_F(HoldersTest, ChainsAndHoldersPastTheLimitsAreNotAllKnown) {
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
  for (int k = 0; k < kMaxHolders + 2; ++k) {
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
  EXPECT_EQ(std::count(wide.begin(), wide.end(), ','), kMaxHolders - 1);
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
