// End-to-end runs of Mixfade.exe at a Windows prompt (under Wine): batch
// files, and what Windows reads out of the program's image.
#ifdef MIXFADE_WINDOWS_PROGRAM
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/harness.h"
#include "tests/mounts.h"

namespace {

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
  for (char c : whole_conversion(in_place_message("t.tab", 17, 64))) {
    logged += c == '\n' ? "\r\n" : std::string(1, c);
  }
  const Case kCases[] = {
      {"t.tab 64 >> t.tab", 2, kept_out_of("t.tab"), "o.tab", other},
      {"t.tab o.tab 64 >> o.tab", 3, kept_out_of("o.tab"), "o.tab", other},
      {"t.tab 64 >> log.txt", 0, "", "log.txt", logged},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    write_file("t.tab", table);
    write_file("o.tab", other);
    (void)unlink(path("log.txt").c_str());
    // Quoted, for a program in a folder whose name holds a blank.
    write_file("run.bat", "@\"" + program + "\" " + c.line + "\r\n");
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

// The batch file of the Windows README, with the line ends of a batch file
// that a user saved; "" where the README holds none.
std::string readme_batch() {
  std::string readme;
  if (!read_whole(MIXFADE_WINDOWS_README, &readme)) {
    return "";
  }
  const std::size_t start = readme.find("@echo off\n");
  const std::size_t end = readme.find("\n)\n", start);
  if (start == std::string::npos || end == std::string::npos) {
    return "";
  }
  std::string batch;
  for (char c : readme.substr(start, end + 3 - start)) {
    batch += c == '\n' ? "\r\n" : std::string(1, c);
  }
  return batch;
}

TEST_F(MixfadeTest, ReadmeBatchFileConvertsEveryTableByItsOwnName) {
  // The batch file of the Windows README, saved as a user would save it
  // beside Mixfade.exe, in a folder of tables whose names hold what the
  // command shell would read as its own syntax, and of one that fails.
  const std::string batch = readme_batch();
  ASSERT_NE(batch, "") << "no batch file in the README";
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
  // Not tables either, though the command shell's *.tab may match them by
  // their short names.
  const std::vector<std::string> kOthers = {"notes.table", "scene.tab1",
                                            "old.tab.bak"};
  const std::string not_a_table = make_table(2 * kTableBytes, 7, 9);
  for (const std::string& name : kOthers) {
    write_file(name, not_a_table);
  }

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
  for (const std::string& name : kOthers) {
    EXPECT_TRUE(same_bytes(read_file(name), not_a_table)) << name;
  }
}

TEST_F(MixfadeTest, ReadmeBatchFileTellsEveryEndingApart) {
  // The Windows README's batch file, with a program of the test's own in
  // Mixfade.exe's place that ends with the status its table is named for:
  // only 0 is done; 1 (what taskkill /f gives) and any status above 6 are
  // another program's ending; a negative status is a stopped run.
  const std::string batch = readme_batch();
  ASSERT_NE(batch, "") << "no batch file in the README";
  write_file("convert-all.bat", batch);
  std::string program;
  ASSERT_TRUE(read_whole(MIXFADE_ENDS_AS_NAMED, &program));
  write_file("Mixfade.exe", program);
  const std::pair<const char*, const char*> kEndings[] = {
      {"0.tab", "done"},
      {"1.tab", "ended by another program"},
      {"2.tab", "status 2"},
      {"6.tab", "status 6"},
      {"7.tab", "ended by another program"},
      {"-1073741510.tab", "stopped"},
  };
  std::vector<std::string> expected;
  for (const auto& [name, said] : kEndings) {
    write_file(name, "");
    expected.push_back(std::string(name) + ": " + said);
  }
  ChildSetup setup;
  setup.command = {MIXFADE_RUNNER, "cmd", "/c", "convert-all.bat"};
  // The batch file ends with what its last run left; its lines tell.
  Outcome r = run({}, setup);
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
}

TEST_F(MixfadeTest, CopyOntoTheInputUnderAnotherDriveKeepsTheTable) {
  // One file under two drive letters (a hard link between Wine's C: and
  // Z:), whose volume serial numbers differ: its file index, size and times
  // show it for one file.  A copy onto the other name is refused, and a
  // stream onto it is silenced, so that the table and what lies past it are
  // kept.
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr) {
    GTEST_SKIP() << "no WINEPREFIX to find drive C: in";
  }
  const std::string folder =
      std::string(prefix) + "/drive_c/" + dir_.substr(dir_.rfind('/') + 1);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string table = make_table(kTableBytes + 100, 14, 25);
  write_file("t.tab", table);
  if (link(path("t.tab").c_str(), (folder + "/h.tab").c_str()) != 0) {
    (void)rmdir(folder.c_str());
    GTEST_SKIP() << "drive C: is on another file system";
  }
  const std::string alias =
      "C:\\" + dir_.substr(dir_.rfind('/') + 1) + "\\h.tab";
  Outcome refused = run({"t.tab", alias, "64"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.out,
            kBanner + "Cannot create output file: " + alias + "\n");
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
  // Standard output appended to the other name, as the shell of another
  // system would open it.
  ChildSetup setup;
  setup.stdout_path = path("unused.txt");
  setup.redirects = {{1, folder + "/h.tab", O_WRONLY | O_APPEND}};
  setup.may_write_stderr = true;
  Outcome silenced = run({"t.tab", "o.tab", "64"}, setup);
  (void)unlink((folder + "/h.tab").c_str());
  (void)rmdir(folder.c_str());
  EXPECT_EQ(silenced.status, 5);
  EXPECT_EQ(silenced.err, kept_out_of("t.tab"));
  EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
  EXPECT_TRUE(same_bytes(read_file("o.tab"),
                         reblended(table.substr(0, kTableBytes), 64)));
}

// A Wine prefix of the test's own at path, beside the suite's: its registry
// and drives copied, its drive C: the suite's folder.  Its server, which the
// first run on it starts, lives in the test's mount namespace and opens
// files on what the test mounts there, as the suite's server cannot; it is
// stopped when the prefix goes.
struct OwnWinePrefix {
  std::string path;
  OwnWinePrefix(const std::string& suite_prefix, const std::string& at) {
    if (shell("mkdir '" + at + "' && cd '" + suite_prefix +
              "' && cp -a .update-timestamp system.reg user.reg userdef.reg "
              "dosdevices '" +
              at + "/' && ln -s '" + suite_prefix + "/drive_c' '" + at +
              "/drive_c'")) {
      path = at;
    }
  }
  ~OwnWinePrefix() {
    const std::string runner = program_runner();
    if (!path.empty()) {
      (void)shell("WINEPREFIX='" + path + "' '" +
                  runner.substr(0, runner.rfind('/') + 1) +
                  "wineserver' -k 2>/dev/null");
    }
  }
};

TEST_F(MixfadeTest, HolesOfATableAreCountedBeforeTheFirstRow) {
  // A table whose first 4 KiB are written and the rest a hole, and an
  // existing copy made only of holes, on a drive of 700 KiB: Wine marks no
  // file sparse and tells no allocated ranges, but a file no longer than a
  // table has at most its length less its allocation in holes.  Each run
  // ends 5 before its first row, the file as it was; on a drive with room,
  // each ends 0.
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can mount a drive of a size of its own";
  }
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr) {
    GTEST_SKIP() << "no WINEPREFIX to take a prefix of the test's own from";
  }
  if (!own_mount_namespace()) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  const OwnWinePrefix own(prefix, path("prefix"));
  ASSERT_FALSE(own.path.empty()) << "cannot make a Wine prefix of its own";
  const std::string table = make_table(kTableBytes, 7, 70);
  write_file("t.tab", table);
  const std::string head = make_table(4096, 3, 71);
  const std::string sparse = head + std::string(kTableBytes - 4096, '\0');
  const std::string holes(kTableBytes, '\0');
  struct Case {
    const char* what;
    const char* drive;  // the tmpfs's size
    bool in_place;
    int status;
  };
  const Case kCases[] = {
      {"a sparse table in place, 700 KiB free", "700k", true, 5},
      {"a copy onto holes, 700 KiB free", "700k", false, 5},
      {"a sparse table in place, with room", "2m", true, 0},
      {"a copy onto holes, with room", "2m", false, 0},
  };
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mount("none", path("d").c_str(), "tmpfs", 0,
                    (std::string("size=") + c.drive).c_str()),
              0)
        << std::strerror(errno);
    const Unmounted unmounted{{path("d")}};
    const std::string file = c.in_place ? "d/s.tab" : "d/h.tab";
    const std::string& older = c.in_place ? sparse : holes;
    write_file(file, c.in_place ? head : "");
    ASSERT_EQ(truncate(path(file).c_str(), kTableBytes), 0);
    ChildSetup setup;
    setup.environment = {"WINEPREFIX=" + own.path};
    Outcome r =
        c.in_place ? run({file, "5"}, setup) : run({"t.tab", file, "5"}, setup);
    EXPECT_EQ(r.status, c.status);
    const std::string announcement = c.in_place
                                         ? in_place_message(file, 3, 5)
                                         : copy_message("t.tab", 7, file, 5);
    EXPECT_EQ(r.out, c.status == 0 ? whole_conversion(announcement)
                                   : kBanner + announcement + kWriteError);
    EXPECT_TRUE(same_bytes(read_file(file), c.status != 0 ? older
                                            : c.in_place
                                                ? reblended(older, 5)
                                                : reblended(table, 5)));
  }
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

