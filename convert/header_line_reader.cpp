#include "convert/header_line_reader.h"

#if defined(__SSE2__)
#define WAVEDEMOTE_HAVE_SSE2 1
#include <emmintrin.h>
#endif

// AVX2 only where the compiler can build one function for it and the
// processor is asked at run time. Not on Windows: GCC there does not align
// the stack for spilled 32-byte vectors.
#if defined(WAVEDEMOTE_HAVE_SSE2) && defined(__x86_64__) && !defined(_WIN32)
#define WAVEDEMOTE_HAVE_AVX2 1
#include <immintrin.h>
#endif

namespace wavedemote {
namespace {

constexpr unsigned char kLineEnd = 0x0A;
constexpr unsigned char kColon = 0x3A;
constexpr std::size_t kUnitBytes = 2;

UnitScan best_unit_scan() noexcept {
#if defined(WAVEDEMOTE_HAVE_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        return UnitScan::Avx2;
    }
#endif
#if defined(WAVEDEMOTE_HAVE_SSE2)
    return UnitScan::Sse2;
#else
    return UnitScan::Scalar;
#endif
}

// The one place that holds the scan in use: the best one this processor has,
// chosen at the first call, unless use_unit_scan has chosen another since.
// Both statics are constant-initialised, so they need no guard (which would
// pull in the C++ runtime); the tool has one thread.
UnitScan& unit_scan_choice() noexcept {
    static bool chosen = false;
    static UnitScan scan = UnitScan::Scalar;
    if (!chosen) {
        scan = best_unit_scan();
        chosen = true;
    }
    return scan;
}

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

// The block path, one unit at a time, from unit `i` on, the current line
// having begun at unit `line_start`: maps units into `into` (an LF unit as
// the LF byte) and returns where the last line that may be taken whole ends.
// Sets `long_line` when it stopped at a line whose first kHeaderLineMaxChars
// units, none of them an LF unit, all lie within the `units`: those are then
// mapped into `into` already (so are they by the wider scans below).
std::size_t scan_lines_scalar(const unsigned char* from, std::size_t i, std::size_t units,
                              std::size_t line_start, unsigned char* into,
                              bool& long_line) noexcept {
    for (; i < units; ++i) {
        const unsigned char first = from[i * kUnitBytes];
        if (first == kLineEnd) {
            if (i - line_start >= kHeaderLineMaxChars) {
                long_line = true;
                return line_start;
            }
            if (i > line_start && from[(i - 1) * kUnitBytes] == kColon) {
                return line_start;
            }
            into[i] = kLineEnd;
            line_start = i + 1;
        } else {
            into[i] = static_cast<unsigned char>(map_unit_byte(first));
            if (i + 1 - line_start >= kHeaderLineMaxChars) {
                long_line = true;
                return line_start;
            }
        }
    }
    return line_start;
}

#if defined(WAVEDEMOTE_HAVE_SSE2)
// Index of the lowest set bit of a nonzero mask.
std::size_t lowest_set_bit(unsigned mask) noexcept {
    return static_cast<std::size_t>(__builtin_ctz(mask));
}

// Index of the highest set bit of a nonzero mask.
std::size_t highest_set_bit(unsigned mask) noexcept {
    return static_cast<std::size_t>(31 - __builtin_clz(mask));
}

// Where the lines of one group of units leave the block path: the group
// starts at unit `group`, has LF units at the bits of `ends` and an LF unit
// right after a colon at the bits of `marker_ends`. Returns false when the
// run stops in this group, with `line_start` at the end of the last line
// taken; otherwise moves `line_start` past the group's last LF unit.
bool take_group(std::size_t group, std::size_t width, unsigned ends, unsigned marker_ends,
                std::size_t& line_start, bool& long_line) noexcept {
    if (ends == 0) {
        long_line = group + width - line_start >= kHeaderLineMaxChars;
        return !long_line;
    }
    if (group + lowest_set_bit(ends) - line_start >= kHeaderLineMaxChars) {
        long_line = true;
        return false;
    }
    if (marker_ends != 0) {
        const unsigned before = ends & ((marker_ends & (0u - marker_ends)) - 1u);
        if (before != 0) {
            line_start = group + highest_set_bit(before) + 1;
        }
        return false;
    }
    line_start = group + highest_set_bit(ends) + 1;
    return true;
}

// Sixteen units at a time: the first bytes are packed, mapped and stored
// whole; units past the last line taken are stored too but not counted.
std::size_t scan_lines_sse2(const unsigned char* from, std::size_t units, unsigned char* into,
                            bool& long_line) noexcept {
    constexpr std::size_t kGroup = 16;
    const __m128i first_bytes = _mm_set1_epi16(0x00FF);
    const __m128i line_end = _mm_set1_epi8(static_cast<char>(kLineEnd));
    const __m128i colon = _mm_set1_epi8(static_cast<char>(kColon));
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i lowest_kept = _mm_set1_epi8(0x20);
    std::size_t line_start = 0;
    unsigned colon_carry = 0;  // the previous group ended in a colon
    std::size_t i = 0;
    for (; units - i >= kGroup; i += kGroup) {
        const unsigned char* group = from + i * kUnitBytes;
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + kGroup));
        const __m128i chars = _mm_packus_epi16(_mm_and_si128(low, first_bytes),
                                               _mm_and_si128(high, first_bytes));
        const __m128i is_end = _mm_cmpeq_epi8(chars, line_end);
        // Signed compare: bytes of 0x80 and above count as below 0x20.
        const __m128i blank = _mm_andnot_si128(is_end, _mm_cmplt_epi8(chars, lowest_kept));
        const __m128i mapped =
            _mm_or_si128(_mm_and_si128(blank, space), _mm_andnot_si128(blank, chars));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(into + i), mapped);
        const auto ends = static_cast<unsigned>(_mm_movemask_epi8(is_end));
        const auto colons = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chars, colon)));
        const unsigned marker_ends = ((colons << 1) | colon_carry) & ends;
        colon_carry = colons >> (kGroup - 1);
        if (!take_group(i, kGroup, ends, marker_ends, line_start, long_line)) {
            return line_start;
        }
    }
    return scan_lines_scalar(from, i, units, line_start, into, long_line);
}

