// Message output on POSIX: the messages are the system's own bytes, and a
// line ends in LF.
#include "platform/console.h"

#include <cstdio>

namespace wavedemote {
namespace {

bool g_to_standard_error = false;

}  // namespace

void send_messages_to_standard_error() noexcept { g_to_standard_error = true; }

bool write_message_line(std::initializer_list<const char*> parts) noexcept {
    std::FILE* const messages = g_to_standard_error ? stderr : stdout;
    for (const char* part : parts) {
        if (std::fputs(part, messages) < 0) {
            return false;
        }
    }
    return std::fputc('\n', messages) != EOF && std::fflush(messages) == 0;
}

}  // namespace wavedemote
