// End-to-end runs of the built Mixfade binary in each of its forms: reports,
// conversions in place and to a copy, the names they open, their messages
// and what they leave when a write fails.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/harness.h"

namespace {

// --- Report mode ---------------------------------------------------------

TEST_F(MixfadeTest, ReportsTheBlendOfTheFirstEntryOnly) {
  struct Case {
    std::string bytes;
    std::string report;
  };
  const Case kCases[] = {
      {std::string("\x10\x20\x30\x05", 4) + make_table(kTableBytes * 2, 99),
       "File: t.tab has a blend of 5\n"},
      {std::string("\x00\x00\x00\x90", 4), "File: t.tab has a blend of -112\n"},
      {std::string("\xFF\xFF\xFF\x7F", 4) + "xyz",
       "File: t.tab has a blend of 127\n"},
      {make_table(kTableBytes, 0), "File: t.tab has a blend of 0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.report);
    write_file("t.tab", c.bytes);
    Outcome r = run({"t.tab"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + c.report);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), c.bytes));
  }
}

// --- Names ---------------------------------------------------------------

TEST_F(MixfadeTest, EveryFormOpensExactlyTheNameGiven) {
  // Each name reaches the file system whole, whatever its characters (on
  // Windows, never through a code page that lacks some of them), and is
  // printed as given, in UTF-8.  The last is longer than the 260 characters
  // of a Windows path of old.
  std::string deep;
  for (char letter = 'a'; letter < 'f'; ++letter) {
    deep += std::string(60, letter) + "/";
    ASSERT_EQ(mkdir(path(deep).c_str(), 0755), 0);
  }
  for (const char* folder : {"文件夹", "Папка", "Ελλάδα é", "한글"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  }
  // Beyond the Basic Multilingual Plane, two UTF-16 units each: U+1F3A8
  // and U+1F400, whose second unit opens the low surrogates' range.  Hangul
  // syllables stand just below the surrogates (U+D558).
  const std::string kNames[] = {
      "表.tab",
      "Ωmega.tab",
      "Кадр.tab",
      "tablé.tab",
      "with space.tab",
      "文件夹/表 2.tab",
      "Папка/Ωmega.tab",
      "Ελλάδα é/naïve.tab",
      "🎨.tab",
      "🐀.tab",
      "하늘.tab",
      "한글/빛 🎨.tab",
      // Either side of each boundary of UTF-8's lengths and of UTF-16's
      // surrogates: U+007F and U+0080, U+07FF and U+0800, U+D7FF and
      // U+E000, U+FFFF and U+10000, and U+1F3FF, whose low surrogate is
      // the last one (0xDFFF).
      "\x7f\u0080.tab",
      "\u07ff\u0800.tab",
      "\ud7ff\ue000.tab",
      "\uffff\U00010000.tab",
      "\U0001F3FF.tab",
      deep + "table.tab",
  };
  ASSERT_GT(kNames[std::size(kNames) - 1].size(), 260u);
  const std::string table = make_table(kTableBytes, 5, 8);
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    const std::string copy = name.substr(0, name.size() - 4) + " – copia.tab";
    write_file(name, table);

    Outcome report = run({name});
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.out, kBanner + "File: " + name + " has a blend of 5\n");

    Outcome in_place = run({name, "6"});
    EXPECT_EQ(in_place.status, 0);
    EXPECT_EQ(in_place.out, whole_conversion(in_place_message(name, 5, 6)));
    EXPECT_TRUE(same_bytes(read_file(name), reblended(table, 6)));

    Outcome copied = run({name, copy, "7"});
    EXPECT_EQ(copied.status, 0);
    EXPECT_EQ(copied.out, whole_conversion(copy_message(name, 6, copy, 7)));
    EXPECT_TRUE(same_bytes(read_file(copy), reblended(table, 7)));

    Outcome onto_itself = run({name, name, "8"});
    EXPECT_EQ(onto_itself.status, 3);
    EXPECT_EQ(onto_itself.out,
              kBanner + "Cannot create output file: " + name + "\n");
    EXPECT_TRUE(same_bytes(read_file(name), reblended(table, 6)));
  }
}