// The same, 32 units at a time.
#if defined(WAVEDEMOTE_HAVE_AVX2)
__attribute__((target("avx2"))) std::size_t scan_lines_avx2(const unsigned char* from,
                                                            std::size_t units,
                                                            unsigned char* into,
                                                            bool& long_line) noexcept {
    constexpr std::size_t kGroup = 32;
    const __m256i first_bytes = _mm256_set1_epi16(0x00FF);
    const __m256i line_end = _mm256_set1_epi8(static_cast<char>(kLineEnd));
    const __m256i colon = _mm256_set1_epi8(static_cast<char>(kColon));
    const __m256i space = _mm256_set1_epi8(' ');
    const __m256i lowest_kept = _mm256_set1_epi8(0x20);
    std::size_t line_start = 0;
    unsigned colon_carry = 0;
    std::size_t i = 0;
    for (; units - i >= kGroup; i += kGroup) {
        const unsigned char* group = from + i * kUnitBytes;
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + kGroup));
        // The pack works within 128-bit lanes; the permute puts the quarters in order.
        const __m256i chars = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_and_si256(low, first_bytes),
                                _mm256_and_si256(high, first_bytes)),
            0xD8);
        const __m256i is_end = _mm256_cmpeq_epi8(chars, line_end);
        const __m256i blank =
            _mm256_andnot_si256(is_end, _mm256_cmpgt_epi8(lowest_kept, chars));
        const __m256i mapped = _mm256_blendv_epi8(chars, space, blank);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(into + i), mapped);
        const auto ends = static_cast<unsigned>(_mm256_movemask_epi8(is_end));
        const auto colons =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chars, colon)));
        const unsigned marker_ends = ((colons << 1) | colon_carry) & ends;
        colon_carry = colons >> (kGroup - 1);
        if (!take_group(i, kGroup, ends, marker_ends, line_start, long_line)) {
            return line_start;
        }
    }
    return scan_lines_scalar(from, i, units, line_start, into, long_line);
}
#endif

