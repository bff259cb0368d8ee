// The pending output's steps on Windows (output/output_steps.h): the final
// target is the path the system gives for the opened file, links resolved;
// the temporary file is named beside it and moved over it with one
// MoveFileExW. Every path goes through windows/windows_path.h.
#include "output/output_steps.h"

#include <cstring>
#include <cwchar>

#include "windows/windows_path.h"
#include "windows/windows_file.h"
#include "windows/windows_prelude.h"

namespace wavedemote {
namespace {

// Random names tried for the temporary file before giving up: more than a
// few taken means someone makes them on purpose.
constexpr unsigned kMaxNameTries = 100;

// Bits for a temporary name that another user cannot guess: the
// performance counter's ticks and the time, mixed (a counter per thread
// tells two names of one tick apart).
unsigned long long random_bits() noexcept {
    thread_local unsigned long long counter = 0;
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

// Where GetFinalPathNameByHandleW writes the final target, before
// set_target: one per thread, made on its first use rather than on its
// stack (1 MiB).
thread_local wchar_t t_final_path[kMaxOutputPathUnits];

// True for the file on disk that standard output writes.
bool is_standard_output_file(HANDLE handle) noexcept {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    FileId file;
    FileId written;
    return output != nullptr && output != INVALID_HANDLE_VALUE &&
           GetFileType(output) == FILE_TYPE_DISK && identify(handle, file) &&
           identify(output, written) && same_file(file, written);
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
            existing, t_final_path, static_cast<DWORD>(kMaxOutputPathUnits - 64),
            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        set_target(place, length == 0 || length >= kMaxOutputPathUnits - 64 ? wide : t_final_path);
    }
    static_cast<void>(close_handle(existing));
    return why;
}

Reason may_write_target(OutputPlace& place) noexcept {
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
    static_cast<void>(close_handle(handle));
    return why;
}

Temporary make_temporary(OutputPlace& place, bool replacing, bool unnamed_only) noexcept {
    // Every temporary file here has its name from the start: where it
    // could never be removed, none is made.
    if (unnamed_only) {
        return Temporary{system_error(ERROR_ACCESS_DENIED), kNoFile, false, true};
    }
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (replacing) {
        const DWORD old = GetFileAttributesW(place.target);
        if (old == INVALID_FILE_ATTRIBUTES) {
            return Temporary{system_error(), kNoFile, false};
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
            return Temporary{kNoFailure, as_file_handle(made), false};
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
            return Temporary{why, kNoFile, false};
        }
    }
    place.temporary[0] = L'\0';
    return Temporary{system_error(ERROR_FILE_EXISTS), kNoFile, false};
}

bool refuses_new_files(const Reason& reason) noexcept {
    return reason.text == nullptr && reason.code == ERROR_ACCESS_DENIED;
}

Reason keep_owner_and_mode(FileHandle handle, const FileId& looked_at,
                           OutputPlace& place) noexcept {
    // The attributes were given when the file was made; the owner and the
    // access list are the folder's, as for any new file. They must be those
    // of the file looked at, and the temporary file must be a file on disk.
    if (GetFileType(as_handle(handle)) != FILE_TYPE_DISK) {
        return system_error(ERROR_INVALID_HANDLE);
    }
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

OpenedFile open_in_place(OutputPlace& place) noexcept {
    OpenedFile file;
    const HANDLE made = CreateFileW(place.target, GENERIC_WRITE, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE) {
        file.why = system_error();
        return file;
    }
    file.handle = as_file_handle(made);
    if (GetFileType(made) == FILE_TYPE_DISK && !identify(made, file.opened)) {
        file.why = system_error();
        return file;
    }
    file.why = duplicate_handle(file.handle, file.discard);
    if (file.why.failed()) {
        return file;
    }
    const HANDLE now = open_entry(place, 0);
    if (now == INVALID_HANDLE_VALUE) {
        file.why = system_error();
        return file;
    }
    if (!identify(now, file.entry)) {
        file.why = system_error();
    }
    static_cast<void>(close_handle(now));
    return file;
}

Reason look_at_standard_output(OutputPlace& place, Target& target) noexcept {
    release_place(place);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return system_error(ERROR_INVALID_HANDLE);
    }
    if (GetFileType(output) != FILE_TYPE_DISK) {
        target.kind = TargetKind::Other;
        static_cast<void>(identify(output, target.id));
        return kNoFailure;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(output, &info) || !identify(output, target.id)) {
        return system_error();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return system_error(ERROR_ACCESS_DENIED);
    }
    target.kind = TargetKind::Regular;
    target.standard_output = true;
    target.entry_known = false;
    return kNoFailure;
}

Reason open_standard_output_direct(FileHandle& handle) noexcept {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return system_error(ERROR_INVALID_HANDLE);
    }
    return duplicate_handle(as_file_handle(output), handle);
}

OpenedFile open_standard_output(const FileId& looked_at) noexcept {
    OpenedFile file;
    // The standard output handle itself, never its name opened again: what
    // the shell put there before this run stays.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        file.why = system_error(ERROR_INVALID_HANDLE);
        return file;
    }
    file.why = duplicate_handle(as_file_handle(output), file.handle);
    if (file.why.failed()) {
        return file;
    }
    FileId id;
    LARGE_INTEGER size{};
    if (!identify(as_handle(file.handle), id) || !GetFileSizeEx(as_handle(file.handle), &size)) {
        file.why = system_error();
        return file;
    }
    if (!same_file(id, looked_at)) {
        file.why = tool_reason("it was replaced while it was looked at");
        return file;
    }
    file.why = duplicate_handle(file.handle, file.discard);
    file.length = size.QuadPart;
    return file;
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
        static_cast<void>(close_handle(made));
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
    // make_temporary() names every file it makes here: one with no name is
    // not this tool's.
    static_cast<void>(place);
    static_cast<void>(handle);
    return system_error(ERROR_INVALID_HANDLE);
}

