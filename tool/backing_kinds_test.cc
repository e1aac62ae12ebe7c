#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tool/aliases.h"
#include "tool/backing.h"
#include "tool/backing_fixture.h"

namespace {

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

}  // namespace
