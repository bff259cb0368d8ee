// The file API on Windows: the wide (UTF-16) calls, so that a path outside
// the console code page opens; binary reads and writes with no translation.
#include "file_io.h"

#include <cstring>
#include <cwchar>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "file_io_unicode.h"

namespace {

// The longest path the wide API takes, and the longest prefix added to it.
constexpr std::size_t kMaxPathUnits = 32767;
constexpr std::size_t kPrefixUnits = 8;  // \\?\UNC\ .

// Caps each call at what one ReadFile or WriteFile can move (a DWORD count).
constexpr DWORD kMaxIo = DWORD{1} << 30;

// Files are shared as freely as on POSIX: another program may read, write
// or remove a file while the tool has it open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Static, not on the stack or the heap: fixed memory that cannot fail. One
// path at a time is in use.
wchar_t g_path[kMaxPathUnits + 1];
wchar_t g_full_path[kPrefixUnits + kMaxPathUnits + 1];

HANDLE as_handle(FileHandle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }
FileHandle as_file_handle(HANDLE handle) noexcept { return reinterpret_cast<FileHandle>(handle); }

bool starts_with(const wchar_t* text, const wchar_t* prefix) noexcept {
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// `path` as the wide API takes it, or nullptr if no path is that long. A
// path whose full form passes MAX_PATH is made absolute and prefixed with
// \\?\ (\\?\UNC\ for a share), which lifts that limit without a setting in
// the registry; a shorter one is passed as typed.
const wchar_t* wide_path(const char* path) noexcept {
    const std::size_t length = std::strlen(path);
    if (length > kMaxPathUnits) {
        return nullptr;
    }
    g_path[wtf8_to_utf16(path, length, g_path)] = L'\0';

    wchar_t* const full = g_full_path + kPrefixUnits;
    const DWORD full_length =
        GetFullPathNameW(g_path, static_cast<DWORD>(kMaxPathUnits + 1), full, nullptr);
    if (full_length < MAX_PATH || full_length > kMaxPathUnits || starts_with(full, L"\\\\?\\") ||
        starts_with(full, L"\\\\.\\")) {
        return g_path;  // short enough, already verbatim, or for the API to refuse
    }
    if (starts_with(full, L"\\\\")) {
        // \\server\share\... becomes \\?\UNC\server\share\... .
        wchar_t* const prefixed = full + 2 - kPrefixUnits;
        std::memcpy(prefixed, L"\\\\?\\UNC\\", kPrefixUnits * sizeof(wchar_t));
        return prefixed;
    }
    wchar_t* const prefixed = full - 4;
    std::memcpy(prefixed, L"\\\\?\\", 4 * sizeof(wchar_t));
    return prefixed;
}

bool identify(HANDLE handle, unsigned long long& volume, unsigned long long& index) noexcept {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    volume = info.dwVolumeSerialNumber;
    index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace

bool open_input_file(const char* path, InputFile& file) noexcept {
    const wchar_t* wide = wide_path(path);
    if (wide == nullptr) {
        return false;
    }
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
    const HANDLE handle = CreateFileW(wide, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    file.handle = as_file_handle(handle);
    file.is_regular = GetFileType(handle) == FILE_TYPE_DISK;
    // Pipes and devices have no file index; nothing can be the same file as
    // one of them.
    file.identified = identify(handle, file.device, file.inode);
    return true;
}

OutputOpen open_output_file(const char* path, const InputFile& input, OutputFile& file) noexcept {
    const wchar_t* wide = wide_path(path);
    if (wide == nullptr) {
        return OutputOpen::NotCreated;
    }
    // Compared before the open for writing, because that cuts the file to zero
    // length. No access right is asked for, so even a file that is locked
    // against readers opens; links are followed to the file they name.
    if (input.identified) {
        const HANDLE existing = CreateFileW(wide, 0, kShareAll, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (existing != INVALID_HANDLE_VALUE) {
            unsigned long long volume = 0;
            unsigned long long index = 0;
            const bool same = identify(existing, volume, index) && volume == input.device &&
                              index == input.inode;
            static_cast<void>(CloseHandle(existing));
            if (same) {
                return OutputOpen::SameFile;
            }
        }
    }
    // OPEN_ALWAYS and then the cut, not CREATE_ALWAYS: an existing file keeps
    // its attributes, as on POSIX, and a hidden one can be replaced too.
    const HANDLE handle = CreateFileW(wide, GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return OutputOpen::NotCreated;
    }
    const bool is_regular = GetFileType(handle) == FILE_TYPE_DISK;
    if (is_regular && !SetEndOfFile(handle)) {
        static_cast<void>(CloseHandle(handle));
        return OutputOpen::NotCreated;
    }
    file.handle = as_file_handle(handle);
    file.is_regular = is_regular;
    return OutputOpen::Opened;
}

bool close_input_file(InputFile& file) noexcept {
    const FileHandle handle = file.handle;
    file.handle = kNoFile;
    return handle == kNoFile || CloseHandle(as_handle(handle)) != 0;
}

bool close_output_file(OutputFile& file) noexcept {
    const FileHandle handle = file.handle;
    file.handle = kNoFile;
    return handle == kNoFile || CloseHandle(as_handle(handle)) != 0;
}

void remove_output_file(const char* path, const OutputFile& file) noexcept {
    if (file.is_regular) {
        const wchar_t* wide = wide_path(path);
        if (wide != nullptr) {
            static_cast<void>(DeleteFileW(wide));
        }
    }
}

std::ptrdiff_t read_input_file(void* context, unsigned char* into, std::size_t capacity) noexcept {
    const auto* file = static_cast<const InputFile*>(context);
    const DWORD request = capacity < kMaxIo ? static_cast<DWORD>(capacity) : kMaxIo;
    DWORD count = 0;
    if (ReadFile(as_handle(file->handle), into, request, &count, nullptr)) {
        return static_cast<std::ptrdiff_t>(count);
    }
    // A pipe whose writer has closed it reports its end so.
    const DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : -1;
}

bool write_output_file(void* context, const unsigned char* bytes, std::size_t count) noexcept {
    const auto* file = static_cast<const OutputFile*>(context);
    while (count > 0) {
        const DWORD request = count < kMaxIo ? static_cast<DWORD>(count) : kMaxIo;
        DWORD written = 0;
        if (!WriteFile(as_handle(file->handle), bytes, request, &written, nullptr) ||
            written == 0) {
            return false;  // no progress: the disk is full
        }
        bytes += written;
        count -= written;
    }
    return true;
}

TransferFn file_transfer_for(const InputFile& input, const OutputFile& output) noexcept {
    // No kernel copy: the 128 KiB block copy moves the data section.
    static_cast<void>(input);
    static_cast<void>(output);
    return nullptr;
}
