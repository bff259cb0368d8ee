#include "cli/message_lines.h"

#include <cstdlib>

#include "cli/escaped_path.h"
#include "system/console.h"

namespace wavedemote {
namespace {

bool g_to_standard_error = false;

// The path of a reason line, escaped. Fixed memory where it fits, as nearly
// every path does; the reason lines are written one at a time.
char g_shown_path[16 * 1024];

ConsoleStream message_stream() noexcept {
    return g_to_standard_error ? ConsoleStream::Error : ConsoleStream::Output;
}

}  // namespace

void send_messages_to_standard_error() noexcept { g_to_standard_error = true; }

const char* message_stream_name() noexcept {
    return g_to_standard_error ? "standard error" : "standard output";
}

Reason write_message_line(std::initializer_list<const char*> parts) noexcept {
    return in_step(write_console_line(message_stream(), parts), step::kWrite);
}

void write_error_line(std::initializer_list<const char*> parts) noexcept {
    static_cast<void>(write_console_line(ConsoleStream::Error, parts));
}

void write_reason_line(const char* what, bool quoted, const Reason& reason) noexcept {
    const char* const text = reason.text != nullptr ? reason.text : system_reason_text(reason.code);
    const char* const action = reason.action != nullptr ? reason.action : step::kUse;
    if (!quoted) {
        write_error_line({"wavedemote: cannot ", action, " ", what, ": ", text});
        return;
    }
    const char* shown = g_shown_path;
    char* taken = nullptr;
    bool cut = false;
    const std::size_t length = escape_path(what, g_shown_path, sizeof g_shown_path);
    if (length >= sizeof g_shown_path) {
        taken = static_cast<char*>(std::malloc(length + 1));
        if (taken != nullptr) {
            static_cast<void>(escape_path(what, taken, length + 1));
            shown = taken;
        } else {
            cut = true;  // no memory: the start of the path, marked as cut
        }
    }
    write_error_line({"wavedemote: cannot ", action, " \"", shown, cut ? "...\": " : "\": ", text});
    std::free(taken);
}

}  // namespace wavedemote