TEST_F(MixfadeTest, ALookAlikeOfTheNameIsNeverOpenedInstead) {
  // A code page without Ω would make "Ωmega.tab" "Omega.tab": the tool would
  // change a file that the user did not name.
  const std::string named = make_table(kTableBytes, 2, 1);
  const std::string other = make_table(kTableBytes, 1, 2);
  write_file("Ωmega.tab", named);
  write_file("Omega.tab", other);
  write_file("Out.tab", other);
  write_file("Omissing.tab", other);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case kCases[] = {
      {{"Ωmega.tab"}, 0, kBanner + "File: Ωmega.tab has a blend of 2\n"},
      {{"Ωmega.tab", "Ωut.tab", "3"},
       0,
       whole_conversion(copy_message("Ωmega.tab", 2, "Ωut.tab", 3))},
      {{"Ωmissing.tab"}, 2, kBanner + "Cannot open input file: Ωmissing.tab\n"},
      {{"Ωmissing.tab", "9"},
       2,
       kBanner + "Cannot open input file: Ωmissing.tab\n"},
      {{"Ωmega.tab", "4"},
       0,
       whole_conversion(in_place_message("Ωmega.tab", 2, 4))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.size());
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_TRUE(same_bytes(read_file("Ωmega.tab"), reblended(named, 4)));
  EXPECT_TRUE(same_bytes(read_file("Ωut.tab"), reblended(named, 3)));
  for (const char* look_alike : {"Omega.tab", "Out.tab", "Omissing.tab"}) {
    EXPECT_TRUE(same_bytes(read_file(look_alike), other)) << look_alike;
  }
}

// --- Files past 4 GiB ----------------------------------------------------

TEST_F(MixfadeTest, TableAtTheStartOfAFilePast4GiBIsLikeAnyOther) {
  // Sparse files: a table, a hole, and a few bytes at the end.  A 32-bit
  // build opens such a file only with 64-bit file offsets.
  constexpr off_t kLength = (off_t{5} << 30) + 12345;
  const std::string tail = "the last bytes of a large file";
  const off_t tail_at = kLength - static_cast<off_t>(tail.size());
  auto write_large = [&](const std::string& name, const std::string& head) {
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool written = fd >= 0 &&
                   pwrite(fd, head.data(), head.size(), 0) ==
                       static_cast<ssize_t>(head.size()) &&
                   pwrite(fd, tail.data(), tail.size(), tail_at) ==
                       static_cast<ssize_t>(tail.size());
    struct stat st;
    bool sparse =
        fd >= 0 && fstat(fd, &st) == 0 && st.st_blocks * 512 < 64 * 1024 * 1024;
    if (fd >= 0) {
      close(fd);
    }
    return written && sparse;
  };
  // The bytes at offset of a file, and where its first data past from lies.
  auto bytes_at = [&](const std::string& name, off_t offset, std::size_t n) {
    std::string bytes(n, '\0');
    int fd = open(path(name).c_str(), O_RDONLY);
    ssize_t got = fd >= 0 ? pread(fd, bytes.data(), n, offset) : -1;
    if (fd >= 0) {
      close(fd);
    }
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  };
  auto data_after = [&](const std::string& name, off_t from) {
    int fd = open(path(name).c_str(), O_RDONLY);
    off_t data = fd >= 0 ? lseek(fd, from, SEEK_DATA) : -1;
    if (fd >= 0) {
      close(fd);
    }
    return data;
  };
  const std::string table = make_table(kTableBytes, 21, 9);
  if (!write_large("big.tab", table)) {
    GTEST_SKIP() << "this file system cannot hold a sparse file of 5 GiB";
  }
  ASSERT_TRUE(write_large("old.tab", std::string(kTableBytes * 2, 'x')));

  Outcome report = run({"big.tab"});
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.out, kBanner + "File: big.tab has a blend of 21\n");

  for (const char* copy : {"new.tab", "old.tab"}) {
    SCOPED_TRACE(copy);
    Outcome copied = run({"big.tab", copy, "33"});
    EXPECT_EQ(copied.status, 0);
    EXPECT_EQ(copied.out,
              whole_conversion(copy_message("big.tab", 21, copy, 33)));
    struct stat st;
    ASSERT_EQ(stat(path(copy).c_str(), &st), 0);
    ASSERT_EQ(st.st_size, static_cast<off_t>(kTableBytes));
    EXPECT_TRUE(same_bytes(read_file(copy), reblended(table, 33)));
  }

  // In place, nothing past the table is written: the hole stays a hole up
  // to the last bytes' block, and they are as they were.
  Outcome in_place = run({"big.tab", "99"});
  EXPECT_EQ(in_place.status, 0);
  EXPECT_EQ(in_place.out,
            whole_conversion(in_place_message("big.tab", 21, 99)));
  EXPECT_TRUE(
      same_bytes(bytes_at("big.tab", 0, kTableBytes), reblended(table, 99)));
  EXPECT_EQ(bytes_at("big.tab", tail_at, tail.size() + 1), tail);
  EXPECT_GE(data_after("big.tab", kTableBytes), tail_at - tail_at % 65536);
}

