#include "cli/message_lines.h"

#include "system/console.h"

namespace wavedemote {
namespace {

bool g_to_standard_error = false;

ConsoleStream message_stream() noexcept {
    return g_to_standard_error ? ConsoleStream::Error : ConsoleStream::Output;
}

}  // namespace

void send_messages_to_standard_error() noexcept { g_to_standard_error = true; }

const char* message_stream_name() noexcept {
    return g_to_standard_error ? "standard error" : "standard output";
}

Reason write_message_line(std::initializer_list<const char*> parts) noexcept {
    return write_console_line(message_stream(), parts);
}

void write_error_line(std::initializer_list<const char*> parts) noexcept {
    static_cast<void>(write_console_line(ConsoleStream::Error, parts));
}

void write_reason_line(const char* what, bool quoted, const Reason& reason) noexcept {
    const char* const text = reason.text != nullptr ? reason.text : system_reason_text(reason.code);
    const char* const quote = quoted ? "\"" : "";
    write_error_line({"wavedemote: ", quote, what, quote, ": ", text});
}

}  // namespace wavedemote
