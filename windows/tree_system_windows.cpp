#include "system/tree_system.h"

#include <cstring>
#include <string>

#include "windows/windows_file.h"
#include "windows/wtf8.h"

namespace wavedemote {
namespace {

// `path` (WTF-8) as the wide API takes it: the \\?\ form of its full path,
// which no 260-character limit applies to. Its own string, not the driver's
// static buffer: the workers call this at once.
bool wide(const char* path, std::wstring& out) {
    const std::size_t length = std::strlen(path);
    std::wstring typed(length + 1, L'\0');
    // WTF-8 never gives more units than it has bytes, so length + 1 units are enough, and
    // &typed[0] is valid even for an empty path.
    typed.resize(wtf8_to_utf16(path, length, &typed[0]));
    const DWORD needed = GetFullPathNameW(typed.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        out = typed;  // for the system to refuse
        return true;
    }
    std::wstring full(needed, L'\0');
    const DWORD written = GetFullPathNameW(typed.c_str(), needed, &full[0], nullptr);
    // On success the count leaves out the NUL and so is below `needed`; a count that reaches it
    // means the path grew between the two calls, as when the current folder changed.
    if (written == 0 || written >= needed) {
        return false;
    }
    full.resize(written);
    // C:\a becomes \\?\C:\a and \\srv\s\a becomes \\?\UNC\srv\s\a; a path with either prefix
    // already is kept, since a second one would spoil it.
    if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0) {
        out = full;
    } else if (full.compare(0, 2, L"\\\\") == 0) {
        out = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
        out = L"\\\\?\\" + full;
    }
    return true;
}

// Opens `path` to look at it, through links; a folder too.
HANDLE look_at(const char* path) {
    std::wstring name;
    if (!wide(path, name)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool information(const char* path, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE handle = look_at(path);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    // Closing the handle may overwrite the last error, which callers read after a false result, so
    // it is saved here and put back.
    const DWORD code = GetLastError();
    static_cast<void>(close_handle(handle));
    SetLastError(code);
    return known;
}

unsigned bits(DWORD_PTR mask) noexcept {
    unsigned count = 0;
    // Each pass clears the lowest set bit: 1011 goes to 1010, 1000 and 0, three passes for three
    // processors.
    for (; mask != 0; mask &= mask - 1) {
        ++count;
    }
    return count;
}

}  // namespace

std::uint64_t clock_microseconds() noexcept {
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    if (!QueryPerformanceCounter(&now) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
        return 0;
    }
    const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
    const auto per_second = static_cast<std::uint64_t>(frequency.QuadPart);
    // Whole seconds and the rest are converted apart, since ticks * 1000000 could overflow. At
    // 10000000 ticks a second, 25000000 ticks give 2 * 1000000 + 500000 microseconds.
    return ticks / per_second * 1000000U + ticks % per_second * 1000000U / per_second;
}

unsigned usable_processors() noexcept {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // The mask covers one processor group and can be zero for a process spread over several; the
    // count of all groups then stands in, and the result is at least 1.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        return bits(process);
    }
    const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return active != 0 ? static_cast<unsigned>(active) : 1U;
}

// Windows hands out handles with no limit of the kind POSIX descriptors
// have; the interrupt slots bound the outputs in flight.
std::uint64_t open_file_limit() noexcept { return 0; }

FolderMade make_folder(const char* path, Reason& why) noexcept {
    std::wstring name;
    if (!wide(path, name)) {
        why = system_error(ERROR_FILENAME_EXCED_RANGE);
        return FolderMade::Failed;
    }
    if (CreateDirectoryW(name.c_str(), nullptr)) {
        return FolderMade::Made;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) {
        why = system_error(code);
        return FolderMade::ParentMissing;
    }
    // The name may belong to a file as well as a folder, so it is looked at; a link to a folder
    // counts as an existing folder.
    if (code == ERROR_ALREADY_EXISTS) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!information(path, info)) {
            why = system_error();
            return FolderMade::Failed;
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return FolderMade::Existed;
        }
        why = system_error(ERROR_DIRECTORY);
        return FolderMade::Failed;
    }
    why = system_error(code);
    return FolderMade::Failed;
}

Reason folder_file_system(const char* path, std::uint64_t& file_system) noexcept {
    BY_HANDLE_FILE_INFORMATION info;
    if (!information(path, info)) {
        return system_error();
    }
    file_system = info.dwVolumeSerialNumber;
    return kNoFailure;
}

// Equal times count as up to date. A missing output, a folder in its place or an unreadable input
// gives false.
bool output_is_up_to_date(const char* input_path, const char* output_path) noexcept {
    BY_HANDLE_FILE_INFORMATION output;
    BY_HANDLE_FILE_INFORMATION input;
    if (!information(output_path, output) || (output.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    if (!information(input_path, input)) {
        return false;
    }
    return CompareFileTime(&output.ftLastWriteTime, &input.ftLastWriteTime) >= 0;
}

bool same_folder(const char* first, const char* second) noexcept {
    BY_HANDLE_FILE_INFORMATION one;
    BY_HANDLE_FILE_INFORMATION other;
    if (!information(first, one) || !information(second, other)) {
        return false;
    }
    // Only the first is tested for being a folder: equal volume and index make the second the same
    // one.
    return (one.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

Reason folder_identity(const char* path, FileId& id) noexcept {
    BY_HANDLE_FILE_INFORMATION info;
    if (!information(path, info)) {
        return system_error();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return system_error(ERROR_DIRECTORY);
    }
    id.known = true;
    id.device = info.dwVolumeSerialNumber;
    // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1
    // and low 2 give 0x100000002.
    id.inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return kNoFailure;
}

}  // namespace wavedemote
