// Why a test skipped itself, or left a case out, kept where ctest shows it:
// ctest's own line for such a test says only "***Skipped", and it shows no
// output of a test that passed.  Where MIXFADE_SKIPPED_DIR names a folder,
// each test that skipped or left a case out (skip_case in harness.h) writes
// a file there of its own, "test: reason" a line, which ctest prints after
// the suite (tests/skipped_reasons.sh).  Linked into every GoogleTest
// program of the suite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The lines that say why info's test skipped, or left cases out; "" for
// none.
std::string reasons_of(const testing::TestInfo& info) {
  const std::string test =
      std::string(info.test_suite_name()) + "." + info.name();
  const testing::TestResult& result = *info.result();
  std::string lines;
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.skipped()) {
      const char* why = part.message();
      lines += test + ": " + (*why != '\0' ? why : "(no reason given)") + "\n";
    }
  }
  const std::string kCase = "case left out: ";
  for (int i = 0; i < result.test_property_count(); ++i) {
    const testing::TestProperty& property = result.GetTestProperty(i);
    if (std::strncmp(property.key(), kCase.c_str(), kCase.size()) == 0) {
      lines += test + ": " + (property.key() + kCase.size()) + ": " +
               property.value() + "\n";
    }
  }
  return lines;
}

struct SkipReasons : testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    const char* folder = std::getenv("MIXFADE_SKIPPED_DIR");
    const std::string lines = reasons_of(info);
    if (folder == nullptr || *folder == '\0' || lines.empty()) {
      return;
    }
    std::string name = std::string(info.test_suite_name()) + "." + info.name();
    for (char& c : name) {
      c = c == '/' ? '_' : c;
    }
    (void)mkdir(folder, 0755);  // where ctest has not made it
    const std::string path = std::string(folder) + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "w");
    bool written = file != nullptr && std::fwrite(lines.data(), 1, lines.size(),
                                                  file) == lines.size();
    written = (file == nullptr || std::fclose(file) == 0) && written;
    if (!written) {
      std::fprintf(stderr, "cannot write why %s skipped into %s\n",
                   name.c_str(), folder);
    }
  }
};

// Before main: GoogleTest's own main runs the tests.
[[maybe_unused]] const bool kListening = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SkipReasons);
  return true;
}();

}  // namespace
