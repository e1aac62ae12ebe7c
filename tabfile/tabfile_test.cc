/*
 * Checks reading and replacing an entry's blend against entries spelled out as four file bytes, so
 * the expected results hold on a host of either byte order. One test walks hand-written cases, the
 * other crosses every top byte with every legal blend. Both build entries with entry_of and
 * compare through bytes_of, since TableEntry defines no equality.
 */
#include "tabfile/tabfile.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Bytes = std::array<unsigned char, 4>;

TableEntry entry_of(Bytes bytes) {
  return TableEntry{{bytes[0], bytes[1], bytes[2], bytes[3]}};
}

Bytes bytes_of(TableEntry entry) {
  return {entry.bytes[0], entry.bytes[1], entry.bytes[2], entry.bytes[3]};
}

// blend_before is before[3] read signed: 0x90 is 144, and 144 - 256 gives -112.
struct EntryCase {
  Bytes before;
  int blend_before;
  int new_blend;
  Bytes after;
};

// Byte 3 is the blend, read signed; bytes 0 to 2 never change.
constexpr EntryCase kEntryCases[] = {
    {{0x56, 0x34, 0x12, 0x7F}, 127, 5, {0x56, 0x34, 0x12, 0x05}},
    {{0x00, 0x00, 0x00, 0x90}, -112, 0, {0x00, 0x00, 0x00, 0x00}},
    {{0xFF, 0xFF, 0xFF, 0x20}, 32, 1, {0xFF, 0xFF, 0xFF, 0x01}},
    {{0x01, 0x02, 0x03, 0xFF}, -1, 127, {0x01, 0x02, 0x03, 0x7F}},
    {{0xAB, 0xCD, 0xEF, 0x80}, -128, 64, {0xAB, 0xCD, 0xEF, 0x40}},
    {{0x10, 0x20, 0x30, 0x05}, 5, 5, {0x10, 0x20, 0x30, 0x05}},
    {{0x00, 0x00, 0x00, 0x00}, 0, 0, {0x00, 0x00, 0x00, 0x00}},
};

TEST(TableEntryTest, ReadsAndReplacesTheBlendByteOnly) {
  for (const EntryCase& c : kEntryCases) {
    // The unary plus promotes the byte to int, so 0x7F prints as 127 and not as a character.
    SCOPED_TRACE(testing::Message() << "entry with top byte " << +c.before[3]
                                    << ", new blend " << c.new_blend);
    TableEntry entry = entry_of(c.before);
    EXPECT_EQ(entry_blend(entry), c.blend_before);
    TableEntry changed = entry_with_blend(entry, c.new_blend);
    EXPECT_EQ(bytes_of(changed), c.after);
    EXPECT_EQ(entry_blend(changed), c.new_blend);
  }
}

TEST(TableEntryTest, EveryBlendRoundTripsOverEveryTopByte) {
  for (int top = 0; top < 256; ++top) {
    for (int blend = 0; blend <= kMaxBlend; ++blend) {
      TableEntry entry =
          entry_of({0x5A, 0xA5, 0xC3, static_cast<unsigned char>(top)});
      TableEntry changed = entry_with_blend(entry, blend);
      // ASSERT ends the test at the first mismatch, where EXPECT could report up to 256 * 128 =
      // 32,768 pairs.
      ASSERT_EQ(entry_blend(changed), blend) << "top byte " << top;
      ASSERT_EQ(bytes_of(changed),
                (Bytes{0x5A, 0xA5, 0xC3, static_cast<unsigned char>(blend)}));
    }
  }
}

}  // namespace
