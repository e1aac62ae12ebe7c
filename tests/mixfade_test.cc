// End-to-end runs of the built Mixfade binary: its whole standard output byte
// for byte, its exit status, and the bytes of every file it touched.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/harness.h"
#include "tool/streams.h"

namespace {

// --- Runs that must change nothing --------------------------------------

// Every file and folder under root, by its path from root: its kind, its
// permissions and what it holds (a symlink, what it points to).
std::map<std::string, std::string> snapshot(const std::string& root,
                                            const std::string& under = "") {
  std::map<std::string, std::string> files;
  DIR* folder = opendir((root + "/" + under).c_str());
  if (folder == nullptr) {
    ADD_FAILURE() << "cannot list " << root << "/" << under;
    return files;
  }
  while (const dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    std::string relative = under.empty() ? name : under + "/" + name;
    std::string full = root + "/" + relative;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot stat " << full;
      continue;
    }
    std::string& what = files[relative];
    what = std::to_string(st.st_mode) + ":";
    if (S_ISDIR(st.st_mode)) {
      std::map<std::string, std::string> inner = snapshot(root, relative);
      files.insert(inner.begin(), inner.end());
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t length = readlink(full.c_str(), target, sizeof target);
      what.append(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    } else {
      std::string bytes;
      (void)read_whole(full, &bytes);
      what += bytes;
    }
  }
  closedir(folder);
  return files;
}

TEST_F(MixfadeTest, RefusedRunsLeaveEveryFileAsItWas) {
  // One folder of inputs and outputs that each refused run, and each
  // report, must leave exactly as it was: no file changed, made or removed.
  const std::string table = make_table(kTableBytes, 20);
  write_file("t.tab", table);
  write_file("ro.tab", table, 0444);
  write_file("o.tab", "an older copy");
  write_file("empty.tab", "");
  write_file("one.tab", "\x01");
  write_file("three.tab", std::string("\x01\x02\x03", 3));
  write_file("short.tab", table.substr(0, kTableBytes - 1));
  write_file("entry.tab", table.substr(0, kEntryBytes));
  for (const char* folder : {"folder.tab", "sub"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  }
  ASSERT_EQ(mkdir(path("locked").c_str(), 0555), 0);
  ASSERT_EQ(link(path("t.tab").c_str(), path("hard.tab").c_str()), 0);
  ASSERT_EQ(symlink("t.tab", path("soft.tab").c_str()), 0);

  const std::string kCannotOpen = "Cannot open input file: ";
  const std::string kCannotCreate = "Cannot create output file: ";
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string message;               // after the banner
    const char* posix_need = nullptr;  // what the case needs, where it does
    bool unprivileged = false;         // as uid 65534
    std::string stdout_path = "";      // instead of the test's pipe
  };
  std::vector<Refusal> refusals = {
      // Not one to three arguments.
      {{}, 1, kUsage},
      {{"t.tab", "o.tab", "5", "extra"}, 1, kUsage},
      {{"t.tab", "o.tab", "5", "extra", "more"}, 1, kUsage},
      // An input that cannot be opened, before the blend is looked at.
      {{"missing.tab"}, 2, kCannotOpen + "missing.tab\n"},
      {{"missing.tab", "5"}, 2, kCannotOpen + "missing.tab\n"},
      {{"missing.tab", "999"}, 2, kCannotOpen + "missing.tab\n"},
      {{"missing.tab", "o.tab", "-1"}, 2, kCannotOpen + "missing.tab\n"},
      {{"./no/such/dir.tab", "n.tab", "5"},
       2,
       kCannotOpen + "./no/such/dir.tab\n"},
      {{"ro.tab", "5"}, 2, kCannotOpen + "ro.tab\n", "users", true},
      // A folder reads as nothing, and cannot be opened for update.
      {{"folder.tab"}, 4, kReadError},
      {{"folder.tab", "n.tab", "5"}, 4, kReadError},
      {{"folder.tab", "5"}, 2, kCannotOpen + "folder.tab\n"},
      // A copy onto the input itself, by any name.
      {{"t.tab", "t.tab", "70"}, 3, kCannotCreate + "t.tab\n"},
      {{"t.tab", "./t.tab", "70"}, 3, kCannotCreate + "./t.tab\n"},
      {{"t.tab", "sub/../t.tab", "70"}, 3, kCannotCreate + "sub/../t.tab\n"},
      {{"t.tab", "hard.tab", "70"}, 3, kCannotCreate + "hard.tab\n"},
      {{"t.tab", "soft.tab", "70"}, 3, kCannotCreate + "soft.tab\n"},
      {{"soft.tab", "hard.tab", "70"}, 3, kCannotCreate + "hard.tab\n"},
      {{"t.tab", dir_ + "/t.tab", "70"}, 3, kCannotCreate + dir_ + "/t.tab\n"},
      // A copy that cannot be made, or would be mixed into the console text
      // ("Mixfade t.tab /dev/stdout 64 | next").
      {{"t.tab", "folder.tab", "5"}, 3, kCannotCreate + "folder.tab\n"},
      {{"t.tab", "no/such/dir/n.tab", "5"},
       3,
       kCannotCreate + "no/such/dir/n.tab\n"},
      {{"t.tab", "locked/n.tab", "5"},
       3,
       kCannotCreate + "locked/n.tab\n",
       "users",
       true},
      {{"t.tab", "/dev/stdout", "64"},
       3,
       kCannotCreate + "/dev/stdout\n",
       "/dev/stdout"},
      // Reports, which only read; a copy to a device is used as it is:
      // "Mixfade t.tab /dev/null 0 > /dev/null" checks that a table reads
      // whole.
      {{"t.tab"}, 0, "File: t.tab has a blend of 20\n"},
      {{"ro.tab"}, 0, "File: ro.tab has a blend of 20\n", "users", true},
      {{"t.tab", "/dev/null", "0"}, 0, "", nullptr, false, "/dev/null"},
  };
  // An input shorter than one entry, in every form.
  for (const char* name : {"empty.tab", "one.tab", "three.tab"}) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{name}, std::vector<std::string>{name, "5"},
          std::vector<std::string>{name, "n.tab", "5"},
          std::vector<std::string>{name, "o.tab", "500"}}) {
      refusals.push_back({args, 4, kReadError});
    }
  }
  // An input of less than a table: found by its size before any row is
  // rewritten or any copy emptied or made, after the blend and the copy's
  // own refusals.
  for (const char* name : {"short.tab", "entry.tab"}) {
    const std::string in = name;
    refusals.push_back(
        {{in, "5"}, 4, in_place_message(in, 20, 5) + kReadError});
    for (const char* copy : {"n.tab", "o.tab"}) {
      refusals.push_back(
          {{in, copy, "5"}, 4, copy_message(in, 20, copy, 5) + kReadError});
    }
    refusals.push_back({{in, "o.tab", "500"}, 6, kIllegalBlend});
    refusals.push_back(
        {{in, "folder.tab", "5"}, 3, kCannotCreate + "folder.tab\n"});
    refusals.push_back({{in, in, "5"}, 3, kCannotCreate + in + "\n"});
  }
  // A blend outside 0 to 127, however it is written, in both forms.
  for (const char* text : {"128", "-1", "300", "4294967338", "4294967296",
                           "-4294967254", "99999999999999999999999999"}) {
    refusals.push_back({{"t.tab", text}, 6, kIllegalBlend});
    refusals.push_back({{"t.tab", "n.tab", text}, 6, kIllegalBlend});
    refusals.push_back({{"t.tab", "o.tab", text}, 6, kIllegalBlend});
  }

  const std::map<std::string, std::string> before = snapshot(dir_);
  for (const Refusal& refusal : refusals) {
    std::string shell = "Mixfade";
    for (const std::string& arg : refusal.args) {
      shell += " " + arg;
    }
    SCOPED_TRACE(shell);
    if (kWindowsProgram && refusal.posix_need != nullptr) {
      continue;  // the Windows program has no such thing
    }
    ChildSetup setup;
    setup.drop_privileges = refusal.unprivileged;
    setup.stdout_path = refusal.stdout_path;
    Outcome r = run(refusal.args, setup);
    EXPECT_EQ(r.status, refusal.status);
    EXPECT_EQ(r.out,
              refusal.stdout_path.empty() ? kBanner + refusal.message : "");
    EXPECT_TRUE(snapshot(dir_) == before) << "a file changed";
    if (HasFailure()) {
      break;  // the folder is no longer as the other cases expect
    }
  }
}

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
    EXPECT_EQ(in_place.out,
              kBanner + in_place_message(name, 5, 6) + progress(480) + kDone);
    EXPECT_TRUE(same_bytes(read_file(name), reblended(table, 6)));

    Outcome copied = run({name, copy, "7"});
    EXPECT_EQ(copied.status, 0);
    EXPECT_EQ(copied.out,
              kBanner + copy_message(name, 6, copy, 7) + progress(480) + kDone);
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
       kBanner + copy_message("Ωmega.tab", 2, "Ωut.tab", 3) + progress(480) +
           kDone},
      {{"Ωmissing.tab"}, 2, kBanner + "Cannot open input file: Ωmissing.tab\n"},
      {{"Ωmissing.tab", "9"},
       2,
       kBanner + "Cannot open input file: Ωmissing.tab\n"},
      {{"Ωmega.tab", "4"},
       0,
       kBanner + in_place_message("Ωmega.tab", 2, 4) + progress(480) + kDone},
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
    EXPECT_EQ(copied.out, kBanner + copy_message("big.tab", 21, copy, 33) +
                              progress(480) + kDone);
    struct stat st;
    ASSERT_EQ(stat(path(copy).c_str(), &st), 0);
    ASSERT_EQ(st.st_size, static_cast<off_t>(kTableBytes));
    EXPECT_TRUE(same_bytes(read_file(copy), reblended(table, 33)));
  }

  // In place, nothing past the table is written: the hole stays a hole up
  // to the last bytes' block, and they are as they were.
  Outcome in_place = run({"big.tab", "99"});
  EXPECT_EQ(in_place.status, 0);
  EXPECT_EQ(in_place.out, kBanner + in_place_message("big.tab", 21, 99) +
                              progress(480) + kDone);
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
    EXPECT_EQ(r.out, kBanner + copy_message("ro.tab", 12, output, 5) +
                         progress(480) + kDone);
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
    EXPECT_EQ(r.out, kBanner + in_place_message("t.tab", from, c.blend) +
                         progress(480) + kDone);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), reblended(table, c.blend)));
  }
}

