// The output plan's steps on Windows (output/output_steps.h): the final
// target is the path the system gives for the opened file, links resolved;
// the temporary file is named beside it and moved over it with one
// MoveFileExW. Every path goes through windows/windows_path.h.
#include "output/output_steps.h"

#include <cstring>
#include <cwchar>

#include "output/pending_output.h"
#include "windows/windows_path.h"
#include "windows/windows_file.h"
#include "windows/windows_prelude.h"

namespace wavedemote {
namespace {

// Random names tried for the temporary file before giving up: more than a
// few taken means someone makes them on purpose.
constexpr unsigned kMaxNameTries = 100;

// Bits for a temporary name that another user cannot guess: the
// performance counter's ticks and the time, mixed.
unsigned long long random_bits() noexcept {
    static unsigned long long counter = 0;
    LARGE_INTEGER ticks{};
    static_cast<void>(QueryPerformanceCounter(&ticks));
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    unsigned long long bits = static_cast<unsigned long long>(ticks.QuadPart) ^
                              (static_cast<unsigned long long>(now.dwLowDateTime) << 32) ^
                              now.dwHighDateTime ^ (++counter << 56);
    bits ^= bits >> 30;
    bits *= 0xbf58476d1ce4e5b9ULL;
    bits ^= bits >> 27;
    bits *= 0x94d049bb133111ebULL;
    return bits ^ (bits >> 31);
}

// The attributes a replacement takes over from the file it replaces.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Opens what the final target's entry holds now, for `access`, without
// following a link there.
HANDLE open_entry(const OutputPlace& place, DWORD access) noexcept {
    return CreateFileW(place.target, access, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The final target, in the \\?\ form as every path handed to the system.
void set_target(OutputPlace& place, const wchar_t* path) noexcept {
    place.target[put_long_path(path, std::wcslen(path), place.target)] = L'\0';
}

// Where GetFinalPathNameByHandleW writes the final target, before set_target.
wchar_t g_final_path[kMaxOutputPathUnits];

// True for the file on disk that standard output writes.
bool is_standard_output_file(HANDLE handle) noexcept {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    FileId file;
    FileId written;
    return output != nullptr && output != INVALID_HANDLE_VALUE &&
           GetFileType(output) == FILE_TYPE_DISK && identify(handle, file) &&
           identify(output, written) && same_file(file, written);
}

// The console handler runs on a thread of its own: the plan's state is
// changed under this lock.
CRITICAL_SECTION g_lock;
bool g_lock_ready = false;

void make_lock() noexcept {
    if (!g_lock_ready) {
        InitializeCriticalSection(&g_lock);
        g_lock_ready = true;
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    EnterCriticalSection(&g_lock);
    const bool committed = discard_after_interrupt();
    if (committed) {
        // OUT holds the conversion: the run ends with its own status 0 at
        // once, without waiting for a message write that blocks.
        ExitProcess(0);
    }
    // The lock stays taken until the process ends: the main thread runs on
    // meanwhile, and its next write in place, or its commit, must wait
    // rather than undo the discard.
    // Ended as the system's own handler ends a process on Ctrl-C and
    // Ctrl-Break, with STATUS_CONTROL_C_EXIT, so that a script sees an
    // interrupted run; Wine's handler would end it with 0. For the other
    // events the system's handler ends it as it does any program.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    return FALSE;
}

}  // namespace

Reason look_at_target(const char* path, OutputPlace& place, Target& target) noexcept {
    release_place(place);
    DeviceName device = DeviceName::None;
    const wchar_t* wide = wide_path(path, device);
    if (wide == nullptr) {
        return system_error(ERROR_FILENAME_EXCED_RANGE);
    }
    // NUL.raw, com1.txt: refused before anything is opened. Only a \\?\ path
    // could make such a file, and programs that use ordinary paths could
    // not open it.
    if (device == DeviceName::WithExtension) {
        return tool_reason("Windows reserves this name for a device");
    }
    // No access right is asked for, so even a file that is locked against
    // readers opens; links are followed to the file they name.
    const HANDLE existing = CreateFileW(wide, 0, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        const Reason why = system_error();
        // A device that is not there is not made a file.
        if (why.code != ERROR_FILE_NOT_FOUND || device == DeviceName::Bare) {
            return why;
        }
        target.kind = TargetKind::Missing;
        set_target(place, wide);
        return kNoFailure;
    }
    Reason why = kNoFailure;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(existing) != FILE_TYPE_DISK) {
        target.kind = TargetKind::Other;
        static_cast<void>(identify(existing, target.id));
    } else if (!GetFileInformationByHandle(existing, &info) || !identify(existing, target.id)) {
        why = system_error();
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        why = system_error(ERROR_ACCESS_DENIED);  // as an open for writing says
    } else {
        target.kind = TargetKind::Regular;
        target.standard_output = is_standard_output_file(existing);
        target.entry_known = true;
        // The file the name finally leads to, through any link: that is the
        // one replaced.
        const DWORD length = GetFinalPathNameByHandleW(
            existing, g_final_path, static_cast<DWORD>(kMaxOutputPathUnits - 64),
            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        set_target(place, length == 0 || length >= kMaxOutputPathUnits - 64 ? wide : g_final_path);
    }
    static_cast<void>(CloseHandle(existing));
    return why;
}

Reason may_write_target(const char* path, OutputPlace& place) noexcept {
    static_cast<void>(path);
    // An open of the existing file for writing, which cannot create one.
    const HANDLE handle = CreateFileW(place.target, GENERIC_WRITE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return system_error();
    }
    BY_HANDLE_FILE_INFORMATION info;
    Reason why = kNoFailure;
    if (!GetFileInformationByHandle(handle, &info)) {
        why = system_error();
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // The read-only attribute forbids writing, whoever asks: a rename
        // must not get round it.
        why = system_error(ERROR_ACCESS_DENIED);
    }
    static_cast<void>(CloseHandle(handle));
    return why;
}

Reason make_temporary(OutputPlace& place, bool replacing, bool unnamed_only,
                      FileHandle& handle) noexcept {
    static_cast<void>(unnamed_only);  // no folder here forbids removing names
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (replacing) {
        const DWORD old = GetFileAttributesW(place.target);
        if (old == INVALID_FILE_ATTRIBUTES) {
            return system_error();
        }
        attributes |= old & kKeptAttributes;
    }
    const std::size_t length = std::wcslen(place.target);
    for (unsigned attempt = 0; attempt < kMaxNameTries; ++attempt) {
        place.temporary[put_temporary_path(place.target, length, GetCurrentProcessId(),
                                           random_bits(), place.temporary)] = L'\0';
        const HANDLE made = CreateFileW(place.temporary, GENERIC_WRITE, kShareAll, nullptr,
                                        CREATE_NEW, attributes, nullptr);
        if (made != INVALID_HANDLE_VALUE) {
            handle = as_file_handle(made);
            return kNoFailure;
        }
        const Reason why = system_error();
        // A name taken by a file pending deletion is refused as access
        // denied; for a free name that error means the folder refuses new
        // files.
        const bool taken = why.code == ERROR_FILE_EXISTS || why.code == ERROR_ALREADY_EXISTS ||
                           (why.code == ERROR_ACCESS_DENIED &&
                            GetFileAttributesW(place.temporary) != INVALID_FILE_ATTRIBUTES);
        if (!taken) {
            place.temporary[0] = L'\0';
            return why;
        }
    }
    place.temporary[0] = L'\0';
    return system_error(ERROR_FILE_EXISTS);
}

bool refuses_new_files(const Reason& reason) noexcept {
    return reason.text == nullptr && reason.code == ERROR_ACCESS_DENIED;
}

Reason keep_owner_and_mode(FileHandle handle, const FileId& looked_at,
                           OutputPlace& place) noexcept {
    // The attributes were given when the file was made; the owner and the
    // access list are the folder's, as for any new file. They must be those
    // of the file looked at.
    static_cast<void>(handle);
    FileId id;
    const Reason looked = identify_entry(place, id);
    if (looked.failed()) {
        return looked;
    }
    if (!same_file(id, looked_at)) {
        return tool_reason("it was replaced while it was looked at");
    }
    return kNoFailure;
}

bool temporary_unnamed(const OutputPlace& place) noexcept {
    static_cast<void>(place);
    return false;
}

Reason duplicate_handle(FileHandle handle, FileHandle& copy) noexcept {
    HANDLE second = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), as_handle(handle), GetCurrentProcess(), &second, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        return system_error();
    }
    copy = as_file_handle(second);
    return kNoFailure;
}

Reason directory_keeps_names(OutputPlace& place, bool& keeps) noexcept {
    static_cast<void>(place);
    keeps = false;
    return kNoFailure;
}

Reason open_in_place(const char* path, OutputPlace& place, bool entry_known, FileHandle& handle,
                     FileHandle& discard, FileId& opened, FileId& entry) noexcept {
    static_cast<void>(path);
    static_cast<void>(entry_known);
    const HANDLE made = CreateFileW(place.target, GENERIC_WRITE, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE) {
        return system_error();
    }
    handle = as_file_handle(made);
    if (GetFileType(made) == FILE_TYPE_DISK && !identify(made, opened)) {
        return system_error();
    }
    HANDLE second = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), made, GetCurrentProcess(), &second, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return system_error();
    }
    discard = as_file_handle(second);
    const HANDLE now = open_entry(place, 0);
    if (now == INVALID_HANDLE_VALUE) {
        return system_error();
    }
    const bool known = identify(now, entry);
    const Reason why = known ? kNoFailure : system_error();
    static_cast<void>(CloseHandle(now));
    return why;
}