// A key of a version resource as it is kept: in UTF-16, with its end.
std::string wide_key(const char* key) {
  std::string wide;
  for (const char* c = key; *c != 0; ++c) {
    wide += *c;
    wide += '\0';
  }
  return wide + std::string(2, '\0');
}

// An entry of a version resource: its length, its value's length, its
// type (three words), the key, the padding to four bytes, and the value.
// Where the value of key begins; npos for no such key.
std::size_t value_at(const std::string& resource, const char* key) {
  std::size_t at = resource.find(wide_key(key));
  if (at == std::string::npos || at < 6) {
    return std::string::npos;
  }
  at += wide_key(key).size();
  return at + (4 - at % 4) % 4;
}

// The text of key in a version resource's string table, to its end.
std::string version_string(const std::string& resource, const char* key) {
  std::string value;
  for (std::size_t at = value_at(resource, key);
       at != std::string::npos && at + 1 < resource.size() && resource[at] != 0;
       at += 2) {
    value += resource[at];
  }
  return value;
}

// The bytes of a binary value (Translation), as long as its entry says.
std::string version_value(const std::string& resource, const char* key) {
  const std::size_t at = value_at(resource, key);
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t entry = resource.find(wide_key(key)) - 6;
  return resource.substr(at, PeImage{resource}.u16(entry + 2));
}

