// The POSIX entry point and message output: the arguments and the messages
// are the system's own bytes, and a line ends in LF.
#include "platform.h"

#include <cstdio>

#include "driver.h"

bool write_message_line(std::initializer_list<const char*> parts) noexcept {
    for (const char* part : parts) {
        if (std::fputs(part, stdout) < 0) {
            return false;
        }
    }
    return std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
}

int main(int argc, char** argv) {
    return run_wavedemote(argc, argv);
}
