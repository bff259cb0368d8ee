/*
 * Escapes a path in a single pass that writes what fits and measures the whole, so a caller can
 * try a fixed buffer first and call again with one of the returned length plus 1. escape_of
 * decides on each byte, and escape_path keeps to the room.
 */
#include "cli/escaped_path.h"

namespace wavedemote {
namespace {

// The escape of byte `c` into `sequence`, and its length; 0 for a byte
// shown as it is.
std::size_t escape_of(unsigned char c, char (&sequence)[4]) noexcept {
    static const char kHex[] = "0123456789abcdef";
    // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable.
    if (c >= 0x20 && c != 0x7F) {
        return 0;
    }
    sequence[0] = '\\';
    switch (c) {
    case '\n':
        sequence[1] = 'n';
        return 2;
    case '\t':
        sequence[1] = 't';
        return 2;
    case '\r':
        sequence[1] = 'r';
        return 2;
    default:
        break;
    }
    sequence[1] = 'x';
    // High digit first: 0x1B becomes \x1b.
    sequence[2] = kHex[c >> 4];
    sequence[3] = kHex[c & 0x0F];
    return 4;
}

}  // namespace

std::size_t escape_path(const char* path, char* out, std::size_t room) noexcept {
    std::size_t length = 0;
    std::size_t written = 0;  // what fitted, whole escapes only
    for (const char* at = path; *at != '\0'; ++at) {
        char sequence[4];
        const unsigned char c = static_cast<unsigned char>(*at);
        std::size_t size = escape_of(c, sequence);
        if (size == 0) {
            sequence[0] = static_cast<char>(c);
            size = 1;
        }
        // Once a piece does not fit, length runs ahead of written and nothing later is added, even
        // if it is shorter. With room 4, "ab", a line feed and "c" leave "ab" and return 5. The
        // strict < keeps a byte for the NUL.
        if (written == length && length + size < room) {
            for (std::size_t i = 0; i < size; ++i) {
                out[length + i] = sequence[i];
            }
            written += size;
        }
        length += size;
    }
    // With room 0 `out` is never touched, so such a call only measures.
    if (room > 0) {
        out[written] = '\0';
    }
    return length;
}

}  // namespace wavedemote