TEST_F(MixfadeTest, NewCopyIsNamedAsWindowsNamesItBeforeTheFirstRow) {
  // A device's name (with any extension, in any case, with blanks before
  // the dot) is that device: NUL, and AUX, COM9 and LPT1 (the suite's
  // prefix makes every port /dev/null), take the copy as any device does,
  // and one that is not there is no file to make.  Every other name of a new
  // copy is decided before the first row: a character no name may hold, a
  // stream of another file, or a last name longer than the volume allows is
  // refused (3) and makes no file, one of just that length is made; a dot or a
  // blank at the end is dropped, as Windows drops it, so that "t.tab." is the
  // input; a name under \\?\ is taken as it is, a device's among them; a name
  // relative to another drive's folder is made there.
  const std::string table = make_table(kTableBytes, 24, 62);
  const std::string converted = reblended(table, 5);
  const std::string too_long = std::string(300, 'x') + ".tab";
  // Exactly as long as a name on the volume may be (255 units).
  const std::string longest = std::string(251, 'x') + ".tab";
  std::string folder = "Z:" + dir_;
  for (char& c : folder) {
    c = c == '/' ? '\\' : c;
  }
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_NE(prefix, nullptr) << "no WINEPREFIX to find drive C: in";
  for (const char* port : {"com1", "com9", "lpt1"}) {
    char target[16] = {};
    const std::string link = std::string(prefix) + "/dosdevices/" + port;
    ASSERT_EQ(readlink(link.c_str(), target, sizeof target - 1), 9)
        << "the prefix's " << port << " is not /dev/null: a copy would go "
        << "to a port";
    ASSERT_STREQ(target, "/dev/null");
  }
  const std::string on_c =
      "mixfade-" + dir_.substr(dir_.rfind('.') + 1) + ".tab";
  struct Case {
    std::string copy;  // as given
    int status;
    const char* made;  // the file it makes in the work folder, or ""
  };
  const Case kCases[] = {
      {"nul.tab", 0, ""},
      {"NUL .tab", 0, ""},
      {"Aux.tab", 0, ""},
      {"com9.tab", 0, ""},
      {"COM9 .tab", 0, ""},
      {"LPT1.tab", 0, ""},
      {"conin$.tab", 3, ""},
      {"a\x01b.tab", 3, ""},
      {"x*.tab", 3, ""},
      {"o.tab:s", 3, ""},
      {too_long, 3, ""},
      {longest, 0, longest.c_str()},
      {"t.tab.", 3, ""},
      {"new.", 0, "new"},
      {"blank.tab ", 0, "blank.tab"},
      {"\\\\?\\" + folder + "\\nul.tab", 0, "nul.tab"},
      {"C:" + on_c, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.copy);
    ASSERT_TRUE(std::system(("rm -f '" + dir_ + "'/*").c_str()) == 0);
    write_file("t.tab", table);
    Outcome r = run({"t.tab", c.copy, "5"});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out, whole_conversion(copy_message("t.tab", 24, c.copy, 5)));
    } else {
      EXPECT_EQ(r.out, kBanner + "Cannot create output file: " + c.copy + "\n");
    }
    std::vector<std::string> names = {"t.tab"};
    if (*c.made != '\0') {
      names.push_back(c.made);
      EXPECT_TRUE(same_bytes(read_file(c.made), converted));
      // Shown, no longer hidden as it was while the rows were written.
      ChildSetup other;
      other.command = {MIXFADE_RUNNER, MIXFADE_FILE_HOLDER, "/hidden", c.made};
      EXPECT_NE(run({}, other).status, 0) << "the copy is left hidden";
    }
    std::vector<std::string> found;
    DIR* dir = opendir(dir_.c_str());
    while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
      if (std::string(entry->d_name) != "." &&
          std::string(entry->d_name) != "..") {
        found.push_back(entry->d_name);
      }
    }
    if (dir != nullptr) {
      closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(found, names);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
  }
  const std::string made_on_c = std::string(prefix) + "/drive_c/" + on_c;
  std::string copy;
  EXPECT_TRUE(read_whole(made_on_c, &copy));
  EXPECT_TRUE(same_bytes(copy, converted));
  (void)unlink(made_on_c.c_str());
}

