#include "cli/messages.h"

#include "platform/console.h"

namespace wavedemote {

bool print_usage() noexcept {
    return write_message_line({"Usage:    wavedemote.exe inputfile outputfile"}) &&
           write_message_line({"Example1: wavedemote.exe abc.raw abc1.raw"}) &&
           write_message_line({"Example2: wavedemote.exe \"abc def.raw\" \"abc def 1.raw\""});
}

bool print_banner() noexcept {
    return write_message_line({"Convert TarvexNova raw-file to TarvexClassic raw-file V1.1"});
}

bool print_not_found(const char* input_path) noexcept {
    return write_message_line({"\"", input_path, "\" not found"});
}

bool print_not_created(const char* output_path) noexcept {
    return write_message_line({"\"", output_path, "\" not created"});
}

bool print_same_file(const char* output_path, const char* input_path) noexcept {
    return write_message_line(
        {"\"", output_path, "\" not created: same file as \"", input_path, "\""});
}

bool print_not_raw_file(const char* input_path) noexcept {
    return write_message_line({"\"", input_path, "\" is not a TarvexNova raw file"});
}

bool print_not_read(const char* input_path) noexcept {
    return write_message_line({"\"", input_path, "\" could not be read"});
}

bool print_not_written(const char* output_path) noexcept {
    return write_message_line({"\"", output_path, "\" could not be written"});
}

bool print_converted(const char* input_path, const char* output_path) noexcept {
    return write_message_line(
        {"\"", input_path, "\" successfully converted to \"", output_path, "\""});
}

}  // namespace wavedemote
