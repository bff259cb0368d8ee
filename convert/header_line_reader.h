// Reads one header line of 2-byte units and yields it as one-byte text.
#pragma once

#include <cstddef>

#include "byte_stream.h"

// The longest line the older layout accepts; a longer input line is cut into
// pieces of this many characters.
constexpr std::size_t kHeaderLineMaxChars = 2047;

// One header line: only bytes 0x20 to 0x7F, zero-terminated.
struct HeaderLine {
    char chars[kHeaderLineMaxChars + 1] = {};
    std::size_t length = 0;
};

// The one-byte character for a unit whose first byte is `first` (not 0x0A):
// control bytes and bytes of 0x80 and above become a space.
[[nodiscard]] constexpr char map_unit_byte(unsigned char first) noexcept {
    return (first < 0x20 || first > 0x7F) ? ' ' : static_cast<char>(first);
}

// Reads units into `line` up to and including the LF unit (which is not
// stored), or until the line holds kHeaderLineMaxChars characters, in which
// case the next unit stays unread. Returns true when the input's end (or a
// read failure) was met, now or before: such a line is incomplete.
bool read_header_line(InputStream& input, HeaderLine& line) noexcept;