TEST_F(MixfadeTest, NameTheSystemRejectsIsNoFileOfAStream) {
  // A name Windows refuses (a wildcard, a "<", a "|"), one that opens no
  // handle (CONOUT$ where there is no console), or one in a folder that is
  // not there, cannot be the file that standard output goes to: the run's
  // message stays in the log.
  write_file("t.tab", make_table(kTableBytes, 21, 8));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case kCases[] = {
      {{"t.tab", "x?.tab", "64"}, 3, "Cannot create output file: x?.tab\n"},
      {{"t.tab", "a<b.tab", "64"}, 3, "Cannot create output file: a<b.tab\n"},
      {{"t.tab", "x|y.tab", "64"}, 3, "Cannot create output file: x|y.tab\n"},
      {{"t.tab", "x*.tab", "64"}, 3, "Cannot create output file: x*.tab\n"},
      {{"t.tab", "a\x01b.tab", "64"},
       3,
       "Cannot create output file: a\x01b.tab\n"},
      {{"t.tab", "o.tab:s", "64"}, 3, "Cannot create output file: o.tab:s\n"},
      {{"t.tab", "CONOUT$", "64"}, 3, "Cannot create output file: CONOUT$\n"},
      {{"x?.tab", "64"}, 2, "Cannot open input file: x?.tab\n"},
      // A folder that is not there holds no file either.
      {{"t.tab", "nodir\\o.tab", "64"},
       3,
       "Cannot create output file: nodir\\o.tab\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    ChildSetup setup;
    setup.stdout_path = path("log.txt");
    Outcome r = run(c.args, setup);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(console_text(read_file("log.txt")), kBanner + c.message);
  }
}

// The name of the hidden file of a new copy in folder, "" while there is
// none, after waiting for one up to seconds (0: looking once).
std::string hidden_file_in(const std::string& folder, int seconds) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    DIR* dir = opendir(folder.c_str());
    while (const dirent* entry = dir ? readdir(dir) : nullptr) {
      const std::string name = entry->d_name;
      if (name.rfind(".Mixfade-", 0) == 0) {
        closedir(dir);
        return name;
      }
    }
    if (dir != nullptr) {
      closedir(dir);
    }
    usleep(20000);
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

TEST_F(MixfadeTest, NewCopyLiesHiddenAndHeldUntilItIsWhole) {
  // The run's output goes to a terminal that no one reads, so that it
  // stops in the middle of its rows: at a console, text goes out as it is
  // printed, whatever standard error is (NUL in the first case, a file in
  // the second).  Its new copy lies under a hidden name meanwhile, which
  // another program can neither read nor remove; a file that another
  // program moves onto the copy's name is kept, and the run ends 3; a
  // killed run leaves no file.
  const std::string table = make_table(kTableBytes, 22, 9);
  const std::string theirs = "another program's file\r\n";
  write_file("t.tab", table);
  enum Then { kMoveOntoTheName, kKill };
  for (const Then then : {kMoveOntoTheName, kKill}) {
    SCOPED_TRACE(then == kKill ? "killed" : "a file moved onto the name");
    (void)unlink(path("o.tab").c_str());
    int master;
    int slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ChildSetup setup;
    setup.terminal = slave;
    if (then == kMoveOntoTheName) {
      setup.redirects = {{2, "/dev/null", O_WRONLY}};  // 2>NUL
    }
    const pid_t pid = start({"t.tab", "o.tab", "64"}, setup);
    close(slave);
    const std::string hidden = hidden_file_in(dir_, 60);
    ASSERT_NE(hidden, "") << "no hidden file while the run writes";
    // Its first rows in it: the run is past making the file, which a stop
    // in that moment, before the file is doomed to go with its handle,
    // would leave behind (a loaded machine gives that moment seconds).
    auto written_by =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st = {};
    while ((stat(path(hidden).c_str(), &st) != 0 ||
            st.st_size < static_cast<off_t>(kRowBytes)) &&
           std::chrono::steady_clock::now() < written_by) {
      usleep(20000);
    }
    EXPECT_GE(st.st_size, static_cast<off_t>(kRowBytes)) << "no row written";
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the run did not wait";
    EXPECT_FALSE(exists("o.tab"));
    ChildSetup other;
    other.may_write_stderr = true;
    other.command = {MIXFADE_RUNNER, MIXFADE_FILE_HOLDER, "/read", hidden};
    EXPECT_NE(run({}, other).status, 0) << "another program read the copy";
    other.command = {MIXFADE_RUNNER, "cmd", "/c", "del", "/a:h", hidden};
    (void)run({}, other);
    EXPECT_EQ(hidden_file_in(dir_, 0), hidden) << "another program removed it";
    int status;
    if (then == kKill) {
      EXPECT_EQ(kill(pid, SIGKILL), 0);
      status = wait_for(pid, 60);
      EXPECT_EQ(status, 128 + SIGKILL);
      // The handle goes with the process, and the file with its handle.
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (hidden_file_in(dir_, 0) != "" &&
             std::chrono::steady_clock::now() < deadline) {
        usleep(50000);
      }
    } else {
      write_file("theirs.txt", theirs);
      other.command = {MIXFADE_RUNNER, "cmd",        "/c",
                       "move",         "theirs.txt", "o.tab"};
      EXPECT_EQ(run({}, other).status, 0);
      // The terminal read again, to the run's end.
      (void)fcntl(master, F_SETFL, O_NONBLOCK);
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(120);
      char chunk[4096];
      while (waitpid(pid, &status, WNOHANG) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          (void)!read(master, chunk, sizeof chunk);
        }
      }
      ASSERT_TRUE(WIFEXITED(status)) << "the run never ended";
      EXPECT_EQ(WEXITSTATUS(status), 3);
      EXPECT_EQ(read_file("o.tab"), theirs);
    }
    close(master);
    EXPECT_EQ(hidden_file_in(dir_, 0), "");
    EXPECT_EQ(exists("o.tab"), then == kMoveOntoTheName);

    EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
  }
}

