// How Windows reads a path, as pure functions over UTF-16 units: the units
// of a typed path, which last components it maps to a device, and the
// \\?\ form in which the tool hands every path to the system. No system
// call here, so the rules are tested on every system; the units are held in
// wchar_t, which is wider on Linux but holds the same values.
// windows/files_windows.cpp supplies the full paths (GetFullPathNameW)
// and the process id.
#pragma once

#include <cstddef>

#include "output/temporary_name.h"

namespace wavedemote {

// What the last component of a path names on Windows.
enum class DeviceName {
    None,  // an ordinary file name
    // CON, PRN, AUX, NUL, COM1-9, LPT1-9 (and COM/LPT with a superscript
    // 1, 2 or 3), in any case, at most followed by blanks, dots or a colon,
    // and the console's CONIN$ and CONOUT$: the device itself, as the user
    // meant ("nul", "dir\NUL.", "con:", "conout$").
    Bare,
    // Such a name with an extension: "NUL.raw", "com1.tar.gz", "aux .txt".
    // An ordinary path opens the device; only the \\?\ form opens the file.
    WithExtension,
};

// Writes the UTF-16 units of `length` bytes of WTF-8 text (windows/wtf8.h)
// and a terminator to `out`, which has room for `room` units and the
// terminator. The units are counted first, so a path that does not fit
// writes nothing: then the count returned is more than `room`. A path is as
// long as its units, whatever its script: one unit for a CJK character of
// three bytes, two for an emoji of four.
std::size_t put_typed_path(const char* text, std::size_t length, wchar_t* out,
                           std::size_t room) noexcept;

// \\?\, \\.\ and \??\: forms the system takes as they are, without mapping
// device names or tidying the path.
[[nodiscard]] bool is_verbatim_path(const wchar_t* path, std::size_t count) noexcept;

// Where the last component starts: after the last \ or /, or after the colon
// of a drive ("C:NUL.raw").
[[nodiscard]] std::size_t last_component_start(const wchar_t* path, std::size_t count) noexcept;

// What the last component names; None for a verbatim path.
[[nodiscard]] DeviceName device_name_of(const wchar_t* path, std::size_t count) noexcept;

// The length of a component without its trailing dots and blanks, which an
// ordinary path drops and the \\?\ form would keep.
[[nodiscard]] std::size_t without_trailing_dots_and_blanks(const wchar_t* component,
                                                           std::size_t count) noexcept;

// \\?\UNC\ in place of the \\ of a share: the most a \\?\ form adds.
constexpr std::size_t kLongPrefixGrowth = 6;

// Writes the \\?\ form of `full`, an absolute path as GetFullPathNameW gives
// it, to `out`: \\?\C:\dir\x for C:\dir\x, \\?\UNC\server\share\x for
// \\server\share\x; a verbatim path as it is. `out` needs room for count +
// kLongPrefixGrowth units. Returns the unit count written (no terminator).
std::size_t put_long_path(const wchar_t* full, std::size_t count, wchar_t* out) noexcept;

// The absolute form of a zero-terminated `path`, as GetFullPathNameW makes
// it: at most `room` units and a terminator written to `out`. Returns the
// unit count; 0 when it fails, more than `room` when it does not fit.
using FullPathFn = std::size_t (*)(const wchar_t* path, wchar_t* out, std::size_t room);

// Writes to `out` the path the tool hands the system for `path` (`count`
// units and a terminator), and says in `device` what its last component
// names:
// - a bare device name or a verbatim path: as given;
// - a device name with an extension: \\?\ and the full path of its folder,
//   then the last component as given, without trailing dots and blanks (the
//   full path of the whole name would be the device, \\.\NUL);
// - anything else: the \\?\ form of its full path.
// `full` is scratch room for `room` units and a terminator; `out` needs room
// for `room` + kLongPrefixGrowth + 1 units. Returns the unit count written,
// without the terminator, or 0 when the path cannot be made so (too long,
// or the system refused it). `path` is cut at its folder for a moment and
// restored.
std::size_t put_system_path(wchar_t* path, std::size_t count, FullPathFn full_path, wchar_t* full,
                            std::size_t room, wchar_t* out, DeviceName& device) noexcept;


// Writes the path of the temporary file for `target` to `out`: the target's
// folder, then the name of output/temporary_name.h. `out` needs room for
// count + kTemporaryNameMaxUnits units. Returns the unit count written (no
// terminator).
std::size_t put_temporary_path(const wchar_t* target, std::size_t count,
                               unsigned long long process_id, unsigned long long bits,
                               wchar_t* out) noexcept;

}  // namespace wavedemote
