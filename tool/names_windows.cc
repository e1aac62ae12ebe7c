// The platform layer for Windows, built with MinGW-w64: names.  Names go to
// and from the system in UTF-16, through the wide calls, never through a
// code page that would put a look-alike in a character's place; inside the
// tool a name is UTF-8 (doc/platforms.md says why).  Here too are the
// command line's arguments, and how Windows reads a path's last name.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "tool/platform_windows.h"

namespace {

// Appends the UTF-8 bytes of c at *out, which has room for them.
void append_utf8(std::uint32_t c, char** out) {
  if (c < 0x80) {
    *(*out)++ = static_cast<char>(c);
    return;
  }
  int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
  static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  *(*out)++ = static_cast<char>(kLead[tail] | (c >> (6 * tail)));
  for (int i = tail - 1; i >= 0; --i) {
    *(*out)++ = static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
  }
}

// Writes name in UTF-8, ended, at out, which has room for three bytes a
// unit and the end; half a surrogate pair is spelt as three bytes (WTF-8),
// which shows the name and which to_utf16 refuses.  Gives the byte after
// the end.
char* to_utf8(const wchar_t* name, char* out) {
  for (const wchar_t* p = name; *p != 0; ++p) {
    std::uint32_t c = static_cast<std::uint16_t>(*p);
    std::uint32_t next = static_cast<std::uint16_t>(p[1]);
    if (c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
      ++p;
    }
    append_utf8(c, &out);
  }
  *out++ = '\0';
  return out;
}

}  // namespace

// A UTF-8 name as Windows takes it; false for bytes that are not UTF-8,
// among them a surrogate half spelt out by to_utf8, and for a name longer
// than Windows takes.
bool to_utf16(const char* name, WideName& out) {
  for (const char* p = name; *p != 0; ++p) {
    if (static_cast<unsigned char>(p[0]) == 0xED &&
        (static_cast<unsigned char>(p[1]) & 0xE0) == 0xA0) {
      return false;
    }
  }
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, out,
                             static_cast<int>(kLongNameUnits)) > 0;
}

// The command line split as the C runtime splits it, from its wide form; no
// arguments (the usage) when it cannot be had, never the narrow ones.
// The command line is at most kLongNameUnits units, so its arguments take
// at most three bytes a unit and an end each.
void use_exact_arguments(int* argc, char*** argv) {
  static char bytes[4 * kLongNameUnits];
  static char* pointers[kLongNameUnits + 1];
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count < 0 ||
      static_cast<DWORD>(count) > kLongNameUnits) {
    count = 0;
  }
  char* next = bytes;
  for (int i = 0; i < count; ++i) {
    pointers[i] = next;
    next = to_utf8(wide[i], next);
  }
  pointers[count] = nullptr;
  if (wide != nullptr) {
    (void)LocalFree(wide);
  }
  *argc = count;
  *argv = pointers;
}

// Where the last name of path begins: after its last separator, or after the
// drive of a name such as "C:x.tab".
const wchar_t* last_name_of(const wchar_t* path) {
  const wchar_t* last = path;
  for (const wchar_t* p = path; *p != 0; ++p) {
    if (*p == L'\\' || *p == L'/') {
      last = p + 1;
    }
  }
  if (last == path && path[0] != 0 && path[1] == L':') {
    last = path + 2;
  }
  return last;
}

// Whether name, the last of a path, is one of the devices' (CON, CONOUT$,
// NUL, COM1, ...), with or without an extension, as Windows reads it.
bool is_device_name(const wchar_t* name) {
  // The name before its first dot, in capitals, without blanks at its end;
  // no device's is longer than seven letters.
  wchar_t stem[9] = {};
  std::size_t length = 0;
  for (const wchar_t* p = name; *p != 0 && *p != L'.'; ++p) {
    if (length == 8) {
      return false;
    }
    const wchar_t c = *p;
    stem[length++] =
        c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
  }
  while (length > 0 && stem[length - 1] == L' ') {
    stem[--length] = 0;
  }
  static const wchar_t* const kDevices[] = {L"CON", L"PRN",    L"AUX",
                                            L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* device : kDevices) {
    if (std::wcscmp(stem, device) == 0) {
      return true;
    }
  }
  const bool numbered = length == 4 && stem[3] >= L'1' && stem[3] <= L'9';
  return numbered && (std::wcsncmp(stem, L"COM", 3) == 0 ||
                      std::wcsncmp(stem, L"LPT", 3) == 0);
}

// Whether path holds a character that no name of a file may hold (past a
// leading "\\?\" or "\\.\"), so that it names no file at all.
bool never_a_file_name(const wchar_t* path) {
  const bool prefixed = std::wcsncmp(path, L"\\\\?\\", 4) == 0 ||
                        std::wcsncmp(path, L"\\\\.\\", 4) == 0;
  for (const wchar_t* p = path + (prefixed ? 4 : 0); *p != 0; ++p) {
    if (*p < 32 || std::wcschr(L"<>\"|?*", *p) != nullptr) {
      return true;
    }
  }
  return false;
}

// Whether path is to be taken literally, as Windows takes a name under
// "\\?\": no dot or blank at its end dropped, no device's name.
bool literal_name(const wchar_t* path) {
  return std::wcsncmp(path, L"\\\\?\\", 4) == 0;
}