// Reads the terminal at master until the process pid ends; its status, or
// -1 where it does not end within seconds (it is then killed).
int drain_until_ended(int master, pid_t pid, int seconds = 120) {
  (void)fcntl(master, F_SETFL, O_NONBLOCK);
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char chunk[4096];
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      (void)!read(master, chunk, sizeof chunk);
    }
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    (void)waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(MixfadeTest, RunsOnOneTableTakeTurnsAndOthersStillReadIt) {
  // A run rewrites the table in place and is held mid-pass by a terminal
  // that no one reads.  Its lock lies past any table, so another program
  // still reads the whole file meanwhile; two copies onto the table, from
  // files numbered before it and after it, wait for the run, each holding
  // no lock while it waits, and then take turns.
  const std::string source = make_table(kTableBytes, 30, 60);
  const std::string table = make_table(kTableBytes, 22, 59);
  write_file("x.tab", source);
  write_file("t.tab", table);
  write_file("y.tab", source);
  int master;
  int slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ChildSetup held;
  held.terminal = slave;
  const pid_t rewrite = start({"t.tab", "64"}, held);
  close(slave);
  // Mid-pass once its first rows are written, and held there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_file("t.tab").substr(0, kEntryBytes) !=
             reblended(table, 64).substr(0, kEntryBytes) &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(20000);
  }
  EXPECT_EQ(waitpid(rewrite, nullptr, WNOHANG), 0) << "the run did not wait";
  ChildSetup other;
  other.may_write_stderr = true;
  other.command = {MIXFADE_RUNNER, "cmd",   "/c",      "copy",
                   "/b",           "t.tab", "peek.bin"};
  EXPECT_EQ(run({}, other).status, 0) << "another program could not read it";
  EXPECT_EQ(read_file("peek.bin").size(), kTableBytes);
  std::vector<pid_t> copies;
  for (const char* from : {"x.tab", "y.tab"}) {
    ChildSetup setup;
    setup.stdout_path = path(std::string(from) + ".txt");
    copies.push_back(start({from, "t.tab", "9"}, setup));
  }
  // Each says once that it waits, at the start of the file they share:
  // once that is there (Wine starts them slowly on a loaded machine), and
  // two seconds more, neither may have ended.
  std::string said;
  auto said_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!read_whole(stderr_path(), &said) ||
          said.size() < waiting_for("t.tab").size()) &&
         std::chrono::steady_clock::now() < said_by) {
    usleep(20000);
  }
  sleep(2);
  for (const pid_t copy : copies) {
    EXPECT_EQ(waitpid(copy, nullptr, WNOHANG), 0) << "a copy did not wait";
  }
  EXPECT_TRUE(read_whole(stderr_path(), &said));
  EXPECT_EQ(console_text(said), waiting_for("t.tab"));
  // A third, stopped by Ctrl-C while it waits (once it says so), ends so at
  // once, having changed nothing.
  ChildSetup third;
  third.stdout_path = path("z.txt");
  third.redirects = {{2, "z.err", O_WRONLY | O_CREAT | O_TRUNC}};
  const pid_t stopped = start({"x.tab", "t.tab", "5"}, third);
  std::string third_said;
  said_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!read_whole(path("z.err"), &third_said) ||
          third_said.size() < waiting_for("t.tab").size()) &&
         std::chrono::steady_clock::now() < said_by) {
    usleep(20000);
  }
  EXPECT_EQ(console_text(third_said), waiting_for("t.tab"));
  EXPECT_EQ(kill(stopped, SIGINT), 0);
  EXPECT_EQ(wait_for(stopped, 30), 0xC000013A & 0xFF);
  EXPECT_EQ(drain_until_ended(master, rewrite), 0);
  close(master);
  for (const pid_t copy : copies) {
    EXPECT_EQ(wait_for(copy, 120), 0);
  }
  for (const char* from : {"x.tab", "y.tab"}) {
    EXPECT_EQ(console_text(read_file(std::string(from) + ".txt")),
              whole_conversion(copy_message(from, 30, "t.tab", 9)));
  }
  EXPECT_TRUE(same_bytes(read_file("t.tab"), reblended(source, 9)));
}