TEST_F(MixfadeTest, CopyHoldsExactlyTheReblendedTable) {
  const std::size_t kLengths[] = {kTableBytes, kTableBytes + 3,
                                  kTableBytes * 3};
  for (std::size_t length : kLengths) {
    SCOPED_TRACE(testing::Message() << length << " bytes");
    const std::string table = make_table(length, 32, 3);
    write_file("t.tab", table);
    // An existing, longer output is replaced whole.
    write_file("o.tab", std::string(kTableBytes * 2, 'x'));
    Outcome r = run({"t.tab", "o.tab", "96"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + copy_message("t.tab", 32, "o.tab", 96) +
                         progress(480) + kDone);
    EXPECT_TRUE(same_bytes(read_file("o.tab"),
                           reblended(table.substr(0, kTableBytes), 96)));
    EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
  }
}

TEST_F(MixfadeTest, CopyGoesThroughASymlinkToTheFileItNames) {
  // A link to another file, existing or not yet made, is a name for that
  // file: the copy is written there, and the link stays a link.
  const std::string table = make_table(kTableBytes, 6);
  write_file("t.tab", table);
  write_file("other.tab", "an older copy");
  ASSERT_EQ(symlink("other.tab", path("to_other.tab").c_str()), 0);
  ASSERT_EQ(symlink("new.tab", path("to_new.tab").c_str()), 0);
  struct Case {
    const char* link;
    const char* target;
  };
  for (const Case& c :
       {Case{"to_other.tab", "other.tab"}, Case{"to_new.tab", "new.tab"}}) {
    SCOPED_TRACE(c.link);
    Outcome r = run({"t.tab", c.link, "7"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + copy_message("t.tab", 6, c.link, 7) +
                         progress(480) + kDone);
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
  pid_t pid = start({"t.tab", "out.fifo", "9"}, setup);
  int fifo = open(path("out.fifo").c_str(), O_RDONLY);
  ASSERT_GE(fifo, 0);
  EXPECT_TRUE(wait_until_asleep(pid));
  const std::size_t kCut = 100 * kRowBytes + 2;
  ASSERT_EQ(truncate(path("t.tab").c_str(), static_cast<off_t>(kCut)), 0);
  std::string copy;
  char chunk[65536];
  for (ssize_t n; (n = read(fifo, chunk, sizeof chunk)) > 0;) {
    copy.append(chunk, static_cast<std::size_t>(n));
  }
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
  // nothing: each is read row by row, as far as it goes.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string copy;
  };
  const Case kCases[] = {
      {{"/dev/zero", "o.tab", "5"},
       0,
       kBanner + copy_message("/dev/zero", 0, "o.tab", 5) + progress(480) +
           kDone,
       reblended(std::string(kTableBytes, '\0'), 5)},
      // "Linux\n": a first entry with the blend 'u'.
      {{"/proc/sys/kernel/ostype", "o.tab", "5"},
       4,
       kBanner + copy_message("/proc/sys/kernel/ostype", 'u', "o.tab", 5) +
           kReadError,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    (void)unlink(path("o.tab").c_str());
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    ASSERT_TRUE(exists("o.tab"));
    EXPECT_TRUE(same_bytes(read_file("o.tab"), c.copy));
  }
}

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
  EXPECT_EQ(r.out, kBanner + copy_message("a/t.tab", 3, "b/o.tab", 4) +
                       progress(480) + kDone);
  EXPECT_TRUE(same_bytes(read_file("b/o.tab"), reblended(table, 4)));
  EXPECT_EQ(umount2(path("a").c_str(), MNT_DETACH), 0);
  EXPECT_EQ(umount2(path("b").c_str(), MNT_DETACH), 0);
}

// --- Write failures ------------------------------------------------------

TEST_F(MixfadeTest, CopyThatCannotBeEmptiedIsRefusedAndKeepsItsBytes) {
  // A file that may grow but not shrink: a memory file sealed against
  // shrinking, named by its path under /proc.  Emptying it, the copy's
  // first change, fails, and the copy is refused with its old bytes kept
  // rather than written over.  On Windows the emptying is a call of its own
  // (_chsize_s), which Wine makes an ftruncate that the seal refuses too.
  const int fd = memfd_create("copy", MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string old_copy = "an older copy";
  ASSERT_EQ(write(fd, old_copy.data(), old_copy.size()),
            static_cast<ssize_t>(old_copy.size()));
  ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  std::string name =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  if (kWindowsProgram) {
    for (char& c : name) {
      c = c == '/' ? '\\' : c;
    }
    name = "Z:" + name;
  }
  const std::string table = make_table(kTableBytes, 12, 3);
  write_file("t.tab", table);

  Outcome r = run({"t.tab", name, "64"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kBanner + "Cannot create output file: " + name + "\n");
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  std::string after(static_cast<std::size_t>(st.st_size), '\0');
  EXPECT_EQ(pread(fd, after.data(), after.size(), 0),
            static_cast<ssize_t>(after.size()));
  EXPECT_EQ(after, old_copy);
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
  close(fd);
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
  EXPECT_LE(rows * kRowBytes, kCopyStreamBytes);
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
}

TEST_F(MixfadeTest, InPlaceOnAFullDeviceFailsAtTheFirstRow) {
  // /dev/full reads as zeros and refuses every write.
  Outcome r = run({"/dev/full", "3"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, kBanner + in_place_message("/dev/full", 0, 3) + kWriteError);
}

TEST_F(MixfadeTest, CopyCutShortByAFileSizeLimitIsAWriteError) {
  NEEDS_POSIX("file-size limit (RLIMIT_FSIZE)");
  const std::string table = make_table(kTableBytes, 40);
  const std::string expected = reblended(table, 41);
  write_file("t.tab", table);
  // Limits that stop the copy early, in its middle, and only in its last
  // bytes, which are written when the pass is over.
  const rlim_t kLimits[] = {1000, kTableBytes / 2 + 1, kTableBytes - 1};
  for (rlim_t limit : kLimits) {
    SCOPED_TRACE(testing::Message() << "limit " << limit);
    ChildSetup setup;
    setup.file_size_limit = limit;
    Outcome r = run({"t.tab", "o.tab", "41"}, setup);
    EXPECT_EQ(r.status, 5);
    // Every byte up to the limit was written, and the failure was found
    // within one stream buffer of it.
    int rows = rows_shown(
        r.out, kBanner + copy_message("t.tab", 40, "o.tab", 41), kWriteError);
    EXPECT_GE(rows, 0) << r.out.substr(kBanner.size());
    EXPECT_LE(rows * kRowBytes, limit + kCopyStreamBytes);
    EXPECT_GE(rows * kRowBytes + kCopyStreamBytes, limit);
    EXPECT_TRUE(same_bytes(read_file("o.tab"), expected.substr(0, limit)));
    EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
  }
}

TEST_F(MixfadeTest, InPlaceCutShortByAFileSizeLimitKeepsEveryPayloadByte) {
  NEEDS_POSIX("file-size limit (RLIMIT_FSIZE)");
  // The limit falls inside row 39, so that row is written only in part.
  const std::string table = make_table(kTableBytes, 90);
  write_file("t.tab", table);
  ChildSetup setup;
  setup.file_size_limit = 100000;
  Outcome r = run({"t.tab", "1"}, setup);
  EXPECT_EQ(r.status, 5);
  int rows = rows_shown(r.out, kBanner + in_place_message("t.tab", 90, 1),
                        kWriteError);
  EXPECT_EQ(rows, 39) << r.out.substr(kBanner.size());
  std::string after = read_file("t.tab");
  std::string expected = reblended(table, 1, 39);
  for (std::size_t i = 39 * kRowBytes + 3; i < 100000; i += 4) {
    expected[i] = 1;
  }
  EXPECT_TRUE(same_bytes(after, expected));
}

// --- Inputs that cannot be read from the start again ---------------------

TEST_F(MixfadeTest, PipeInputCanBeReportedButNotConverted) {
  NEEDS_POSIX("FIFOs");
  ASSERT_EQ(mkfifo(path("pipe.tab").c_str(), 0644), 0);
  const std::string table = make_table(kTableBytes + 4, 6);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case kCases[] = {
      {{"pipe.tab"}, kBanner + "File: pipe.tab has a blend of 6\n", 0},
      // Converting it would read the table shifted by the entry already
      // taken from the pipe.
      {{"pipe.tab", "o.tab", "7"}, kBanner + kReadError, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.size());
    pid_t writer = start_fifo_writer(path("pipe.tab"), table);
    Outcome r = run(c.args);
    wait_for(writer);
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

// --- Standard output -----------------------------------------------------

TEST_F(MixfadeTest, StandardOutputThatCannotBeWrittenIsNoSuccess) {
  NEEDS_POSIX("/dev/full");
  write_file("t.tab", make_table(kTableBytes, 4));
  ChildSetup full;
  full.stdout_path = "/dev/full";
  full.may_write_stderr = true;
  Outcome report = run({"t.tab"}, full);
  EXPECT_EQ(report.status, 5);
  EXPECT_EQ(report.err, kStdoutNotice);

  // The conversion itself still completes.
  Outcome convert = run({"t.tab", "o.tab", "9"}, full);
  EXPECT_EQ(convert.status, 5);
  EXPECT_TRUE(
      same_bytes(read_file("o.tab"), reblended(make_table(kTableBytes, 4), 9)));

  // A failure of its own keeps its status.
  Outcome usage = run({}, full);
  EXPECT_EQ(usage.status, 1);
}

TEST_F(MixfadeTest, ReaderGoingAwayDoesNotStopARewriteHalfway) {
  NEEDS_POSIX("SIGPIPE");
  // Mixfade's standard output is a pipe whose reader has already gone, as
  // with "Mixfade t.tab 64 | head -n 3" once head has its lines.
  const std::string table = make_table(kTableBytes, 6);
  write_file("t.tab", table);
  int closed[2];
  ASSERT_EQ(pipe(closed), 0);
  close(closed[0]);
  ChildSetup setup;
  setup.stdout_path = "/dev/fd/" + std::to_string(closed[1]);
  setup.may_write_stderr = true;
  Outcome r = run({"t.tab", "64"}, setup);
  close(closed[1]);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, kStdoutNotice);
  EXPECT_TRUE(same_bytes(read_file("t.tab"), reblended(table, 64)));
}

TEST_F(MixfadeTest, EachPercentageLineReachesATerminalAtOnce) {
  NEEDS_POSIX("pseudo-terminals");
  // The copy goes into a pipe that the test stops draining, so Mixfade is
  // held in the middle of its pass; the percentage lines printed so far must
  // already be on the terminal, although none ends in a line feed.  Whether
  // standard input is the terminal too, or "< /dev/null" as in a script run
  // from a terminal, is nothing to the console.
  const std::string table = make_table(kTableBytes, 10);
  write_file("t.tab", table);
  for (const char* stdin_path : {"", "/dev/null"}) {
    SCOPED_TRACE(*stdin_path != '\0' ? "stdin from /dev/null"
                                     : "stdin the terminal");
    (void)unlink(path("out.fifo").c_str());
    ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0644), 0);

    int master;
    int slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios raw;
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);

    ChildSetup on_terminal;
    on_terminal.terminal = slave;
    on_terminal.stdin_path = stdin_path;
    pid_t pid = start({"t.tab", "out.fifo", "11"}, on_terminal);
    close(slave);

    std::string screen;
    std::string copy;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto read_into = [](int fd, std::string& text) {
      char chunk[65536];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
      }
      return n;
    };

    // Once there is a reader, Mixfade fills the pipe and waits.  By then,
    // every percentage line it printed must be on the terminal.
    int fifo = open(path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    EXPECT_TRUE(wait_until_asleep(pid));
    struct pollfd ready = {master, POLLIN, 0};
    while (poll(&ready, 1, 0) > 0 && read_into(master, screen) > 0) {
    }
    const std::string shown =
        kBanner + copy_message("t.tab", 10, "out.fifo", 11) + progress(6);
    EXPECT_EQ(screen.substr(0, shown.size()), shown);

    // Now drain both to the end.
    bool fifo_open = true;
    bool tty_open = true;
    while ((fifo_open || tty_open) &&
           std::chrono::steady_clock::now() < deadline) {
      struct pollfd p[2] = {{fifo_open ? fifo : -1, POLLIN, 0},
                            {tty_open ? master : -1, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) {
        continue;
      }
      if (p[0].revents != 0 && read_into(fifo, copy) == 0) {
        fifo_open = false;
      }
      if (p[1].revents != 0 && read_into(master, screen) <= 0) {
        tty_open = false;
      }
    }
    if (fifo_open || tty_open) {
      kill(pid, SIGKILL);
    }
    close(fifo);
    close(master);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(screen, kBanner + copy_message("t.tab", 10, "out.fifo", 11) +
                          progress(480) + kDone);
    EXPECT_TRUE(same_bytes(copy, reblended(table, 11)));
  }
}

TEST_F(MixfadeTest, SystemCallsStayFewOnTheTablesAndOnStandardOutput) {
  NEEDS_POSIX("Linux system calls for strace to count");
  // The stream buffers at work: in place, one read and one write of a row
  // for each row; a copy moved a stream buffer at a time; and the console
  // text into a file written a few kilobytes at a time, not line by line.
  ASSERT_EQ(access("/usr/bin/strace", X_OK), 0)
      << "strace is not installed (scripts/install-deps installs it)";
  // A copy moves a stream buffer a call (tool/streams.h): 30 of them
  // for the table, and the first entry's read before the rewind.
  constexpr std::size_t kCopyCallBytes = kCopyStreamBytes;
  constexpr int kCopyCalls = static_cast<int>(kTableBytes / kCopyCallBytes);
  struct Bound {
    const char* call;
    const char* file;
    int min_calls;
    int max_calls;
    std::size_t max_bytes;  // in one call
  };
  // Standard input on a terminal is nothing to standard output's buffer.
  int master;
  int slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string from_terminal = std::string(" < ") + ttyname(slave);
  struct Case {
    std::string args;
    std::string out;
    std::vector<Bound> bounds;
  };
  const Case kCases[] = {
      // A report reads one entry, in a read of no more than a row.
      {"t.tab",
       kBanner + "File: t.tab has a blend of 10\n",
       {{"read", "t.tab", 1, 1, kRowBytes},
        {"write", "out.txt", 1, 1, kConsoleStreamBytes}}},
      {"t.tab 11" + from_terminal,
       kBanner + in_place_message("t.tab", 10, 11) + progress(480) + kDone,
       {{"write", "out.txt", 1, 8, kConsoleStreamBytes}}},
      {"t.tab 11",
       kBanner + in_place_message("t.tab", 10, 11) + progress(480) + kDone,
       {{"read", "t.tab", kRowCount + 1, kRowCount + 1, kRowBytes},
        {"write", "t.tab", kRowCount, kRowCount, kRowBytes},
        {"write", "out.txt", 1, 8, kConsoleStreamBytes}}},
      {"t.tab o.tab 11",
       kBanner + copy_message("t.tab", 10, "o.tab", 11) + progress(480) + kDone,
       {{"read", "t.tab", kCopyCalls, kCopyCalls + 2, kCopyCallBytes},
        {"write", "o.tab", kCopyCalls, kCopyCalls + 2, kCopyCallBytes},
        {"write", "out.txt", 1, 8, kConsoleStreamBytes}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    write_file("t.tab", make_table(kTableBytes, 10));
    const std::string command =
        strace_command(dir_, "read,write", c.args + " > out.txt 2>/dev/null");
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "strace cannot trace here: " << command;
    EXPECT_EQ(read_file("out.txt"), c.out);

    // Lines such as: read(3</tmp/mixfade.x/t.tab>, ""..., 2560) = 2560
    std::string trace = read_file("trace.txt");
    for (const Bound& bound : c.bounds) {
      SCOPED_TRACE(std::string(bound.call) + " on " + bound.file);
      const std::string head = std::string(bound.call) + "(";
      std::string tail = "/";
      tail.append(bound.file).append(">,");
      int calls = 0;
      std::size_t most = 0;
      std::size_t start = 0;
      for (std::size_t end;
           (end = trace.find('\n', start)) != std::string::npos;
           start = end + 1) {
        std::string line = trace.substr(start, end - start);
        if (line.rfind(head, 0) != 0 || line.find(tail) == std::string::npos) {
          continue;
        }
        ++calls;
        std::size_t result = line.rfind("= ");
        most = std::max<std::size_t>(
            most, std::strtoul(line.c_str() + result + 2, nullptr, 10));
      }
      EXPECT_GE(calls, bound.min_calls);
      EXPECT_LE(calls, bound.max_calls);
      EXPECT_LE(most, bound.max_bytes);
    }
  }
  close(slave);
  close(master);
}

TEST_F(MixfadeTest, ConsoleTextIntoTheNullDeviceGoesOutInAFewWrites) {
  // The null device is a character device, as a terminal is, but no
  // console: what is printed into it is buffered as into a file, not
  // written out line by line.  Under a runner, the program's main thread is
  // the runner's, and only it is traced: Wine's helper processes outlive
  // the run.
  ASSERT_EQ(access("/usr/bin/strace", X_OK), 0)
      << "strace is not installed (scripts/install-deps installs it)";
  write_file("t.tab", make_table(kTableBytes, 10));
  const std::string command =
      strace_command(dir_, "write", "t.tab 11 > /dev/null 2>/dev/null");
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "strace cannot trace here: " << command;
  // Lines such as: 1234 write(1</dev/null>, ""..., 8192) = 8192
  std::string trace = read_file("trace.txt");
  int writes = 0;
  for (std::size_t at = 0;
       (at = trace.find("</dev/null>,", at)) != std::string::npos; ++at) {
    ++writes;
  }
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, 8);
}

// --- Surroundings a user's shell can leave -------------------------------

TEST_F(MixfadeTest, ClosedStreamThatCannotBeFilledStopsTheRunUntouched) {
  NEEDS_POSIX("closed descriptors to fill");
  // Without /dev/null (a bare chroot), a closed standard output cannot be
  // filled: the tool must do nothing at all rather than let the table take
  // its place.  With the standard streams open it does not need /dev/null.
  if (!can_hide_dev()) {
    GTEST_SKIP() << "cannot mount over /dev here";
  }
  const std::string table = make_table(kTableBytes, 33, 4);
  write_file("t.tab", table);
  ChildSetup bare;
  bare.without_dev = true;
  bare.closed = {1};
  bare.may_write_stderr = true;
  Outcome r = run({"t.tab", "64"}, bare);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, kStdoutNotice);
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table));

  bare.closed = {};
  bare.may_write_stderr = false;
  r = run({"t.tab", "64"}, bare);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + in_place_message("t.tab", 33, 64) + progress(480) +
                       kDone);
  EXPECT_TRUE(same_bytes(read_file("t.tab"), reblended(table, 64)));
}

TEST_F(MixfadeTest, ConversionFromAPipeIsRefusedAtOnce) {
  NEEDS_POSIX("FIFOs");
  // A conversion must read its input again from the start, which a pipe
  // cannot be: it is refused at once, with a writer or none, in both forms.
  // (Opened for update, a pipe would give the tool a write end of its own,
  // and a copy's open would wait for a writer.)  Each case runs under a
  // short timeout.
  ASSERT_EQ(mkfifo(path("pipe.tab").c_str(), 0644), 0);
  int gone[2];
  ASSERT_EQ(pipe(gone), 0);
  close(gone[1]);  // as in "true | Mixfade /dev/stdin 64"
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string stdin_path;
    int writer_bytes;  // a writer that sends so many bytes; -1: none
  };
  const Case kCases[] = {
      {"FIFO with no writer", {"pipe.tab", "64"}, "", -1},
      {"FIFO with a 2-byte writer", {"pipe.tab", "64"}, "", 2},
      {"FIFO with an 8-byte writer", {"pipe.tab", "64"}, "", 8},
      {"standard input from a finished pipe",
       {"/dev/stdin", "64"},
       "/dev/fd/" + std::to_string(gone[0]),
       -1},
      {"FIFO with no writer, copied", {"pipe.tab", "o.tab", "64"}, "", -1},
      {"FIFO with a 2-byte writer, copied", {"pipe.tab", "o.tab", "64"}, "", 2},
      {"standard input from a finished pipe, copied",
       {"/dev/stdin", "o.tab", "64"},
       "/dev/fd/" + std::to_string(gone[0]),
       -1},
  };
  const std::string table = make_table(kTableBytes, 5);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    pid_t writer = -1;
    if (c.writer_bytes >= 0) {
      // Few enough bytes for the pipe to hold them: the writer never waits
      // for a reader to take them.
      writer = start_fifo_writer(
          path("pipe.tab"),
          table.substr(0, static_cast<std::size_t>(c.writer_bytes)));
    }
    ChildSetup setup;
    setup.stdin_path = c.stdin_path;
    setup.timeout_seconds = 10;
    Outcome r = run(c.args, setup);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, kBanner + kReadError);
    EXPECT_FALSE(exists("o.tab"));
    if (writer > 0) {
      // A writer still waiting for a reader is let through.
      int release = open(path("pipe.tab").c_str(), O_RDONLY | O_NONBLOCK);
      wait_for(writer);
      close(release);
    }
  }
  close(gone[0]);
}

