// The file API on Windows: the wide (UTF-16) calls, so that a path outside
// the console code page opens; binary reads and writes with no translation.
#include "system/files.h"

#include "system/interrupts.h"
#include "windows/windows_path.h"
#include "windows/windows_file.h"
#include "windows/windows_prelude.h"

namespace wavedemote {
namespace {

// Caps each call at what one ReadFile can move (a DWORD count).
constexpr DWORD kMaxIo = DWORD{1} << 30;

// The size, LastWriteTime and ChangeTime of a file on a disk.
bool version_of(HANDLE handle, FileVersion& version) noexcept {
    LARGE_INTEGER size{};
    FILE_BASIC_INFO times{};
    if (!GetFileSizeEx(handle, &size) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times)) {
        return false;
    }
    version.size = size.QuadPart;
    version.modified = times.LastWriteTime.QuadPart;
    version.changed = times.ChangeTime.QuadPart;
    return true;
}

}  // namespace

namespace {

// A handle of its own on standard input, so that closing it leaves the
// process's standard input open.
Reason open_standard_input(InputFile& file) noexcept {
    const HANDLE standard_input = GetStdHandle(STD_INPUT_HANDLE);
    if (standard_input == nullptr || standard_input == INVALID_HANDLE_VALUE) {
        return system_error(ERROR_INVALID_HANDLE);
    }
    HANDLE handle = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), standard_input, GetCurrentProcess(), &handle, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        return system_error();
    }
    file.handle = as_file_handle(handle);
    // A file on disk is compared at the end with its version now, as any
    // input file; one whose version cannot be read is not compared.
    file.is_regular = GetFileType(handle) == FILE_TYPE_DISK && version_of(handle, file.opened);
    static_cast<void>(identify(handle, file.id));
    return kNoFailure;
}

}  // namespace

Reason open_input_file(const char* path, InputFile& file, bool without_waiting) noexcept {
    static_cast<void>(without_waiting);  // no open of a file waits here
    if (path[0] == '-' && path[1] == '\0') {
        return open_standard_input(file);
    }
    const wchar_t* wide = wide_path(path);
    if (wide == nullptr) {
        return system_error(ERROR_FILENAME_EXCED_RANGE);
    }
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
    const HANDLE handle = CreateFileW(wide, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return system_error();
    }
    file.is_regular = GetFileType(handle) == FILE_TYPE_DISK;
    if (file.is_regular && !version_of(handle, file.opened)) {
        const Reason why = system_error();
        static_cast<void>(close_handle(handle));
        return why;
    }
    file.handle = as_file_handle(handle);
    // Pipes and devices have no file index; nothing can be the same file as
    // one of them.
    static_cast<void>(identify(handle, file.id));
    return kNoFailure;
}

Reason close_input_file(InputFile& file) noexcept {
    const FileHandle handle = file.handle;
    file.handle = kNoFile;
    return handle == kNoFile ? kNoFailure : close_handle(as_handle(handle));
}

Reason input_file_unchanged(const InputFile& file) noexcept {
    if (!file.is_regular) {
        return kNoFailure;
    }
    FileVersion now;
    if (!version_of(as_handle(file.handle), now)) {
        return system_error();
    }
    return same_version(now, file.opened) ? kNoFailure
                                          : tool_reason("the file changed while it was read");
}

std::ptrdiff_t read_input_file(void* context, unsigned char* into, std::size_t capacity) noexcept {
    auto* file = static_cast<InputFile*>(context);
    const DWORD request = capacity < kMaxIo ? static_cast<DWORD>(capacity) : kMaxIo;
    DWORD count = 0;
    if (ReadFile(as_handle(file->handle), into, request, &count, nullptr)) {
        file->taken += static_cast<long long>(count);
        return static_cast<std::ptrdiff_t>(count);
    }
    // A pipe whose writer has closed it reports its end so.
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
        return 0;
    }
    file->failure = system_error(error != 0 ? error : static_cast<DWORD>(ERROR_GEN_FAILURE));
    return -1;
}

Reason write_to_file(FileHandle handle, const unsigned char* bytes, std::size_t count) noexcept {
    return write_fully(as_handle(handle), bytes, count);
}

void release_file_transfer() noexcept {}

TransferFn file_transfer_for(const InputFile& input, const OutputHandle& output) noexcept {
    // No kernel copy: the 128 KiB block copy moves the data section.
    static_cast<void>(input);
    static_cast<void>(output);
    return nullptr;
}

}  // namespace wavedemote