// --- Permissions ---------------------------------------------------------

TEST_F(MixfadeTest, CopyNeedsOnlyReadingTheInputAndWritingTheOutput) {
  NEEDS_POSIX("users to drop to");
  // As a user who may read the input but not write it, and write the output
  // but not read it.
  const std::string table = make_table(kTableBytes, 12);
  write_file("ro.tab", table, 0444);
  ASSERT_EQ(mkdir(path("w").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("w").c_str(), 0777), 0);
  write_file("w/wo.tab", "an older copy", 0200);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path("w/wo.tab").c_str(), 65534, 65534), 0);
  }
  ChildSetup unprivileged;
  unprivileged.drop_privileges = true;
  for (const std::string output : {"w/wo.tab", "w/new.tab"}) {
    SCOPED_TRACE(output);
    Outcome r = run({"ro.tab", output, "5"}, unprivileged);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, whole_conversion(copy_message("ro.tab", 12, output, 5)));
    ASSERT_EQ(chmod(path(output).c_str(), 0644), 0);
    EXPECT_TRUE(same_bytes(read_file(output), reblended(table, 5)));
  }
  EXPECT_TRUE(same_bytes(read_file("ro.tab"), table));
}

TEST_F(MixfadeTest, NewCopyTakesItsModeFromTheUmask) {
  NEEDS_POSIX("umask");
  write_file("t.tab", make_table(kTableBytes, 1));
  struct Case {
    int umask;
    mode_t mode;
  };
  const Case kCases[] = {{0, 0666}, {022, 0644}, {077, 0600}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    (void)unlink(path("o.tab").c_str());
    ChildSetup setup;
    setup.umask = c.umask;
    ASSERT_EQ(run({"t.tab", "o.tab", "2"}, setup).status, 0);
    struct stat st;
    ASSERT_EQ(stat(path("o.tab").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST_F(MixfadeTest, NewCopyCanBeWrittenAgainByItsOwner) {
  // Made read-only, a copy could not be made again by a user who is not
  // root ("Cannot create output file").
  write_file("t.tab", make_table(kTableBytes, 1));
  ASSERT_EQ(run({"t.tab", "n.tab", "2"}).status, 0);
  struct stat st;
  ASSERT_EQ(stat(path("n.tab").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

// --- Conversion ----------------------------------------------------------

TEST_F(MixfadeTest, ATableIs1228800BytesIn480RowsOf2560) {
  // The format's sizes as numbers, not from tabfile/tabfile.h, from which
  // the other tests make their tables: a header that said 639 entries a row
  // would pass those.  A row is announced as it is written, so the
  // percentage lines count the rows.
  std::string zeros(1228800, '\0');
  write_file("t.tab", zeros);
  Outcome copied = run({"t.tab", "c.tab", "9"});
  EXPECT_EQ(copied.status, 0);
  std::string copy = read_file("c.tab");
  ASSERT_EQ(copy.size(), 1228800u);
  std::string expected = zeros;
  for (std::size_t i = 3; i < expected.size(); i += 4) {
    expected[i] = 9;
  }
  EXPECT_TRUE(same_bytes(copy, expected));
  std::size_t lines = 0;
  for (char c : copied.out) {
    lines += c == '\r' ? 1 : 0;
  }
  EXPECT_EQ(lines, 480u);

  // A row more is past the table, in place; a byte less is no table.
  write_file("long.tab", zeros + std::string(2560, '\0'));
  EXPECT_EQ(run({"long.tab", "9"}).status, 0);
  EXPECT_TRUE(
      same_bytes(read_file("long.tab"), expected + std::string(2560, '\0')));
  write_file("short.tab", zeros.substr(0, 1228799));
  EXPECT_EQ(run({"short.tab", "9"}).status, 4);
  EXPECT_TRUE(same_bytes(read_file("short.tab"), zeros.substr(0, 1228799)));
}

TEST_F(MixfadeTest, InPlaceRewritesEveryRowAndKeepsBytesPastTheTable) {
  struct Case {
    std::size_t length;
    int table_blend;  // varied from entry to entry when negative
    std::string blend_text;
    int blend;
  };
  const Case kCases[] = {
      {kTableBytes, -1, "64", 64},
      {kTableBytes + 1, -1, "1", 1},
      {kTableBytes * 2 + 7, -1, "127", 127},
      // The blend text is read as its leading integer.
      {kTableBytes, -1, " +42abc", 42},
      // The blend the table has already: the file is left as it was.
      {kTableBytes, 77, "77", 77},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, blend text \""
                                    << c.blend_text << "\"");
    const std::string table = make_table(c.length, c.table_blend, 7);
    write_file("t.tab", table);
    int from = static_cast<signed char>(table[3]);
    Outcome r = run({"t.tab", c.blend_text});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              whole_conversion(in_place_message("t.tab", from, c.blend)));
    EXPECT_TRUE(same_bytes(read_file("t.tab"), reblended(table, c.blend)));
  }
}

TEST_F(MixfadeTest, CopyHoldsExactlyTheReblendedTable) {
  const std::size_t kLengths[] = {kTableBytes, kTableBytes + 3,
                                  kTableBytes * 3};
  // An existing, longer output is replaced whole, down to one byte past
  // the table.
  const std::size_t kOlderLengths[] = {kTableBytes + 1, kTableBytes * 2};
  for (std::size_t length : kLengths) {
    for (std::size_t older : kOlderLengths) {
      SCOPED_TRACE(testing::Message() << length << " bytes over " << older);
      const std::string table = make_table(length, 32, 3);
      write_file("t.tab", table);
      write_file("o.tab", std::string(older, 'x'));
      Outcome r = run({"t.tab", "o.tab", "96"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out,
                whole_conversion(copy_message("t.tab", 32, "o.tab", 96)));
      EXPECT_TRUE(same_bytes(read_file("o.tab"),
                             reblended(table.substr(0, kTableBytes), 96)));
      EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
    }
  }
}

TEST_F(MixfadeTest, CopyGoesThroughASymlinkToTheFileItNames) {
  // A link to another file, existing or not yet made, is a name for that
  // file: the copy is written there, and the link stays a link.  A link to
  // nowhere, followed through a chain and relative to the link's own folder,
  // leads to where the new copy appears (on POSIX systems: Windows makes no
  // file through a link).
  const std::string table = make_table(kTableBytes, 6);
  write_file("t.tab", table);
  write_file("other.tab", "an older copy");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("other.tab", path("to_other.tab").c_str()), 0);
  ASSERT_EQ(symlink("new.tab", path("to_new.tab").c_str()), 0);
  ASSERT_EQ(symlink("sub/to_deep.tab", path("to_chain.tab").c_str()), 0);
  ASSERT_EQ(symlink("deep.tab", path("sub/to_deep.tab").c_str()), 0);
  // Six links, each to the next, the last to nowhere.
  const char* const kChain[] = {"l1.tab", "l2.tab", "l3.tab", "l4.tab",
                                "l5.tab", "l6.tab", "six.tab"};
  for (int k = 0; k < 6; ++k) {
    ASSERT_EQ(symlink(kChain[k + 1], path(kChain[k]).c_str()), 0);
  }
  struct Case {
    const char* link;
    const char* target;
    bool posix;
  };
  const Case kCases[] = {
      {"to_other.tab", "other.tab", false},
      {"to_new.tab", "new.tab", true},
      {"to_chain.tab", "sub/deep.tab", true},
      {"l1.tab", "six.tab", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.link);
    if (kWindowsProgram && c.posix) {
      skip_case(c.link, "Windows makes no file through a link");
      continue;
    }
    Outcome r = run({"t.tab", c.link, "7"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, whole_conversion(copy_message("t.tab", 6, c.link, 7)));
    EXPECT_TRUE(same_bytes(read_file(c.target), reblended(table, 7)));
    struct stat st;
    ASSERT_EQ(lstat(path(c.link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
}

TEST_F(MixfadeTest, ProgressFiguresCountUpWithFourOrFiveRowsEach) {
  write_file("t.tab", make_table(kTableBytes, 0));
  Outcome r = run({"t.tab", "c.tab", "1"});
  ASSERT_EQ(r.status, 0);
  std::string prefix = kBanner + copy_message("t.tab", 0, "c.tab", 1);
  ASSERT_EQ(r.out.substr(0, prefix.size()), prefix);
  std::string rest = r.out.substr(prefix.size());
  ASSERT_GE(rest.size(), kDone.size());
  ASSERT_EQ(rest.substr(rest.size() - kDone.size()), kDone);
  rest.resize(rest.size() - kDone.size());

  int rows_per_figure[101] = {};
  int last = 0;
  int lines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = rest.find('\r', start)) != std::string::npos;
       start = end + 1, ++lines) {
    std::string line = rest.substr(start, end - start);
    int figure = std::atoi(line.c_str());
    ASSERT_EQ(line, std::to_string(figure) + "% completed");
    ASSERT_GE(figure, last);
    ASSERT_LE(figure, 100);
    last = figure;
    ++rows_per_figure[figure];
  }
  EXPECT_EQ(start, rest.size());
  EXPECT_EQ(lines, 480);
  int fives = 0;
  int fours = 0;
  for (int figure = 0; figure < 100; ++figure) {
    fives += rows_per_figure[figure] == 5;
    fours += rows_per_figure[figure] == 4;
  }
  EXPECT_EQ(fives, 79);
  EXPECT_EQ(fours, 21);
  EXPECT_EQ(rows_per_figure[100], 1);
  EXPECT_EQ(rows_per_figure[0], 5);
  EXPECT_EQ(rows_per_figure[4], 4);
}

TEST_F(MixfadeTest, InputCutShortDuringTheRunEndsAtItsLastWholeRow) {
  NEEDS_POSIX("FIFOs");
  // A table that is whole when the run starts and is cut short while it
  // runs: the copy goes into a FIFO that the test stops draining, so the tool
  // waits well before row 100; then the table is cut to 100 rows and 2
  // bytes.  The copy holds exactly the 100 whole rows.
  const std::string table = make_table(kTableBytes, 50, 11);
  write_file("t.tab", table);
  ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0644), 0);
  ChildSetup setup;
  setup.stdout_path = path("out.txt");
  // Opened without waiting, so that a tool that never starts cannot hold
  // the test in its open.
  int fifo = open(path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  pid_t pid = start({"t.tab", "out.fifo", "9"}, setup);
  ASSERT_TRUE(wait_until_asleep(pid)) << "the tool never filled the FIFO";
  const std::size_t kCut = 100 * kRowBytes + 2;
  ASSERT_EQ(truncate(path("t.tab").c_str(), static_cast<off_t>(kCut)), 0);
  const std::string copy = read_until_closed(fifo);
  close(fifo);
  EXPECT_EQ(wait_for(pid), 4);
  EXPECT_EQ(read_file("out.txt"), kBanner +
                                      copy_message("t.tab", 50, "out.fifo", 9) +
                                      progress(100) + kReadError);
  EXPECT_TRUE(same_bytes(copy, reblended(table.substr(0, 100 * kRowBytes), 9)));
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table.substr(0, kCut)));
}

TEST_F(MixfadeTest, InputOfNoKnownSizeIsReadAsItComes) {
  NEEDS_POSIX("/dev/zero and /proc");
  // A device tells no size, and a file of the kernel's says it holds
  // nothing: each is read row by row, as far as it goes.  A new copy of one
  // that ends short never appears.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    bool copied;
    std::string older = "";  // o.tab before the run, where there is one
  };
  const Case kCases[] = {
      {{"/dev/zero", "o.tab", "5"},
       0,
       whole_conversion(copy_message("/dev/zero", 0, "o.tab", 5)),
       true},
      // Over an older copy, which is opened and locked with no input to
      // lock beside it.
      {{"/dev/zero", "o.tab", "5"},
       0,
       whole_conversion(copy_message("/dev/zero", 0, "o.tab", 5)),
       true,
       "an older copy"},
      // "Linux\n": a first entry with the blend 'u'.
      {{"/proc/sys/kernel/ostype", "o.tab", "5"},
       4,
       kBanner + copy_message("/proc/sys/kernel/ostype", 'u', "o.tab", 5) +
           kReadError,
       false},
      // Longer than a table, though it says it holds nothing; its first
      // entry tells that page 0 is not mapped.
      {{"/proc/self/pagemap", "o.tab", "5"},
       0,
       whole_conversion(copy_message("/proc/self/pagemap", 0, "o.tab", 5)),
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + (c.older.empty() ? "" : ", over a copy"));
    (void)unlink(path("o.tab").c_str());
    if (!c.older.empty()) {
      write_file("o.tab", c.older);
    }
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    ASSERT_EQ(exists("o.tab"), c.copied);
    if (c.args[0] == "/dev/zero") {
      EXPECT_TRUE(same_bytes(read_file("o.tab"),
                             reblended(std::string(kTableBytes, '\0'), 5)));
    } else if (c.copied) {
      EXPECT_EQ(read_file("o.tab").size(), kTableBytes);
    }
  }
}

// --- Write failures ------------------------------------------------------

TEST_F(MixfadeTest, OlderCopyIsWrittenOverAndCutOnlyOnceWhole) {
  // A file that may grow but not shrink: a memory file sealed against
  // shrinking, named by its path under /proc.  A shorter one is written
  // over and grows into the copy; a longer one is written over, and the
  // cut of what lies past the table, the copy's last change, fails.  On
  // Windows the cut is a call of its own (_chsize_s), which Wine makes an
  // ftruncate that the seal refuses too.
  const std::string table = make_table(kTableBytes, 12, 3);
  const std::string converted = reblended(table, 64);
  write_file("t.tab", table);
  const std::string tail = "bytes past the table";
  struct Case {
    std::string before;
    int status;
    std::string tail_out;  // after the percentage lines
    std::string after;
  };
  const Case kCases[] = {
      {"an older copy", 0, kDone, converted},
      {table + tail, 5, kWriteError, converted + tail},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.before.size());
    const int fd = memfd_create("copy", MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, c.before.data(), c.before.size()),
              static_cast<ssize_t>(c.before.size()));
    ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    std::string name =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    if (kWindowsProgram) {
      for (char& ch : name) {
        ch = ch == '/' ? '\\' : ch;
      }
      name = "Z:" + name;
    }
    Outcome r = run({"t.tab", name, "64"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, kBanner + copy_message("t.tab", 12, name, 64) +
                         progress(kRowCount) + c.tail_out);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    std::string after(static_cast<std::size_t>(st.st_size), '\0');
    EXPECT_EQ(pread(fd, after.data(), after.size(), 0),
              static_cast<ssize_t>(after.size()));
    EXPECT_TRUE(same_bytes(after, c.after));
    EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
    close(fd);
  }
}

TEST_F(MixfadeTest, OlderCopyKeepsItsLinksAndItsMode) {
  // Written over, not made anew: every name of the older copy shows the new
  // one, and its permissions stay as the user set them.
  const std::string table = make_table(kTableBytes, 30, 5);
  write_file("t.tab", table);
  write_file("o.tab", std::string(3 * kTableBytes, 'x'), 0640);
  ASSERT_EQ(link(path("o.tab").c_str(), path("other_name.tab").c_str()), 0);
  Outcome r = run({"t.tab", "o.tab", "31"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, whole_conversion(copy_message("t.tab", 30, "o.tab", 31)));
  EXPECT_TRUE(same_bytes(read_file("other_name.tab"), reblended(table, 31)));
  struct stat st;
  ASSERT_EQ(stat(path("o.tab").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  if (!kWindowsProgram) {
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

TEST_F(MixfadeTest, CopyToAFullDeviceIsAWriteError) {
  const std::string table = make_table(kTableBytes, 2);
  write_file("t.tab", table);
  Outcome r = run({"t.tab", "/dev/full", "3"});
  EXPECT_EQ(r.status, 5);
  // Found when the copy's buffer first goes out, within its first rows.
  int rows = rows_shown(
      r.out, kBanner + copy_message("t.tab", 2, "/dev/full", 3), kWriteError);
  EXPECT_GE(rows, 0) << r.out.substr(kBanner.size());
  // The copy's buffer holds 16 rows.
  EXPECT_LE(rows, 16);
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
}

TEST_F(MixfadeTest, InPlaceOnAFullDeviceFailsAtTheFirstRow) {
  // /dev/full reads as zeros and refuses every write.
  Outcome r = run({"/dev/full", "3"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, kBanner + in_place_message("/dev/full", 0, 3) + kWriteError);
}

TEST_F(MixfadeTest, FileSizeLimitBelowATableIsFoundBeforeTheFirstRow) {
  NEEDS_POSIX("file-size limit (RLIMIT_FSIZE)");
  // "ulimit -f" below the table's end: found after the announcement and
  // before any row is written, so that no file changes.  A limit at the
  // table's end lets the whole table be written.
  const std::string table = make_table(kTableBytes, 40);
  const std::string older = "an older copy";
  struct Case {
    std::vector<std::string> args;
    rlim_t limit;
    std::string announcement;
    bool converted;
  };
  const std::string kCopy = copy_message("t.tab", 40, "o.tab", 41);
  const std::string kNew = copy_message("t.tab", 40, "n.tab", 41);
  const std::string kInPlace = in_place_message("t.tab", 40, 41);
  const Case kCases[] = {
      {{"t.tab", "o.tab", "41"}, 1000, kCopy, false},
      {{"t.tab", "o.tab", "41"}, kTableBytes / 2 + 1, kCopy, false},
      {{"t.tab", "o.tab", "41"}, kTableBytes - 1, kCopy, false},
      {{"t.tab", "n.tab", "41"}, kTableBytes - 1, kNew, false},
      {{"t.tab", "41"}, 100000, kInPlace, false},
      {{"t.tab", "41"}, kTableBytes - 1, kInPlace, false},
      {{"t.tab", "o.tab", "41"}, kTableBytes, kCopy, true},
      {{"t.tab", "41"}, kTableBytes, kInPlace, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.args.size() << " arguments, limit " << c.limit);
    write_file("t.tab", table);
    write_file("o.tab", older);
    (void)unlink(path("n.tab").c_str());
    ChildSetup setup;
    setup.file_size_limit = c.limit;
    Outcome r = run(c.args, setup);
    EXPECT_EQ(r.status, c.converted ? 0 : 5);
    EXPECT_EQ(r.out, c.converted ? whole_conversion(c.announcement)
                                 : kBanner + c.announcement + kWriteError);
    const bool in_place = c.args.size() == 2;
    EXPECT_TRUE(same_bytes(read_file("t.tab"), c.converted && in_place
                                                   ? reblended(table, 41)
                                                   : table));
    EXPECT_TRUE(same_bytes(read_file("o.tab"), c.converted && !in_place
                                                   ? reblended(table, 41)
                                                   : older));
    EXPECT_FALSE(exists("n.tab"));
  }
}

TEST_F(MixfadeTest, FileSizeLimitOnStandardOutputIsAFailedWrite) {
  NEEDS_POSIX("file-size limit (RLIMIT_FSIZE) and SIGXFSZ");
  // "ulimit -f" below what the run prints, into a file: the write that
  // would pass the limit fails, as any failed write of standard output
  // does, and the run ends 5 instead of being stopped by the signal.
  write_file("t.tab", make_table(kTableBytes, 42));
  ChildSetup setup;
  setup.file_size_limit = 100;
  setup.stdout_path = path("out.txt");
  setup.may_write_stderr = true;
  Outcome r = run({"t.tab"}, setup);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, kStdoutNotice);
}

// --- Inputs that cannot be read from the start again ---------------------

TEST_F(MixfadeTest, PipeInputCanBeReportedButNotConverted) {
  NEEDS_POSIX("FIFOs");
  ASSERT_EQ(mkfifo(path("pipe.tab").c_str(), 0644), 0);
  const std::string table = make_table(kTableBytes + 4, 6);
  const std::string kReport = kBanner + "File: pipe.tab has a blend of 6\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    int status;
    // A slow writer: the report waits for it as any reader does.
    int open_after_ms = 0;
    int write_after_ms = 0;
  };
  const Case kCases[] = {
      {"report", {"pipe.tab"}, kReport, 0},
      {"report, the writer opens late", {"pipe.tab"}, kReport, 0, 300},
      {"report, the writer writes late", {"pipe.tab"}, kReport, 0, 0, 300},
      // Converting it would read the table shifted by the entry already
      // taken from the pipe.
      {"copy", {"pipe.tab", "o.tab", "7"}, kBanner + kReadError, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    pid_t writer = start_fifo_writer(path("pipe.tab"), table, c.open_after_ms,
                                     c.write_after_ms);
    Outcome r = run(c.args);
    // What the run left of the table is read away until the writer ends (it
    // would wait for ever on a reader that holds the FIFO and reads
    // nothing); one that came too late for the run is let through too.
    int release = open(path("pipe.tab").c_str(), O_RDONLY | O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char chunk[65536];
    while (waitpid(writer, nullptr, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      if (read(release, chunk, sizeof chunk) <= 0) {
        usleep(2000);
      }
    }
    if (waitpid(writer, nullptr, WNOHANG) == 0) {
      ADD_FAILURE() << "the FIFO's writer never ended";
      kill(writer, SIGKILL);
      (void)waitpid(writer, nullptr, 0);
    }
    close(release);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(exists("o.tab"));
  }
}

TEST_F(MixfadeTest, ReportOfAFifoWaitsForItsWriter) {
  NEEDS_POSIX("FIFOs");
  // A report opens a FIFO as any reader does: it waits until a writer comes,
  // however long that takes, and then reads the entry the writer gives.
  ASSERT_EQ(mkfifo(path("pipe.tab").c_str(), 0644), 0);
  ChildSetup setup;
  setup.stdout_path = path("report.txt");
  const pid_t pid = start({"pipe.tab"}, setup);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_until_asleep(pid))
      << "the report never waited for the FIFO's writer";
  // Opened without waiting, so that a report that is gone fails the open
  // rather than hangs it; a report still on its way to its open (a runner
  // may sleep before it) is waited for.
  int fifo = -1;
  for (int tries = 0; fifo < 0 && tries < 3000; ++tries) {
    fifo = open(path("pipe.tab").c_str(), O_WRONLY | O_NONBLOCK);
    if (fifo < 0) {
      usleep(10 * 1000);
    }
  }
  ASSERT_GE(fifo, 0) << "the report is not reading the FIFO";
  const std::string entry = make_table(kEntryBytes, 9);
  EXPECT_EQ(write(fifo, entry.data(), entry.size()),
            static_cast<ssize_t>(entry.size()));
  close(fifo);
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(read_file("report.txt"),
            kBanner + "File: pipe.tab has a blend of 9\n");
}

TEST_F(MixfadeTest, ReportOfATerminalWaitsForItsFirstEntry) {
  NEEDS_POSIX("terminals");
  // A terminal as a report's input, its bytes passed as they are (raw): the
  // first entry comes a second after the run has opened it, and the run
  // waits for it as any reader does.
  int master;
  int slave;
  ASSERT_TRUE(open_raw_terminal(&master, &slave));
  const std::string terminal = ttyname(slave);
  const std::string entry = make_table(kEntryBytes, 6);
  const pid_t writer = fork();
  if (writer == 0) {
    sleep(1);
    _exit(write(master, entry.data(), entry.size()) ==
                  static_cast<ssize_t>(entry.size())
              ? 0
              : 1);
  }
  Outcome r = run({terminal});
  EXPECT_EQ(wait_for(writer), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "File: " + terminal + " has a blend of 6\n");
  close(slave);
  close(master);
}

}  // namespace
