// What the Windows file code shares: its sharing mode, the handle casts, the
// reason of a failed call, and a file's identity.
#pragma once

#include "platform/file_io.h"
#include "platform/reason.h"
#include "platform/windows_prelude.h"

namespace wavedemote {

// Files are shared as freely as on POSIX: another program may read, write
// or remove a file while the tool has it open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE as_handle(FileHandle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }
inline FileHandle as_file_handle(HANDLE handle) noexcept {
    return reinterpret_cast<FileHandle>(handle);
}

// The reason of the call that just failed.
inline Reason system_error() noexcept {
    const DWORD code = GetLastError();
    return Reason{code != 0 ? code : static_cast<unsigned long>(ERROR_GEN_FAILURE), nullptr};
}
inline Reason system_error(DWORD code) noexcept { return Reason{code, nullptr}; }

inline bool identify(HANDLE handle, FileId& id) noexcept {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    id.known = true;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace wavedemote