Reason open_standard_output(const FileId& looked_at, FileHandle& handle, FileHandle& discard,
                            long long& length, bool& append) noexcept {
    // The standard output handle itself, never its name opened again: what
    // the shell put there before this run stays.
    append = false;
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return system_error(ERROR_INVALID_HANDLE);
    }
    FileHandle first = kNoFile;
    Reason why = duplicate_handle(as_file_handle(output), first);
    if (why.failed()) {
        return why;
    }
    handle = first;
    FileId id;
    LARGE_INTEGER size{};
    if (!identify(as_handle(first), id) || !GetFileSizeEx(as_handle(first), &size)) {
        return system_error();
    }
    if (!same_file(id, looked_at)) {
        return tool_reason("it was replaced while it was looked at");
    }
    why = duplicate_handle(first, discard);
    length = size.QuadPart;
    return why;
}

Reason open_direct(const char* path, FileHandle& handle) noexcept {
    const wchar_t* wide = wide_path(path);
    if (wide == nullptr) {
        return system_error(ERROR_FILENAME_EXCED_RANGE);
    }
    const HANDLE made = CreateFileW(wide, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE) {
        return system_error();
    }
    if (GetFileType(made) == FILE_TYPE_DISK) {
        // The name has become a file on disk since it was looked at: it
        // might be the input.
        static_cast<void>(CloseHandle(made));
        return tool_reason("it was replaced while it was opened");
    }
    handle = as_file_handle(made);
    return kNoFailure;
}

