// The Windows entry point. The arguments arrive as UTF-16 and go on as WTF-8
// (windows/wtf8.h), so that any path reaches the wide file API unchanged.
#include <cstddef>
#include <cstdlib>
#include <cwchar>

#include "cli/driver.h"
#include "windows/wtf8.h"

int wmain(int argc, wchar_t** argv) {
    const std::size_t count = argc > 0 ? static_cast<std::size_t>(argc) : 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        bytes += wavedemote::wtf8_length(argv[i], std::wcslen(argv[i])) + 1;
    }
    char* text = static_cast<char*>(std::malloc(bytes > 0 ? bytes : 1));
    char** args = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
    if (text == nullptr || args == nullptr) {
        std::free(text);
        std::free(args);
        return 1;
    }
    char* next = text;
    for (std::size_t i = 0; i < count; ++i) {
        args[i] = next;
        next += wavedemote::utf16_to_wtf8(argv[i], std::wcslen(argv[i]), next);
        *next++ = '\0';
    }
    args[count] = nullptr;

    const int status = wavedemote::run_wavedemote(argc, args);
    std::free(args);
    std::free(text);
    return status;
}
