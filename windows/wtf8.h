// Paths travel through the tool as 8-bit text, as the POSIX file API takes
// them. Windows names files in UTF-16, and a name there may hold a surrogate
// without its pair; such a name is carried as WTF-8 (UTF-8 that also encodes
// a lone surrogate as three bytes), so that every name survives the trip from
// the command line to the file API unchanged. The 16-bit units are held in
// wchar_t, which is 16 bits wide on Windows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wavedemote {

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

[[nodiscard]] constexpr bool is_surrogate(std::uint32_t code_point) noexcept {
    return code_point >= 0xD800 && code_point <= 0xDFFF;
}

// Decodes the code point that starts at text[at] and moves `at` past it. A
// lone surrogate decodes as itself; a byte that starts no complete, shortest
// sequence decodes as U+FFFD and is passed over alone.
[[nodiscard]] std::uint32_t next_wtf8_code_point(const char* text, std::size_t length,
                                                 std::size_t& at) noexcept;

// Decodes the code point that starts at units[at] and moves `at` past it; a
// surrogate without its pair decodes as itself.
[[nodiscard]] std::uint32_t next_utf16_code_point(const wchar_t* units, std::size_t count,
                                                  std::size_t& at) noexcept;

// Writes the 1 to 4 bytes of `code_point` to `out`; returns their count.
std::size_t put_wtf8(std::uint32_t code_point, char* out) noexcept;

// Writes the 1 or 2 units of `code_point` to `out`; returns their count.
std::size_t put_utf16(std::uint32_t code_point, wchar_t* out) noexcept;

// The byte count of the WTF-8 form of `count` units: at most 3 per unit.
[[nodiscard]] std::size_t wtf8_length(const wchar_t* units, std::size_t count) noexcept;

// Writes the WTF-8 form of `count` units (wtf8_length bytes) to `out`;
// returns the byte count.
std::size_t utf16_to_wtf8(const wchar_t* units, std::size_t count, char* out) noexcept;

// Writes the UTF-16 form of `length` bytes of text to `out`, which must have
// room for `length` units (a byte never gives more than one); returns the
// unit count.
std::size_t wtf8_to_utf16(const char* text, std::size_t length, wchar_t* out) noexcept;

}  // namespace wavedemote
