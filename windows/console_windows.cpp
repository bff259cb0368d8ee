// Message output on Windows. A message goes to a console as UTF-16, which
// shows every character whatever the console's code page; redirected to a
// file or a pipe, it is UTF-8, the one byte form that loses no character.
// Lines end in CR LF.
#include "system/console.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "windows/windows_file.h"
#include "windows/windows_prelude.h"
#include "windows/wtf8.h"

namespace wavedemote {
namespace {

// A longer line (only very long paths make one) goes out in several writes.
constexpr std::size_t kLineUnits = 4096;
// Each code point takes at most 2 UTF-16 units or 4 UTF-8 bytes.
constexpr std::size_t kMaxCodePointUnits = 2;
constexpr std::size_t kMaxCodePointBytes = 4;

// Static, not on the stack or the heap: fixed memory that cannot fail.
wchar_t g_console_line[kLineUnits];
char g_byte_line[kLineUnits];

bool write_console(HANDLE console, const wchar_t* units, std::size_t count) noexcept {
    while (count > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(console, units, static_cast<DWORD>(count), &written, nullptr) ||
            written == 0) {
            return false;
        }
        units += written;
        count -= written;
    }
    return true;
}

// Encodes the parts and CR LF into `line` and hands it to `write`, in more
// than one piece only for a line longer than the buffer. A piece ends
// between two code points, so a surrogate pair is never split.
template <typename Unit, typename Encode, typename Write>
bool write_encoded_line(std::initializer_list<const char*> parts, Unit (&line)[kLineUnits],
                        std::size_t max_code_point_units, Encode encode, Write write) noexcept {
    std::size_t length = 0;
    for (const char* part : parts) {
        const std::size_t size = std::strlen(part);
        for (std::size_t at = 0; at < size;) {
            if (kLineUnits - length < max_code_point_units) {
                if (!write(line, length)) {
                    return false;
                }
                length = 0;
            }
            length += encode(next_wtf8_code_point(part, size, at), line + length);
        }
    }
    if (kLineUnits - length < 2) {
        if (!write(line, length)) {
            return false;
        }
        length = 0;
    }
    line[length++] = static_cast<Unit>('\r');
    line[length++] = static_cast<Unit>('\n');
    return write(line, length);
}

Reason write_line(DWORD stream, std::initializer_list<const char*> parts) noexcept {
    const HANDLE output = GetStdHandle(stream);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return system_error(ERROR_INVALID_HANDLE);
    }
    DWORD mode = 0;
    bool written = false;
    Reason why = kNoFailure;
    if (GetConsoleMode(output, &mode)) {
        written = write_encoded_line(
            parts, g_console_line, kMaxCodePointUnits, put_utf16,
            [output](const wchar_t* units, std::size_t count) {
                return write_console(output, units, count);
            });
    } else {
        written = write_encoded_line(
            parts, g_byte_line, kMaxCodePointBytes,
            [](std::uint32_t code_point, char* out) {
                // A lone surrogate has no UTF-8 form; a reader shows U+FFFD for
                // it, so that is what it gets.
                return put_wtf8(is_surrogate(code_point) ? kReplacementCharacter : code_point,
                                out);
            },
            [output, &why](const char* bytes, std::size_t count) {
                why = write_fully(output, bytes, count);
                return !why.failed();
            });
        return why;
    }
    return written ? kNoFailure : system_error();
}

// The system's text for an error code, one per thread: the tree run's
// workers tell their reasons side by side.
thread_local wchar_t t_reason_units[1024];
thread_local char t_reason_text[3 * 1024 + 1];

}  // namespace

// In UTF-8, without its closing period and line end.
const char* system_reason_text(unsigned long code) noexcept {
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), 0, t_reason_units,
                                  static_cast<DWORD>(sizeof t_reason_units / sizeof(wchar_t)),
                                  nullptr);
    while (length > 0 && (t_reason_units[length - 1] == L'\r' || t_reason_units[length - 1] == L'\n' ||
                          t_reason_units[length - 1] == L' ')) {
        --length;
    }
    if (length > 0 && t_reason_units[length - 1] == L'.') {
        --length;
    }
    if (length == 0) {
        return "unknown error";
    }
    t_reason_text[utf16_to_wtf8(t_reason_units, length, t_reason_text)] = '\0';
    return t_reason_text;
}

Reason write_console_line(ConsoleStream stream, std::initializer_list<const char*> parts) noexcept {
    return write_line(stream == ConsoleStream::Error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, parts);
}

}  // namespace wavedemote
