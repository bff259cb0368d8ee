#include "header_line_reader.h"

#include <cstring>

namespace {

constexpr unsigned char kLineEnd = 0x0A;
constexpr std::size_t kUnitBytes = 2;

// Maps `units` whole units from `from` into `into`. Kept branch-free so that
// the compiler vectorizes it: this loop is where a long header spends its time.
void map_units(const unsigned char* from, std::size_t units, char* into) noexcept {
    for (std::size_t i = 0; i < units; ++i) {
        into[i] = map_unit_byte(from[i * kUnitBytes]);
    }
}

// Offset of the first unit in [from, from + units * 2) whose first byte is
// LF, or `units` when there is none. memchr finds candidates fast; a hit on
// a unit's second byte is skipped, since only the first byte counts.
std::size_t find_line_end(const unsigned char* from, std::size_t units) noexcept {
    const std::size_t bytes = units * kUnitBytes;
    std::size_t offset = 0;
    while (offset < bytes) {
        const void* hit = std::memchr(from + offset, kLineEnd, bytes - offset);
        if (hit == nullptr) {
            break;
        }
        const auto at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - from);
        if (at % kUnitBytes == 0) {
            return at / kUnitBytes;
        }
        offset = at + 1;
    }
    return units;
}

bool finish(HeaderLine& line, std::size_t count, bool ended) noexcept {
    line.chars[count] = '\0';
    line.length = count;
    return ended;
}

}  // namespace

bool read_header_line(InputStream& input, HeaderLine& line) noexcept {
    std::size_t count = 0;
    for (;;) {
        if (input.position == input.end && !refill_input(input)) {
            // Whatever was gathered is of no use: the caller drops this line.
            return finish(line, count, true);
        }
        const std::size_t available = input.end - input.position;
        if (available < kUnitBytes) {
            // A unit split across two blocks: its second byte comes with the
            // next block, or the input ends inside the unit.
            const unsigned char first = input.buffer[input.position++];
            if (!refill_input(input)) {
                return finish(line, count, true);
            }
            ++input.position;  // the second byte is read and thrown away
            if (first == kLineEnd) {
                return finish(line, count, false);
            }
            line.chars[count++] = map_unit_byte(first);
            if (count == kHeaderLineMaxChars) {
                return finish(line, count, false);
            }
            continue;
        }
        const std::size_t room = kHeaderLineMaxChars - count;
        const std::size_t whole = available / kUnitBytes;
        const std::size_t units = whole < room ? whole : room;
        const unsigned char* from = input.buffer + input.position;
        const std::size_t text = find_line_end(from, units);
        map_units(from, text, line.chars + count);
        count += text;
        if (text < units) {
            input.position += (text + 1) * kUnitBytes;  // the LF unit is consumed
            return finish(line, count, false);
        }
        input.position += units * kUnitBytes;
        if (count == kHeaderLineMaxChars) {
            return finish(line, count, false);
        }
    }
}
