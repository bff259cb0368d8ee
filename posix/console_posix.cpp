// Lines on POSIX: the system's own bytes, and a line ends in LF. Written with write(2) itself, so that a write cut short
// by a signal or taken in part is continued, never lost or doubled.
#include "system/console.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <unistd.h>

#include "posix/posix_file.h"

namespace wavedemote {
namespace {

// One line goes out in one write where it fits.
constexpr std::size_t kLineBytes = 8192;
char g_line[kLineBytes];

Reason write_line(int stream, std::initializer_list<const char*> parts) noexcept {
    std::size_t length = 0;
    const auto put = [stream, &length](const char* text, std::size_t size) noexcept -> Reason {
        while (size > 0) {
            if (length == kLineBytes) {
                const Reason why = write_fully(stream, g_line, length);
                if (why.failed()) {
                    return why;
                }
                length = 0;
            }
            const std::size_t room = kLineBytes - length;
            const std::size_t piece = size < room ? size : room;
            std::memcpy(g_line + length, text, piece);
            length += piece;
            text += piece;
            size -= piece;
        }
        return kNoFailure;
    };
    for (const char* part : parts) {
        const Reason why = put(part, std::strlen(part));
        if (why.failed()) {
            return why;
        }
    }
    const Reason why = put("\n", 1);
    if (why.failed()) {
        return why;
    }
    return write_fully(stream, g_line, length);
}

}  // namespace

Reason write_console_line(ConsoleStream stream, std::initializer_list<const char*> parts) noexcept {
    return write_line(stream == ConsoleStream::Error ? STDERR_FILENO : STDOUT_FILENO, parts);
}

// The system's words, in a buffer of the calling thread: strerror's own
// may be shared between threads.
thread_local char t_reason_text[256];

const char* system_reason_text(unsigned long code) noexcept {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // GNU's strerror_r may return a text of its own instead.
    return ::strerror_r(static_cast<int>(code), t_reason_text, sizeof t_reason_text);
#else
    if (::strerror_r(static_cast<int>(code), t_reason_text, sizeof t_reason_text) != 0) {
        return "Unknown error";
    }
    return t_reason_text;
#endif
}

}  // namespace wavedemote
