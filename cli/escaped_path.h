// A path as a reason line shows it: a name may hold any byte but NUL, and a
// line end or a terminal's control byte in it must not forge a second line
// or move the cursor. No system call.
#pragma once

#include <cstddef>

namespace wavedemote {

// Writes `path` into `out` with each of the bytes 0x01-0x1F and 0x7F as
// \n, \t, \r or \xHH (lower-case hex); every other byte as it is, the
// backslash (the Windows folder separator) and the double quote included.
// Writes at most `room` - 1 bytes and a NUL, never the part of an escape;
// returns the length of the whole escaped path, which fitted when it is
// below `room`.
[[nodiscard]] std::size_t escape_path(const char* path, char* out, std::size_t room) noexcept;

}  // namespace wavedemote