// The line reader's scan, sixteen units at a time. Units past a line end are
// mapped too but not counted, so at most `units` characters are ever stored.
std::size_t map_units_sse2(const unsigned char* from, std::size_t units, char* into) noexcept {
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
#endif

std::size_t map_units(const unsigned char* from, std::size_t units, char* into) noexcept {
#if defined(WAVEDEMOTE_HAVE_SSE2)
    // Lines are too short for the wider registers to pay here.
    if (unit_scan_choice() != UnitScan::Scalar) {
        return map_units_sse2(from, units, into);
    }
#endif
    return map_units_scalar(from, units, into);
}

std::size_t scan_lines(const unsigned char* from, std::size_t units, unsigned char* into,
                       bool& long_line) noexcept {
    switch (unit_scan_choice()) {
#if defined(WAVEDEMOTE_HAVE_AVX2)
    case UnitScan::Avx2:
        return scan_lines_avx2(from, units, into, long_line);
#endif
#if defined(WAVEDEMOTE_HAVE_SSE2)
    case UnitScan::Sse2:
        return scan_lines_sse2(from, units, into, long_line);
#endif
    default:
        return scan_lines_scalar(from, 0, units, 0, into, long_line);
    }
}

LineRead finish(HeaderLine& line, std::size_t count, LineRead read) noexcept {
    line.chars[count] = '\0';
    line.length = count;
    return read;
}

// Why a refill brought no byte: it sets one of the two flags, or finds one set.
LineRead cut_short(const InputStream& input) noexcept {
    return input.failed ? LineRead::ReadFailed : LineRead::InputEnded;
}

}  // namespace

bool unit_scan_available(UnitScan scan) noexcept {
    switch (scan) {
    case UnitScan::Scalar:
        return true;
    case UnitScan::Sse2:
#if defined(WAVEDEMOTE_HAVE_SSE2)
        return true;
#else
        return false;
#endif
    case UnitScan::Avx2:
#if defined(WAVEDEMOTE_HAVE_AVX2)
        return __builtin_cpu_supports("avx2") != 0;
#else
        return false;
#endif
    }
    return false;
}

bool use_unit_scan(UnitScan scan) noexcept {
    if (!unit_scan_available(scan)) {
        return false;
    }
    unit_scan_choice() = scan;
    return true;
}

UnitScan unit_scan_in_use() noexcept { return unit_scan_choice(); }

void transcribe_plain_lines(InputStream& input, OutputStream& output) noexcept {
    for (;;) {
        const InputBytes unread = unread_input(input);
        const OutputRoom room = reserve_output(output);
        const std::size_t whole = unread.count / kUnitBytes;
        const std::size_t units = whole < room.count ? whole : room.count;
        bool long_line = false;
        const std::size_t taken = scan_lines(unread.bytes, units, room.bytes, long_line);
        take_input(input, taken * kUnitBytes);
        commit_output(output, taken);
        // A line of kHeaderLineMaxChars characters or more, whose first piece
        // is in the block: that piece goes out with an LF, as the reader cuts
        // it, and the rest is a line of its own. No such piece is the marker.
        if (!long_line || room.count - taken <= kHeaderLineMaxChars) {
            return;
        }
        // The scan has mapped the piece into place already.
        room.bytes[taken + kHeaderLineMaxChars] = kLineEnd;
        take_input(input, kHeaderLineMaxChars * kUnitBytes);
        commit_output(output, kHeaderLineMaxChars + 1);
    }
}

LineRead read_header_line(InputStream& input, HeaderLine& line) noexcept {
    std::size_t count = 0;
    for (;;) {
        InputBytes unread = unread_input(input);
        if (unread.count == 0) {
            if (!refill_input(input)) {
                // Whatever was gathered is of no use: the caller drops this line.
                return finish(line, count, cut_short(input));
            }
            unread = unread_input(input);
        }
        if (unread.count < kUnitBytes) {
            // A unit split across two blocks: its second byte comes with the
            // next block, or the input ends inside the unit.
            const unsigned char first = unread.bytes[0];
            if (!refill_input(input)) {
                return finish(line, count, cut_short(input));
            }
            take_input(input, 1);  // the second byte is read and thrown away
            if (first == kLineEnd) {
                return finish(line, count, LineRead::Line);
            }
            line.chars[count++] = map_unit_byte(first);
            if (count == kHeaderLineMaxChars) {
                return finish(line, count, LineRead::Line);
            }
            continue;
        }
        const std::size_t room = kHeaderLineMaxChars - count;
        const std::size_t whole = unread.count / kUnitBytes;
        const std::size_t units = whole < room ? whole : room;
        const std::size_t text = map_units(unread.bytes, units, line.chars + count);
        count += text;
        if (text < units) {
            take_input(input, (text + 1) * kUnitBytes);  // the LF unit is consumed
            return finish(line, count, LineRead::Line);
        }
        take_input(input, units * kUnitBytes);
        if (count == kHeaderLineMaxChars) {
            return finish(line, count, LineRead::Line);
        }
    }
}

}  // namespace wavedemote
