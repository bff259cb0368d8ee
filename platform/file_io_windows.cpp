// The file API on Windows: the wide (UTF-16) calls, so that a path outside
// the console code page opens; binary reads and writes with no translation.
#include "platform/file_io.h"

#include <cstring>
#include <cwchar>

#include "platform/windows_path_rules.h"
#include "platform/windows_prelude.h"
#include "platform/wtf8.h"

namespace wavedemote {
namespace {

// The longest path the wide API takes.
constexpr std::size_t kMaxPathUnits = 32767;

// Caps each call at what one ReadFile or WriteFile can move (a DWORD count).
constexpr DWORD kMaxIo = DWORD{1} << 30;

// Files are shared as freely as on POSIX: another program may read, write
// or remove a file while the tool has it open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Static, not on the stack or the heap: fixed memory that cannot fail. One
// path at a time is in use.
wchar_t g_path[kMaxPathUnits + 1];
wchar_t g_full_path[kMaxPathUnits + 1];
wchar_t g_system_path[kMaxPathUnits + kLongPrefixGrowth + 1];

HANDLE as_handle(FileHandle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }
FileHandle as_file_handle(HANDLE handle) noexcept { return reinterpret_cast<FileHandle>(handle); }

std::size_t full_path_of(const wchar_t* path, wchar_t* out, std::size_t room) {
    return GetFullPathNameW(path, static_cast<DWORD>(room + 1), out, nullptr);
}

// `path` as the tool hands it to the system (platform/windows_path_rules.h): the
// \\?\ form of its full path, which no 260-character limit applies to and
// which opens a file named like a device as that file; a bare device name or
// a verbatim path as given. nullptr if it cannot be made so.
const wchar_t* system_path(const char* path, DeviceName& device) noexcept {
    device = DeviceName::None;
    const std::size_t length = std::strlen(path);
    if (length > kMaxPathUnits) {
        return nullptr;
    }
    const std::size_t units = wtf8_to_utf16(path, length, g_path);
    g_path[units] = L'\0';
    return put_system_path(g_path, units, full_path_of, g_full_path, kMaxPathUnits,
                           g_system_path, device) > 0
               ? g_system_path
               : nullptr;
}

const wchar_t* system_path(const char* path) noexcept {
    DeviceName device = DeviceName::None;
    return system_path(path, device);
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

// The final target's path and the temporary file's, kept for the whole run:
// the rename at the end and the console handler need them.
constexpr std::size_t kTargetUnits = kMaxPathUnits + kLongPrefixGrowth;
wchar_t g_target[kTargetUnits + 1];
wchar_t g_temporary[kTargetUnits + kTemporaryNameMaxUnits + 1];

// Names tried for the temporary file before giving up.
constexpr unsigned kMaxNameTries = 1000;

// The attributes a replacement takes over from the file it replaces.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// What a failure or a console event must remove. The console handler runs
// on a thread of its own, so the state is read and changed under a lock.
enum class Pending { Nothing, Temporary, InPlace };
Pending g_pending = Pending::Nothing;
bool g_interrupted = false;  // a console event came: nothing may be renamed
CRITICAL_SECTION g_lock;
bool g_lock_ready = false;

void lock() noexcept {
    if (!g_lock_ready) {
        InitializeCriticalSection(&g_lock);
        g_lock_ready = true;
    }
    EnterCriticalSection(&g_lock);
}

void unlock() noexcept { LeaveCriticalSection(&g_lock); }

// Removes what the pending state names; called under the lock. A file still
// open is removed when its last handle closes, at the latest when the
// process ends.
void remove_pending_output() noexcept {
    if (g_pending == Pending::Temporary) {
        static_cast<void>(DeleteFileW(g_temporary));
    } else if (g_pending == Pending::InPlace) {
        // The final path, with every link resolved: the file written.
        static_cast<void>(DeleteFileW(g_target));
    }
    g_pending = Pending::Nothing;
}

BOOL WINAPI on_console_event(DWORD event) {
    static_cast<void>(event);
    lock();
    remove_pending_output();
    g_interrupted = true;
    unlock();
    return FALSE;  // the next handler, the system's, ends the process
}

// True for the file on disk that standard output writes.
bool is_standard_output_file(HANDLE handle) noexcept {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    unsigned long long volume = 0;
    unsigned long long index = 0;
    unsigned long long output_volume = 0;
    unsigned long long output_index = 0;
    return output != nullptr && output != INVALID_HANDLE_VALUE &&
           GetFileType(output) == FILE_TYPE_DISK && identify(handle, volume, index) &&
           identify(output, output_volume, output_index) && volume == output_volume &&
           index == output_index;
}

// Copies `path`, which fits g_target, to g_target, in the \\?\ form.
void set_target(const wchar_t* path) noexcept {
    g_target[put_long_path(path, std::wcslen(path), g_target)] = L'\0';
}

// A new temporary file in the target's folder, with `attributes`.
HANDLE create_temporary(DWORD attributes) noexcept {
    const std::size_t length = std::wcslen(g_target);
    for (unsigned attempt = 0; attempt < kMaxNameTries; ++attempt) {
        g_temporary[put_temporary_path(g_target, length, GetCurrentProcessId(), attempt,
                                       g_temporary)] = L'\0';
        lock();
        const HANDLE handle = CreateFileW(g_temporary, GENERIC_WRITE, kShareAll, nullptr,
                                          CREATE_NEW, attributes, nullptr);
        const DWORD error = GetLastError();
        if (handle != INVALID_HANDLE_VALUE) {
            g_pending = Pending::Temporary;
        }
        unlock();
        if (handle != INVALID_HANDLE_VALUE || (error != ERROR_FILE_EXISTS &&
                                               error != ERROR_ALREADY_EXISTS)) {
            SetLastError(error);
            return handle;
        }
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool open_input_file(const char* path, InputFile& file) noexcept {
    const wchar_t* wide = system_path(path);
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
    DeviceName device = DeviceName::None;
    const wchar_t* wide = system_path(path, device);
    // A device name with an extension is refused before anything is opened:
    // Windows reserves it, and programs that use ordinary paths could not
    // open the file it would be.
    if (wide == nullptr || device == DeviceName::WithExtension) {
        return OutputOpen::NotCreated;
    }
    // Compared before anything is created. No access right is asked for, so
    // even a file that is locked against readers opens; links are followed to
    // the file they name.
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
    lock();
    g_pending = Pending::Nothing;
    unlock();
    // An existing file is opened for writing, not cut: a read-only one (the
    // attribute, or the access list) is refused as before.
    const HANDLE existing = CreateFileW(wide, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        // A device that is not there is not made a file.
        if (GetLastError() != ERROR_FILE_NOT_FOUND || device == DeviceName::Bare) {
            return OutputOpen::NotCreated;
        }
        set_target(wide);
        const HANDLE handle = create_temporary(FILE_ATTRIBUTE_NORMAL);
        if (handle == INVALID_HANDLE_VALUE) {
            return OutputOpen::NotCreated;
        }
        file.handle = as_file_handle(handle);
        file.is_regular = true;
        file.mode = OutputMode::Replace;
        return OutputOpen::Opened;
    }
    if (GetFileType(existing) != FILE_TYPE_DISK) {
        file.handle = as_file_handle(existing);
        file.is_regular = false;
        file.mode = OutputMode::Direct;
        return OutputOpen::Opened;
    }
    // The file the name finally leads to, through any link: that is the one
    // replaced.
    const DWORD final_length = GetFinalPathNameByHandleW(
        existing, g_full_path, static_cast<DWORD>(kMaxPathUnits + 1),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    set_target(final_length == 0 || final_length > kMaxPathUnits ? wide : g_full_path);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(existing, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // The read-only attribute forbids writing, whoever asks: a rename
        // must not get round it.
        static_cast<void>(CloseHandle(existing));
        return OutputOpen::NotCreated;
    }
    const DWORD attributes = (info.dwFileAttributes & kKeptAttributes) | FILE_ATTRIBUTE_NORMAL;
    // Standard output's own file is written in place, so that what it
    // writes lands in it.
    const HANDLE handle =
        is_standard_output_file(existing) ? INVALID_HANDLE_VALUE : create_temporary(attributes);
    if (handle == INVALID_HANDLE_VALUE && is_standard_output_file(existing)) {
        SetLastError(ERROR_ACCESS_DENIED);
    }
    if (handle != INVALID_HANDLE_VALUE) {
        static_cast<void>(CloseHandle(existing));
        file.handle = as_file_handle(handle);
        file.is_regular = true;
        file.mode = OutputMode::Replace;
        return OutputOpen::Opened;
    }
    // A folder that lets this user write the file but not create one beside
    // it: the file is written in place, as standard output's is.
    if (GetLastError() != ERROR_ACCESS_DENIED) {
        static_cast<void>(CloseHandle(existing));
        return OutputOpen::NotCreated;
    }
    lock();
    const bool cut = SetEndOfFile(existing) != 0;
    if (cut) {
        g_pending = Pending::InPlace;
    }
    unlock();
    if (!cut) {
        static_cast<void>(CloseHandle(existing));
        return OutputOpen::NotCreated;
    }
    file.handle = as_file_handle(existing);
    file.is_regular = true;
    file.mode = OutputMode::InPlace;
    return OutputOpen::Opened;
}

bool close_input_file(InputFile& file) noexcept {
    const FileHandle handle = file.handle;
    file.handle = kNoFile;
    return handle == kNoFile || CloseHandle(as_handle(handle)) != 0;
}

bool input_file_whole(const InputFile& file) noexcept {
    if (!file.is_regular) {
        return true;
    }
    LARGE_INTEGER taken{};
    LARGE_INTEGER size{};
    return SetFilePointerEx(as_handle(file.handle), LARGE_INTEGER{}, &taken, FILE_CURRENT) &&
           GetFileSizeEx(as_handle(file.handle), &size) && size.QuadPart >= taken.QuadPart;
}

bool finish_output_file(OutputFile& file) noexcept {
    const HANDLE handle = as_handle(file.handle);
    file.handle = kNoFile;
    bool done = CloseHandle(handle) != 0;
    lock();
    // One rename in the target's folder, never a copy: MoveFileExW replaces a
    // new and an existing target alike, where ReplaceFileW needs an existing
    // one and can fail half-way with the target moved aside.
    if (done && file.mode == OutputMode::Replace) {
        done = !g_interrupted &&
               MoveFileExW(g_temporary, g_target, MOVEFILE_REPLACE_EXISTING) != 0;
    }
    if (done) {
        g_pending = Pending::Nothing;
    }
    unlock();
    return done;
}

void discard_output_file(OutputFile& file) noexcept {
    lock();
    remove_pending_output();
    unlock();
    if (file.handle != kNoFile) {
        static_cast<void>(CloseHandle(as_handle(file.handle)));
        file.handle = kNoFile;
    }
}

void discard_output_on_interrupt() noexcept {
    lock();
    unlock();
    // Ctrl-C stays ignored for a process started so: the system then calls
    // no handler for it.
    static_cast<void>(SetConsoleCtrlHandler(on_console_event, TRUE));
}

bool is_standard_output(const char* path) noexcept {
    const wchar_t* wide = system_path(path);
    if (wide == nullptr) {
        return false;
    }
    const HANDLE named = CreateFileW(wide, 0, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool same = is_standard_output_file(named);
    static_cast<void>(CloseHandle(named));
    return same;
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

}  // namespace wavedemote
