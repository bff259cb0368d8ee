// A Windows program that holds a file open, as a simulator that writes its
// result or a viewer that shows it does: `hold_file.exe none|rw PATH` opens
// PATH sharing nothing, or sharing reading and writing but not deletion,
// prints "held" and keeps it open until its standard input ends.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        return 2;
    }
    const DWORD share =
        std::wcscmp(argv[1], L"rw") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    const HANDLE held = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        return 1;
    }
    DWORD written = 0;
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!WriteFile(output, "held\n", 5, &written, nullptr)) {
        return 1;
    }
    char byte = 0;
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, nullptr) && read > 0) {
    }
    CloseHandle(held);
    return 0;
}
