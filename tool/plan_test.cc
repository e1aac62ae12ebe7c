/*
 * Runs parse_blend over a table of texts, each paired with the int it must give.
 */
#include "tool/plan.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct BlendText {
  const char* text;
  int value;
};

// 4294967338 is 2^32 + 42 and 18446744073709551658 is 2^64 + 42, so a parser that wrapped would
// return 42 for either.
constexpr BlendText kBlendTexts[] = {
    {"0", 0},
    {"127", 127},
    {"128", 128},
    {" 42", 42},
    {"\t\n\v\f\r 9", 9},
    {"+7", 7},
    {"-1", -1},
    {"-0", 0},
    {"42abc", 42},
    {"007", 7},
    {"abc", 0},
    {"", 0},
    {"+", 0},
    {"-x5", 0},
    {"+ 5", 0},
    {"0x20", 0},
    {"1e3", 1},
    {"12 34", 12},
    {"2147483647", INT_MAX},
    {"-2147483648", INT_MIN},
    // Beyond the range of int: saturated, never wrapped into 0 to 127.
    {"2147483648", INT_MAX},
    {"4294967338", INT_MAX},
    {"18446744073709551658", INT_MAX},
    {"99999999999999999999999999999999999999", INT_MAX},
    {"-2147483649", INT_MIN},
    {"-4294967254", INT_MIN},
    {"-99999999999999999999999999999999999999", INT_MIN},
};

TEST(ParseBlendTest, ReadsTheLeadingDecimalIntegerSaturating) {
  for (const BlendText& c : kBlendTexts) {
    // A mismatch doesn't end the loop, and the printed text tells which row failed.
    EXPECT_EQ(parse_blend(c.text), c.value) << "text \"" << c.text << "\"";
  }
}

}  // namespace
