/*
 * Converts between WTF-8 bytes and UTF-16 units one code point at a time. Two decoders each read a
 * code point and advance the caller's index, two encoders each write one and return its size, and
 * the whole-string functions loop over a decoder and feed an encoder. Lone surrogates pass through
 * in both directions, while malformed bytes become U+FFFD. The loops end because a decoder moves
 * the index on by at least one.
 */
#include "windows/wtf8.h"

namespace wavedemote {
namespace {

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0u) == 0x80u; }

}  // namespace

// Needs `at` < `length`, as the lead byte is read unchecked.
std::uint32_t next_wtf8_code_point(const char* text, std::size_t length, std::size_t& at) noexcept {
    const auto byte = [text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80u) {
        ++at;
        return lead;
    }
    // The sequence length, and the range of the second byte that keeps the
    // form the shortest one and the value at most U+10FFFF.
    std::size_t size = 0;
    unsigned char second_min = 0x80u;
    unsigned char second_max = 0xBFu;
    std::uint32_t value = 0;
    // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
    if (lead >= 0xC2u && lead <= 0xDFu) {
        size = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0u && lead <= 0xEFu) {
        size = 3;
        value = lead & 0x0Fu;
        // E0 followed by 80 to 9F would encode a value below 0x800, which has a shorter form. ED
        // gets no such limit, so ED A0 80 decodes to the surrogate D800.
        if (lead == 0xE0u) {
            second_min = 0xA0u;
        }
    } else if (lead >= 0xF0u && lead <= 0xF4u) {
        size = 4;
        value = lead & 0x07u;
        if (lead == 0xF0u) {
            second_min = 0x90u;
        } else if (lead == 0xF4u) {
            second_max = 0x8Fu;
        }
    }
    // The length test comes before the reads of the second byte, which could otherwise lie past
    // the end.
    if (size == 0 || length - at < size || byte(at + 1) < second_min ||
        byte(at + 1) > second_max) {
        // Only the lead is skipped, so a cut-off E2 82 at the end of the text gives two
        // replacement characters, one for each byte.
        ++at;
        return kReplacementCharacter;
    }
    for (std::size_t i = 1; i < size; ++i) {
        if (!is_continuation(byte(at + i))) {
            ++at;
            return kReplacementCharacter;
        }
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (byte(at + i) & 0x3Fu);
    }
    at += size;
    return value;
}

std::uint32_t next_utf16_code_point(const wchar_t* units, std::size_t count,
                                    std::size_t& at) noexcept {
    const auto unit = [units](std::size_t index) {
        // Keeps the low 16 bits, whatever the width or sign of wchar_t.
        return static_cast<std::uint32_t>(units[index]) & 0xFFFFu;
    };
    const std::uint32_t first = unit(at);
    ++at;
    if (first >= 0xD800u && first <= 0xDBFFu && at < count) {
        const std::uint32_t second = unit(at);
        if (second >= 0xDC00u && second <= 0xDFFFu) {
            ++at;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            return 0x10000u + ((first - 0xD800u) << 10) + (second - 0xDC00u);
        }
    }
    return first;
}

std::size_t put_wtf8(std::uint32_t code_point, char* out) noexcept {
    const auto put = [out](std::size_t index, std::uint32_t value) {
        out[index] = static_cast<char>(static_cast<unsigned char>(value));
    };
    if (code_point < 0x80u) {
        put(0, code_point);
        return 1;
    }
    if (code_point < 0x800u) {
        put(0, 0xC0u | (code_point >> 6));
        put(1, 0x80u | (code_point & 0x3Fu));
        return 2;
    }
    // Surrogates fall in this range too and get three bytes like any other value.
    if (code_point < 0x10000u) {
        put(0, 0xE0u | (code_point >> 12));
        put(1, 0x80u | ((code_point >> 6) & 0x3Fu));
        put(2, 0x80u | (code_point & 0x3Fu));
        return 3;
    }
    put(0, 0xF0u | (code_point >> 18));
    put(1, 0x80u | ((code_point >> 12) & 0x3Fu));
    put(2, 0x80u | ((code_point >> 6) & 0x3Fu));
    put(3, 0x80u | (code_point & 0x3Fu));
    return 4;
}

std::size_t put_utf16(std::uint32_t code_point, wchar_t* out) noexcept {
    if (code_point < 0x10000u) {
        out[0] = static_cast<wchar_t>(code_point);
        return 1;
    }
    const std::uint32_t offset = code_point - 0x10000u;
    // The offset has 20 bits, ten for each half: 0x1F600 leaves 0xF600, which splits into 0x3D and
    // 0x200, so D83D DE00.
    out[0] = static_cast<wchar_t>(0xD800u + (offset >> 10));
    out[1] = static_cast<wchar_t>(0xDC00u + (offset & 0x3FFu));
    return 2;
}

// Encodes into scratch with the same calls as utf16_to_wtf8, so the two counts agree.
std::size_t wtf8_length(const wchar_t* units, std::size_t count) noexcept {
    char scratch[4];
    std::size_t length = 0;
    for (std::size_t at = 0; at < count;) {
        length += put_wtf8(next_utf16_code_point(units, count, at), scratch);
    }
    return length;
}

std::size_t utf16_to_wtf8(const wchar_t* units, std::size_t count, char* out) noexcept {
    std::size_t length = 0;
    for (std::size_t at = 0; at < count;) {
        length += put_wtf8(next_utf16_code_point(units, count, at), out + length);
    }
    return length;
}

// Surrogates encoded separately as three bytes each come out as adjacent units, which then read as
// a pair; converting back gives four bytes, not six.
std::size_t wtf8_to_utf16(const char* text, std::size_t length, wchar_t* out) noexcept {
    std::size_t count = 0;
    for (std::size_t at = 0; at < length;) {
        count += put_utf16(next_wtf8_code_point(text, length, at), out + count);
    }
    return count;
}

}  // namespace wavedemote