TEST_F(MixfadeTest, StoppedRunEndsStoppedBetweenTwoRows) {
  // Ctrl-C (the signal Wine makes a console's Ctrl-C of) while a run is held
  // mid-pass by a terminal that no one reads: the run stops before its next
  // row and ends STATUS_CONTROL_C_EXIT (0xC000013A, whose low byte Wine
  // gives Linux), never 0.  In place, the rows written by then are new and
  // whole and the rest old; a new copy is not made at all.
  constexpr int kStoppedStatus = 0xC000013A & 0xFF;
  const std::string table = make_table(kTableBytes, 22, 61);
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "a new copy");
    write_file("t.tab", table);
    (void)unlink(path("n.tab").c_str());
    int master;
    int slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ChildSetup held;
    held.terminal = slave;
    const std::vector<std::string> args =
        in_place ? std::vector<std::string>{"t.tab", "64"}
                 : std::vector<std::string>{"t.tab", "n.tab", "64"};
    const pid_t pid = start(args, held);
    close(slave);
    // Mid-pass: the first rows written in place, or the copy's hidden file
    // made.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((in_place ? read_file("t.tab")[3] != 64
                     : hidden_file_in(dir_, 0).empty()) &&
           std::chrono::steady_clock::now() < deadline) {
      usleep(20000);
    }
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the run did not wait";
    EXPECT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(drain_until_ended(master, pid), kStoppedStatus);
    close(master);
    const std::string after = read_file("t.tab");
    if (in_place) {
      int rows = 0;
      while (rows < kRowCount &&
             after.compare(rows * kRowBytes, kRowBytes, reblended(table, 64),
                           rows * kRowBytes, kRowBytes) == 0) {
        ++rows;
      }
      EXPECT_GT(rows, 0);
      EXPECT_LT(rows, kRowCount);
      EXPECT_TRUE(same_bytes(after, reblended(table, 64, rows)));
    } else {
      EXPECT_TRUE(same_bytes(after, table));
      EXPECT_FALSE(exists("n.tab"));
      EXPECT_EQ(hidden_file_in(dir_, 0), "");
    }
  }
}

// Another Windows program that holds file open (the tests' file_holder,
// with its options), started in the work folder; stopped when its standard
// input, held by the test, is closed.
struct FileHolder {
  pid_t pid = -1;
  int input = -1;  // the holder's standard input
  bool held = false;

