#include "system/files.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "posix/posix_file.h"
#include "system/interrupts.h"

namespace wavedemote {
namespace {

// Caps each call at what one read may move on every POSIX system.
constexpr std::size_t kMaxIo = SSIZE_MAX;

// The conversion's first read (ConversionBuffers::input).
constexpr off_t kFirstReadBytes = 128 * 1024;

constexpr const char* kChanged = "the file changed while it was read";

FileVersion version_of(const struct stat& status) noexcept {
    FileVersion version;
    version.size = static_cast<long long>(status.st_size);
    version.modified = static_cast<long long>(status.st_mtim.tv_sec);
    version.modified_ns = static_cast<long long>(status.st_mtim.tv_nsec);
    version.changed = static_cast<long long>(status.st_ctim.tv_sec);
    version.changed_ns = static_cast<long long>(status.st_ctim.tv_nsec);
    return version;
}

}  // namespace

Reason open_input_file(const char* path, InputFile& file, bool without_waiting) noexcept {
    int handle;
    if (std::strcmp(path, "-") == 0) {
        handle = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    } else {
        // O_NONBLOCK changes nothing in the reads of a regular file; what is
        // not one is then refused, so it stays on.
        const int flags = O_RDONLY | O_CLOEXEC | (without_waiting ? O_NONBLOCK | O_NOCTTY : 0);
        do {
            handle = ::open(path, flags);
        } while (handle < 0 && errno == EINTR);
    }
    if (handle < 0) {
        return system_error();
    }
    struct stat status {};
    if (::fstat(handle, &status) != 0 || S_ISDIR(status.st_mode)) {
        const Reason why = S_ISDIR(status.st_mode) ? system_error(EISDIR) : system_error();
        static_cast<void>(close_handle(handle));
        return why;
    }
    file.handle = handle;
    file.is_regular = S_ISREG(status.st_mode);
    file.id = identity(status);
    file.opened = version_of(status);
#if defined(POSIX_FADV_SEQUENTIAL)
    // A file that the conversion's first read takes whole has no use for it.
    if (file.is_regular && status.st_size > kFirstReadBytes) {
        // Only a hint for read-ahead; its failure changes nothing.
        static_cast<void>(::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL));
    }
#endif
    return kNoFailure;
}

Reason close_input_file(InputFile& file) noexcept {
    const FileHandle handle = file.handle;
    file.handle = kNoFile;
    return handle == kNoFile ? kNoFailure : close_handle(descriptor(handle));
}

Reason input_file_unchanged(const InputFile& file) noexcept {
    if (!file.is_regular) {
        return kNoFailure;
    }
    struct stat status {};
    if (::fstat(descriptor(file.handle), &status) != 0) {
        return system_error();
    }
    return same_version(version_of(status), file.opened) ? kNoFailure : tool_reason(kChanged);
}

std::ptrdiff_t read_input_file(void* context, unsigned char* into, std::size_t capacity) noexcept {
    auto* file = static_cast<InputFile*>(context);
    const std::size_t request = capacity < kMaxIo ? capacity : kMaxIo;
    while (file->stops_on_interrupt && !file->is_regular) {
        // Looked for between waits of a tenth of a second.
        if (interrupt_signal() != 0) {
            file->failure = kInterruptedWrite;
            return -1;
        }
        pollfd ready{descriptor(file->handle), POLLIN, 0};
        const int polled = ::poll(&ready, 1, 100);
        if (polled > 0 || (polled < 0 && errno != EINTR)) {
            break;  // readable, at its end, or failed: the read tells which
        }
    }
    for (;;) {
        const ssize_t count = ::read(descriptor(file->handle), into, request);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            file->failure = system_error();
        } else {
            file->taken += count;
        }
        return count;
    }
}

Reason write_to_file(FileHandle handle, const unsigned char* bytes, std::size_t count) noexcept {
    return write_fully(descriptor(handle), bytes, count);
}

}  // namespace wavedemote
