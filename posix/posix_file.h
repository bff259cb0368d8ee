// What the POSIX file code shares: the descriptor behind a handle, a checked
// close, the reason of a failed call, a file's identity, and the one loop
// that writes a buffer out whole.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "system/files.h"
#include "system/reason.h"

namespace wavedemote {

// Every handle stored in the files came from open(), so it fits an int.
inline int descriptor(FileHandle handle) noexcept { return static_cast<int>(handle); }

// The reason of the call that just failed (or of `code`).
inline Reason system_error(int code = errno) noexcept {
    return Reason{static_cast<unsigned long>(code != 0 ? code : EIO), nullptr};
}

// The one close of a descriptor. Linux releases the descriptor even when
// close fails with EINTR, so it is not closed again; the failure itself
// still counts. errno is kept, so that a close on the way out of a failed
// step leaves that step's error.
inline Reason close_handle(int handle) noexcept {
    const int saved = errno;
    const Reason why = ::close(handle) == 0 ? kNoFailure : system_error();
    errno = saved;
    return why;
}


inline FileId identity(const struct stat& status) noexcept {
    return FileId{true, static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino)};
}

// Writes all `count` bytes, continuing after a signal or a partial write;
// each call is capped at what one write may move on every POSIX system. A
// write that makes no progress means the device is full.
inline Reason write_fully(int stream, const void* data, std::size_t count) noexcept {
    constexpr std::size_t kMaxIo = SSIZE_MAX;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (count > 0) {
        const ssize_t written = ::write(stream, bytes, count < kMaxIo ? count : kMaxIo);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_error();
        }
        if (written == 0) {
            return system_error(ENOSPC);
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return kNoFailure;
}

}  // namespace wavedemote