  FileHolder(const std::string& folder, const std::vector<std::string>& args) {
    int to_holder[2];
    int from_holder[2];
    if (pipe(to_holder) != 0 || pipe(from_holder) != 0) {
      return;
    }
    pid = fork();
    if (pid == 0) {
      if (dup2(to_holder[0], 0) < 0 || dup2(from_holder[1], 1) < 0 ||
          chdir(folder.c_str()) != 0) {
        _exit(121);
      }
      close_range(3, ~0U, 0);
      std::vector<std::string> words = {MIXFADE_RUNNER, MIXFADE_FILE_HOLDER};
      words.insert(words.end(), args.begin(), args.end());
      exec_words(words);
    }
    close(to_holder[0]);
    close(from_holder[1]);
    input = to_holder[1];
    (void)fcntl(from_holder[0], F_SETFL, O_NONBLOCK);
    std::string said;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char chunk[64];
    while (said.find("held") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {from_holder[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        const ssize_t n = read(from_holder[0], chunk, sizeof chunk);
        if (n <= 0) {
          break;
        }
        said.append(chunk, static_cast<std::size_t>(n));
      }
    }
    close(from_holder[0]);
    held = said.find("held") != std::string::npos;
  }

  // Lets the file go; the holder's status, or -1 where it does not end
  // within a minute (it is then killed).
  int release() {
    close(input);
    input = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int wstatus = 0;
    pid_t done;
    while ((done = waitpid(pid, &wstatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      usleep(2000);
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      (void)waitpid(pid, &wstatus, 0);
      return -1;
    }
    return done == pid && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

  ~FileHolder() {
    if (input >= 0) {
      (void)release();
    }
  }
};

// Reads the terminal at master until text has come or seconds have passed;
// what came.
std::string read_until_shown(int master, const std::string& text,
                             int seconds = 60) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string shown;
  char chunk[4096];
  while (shown.find(text) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      shown.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return shown;
}

TEST_F(MixfadeTest, StopBeforeTheFirstMessageEndsStoppedHavingChangedNothing) {
  // Another program holds the lock that runs take on a file, so that each
  // form waits for it once its banner is out, before its first message.
  // Ctrl-C in the wait's first second ends the run at once (on an idle
  // machine within a tenth of a second; the bound here allows for a loaded
  // one), before it says that it waits, with STATUS_CONTROL_C_EXIT, never
  // with the status of what it would have found next, and with nothing
  // changed; once it says that it waits, so too.
  constexpr int kStoppedStatus = 0xC000013A & 0xFF;
  const std::string table = make_table(kTableBytes, 22, 62);
  const std::string short_table = table.substr(0, 1000);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* locked;
    bool after_saying;  // Ctrl-C once the run says that it waits
  };
  const Case kCases[] = {
      {"report", {"t.tab"}, "t.tab", false},
      {"blend refused", {"t.tab", "300"}, "t.tab", false},
      {"short table", {"s.tab", "64"}, "s.tab", false},
      {"in place", {"t.tab", "64"}, "t.tab", false},
      {"new copy", {"t.tab", "n.tab", "64"}, "t.tab", false},
      {"in place, told", {"t.tab", "64"}, "t.tab", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    write_file("t.tab", table);
    write_file("s.tab", short_table);
    FileHolder holder(dir_, {"/lock", c.locked});
    ASSERT_TRUE(holder.held);
    int master;
    int slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ChildSetup on_terminal;
    on_terminal.terminal = slave;
    const pid_t pid = start(c.args, on_terminal);
    close(slave);
    // The banner is out before the run plans, and its wait follows within
    // milliseconds.
    EXPECT_NE(read_until_shown(master, "Q u o r v a n e").find("Q u o r"),
              std::string::npos);
    if (c.after_saying) {
      std::string said;
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (said.empty() && std::chrono::steady_clock::now() < deadline) {
        (void)read_whole(stderr_path(), &said);
        usleep(20000);
      }
    } else {
      usleep(300000);
    }
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the run did not wait";
    EXPECT_EQ(kill(pid, SIGINT), 0);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(drain_until_ended(master, pid, 60), kStoppedStatus);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped,
              std::chrono::seconds(2));
    close(master);
    EXPECT_EQ(console_text(take_stderr()),
              c.after_saying ? waiting_for(c.locked) : "");
    EXPECT_EQ(holder.release(), 0);
    EXPECT_TRUE(same_bytes(read_file("t.tab"), table));
    EXPECT_EQ(read_file("s.tab"), short_table);
    EXPECT_FALSE(exists("n.tab"));
    EXPECT_EQ(hidden_file_in(dir_, 0), "");
  }
}

TEST_F(MixfadeTest, StopAfterDoneLeavesItsStatus) {
  // Ctrl-C once "Done!" is on the terminal: the run's status stands.
  const std::string table = make_table(kTableBytes, 22, 63);
  write_file("t.tab", table);
  int master;
  int slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ChildSetup on_terminal;
  on_terminal.terminal = slave;
  const pid_t pid = start({"t.tab", "64"}, on_terminal);
  close(slave);
  EXPECT_NE(read_until_shown(master, "Done!").find("Done!"), std::string::npos);
  (void)kill(pid, SIGINT);  // unless it has ended already
  EXPECT_EQ(drain_until_ended(master, pid, 60), 0);
  close(master);
  EXPECT_TRUE(same_bytes(read_file("t.tab"), reblended(table, 64)));
}

TEST_F(MixfadeTest, CopyThatAnotherProgramHoldsIsRefusedAndToldApart) {
  // Another program holds the older copy open: for writing, sharing
  // nothing; or for reading and deleting, sharing all.  The copy cannot be
  // opened and is refused, but it is still looked at (whatever the other
  // program shares) and told apart from the log that standard output goes
  // to, which keeps the message.
  write_file("t.tab", make_table(kTableBytes, 23, 10));
  const std::string older = "an older copy";
  for (const char* how : {"", "/delete"}) {
    SCOPED_TRACE(*how == '\0' ? "held for writing" : "held for deleting");
    write_file("held.tab", older);
    std::vector<std::string> args = {"held.tab"};
    if (*how != '\0') {
      args.insert(args.begin(), how);
    }
    FileHolder holder(dir_, args);
    ASSERT_TRUE(holder.held) << "the file was not held";
    ChildSetup setup;
    setup.stdout_path = path("log.txt");
    Outcome r = run({"t.tab", "held.tab", "64"}, setup);
    EXPECT_EQ(holder.release(), 0);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(console_text(read_file("log.txt")),
              kBanner + "Cannot create output file: held.tab\n");
    EXPECT_EQ(read_file("held.tab"), older);
  }
}

TEST_F(MixfadeTest, ConsoleCodePageIsPutBackAfterARun) {
  // At a console of code page 850, a run shows names in UTF-8 (65001), and
  // the console is in 850 again once it has ended.
  write_file("t.tab", make_table(kTableBytes, 25, 63));
  auto windows_name = [](std::string name) {
    for (char& c : name) {
      c = c == '/' ? '\\' : c;
    }
    return "\"Z:" + name + "\"";
  };
  // chcp tells the input code page; the helper, the output one.
  const std::string code_page =
      windows_name(MIXFADE_FILE_HOLDER) + " /codepage";
  int master;
  int slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // A batch file, so that the programs' names may hold blanks.
  write_file("pages.bat", "@chcp 850 > nul\r\n@" + code_page + "\r\n@" +
                              windows_name(MIXFADE_BINARY) + " t.tab\r\n@" +
                              code_page + "\r\n");
  ChildSetup setup;
  setup.terminal = slave;
  setup.command = {MIXFADE_RUNNER, "cmd", "/c", "pages.bat"};
  const pid_t pid = start({}, setup);
  close(slave);
  std::string screen;
  (void)fcntl(master, F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char chunk[4096];
  int status = -1;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      screen.append(chunk, static_cast<std::size_t>(n));
    } else if (ended) {
      break;  // all that the console drew, after the end
    }
    ended = ended || waitpid(pid, &status, WNOHANG) == pid;
  }
  close(master);
  if (!ended) {
    kill(pid, SIGKILL);
    (void)waitpid(pid, &status, 0);
  }
  // The console draws a character at a time between its own escapes, and
  // moves over blanks; read without either.
  std::string text;
  for (std::size_t at = 0; at < screen.size(); ++at) {
    if (screen[at] == '\x1b') {
      at = screen.find_first_of("ABCDHJKhlm", at);
      if (at == std::string::npos) {
        break;
      }
    } else if (screen[at] != ' ') {
      text += screen[at];
    }
  }
  std::vector<std::string> pages;
  for (std::size_t at = 0;
       (at = text.find("outputcodepage", at)) != std::string::npos;) {
    at += std::strlen("outputcodepage");
    pages.push_back(
        text.substr(at, text.find_first_not_of("0123456789", at) - at));
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"850", "850"})) << text;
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
  // The file's and the product's version, high and low words; the flags
  // (VS_FF_PRERELEASE where the version has a tag such as "alpha"); the
  // system (VOS_NT_WINDOWS32) and the kind of file (VFT_APP, not a DLL).
  const bool prerelease =
      numbers.find_first_not_of("0123456789.") != std::string::npos;
  EXPECT_EQ(fixed_info.u32(8), major << 16 | minor);
  EXPECT_EQ(fixed_info.u32(12), 0u);
  EXPECT_EQ(fixed_info.u32(16), major << 16 | minor);
  EXPECT_EQ(fixed_info.u32(20), 0u);
  EXPECT_EQ(fixed_info.u32(28) & 0x2u, prerelease ? 0x2u : 0u);
  EXPECT_EQ(fixed_info.u32(32), 0x40004u);
  EXPECT_EQ(fixed_info.u32(36), 1u);
  EXPECT_EQ(version_string(version, "OriginalFilename"), "Mixfade.exe");
  EXPECT_EQ(version_string(version, "InternalName"), "Mixfade");
  // The one translation, which names the string table above: US English
  // (0x0409) in Unicode (1200).
  const std::string translation = version_value(version, "Translation");
  ASSERT_EQ(translation.size(), 4u);
  PeImage words{translation};
  EXPECT_EQ(words.u16(0), 0x0409u);
  EXPECT_EQ(words.u16(2), 1200u);

