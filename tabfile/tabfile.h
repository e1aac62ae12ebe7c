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

#include <cstddef>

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

// The blend held in byte 3, read as a signed 8-bit value: 0x00 to 0x7F give
// 0 to 127, 0x80 to 0xFF give -128 to -1.
int entry_blend(TableEntry entry);

// The entry with byte 3 replaced by blend (0 to kMaxBlend) and the payload
// bytes 0 to 2 unchanged.
TableEntry entry_with_blend(TableEntry entry, int blend);

#endif  // MIXFADE_TABFILE_TABFILE_H_