TEST_F(MixfadeTest, StandardStreamsNeverCarryConsoleTextIntoATable) {
  // Started without a standard stream, the tool must not let the table (or
  // the copy) take its descriptor.  Standard output or error that goes to
  // the table, to a copy's file that is refused, or to an input that cannot
  // be opened, under any name and in any mode, may write nothing into that
  // file, and the run may not end in 0; a run that fails for a reason of its
  // own keeps its status.  Whatever the tool may still do, it does exactly.
  const std::string table = make_table(kTableBytes, 17, 6);
  const std::string converted = reblended(table, 64);
  const std::string other = make_table(kTableBytes, 3, 7);
  const std::string kFull =
      kBanner + in_place_message("t.tab", 17, 64) + progress(480) + kDone;
  constexpr int kUpdate = O_RDWR | O_CREAT;               // N<>file
  constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND;  // N>>file
  constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC;   // N>file
  write_file("t.tab", table);
  write_file("o.tab", other);
  ASSERT_EQ(link(path("t.tab").c_str(), path("hard.tab").c_str()), 0);
  ASSERT_EQ(link(path("o.tab").c_str(), path("hard_o.tab").c_str()), 0);
  ASSERT_EQ(symlink("o.tab", path("soft_o.tab").c_str()), 0);
  struct Case {
    const char* shell;  // what the user typed, for the trace
    std::vector<std::string> args;
    std::vector<ChildSetup::Redirect> redirects = {};
    int status;
    std::string out = "";  // on the test's pipe, where standard output is left
    std::string err = "";  // on the test's file, where standard error is left
    std::string table_after;  // t.tab
    // Another file, and what it holds before the run and after it, by their
    // names in kContents below; none before it when nullptr.
    const char* file = "";
    const char* file_before = nullptr;
    const char* file_after = "";
    // "N>&-" for each: closed descriptors, which only POSIX systems have.
    std::vector<int> closed = {};
    bool unprivileged = false;  // as uid 65534, which may not write t.tab
    rlim_t open_files = RLIM_INFINITY;  // as "ulimit -n" sets it
  };
  const Case kCases[] = {
      // Onto the table, in place or in a report.
      {.shell = "t.tab 64 1<>t.tab",
       .args = {"t.tab", "64"},
       .redirects = {{1, "t.tab", kUpdate}},
       .status = 5,
       .err = kStdoutNotice,
       .table_after = converted},
      {.shell = "t.tab 64 >>t.tab",
       .args = {"t.tab", "64"},
       .redirects = {{1, "t.tab", kAppend}},
       .status = 5,
       .err = kStdoutNotice,
       .table_after = converted},
      {.shell = "t.tab 64 1<>hard.tab",
       .args = {"t.tab", "64"},
       .redirects = {{1, "hard.tab", kUpdate}},
       .status = 5,
       .err = kStdoutNotice,
       .table_after = converted},
      {.shell = "t.tab >>t.tab",
       .args = {"t.tab"},
       .redirects = {{1, "t.tab", kAppend}},
       .status = 5,
       .err = kStdoutNotice,
       .table_after = table},
      {.shell = "t.tab 64 2<>t.tab",
       .args = {"t.tab", "64"},
       .redirects = {{2, "t.tab", kUpdate}},
       .status = 5,
       .out = kFull,
       .table_after = converted},
      {.shell = "t.tab 2>>hard.tab",
       .args = {"t.tab"},
       .redirects = {{2, "hard.tab", kAppend}},
       .status = 5,
       .out = kBanner + "File: t.tab has a blend of 17\n",
       .table_after = table},
      {.shell = "t.tab c.out 64 1<>t.tab",
       .args = {"t.tab", "c.out", "64"},
       .redirects = {{1, "t.tab", kUpdate}},
       .status = 5,
       .err = kStdoutNotice,
       .table_after = table,
       .file = "c.out",
       .file_after = "converted"},
      // A silenced run that fails for a reason of its own keeps its status.
      {.shell = "s.tab 64 1<>s.tab, s.tab a row short",
       .args = {"s.tab", "64"},
       .redirects = {{1, "s.tab", kUpdate}},
       .status = 4,
       .err = kStdoutNotice,
       .table_after = table,
       .file = "s.tab",
       .file_before = "short",
       .file_after = "short"},
      // Onto a copy's file, which is refused: it is left as it was.
      {.shell = "t.tab o.tab 64 1<>o.tab",
       .args = {"t.tab", "o.tab", "64"},
       .redirects = {{1, "o.tab", kUpdate}},
       .status = 3,
       .err = kStdoutNotice,
       .table_after = table,
       .file = "o.tab",
       .file_before = "other",
       .file_after = "other"},
      {.shell = "t.tab hard_o.tab 64 >>o.tab",
       .args = {"t.tab", "hard_o.tab", "64"},
       .redirects = {{1, "o.tab", kAppend}},
       .status = 3,
       .err = kStdoutNotice,
       .table_after = table,
       .file = "o.tab",
       .file_before = "other",
       .file_after = "other"},
      {.shell = "t.tab soft_o.tab 64 >/dev/full 2>>o.tab",
       .args = {"t.tab", "soft_o.tab", "64"},
       .redirects = {{1, "/dev/full", O_WRONLY}, {2, "o.tab", kAppend}},
       .status = 3,
       .table_after = table,
       .file = "o.tab",
       .file_before = "other",
       .file_after = "other"},
      {.shell = "t.tab d.out 64 >/dev/full 2>d.out",
       .args = {"t.tab", "d.out", "64"},
       .redirects = {{1, "/dev/full", O_WRONLY}, {2, "d.out", kCreate}},
       .status = 3,
       .table_after = table,
       .file = "d.out"},
      {.shell = "t.tab c.out 64 >c.out",
       .args = {"t.tab", "c.out", "64"},
       .redirects = {{1, "c.out", kCreate}},
       .status = 3,
       .err = kStdoutNotice,
       .table_after = table,
       .file = "c.out"},
      {.shell = "t.tab c.out 64 2>>c.out",
       .args = {"t.tab", "c.out", "64"},
       .redirects = {{2, "c.out", kAppend}},
       .status = 3,
       .out = kBanner + "Cannot create output file: c.out\n",
       .table_after = table,
       .file = "c.out"},
      // Onto an input that the tool may not open: its name tells it.
      {.shell = "t.tab 64 >>t.tab, as a user who may not write t.tab",
       .args = {"t.tab", "64"},
       .redirects = {{1, "t.tab", kAppend}},
       .status = 2,
       .err = kStdoutNotice,
       .table_after = table,
       .unprivileged = true},
      {.shell = "t.tab 64 2>>hard.tab, as a user who may not write t.tab",
       .args = {"t.tab", "64"},
       .redirects = {{2, "hard.tab", kAppend}},
       .status = 2,
       .out = kBanner + "Cannot open input file: t.tab\n",
       .table_after = table,
       .unprivileged = true},
      {.shell = "t.tab 64 1<>t.tab, ulimit -n 3",
       .args = {"t.tab", "64"},
       .redirects = {{1, "t.tab", kUpdate}},
       .status = 2,
       .err = kStdoutNotice,
       .table_after = table,
       .open_files = 3},
      {.shell = "t.tab o.tab 64 1<>o.tab, ulimit -n 4",
       .args = {"t.tab", "o.tab", "64"},
       .redirects = {{1, "o.tab", kUpdate}},
       .status = 3,
       .err = kStdoutNotice,
       .table_after = table,
       .file = "o.tab",
       .file_before = "other",
       .file_after = "other",
       .open_files = 4},
      // Started without standard output, error or input.
      {.shell = "t.tab 64 >&-",
       .args = {"t.tab", "64"},
       .status = 5,
       .err = kStdoutNotice,
       .table_after = converted,
       .closed = {1}},
      {.shell = "t.tab 999 >&-",
       .args = {"t.tab", "999"},
       .status = 6,
       .err = kStdoutNotice,
       .table_after = table,
       .closed = {1}},
      {.shell = "t.tab >&-",
       .args = {"t.tab"},
       .status = 5,
       .err = kStdoutNotice,
       .table_after = table,
       .closed = {1}},
      {.shell = "t.tab c.out 64 <&- >&-",
       .args = {"t.tab", "c.out", "64"},
       .status = 5,
       .err = kStdoutNotice,
       .table_after = table,
       .file = "c.out",
       .file_after = "converted",
       .closed = {0, 1}},
      {.shell = "t.tab 64 2>&- >/dev/full",
       .args = {"t.tab", "64"},
       .redirects = {{1, "/dev/full", O_WRONLY}},
       .status = 5,
       .table_after = converted,
       .closed = {2}},
      {.shell = "t.tab c.out 64 <&- >&- 2>&-",
       .args = {"t.tab", "c.out", "64"},
       .status = 5,
       .table_after = table,
       .file = "c.out",
       .file_after = "converted",
       .closed = {0, 1, 2}},
      // Standard error is the null device then, and a copy onto it is one
      // onto the null device; were the table on descriptor 2, the copy
      // would be refused as the input itself.
      {.shell = "t.tab /dev/stderr 64 2>&-",
       .args = {"t.tab", "/dev/stderr", "64"},
       .status = 0,
       .out = kBanner + copy_message("t.tab", 17, "/dev/stderr", 64) +
              progress(480) + kDone,
       .table_after = table,
       .closed = {2}},
      // Ordinary redirects stay as they are.
      {.shell = "t.tab c.out 64 2>>log.txt",
       .args = {"t.tab", "c.out", "64"},
       .redirects = {{2, "log.txt", kAppend}},
       .status = 0,
       .out = kBanner + copy_message("t.tab", 17, "c.out", 64) + progress(480) +
              kDone,
       .table_after = table,
       .file = "c.out",
       .file_after = "converted"},
  };
  const std::map<std::string, std::string> kContents = {
      {"", ""},
      {"converted", converted},
      {"other", other},
      {"short", table.substr(0, kTableBytes - kRowBytes)},
  };
  // A program linked dynamically, or started by a runner (qemu-user, Wine),
  // needs descriptors of its own to start at all, and then cannot be held
  // to so few: the runner's own failure may even end 1, as the usage does.
  bool starts_with_three_descriptors = false;
  if (!kWindowsProgram) {
    ChildSetup three_descriptors;
    three_descriptors.open_files_limit = 3;
    three_descriptors.may_write_stderr = true;
    const Outcome probe = run({}, three_descriptors);
    starts_with_three_descriptors =
        probe.status == 1 && probe.out == kBanner + kUsage;
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shell);
    if (kWindowsProgram && (!c.closed.empty() || c.unprivileged ||
                            c.open_files != RLIM_INFINITY)) {
      continue;  // the Windows program has no descriptors, users or limits
    }
    if (c.open_files != RLIM_INFINITY && !starts_with_three_descriptors) {
      continue;
    }
    write_file("t.tab", table);
    if (*c.file != '\0') {
      if (c.file_before != nullptr) {
        write_file(c.file, kContents.at(c.file_before));
      } else {
        (void)unlink(path(c.file).c_str());
      }
    }
    ChildSetup setup;
    setup.redirects = c.redirects;
    setup.closed = c.closed;
    setup.drop_privileges = c.unprivileged;
    setup.open_files_limit = c.open_files;
    setup.may_write_stderr = true;
    Outcome r = run(c.args, setup);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), c.table_after));
    if (*c.file != '\0') {
      EXPECT_TRUE(same_bytes(read_file(c.file), kContents.at(c.file_after)));
    }
  }
}

