// The one rule for the temporary file's name beside OUT, on every system:
// ".wavedemote-PID-RANDOM.tmp", the process ID in decimal and 64 random bits
// in hexadecimal, so that another user cannot guess it and two runs never
// meet. In the system's units: char on POSIX, wchar_t on Windows.
#pragma once

#include <cstddef>

namespace wavedemote {

constexpr std::size_t kTemporaryNameMaxUnits = 12 + 20 + 1 + 16 + 4;

// Writes the decimal digits of `value` at `out`; returns the end.
template <typename Unit>
Unit* put_decimal(Unit* out, unsigned long long value) noexcept {
    Unit digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<Unit>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

// Writes the name at `out`, at most kTemporaryNameMaxUnits units and no
// terminator; returns the end.
template <typename Unit>
Unit* put_temporary_name(Unit* out, unsigned long long process_id, unsigned long long bits) noexcept {
    for (const char* text = ".wavedemote-"; *text != '\0'; ++text) {
        *out++ = static_cast<Unit>(*text);
    }
    out = put_decimal(out, process_id);
    *out++ = static_cast<Unit>('-');
    for (int shift = 60; shift >= 0; shift -= 4) {
        *out++ = static_cast<Unit>("0123456789abcdef"[(bits >> shift) & 0xF]);
    }
    for (const char* text = ".tmp"; *text != '\0'; ++text) {
        *out++ = static_cast<Unit>(*text);
    }
    return out;
}

}  // namespace wavedemote
