#include "header_line_reader.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace {

constexpr unsigned char kLineEnd = 0x0A;
constexpr std::size_t kUnitBytes = 2;

// Maps units from `from` into `into` until a unit whose first byte is LF or
// until `units` units; returns how many it mapped (the LF is not mapped).
std::size_t map_units_scalar(const unsigned char* from, std::size_t units, char* into) noexcept {
    std::size_t i = 0;
    for (; i < units; ++i) {
        const unsigned char first = from[i * kUnitBytes];
        if (first == kLineEnd) {
            break;
        }
        into[i] = map_unit_byte(first);
    }
    return i;
}

#if defined(__SSE2__) || defined(_M_X64)
// Index of the lowest set bit of a nonzero mask: once a line, so the
// portable loop is there only for compilers without the instruction.
std::size_t lowest_set_bit(unsigned mask) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<std::size_t>(__builtin_ctz(mask));
#else
    std::size_t index = 0;
    while ((mask & 1u) == 0) {
        mask >>= 1;
        ++index;
    }
    return index;
#endif
}

// The same, sixteen units at a time: a long header spends its time here.
// Units past a line end are mapped too but not counted, so at most `units`
// characters are ever stored.
std::size_t map_units(const unsigned char* from, std::size_t units, char* into) noexcept {
    constexpr std::size_t kGroup = 16;
    const __m128i first_bytes = _mm_set1_epi16(0x00FF);
    const __m128i line_end = _mm_set1_epi8(static_cast<char>(kLineEnd));
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i lowest_kept = _mm_set1_epi8(0x20);
    std::size_t done = 0;
    for (; units - done >= kGroup; done += kGroup) {
        const unsigned char* group = from + done * kUnitBytes;
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + kGroup));
        const __m128i chars = _mm_packus_epi16(_mm_and_si128(low, first_bytes),
                                               _mm_and_si128(high, first_bytes));
        // Signed compare: bytes of 0x80 and above count as below 0x20.
        const __m128i blank = _mm_cmplt_epi8(chars, lowest_kept);
        const __m128i mapped =
            _mm_or_si128(_mm_and_si128(blank, space), _mm_andnot_si128(blank, chars));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(into + done), mapped);
        const int ends = _mm_movemask_epi8(_mm_cmpeq_epi8(chars, line_end));
        if (ends != 0) {
            return done + lowest_set_bit(static_cast<unsigned>(ends));
        }
    }
    return done + map_units_scalar(from + done * kUnitBytes, units - done, into + done);
}
#else
std::size_t map_units(const unsigned char* from, std::size_t units, char* into) noexcept {
    return map_units_scalar(from, units, into);
}
#endif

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
        const std::size_t text = map_units(from, units, line.chars + count);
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