// A loop device over a file of the test's, detached when it goes.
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
       .out = kBanner + copy_message("t.tab", 3, "alias", 9) + progress(480) +
              kDone,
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

TEST_F(MixfadeTest, RunHeldOnItsTerminalEndsAsTheUserEndsIt) {
  NEEDS_POSIX("pseudo-terminals or POSIX signals");
  // The tool's controlling terminal holds its output back (flow control, as
  // a slow or stuck connection does), so the tool waits in its first print.
  // Then the terminal goes away, as when an ssh connection drops: a rewrite
  // still finishes the table, and every run ends telling that its output
  // failed, a report too, although each of its prints fails without a trace
  // in the stream's buffer.  Or the user stops it, with Ctrl-C or a kill:
  // the tool ends by that signal, as the shell shows with 128 plus its
  // number.
  const std::string table = make_table(kTableBytes, 10);
  enum Action { kHangUp, kControlC, kTerminate };
  struct Case {
    const char* what;
    Action action;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string table_after;
  };
  const Case kCases[] = {
      {"hang-up, in place",
       kHangUp,
       {"t.tab", "64"},
       5,
       kStdoutNotice,
       reblended(table, 64)},
      {"hang-up, report", kHangUp, {"t.tab"}, 5, kStdoutNotice, table},
      {"Ctrl-C", kControlC, {"t.tab", "64"}, 128 + SIGINT, "", table},
      {"kill", kTerminate, {"t.tab", "64"}, 128 + SIGTERM, "", table},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    write_file("t.tab", table);
    int master;
    int slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    ChildSetup on_terminal;
    on_terminal.terminal = slave;
    pid_t pid = start(c.args, on_terminal);
    close(slave);

    // Only the tool itself, not the test's child before its exec, may see
    // what the user does.
    EXPECT_TRUE(wait_until_asleep(pid))
        << "the tool never waited on its terminal";
    if (c.action == kControlC) {
      EXPECT_EQ(write(master, "\x03", 1), 1);  // the terminal's interrupt
    } else if (c.action == kTerminate) {
      EXPECT_EQ(kill(pid, SIGTERM), 0);
    }
    // A stopped tool ends at once; one that lived on would go on waiting,
    // until the terminal goes.
    if (c.action != kHangUp) {
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(10);
      siginfo_t info = {};
      while (waitid(P_PID, static_cast<id_t>(pid), &info,
                    WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(2000);
      }
    }
    close(master);

    EXPECT_EQ(wait_for(pid, 30), c.status);
    EXPECT_EQ(take_stderr(), c.err);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), c.table_after));
  }
}

