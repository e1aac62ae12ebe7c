// The fixture of the tests of what holds a file: a sysfs and a mount table
// of the test's own, and the descriptions the walk gives under them.
#ifndef MIXFADE_TOOL_BACKING_FIXTURE_H_
#define MIXFADE_TOOL_BACKING_FIXTURE_H_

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

#include "tool/backing.h"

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

#endif  // MIXFADE_TOOL_BACKING_FIXTURE_H_
