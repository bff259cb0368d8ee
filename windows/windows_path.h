// Every path the Windows build hands to the system goes through here: the
// 8-bit text of the command line (WTF-8, windows/wtf8.h) as the wide form
// the file API takes, by the rules of windows/windows_path_rules.h.
#pragma once

#include "windows/windows_path_rules.h"

namespace wavedemote {

// `path` as the wide API takes it, or nullptr if no path is that long: the
// \\?\ form of its full path, which no 260-character limit applies to and
// which opens a file named like a device (NUL.raw) as that file; a bare
// device name (nul) or a path given as \\?\... or \\.\... as it is; a
// path that has no full path (GetFullPathNameW refuses it) as typed, for
// the system to refuse, except a device-named one (nullptr). `device` says
// what the last component names. The result lives in a static buffer until
// the next call.
[[nodiscard]] const wchar_t* wide_path(const char* path, DeviceName& device) noexcept;
[[nodiscard]] const wchar_t* wide_path(const char* path) noexcept;

}  // namespace wavedemote
