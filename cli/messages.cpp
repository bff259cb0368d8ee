#include "cli/messages.h"

#include "platform/console.h"

namespace wavedemote {

Reason print_usage() noexcept {
    Reason why = write_message_line({"Usage:    wavedemote.exe inputfile outputfile"});
    if (!why.failed()) {
        why = write_message_line({"Example1: wavedemote.exe abc.raw abc1.raw"});
    }
    if (!why.failed()) {
        why = write_message_line({"Example2: wavedemote.exe \"abc def.raw\" \"abc def 1.raw\""});
    }
    return why;
}

// The build's version, set once in CMakeLists.txt.
Reason print_version() noexcept { return write_message_line({"wavedemote " WAVEDEMOTE_VERSION}); }

Reason print_banner() noexcept {
    return write_message_line({"Convert TarvexNova raw-file to TarvexClassic raw-file V1.1"});
}

Reason print_not_found(const char* input_path) noexcept {
    return write_message_line({"\"", input_path, "\" not found"});
}

Reason print_not_created(const char* output_path) noexcept {
    return write_message_line({"\"", output_path, "\" not created"});
}

Reason print_same_file(const char* output_path, const char* input_path) noexcept {
    return write_message_line(
        {"\"", output_path, "\" not created: same file as \"", input_path, "\""});
}

Reason print_not_raw_file(const char* input_path) noexcept {
    return write_message_line({"\"", input_path, "\" is not a TarvexNova raw file"});
}

const char* not_raw_file_reason(InputLayout layout) noexcept {
    switch (layout) {
    case InputLayout::OneByteText:
        return "its header is already one-byte text";
    case InputLayout::OtherByteOrder:
        return "its header is in 2-byte units of the other byte order";
    case InputLayout::Units:
        break;
    }
    return nullptr;
}

Reason print_not_read(const char* input_path) noexcept {
    return write_message_line({"\"", input_path, "\" could not be read"});
}

Reason print_not_written(const char* output_path) noexcept {
    return write_message_line({"\"", output_path, "\" could not be written"});
}

Reason print_converted(const char* input_path, const char* output_path) noexcept {
    return write_message_line(
        {"\"", input_path, "\" successfully converted to \"", output_path, "\""});
}

}  // namespace wavedemote
