// What the files of the platform layer for Windows share, and no other part
// of the tool: names in UTF-16 and how Windows reads them
// (names_windows.cc), and a handle on an existing file (files_windows.cc).
// The layer's other files are describe_windows.cc (what a file is, and the
// room on its volume) and platform_windows.cc (the process and its
// console, its stops, sleeps and locks).
#ifndef MIXFADE_TOOL_PLATFORM_WINDOWS_H_
#define MIXFADE_TOOL_PLATFORM_WINDOWS_H_

#include <windows.h>

// The longest name Windows takes, in UTF-16 units, its end included.
constexpr DWORD kLongNameUnits = 32768;

// A name in UTF-16, in a buffer of its own.
using WideName = wchar_t[kLongNameUnits];

// A UTF-8 name as Windows takes it; false where it takes none.
bool to_utf16(const char* name, WideName& out);

// Replaces argc and argv by the command line's arguments in UTF-8.
void use_exact_arguments(int* argc, char*** argv);

// Where the last name of path begins.
const wchar_t* last_name_of(const wchar_t* path);

// Whether name, the last of a path, is a device's (CON, NUL, COM1, ...).
bool is_device_name(const wchar_t* name);

// Whether path holds a character that no name of a file may hold.
bool never_a_file_name(const wchar_t* path);

// Whether path is to be taken literally (under "\\?\").
bool literal_name(const wchar_t* path);

// A handle with access on the file or directory that path names, which
// lets every other handle go on as before.
HANDLE open_existing(const wchar_t* path, DWORD access);

#endif  // MIXFADE_TOOL_PLATFORM_WINDOWS_H_
