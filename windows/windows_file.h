// What the Windows file code shares: its sharing mode, the handle casts, the
// reason of a failed call, and a file's identity.
#pragma once

#include <cstddef>

#include "system/files.h"
#include "system/reason.h"
#include "windows/windows_prelude.h"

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

// A file's identity: its volume and its 128-bit file ID where the file
// system has one (ReFS, where the 64-bit file index is not unique), else
// the file index (FAT, and Wine, which has no FileIdInfo).
inline bool identify(HANDLE handle, FileId& id) noexcept {
    FILE_ID_INFO full{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &full, sizeof full)) {
        unsigned long long low = 0;
        unsigned long long high = 0;
        for (int i = 0; i < 8; ++i) {
            low |= static_cast<unsigned long long>(full.FileId.Identifier[i]) << (8 * i);
            high |= static_cast<unsigned long long>(full.FileId.Identifier[8 + i]) << (8 * i);
        }
        id.known = true;
        id.device = full.VolumeSerialNumber;
        id.inode = low;
        id.inode_high = high;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    id.known = true;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.inode_high = 0;
    return true;
}

// Writes all `count` bytes, continuing after a partial write; each call is
// capped at what one WriteFile can move. A write that makes no progress
// means the disk is full.
inline Reason write_fully(HANDLE file, const void* data, std::size_t count) noexcept {
    constexpr std::size_t kMaxWrite = std::size_t{1} << 30;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (count > 0) {
        DWORD written = 0;
        const auto request = static_cast<DWORD>(count < kMaxWrite ? count : kMaxWrite);
        if (!WriteFile(file, bytes, request, &written, nullptr)) {
            return system_error();
        }
        if (written == 0) {
            return system_error(ERROR_DISK_FULL);
        }
        bytes += written;
        count -= written;
    }
    return kNoFailure;
}

// Closes a handle; the failure, if any, is the caller's to tell or drop.
inline Reason close_handle(HANDLE handle) noexcept {
    return CloseHandle(handle) ? kNoFailure : system_error();
}

}  // namespace wavedemote
