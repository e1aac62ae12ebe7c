// Every file call that Mixfade makes, failed in turn (through the faulty_io
// library loaded with LD_PRELOAD): each failure must end with its own message
// and status, print nothing after it, and lose no byte of payload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/harness.h"

namespace {

// What a run with one failing call prints.
enum Ending {
  kOpenFailure,       // input not opened
  kEntryReadFailure,  // first entry not read, or input not rewound
  kCreateFailure,     // copy not created
  kRowReadFailure,    // a row not read
  kRowWriteFailure,   // a row, or the end of the table, not written
  kDone,              // the whole table written, "Done!" printed
};

// What the copy holds afterwards.
enum Copy {
  kNoCopy,       // in place: there is none
  kStale,        // the file that was there before, untouched
  kExactPrefix,  // exactly the rows shown, re-blended
  kAnyPrefix,    // some beginning of the re-blended table
  kWhole,        // the whole re-blended table
};

struct Failure {
  const char* call;
  int nth;
  int status;
  Ending ending;
  int rows;  // percentage lines shown before the failure
  Copy copy;
  bool stdout_notice;  // "cannot write to standard output" on stderr
};

std::vector<Failure> in_place_failures() {
  std::vector<Failure> failures = {
      // A conversion's input is opened with open and fdopen, so that a FIFO
      // is not waited on.
      {"open", 1, 2, kOpenFailure, 0, kNoCopy, false},
      {"fdopen", 1, 2, kOpenFailure, 0, kNoCopy, false},
      {"fread", 1, 4, kEntryReadFailure, 0, kNoCopy, false},
      {"fseek", 1, 4, kEntryReadFailure, 0, kNoCopy, false},
      // The table is closed before "Done!", then standard output is flushed
      // and closed.
      {"fclose", 1, 5, kRowWriteFailure, kRowCount, kNoCopy, false},
      {"fflush", kRowCount + 1, 5, kDone, kRowCount, kNoCopy, true},
      {"fclose", 2, 5, kDone, kRowCount, kNoCopy, true},
  };
  // Row k is read by the (k + 2)th fread (the first entry comes first), moved
  // back to by the (k + 2)th fseek (after the rewind), and written and
  // flushed by the (k + 1)th fwrite and fflush.
  for (int k : {0, 240, kRowCount - 1}) {
    failures.push_back({"fread", k + 2, 4, kRowReadFailure, k, kNoCopy, false});
    failures.push_back(
        {"fseek", k + 2, 5, kRowWriteFailure, k, kNoCopy, false});
    failures.push_back(
        {"fwrite", k + 1, 5, kRowWriteFailure, k, kNoCopy, false});
    failures.push_back(
        {"fflush", k + 1, 5, kRowWriteFailure, k, kNoCopy, false});
  }
  return failures;
}

std::vector<Failure> copy_failures() {
  std::vector<Failure> failures = {
      {"open", 1, 2, kOpenFailure, 0, kStale, false},
      {"fdopen", 1, 2, kOpenFailure, 0, kStale, false},
      {"fread", 1, 4, kEntryReadFailure, 0, kStale, false},
      {"fseek", 1, 4, kEntryReadFailure, 0, kStale, false},
      // The input's, then standard output's and error's, compared when the
      // input is open: with nothing to compare, the run goes ahead.
      {"fstat", 1, 0, kDone, kRowCount, kWhole, false},
      {"fstat", 2, 0, kDone, kRowCount, kWhole, false},
      {"fstat", 3, 0, kDone, kRowCount, kWhole, false},
      {"fstat", 4, 3, kCreateFailure, 0, kStale, false},  // the input's
      {"open", 2, 3, kCreateFailure, 0, kStale, false},
      {"fstat", 5, 3, kCreateFailure, 0, kStale, false},  // the output's
      // Standard output's and error's: the copy goes ahead.
      {"fstat", 6, 0, kDone, kRowCount, kWhole, false},
      {"fstat", 7, 0, kDone, kRowCount, kWhole, false},
      {"fdopen", 2, 3, kCreateFailure, 0, kStale, false},
      {"ftruncate", 1, 3, kCreateFailure, 0, kStale, false},
      // The copy's last bytes go out when the pass is over.
      {"fflush", 1, 5, kRowWriteFailure, kRowCount, kAnyPrefix, false},
      {"fclose", 1, 5, kRowWriteFailure, kRowCount, kAnyPrefix, false},
      // The input, only read from, is closed after the copy: nothing is lost
      // if that fails.  Standard output comes last.
      {"fclose", 2, 0, kDone, kRowCount, kWhole, false},
      {"fflush", 2, 5, kDone, kRowCount, kWhole, true},
      {"fclose", 3, 5, kDone, kRowCount, kWhole, true},
  };
  for (int k : {0, 240, kRowCount - 1}) {
    failures.push_back(
        {"fread", k + 2, 4, kRowReadFailure, k, kExactPrefix, false});
    failures.push_back(
        {"fwrite", k + 1, 5, kRowWriteFailure, k, kAnyPrefix, false});
  }
  return failures;
}

class IoFailureTest : public MixfadeTest {
 protected:
  static constexpr int kOldBlend = 30;
  static constexpr int kNewBlend = 90;

  Outcome run_failing(const std::vector<std::string>& args,
                      const Failure& failure) {
    ChildSetup setup;
    setup.environment = {std::string("LD_PRELOAD=") + FAULTY_IO_LIBRARY,
                         std::string("FAULTY_IO_FAIL=") + failure.call + ":" +
                             std::to_string(failure.nth)};
    setup.may_write_stderr = true;  // checked case by case
    return run(args, setup);
  }