#ifdef MIXFADE_WINDOWS_PROGRAM
TEST_F(MixfadeTest, BatchFileRedirectOntoATableWritesNothingIntoIt) {
  // The command shell opens the file of a ">>" redirect without letting
  // others write it, so the tool cannot open that file itself: an input
  // fails to open, a copy is refused, and the file must still take none of
  // the console text.  An ordinary redirect keeps it all.
  const std::string table = make_table(kTableBytes, 17, 6);
  const std::string other = make_table(kTableBytes, 3, 7);
  // The program by the name that the command shell gives it under Wine.
  std::string program = std::string("Z:") + MIXFADE_BINARY;
  for (char& c : program) {
    c = c == '/' ? '\\' : c;
  }
  struct Case {
    std::string line;  // the batch file's one command, after the program
    int status;
    std::string err;
    const char* file;  // another file than t.tab, and what it holds after
    std::string file_after;
  };
  std::string logged;
  for (char c :
       kBanner + in_place_message("t.tab", 17, 64) + progress(480) + kDone) {
    logged += c == '\n' ? "\r\n" : std::string(1, c);
  }
  const Case kCases[] = {
      {"t.tab 64 >> t.tab", 2, kStdoutNotice, "o.tab", other},
      {"t.tab o.tab 64 >> o.tab", 3, kStdoutNotice, "o.tab", other},
      {"t.tab 64 >> log.txt", 0, "", "log.txt", logged},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    write_file("t.tab", table);
    write_file("o.tab", other);
    (void)unlink(path("log.txt").c_str());
    write_file("run.bat", "@" + program + " " + c.line + "\r\n");
    ChildSetup setup;
    setup.command = {MIXFADE_RUNNER, "cmd", "/c", "run.bat"};
    setup.may_write_stderr = true;
    Outcome r = run({}, setup);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    const std::string table_after =
        c.status == 0 ? reblended(table, 64) : table;
    EXPECT_TRUE(same_bytes(read_file("t.tab"), table_after));
    EXPECT_TRUE(same_bytes(read_file(c.file), c.file_after));
  }
}

