// The kernel copy of the data section between two regular files.
#include "platform/file_io.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/vfs.h>
#endif

namespace wavedemote {
namespace {

#if defined(__linux__)
bool close_handle(int handle) noexcept {
    // Linux releases the descriptor even when close fails with EINTR.
    return ::close(handle) == 0;
}

// Every handle stored in the files came from open(), so it fits an int.
int descriptor(FileHandle handle) noexcept { return static_cast<int>(handle); }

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