Reason cut_file(FileHandle handle) noexcept {
    if (handle == kNoFile) {
        return system_error(ERROR_INVALID_HANDLE);
    }
    if (!SetFilePointerEx(as_handle(handle), LARGE_INTEGER{}, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(as_handle(handle))) {
        return system_error();
    }
    return kNoFailure;
}

void cut_back(FileHandle handle, long long length) noexcept {
    LARGE_INTEGER size{};
    if (handle != kNoFile && GetFileSizeEx(as_handle(handle), &size) && size.QuadPart > length) {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = length;
        static_cast<void>(
            SetFileInformationByHandle(as_handle(handle), FileEndOfFileInfo, &end, sizeof end));
    }
}

Reason name_temporary(FileHandle handle, OutputPlace& place) noexcept {
    static_cast<void>(handle);
    static_cast<void>(place);
    return kNoFailure;  // named when it was made
}

Reason identify_entry(OutputPlace& place, FileId& id) noexcept {
    const HANDLE now = open_entry(place, 0);
    if (now == INVALID_HANDLE_VALUE) {
        const Reason why = system_error();
        return why.code == ERROR_FILE_NOT_FOUND ? kNoFailure : why;
    }
    const bool known = identify(now, id);
    const Reason why = known ? kNoFailure : system_error();
    static_cast<void>(CloseHandle(now));
    return why;
}

Reason rename_temporary(OutputPlace& place) noexcept {
    // One rename in the target's folder, never a copy: MoveFileExW replaces a
    // new and an existing target alike, where ReplaceFileW needs an existing
    // one and can fail half-way with the target moved aside.
    if (!MoveFileExW(place.temporary, place.target, MOVEFILE_REPLACE_EXISTING)) {
        return system_error();
    }
    place.temporary[0] = L'\0';
    return kNoFailure;
}

Reason name_new_output(FileHandle handle, OutputPlace& place) noexcept {
    static_cast<void>(handle);
    // Without MOVEFILE_REPLACE_EXISTING the move fails where the name is taken.
    if (!MoveFileExW(place.temporary, place.target, 0)) {
        return system_error();
    }
    place.temporary[0] = L'\0';
    return kNoFailure;
}

bool entry_taken(const Reason& reason) noexcept {
    return reason.text == nullptr &&
           (reason.code == ERROR_ALREADY_EXISTS || reason.code == ERROR_FILE_EXISTS);
}

Reason close_file(FileHandle handle) noexcept {
    return CloseHandle(as_handle(handle)) ? kNoFailure : system_error();
}

void remove_temporary(OutputPlace& place) noexcept {
    // A file still open is removed when its last handle closes, at the
    // latest when the process ends.
    if (place.temporary[0] != L'\0') {
        static_cast<void>(DeleteFileW(place.temporary));
        place.temporary[0] = L'\0';
    }
}

void remove_entry_if(OutputPlace& place, const FileId& written) noexcept {
    // The name is removed through a handle on what it holds now, and only
    // if that is the file written: never a link, never a file that another
    // program put there since.
    const HANDLE now = open_entry(place, DELETE);
    if (now == INVALID_HANDLE_VALUE) {
        return;
    }
    FileId id;
    if (identify(now, id) && same_file(id, written)) {
        FILE_DISPOSITION_INFO remove{};
        remove.DeleteFile = TRUE;
        static_cast<void>(SetFileInformationByHandle(now, FileDispositionInfo, &remove, sizeof remove));
    }
    static_cast<void>(CloseHandle(now));
}

void release_place(OutputPlace& place) noexcept { place.temporary[0] = L'\0'; }

void hold_interrupts() noexcept {
    make_lock();
    EnterCriticalSection(&g_lock);
}

void release_interrupts() noexcept { LeaveCriticalSection(&g_lock); }

void release_interrupts_after_commit() noexcept {
    // The handler, let in now, finds the output committed and ends the run
    // with status 0.
    LeaveCriticalSection(&g_lock);
}

bool interrupt_waiting() noexcept {
    return false;  // the handler has set the output's `interrupted` already
}

void install_interrupt_handler() noexcept {
    make_lock();
    // Ctrl-C stays ignored for a process started so: the system then calls
    // no handler for it.
    static_cast<void>(SetConsoleCtrlHandler(on_console_event, TRUE));
}

bool is_standard_output(const char* path) noexcept {
    const wchar_t* wide = wide_path(path);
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

}  // namespace wavedemote
