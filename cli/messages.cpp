#include "messages.h"

#include <cstdio>

namespace {

bool shown(int printed) noexcept {
    return printed >= 0 && std::fflush(stdout) == 0;
}

}  // namespace

bool print_usage() noexcept {
    return shown(std::fputs("Usage:    wavedemote.exe inputfile outputfile\n"
                    "Example1: wavedemote.exe abc.raw abc1.raw\n"
                    "Example2: wavedemote.exe \"abc def.raw\" \"abc def 1.raw\"\n",
                    stdout));
}

bool print_banner() noexcept {
    return shown(std::fputs("Convert TarvexNova raw-file to TarvexClassic raw-file V1.1\n", stdout));
}

bool print_not_found(const char* input_path) noexcept {
    return shown(std::printf("\"%s\" not found\n", input_path));
}

bool print_not_created(const char* output_path) noexcept {
    return shown(std::printf("\"%s\" not created\n", output_path));
}

bool print_same_file(const char* output_path, const char* input_path) noexcept {
    return shown(std::printf("\"%s\" not created: same file as \"%s\"\n", output_path, input_path));
}

bool print_not_read(const char* input_path) noexcept {
    return shown(std::printf("\"%s\" could not be read\n", input_path));
}

bool print_not_written(const char* output_path) noexcept {
    return shown(std::printf("\"%s\" could not be written\n", output_path));
}

bool print_converted(const char* input_path, const char* output_path) noexcept {
    return shown(std::printf("\"%s\" successfully converted to \"%s\"\n", input_path, output_path));
}