Reason identify_entry(OutputPlace& place, FileId& id) noexcept {
    const HANDLE now = open_entry(place, 0);
    if (now == INVALID_HANDLE_VALUE) {
        const Reason why = system_error();
        return why.code == ERROR_FILE_NOT_FOUND ? kNoFailure : why;
    }
    const bool known = identify(now, id);
    const Reason why = known ? kNoFailure : system_error();
    static_cast<void>(close_handle(now));
    return why;
}

// The tree run's renames are on the disk when MoveFileExW returns.
DWORD move_flags(bool write_through) noexcept {
    return write_through ? MOVEFILE_WRITE_THROUGH : 0;
}

Reason rename_temporary(OutputPlace& place, bool write_through) noexcept {
    // One rename in the target's folder, never a copy: MoveFileExW replaces a
    // new and an existing target alike, where ReplaceFileW needs an existing
    // one and can fail half-way with the target moved aside.
    if (!MoveFileExW(place.temporary, place.target,
                     MOVEFILE_REPLACE_EXISTING | move_flags(write_through))) {
        return system_error();
    }
    place.temporary[0] = L'\0';
    return kNoFailure;
}

Reason name_new_output(FileHandle handle, OutputPlace& place, bool write_through) noexcept {
    static_cast<void>(handle);
    // Without MOVEFILE_REPLACE_EXISTING the move fails where the name is taken.
    if (!MoveFileExW(place.temporary, place.target, move_flags(write_through))) {
        return system_error();
    }
    place.temporary[0] = L'\0';
    return kNoFailure;
}

bool entry_taken(const Reason& reason) noexcept {
    return reason.text == nullptr &&
           (reason.code == ERROR_ALREADY_EXISTS || reason.code == ERROR_FILE_EXISTS);
}

Reason close_file(FileHandle handle) noexcept { return close_handle(as_handle(handle)); }

Reason flush_data(FileHandle handle) noexcept {
    return FlushFileBuffers(as_handle(handle)) ? kNoFailure : system_error();
}

bool flush_covers_file_system() noexcept { return false; }

Reason flush_file_system_of(FileHandle handle) noexcept {
    // No call flushes a volume for a program without administrator rights:
    // the file itself, and the tree run flushes each file
    // (flush_covers_file_system).
    return flush_data(handle);
}

Reason flush_folder_entries(const char* path) noexcept {
    const wchar_t* wide = wide_path(path);
    if (wide == nullptr) {
        return system_error(ERROR_FILENAME_EXCED_RANGE);
    }
    const HANDLE folder = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return system_error();
    }
    Reason why = kNoFailure;
    if (!FlushFileBuffers(folder)) {
        why = system_error();
        // A file system whose folders cannot be flushed (FAT, a network
        // share) keeps its entries as it will.
        if (why.code == ERROR_INVALID_FUNCTION || why.code == ERROR_ACCESS_DENIED) {
            why = kNoFailure;
        }
    }
    const Reason closed = close_handle(folder);
    return why.failed() ? why : closed;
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
    static_cast<void>(close_handle(now));
}

void release_place(OutputPlace& place) noexcept { place.temporary[0] = L'\0'; }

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
    static_cast<void>(close_handle(named));
    return same;
}

}  // namespace wavedemote