TEST_F(MixfadeTest, ReadmeBatchFileConvertsEveryTableByItsOwnName) {
  // The batch file of the Windows README, saved as a user would save it
  // beside Mixfade.exe, in a folder of tables whose names hold what the
  // command shell would read as its own syntax, and of one that fails.
  std::string readme;
  ASSERT_TRUE(read_whole(MIXFADE_WINDOWS_README, &readme));
  const std::size_t start = readme.find("@echo off\n");
  const std::size_t end = readme.find("\n)\n", start);
  ASSERT_NE(end, std::string::npos) << "no batch file in the README";
  std::string batch;
  for (char c : readme.substr(start, end + 3 - start)) {
    batch += c == '\n' ? "\r\n" : std::string(1, c);
  }
  write_file("convert-all.bat", batch);
  std::string program;
  ASSERT_TRUE(read_whole(MIXFADE_BINARY, &program));
  write_file("Mixfade.exe", program);
  const std::string table = make_table(kTableBytes, 17, 6);
  const std::vector<std::string> kNames = {
      "bang!.tab",  "100%.tab",  "%PATH%.tab", "a&b.tab",
      "car^et.tab", "UPPER.TAB", "plain.tab"};
  std::vector<std::string> expected;
  for (const std::string& name : kNames) {
    write_file(name, table);
    expected.push_back(name + ": done");
  }
  write_file("short.tab", table.substr(0, kRowBytes));
  expected.push_back("short.tab: status 4");
  ASSERT_EQ(mkdir(path("folder.tab").c_str(), 0755), 0);  // not a table

  ChildSetup setup;
  setup.command = {MIXFADE_RUNNER, "cmd", "/c", "convert-all.bat"};
  Outcome r = run({}, setup);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0, next; at < r.out.size(); at = next + 1) {
    next = r.out.find('\n', at);
    if (next == std::string::npos) {
      next = r.out.size();
    }
    lines.push_back(r.out.substr(at, next - at));
  }
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  for (const std::string& name : kNames) {
    EXPECT_TRUE(same_bytes(read_file(name), reblended(table, 32))) << name;
  }
  EXPECT_TRUE(same_bytes(read_file("short.tab"), table.substr(0, kRowBytes)));
}

