#include "platform/file_io.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/vfs.h>
#endif

namespace wavedemote {
namespace {

// Caps each call at what one read or write may move on every POSIX system.
constexpr std::size_t kMaxIo = SSIZE_MAX;

bool close_handle(int handle) noexcept {
    // Linux releases the descriptor even when close fails with EINTR, so it is
    // not closed again; the failure itself still counts.
    return ::close(handle) == 0;
}

// Every handle stored here came from open(), so it fits an int.
int descriptor(FileHandle handle) noexcept { return static_cast<int>(handle); }

// The reason of the call that just failed.
Reason system_error(int code = errno) noexcept {
    return Reason{static_cast<unsigned long>(code != 0 ? code : EIO), nullptr};
}

constexpr const char* kShrank = "the file shrank while it was read";

#if defined(__linux__)
// ext2, ext3 and ext4 share this magic number.
constexpr unsigned long kExtMagic = 0xEF53;
// Large enough that the data moves in few calls: through the default 64 KiB
// pipe a splice copy is no faster than copy_file_range. A user over the
// system's pipe limits gets a smaller pipe, which still works.
constexpr std::size_t kPipeBytes = std::size_t{1} << 20;

// On ext4, copy_file_range between offsets that are not both on a page
// boundary (after the header, the output's offset seldom is) runs at about
// 1.4 times the time of a copy from the start of the file; splicing through
// a large pipe keeps up with that (bench/run-bench.sh). Elsewhere the kernel
// copy stays: on tmpfs both are as fast, and other file systems may copy on
// the server or share blocks.
bool splice_is_faster(int input, int output) noexcept {
    struct statfs system {};
    if (::fstatfs(output, &system) != 0 ||
        static_cast<unsigned long>(system.f_type) != kExtMagic) {
        return false;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    const off_t input_at = ::lseek(input, 0, SEEK_CUR);
    const off_t output_at = ::lseek(output, 0, SEEK_CUR);
    return page > 0 && input_at >= 0 && output_at >= 0 &&
           (input_at % page != 0 || output_at % page != 0);
}

// Moves up to `limit` bytes from `input` through a pipe to `output`. Bytes
// left in the pipe when the output side fails are taken back from the input
// by seeking back, so that plain reads and writes resume exactly where the
// output stands, and meet the failure themselves.
std::ptrdiff_t splice_through_pipe(int input, int output, std::size_t limit) noexcept {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    static_cast<void>(::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes)));
    std::size_t moved = 0;
    bool lost = false;
    bool output_failed = false;
    while (moved < limit && !output_failed) {
        const std::size_t want = limit - moved < kPipeBytes ? limit - moved : kPipeBytes;
        const ssize_t taken = ::splice(input, nullptr, ends[1], nullptr, want, SPLICE_F_MOVE);
        if (taken < 0 && errno == EINTR) {
            continue;
        }
        if (taken <= 0) {
            break;  // end of input or a failed read: plain reads tell which
        }
        auto pending = static_cast<std::size_t>(taken);
        while (pending > 0) {
            const ssize_t given = ::splice(ends[0], nullptr, output, nullptr, pending, SPLICE_F_MOVE);
            if (given < 0 && errno == EINTR) {
                continue;
            }
            if (given <= 0) {
                lost = ::lseek(input, -static_cast<off_t>(pending), SEEK_CUR) < 0;
                output_failed = true;
                break;
            }
            pending -= static_cast<std::size_t>(given);
            moved += static_cast<std::size_t>(given);
        }
    }
    static_cast<void>(close_handle(ends[0]));
    static_cast<void>(close_handle(ends[1]));
    if (lost) {
        return kTransferLostBytes;
    }
    return moved > 0 ? static_cast<std::ptrdiff_t>(moved) : -1;
}

std::ptrdiff_t transfer_linux(void* input_context, void* output_context, std::size_t limit) noexcept {
    const int input = descriptor(static_cast<const InputFile*>(input_context)->handle);
    const int output = descriptor(static_cast<const OutputFile*>(output_context)->handle);
    if (splice_is_faster(input, output)) {
        return splice_through_pipe(input, output, limit);
    }
    for (;;) {
        const ssize_t moved = ::copy_file_range(input, nullptr, output, nullptr, limit, 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        return moved;
    }
}
#endif

}  // namespace

Reason open_input_file(const char* path, InputFile& file) noexcept {
    int handle;
    do {
        handle = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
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
    file.id = FileId{true, static_cast<unsigned long long>(status.st_dev),
                     static_cast<unsigned long long>(status.st_ino)};
#if defined(POSIX_FADV_SEQUENTIAL)
    if (file.is_regular) {
        // Only a hint for read-ahead; its failure changes nothing.
        static_cast<void>(::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL));
    }
#endif
    return kNoFailure;
}

Reason close_input_file(InputFile& file) noexcept {
    const FileHandle handle = file.handle;
    file.handle = kNoFile;
    return handle == kNoFile || close_handle(descriptor(handle)) ? kNoFailure : system_error();
}

Reason input_file_whole(const InputFile& file) noexcept {
    if (!file.is_regular) {
        return kNoFailure;
    }
    const off_t taken = ::lseek(descriptor(file.handle), 0, SEEK_CUR);
    struct stat status {};
    if (taken < 0 || ::fstat(descriptor(file.handle), &status) != 0) {
        return system_error();
    }
    return status.st_size >= taken ? kNoFailure : tool_reason(kShrank);
}

std::ptrdiff_t read_input_file(void* context, unsigned char* into, std::size_t capacity) noexcept {
    auto* file = static_cast<InputFile*>(context);
    const std::size_t request = capacity < kMaxIo ? capacity : kMaxIo;
    for (;;) {
        const ssize_t count = ::read(descriptor(file->handle), into, request);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            file->failure = system_error();
        }
        return count;
    }
}

bool write_output_file(void* context, const unsigned char* bytes, std::size_t count) noexcept {
    auto* file = static_cast<OutputFile*>(context);
    while (count > 0) {
        const std::size_t request = count < kMaxIo ? count : kMaxIo;
        const ssize_t written = ::write(descriptor(file->handle), bytes, request);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            file->failure = system_error();
            return false;
        }
        if (written == 0) {
            file->failure = system_error(ENOSPC);  // no progress: the device is full
            return false;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

TransferFn file_transfer_for(const InputFile& input, const OutputFile& output) noexcept {
#if defined(__linux__)
    if (input.is_regular && output.is_regular) {
        return transfer_linux;
    }
#else
    static_cast<void>(input);
    static_cast<void>(output);
#endif
    return nullptr;
}

}  // namespace wavedemote