  static std::string expected_out(const Failure& failure,
                                  const std::string& announcement) {
    switch (failure.ending) {
      case kOpenFailure:
        return kBanner + "Cannot open input file: t.tab\n";
      case kEntryReadFailure:
        return kBanner + kReadError;
      case kCreateFailure:
        return kBanner + "Cannot create output file: o.tab\n";
      case kRowReadFailure:
        return kBanner + announcement + progress(failure.rows) + kReadError;
      case kRowWriteFailure:
        return kBanner + announcement + progress(failure.rows) + kWriteError;
      case kDone:
        return kBanner + announcement + progress(kRowCount) + ::kDone;
    }
    return "";
  }

  static std::string expected_err(const Failure& failure) {
    return failure.stdout_notice ? "Mixfade: cannot write to standard output\n"
                                 : "";
  }

  // Whether the row pass began, so that rows can carry the new blend.
  static bool pass_began(const Failure& failure) {
    return failure.ending == kRowReadFailure ||
           failure.ending == kRowWriteFailure || failure.ending == kDone;
  }
};

TEST_F(IoFailureTest, InterposerIsInEffect) {
  write_file("t.tab", make_table(kTableBytes, kOldBlend));
  Outcome r =
      run_failing({"t.tab"}, {"fopen", 1, 2, kOpenFailure, 0, kNoCopy, false});
  ASSERT_EQ(r.status, 2) << "faulty_io was not loaded";
}

TEST_F(IoFailureTest, InPlaceKeepsEveryRowWholeAndEveryPayloadByte) {
  const std::string table = make_table(kTableBytes + 100, kOldBlend, 21);
  const std::string converted = reblended(table, kNewBlend);
  for (const Failure& failure : in_place_failures()) {
    SCOPED_TRACE(testing::Message() << failure.call << " call " << failure.nth);
    write_file("t.tab", table);
    Outcome r = run_failing({"t.tab", std::to_string(kNewBlend)}, failure);
    EXPECT_EQ(r.status, failure.status);
    EXPECT_EQ(r.err, expected_err(failure));
    EXPECT_EQ(r.out,
              expected_out(failure,
                           "Converting t.tab from blend of 30 to a blend of "
                           "90...\n"));

    // Rows before the failing one carry the new blend, rows after it the
    // old one; the failing row may have either, entry by entry, and the
    // payload and the bytes past the table never change.
    std::string after = read_file("t.tab");
    ASSERT_EQ(after.size(), table.size());
    bool started = pass_began(failure);
    for (std::size_t i = 0; i < after.size(); ++i) {
      std::size_t row = i / kRowBytes;
      bool new_blend = started && row < static_cast<std::size_t>(failure.rows);
      bool either = started && row == static_cast<std::size_t>(failure.rows);
      if (after[i] != (new_blend ? converted[i] : table[i]) &&
          !(either && after[i] == converted[i])) {
        ADD_FAILURE() << "byte " << i << " of row " << row << " is wrong";
        break;
      }
    }
  }
}

TEST_F(IoFailureTest, CopyIsABeginningOfTheTableAndTheInputIsUntouched) {
  const std::string table = make_table(kTableBytes, kOldBlend, 22);
  const std::string converted = reblended(table, kNewBlend);
  const std::string stale = "an older copy";
  write_file("t.tab", table);
  for (const Failure& failure : copy_failures()) {
    SCOPED_TRACE(testing::Message() << failure.call << " call " << failure.nth);
    write_file("o.tab", stale);
    Outcome r =
        run_failing({"t.tab", "o.tab", std::to_string(kNewBlend)}, failure);
    EXPECT_EQ(r.status, failure.status);
    EXPECT_EQ(r.err, expected_err(failure));
    EXPECT_EQ(r.out, expected_out(failure,
                                  "Converting t.tab from blend of 30 to "
                                  "o.tab with blend of 90...\n"));
    EXPECT_TRUE(same_bytes(read_file("t.tab"), table));

    std::string copy = read_file("o.tab");
    switch (failure.copy) {
      case kStale:
        EXPECT_EQ(copy, stale);
        break;
      case kExactPrefix:
        EXPECT_TRUE(
            same_bytes(copy, converted.substr(0, kRowBytes * failure.rows)));
        break;
      case kAnyPrefix:
        EXPECT_TRUE(same_bytes(copy, converted.substr(0, copy.size())));
        break;
      case kWhole:
        EXPECT_TRUE(same_bytes(copy, converted));
        break;
      case kNoCopy:
        break;
    }
  }
}

TEST_F(IoFailureTest, StandardOutputFailureIsToldOnStandardError) {
  write_file("t.tab", make_table(kTableBytes, kOldBlend));
  // Its flush, and its close (after the input's), which some files fail
  // although the flush went through.
  const Failure kFailures[] = {
      {"fflush", 1, 5, kDone, 0, kNoCopy, true},
      {"fclose", 2, 5, kDone, 0, kNoCopy, true},
  };
  for (const Failure& failure : kFailures) {
    SCOPED_TRACE(failure.call);
    Outcome r = run_failing({"t.tab"}, failure);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, kBanner + "File: t.tab has a blend of 30\n");
    EXPECT_EQ(r.err, "Mixfade: cannot write to standard output\n");
  }
}

}  // namespace