// What Windows reads out of a program's file: a PE image, in the parts
// that say how it is loaded and what its resources are.
struct PeImage {
  std::string bytes;

  // Little-endian numbers at offset; 0 past the end.
  unsigned u16(std::size_t at) const {
    if (at + 2 > bytes.size()) {
      return 0;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return b[0] | b[1] << 8;
  }
  std::uint32_t u32(std::size_t at) const {
    return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  }
  // The file header, after the "PE\0\0" that the DOS header points to.
  std::size_t file_header() const {
    return u32(0x3c) + 4;
  }
  std::size_t optional_header() const {
    return file_header() + 20;
  }
  // The file offset of an address in the loaded image, through the section
  // table; 0 where no section holds it.
  std::size_t offset_of(std::uint32_t rva) const {
    std::size_t table = optional_header() + u16(file_header() + 16);
    for (unsigned i = 0; i < u16(file_header() + 2); ++i) {
      std::size_t section = table + 40 * i;
      std::uint32_t start = u32(section + 12);
      if (rva >= start && rva < start + u32(section + 16)) {
        return u32(section + 20) + (rva - start);
      }
    }
    return 0;
  }
  // The data of resource id of type (its first language), or "".
  std::string resource(unsigned type, unsigned id) const {
    // The resource table is the third of a 64-bit image's data directories.
    const std::size_t root = offset_of(u32(optional_header() + 112 + 2 * 8));
    if (root == 0) {
      return "";
    }
    std::size_t directory = root;
    for (unsigned wanted : {type, id, 0u}) {
      std::size_t entries = u16(directory + 12) + u16(directory + 14);
      std::size_t found = 0;
      for (std::size_t i = 0; i < entries && found == 0; ++i) {
        std::size_t entry = directory + 16 + 8 * i;
        if (wanted == 0 || u32(entry) == wanted) {
          found = root + (u32(entry + 4) & 0x7fffffff);
        }
      }
      if (found == 0) {
        return "";
      }
      directory = found;
    }
    const std::size_t data = offset_of(u32(directory));
    const std::size_t size = u32(directory + 4);
    return data == 0 ? "" : bytes.substr(data, size);
  }
};

// The value of key in a version resource's string table: the key in UTF-16
// and its end, the padding to four bytes, then the value to its end.
std::string version_string(const std::string& resource, const char* key) {
  std::string wide;
  for (const char* c = key; *c != 0; ++c) {
    wide += *c;
    wide += '\0';
  }
  wide += std::string(2, '\0');
  std::size_t at = resource.find(wide);
  if (at == std::string::npos) {
    return "";
  }
  at += wide.size();
  at += (4 - at % 4) % 4;
  std::string value;
  for (; at + 1 < resource.size() && resource[at] != 0; at += 2) {
    value += resource[at];
  }
  return value;
}

TEST_F(MixfadeTest, ProgramDeclaresLongPathsAndSaysWhatItIs) {
  // What Windows reads before it starts the program: the manifest, which
  // counts only as resource 1 of type 24 (RT_MANIFEST; id 2 is a DLL's);
  // the processor and the flags of the image; and the version resource
  // (type 16) that the file's properties show.
  PeImage image;
  ASSERT_TRUE(read_whole(MIXFADE_BINARY, &image.bytes));
  ASSERT_EQ(
      image.bytes.compare(image.file_header() - 4, 4, std::string("PE\0\0", 4)),
      0);
  EXPECT_EQ(image.u16(image.file_header()), 0x8664u) << "not x86-64";
  const std::string manifest = image.resource(24, 1);
  ASSERT_NE(manifest, "") << "no manifest as resource 1 of type 24";
  for (const char* text :
       {"processorArchitecture=\"amd64\"",
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
        "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
        "WindowsSettings\">true</longPathAware>"}) {
    EXPECT_NE(manifest.find(text), std::string::npos) << text;
  }
  // ASLR, with all of the 64-bit address space, and DEP.
  const unsigned kDynamicBase = 0x40, kHighEntropyVa = 0x20, kNxCompat = 0x100;
  const unsigned wanted = kDynamicBase | kHighEntropyVa | kNxCompat;
  EXPECT_EQ(image.u16(image.optional_header() + 70) & wanted, wanted);

  const std::string version = image.resource(16, 1);
  ASSERT_NE(version, "") << "no version resource";
  EXPECT_EQ(version_string(version, "CompanyName"), "Quorvane");
  EXPECT_EQ(version_string(version, "ProductName"), "Mixfade");
  EXPECT_EQ(version_string(version, "ProductVersion"), MIXFADE_VERSION);
  EXPECT_EQ(version_string(version, "FileVersion"), MIXFADE_VERSION);
  // The numbers of the version (1.2beta: 1 and 2) in the fixed part, after
  // its signature: major and minor in the high word of the file version.
  const std::size_t fixed = version.find("\xbd\x04\xef\xfe");
  ASSERT_NE(fixed, std::string::npos);
  const std::string numbers = MIXFADE_VERSION;
  const unsigned major = static_cast<unsigned>(std::atoi(numbers.c_str()));
  const unsigned minor =
      static_cast<unsigned>(std::atoi(numbers.c_str() + numbers.find('.') + 1));
  PeImage fixed_info{version.substr(fixed)};
  EXPECT_EQ(fixed_info.u32(8), major << 16 | minor);
}
#endif

}  // namespace
