// Reads one header line of 2-byte units and yields it as one-byte text.
#pragma once

#include <cstddef>

#include "convert/byte_stream.h"

namespace wavedemote {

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

// What read_header_line found.
enum class LineRead {
    Line,        // `line` holds a line, or a piece of kHeaderLineMaxChars characters
    InputEnded,  // the input ended, now or before, ahead of the line's end
    ReadFailed,  // a read failed, now or before, ahead of the line's end
};

// Reads units into `line` up to and including the LF unit (which is not
// stored), or until the line holds kHeaderLineMaxChars characters, in which
// case the next unit stays unread. Unless it returns LineRead::Line, what
// `line` holds is incomplete and of no use.
[[nodiscard]] LineRead read_header_line(InputStream& input, HeaderLine& line) noexcept;

// Maps the run of complete header lines at the input's position, each with
// its LF, straight into the output buffer, and stops before the first line it
// cannot take whole: one that may be the marker (its last character is ':'),
// or one that does not lie wholly in the input block and in the output
// buffer's room. That line is left to read_header_line. A line of
// kHeaderLineMaxChars characters or more is cut as read_header_line cuts it.
// Must be called at the start of a line (or of the piece after a cut).
void transcribe_plain_lines(InputStream& input, OutputStream& output) noexcept;

// How units are scanned. The fastest one the processor has is used unless
// another is chosen; tests choose each in turn.
enum class UnitScan { Scalar, Sse2, Avx2 };

// Whether this build and this processor can scan units this way.
[[nodiscard]] bool unit_scan_available(UnitScan scan) noexcept;
// Switches to `scan` if it is available; returns whether it is now in use.
bool use_unit_scan(UnitScan scan) noexcept;
[[nodiscard]] UnitScan unit_scan_in_use() noexcept;

}  // namespace wavedemote