  // The manifest names the program as Windows' side-by-side loader takes a
  // name: dotted words and four numbers, or it refuses to start it.
  const std::string identity =
      "<assemblyIdentity type=\"win32\" name=\"Quorvane.Mixfade\" version=\"" +
      std::to_string(major) + "." + std::to_string(minor) + ".0.0\"";
  EXPECT_NE(manifest.find(identity), std::string::npos) << identity;
  EXPECT_NE(manifest.find("<application "
                          "xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
                          "    <windowsSettings>"),
            std::string::npos);
}

TEST_F(MixfadeTest, CopyOntoANamedPipeGoesToItsReader) {
  // A named pipe holds no bytes, and is described alike by its name and by
  // the handle that writes it: a copy onto it is written to its reader.
  const std::string table = make_table(kTableBytes, 21, 70);
  write_file("t.tab", table);
  const std::string pipe = "\\\\.\\pipe\\mixfade-copy";
  FileHolder reader(dir_, {"/pipe", pipe});
  ASSERT_TRUE(reader.held) << "no named pipe " << pipe;
  Outcome r = run({"t.tab", pipe, "9"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, whole_conversion(copy_message("t.tab", 21, pipe, 9)));
  EXPECT_EQ(reader.release(), 0) << "the reader had no whole table";
}

}  // namespace
#endif
