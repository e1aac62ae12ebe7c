// The tab-file format: a fixed table of 480 rows of 640 four-byte entries.
//
// Each entry is a 32-bit little-endian word.  Bytes 0 to 2 hold a 24-bit
// payload that this tool carries over bit for bit; byte 3 holds the table's
// blend, a level from 0 (no blending) to kMaxBlend.  The file has no header:
// row r starts at byte kRowBytes * r, and bytes past the last row are not part
// of the table.
//
// Entries are kept as their four file bytes, so nothing here depends on the
// byte order of the host.
#ifndef MIXFADE_TABFILE_TABFILE_H_
#define MIXFADE_TABFILE_TABFILE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr int kRowEntries = 640;  // entries per row
inline constexpr int kRowCount = 480;    // rows per table
inline constexpr int kMaxBlend = 127;    // largest blend; the smallest is 0
inline constexpr std::size_t kEntryBytes = 4;
inline constexpr std::size_t kRowBytes = kEntryBytes * kRowEntries;  // 2,560
inline constexpr std::size_t kTableBytes = kRowBytes * kRowCount;  // 1,228,800

// One entry exactly as it stands in the file.
struct TableEntry {
  unsigned char bytes[kEntryBytes];
};

// One row: the unit in which a table is read and written.
struct TableRow {
  TableEntry entries[kRowEntries];
};

static_assert(sizeof(TableEntry) == kEntryBytes);
static_assert(sizeof(TableRow) == kRowBytes);

// The two operations are defined here, where the row pass can see through
// them: it applies entry_with_blend to every entry of a table, and a call
// for each of 307,200 entries would cost more than the rest of the pass.

// The blend held in byte 3, read as a signed 8-bit value: 0x00 to 0x7F give
// 0 to 127, 0x80 to 0xFF give -128 to -1.
inline int entry_blend(TableEntry entry) {
  int top = entry.bytes[3];
  return top < 0x80 ? top : top - 0x100;
}

// The entry with byte 3 replaced by blend (0 to kMaxBlend) and the payload
// bytes 0 to 2 unchanged.
//
// Done on the entry as one 32-bit word, whichever order the host keeps its
// bytes in, so that the compiler can give a whole row the blend a vector at a
// time.
inline TableEntry entry_with_blend(TableEntry entry, int blend) {
  constexpr bool kLittle = std::endian::native == std::endian::little;
  constexpr std::uint32_t kPayload = kLittle ? 0x00FFFFFFu : 0xFFFFFF00u;
  const std::uint32_t top = static_cast<unsigned char>(blend);
  std::uint32_t word;
  std::memcpy(&word, entry.bytes, kEntryBytes);
  word = (word & kPayload) | (kLittle ? top << 24 : top);
  std::memcpy(entry.bytes, &word, kEntryBytes);
  return entry;
}

#endif  // MIXFADE_TABFILE_TABFILE_H_
