/*
 * Reads byte 3 as a signed blend and replaces it, payload bytes untouched.
 */
#include "tabfile/tabfile.h"

int entry_blend(TableEntry entry) {
  int top = entry.bytes[3];
  return top < 0x80 ? top : top - 0x100;
}

TableEntry entry_with_blend(TableEntry entry, int blend) {
  entry.bytes[3] = static_cast<unsigned char>(blend);
  return entry;
}
