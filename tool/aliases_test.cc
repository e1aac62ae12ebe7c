#include "tool/aliases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "tabfile/tabfile.h"

namespace {

// An identity as a description holds it: a number on a volume, and all the
// rest unknown.
FileIdentity identity(std::uint64_t volume, bool volume_known,
                      unsigned char number, std::uint64_t place = 0) {
  FileIdentity id = {};
  id.volume = volume;
  id.volume_known = volume_known;
  id.number[0] = number;
  id.place = place;
  return id;
}

TEST(SameFileTest, EveryByteOfTheNumberAndAKnownVolumeTell) {
  FileIdentity a = identity(7, true, 0);
  for (int i = 0; i < 16; ++i) {
    a.number[i] = static_cast<unsigned char>(0x10 + i);
  }
  EXPECT_TRUE(same_file(a, a));
  for (std::size_t i = 0; i < sizeof a.number; ++i) {
    FileIdentity b = a;
    b.number[i] ^= 1;
    EXPECT_FALSE(same_file(a, b)) << "numbers differing in byte " << i;
  }
  FileIdentity elsewhere = a;
  elsewhere.volume = 8;
  EXPECT_FALSE(same_file(a, elsewhere));
  // Wine gives a standard handle the volume 0, which tells nothing.
  elsewhere.volume_known = false;
  EXPECT_TRUE(same_file(a, elsewhere));
  EXPECT_TRUE(same_file(elsewhere, a));
}

// --- Descriptions built by hand, as the walk of what holds a file gives them

// A disk (by its device number) on the volume no file system has, or a file
// by its number on a volume.
FileIdentity disk(unsigned char number) {
  return identity(~0ULL, true, number);
}

FileIdentity file_on(std::uint64_t volume, unsigned char number) {
  return identity(volume, true, number);
}

FileStatus described(FileKind kind, std::initializer_list<Backing> backing,
                     bool known = true) {
  FileStatus d = {};
  d.kind = kind;
  d.backing_known = known;
  for (const Backing& entry : backing) {
    d.backing[d.backing_count++] = entry;
  }
  d.size_known = true;
  d.size = kTableBytes;
  return d;
}

// Disk 1 (sda) holds partitions 2 and 3 (sda1, sda2); files 10 and 11 lie
// on partition 2, the volume of device number 2.  Loop device 4 lies over
// file 10, and holds the volume of file 20.
const FileStatus sda = described(kBlockDevice, {{disk(1), true}});
const FileStatus sda1 =
    described(kBlockDevice, {{disk(2), true}, {disk(1), false}});
const FileStatus sda2 =
    described(kBlockDevice, {{disk(3), true}, {disk(1), false}});
const FileStatus file = described(
    kRegularFile, {{file_on(2, 10), true}, {disk(2), false}, {disk(1), false}});
const FileStatus other_file = described(
    kRegularFile, {{file_on(2, 11), true}, {disk(2), false}, {disk(1), false}});
const FileStatus file_on_sda2 = described(
    kRegularFile, {{file_on(3, 10), true}, {disk(3), false}, {disk(1), false}});
const FileStatus loop = described(kBlockDevice, {{disk(4), true},
                                                 {file_on(2, 10), true},
                                                 {disk(2), false},
                                                 {disk(1), false}});
const FileStatus file_in_loop =
    described(kRegularFile, {{file_on(4, 20), true},
                             {disk(4), false},
                             {file_on(2, 10), false},
                             {disk(2), false},
                             {disk(1), false}});
// A file whose volume could not be followed down to the end.
const FileStatus unknown_file =
    described(kRegularFile, {{file_on(5, 30), true}, {disk(5), false}}, false);
const FileStatus nameless_file = described(kRegularFile, {});
const FileStatus unknown = {};
const FileStatus terminal =
    described(kCharacterDevice, {{file_on(6, 1), true}});
const FileStatus fifo = described(kPipe, {{file_on(7, 1), true}});
const FileStatus directory = described(kDirectory, {{file_on(2, 12), true}});
const FileStatus missing = described(kMissing, {{disk(2), false}});

struct Pair {
  const char* what;
  const FileStatus& a;  // a copy, or a stream's file
  const FileStatus& b;  // the input, or the file it may reach
  bool expected;
};

TEST(CopyRefusedTest, AnyCopyThatMayHoldTheInputIsRefused) {
  const Pair kPairs[] = {
      {"another file of the volume", other_file, file, false},
      {"a file of another partition", file_on_sda2, file, false},
      {"another partition of the disk", sda2, file, false},
      {"the input itself", file, file, true},
      {"the disk that holds the input", sda, file, true},
      {"the partition that holds the input", sda1, file, true},
      {"the loop device over the input", loop, file, true},
      {"the image that holds the input", file, file_in_loop, true},
      {"the loop device that holds the input", loop, file_in_loop, true},
      {"the disk under the image of the input", sda, file_in_loop, true},
      {"a new file beside the input", missing, file, false},
      {"a copy whose backing is unknown", unknown_file, file, true},
      {"an input whose backing is unknown", other_file, unknown_file, true},
      {"a file the system cannot name", nameless_file, file, true},
      {"what the system cannot tell", unknown, file, true},
      {"a directory", directory, file, true},
      {"a device, shared by design", terminal, file, false},
      {"a pipe", fifo, file, false},
  };
  // Standard output and error, on a pipe of their own.
  const FileStatus none = described(kPipe, {{file_on(8, 1), true}});
  for (const Pair& c : kPairs) {
    EXPECT_EQ(copy_refused(c.a, c.b, none, none), c.expected) << c.what;
  }
}

TEST(CopyRefusedTest, CopyOntoAStandardStreamsFileIsRefused) {
  // Standard output or error on the copy itself, or on the disk it lies
  // on; a terminal is used as it is.
  const Pair kPairs[] = {
      {"stdout on the copy", other_file, other_file, true},
      {"stdout on the disk of the copy", sda, other_file, true},
      {"stdout on another file", file_on_sda2, other_file, false},
      {"stdout a terminal", terminal, other_file, false},
  };
  for (const Pair& c : kPairs) {
    EXPECT_EQ(copy_refused(c.b, file, c.a, fifo), c.expected) << c.what;
    EXPECT_EQ(copy_refused(c.b, file, fifo, c.a), c.expected)
        << c.what << ", as stderr";
  }
}

TEST(MayReachTest, StreamsReachWhatMayHoldOrBeTheirFile) {
  const Pair kPairs[] = {
      {"the file itself", file, file, true},
      {"another file", other_file, file, false},
      {"the disk that holds it", sda, file, true},
      {"another partition", sda2, file, false},
      {"the loop device over it", loop, file, true},
      {"a file in the image", file_in_loop, file, true},
      {"backing unknown", unknown_file, file, true},
      {"a file the system cannot name", nameless_file, file, true},
      {"a file of unknown backing reached", file, unknown_file, true},
      {"what the system cannot tell", unknown, file, true},
      {"a pipe", fifo, file, false},
      {"a terminal", terminal, file, false},
      {"onto a fifo", file, fifo, false},
      {"onto a name not yet made", file, missing, false},
  };
  for (const Pair& c : kPairs) {
    EXPECT_EQ(may_reach(c.a, c.b, false), c.expected) << c.what;
  }
}

TEST(WritesOverBytesTest, OnlyTextThatExtendsAFileKeepsItsStream) {
  struct Case {
    const char* what;
    const FileStatus& file;
    bool only_at_end;
    bool expected;
  };
  const Case kCases[] = {
      {"a file, before its end", file, false, true},
      {"a file, at its end or appending", file, true, false},
      {"a disk", sda, true, true},
      {"what the system cannot tell", unknown, true, true},
      {"a pipe", fifo, false, false},
      {"a terminal", terminal, false, false},
      {"a directory", directory, false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(writes_over_bytes(c.file, c.only_at_end), c.expected) << c.what;
  }
}

TEST(SameFileTest, OneNamesOfOneLinkedFilesTellThemApart) {
  // Windows, where volumes say nothing: two files of one number whose one
  // names differ are two; a file with links of its own has no place.
  FileIdentity a = identity(0, false, 3, 0x1111);
  FileIdentity b = identity(0, false, 3, 0x2222);
  EXPECT_FALSE(same_file(a, b));
  b.place = a.place;
  EXPECT_TRUE(same_file(a, b));
  b.place = 0;
  EXPECT_TRUE(same_file(a, b));
  // One folder under two drive letters: one number, size and times, two
  // final names; the look-alike wins.
  for (FileIdentity* id : {&a, &b}) {
    id->number_unsure = true;
    id->times_known = true;
    id->size = 1300000;
    id->modified_ns = 1000;
    id->changed_ns = 2000;
  }
  b.place = 0x2222;
  EXPECT_TRUE(same_file(a, b));
  b.changed_ns = 2100;
  EXPECT_FALSE(same_file(a, b));
}

// A file with its size and times, on volume; unsure where its number may
// be another volume's file's (an overlay's, FUSE's, Wine's drive letters).
FileIdentity with_facts(std::uint64_t volume, bool unsure) {
  FileIdentity id = file_on(volume, 10);
  id.number_unsure = unsure;
  id.times_known = true;
  id.size = kTableBytes;
  id.modified_ns = 1798953895566023968;
  id.changed_ns = 1798953895566023969;
  return id;
}

TEST(SameFileTest, ALookAlikeIsTheFileWhereANumberIsUnsure) {
  // The upper file of an overlay, and the overlay's own file of it: the
  // same number, size and times on two volumes.
  const FileIdentity upper = with_facts(2, false);
  const FileIdentity merged = with_facts(9, true);
  struct Case {
    const char* what;
    FileIdentity other;
    bool expected;
  };
  auto changed = [&merged](auto change) {
    FileIdentity id = merged;
    change(id);
    return id;
  };
  const Case kCases[] = {
      {"all four alike", merged, true},
      {"another number", changed([](FileIdentity& id) { id.number[1] = 1; }),
       false},
      {"another size", changed([](FileIdentity& id) { ++id.size; }), false},
      {"modified another time",
       changed([](FileIdentity& id) { ++id.modified_ns; }), false},
      {"changed another time",
       changed([](FileIdentity& id) { ++id.changed_ns; }), false},
      {"no times known",
       changed([](FileIdentity& id) { id.times_known = false; }), false},
      // A btrfs snapshot and its original: numbers that name one file on
      // each volume, alike in all four, are two files.
      {"neither number unsure",
       changed([](FileIdentity& id) { id.number_unsure = false; }), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(same_file(upper, c.other), c.expected) << c.what;
    EXPECT_EQ(same_file(c.other, upper), c.expected) << c.what << ", turned";
  }
}

TEST(CopyRefusedTest, ALookAlikeOfTheInputIsTheInput) {
  // The overlay's file of the input, on a volume of its own held by the
  // upper layer's disk: a copy onto it is refused and a stream onto it
  // silenced, as onto the input; another file of the overlay is apart.
  const FileStatus upper =
      described(kRegularFile, {{with_facts(2, false), true}, {disk(2), false}});
  const FileStatus merged =
      described(kRegularFile, {{with_facts(9, true), true}, {disk(2), false}});
  FileIdentity other_number = with_facts(9, true);
  other_number.number[0] = 11;
  const FileStatus other_merged =
      described(kRegularFile, {{other_number, true}, {disk(2), false}});
  const FileStatus none = described(kPipe, {{file_on(8, 1), true}});
  EXPECT_TRUE(copy_refused(merged, upper, none, none));
  EXPECT_TRUE(copy_refused(upper, merged, none, none));
  EXPECT_TRUE(may_reach(merged, upper, false));
  EXPECT_FALSE(copy_refused(other_merged, upper, none, none));
  EXPECT_FALSE(may_reach(other_merged, upper, false));
}

}  // namespace
